#!/usr/bin/python3
"""The cost of durable acknowledgements: throughput and PUBACK latency with "durableAcks" on
against off (persistence on in both), paired and interleaved.

Scenarios, each at QoS 1 with P publisher processes keeping W messages in flight:
  offline  fan-in to one offline persistent session (subscribed to "f/#" at QoS 1, then gone),
           so every message is queued for it and, with the setting on, stored before its PUBACK;
  retained every message retained, over 100 topics per publisher, nobody subscribed.
A run starts a fresh broker (its own data directory; the session's queue bound raised so nothing
is dropped), measures D seconds, and stops it. Repetitions alternate the order (on, off / off,
on). Latency is each PUBACK's time since its PUBLISH was sent, over all publishers. The broker
runs under `taskset -c` (--cpus, default two CPUs), the publishers on the others.

usage: bench/persist/durable_acks.py [--reps 3] [--duration 3] [--pubs 4] [--window 64]
                                     [--cpus 2,3] [--scenarios offline,retained] [--build-dir build]
"""
import argparse
import json
import multiprocessing
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "interop"))
import qylbroker  # noqa: E402
import qylusers  # noqa: E402
from mqttwire import utf8, varint  # noqa: E402

USER, PASSWORD = "bench", "bench"


class Conn:
    def __init__(self, port, cid, clean=True, keep=False):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        body = utf8("MQTT") + bytes([4, 0x80 | 0x40 | (0x02 if clean else 0)]) + struct.pack(">H", 60)
        body += utf8(cid) + utf8(USER) + utf8(PASSWORD)
        self.send(0x10, body)
        self.buf = b""
        first, b = self.read()
        assert first >> 4 == 2 and b[1] == 0, b

    def send(self, first, body):
        self.s.sendall(bytes([first]) + varint(len(body)) + body)

    def read(self):
        while True:
            if len(self.buf) >= 2:
                n, mult, k = 0, 1, 1
                while k < len(self.buf):
                    v = self.buf[k]
                    n += (v & 0x7F) * mult
                    mult *= 128
                    k += 1
                    if not v & 0x80:
                        break
                else:
                    k = None
                if k is not None and len(self.buf) >= k + n:
                    first, body = self.buf[0], self.buf[k:k + n]
                    self.buf = self.buf[k + n:]
                    return first, body
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk


def publisher(port, idx, scenario, duration, window, start_at, out):
    c = Conn(port, "pub-%d" % idx)
    payload = b"x" * 64
    sent = {}
    lat = []
    pid = 0
    acked = 0
    while time.time() < start_at:
        time.sleep(0.001)
    end = time.monotonic() + duration
    retain = scenario == "retained"
    i = 0
    stalled = False
    c.s.settimeout(10)
    while True:
        now = time.monotonic()
        if now > end + 10:
            stalled = True
            break
        if now < end:
            while len(sent) < window:
                pid = pid % 65535 + 1
                topic = ("r/%d/%d" % (idx, i % 100)) if retain else ("f/%d" % idx)
                i += 1
                c.send(0x32 | (1 if retain else 0), utf8(topic) + struct.pack(">H", pid) + payload)
                sent[pid] = time.monotonic()
        elif not sent:
            break
        try:
            first, body = c.read()
        except (OSError, EOFError):
            stalled = True
            break
        if first >> 4 == 4:
            t = sent.pop(struct.unpack(">H", body[:2])[0], None)
            if t is not None:
                done = time.monotonic()
                if t < end:
                    acked += 1
                    lat.append(done - t)
    # A thousand evenly spaced quantiles stand for the latencies: a small message to hand back.
    lat.sort()
    sample = [lat[k * len(lat) // 1000] for k in range(1000)] if lat else []
    out.put((acked, sample, stalled))


def run(exe, work, durable, scenario, args):
    cfg = {"persistence": True, "mqtt": {"tls": ""}, "web": {"addr": ""}, "logLevel": "info"}
    if durable:
        cfg["durableAcks"] = True
    b = qylbroker.Broker(exe, work, config=cfg, name="b-%d" % time.monotonic_ns())
    qylusers.write_users(b.data, [qylusers.user(USER, PASSWORD)], broker={"maxQueue": 100000000})
    # Started with the broker's CPUs as its affinity (inherited), so its pools are sized for them;
    # the same as taskset -c CPUS.
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    try:
        b.start()
    finally:
        os.sched_setaffinity(0, mine)
    try:
        if scenario == "offline":
            c = Conn(b.mqtt, "sink", clean=False)
            c.send(0x82, struct.pack(">H", 1) + utf8("f/#") + b"\x01")
            c.read()
            c.send(0xE0, b"")
            c.s.close()
        q = multiprocessing.Queue()
        start_at = time.time() + 0.5
        procs = [multiprocessing.Process(target=publisher,
                                         args=(b.mqtt, k, scenario, args.duration, args.window, start_at, q))
                 for k in range(args.pubs)]
        for p in procs:
            p.start()
        results = [q.get(timeout=args.duration + 60) for _ in procs]
        for p in procs:
            p.join()
    finally:
        # Killed, not stopped: the final save of a queue this long is not what is measured.
        b.kill()
    acked = sum(r[0] for r in results)
    lat = sorted(x for r in results for x in r[1])
    pct = lambda f: lat[min(len(lat) - 1, int(f * len(lat)))] * 1e6 if lat else 0.0  # noqa: E731
    if any(r[2] for r in results):
        print("  (a publisher waited over 10 s for a PUBACK)", flush=True)
    return {"rate": acked / args.duration, "p50": pct(0.50), "p99": pct(0.99)}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--duration", type=float, default=3.0)
    ap.add_argument("--pubs", type=int, default=4)
    ap.add_argument("--window", type=int, default=64)
    ap.add_argument("--cpus", default="2,3")
    ap.add_argument("--scenarios", default="offline,retained")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    ap.add_argument("--json")
    args = ap.parse_args()
    exe = os.path.join(args.build_dir, "qylmqttbroker")
    # The publishers keep off the broker's CPUs.
    mine = sorted(os.sched_getaffinity(0) - {int(c) for c in args.cpus.split(",")})
    if mine:
        os.sched_setaffinity(0, mine)
    out = {}
    with tempfile.TemporaryDirectory(prefix="qyl-durable-bench-") as work:
        for scenario in args.scenarios.split(","):
            rows = {"on": [], "off": []}
            for rep in range(args.reps):
                order = ("on", "off") if rep % 2 == 0 else ("off", "on")
                for mode in order:
                    r = run(exe, work, mode == "on", scenario, args)
                    rows[mode].append(r)
                    print("%-8s rep %d %-3s %9.0f msg/s  PUBACK p50 %7.0f us  p99 %7.0f us" %
                          (scenario, rep, mode, r["rate"], r["p50"], r["p99"]), flush=True)
            ratios = [on["rate"] / off["rate"] for on, off in zip(rows["on"], rows["off"]) if off["rate"]]
            med = lambda k, m: statistics.median(r[k] for r in rows[m])  # noqa: E731
            print("%-8s median: on %.0f msg/s, off %.0f msg/s, on/off paired %.2fx; "
                  "PUBACK p50 on %.0f / off %.0f us, p99 on %.0f / off %.0f us" %
                  (scenario, med("rate", "on"), med("rate", "off"), statistics.median(ratios),
                   med("p50", "on"), med("p50", "off"), med("p99", "on"), med("p99", "off")), flush=True)
            out[scenario] = rows
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
