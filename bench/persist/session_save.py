#!/usr/bin/python3
"""The cost of saving sessions: 100 000 persistent sessions (2 subscriptions each) in broker.db,
1 % of them active.

Two brokers run side by side: "on" with persistence, restored from a broker.db made by
restore_state.py (sessions only), and "off" without persistence. In each repetition qylbench
drives the same fixed-rate load through each of them in turn: pairs whose clients resume the
sessions s0 … s<active-1> with clean start off (subscribers first, then publishers), so every active
session changes between two saves. The "on" broker logs each save at debug level ("sessions
saved": rows written and deleted, bytes of database pages written, time on the database thread);
/proc/<pid>/io write_bytes is sampled around it. Before the load, and again after each run's
disconnects have been saved, the script checks that saves with nothing changed write nothing.

usage: bench/persist/session_save.py [--sessions 100000] [--active 1000] [--rate 10000]
                                     [--periods 3] [--reps 2] [--qos 1] [--workdir DIR]
Needs build/qylmqttbroker and build/bench/load/qylbench (release build).
"""
import argparse
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "interop"))
import qylusers  # noqa: E402  (the MQTT user records of the settings document)
sys.path.insert(0, os.path.join(REPO, "scripts"))
from benchutil import stop_process  # noqa: E402

SAVE_PERIOD = 10.0  # the broker's session save interval (kPersistInterval)


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def write_bytes(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Broker:
    """One qylmqttbroker with JSON logs at debug level, read as they come."""

    def __init__(self, binary, workdir, name, persistence):
        self.name = name
        self.dir = os.path.join(workdir, name)
        self.data = os.path.join(self.dir, "data")
        self.port = free_port()
        self.persistence = persistence
        self.binary = binary
        self.proc = None
        self.lock = threading.Lock()
        self.saves = []          # (monotonic time the record was read, record)
        self.listening = threading.Event()
        self.restored = None     # the "state restored" record
        self.samples = []        # (monotonic time, write_bytes, WAL file size)

    def start(self, timeout=300):
        os.makedirs(self.data, exist_ok=True)
        qylusers.write_users(self.data, [qylusers.user("bench", "bench")])
        cfg = os.path.join(self.dir, "config.json")
        with open(cfg, "w") as f:
            json.dump({"mqtt": {"tcp": f"127.0.0.1:{self.port}", "tls": ""}, "web": {"addr": "", "tlsAddr": ""},
                       "persistence": self.persistence, "logLevel": "debug", "logFormat": "json"}, f)
        started = time.monotonic()
        self.proc = subprocess.Popen([self.binary, "-config", cfg, "-data", self.data], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=raise_nofile,
                                     cwd=self.dir)
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._sample, daemon=True).start()
        while not self.listening.wait(0.2):
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} broker exited with {self.proc.returncode}; see {self.dir}/broker.log")
            if time.monotonic() - started > timeout:
                raise RuntimeError(f"{self.name} broker did not start in {timeout} s")
        return time.monotonic() - started

    def _read(self):
        with open(os.path.join(self.dir, "broker.log"), "wb") as out:
            for line in self.proc.stdout:
                out.write(line)
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                msg = rec.get("msg")
                if msg == "sessions saved":
                    with self.lock:
                        self.saves.append((time.monotonic(), rec))
                elif msg == "state restored":
                    self.restored = rec
                elif msg == "mqtt listener started":
                    self.listening.set()

    def _sample(self):
        wal = os.path.join(self.data, "broker.db-wal")
        while self.proc.poll() is None:
            wb = write_bytes(self.proc.pid)
            try:
                walsize = os.path.getsize(wal)
            except OSError:
                walsize = 0
            if wb is not None:
                with self.lock:
                    self.samples.append((time.monotonic(), wb, walsize))
            time.sleep(0.01)

    def saves_between(self, t0, t1):
        with self.lock:
            return [(t, r) for t, r in self.saves if t0 <= t <= t1]

    def written_between(self, t0, t1):
        """write_bytes growth from the last sample at or before t0 to the first at or after t1."""
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            with self.lock:
                if self.samples and self.samples[-1][0] >= t1:
                    break
            time.sleep(0.01)
        with self.lock:
            before = [s for s in self.samples if s[0] <= t0]
            after = [s for s in self.samples if s[0] >= t1]
        if not before or not after:
            return None
        return after[0][1] - before[-1][1]

    def checkpoints_between(self, t0, t1):
        """Times the WAL file shrank: the database thread's checkpoint, which also writes."""
        with self.lock:
            s = [x for x in self.samples if t0 <= x[0] <= t1]
        return sum(1 for a, b in zip(s, s[1:]) if b[2] < a[2])

    def wait_save(self, after, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.saves_between(after, float("inf"))
            if got:
                return got[0]
            time.sleep(0.05)
        return None

    def rss_mib(self):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024
        except OSError:
            pass
        return None

    def stop(self):
        stop_process(self.proc, 60)


def run_load(gen, broker, args):
    """One qylbench run; returns (its result, monotonic start and end of its measured window)."""
    duration = args.periods * SAVE_PERIOD + 2
    cmd = [gen, "-scenario", "pairs", "-pairs", str(args.active // 2), "-qos", str(args.qos), "-rate", str(args.rate),
           "-duration", str(duration), "-warmup", "2", "-client-ids", "s", "-addr", f"127.0.0.1:{broker.port}",
           "-pid", str(broker.proc.pid), "-label", broker.name]
    t_start = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + 300)
    t_end = time.monotonic()
    lines = [ln for ln in p.stdout.splitlines() if ln.startswith("{")]
    if not lines:
        raise RuntimeError(f"qylbench against {broker.name} failed: {p.stderr.strip()[-400:]}")
    res = json.loads(lines[-1])
    if not res.get("completed") or res.get("lost") or res.get("error"):
        log(f"warning: qylbench against {broker.name}: {lines[-1]}")
    return res, t_start, t_end


def idle_check(broker, periods, what):
    """Saves and bytes written over `periods` save periods in which no client changes anything."""
    t0 = time.monotonic()
    time.sleep(periods * SAVE_PERIOD + 1)
    t1 = time.monotonic()
    saves = broker.saves_between(t0, t1)
    wrote = broker.written_between(t0, t1)
    cps = broker.checkpoints_between(t0, t1)
    log(f"idle ({what}): {len(saves)} session saves logged over {t1 - t0:.0f} s, write_bytes +{wrote}, "
        f"{cps} WAL checkpoint(s)")
    return {"what": what, "seconds": round(t1 - t0, 1), "saves": len(saves), "write_bytes": wrote,
            "checkpoints": cps}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sessions", type=int, default=100000)
    ap.add_argument("--active", type=int, default=1000, help="active sessions (half subscribers, half publishers)")
    ap.add_argument("--rate", type=float, default=10000, help="messages per second over all publishers")
    ap.add_argument("--qos", type=int, default=1, choices=(0, 1, 2))
    ap.add_argument("--periods", type=int, default=3, help="save periods (10 s) each load run covers")
    ap.add_argument("--reps", type=int, default=2, help="repetitions of the on/off pair of runs")
    ap.add_argument("--broker", default=os.path.join(REPO, "build", "qylmqttbroker"))
    ap.add_argument("--qylbench", default=os.path.join(REPO, "build", "bench", "load", "qylbench"))
    ap.add_argument("--workdir", help="keep the brokers' directories here (default: a temporary one, removed)")
    ap.add_argument("--json", help="also write every figure to this file")
    args = ap.parse_args()
    if not (2 <= args.active <= args.sessions and args.active % 2 == 0):
        ap.error("--active: an even number from 2 to --sessions")
    if args.periods < 1 or args.reps < 1:
        ap.error("--periods and --reps: at least 1")

    workdir = args.workdir or tempfile.mkdtemp(prefix="session-save-")
    os.makedirs(workdir, exist_ok=True)
    on = Broker(args.broker, workdir, "on", True)
    off = Broker(args.broker, workdir, "off", False)
    out = {"sessions": args.sessions, "active": args.active, "rate": args.rate, "qos": args.qos,
           "loadavg_start": open("/proc/loadavg").read().split()[:3], "runs": [], "idle": []}
    try:
        t = time.monotonic()
        subprocess.run([sys.executable, os.path.join(REPO, "bench", "persist", "restore_state.py"), on.data,
                        "--no-retained", "--sessions", str(args.sessions)], check=True)
        log(f"broker.db with {args.sessions} sessions written in {time.monotonic() - t:.1f} s "
            f"({os.path.getsize(os.path.join(on.data, 'broker.db')) / 2**20:.0f} MiB)")
        took = on.start()
        log(f"on: started in {took:.1f} s, restored {on.restored}, RSS {on.rss_mib():.0f} MiB")
        off.start()
        out["idle"].append(idle_check(on, args.periods, "after the restore"))

        for rep in range(args.reps):
            for b in (on, off):
                log(f"rep {rep + 1}: load through {b.name} ({args.active} clients, {args.rate:.0f} msg/s, QoS {args.qos})")
                res, t0, t1 = run_load(args.qylbench, b, args)
                run = {"rep": rep + 1, "broker": b.name, "loadavg": open("/proc/loadavg").read().split()[:3],
                       "lat_p50_us": res.get("lat_p50_us"), "lat_p99_us": res.get("lat_p99_us"),
                       "lat_max_us": res.get("lat_max_us"), "msgs_per_s": res.get("msgs_per_s"),
                       "lost": res.get("lost"), "broker_cpu_us_per_msg": res.get("broker_cpu_us_per_msg")}
                if b is on:
                    saves = []
                    for ts, rec in on.saves_between(t0, t1):
                        took_s = rec["ms"] / 1000
                        saves.append({"sessions": rec["sessions"], "removed": rec["removed"],
                                      "rows_written": rec["rowsWritten"], "rows_deleted": rec["rowsDeleted"],
                                      "bytes": rec["bytes"], "ms": rec["ms"],
                                      "proc_write_bytes": on.written_between(ts - took_s - 0.05, ts + 0.05)})
                    run["saves"] = saves
                    run["write_bytes"] = on.written_between(t0, t1)
                    run["checkpoints"] = on.checkpoints_between(t0, t1)
                    # The clients' disconnects change their sessions once more: let that save pass
                    # before the other broker's run.
                    after = on.wait_save(t1, SAVE_PERIOD + 5)
                    run["disconnect_save"] = after[1] if after else None
                log(json.dumps(run))
                out["runs"].append(run)
        out["idle"].append(idle_check(on, args.periods, "after the clients left"))
        out["loadavg_end"] = open("/proc/loadavg").read().split()[:3]
    finally:
        on.stop()
        off.stop()
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    report(out)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


def report(out):
    print(f"\n{out['sessions']} sessions with 2 subscriptions, {out['active']} active, {out['rate']:.0f} msg/s "
          f"at QoS {out['qos']}; load average {' '.join(out['loadavg_start'])} at the start, "
          f"{' '.join(out['loadavg_end'])} at the end\n")
    print("| run | save | sessions written | removed | rows written | rows deleted | time on database thread | "
          "bytes (pages) | write_bytes around it |")
    print("|---|---|---|---|---|---|---|---|---|")
    for run in out["runs"]:
        if run["broker"] != "on":
            continue
        for k, s in enumerate(run["saves"]):
            print(f"| {run['rep']} | {k + 1} | {s['sessions']} | {s['removed']} | {s['rows_written']} | "
                  f"{s['rows_deleted']} | {s['ms']:.1f} ms | {s['bytes'] / 1024:.0f} KiB | "
                  f"{(s['proc_write_bytes'] or 0) / 1024:.0f} KiB |")
        print(f"| {run['rep']} | whole run | | | | | | | {(run['write_bytes'] or 0) / 2**20:.1f} MiB, "
              f"{run['checkpoints']} checkpoint(s) |")
    print("\n| run | broker | p50 | p99 | max | msg/s | lost | broker CPU µs/msg | load average |")
    print("|---|---|---|---|---|---|---|---|---|")
    for run in out["runs"]:
        print(f"| {run['rep']} | {run['broker']} | {run['lat_p50_us']} µs | {run['lat_p99_us']} µs | "
              f"{run['lat_max_us']} µs | {run['msgs_per_s']} | {run['lost']} | {run['broker_cpu_us_per_msg']} | "
              f"{' '.join(run['loadavg'])} |")
    for key in ("lat_p50_us", "lat_p99_us"):
        pairs = [(a[key], b[key]) for a, b in zip(out["runs"][0::2], out["runs"][1::2]) if a[key] and b[key]]
        if pairs:
            print(f"{key}: on ÷ off median {statistics.median(x / y for x, y in pairs):.2f}")
    print()
    for i in out["idle"]:
        print(f"idle {i['what']}: {i['saves']} saves logged in {i['seconds']} s, write_bytes +{i['write_bytes']}, "
              f"{i['checkpoints']} checkpoint(s)")


if __name__ == "__main__":
    main()
