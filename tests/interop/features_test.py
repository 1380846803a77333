#!/usr/bin/python3
"""Delayed publication, topic rewrites, automatic subscriptions, topic thinning and connection
throttling with the real executable, paho-mqtt (MQTT 3.1.1 and 5.0) and mosquitto_pub/_sub. The
rules and limits come from users.json, as an administrator stores them.

usage: features_test.py BROKER_EXECUTABLE [SCENARIO...]
SCENARIO is delayed, rewrites, thinned, throttled, restarts or full (all of them by default), each
on a broker of its own. Exits 0 when every scenario run passed, 1 naming each one that failed (with
the broker's output).
"""

import json
import os
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

import qylbroker
import qylusers
from persistence_test import USER, Broker, Raw, client, close, subscribe, utf8, wait_for
from qylbroker import Failure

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
                   timeout=qylbroker.WAIT)


class Sub:
    """mosquitto_sub printing "topic payload" lines, each stamped on arrival; subscribed (its
    SUBACK seen in its debug lines) when made."""

    def __init__(self, port, level, topic, count, wait=60):
        self.lines = []
        self.subacked = threading.Event()
        # Line-buffered, or the debug lines would sit in a pipe buffer.
        self.proc = subprocess.Popen(["stdbuf", "-oL"] + mosquitto("sub", port, level, "-t", topic, "-d",
                                                                   "-F", "MSG|%t %p", "-C", str(count),
                                                                   "-W", str(wait)),
                                     stdout=subprocess.PIPE, text=True)
        self.wait_limit = wait + 30
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_for(lambda: self.subacked.is_set() or not self.reader.is_alive(), "mosquitto_sub's SUBACK")
        if not self.subacked.is_set():
            raise Failure("mosquitto_sub on %s ended before its SUBACK" % topic)

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("MSG|"):
                self.lines.append((time.monotonic(), line[4:].rstrip("\n")))
            elif "received SUBACK" in line:
                self.subacked.set()

    def wait(self):
        self.proc.wait(self.wait_limit)
        self.reader.join(5)
        return self.lines


# ---------------------------------------------------------------- scenarios

def delayed_both_levels(b):
    """$delayed/10/... from mosquitto_pub at 3.1.1 and paho at 5.0 arrives 10-11 s later."""
    sub = Sub(b.port, 5, "a/#", 2)
    start = time.monotonic()
    mosquitto_pub(b.port, 4, "$delayed/%d/a/b" % DELAY, "from-mosquitto")
    p = client(b.port, "delayed-paho", v5=True)
    p.publish("$delayed/%d/a/c" % DELAY, "from-paho", qos=1).wait_for_publish(qylbroker.WAIT)
    close(p)
    return sub, start


def check_delayed(sub, start):
    got = sub.wait()
    if sorted(l for _, l in got) != ["a/b from-mosquitto", "a/c from-paho"]:
        raise Failure("delayed messages: got %r" % got)
    # Early is a fault at any load; the upper bound only keeps a release at some later tick (a
    # save period, a minute) from passing, and leaves a loaded machine room.
    for at, line in got:
        if not DELAY - 0.2 <= at - start <= DELAY + 5:
            raise Failure("%r arrived %.2f s after publishing" % (line, at - start))


def rewrites_and_autosubs(b):
    sub = Sub(b.port, 4, "legacy/#", 1)
    p = client(b.port, "rw-paho", v5=True)
    p.publish("old/x", "moved", qos=1).wait_for_publish(qylbroker.WAIT)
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
            wait_for(lambda: inbox, "the automatic subscription to deliver")
            if inbox != [("inbox/alice", b"for-alice")]:
                raise Failure("automatic subscription: got %r" % inbox)
        finally:
            close(alice)


def thinned(b):
    sub = Sub(b.port, 5, "thin/t", 2)
    p = client(b.port, "thin-pub", v5=False)
    for i in (1, 2, 3):
        p.publish("thin/t", str(i), qos=1).wait_for_publish(qylbroker.WAIT)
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
    subscribe(sub, "th/#", qos=0)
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
        wait_for(lambda: len(arrivals) >= 11, "eleven messages")
        # Served while the slow one still waits (about 2 s of its messages are left): a network
        # thread blocked by the pause would make them wait that long.
        for n in neighbours:
            t = time.monotonic()
            n.publish("th/n", "quick", qos=1).wait_for_publish(qylbroker.WAIT)
            if time.monotonic() - t > 1.0:
                raise Failure("a neighbour waited %.3f s for its PUBACK" % (time.monotonic() - t))
        wait_for(lambda: len([a for a in arrivals if a[1] == "th/slow"]) == 30, "all 30 messages")
        slow_times = [a[0] for a in arrivals if a[1] == "th/slow"]
        # Measured from the sending, not between arrivals: a late 10th delivery on a busy machine
        # must not hide the wait. The upper bound keeps a pause of a whole second from passing.
        wait = slow_times[10] - sent
        if not 0.09 <= wait <= 0.9:
            raise Failure("the 11th message came %.3f s after the publications" % wait)
        if slow_times[-1] - slow_times[0] < 1.7:
            raise Failure("30 messages at 10/s took only %.2f s" % (slow_times[-1] - slow_times[0]))
        if not slow.is_connected():
            raise Failure("the throttled client was cut off")
        after = slow.publish("th/slow", "after", qos=1)
        after.wait_for_publish(qylbroker.WAIT)
        if not after.is_published():
            raise Failure("the throttled client's next publication was not acknowledged")
    finally:
        close(slow)
        for n in neighbours:
            close(n)
        close(sub)


def survives_restarts(b):
    """A SIGTERM and a kill -9 with delayed messages pending: each is released exactly once. The
    delays leave a loaded machine time for the restarts before the messages fall due."""
    p = client(b.port, "persist-pub", v5=True)
    p.publish("$delayed/15/p/term", "t", qos=1).wait_for_publish(qylbroker.WAIT)
    close(p)
    b.stop()
    b.start()
    p = client(b.port, "persist-pub", v5=False)
    p.publish("$delayed/12/p/kill", "k", qos=1).wait_for_publish(qylbroker.WAIT)
    close(p)
    wait_for(lambda: delayed_rows(b.db) == 2, "the database thread to write the delayed message")
    b.kill()
    b.start()
    s = client(b.port, "persist-sub", v5=True)
    subscribe(s, "p/#")
    try:
        wait_for(lambda: len(s.got) >= 2, "both delayed messages after the restarts")
        time.sleep(1.0)
        if sorted(m.topic for m in s.got) != ["p/kill", "p/term"]:
            raise Failure("after restarts: got %r" % [m.topic for m in s.got])
    finally:
        close(s)
    b.kill()
    b.start()
    s = client(b.port, "persist-sub2", v5=True)
    subscribe(s, "p/#")
    time.sleep(2.5)
    close(s)
    if s.got:
        raise Failure("released again after a restart: %r" % [m.topic for m in s.got])


def delayed_rows(path):
    db = sqlite3.connect(path, timeout=10)
    try:
        return db.execute("SELECT COUNT(*) FROM delayed").fetchone()[0]
    except sqlite3.OperationalError:
        return 0  # busy
    finally:
        db.close()


def full_store(b):
    """With the store full a QoS 2 delayed publication gets PUBREC 0x97, and its packet identifier
    then carries a new message."""
    s = client(b.port, "full-sub", v5=True)
    subscribe(s, "f/now", qos=2)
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
        wait_for(lambda: s.got, "the message sent with the reused identifier")
        if s.got[0].payload != b"reused":
            raise Failure("got %r" % s.got[0].payload)
    finally:
        r.s.close()
        close(s)


def delayed(b):
    check_delayed(*delayed_both_levels(b))


SCENARIOS = [("delayed", delayed), ("rewrites", rewrites_and_autosubs), ("thinned", thinned),
             ("throttled", throttled), ("restarts", survives_restarts), ("full", full_store)]


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    exe = sys.argv[1]

    def run(fn):
        with tempfile.TemporaryDirectory(prefix="qyl-features-") as tmp:
            b = Broker(exe, tmp)
            with open(os.path.join(b.data, "users.json"), "w") as f:
                json.dump(SETTINGS, f)
            try:
                b.start()
                fn(b)
                b.stop()
            except BaseException:
                b.kill()
                sys.stderr.write("---- broker output (tail) ----\n" + b.tail() + "\n")
                raise

    return qylbroker.run_scenarios([(name, lambda fn=fn: run(fn)) for name, fn in SCENARIOS], sys.argv[2:],
                                   "features")


if __name__ == "__main__":
    sys.exit(main())
