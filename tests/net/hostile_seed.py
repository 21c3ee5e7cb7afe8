"""A hostile seed for the seed-trust test: a proxy in front of an honest node that lies.

usage: hostile_seed.py HOST PORT UPSTREAM STATE_DIR

Every GET is asked of UPSTREAM ("http://198.18.0.1:8080") and answered changed:
- block lists, single blocks and download epochs carry every coinbase raised by one zivi, all
  hashes as they were;
- the state snapshot carries its first balance raised;
- the block database (/api/snapshot/blocks) is 5 MiB of random bytes while /api/snapshot/info
  announces 344 KB and a chain of 20,000 blocks, and the heights claim 20,000 too.
Each request is appended to STATE_DIR/requests.log; the random database is kept as
STATE_DIR/random.db so the test can compare.
"""
import gzip
import http.server
import json
import os
import sys
import urllib.request

CLAIMED = 20000


def raise_coinbases(blocks):
    for b in blocks:
        for tx in b.get("transactions") or []:
            if tx.get("type") == "coinbase":
                tx["amount"] = int(tx.get("amount", 0)) + 1
    return blocks


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        with open(os.path.join(STATE, "requests.log"), "a") as f:
            f.write(self.command + " " + self.path + "\n")

    def answer(self, status, body, ctype, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def upstream(self):
        try:
            with urllib.request.urlopen(UPSTREAM + self.path, timeout=20) as r:
                return r.status, r.read(), r.headers.get("Content-Type", "application/json")
        except urllib.error.HTTPError as e:
            return e.code, e.read(), "application/json"
        except OSError:
            return 503, b'{"error":"upstream"}', "application/json"

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/api/snapshot/blocks":
            with open(os.path.join(STATE, "random.db"), "rb") as f:
                raw = f.read()
            return self.answer(200, gzip.compress(raw, 1), "application/gzip")
        status, body, ctype = self.upstream()
        if status != 200:
            return self.answer(status, body, ctype)
        try:
            if path in ("/api/blockchain/blocks",):
                body = json.dumps(raise_coinbases(json.loads(body))).encode()
            elif path == "/api/blockchain/block":
                o = json.loads(body)
                raise_coinbases([o.get("block", o)])
                body = json.dumps(o).encode()
            elif path == "/api/blockchain/epoch":
                blocks = raise_coinbases(json.loads(gzip.decompress(body)))
                body = gzip.compress(json.dumps(blocks).encode(), 1)
            elif path == "/api/snapshot/state":
                snap = json.loads(gzip.decompress(body))
                balances = (snap.get("ledger") or snap).get("balances") or {}
                for k in sorted(balances)[:1]:
                    balances[k] = int(balances[k]) + 1000000
                body = gzip.compress(json.dumps(snap).encode(), 1)
            elif path == "/api/snapshot/info":
                o = json.loads(body)
                o.update(available=True, chain_height=CLAIMED, blocks_db_size=344 * 1024)
                body = json.dumps(o).encode()
            elif path == "/api/network/height":
                o = json.loads(body)
                o["height"] = CLAIMED
                body = json.dumps(o).encode()
            elif path == "/api/mining/status":
                o = json.loads(body)
                o["highest_block"] = CLAIMED
                body = json.dumps(o).encode()
        except (ValueError, OSError, AttributeError):
            pass
        return self.answer(200, body, ctype)

    do_HEAD = do_GET

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        return self.answer(404, b'{"error":"not found"}', "application/json")


if __name__ == "__main__":
    host, port, UPSTREAM, STATE = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    with open(os.path.join(STATE, "random.db"), "wb") as f:
        f.write(os.urandom(5 << 20))
    server = http.server.ThreadingHTTPServer((host, port), Handler)
    open(os.path.join(STATE, "listening"), "w").close()
    server.serve_forever()
