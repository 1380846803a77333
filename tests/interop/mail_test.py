#!/usr/bin/python3
"""The test mail of the settings endpoints against a real SMTP sink (npm smtp-server, each message
parsed by mailparser): plain, STARTTLS, implicit TLS, a server without STARTTLS, one without AUTH,
one that refuses the sender, and two that stall (plain and TLS) while sign-ins go on.

usage: mail_test.py BROKER_EXECUTABLE

Prints the time of each test mail and of the stalls, and the sign-in latency during the stalls.
Exits 0 when everything passed, 1 naming the first failure.
"""

import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time

import qyladmin
import qylbroker
from qylbroker import Failure

HERE = os.path.dirname(os.path.abspath(__file__))
SINK_USER, SINK_PASSWORD = "mailer", "sink-password"
EVENT_WAIT = 30.0


def check(cond, what):
    if not cond:
        raise Failure(what)


class Sink:
    """One smtpsink.js process; its port from its first line, its events in a queue."""

    def __init__(self, mode, host=None):
        env = dict(os.environ)
        if host:
            env["SINK_HOST"] = host
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "smtpsink.js"), mode, SINK_USER, SINK_PASSWORD],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=HERE, env=env)
        self.events = queue.Queue()
        first = queue.Queue()

        def read():
            for line in self.proc.stdout:
                ev = json.loads(line)
                if ev["event"] == "listening":
                    first.put(ev["port"])
                else:
                    self.events.put(ev)
        threading.Thread(target=read, daemon=True).start()
        try:
            self.port = first.get(timeout=EVENT_WAIT)
        except queue.Empty:
            self.close()
            raise Failure("the SMTP sink (%s) did not report its port" % mode)

    def next(self, kind, timeout=EVENT_WAIT):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("the sink saw no %s event" % kind)
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if ev["event"] == kind:
                return ev

    def drain(self):
        out = []
        while True:
            try:
                out.append(self.events.get_nowait())
            except queue.Empty:
                return out

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def smtp(port, mode, host="127.0.0.1", username=SINK_USER, password=SINK_PASSWORD, **extra):
    s = {"enabled": True, "host": host, "port": port, "username": username, "password": password,
         "from": "broker@example.com", "fromName": "QYL Брокер", "tlsMode": mode, "skipVerify": True,
         "baseUrl": "http://localhost:8567"}
    s.update(extra)
    return s


def configure(api, settings):
    status, body = api.call("PUT", "/api/settings/smtp", settings)
    check(status == 200, "PUT /api/settings/smtp: %s %s" % (status, body))
    check(body["smtp"]["password"] == "", "the answer showed the mail password")


def test_mail(api, to="admin@example.com"):
    start = time.monotonic()
    status, body = api.call("POST", "/api/settings/smtp/test", {"to": to})
    return status, body, time.monotonic() - start


def non_loopback_address():
    """An address of this machine other than loopback, or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("10.255.255.255", 9))
        addr = s.getsockname()[0]
        return None if addr.startswith("127.") else addr
    except OSError:
        return None
    finally:
        s.close()


def delivered(api, mode, figures, **extra):
    """One test mail through a sink of that mode; the parsed message."""
    sink = Sink(mode)
    try:
        configure(api, smtp(sink.port, "tls" if mode == "tls" else ("starttls" if mode == "starttls" else "none"), **extra))
        status, body, took = test_mail(api)
        check(status == 200 and body == {"ok": True}, "%s: test mail: %s %s" % (mode, status, body))
        figures.append("test mail, %s: %.0f ms" % (mode, took * 1000))
        mail = sink.next("mail")
        events = [mail] + sink.drain()
        return mail, events
    finally:
        sink.close()


def main():
    exe = sys.argv[1]
    figures = []
    with tempfile.TemporaryDirectory() as tmp:
        with qylbroker.Broker(exe, tmp, config=qyladmin.AUTH_CONFIG) as b:
            api = qyladmin.Api(b.host, b.web).sign_in()

            # Plain text to the local machine, with PLAIN authentication.
            mail, _ = delivered(api, "plain", figures, baseUrl='http://x/"><b>bold</b>')
            check(mail["user"] == SINK_USER, "plain: the sink saw no sign-in: %s" % mail)
            check(mail["subject"] == "QYL MQTT: test message", "subject: %r" % mail["subject"])
            check(mail["from"][0] == {"address": "broker@example.com", "name": "QYL Брокер"}, "from: %r" % mail["from"])
            check(mail["envelopeTo"] == ["admin@example.com"], "recipient: %r" % mail["envelopeTo"])
            check(mail["messageId"] and mail["messageId"].endswith("@example.com>"), "Message-ID: %r" % mail["messageId"])
            check(mail["text"].startswith("SMTP is configured correctly."), "text body: %r" % mail["text"])
            html = mail["html"]
            check("<b>bold</b>" not in html and "&#34;&gt;&lt;b&gt;bold&lt;/b&gt;" in html,
                  "the base URL went into the HTML unescaped: %s" % html)
            check("Open the dashboard" in html, "no dashboard link in the HTML")

            mail, _ = delivered(api, "plain", figures, baseUrl="javascript:alert(1)")
            check('href="#"' in mail["html"] and 'href="javascript' not in mail["html"], "a non-web base URL became a link")

            for mode in ("starttls", "tls"):
                mail, _ = delivered(api, mode, figures)
                check(mail["secure"] and mail["user"] == SINK_USER, "%s: not encrypted or not signed in: %s" % (mode, mail))

            # A user name configured, a server without AUTH: sent without signing in.
            mail, events = delivered(api, "noauth", figures)
            check(mail["user"] is None and not any(e["event"] == "auth" for e in events), "noauth: %s" % events)

            # STARTTLS asked of a server that does not offer it.
            sink = Sink("nostarttls")
            try:
                configure(api, smtp(sink.port, "starttls"))
                status, body, took = test_mail(api)
                figures.append("test mail, no STARTTLS: %.0f ms" % (took * 1000))
                check(status == 502 and body["error"] == {"code": "smtp_failed", "message": "web: server does not offer STARTTLS"},
                      "no STARTTLS: %s %s" % (status, body))
                check(not any(e["event"] in ("auth", "mail") for e in sink.drain()), "credentials or mail sent without STARTTLS")
            finally:
                sink.close()

            # A sender refused.
            sink = Sink("refuse")
            try:
                configure(api, smtp(sink.port, "none"))
                status, body, took = test_mail(api)
                figures.append("test mail, refused: %.0f ms" % (took * 1000))
                check(status == 502 and body["error"]["message"].startswith("web: SMTP MAIL FROM: 550"), "refuse: %s %s" % (status, body))
            finally:
                sink.close()

            # A changed server never gets the stored password.
            a, bsink = Sink("plain"), Sink("plain")
            try:
                configure(api, smtp(a.port, "none"))
                status, body = api.call("PUT", "/api/settings/smtp", smtp(bsink.port, "none", password=""))
                check(status == 400 and body["error"]["message"] == "enter the password again for the new server",
                      "host A to B without a password: %s %s" % (status, body))
                configure(api, smtp(bsink.port, "none", username="", password=""))
                status, body, _ = test_mail(api)
                check(status == 200, "mail to B: %s %s" % (status, body))
                bsink.next("mail")
                check(not any(e["event"] == "auth" for e in bsink.drain()), "server B saw AUTH with A's password")
                check(not a.drain(), "server A was contacted")
            finally:
                a.close()
                bsink.close()

            # PLAIN in clear to another machine is refused before anything is sent.
            addr = non_loopback_address()
            if addr:
                sink = Sink("plain", host=addr)
                try:
                    configure(api, smtp(sink.port, "none", host=addr))
                    status, body, _ = test_mail(api)
                    check(status == 502 and body["error"]["message"] == "web: SMTP authentication: unencrypted connection",
                          "PLAIN in clear to %s: %s %s" % (addr, status, body))
                    check(not any(e["event"] in ("auth", "mail") for e in sink.drain()), "the password crossed in clear")
                finally:
                    sink.close()
            else:
                print("mail_test: no non-loopback address here; the clear-text PLAIN check was not run")

            # Two stalling servers at once (plain and TLS): each answer comes at the deadline, and
            # sign-ins are answered meanwhile.
            stalls = [Sink("stall"), Sink("stalltls")]
            try:
                results = {}

                def stall(i, sink, mode):
                    # Each test mail reads the stored settings at its start: configure and send
                    # one after the other.
                    results[i] = test_mail(api)

                configure(api, smtp(stalls[0].port, "none"))
                t1 = threading.Thread(target=stall, args=(0, stalls[0], "none"))
                t1.start()
                stalls[0].next("connect")
                configure(api, smtp(stalls[1].port, "tls"))
                t2 = threading.Thread(target=stall, args=(1, stalls[1], "tls"))
                t2.start()
                stalls[1].next("connect")
                latencies = []
                other = qyladmin.Api(b.host, b.web)
                while t1.is_alive() or t2.is_alive():
                    start = time.monotonic()
                    other.sign_in()
                    latencies.append(time.monotonic() - start)
                    time.sleep(3.0)  # the sign-in limiter allows 20 a minute
                t1.join()
                t2.join()
                for i, what in ((0, "plain"), (1, "TLS")):
                    status, body, took = results[i]
                    check(status == 502 and body["error"]["message"] == "web: SMTP handshake: i/o timeout",
                          "stalling %s server: %s %s" % (what, status, body))
                    check(took < 60, "the stalling %s server held the test mail %.1f s" % (what, took))
                    figures.append("stall answer, %s: %.2f s" % (what, took))
                check(latencies and max(latencies) < 10, "sign-in during the stalls: %s" % latencies)
                figures.append("sign-in during two stalls: %d sign-ins, median %.0f ms, max %.0f ms" %
                               (len(latencies), sorted(latencies)[len(latencies) // 2] * 1000, max(latencies) * 1000))
            finally:
                for s in stalls:
                    s.close()
    for f in figures:
        print("mail_test:", f)
    print("mail_test: passed")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("mail_test: FAILED:", e)
        sys.exit(1)
