#!/usr/bin/python3
"""Throughput of the dashboard's REST API, and its cost to MQTT traffic.

Starts build/qylmqttbroker (fresh data directory, free loopback ports) and prints:
  - requests per second of GET /api/stats and of GET /api/clients with 10 000 idle MQTT clients
    connected (keep-alive HTTP/1.1 clients in Python threads; the figure is bounded by them too);
  - the MQTT throughput of the pairs scenario of build/bench/load/qylbench (100 pairs, QoS 1)
    without API traffic and while a script polls /api/stats and /api/clients every 100 ms.

    python3 scripts/bench-web.py [--seconds 5] [--idle 10000]
"""

import argparse
import http.client
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "interop"))
import qylusers  # noqa: E402

EXE = os.path.join(REPO, "build", "qylmqttbroker")
GEN = os.path.join(REPO, "build", "bench", "load", "qylbench")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session(web, password):
    c = http.client.HTTPConnection("127.0.0.1", web, timeout=30)
    c.request("POST", "/api/auth/login", body=json.dumps({"login": "admin", "password": password}),
              headers={"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    return r.getheader("Set-Cookie").split(";")[0]


def rate(web, cookie, path, seconds, threads=4):
    counts = [0] * threads
    stop = time.monotonic() + seconds

    def worker(i):
        c = http.client.HTTPConnection("127.0.0.1", web, timeout=30)
        while time.monotonic() < stop:
            c.request("GET", path, headers={"Cookie": cookie})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                raise SystemExit("%s answered %d" % (path, r.status))
            counts[i] += 1

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(counts) / seconds


def pairs(port, pid, seconds):
    p = subprocess.run([GEN, "-addr", "127.0.0.1:%d" % port, "-pid", str(pid), "-scenario", "pairs", "-pairs", "100",
                        "-qos", "1", "-duration", str(seconds), "-warmup", "1", "-user", "bench", "-password", "bench"],
                       capture_output=True, text=True, timeout=seconds * 4 + 60)
    line = next((l for l in reversed(p.stdout.splitlines()) if l.startswith("{")), None)
    if not line:
        raise SystemExit("qylbench failed: " + p.stderr[-300:])
    return json.loads(line)["msgs_per_s"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--idle", type=int, default=10000)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with tempfile.TemporaryDirectory(prefix="qyl-bench-web-") as tmp:
        port, web = free_port(), free_port()
        with open(os.path.join(tmp, "config.json"), "w") as f:
            json.dump({"mqtt": {"tcp": "127.0.0.1:%d" % port, "tls": ""}, "web": {"addr": "127.0.0.1:%d" % web},
                       "persistence": False, "logLevel": "warn", "auth": {"password": "bench-admin"}}, f)
        qylusers.write_users(os.path.join(tmp, "data"), [qylusers.user("bench", "bench")])
        log = open(os.path.join(tmp, "broker.log"), "wb")
        proc = subprocess.Popen([EXE, "-config", "config.json"], cwd=tmp, stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", web), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise SystemExit("the broker did not start")
                    time.sleep(0.05)
            cookie = session(web, "bench-admin")
            print("GET /api/stats: %.0f requests/s" % rate(web, cookie, "/api/stats", args.seconds))

            base = pairs(port, proc.pid, args.seconds)
            stop = threading.Event()

            def poll():
                c = http.client.HTTPConnection("127.0.0.1", web, timeout=30)
                while not stop.is_set():
                    for path in ("/api/stats", "/api/clients"):
                        c.request("GET", path, headers={"Cookie": cookie})
                        c.getresponse().read()
                    stop.wait(0.1)

            poller = threading.Thread(target=poll)
            poller.start()
            polled = pairs(port, proc.pid, args.seconds)
            stop.set()
            poller.join()
            print("pairs, 100 pairs, QoS 1: %.0f msg/s alone, %.0f msg/s polled every 100 ms (%.3fx)"
                  % (base, polled, polled / base))

            idle = subprocess.Popen([GEN, "-addr", "127.0.0.1:%d" % port, "-scenario", "idle", "-conns", str(args.idle),
                                     "-duration", str(args.seconds * 4 + 30), "-user", "bench", "-password", "bench",
                                     "-sources", "4"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            c = http.client.HTTPConnection("127.0.0.1", web, timeout=30)
            deadline = time.monotonic() + 120
            while True:
                c.request("GET", "/api/stats", headers={"Cookie": cookie})
                n = json.loads(c.getresponse().read())["clientsConnected"]
                if n >= args.idle or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            print("%d clients connected" % n)
            print("GET /api/clients (%d listed, first page of at most 10000): %.0f requests/s"
                  % (n, rate(web, cookie, "/api/clients", args.seconds, threads=2)))
            print("GET /api/clients?limit=100: %.0f requests/s" % rate(web, cookie, "/api/clients?limit=100", args.seconds))
            idle.send_signal(signal.SIGINT)
            try:
                idle.wait(30)
            except subprocess.TimeoutExpired:
                idle.kill()
                idle.wait()
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(30)


if __name__ == "__main__":
    main()
