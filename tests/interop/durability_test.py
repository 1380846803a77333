#!/usr/bin/python3
"""Durable acknowledgements with the real executable.

kill -9 rounds: persistent sessions go offline, a publisher sends a short QoS 1 burst to them and
to retained topics, and the broker is killed right after the last PUBACK. After the restart every
acknowledged message must reach its sessions and every retained topic must hold its last value.

Full disk (as root; skipped with exit status 77 otherwise): the data directory is a small tmpfs.
Once it is full, a PUBACK for a message that had to be stored carries 0x97, an "error" event and
the storage flag of /api/stats appear; after space is freed the flag clears, and after a kill -9
and restart nothing acknowledged with success is lost.

usage: durability_test.py BROKER_EXECUTABLE [kill|disk|all] [--durable off]
"--durable off" runs the kill rounds without the setting (they are expected to lose messages).
"""

import http.client
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qylbroker  # noqa: E402
import qylusers  # noqa: E402
from mqttwire import utf8, varint  # noqa: E402

USER, PASSWORD = "durable", "x"
ADMIN_PASSWORD = "admin-pass-durable"
WAIT = 30.0
SKIP = 77
# Messages per round: the queued ones stay below a session's queue bound (maxQueue, 4096).
MAX_BURST = 3500


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


# ---------------------------------------------------------------- a small MQTT 5 client


class Raw:
    """One MQTT 5 connection. PUBACKs are read by a thread of its own so publishing can run ahead."""

    def __init__(self, port, cid, clean=True, expiry=0):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        props = (b"\x11" + struct.pack(">I", expiry)) if expiry else b""
        body = utf8("MQTT") + bytes([5, 0x80 | 0x40 | (0x02 if clean else 0)]) + struct.pack(">H", 60)
        body += varint(len(props)) + props + utf8(cid) + utf8(USER) + utf8(PASSWORD)
        self.send(0x10, body)
        first, b = self.read()
        check(first >> 4 == 2 and b[1] == 0, "CONNACK for %s: %r" % (cid, b))
        self.acks = {}  # packet id -> reason code
        self.order = []  # packet ids in the order their PUBACKs came
        self.cv = threading.Condition()
        self.closed = False
        self.reader = None

    def send(self, first, body):
        self.s.sendall(bytes([first]) + varint(len(body)) + body)

    def recvn(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                raise EOFError("connection closed")
            out += chunk
        return out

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

    def subscribe(self, filt):
        self.send(0x82, struct.pack(">H", 1) + b"\x00" + utf8(filt) + b"\x01")
        first, b = self.read()
        check(first >> 4 == 9 and b[3] == 1, "SUBACK for %s: %r" % (filt, b))

    def disconnect(self):
        self.send(0xE0, b"")
        self.s.close()

    # ---- publishing ----
    def start_acks(self):
        def run():
            try:
                while True:
                    first, b = self.read()
                    if first >> 4 == 4:
                        code = b[2] if len(b) > 2 else 0
                        with self.cv:
                            self.acks[struct.unpack(">H", b[:2])[0]] = code
                            self.order.append(struct.unpack(">H", b[:2])[0])
                            self.cv.notify_all()
            except (EOFError, OSError):
                with self.cv:
                    self.closed = True
                    self.cv.notify_all()
        self.reader = threading.Thread(target=run, daemon=True)
        self.reader.start()

    def publish(self, pid, topic, payload, retain=False):
        body = utf8(topic) + struct.pack(">H", pid) + b"\x00" + payload
        self.send(0x32 | (0x01 if retain else 0), body)

    def wait_ack(self, pid, timeout=WAIT):
        with self.cv:
            if not self.cv.wait_for(lambda: pid in self.acks or self.closed, timeout):
                raise Failure("no PUBACK for packet %d within %.0f s" % (pid, timeout))
            if pid not in self.acks:
                raise Failure("connection closed before the PUBACK for packet %d" % pid)
            return self.acks.pop(pid)

    # ---- receiving ----
    def collect(self, quiet=1.5):
        """Payloads of every PUBLISH until none came for `quiet` seconds (each acknowledged)."""
        got = []
        self.s.settimeout(quiet)
        try:
            while True:
                first, b = self.read()
                if first >> 4 != 3:
                    continue
                tlen = struct.unpack(">H", b[:2])[0]
                k = 2 + tlen
                qos = (first >> 1) & 3
                pid = None
                if qos:
                    pid = struct.unpack(">H", b[k:k + 2])[0]
                    k += 2
                mult, n = 1, 0
                while True:
                    v = b[k]
                    n += (v & 0x7F) * mult
                    mult *= 128
                    k += 1
                    if not v & 0x80:
                        break
                got.append((b[2:2 + tlen].decode(), b[k + n:]))
                if qos == 1:
                    self.send(0x40, struct.pack(">H", pid))
        except socket.timeout:
            pass
        self.s.settimeout(WAIT)
        return got


def burst(b, cid, items, window=64):
    """Publishes items [(topic, payload, retain)] at QoS 1 with up to `window` unacknowledged;
    returns the reason code of each, in order, once the last PUBACK is in."""
    p = Raw(b.mqtt, cid)
    p.start_acks()
    codes = [None] * len(items)
    pending = []
    for i, (topic, payload, retain) in enumerate(items):
        pid = i % 65535 + 1
        if len(pending) >= window:
            j = pending.pop(0)
            codes[j] = p.wait_ack(j % 65535 + 1)
        p.publish(pid, topic, payload, retain)
        pending.append(i)
    for j in pending:
        codes[j] = p.wait_ack(j % 65535 + 1)
    return p, codes


def retained_values(b, filt):
    c = Raw(b.mqtt, "ret-reader-%d" % time.monotonic_ns())
    c.subscribe(filt)
    got = dict(c.collect(quiet=1.0))
    c.disconnect()
    return got


# ---------------------------------------------------------------- kill -9 rounds

def kill_rounds(exe, tmp, durable, rounds=5, seconds=1.0):
    cfg = {"persistence": True, "mqtt": {"tls": ""}, "web": {"addr": ""}, "logLevel": "info"}
    if durable:
        cfg["durableAcks"] = True
    b = qylbroker.Broker(exe, tmp, config=cfg, users=[qylusers.user(USER, PASSWORD)], name="kill")
    lost_total = acked_total = stale_total = 0
    try:
        for r in range(rounds):
            b.start()
            subs = ["sub-%d-%d" % (r, k) for k in range(3)]
            for s in subs:
                c = Raw(b.mqtt, s, clean=True, expiry=3600)
                c.subscribe("q/%d/#" % r)
                c.disconnect()
            # A burst of about `seconds`: queued messages and, every fifth, a retained value.
            items, last = [], {}
            deadline = time.monotonic() + seconds
            p = Raw(b.mqtt, "pub-%d" % r)
            p.start_acks()
            i = 0
            pending = []
            codes = {}
            while (time.monotonic() < deadline and i < MAX_BURST) or pending:
                if time.monotonic() < deadline and i < MAX_BURST and len(pending) < 64:
                    if i % 5 == 4:
                        item = ("r/%d/%d" % (r, i % 7), b"v%d" % i, True)
                    elif i % 5 == 2:
                        item = ("n/%d" % r, b"n%d" % i, False)  # nobody subscribed: nothing to store
                    else:
                        item = ("q/%d/m" % r, b"m%d" % i, False)
                    items.append(item)
                    p.publish(i % 65535 + 1, *item)
                    pending.append(i)
                    i += 1
                    continue
                j = pending.pop(0)
                codes[j] = p.wait_ack(j % 65535 + 1)
            b.kill()  # right after the last PUBACK
            # One that needed no storage never overtakes one that did.
            check(p.order == [j % 65535 + 1 for j in range(len(items))], "PUBACKs out of publishing order")
            acked = [items[j] for j in range(len(items)) if codes.get(j, 0x80) < 0x80]
            for topic, payload, retain in acked:
                if retain:
                    last[topic] = payload
            want = {payload for topic, payload, retain in acked if topic.startswith("q/")}

            b.start()
            for s in subs:
                c = Raw(b.mqtt, s, clean=False, expiry=3600)
                got = {payload for topic, payload in c.collect()}
                c.disconnect()
                lost = want - got
                lost_total += len(lost)
                acked_total += len(want)
                if lost:
                    print("round %d: %s lost %d of %d acknowledged messages" % (r, s, len(lost), len(want)))
            values = retained_values(b, "r/%d/#" % r)
            stale = {t: (v, values.get(t)) for t, v in last.items() if values.get(t) != v}
            stale_total += len(stale)
            if stale:
                print("round %d: %d retained topics not current: %r" % (r, len(stale), sorted(stale.items())[:3]))
            print("round %d: %d messages acknowledged (%d retained), %d sessions checked" %
                  (r, len(acked), len(last), len(subs)))
            b.stop()
    finally:
        b.kill()
    print("kill -9 rounds (durableAcks %s): %d of %d acknowledged queued messages lost, %d retained topics stale" %
          ("on" if durable else "off", lost_total, acked_total, stale_total))
    return lost_total + stale_total


# ---------------------------------------------------------------- full disk

class Api:
    def __init__(self, b):
        self.b, self.cookie = b, None

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.b.web, timeout=WAIT)
        h = {"Content-Type": "application/json"}
        if self.cookie:
            h["Cookie"] = "qyl_session=" + self.cookie
        conn.request(method, path, body=json.dumps(body).encode() if body is not None else None, headers=h)
        r = conn.getresponse()
        data = r.read()
        for c in r.headers.get_all("Set-Cookie") or []:
            m = re.match(r"qyl_session=([^;]*)", c)
            if m:
                self.cookie = m.group(1) or None
        conn.close()
        check(r.status == 200, "%s %s answered %d %r" % (method, path, r.status, data[:300]))
        return json.loads(data)


def fill(path):
    """Writes `path` until the file system is full, in ever smaller writes."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for size in (1 << 16, 4096, 512, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
    finally:
        os.close(fd)


def full_disk(exe, tmp):
    if os.geteuid() != 0:
        print("SKIP full disk: needs root to mount a tmpfs")
        return SKIP
    mnt = os.path.join(tmp, "mnt")
    os.makedirs(mnt)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m,mode=0700", "tmpfs", mnt], capture_output=True, text=True)
    if r.returncode != 0:
        print("SKIP full disk: mounting a tmpfs failed: %s" % (r.stderr.strip() or r.returncode))
        return SKIP
    b = None
    try:
        cfg = {"persistence": True, "durableAcks": True, "mqtt": {"tls": ""}, "logLevel": "info",
               "dataDir": os.path.join(mnt, "data"), "auth": {"password": ADMIN_PASSWORD}}
        b = qylbroker.Broker(exe, tmp, config=cfg, users=[qylusers.user(USER, PASSWORD)], name="disk")
        b.data = cfg["dataDir"]
        qylusers.write_users(b.data, [qylusers.user(USER, PASSWORD)])
        b.start()
        api = Api(b)
        api.call("POST", "/api/auth/login", {"login": "admin", "password": ADMIN_PASSWORD})
        check(api.call("GET", "/api/stats").get("storageError") is False, "/api/stats shows no clear storageError at start")
        c = Raw(b.mqtt, "disk-sub", clean=True, expiry=3600)
        c.subscribe("fd/#")
        c.disconnect()

        stored = set()  # payloads acknowledged with success
        p, codes = burst(b, "disk-pub-1", [("fd/q", b"before-%d" % i, False) for i in range(50)])
        check(all(code == 0 for code in codes), "PUBACKs before the disk filled: %r" % sorted(set(codes)))
        stored.update(b"before-%d" % i for i in range(50))
        p.disconnect()

        filler = os.path.join(mnt, "filler")
        fill(filler)
        # Publish until the database refuses: queued messages of 2 KiB and retained ones.
        p = Raw(b.mqtt, "disk-pub-2")
        p.start_acks()
        refused = None
        retained_ok = {}
        for i in range(4000):
            retain = i % 2 == 1
            payload = (b"full-%d-" % i) + b"x" * 2048
            topic = "fr/%d" % i if retain else "fd/q"
            p.publish(i % 65535 + 1, topic, payload, retain)
            code = p.wait_ack(i % 65535 + 1)
            if code >= 0x80:
                refused = code
                break
            if retain:
                retained_ok[topic] = payload
            else:
                stored.add(payload)
        check(refused is not None, "every PUBACK was a success on a full disk")
        print("full disk: PUBACK reason 0x%02x after %d messages stored with success" % (refused, len(stored)))
        check(refused == 0x97, "PUBACK reason 0x%02x on a full disk, want 0x97" % refused)

        flag = api.call("GET", "/api/stats").get("storageError")
        check(isinstance(flag, dict) and flag.get("full") is True, "/api/stats storageError on a full disk: %r" % (flag,))
        events = api.call("GET", "/api/events?limit=500")["events"]
        errors = [e for e in events if e.get("kind") == "error" and "database cannot be written" in e.get("detail", "")]
        check(errors, "no \"error\" event for the full database among %d events" % len(events))
        print("full disk: event %r; /api/stats storageError %r" % (errors[-1]["detail"], flag))

        os.remove(filler)
        # The kept writes are tried again within seconds; new ones succeed.
        qylbroker.wait_until(lambda: api.call("GET", "/api/stats").get("storageError") is False,
                             "the storage flag to clear after space was freed")
        for i in range(20):
            payload = b"after-%d" % i
            p.publish(60000 + i, "fd/q", payload)
            code = p.wait_ack(60000 + i)
            check(code == 0, "PUBACK 0x%02x after space was freed" % code)
            stored.add(payload)
        p.disconnect()

        b.kill()
        b.start()
        c = Raw(b.mqtt, "disk-sub", clean=False, expiry=3600)
        got = {payload for topic, payload in c.collect(quiet=2.0)}
        c.disconnect()
        lost = stored - got
        values = retained_values(b, "fr/#")
        stale = [t for t, v in retained_ok.items() if values.get(t) != v]
        print("full disk: after kill -9 and restart %d of %d acknowledged queued messages lost, "
              "%d of %d retained topics lost" % (len(lost), len(stored), len(stale), len(retained_ok)))
        check(not lost and not stale, "acknowledged messages lost after the disk was full")
        b.stop()
        return 0
    finally:
        if b is not None:
            b.kill()
        subprocess.run(["umount", "-l", mnt])


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    exe = sys.argv[1]
    what = sys.argv[2] if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else "all"
    durable = "--durable" not in sys.argv or sys.argv[sys.argv.index("--durable") + 1] != "off"
    status = 0
    with tempfile.TemporaryDirectory(prefix="qyl-durable-") as tmp:
        try:
            if what in ("kill", "all"):
                if kill_rounds(exe, tmp, durable):
                    raise Failure("acknowledged messages were lost on kill -9")
            if what in ("disk", "all"):
                status = full_disk(exe, tmp)
        except (Failure, qylbroker.Failure) as e:
            print("FAIL: %s" % e)
            return 1
    if status == 0:
        print("PASS")
    return status


if __name__ == "__main__":
    sys.exit(main())
