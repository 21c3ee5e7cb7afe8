"""A fake seed for the update test: answers what a node's update code asks a seed.

usage: fake_seed.py HOST PORT STATE_DIR

Every answer is read from STATE_DIR at request time, so the test changes what the seed offers
by replacing files there: `version` (the text /api/version reports), `latest-proposal.json`
(the body of /api/update/latest-proposal) and `program-path` (the path of the file serve-binary
sends; while a file `tamper` exists, with one byte changed past the ELF header). Other paths
answer 404. Each request is appended to STATE_DIR/requests.log.
"""
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        with open(os.path.join(STATE, "requests.log"), "a") as f:
            f.write(self.command + " " + self.path + "\n")

    def read(self, name):
        try:
            with open(os.path.join(STATE, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def answer(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/api/version":
            v = (self.read("version") or b"").decode().strip()
            return self.answer(200, ('{"version":"%s"}' % v).encode(), "application/json")
        if path == "/api/update/latest-proposal":
            body = self.read("latest-proposal.json")
            if body is None:
                body = b'{"has_proposal":false}'
            return self.answer(200, body, "application/json")
        if path == "/api/update/serve-binary":
            path = (self.read("program-path") or b"").decode().strip()
            body = None
            if path:
                try:
                    with open(path, "rb") as f:
                        body = f.read()
                except OSError:
                    pass
            if body is not None and os.path.exists(os.path.join(STATE, "tamper")):
                body = body[:4096] + bytes([body[4096] ^ 0x5A]) + body[4097:]
            if body is None:
                return self.answer(404, b'{"error":"none"}', "application/json")
            return self.answer(200, body, "application/octet-stream")
        return self.answer(404, b'{"error":"not found"}', "application/json")

    do_HEAD = do_GET

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        return self.answer(404, b'{"error":"not found"}', "application/json")


if __name__ == "__main__":
    host, port, STATE = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    server = http.server.ThreadingHTTPServer((host, port), Handler)
    open(os.path.join(STATE, "listening"), "w").close()
    server.serve_forever()
