#!/usr/bin/python3
"""An HTTP authentication service for tests, scripted from a file and recording every request.

usage: http_stub.py SCRIPT RECORD [CERTFILE KEYFILE]

Prints its port (chosen by the system) on the first line of standard output. For each request
it reads SCRIPT, a JSON object from path (without query) to an answer {"status", "body" (text or
JSON), "delay" (seconds), "headers"}, and appends {"method", "path", "headers", "body"} as one
JSON line to RECORD. Unknown paths answer 404. With a certificate and key it serves HTTPS.
"""

import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCRIPT, RECORD = sys.argv[1], sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with open(RECORD, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                                "body": body}) + "\n")
        with open(SCRIPT) as f:
            script = json.load(f)
        a = script.get(self.path.split("?")[0], {"status": 404})
        time.sleep(a.get("delay", 0))
        out = a.get("body", "")
        if not isinstance(out, str):
            out = json.dumps(out)
        data = out.encode()
        self.send_response(a.get("status", 200))
        for k, v in a.get("headers", {}).items():
            self.send_header(k, v)
        if a.get("status", 200) not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    do_GET = answer
    do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
