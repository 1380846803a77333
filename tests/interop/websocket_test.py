#!/usr/bin/python3
"""MQTT over WebSocket and the live feed with the real executable: paho-mqtt over ws:// at 3.1.1
and 5.0, raw WebSocket frames for the handshake and the refusals, and a signed-in live feed.

usage: websocket_test.py BROKER_EXECUTABLE [SCENARIO...]
SCENARIO is paho, handshakes, update or feed (all of them by default), each on a broker of its
own. Exits 0 when every scenario run passed, 1 naming each one that failed (with the broker's
output).
"""

import http.client
import json
import os
import socket
import struct
import sys
import tempfile
import time

import paho.mqtt.client as mqtt

import qylbroker
import qylusers
from qylbroker import Failure, wait_until
from wsframes import WS

WAIT = qylbroker.WAIT


def check(cond, what):
    if not cond:
        raise Failure(what)


class Broker(qylbroker.Broker):
    """The broker with plain MQTT and its dashboard over HTTP, the user dev (password pw), and
    update checks on against a version service that is not there, so that the manual check really
    asks and must report its failure. password: the administrator's initial one."""

    def __init__(self, exe, tmp):
        # Bound but never listening: a connection to it is refused, and no other process can take
        # the port while the test runs.
        self.absent = socket.socket()
        self.absent.bind(("127.0.0.1", 0))
        super().__init__(exe, tmp, users=[qylusers.user("dev", "pw")],
                         config={"mqtt": {"tls": ""}, "persistence": False,
                                 "updateEndpoint": "http://127.0.0.1:%d/api/version" % self.absent.getsockname()[1]})
        users = os.path.join(self.data, "users.json")
        with open(users) as f:
            doc = json.load(f)
        doc["web"] = {"updateCheck": True}
        with open(users, "w") as f:
            json.dump(doc, f)
        self.port = None

    def start(self, timeout=qylbroker.START_TIMEOUT):
        super().start(timeout)
        self.port = self.mqtt
        with open(os.path.join(self.data, "admin-password.txt")) as f:
            self.password = f.read().strip()
        return self

    def __exit__(self, *exc):
        try:
            return super().__exit__(*exc)
        finally:
            self.absent.close()


def mqtt_over_ws(b):
    for version in (mqtt.MQTTv311, mqtt.MQTTv5):
        got = []
        sub = mqtt.Client(client_id="ws-sub-%d" % version, protocol=version, transport="websockets")
        sub.username_pw_set("dev", "pw")
        sub.ws_set_options(path="/mqtt")
        sub.on_message = lambda c, u, m: got.append((m.topic, m.payload, m.qos))
        sub.connect("127.0.0.1", b.web, keepalive=2)
        sub.loop_start()
        wait_until(sub.is_connected, "a paho WebSocket subscriber", WAIT)
        subacks = []
        sub.on_subscribe = lambda c, u, mid, granted, p=None: subacks.append(mid)
        _, mid = sub.subscribe("ws/#", qos=2)
        wait_until(lambda: mid in subacks, "the SUBACK over WebSocket", WAIT)
        pub = mqtt.Client(client_id="ws-pub-%d" % version, protocol=version, transport="websockets")
        pub.username_pw_set("dev", "pw")
        pub.connect("127.0.0.1", b.web)
        pub.loop_start()
        wait_until(pub.is_connected, "a paho WebSocket publisher", WAIT)
        big = os.urandom(100000)
        for qos in (0, 1, 2):
            pub.publish("ws/q%d" % qos, b"m%d" % qos, qos=qos).wait_for_publish(WAIT)
        pub.publish("ws/big", big, qos=1).wait_for_publish(WAIT)
        wait_until(lambda: len(got) == 4, "four messages over WebSocket", WAIT)
        check(sorted(got)[:3] == [("ws/big", big, 1), ("ws/q0", b"m0", 0), ("ws/q1", b"m1", 1)], "payloads")
        time.sleep(3.5)  # pings keep a 2 s keep-alive session up
        check(sub.is_connected(), "the subscriber kept its session with pings")
        for c in (pub, sub):
            c.disconnect()
            c.loop_stop()


def handshakes_and_refusals(b):
    # The server's order of preference wins, ignoring case.
    w = WS(b.web, "/mqtt", "MQTTv3.1, MQTT")
    check(w.status == 101 and "Sec-WebSocket-Protocol: mqtt\r\n" in w.head + "\r\n", "subprotocol choice: " + w.head)
    # A CONNECT split over two messages is one packet.
    user, pw = b"dev", b"pw"
    body = b"\x00\x04MQTT\x04\xc2\x00\x3c" + struct.pack("!H", 5) + b"split" + \
        struct.pack("!H", len(user)) + user + struct.pack("!H", len(pw)) + pw
    connect = bytes([0x10, len(body)]) + body
    w.send(2, connect[:7])
    w.send(9, b"ping!")
    w.send(2, connect[7:])
    frames = [w.recv(), w.recv()]
    check((10, b"ping!") in frames, "pong with the ping's payload: %r" % frames)
    check((2, b"\x20\x02\x00\x00") in frames, "CONNACK after a split CONNECT: %r" % frames)
    w.send(8, b"\x03\xe9")
    check(w.recv() == (8, b"\x03\xe9"), "close 1001 answered with 1001")
    check(w.closed(), "closed after the close handshake")

    w = WS(b.web, "/mqtt")
    check(w.status == 101, "an upgrade without subprotocol is a WebSocket")
    op, payload = w.recv()
    check(op == 8 and payload == b"\x03\xf0the mqtt subprotocol is required", "1008 without subprotocol: %r" % payload)

    w = WS(b.web, "/mqtt", "mqtt")
    w.send(8, b"\x03\xed")  # 1005 must never be sent back
    check(w.recv() == (8, b"\x03\xea"), "1005 answered with 1002")

    cases = [
        # Protocol violations are closed with 1002 and the reason, then the connection.
        ("unmasked frame", lambda w: w.send(2, b"\x10\x00", mask=False), b"\x03\xeaframe not masked"),
        ("reserved bit", lambda w: w.s.sendall(b"\xc2\x80abcd"), b"\x03\xeareserved bits set"),
        ("fragmented ping", lambda w: w.send(9, b"x", fin=False), b"\x03\xeamalformed control frame"),
        ("opcode 3", lambda w: w.send(3, b""), b"\x03\xeaunknown opcode"),
        ("continuation first", lambda w: w.send(0, b"x"), b"\x03\xeacontinuation without a start"),
        ("text frame", lambda w: w.send(1, b"hello"), b"\x03\xebbinary frames required"),
        ("2 GiB declared", lambda w: w.s.sendall(b"\x82\xff" + struct.pack("!Q", 1 << 31) + b"abcd"),
         b"\x03\xf1message too big"),
    ]
    for name, act, close in cases:
        w = WS(b.web, "/mqtt", "mqtt")
        act(w)
        if close is not None:
            check(w.recv() == (8, close), name + ": close frame")
        check(w.closed(), name + ": connection closed")

    # Many connections announcing huge frames hold no memory for them.
    def rss():
        with open("/proc/%d/statm" % b.proc.pid) as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    before = rss()
    held = []
    for _ in range(100):
        w = WS(b.web, "/mqtt", "mqtt")
        w.s.sendall(b"\x82\xff" + struct.pack("!Q", 900000) + b"abcd" + b"x" * 100)
        held.append(w)
    time.sleep(0.5)
    check(rss() - before < 20 << 20, "100 connections announcing big frames grew the broker by %d bytes" % (rss() - before))
    for w in held:
        w.s.close()


def login(b):
    c = http.client.HTTPConnection("127.0.0.1", b.web, timeout=WAIT)
    c.request("POST", "/api/auth/login", json.dumps({"login": "admin", "password": b.password}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    check(r.status == 200, "sign-in: %d" % r.status)
    for v in r.headers.get_all("Set-Cookie") or []:
        if v.startswith("qyl_session="):
            return v.split(";")[0].split("=", 1)[1]
    raise Failure("no session cookie")


def update_routes(b):
    cookie = login(b)
    hdr = {"Cookie": "qyl_session=" + cookie, "Content-Type": "application/json",
           "Origin": "http://127.0.0.1:%d" % b.web}
    c = http.client.HTTPConnection("127.0.0.1", b.web, timeout=WAIT)
    c.request("GET", "/api/update", headers=hdr)
    r = c.getresponse()
    info = json.loads(r.read())["update"] if r.status == 200 else None
    check(info is not None and info["current"] and info["checkedAt"] == "0001-01-01T00:00:00Z",
          "update state before any check: %r" % info)
    c.request("POST", "/api/update/check", "{}", hdr)
    r = c.getresponse()
    body = json.loads(r.read())
    check(r.status == 200 and body["update"].get("error"), "manual check failure reported: %r" % body)


def live_feed(b):
    check(WS(b.web, "/ws/live").status == 401, "no session: 401")
    cookie = login(b)
    foreign = WS(b.web, "/ws/live", headers={"Cookie": "qyl_session=" + cookie, "Origin": "http://evil.example"})
    check(foreign.status == 403, "foreign origin: 403")
    w = WS(b.web, "/ws/live", headers={"Cookie": "qyl_session=" + cookie,
                                       "Origin": "http://127.0.0.1:%d" % b.web})
    check(w.status == 101, "live feed upgrade: " + w.head)
    op, payload = w.recv()
    hello = json.loads(payload)
    check(op == 1 and hello["kind"] == "hello" and hello["data"]["version"], "hello first: %r" % payload)
    t0 = time.monotonic()
    kinds = {}
    pub = mqtt.Client(client_id="feed-pub")
    pub.username_pw_set("dev", "pw")
    pub.connect("127.0.0.1", b.port)
    pub.loop_start()
    wait_until(pub.is_connected, "a publisher", WAIT)
    pub.publish("feed/t", b"seen", qos=1).wait_for_publish(WAIT)
    while time.monotonic() - t0 < WAIT and not ("stats" in kinds and "message" in kinds and "event" in kinds):
        op, payload = w.recv()
        f = json.loads(payload)
        kinds.setdefault(f["kind"], (time.monotonic() - t0, f["data"]))
    # Statistics come every second; the bound only keeps a much longer period from passing, and
    # leaves a loaded machine room.
    check("stats" in kinds and kinds["stats"][0] < 5, "stats within a second: %r" % kinds.keys())
    s = kinds["stats"][1]
    for key in ("scope", "connected", "messagesIn", "bytesOut", "uptime", "samples", "system", "feedDropped"):
        check(key in s, "stats key " + key)
    check("message" in kinds and kinds["message"][1]["topic"] == "feed/t", "message frame: %r" % (kinds.get("message"),))
    check("event" in kinds, "event frame")

    # A fast stream: "message" frames and "publish" events (one of each per message) are sent up
    # to 50 a second each, the rest is counted in "feedDropped".
    burst = 3000
    for _ in range(burst):
        pub.publish("feed/burst", b"x", qos=0)
    frames = {"message": 0, "publish": 0}
    # The budget is per second of the clock, which the frames' times give (statistics ticks count
    # seconds from the feed's start, so one tick's frames may fall in two budgets).
    per_second = {"message": {}, "publish": {}}
    ticks, dropped = 0, 0
    deadline = time.monotonic() + 30
    while (ticks < 4 or dropped < burst) and time.monotonic() < deadline:
        op, payload = w.recv()
        f = json.loads(payload)
        kind = f["kind"] if f["kind"] != "event" else f["data"]["kind"]
        if f["kind"] == "stats":
            ticks += 1
            dropped = f["data"]["feedDropped"]
        elif kind in frames and f["data"].get("topic") == "feed/burst":
            frames[kind] += 1
            second = f["data"]["at"][:19]
            per_second[kind][second] = per_second[kind].get(second, 0) + 1
    check(frames["message"] > 0 and frames["publish"] > 0 and
          all(n <= 50 for counts in per_second.values() for n in counts.values()),
          "burst frames per second: %r" % per_second)
    check(dropped >= burst, "burst counted as dropped: %d" % dropped)
    pub.disconnect()
    pub.loop_stop()

    # Signing out ends the feed at the next statistics tick.
    c = http.client.HTTPConnection("127.0.0.1", b.web, timeout=WAIT)
    c.request("POST", "/api/auth/logout", "{}", {"Cookie": "qyl_session=" + cookie, "Content-Type": "application/json",
                                                 "Origin": "http://127.0.0.1:%d" % b.web})
    c.getresponse().read()
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        op, payload = w.recv()
        if op == 8:
            check(payload[:2] == b"\x03\xf0", "signed out: 1008, got %r" % payload)
            break
    else:
        raise Failure("the feed outlived its session")

    # Text from the browser is discarded, but must be UTF-8 (1007), and frames must be masked (1002).
    cookie = login(b)
    for name, act, close in [
        ("invalid UTF-8", lambda w: w.send(1, b"ok \xc3"), b"\x03\xefinvalid UTF-8"),
        ("unmasked", lambda w: w.send(1, b"hi", mask=False), b"\x03\xeaframe not masked"),
    ]:
        w = WS(b.web, "/ws/live", headers={"Cookie": "qyl_session=" + cookie})
        check(w.status == 101, "feed for " + name)
        w.send(1, b"fine")
        act(w)
        while True:
            op, payload = w.recv()
            if op == 8:
                check(payload == close, "%s: close frame %r" % (name, payload))
                break
        check(w.closed(), name + ": connection closed")

    # Stopping the broker closes the feed with 1001.
    cookie = login(b)
    w = WS(b.web, "/ws/live", headers={"Cookie": "qyl_session=" + cookie})
    check(w.status == 101, "second feed")
    w.recv()
    b.stop()
    while True:
        try:
            op, payload = w.recv()
        except (EOFError, OSError):
            raise Failure("closed without 1001")
        if op == 8:
            check(payload == b"\x03\xe9broker shutting down", "1001 on shutdown: %r" % payload)
            break


SCENARIOS = [("paho", mqtt_over_ws), ("handshakes", handshakes_and_refusals), ("update", update_routes),
             ("feed", live_feed)]


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    exe = sys.argv[1]

    def run(fn):
        with tempfile.TemporaryDirectory(prefix="qyl-ws-") as tmp:
            with Broker(exe, tmp) as b:
                fn(b)

    return qylbroker.run_scenarios([(name, lambda fn=fn: run(fn)) for name, fn in SCENARIOS], sys.argv[2:],
                                   "websocket")


if __name__ == "__main__":
    sys.exit(main())
