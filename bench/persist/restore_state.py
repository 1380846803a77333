#!/usr/bin/python3
"""Writes a broker.db with 100 000 retained messages and 100 000 sessions (2 subscriptions each)
for timing the broker's start-up restore.

usage: restore_state.py DATA_DIR   (then: qylmqttbroker -config CONFIG -data DATA_DIR)
"""
import json
import os
import re
import sqlite3
import sys

src = open(os.path.join(os.path.dirname(__file__), "../../src/persist/sqlite.cpp")).read()
schema = re.search(r'R"sql\((.*?)\)sql"', src, re.S).group(1)
os.makedirs(sys.argv[1], exist_ok=True)
db = sqlite3.connect(os.path.join(sys.argv[1], "broker.db"))
db.executescript(schema)
db.execute("BEGIN")
db.executemany("INSERT INTO retained (topic, payload, qos, props, created, expires, origin) "
               "VALUES (?, ?, 1, NULL, 1700000000000, 0, '')",
               (("bench/r/%d" % i, b"payload-%d" % i) for i in range(100000)))
db.executemany("INSERT INTO sessions (client_id, username, version, expiry, created, expires_at) "
               "VALUES (?, 'u', 5, 86400, 1700000000000, 4102444800000)", (("s%d" % i,) for i in range(100000)))
db.executemany("INSERT INTO subscriptions VALUES (?, ?, ?)",
               (("s%d" % i, f, json.dumps({"clientId": "s%d" % i, "filter": f, "qos": 1}))
                for i in range(100000) for f in ("a/%d" % i, "b/%d/#" % i)))
db.commit()
