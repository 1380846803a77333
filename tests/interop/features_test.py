#!/usr/bin/python3
"""Delayed publication, topic rewrites, automatic subscriptions, topic thinning and connection
throttling with the real executable, paho-mqtt (MQTT 3.1.1 and 5.0) and mosquitto_pub/_sub. The
rules and limits come from users.json, as an administrator stores them.

usage: features_test.py BROKER_EXECUTABLE
Exits 0 when every check passed, 1 naming the first failure (with the broker's output).
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

import qylusers
from persistence_test import USER, Broker, Failure, Raw, client, close, utf8, wait_for

DELAY = 10

SETTINGS = {
    "version": 4,
    "users": [qylusers.user(USER, "x"), qylusers.user("alice", "pw")],
    "broker": {"maxDelayed": 3, "maxMessageRate": 10},
    "rewrites": [{"action": "publish", "filter": "old/#", "pattern": "^old/(.*)$", "dest": "new/$1"},
                 {"action": "subscribe", "filter": "legacy/#", "pattern": "^legacy/(.*)$", "dest": "new/$1"}],
    "autoSubs": [{"topic": "inbox/%u", "qos": 1}],
    "topicLimits": [{"filter": "thin/#", "action": "thin", "rate": 1, "scope": "topic", "enabled": True}],
}


def mosquitto(tool, port, level, *args):
    return ["mosquitto_" + tool, "-h", "127.0.0.1", "-p", str(port), "-u", USER, "-P", "x",
            "-V", "mqttv311" if level == 4 else "5"] + list(args)


def mosquitto_pub(port, level, topic, payload, qos=1):
    subprocess.run(mosquitto("pub", port, level, "-t", topic, "-m", payload, "-q", str(qos)), check=True,
                   timeout=10)


class Sub:
    """mosquitto_sub printing "topic payload" lines, each stamped on arrival."""

    def __init__(self, port, level, topic, count, wait=30):
        self.lines = []
        self.proc = subprocess.Popen(mosquitto("sub", port, level, "-t", topic, "-v", "-C", str(count),
                                               "-W", str(wait)), stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        time.sleep(0.5)  # subscribed by then

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append((time.monotonic(), line.rstrip("\n")))

    def wait(self):
        self.proc.wait(40)
        self.reader.join(5)
        return self.lines


# ---------------------------------------------------------------- scenarios

def delayed_both_levels(b):
    """$delayed/10/... from mosquitto_pub at 3.1.1 and paho at 5.0 arrives 10-11 s later."""
    sub = Sub(b.port, 5, "a/#", 2)
    start = time.monotonic()
    mosquitto_pub(b.port, 4, "$delayed/%d/a/b" % DELAY, "from-mosquitto")
    p = client(b.port, "delayed-paho", v5=True)
    p.publish("$delayed/%d/a/c" % DELAY, "from-paho", qos=1).wait_for_publish(5)
    close(p)
    return sub, start


def check_delayed(sub, start):
    got = sub.wait()
    if sorted(l for _, l in got) != ["a/b from-mosquitto", "a/c from-paho"]:
        raise Failure("delayed messages: got %r" % got)
    for at, line in got:
        if not DELAY - 0.2 <= at - start <= DELAY + 1.5:
            raise Failure("%r arrived %.2f s after publishing" % (line, at - start))


def rewrites_and_autosubs(b):
    sub = Sub(b.port, 4, "legacy/#", 1, wait=10)
    p = client(b.port, "rw-paho", v5=True)
    p.publish("old/x", "moved", qos=1).wait_for_publish(5)
    close(p)
    got = [l for _, l in sub.wait()]
    if got != ["new/x moved"]:
        raise Failure("rewrite of topic and filter: got %r" % got)

    for v5 in (False, True):
        alice = mqtt.Client(client_id="alice-%d" % v5, protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311)
        alice.username_pw_set("alice", "pw")
        inbox = []
        alice.on_message = lambda c, u, m: inbox.append((m.topic, m.payload))
        alice.connect("127.0.0.1", b.port)
        alice.loop_start()
        try:
            wait_for(alice.is_connected, "alice to connect")
            mosquitto_pub(b.port, 5, "inbox/alice", "for-alice")
            wait_for(lambda: inbox, "the automatic subscription to deliver", 5)
            if inbox != [("inbox/alice", b"for-alice")]:
                raise Failure("automatic subscription: got %r" % inbox)
        finally:
            close(alice)


def thinned(b):
    sub = Sub(b.port, 5, "thin/t", 2, wait=10)
    p = client(b.port, "thin-pub", v5=False)
    for i in (1, 2, 3):
        p.publish("thin/t", str(i), qos=1).wait_for_publish(5)
    close(p)
    got = [l for _, l in sub.wait()]
    if got != ["thin/t 1", "thin/t 3"]:
        raise Failure("thinned topic: got %r" % got)


def throttled(b):
    """30 messages at once from a connection limited to 10/s: the 11th waits ~0.1 s, the
    connection survives a 1 s keep-alive while paused, and neighbours are served at once."""
    arrivals = []
    sub = client(b.port, "th-sub", v5=True)
    sub.on_message = lambda c, u, m: arrivals.append((time.monotonic(), m.topic, m.payload))
    sub.subscribe("th/#", qos=0)
    time.sleep(0.3)
    slow = mqtt.Client(client_id="th-slow", protocol=mqtt.MQTTv311)
    slow.username_pw_set(USER, "x")
    slow.connect("127.0.0.1", b.port, keepalive=1)
    slow.loop_start()
    # Two neighbours: with round robin over the network threads one shares the slow one's thread.
    neighbours = [client(b.port, "th-n%d" % i, v5=i == 1) for i in range(2)]
    try:
        wait_for(slow.is_connected, "the slow client to connect")
        sent = time.monotonic()
        for i in range(30):
            slow.publish("th/slow", str(i), qos=0)
        wait_for(lambda: len(arrivals) >= 11, "eleven messages", 5)
        for n in neighbours:
            t = time.monotonic()
            n.publish("th/n", "quick", qos=1).wait_for_publish(2)
            if time.monotonic() - t > 0.3:
                raise Failure("a neighbour waited %.3f s for its PUBACK" % (time.monotonic() - t))
        wait_for(lambda: len([a for a in arrivals if a[1] == "th/slow"]) == 30, "all 30 messages", 10)
        slow_times = [a[0] for a in arrivals if a[1] == "th/slow"]
        # Measured from the sending, not between arrivals: a late 10th delivery on a busy machine
        # must not hide the wait.
        wait = slow_times[10] - sent
        if not 0.09 <= wait <= 0.4:
            raise Failure("the 11th message came %.3f s after the publications" % wait)
        if slow_times[-1] - slow_times[0] < 1.7:
            raise Failure("30 messages at 10/s took only %.2f s" % (slow_times[-1] - slow_times[0]))
        if not slow.is_connected():
            raise Failure("the throttled client was cut off")
        slow.publish("th/slow", "after", qos=1).wait_for_publish(3)
    finally:
        close(slow)
        for n in neighbours:
            close(n)
        close(sub)


def survives_restarts(b):
    """A SIGTERM and a kill -9 with delayed messages pending: each is released exactly once."""
    p = client(b.port, "persist-pub", v5=True)
    p.publish("$delayed/6/p/term", "t", qos=1).wait_for_publish(5)
    close(p)
    b.stop()
    b.start()
    p = client(b.port, "persist-pub", v5=False)
    p.publish("$delayed/5/p/kill", "k", qos=1).wait_for_publish(5)
    close(p)
    time.sleep(0.5)  # the database thread writes it
    b.kill()
    b.start()
    s = client(b.port, "persist-sub", v5=True)
    s.subscribe("p/#", qos=1)
    try:
        wait_for(lambda: len(s.got) >= 2, "both delayed messages after the restarts", 10)
        time.sleep(1.0)
        if sorted(m.topic for m in s.got) != ["p/kill", "p/term"]:
            raise Failure("after restarts: got %r" % [m.topic for m in s.got])
    finally:
        close(s)
    b.kill()
    b.start()
    s = client(b.port, "persist-sub2", v5=True)
    s.subscribe("p/#", qos=1)
    time.sleep(2.5)
    close(s)
    if s.got:
        raise Failure("released again after a restart: %r" % [m.topic for m in s.got])


def full_store(b):
    """With the store full a QoS 2 delayed publication gets PUBREC 0x97, and its packet identifier
    then carries a new message."""
    s = client(b.port, "full-sub", v5=True)
    s.subscribe("f/now", qos=2)
    time.sleep(0.3)
    r = Raw(b.port, "full-raw", True)
    try:
        def publish(topic, qos, pid, payload):
            r.send(0x30 | qos << 1, utf8(topic) + struct.pack(">H", pid) + b"\x00" + payload)
            first, body = r.read()
            return first >> 4, struct.unpack(">H", body[:2])[0], body[2] if len(body) > 2 else 0

        for pid in (1, 2, 3):
            if publish("$delayed/60/f/later", 1, pid, b"x") != (4, pid, 0):
                raise Failure("filling the delayed store failed")
        kind, pid, code = publish("$delayed/60/f/later", 2, 9, b"x")
        if (kind, pid, code) != (5, 9, 0x97):
            raise Failure("full store: got packet %d id %d reason 0x%02x" % (kind, pid, code))
        kind, pid, code = publish("f/now", 2, 9, b"reused")
        if (kind, pid, code) != (5, 9, 0):
            raise Failure("reused identifier: got packet %d id %d reason 0x%02x" % (kind, pid, code))
        r.send(0x62, struct.pack(">H", 9))
        first, body = r.read()
        if first >> 4 != 7 or len(body) > 2 and body[2] != 0:
            raise Failure("PUBCOMP expected, got %r" % body)
        wait_for(lambda: s.got, "the message sent with the reused identifier", 5)
        if s.got[0].payload != b"reused":
            raise Failure("got %r" % s.got[0].payload)
    finally:
        r.s.close()
        close(s)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    exe = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="qyl-features-") as tmp:
        b = Broker(exe, tmp)
        os.makedirs(b.data, mode=0o700, exist_ok=True)
        with open(os.path.join(b.data, "users.json"), "w") as f:
            json.dump(SETTINGS, f)
        os.chmod(os.path.join(b.data, "users.json"), 0o600)
        started = time.monotonic()
        step = "start"
        try:
            b.start()
            step = "delayed publication"
            pending = delayed_both_levels(b)
            step = "rewrites and automatic subscriptions"
            rewrites_and_autosubs(b)
            step = "thinned topic"
            thinned(b)
            step = "throttled connection"
            throttled(b)
            step = "delayed publication"
            check_delayed(*pending)
            step = "restarts with delayed messages"
            survives_restarts(b)
            step = "full delayed store"
            full_store(b)
            b.stop()
        except (Failure, subprocess.SubprocessError, OSError) as e:
            if b.proc and b.proc.poll() is None:
                b.kill()
            print("FAIL (%s): %s" % (step, e), file=sys.stderr)
            with open(b.log, "rb") as f:
                print(f.read()[-20000:].decode("utf-8", "replace"), file=sys.stderr)
            return 1
    print("PASS: delayed, rewrite, auto-subscribe, thinning and throttling checks in %.0f s" %
          (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
