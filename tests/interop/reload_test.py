#!/usr/bin/python3
"""Reloading config.json on SIGHUP, and the warnings about what the file holds that is ignored,
with the real executable and paho-mqtt.

usage: reload_test.py BROKER_EXECUTABLE [SCENARIO...]
SCENARIO is level, broken, tls or warnings (all of them by default), each on a broker of its own.
Exits 0 when every scenario run passed, 1 naming each one that failed (with the broker's output).
"""

import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import uuid

import paho.mqtt.client as mqtt

import qylbroker
import qylusers
from qylbroker import Failure, wait_until

EXE = None


def broker(tmp, config):
    """A broker that lets anonymous clients in (users.json written before the start)."""
    b = qylbroker.Broker(EXE, tmp, config=config)
    qylusers.write_users(b.data, [], broker={"allowAnonymous": True})
    return b


def reload(b):
    """SIGHUP, then the log written after it once the reload has been logged (either outcome)."""
    offset = len(b.log())
    b.proc.send_signal(signal.SIGHUP)

    def done():
        still_running(b)
        text = b.log()[offset:]
        return text if ("configuration reloaded" in text or "configuration not reloaded" in text) else None

    return wait_until(done, "the reload to be logged")


def edit(b, **changes):
    cfg = json.load(open(b.config_path))
    cfg.update(changes)
    b.write_config(cfg)


def roundtrip(port, tls_ctx=None):
    """Subscribes and publishes to itself: the broker serves MQTT."""
    got = []
    c = mqtt.Client(client_id="rt-" + uuid.uuid4().hex[:8], protocol=mqtt.MQTTv311)
    if tls_ctx:
        c.tls_set_context(tls_ctx)
    c.on_message = lambda _c, _u, m: got.append(m.payload)
    c.connect("127.0.0.1", port, 30)
    c.loop_start()
    try:
        c.subscribe("reload/rt", 1)
        wait_until(lambda: c.is_connected(), "the connection")
        info = c.publish("reload/rt", b"hello", qos=1)
        info.wait_for_publish(30)
        wait_until(lambda: got, "the message back")
    finally:
        c.disconnect()
        c.loop_stop()


def refused_connect(port):
    """An anonymous MQTT 3.1.1 CONNECT where anonymous clients are refused: the broker logs the
    refusal at debug only."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00")
        connack = s.recv(4)
        if len(connack) != 4 or connack[0] != 0x20 or connack[3] == 0:
            raise Failure("expected a refusing CONNACK, got %r" % connack)


def still_running(b):
    if b.proc.poll() is not None:
        raise Failure("the broker ended with status %s" % b.proc.returncode)


def scenario_level(tmp):
    with qylbroker.Broker(EXE, tmp, config={"logLevel": "info"}) as b:
        refused_connect(b.mqtt)
        if "level=DEBUG" in b.log():
            raise Failure("a debug line at level info")
        edit(b, logLevel="debug")
        after = reload(b)
        if not re.search(r'msg="configuration reloaded".*applied=logLevel', after):
            raise Failure("no reload line naming logLevel:\n" + after)
        offset = len(b.log())
        refused_connect(b.mqtt)
        wait_until(lambda: 'level=DEBUG msg="connect rejected"' in b.log()[offset:], "a debug line after the reload")
        still_running(b)
        if b.stop() != 0:
            raise Failure("exit status %s after SIGTERM" % b.proc.returncode)


def scenario_broken(tmp):
    with broker(tmp, {"logLevel": "info"}) as b:
        good = open(b.config_path).read()
        for broken in ('{"logLevel": "debug", ', '{"logLevel": "debug", "mqtt": {"tcp": 5}}',
                       '{"logLevel": "debug", "mqttAuth": {"backend": "nosuch"}}'):
            with open(b.config_path, "w") as f:
                f.write(broken)
            after = reload(b)
            if 'msg="configuration not reloaded"' not in after or "err=" not in after:
                raise Failure("no line saying why for %r:\n%s" % (broken, after))
            still_running(b)
            roundtrip(b.mqtt)
        # Nothing of the bad files was applied: still no debug line.
        if "level=DEBUG" in b.log():
            raise Failure("a bad file changed the log level")
        with open(b.config_path, "w") as f:
            f.write(good)
        for _ in range(3):
            reload(b)
        still_running(b)
        if b.stop() != 0:
            raise Failure("exit status %s after SIGTERM" % b.proc.returncode)


def make_cert(directory, serial):
    cert, key = os.path.join(directory, "c%x.pem" % serial), os.path.join(directory, "k%x.pem" % serial)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-set_serial", str(serial)],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def peer_serial(port, cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            return int(s.getpeercert()["serialNumber"], 16)


def scenario_tls(tmp):
    certs = os.path.join(tmp, "certs")
    os.makedirs(certs)
    cert_a, key_a = make_cert(certs, 0xA1)
    cert_b, key_b = make_cert(certs, 0xB2)
    live_cert, live_key = os.path.join(certs, "live-cert.pem"), os.path.join(certs, "live-key.pem")
    for src, dst in ((cert_a, live_cert), (key_a, live_key)):
        with open(src, "rb") as f, open(dst, "wb") as g:
            g.write(f.read())
    cfg = {"tls": {"cert": live_cert, "key": live_key, "selfSigned": False}}
    with broker(tmp, cfg) as b:
        if peer_serial(b.tls, cert_a) != 0xA1:
            raise Failure("the first certificate is not served")
        # A connection opened on the old certificate stays up across the reload.
        got = []
        old = mqtt.Client(client_id="old-" + uuid.uuid4().hex[:8], protocol=mqtt.MQTTv311)
        old.tls_set_context(ssl.create_default_context(cafile=cert_a))
        old.on_message = lambda _c, _u, m: got.append(m.payload)
        old.connect("127.0.0.1", b.tls, 30)
        old.loop_start()
        try:
            wait_until(lambda: old.is_connected(), "the TLS connection")
            old.subscribe("reload/tls", 1)
            for src, dst in ((cert_b, live_cert), (key_b, live_key)):
                with open(src, "rb") as f, open(dst, "wb") as g:
                    g.write(f.read())
            after = reload(b)
            if not re.search(r'msg="configuration reloaded".*tls certificate', after):
                raise Failure("no reload line naming the certificate:\n" + after)
            if peer_serial(b.tls, cert_b) != 0xB2:
                raise Failure("the next TLS connection does not get the new certificate")
            old.publish("reload/tls", b"still", qos=1).wait_for_publish(30)
            wait_until(lambda: got == [b"still"], "the message on the connection opened before the reload")
            if not old.is_connected():
                raise Failure("the connection opened before the reload was closed")
        finally:
            old.disconnect()
            old.loop_stop()
        roundtrip(b.tls, ssl.create_default_context(cafile=cert_b))


def scenario_warnings(tmp):
    cfg = {"mqtt": {"tpc": ":1"}, "logLevel": "verbose"}
    with broker(tmp, cfg) as b:
        log = b.log()
        for want in (r'level=WARN msg="unknown key \"mqtt.tpc\" in the configuration is ignored"',
                     r'level=WARN msg="logLevel \"verbose\" is not one of debug, info, warn, error: using info"'):
            if want not in log:
                raise Failure("missing warning %s:\n%s" % (want, log))
        roundtrip(b.mqtt)


SCENARIOS = [("level", scenario_level), ("broken", scenario_broken), ("tls", scenario_tls),
             ("warnings", scenario_warnings)]


def main():
    global EXE
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    EXE = sys.argv[1]

    def run(fn):
        with tempfile.TemporaryDirectory() as tmp:
            fn(tmp)

    return qylbroker.run_scenarios([(name, lambda fn=fn: run(fn)) for name, fn in SCENARIOS], sys.argv[2:],
                                   "reload_test")


if __name__ == "__main__":
    sys.exit(main())
