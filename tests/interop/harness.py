#!/usr/bin/python3
"""Runs one interop client script against a fresh qylmqttbroker child process.

usage: harness.py BROKER_EXECUTABLE -- COMMAND [ARGS...]

The broker (started by qylbroker on a temporary directory) listens for MQTT, MQTT over TLS (with
the self-signed certificate it makes at start) and its dashboard (with MQTT over WebSocket) over
HTTP and HTTPS, each on a port it binds itself and reports in its log. The command runs with
MQTT_HOST, MQTT_PORT, MQTT_TLS_PORT, MQTT_WS_PORT, MQTT_WSS_PORT, MQTT_CAFILE (that certificate),
MQTT_USERNAME and MQTT_PASSWORD in its environment. Afterwards the broker is stopped with SIGTERM
and must exit with status 0. The broker's output is shown when anything fails.
"""

import os
import subprocess
import sys
import tempfile

import qylbroker
import qylusers

# A bound on a hung client, not a speed check.
CLIENT_TIMEOUT = 150.0


def main():
    args = sys.argv[1:]
    if len(args) < 3 or args[1] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    exe, cmd = args[0], args[2:]
    username = os.environ.get("MQTT_USERNAME", "interop")
    password = os.environ.get("MQTT_PASSWORD", "interop")
    with tempfile.TemporaryDirectory(prefix="qyl-interop-") as tmp:
        # The clients' user, with every topic allowed; anonymous clients are refused by default.
        broker = qylbroker.Broker(exe, tmp, config={"web": {"tlsAddr": "127.0.0.1:0"}},
                                  users=[qylusers.user(username, password)])
        try:
            with broker as b:
                env = dict(os.environ)
                env.update({"MQTT_HOST": b.host, "MQTT_PORT": str(b.mqtt), "MQTT_TLS_PORT": str(b.tls),
                            "MQTT_WS_PORT": str(b.web), "MQTT_WSS_PORT": str(b.https),
                            "MQTT_CAFILE": os.path.join(b.data, "cert.pem"),
                            "MQTT_USERNAME": username, "MQTT_PASSWORD": password})
                try:
                    status = subprocess.run(cmd, env=env, timeout=CLIENT_TIMEOUT).returncode
                except subprocess.TimeoutExpired:
                    raise qylbroker.Failure("client command did not finish within %.0f s" % CLIENT_TIMEOUT)
                if status != 0:
                    raise qylbroker.Failure("client command failed with status %d" % status)
                if b.proc.poll() is not None:
                    raise qylbroker.Failure("broker exited on its own with status %d" % b.proc.returncode)
        except qylbroker.Failure as e:
            print("FAIL: %s" % e, file=sys.stderr)
            return 1
    print("PASS: " + " ".join(os.path.basename(c) for c in cmd[:2]) + " " + " ".join(cmd[2:]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
