#!/usr/bin/python3
"""Logins and topic rights with real clients: mosquitto_pub/mosquitto_sub and paho-mqtt (1.6 API).

usage: auth_test.py BROKER_EXECUTABLE 4|5 [SCENARIO...]

Each scenario starts a broker of its own on a temporary directory: "ignore", the internal users of
users.json with aclDenyAction "ignore"; "disconnect", the same with "disconnect"; "csv", users and
rules from CSV files, which are edited while the broker runs. All of them by default. Exits 0 when
every scenario run passed, 1 naming each one that failed.
"""

import os
import queue
import subprocess
import sys
import tempfile
import time

import paho.mqtt.client as mqtt

import qylbroker
import qylusers
from qylbroker import Failure, wait_until

WAIT = qylbroker.WAIT


def auth_broker(exe, tmp, name, mqtt_auth=None, persistence=False):
    """A broker with only its plain MQTT listener; mqtt_auth: the "mqttAuth" section."""
    cfg = {"mqtt": {"tls": ""}, "web": {"addr": ""}, "persistence": persistence}
    if mqtt_auth:
        cfg["mqttAuth"] = mqtt_auth
    return qylbroker.Broker(exe, tmp, config=cfg, name=name)


class Client:
    def __init__(self, broker, version, cid, user, password):
        self.version = version
        if version == 5:
            self.c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv5)
        else:
            self.c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv311)
        self.c.username_pw_set(user, password)
        self.messages = queue.Queue()
        self.connack = None
        self.subacks = {}
        self.disconnected = False
        self.c.on_connect = lambda c, u, f, rc, p=None: setattr(self, "connack", int(getattr(rc, "value", rc)))
        self.c.on_message = lambda c, u, m: self.messages.put(m)
        self.c.on_subscribe = lambda c, u, mid, granted, p=None: self.subacks.__setitem__(
            mid, [int(getattr(g, "value", g)) for g in granted])
        self.c.on_disconnect = lambda c, u, rc, p=None: setattr(self, "disconnected", True)
        self.c.connect(broker.host, broker.mqtt, keepalive=30)
        self.c.loop_start()
        wait_until(lambda: self.connack is not None, "CONNACK for " + cid)

    def subscribe(self, topic):
        _, mid = self.c.subscribe(topic, 1)
        wait_until(lambda: mid in self.subacks, "SUBACK for " + topic)
        return self.subacks[mid][0]

    def publish(self, topic, payload):
        info = self.c.publish(topic, payload, qos=1)
        wait_until(info.is_published, "PUBACK for " + topic)

    def expect(self, topic):
        try:
            m = self.messages.get(timeout=WAIT)
        except queue.Empty:
            raise Failure("no message on " + topic)
        if m.topic != topic:
            raise Failure("got %s instead of %s" % (m.topic, topic))

    def expect_nothing(self, what):
        try:
            m = self.messages.get(timeout=1.0)
        except queue.Empty:
            return
        raise Failure("unexpected message on %s (%s)" % (m.topic, what))

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


def refused(v):
    """The SUBACK code of a refused subscription."""
    return 0x87 if v == 5 else 0x80


def bad_credentials(v):
    return 134 if v == 5 else 4


def mosquitto_pub(broker, v, user, password, topic="dev/x"):
    args = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.mqtt), "-V", "mqttv5" if v == 5 else "mqttv311",
            "-i", "mp-%d" % time.monotonic_ns(), "-u", user, "-P", password, "-t", topic, "-m", "x", "-q", "1"]
    r = subprocess.run(args, capture_output=True, text=True, timeout=20)
    return r.returncode, r.stdout + r.stderr


def check_logins(broker, v, good, wrong, disabled=None):
    rc, out = mosquitto_pub(broker, v, *good)
    if rc != 0:
        raise Failure("mosquitto_pub with a good password failed: " + out)
    for creds in [wrong] + ([disabled] if disabled else []):
        rc, out = mosquitto_pub(broker, v, *creds)
        if rc == 0 or "bad user name or password" not in out.lower():
            raise Failure("mosquitto_pub as %s: expected a bad-credentials refusal, got %d: %s" % (creds[0], rc, out))
    ok = Client(broker, v, "p-good", *good)
    if ok.connack != 0:
        raise Failure("paho with a good password: CONNACK %d" % ok.connack)
    ok.close()
    for creds in [wrong] + ([disabled] if disabled else []):
        c = Client(broker, v, "p-bad", *creds)
        if c.connack != bad_credentials(v):
            raise Failure("paho as %s: CONNACK %d, want %d" % (creds[0], c.connack, bad_credentials(v)))
        c.close()


def mosquitto_sub_code(broker, v, user, password, topic):
    """What mosquitto_sub reports for a subscription (a refusal is printed, then it exits)."""
    args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.mqtt), "-V", "mqttv5" if v == 5 else "mqttv311",
            "-i", "ms-%d" % time.monotonic_ns(), "-u", user, "-P", password, "-t", topic, "-W", "30", "-E"]
    r = subprocess.run(args, capture_output=True, text=True, timeout=20)
    return r.returncode, r.stdout + r.stderr


def internal_ignore(exe, tmp, v):
    b = auth_broker(exe, tmp, "internal-ignore")
    qylusers.write_users(b.data, [
        qylusers.user("dev", "dev-pass", [{"filter": "dev/#", "access": "readwrite", "allow": True},
                                          {"filter": "secret/#", "access": "read", "allow": False},
                                          {"filter": "#", "access": "read", "allow": True}]),
        qylusers.user("off", "off-pass", enabled=False),
    ], broker={"aclDenyAction": "ignore"})
    with b:
        check_logins(b, v, ("dev", "dev-pass"), ("dev", "wrong"), ("off", "off-pass"))
        watcher = Client(b, v, "watch", "dev", "dev-pass")
        for topic in ("secret/#", "#", "+/x"):
            code = watcher.subscribe(topic)
            if code != refused(v):
                raise Failure("subscription %s got %d, want refused %d" % (topic, code, refused(v)))
        _, out = mosquitto_sub_code(b, v, "dev", "dev-pass", "secret/#")
        if "all subscription requests were denied" not in out.lower():
            raise Failure("mosquitto_sub on a denied filter: " + out)
        if watcher.subscribe("dev/+") != 1 or watcher.subscribe("public/#") != 1:
            raise Failure("allowed subscriptions were refused")
        pub = Client(b, v, "pub", "dev", "dev-pass")
        pub.publish("public/x", b"dropped")  # outside the rules: acknowledged and dropped
        pub.publish("dev/x", b"kept")
        watcher.expect("dev/x")
        watcher.expect_nothing("a publication outside the rules")
        if pub.disconnected:
            raise Failure("ignore action disconnected the client")
        pub.close()
        watcher.close()


def internal_disconnect(exe, tmp, v):
    b = auth_broker(exe, tmp, "internal-disconnect")
    qylusers.write_users(b.data, [qylusers.user("dev", "dev-pass", [{"filter": "dev/#", "access": "readwrite",
                                                                     "allow": True}])],
                         broker={"aclDenyAction": "disconnect"})
    with b:
        c = Client(b, v, "pub", "dev", "dev-pass")
        c.publish("dev/x", b"fine")
        # Level 5 disconnects on a denied QoS 0 publication, level 4 on a denied QoS 1 one.
        c.c.publish("other/x", b"denied", qos=0 if v == 5 else 1)
        wait_until(lambda: c.disconnected, "the disconnect after a denied publication")
        c.close()


def csv_backend(exe, tmp, v):
    users = os.path.join(tmp, "users.csv")
    acl = os.path.join(tmp, "acl.csv")
    with open(users, "w") as f:
        f.write("username,password\nalice,\"al,ice\"\n")
    with open(acl, "w") as f:
        f.write("username,action,permission,topic\nalice,rw,allow,alice/#\nbob,rw,allow,bob/#\n")
    b = auth_broker(exe, tmp, "csv", {"backend": "csv", "csv": {"usersFile": users, "aclFile": acl}})
    with b:
        check_logins(b, v, ("alice", "al,ice"), ("alice", "alice"))
        c = Client(b, v, "bob-early", "bob", "bob-pass")
        if c.connack != bad_credentials(v):
            raise Failure("bob before he was added: CONNACK %d" % c.connack)
        c.close()
        with open(users, "a") as f:
            f.write("bob,bob-pass\n")
        bob = Client(b, v, "bob", "bob", "bob-pass")
        if bob.connack != 0:
            raise Failure("a user appended to the file: CONNACK %d" % bob.connack)
        if bob.subscribe("shared/#") != refused(v):
            raise Failure("bob may not read shared/# yet")
        # A rules file replaced while bob stays connected.
        with open(acl + ".new", "w") as f:
            f.write("alice,rw,allow,alice/#\nbob,rw,allow,bob/#\nbob,r,allow,shared/#\n")
        os.replace(acl + ".new", acl)
        deadline = time.monotonic() + WAIT
        while bob.subscribe("shared/#") != 1:
            if time.monotonic() > deadline:
                raise Failure("the edited rules file did not take effect")
            time.sleep(0.2)
        alice = Client(b, v, "alice", "alice", "al,ice")
        alice.publish("shared/x", b"denied")  # alice may not write there
        alice.close()
        rc, out = mosquitto_pub(b, v, "bob", "bob-pass", "bob/x")
        if rc != 0:
            raise Failure("mosquitto_pub as the appended user: " + out)
        bob.expect_nothing("alice's denied publication")
        bob.close()


SCENARIOS = [("ignore", internal_ignore), ("disconnect", internal_disconnect), ("csv", csv_backend)]


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("4", "5"):
        print(__doc__, file=sys.stderr)
        return 2
    exe, v = sys.argv[1], int(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="qyl-auth-") as tmp:
        return qylbroker.run_scenarios([(name, lambda fn=fn: fn(exe, tmp, v)) for name, fn in SCENARIOS],
                                       sys.argv[3:], "auth (MQTT level %d)" % v)


if __name__ == "__main__":
    sys.exit(main())
