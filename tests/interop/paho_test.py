#!/usr/bin/python3
"""Interop scenarios with paho-mqtt (Debian's python3-paho-mqtt, 1.6 API).

usage: paho_test.py 4|5 [SCENARIO...]    (MQTT 3.1.1 or 5.0; the broker address comes from the
environment; SCENARIO is qos, retained, will, session or shared, all of them by default)
Exits 0 when every scenario run passed, 1 naming each one that failed.
"""

import os
import queue
import sys
import time
import uuid

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

import qylbroker
from qylbroker import Failure, wait_until

HOST = os.environ.get("MQTT_HOST", "127.0.0.1")
PORT = int(os.environ.get("MQTT_PORT", "1883"))
USERNAME = os.environ.get("MQTT_USERNAME", "")
PASSWORD = os.environ.get("MQTT_PASSWORD", "")
WAIT = qylbroker.WAIT


class Client:
    def __init__(self, version, client_id, clean=True, will=None, expiry=None):
        self.version = version
        self.client_id = client_id
        self.clean = clean
        self.expiry = expiry
        proto = mqtt.MQTTv5 if version == 5 else mqtt.MQTTv311
        if version == 5:
            self.c = mqtt.Client(client_id=client_id, protocol=proto)
        else:
            self.c = mqtt.Client(client_id=client_id, clean_session=clean, protocol=proto)
        if USERNAME:
            self.c.username_pw_set(USERNAME, PASSWORD)
        if will:
            self.c.will_set(will[0], will[1], qos=will[2], retain=False)
        self.messages = queue.Queue()
        self.connack = None
        self.subacks = {}
        self.c.on_connect = self._on_connect
        self.c.on_message = lambda c, u, m: self.messages.put(m)
        self.c.on_subscribe = self._on_subscribe

    def _on_connect(self, c, userdata, flags, rc, properties=None):
        self.connack = (int(rc.value) if hasattr(rc, "value") else int(rc), bool(flags.get("session present")))

    def _on_subscribe(self, c, userdata, mid, granted, properties=None):
        self.subacks[mid] = [int(g.value) if hasattr(g, "value") else int(g) for g in granted]

    def connect(self):
        if self.version == 5:
            props = None
            if self.expiry is not None:
                props = Properties(PacketTypes.CONNECT)
                props.SessionExpiryInterval = self.expiry
            self.c.connect(HOST, PORT, keepalive=30, clean_start=self.clean, properties=props)
        else:
            self.c.connect(HOST, PORT, keepalive=30)
        self.c.loop_start()
        wait_until(lambda: self.connack is not None, "CONNACK for " + self.client_id)
        if self.connack[0] != 0:
            raise Failure("%s: CONNACK reason %d" % (self.client_id, self.connack[0]))
        return self.connack[1]

    def subscribe(self, topic, qos):
        rc, mid = self.c.subscribe(topic, qos)
        if rc != mqtt.MQTT_ERR_SUCCESS:
            raise Failure("subscribe %s: %s" % (topic, mqtt.error_string(rc)))
        wait_until(lambda: mid in self.subacks, "SUBACK for " + topic)
        if self.subacks[mid][0] >= 0x80:
            raise Failure("subscribe %s refused with %d" % (topic, self.subacks[mid][0]))
        return self.subacks[mid][0]

    def publish(self, topic, payload, qos, retain=False):
        info = self.c.publish(topic, payload, qos=qos, retain=retain)
        wait_until(info.is_published, "acknowledgement of a QoS %d publish to %s" % (qos, topic))

    def expect(self, count, what, timeout=WAIT):
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("%s: expected %d message(s) for %s, got %d" % (self.client_id, count, what, len(got)))
            try:
                got.append(self.messages.get(timeout=left))
            except queue.Empty:
                pass
        return got

    def expect_nothing(self, what, quiet=1.5):
        try:
            m = self.messages.get(timeout=quiet)
        except queue.Empty:
            return
        raise Failure("%s: unexpected message on %s (%s)" % (self.client_id, m.topic, what))

    def disconnect(self):
        self.c.disconnect()
        self.c.loop_stop()

    def drop(self):
        """Loses the connection without a DISCONNECT."""
        self.c.loop_stop()
        self.c.socket().close()


def scenario_qos(v, prefix):
    sub = Client(v, prefix_id(prefix, "qsub"))
    pub = Client(v, prefix_id(prefix, "qpub"))
    sub.connect()
    pub.connect()
    if sub.subscribe(prefix + "/qos/#", 2) != 2:
        raise Failure("QoS 2 subscription not granted QoS 2")
    for q in (0, 1, 2):
        pub.publish("%s/qos/%d" % (prefix, q), b"m%d" % q, q)
        m = sub.expect(1, "QoS %d" % q)[0]
        if m.qos != q or m.payload != b"m%d" % q:
            raise Failure("QoS %d message arrived as QoS %d with payload %r" % (q, m.qos, m.payload))
    sub.disconnect()
    pub.disconnect()


def scenario_retained(v, prefix):
    pub = Client(v, prefix_id(prefix, "rpub"))
    pub.connect()
    pub.publish(prefix + "/ret", b"kept", 1, retain=True)
    sub = Client(v, prefix_id(prefix, "rsub"))
    sub.connect()
    sub.subscribe(prefix + "/ret", 1)
    m = sub.expect(1, "the retained message")[0]
    if m.payload != b"kept" or not m.retain:
        raise Failure("retained message arrived as %r retain=%s" % (m.payload, m.retain))
    pub.publish(prefix + "/ret", b"", 1, retain=True)  # clears it
    late = Client(v, prefix_id(prefix, "rlate"))
    late.connect()
    late.subscribe(prefix + "/ret", 1)
    late.expect_nothing("a cleared retained message")
    for c in (pub, sub, late):
        c.disconnect()


def scenario_will(v, prefix):
    watcher = Client(v, prefix_id(prefix, "wwatch"))
    watcher.connect()
    watcher.subscribe(prefix + "/will/#", 1)
    dropped = Client(v, prefix_id(prefix, "wdrop"), will=(prefix + "/will/dropped", b"gone", 1))
    dropped.connect()
    polite = Client(v, prefix_id(prefix, "wpolite"), will=(prefix + "/will/polite", b"gone", 1))
    polite.connect()
    polite.disconnect()
    dropped.drop()
    m = watcher.expect(1, "the will of a dropped connection")[0]
    if m.topic != prefix + "/will/dropped" or m.payload != b"gone":
        raise Failure("wrong will: %s %r" % (m.topic, m.payload))
    watcher.expect_nothing("a will after a normal DISCONNECT")
    watcher.disconnect()


def scenario_session(v, prefix):
    cid = prefix_id(prefix, "persist")
    p = Client(v, cid, clean=False, expiry=300)
    p.connect()
    p.subscribe(prefix + "/sess", 1)
    p.disconnect()
    pub = Client(v, prefix_id(prefix, "spub"))
    pub.connect()
    for i in range(3):
        pub.publish(prefix + "/sess", b"q%d" % i, 1)
    pub.disconnect()
    back = Client(v, cid, clean=False, expiry=300)
    if not back.connect():
        raise Failure("resuming a persistent session: session present not set")
    got = back.expect(3, "messages queued while offline")
    payloads = [m.payload for m in got]
    if payloads != [b"q0", b"q1", b"q2"]:
        raise Failure("queued messages arrived as %r" % payloads)
    back.disconnect()
    # Leave nothing behind: a clean connection ends the session.
    clean = Client(v, cid, clean=True)
    clean.connect()
    clean.disconnect()


def scenario_shared(v, prefix):
    members = [Client(v, prefix_id(prefix, "share%d" % i)) for i in range(2)]
    for m in members:
        m.connect()
        m.subscribe("$share/grp/" + prefix + "/shared", 1)
    pub = Client(v, prefix_id(prefix, "shpub"))
    pub.connect()
    n = 10
    for i in range(n):
        pub.publish(prefix + "/shared", b"s%d" % i, 1)
    wait_until(lambda: sum(m.messages.qsize() for m in members) >= n, "%d shared messages" % n)
    seen = []
    for m in members:
        got = [x.payload for x in m.expect(m.messages.qsize(), "shared")]
        if not got:
            raise Failure("shared subscription: member %s received nothing" % m.client_id)
        seen += got
    if sorted(seen) != sorted(b"s%d" % i for i in range(n)):
        raise Failure("shared subscription delivered %r" % sorted(seen))
    for m in members:
        m.expect_nothing("a duplicate shared message", quiet=0.3)
        m.disconnect()
    pub.disconnect()


def prefix_id(prefix, name):
    return prefix.replace("/", "-") + "-" + name


SCENARIOS = [("qos", scenario_qos), ("retained", scenario_retained), ("will", scenario_will),
             ("session", scenario_session), ("shared", scenario_shared)]


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("4", "5"):
        print(__doc__, file=sys.stderr)
        return 2
    v = int(sys.argv[1])
    prefix = "interop/paho%d/%s" % (v, uuid.uuid4().hex[:8])
    return qylbroker.run_scenarios([(name, lambda fn=fn: fn(v, prefix)) for name, fn in SCENARIOS], sys.argv[2:],
                                   "paho MQTT %s" % ("5.0" if v == 5 else "3.1.1"))


if __name__ == "__main__":
    sys.exit(main())
