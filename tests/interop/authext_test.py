#!/usr/bin/python3
"""Logins against the external authentication backends, end to end with paho-mqtt.

usage: authext_test.py BROKER_EXECUTABLE 4|5 jwt

jwt: tokens minted here with python3-jwt, given as the password and, on a second broker, as the
user name; the rules of the token's "acl" claim decide topics, and no token may show up in the
log, the event journal or the saved sessions. Exits 0 when every scenario passed, 1 naming the
first failure.
"""

import json
import os
import sqlite3
import sys
import tempfile
import time

import jwt

from auth_test import Broker, Client, Failure, bad_credentials, refused

SECRET = "interop-secret"


def with_persistence(b):
    """The broker keeps its journal and sessions in broker.db, to be searched afterwards."""
    with open(b.config) as f:
        cfg = json.load(f)
    cfg["persistence"] = True
    with open(b.config, "w") as f:
        json.dump(cfg, f)
    return b


def assert_absent(b, secrets, present):
    """None of the secrets is in the broker's log or database; each of `present` is in the journal."""
    with open(b.log, "rb") as f:
        log = f.read().decode("utf-8", "replace")
    db = sqlite3.connect(os.path.join(b.data, "broker.db"))
    try:
        dump = "\n".join(db.iterdump())
        journal = "\n".join(str(r) for r in db.execute("SELECT * FROM events"))
    finally:
        db.close()
    for s in secrets:
        for name, text in (("log", log), ("database", dump)):
            if s in text:
                raise Failure("a token appears in the broker's %s" % name)
    for p in present:
        if p not in journal:
            raise Failure("the journal does not name %r" % p)


def token(claims):
    return jwt.encode(claims, SECRET, algorithm="HS256")


def jwt_scenario(exe, tmp, v):
    now = int(time.time())
    dev = token({"sub": "dev1", "exp": now + 600, "acl": {"pub": "dev1/#", "sub": ["dev1/#"]}})
    root = token({"sub": "root", "exp": now + 600, "is_superuser": True})
    expired = token({"sub": "dev1", "exp": now - 600})
    forged = jwt.encode({"sub": "root", "is_superuser": True}, "not-the-secret", algorithm="HS256")
    for place in ("password", "username"):
        b = with_persistence(Broker(exe, tmp, "jwt-" + place,
                                    {"backend": "jwt", "jwt": {"secret": SECRET, "from": place}}))

        def creds(tok, name):
            return (tok, "") if place == "username" else (name, tok)

        with b:
            watcher = Client(b, v, "watch", *creds(root, "root"))
            if watcher.connack != 0:
                raise Failure("%s: superuser token refused: CONNACK %d" % (place, watcher.connack))
            if watcher.subscribe("#") != 1:
                raise Failure("%s: the superuser could not subscribe to #" % place)
            d = Client(b, v, "d1", *creds(dev, "dev1"))
            if d.connack != 0:
                raise Failure("%s: device token refused: CONNACK %d" % (place, d.connack))
            if d.subscribe("dev1/in") != 1:
                raise Failure("%s: the token's own subscription was refused" % place)
            if d.subscribe("other/#") != refused(v):
                raise Failure("%s: a subscription outside the token's rules was granted" % place)
            d.publish("other/x", "no")
            d.publish("dev1/out", "yes")
            watcher.expect("dev1/out")
            watcher.expect_nothing("a publication outside the token's rules")
            d.close()
            for bad in (expired, forged, dev[:-3]):
                c = Client(b, v, "bad", *creds(bad, "dev1"))
                if c.connack != bad_credentials(v):
                    raise Failure("%s: a bad token got CONNACK %d" % (place, c.connack))
                c.close()
            watcher.close()
        assert_absent(b, [dev, root, expired, forged, dev[:-3]], ["dev1", "root"])


SCENARIOS = {"jwt": jwt_scenario}


def main():
    exe, v, which = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with tempfile.TemporaryDirectory(prefix="qyl-authext-") as tmp:
        try:
            SCENARIOS[which](exe, tmp, v)
        except Failure as e:
            print("FAIL (%s, level %d): %s" % (which, v, e))
            return 1
    print("authext %s level %d: ok" % (which, v))
    return 0


if __name__ == "__main__":
    sys.exit(main())
