#!/usr/bin/python3
"""MQTT over TLS with real clients: mosquitto_sub/mosquitto_pub with --cafile, and paho-mqtt with
tls_set, checking the broker's self-signed certificate for the address 127.0.0.1.

usage: tls_test.py 4|5 [SCENARIO...]    (MQTT 3.1.1 or 5.0; MQTT_TLS_PORT and MQTT_CAFILE come from
the harness; SCENARIO is mosquitto, paho or vanishing, all of them by default)
Exits 0 when every scenario run passed, 1 naming each one that failed.
"""

import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid

import paho.mqtt.client as mqtt

import qylbroker
from qylbroker import Failure

HOST = "127.0.0.1"
PORT = os.environ["MQTT_TLS_PORT"]
CAFILE = os.environ["MQTT_CAFILE"]
USERNAME = os.environ.get("MQTT_USERNAME", "")
PASSWORD = os.environ.get("MQTT_PASSWORD", "")
WAIT = qylbroker.WAIT


def mosquitto_args(version, client_id):
    return ["-h", HOST, "-p", PORT, "--cafile", CAFILE, "-V", "mqttv5" if version == 5 else "mqttv311",
            "-i", client_id, "-u", USERNAME, "-P", PASSWORD]


def scenario_mosquitto(version, prefix):
    topic = prefix + "/mosq"
    # Line-buffered with debug lines, so that the SUBACK is seen before anything is published.
    sub = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub"] + mosquitto_args(version, prefix + "-sub") +
                           ["-t", topic, "-q", "1", "-C", "2", "-W", "30", "-d", "-F", "MSG|%p"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    try:
        for line in sub.stdout:
            lines.append(line.rstrip("\n"))
            if "received SUBACK" in line:
                break
        else:
            raise Failure("mosquitto_sub over TLS ended before its SUBACK: %r" % lines)
        for qos, text in ((0, "zero"), (1, "one")):
            r = subprocess.run(["mosquitto_pub"] + mosquitto_args(version, prefix + "-pub") +
                               ["-t", topic, "-q", str(qos), "-m", text], capture_output=True, text=True,
                               timeout=WAIT)
            if r.returncode != 0:
                raise Failure("mosquitto_pub over TLS failed: %s" % r.stderr.strip())
        out, _ = sub.communicate(timeout=60)
    finally:
        if sub.poll() is None:
            sub.kill()
            sub.wait()
    lines += out.splitlines()
    got = [l[4:] for l in lines if l.startswith("MSG|")]
    if got != ["zero", "one"]:
        raise Failure("mosquitto_sub over TLS got %r" % lines)


def paho_client(version, client_id):
    if version == 5:
        c = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
    else:
        c = mqtt.Client(client_id=client_id, clean_session=True, protocol=mqtt.MQTTv311)
    c.username_pw_set(USERNAME, PASSWORD)
    c.tls_set(ca_certs=CAFILE, cert_reqs=ssl.CERT_REQUIRED)
    return c


def scenario_paho(version, prefix):
    topic = prefix + "/paho"
    got, subscribed, connected = [], threading.Event(), threading.Event()
    sub = paho_client(version, prefix + "-psub")
    sub.on_connect = lambda c, u, f, rc, p=None: connected.set()
    sub.on_subscribe = lambda c, u, mid, granted, p=None: subscribed.set()
    sub.on_message = lambda c, u, m: got.append((m.payload, m.qos))
    sub.connect(HOST, int(PORT), 30)
    sub.loop_start()
    try:
        if not connected.wait(WAIT):
            raise Failure("paho subscriber did not connect over TLS")
        sub.subscribe(topic, 2)
        if not subscribed.wait(WAIT):
            raise Failure("paho subscription over TLS not acknowledged")
        pub = paho_client(version, prefix + "-ppub")
        pub.connect(HOST, int(PORT), 30)
        pub.loop_start()
        payload = bytes(range(256)) * 400  # larger than one TLS record
        for qos in (0, 1, 2):
            pub.publish(topic, payload, qos).wait_for_publish(WAIT)
        deadline = time.monotonic() + WAIT
        while len(got) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        pub.loop_stop()
        pub.disconnect()
        if sorted(q for _, q in got) != [0, 1, 2] or any(p != payload for p, _ in got):
            raise Failure("paho over TLS got %d messages with QoS %r" % (len(got), [q for _, q in got]))
    finally:
        sub.loop_stop()
        sub.disconnect()


def raw_connect(sock, client_id):
    """MQTT 3.1.1 CONNECT with the test's user; waits for the CONNACK."""
    user, pw = USERNAME.encode(), PASSWORD.encode()
    body = (b"\x00\x04MQTT\x04\xc2\x00\x3c" + len(client_id).to_bytes(2, "big") + client_id +
            len(user).to_bytes(2, "big") + user + len(pw).to_bytes(2, "big") + pw)
    sock.sendall(bytes([0x10, len(body)]) + body)
    if sock.recv(4)[:1] != b"\x20":
        raise Failure("no CONNACK for %r" % client_id)


def scenario_vanishing_subscriber(prefix):
    """A TLS subscriber that resets its connection while the broker writes to it ends only itself."""
    ctx = ssl.create_default_context(cafile=CAFILE)
    topic = (prefix + "/flood").encode()
    payload = b"x" * 10000
    n = 2 + len(topic) + len(payload)
    publish = b"\x30" + bytes([0x80 | (n & 0x7F), n >> 7]) + len(topic).to_bytes(2, "big") + topic + payload
    for rnd in range(5):
        sub = ctx.wrap_socket(socket.create_connection((HOST, int(PORT))), server_hostname=HOST)
        raw_connect(sub, b"vanish-sub-%d" % rnd)
        sub.sendall(b"\x82" + bytes([5 + len(topic)]) + b"\x00\x01" + len(topic).to_bytes(2, "big") + topic + b"\x00")
        sub.recv(5)
        pub = socket.create_connection((HOST, int(os.environ["MQTT_PORT"])))
        raw_connect(pub, b"vanish-pub-%d" % rnd)
        for _ in range(100):
            pub.sendall(publish)
        sub.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sub.close()  # a reset, with the broker's writes still under way
        for _ in range(100):
            pub.sendall(publish)
        pub.close()


def main():
    version = int(sys.argv[1])
    prefix = "tls-%d-%s" % (version, uuid.uuid4().hex[:8])
    scenarios = [("mosquitto", lambda: scenario_mosquitto(version, prefix)),
                 ("paho", lambda: scenario_paho(version, prefix)),
                 ("vanishing", lambda: scenario_vanishing_subscriber(prefix))]
    return qylbroker.run_scenarios(scenarios, sys.argv[2:], "MQTT %s over TLS" % ("5.0" if version == 5 else "3.1.1"))


if __name__ == "__main__":
    sys.exit(main())
