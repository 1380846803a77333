#!/usr/bin/python3
"""The dashboard's REST API end to end: the real executable, curl-free HTTP from Python, and real
MQTT clients (mosquitto_pub/mosquitto_sub from the README, paho-mqtt 1.6 at 3.1.1 and 5.0).

usage: web_test.py BROKER_EXECUTABLE README [SCENARIO...]

Scenarios, each on a broker of its own (all of them by default): readme, the README's newcomer
commands as written (only the ports changed); guard, the sign-in guard and API tokens; users, MQTT
user administration; monitoring; host, the host metrics; password, the password change. Exits 0
when every scenario run passed, 1 naming each one that failed.
"""

import http.client
import json
import os
import queue
import re
import ssl
import subprocess
import sys
import tempfile
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.properties import Properties
from paho.mqtt.packettypes import PacketTypes

import qylbroker
from qylbroker import Failure, wait_until

WAIT = qylbroker.WAIT


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait(cond, what):
    wait_until(cond, what, WAIT)


class Broker(qylbroker.Broker):
    """The broker with its dashboard over HTTP and HTTPS; password: the administrator's initial one."""

    def __init__(self, exe, tmp):
        super().__init__(exe, tmp, config={"mqtt": {"tls": ""},
                                           "web": {"tlsAddr": "127.0.0.1:0", "trustedProxies": ["127.0.0.3"]}})
        self.port = None

    def start(self, timeout=qylbroker.START_TIMEOUT):
        super().start(timeout)
        self.port = self.mqtt
        with open(os.path.join(self.data, "admin-password.txt")) as f:
            self.password = f.read().strip()
        return self


class Answer:
    def __init__(self, resp):
        self.status = resp.status
        self.headers = resp.headers
        self.raw = resp.read()
        try:
            self.json = json.loads(self.raw)
        except ValueError:
            self.json = None

    def code(self):
        return (self.json or {}).get("error", {}).get("code")


class Api:
    """One browser or script: keeps the session cookie, sends a bearer token when given."""

    def __init__(self, broker, source="127.0.0.1", tls=False, token=None):
        self.b, self.source, self.tls, self.token = broker, source, tls, token
        self.cookie = None

    def call(self, method, path, body=None, headers=None, raw=None):
        if self.tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = http.client.HTTPSConnection("127.0.0.1", self.b.https, timeout=WAIT, context=ctx,
                                               source_address=(self.source, 0))
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.b.web, timeout=WAIT,
                                              source_address=(self.source, 0))
        h = dict(headers or {})
        if self.cookie:
            h["Cookie"] = "qyl_session=" + self.cookie
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if data is not None:
            h.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=data, headers=h)
        a = Answer(conn.getresponse())
        conn.close()
        for c in a.headers.get_all("Set-Cookie") or []:
            m = re.match(r"qyl_session=([^;]*)", c)
            if m:
                self.cookie = m.group(1) or None
        return a

    def ok(self, method, path, body=None, **kw):
        a = self.call(method, path, body, **kw)
        check(a.status == 200, "%s %s answered %d %r" % (method, path, a.status, a.raw[:300]))
        return a.json

    def login(self, password):
        return self.call("POST", "/api/auth/login", {"login": "admin", "password": password})


class Paho:
    def __init__(self, broker, version, cid, user=None, password=None, clean=True, expiry=None):
        self.version, self.cid = version, cid
        proto = mqtt.MQTTv5 if version == 5 else mqtt.MQTTv311
        kw = {} if version == 5 else {"clean_session": clean}
        self.c = mqtt.Client(client_id=cid, protocol=proto, **kw)
        if user:
            self.c.username_pw_set(user, password)
        self.messages = queue.Queue()
        self.connack, self.disconnect_rc, self.subacked = None, None, False
        self.c.on_connect = lambda c, u, f, rc, p=None: setattr(self, "connack", int(getattr(rc, "value", rc)))
        self.c.on_message = lambda c, u, m: self.messages.put(m)
        self.c.on_subscribe = lambda *a: setattr(self, "subacked", True)
        self.c.on_disconnect = lambda c, u, rc, p=None: setattr(self, "disconnect_rc", int(getattr(rc, "value", rc)))
        props = None
        if version == 5:
            props = Properties(PacketTypes.CONNECT)
            if expiry:
                props.SessionExpiryInterval = expiry
            self.c.connect("127.0.0.1", broker.port, keepalive=30, clean_start=clean, properties=props)
        else:
            self.c.connect("127.0.0.1", broker.port, keepalive=30)
        self.c.loop_start()
        wait(lambda: self.connack is not None, "CONNACK for " + cid)

    def subscribe(self, topic, qos=1):
        self.subacked = False
        self.c.subscribe(topic, qos)
        wait(lambda: self.subacked, "SUBACK for " + topic)

    def next(self, what):
        try:
            return self.messages.get(timeout=WAIT)
        except queue.Empty:
            raise Failure("no message: " + what)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def readme_newcomer(b, readme):
    text = open(readme).read()
    m = re.search(r"<!-- newcomer:begin -->\s*```sh\n(.*?)```\s*<!-- newcomer:end -->", text, re.S)
    check(m, "the README has no newcomer commands")
    script = (m.group(1).replace("localhost:8567", "127.0.0.1:%d" % b.web)
              .replace("-p 1883", "-p %d" % b.port).replace("-h localhost", "-h 127.0.0.1"))
    r = subprocess.run(["bash", "-e", "-c", script], cwd=b.dir, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "the README commands failed: %s %s" % (r.stdout, r.stderr))
    check('"username":"sensor1"' in r.stdout, "the user was not created: " + r.stdout)
    check(r.stdout.strip().endswith("21.5"), "mosquitto_sub did not print the message: " + r.stdout)


def guard_paths(b):
    anon = Api(b)
    a = anon.call("GET", "/api/stats")
    check(a.status == 401 and a.code() == "unauthorized", "no credentials: %d" % a.status)
    for h in ("X-Content-Type-Options", "X-Frame-Options", "Referrer-Policy", "Content-Security-Policy"):
        check(a.headers.get(h), "header %s missing on an error answer" % h)
    a = anon.call("GET", "/api/nothing")
    check(a.status == 404 and a.json == {"error": {"code": "not_found", "message": "unknown endpoint"}},
          "unknown endpoint: %d %r" % (a.status, a.raw))
    a = anon.call("POST", "/api/nothing")
    check(a.status == 405 and a.headers.get("Content-Type", "").startswith("text/plain"), "405 expected")
    check(a.headers.get("X-Frame-Options") == "DENY", "headers missing on the 405")
    a = anon.call("GET", "/some/page")
    check(a.status == 200 and b"QYL MQTT" in a.raw and a.headers["Cache-Control"] == "no-store", "app page")
    a = anon.call("POST", "/api/auth/login", raw=b'{"login":"admin","password":"x","remember":true}')
    check(a.status == 400 and a.json["error"]["message"].startswith("malformed JSON body: "), "unknown key")
    a = anon.call("POST", "/api/auth/login", raw=b"{" + b" " * (1 << 21) + b"}")
    check(a.status == 413 and a.code() == "body_too_large", "large body: %d" % a.status)

    browser = Api(b)
    check(browser.login(b.password).status == 200 and browser.cookie, "sign-in")
    a = browser.call("GET", "/api/auth/me")
    check(a.status == 200 and a.json["user"]["role"] == "admin", "me")
    host = "127.0.0.1:%d" % b.web
    pub = {"topic": "guard/t", "payload": "x"}
    check(browser.call("POST", "/api/publish", pub, headers={"Origin": "http://" + host}).status == 200,
          "same origin refused")
    a = browser.call("POST", "/api/publish", pub, headers={"Origin": "http://127.0.0.1:1"})
    check(a.status == 403 and a.code() == "bad_origin", "foreign origin passed")
    a = browser.call("POST", "/api/publish", pub, headers={"Origin": "http://%s/" % host})
    check(a.status == 403, "an origin with a path passed")

    # HTTPS sets Secure on the cookie, plain HTTP does not.
    plain = Api(b)
    plain.login(b.password)
    secure = Api(b, tls=True)
    a = secure.login(b.password)
    check(a.status == 200 and "; Secure" in a.headers["Set-Cookie"], "no Secure over HTTPS")
    a = Api(b).login(b.password)
    check("Secure" not in a.headers["Set-Cookie"], "Secure over plain HTTP")

    # Tokens: created, used, revoked, refused; read-only ones refused on writes before the origin
    # check.
    t = browser.ok("POST", "/api/tokens", {"name": "script", "readOnly": False})
    ro = browser.ok("POST", "/api/tokens", {"name": "viewer", "readOnly": True})
    check(t["secret"] not in json.dumps(browser.ok("GET", "/api/tokens")), "the list shows a secret")
    script, viewer = Api(b, token=t["secret"]), Api(b, token=ro["secret"])
    check(script.call("POST", "/api/publish", pub, headers={"Origin": "http://evil"}).status == 200,
          "a token request went through the origin check")
    check(viewer.call("GET", "/api/users").status == 200, "read-only token refused on a read")
    a = viewer.call("POST", "/api/publish", pub, headers={"Origin": "http://evil"})
    check(a.status == 403 and a.code() == "read_only", "read-only token wrote: %d %r" % (a.status, a.raw))
    a = browser.call("POST", "/api/tokens", {"name": "Script"})
    check(a.status == 409 and a.code() == "duplicate", "duplicate token name")
    browser.ok("DELETE", "/api/tokens/script")
    check(script.call("GET", "/api/stats").status == 401, "a revoked token still works")

    # The proxy's last X-Forwarded-For entry names the client; other peers' headers are ignored.
    Api(b, source="127.0.0.3").call("POST", "/api/auth/login", {"login": "admin", "password": b.password},
                                    headers={"X-Forwarded-For": "6.6.6.6, 198.51.100.7"})
    browser.call("POST", "/api/auth/login", {"login": "admin", "password": b.password},
                 headers={"X-Forwarded-For": "203.0.113.9"})
    ips = {s["ip"] for s in browser.ok("GET", "/api/profile/sessions")["sessions"]}
    check("198.51.100.7" in ips and "203.0.113.9" not in ips and "6.6.6.6" not in ips,
          "session addresses: %r" % ips)

    # Nine sign-ins at once from one new address: one is refused, right password or not.
    for source, password, allowed in (("127.0.0.2", "wrong", 401), ("127.0.0.5", b.password, 200)):
        results = queue.Queue()
        threads = [threading.Thread(target=lambda: results.put(Api(b, source=source).login(password).status))
                   for _ in range(9)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        codes = sorted(results.get() for _ in range(9))
        check(codes == sorted([allowed] * 8 + [429]), "rate limiter from %s: %r" % (source, codes))
    return browser


def user_admin(b, browser):
    a = browser.call("POST", "/api/users", {"username": " Admin ", "password": "whatever-long"})
    check(a.status == 409 and a.code() == "reserved", "the administrator's name was taken: %r" % a.raw)
    a = browser.call("POST", "/api/users", {"username": "u1", "password": "password-1",
                                            "acl": [{"filter": "a/#/b", "access": "read", "allow": True}]})
    check(a.status == 400 and a.json["error"]["message"] == "invalid ACL topic filter: a/#/b", "bad filter")
    a = browser.call("POST", "/api/users", {"username": "u1", "password": "short"})
    check(a.status == 400 and a.code() == "invalid_input", "short password")
    check(all(u["username"] != "u1" for u in browser.ok("GET", "/api/users")["users"]),
          "a refused user was stored")
    browser.ok("POST", "/api/users", {"username": "u1", "password": "password-1",
                                      "acl": [{"filter": "u1/#", "access": "readwrite", "allow": True}]})
    c5 = Paho(b, 5, "u1-a", "u1", "password-1")
    c4 = Paho(b, 4, "u1-b", "u1", "password-1")
    check(c5.connack == 0 and c4.connack == 0, "a created user could not connect")
    c5.subscribe("u1/#")
    browser.ok("PATCH", "/api/users/u1", {"password": "password-2",
                                          "acl": [{"filter": "other/#", "access": "readwrite", "allow": True}]})
    wait(lambda: c5.disconnect_rc is not None and c4.disconnect_rc is not None, "the user's clients cut")
    check(c5.disconnect_rc == 0x98, "level 5 got reason %r, not 0x98" % c5.disconnect_rc)
    c5.c.loop_stop()
    c4.c.loop_stop()
    o = Paho(b, 4, "u1-old", "u1", "password-1")
    check(o.connack not in (None, 0), "the old password still works")
    o.c.loop_stop()
    n = Paho(b, 5, "u1-new", "u1", "password-2")
    check(n.connack == 0, "the new password failed")
    n.subscribe("u1/#")
    n.subscribe("other/#")
    browser.ok("POST", "/api/publish", {"topic": "u1/x", "payload": "old rule"})
    browser.ok("POST", "/api/publish", {"topic": "other/x", "payload": "new rule"})
    m = n.next("a message the new ACL allows")
    check(m.topic == "other/x", "the old ACL still holds: got %s" % m.topic)
    a = browser.call("DELETE", "/api/users/nobody")
    check(a.status == 404 and a.json["error"]["message"] == "no such user", "deleting an unknown user")
    browser.ok("DELETE", "/api/users/u1")
    wait(lambda: n.disconnect_rc is not None, "the deleted user's client cut")
    n.c.loop_stop()
    check("passwordHash" not in json.dumps(browser.ok("GET", "/api/users")), "a hash left the server")


def monitoring(b, browser):
    check(Api(b, source="127.0.0.6").login("wrong").status == 401, "a wrong password was taken")
    browser.ok("POST", "/api/users", {"username": "mon", "password": "password-m",
                                      "acl": [{"filter": "mon/#", "access": "readwrite", "allow": True}]})
    v5 = Paho(b, 5, "mon-5", "mon", "password-m", clean=False, expiry=600)
    v4 = Paho(b, 4, "mon-4", "mon", "password-m")
    v5.subscribe("mon/#", 1)
    v4.subscribe("mon/4", 0)
    clients = browser.ok("GET", "/api/clients")
    ids = [c["clientId"] for c in clients["clients"]]
    check("mon-5" in ids and "mon-4" in ids and clients["total"] >= 2, "client list: %r" % ids)
    c = next(c for c in clients["clients"] if c["clientId"] == "mon-5")
    for k in ("username", "online", "version", "remote", "listener", "keepAlive", "subscriptions", "queued",
              "inflight", "expiry", "created", "lastConnect", "lastDisconnect", "expiresAt", "msgsSent",
              "msgsReceived", "bytesSent", "bytesReceived", "hasWill"):
        check(k in c, "client view lacks %s" % k)
    check(c["version"] == 5 and c["online"] and c["listener"] == "tcp" and c["expiry"] == 600, "client view %r" % c)
    page = browser.ok("GET", "/api/clients?limit=1&offset=1")
    check(len(page["clients"]) == 1 and page["total"] == clients["total"], "paging: %r" % page)
    d = browser.ok("GET", "/api/clients/mon-5")
    check([s["filter"] for s in d["subscriptions"]] == ["mon/#"] and d["subscriptions"][0]["qos"] == 1, "detail %r" % d)
    # Path values are percent-decoded: identifiers may hold "/", "%" and blanks.
    odd = Paho(b, 4, "dev/1 %x", "mon", "password-m")
    d = browser.ok("GET", "/api/clients/dev%2F1%20%25x")
    check(d["client"]["clientId"] == "dev/1 %x", "odd identifier %r" % d["client"])
    browser.ok("POST", "/api/clients/dev%2F1%20%25x/kick")
    wait(lambda: odd.disconnect_rc is not None, "the odd client kicked")
    odd.c.loop_stop()
    subs = browser.ok("GET", "/api/subscriptions")["subscriptions"]
    check({"mon/#", "mon/4"} <= {s["topicFilter"] for s in subs}, "subscriptions %r" % subs)

    r = browser.ok("POST", "/api/publish", {"topic": "mon/5", "payload": "héllo", "qos": 1, "contentType": "text/plain",
                                            "userProperties": [{"key": "k", "value": "v"}]})
    check(r["matched"] == 1, "matched %r" % r)
    m = v5.next("the API's publication")
    p = m.properties
    check(m.payload == "héllo".encode() and p.ContentType == "text/plain" and p.PayloadFormatIndicator == 1
          and p.UserProperty == [("k", "v")], "properties %r" % p)
    for body, code in (({"topic": "a/+"}, "invalid_topic"), ({"topic": "x", "qos": 3}, "invalid_qos"),
                       ({"topic": "x", "payload": "!!", "base64": True}, "bad_payload")):
        a = browser.call("POST", "/api/publish", body)
        check(a.status == 400 and a.code() == code, "publish %r: %d %r" % (body, a.status, a.raw))
    check(browser.call("POST", "/api/publish", {"topic": "$share/x"}).status == 403, "$ topic published")

    browser.ok("POST", "/api/publish", {"topic": "mon/bin", "payload": "/wA=", "base64": True, "retain": True})
    v5.next("the retained message")
    ret = browser.ok("GET", "/api/retained?q=MON")["retained"]
    check(len(ret) == 1 and ret[0]["payload"] == "/wA=" and ret[0]["binary"] and ret[0]["size"] == 2
          and ret[0]["origin"] == "web:admin" and not ret[0]["isSystem"], "retained view %r" % ret)
    a = browser.call("DELETE", "/api/retained?topic=mon/%2B")
    check(a.status == 400 and a.code() == "invalid_topic", "wildcard retained delete: %d" % a.status)
    browser.ok("DELETE", "/api/retained?topic=mon/bin")
    check(browser.ok("GET", "/api/retained?q=mon")["retained"] == [], "retained message not cleared")
    try:
        extra = v5.messages.get(timeout=1.0)
        raise Failure("clearing a retained message reached a subscriber: %r" % extra.topic)
    except queue.Empty:
        pass

    browser.ok("POST", "/api/clients/mon-5/kick")
    wait(lambda: v5.disconnect_rc is not None, "the kicked client's DISCONNECT")
    check(v5.disconnect_rc == 0x98, "kick reason %r" % v5.disconnect_rc)
    v5.c.loop_stop()
    wait(lambda: not browser.ok("GET", "/api/clients/mon-5")["client"]["online"], "the session offline")
    a = browser.call("POST", "/api/clients/mon-5/kick")
    check(a.status == 404 and a.json["error"]["message"] == "client is not connected", "kick offline")
    listed = browser.ok("GET", "/api/clients")["clients"]
    check([c["online"] for c in listed] == sorted([c["online"] for c in listed], reverse=True), "online first")
    browser.ok("DELETE", "/api/clients/mon-5")
    check(browser.call("GET", "/api/clients/mon-5").status == 404, "the dropped session is still there")
    v4.close()

    stats = browser.ok("GET", "/api/stats")
    for k in ("uptimeSeconds", "startedAt", "messagesReceived", "clientsConnected", "subscriptions", "retained",
              "delayed", "inflight", "system"):
        check(k in stats, "stats lack %s" % k)
    check(stats["version"] == "QYL MQTT Broker 1.0" and stats["scope"] == "broker", "stats %r" % stats)
    wait(lambda: browser.ok("GET", "/api/stats/history")["samples"], "a history sample")
    s = browser.ok("GET", "/api/stats/history")["samples"][-1]
    check({"t", "connected", "msgIn", "msgOut"} <= set(s), "sample %r" % s)
    check(any(l["name"] == "tcp" for l in browser.ok("GET", "/api/listeners")["listeners"]), "listeners")
    ev = browser.ok("GET", "/api/events?limit=3")["events"]
    check(0 < len(ev) <= 3, "events %r" % ev)
    ev = browser.ok("GET", "/api/events?limit=2000")["events"]
    check(any(e["kind"] == "connect" and e.get("listener") == "web" and e.get("detail") == "вход в панель"
              for e in ev), "no sign-in event")
    check(any(e["kind"] == "auth_fail" and e.get("listener") == "web" for e in ev), "no failed sign-in event")
    check(browser.ok("GET", "/api/messages?limit=0")["messages"], "message log")
    st = browser.ok("GET", "/api/storage")
    check(st["enabled"] and "sizeBytes" in st["stats"], "storage %r" % st)
    browser.ok("POST", "/api/storage/vacuum")
    return stats


def host_metrics(b, browser):
    sysinfo = browser.ok("GET", "/api/stats")["system"]
    free = subprocess.run(["free", "-b"], capture_output=True, text=True).stdout.split("\n")[1].split()
    total, avail = int(free[1]), int(free[6])
    check(abs(sysinfo["memTotal"] - total) <= total * 0.01, "memTotal %d vs free %d" % (sysinfo["memTotal"], total))
    check(abs(sysinfo["memUsed"] - (total - avail)) <= total * 0.05,
          "memUsed %d vs free %d" % (sysinfo["memUsed"], total - avail))
    df = subprocess.run(["df", "-B1", "--output=size,used,avail", os.path.join(b.dir, "data")],
                        capture_output=True, text=True).stdout.split("\n")[1].split()
    size, avail = int(df[0]), int(df[2])
    check(abs(sysinfo["diskTotal"] - size) <= size * 0.01, "diskTotal %d vs df %d" % (sysinfo["diskTotal"], size))
    check(abs(sysinfo["diskUsed"] - (size - avail)) <= size * 0.02,
          "diskUsed %d vs df %d" % (sysinfo["diskUsed"], size - avail))
    check(sysinfo["cpuCores"] >= 1 and sysinfo["processMem"] > 0 and sysinfo["diskPath"] == "data", "sysinfo %r" % sysinfo)


def password_change(b, browser):
    other = Api(b)
    check(other.login(b.password).status == 200, "second browser sign-in")
    a = browser.call("PUT", "/api/profile/password", {"current": b.password, "new": "7-bytes"})
    check(a.status == 400 and a.code() == "invalid_input", "a 7-byte password was taken")
    a = browser.call("PUT", "/api/profile/password", {"current": "wrong", "new": "new-password-1"})
    check(a.status == 403 and a.code() == "bad_credentials", "a wrong current password was taken")
    browser.ok("PUT", "/api/profile/password", {"current": b.password, "new": "new-password-1"})
    check(other.call("GET", "/api/stats").status == 401, "another browser stayed signed in")
    check(browser.call("GET", "/api/stats").status == 200, "the requesting browser was signed out")
    check(Api(b, source="127.0.0.4").login("new-password-1").status == 200, "the new password fails")
    p = browser.ok("PUT", "/api/profile", {"locale": "xx", "theme": "light"})
    check(p["user"]["theme"] == "light" and p["user"]["locale"] == "ru", "profile %r" % p)


def signed_in(b):
    browser = Api(b)
    check(browser.login(b.password).status == 200 and browser.cookie, "sign-in")
    return browser


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    exe, readme = sys.argv[1], os.path.abspath(sys.argv[2])
    scenarios = [("readme", lambda b: readme_newcomer(b, readme)), ("guard", guard_paths),
                 ("users", lambda b: user_admin(b, signed_in(b))), ("monitoring", lambda b: monitoring(b, signed_in(b))),
                 ("host", lambda b: host_metrics(b, signed_in(b))),
                 ("password", lambda b: password_change(b, signed_in(b)))]

    def run(fn):
        with tempfile.TemporaryDirectory(prefix="qyl-web-") as tmp:
            with Broker(exe, tmp) as b:
                fn(b)

    return qylbroker.run_scenarios([(name, lambda fn=fn: run(fn)) for name, fn in scenarios], sys.argv[3:], "web")


if __name__ == "__main__":
    sys.exit(main())
