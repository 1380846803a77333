#!/usr/bin/python3
"""Side-by-side benchmark of qylmqttbroker and Mosquitto on this machine.

Starts each broker itself (its own config, a free loopback port, fresh before every run), runs
every scenario of the load generator (build/bench/load/qylbench) against both, interleaved
(A,B then B,A) over several repetitions, and prints medians, the ratio of the medians and the
median of the per-repetition ratios (qylmqttbroker / Mosquitto). See docs/benchmarks.md.

    python3 scripts/bench-compare.py              # full run, about 10 minutes
    python3 scripts/bench-compare.py --quick      # one short repetition, about 2 minutes
    python3 scripts/bench-compare.py --features   # as users run them: logins, ACLs, persistence
    python3 scripts/bench-compare.py --ws         # MQTT over WebSocket, both brokers
    python3 scripts/bench-compare.py --brokers qylws,qyl     # our WebSocket ÷ our TCP
    python3 scripts/bench-compare.py --brokers qylfeed,qyl   # one live feed open ÷ none
    python3 scripts/bench-compare.py --brokers qylpersist,qyl   # persistence on ÷ off
    python3 scripts/bench-compare.py --brokers qylsql,qyl    # users and rules from SQLite ÷ internal
"""

import argparse
import concurrent.futures
import datetime
import http.client
import json
import os
import resource
import shutil
import socket
import sqlite3
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "interop"))
from benchutil import own_by_mosquitto, stop_process  # noqa: E402
import qylusers  # noqa: E402  (the MQTT user records of the settings document)
import wsframes  # noqa: E402  (a raw WebSocket client, for the live feed)

# name, generator flags, what the scenario is judged on, target ratio (qyl / mosquitto), and
# whether higher is better for that figure.
SCENARIOS = [
    ("fanin-q0", ["-scenario", "fanin", "-pubs", "8", "-qos", "0"], "throughput", 1.5),
    ("fanin-q1", ["-scenario", "fanin", "-pubs", "8", "-qos", "1"], "throughput", 1.5),
    ("fanin-q2", ["-scenario", "fanin", "-pubs", "8", "-qos", "2"], "throughput", None),
    ("fanout-q0", ["-scenario", "fanout", "-subs", "100", "-qos", "0"], "throughput", 1.5),
    ("fanout-q1", ["-scenario", "fanout", "-subs", "100", "-qos", "1"], "throughput", None),
    ("pairs-q0", ["-scenario", "pairs", "-pairs", "100", "-qos", "0"], "throughput", 1.5),
    ("pairs-q1", ["-scenario", "pairs", "-pairs", "100", "-qos", "1"], "throughput", 1.5),
    ("pairs-q2", ["-scenario", "pairs", "-pairs", "100", "-qos", "2"], "throughput", None),
    ("latency-q0", ["-scenario", "pairs", "-pairs", "100", "-qos", "0", "-rate", "10000"], "latency", 1.0),
    ("latency-q1", ["-scenario", "pairs", "-pairs", "100", "-qos", "1", "-rate", "10000"], "latency", 1.0),
    ("retained-q0", ["-scenario", "pairs", "-pairs", "100", "-qos", "0", "-retain", "-topics", "10000"], "throughput", None),
    ("retained-q1", ["-scenario", "pairs", "-pairs", "100", "-qos", "1", "-retain", "-topics", "10000"], "throughput", None),
    ("idle", ["-scenario", "idle"], "memory", None),
]
CPU_TARGET = 0.67  # broker CPU per delivered message, where the throughput target applies
IDLE_TARGET_BYTES = 2048  # qylmqttbroker's own resident memory per idle connection

# qylws, qylfeed, qylpersist and qylsql are our broker too: qylws with the generator over WebSocket,
# qylfeed with one signed-in live feed open, qylpersist with persistence on (broker.db), qylsql with
# its MQTT users and rules in an SQLite database ("mqttAuth" backend "sqlite"). Listed first, so that
# "--brokers qylws,qyl" reads WebSocket ÷ TCP, "--brokers qylfeed,qyl" feed ÷ none,
# "--brokers qylpersist,qyl" persistence on ÷ off and "--brokers qylsql,qyl" SQL ÷ internal; those
# pairs are judged on their own throughput targets. mosquittopersist is Mosquitto with persistence
# on, listed after qylpersist so that "--brokers qylpersist,mosquittopersist" reads qylmqttbroker ÷
# Mosquitto, both persisting.
BROKERS = ("qylws", "qylfeed", "qylpersist", "qylsql", "qyl", "base", "guarded", "mosquittopersist", "mosquitto")
NAMES = {"qyl": "qylmqttbroker", "base": "baseline", "guarded": "qylmqttbroker guarded", "mosquitto": "Mosquitto",
         "qylws": "qylmqttbroker WebSocket", "qylfeed": "qylmqttbroker live feed",
         "qylpersist": "qylmqttbroker persistence", "mosquittopersist": "Mosquitto persistence",
         "qylsql": "qylmqttbroker SQL auth"}
SAME_BROKER_TARGETS = {("qylws", "qyl"): 0.7, ("qylfeed", "qyl"): 0.9, ("qylpersist", "qyl"): 0.9, ("qylsql", "qyl"): 0.9}
# Where a scenario has its own target for a pair: every publication retained on 10 000 topics is
# a retained message to store and, with persistence on, a row to write at the next flush.
SAME_BROKER_SCENARIO_TARGETS = {("qylpersist", "qyl", "retained-q0"): 0.5, ("qylpersist", "qyl", "retained-q1"): 0.5}
MOSQUITTO_KINDS = ("mosquitto", "mosquittopersist")


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def write_guard_policy(data_dir):
    """An access policy that every connection pays for in full: 1 000 deny rules (addresses and
    blocks of many lengths, none covering the loopback generator), the country filter on, and a
    country database of 100 000 IPv4 ranges in which 127.0.0.0/8 lies in an admitted country."""
    path = os.path.join(data_dir, "users.json")
    with open(path) as f:
        doc = json.load(f)
    rules = []
    for i in range(1000):
        if i % 2:
            cidr = f"10.{i // 256}.{i % 256}.1"
        else:
            cidr = f"172.{16 + i % 16}.{i // 16 % 256}.0/{20 + i % 13}"
        rules.append({"id": f"bench{i:06d}", "cidr": cidr, "action": "deny", "note": "", "created": 0, "hits": 0})
    doc["access"] = {"autoBan": True, "attempts": 10, "windowMinutes": 5, "banMinutes": 60, "rules": rules,
                     "geo": {"mode": "deny", "countries": ["CN"], "allowUnknown": False}}
    with open(path, "w") as f:
        json.dump(doc, f)
    countries = [b"QQ", b"CN", b"DE"]
    v4 = [(0x7F000000, 0x7FFFFFFF, 0)]
    for i in range(100000):
        start = 0x01000000 + i * 256
        v4.append((start, start + 255, 1 + i % 2))
    v4.sort()
    out = bytearray(b"QYLGEO\x01")
    out += int(time.time() * 1000).to_bytes(8, "little")
    out += len(countries).to_bytes(2, "little") + b"".join(countries)
    out += len(v4).to_bytes(4, "little")
    for start, end, c in v4:
        out += start.to_bytes(4, "little") + end.to_bytes(4, "little") + c.to_bytes(2, "little")
    out += (0).to_bytes(4, "little")
    with open(os.path.join(data_dir, "geoip.bin"), "wb") as f:
        f.write(out)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mqtt_string(b):
    return len(b).to_bytes(2, "big") + b


def mqtt_packet(kind, body):
    n, length = len(body), b""
    while True:
        n, digit = n >> 7, n & 0x7F
        length += bytes([digit | (0x80 if n else 0)])
        if not n:
            return bytes([kind]) + length + body


def mqtt_read(sock):
    """One packet: (first byte, body), or None when the broker closed the connection."""
    def exactly(n):
        out = b""
        while len(out) < n:
            chunk = sock.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out
    head = exactly(1)
    if head is None:
        return None
    length, shift = 0, 0
    while True:
        b = exactly(1)
        if b is None:
            return None
        length |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    body = exactly(length)
    return None if body is None else (head[0], body)


def mqtt_login(port, client_id, user, password, tls=False, timeout=10):
    """A connected MQTT 3.1.1 socket, or the refusal: the CONNACK return code, or "closed"."""
    body = mqtt_string(b"MQTT") + bytes([4, 0xC2]) + (30).to_bytes(2, "big")
    body += mqtt_string(client_id.encode()) + mqtt_string(user.encode()) + mqtt_string(password.encode())
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        s.sendall(mqtt_packet(0x10, body))
        ack = mqtt_read(s)
    except OSError:
        ack = None
    connack = ack is not None and ack[0] == 0x20 and len(ack[1]) == 2
    if connack and ack[1][1] == 0:
        return s, None
    s.close()
    return None, ack[1][1] if connack else "closed"


def self_check(broker):
    """Starts the broker once and checks that --features configured it as intended: a wrong password
    is refused, and neither a publication nor a subscription gets past the ACL. Returns the
    problem, or None."""
    socks = []
    try:
        broker.start()
        port = broker.port
        _s, refusal = mqtt_login(port, "selfcheck-bad", "bench0", "not-" + USER_PASSWORD)
        if _s:
            socks.append(_s)
            return "a wrong password was accepted"
        watchers = {}
        for user, filters in ((PROBE_USER, ["#"]), ("bench1", ["devices/#", "bench/selfcheck/#"])):
            s, refusal = mqtt_login(port, f"selfcheck-{user}", user, USER_PASSWORD)
            if not s:
                return f"user {user} refused ({refusal})"
            socks.append(s)
            body = (1).to_bytes(2, "big") + b"".join(mqtt_string(f.encode()) + b"\0" for f in filters)
            s.sendall(mqtt_packet(0x82, body))
            ack = mqtt_read(s)
            if not ack or ack[0] != 0x90:
                return f"no SUBACK for {user}"
            watchers[user] = s
        pub, refusal = mqtt_login(port, "selfcheck-pub", "bench0", USER_PASSWORD)
        if not pub:
            return f"user bench0 refused ({refusal})"
        socks.append(pub)
        denied = ["admin/x", "bench/control/x", "devices/bench1/x", "clients/someone/status"]
        allowed = ["devices/bench0/x", "clients/selfcheck-pub/status"]
        marker = "bench/selfcheck/done"
        for topic in denied + allowed + [marker]:
            pub.sendall(mqtt_packet(0x30, mqtt_string(topic.encode()) + b"x"))
        # Everything bench0 publishes arrives in order, so by the marker all else has arrived too.
        expected = {PROBE_USER: set(allowed + [marker]), "bench1": {marker}}
        for user, s in watchers.items():
            got = set()
            while marker not in got:
                pkt = mqtt_read(s)
                if pkt is None:
                    return f"{user}'s connection closed before the last publication arrived"
                if pkt[0] >> 4 == 3:
                    got.add(pkt[1][2:2 + int.from_bytes(pkt[1][:2], "big")].decode(errors="replace"))
            if got != expected[user]:
                return f"{user} received {sorted(got)}, expected {sorted(expected[user])}"
        return None
    except (OSError, RuntimeError) as e:
        return str(e)
    finally:
        for s in socks:
            s.close()
        broker.stop()


def mqtt_probe(port):
    """One MQTT 3.1.1 handshake: true when the broker accepts the probe user's login."""
    s, _refusal = mqtt_login(port, "bench-compare-probe", PROBE_USER, USER_PASSWORD, timeout=2)
    if s:
        with s:
            s.sendall(bytes([0xE0, 0]))
    return s is not None


def wait_ready(port, proc, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            if mqtt_probe(port):
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


# With --tls: the certificate and key that every broker of the run serves (one self-signed pair).
TLS_PAIR = None
# With --ws: every broker serves MQTT over WebSocket and the generator uses it.
WS_ALL = False
# With --rules: the "broker" section of users.json for the broker named "qyl" (only that one, so
# that --brokers qyl,base with --baseline-build set to the same build compares rules against none).
RULES = None


# With --features: the user files made once per run (see Features), copied into every broker.
FEATURES = None
# Every client of a scenario logs in as its own user; the idle scenario shares at most this many
# (the verified-login cache of qylmqttbroker holds 10 000), client i being user i mod N.
IDLE_USERS = 1000
PROBE_USER = "bench"  # the readiness probe's and the self-check's user: all topics
USER_PASSWORD = "bench"  # qylbench's default -password
# Each bench user's rules as a site would set them, in qylmqttbroker's order (the first rule that
# applies decides, so every bench publication walks all of them): two deny rules that no bench
# topic meets, the placeholder rules of a device fleet, then the bench topics.
USER_ACL = [
    {"filter": "admin/#", "access": "readwrite", "allow": False},
    {"filter": "bench/control/#", "access": "readwrite", "allow": False},
    {"filter": "devices/%u/#", "access": "readwrite", "allow": True},
    {"filter": "clients/%c/status", "access": "write", "allow": True},
    {"filter": "bench/#", "access": "readwrite", "allow": True},
]


class Features:
    """The users of a --features run: bench0..bench<n-1> plus the probe user, as qylmqttbroker's
    users.json and as Mosquitto's password and ACL files. Hashing thousands of passwords is done
    here once, not at every broker start."""

    def __init__(self, workdir, n_users):
        self.n_users = n_users
        self.dir = os.path.join(workdir, "features")
        os.makedirs(self.dir)
        names = [f"bench{i}" for i in range(n_users)]
        qyl_data = os.path.join(self.dir, "qyl")
        qylusers.write_users(qyl_data, [qylusers.user(PROBE_USER, USER_PASSWORD)] +
                             [qylusers.user(n, USER_PASSWORD, USER_ACL) for n in names])
        self.qyl_users = os.path.join(qyl_data, "users.json")
        self.passwd = os.path.join(self.dir, "mosquitto.passwd")
        with open(self.passwd, "w") as f:
            f.writelines(f"{n}:{USER_PASSWORD}\n" for n in [PROBE_USER] + names)
        subprocess.run(["mosquitto_passwd", "-U", self.passwd], check=True, capture_output=True)
        # Mosquitto checks "deny" lines before the granting ones and applies "pattern" lines to
        # every user: the same decisions as USER_ACL.
        self.acl = os.path.join(self.dir, "mosquitto.acl")
        with open(self.acl, "w") as f:
            f.write(f"user {PROBE_USER}\ntopic readwrite #\n\n"
                    "pattern readwrite devices/%u/#\npattern write clients/%c/status\n\n")
            for n in names:
                f.write(f"user {n}\ntopic deny admin/#\ntopic deny bench/control/#\ntopic readwrite bench/#\n")

    def install_qyl(self, data_dir, broker=None):
        """users.json into a fresh data directory, with the "broker" section set when given."""
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        dest = os.path.join(data_dir, "users.json")
        if broker:
            with open(self.qyl_users) as f:
                doc = json.load(f)
            doc["broker"] = broker
            with open(dest, "w") as f:
                json.dump(doc, f)
            os.chmod(dest, 0o600)
        else:
            shutil.copy(self.qyl_users, dest)

    def mosquitto_conf(self, broker_dir):
        for name in ("mosquitto.passwd", "mosquitto.acl"):
            shutil.copy(os.path.join(self.dir, name), os.path.join(broker_dir, name))
        os.makedirs(os.path.join(broker_dir, "db"))
        return (f"allow_anonymous false\npassword_file {os.path.join(broker_dir, 'mosquitto.passwd')}\n"
                f"acl_file {os.path.join(broker_dir, 'mosquitto.acl')}\n"
                f"persistence true\npersistence_location {os.path.join(broker_dir, 'db')}/\n")


# qylsql's rules for the bench user without --features: a deny rule that no bench topic meets
# (so the list is walked), then the bench topics.
SQL_BENCH_ACL = [
    {"filter": "admin/#", "access": "readwrite", "allow": False},
    {"filter": "bench/#", "access": "readwrite", "allow": True},
]
SQL_ACTIONS = {"readwrite": "rw", "read": "sub", "write": "pub"}
# The SQL backend takes 5 logins at a time and queues 10 more, then answers "server busy": with
# qylsql in the run, every generator of the run (both brokers alike) keeps at most this many
# CONNECTs in progress instead of 100. Only the connect phase changes, not what is measured after it.
SQL_CONNECT_CONCURRENCY = 10
# The generator's -connect-concurrency when set (see SQL_CONNECT_CONCURRENCY).
CONNECT_CONCURRENCY = None


def write_sql_auth(broker_dir):
    """The "mqttAuth" section of qylsql, and the SQLite file it names (read-only to the broker): the
    users of the run (with --features those of Features, else the bench user with SQL_BENCH_ACL),
    with the stored PBKDF2 hashes and rules of their users.json records."""
    if FEATURES:
        with open(FEATURES.qyl_users) as f:
            users = json.load(f)["users"]
    else:
        users = [qylusers.user(PROBE_USER, USER_PASSWORD, SQL_BENCH_ACL)]
    path = os.path.join(broker_dir, "auth.db")
    db = sqlite3.connect(path)
    db.executescript("CREATE TABLE mqtt_user (username TEXT PRIMARY KEY, password TEXT);"
                     "CREATE TABLE mqtt_acl (id INTEGER PRIMARY KEY, username TEXT, action TEXT, permission TEXT,"
                     " topic TEXT); CREATE INDEX mqtt_acl_user ON mqtt_acl (username, id);")
    db.executemany("INSERT INTO mqtt_user VALUES (?, ?)", [(u["username"], u["passwordHash"]) for u in users])
    db.executemany("INSERT INTO mqtt_acl (username, action, permission, topic) VALUES (?, ?, ?, ?)",
                   [(u["username"], SQL_ACTIONS[r["access"]], "allow" if r["allow"] else "deny", r["filter"])
                    for u in users for r in u["acl"]])
    db.commit()
    db.close()
    # The rules in their stored order: the first that applies decides.
    return {"backend": "sqlite", "sql": {
        "dsn": path, "passwordHash": "pbkdf2",
        "aclQuery": "SELECT action, permission, topic FROM mqtt_acl WHERE username = ${username} ORDER BY id"}}


def scenario_users(flags):
    """-users for a scenario with --features: one user per client (qylbench numbers the
    subscribers first, then the publishers; client i logs in as bench<i mod N>)."""
    opt = dict(zip(flags[::2], flags[1::2]))  # the last of a repeated flag counts, as in qylbench
    kind = opt["-scenario"]
    if kind == "fanin":
        return int(opt["-pubs"]) + 1
    if kind == "fanout":
        return int(opt["-subs"]) + 1
    if kind == "pairs":
        return 2 * int(opt["-pairs"])
    return min(int(opt.get("-conns", "1000")), IDLE_USERS)


def rule_section(kind):
    """Rule sets as an administrator stores them; the generator's topics all start with "bench/"."""
    zones = [f"zone{i}" for i in range(99)]
    if kind == "rewrites":
        # 99 rules that never match and one, last, that moves every topic and filter alike, so
        # that deliveries still reach the subscribers.
        rules = [{"action": "publish", "filter": z + "/#", "pattern": f"^{z}/(.*)$", "dest": f"z/{z}/$1"} for z in zones]
        rules.append({"action": "all", "filter": "bench/#", "pattern": "^bench/(.*)$", "dest": "moved/$1"})
        return {"rewrites": rules}
    if kind == "limits":
        return {"topicLimits": [{"filter": f"zone{i}/#", "action": "thin", "rate": 10, "scope": "topic",
                                 "enabled": True} for i in range(100)]}
    return None


def make_tls_pair(workdir):
    cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "365", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    # Mosquitto started as root reads them as its own unprivileged user.
    os.chmod(workdir, 0o755)
    os.chmod(key, 0o644)
    return cert, key


class Broker:
    """One broker process, started fresh in its own temporary directory. With --tls it also
    serves MQTT over TLS, which the generator then uses (the plain port answers the readiness probe)."""

    def __init__(self, kind, binary, workdir):
        self.kind, self.binary, self.workdir = kind, binary, workdir
        self.proc = None
        self.port = None
        self.tls_port = None
        self.dir = None
        # MQTT over WebSocket (over TLS with --tls) for the generator; our web front for the feed.
        self.ws = WS_ALL or kind == "qylws"
        self.ws_port = None
        self.feed = None

    @property
    def load_port(self):
        return self.ws_port or self.tls_port or self.port

    def start(self):
        self.port = free_port()
        self.tls_port = free_port() if TLS_PAIR else None
        self.ws_port = free_port() if self.ws else None
        # The live feed is read over plain HTTP: on the WebSocket port unless that one is TLS.
        feed_port = None
        if self.kind == "qylfeed":
            feed_port = self.ws_port if self.ws and not TLS_PAIR else free_port()
        self.dir = tempfile.mkdtemp(prefix=f"{self.kind}-", dir=self.workdir)
        logf = open(os.path.join(self.dir, "broker.log"), "wb")
        if self.kind in MOSQUITTO_KINDS:
            conf = os.path.join(self.dir, "mosquitto.conf")
            with open(conf, "w") as f:
                f.write(
                    f"listener {self.port} 127.0.0.1\n"
                    + (FEATURES.mosquitto_conf(self.dir) if FEATURES else "allow_anonymous true\n" + self.mosquitto_persistence())
                    + "max_queued_messages 1000000\n"
                    "max_queued_bytes 0\n"
                    "max_inflight_messages 0\n"
                    "set_tcp_nodelay true\n"
                    "log_dest stderr\n"
                    "log_type error\n"
                    "log_type warning\n"
                )
                if TLS_PAIR:
                    f.write(f"listener {self.tls_port} 127.0.0.1\ncertfile {TLS_PAIR[0]}\nkeyfile {TLS_PAIR[1]}\n")
                if self.ws:
                    f.write(f"listener {self.ws_port} 127.0.0.1\nprotocol websockets\n")
                    if TLS_PAIR:
                        f.write(f"certfile {TLS_PAIR[0]}\nkeyfile {TLS_PAIR[1]}\n")
            cmd = [self.binary, "-c", conf]
            if (FEATURES or self.kind == "mosquittopersist") and os.geteuid() == 0:
                own_by_mosquitto(self.dir)
        else:
            cfg = os.path.join(self.dir, "config.json")
            with open(cfg, "w") as f:
                doc = {
                    "mqtt": {"tcp": f"127.0.0.1:{self.port}",
                             "tls": f"127.0.0.1:{self.tls_port}" if TLS_PAIR else ""},
                    "web": {"addr": "", "tlsAddr": ""},
                    "persistence": bool(FEATURES) or self.kind == "qylpersist",
                }
                # The web front: MQTT on /mqtt (over TLS with --tls), the live feed on /ws/live.
                if self.ws:
                    doc["web"]["tlsAddr" if TLS_PAIR else "addr"] = f"127.0.0.1:{self.ws_port}"
                if feed_port:
                    doc["web"]["addr"] = f"127.0.0.1:{feed_port}"
                if TLS_PAIR:
                    doc["tls"] = {"cert": TLS_PAIR[0], "key": TLS_PAIR[1], "selfSigned": False}
                if self.kind == "qylsql":
                    doc["mqttAuth"] = write_sql_auth(self.dir)
                json.dump(doc, f)
            # The generator logs in as bench/bench (with --features as bench<i>): users of the settings document.
            rules = RULES if self.kind == "qyl" else None
            if FEATURES:
                FEATURES.install_qyl(os.path.join(self.dir, "data"), broker=rules)
            else:
                qylusers.write_users(os.path.join(self.dir, "data"), [qylusers.user("bench", "bench")], broker=rules)
            if self.kind == "guarded":
                write_guard_policy(os.path.join(self.dir, "data"))
            cmd = [self.binary, "-config", cfg, "-data", os.path.join(self.dir, "data"),
                   "-mqtt", f"127.0.0.1:{self.port}", "-log", "warn"]
        self.proc = subprocess.Popen(cmd, stdout=logf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     preexec_fn=raise_nofile, cwd=self.dir)
        logf.close()
        if not wait_ready(self.port, self.proc):
            tail = self.log_tail()
            self.stop()
            raise RuntimeError(f"{NAMES[self.kind]} did not start: {tail}")
        if self.kind == "qylfeed":
            try:
                self.feed = LiveFeed(feed_port, os.path.join(self.dir, "data"))
            except (OSError, RuntimeError, EOFError) as e:
                self.stop()
                raise RuntimeError(f"live feed: {e}")
        return self

    def mosquitto_persistence(self):
        if self.kind != "mosquittopersist":
            return "persistence false\n"
        db = os.path.join(self.dir, "db")
        os.makedirs(db)
        os.chmod(self.workdir, 0o755)  # Mosquitto started as root writes there as its own user
        return f"persistence true\npersistence_location {db}/\n"

    def log_tail(self, n=600):
        try:
            with open(os.path.join(self.dir, "broker.log"), "rb") as f:
                return f.read()[-n:].decode(errors="replace").strip()
        except OSError:
            return ""

    def rss_kib(self):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def stop(self):
        if self.feed:
            self.feed.close()
            self.feed = None
        stop_process(self.proc, 10)
        self.proc = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


class LiveFeed:
    """One signed-in dashboard: signs in as admin (the password the broker generated at its first
    start) and reads /ws/live on a thread, discarding the frames and answering pings."""

    def __init__(self, web_port, data_dir):
        with open(os.path.join(data_dir, "admin-password.txt")) as f:
            password = f.read().strip()
        c = http.client.HTTPConnection("127.0.0.1", web_port, timeout=30)
        c.request("POST", "/api/auth/login", json.dumps({"login": "admin", "password": password}),
                  {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        cookie = next((v.split(";")[0] for v in r.headers.get_all("Set-Cookie") or []
                       if v.startswith("qyl_session=")), None)
        c.close()
        if r.status != 200 or not cookie:
            raise RuntimeError(f"sign-in answered {r.status}")
        self.ws = wsframes.WS(web_port, "/ws/live", headers={"Cookie": cookie}, timeout=30)
        if self.ws.status != 101:
            raise RuntimeError(f"/ws/live answered {self.ws.head.splitlines()[0] if self.ws.head else 'nothing'}")
        self.frames = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                op, payload = self.ws.recv()
                self.frames += 1
                if op == 9:
                    self.ws.send(10, payload)
                elif op == 8:
                    return
        except (OSError, EOFError):
            return

    def close(self):
        self.ws.s.close()
        self.thread.join(5)


def run_generator(gen, broker, name, flags, common, timeout):
    cmd = [gen, "-addr", f"127.0.0.1:{broker.load_port}", "-pid", str(broker.proc.pid), "-label", broker.kind]
    cmd += flags + common + (["-tls"] if TLS_PAIR else [])
    if CONNECT_CONCURRENCY:
        cmd += ["-connect-concurrency", str(CONNECT_CONCURRENCY)]
    if FEATURES:
        cmd += ["-users", str(scenario_users(flags + common))]
    cmd += ["-ws"] if broker.ws else []
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"label": broker.kind, "name": name, "error": "generator timed out", "completed": False}
    line = next((l for l in reversed(p.stdout.splitlines()) if l.startswith("{")), None)
    if line is None:
        return {"label": broker.kind, "name": name, "completed": False,
                "error": f"generator exited with {p.returncode}: {p.stderr.strip()[-300:]}"}
    res = json.loads(line)
    res["name"] = name
    if FEATURES:
        res["users"] = int(cmd[cmd.index("-users") + 1])
    if broker.proc.poll() is not None:
        res["error"] = f"broker exited with {broker.proc.returncode}: {broker.log_tail(300)}"
        res["completed"] = False
    if broker.feed:
        res["feed_frames"] = broker.feed.frames
        if not broker.feed.thread.is_alive():
            res["error"] = "the live feed ended during the run"
            res["completed"] = False
    return res


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def warm_logins(broker, n_users, workers=8):
    """Every user of the idle scenario logs in once and leaves, a few at a time: qylmqttbroker's
    verified-login cache then holds them all (Mosquitto gets the same treatment). So few
    connections are open at once that the memory they free and the measured pass reuses is
    negligible. Returns the number of refused logins."""
    def one(i):
        try:
            s, _refusal = mqtt_login(broker.load_port, f"warm-{i}", f"bench{i}", USER_PASSWORD, tls=bool(TLS_PAIR))
        except OSError:
            return 1
        if not s:
            return 1
        try:
            s.sendall(bytes([0xE0, 0]))
        except OSError:
            pass
        s.close()
        return 0
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return sum(pool.map(one, range(n_users)))


def warm_idle_run(gen, broker, name, flags, timeout):
    """The idle scenario with warm logins: each user has logged in once before the measured run,
    against the same broker instance. The generator reads the broker's memory before it connects,
    so what the logins left behind (the cache) is not counted per connection."""
    fds = open_fds(broker.proc.pid)
    n_users = scenario_users(flags)
    refused = warm_logins(broker, n_users)
    if refused:
        return {"label": broker.kind, "name": name, "completed": False,
                "error": f"warm-up: {refused} of {n_users} logins refused"}
    # The warm-up's connections are closed on the broker's side too before measuring.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and fds is not None and (open_fds(broker.proc.pid) or 0) > fds:
        time.sleep(0.05)
    res = run_generator(gen, broker, name, flags, [], timeout)
    res["warm_logins"] = n_users
    return res


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def figure(res, kind):
    """The figure a scenario is judged on, or None when the run failed."""
    if not res or not res.get("completed"):
        return None
    if kind == "throughput":
        return res.get("msgs_per_s")
    if kind == "latency":
        return res.get("lat_p99_us")
    if kind == "memory":
        return res.get("rss_per_conn_bytes")
    if kind == "connect":
        return res.get("connects_per_s")
    return None


def cpu_figure(res, kind):
    if not res or not res.get("completed"):
        return None
    if kind in ("memory", "connect"):
        return res.get("broker_cpu_us_per_conn")
    return res.get("broker_cpu_us_per_msg")


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def fmt(v, digits=0):
    if v is None:
        return "—"
    if digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def fmt_ratio(v):
    return "—" if v is None else f"{v:.2f}×"


def summarize(results, scenarios, brokers):
    """Rows of the summary table, one per scenario."""
    rows = []
    judged = []
    for name, _flags, kind, target in scenarios:
        judged.append((name, name, kind, target))
        if kind == "memory":
            # The idle runs also give the connect rate.
            judged.append((name + " connect", name, "connect", None))
    for label, name, kind, target in judged:
        per = {b: [r for r in results if r.get("name") == name and r.get("label") == b] for b in brokers}
        row = {"name": label, "kind": kind, "target": target}
        for b in brokers:
            runs = sorted(per[b], key=lambda r: r["rep"])
            row[b] = {
                "figure": median([figure(r, kind) for r in runs]),
                "cpu": median([cpu_figure(r, kind) for r in runs]),
                "p50": median([r.get("lat_p50_us") for r in runs if r.get("completed")]),
                "lost": sum(r.get("lost", 0) or 0 for r in runs),
                "dups": sum(r.get("duplicates", 0) or 0 for r in runs),
                "reordered": sum(r.get("reordered", 0) or 0 for r in runs),
                "misrouted": sum((r.get("misrouted", 0) or 0) + (r.get("foreign", 0) or 0) for r in runs),
                "dropped": sum(r.get("dropped", 0) or 0 for r in runs),
                "failed": sum(1 for r in runs if not r.get("completed")),
                "gen_limited": sum(1 for r in runs if r.get("gen_limited")),
                "gen_busy": median([r.get("gen_busiest_thread") for r in runs if r.get("completed")]),
                "runs": len(runs),
                "errors": sorted({r["error"] for r in runs if r.get("error")}),
            }
        if len(brokers) == 2:
            a, b = brokers
            row["ratio"] = ratio(row[a]["figure"], row[b]["figure"])
            row["cpu_ratio"] = ratio(row[a]["cpu"], row[b]["cpu"])
            paired, paired_cpu = [], []
            reps = sorted({r["rep"] for r in results if r.get("name") == name})
            for rep in reps:
                ra = next((r for r in per[a] if r["rep"] == rep), None)
                rb = next((r for r in per[b] if r["rep"] == rep), None)
                paired.append(ratio(figure(ra, kind), figure(rb, kind)))
                paired_cpu.append(ratio(cpu_figure(ra, kind), cpu_figure(rb, kind)))
            row["paired"] = median(paired)
            row["paired_cpu"] = median(paired_cpu)
            if (a, b) in SAME_BROKER_TARGETS:
                # Our broker against itself: only throughput has a target, CPU is shown, not judged.
                row["judged"] = a
                row["target"] = (SAME_BROKER_SCENARIO_TARGETS.get((a, b, name), SAME_BROKER_TARGETS[(a, b)])
                                 if kind == "throughput" else None)
        rows.append(row)
    return rows


def verdict(row):
    """Whether qylmqttbroker meets the scenario's targets, judged on the median of paired ratios."""
    kind, target = row["kind"], row["target"]
    q = row.get(row.get("judged", "qyl"))
    notes = []
    if q and (q["lost"] and not row["name"].endswith("q0") or q["failed"] or q["dropped"] or q["misrouted"]
              or q["dups"] and row["name"].endswith("q2")):
        notes.append("LOSS/FAIL")
    if q and q["reordered"]:
        notes.append("REORDERED")
    if kind == "memory":
        fig = q["figure"] if q else None
        if fig is None:
            return "—"
        if "judged" not in row and not WS_ALL:  # the target is for plain MQTT connections
            notes.insert(0, "met" if fig <= IDLE_TARGET_BYTES else "missed")
        return ", ".join(notes) or "—"
    if target is None or row.get("paired") is None:
        return ", ".join(notes) or "—"
    if kind == "throughput":
        ok = row["paired"] >= target and ("judged" in row or
                                          row.get("paired_cpu") is not None and row["paired_cpu"] <= CPU_TARGET)
    else:
        ok = row["paired"] <= target
    notes.insert(0, "met" if ok else "missed")
    return ", ".join(notes)


def table(rows, brokers):
    both = len(brokers) == 2
    head = ["scenario", "figure"]
    for b in brokers:
        head.append(NAMES[b])
    if both:
        head += ["ratio of medians", "median of paired ratios"]
    head += [f"broker CPU µs/msg {NAMES[b]}" for b in brokers]
    if both:
        head += ["CPU ratio (paired)", "target"]
    head += ["lost / dup / reordered / dropped", "generator busiest thread"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    units = {"throughput": "msg/s", "latency": "p99 µs", "memory": "B/conn", "connect": "conn/s"}
    for row in rows:
        cells = [row["name"], units[row["kind"]]]
        for b in brokers:
            fig = row[b]["figure"]
            if row["kind"] == "latency" and fig is not None:
                cells.append(f"{fmt(fig)} (p50 {fmt(row[b]['p50'])})")
            else:
                cells.append(fmt(fig))
        if both:
            cells += [fmt_ratio(row["ratio"]), fmt_ratio(row["paired"])]
        for b in brokers:
            cells.append(fmt(row[b]["cpu"], 2))
        if both:
            cells += [fmt_ratio(row["paired_cpu"]), verdict(row)]
        cells.append("; ".join(f"{NAMES[b]} {row[b]['lost']}/{row[b]['dups']}/{row[b]['reordered']}/{row[b]['dropped']}" +
                               (f" ({row[b]['failed']} failed)" if row[b]["failed"] else "") for b in brokers))
        cells.append("; ".join(f"{fmt(row[b]['gen_busy'], 2)}" +
                               (f" ({row[b]['gen_limited']} limited)" if row[b]["gen_limited"] else "") for b in brokers))
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


MEMORY_FLAGS = ["-scenario", "pairs", "-pairs", "100", "-qos", "1"]


def memory_rounds(gen, kind, binary, workdir, rounds, common):
    """Resident memory of one broker instance after each of several identical runs."""
    br = Broker(kind, binary, workdir).start()
    series = [br.rss_kib()]
    errors = []
    try:
        for _ in range(rounds):
            res = run_generator(gen, br, "memory", MEMORY_FLAGS, common, 120)
            if res.get("error"):
                errors.append(res["error"])
            time.sleep(0.5)
            series.append(br.rss_kib())
    finally:
        br.stop()
    return series, errors


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.environ.get("BUILD_DIR", "build"),
                    help="build directory holding qylmqttbroker and bench/load/qylbench (default: build)")
    ap.add_argument("--reps", type=int, default=3, help="repetitions of every scenario (default 3)")
    ap.add_argument("--duration", type=float, default=3, help="measured seconds per run (default 3)")
    ap.add_argument("--warmup", type=float, default=0.5, help="seconds of load before measuring (default 0.5)")
    ap.add_argument("--idle-conns", type=int, default=19000, help="connections of the idle scenario (default 19000)")
    ap.add_argument("--mqtt", default="3.1.1", choices=["3.1.1", "5"], help="protocol version (default 3.1.1)")
    ap.add_argument("--size", type=int, default=64, help="payload bytes (default 64)")
    ap.add_argument("--threads", type=int, default=1, choices=[1, 2], help="generator threads (default 1)")
    ap.add_argument("--scenarios", default="", help="comma-separated scenario names (default: all)")
    ap.add_argument("--brokers", default="qyl,mosquitto",
                    help="which brokers: qyl,mosquitto (default both); base is the qylmqttbroker of --baseline-build; "
                         "guarded is qylmqttbroker with 1 000 deny rules and a loaded country database; "
                         "qylws is qylmqttbroker with the generator over WebSocket (qylws,qyl: WebSocket ÷ TCP); "
                         "qylfeed is qylmqttbroker with one signed-in live feed open (qylfeed,qyl: feed ÷ none); "
                         "qylpersist is qylmqttbroker with persistence on (qylpersist,qyl: on ÷ off); "
                         "mosquittopersist is Mosquitto with persistence on (qylpersist,mosquittopersist); "
                         "qylsql is qylmqttbroker with its users and rules in an SQLite database (qylsql,qyl: SQL ÷ "
                         "internal)")
    ap.add_argument("--baseline-build", default="",
                    help="build directory of an earlier qylmqttbroker, run as broker 'base' for a before/after "
                         "comparison in the same run (e.g. --brokers qyl,base)")
    ap.add_argument("--memory-rounds", type=int, default=None,
                    help="identical runs against one broker instance to check that memory stays flat "
                         "(default 5, quick 2; 0 = skip)")
    ap.add_argument("--quick", action="store_true",
                    help="one repetition, 1 s runs, 2000 idle connections, 2 memory rounds")
    ap.add_argument("--ws", action="store_true",
                    help="MQTT over WebSocket: qylmqttbroker serves it on its web front (/mqtt), Mosquitto on a "
                         "'protocol websockets' listener, the generator connects with -ws (wss with --tls); "
                         "the readiness probe stays on plain MQTT")
    ap.add_argument("--tls", action="store_true",
                    help="MQTT over TLS: both brokers serve one self-signed certificate, the generator connects "
                         "with -tls (the idle scenario's connect rate is then the handshake rate)")
    ap.add_argument("--features", action="store_true",
                    help="both brokers as users run them: every client logs in as its own user (idle: "
                         f"{IDLE_USERS} users shared) with a password and ACL rules, persistence on; the "
                         "idle scenario is measured after each of its users has logged in once")
    ap.add_argument("--rules", default="none", choices=["none", "rewrites", "limits"],
                    help="rule set installed in the qyl broker only: 100 rewrite rules of which one matches, "
                         "or 100 topic limits of which none matches (compare with --brokers qyl,base and "
                         "--baseline-build set to the same build)")
    ap.add_argument("--out", default="", help="directory for results.jsonl and summary.md (default: a new temporary one)")
    args = ap.parse_args()
    if args.quick:
        args.reps, args.duration, args.warmup, args.idle_conns = 1, 1, 0.3, 2000
    if args.memory_rounds is None:
        args.memory_rounds = 2 if args.quick else 5

    build = args.build_dir if os.path.isabs(args.build_dir) else os.path.join(REPO, args.build_dir)
    gen = os.path.join(build, "bench", "load", "qylbench")
    binaries = {"qyl": os.path.join(build, "qylmqttbroker"), "mosquitto": shutil.which("mosquitto") or "/usr/sbin/mosquitto",
                "base": os.path.join(os.path.abspath(args.baseline_build), "qylmqttbroker") if args.baseline_build else ""}
    binaries["guarded"] = binaries["qylws"] = binaries["qylfeed"] = binaries["qylpersist"] = binaries["qyl"]
    binaries["qylsql"] = binaries["qyl"]
    binaries["mosquittopersist"] = binaries["mosquitto"]
    brokers = [b.strip() for b in args.brokers.split(",") if b.strip()]
    if not brokers or any(b not in BROKERS for b in brokers) or len(brokers) > 2:
        sys.exit("--brokers takes one or two of " + ", ".join(BROKERS))
    if "base" in brokers and not args.baseline_build:
        sys.exit("--brokers base needs --baseline-build")
    # Ratios read qylmqttbroker / the other (Mosquitto or the baseline).
    brokers.sort(key=BROKERS.index)
    missing = [p for p in [gen] + [binaries[b] for b in brokers] if not os.access(p, os.X_OK)]
    if missing:
        sys.exit("missing: " + ", ".join(missing) +
                 f"\nbuild them first: cmake -S {REPO} -B {build} -G Ninja -DCMAKE_BUILD_TYPE=Release && "
                 f"ninja -C {build} qylmqttbroker qylbench  (Mosquitto: apt-get install mosquitto)")
    scenarios = SCENARIOS
    if args.scenarios:
        wanted = [s.strip() for s in args.scenarios.split(",") if s.strip()]
        unknown = [w for w in wanted if w not in {s[0] for s in SCENARIOS}]
        if unknown:
            sys.exit("unknown scenario(s): " + ", ".join(unknown) + "; known: " + ", ".join(s[0] for s in SCENARIOS))
        scenarios = [s for s in SCENARIOS if s[0] in wanted]

    raise_nofile()
    out = args.out or tempfile.mkdtemp(prefix="bench-compare-")
    os.makedirs(out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="brokers-")
    global RULES, WS_ALL, CONNECT_CONCURRENCY
    RULES = rule_section(args.rules)
    if "qylsql" in brokers:
        CONNECT_CONCURRENCY = SQL_CONNECT_CONCURRENCY
    WS_ALL = args.ws
    if args.tls:
        global TLS_PAIR
        TLS_PAIR = make_tls_pair(workdir)
    common = ["-duration", str(args.duration), "-warmup", str(args.warmup), "-mqtt", args.mqtt,
              "-size", str(args.size), "-threads", str(args.threads)]
    idle_flags = ["-conns", str(args.idle_conns), "-duration", "2"]
    if args.features:
        global FEATURES
        n_users = max([scenario_users(f + idle_flags) for _n, f, _k, _t in scenarios] +
                      [scenario_users(MEMORY_FLAGS)])
        log(f"bench-compare: writing {n_users} users for qylmqttbroker and Mosquitto")
        os.chmod(workdir, 0o755)  # Mosquitto reads its files as its own user
        FEATURES = Features(workdir, n_users)
        for b in brokers:
            problem = self_check(Broker(b, binaries[b], workdir))
            if problem:
                shutil.rmtree(workdir, ignore_errors=True)
                sys.exit(f"bench-compare: {NAMES[b]} is not configured as intended: {problem}")
        log("bench-compare: self-check passed: wrong passwords refused, ACL-denied topics not delivered")
    timeout = args.duration + args.warmup + 120
    log(f"bench-compare: {len(scenarios)} scenarios × {args.reps} repetitions × {len(brokers)} brokers; results in {out}")

    results = []
    started = time.monotonic()
    with open(os.path.join(out, "results.jsonl"), "w") as jl:
        for rep in range(args.reps):
            order = brokers if rep % 2 == 0 else list(reversed(brokers))
            for name, flags, kind, _target in scenarios:
                for kind_b in order:
                    br = Broker(kind_b, binaries[kind_b], workdir)
                    try:
                        br.start()
                        extra = idle_flags if kind == "memory" else []
                        if FEATURES and kind == "memory":
                            res = warm_idle_run(gen, br, name, flags + common + extra, timeout)
                        else:
                            res = run_generator(gen, br, name, flags + common + extra, [], timeout)
                    except RuntimeError as e:
                        res = {"label": kind_b, "name": name, "completed": False, "error": str(e)}
                    finally:
                        br.stop()
                    res["rep"] = rep
                    results.append(res)
                    jl.write(json.dumps(res) + "\n")
                    jl.flush()
                    fig = figure(res, kind)
                    log(f"  rep {rep + 1} {name:<11} {NAMES[kind_b]:<14} {fmt(fig):>10} "
                        f"cpu {fmt(cpu_figure(res, kind), 2):>7}"
                        + (f" lost {res.get('lost')}" if res.get("lost") else "")
                        + (f"  ERROR {res['error']}" if res.get("error") else ""))

    mem = {}
    if args.memory_rounds > 0:
        for b in brokers:
            try:
                mem[b] = memory_rounds(gen, b, binaries[b], workdir, args.memory_rounds, common)
            except RuntimeError as e:
                mem[b] = ([], [str(e)])
    shutil.rmtree(workdir, ignore_errors=True)

    rows = summarize(results, scenarios, brokers)
    versions = []
    for b in brokers:
        try:
            if b in MOSQUITTO_KINDS:
                v = subprocess.run([binaries[b], "-h"], capture_output=True, text=True, timeout=5).stdout.splitlines()[0]
            else:
                v = subprocess.run([binaries[b], "-version"], capture_output=True, text=True, timeout=5).stdout.strip()
        except (OSError, IndexError, subprocess.TimeoutExpired):
            v = "?"
        versions.append(f"{NAMES[b]}: {v}")
    md = [
        f"Run {datetime.datetime.now().astimezone().isoformat(timespec='seconds')}, {os.cpu_count()} CPUs, "
        f"load average before the summary {os.getloadavg()[0]:.1f}; {args.reps} repetitions, {args.duration:g} s measured "
        f"after {args.warmup:g} s warm-up, MQTT {args.mqtt}, {args.size}-byte payloads, generator threads {args.threads}, "
        f"idle scenario {args.idle_conns} connections{', MQTT over TLS' if args.tls else ''}{', MQTT over WebSocket' if args.ws else ''}; "
        + (f"features on: one user per client with a password and {len(USER_ACL)} ACL rules (idle: "
           f"{scenario_users(['-scenario', 'idle'] + idle_flags)} users, each logged in once before the measured "
           "run), persistence on" if FEATURES else "bare: no per-client users or ACLs, persistence off")
        + f"{', rule set in qyl: ' + args.rules if RULES else ''}; "
        f"wall time {time.monotonic() - started:.0f} s.",
        "; ".join(versions) + ".",
        "",
        table(rows, brokers),
    ]
    if mem:
        md += ["", f"Resident memory (KiB) of one broker instance: at start, then after each of "
                   f"{args.memory_rounds} identical runs (pairs-q1):", ""]
        for b, (series, errors) in mem.items():
            grow = (series[-1] - series[1]) if len(series) > 2 and None not in series else None
            md.append(f"- {NAMES[b]}: {', '.join(str(x) for x in series)}"
                      + (f" (after the first run: {grow:+d} KiB)" if grow is not None else "")
                      + (f"; errors: {'; '.join(errors)}" if errors else ""))
    text = "\n".join(md)
    with open(os.path.join(out, "summary.md"), "w") as f:
        f.write(text + "\n")
    print(text)
    for row in rows:
        for b in brokers:
            for e in row[b]["errors"]:
                log(f"{row['name']} {NAMES[b]}: {e}")
    log(f"bench-compare: raw results {os.path.join(out, 'results.jsonl')}, table {os.path.join(out, 'summary.md')}")


if __name__ == "__main__":
    main()
