#!/usr/bin/env python3
"""Logins and authorisation under load: qylmqttbroker with MQTT users beside its anonymous self
and beside Mosquitto with a password file, all measured in one run with qylbench.

    python3 scripts/bench-auth.py [--build-dir build] [--skip storm,mosquitto,pairs,p99]

Figures (one JSON line each, then a summary):
- storm: 10 000 CONNECTs of 100 users (each 100 times), PBKDF2 hashes of 210 000 iterations, once
  with the verified-login cache cold and once warm, against the same storm of anonymous clients;
  the broker's count of password checks shows what the cold storm cost.
- mosquitto: the same storm against Mosquitto with a mosquitto_passwd file (peer figure).
- pairs: publish throughput of the pairs scenario with 10 ACL rules per user against no
  authentication (anonymous clients).
- p99: publish latency p99 of connected clients at a fixed rate, quiet and while 5 000 CONNECTs
  with wrong passwords arrive.
Benchmarks are commands, not tests: nothing fails on speed.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

from benchutil import own_by_mosquitto
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "interop"))
import qylusers  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("broker exited during start-up")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("broker did not listen")


class Qyl:
    def __init__(self, exe, tmp, users, anonymous):
        self.dir = tempfile.mkdtemp(dir=tmp)
        self.port = free_port()
        data = os.path.join(self.dir, "data")
        qylusers.write_users(data, users, broker={"allowAnonymous": anonymous})
        cfg = os.path.join(self.dir, "config.json")
        with open(cfg, "w") as f:
            json.dump({"mqtt": {"tcp": "127.0.0.1:%d" % self.port, "tls": ""}, "web": {"addr": ""},
                       "persistence": False}, f)
        self.proc = subprocess.Popen([exe, "-config", cfg, "-data", data, "-log", "warn"], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=raise_nofile)
        wait_listening(self.port, self.proc)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)


class Mosquitto:
    def __init__(self, tmp, users):
        self.dir = tempfile.mkdtemp(dir=tmp)
        self.port = free_port()
        pw = os.path.join(self.dir, "passwd")
        open(pw, "w").close()
        for name, password in users:
            subprocess.run(["mosquitto_passwd", "-b", pw, name, password], check=True)
        conf = os.path.join(self.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous false\npassword_file %s\npersistence false\n"
                    "max_queued_messages 1000000\nset_tcp_nodelay true\nlog_type error\n" % (self.port, pw))
        if os.geteuid() == 0:
            os.chmod(tmp, 0o755)
            own_by_mosquitto(self.dir)
        self.proc = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=raise_nofile)
        wait_listening(self.port, self.proc)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)


def raise_nofile():
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def bench(gen, broker, *args):
    cmd = [gen, "-addr", "127.0.0.1:%d" % broker.port, "-pid", str(broker.proc.pid)] + list(args)
    r = subprocess.run(cmd, capture_output=True, text=True, preexec_fn=raise_nofile)
    line = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else "{}"
    res = json.loads(line)
    print(json.dumps(res), flush=True)
    return res


STORM = ["-scenario", "idle", "-conns", "10000", "-duration", "0.1", "-keepalive", "0",
         "-connect-concurrency", "100", "-sources", "16"]


def storm(gen, exe, tmp, summary):
    users = [qylusers.user("storm%d" % i, "storm-pass") for i in range(100)]
    for u in users:  # the broker's own cost: 210 000 iterations
        u["passwordHash"] = qylusers.password_hash("storm-pass", 210000)
    anon = Qyl(exe, tmp, [], True)
    a = bench(gen, anon, *STORM, "-user", "", "-label", "qyl anonymous")
    anon.stop()
    q = Qyl(exe, tmp, users, False)
    cold = bench(gen, q, *STORM, "-users", "100", "-user", "storm", "-password", "storm-pass", "-label", "qyl users cold")
    warm = bench(gen, q, *STORM, "-users", "100", "-user", "storm", "-password", "storm-pass", "-label", "qyl users warm")
    q.stop()
    summary.append("storm: anonymous %s connects/s; with users cold %s/s (%d failed), warm %s/s (%d failed): "
                   "warm/anonymous %.2f; broker CPU cold %.2f s, warm %.2f s, anonymous %.2f s" % (
                       a["connects_per_s"], cold["connects_per_s"], cold["connect_failed"], warm["connects_per_s"],
                       warm["connect_failed"], warm["connects_per_s"] / max(a["connects_per_s"], 1),
                       cold.get("broker_cpu_s", -1), warm.get("broker_cpu_s", -1), a.get("broker_cpu_s", -1)))


def mosquitto_storm(gen, tmp, summary):
    if not shutil.which("mosquitto"):
        summary.append("mosquitto: not installed")
        return
    m = Mosquitto(tmp, [("storm%d" % i, "storm-pass") for i in range(100)])
    r = bench(gen, m, *STORM, "-users", "100", "-user", "storm", "-password", "storm-pass", "-label", "mosquitto")
    m.stop()
    summary.append("mosquitto storm (password file): %s connects/s (%d failed), broker CPU %.2f s" % (
        r["connects_per_s"], r["connect_failed"], r.get("broker_cpu_s", -1)))


def acl_users(n):
    """n users, each with 10 rules: nine that do not match the pairs topics, then the one that does."""
    acl = [{"filter": "other/%d/#" % k, "access": "readwrite", "allow": k % 2 == 0} for k in range(9)]
    acl.append({"filter": "bench/#", "access": "readwrite", "allow": True})
    return [qylusers.user("pair%d" % i, "pair-pass", acl) for i in range(n)]


PAIRS = ["-scenario", "pairs", "-pairs", "100", "-qos", "1", "-duration", "5", "-warmup", "1"]


def pairs(gen, exe, tmp, summary, reps):
    ratios = []
    for rep in range(reps):
        order = ["anon", "acl"] if rep % 2 == 0 else ["acl", "anon"]
        got = {}
        for kind in order:
            if kind == "anon":
                b = Qyl(exe, tmp, [], True)
                got[kind] = bench(gen, b, *PAIRS, "-user", "", "-label", "qyl no auth")
            else:
                b = Qyl(exe, tmp, acl_users(200), False)
                got[kind] = bench(gen, b, *PAIRS, "-users", "200", "-user", "pair", "-password", "pair-pass",
                                  "-label", "qyl 10 ACL rules")
            b.stop()
        ratios.append(got["acl"]["msgs_per_s"] / max(got["anon"]["msgs_per_s"], 1))
        summary.append("pairs rep %d: no auth %s msg/s (%.2f us CPU/msg), 10 rules %s msg/s (%.2f us CPU/msg)" % (
            rep + 1, got["anon"]["msgs_per_s"], got["anon"].get("broker_cpu_us_per_msg", -1),
            got["acl"]["msgs_per_s"], got["acl"].get("broker_cpu_us_per_msg", -1)))
    ratios.sort()
    summary.append("pairs: median ratio with rules / without %.2f" % ratios[len(ratios) // 2])


LATENCY = ["-scenario", "pairs", "-pairs", "100", "-qos", "1", "-rate", "10000", "-duration", "8",
           "-warmup", "1", "-users", "200", "-user", "pair", "-password", "pair-pass"]


def p99(gen, exe, tmp, summary):
    users = acl_users(200)
    users += [qylusers.user("victim%d" % i, "right-pass") for i in range(100)]
    for u in users[200:]:
        u["passwordHash"] = qylusers.password_hash("right-pass", 210000)
    b = Qyl(exe, tmp, users, False)
    quiet = bench(gen, b, *LATENCY, "-label", "quiet")
    storm_res = {}

    def wrong():
        time.sleep(1.5)
        storm_res["r"] = bench(gen, b, "-scenario", "idle", "-conns", "5000", "-duration", "0.1", "-keepalive", "0",
                               "-connect-concurrency", "200", "-users", "100", "-user", "victim",
                               "-password", "wrong-pass", "-label", "wrong passwords")
    t = threading.Thread(target=wrong)
    t.start()
    loud = bench(gen, b, *LATENCY, "-label", "under wrong-password storm")
    t.join()
    b.stop()
    w = storm_res.get("r", {})
    summary.append("p99: quiet %s us, during 5000 wrong-password CONNECTs %s us (ratio %.2f); "
                   "the storm's connects: %s failed as expected, took %s s" % (
                       quiet["lat_p99_us"], loud["lat_p99_us"], loud["lat_p99_us"] / max(quiet["lat_p99_us"], 1e-9),
                       w.get("connect_failed"), w.get("connect_s")))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"))
    ap.add_argument("--skip", default="")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    build = os.path.join(ROOT, args.build_dir) if not os.path.isabs(args.build_dir) else args.build_dir
    exe = os.path.join(build, "qylmqttbroker")
    gen = os.path.join(build, "bench", "load", "qylbench")
    skip = set(filter(None, args.skip.split(",")))
    summary = []
    with tempfile.TemporaryDirectory(prefix="bench-auth-") as tmp:
        if "storm" not in skip:
            storm(gen, exe, tmp, summary)
        if "mosquitto" not in skip:
            mosquitto_storm(gen, tmp, summary)
        if "pairs" not in skip:
            pairs(gen, exe, tmp, summary, args.reps)
        if "p99" not in skip:
            p99(gen, exe, tmp, summary)
    print("\n".join(summary))


if __name__ == "__main__":
    main()
