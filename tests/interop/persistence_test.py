#!/usr/bin/python3
"""Fault tests of broker.db with the real executable: a crash (kill -9) after a session save,
repeated kills at random moments of a publish load, an orderly stop right after publishing, and
in-flight messages resumed after a restart.

usage: persistence_test.py BROKER_EXECUTABLE [SCENARIO...]
SCENARIO is crash, kills, orderly or inflight (all of them by default), each on a broker of its
own. Exits 0 when every scenario run passed, 1 naming each one that failed (with the broker's
output).
"""

import os
import random
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

import qylbroker
import qylusers
from mqttwire import utf8, varint
from qylbroker import Failure, wait_until

USER = "persist"
SAVE_PERIOD = 10.0


class Broker(qylbroker.Broker):
    """The broker with its plain MQTT listener and broker.db; port is the MQTT port of the last
    start (a restarted broker binds a new one)."""

    def __init__(self, exe, tmp, name="broker"):
        super().__init__(exe, tmp, config={"mqtt": {"tls": ""}, "web": {"addr": ""},
                                           "auth": {"password": "unused"}},
                         users=[qylusers.user(USER, "x")], name=name)
        self.db = os.path.join(self.data, "broker.db")

    @property
    def port(self):
        return self.mqtt

    def stop(self, timeout=qylbroker.STOP_TIMEOUT, check=True):
        return super().stop(timeout, check)


def client(port, cid, v5=True, clean=True, expiry=None):
    c = mqtt.Client(client_id=cid, protocol=mqtt.MQTTv5 if v5 else mqtt.MQTTv311,
                    **({} if v5 else {"clean_session": clean}))
    c.username_pw_set(USER, "x")
    got = []
    c.on_message = lambda c_, u, m: got.append(m)
    props = None
    if v5 and expiry is not None:
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = expiry
    if v5:
        c.connect("127.0.0.1", port, clean_start=clean, properties=props)
    else:
        c.connect("127.0.0.1", port)
    c.loop_start()
    c.got = got
    return c


def subscribe(c, filt, qos=1):
    """Subscribes and waits for the SUBACK."""
    acked = []
    c.on_subscribe = lambda c_, u, mid, granted, p=None: acked.append(mid)
    _, mid = c.subscribe(filt, qos=qos)
    wait_for(lambda: mid in acked, "the SUBACK for " + filt)


def close(c):
    c.disconnect()
    c.loop_stop()


def wait_for(cond, what, timeout=qylbroker.WAIT, interval=0.02):
    wait_until(cond, what, timeout, interval)


def publish_all(port, items, retain):
    """Publishes (topic, payload) pairs at QoS 1 and waits for every PUBACK."""
    c = client(port, "pub-%d" % random.randrange(1 << 30))
    infos = [c.publish(t, p, qos=1, retain=retain) for t, p in items]
    for i in infos:
        i.wait_for_publish(qylbroker.WAIT)
        if not i.is_published():
            raise Failure("a publication was not acknowledged")
    close(c)


def retained_in_db(path, prefix):
    db = sqlite3.connect(path)
    try:
        ok = db.execute("PRAGMA integrity_check").fetchone()[0]
        if ok != "ok":
            raise Failure("integrity_check: %s" % ok)
        return {t: bytes(p) for t, p in db.execute("SELECT topic, payload FROM retained WHERE topic LIKE ?",
                                                   (prefix + "%",))}
    finally:
        db.close()


def saved_sessions(path, ids):
    """(sessions, queued messages) of ids in the file."""
    if not os.path.exists(path):
        return 0, 0
    db = sqlite3.connect(path, timeout=10)
    try:
        marks = ",".join("?" * len(ids))
        return (db.execute("SELECT COUNT(*) FROM sessions WHERE client_id IN (%s)" % marks, ids).fetchone()[0],
                db.execute("SELECT COUNT(*) FROM queue WHERE client_id IN (%s)" % marks, ids).fetchone()[0])
    except sqlite3.OperationalError:
        return 0, 0  # the schema is not made yet, or the file is busy
    finally:
        db.close()


def collect_retained(port, filt, expected):
    c = client(port, "check-%d" % random.randrange(1 << 30))
    subscribe(c, filt)
    try:
        wait_for(lambda: len(c.got) >= expected, "%d retained messages under %s" % (expected, filt))
        time.sleep(0.2)
        return {m.topic: m.payload for m in c.got}
    finally:
        close(c)


# ---------------------------------------------------------------- raw MQTT 5 for in-flight checks


class Raw:
    def __init__(self, port, cid, clean):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=qylbroker.WAIT)
        props = b"\x11" + struct.pack(">I", 3600) + b"\x21" + struct.pack(">H", 10)
        flags = 0x80 | 0x40 | (0x02 if clean else 0)
        body = utf8("MQTT") + bytes([5, flags]) + struct.pack(">H", 60) + varint(len(props)) + props
        body += utf8(cid) + utf8(USER) + utf8("x")
        self.send(0x10, body)
        t, b = self.read()
        if t >> 4 != 2 or b[1] != 0:
            raise Failure("raw client: CONNACK %r" % b)
        self.present = bool(b[0] & 1)

    def send(self, first, body):
        self.s.sendall(bytes([first]) + varint(len(body)) + body)

    def read(self):
        first = self.recvn(1)[0]
        mult, n = 1, 0
        while True:
            b = self.recvn(1)[0]
            n += (b & 0x7F) * mult
            mult *= 128
            if not b & 0x80:
                break
        return first, self.recvn(n)

    def recvn(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                raise Failure("raw client: connection closed")
            out += chunk
        return out

    def publish_packet(self):
        """Reads until a PUBLISH or PUBREL; returns (kind, dup, packet id, payload)."""
        while True:
            first, body = self.read()
            kind = first >> 4
            if kind == 3:
                tlen = struct.unpack(">H", body[:2])[0]
                pid = struct.unpack(">H", body[2 + tlen:4 + tlen])[0]
                plen_start = 4 + tlen
                # properties length (variable byte integer)
                mult, n, k = 1, 0, plen_start
                while True:
                    b = body[k]
                    n += (b & 0x7F) * mult
                    mult *= 128
                    k += 1
                    if not b & 0x80:
                        break
                return "PUBLISH", bool(first & 0x08), pid, body[k + n:]
            if kind == 6:
                return "PUBREL", False, struct.unpack(">H", body[:2])[0], b""


# ---------------------------------------------------------------- scenarios

def crash_after_save(b):
    b.start()
    publish_all(b.port, [("r/%d" % i, b"retained-%d" % i) for i in range(1000)], retain=True)
    # 50 sessions made by mosquitto_sub (MQTT 3.1.1) and 50 by paho at MQTT 5 (expiry 1 hour).
    for i in range(50):
        subprocess.run(["mosquitto_sub", "-p", str(b.port), "-u", USER, "-P", "x", "-c", "-i", "ms-%d" % i,
                        "-q", "1", "-t", "q/ms-%d" % i, "-E"], check=True, timeout=60)
    for i in range(50):
        c = client(b.port, "p5-%d" % i, v5=True, clean=False, expiry=3600)
        subscribe(c, "q/p5-%d" % i)
        close(c)
    time.sleep(0.3)
    ids = ["ms-%d" % i for i in range(50)] + ["p5-%d" % i for i in range(50)]
    publish_all(b.port, [("q/%s" % cid, b"%s-%d" % (cid.encode(), k)) for cid in ids for k in range(3)], retain=False)
    # The periodic save (every SAVE_PERIOD seconds) has written every session and its queue.
    wait_for(lambda: saved_sessions(b.db, ids) == (len(ids), 3 * len(ids)), "the sessions' save",
             SAVE_PERIOD + qylbroker.WAIT, interval=0.5)
    b.kill()
    return ids


def kills_under_load(b, rounds):
    """Kills the broker at random moments of a retained publish load; what was acknowledged well
    before the kill must be in the file, and the file must stay sound."""
    for r in range(rounds):
        b.start()
        acked = []
        stop = threading.Event()

        def load():
            c = client(b.port, "load-%d" % r)
            n = 0
            while not stop.is_set():
                topic = "load/%d/%d" % (r, n)
                info = c.publish(topic, b"x%d" % n, qos=1, retain=True)
                try:
                    info.wait_for_publish(1)
                except (RuntimeError, ValueError):
                    break
                if info.is_published():
                    acked.append((topic, time.monotonic()))
                n += 1
            c.loop_stop()

        t = threading.Thread(target=load, daemon=True)
        t.start()
        # The random moment is counted from the first acknowledgement, so that a slow start on a
        # busy machine does not leave nothing to check.
        wait_for(lambda: acked or not t.is_alive(), "the first acknowledged publication")
        time.sleep(random.uniform(0.3, 1.2))
        killed = time.monotonic()
        b.kill()
        stop.set()
        t.join()
        stored = retained_in_db(b.db, "load/%d/" % r)
        lost = [topic for topic, when in acked if when < killed - 0.5 and topic not in stored]
        if lost:
            raise Failure("round %d: %d acknowledged retained messages lost, e.g. %s" % (r, len(lost), lost[0]))
        if not acked:
            raise Failure("round %d: nothing was acknowledged" % r)


def verify_crash_state(b, ids):
    b.start()
    got = collect_retained(b.port, "r/#", 1000)
    want = {"r/%d" % i: b"retained-%d" % i for i in range(1000)}
    if got != want:
        raise Failure("after the crash %d of 1000 retained messages came back" % len(set(got) & set(want)))
    for cid in ids[:50]:
        out = subprocess.run(["mosquitto_sub", "-p", str(b.port), "-u", USER, "-P", "x", "-c", "-i", cid,
                              "-q", "1", "-t", "q/" + cid, "-C", "3", "-W", "30"],
                             capture_output=True, timeout=60).stdout.decode().split()
        if out != ["%s-%d" % (cid, k) for k in range(3)]:
            raise Failure("session %s resumed with %r" % (cid, out))
    for cid in ids[50:]:
        c = client(b.port, cid, v5=True, clean=False, expiry=3600)
        wait_for(lambda: len(c.got) >= 3, "the queue of " + cid)
        close(c)
        if [m.payload for m in c.got] != [b"%s-%d" % (cid.encode(), k) for k in range(3)]:
            raise Failure("session %s resumed with %r" % (cid, [m.payload for m in c.got]))
    b.stop()


def orderly_stop(b):
    b.start()
    c = client(b.port, "late", v5=True, clean=True, expiry=3600)
    subscribe(c, "late/q")
    close(c)
    time.sleep(0.2)
    publish_all(b.port, [("late/q", b"queued-last")], retain=False)
    publish_all(b.port, [("late/r", b"retained-last")], retain=True)
    b.stop()  # at once: what arrived in the last moment must survive too
    b.start()
    c = client(b.port, "late", v5=True, clean=False, expiry=3600)
    wait_for(lambda: len(c.got) >= 1, "the queued message after SIGTERM")
    close(c)
    if c.got[0].payload != b"queued-last":
        raise Failure("after SIGTERM the queue held %r" % c.got[0].payload)
    if collect_retained(b.port, "late/r", 1) != {"late/r": b"retained-last"}:
        raise Failure("the retained message published just before SIGTERM is missing")
    b.stop()


def inflight_resume(b):
    b.start()
    r = Raw(b.port, "inflight", clean=True)
    sub = struct.pack(">H", 1) + b"\x00" + utf8("i/#") + b"\x02"
    r.send(0x82, sub)
    if r.read()[0] >> 4 != 9:
        raise Failure("raw client: no SUBACK")
    c = client(b.port, "ipub")
    for payload, qos in [(b"a1", 1), (b"a2", 1), (b"b1", 2), (b"a3", 1)]:
        c.publish("i/x", payload, qos=qos).wait_for_publish(qylbroker.WAIT)
    close(c)
    first = []
    for _ in range(4):
        first.append(r.publish_packet())
    qos2 = [p for p in first if p[3] == b"b1"][0]
    r.send(0x50, struct.pack(">H", qos2[2]))  # PUBREC; the PUBCOMP never comes
    if r.publish_packet()[:3] != ("PUBREL", False, qos2[2]):
        raise Failure("raw client: no PUBREL before the stop")
    r.s.close()
    time.sleep(0.3)
    b.stop()
    b.start()
    r = Raw(b.port, "inflight", clean=False)
    if not r.present:
        raise Failure("the in-flight session was not present after the restart")
    again = [r.publish_packet() for _ in range(4)]
    want = [("PUBLISH", True, p[2], p[3]) if p[3] != b"b1" else ("PUBREL", False, p[2], b"") for p in first]
    if again != want:
        raise Failure("resumed in-flight messages %r, expected %r" % (again, want))
    r.s.close()
    b.stop()


def crash(b):
    verify_crash_state(b, crash_after_save(b))


SCENARIOS = [("crash", crash), ("kills", lambda b: kills_under_load(b, 20)), ("orderly", orderly_stop),
             ("inflight", inflight_resume)]


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    exe = sys.argv[1]

    def run(fn):
        with tempfile.TemporaryDirectory(prefix="qyl-persist-") as tmp:
            b = Broker(exe, tmp)
            try:
                fn(b)
            except BaseException:
                b.kill()
                sys.stderr.write("---- broker output (tail) ----\n" + b.tail() + "\n")
                raise
            b.kill()

    return qylbroker.run_scenarios([(name, lambda fn=fn: run(fn)) for name, fn in SCENARIOS], sys.argv[2:],
                                   "persistence")


if __name__ == "__main__":
    sys.exit(main())
