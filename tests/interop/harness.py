#!/usr/bin/python3
"""Runs one interop client script against a fresh qylmqttbroker child process.

usage: harness.py BROKER_EXECUTABLE -- COMMAND [ARGS...]

The broker gets a temporary configuration file and data directory and listens for MQTT on a
free loopback port, for MQTT over TLS on another (with the self-signed certificate it makes at
start), and serves its dashboard (with MQTT over WebSocket) over HTTP and HTTPS on two more. The
command runs with MQTT_HOST, MQTT_PORT, MQTT_TLS_PORT, MQTT_WS_PORT, MQTT_WSS_PORT, MQTT_CAFILE
(that certificate), MQTT_USERNAME and MQTT_PASSWORD in its environment. Afterwards the broker is stopped with
SIGTERM and must exit with status 0. The broker's output is shown when anything fails.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

import qylusers

STARTUP_TIMEOUT = 10.0
CLIENT_TIMEOUT = 120.0
SHUTDOWN_TIMEOUT = 10.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mqtt_probe(port, username, password):
    """Connects as an MQTT 3.1.1 client, expects CONNACK 0, disconnects. None when that worked."""
    user, pw = username.encode(), password.encode()
    body = (b"\x00\x04MQTT\x04\xc2\x00\x0a" + b"\x00\x05probe" +
            len(user).to_bytes(2, "big") + user + len(pw).to_bytes(2, "big") + pw)
    with socket.create_connection(("127.0.0.1", port), timeout=2.0) as s:
        s.sendall(bytes([0x10, len(body)]) + body)
        ack = b""
        while len(ack) < 4:
            chunk = s.recv(4 - len(ack))
            if not chunk:
                return "the broker closed the probe connection without CONNACK"
            ack += chunk
        s.sendall(b"\xe0\x00")
    if ack != b"\x20\x02\x00\x00":
        return "the probe connection got %r instead of CONNACK 0" % ack
    return None


def wait_for_port(port, proc, timeout, username, password):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return "broker exited with status %d during start-up" % proc.returncode
        try:
            return mqtt_probe(port, username, password)
        except ConnectionRefusedError:
            time.sleep(0.05)
        except OSError as e:
            return "probing the broker: %s" % e
    return "broker did not listen on port %d within %.0f s" % (port, timeout)


def main():
    args = sys.argv[1:]
    if len(args) < 3 or args[1] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    exe, cmd = os.path.abspath(args[0]), args[2:]

    with tempfile.TemporaryDirectory(prefix="qyl-interop-") as tmp:
        port, tls_port, ws_port, wss_port = free_port(), free_port(), free_port(), free_port()
        config = os.path.join(tmp, "config.json")
        data = os.path.join(tmp, "data")
        with open(config, "w") as f:
            json.dump({"mqtt": {"tcp": "127.0.0.1:%d" % port, "tls": "127.0.0.1:%d" % tls_port},
                       "web": {"addr": "127.0.0.1:%d" % ws_port, "tlsAddr": "127.0.0.1:%d" % wss_port},
                       "logLevel": "debug"}, f)
        username = os.environ.get("MQTT_USERNAME", "interop")
        password = os.environ.get("MQTT_PASSWORD", "interop")
        # The clients' user, with every topic allowed.
        qylusers.write_users(data, [qylusers.user(username, password)])
        log_path = os.path.join(tmp, "broker.log")
        with open(log_path, "wb") as log:
            broker = subprocess.Popen(
                [exe, "-config", config, "-data", data, "-mqtt", "127.0.0.1:%d" % port],
                stdout=log, stderr=subprocess.STDOUT, cwd=tmp)
        env = dict(os.environ)
        env.update({"MQTT_HOST": "127.0.0.1", "MQTT_PORT": str(port), "MQTT_TLS_PORT": str(tls_port),
                    "MQTT_WS_PORT": str(ws_port), "MQTT_WSS_PORT": str(wss_port),
                    "MQTT_CAFILE": os.path.join(data, "cert.pem"),
                    "MQTT_USERNAME": username, "MQTT_PASSWORD": password})
        # Anonymous clients are refused by default, so every client (the probe too) logs in.
        failure = wait_for_port(port, broker, STARTUP_TIMEOUT, username, password)

        client_status = None
        if failure is None:
            try:
                client_status = subprocess.run(cmd, env=env, timeout=CLIENT_TIMEOUT).returncode
            except subprocess.TimeoutExpired:
                failure = "client command did not finish within %.0f s" % CLIENT_TIMEOUT
            if failure is None and client_status != 0:
                failure = "client command failed with status %d" % client_status

        if broker.poll() is None:
            broker.send_signal(signal.SIGTERM)
            try:
                broker.wait(SHUTDOWN_TIMEOUT)
            except subprocess.TimeoutExpired:
                broker.kill()
                broker.wait()
                failure = failure or "broker did not stop within %.0f s of SIGTERM" % SHUTDOWN_TIMEOUT
            if failure is None and broker.returncode != 0:
                failure = "broker exited with status %d after SIGTERM" % broker.returncode
        elif failure is None:
            failure = "broker exited on its own with status %d" % broker.returncode

        if failure:
            print("FAIL: " + failure, file=sys.stderr)
            with open(log_path, "rb") as f:
                tail = f.read()[-20000:].decode("utf-8", "replace")
            print("---- broker output (last 20000 bytes) ----\n" + tail, file=sys.stderr)
            return 1
    print("PASS: " + " ".join(os.path.basename(c) for c in cmd[:2]) + " " + " ".join(cmd[2:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
