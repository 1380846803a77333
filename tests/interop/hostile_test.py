#!/usr/bin/python3
"""Hostile clients against the real executable, over raw sockets:

1. one logged-in publisher sending 2 KB QoS 0 messages flat out, with QoS 1 probe clients on
   every network thread: the broker's resident memory stays bounded, every probe gets each
   PUBACK within a generous bound throughout, and the CPU goes idle soon after the attack;
2. the same with the connection throttle (maxByteRate) on;
3. pre-login connections each sending most of a CONNECT that declares nearly 1 MB, then many
   sending most of a CONNECT under the CONNECT bound: memory stays within the pre-login cap and
   the connections are refused or closed.

usage: hostile_test.py BROKER_EXECUTABLE [--seconds N] [--figures]
The attacks last --seconds (default 4). --figures also waits 10 s after each attack and prints
the resident memory then (for the benchmark notes). The figures printed are not asserted; the
bounds asserted are limits on a fault (gigabytes, tens of seconds), not speed checks.
Exits 0 when every check passed, 1 naming the first failure.
"""

import argparse
import multiprocessing
import os
import resource
import selectors
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qylbroker  # noqa: E402
import qylusers  # noqa: E402
from mqttwire import utf8, varint  # noqa: E402

Failure = qylbroker.Failure

MB = 1024 * 1024
RSS_BOUND = 100 * MB       # growth of resident memory allowed during a flood
PUBACK_BOUND = 2.0         # seconds: a probe's PUBACK later than this is a stalled thread
IDLE_BOUND = 15.0          # seconds after the attack within which the CPU must go idle
IDLE_CPU = 0.2             # of one core, over one second
PROBE_TIMEOUT = 30.0
PROBES = 96


# ---------------------------------------------------------------- the broker process

def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise Failure("no VmRSS for %d" % pid)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def mib(n):
    return "%.1f MiB" % (n / MB)


# ---------------------------------------------------------------- MQTT on raw sockets


def connect_packet(client_id, keepalive=60):
    body = utf8("MQTT") + bytes([4, 0x02]) + struct.pack(">H", keepalive) + utf8(client_id)
    return b"\x10" + varint(len(body)) + body


def publish_packet(topic, payload, qos=0, packet_id=0):
    body = utf8(topic) + (struct.pack(">H", packet_id) if qos else b"") + payload
    return bytes([0x30 | qos << 1]) + varint(len(body)) + body


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise Failure("connection closed by the broker")
        buf += chunk
    return buf


def read_packet(sock):
    first = recv_exact(sock, 1)[0]
    length, shift = 0, 0
    while True:
        b = recv_exact(sock, 1)[0]
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return first >> 4, recv_exact(sock, length)


def mqtt_connect(port, client_id):
    sock = socket.create_connection(("127.0.0.1", port), timeout=PROBE_TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(connect_packet(client_id))
    kind, body = read_packet(sock)
    if kind != 2 or body[1] != 0:
        raise Failure("%s: no accepting CONNACK (%d %r)" % (client_id, kind, body))
    return sock


# ---------------------------------------------------------------- the flood

def flood(port, seconds, ready, go):
    """Child process: logs in, then sends 2 KB QoS 0 messages as fast as the socket takes them."""
    sock = mqtt_connect(port, "flooder")
    chunk = publish_packet("flood/x", b"x" * 2048) * 512  # about 1 MB per send
    ready.set()
    go.wait(60)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            sock.sendall(chunk)
    except OSError:
        pass  # the broker may cut it; the checks are on the broker's side
    sock.close()


class Probes(threading.Thread):
    """QoS 1 publishers, one PUBLISH in flight each, every 20 ms; records the worst PUBACK delay.
    The network thread a connection lands on is the one that accepts it first: enough probes
    make it all but certain that some share the flooder's thread."""

    def __init__(self, port, count):
        super().__init__(daemon=True)
        self.socks = [mqtt_connect(port, "probe-%d" % n) for n in range(count)]
        self.worst = 0.0
        self.acks = 0
        self.error = None
        self.stop = threading.Event()

    def run(self):
        sel = selectors.DefaultSelector()
        state = {}
        for n, s in enumerate(self.socks):
            s.setblocking(False)
            state[s] = {"n": n, "pid": 0, "sent": None, "next": 0.0, "buf": b""}
            sel.register(s, selectors.EVENT_READ)
        try:
            while not self.stop.is_set():
                now = time.monotonic()
                for s, st in state.items():
                    if st["sent"] is None and now >= st["next"]:
                        st["pid"] = st["pid"] % 65535 + 1
                        st["sent"] = now
                        s.sendall(publish_packet("probe/%d" % st["n"], b"ping", 1, st["pid"]))
                    elif st["sent"] is not None and now - st["sent"] > PROBE_TIMEOUT:
                        raise Failure("probe %d: no PUBACK for %.0f s" % (st["n"], PROBE_TIMEOUT))
                for key, _ in sel.select(0.005):
                    s, st = key.fileobj, state[key.fileobj]
                    data = s.recv(65536)
                    if not data:
                        raise Failure("probe %d: closed by the broker" % st["n"])
                    st["buf"] += data
                    while len(st["buf"]) >= 4 and st["buf"][0] >> 4 == 4 and st["buf"][1] == 2:
                        pid = struct.unpack(">H", st["buf"][2:4])[0]
                        st["buf"] = st["buf"][4:]
                        if pid == st["pid"] and st["sent"] is not None:
                            t = time.monotonic()
                            self.worst = max(self.worst, t - st["sent"])
                            self.acks += 1
                            st["sent"], st["next"] = None, t + 0.02
        except (OSError, Failure) as e:
            self.error = str(e)
        for s in self.socks:
            s.close()


def flood_round(exe, workdir, name, broker_settings, seconds, figures):
    qylusers.write_users(os.path.join(workdir, name, "data"), [], broker=broker_settings)
    b = qylbroker.Broker(exe, workdir, config={"web": {"addr": ""}, "mqtt": {"tls": ""}, "logLevel": "info"},
                         name=name)
    with b:
        pid = b.proc.pid
        ready, go = multiprocessing.Event(), multiprocessing.Event()
        attacker = multiprocessing.Process(target=flood, args=(b.mqtt, seconds, ready, go))
        attacker.start()
        if not ready.wait(30):
            raise Failure("%s: the flooder did not log in" % name)
        probes = Probes(b.mqtt, PROBES)
        base = rss(pid)
        probes.start()
        go.set()
        peak = base
        while attacker.is_alive():
            peak = max(peak, rss(pid))
            time.sleep(0.1)
        attacker.join()
        ended = time.monotonic()
        probes.stop.set()
        probes.join(PROBE_TIMEOUT + 5)
        worst = probes.worst
        # The CPU after the attack: idle once one second used less than IDLE_CPU of a core.
        idle_after = None
        last_cpu, last_t = cpu_seconds(pid), time.monotonic()
        while time.monotonic() - ended < IDLE_BOUND:
            time.sleep(1.0)
            peak = max(peak, rss(pid))
            c, t = cpu_seconds(pid), time.monotonic()
            if (c - last_cpu) / (t - last_t) < IDLE_CPU:
                idle_after = t - ended
                break
            last_cpu, last_t = c, t
        after = rss(pid)
        line = "%s: rss before %s, peak %s, after %s; worst PUBACK %.3f s over %d probes (%d PUBACKs)" % (
            name, mib(base), mib(peak), mib(after), worst, PROBES, probes.acks)
        line += "; cpu idle %s" % ("%.1f s after the attack" % idle_after if idle_after is not None else "never")
        if figures:
            time.sleep(max(0.0, 10.0 - (time.monotonic() - ended)))
            line += "; rss 10 s after %s" % mib(rss(pid))
        print(line, flush=True)
        if probes.error:
            raise Failure("%s: %s" % (name, probes.error))
        if peak - base > RSS_BOUND:
            raise Failure("%s: resident memory grew by %s during the flood" % (name, mib(peak - base)))
        if worst > PUBACK_BOUND:
            raise Failure("%s: a PUBACK took %.1f s while the flood ran" % (name, worst))
        if idle_after is None:
            raise Failure("%s: the broker was still busy %.0f s after the attack" % (name, IDLE_BOUND))


# ---------------------------------------------------------------- pre-login

def partial_connects(port, count, declared, send):
    """Opens `count` connections, each sending the first `send` bytes of a CONNECT that declares
    `declared` bytes of body. Returns the sockets and the number the broker closed or refused."""
    head = bytes([0x10]) + varint(declared) + utf8("MQTT") + bytes([4, 0x02, 0, 60])
    data = head + b"\0" * (send - len(head))
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, [0])
        socks.append(s)
    closed = 0
    deadline = time.monotonic() + 20
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(0.5):
            s, sent = key.fileobj, key.data
            try:
                n = s.send(data[sent[0]:sent[0] + 65536])
            except BlockingIOError:
                continue
            except OSError:
                closed += 1
                sel.unregister(s)
                continue
            sent[0] += n
            if sent[0] >= len(data):
                sel.unregister(s)
    # Whatever is left unsent is what the broker stopped taking (TCP back-pressure).
    for s in list(sel.get_map().values()):
        sel.unregister(s.fileobj)
    return socks, closed


def answered(socks, wait):
    """How many of the sockets the broker has closed (after a CONNACK or without one)."""
    end = time.monotonic() + wait
    done = set()
    while time.monotonic() < end and len(done) < len(socks):
        for i, s in enumerate(socks):
            if i in done:
                continue
            try:
                while True:
                    b = s.recv(65536)
                    if not b:
                        done.add(i)
                        break
            except BlockingIOError:
                pass
            except OSError:
                done.add(i)
        time.sleep(0.1)
    return len(done)


def prelogin_round(exe, workdir, count, figures):
    name = "prelogin"
    qylusers.write_users(os.path.join(workdir, name, "data"), [], broker={"allowAnonymous": True})
    b = qylbroker.Broker(exe, workdir, config={"web": {"addr": ""}, "mqtt": {"tls": ""}, "logLevel": "debug"},
                         name=name)
    cap = 16 * MB  # the default pre-login budget
    with b:
        pid = b.proc.pid
        base = rss(pid)
        # Most of a CONNECT declaring 1 000 000 bytes: refused on its header.
        socks, _ = partial_connects(b.mqtt, count, 1000000 - 5, 900 * 1024)
        peak_huge = rss(pid)
        refused = answered(socks, 15)
        for s in socks:
            s.close()
        # Most of a CONNECT under the bound, from twice as many: held until the cap is spent.
        socks, _ = partial_connects(b.mqtt, 2 * count, 60000, 59000)
        time.sleep(1.0)
        peak_held = rss(pid)
        closed = answered(socks, 3)
        for s in socks:
            s.close()
        time.sleep(1.0)
        after = rss(pid)
        line = ("%s: rss before %s, %d x 900 KiB of huge CONNECTs %s (%d of them closed), "
                "%d x 59 KB of CONNECTs under the bound %s (%d closed at once), after %s") % (
            name, mib(base), count, mib(peak_huge), refused, 2 * count, mib(peak_held), closed, mib(after))
        if figures:
            time.sleep(10)
            line += "; rss 10 s after %s" % mib(rss(pid))
        trims = [l for l in b.log().splitlines() if "memory returned to the system" in l]
        if trims:
            line += "; " + trims[-1].split("msg=", 1)[-1]
        print(line, flush=True)
        if refused < count:
            raise Failure("%s: only %d of %d huge CONNECTs were refused" % (name, refused, count))
        # The connections themselves cost some memory (kernel-side buffers aside, a thousand
        # connections' state and the allocator's slack: tens of MiB at most); what they send may
        # cost at most the cap. Without the cap this grows by hundreds of MiB.
        for what, peak in (("huge CONNECTs", peak_huge), ("CONNECTs under the bound", peak_held)):
            if peak - base > cap + 64 * MB:
                raise Failure("%s: resident memory grew by %s with %s" % (name, mib(peak - base), what))
        if closed < count // 2:
            raise Failure("%s: only %d of %d connections past the pre-login cap were closed" % (name, closed, 2 * count))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("exe")
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--prelogin", type=int, default=500)
    ap.add_argument("--figures", action="store_true")
    ap.add_argument("--only", choices=["flood", "throttle", "prelogin"])
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    try:
        with tempfile.TemporaryDirectory() as tmp:
            if args.only in (None, "flood"):
                flood_round(args.exe, tmp, "flood", {"allowAnonymous": True}, args.seconds, args.figures)
            if args.only in (None, "throttle"):
                flood_round(args.exe, tmp, "throttle",
                            {"allowAnonymous": True, "maxByteRate": 2 * MB, "byteBurst": 2 * MB},
                            args.seconds, args.figures)
            if args.only in (None, "prelogin"):
                prelogin_round(args.exe, tmp, args.prelogin, args.figures)
    except Failure as e:
        print("FAIL:", e, flush=True)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
