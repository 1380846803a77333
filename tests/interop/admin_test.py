#!/usr/bin/python3
"""The administration endpoints of the MQTT authentication backend, the access guard, the country
filter and the journal, end to end with the real executable and real services.

usage: admin_test.py BROKER_EXECUTABLE SCENARIO

mariadb, sqlite, csv, jwt, http: test and switch to that backend through the API; connected
clients are disconnected with 0x98 and log in again against the new backend; back to internal.
geo: the country database built from a registry stub (../authn/http_stub.py) serving five small
delegation files; the country filter refuses and allows loopback sign-ins and MQTT logins.
access: a deny rule, the automatic ban after three wrong passwords and the removal of bans.
journal: events of real clients found by kind, text, remote address and age; the stored row
limit applied by the start-up purge after a restart. nostorage: the journal without
persistence. Exits 0 when the scenario passed, 1 naming the first failure.
"""

import hashlib
import http.client
import json
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

import qylbroker
import qylusers
from qylbroker import Failure, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "..", "authn", "http_stub.py")
MASK = "\u2022" * 8
ADMIN_PASSWORD = "interop-admin-password"
WAIT = 30.0


def check(cond, what):
    if not cond:
        raise Failure(what)


# ---------------------------------------------------------------- MQTT on a plain socket

def _varint(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("!H", len(b)) + b


class Conn:
    """One MQTT 5.0 (or 3.1.1) connection; connack is the CONNACK code, None when the broker
    closed the connection without one (the access guard)."""

    def __init__(self, port, cid, user=None, password=None, version=5, timeout=WAIT):
        self.version = version
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        flags = 0x02 | (0x80 if user is not None else 0) | (0x40 if password is not None else 0)
        var = _text("MQTT") + bytes([version, flags]) + struct.pack("!H", 60)
        if version == 5:
            var += b"\x00"
        payload = _text(cid) + (_text(user) if user is not None else b"") + (_text(password) if password is not None else b"")
        self.s.sendall(b"\x10" + _varint(len(var) + len(payload)) + var + payload)
        self.connack = None
        try:
            kind, body = self.read()
        except (OSError, Failure):
            self.close()
            return
        if kind == 0x20 and len(body) >= 2:
            self.connack = body[1]

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.s.recv(n - len(buf))
            if not chunk:
                raise Failure("connection closed")
            buf += chunk
        return buf

    def read(self):
        """The next packet: (type nibble << 4, body)."""
        first = self._exact(1)[0]
        length, mult = 0, 1
        while True:
            b = self._exact(1)[0]
            length += (b & 0x7F) * mult
            mult *= 128
            if not b & 0x80:
                break
        return first & 0xF0, self._exact(length)

    def disconnect_reason(self):
        """The reason of the broker's DISCONNECT (0 without one, None when it just closed)."""
        try:
            kind, body = self.read()
        except (OSError, Failure):
            return None
        if kind != 0xE0:
            raise Failure("expected DISCONNECT, got packet type 0x%02x" % kind)
        return body[0] if body else 0

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


def login(b, cid, user, password, version=5):
    c = Conn(b.mqtt, cid, user, password, version)
    code = c.connack
    c.close()
    return code


def sha256(s):
    return hashlib.sha256(s.encode()).hexdigest()


# ---------------------------------------------------------------- the API

class Api:
    def __init__(self, b):
        self.b = b
        self.token = None
        a = self.call("POST", "/api/auth/login", {"login": "admin", "password": ADMIN_PASSWORD})
        check(a[0] == 200, "sign-in failed: %d %s" % a[:2])
        cookie = a[2]
        t = self.call("POST", "/api/tokens", {"name": "interop-%d" % time.monotonic_ns(), "readOnly": False}, cookie=cookie)
        check(t[0] == 200, "token creation failed: %d %s" % t[:2])
        self.token = t[1]["secret"]

    def call(self, method, path, body=None, cookie=None, source="127.0.0.1"):
        conn = http.client.HTTPConnection("127.0.0.1", self.b.web, timeout=WAIT, source_address=(source, 0))
        h = {}
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        if cookie:
            h["Cookie"] = "qyl_session=" + cookie
        data = json.dumps(body).encode() if body is not None else None
        if data is not None:
            h["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=h)
        r = conn.getresponse()
        raw = r.read()
        session = None
        for c in r.headers.get_all("Set-Cookie") or []:
            if c.startswith("qyl_session="):
                session = c.split("=", 1)[1].split(";", 1)[0]
        conn.close()
        try:
            doc = json.loads(raw)
        except ValueError:
            doc = raw
        return r.status, doc, session

    def ok(self, method, path, body=None):
        status, doc, _ = self.call(method, path, body)
        check(status == 200, "%s %s answered %d %s" % (method, path, status, doc))
        return doc

    def fails(self, method, path, body, status, code, message=None):
        got, doc, _ = self.call(method, path, body)
        check(got == status and isinstance(doc, dict) and doc.get("error", {}).get("code") == code,
              "%s %s: want %d %s, got %d %s" % (method, path, status, code, got, doc))
        if message is not None:
            check(doc["error"]["message"] == message, "%s %s: message %r" % (method, path, doc["error"]["message"]))
        return doc

    def sign_in_status(self):
        """The status of a browser sign-in from 127.0.0.1 (the guard checks it)."""
        saved, self.token = self.token, None
        try:
            return self.call("POST", "/api/auth/login", {"login": "admin", "password": ADMIN_PASSWORD})[0]
        finally:
            self.token = saved


def broker(exe, tmp, name="broker", persistence=True, users=None, extra=None):
    cfg = {"persistence": persistence, "auth": {"username": "admin", "password": ADMIN_PASSWORD},
           "mqtt": {"tls": ""}}
    cfg.update(extra or {})
    return qylbroker.Broker(exe, tmp, config=cfg, name=name,
                            users=users if users is not None else [qylusers.user("inner", "inner-pw")])


# ---------------------------------------------------------------- backends

def switch_and_back(b, api, auth, good, bad, name):
    """Tests and switches to `auth`: the connected internal client is disconnected with 0x98, the
    good credentials log in and the bad ones do not; then back to internal."""
    check(api.ok("POST", "/api/settings/mqtt-auth/test", {"mqttAuth": auth})["backend"] == name, "test names the backend")
    inner = Conn(b.mqtt, "inner-1", "inner", "inner-pw")
    check(inner.connack == 0, "the internal user was refused: %s" % inner.connack)
    old = Conn(b.mqtt, "inner-311", "inner", "inner-pw", version=4)
    check(old.connack == 0, "the internal user was refused at 3.1.1")
    r = api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": auth})
    check(r["active"] == name, "the answer names %s: %s" % (name, r))
    check(inner.disconnect_reason() == 0x98, "the connected client was not disconnected with 0x98")
    check(old.disconnect_reason() is None, "a 3.1.1 client is just disconnected")
    inner.close()
    old.close()
    check(api.ok("GET", "/api/config")["authBackend"] == name, "GET /api/config names %s" % name)
    with open(b.config_path) as f:
        check(json.load(f)["mqttAuth"]["backend"] == auth["backend"], "config.json does not hold the new backend")
    check(login(b, "new-1", *good) == 0, "%s: the good credentials were refused" % name)
    check(login(b, "new-2", *bad) == 0x86, "%s: the bad credentials got in" % name)
    check(login(b, "inner-2", "inner", "inner-pw") != 0 or name == "internal", "%s: the internal user still logs in" % name)
    api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": {"backend": "internal"}})
    check(login(b, "inner-3", "inner", "inner-pw") == 0, "back to internal: the internal user is refused")
    check(api.ok("GET", "/api/config")["authBackend"] == "internal", "back to internal: /api/config")


class MariaDB:
    """A server of its own: a private data directory, a socket and no TCP port at all."""

    def __init__(self, tmp):
        self.dir = tempfile.mkdtemp(prefix="qyl-my-", dir="/tmp")
        self.sock = os.path.join(self.dir, "sock")
        subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + self.dir + "/data", "--user=root",
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        self.proc = subprocess.Popen(["/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + self.dir + "/data",
                                      "--socket=" + self.sock, "--skip-networking", "--user=root",
                                      "--pid-file=" + self.dir + "/pid", "--log-error=" + self.dir + "/err.log"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def up():
            check(self.proc.poll() is None, "mariadbd exited: " + self.errors())
            return subprocess.run(["mariadb-admin", "--no-defaults", "-uroot", "--socket=" + self.sock, "ping"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        wait_until(up, "mariadbd", 60)

    def errors(self):
        try:
            with open(self.dir + "/err.log") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def sql(self, text):
        subprocess.run(["mariadb", "--no-defaults", "-uroot", "--socket=" + self.sock], input=text.encode(), check=True)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def mariadb_scenario(exe, tmp):
    db = MariaDB(tmp)
    try:
        db.sql("""CREATE DATABASE qyl;
                  CREATE USER 'qyl'@'localhost' IDENTIFIED BY 'p@ss:word';
                  GRANT SELECT ON qyl.* TO 'qyl'@'localhost';
                  CREATE TABLE qyl.mqtt_user (username VARCHAR(64), password VARCHAR(128));
                  CREATE TABLE qyl.mqtt_acl (username VARCHAR(64), action VARCHAR(8), permission VARCHAR(8), topic VARCHAR(128));
                  INSERT INTO qyl.mqtt_user VALUES ('maria', '%s');""" % sha256("maria-pw"))
        dsn = "qyl:p@ss:word@unix(%s)/qyl" % db.sock
        auth = {"backend": "mysql", "sql": {"dsn": dsn, "passwordHash": "sha256"}}
        with broker(exe, tmp) as b:
            api = Api(b)
            # A wrong password: the backend's own text, and nothing changes.
            wrong = {"backend": "mysql", "sql": {"dsn": "qyl:wrong@unix(%s)/qyl" % db.sock, "passwordHash": "sha256"}}
            doc = api.fails("PUT", "/api/settings/mqtt-auth", {"mqttAuth": wrong}, 502, "auth_backend_failed")
            check("Access denied" in doc["error"]["message"], "the 502 does not carry the server's text: %s" % doc)
            check(api.ok("GET", "/api/config")["authBackend"] == "internal", "a failed switch changed the name")
            switch_and_back(b, api, auth, ("maria", "maria-pw"), ("maria", "wrong"), "mysql")
            switch_and_back(b, api, dict(auth, backend="MariaDB"), ("maria", "maria-pw"), ("maria", "wrong"), "mariadb")
            api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": auth})
            # The masked record sent back as it is keeps the password; with a changed server it
            # is refused instead of being sent there.
            shown = api.ok("GET", "/api/settings/mqtt-auth")
            check(shown["mqttAuth"]["sql"]["dsn"] == "qyl:%s@unix(%s)/qyl" % (MASK, db.sock), "not masked: %s" % shown)
            check("p@ss:word" not in json.dumps(shown), "the password was shown")
            api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": shown["mqttAuth"]})
            check(login(b, "m-1", "maria", "maria-pw") == 0, "the masked round trip lost the password")
            with open(b.config_path) as f:
                check(json.load(f)["mqttAuth"]["sql"]["dsn"] == dsn, "config.json lost the password")
            moved = dict(shown["mqttAuth"], sql=dict(shown["mqttAuth"]["sql"], dsn="qyl:%s@tcp(127.0.0.1:1)/qyl" % MASK))
            api.fails("PUT", "/api/settings/mqtt-auth", {"mqttAuth": moved}, 400, "invalid_input",
                      "enter the secret again for the new server")
            api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": {"backend": "internal"}})
    finally:
        db.stop()


def sqlite_scenario(exe, tmp):
    path = os.path.join(tmp, "auth.db")
    db = sqlite3.connect(path)
    db.executescript("""CREATE TABLE mqtt_user (username TEXT, password TEXT);
                        CREATE TABLE mqtt_acl (username TEXT, action TEXT, permission TEXT, topic TEXT);
                        INSERT INTO mqtt_user VALUES ('lite', '%s');""" % sha256("lite-pw"))
    db.commit()
    db.close()
    with broker(exe, tmp) as b:
        api = Api(b)
        missing = {"backend": "sqlite", "sql": {"dsn": os.path.join(tmp, "missing.db")}}
        api.fails("POST", "/api/settings/mqtt-auth/test", {"mqttAuth": missing}, 502, "auth_backend_failed")
        switch_and_back(b, api, {"backend": "sqlite", "sql": {"dsn": path, "passwordHash": "sha256"}},
                        ("lite", "lite-pw"), ("lite", "nope"), "sqlite")


def csv_scenario(exe, tmp):
    users, acl = os.path.join(tmp, "users.csv"), os.path.join(tmp, "acl.csv")
    with open(users, "w") as f:
        f.write("username,password\ncsvuser,csv-pw\n")
    with open(acl, "w") as f:
        f.write("username,action,permission,topic\ncsvuser,rw,allow,#\n")
    with broker(exe, tmp) as b:
        api = Api(b)
        switch_and_back(b, api, {"backend": "csv", "csv": {"usersFile": users, "aclFile": acl}},
                        ("csvuser", "csv-pw"), ("csvuser", "wrong"), "csv")


def jwt_scenario(exe, tmp):
    import jwt
    secret = "interop-jwt-secret"
    tok = jwt.encode({"sub": "dev1", "exp": int(time.time()) + 600}, secret, algorithm="HS256")
    forged = jwt.encode({"sub": "dev1", "exp": int(time.time()) + 600}, "other", algorithm="HS256")
    with broker(exe, tmp) as b:
        api = Api(b)
        auth = {"backend": "jwt", "jwt": {"secret": secret}}
        switch_and_back(b, api, auth, ("dev1", tok), ("dev1", forged), "jwt")
        api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": auth})
        shown = api.ok("GET", "/api/settings/mqtt-auth")["mqttAuth"]
        check(shown["jwt"]["secret"] == MASK, "the JWT secret was not masked: %s" % shown)
        api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": shown})
        check(login(b, "j-1", "dev1", tok) == 0, "the masked round trip lost the JWT secret")
        api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": {"backend": "internal"}})


class Stub:
    """http_stub.py on a port of its own choosing, with its script and record in tmp."""

    def __init__(self, tmp, name, script):
        self.script, self.record = os.path.join(tmp, name + ".json"), os.path.join(tmp, name + ".jsonl")
        with open(self.script, "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen([sys.executable, STUB, self.script, self.record], stdout=subprocess.PIPE, text=True)
        self.url = "http://127.0.0.1:%d" % int(self.proc.stdout.readline())

    def seen(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def http_scenario(exe, tmp):
    allow = {"/auth": {"status": 200, "body": {"result": "allow"}}}
    a, other = Stub(tmp, "a", allow), Stub(tmp, "b", allow)
    try:
        with broker(exe, tmp) as b:
            api = Api(b)
            auth = {"backend": "http", "http": {"url": a.url + "/auth", "headers": {"X-Key": "S"}}}
            # The stub answers every login alike, so the refusal is shown by changing its answer.
            check(api.ok("POST", "/api/settings/mqtt-auth/test", {"mqttAuth": auth})["backend"] == "http", "test")
            inner = Conn(b.mqtt, "inner-1", "inner", "inner-pw")
            api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": auth})
            check(inner.disconnect_reason() == 0x98, "the connected client was not disconnected with 0x98")
            check(login(b, "h-1", "h", "pw") == 0, "the service's allow was not honoured")
            with open(a.script, "w") as f:
                json.dump({"/auth": {"status": 200, "body": {"result": "deny"}}}, f)
            check(login(b, "h-2", "h", "pw") == 0x86, "the service's deny was not honoured")
            with open(a.script, "w") as f:
                json.dump(allow, f)
            check(a.seen()[-1]["headers"].get("X-Key") == "S", "the header did not reach the service")
            # The masked header is kept for the same server, and refused for another one, which
            # never gets a request.
            shown = api.ok("GET", "/api/settings/mqtt-auth")["mqttAuth"]
            check(shown["http"]["headers"]["X-Key"] == MASK, "the header was not masked")
            moved = dict(shown, http=dict(shown["http"], url=other.url + "/auth"))
            api.fails("POST", "/api/settings/mqtt-auth/test", {"mqttAuth": moved}, 400, "invalid_input",
                      "enter the secret again for the new server")
            api.fails("PUT", "/api/settings/mqtt-auth", {"mqttAuth": moved}, 400, "invalid_input")
            check(login(b, "h-3", "h", "pw") == 0, "the refused switch changed the backend")
            check(other.seen() == [], "server B got a request: %s" % other.seen())
            api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": dict(shown, http=dict(shown["http"], url=a.url + "/auth?v=2"))})
            check(login(b, "h-4", "h", "pw") == 0, "login after the masked switch")
            last = a.seen()[-1]
            check(last["path"].startswith("/auth?v=2") and last["headers"].get("X-Key") == "S",
                  "server A did not get the kept secret: %s" % last)
            check(other.seen() == [], "server B got a request")
            api.ok("PUT", "/api/settings/mqtt-auth", {"mqttAuth": {"backend": "internal"}})
            check(login(b, "inner-2", "inner", "inner-pw") == 0, "back to internal")
    finally:
        a.stop()
        other.stop()


# ---------------------------------------------------------------- countries

REGISTRIES = ("ripencc", "arin", "apnic", "lacnic", "afrinic")


def delegation(registry, lines):
    head = "2|%s|20260101|%d|19830705|20260101|+0000\n" % (registry, len(lines))
    return head + "".join("%s|%s\n" % (registry, l) for l in lines)


def geo_scenario(exe, tmp):
    files = {
        "ripencc": ["NL|ipv4|127.0.0.0|16777216|20200101|allocated", "DE|ipv4|192.0.2.0|256|20200101|allocated"],
        "arin": ["US|ipv4|198.51.100.0|256|20200101|assigned", "US|ipv6|2001:db8::|32|20200101|allocated"],
        "apnic": ["JP|ipv4|203.0.113.0|256|20200101|assigned"],
        "lacnic": ["BR|ipv4|100.64.0.0|1024|20200101|assigned"],
        "afrinic": ["ZA|ipv4|100.72.0.0|1024|20200101|assigned"],
    }
    script = {"/" + r: {"status": 200, "body": delegation(r, files[r])} for r in REGISTRIES}
    script["/ripencc"]["delay"] = 1.5  # keeps the update running for the second request
    stub = Stub(tmp, "registry", script)
    try:
        sources = {r: stub.url + "/" + r for r in REGISTRIES}
        with broker(exe, tmp, extra={"geoip": {"sources": sources}}) as b:
            api = Api(b)
            check(api.ok("GET", "/api/geo")["db"]["v4Ranges"] == 0, "a database before any update")
            started = time.monotonic()
            check(api.ok("POST", "/api/geo/update")["update"]["running"], "the update is not running")
            api.fails("POST", "/api/geo/update", None, 409, "busy")
            state = wait_until(lambda: (lambda g: g if not g["update"]["running"] else None)(api.ok("GET", "/api/geo")),
                               "the update to end", 120, 0.05)
            elapsed = time.monotonic() - started
            check("error" not in state["update"], "the update failed: %s" % state["update"])
            check(state["db"]["v4Ranges"] == 6 and state["db"]["v6Ranges"] >= 1, "ranges: %s" % state["db"])
            check(state["db"]["countries"] == ["BR", "DE", "JP", "NL", "US", "ZA"], "countries: %s" % state["db"])
            print("country update from the stub (five files, one delayed 1.5 s): %.2f s" % elapsed)
            check(login(b, "g-0", "inner", "inner-pw") == 0, "refused before the filter")
            api.ok("PUT", "/api/geo", {"mode": "deny", "countries": ["nl"], "allowUnknown": True})
            check(api.sign_in_status() == 403, "a sign-in from a denied country was allowed")
            check(login(b, "g-1", "inner", "inner-pw") is None, "an MQTT login from a denied country got a CONNACK")
            api.ok("PUT", "/api/geo", {"mode": "off", "countries": ["NL"], "allowUnknown": True})
            check(api.sign_in_status() == 200, "a sign-in was refused with the filter off")
            check(login(b, "g-2", "inner", "inner-pw") == 0, "an MQTT login was refused with the filter off")
            d = api.ok("DELETE", "/api/geo")
            check(d["db"]["v4Ranges"] == 0 and d["db"]["countries"] == [], "DELETE left stats: %s" % d)
            check(api.ok("GET", "/api/geo")["db"]["v4Ranges"] == 0, "the database came back")
    finally:
        stub.stop()


# ---------------------------------------------------------------- access

def access_scenario(exe, tmp):
    with broker(exe, tmp) as b:
        api = Api(b)
        api.ok("PUT", "/api/settings/journal", {"enabled": True, "keepDays": 30, "keepRows": 1000})
        r = api.ok("POST", "/api/access/rules", {"cidr": " 127.0.0.1 ", "action": "deny", "note": "interop"})
        rule = r["rule"]
        check(rule["cidr"] == "127.0.0.1", "the address was not trimmed")
        check(api.sign_in_status() == 403, "a sign-in from a denied address was allowed")
        check(login(b, "a-1", "inner", "inner-pw") is None, "an MQTT login from a denied address got a CONNACK")
        api.ok("DELETE", "/api/access/rules/" + rule["id"])
        api.fails("DELETE", "/api/access/rules/" + rule["id"], None, 404, "not_found", "no such rule")
        check(api.sign_in_status() == 200, "sign-in refused after the rule went")
        check(login(b, "a-2", "inner", "inner-pw") == 0, "MQTT refused after the rule went")

        api.ok("PUT", "/api/access/policy", {"autoBan": True, "attempts": 3, "windowMinutes": 5, "banMinutes": 10})
        for i in range(3):
            check(login(b, "bad-%d" % i, "inner", "wrong") == 0x86, "a wrong password was not refused")
        wait_until(lambda: any(x.get("auto") for x in api.ok("GET", "/api/access")["access"]["rules"]), "the automatic ban", WAIT)
        check(login(b, "a-3", "inner", "inner-pw") is None, "a banned address got a CONNACK")
        bans = [x for x in api.ok("GET", "/api/access")["access"]["rules"] if x.get("auto")]
        check(len(bans) == 1 and bans[0]["cidr"] == "127.0.0.1" and bans[0]["until"] > bans[0]["created"], "the ban: %s" % bans)
        r = api.ok("POST", "/api/access/clear-bans")
        check(not any(x.get("auto") for x in r["access"]["rules"]), "clear-bans left a ban")
        check(login(b, "a-4", "inner", "inner-pw") == 0, "still banned after clear-bans")
        events = wait_until(lambda: api.ok("GET", "/api/journal?kind=banned")["events"], "the banned event", WAIT, 0.2)
        check(events[0].get("detail", "").startswith("3 неудачных попыток, блокировка до "), "banned: %s" % events)


# ---------------------------------------------------------------- journal

def journal_scenario(exe, tmp):
    b = broker(exe, tmp)
    with b:
        api = Api(b)
        # users.json written here has no "journal" section: the journal starts switched off, and
        # the setting reaches the running writer at once.
        check(api.ok("GET", "/api/journal")["settings"]["enabled"] is False, "the journal started on")
        api.ok("PUT", "/api/settings/journal", {"enabled": True, "keepDays": 30, "keepRows": 1000})
        for i in range(12):
            check(login(b, "jr-%d" % i, "inner", "inner-pw") == 0, "login refused")
        check(login(b, "jr-bad", "inner", "wrong") == 0x86, "wrong password accepted")

        def find(query, want):
            def got():
                doc = api.ok("GET", "/api/journal?" + query)
                return doc if doc["total"] >= want else None
            return wait_until(got, "journal: " + query, WAIT, 0.2)

        doc = find("kind=connect&q=jr-&sinceMinutes=5", 12)
        check(all(e["kind"] == "connect" and e["clientId"].startswith("jr-") for e in doc["events"]), "filter: %s" % doc)
        fail = find("kind=auth_fail", 1)
        check(fail["events"][0]["clientId"] == "jr-bad", "auth_fail: %s" % fail["events"][0])
        remote = fail["events"][0]["remote"]
        by_remote = api.ok("GET", "/api/journal?remote=" + remote)
        check(by_remote["total"] >= 1 and all(e["remote"] == remote for e in by_remote["events"]), "remote filter")
        two = api.ok("GET", "/api/journal?kind=connect,%20,auth_fail&q=jr-")
        check(two["total"] >= 13, "two kinds: %s" % two)
        check(api.ok("GET", "/api/journal?q=jr-&sinceMinutes=2147483647")["total"] >= 13, "an unbounded look back")
        page = api.ok("GET", "/api/journal?limit=5000&offset=-3")
        check(page["limit"] == 200 and page["offset"] == 0, "echo of what was applied: %s %s" % (page["limit"], page["offset"]))
        api.fails("PUT", "/api/settings/journal", {"enabled": True, "keepDays": 213504, "keepRows": 10}, 400, "invalid_input")
        r = api.ok("PUT", "/api/settings/journal", {"enabled": True, "keepDays": 30, "keepRows": 10})
        check(r["journal"] == {"enabled": True, "keepDays": 30, "keepRows": 10}, "stored: %s" % r)
        total = api.ok("GET", "/api/journal")["total"]
        check(total > 10, "not enough events to see the purge: %d" % total)
    # The writer purges at start and hourly: after the restart the stored limit holds.
    with b:
        api = Api(b)
        wait_until(lambda: api.ok("GET", "/api/journal")["total"] <= 11, "the start-up purge to 10 rows", WAIT, 0.2)
        doc = api.ok("GET", "/api/journal")
        check(doc["settings"]["keepRows"] == 10, "settings lost: %s" % doc["settings"])
        # The sign-in of this run may add its row after the purge: at most one more.
        check(10 <= doc["total"] <= 11, "after the restart: %d rows" % doc["total"])
    with open(b.log_path) as f:
        check("journal" in f.read(), "no journal in the log")


def nostorage_scenario(exe, tmp):
    with broker(exe, tmp, persistence=False) as b:
        api = Api(b)
        api.fails("GET", "/api/journal", None, 503, "no_storage", "the journal needs persistence, which is switched off")
        api.fails("DELETE", "/api/journal", None, 503, "no_storage", "persistence is switched off")
        r = api.ok("PUT", "/api/settings/journal", {"enabled": True, "keepDays": 7, "keepRows": 100})
        check(r["journal"]["keepRows"] == 100, "not stored: %s" % r)
        check(not os.path.exists(os.path.join(b.data, "broker.db")), "a database without persistence")


SCENARIOS = {"mariadb": mariadb_scenario, "sqlite": sqlite_scenario, "csv": csv_scenario, "jwt": jwt_scenario,
             "http": http_scenario, "geo": geo_scenario, "access": access_scenario, "journal": journal_scenario,
             "nostorage": nostorage_scenario}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in SCENARIOS:
        sys.stderr.write("usage: admin_test.py BROKER_EXECUTABLE %s\n" % "|".join(SCENARIOS))
        return 2
    tmp = tempfile.mkdtemp(prefix="qyl-admin-")
    try:
        SCENARIOS[sys.argv[2]](sys.argv[1], tmp)
    except Failure as e:
        sys.stderr.write("FAIL %s: %s\n" % (sys.argv[2], e))
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("ok", sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
