#!/usr/bin/python3
"""Logins against the external authentication backends, end to end with paho-mqtt.

usage: authext_test.py BROKER_EXECUTABLE 4|5 jwt-password|jwt-username|http|sqlite

jwt-password, jwt-username: tokens minted here with python3-jwt, given as the password or as the
user name; the rules of the token's "acl" claim decide topics, and no token may show up in the
log, the event journal or the saved sessions.
http: a scripted service (../authn/http_stub.py) allows with rules, refuses, fails and hangs; the
password reaches it escaped and shows up nowhere in the broker's records.
sqlite: users and rules from a database file made here; a missing file stops the start-up.
Exits 0 when the scenario passed, 1 naming the failure.
"""

import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

import jwt

import qylbroker
from auth_test import Client, auth_broker, bad_credentials, refused
from qylbroker import Failure

SECRET = "interop-secret"


def assert_absent(b, secrets, present):
    """None of the secrets is in the broker's log or database; each of `present` is in the journal."""
    log = b.log()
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


def jwt_scenario(exe, tmp, v, place):
    now = int(time.time())
    dev = token({"sub": "dev1", "exp": now + 600, "acl": {"pub": "dev1/#", "sub": ["dev1/#"]}})
    root = token({"sub": "root", "exp": now + 600, "is_superuser": True})
    expired = token({"sub": "dev1", "exp": now - 600})
    forged = jwt.encode({"sub": "root", "is_superuser": True}, "not-the-secret", algorithm="HS256")
    b = auth_broker(exe, tmp, "jwt-" + place, {"backend": "jwt", "jwt": {"secret": SECRET, "from": place}},
                    persistence=True)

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


STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "authn", "http_stub.py")


def http_scenario(exe, tmp, v):
    script, record = os.path.join(tmp, "script.json"), os.path.join(tmp, "record.jsonl")

    def answer(a):
        with open(script, "w") as f:
            json.dump({"/auth": a}, f)

    answer({"status": 200, "body": {"acl": [{"permission": "allow", "action": "rw", "topic": "dev/%u/#"}]}})
    stub = subprocess.Popen([sys.executable, STUB, script, record], stdout=subprocess.PIPE, text=True)
    try:
        port = int(stub.stdout.readline())
        password = "p@ss word&=x"
        b = auth_broker(exe, tmp, "http", {"backend": "http", "http": {
            "url": "http://127.0.0.1:%d/auth" % port, "method": "GET", "timeoutSeconds": 5}}, persistence=True)
        with b:
            d = Client(b, v, "d1", "alice", password)
            if d.connack != 0:
                raise Failure("allowed login got CONNACK %d" % d.connack)
            if d.subscribe("dev/alice/#") != 1 or d.subscribe("dev/bob/#") != refused(v):
                raise Failure("the service's rules were not applied")
            d.publish("dev/alice/x", "1")
            d.expect("dev/alice/x")
            d.close()
            for a in ({"status": 401}, {"status": 500}, {"status": 200, "body": {"result": "deny"}},
                      {"status": 200, "body": {"result": "whatever"}}, {"status": 200, "delay": 12}):
                answer(a)
                c = Client(b, v, "d2", "alice", password)
                if c.connack != bad_credentials(v):
                    raise Failure("answer %s: CONNACK %d, want refusal" % (a, c.connack))
                c.close()
        with open(record) as f:
            seen = [json.loads(line) for line in f]
        if not seen or "password=p%40ss%20word%26%3Dx" not in seen[0]["path"]:
            raise Failure("the service did not get the escaped password: %s" % seen[:1])
        assert_absent(b, [password, "p%40ss%20word"], ["alice"])
        if "500 Internal Server Error" not in b.log():
            raise Failure("the log does not name the service's failure")
    finally:
        stub.kill()
        stub.wait()


def sqlite_scenario(exe, tmp, v):
    path = os.path.join(tmp, "auth.db")
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE mqtt_user (username TEXT, password TEXT);
        CREATE TABLE mqtt_acl (username TEXT, action TEXT, permission TEXT, topic TEXT);
        INSERT INTO mqtt_user VALUES ('alice', '%s');
        INSERT INTO mqtt_acl VALUES ('alice', 'sub', 'deny', 'alice/secret');
        INSERT INTO mqtt_acl VALUES ('alice', 'rw', 'allow', 'alice/#');
    """ % hashlib.sha256(b"alice-pw").hexdigest())
    db.commit()
    db.close()
    b = auth_broker(exe, tmp, "sqlite", {"backend": "sqlite", "sql": {"dsn": path, "passwordHash": "sha256"}})
    with b:
        a = Client(b, v, "a1", "alice", "alice-pw")
        if a.connack != 0:
            raise Failure("sqlite login refused: CONNACK %d" % a.connack)
        if a.subscribe("alice/#") != refused(v) or a.subscribe("alice/in") != 1:
            raise Failure("the database's rules were not applied")
        a.publish("alice/in", "1")
        a.expect("alice/in")
        a.close()
        for user, pw in (("alice", "wrong"), ("x' OR '1'='1", "x"), ("nobody", "alice-pw")):
            c = Client(b, v, "a2", user, pw)
            if c.connack != bad_credentials(v):
                raise Failure("%r got CONNACK %d" % (user, c.connack))
            c.close()
    # A missing file stops the start-up instead of leaving an empty database behind.
    missing = os.path.join(tmp, "missing.db")
    bad = auth_broker(exe, tmp, "sqlite-missing", {"backend": "sqlite", "sql": {"dsn": missing}})
    try:
        with bad:
            raise Failure("the broker started on a missing database file")
    except Failure as e:
        if "during start-up" not in str(e):
            raise
    if os.path.exists(missing):
        raise Failure("the missing database file was created")


SCENARIOS = [("jwt-password", lambda exe, tmp, v: jwt_scenario(exe, tmp, v, "password")),
             ("jwt-username", lambda exe, tmp, v: jwt_scenario(exe, tmp, v, "username")),
             ("http", http_scenario), ("sqlite", sqlite_scenario)]


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("4", "5"):
        print(__doc__, file=sys.stderr)
        return 2
    exe, v = sys.argv[1], int(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="qyl-authext-") as tmp:
        return qylbroker.run_scenarios([(name, lambda fn=fn: fn(exe, tmp, v)) for name, fn in SCENARIOS],
                                       sys.argv[3:], "authext (MQTT level %d)" % v)


if __name__ == "__main__":
    sys.exit(main())
