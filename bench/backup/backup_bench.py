#!/usr/bin/python3
"""Backup figures at full size: export and import with 400 000 retained messages, and a 64 MiB
import (its time, retained messages injected per second and the broker's peak RSS, VmHWM). A
benchmark, not a test: it prints figures and fails only when something does not work.

usage: backup_bench.py BROKER_EXECUTABLE [RETAINED]

The interop test tests/interop/settings_test.py runs the same export and import scaled down.
"""

import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "interop"))

import settings_test  # noqa: E402


def main():
    exe = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 400000
    figures = []
    with tempfile.TemporaryDirectory() as tmp:
        # In memory: the figures are the export's and the import's, not the database's write-behind.
        settings_test.scenario_backup(exe, tmp, count, figures, persistence=False)
        # The largest import accepted: 64 MiB of retained messages into a fresh broker.
        b, api = settings_test.start(exe, tmp, "largest")
        try:
            doc = settings_test.backup_document(count, payload_size=78)
            raw = json.dumps(doc, separators=(",", ":"))
            while len(raw) > 64 * 1048576:
                doc["retained"].pop()
                raw = json.dumps(doc, separators=(",", ":"))
            hwm0 = settings_test.vm_hwm_kib(b.proc.pid)
            start = time.monotonic()
            status, answer = api.call("POST", "/api/import", raw)
            took = time.monotonic() - start
            settings_test.check(status == 200, "64 MiB import: %s %s" % (status, answer))
            figures.append("import of %.1f MiB (%d retained): %.2f s, %.0f retained/s, VmHWM %d -> %d MiB" %
                           (len(raw) / 1048576, answer["retained"], took, answer["retained"] / took,
                            hwm0 // 1024, settings_test.vm_hwm_kib(b.proc.pid) // 1024))
            status, answer = api.call("POST", "/api/import", raw + " " * (70 * 1048576 - len(raw)))
            settings_test.check(status == 400, "70 MiB import: %s" % status)
        finally:
            b.stop()
    for f in figures:
        print("backup_bench:", f)


if __name__ == "__main__":
    main()
