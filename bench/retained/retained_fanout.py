#!/usr/bin/env python3
"""Time for a new subscriber to receive N retained messages.

Starts the broker binary given on a free loopback port, stores N retained messages on distinct
topics with a raw MQTT 3.1.1 client (QoS 0, one batch; a user name
because anonymous clients are refused by default), then times `mosquitto_sub -C N` from its
start until it has received all N, at QoS 0 and at QoS 1.

    python3 bench/retained/retained_fanout.py build/qylmqttbroker [N]
"""
import json, os, shutil, socket, subprocess, sys, tempfile, time


def string(b):
    return len(b).to_bytes(2, "big") + b


def packet(kind, body):
    n, enc = len(body), b""
    while True:
        d, n = n % 128, n // 128
        enc += bytes([d | (0x80 if n else 0)])
        if not n:
            break
    return bytes([kind]) + enc + body


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    for _ in range(200):
        if proc.poll() is not None:
            sys.exit("broker exited")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("broker not ready")


def seed(port, n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(packet(0x10, string(b"MQTT") + bytes([4, 0xC2]) + (60).to_bytes(2, "big") + string(b"seeder")
                    + string(b"bench") + string(b"bench")))
    assert s.recv(4)[0] == 0x20
    buf = b"".join(packet(0x31, string(f"r/{i // 1000}/{i}".encode()) + b"x" * 32) for i in range(n))
    s.sendall(buf)
    # A PINGRESP after the batch: everything before it has been handled.
    s.sendall(bytes([0xC0, 0]))
    got = b""
    while b"\xd0\x00" not in got:
        got += s.recv(65536)
    s.sendall(bytes([0xE0, 0]))
    s.close()


def main():
    binary = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    d = tempfile.mkdtemp(prefix="retained-bench-")
    port = free_port()
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump({"mqtt": {"tcp": f"127.0.0.1:{port}", "tls": ""}, "web": {"addr": "", "tlsAddr": ""},
                   "persistence": False, "dataDir": os.path.join(d, "data")}, f)
    proc = subprocess.Popen([binary, "-config", os.path.join(d, "config.json")], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, cwd=d)
    try:
        wait_port(port, proc)
        seed(port, n)
        for qos in (0, 1):
            t0 = time.monotonic()
            r = subprocess.run(["mosquitto_sub", "-p", str(port), "-h", "127.0.0.1", "-t", "r/#", "-q", str(qos),
                                "-u", "bench", "-P", "bench",
                                "-C", str(n), "-W", "120"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            dt = time.monotonic() - t0
            got = r.stdout.count(b"\n")
            print(f"{os.path.basename(binary)} QoS {qos}: {got}/{n} retained messages in {dt:.2f} s"
                  + (f" ({got / dt:,.0f}/s)" if got == n else f"  INCOMPLETE rc={r.returncode}"))
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
