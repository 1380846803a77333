#!/usr/bin/env python3
"""A bridge forwarding a full-speed stream, and no QoS 1 loss across a restart of the remote.

Two qylmqttbroker instances on free loopback ports, each in its own temporary directory: A with one
bridge to B ("bench/#" out, QoS 1), B plain. qylbench's publishers connect to A and its subscribers
to B (-sub-addr), so every delivery crossed the bridge; the same stream on one broker (publishers
and subscriber on B, no bridge) is printed beside it. Then the restart case: a QoS 1 stream at a
fixed rate into A, a persistent subscriber on B (with persistence on), B stopped with SIGTERM and
started again in the middle, the subscriber back only a second after the bridge; at the end every sequence number published must have reached the
subscriber at least once. See docs/perf/bridge.md.

    python3 scripts/bench-bridge.py                  # full run, about 2 minutes
    python3 scripts/bench-bridge.py --quick          # short runs, one repetition
    python3 scripts/bench-bridge.py --mosquitto      # also Mosquitto as the bridging broker A

Benchmarks are commands, not tests: nothing fails on speed. Exit status 1 when a run failed or the
restart case lost a message.
"""

import argparse
import importlib.util
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _load_bench_compare():
    sys.path.insert(0, os.path.join(REPO, "scripts"))  # its own imports (benchutil)
    spec = importlib.util.spec_from_file_location("bench_compare", os.path.join(REPO, "scripts", "bench-compare.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


# Broker start-up, readiness and the raw MQTT framing are bench-compare's.
bc = _load_bench_compare()
qylusers = bc.qylusers
log = bc.log
stop_process = bc.stop_process

TOPICS = "bench/#"  # what the bridge carries out; qylbench publishes under bench/
PROBE_TOPIC = "bench/bridge-probe"
USER = PASSWORD = "bench"  # qylbench's default login, on both brokers; the bridge logs in to B with it too


class Instance:
    """A broker process of this run: started with its output in broker.log of its directory,
    stopped with SIGTERM (an orderly stop that saves what the broker persists)."""

    proc = None

    def spawn(self, cmd):
        with open(os.path.join(self.dir, "broker.log"), "ab") as logf:
            self.proc = subprocess.Popen(cmd, stdout=logf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                         preexec_fn=bc.raise_nofile, cwd=self.dir)
        if not bc.wait_ready(self.port, self.proc, seconds=30):
            self.stop()
            raise RuntimeError(f"{self.name} did not start: {self.log_tail()}")
        return self

    def log_text(self):
        try:
            with open(os.path.join(self.dir, "broker.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def log_tail(self, n=600):
        return self.log_text()[-n:].strip()

    def stop(self):
        stop_process(self.proc, 30)
        self.proc = None


class Qyl(Instance):
    """One qylmqttbroker in its own directory. The port, configuration and data directory stay the
    same across stop() and start(), so a restart finds its persisted sessions again."""

    def __init__(self, binary, workdir, name, persistence=False, bridge_to=None, level=4):
        self.binary, self.name = binary, name
        self.dir = tempfile.mkdtemp(prefix=f"{name}-", dir=workdir)
        self.data = os.path.join(self.dir, "data")
        self.port = bc.free_port()
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"mqtt": {"tcp": f"127.0.0.1:{self.port}", "tls": ""}, "web": {"addr": "", "tlsAddr": ""},
                       "persistence": persistence}, f)
        qylusers.write_users(self.data, [qylusers.user(USER, PASSWORD)])
        if bridge_to:
            path = os.path.join(self.data, "users.json")
            with open(path) as f:
                doc = json.load(f)
            doc["bridges"] = [{
                "name": "b", "enabled": True, "address": f"127.0.0.1:{bridge_to.port}", "tls": False,
                "tlsSkipVerify": False, "clientId": f"bench-bridge-{name}", "username": USER, "password": PASSWORD,
                "version": level, "keepAlive": 60, "cleanStart": False,
                "rules": [{"pattern": TOPICS, "direction": "out", "qos": 1, "localPrefix": "", "remotePrefix": ""}]}]
            with open(path, "w") as f:
                json.dump(doc, f)

    def start(self):
        # Info level for the bridge's "bridge connected" record; nothing is logged per message.
        return self.spawn([self.binary, "-config", os.path.join(self.dir, "config.json"), "-data", self.data,
                           "-mqtt", f"127.0.0.1:{self.port}", "-log", "info"])

    def bridge_connections(self):
        return self.log_text().count("bridge connected")

    def bridge_dropped(self):
        """True when the bridge's bounded queue overflowed (it logs that once a minute)."""
        return "bridge queue full" in self.log_text()


class MosquittoA(Instance):
    """Mosquitto as the bridging broker A, for a reference figure: the same bridge (bench/# out at
    QoS 1, to B as the user bench, persistent bridge session). Its in-flight limit is 1 024 (our
    bridge's window), not unlimited as in bench-compare: with 0 Mosquitto 2.0 sends Receive Maximum
    0 in the bridge's MQTT 5 CONNECT, which B refuses as a protocol error. No notifications: their
    will on $SYS/... is refused by B, and so would be the whole connection."""

    def __init__(self, binary, workdir, remote, level=4):
        self.name = "mosquitto"
        self.dir = tempfile.mkdtemp(prefix="mosquitto-", dir=workdir)
        os.chmod(self.dir, 0o755)
        self.port = bc.free_port()
        self.binary = binary
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 1000000\nmax_queued_bytes 0\nmax_inflight_messages 1024\nset_tcp_nodelay true\n"
                    "log_dest stderr\nlog_type error\nlog_type warning\n"
                    f"connection b\naddress 127.0.0.1:{remote.port}\ntopic {TOPICS} out 1\n"
                    f"remote_username {USER}\nremote_password {PASSWORD}\nremote_clientid bench-bridge-mosquitto\n"
                    f"bridge_protocol_version {'mqttv50' if level == 5 else 'mqttv311'}\ncleansession false\n"
                    "restart_timeout 1\ntry_private false\nnotifications false\n")

    def start(self):
        return self.spawn([self.binary, "-c", self.conf])

    def bridge_connections(self):
        return 1  # Mosquitto does not log its bridge at these levels; the probe shows it is up


# ---------------------------------------------------------------- a small MQTT client


class Client:
    """A blocking MQTT 3.1.1 / 5 client over a socket: enough for the probe and the counting
    subscriber, framed with bc.mqtt_packet."""

    def __init__(self, port, client_id, level=4, clean=True, expiry=0, timeout=10):
        self.level = level
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        flags = 0xC0 | (0x02 if clean else 0)  # user name, password, clean session / clean start
        body = bc.mqtt_string(b"MQTT") + bytes([level, flags]) + (60).to_bytes(2, "big")
        if level == 5:
            # Session Expiry Interval, so that the remote keeps the session while this client is away.
            props = bytes([0x11]) + expiry.to_bytes(4, "big") if expiry else b""
            body += bytes([len(props)]) + props
        body += bc.mqtt_string(client_id.encode()) + bc.mqtt_string(USER.encode()) + bc.mqtt_string(PASSWORD.encode())
        self.buf = bytearray()
        self.sock.sendall(bc.mqtt_packet(0x10, body))
        ack = self.read()
        if not ack or ack[0] != 0x20 or len(ack[1]) < 2 or ack[1][1] != 0:
            self.sock.close()
            raise RuntimeError(f"{client_id}: CONNECT refused ({ack})")
        self.session_present = bool(ack[1][0] & 1)

    def subscribe(self, topic, qos, on_publish=None):
        """Waits for the SUBACK; PUBLISH packets arriving before it go to on_publish."""
        body = (1).to_bytes(2, "big") + (b"\0" if self.level == 5 else b"")
        body += bc.mqtt_string(topic.encode()) + bytes([qos])
        self.sock.sendall(bc.mqtt_packet(0x82, body))
        while True:
            pkt = self.read()
            if pkt is None:
                raise RuntimeError("closed before the SUBACK")
            if pkt[0] >> 4 == 3 and on_publish:
                on_publish(pkt)
            if pkt[0] >> 4 == 9:
                if pkt[1][-1] >= 0x80:
                    raise RuntimeError(f"subscription to {topic} refused")
                return

    def publish(self, topic, payload):
        self.sock.sendall(bc.mqtt_packet(0x30, bc.mqtt_string(topic.encode()) + (b"\0" if self.level == 5 else b"")
                                         + payload))

    def read(self):
        """The next packet (first byte, body); None when the connection ended. A socket timeout
        passes through and loses nothing: partial packets stay in the buffer."""
        while True:
            pkt = self._take()
            if pkt:
                return pkt
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise
            except OSError:
                return None
            if not chunk:
                return None
            self.buf += chunk

    def _take(self):
        length, shift, pos = 0, 0, 1
        while True:
            if pos >= len(self.buf) or pos > 4:
                return None
            b = self.buf[pos]
            length |= (b & 0x7F) << shift
            shift += 7
            pos += 1
            if not b & 0x80:
                break
        if len(self.buf) < pos + length:
            return None
        pkt = (self.buf[0], bytes(self.buf[pos:pos + length]))
        del self.buf[:pos + length]
        return pkt

    def parse_publish(self, pkt):
        """(topic, QoS, packet id, payload) of a PUBLISH; QoS 1 is acknowledged at once."""
        head, body = pkt
        qos = (head >> 1) & 3
        n = int.from_bytes(body[:2], "big")
        topic, pos, pid = body[2:2 + n], 2 + n, 0
        if qos:
            pid = int.from_bytes(body[pos:pos + 2], "big")
            pos += 2
        if self.level == 5:
            plen, shift = 0, 0
            while True:
                b = body[pos]
                pos += 1
                plen |= (b & 0x7F) << shift
                shift += 7
                if not b & 0x80:
                    break
            pos += plen
        if qos == 1:
            try:
                self.sock.sendall(bytes([0x40, 2]) + pid.to_bytes(2, "big"))
            except OSError:
                pass  # the connection is ending: the next read says so, and the message comes again
        return topic, qos, pid, body[pos:]

    def close(self):
        try:
            self.sock.sendall(bytes([0xE0, 0]))
        except OSError:
            pass
        self.sock.close()


def wait_bridge(a, b, level, seconds=30):
    """Until A's bridge is connected (its log, for qylmqttbroker) and a message published on A
    reaches a subscriber on B."""
    deadline = time.monotonic() + seconds
    while a.bridge_connections() < 1:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{a.name}: the bridge did not connect: {a.log_tail()}")
        time.sleep(0.05)
    sub = Client(b.port, "bench-bridge-probe-sub", level)
    pub = Client(a.port, "bench-bridge-probe-pub", level)
    try:
        sub.subscribe(PROBE_TOPIC, 0)
        sub.sock.settimeout(0.3)
        while time.monotonic() < deadline:
            pub.publish(PROBE_TOPIC, b"probe")
            try:
                pkt = sub.read()
            except socket.timeout:
                continue
            if pkt and pkt[0] >> 4 == 3:
                return
        raise RuntimeError(f"{a.name}: nothing published on A arrived on B through the bridge")
    finally:
        sub.close()
        pub.close()


# ---------------------------------------------------------------- throughput


def run_qylbench(gen, flags, timeout):
    cmd = [gen] + flags
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"completed": False, "error": "generator timed out"}
    line = next((ln for ln in reversed(p.stdout.splitlines()) if ln.startswith("{")), None)
    if line is None:
        return {"completed": False, "error": f"generator exited with {p.returncode}: {p.stderr.strip()[-300:]}"}
    return json.loads(line)


def stream_flags(args, level, qos):
    return ["-scenario", "fanin", "-pubs", str(args.pubs), "-qos", str(qos), "-mqtt", "5" if level == 5 else "3.1.1",
            "-size", str(args.size), "-duration", str(args.duration), "-warmup", str(args.warmup), "-drain", "10"]


def throughput(args, gen, binary, mosquitto, workdir):
    """Rows of the throughput table: per level and QoS, the bridge (A → B) and the direct stream."""
    rows, failed = [], False
    kinds = ["qyl"] + (["mosquitto"] if mosquitto else [])
    for level in (4, 5):
        for kind in kinds:
            b = Qyl(binary, workdir, f"b{level}")
            a = (Qyl(binary, workdir, f"a{level}", bridge_to=b, level=level) if kind == "qyl"
                 else MosquittoA(mosquitto, workdir, b, level))
            try:
                b.start()
                a.start()
                wait_bridge(a, b, level)
                for qos in (0, 1):
                    runs, direct = [], []
                    for _ in range(args.reps):
                        res = run_qylbench(gen, stream_flags(args, level, qos) + [
                            "-addr", f"127.0.0.1:{a.port}", "-pid", str(a.proc.pid),
                            "-sub-addr", f"127.0.0.1:{b.port}", "-sub-pid", str(b.proc.pid),
                            "-label", f"bridge-{kind}"], args.duration + args.warmup + 60)
                        runs.append(res)
                        log(f"bench-bridge: {kind} as A, mqtt {level} qos {qos}: {res.get('msgs_per_s')} msg/s "
                            f"lost {res.get('lost')} {res.get('error', '')}")
                        if kind == "qyl":
                            # The same stream on B alone, its subscriber's broker: the B column.
                            d = run_qylbench(gen, stream_flags(args, level, qos) + [
                                "-addr", f"127.0.0.1:{b.port}", "-label", "direct",
                                "-sub-addr", f"127.0.0.1:{b.port}", "-sub-pid", str(b.proc.pid)],
                                args.duration + args.warmup + 60)
                            direct.append(d)
                            log(f"bench-bridge: direct, mqtt {level} qos {qos}: {d.get('msgs_per_s')} msg/s")
                    if direct:
                        rows.append(row("direct, no bridge (B alone)", level, qos, direct))
                    rows.append(row(f"bridge A→B ({'qylmqttbroker' if kind == 'qyl' else 'Mosquitto'} as A)",
                                    level, qos, runs))
            finally:
                a.stop()
                b.stop()
    for r in rows:
        failed |= not r["ok"] or (r["qos"] == 1 and r["lost"] > 0)
    return rows, failed


def row(what, level, qos, runs):
    ok = all(r.get("completed") for r in runs)
    good = [r for r in runs if r.get("completed")]

    def med(key):
        vals = [r[key] for r in good if r.get(key) is not None]
        return statistics.median(vals) if vals else None

    return {"what": what, "mqtt": "5" if level == 5 else "3.1.1", "qos": qos, "ok": ok, "runs": len(runs),
            "msgs_per_s": med("msgs_per_s"), "p50": med("lat_p50_us"), "p99": med("lat_p99_us"),
            "lost": sum(r.get("lost", 0) for r in good), "dups": sum(r.get("duplicates", 0) for r in good),
            "reordered": sum(r.get("reordered", 0) for r in good),
            "a_cpu": med("broker_cpu_us_per_msg"), "b_cpu": med("sub_broker_cpu_us_per_msg"),
            "gen_limited": sum(1 for r in good if r.get("gen_limited")),
            "errors": [r.get("error") for r in runs if r.get("error")]}


def fmt(v, digits=0):
    if v is None:
        return "—"
    return f"{v:,.{digits}f}".replace(",", " ")


def table(rows):
    out = ["| stream | MQTT | QoS | msg/s | p50 µs | p99 µs | lost | dup | CPU µs/msg A | CPU µs/msg B | gen-limited |",
           "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        out.append(f"| {r['what']} | {r['mqtt']} | {r['qos']} | {fmt(r['msgs_per_s'])} | {fmt(r['p50'])} | "
                   f"{fmt(r['p99'])} | {r['lost']} | {r['dups']} | {fmt(r['a_cpu'], 2)} | {fmt(r['b_cpu'], 2)} | "
                   f"{r['gen_limited']}/{r['runs']} |" + (f" {'; '.join(r['errors'])}" if r["errors"] else ""))
    return "\n".join(out)


# ---------------------------------------------------------------- the restart case


class Counter:
    """The persistent subscriber on B: clean session off (at 5: clean start off and a session expiry
    interval), QoS 1, reconnecting after B went away once may_reconnect is set. It counts the distinct (publisher, sequence
    number) pairs of qylbench's payloads (bytes 8-11 and 12-15, little-endian) and the duplicates."""

    def __init__(self, port, level, topic):
        self.port, self.level, self.topic = port, level, topic
        self.seen = set()
        self.deliveries = 0
        self.connects = 0
        self.resumed = 0  # reconnections that found the session (session present)
        self.errors = []
        self.stopping = False
        self.may_reconnect = threading.Event()  # cleared: stay away after a disconnection
        self.may_reconnect.set()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._connect(deadline=time.monotonic() + 30)
        self.client.subscribe(self.topic, 1, self._count)
        self.thread.start()
        return self

    def _connect(self, deadline):
        while True:
            try:
                self.client = Client(self.port, "bench-bridge-counter", self.level, clean=False, expiry=3600)
                self.connects += 1
                self.resumed += self.client.session_present and self.connects > 1
                self.client.sock.settimeout(0.5)
                return
            except (OSError, RuntimeError) as e:
                if time.monotonic() > deadline or self.stopping:
                    raise RuntimeError(f"counting subscriber: {e}")
                time.sleep(0.05)

    def _run(self):
        try:
            self._serve()
        except Exception as e:  # noqa: BLE001 - reported with the results instead of dying silently
            self.errors.append(f"counting subscriber failed: {e!r}")

    def _serve(self):
        while not self.stopping:
            try:
                pkt = self.client.read()
            except socket.timeout:
                continue
            if pkt is None:
                # B went away: connect again to the same session, for as long as the run lasts.
                self.client.sock.close()
                self.may_reconnect.wait(120)
                try:
                    self._connect(deadline=time.monotonic() + 120)
                    if not self.client.session_present:
                        # Whatever B held for us is gone; subscribe again so that the loss is counted, not all later messages.
                        self.errors.append("B did not keep the subscriber's session across its restart")
                        self.client.subscribe(self.topic, 1, self._count)
                except (OSError, RuntimeError) as e:
                    self.errors.append(str(e))
                    return
                continue
            if pkt[0] >> 4 == 3:
                self._count(pkt)

    def _count(self, pkt):
        _topic, _qos, _pid, payload = self.client.parse_publish(pkt)
        if len(payload) < 16:
            return
        key = struct.unpack_from("<II", payload, 8)
        with self.lock:
            self.deliveries += 1
            self.seen.add(key)

    def unique(self):
        with self.lock:
            return len(self.seen)

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.client.close()


def restart_case(args, gen, binary, workdir, level):
    """QoS 1 at a fixed rate from qylbench's publisher into A (its own subscriber on A keeps its
    window moving, so the publisher never waits for B); B stopped and started again in the middle.
    Returns the result record."""
    b = Qyl(binary, workdir, f"rb{level}", persistence=True)
    a = Qyl(binary, workdir, f"ra{level}", bridge_to=b, level=level)
    counter = None
    try:
        b.start()
        a.start()
        wait_bridge(a, b, level)
        counter = Counter(b.port, level, "bench/pair/#").start()
        duration = args.restart_duration
        cmd = [gen, "-scenario", "pairs", "-pairs", "1", "-qos", "1", "-rate", str(args.rate),
               "-mqtt", "5" if level == 5 else "3.1.1", "-size", str(args.size), "-duration", str(duration),
               "-warmup", "0", "-drain", "10", "-addr", f"127.0.0.1:{a.port}", "-label", "restart"]
        started = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(duration / 3)
        before_stop = counter.unique()
        # The subscriber stays away until a while after the bridge is back, so B holds what the
        # bridge forwards meanwhile for a session it restored from its database.
        counter.may_reconnect.clear()
        down = time.monotonic()
        b.stop()
        stopped = time.monotonic()
        time.sleep(args.down)
        restarting = time.monotonic()
        b.start()
        up = time.monotonic()
        # The bridge's reconnection: its second "bridge connected" record.
        while a.bridge_connections() < 2 and time.monotonic() - up < 60:
            time.sleep(0.02)
        bridged = time.monotonic()
        time.sleep(1)
        counter.may_reconnect.set()
        out, err = proc.communicate(timeout=duration + 120)
        line = next((ln for ln in reversed(out.splitlines()) if ln.startswith("{")), None)
        gen_res = json.loads(line) if line else {"completed": False, "error": err.strip()[-300:]}
        sent = gen_res.get("sent", 0)
        # Everything published is on its way; wait until the subscriber has it all or stops getting more.
        last, last_change = -1, time.monotonic()
        while counter.unique() < sent and time.monotonic() - last_change < 15:
            n = counter.unique()
            if n != last:
                last, last_change = n, time.monotonic()
            time.sleep(0.1)
        unique = counter.unique()
        return {"mqtt": "5" if level == 5 else "3.1.1", "rate": args.rate, "sent": sent, "received": counter.deliveries,
                "unique": unique, "lost": sent - unique, "duplicates": counter.deliveries - unique,
                "before_stop": before_stop, "stop_s": stopped - down, "start_s": up - restarting, "down_s": restarting - stopped,
                "outage_s": bridged - down, "restart_at_s": down - started,
                "bridge_reconnected": a.bridge_connections() >= 2, "session_resumed": counter.resumed > 0,
                "queue_overflowed": a.bridge_dropped(), "generator": gen_res.get("completed"),
                "errors": counter.errors + ([gen_res["error"]] if gen_res.get("error") else [])}
    finally:
        if counter:
            counter.stop()
        a.stop()
        b.stop()


def restart_table(results):
    out = ["| MQTT | rate msg/s | sent | unique received | lost | duplicates | B down → bridge up again (s) | "
           "session resumed | bridge queue overflowed |",
           "|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        out.append(f"| {r['mqtt']} | {fmt(r['rate'])} | {r['sent']} | {r['unique']} | {r['lost']} | {r['duplicates']} | "
                   f"{r['outage_s']:.2f} (stop {r['stop_s']:.2f}, down {r['down_s']:.2f}, start {r['start_s']:.2f}) | "
                   f"{'yes' if r['session_resumed'] else 'no'} | {'yes' if r['queue_overflowed'] else 'no'} |"
                   + (f" {'; '.join(r['errors'])}" if r["errors"] else ""))
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", os.path.join(REPO, "build")))
    p.add_argument("--quick", action="store_true", help="1 repetition of 2 s, a 6 s restart case")
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--duration", type=float, default=5)
    p.add_argument("--warmup", type=float, default=1)
    p.add_argument("--pubs", type=int, default=8, help="publishers on A (one subscriber on B takes them all)")
    p.add_argument("--size", type=int, default=64)
    p.add_argument("--rate", type=float, default=2000, help="restart case: QoS 1 messages per second")
    p.add_argument("--restart-duration", type=float, default=15, help="restart case: seconds of publishing")
    p.add_argument("--down", type=float, default=0, help="restart case: seconds B stays stopped before it starts again")
    p.add_argument("--skip", default="", help="throughput,restart")
    p.add_argument("--mosquitto", action="store_true", help="also Mosquitto as the bridging broker A")
    p.add_argument("--out", default=None, help="directory for results.jsonl and summary.md")
    args = p.parse_args()
    if args.quick:
        args.reps, args.duration, args.warmup, args.restart_duration = 1, 2, 0.5, 6
    skip = set(filter(None, args.skip.split(",")))
    binary = os.path.abspath(os.path.join(args.build_dir, "qylmqttbroker"))
    gen = os.path.abspath(os.path.join(args.build_dir, "bench", "load", "qylbench"))
    for path in (binary, gen):
        if not os.access(path, os.X_OK):
            sys.exit(f"bench-bridge: {path} not found; build first (bash scripts/build.sh)")
    mosquitto = shutil.which("mosquitto") or ("/usr/sbin/mosquitto" if os.access("/usr/sbin/mosquitto", os.X_OK) else None)
    if args.mosquitto and not mosquitto:
        sys.exit("bench-bridge: mosquitto not found (bash scripts/setup.sh installs it)")
    bc.raise_nofile()
    workdir = tempfile.mkdtemp(prefix="bench-bridge-")
    failed = False
    summary = [f"load average at start: {open('/proc/loadavg').read().split()[0:3]}"]
    records = []
    try:
        if "throughput" not in skip:
            rows, bad = throughput(args, gen, binary, mosquitto if args.mosquitto else None, workdir)
            failed |= bad
            records += rows
            summary += ["", f"Full speed, fan-in {args.pubs}→1, {args.size}-byte payloads, median of {args.reps} "
                            f"× {args.duration:g} s:", "", table(rows)]
        if "restart" not in skip:
            results = [restart_case(args, gen, binary, workdir, level) for level in (4, 5)]
            failed |= any(r["lost"] != 0 or r["errors"] or not r["generator"] for r in results)
            records += results
            pause = f", {args.down:g} s down" if args.down else ""
            summary += ["", f"QoS 1 at {args.rate:g} msg/s for {args.restart_duration:g} s, B restarted (SIGTERM{pause}, "
                            f"start) after a third of it:", "", restart_table(results)]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    summary.append(f"load average at end: {open('/proc/loadavg').read().split()[0:3]}")
    text = "\n".join(summary)
    print(text)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "results.jsonl"), "w") as f:
            f.writelines(json.dumps(r, ensure_ascii=False) + "\n" for r in records)
        with open(os.path.join(args.out, "summary.md"), "w") as f:
            f.write(text + "\n")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
