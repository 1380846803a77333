#!/usr/bin/python3
"""The administration endpoints with the real executable and real clients.

usage: settings_test.py BROKER_EXECUTABLE mqttjs|bridge|backup [RETAINED]

  mqttjs  rewrites, automatic subscriptions, topic limits and delayed messages as MQTT.js clients
          see them (admin_mqttjs.js), with the figures of 1 000 rewrite rules
  bridge  a second broker instance as the remote of a bridge set up with PUT /api/bridges
  backup  export, a fresh broker, import: the same users sign in over MQTT (paho-mqtt 5.0), the
          same settings and retained messages come back; RETAINED messages (default 20 000; the
          benchmark bench/backup_bench.py runs 400 000)

Exits 0 when everything passed, 1 naming the first failure.
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

import qyladmin
import qylbroker
import qylusers
from qylbroker import Failure

HERE = os.path.dirname(os.path.abspath(__file__))
TESTER, TESTER_PASSWORD = "tester", "tester-password"
WAIT = 30.0


def check(cond, what):
    if not cond:
        raise Failure(what)


def ok(api, method, path, body=None):
    status, answer = api.call(method, path, body)
    check(status == 200, "%s %s: %s %s" % (method, path, status, answer))
    return answer


def start(exe, tmp, name, users=(), persistence=False):
    cfg = dict(qyladmin.AUTH_CONFIG)
    cfg["persistence"] = persistence
    cfg["mqtt"] = {"tls": ""}
    b = qylbroker.Broker(exe, tmp, config=cfg, users=[qylusers.user(TESTER, TESTER_PASSWORD)] + list(users), name=name)
    b.start()
    return b, qyladmin.Api(b.host, b.web).sign_in()


class Client:
    """A paho-mqtt 5.0 client that records what it receives."""

    def __init__(self, port, client_id, username=TESTER, password=TESTER_PASSWORD):
        self.got, self.lock = [], threading.Lock()
        self.rc, self.disconnected = None, threading.Event()
        self.c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.c.username_pw_set(username, password)
        self.c.on_message = self._message
        self.c.on_connect = lambda c, u, f, rc, p=None: setattr(self, "rc", rc.value if hasattr(rc, "value") else rc)
        self.c.on_disconnect = lambda c, u, rc, p=None: self.disconnected.set()
        self.c.connect("127.0.0.1", port, keepalive=30)
        self.c.loop_start()
        qylbroker.wait_until(lambda: self.rc is not None, "CONNACK for %s" % client_id, WAIT)

    def _message(self, c, u, m):
        with self.lock:
            self.got.append(m)

    def messages(self):
        with self.lock:
            return list(self.got)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def connack(port, username, password):
    """The CONNACK reason code of a 5.0 sign-in."""
    c = Client(port, "probe-" + username, username, password)
    rc = c.rc
    c.close()
    return rc


# ---------------------------------------------------------------- MQTT.js

def scenario_mqttjs(exe, tmp):
    b, _ = start(exe, tmp, "mqttjs")
    try:
        env = dict(os.environ, MQTT_HOST=b.host, MQTT_PORT=str(b.mqtt), WEB_PORT=str(b.web), MQTT_USERNAME=TESTER,
                   MQTT_PASSWORD=TESTER_PASSWORD, ADMIN_USER=qyladmin.ADMIN, ADMIN_PASSWORD=qyladmin.PASSWORD)
        r = subprocess.run(["node", os.path.join(HERE, "admin_mqttjs.js")], env=env, timeout=240)
        if r.returncode != 0:
            sys.stderr.write("---- broker output (tail) ----\n" + b.tail() + "\n")
        check(r.returncode == 0, "admin_mqttjs.js failed")
    finally:
        check(b.stop() == 0, "broker exit status")


# ---------------------------------------------------------------- bridge

def scenario_bridge(exe, tmp):
    remote, _ = start(exe, tmp, "remote", users=[qylusers.user("bridge", "bridge-secret-1")])
    local, api = start(exe, tmp, "local")
    try:
        bridge = {"name": "up", "enabled": True, "address": "127.0.0.1:%d" % remote.mqtt, "clientId": "bridge-up",
                  "username": "bridge", "password": "bridge-secret-1", "version": 5, "keepAlive": 30, "cleanStart": True,
                  "rules": [{"pattern": "cross/#", "direction": "both", "qos": 1}]}
        answer = ok(api, "PUT", "/api/bridges", {"bridges": [bridge]})
        check(answer["bridges"][0]["password"] == "", "PUT /api/bridges showed the password")

        def up():
            status = ok(api, "GET", "/api/bridges/status")["status"]
            return status and status[0]["connected"] and status[0]
        st = qylbroker.wait_until(up, "the bridge to connect", WAIT)
        check(st["name"] == "up", "bridge status: %s" % st)

        at_remote = Client(remote.mqtt, "remote-watcher")
        at_remote.c.subscribe("cross/#", qos=1)
        at_local = Client(local.mqtt, "local-watcher")
        at_local.c.subscribe("cross/#", qos=1)
        time.sleep(0.3)
        pub = Client(local.mqtt, "local-pub")
        # The remote's subscription reaches the bridge a moment after SUBACK: publish until one crosses.
        qylbroker.wait_until(lambda: pub.c.publish("cross/out", b"to-remote", qos=1) and
                             any(m.topic == "cross/out" for m in at_remote.messages()), "a message to cross out", WAIT, 0.5)
        rpub = Client(remote.mqtt, "remote-pub")
        qylbroker.wait_until(lambda: rpub.c.publish("cross/in", b"to-local", qos=1) and
                             any(m.topic == "cross/in" for m in at_local.messages()), "a message to cross in", WAIT, 0.5)
        for c in (at_remote, at_local, pub, rpub):
            c.close()

        listed = ok(api, "GET", "/api/bridges")["bridges"]
        check(listed[0]["password"] == "", "GET /api/bridges showed the password")
        exported = ok(api, "POST", "/api/export", {"settings": True})
        check(exported["settings"]["bridges"][0]["password"] == "", "an export without the admin password carried it")
        check("bridge-secret-1" not in local.log(), "the bridge password is in the log")
        # Disabled, the link goes down.
        bridge["enabled"] = False
        bridge["password"] = ""
        ok(api, "PUT", "/api/bridges", {"bridges": [bridge]})
        qylbroker.wait_until(lambda: not ok(api, "GET", "/api/bridges/status")["status"][0]["connected"],
                             "the bridge to stop", WAIT)
    finally:
        check(local.stop() == 0, "local broker exit status")
        check(remote.stop() == 0, "remote broker exit status")


# ---------------------------------------------------------------- backup

def backup_document(count, payload_size=24):
    """A backup holding `count` retained messages of payload_size bytes each."""
    payload = base64.b64encode(b"p" * payload_size).decode()
    return {"version": 1, "retained": [{"topic": "bulk/%d/value" % i, "payload": payload, "qos": i % 2}
                                       for i in range(count)]}


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def timed(fn):
    start = time.monotonic()
    out = fn()
    return out, time.monotonic() - start


def scenario_backup(exe, tmp, count, figures, persistence=True):
    src, api = start(exe, tmp, "source", persistence=persistence)
    try:
        # Users, settings and retained messages, made the way an administrator and clients would.
        for name, pw in (("alice", "alice-password"), ("bob", "bob-password")):
            ok(api, "POST", "/api/users", {"username": name, "password": pw,
                                           "acl": [{"filter": "#", "access": "readwrite", "allow": True}]})
        ok(api, "PUT", "/api/rewrites", {"rewrites": [{"action": "publish", "filter": "old/#", "pattern": "^old/(.*)$", "dest": "new/$1"}]})
        ok(api, "PUT", "/api/autosubs", {"autoSubs": [{"topic": "devices/%c/#", "qos": 1}]})
        ok(api, "PUT", "/api/settings/smtp", {"enabled": True, "host": "mail.example.com", "port": 587, "username": "u",
                                              "password": "mail-secret-1", "from": "b@example.com", "tlsMode": "starttls"})
        settings = ok(api, "GET", "/api/settings")
        settings["broker"]["maxQoS"] = 1
        ok(api, "PUT", "/api/settings/broker", settings["broker"])
        pub = Client(src.mqtt, "publisher")
        props = Properties(PacketTypes.PUBLISH)
        props.ContentType = "text/plain"
        props.UserProperty = [("k", "v")]
        pub.c.publish("kept/one", b"first", qos=1, retain=True, properties=props).wait_for_publish(WAIT)
        pub.c.publish("kept/two", bytes([0, 255, 1]), qos=0, retain=True).wait_for_publish(WAIT)
        pub.close()
        _, took = timed(lambda: ok(api, "POST", "/api/import", backup_document(count)))
        figures.append("import of %d retained into the source: %.2f s" % (count, took))

        start_t = time.monotonic()
        status, raw = api.raw("POST", "/api/export", json.dumps({"password": qyladmin.PASSWORD}))
        took = time.monotonic() - start_t
        check(status == 200, "export: %s %s" % (status, raw[:300]))
        doc = json.loads(raw)
        figures.append("export with %d retained: %.2f s, %.1f MiB" % (len(doc["retained"]), took, len(raw) / 1048576))
        check(len(doc["users"]) == 3 and len(doc["retained"]) == count + 2, "exported %d users, %d retained" %
              (len(doc["users"]), len(doc["retained"])))
        check(doc["settings"]["smtp"]["password"] == "mail-secret-1", "the admin's export lacks the mail password")
    finally:
        check(src.stop() == 0, "source broker exit status")

    dst, api2 = start(exe, tmp, "restored")
    try:
        check(connack(dst.mqtt, "alice", "alice-password") != 0, "alice signed in before the import")
        hwm0 = vm_hwm_kib(dst.proc.pid)
        start_t = time.monotonic()
        status, answer = api2.call("POST", "/api/import", raw)
        took = time.monotonic() - start_t
        check(status == 200, "import: %s %s" % (status, answer))
        check(answer == {"users": 3, "settings": True, "retained": count + 2}, "import summary: %s" % answer)
        figures.append("import into a fresh broker: %.2f s, %.0f retained/s, %.1f MiB body, VmHWM %d -> %d MiB" %
                       (took, (count + 2) / took, len(raw) / 1048576, hwm0 // 1024, vm_hwm_kib(dst.proc.pid) // 1024))

        # The same users sign in; the wrong password still fails.
        check(connack(dst.mqtt, "alice", "alice-password") == 0, "alice cannot sign in after the import")
        check(connack(dst.mqtt, "bob", "bob-password") == 0, "bob cannot sign in after the import")
        check(connack(dst.mqtt, "alice", "wrong-password") != 0, "alice signed in with a wrong password")
        # The same settings.
        restored = ok(api2, "GET", "/api/settings")
        check(restored["broker"]["maxQoS"] == 1, "broker settings: %s" % restored["broker"])
        check(restored["smtp"]["host"] == "mail.example.com" and restored["smtp"]["password"] == "", "smtp: %s" % restored["smtp"])
        check(ok(api2, "GET", "/api/rewrites")["rewrites"][0]["dest"] == "new/$1", "rewrites not restored")
        check(ok(api2, "GET", "/api/autosubs")["autoSubs"][0]["topic"] == "devices/%c/#", "auto-subscriptions not restored")
        again = ok(api2, "POST", "/api/export", {"settings": True, "password": qyladmin.PASSWORD})
        check(again["settings"]["smtp"]["password"] == "mail-secret-1", "the mail password was not restored")
        # The same retained messages, properties included.
        sub = Client(dst.mqtt, "alice-sub", "alice", "alice-password")
        sub.c.subscribe("kept/#", qos=1)
        qylbroker.wait_until(lambda: len(sub.messages()) >= 2, "the restored retained messages", WAIT)
        got = {m.topic: m for m in sub.messages()}
        check(got["kept/one"].payload == b"first" and got["kept/one"].retain, "kept/one: %r" % got["kept/one"].payload)
        p = got["kept/one"].properties
        check(getattr(p, "ContentType", None) == "text/plain" and ("k", "v") in getattr(p, "UserProperty", []),
              "kept/one lost its properties: %s" % p)
        check(got["kept/two"].payload == bytes([0, 255, 1]), "kept/two: %r" % got["kept/two"].payload)
        stats = ok(api2, "GET", "/api/retained?limit=1")
        check(stats["total"] == count + 2, "retained after import: %s" % stats["total"])

        # Importing no users removes them all and disconnects whoever signed in with a name.
        ok(api2, "POST", "/api/import", {"users": []})
        check(sub.disconnected.wait(WAIT), "alice's client stayed connected after her account went")
        sub.c.loop_stop()
        check(connack(dst.mqtt, "alice", "alice-password") != 0, "alice signed in after the users were removed")
    finally:
        check(dst.stop() == 0, "restored broker exit status")


def main():
    exe, what = sys.argv[1], sys.argv[2]
    figures = []
    with tempfile.TemporaryDirectory() as tmp:
        if what == "mqttjs":
            scenario_mqttjs(exe, tmp)
        elif what == "bridge":
            scenario_bridge(exe, tmp)
        elif what == "backup":
            scenario_backup(exe, tmp, int(sys.argv[3]) if len(sys.argv) > 3 else 20000, figures)
        else:
            raise SystemExit(__doc__)
    for f in figures:
        print("settings_test:", f)
    print("settings_test %s: passed" % what)


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("settings_test: FAILED:", e)
        sys.exit(1)
