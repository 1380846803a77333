#!/usr/bin/python3
"""Writes a broker.db with 100 000 retained messages and 100 000 sessions (2 subscriptions each)
for timing the broker's start-up restore.

usage: restore_state.py DATA_DIR [--no-retained] [--sessions N]
       (then: qylmqttbroker -config CONFIG -data DATA_DIR)
Session i is client "s<i>" (user "u", MQTT 5, expiry one day) subscribed to "a/<i>" and "b/<i>/#".
"""
import argparse
import json
import os
import re
import sqlite3

ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("data_dir")
ap.add_argument("--no-retained", action="store_true", help="no retained messages, only the sessions")
ap.add_argument("--sessions", type=int, default=100000, help="number of sessions (default 100000)")
args = ap.parse_args()
if not 0 <= args.sessions <= 10_000_000:
    ap.error("--sessions: 0 to 10000000")

src = open(os.path.join(os.path.dirname(__file__), "../../src/persist/sqlite.cpp")).read()
schema = re.search(r'R"sql\((.*?)\)sql"', src, re.S).group(1)
os.makedirs(args.data_dir, exist_ok=True)
db = sqlite3.connect(os.path.join(args.data_dir, "broker.db"))
db.executescript(schema)
db.execute("BEGIN")
if not args.no_retained:
    db.executemany("INSERT INTO retained (topic, payload, qos, props, created, expires, origin) "
                   "VALUES (?, ?, 1, NULL, 1700000000000, 0, '')",
                   (("bench/r/%d" % i, b"payload-%d" % i) for i in range(100000)))
n = args.sessions
db.executemany("INSERT INTO sessions (client_id, username, version, expiry, created, expires_at) "
               "VALUES (?, 'u', 5, 86400, 1700000000000, 4102444800000)", (("s%d" % i,) for i in range(n)))
db.executemany("INSERT INTO subscriptions VALUES (?, ?, ?)",
               (("s%d" % i, f, json.dumps({"clientId": "s%d" % i, "filter": f, "qos": 1}))
                for i in range(n) for f in ("a/%d" % i, "b/%d/#" % i)))
db.commit()
