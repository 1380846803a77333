"""Starts and stops the real broker executable for the interop tests.

Every listener is configured on port 0 and the ports are read back from the broker's own start-up
log ("mqtt listener started" and "dashboard started"), so no port is ever chosen ahead of the bind
and no other process can take it in between. The waits here are bounds on a hang, not speed
checks: they are generous so that a loaded machine does not fail a test by chance.

    with qylbroker.Broker(exe, tmpdir, config={"persistence": True}) as b:
        connect(b.host, b.mqtt)
"""

import json
import os
import re
import signal
import subprocess
import sys
import time

START_TIMEOUT = 60.0
STOP_TIMEOUT = 30.0


class Failure(Exception):
    pass


WAIT = 30.0


def wait_until(cond, what, timeout=WAIT, interval=0.02):
    """Polls cond until it is true; raises Failure naming what after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


_LISTENER = re.compile(r'msg="mqtt listener started".*?\bkind=(\w+).*?\baddr=(\S+)')
_DASHBOARD = re.compile(r'msg="dashboard started".*?\burl=(https?)://(\S+)')


def _port(addr):
    return int(addr.rsplit(":", 1)[1].strip('"'))


def parse_ports(text):
    """The ports of the last start recorded in a log text: {"tcp": p, "tls": p, "http": p, "https": p}."""
    ports = {}
    for line in text.splitlines():
        if line.startswith("{"):
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if rec.get("msg") == "mqtt listener started" and "addr" in rec:
                ports[rec.get("kind", "tcp")] = _port(rec["addr"])
            elif rec.get("msg") == "dashboard started" and "url" in rec:
                scheme, rest = rec["url"].split("://", 1)
                ports[scheme] = _port(rest.rstrip("/"))
            continue
        m = _LISTENER.search(line)
        if m:
            ports[m.group(1)] = _port(m.group(2))
            continue
        m = _DASHBOARD.search(line)
        if m:
            ports[m.group(1)] = _port(m.group(2).rstrip("/"))
    return ports


class Broker:
    """One broker process on a working directory of its own.

    config: keys merged over the defaults below (listeners on 127.0.0.1:0, debug log); a listener
    set to "" stays off. users: records for users.json (see qylusers), written before the first
    start. args: extra command-line arguments. After start(): host, mqtt, tls, web, https (the
    bound ports, None when that listener is off), data, config_path, log_path.
    """

    def __init__(self, exe, workdir, config=None, users=None, args=(), env=None, name="broker"):
        self.exe = os.path.abspath(exe)
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.data = os.path.join(self.dir, "data")
        self.config_path = os.path.join(self.dir, "config.json")
        self.log_path = os.path.join(self.dir, "broker.log")
        self.args, self.env = list(args), env
        self.host = "127.0.0.1"
        self.mqtt = self.tls = self.web = self.https = None
        self.proc = None
        cfg = {"mqtt": {"tcp": "127.0.0.1:0", "tls": "127.0.0.1:0"},
               "web": {"addr": "127.0.0.1:0"}, "logLevel": "debug"}
        for k, v in (config or {}).items():
            if isinstance(v, dict) and isinstance(cfg.get(k), dict):
                cfg[k] = {**cfg[k], **v}
            else:
                cfg[k] = v
        self.write_config(cfg)
        if users is not None:
            import qylusers
            qylusers.write_users(self.data, users)

    def write_config(self, cfg):
        self.cfg = cfg
        with open(self.config_path, "w") as f:
            json.dump(cfg, f)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start(self, timeout=START_TIMEOUT):
        offset = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else 0
        env = dict(os.environ)
        env.update(self.env or {})
        with open(self.log_path, "ab") as log:
            # The data directory as a relative path, as an operator would give it (cwd is self.dir).
            self.proc = subprocess.Popen([self.exe, "-config", self.config_path,
                                          "-data", os.path.relpath(self.data, self.dir)] + self.args,
                                         stdout=log, stderr=subprocess.STDOUT, cwd=self.dir, env=env)
        want = [k for k, key in (("tcp", ("mqtt", "tcp")), ("tls", ("mqtt", "tls")),
                                 ("http", ("web", "addr")), ("https", ("web", "tlsAddr")))
                if self.cfg.get(key[0], {}).get(key[1])]

        def ready():
            if self.proc.poll() is not None:
                raise Failure("broker exited with status %d during start-up:\n%s" %
                              (self.proc.returncode, self.tail()))
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                text = f.read().decode("utf-8", "replace")
            if " ready" not in text and "ready\"" not in text:
                return None
            ports = parse_ports(text)
            return ports if all(k in ports for k in want) else None

        try:
            ports = wait_until(ready, "the broker to start and report its ports", timeout)
        except Failure:
            self.kill()
            raise
        self.mqtt, self.tls = ports.get("tcp"), ports.get("tls")
        self.web, self.https = ports.get("http"), ports.get("https")
        return self

    def stop(self, timeout=STOP_TIMEOUT, check=False):
        """SIGTERM, then the exit status (killed and Failure after timeout). check: a status other
        than 0 is a Failure too."""
        if self.proc is None or self.proc.poll() is not None:
            status = self.proc.returncode if self.proc else 0
        else:
            self.proc.send_signal(signal.SIGTERM)
            try:
                status = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                raise Failure("broker did not stop within %.0f s of SIGTERM" % timeout)
        if check and status != 0:
            raise Failure("broker exited with status %s after SIGTERM" % status)
        return status

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def tail(self, n=20000):
        try:
            return self.log()[-n:]
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        try:
            status = self.stop()
        finally:
            if exc_type is not None:
                sys.stderr.write("---- broker output (tail) ----\n" + self.tail() + "\n")
        if exc_type is None and status != 0:
            raise Failure("broker exited with status %s after SIGTERM:\n%s" % (status, self.tail()))
        return False


def run_scenarios(scenarios, names, label):
    """Runs the named scenarios (all of them when names is empty) and reports each one.

    scenarios: [(name, fn)], fn() raises on failure; any exception fails the scenario, not only
    Failure, so that a client library's error names the scenario too. CTest runs one scenario per
    test, so a failure names it and does not hide the others. Returns the exit status: 0 when
    every one passed, 1 when any failed, 2 for an unknown name.
    """
    known = dict(scenarios)
    unknown = [n for n in names if n not in known]
    if unknown:
        sys.stderr.write("%s: unknown scenario %s (known: %s)\n" % (label, ", ".join(unknown), ", ".join(known)))
        return 2
    status = 0
    for name, fn in scenarios:
        if names and name not in names:
            continue
        started = time.monotonic()
        try:
            fn()
        except Exception as e:
            what = str(e) if isinstance(e, Failure) else "%s: %s" % (type(e).__name__, e)
            sys.stderr.write("FAIL: %s: %s: %s\n" % (label, name, what))
            status = 1
            continue
        print("ok: %s: %s (%.1f s)" % (label, name, time.monotonic() - started), flush=True)
    return status
