#!/usr/bin/python3
"""The dashboard front with the real executable: idle connections from one address cannot lock
others out, neither through the per-address cap nor past the global cap; a connection that sends
nothing is closed at the header deadline, counted from its accept; a user creation whose write of
users.json fails answers 500 and leaves no user.

usage: webfront_test.py BROKER_EXECUTABLE
Exits 0 when everything passed, 1 naming the first failure (with the broker's output).
"""

import http.client
import json
import os
import resource
import socket
import struct
import sys
import tempfile
import threading
import time

import qylbroker
import qylusers
from qylbroker import Failure, wait_until
from wsframes import WS

WAIT = 30.0
HELD = 1100  # more than the global cap of 1024
PAUSE = 0.01
BATCH = 200


def check(cond, what):
    if not cond:
        raise Failure(what)


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    check(resource.getrlimit(resource.RLIMIT_NOFILE)[0] >= want, "need %d descriptors" % want)


def open_idle(port, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        s.setblocking(False)
        socks.append(s)
    return socks


def is_open(s):
    try:
        return s.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


class Source(http.client.HTTPConnection):
    """An HTTP connection from another loopback address (all of 127/8 is local)."""

    def __init__(self, port, source):
        super().__init__("127.0.0.1", port, timeout=WAIT, source_address=(source, 0))


def sign_in(b, source):
    with open(os.path.join(b.data, "admin-password.txt")) as f:
        password = f.read().strip()
    c = Source(b.web, source)
    t0 = time.monotonic()
    c.request("POST", "/api/auth/login", json.dumps({"login": "admin", "password": password}),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    took = time.monotonic() - t0
    c.close()
    check(r.status == 200, "sign-in from %s: %d" % (source, r.status))
    return took


def per_address_cap_and_header_deadline(tmp):
    # A short header deadline, so the test need not wait 10 s for it.
    with qylbroker.Broker(EXE, tmp, config={"web": {"headerTimeoutSeconds": 2}}, name="cap") as b:
        t0 = time.monotonic()
        socks = open_idle(b.web, HELD)
        time.sleep(0.5)
        held = sum(is_open(s) for s in socks)
        check(held == 64, "one address holds %d connections, the cap is 64" % held)
        took = sign_in(b, "127.0.0.2")
        print("per-address cap: %d of %d held; sign-in from another address answered in %.3f s" % (held, HELD, took))
        # The 64 that sent nothing are closed at the deadline, 2 s after their accept; a served
        # connection idles on past it.
        served = Source(b.web, "127.0.0.3")
        served.request("GET", "/api/config")
        r = served.getresponse()
        r.read()
        check(r.status == 200, "a request before idling: %d" % r.status)
        wait_until(lambda: not any(is_open(s) for s in socks), "the silent connections to be closed", 10.0)
        closed_after = time.monotonic() - t0
        check(closed_after >= 2.0, "closed before the deadline: %.1f s" % closed_after)
        served.request("GET", "/api/config")
        r = served.getresponse()
        r.read()
        check(r.status == 200, "the served connection outlived the header deadline")
        served.close()
        print("silent connections closed %.1f s after their accept (deadline 2 s)" % closed_after)
        for s in socks:
            s.close()


def global_cap_evicts_the_oldest_idle(tmp):
    with qylbroker.Broker(EXE, tmp, config={"web": {"maxConnectionsPerAddress": 0}}, name="global") as b:
        socks = open_idle(b.web, HELD)
        time.sleep(0.5)
        states = [is_open(s) for s in socks]
        check(sum(states) <= 1024, "%d held past the cap of 1024" % sum(states))
        check(not states[0] and states[-1], "the oldest idle connections make room, not the newest")
        took = sign_in(b, "127.0.0.2")
        print("global cap: %d of %d held; sign-in from another address answered in %.3f s" % (sum(states), HELD, took))
        for s in socks:
            s.close()


def failed_user_creation_leaves_no_user(tmp):
    with qylbroker.Broker(EXE, tmp, name="unwritable") as b:
        with open(os.path.join(b.data, "admin-password.txt")) as f:
            password = f.read().strip()
        c = http.client.HTTPConnection("127.0.0.1", b.web, timeout=WAIT)

        def call(method, path, body=None, headers=None):
            c.request(method, path, json.dumps(body) if body is not None else None,
                      {"Content-Type": "application/json", **(headers or {})})
            r = c.getresponse()
            return r.status, json.loads(r.read() or b"null"), r.headers
        status, _, headers = call("POST", "/api/auth/login", {"login": "admin", "password": password})
        check(status == 200, "sign-in: %d" % status)
        cookie = [v.split(";")[0] for v in headers.get_all("Set-Cookie") if v.startswith("qyl_session=")][0]
        auth = {"Cookie": cookie}
        # A directory where the temporary file goes fails every write of users.json, for root too.
        blocker = os.path.join(b.data, "users.json.tmp")
        os.mkdir(blocker)
        user = {"username": "sensor1", "password": "change-me-please",
                "acl": [{"filter": "sensors/#", "access": "readwrite", "allow": True}]}
        status, answer, _ = call("POST", "/api/users", user, auth)
        check(status == 500 and answer["error"]["message"] == "could not create the user",
              "creation on an unwritable file: %d %r" % (status, answer))
        status, answer, _ = call("GET", "/api/users", headers=auth)
        check(status == 200 and answer["users"] == [], "the failed user is listed: %r" % answer)
        os.rmdir(blocker)
        status, answer, _ = call("POST", "/api/users", user, auth)
        check(status == 200 and answer["user"]["username"] == "sensor1", "the retry: %d %r" % (status, answer))
        with open(os.path.join(b.data, "users.json")) as f:
            check([u["username"] for u in json.load(f)["users"]] == ["sensor1"], "the retry reached the file")
        c.close()


def rss(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def mqtt_packet(kind, body):
    n, length = len(body), b""
    while True:
        byte, n = n % 128, n // 128
        length += bytes([byte | (0x80 if n else 0)])
        if not n:
            return bytes([kind]) + length + body


def mqtt_text(t):
    return struct.pack("!H", len(t)) + t


def mqtt_connect(port, client_id, clean):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    flags = 0xC0 | (0x02 if clean else 0)
    s.sendall(mqtt_packet(0x10, mqtt_text(b"MQTT") + bytes([4, flags]) + struct.pack("!H", 60) +
                          mqtt_text(client_id) + mqtt_text(b"dev") + mqtt_text(b"pw")))
    ack = s.recv(4)
    check(ack[:1] == b"\x20" and ack[3:4] == b"\x00", "CONNACK for %r: %r" % (client_id, ack))
    return s


def silent_live_feeds(tmp):
    # A subscriber whose offline queue holds one message: every further QoS 1 message for it is
    # dropped with a "dropped" event, which each live feed is sent.
    users = [qylusers.user("dev", "pw")]
    with qylbroker.Broker(EXE, tmp, users=users, name="feeds") as b:
        sub = mqtt_connect(b.mqtt, b"slow", clean=False)
        sub.sendall(mqtt_packet(0x82, struct.pack("!H", 1) + mqtt_text(b"flood/#") + b"\x01"))
        check(sub.recv(5)[:1] == b"\x90", "SUBACK")
        sub.close()
        with open(os.path.join(b.data, "admin-password.txt")) as f:
            password = f.read().strip()
        c = http.client.HTTPConnection("127.0.0.1", b.web, timeout=WAIT)
        c.request("POST", "/api/auth/login", json.dumps({"login": "admin", "password": password}),
                  {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        cookie = [v.split(";")[0] for v in r.headers.get_all("Set-Cookie") if v.startswith("qyl_session=")][0]
        feeds = []
        for _ in range(16):
            w = WS(b.web, "/ws/live", headers={"Cookie": cookie})
            check(w.status == 101, "live feed %d: %s" % (len(feeds), w.head))
            w.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            feeds.append(w)  # never read from again
        time.sleep(0.5)
        before = rss(b.proc.pid)

        pub = mqtt_connect(b.mqtt, b"flood", clean=True)
        stop = threading.Event()

        def drain():
            pub.settimeout(0.2)
            while not stop.is_set():
                try:
                    if not pub.recv(65536):
                        return
                except socket.timeout:
                    pass
                except OSError:
                    return
        reader = threading.Thread(target=drain)
        reader.start()
        # QoS 1 at about 20 000 messages a second for 6 s (less than the feeds' 10 s write
        # deadline, so what they hold is what they were allowed to queue).
        peak, sent, pid = before, 0, 1
        t0 = time.monotonic()
        while time.monotonic() - t0 < 6:
            batch = b""
            for _ in range(BATCH):
                batch += mqtt_packet(0x32, mqtt_text(b"flood/x") + struct.pack("!H", pid) + b"0123456789")
                pid = pid % 65535 + 1
            pub.sendall(batch)
            sent += BATCH
            if sent % (10 * BATCH) == 0:
                peak = max(peak, rss(b.proc.pid))
            time.sleep(PAUSE)
        peak = max(peak, rss(b.proc.pid))
        stop.set()
        reader.join()
        pub.close()
        growth = peak - before
        print("16 silent live feeds, %d QoS 1 messages each dropped for an offline subscriber: "
              "resident %.1f MB before, peak %.1f MB (+%.1f MB)" % (sent, before / 1e6, peak / 1e6, growth / 1e6))
        check(growth < 100 << 20, "16 silent live feeds grew the broker by %.0f MB" % (growth / 1e6))
        for w in feeds:
            w.s.close()


def main():
    global EXE
    EXE = sys.argv[1]
    raise_fd_limit(HELD + 512)
    step = "start"
    try:
        with tempfile.TemporaryDirectory() as tmp:
            step = "per-address cap and header deadline"
            per_address_cap_and_header_deadline(tmp)
            step = "global cap"
            global_cap_evicts_the_oldest_idle(tmp)
            step = "failed user creation"
            failed_user_creation_leaves_no_user(tmp)
            step = "silent live feeds"
            silent_live_feeds(tmp)
    except (Failure, OSError, EOFError, ValueError) as e:
        print("FAIL (%s): %s" % (step, e))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
