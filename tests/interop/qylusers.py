"""MQTT users for a broker started by a test: writes data/users.json before the broker starts.

Hashes are the broker's own PBKDF2-SHA-256 form with the smallest accepted iteration count, so
writing and checking them stays cheap in tests.
"""

import base64
import hashlib
import json
import os

ITERATIONS = 1000
EVERYTHING = [{"filter": "#", "access": "readwrite", "allow": True}]


def b64(raw):
    return base64.b64encode(raw).decode().rstrip("=")


def password_hash(password, iterations=ITERATIONS):
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return "pbkdf2-sha256$%d$%s$%s" % (iterations, b64(salt), b64(key))


def user(name, password, acl=None, enabled=True):
    return {"username": name, "passwordHash": password_hash(password), "enabled": enabled,
            "acl": EVERYTHING if acl is None else acl, "created": "2026-01-01T00:00:00Z"}


def write_users(data_dir, users, broker=None):
    """users: records made by user(); broker: settings of the "broker" section to set."""
    os.makedirs(data_dir, mode=0o700, exist_ok=True)
    doc = {"version": 4, "users": users}
    if broker:
        doc["broker"] = broker
    path = os.path.join(data_dir, "users.json")
    with open(path, "w") as f:
        json.dump(doc, f)
    os.chmod(path, 0o600)
