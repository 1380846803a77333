#!/usr/bin/python3
"""Figures of the administration endpoints, measured against the real executable. Prints them;
asserts nothing about speed.

usage: admin_figures.py BROKER_EXECUTABLE [switch|journal|geo ...]

switch: 1 000 MQTT 5.0 clients connected; PUT /api/settings/mqtt-auth to a CSV backend; the time
from the PUT to the last client logged in again (each reconnects as soon as its DISCONNECT 0x98
arrives).
journal: 200 000 journal rows; GET /api/journal with q, kind and sinceMinutes; and the broker's
publish round trip (QoS 0, to itself) while those queries run, against the same without them.
geo: POST /api/geo/update from a registry stub serving five files, small and large, until the
update has ended.
"""

import asyncio
import os
import shutil
import sqlite3
import statistics
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "interop"))

import admin_test as t  # noqa: E402
import qylusers  # noqa: E402
from qylbroker import wait_until  # noqa: E402


def _connect_packet(cid, user, password):
    var = t._text("MQTT") + bytes([5, 0xC2]) + struct.pack("!H", 120) + b"\x00"
    payload = t._text(cid) + t._text(user) + t._text(password)
    return b"\x10" + t._varint(len(var) + len(payload)) + var + payload


async def _read_packet(reader):
    first = (await reader.readexactly(1))[0]
    length, mult = 0, 1
    while True:
        b = (await reader.readexactly(1))[0]
        length += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    return first & 0xF0, await reader.readexactly(length)


async def _login(port, cid, user, password):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(_connect_packet(cid, user, password))
    kind, body = await _read_packet(reader)
    if kind != 0x20 or body[1] != 0:
        raise t.Failure("%s refused: %r" % (cid, body))
    return reader, writer


def switch_figure(exe, tmp, clients=1000):
    users_csv = os.path.join(tmp, "users.csv")
    with open(users_csv, "w") as f:
        f.write("bench,bench-pw\n")
    b = t.broker(exe, tmp, name="switch", persistence=False, users=[qylusers.user("bench", "bench-pw")])
    with b:
        api = t.Api(b)

        async def run():
            conns = []
            for i in range(clients):
                conns.append(await _login(b.mqtt, "sw-%d" % i, "bench", "bench-pw"))
            done = []

            async def follow(i, reader, writer):
                kind, body = await _read_packet(reader)
                if kind != 0xE0 or body[0] != 0x98:
                    raise t.Failure("client %d: %x %r" % (i, kind, body))
                writer.close()
                _, w2 = await _login(b.mqtt, "sw-%d" % i, "bench", "bench-pw")
                done.append(time.monotonic())
                return w2

            tasks = [asyncio.ensure_future(follow(i, r, w)) for i, (r, w) in enumerate(conns)]
            loop = asyncio.get_running_loop()
            start = time.monotonic()
            status = await loop.run_in_executor(None, lambda: api.call("PUT", "/api/settings/mqtt-auth", {
                "mqttAuth": {"backend": "csv", "csv": {"usersFile": users_csv}}})[0])
            put_done = time.monotonic()
            if status != 200:
                raise t.Failure("PUT answered %d" % status)
            writers = await asyncio.wait_for(asyncio.gather(*tasks), 120)
            for w in writers:
                w.close()
            return put_done - start, max(done) - start

        put, last = asyncio.run(run())
        print("backend switch with %d connected clients: PUT answered after %.3f s, last client back after %.3f s"
              % (clients, put, last))


def journal_figure(exe, tmp, rows=200000):
    b = t.broker(exe, tmp, name="journal")
    # No purge at start: the rows stay as written.
    with b:
        api = t.Api(b)
        api.ok("PUT", "/api/settings/journal", {"enabled": True, "keepDays": 0, "keepRows": 0})
    db = sqlite3.connect(os.path.join(b.data, "broker.db"))
    now = int(time.time() * 1000)
    kinds = ["connect", "disconnect", "auth_fail", "subscribe", "error"]
    db.executemany("INSERT INTO events (at, kind, client_id, username, remote, listener, topic, detail, reason) "
                   "VALUES (?, ?, ?, ?, ?, 'tcp', '', ?, 0)",
                   ((now - (rows - i) * 500, kinds[i % 5], "client-%d" % (i % 5000), "user-%d" % (i % 300),
                     "10.%d.%d.%d:%d" % (i % 7, i % 251, i % 13, 1024 + i % 50000), "detail %d" % i) for i in range(rows)))
    db.commit()
    db.close()
    with b:
        api = t.Api(b)
        total = api.ok("GET", "/api/journal")["total"]
        query = "/api/journal?q=client-42&kind=connect,auth_fail&sinceMinutes=600&limit=100"
        times = []
        for _ in range(20):
            s = time.monotonic()
            doc = api.ok("GET", query)
            times.append(time.monotonic() - s)
        print("journal: %d rows; page of %d of %d matches (q, kind, sinceMinutes): median %.1f ms, max %.1f ms"
              % (total, len(doc["events"]), doc["total"], statistics.median(times) * 1e3, max(times) * 1e3))

        def latency(seconds=4.0):
            c = t.Conn(b.mqtt, "lat-%d" % time.monotonic_ns(), "inner", "inner-pw")
            topic = b"lat/x"
            sub = struct.pack("!H", 1) + b"\x00" + t._text(topic) + b"\x00"
            c.s.sendall(b"\x82" + t._varint(len(sub)) + sub)
            c.read()  # SUBACK
            pub_var = t._text(topic) + b"\x00"
            out = []
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                time.sleep(0.002)
                s = time.monotonic()
                c.s.sendall(b"\x30" + t._varint(len(pub_var) + 1) + pub_var + b"x")
                while c.read()[0] != 0x30:
                    pass
                out.append(time.monotonic() - s)
            c.close()
            return out

        quiet = latency()
        stop = threading.Event()
        busy = []

        def query_loop():
            while not stop.is_set():
                s = time.monotonic()
                api.ok("GET", query)
                busy.append(time.monotonic() - s)

        threads = [threading.Thread(target=query_loop) for _ in range(2)]
        for th in threads:
            th.start()
        loaded = latency()
        stop.set()
        for th in threads:
            th.join()

        def p99(xs):
            return sorted(xs)[int(len(xs) * 0.99) - 1] * 1e3

        print("publish round trip (%d samples), no query: median %.3f ms, p99 %.3f ms; while 2 clients query the journal "
              "(%d queries, median %.1f ms): %d samples, median %.3f ms, p99 %.3f ms, max %.3f ms"
              % (len(quiet), statistics.median(quiet) * 1e3, p99(quiet), len(busy), statistics.median(busy) * 1e3,
                 len(loaded), statistics.median(loaded) * 1e3, p99(loaded), max(loaded) * 1e3))


def geo_figure(exe, tmp):
    for label, lines in (("small (2 ranges each)", 2), ("large (40 000 ranges each)", 40000)):
        script = {}
        for n, r in enumerate(t.REGISTRIES):
            cc = ("NL", "US", "JP", "BR", "ZA")[n]
            rows = ["%s|ipv4|%d.%d.%d.0|256|20200101|allocated" % (cc, 11 + n, (i >> 8) & 255, i & 255) for i in range(lines)]
            script["/" + r] = {"status": 200, "body": t.delegation(r, rows)}
        stub = t.Stub(tmp, "registry-%d" % lines, script)
        try:
            sources = {r: stub.url + "/" + r for r in t.REGISTRIES}
            with t.broker(exe, tmp, name="geo-%d" % lines, persistence=False, extra={"geoip": {"sources": sources}}) as b:
                api = t.Api(b)
                s = time.monotonic()
                api.ok("POST", "/api/geo/update")
                g = wait_until(lambda: (lambda g: g if not g["update"]["running"] else None)(api.ok("GET", "/api/geo")),
                               "the update", 300, 0.01)
                print("country update from the stub, %s: %.3f s (%d IPv4 ranges)"
                      % (label, time.monotonic() - s, g["db"]["v4Ranges"]))
        finally:
            stub.stop()


FIGURES = {"switch": switch_figure, "journal": journal_figure, "geo": geo_figure}


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    for n in sys.argv[2:] or list(FIGURES):
        tmp = tempfile.mkdtemp(prefix="qyl-fig-")
        try:
            FIGURES[n](sys.argv[1], tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
