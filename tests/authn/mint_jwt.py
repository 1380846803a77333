#!/usr/bin/python3
"""Mints JSON Web Tokens with python3-jwt, independently of the broker's code.

Reads a JSON array from standard input; each entry is an object with "alg", "key" (the secret
text, or "@" and the path of a PEM private key) and "claims", optionally "headers". An entry with
"forge" ({"alg", "key" or "keyFile"}) is built by hand: that "alg" in the header, an HMAC-SHA-256
signature with the key text or the bytes of the file (a public key used as HMAC secret), or no
signature for "none". Writes one token per line.
"""

import base64
import hashlib
import hmac
import json
import sys

import jwt


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def forge(entry):
    spec = entry["forge"]
    key = spec.get("key", "").encode()
    if spec.get("keyFile"):
        with open(spec["keyFile"], "rb") as f:
            key = f.read()
    head = b64(json.dumps({"alg": spec["alg"], "typ": "JWT"}).encode())
    body = b64(json.dumps(entry["claims"]).encode())
    signed = (head + "." + body).encode()
    sig = b"" if spec["alg"] == "none" else hmac.new(key, signed, hashlib.sha256).digest()
    return head + "." + body + "." + b64(sig)


def mint(entry):
    if "forge" in entry:
        return forge(entry)
    key = entry.get("key")
    if isinstance(key, str) and key.startswith("@"):
        with open(key[1:], "rb") as f:
            key = f.read()
    return jwt.encode(entry["claims"], key, algorithm=entry["alg"], headers=entry.get("headers"))


for e in json.load(sys.stdin):
    print(mint(e))
