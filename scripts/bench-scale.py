#!/usr/bin/env python3
"""Scale-up benchmark of qylmqttbroker: the broker limited to 1, 2, 4, ... cores (taskset) with
its thread counts set in config.json, against the load generator (build/bench/load/qylbench)
pinned to other cores. Every configuration runs once per round, in an order rotated each round,
so slow phases of a shared machine fall on all of them; the table gives the median of the rounds
and, per configuration, the median of its per-round ratios to the reference configuration.
See docs/benchmarks.md.

    python3 scripts/bench-scale.py                       # 1, 2, 4, 8 cores, threads = cores
    python3 scripts/bench-scale.py --configs 2:2,2:8,2:15 --ref 2:2   # too many threads on 2 cores

A configuration is CORES:NETWORK[:HASHING]: the broker runs on CPUs 0..CORES-1 with NETWORK
network threads (HASHING hashing threads; default automatic).
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "interop"))
from benchutil import stop_process  # noqa: E402
import qylusers  # noqa: E402

SCENARIOS = {
    "fanin-q0": ["-scenario", "fanin", "-pubs", "8", "-qos", "0"],
    "fanout-q0": ["-scenario", "fanout", "-subs", "100", "-qos", "0"],
    "pairs-q1": ["-scenario", "pairs", "-pairs", "100", "-qos", "1"],
}


def parse_config(text):
    parts = [int(p) for p in text.split(":")]
    cores, net = parts[0], parts[1]
    return {"name": text, "cores": cores, "network": net, "hashing": parts[2] if len(parts) > 2 else 0}


def start_broker(binary, cfg, workdir):
    d = tempfile.mkdtemp(prefix="scale-", dir=workdir)
    data = os.path.join(d, "data")
    qylusers.write_users(data, [qylusers.user("bench", "bench")])
    threads = {"network": cfg["network"]}
    if cfg["hashing"]:
        threads["hashing"] = cfg["hashing"]
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump({"dataDir": data, "mqtt": {"tcp": "127.0.0.1:0", "tls": ""}, "web": {"addr": "", "tlsAddr": ""},
                   "persistence": False, "threads": threads}, f)
    log = os.path.join(d, "broker.log")
    cpus = f"0-{cfg['cores'] - 1}"
    with open(log, "wb") as lf:
        proc = subprocess.Popen(["taskset", "-c", cpus, binary, "-config", os.path.join(d, "config.json")],
                                stdout=lf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=d)
    deadline = time.time() + 15
    while time.time() < deadline:
        text = open(log, errors="replace").read()
        m = re.search(r'msg="mqtt listener started" kind=tcp addr=127\.0\.0\.1:(\d+)', text)
        t = re.search(r"msg=threads cpus=(\d+) network=(\d+) hashing=(\d+)", text)
        if m and t:
            return proc, int(m.group(1)), t.groups()
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    stop_process(proc, 5)
    raise RuntimeError("broker did not start: " + open(log, errors="replace").read()[-500:])


def run(gen, gen_cpus, port, pid, flags, args):
    cmd = ["taskset", "-c", gen_cpus, gen, "-addr", f"127.0.0.1:{port}", "-pid", str(pid),
           "-duration", str(args.duration), "-threads", str(args.gen_threads)] + flags
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    line = next((l for l in reversed(p.stdout.splitlines()) if l.startswith("{")), None)
    if not line:
        return {"error": p.stderr.strip()[-300:]}
    return json.loads(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default="build")
    ap.add_argument("--configs", default="1:1,2:2,4:4,8:8", help="CORES:NETWORK[:HASHING],... (default 1:1,2:2,4:4,8:8)")
    ap.add_argument("--ref", default="2:2", help="configuration the ratios are taken against (default 2:2)")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=float, default=3)
    ap.add_argument("--gen-threads", type=int, default=2, choices=(1, 2))
    ap.add_argument("--gen-cpus", default="", help="CPUs of the generator (default: the two after the broker's largest set)")
    ap.add_argument("--json", default="", help="also write every result to this file")
    args = ap.parse_args()

    build = os.path.join(REPO, args.build_dir) if not os.path.isabs(args.build_dir) else args.build_dir
    binary, gen = os.path.join(build, "qylmqttbroker"), os.path.join(build, "bench", "load", "qylbench")
    configs = [parse_config(c) for c in args.configs.split(",")]
    top = max(c["cores"] for c in configs)
    gen_cpus = args.gen_cpus or f"{top}-{top + 2 * args.gen_threads - 1}"
    scenarios = args.scenarios.split(",")
    results = []  # (round, config, scenario, result)
    with tempfile.TemporaryDirectory(prefix="qyl-scale-") as work:
        for rnd in range(args.rounds):
            order = configs[rnd % len(configs):] + configs[:rnd % len(configs)]
            for sc in scenarios:
                for cfg in order:
                    proc, port, chosen = start_broker(binary, cfg, work)
                    try:
                        res = run(gen, gen_cpus, port, proc.pid, SCENARIOS[sc], args)
                    finally:
                        stop_process(proc, 10)
                    res["threads"] = chosen
                    results.append((rnd, cfg["name"], sc, res))
                    print(f"round {rnd + 1} {sc:10s} {cfg['name']:8s} threads={chosen} msg/s={res.get('msgs_per_s')} "
                          f"cpu={res.get('broker_cores')} lost={res.get('lost')} {res.get('error', '')}", file=sys.stderr)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"round": r, "config": c, "scenario": s, "result": res} for r, c, s, res in results], f, indent=1)
    summarize(results, configs, scenarios, args.ref)


def figure(res, key):
    v = res.get(key)
    return float(v) if isinstance(v, (int, float)) else None


def summarize(results, configs, scenarios, ref):
    keys = ("msgs_per_s", "broker_cpu_us_per_msg", "broker_cores")
    print(f"| scenario | cores:threads | msg/s (median) | ratio to {ref} (median of rounds) | broker CPU % | CPU µs/msg |")
    print("|---|---|---|---|---|---|")
    for sc in scenarios:
        for cfg in configs:
            mine = {r: res for r, c, s, res in results if c == cfg["name"] and s == sc}
            base = {r: res for r, c, s, res in results if c == ref and s == sc}
            tput = [figure(res, keys[0]) for res in mine.values() if figure(res, keys[0])]
            ratios = [figure(mine[r], keys[0]) / figure(base[r], keys[0]) for r in mine
                      if r in base and figure(mine[r], keys[0]) and figure(base[r], keys[0])]
            cpu = [100 * figure(res, keys[2]) for res in mine.values() if figure(res, keys[2]) is not None]
            per = [figure(res, keys[1]) for res in mine.values() if figure(res, keys[1]) is not None]
            med = lambda xs, d=0: f"{statistics.median(xs):,.{d}f}" if xs else "-"
            print(f"| {sc} | {cfg['name']} | {med(tput)} | {med(ratios, 2)} | {med(cpu)} | {med(per, 2)} |")


if __name__ == "__main__":
    main()
