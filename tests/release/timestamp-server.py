"""An RFC 3161 time-stamp server on the loopback interface, for the signing
test: each POSTed query is answered by `openssl ts -reply` with the test's own
time-stamping certificate.

    timestamp-server.py CONFIG PORT_FILE

CONFIG is an openssl configuration with a [tsa] section; the server listens on
127.0.0.1 at a free port, writes that port to PORT_FILE, answers at most 20
queries and stops after 120 s in any case.
"""

import os
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

CONFIG, PORT_FILE = sys.argv[1], sys.argv[2]
MAX_QUERIES = 20
LIFETIME_SECONDS = 120


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as scratch:
            query_file = os.path.join(scratch, "query.tsq")
            reply_file = os.path.join(scratch, "reply.tsr")
            with open(query_file, "wb") as out:
                out.write(query)
            made = subprocess.run(
                ["openssl", "ts", "-reply", "-config", CONFIG, "-queryfile", query_file, "-out", reply_file],
                capture_output=True,
            )
            if made.returncode != 0:
                sys.stderr.write(made.stderr.decode(errors="replace"))
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(reply_file, "rb") as reply:
                body = reply.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".part", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".part", PORT_FILE)
threading.Timer(LIFETIME_SECONDS, lambda: os._exit(0)).start()
for _ in range(MAX_QUERIES):
    server.handle_request()
os._exit(0)
