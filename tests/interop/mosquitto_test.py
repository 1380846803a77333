#!/usr/bin/python3
"""Interop scenarios with the mosquitto command-line clients (Debian's mosquitto-clients).

usage: mosquitto_test.py 4|5 [SCENARIO...]    (MQTT 3.1.1 or 5.0; the broker address comes from the
environment; SCENARIO is qos, retained, will, session or shared, all of them by default)
Exits 0 when every scenario run passed, 1 naming each one that failed.
"""

import os
import signal
import subprocess
import sys
import threading
import time
import uuid

import qylbroker
from qylbroker import Failure, wait_until

HOST = os.environ.get("MQTT_HOST", "127.0.0.1")
PORT = os.environ.get("MQTT_PORT", "1883")
USERNAME = os.environ.get("MQTT_USERNAME", "")
PASSWORD = os.environ.get("MQTT_PASSWORD", "")
WAIT = qylbroker.WAIT
MARK = "MSG|"


def common_args(version, client_id):
    args = ["-h", HOST, "-p", PORT, "-V", "mqttv5" if version == 5 else "mqttv311", "-i", client_id]
    if USERNAME:
        args += ["-u", USERNAME, "-P", PASSWORD]
    return args



def pub(version, client_id, topic, payload, qos=0, retain=False, lines=None, will=None):
    args = ["mosquitto_pub"] + common_args(version, client_id) + ["-t", topic, "-q", str(qos)]
    if retain:
        args.append("-r")
    if will:
        args += ["--will-topic", will[0], "--will-payload", will[1], "--will-qos", str(will[2])]
    if lines is not None:
        args.append("-l")
    elif payload == "":
        args.append("-n")
    else:
        args += ["-m", payload]
    try:
        r = subprocess.run(args, input=("\n".join(lines) + "\n") if lines is not None else None,
                           capture_output=True, text=True, timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("mosquitto_pub to %s did not finish" % topic)
    if r.returncode != 0:
        raise Failure("mosquitto_pub to %s failed (%d): %s" % (topic, r.returncode, r.stderr.strip()))


class Sub:
    """A running mosquitto_sub whose output is collected line by line."""

    def __init__(self, version, client_id, topic, qos, extra=()):
        self.client_id = client_id
        # Line-buffered, or the debug lines would sit in a pipe buffer.
        args = (["stdbuf", "-oL", "mosquitto_sub"] + common_args(version, client_id) +
                ["-t", topic, "-q", str(qos), "-d", "-F", MARK + "%t|%q|%r|%p"] + list(extra))
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def _has(self, needle):
        with self.lock:
            return any(needle in l for l in self.lines)

    def wait_subscribed(self):
        wait_until(lambda: self._has("received SUBACK"), "SUBACK for " + self.client_id)

    def messages(self):
        """(topic, qos, retain, payload) of every message so far."""
        with self.lock:
            out = []
            for l in self.lines:
                if l.startswith(MARK):
                    t, q, r, p = l[len(MARK):].split("|", 3)
                    out.append((t, int(q), r == "1", p))
            return out

    def expect(self, count, what, timeout=WAIT):
        try:
            wait_until(lambda: len(self.messages()) >= count, what, timeout)
        except Failure:
            raise Failure("%s: expected %d message(s) for %s, got %d" % (self.client_id, count, what,
                                                                         len(self.messages())))
        return self.messages()

    def kill(self):
        """Loses the connection without a DISCONNECT."""
        self.proc.kill()
        self.proc.wait(WAIT)

    def stop(self):
        """Ends normally (mosquitto_sub disconnects on SIGINT)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failure("mosquitto_sub %s did not stop" % self.client_id)

    def wait_exit(self):
        try:
            return self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failure("mosquitto_sub %s did not exit" % self.client_id)

    def output(self):
        with self.lock:
            return "\n".join(self.lines[-20:])


def ident(prefix, name):
    return prefix.replace("/", "-") + "-" + name


def scenario_qos(v, prefix):
    sub = Sub(v, ident(prefix, "qsub"), prefix + "/qos/#", 2)
    try:
        sub.wait_subscribed()
        for q in (0, 1, 2):
            pub(v, ident(prefix, "qpub%d" % q), "%s/qos/%d" % (prefix, q), "m%d" % q, q)
            t, qos, _, payload = sub.expect(q + 1, "QoS %d" % q)[q]
            if qos != q or payload != "m%d" % q:
                raise Failure("QoS %d message arrived as QoS %d with payload %r" % (q, qos, payload))
    finally:
        sub.stop()


def scenario_retained(v, prefix):
    pub(v, ident(prefix, "rpub"), prefix + "/ret", "kept", 1, retain=True)
    sub = Sub(v, ident(prefix, "rsub"), prefix + "/ret", 1, ["-C", "1", "-W", "30"])
    msgs = sub.expect(1, "the retained message")
    sub.wait_exit()
    _, _, retain, payload = msgs[0]
    if payload != "kept" or not retain:
        raise Failure("retained message arrived as %r retain=%s" % (payload, retain))
    pub(v, ident(prefix, "rclear"), prefix + "/ret", "", 1, retain=True)
    late = Sub(v, ident(prefix, "rlate"), prefix + "/ret", 1)
    try:
        late.wait_subscribed()
        time.sleep(1.0)  # a quiet period: nothing may arrive
        if late.messages():
            raise Failure("a cleared retained message was delivered")
    finally:
        late.stop()


def scenario_will(v, prefix):
    watcher = Sub(v, ident(prefix, "wwatch"), prefix + "/will/#", 1)
    try:
        watcher.wait_subscribed()
        dropped = Sub(v, ident(prefix, "wdrop"), prefix + "/nothing", 0,
                      ["--will-topic", prefix + "/will/dropped", "--will-payload", "gone", "--will-qos", "1"])
        dropped.wait_subscribed()
        pub(v, ident(prefix, "wpolite"), prefix + "/other", "x", 0, will=(prefix + "/will/polite", "gone", 1))
        dropped.kill()
        t, _, _, payload = watcher.expect(1, "the will of a dropped connection")[0]
        if t != prefix + "/will/dropped" or payload != "gone":
            raise Failure("wrong will: %s %r" % (t, payload))
        time.sleep(1.0)  # a quiet period: no will after a normal DISCONNECT
        if len(watcher.messages()) != 1:
            raise Failure("a will was published after a normal DISCONNECT: %r" % watcher.messages())
    finally:
        watcher.stop()


def scenario_session(v, prefix):
    cid = ident(prefix, "persist")
    persist = ["-c"] + (["-x", "300"] if v == 5 else [])
    first = Sub(v, cid, prefix + "/sess", 1, persist + ["-E"])
    if first.wait_exit() != 0:
        raise Failure("persistent subscriber failed: " + first.output())
    pub(v, ident(prefix, "spub"), prefix + "/sess", None, 1, lines=["q0", "q1", "q2"])
    back = Sub(v, cid, prefix + "/sess", 1, persist + ["-C", "3", "-W", "30"])
    got = [m[3] for m in back.expect(3, "messages queued while offline")]
    back.wait_exit()
    if got != ["q0", "q1", "q2"]:
        raise Failure("queued messages arrived as %r" % got)
    # A clean connection ends the session.
    Sub(v, cid, prefix + "/sess", 1, ["-E"]).wait_exit()


def scenario_shared(v, prefix):
    members = [Sub(v, ident(prefix, "share%d" % i), "$share/grp/" + prefix + "/shared", 1) for i in range(2)]
    try:
        for m in members:
            m.wait_subscribed()
        n = 10
        pub(v, ident(prefix, "shpub"), prefix + "/shared", None, 1, lines=["s%d" % i for i in range(n)])
        wait_until(lambda: sum(len(m.messages()) for m in members) >= n, "%d shared messages" % n)
        time.sleep(0.3)
        seen = []
        for m in members:
            got = [x[3] for x in m.messages()]
            if not got:
                raise Failure("shared subscription: member %s received nothing" % m.client_id)
            seen += got
        if sorted(seen) != sorted("s%d" % i for i in range(n)):
            raise Failure("shared subscription delivered %r" % sorted(seen))
    finally:
        for m in members:
            m.stop()


SCENARIOS = [("qos", scenario_qos), ("retained", scenario_retained), ("will", scenario_will),
             ("session", scenario_session), ("shared", scenario_shared)]


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("4", "5"):
        print(__doc__, file=sys.stderr)
        return 2
    v = int(sys.argv[1])
    prefix = "interop/mosq%d/%s" % (v, uuid.uuid4().hex[:8])
    return qylbroker.run_scenarios([(name, lambda fn=fn: fn(v, prefix)) for name, fn in SCENARIOS], sys.argv[2:],
                                   "mosquitto clients MQTT %s" % ("5.0" if v == 5 else "3.1.1"))


if __name__ == "__main__":
    sys.exit(main())
