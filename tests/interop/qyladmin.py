"""The dashboard's REST API as an administrator uses it, for the interop tests: sign in once, then
JSON requests with the session cookie.

    api = qyladmin.Api(b.host, b.web).sign_in("admin", "admin-password")
    status, body = api.call("GET", "/api/settings")
"""

import http.client
import json

ADMIN = "admin"
PASSWORD = "admin-password-1"
# The config.json section that makes that administrator.
AUTH_CONFIG = {"auth": {"username": ADMIN, "password": PASSWORD}}


class Api:
    def __init__(self, host, port, timeout=120.0):
        self.host, self.port, self.timeout = host, port, timeout
        self.cookie = None

    def raw(self, method, path, body=None, headers=None):
        """(status, body bytes); body may be bytes, a str or a JSON value."""
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        h = {"Content-Type": "application/json"}
        if self.cookie:
            h["Cookie"] = self.cookie
        h.update(headers or {})
        c = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            data = r.read()
            cookie = r.getheader("Set-Cookie")
            if cookie and cookie.startswith("qyl_session=") and "Max-Age=0" not in cookie:
                self.cookie = cookie.split(";", 1)[0]
            return r.status, data
        finally:
            c.close()

    def call(self, method, path, body=None):
        status, data = self.raw(method, path, body)
        try:
            return status, json.loads(data) if data else None
        except ValueError:
            return status, data

    def sign_in(self, login=ADMIN, password=PASSWORD):
        status, body = self.call("POST", "/api/auth/login", {"login": login, "password": password})
        if status != 200:
            raise RuntimeError("sign-in failed: %s %s" % (status, body))
        return self
