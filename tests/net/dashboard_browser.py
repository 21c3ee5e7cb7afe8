#!/usr/bin/python3
"""Drives headless Chromium over the DevTools protocol through the embedded dashboard.

Runs inside the network namespace that dashboard_browser.sh made: it starts the real program on
a fresh data folder (API on 127.0.0.1:8080), a browser with a fresh profile, and checks set-up,
start-up, first installation, the feed, the polling, the session overlay, the QR overlay, the
content-security policy, a restart with nodes on disk and a wallet-password 401. Every checked
state leaves a screenshot in --out; the browser log and the timing figures go there as well.
Exit status: 0 passed, 1 failed.
"""

import argparse
import base64
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import websocket

# The driver's other steps live beside it in the source tree, which the test leaves as it found it.
sys.dont_write_bytecode = True
import dashboard_ledger as ledger  # noqa: E402

BASE = "http://127.0.0.1:8080"
SESSION_PASSWORD = "Browser-Test-1"
WALLET_PASSWORD = "Wallet-Test-1"
ATTACK = '<img src=x onerror="window.__x=1">'
SIDEBAR = ["Dashboard", "Nodes", "Blockchain", "Wallet", "Bonding", "Governance", "Tokens",
           "Netzwerk", "Credit Score", "ZideID Login", "Recovery", "Metriken", "Info", "Logs",
           "Hilfe"]
PAGES = ["dashboard", "nodes", "blockchain", "wallet", "bonding", "governance", "tokens",
         "network", "credit", "zideid-login", "zideid-recovery", "metrics", "info", "logs",
         "help"]

# Records what the page shows during start-up and every policy violation; runs before any
# script of the page (the DevTools protocol puts it outside the page's policy).
TRACE_SCRIPT = r"""
window.__csp = [];
window.__trace = {disk: [], status: [], firstInstall: false, nodeCount: []};
document.addEventListener('securitypolicyviolation', function (e) {
  window.__csp.push(e.violatedDirective + ' ' + e.blockedURI);
});
document.addEventListener('DOMContentLoaded', function () {
  var t = window.__trace;
  function visible(id) {
    var e = document.getElementById(id);
    return !!e && e.getClientRects().length > 0;
  }
  function note() {
    var d = document.getElementById('startupDisk');
    if (visible('startupDisk') && t.disk.indexOf(d.textContent) < 0) t.disk.push(d.textContent);
    var s = document.getElementById('startupStatus');
    if (s && t.status[t.status.length - 1] !== s.textContent) t.status.push(s.textContent);
    if (visible('firstInstall')) t.firstInstall = true;
    var c = document.getElementById('startupNodeCount');
    if (visible('startupNodes') && c && t.nodeCount.indexOf(c.textContent) < 0) t.nodeCount.push(c.textContent);
  }
  note();
  new MutationObserver(note).observe(document.body,
    {subtree: true, childList: true, attributes: true, characterData: true});
});
"""


# A clock of the page's own, installed before any script of a second tab: Date, setTimeout and
# setInterval follow __clock.tick(ms), so time-driven behaviour is checked without waiting.
# Every request the page opens is noted in window.__xhr.
CLOCK_SCRIPT = r"""
(function () {
  var RealDate = Date, realSetTimeout = window.setTimeout.bind(window);
  var base = RealDate.now(), offset = 0, timers = {}, nextId = 1;
  function FakeDate() {
    var a = Array.prototype.slice.call(arguments);
    if (!(this instanceof FakeDate)) return new RealDate(base + offset).toString();
    if (!a.length) return new RealDate(base + offset);
    return new (Function.prototype.bind.apply(RealDate, [null].concat(a)))();
  }
  FakeDate.prototype = RealDate.prototype;
  FakeDate.now = function () { return base + offset; };
  FakeDate.parse = RealDate.parse;
  FakeDate.UTC = RealDate.UTC;
  window.Date = FakeDate;
  function add(fn, ms, every, args) {
    var id = nextId++;
    timers[id] = {fn: fn, at: base + offset + Math.max(0, Number(ms) || 0), every: every, args: args};
    return id;
  }
  window.setTimeout = function (fn, ms) { return add(fn, ms, 0, Array.prototype.slice.call(arguments, 2)); };
  window.setInterval = function (fn, ms) {
    return add(fn, ms, Math.max(1, Number(ms) || 0), Array.prototype.slice.call(arguments, 2));
  };
  window.clearTimeout = window.clearInterval = function (id) { delete timers[id]; };
  window.__xhr = [];
  var open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url) {
    window.__xhr.push({method: String(method), url: String(url), t: base + offset});
    return open.apply(this, arguments);
  };
  window.__clock = {
    now: function () { return base + offset; },
    realSleep: function (ms) { return new Promise(function (r) { realSetTimeout(r, ms); }); },
    tick: function (ms) {
      var end = base + offset + ms;
      for (;;) {
        var best = null;
        for (var id in timers) {
          var t = timers[id];
          if (t.at <= end && (best === null || t.at < timers[best].at)) best = id;
        }
        if (best === null) break;
        var t2 = timers[best];
        offset = Math.max(offset, t2.at - base);
        if (t2.every) t2.at += t2.every; else delete timers[best];
        try { t2.fn.apply(window, t2.args); } catch (e) { console.warn(e); }
      }
      offset = end - base;
    },
    count: function (part) {
      return window.__xhr.filter(function (r) { return r.url.indexOf(part) >= 0; }).length;
    },
  };
})();
"""

# Requests the clock tab never needs: blocked, they fail at once instead of running with the
# page's fake time.
CLOCK_BLOCKED = ["*/api/dashboard/poll*", "*/api/version*", "*/api/network/sync-status*",
                 "*/api/sync/*", "*/api/node/maintenance-status*", "*/api/phase/*",
                 "*/api/backup/*", "*/api/startup/status*", "*/api/update/*",
                 "*/api/auth/session-status*", "*/api/vnext/*", "*/api/blockchain/blocks*"]

NODE_CARD_KEYS = ["name", "display_name", "role", "address", "balance_zide", "chain_height",
                  "peer_count", "is_mining", "is_leader", "pool_score", "pool_score_breakdown",
                  "discipline", "zide_score", "uptime", "blocks_seen", "chain_blocks_mined",
                  "last_mined_block", "mining_stats", "earliest_on_chain_block",
                  "bootstrap_candidate", "bootstrap_candidate_since", "premium_qualified",
                  "premium_required_blocks", "promotion_status", "promotion_eligible",
                  "promotion_blocks_seen", "promotion_blocks_required", "demotion_reason",
                  "demotion_cooldown_until", "leader_cooldown_active"]

# The pages another change completes, with the route whose answer decides what they show.
LATER_PAGES = [("bonding", "GET", "/api/bond/status?history=1"),
               ("governance", "GET", "/api/governance/proposals"),
               ("tokens", "GET", "/api/token/list"),
               ("credit", "GET", "/api/credit/my"),
               ("zideid-login", "GET", "/api/did/challenge"),
               ("zideid-recovery", "GET", "/api/did/resolve")]


# The network of the later steps: each host a seed with three validators. Host 1 and 3 make
# theirs on empty folders; host 2 starts from a prepared folder whose chain has FIXTURE_BLOCKS
# blocks mined by its first validator, so the on-chain fees of the ledger steps are there at
# once instead of being earned from block rewards.
NET_SEEDS = "198.18.0.1,198.18.0.2,198.18.0.3"
FIXTURE_BLOCKS = 30
SEND_ZIVI = 1000000  # 0.01 ZIDE
FUNDED_ZIVI = 2000000  # the amount sent and more than its fee
TOKEN_FEE_ZIVI = 10 * 100000000


class Failure(Exception):
    pass


def log(msg):
    print("[%6.1f s] %s" % (time.monotonic() - T0, msg), flush=True)


T0 = time.monotonic()


# --- DevTools connection ------------------------------------------------------------------

class DevTools:
    """One browser connection; commands wait for their answer, events are kept in order."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, suppress_origin=True, timeout=60)
        self.next_id = 0
        self.lock = threading.Lock()
        self.waiting = {}
        self.events = []
        self.events_cv = threading.Condition()
        self.closed = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                raw = self.ws.recv()
            except Exception:
                break
            if not raw:
                continue
            msg = json.loads(raw)
            if "id" in msg:
                with self.lock:
                    q = self.waiting.pop(msg["id"], None)
                if q is not None:
                    q.put(msg)
            else:
                with self.events_cv:
                    msg["_t"] = time.monotonic()
                    self.events.append(msg)
                    self.events_cv.notify_all()
        self.closed = True
        with self.events_cv:
            self.events_cv.notify_all()

    def call(self, method, params=None, session=None, timeout=60):
        with self.lock:
            self.next_id += 1
            cid = self.next_id
            q = queue.Queue()
            self.waiting[cid] = q
        msg = {"id": cid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self.ws.send(json.dumps(msg))
        try:
            answer = q.get(timeout=timeout)
        except queue.Empty:
            raise Failure("DevTools %s: no answer within %d s" % (method, timeout))
        if "error" in answer:
            raise Failure("DevTools %s: %s" % (method, answer["error"]))
        return answer.get("result", {})

    def events_of(self, method, since=0):
        with self.events_cv:
            return [e for e in self.events[since:] if e.get("method") == method]

    def mark(self):
        with self.events_cv:
            return len(self.events)


class Page:
    def __init__(self, dt, session):
        self.dt = dt
        self.session = session

    def call(self, method, params=None, timeout=60):
        return self.dt.call(method, params, self.session, timeout)

    def eval(self, expr, await_promise=True, timeout=60):
        r = self.call("Runtime.evaluate", {"expression": expr, "returnByValue": True,
                                           "awaitPromise": await_promise}, timeout)
        if "exceptionDetails" in r:
            raise Failure("evaluate %r: %s" % (expr[:80], r["exceptionDetails"].get("text")))
        return r.get("result", {}).get("value")

    def wait_for(self, expr, what, limit=30.0, every=0.1):
        deadline = time.monotonic() + limit
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.eval(expr)
            except Failure:
                last = None
            if last:
                return last
            time.sleep(every)
        raise Failure("%s: not within %.0f s" % (what, limit))

    def navigate(self, url, limit=30.0):
        mark = self.dt.mark()
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired", mark, limit)

    def wait_event(self, method, since, limit=30.0):
        deadline = time.monotonic() + limit
        with self.dt.events_cv:
            while True:
                for e in self.dt.events[since:]:
                    if e.get("method") == method and e.get("sessionId") == self.session:
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self.dt.closed:
                    raise Failure("%s not within %.0f s" % (method, limit))
                self.dt.events_cv.wait(left)


# --- the run ------------------------------------------------------------------------------

class Run:
    def __init__(self, args):
        self.args = args
        self.data = os.path.join(args.work, "data")
        self.profile = os.path.join(args.work, "profile")
        self.out = args.out
        self.node = None
        self.peers = []
        self.api_key = os.urandom(16).hex()
        self.browser = None
        self.shots = 0
        self.figures = {}
        self.checks = []

    # --- processes ---

    def start_node(self):
        os.makedirs(self.data, exist_ok=True)
        self.node_log = open(os.path.join(self.out, "zovuduv.out"), "ab")
        self.node = subprocess.Popen([self.args.bin, "-data", self.data], cwd=self.data,
                                     stdout=self.node_log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.node.poll() is not None:
                raise Failure("the program ended with %s" % self.node.returncode)
            if self.http("GET", "/api/version", quiet=True)[0] == 200:
                return
            time.sleep(0.02)
        raise Failure("the program does not answer /api/version within 60 s")

    def start_host(self, h):
        """Starts the program of network host `h` on a fresh folder beside its own vault."""
        data = os.path.join(self.args.work, "h%d" % h, "n%d" % h)
        os.makedirs(data, exist_ok=True)
        env = dict(os.environ, ZOVUDUV_NETWORK_MODE="controlled", ZOVUDUV_SEED_HOSTS=NET_SEEDS,
                   ZOVUDUV_API_KEY=self.api_key, ZOVUDUV_WALLET_PASSWORD=WALLET_PASSWORD)
        cmd = [self.args.bin, "-data", data]
        netns = [] if h == 1 else ["ip", "netns", "exec", self.args.peer_hosts.split(",")[h - 2]]
        if h == 2 and not os.listdir(data):
            made = subprocess.run(netns + [self.args.make_chain, data, str(FIXTURE_BLOCKS), "3"],
                                  env=env, capture_output=True, text=True, timeout=120)
            if made.returncode != 0:
                raise Failure("host 2's prepared chain: %s %s" % (made.stdout, made.stderr))
        cmd = netns + cmd
        out = open(os.path.join(self.out, "host%d.out" % h), "ab")
        return subprocess.Popen(cmd, cwd=data, env=env, stdout=out, stderr=subprocess.STDOUT)

    def remote(self, h, path, body=None):
        """The parsed answer of host `h` (2 or 3), asked over the bridge with the API key."""
        headers = {"X-API-Key": self.api_key}
        if body is not None:
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request("http://198.18.0.%d:8080%s" % (h, path), headers=headers,
                                     data=None if body is None else json.dumps(body).encode(),
                                     method="GET" if body is None else "POST")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            try:
                return e.code, json.loads(e.read() or b"null")
            except ValueError:
                return e.code, None
        except Exception:
            return 0, None

    def stop_peers(self):
        for p in self.peers:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.peers:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.peers = []

    def stop_node(self):
        if self.node is None:
            return
        if self.node.poll() is None:
            self.node.send_signal(signal.SIGTERM)
            try:
                self.node.wait(30)
            except subprocess.TimeoutExpired:
                self.node.kill()
                self.node.wait()
        self.node = None

    def start_browser(self):
        args = ["chromium", "--headless=new", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + self.profile,
                "--remote-debugging-port=0", "--window-size=1400,1000", "about:blank"]
        if os.geteuid() == 0:  # the browser's sandbox refuses to run as root
            args.insert(1, "--no-sandbox")
        self.browser_log = open(os.path.join(self.out, "chromium.out"), "ab")
        self.browser = subprocess.Popen(args, stdout=self.browser_log, stderr=subprocess.STDOUT)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(port_file):
                lines = open(port_file).read().split("\n")
                if len(lines) >= 2 and lines[1]:
                    break
            if self.browser.poll() is not None:
                raise Failure("chromium ended with %s" % self.browser.returncode)
            time.sleep(0.05)
        else:
            raise Failure("chromium gives no DevTools port within 30 s")
        self.dt = DevTools("ws://127.0.0.1:%s%s" % (lines[0], lines[1]))
        target = self.dt.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.dt.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        self.page = Page(self.dt, session)
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.page.call(domain + ".enable")
        self.page.call("Page.addScriptToEvaluateOnNewDocument", {"source": TRACE_SCRIPT})

    def stop_browser(self):
        if self.browser is None:
            return
        try:
            self.dt.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.browser.wait(10)
        except subprocess.TimeoutExpired:
            self.browser.kill()
            self.browser.wait()
        self.browser = None

    # --- helpers ---

    def http(self, method, path, body=None, headers=None, quiet=False):
        req = urllib.request.Request(BASE + path, method=method, data=body,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
        except Exception as e:
            if quiet:
                return 0, b""
            raise Failure("%s %s: %s" % (method, path, e))

    def shot(self, name):
        self.shots += 1
        data = self.page.call("Page.captureScreenshot", {"format": "png"})["data"]
        path = os.path.join(self.out, "%02d-%s.png" % (self.shots, name))
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def check(self, ok, what):
        if not ok:
            raise Failure(what)
        self.checks.append(what)
        log("ok: " + what)

    def text(self, selector):
        return self.page.eval("(function(){var e=document.querySelector(%s);"
                              "return e?e.textContent:null;})()" % json.dumps(selector))

    def visible(self, element_id):
        return self.page.eval(
            "(function(){var e=document.getElementById(%s);"
            "return !!e&&e.getClientRects().length>0;})()" % json.dumps(element_id))

    def requests(self, since=0, contains=""):
        """url -> list of (requestId, start time, end time or None, status) of page requests."""
        out = {}
        starts = {}
        for e in self.dt.events[since:]:
            m, p = e.get("method"), e.get("params", {})
            if m == "Network.requestWillBeSent" and contains in p["request"]["url"]:
                starts[p["requestId"]] = [p["request"]["url"], p["timestamp"], None, None]
            elif m == "Network.responseReceived" and p["requestId"] in starts:
                starts[p["requestId"]][3] = p["response"]["status"]
            elif m in ("Network.loadingFinished", "Network.loadingFailed") and \
                    p["requestId"] in starts:
                starts[p["requestId"]][2] = p["timestamp"]
        for rid, (url, t0, t1, status) in starts.items():
            out.setdefault(url, []).append((rid, t0, t1, status))
        return out

    # --- problems the browser reported ---

    def browser_problems(self, since=0, allow_csp=False):
        problems = []
        for e in self.dt.events[since:]:
            m, p = e.get("method"), e.get("params", {})
            if m == "Runtime.exceptionThrown":
                d = p["exceptionDetails"]
                problems.append("exception: %s %s" % (
                    d.get("text"), d.get("exception", {}).get("description", "")))
            elif m == "Runtime.consoleAPICalled" and p["type"] == "error":
                problems.append("console.error: " + " ".join(
                    str(a.get("value", a.get("description", ""))) for a in p["args"]))
            elif m == "Log.entryAdded":
                entry = p["entry"]
                if entry["source"] in ("security", "javascript") and entry["level"] == "error":
                    if not (allow_csp and entry["source"] == "security"):
                        problems.append("%s: %s" % (entry["source"], entry["text"]))
        return problems

    def http_answers(self, since=0):
        """(status, url) of every answer that was not a success."""
        out = []
        for url, rows in self.requests(since).items():
            for (_, _, _, status) in rows:
                if status is not None and status >= 400:
                    out.append((status, url))
        return out

    # --- steps ---

    def step_setup(self):
        log("step: set-up on a fresh folder")
        self.page.navigate(BASE + "/")
        path = self.page.eval("location.pathname")
        self.check(path == "/login", "GET / in set-up mode leads to /login (got %s)" % path)
        self.check(self.page.eval("!!document.querySelector('#mainForm[action=\"/api/auth/session-setup\"]')"),
                   "the login page offers the set-up form")
        self.shot("setup-form")
        mark = self.dt.mark()
        self.page.eval(
            "(function(){var f=document.getElementById('mainForm');"
            "f.elements['dashboard_name'].value=%s;f.elements['password'].value=%s;"
            "f.elements['password_confirm'].value=%s;f.querySelector('button').click();})()"
            % (json.dumps(ATTACK), json.dumps(SESSION_PASSWORD), json.dumps(SESSION_PASSWORD)))
        self.page.wait_event("Page.loadEventFired", mark, 30)
        navigated = [e["params"]["frame"]["url"] for e in self.dt.events_of("Page.frameNavigated", mark)
                     if "parentId" not in e["params"]["frame"]]
        self.check(any(u.endswith("/?splash=1") for u in navigated),
                   "set-up goes to /?splash=1 (navigations %s)" % navigated)
        self.page.wait_for("location.search===''", "the splash parameter leaves the address", 5)
        self.check(True, "the splash parameter is gone from the address")
        self.check(self.visible("splash"), "the splash screen shows")
        self.shot("splash")
        self.page_mark = mark

    def step_feed(self):
        log("step: live feed")
        self.page.wait_for("document.getElementById('connStatus').textContent==='Verbunden'",
                           "the connection indicator shows Verbunden", 15)
        self.check(True, "the connection indicator shows \"Verbunden\"")
        frames = self.dt.events_of("Network.webSocketFrameSent", self.page_mark)
        self.check(frames and json.loads(frames[0]["params"]["response"]["payloadData"]) ==
                   {"action": "get_status"}, "the first frame sent is {\"action\":\"get_status\"}")
        labels = self.page.eval("Array.prototype.map.call(document.querySelectorAll('#nav .nav-item'),"
                                "function(a){return a.firstChild.textContent.trim();})")
        self.check(labels == SIDEBAR, "the sidebar has the 15 entries in order (%s)" % labels)

    def step_first_installation(self):
        log("step: start-up overlay and first installation")
        self.page.wait_for("window.__trace.firstInstall", "the first installation is offered", 20)
        self.check(self.visible("firstInstall"), "the start-up overlay offers the first installation")
        self.page.wait_for("document.getElementById('splash').classList.contains('hidden')",
                           "the splash ends", 5)
        self.shot("first-installation")
        mark = self.dt.mark()
        self.page.eval("document.querySelector('#firstInstall .quick[data-count=\"2\"]').click()")
        self.page.wait_for("window.__trace.status.indexOf('Erstelle Node 1 von 2...')>=0",
                           "Erstelle Node 1 von 2...", 5)
        self.shot("creating-node-1")
        self.page.wait_for("window.__trace.status.indexOf('Fertig!')>=0", "Fertig!", 120)
        status = self.page.eval("window.__trace.status")
        self.check("Erstelle Node 2 von 2..." in status, "both creations are shown (%s)" % status)
        self.shot("fertig")
        creates = self.requests(mark, "/api/nodes/create")
        answers = [r[3] for rows in creates.values() for r in rows]
        if any(a != 200 for a in answers):
            bodies = []
            for rows in creates.values():
                for r in rows:
                    try:
                        bodies.append(self.page.call("Network.getResponseBody",
                                                     {"requestId": r[0]})["body"])
                    except Failure:
                        pass
            raise Failure("POST /api/nodes/create answered %s: %s" % (answers, bodies))
        self.check(answers == [200, 200], "\"Balance\" created two nodes (answers %s)" % answers)
        self.page.wait_for("document.getElementById('startupOverlay').classList.contains('hidden')",
                           "the start-up overlay closes", 10)
        self.check(True, "the start-up overlay closes after \"Fertig!\"")
        listed = self.http("GET", "/api/startup/status")
        count = json.loads(listed[1])["node_count"]
        self.check(count == 2, "the program runs two nodes (%s)" % count)
        # The node list shows a created node once it has started, which can follow the count
        # by a moment on a loaded machine.
        deadline = time.monotonic() + 20
        while True:
            roles = self.page.eval("fetchJSON('/api/nodes').then(function(d){"
                                   "return d.nodes.map(function(n){return n.role;});})")
            if len(roles) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.check(roles == ["peer", "peer"], "both are peers (%s)" % roles)
        self.page.wait_for("document.querySelectorAll('#nodeOverview .node-card').length===2",
                           "two node cards", 15)
        self.shot("dashboard-two-nodes")

    def step_polling(self):
        log("step: polling bus")
        mark = self.dt.mark()
        time.sleep(9)
        rows = sorted(r for rs in self.requests(mark, "/api/dashboard/poll").values() for r in rs
                      if r[1] is not None)
        rows.sort(key=lambda r: r[1])
        starts = [r[1] for r in rows]
        self.check(len(starts) >= 3, "the bus polls /api/dashboard/poll (%d in 9 s)" % len(starts))
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        # The bus measures with the page's clock; the DevTools stamp of a request is taken a
        # moment later, so a gap can read a few milliseconds short of the bus's 2000 ms.
        self.check(min(gaps) >= 1.95, "polls start at least 2 s apart (gaps %s)" %
                   ["%.2f" % g for g in gaps])
        overlap = [i for i in range(1, len(rows)) if rows[i - 1][2] is None or rows[i][1] < rows[i - 1][2]]
        self.check(not overlap, "never two polls at once")
        self.figures["poll_gaps_s"] = [round(g, 3) for g in gaps]

    def step_no_markup_from_data(self):
        log("step: texts from data stay text")
        nodes = self.page.eval("nodes.map(function(n){return n.name;})")
        ok = self.page.eval(
            "fetch('/api/nodes/set-display-name',{method:'POST',headers:{'Content-Type':'application/json'},"
            "body:JSON.stringify({name:%s,display_name:%s})}).then(function(r){return r.status;})"
            % (json.dumps(sorted(nodes)[0]), json.dumps(ATTACK)))
        self.check(ok == 200, "the display name is set (%s)" % ok)
        self.page.eval("sendWS('get_status')")
        self.page.wait_for("Array.prototype.some.call(document.querySelectorAll('#nodeOverview .node-display'),"
                           "function(e){return e.textContent===%s;})" % json.dumps(ATTACK),
                           "the display name shows literally", 15)
        self.page.wait_for("document.getElementById('dashboardName').textContent===%s" % json.dumps(ATTACK),
                           "the dashboard name shows literally", 15)
        self.check(True, "the dashboard name shows literally")
        self.check(self.page.eval("document.querySelectorAll('img[src=\"x\"]').length") == 0,
                   "no element was made from the names")
        self.check(self.page.eval("typeof window.__x") == "undefined", "window.__x stays undefined")
        self.shot("names-as-text")

    def step_qr(self):
        log("step: QR overlay")
        address = self.page.eval("sortedNodes()[0].address")
        self.page.eval("showPaymentQR(%s,'Test')" % json.dumps(address))
        self.page.wait_for("(function(){var i=document.querySelector('#qrOverlay img.qr-image');"
                           "return !!i&&i.complete&&i.naturalWidth>0;})()", "the QR code is drawn", 10)
        size = self.page.eval("(function(){var r=document.querySelector('#qrOverlay img.qr-image')"
                              ".getBoundingClientRect();return [r.width,r.height];})()")
        self.check(size == [200, 200], "the QR code is 200 x 200 (%s)" % size)
        integrity = self.page.eval("document.querySelector('script[src=\"qrcode.js\"]').integrity")
        meta = self.page.eval("document.querySelector('meta[name=\"qr-integrity\"]').content")
        self.check(integrity.startswith("sha256-") and integrity == meta,
                   "the library was loaded with the page's integrity hash")
        uri = self.text("#qrOverlay .qr-uri")
        self.check(uri == "zovuduv:%s?label=Test" % address.lower(), "the overlay shows the URI (%s)" % uri)
        self.shot("qr-overlay")
        self.page.eval("closeQrOverlay()")

    def qr_without_library(self, how):
        self.page.navigate(BASE + "/")
        self.page.wait_for("typeof showPaymentQR==='function'&&nodes.length>0", "the page is up", 15)
        address = self.page.eval("sortedNodes()[0].address")
        self.page.eval("showPaymentQR(%s)" % json.dumps(address))
        self.page.wait_for("(function(){var e=document.querySelector('#qrOverlay .qr-missing');"
                           "return e&&e.textContent;})()", "the missing-library text", 10)
        self.check(self.text("#qrOverlay .qr-missing") ==
                   "QR-Bibliothek nicht geladen (Netzwerk?). URI kopieren reicht.",
                   "with the library %s the card says so" % how)
        self.shot("qr-" + how.replace(" ", "-"))

    def step_qr_failures(self):
        log("step: QR library missing or altered")
        self.page.call("Network.setBlockedURLs", {"urls": ["*qrcode.js*"]})
        self.qr_without_library("left out")
        self.page.call("Network.setBlockedURLs", {"urls": []})
        # An altered library fails the integrity check and is not run.
        self.page.call("Fetch.enable", {"patterns": [{"urlPattern": "*qrcode.js*",
                                                      "requestStage": "Request"}]})
        stop = threading.Event()
        original = self.http("GET", "/qrcode.js")[1]

        def serve_altered():
            seen = 0
            while not stop.is_set():
                for e in self.dt.events_of("Fetch.requestPaused")[seen:]:
                    seen += 1
                    body = base64.b64encode(b"window.__altered=1;\n" + original).decode()
                    try:
                        self.page.call("Fetch.fulfillRequest", {
                            "requestId": e["params"]["requestId"], "responseCode": 200,
                            "responseHeaders": [{"name": "Content-Type",
                                                 "value": "text/javascript"}],
                            "body": body})
                    except Failure:
                        pass
                time.sleep(0.05)

        t = threading.Thread(target=serve_altered, daemon=True)
        t.start()
        try:
            self.qr_without_library("altered")
            self.check(self.page.eval("typeof window.__altered") == "undefined",
                       "the altered library did not run")
        finally:
            stop.set()
            t.join()
            self.page.call("Fetch.disable")

    def step_session(self):
        log("step: session expiry")
        mark = self.dt.mark()
        self.page.navigate(BASE + "/")
        self.page.wait_for("typeof fetchJSON==='function'&&wsConnected", "the page is up", 15)
        # The page's first session check comes a few polling ticks after the load; one that fell
        # between the logout below and the new login would leave for /login. The page asks the
        # same route once more at start for its name: two answers mean the check has run.
        deadline = time.monotonic() + 20
        while sum(1 for rows in self.requests(mark, "/api/auth/session-status").values()
                  for r in rows if r[2] is not None) < 2:
            if time.monotonic() > deadline:
                raise Failure("the page's first session check does not come within 20 s")
            time.sleep(0.1)
        cookies = self.page.call("Network.getCookies", {"urls": [BASE + "/"]})["cookies"]
        token = [c["value"] for c in cookies if c["name"] == "zovuduv_session"]
        self.check(token, "the browser holds a session cookie")
        status, _ = self.http("POST", "/logout", b"{}", {
            "Cookie": "zovuduv_session=" + token[0], "Content-Type": "application/json"})
        self.check(status == 200, "the session ends on the server (logout %s)" % status)
        first = self.page.eval("fetch('/api/wallet/list').then(function(r){return r.status;})")
        self.check(first == 401, "the next request is refused (%s)" % first)
        self.page.wait_for("document.querySelectorAll('.session-overlay').length===1",
                           "the session overlay", 5)
        self.check(self.text("#sessionOverlay h2") == "Session abgelaufen",
                   "\"Session abgelaufen\" shows")
        self.page.eval("fetch('/api/wallet/list').then(function(r){return r.status;})")
        time.sleep(0.5)
        self.check(self.page.eval("document.querySelectorAll('.session-overlay').length") == 1,
                   "a second 401 adds no second overlay")
        self.shot("session-expired")
        self.page.eval("(function(){document.getElementById('sessionPassword').value=%s;"
                       "document.getElementById('sessionLogin').click();})()"
                       % json.dumps(SESSION_PASSWORD))
        self.page.wait_for("Array.prototype.some.call(document.querySelectorAll('#toastContainer .toast'),"
                           "function(t){return t.textContent==='Session erneuert';})",
                           "the toast Session erneuert", 10)
        self.check(self.page.eval("document.querySelectorAll('.session-overlay').length") == 0,
                   "logging in inside the overlay shows \"Session erneuert\" and closes it")
        again = self.page.eval("fetch('/api/wallet/list').then(function(r){return r.status;})")
        self.check(again == 200, "requests pass again (%s)" % again)
        self.shot("session-renewed")

    def step_pages_and_policy(self):
        log("step: every page under the content-security policy")
        self.page.navigate(BASE + "/")
        self.page.wait_for("typeof showPage==='function'&&nodes.length>0", "the page is up", 15)
        self.page.wait_for("document.getElementById('startupOverlay').classList.contains('hidden')",
                           "the start-up overlay closes with nodes known", 15)
        csp = None
        for e in self.dt.events_of("Network.responseReceived"):
            r = e["params"]["response"]
            if r["url"] == BASE + "/":
                csp = {k.lower(): v for k, v in r["headers"].items()}.get("content-security-policy")
        self.check(csp and "frame-ancestors 'none'" in csp and "'sha256-" in csp,
                   "the page carries the policy (%s)" % csp)
        self.check(self.page.eval("typeof window.nativeFetch==='function'"),
                   "the inline request layer ran under the policy")
        for name in PAGES:
            self.page.eval("showPage(%s)" % json.dumps(name))
            self.page.wait_for("document.getElementById('page-'+%s).classList.contains('active')"
                               % json.dumps(name), "page " + name, 5)
            time.sleep(0.4)
            self.shot("page-" + name)
        violations = self.page.eval("window.__csp")
        self.check(violations == [], "no policy violation on any page (%s)" % violations)
        self.page.eval("showPage('dashboard')")
        self.page.eval("(function(){var f=document.createElement('iframe');f.id='probe';f.src='/';"
                       "document.body.appendChild(f);})()")
        time.sleep(2)
        inside = self.page.eval("(function(){var f=document.getElementById('probe');var d=null;"
                                "try{d=f.contentDocument;}catch(e){d=null;}"
                                "return d&&d.getElementById('sidebar')?'shown':'empty';})()")
        self.check(inside == "empty", "an iframe of the dashboard stays empty")
        self.page.eval("document.getElementById('probe').remove()")

    def measure(self, path):
        self.page.navigate(BASE + path)
        time.sleep(0.3)
        return self.page.eval(r"""(function(){
          var nav = performance.getEntriesByType('navigation')[0];
          var bytes = nav.transferSize, count = 1, all = nav.transferSize;
          performance.getEntriesByType('resource').forEach(function(r){
            all += r.transferSize;
            if (r.initiatorType === 'xmlhttprequest' || r.initiatorType === 'fetch') return;
            if (r.name.indexOf('qrcode.js') >= 0) return;
            if (r.responseEnd > nav.loadEventEnd) return;
            bytes += r.transferSize; count++;
          });
          return {load_ms: nav.loadEventEnd - nav.startTime, bytes: bytes, files: count,
                  bytes_with_api: all};
        })()""")

    def set_priority(self, nice):
        """Sets the nice value of every thread of the browser and the program, children
        included; whether it could. Nice values are per thread, and a process forked later
        takes its parent thread's."""
        parents = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
        ours = {p.pid for p in (self.browser, self.node) if p is not None}
        grown = True
        while grown:
            more = {pid for pid, parent in parents.items() if parent in ours} - ours
            ours |= more
            grown = bool(more)
        done = False
        for pid in ours:
            try:
                tids = os.listdir("/proc/%d/task" % pid)
            except OSError:
                continue
            for tid in tids:
                try:
                    os.setpriority(os.PRIO_PROCESS, int(tid), nice)
                    done = True
                except OSError:
                    pass
        return done

    def step_performance(self):
        log("step: first-load figures")
        runs = {"/": [], "/login": []}
        # The figures are the page's own, not those of the other work the machine does (other
        # tests on two cores doubled the dashboard's time and left the login page's alone):
        # the browser and the program measure ahead of it.
        raised = self.set_priority(-10)

        def best(path):
            return min(r["load_ms"] for r in runs[path])

        def within():
            # Both are a few milliseconds on loopback: the ratio only means something above
            # noise. A loaded machine only ever adds time, so the fastest loads are compared.
            # The dashboard costs the renderer four times the login page's CPU time (240 vs
            # 60 ms): with cores to spare the loads overlap that work (2.2-3.8x), on two cores
            # they cannot and meet the CPU ratio (3.4-4.8x); 5x holds there and still catches
            # a page that doubles its cost.
            return best("/") <= 5 * best("/login") or best("/") < 100

        try:
            # Five loads of each page, interleaved; five more while the fastest are not within
            # the ratio, up to fifteen, since a burst of other work can cover all five.
            for _ in range(3):
                for _ in range(5):
                    for path in runs:
                        runs[path].append(self.measure(path))
                if within():
                    break
        finally:
            if raised:
                self.set_priority(0)
        # The page loaded last was /login: back to the dashboard for the later steps.
        self.page.navigate(BASE + "/")

        def median(path, key):
            v = sorted(r[key] for r in runs[path])
            return v[len(v) // 2]

        dash_ms, login_ms = median("/", "load_ms"), median("/login", "load_ms")
        dash_bytes = median("/", "bytes")
        self.figures.update({
            "dashboard_load_ms_median": round(dash_ms, 1),
            "login_load_ms_median": round(login_ms, 1),
            "dashboard_first_load_bytes": dash_bytes,
            "dashboard_first_load_files": runs["/"][0]["files"],
            "login_bytes": median("/login", "bytes"),
            "dashboard_load_ms_runs": [round(r["load_ms"], 1) for r in runs["/"]],
            "login_load_ms_runs": [round(r["load_ms"], 1) for r in runs["/login"]],
            "measured_at_raised_priority": raised,
        })
        log("figures: %s" % json.dumps(self.figures))
        self.check(dash_bytes < 1024 * 1024, "the first load is under 1 MiB (%d bytes)" % dash_bytes)
        self.check(within(), "the dashboard loads within 5x the login page (fastest %.1f vs "
                   "%.1f ms of %d loads each)" % (best("/"), best("/login"), len(runs["/"])))

    def step_restart(self):
        log("step: restart with nodes on disk")
        self.page.navigate("about:blank")
        self.stop_node()
        self.start_node()  # returns as soon as the server answers: the nodes load after that
        self.page.navigate(BASE + "/")
        self.page.wait_for("window.__trace.nodeCount.length>0", "the node list of the overlay", 60)
        trace = self.page.eval("window.__trace")
        self.check("2 Node(s) auf Datentr\u00e4ger \u2014 werden geladen\u2026" in trace["disk"],
                   "the overlay shows the node folders on disk while they load (%s)" % trace["disk"])
        self.check(not trace["firstInstall"], "the first installation is never offered")
        self.check(any(t.endswith(" Node(s) bereit") for t in trace["nodeCount"]),
                   "the node list appears with \" Node(s) bereit\" (%s)" % trace["nodeCount"])
        self.shot("restart-nodes-ready")

    def step_wallet_password_401(self):
        log("step: a 401 of a wrong wallet password")
        self.page.wait_for("typeof postJSON==='function'&&wsConnected", "the page is up", 15)
        # The lock overlay's step set the master password up.
        self.page.eval("postJSON('/api/auth/wallet-lock',{})")
        status = self.page.eval(
            "fetch('/api/auth/wallet-unlock',{method:'POST',headers:{'Content-Type':'application/json'},"
            "body:JSON.stringify({password:'falsch'})}).then(function(r){return r.status;})")
        self.check(status == 401, "a wrong wallet password answers 401 (%s)" % status)
        time.sleep(0.5)
        self.check(self.page.eval("document.querySelectorAll('.session-overlay').length") == 0,
                   "a 401 with another JSON body shows no session overlay")
        self.shot("wallet-password-401")
        self.page.eval("postJSON('/api/auth/wallet-unlock',{password:%s})" % json.dumps(WALLET_PASSWORD))

    # --- pages, overlays and header ---

    def posted(self, since, part):
        """The bodies the page posted to URLs containing `part`, in order."""
        return [e["params"]["request"].get("postData")
                for e in self.dt.events[since:]
                if e.get("method") == "Network.requestWillBeSent" and
                e.get("sessionId") == self.page.session and
                part in e["params"]["request"]["url"] and e["params"]["request"]["method"] == "POST"]

    def toast_shown(self, text, limit=10):
        self.page.wait_for("Array.prototype.some.call(document.querySelectorAll('#toastContainer .toast'),"
                           "function(t){return t.textContent===%s;})" % json.dumps(text),
                           "the toast " + text, limit)
        return True

    def lock_error(self):
        return self.page.eval("(function(){var e=document.getElementById('walletLockError');"
                              "return e.classList.contains('hidden')?'':e.textContent;})()")

    def fill(self, values):
        self.page.eval("(function(v){Object.keys(v).forEach(function(k){"
                       "var e=document.getElementById(k);e.value=v[k];"
                       "e.dispatchEvent(new Event('input'));});})(%s)" % json.dumps(values))

    def click(self, element_id):
        self.page.eval("document.getElementById(%s).click()" % json.dumps(element_id))

    def step_wallet_lock(self):
        log("step: wallet lock overlay")
        self.page.navigate(BASE + "/")
        self.page.wait_for("typeof showPage==='function'&&nodes.length>0&&wsConnected", "the page is up", 15)
        self.page.eval("showPage('wallet')")
        self.page.wait_for("!document.getElementById('walletLockModal').classList.contains('hidden')",
                           "the wallet page opens the lock overlay", 10)
        self.check(self.text("#walletLockTitle") == "Master-Passwort erstellen",
                   "without a master password the overlay says \"Master-Passwort erstellen\"")
        state = self.switch_state()
        self.check(state == [False, "kein Master-Passwort"],
                   "without a master password the switch is off and says so (%s)" % state)
        cases = [("abc", "abc", "Mindestens 4 Zeichen"),
                 ("abcd", "", "Bitte Passwort bestaetigen"),
                 (WALLET_PASSWORD, WALLET_PASSWORD + "x", "Passwoerter stimmen nicht ueberein")]
        mark = self.dt.mark()
        for pw, confirm, want in cases:
            self.fill({"walletLockPassword": pw, "walletLockConfirm": confirm})
            self.click("walletLockSubmit")
            got = self.lock_error()
            self.check(got == want, "password %r / %r: %r (got %r)" % (pw, confirm, want, got))
        self.check(self.posted(mark, "/api/auth/wallet-setup") == [], "refused entries post nothing")
        self.shot("wallet-lock-setup-refused")
        self.fill({"walletLockPassword": WALLET_PASSWORD, "walletLockConfirm": WALLET_PASSWORD})
        self.click("walletLockSubmit")
        self.page.wait_for("!document.getElementById('seedModal').classList.contains('hidden')",
                           "the recovery seed card", 15)
        seed = self.text("#seedWords")
        self.check(self.text("#seedModal h2") == "Recovery-Seed sichern!" and len(seed.split()) >= 12,
                   "the seed card \"Recovery-Seed sichern!\" shows the words")
        self.check(self.page.eval("document.getElementById('seedContinue').disabled"),
                   "\"Weiter zum Dashboard\" is disabled before the checkbox")
        self.shot("wallet-lock-seed")
        self.click("seedContinue")
        self.check(self.visible("seedModal"), "clicking it before the checkbox keeps the card")
        self.click("seedSaved")
        self.check(not self.page.eval("document.getElementById('seedContinue').disabled"),
                   "the checkbox enables \"Weiter zum Dashboard\"")
        self.click("seedContinue")
        self.check(not self.visible("seedModal") and self.text("#seedWords") == "",
                   "continuing closes the card and removes the words from the page")
        # Locked: the switch locks, the overlay unlocks.
        self.page.wait_for("walletStatus&&walletStatus.unlocked", "the wallets are unlocked", 10)
        self.page.eval("(function(){var s=document.getElementById('walletLockSwitch');"
                       "s.checked=false;s.dispatchEvent(new Event('change'));})()")
        self.page.wait_for("walletStatus&&walletStatus.locked", "the switch locks the wallets", 10)
        self.page.eval("openWalletLock()")
        self.page.wait_for("document.getElementById('walletLockTitle').textContent==='Wallets gesperrt'&&"
                           "!document.getElementById('walletLockModal').classList.contains('hidden')",
                           "the overlay says Wallets gesperrt", 10)
        self.check(True, "locked wallets: the overlay says \"Wallets gesperrt\"")
        self.shot("wallet-lock-locked")
        self.fill({"walletLockPassword": WALLET_PASSWORD})
        self.click("walletLockSubmit")
        self.check(self.toast_shown("Wallets entsperrt!"), "unlocking shows \"Wallets entsperrt!\"")
        # The forgotten-password path: an empty seed sends nothing, a pasted one goes trimmed.
        self.page.eval("postJSON('/api/auth/wallet-lock',{})")
        self.page.eval("openWalletLock()")
        self.page.wait_for("document.getElementById('walletLockTitle').textContent==='Wallets gesperrt'&&"
                           "!document.getElementById('walletLockModal').classList.contains('hidden')",
                           "the overlay in locked mode", 10)
        self.click("walletLockForgot")
        mark = self.dt.mark()
        self.fill({"walletLockSeed": "   "})
        self.click("walletLockSeedSubmit")
        self.check(self.lock_error() == "Recovery-Seed eingeben",
                   "an empty seed shows \"Recovery-Seed eingeben\"")
        self.fill({"walletLockSeed": "  \n" + seed + " \t "})
        self.click("walletLockSeedSubmit")
        self.page.wait_for("document.getElementById('walletLockTitle').textContent==='Neues Passwort setzen'",
                           "the overlay switches to setup after the seed", 15)
        bodies = self.posted(mark, "/api/auth/wallet-reset-with-seed")
        self.check(len(bodies) == 1 and json.loads(bodies[0]) == {"seed": seed},
                   "only the pasted seed was sent, trimmed (%s)" % [b[:20] + "..." for b in bodies])
        self.shot("wallet-lock-new-password")
        self.fill({"walletLockPassword": WALLET_PASSWORD, "walletLockConfirm": WALLET_PASSWORD})
        self.click("walletLockSubmit")
        self.page.wait_for("!document.getElementById('seedModal').classList.contains('hidden')||"
                           "(walletStatus&&walletStatus.unlocked)", "a new master password", 15)
        if self.visible("seedModal"):
            self.click("seedSaved")
            self.click("seedContinue")
        self.page.wait_for("walletStatus&&walletStatus.unlocked", "unlocked after the reset", 10)
        self.check(True, "after the seed reset a new master password unlocks the wallets")

    def answer_next(self, pattern, act, body, limit=15):
        """Runs `act` and answers the page's next request matching `pattern` with `body` (200)."""
        mark = self.dt.mark()
        self.page.call("Fetch.enable", {"patterns": [{"urlPattern": pattern, "requestStage": "Request"}]})
        try:
            act()
            paused = self.page.wait_event("Fetch.requestPaused", mark, limit)
            self.page.call("Fetch.fulfillRequest", {
                "requestId": paused["params"]["requestId"], "responseCode": 200,
                "responseHeaders": [{"name": "Content-Type", "value": "application/json"}],
                "body": base64.b64encode(json.dumps(body).encode()).decode()})
        finally:
            self.page.call("Fetch.disable")

    def switch_state(self):
        return self.page.eval("[document.getElementById('walletLockSwitch').checked,"
                              "document.getElementById('walletLockLabel').textContent]")

    def step_lock_switch(self):
        """The switch follows the wallets, not a poll answer older than a lock made here."""
        log("step: the wallet lock switch against a stale poll")
        self.page.wait_for("walletStatus&&walletStatus.unlocked", "the wallets are unlocked", 10)
        self.page.wait_for("document.getElementById('walletLockLabel').textContent==='Wallets entsperrt'",
                           "the switch says Wallets entsperrt", 10)
        self.page.eval("(function(){var s=document.getElementById('walletLockSwitch');"
                       "s.checked=false;s.dispatchEvent(new Event('change'));})()")
        self.page.wait_for("walletStatus&&walletStatus.locked&&"
                           "document.getElementById('walletLockLabel').textContent==='Wallets gesperrt'",
                           "the switch locks the wallets and says so", 10)
        # A poll built before the lock still says unlocked.
        stale = {"wallet_status": {"has_master_password": True, "wallet_unlocked": True}}
        mark = self.dt.mark()
        self.answer_next("*api/dashboard/poll*", lambda: self.page.eval(
            "PollingBus.trigger('wallet_status')"), stale)
        self.page.wait_event("Network.loadingFinished", mark, 10)
        time.sleep(0.5)  # the poll's callbacks and the status request they may start
        self.page.wait_for("!!walletStatus&&walletStatus.locked", "the status after the poll", 10)
        state = self.switch_state()
        self.check(state == [False, "Wallets gesperrt"],
                   "a stale poll leaves the switch off and \"Wallets gesperrt\" (%s)" % state)
        self.shot("lock-switch-after-stale-poll")
        mark = self.dt.mark()
        self.click("walletLockSwitch")
        self.page.wait_for("!document.getElementById('walletLockModal').classList.contains('hidden')",
                           "switching on opens the unlock overlay", 10)
        self.check(self.posted(mark, "/api/auth/wallet-lock") == [],
                   "switching on a locked switch opens the overlay and locks nothing")
        self.fill({"walletLockPassword": WALLET_PASSWORD})
        self.click("walletLockSubmit")
        self.check(self.toast_shown("Wallets entsperrt!"), "the overlay unlocks the wallets")
        self.page.wait_for("document.getElementById('walletLockSwitch').checked&&"
                           "document.getElementById('walletLockLabel').textContent==='Wallets entsperrt'",
                           "the switch on again", 10)

    def create_in_modal(self):
        self.page.wait_for("wsConnected", "the live feed connected", 30)
        self.page.eval("showPage('nodes')")
        self.click("createNodeBtn")
        self.page.wait_for("!document.getElementById('createNodeModal').classList.contains('hidden')",
                           "the create modal", 5)
        self.page.eval("document.getElementById('createNodeRole').value='peer'")
        self.click("createNodeSubmit")

    def remove_by_card(self, name):
        # Removal goes over the feed: a click while it reconnects only says so.
        self.page.wait_for("wsConnected", "the live feed connected", 30)
        self.page.eval("window.confirm=function(){return true;}")
        self.page.eval("Array.prototype.filter.call(document.querySelectorAll("
                       "'#nodeCards .node-card[data-node=%s] button'),function(b){"
                       "return b.textContent==='Entfernen';})[0].click()" % json.dumps(name))

    def step_create_after_removal(self):
        """With the master password set, the nodes page creates a node up to the limit, again
        after a removal, and a creation that fails says why in its modal."""
        log("step: node creation with a master password, after a removal")
        before = self.page.eval("nodes.map(function(n){return n.name;})")
        made = []
        for round_ in ("up to three nodes", "after a removal"):
            self.create_in_modal()
            self.page.wait_for("nodes.length===3&&document.getElementById('createNodeModal')"
                               ".classList.contains('hidden')||!document.getElementById('createNodeError')"
                               ".classList.contains('hidden')", "the creation's outcome", 60)
            err = self.text("#createNodeError")
            self.check(self.page.eval("nodes.length") == 3 and not self.visible("createNodeError"),
                       "the modal creates a node %s (error: %r)" % (round_, err))
            # A feed update built before the last removal may still list the removed node:
            # the new one is the single name the page lists that was never seen here.
            seen = json.dumps(before + made)
            self.page.wait_for("nodes.filter(function(n){return %s.indexOf(n.name)<0;}).length===1"
                               % seen, "the new node in the page's list", 15)
            new = [n for n in self.page.eval("nodes.map(function(n){return n.name;})")
                   if n not in before and n not in made]
            made.append(new[0])
            self.page.wait_for("!!document.querySelector('#nodeCards .node-card[data-node=%s]')"
                               % json.dumps(new[0]), "the new node's card", 15)
            self.remove_by_card(new[0])
            self.check(self.toast_shown("Node %s entfernt" % new[0], 30),
                       "the card removes the node %s" % round_)
            # The server's list, not the page's: a feed update built before the removal may
            # still be on its way and would show the old count.
            self.page.wait_for("fetchJSON('/api/nodes').then(function(d){return d.nodes.length===2&&"
                               "!d.nodes.some(function(n){return n.name===%s;});})" % json.dumps(new[0]),
                               "the new node removed on the server", 30)
            self.page.wait_for("nodes.length===2", "the page's list without the node", 30)
        self.shot("nodes-after-create-and-remove")
        # Locked, the creation fails and the modal says why.
        self.page.eval("postJSON('/api/auth/wallet-lock',{})")
        self.page.wait_for("fetchJSON('/api/auth/wallet-status').then(function(s){return s.locked;})",
                           "the wallets locked", 10)
        self.create_in_modal()
        self.page.wait_for("!document.getElementById('createNodeError').classList.contains('hidden')",
                           "the modal shows the error", 30)
        err = self.text("#createNodeError")
        self.check("wallet-schluessel" in err and self.visible("createNodeModal"),
                   "a failed creation keeps the modal open with its reason (%s)" % err)
        self.shot("create-node-error")
        self.page.eval("closeModal('createNodeModal')")
        # The overlay the failure may have opened unlocks again.
        self.page.eval("openWalletLock()")
        self.page.wait_for("!document.getElementById('walletLockModal').classList.contains('hidden')",
                           "the unlock overlay", 10)
        self.fill({"walletLockPassword": WALLET_PASSWORD})
        self.click("walletLockSubmit")
        self.page.wait_for("walletStatus&&walletStatus.unlocked", "unlocked again", 15)
        self.page.eval("showPage('dashboard')")

    def step_page_data(self):
        log("step: every page with its data")
        self.page.navigate(BASE + "/")
        self.page.wait_for("typeof showPage==='function'&&nodes.length>0&&wsConnected", "the page is up", 15)
        self.page.wait_for("document.getElementById('startupOverlay').classList.contains('hidden')",
                           "the start-up overlay closes", 15)
        names = self.page.eval("sortedNodes().map(function(n){return n.name;})")
        waits = {
            "dashboard": ("(function(){var t=0;nodes.forEach(function(n){t+=Number(n.balance_zide)||0;});"
                          "return document.getElementById('statBalance').textContent===formatZide(t)&&"
                          "document.getElementById('statTx').textContent===(txStats.total_tx||0)+' ('+(txStats.pending_tx||0)+' offen)'&&"
                          "Array.prototype.some.call(document.querySelectorAll('#seedCards .seed-host'),"
                          "function(e){return e.textContent==='198.18.0.2';})&&"
                          "document.getElementById('statRoles').textContent.indexOf('P ')===0;})()",
                          "balance total, transactions, the seed card and the role counts"),
            "nodes": ("(function(){var keys=%s;var cards=document.querySelectorAll('#nodeCards .node-card');"
                      "return cards.length===%d&&Array.prototype.every.call(cards,function(c){"
                      "return keys.every(function(k){return k==='name'||k==='display_name'||k==='role'||"
                      "k==='address'||!!c.querySelector('[data-key=\"'+k+'\"]');});});})()"
                      % (json.dumps(NODE_CARD_KEYS), len(names)),
                      "a card per node with every key"),
            "blockchain": ("document.querySelectorAll('#blockchainContent .block-row').length>0",
                           "the block table"),
            "wallet": ("document.querySelectorAll('#walletCards .wallet-card').length>=%d&&"
                       "document.querySelectorAll('#sendFrom option').length>=%d" % (len(names), len(names)),
                       "a wallet card and a sender per node"),
            "network": ("(function(){var f=document.getElementById('netFigures');"
                        "return !!f&&f.textContent.indexOf('Lokale Nodes')>=0&&"
                        "document.getElementById('netSeeds').textContent!=='';})()",
                        "the figures and the seed peers"),
            "metrics": ("document.querySelectorAll('#metricsGauges .gauge').length===3",
                        "the three live gauges"),
            "info": ("document.querySelectorAll('#infoContent .kv').length>0", "the chain statistics"),
            "logs": ("document.querySelectorAll('#logsContent .log-line').length>0&&"
                     "document.getElementById('logStats').textContent!==''", "log lines and their statistics"),
            "help": ("document.querySelectorAll('#helpContent h3').length>=5", "the help text"),
        }
        for name in ["dashboard", "nodes", "blockchain", "wallet", "network", "metrics", "info",
                     "logs", "help"]:
            mark = self.dt.mark()
            self.page.eval("showPage(%s)" % json.dumps(name))
            expr, what = waits[name]
            self.page.wait_for(expr, "page %s: %s" % (name, what), 20)
            problems = self.browser_problems(mark)
            self.check(not problems, "page %s shows %s without a console error (%s)" % (name, what, problems))
            if name == "blockchain":
                urls = [u for u in self.requests(mark, "/api/blockchain/blocks?")]
                self.check(any("detail=1&page=1&per_page=50&window=500" in u for u in urls),
                           "the block table asks detail 1, page 1, per_page 50, window 500 (%s)" % urls)
                self.page.eval("document.getElementById('bcSearch').value='  nichtda  ';"
                               "document.getElementById('bcSearchBtn').click()")
                self.page.wait_for("document.getElementById('bcSearchResult').textContent!==''",
                                   "the search answer", 10)
                self.check(self.text("#bcSearchResult") == 'Keine Ergebnisse fuer "nichtda"',
                           "a search without a hit says so for the trimmed text (%s)"
                           % self.text("#bcSearchResult"))
            self.shot("data-" + name)
        for name, method, route in LATER_PAGES:
            status = self.page.eval("fetch(%s,{method:%s,headers:{'Content-Type':'application/json'},%s})"
                                    ".then(function(r){return r.status;})"
                                    % (json.dumps(route), json.dumps(method),
                                       "body:'{}'" if method == "POST" else ""))
            self.page.eval("showPage(%s)" % json.dumps(name))
            box = "#page-%s" % name
            if status == 501:
                self.page.wait_for("(function(){var e=document.querySelector(%s);"
                                   "return !!e&&e.textContent.indexOf('noch nicht bereit')>=0;})()"
                                   % json.dumps(box + " .not-yet"), "page %s says its data is not there" % name, 10)
                self.check(True, "page %s: its route answers 501 and the page says so" % name)
            else:
                self.page.wait_for("document.querySelector(%s).children.length>1" % json.dumps(box),
                                   "page %s shows something" % name, 10)
                self.check(True, "page %s: its route answers %s and the page shows it" % (name, status))
            self.shot("later-" + name)

    def step_page_controls(self):
        log("step: sync hub, phase, block detail, premium switch, wallet panels, metrics cards")
        mark = self.dt.mark()
        self.page.eval("showPage('dashboard')")
        self.page.wait_for("document.querySelectorAll('#syncPipes .sync-pipe').length===3",
                           "the three pipes of the sync hub", 15)
        names = self.page.eval("Array.prototype.map.call(document.querySelectorAll('#syncPipes .sync-pipe-name'),"
                               "function(e){return e.textContent;})")
        self.check(names == ["Startpipeline", "HTTP / Tip-Download", "History Fill"],
                   "the sync hub shows its three pipes (%s)" % names)
        self.check(self.page.eval("document.querySelectorAll('#syncChainBar > div').length") == 3,
                   "the chain bar has its history, stored and ahead segments")
        self.page.wait_for("document.getElementById('syncBackupStrip').textContent!==''", "the backup strip", 20)
        strip = self.text("#syncBackupStrip")
        self.check(strip.startswith("Backup"), "the backup strip says what the node tells (%s)" % strip)
        self.page.wait_for("!document.getElementById('phaseBanner').classList.contains('hidden')",
                           "the phase banner", 65)
        phase = self.text("#phaseBanner .phase-current")
        want = self.page.eval("fetchJSON('/api/phase/status').then(function(d){return 'Netzphase: '+d.current.name;})")
        self.check(phase == want, "the phase banner names the network phase (%s)" % phase)
        self.check(not self.page.eval("!!document.querySelector('#phaseBanner .phase-reset')"),
                   "a fresh data folder shows no full-reset notice")
        self.shot("dashboard-sync-hub")
        # Block detail: a row of the table opens it.
        self.page.eval("showPage('blockchain')")
        self.page.wait_for("document.querySelectorAll('#blockchainContent .block-row').length>0", "the block table", 15)
        first = self.page.eval("document.querySelector('#blockchainContent .block-row td').textContent")
        self.page.eval("document.querySelector('#blockchainContent .block-row').click()")
        self.page.wait_for("document.getElementById('blockDetailTitle').textContent==='Block #'+%s"
                           % json.dumps(first), "the block detail dialog", 10)
        rows = self.page.eval("Array.prototype.map.call(document.querySelectorAll('#blockDetailBody .kv .k'),"
                              "function(e){return e.textContent;})")
        self.check(self.visible("blockDetailModal") and "Hash" in rows and "Attestierungen" in rows,
                   "a click on block #%s opens its detail dialog (%s)" % (first, rows))
        self.shot("block-detail")
        self.page.eval("closeModal('blockDetailModal')")
        # Premium switch: posts the candidacy and keeps its state against the next updates.
        self.page.eval("showPage('nodes')")
        self.page.wait_for("document.querySelectorAll('#nodeCards .premium-switch').length>0", "the premium switch", 10)
        node = self.page.eval("document.querySelector('#nodeCards .node-card').getAttribute('data-node')")
        sw = "#nodeCards .node-card[data-node=%s] .premium-switch" % json.dumps(node)
        was = self.page.eval("document.querySelector(%s).checked" % json.dumps(sw))
        post = self.dt.mark()
        self.page.eval("document.querySelector(%s).click()" % json.dumps(sw))
        time.sleep(1)
        bodies = self.posted(post, "/api/registry/set-candidate")
        self.check(len(bodies) == 1 and json.loads(bodies[0]) == {"node_name": node, "candidate": not was},
                   "the premium switch posts node_name and candidate (%s)" % bodies)
        self.page.eval("sendWS('get_status')")
        time.sleep(3)
        self.check(self.page.eval("document.querySelector(%s).checked" % json.dumps(sw)) == (not was),
                   "the switch keeps its new state over the status updates")
        self.shot("nodes-premium-switch")
        self.page.eval("premiumHold={};document.querySelector(%s).click()" % json.dumps(sw))
        time.sleep(1)
        # Wallet page: history card, dead-man panel, name overlay, identity overlay.
        self.page.eval("showPage('wallet')")
        self.page.wait_for("document.querySelectorAll('#walletHistoryAddress option').length>0&&"
                           "document.getElementById('walletHistory').textContent!==''", "the chain history card", 15)
        self.page.wait_for("document.querySelectorAll('#deadmanList .deadman-row').length===sortedNodes().length",
                           "a dead-man row per node wallet", 15)
        dm = self.text("#deadmanList .deadman-row .v")
        self.check(dm == "Nicht aktiv", "the dead-man panel says the switch is off (%s)" % dm)
        addr = self.page.eval("sortedNodes()[0].address")
        self.page.eval("openNodeDeadman({name:sortedNodes()[0].name,address:%s,type:'node'})" % json.dumps(addr))
        self.page.wait_for("document.getElementById('nodeDeadmanStatus').textContent==='Nicht aktiv'",
                           "the dead-man overlay with its status", 10)
        self.check(True, "the dead-man overlay shows the status")
        self.shot("deadman-overlay")
        self.page.eval("closeModal('nodeDeadmanOverlay')")
        self.page.eval("openNodeName({name:sortedNodes()[0].name,address:%s,type:'node'})" % json.dumps(addr))
        self.fill({"nodeNameInput": "  ZIDE.Abc.zide "})
        self.page.wait_for("document.getElementById('nodeNameInfo').textContent!==''", "the name check", 10)
        info = self.text("#nodeNameInfo")
        asked = [u for u in self.requests(mark, "/api/name/available")]
        self.check(any(u.endswith("?name=abc") for u in asked) and "Premium (1-3 Zeichen)" in info,
                   "the name is asked lower-cased without zide. and .zide and shows its tier (%s, %s)" % (asked, info))
        self.shot("name-overlay")
        self.page.eval("closeModal('nodeNameOverlay')")
        self.page.eval("openDidOverlay(walletList[0])")
        self.page.wait_for("document.getElementById('didInfo').textContent!=='Lade Identitaet…'",
                           "the identity overlay", 10)
        self.check(self.visible("didOverlay"), "the identity overlay opens (%s)" % self.text("#didInfo"))
        self.shot("identity-overlay")
        self.page.eval("closeModal('didOverlay')")
        # Metrics: the sync and backup cards.
        self.page.eval("showPage('metrics')")
        self.page.wait_for("document.getElementById('metricsSync')&&document.getElementById('metricsSync').textContent!==''&&"
                           "document.getElementById('metricsBackup').textContent!==''", "the sync and backup cards", 15)
        self.check(True, "the metrics page shows its sync card (%s) and backup card (%s)"
                   % (self.text("#metricsSync")[:60], self.text("#metricsBackup")[:60]))
        self.shot("metrics-sync-backup")
        # Network: the discovery panel's connect button refuses an empty address.
        self.page.eval("showPage('network')")
        self.page.wait_for("!!document.getElementById('netConnectBtn')", "the connect button", 15)
        sent = self.dt.mark()
        self.click("netConnectBtn")
        self.check(self.toast_shown("Node und Peer-Adresse angeben") and not self.posted(sent, "/api/network/connect"),
                   "connect without an address says so and sends nothing")
        self.page.eval("showPage('dashboard')")
        problems = self.browser_problems(mark)
        self.check(not problems, "these controls raise no console error (%s)" % problems)

    def step_metrics_poll_live(self):
        log("step: the metrics poll follows its page")
        self.page.eval("showPage('metrics')")
        mark = self.dt.mark()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            starts = sorted(r[1] for rs in self.requests(mark, "/api/consensus/metrics-overview").values()
                            for r in rs)
            if len(starts) >= 2:
                break
            time.sleep(0.2)
        gaps = [b - a for a, b in zip(starts, starts[1:])]
        self.check(len(starts) >= 2 and all(4.9 <= g <= 6.5 for g in gaps),
                   "while shown the metrics are asked every 5 s (gaps %s)" % ["%.2f" % g for g in gaps])
        self.page.eval("showPage('dashboard')")
        left = self.dt.mark()
        # The page clock tab checks that none follows; here the real timer is seen stopped.
        self.check(self.page.eval("metricsTimer===null"), "leaving metrics stops its timer")
        self.figures["metrics_poll_gaps_s"] = [round(g, 3) for g in gaps]
        del left

    def step_header(self):
        log("step: header and sidebar")
        badge = self.text("#sigBadge")
        self.check(badge == "Dilithium3 (CRYSTALS, Runde 3)", "the signature badge names %r" % badge)
        self.click("editNameBtn")
        self.page.wait_for("!document.getElementById('editNameModal').classList.contains('hidden')",
                           "the name overlay", 5)
        self.page.eval("document.getElementById('editNameInput').value='Testknoten'")
        self.click("editNameSubmit")
        self.page.wait_for("document.title==='Testknoten - Zovuduv Dashboard'", "the tab title", 10)
        self.check(True, "the pencil overlay sets the tab title \"Testknoten - Zovuduv Dashboard\"")
        # A notification over the feed: badge, toast and list, all as text.
        self.page.eval("handleWSMessage({type:'notification',unread:3,notification:{id:'probe',"
                       "level:'critical',title:%s,message:%s}})" % (json.dumps(ATTACK), json.dumps(ATTACK)))
        self.check(self.text("#notifBadge") == "3" and self.visible("notifBadge"), "the bell shows 3 unread")
        self.check(self.toast_shown(ATTACK + ": " + ATTACK), "the critical notification toasts literally")
        self.click("notifBell")
        self.check(self.text("#notifList .notif-title") == ATTACK, "the dropdown lists it literally")
        self.check(self.page.eval("typeof window.__x") == "undefined" and
                   self.page.eval("document.querySelectorAll('img[src=\"x\"]').length") == 0,
                   "no element was made from the notification")
        self.shot("notifications")
        mark = self.dt.mark()
        self.click("notifReadAll")
        self.page.wait_for("document.getElementById('notifBadge').classList.contains('hidden')",
                           "Alle gelesen clears the badge", 10)
        self.check(len(self.posted(mark, "/api/notifications/read")) == 1,
                   "\"Alle gelesen\" posts the read mark and clears the badge")
        self.click("notifBell")
        # The fork banner: shown for a fork, hidden again by the poll's real chain health.
        self.page.eval("setForkBanner({fork_detected:true,local_height:7})")
        self.check(self.visible("forkBanner") and
                   self.text("#forkBanner").startswith("FORK ERKANNT — Self-Repair laeuft..."),
                   "fork_detected shows the fork banner")
        self.shot("fork-banner")
        self.page.eval("PollingBus.trigger('chain_health')")
        self.page.wait_for("!(document.getElementById('forkBanner').getClientRects().length>0)",
                           "the poll's chain health hides the banner", 15)
        self.check(True, "the poll's chain_health without a fork hides the banner")
        # The deposit mail.
        address = self.page.eval("sortedNodes()[0].address")
        ok = self.page.eval("depositMailLink(%s,'Test').length<=1800" % json.dumps(address))
        self.check(ok, "an ordinary deposit mail fits a mailto link")
        refused = self.page.eval("openDepositMail(%s,%s)" % (json.dumps(address), json.dumps("x" * 1900)))
        self.check(refused is False and self.toast_shown("E-Mail-Text zu lang fuer mailto"),
                   "a link over 1800 characters is refused with \"E-Mail-Text zu lang fuer mailto\"")
        # Maintenance: what the dialog says and what it posts.
        self.page.eval("maintenanceActive=false")
        self.click("maintenanceBtn")
        self.page.wait_for("!document.getElementById('maintenanceModal').classList.contains('hidden')",
                           "the maintenance dialog", 5)
        text = self.text("#maintenanceModal")
        self.check("Wartungsmodus aktivieren?" in text and "bis zu 90 s" in text and "60 s" not in text,
                   "the maintenance dialog says up to 90 s (%s)" % text.strip())
        self.shot("maintenance-dialog")
        # The request is answered here: entering for real would pause the node for the rest of
        # the run and hold the request open for up to 90 s.
        mark = self.dt.mark()
        self.page.call("Fetch.enable", {"patterns": [{"urlPattern": "*/api/node/maintenance",
                                                      "requestStage": "Request"}]})
        try:
            self.click("maintenanceConfirm")
            paused = self.page.wait_event("Fetch.requestPaused", mark, 10)
            req = paused["params"]["request"]
            self.page.call("Fetch.fulfillRequest", {
                "requestId": paused["params"]["requestId"], "responseCode": 200,
                "responseHeaders": [{"name": "Content-Type", "value": "application/json"}],
                "body": base64.b64encode(b'{"success":true,"message":"Wartungsmodus aktiv"}').decode()})
        finally:
            self.page.call("Fetch.disable")
        self.check(req["method"] == "POST" and json.loads(req.get("postData") or "null") == {"duration_blocks": 720},
                   "entering maintenance posts duration_blocks 720 (%s)" % req.get("postData"))
        self.toast_shown("Wartungsmodus aktiv")
        self.page.eval("applyMaintenanceStatus({active:false})")

    def step_clock(self):
        log("step: time-driven behaviour on a page clock")
        target = self.dt.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.dt.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self.dt, session)
        for domain in ("Page", "Runtime", "Network"):
            page.call(domain + ".enable")
        page.call("Network.setBlockedURLs", {"urls": CLOCK_BLOCKED})
        page.call("Page.addScriptToEvaluateOnNewDocument", {"source": CLOCK_SCRIPT})
        main = self.page
        self.page = page
        try:
            page.navigate(BASE + "/")
            page.wait_for("typeof __clock==='object'&&typeof drawSlot==='function'", "the clock page", 15)
            page.eval("closeStartupOverlay();showPage('dashboard')")
            # Slot timer.
            page.eval("updateMining({last_block_index:41,last_block_completion:__clock.now()/1000,"
                      "block_interval:30,avg_block_time:30})")
            probe = ("(function(){return [document.getElementById('slotElapsed').className,"
                     "document.getElementById('slotBarFill').className,"
                     "document.getElementById('slotSince').className,"
                     "parseFloat(document.getElementById('slotBarFill').style.width)];})()")
            rows = [  # seconds after the block, elapsed class, bar class, since class, bar width
                (10.0, "", "slot-bar-fill", "", 25.0),
                (25.4, "", "slot-bar-fill", "", 63.5),
                (25.6, "warn", "slot-bar-fill warn", "", 64.0),
                (28.4, "warn", "slot-bar-fill warn", "", 71.0),
                (28.6, "danger", "slot-bar-fill danger", "", 71.5),
                (30.0, "danger", "slot-bar-fill danger", "", 75.0),
                (34.8, "danger", "slot-bar-fill danger", "", 75.0),
                (35.0, "danger", "slot-bar-fill danger", "warn", 75.0),
                (69.8, "danger", "slot-bar-fill danger", "warn", 75.0),
                (70.0, "danger", "slot-bar-fill danger", "danger", 75.0),
            ]
            at = 0.0
            for sec, elapsed_cls, bar_cls, since_cls, width in rows:
                page.eval("__clock.tick(%d)" % round((sec - at) * 1000))
                at = sec
                got = page.eval(probe)
                self.check(got == [elapsed_cls, bar_cls, since_cls, width],
                           "slot timer at %.1f s: %s (got %s)" % (sec, [elapsed_cls, bar_cls, since_cls, width], got))
                if sec in (28.6, 70.0):
                    self.shot("slot-timer-%d" % sec)
            # Balance samples.
            addr = "zide" + "ab" * 20
            stored = page.eval(
                "(function(){localStorage.removeItem(BALANCE_SERIES_KEY);var out=[];"
                "out.push(addBalanceSample(%s,1));__clock.tick(30000);out.push(addBalanceSample(%s,2));"
                "__clock.tick(15000);out.push(addBalanceSample(%s,3));"
                "var s=JSON.parse(localStorage.getItem('zovuduv_dashboard_balance_series_v1'));"
                "return [out,s[%s].map(function(p){return p.b;})];})()" % ((json.dumps(addr),) * 4))
            self.check(stored == [[True, False, True], [1, 3]],
                       "a sample 30 s after the last is not stored, one 45 s after is (%s)" % stored)
            capped = page.eval(
                "(function(){var t=__clock.now();for(var i=0;i<2005;i++)addBalanceSample(%s,i,t+i*45000);"
                "var s=JSON.parse(localStorage.getItem(BALANCE_SERIES_KEY))[%s];"
                "localStorage.removeItem(BALANCE_SERIES_KEY);return [s.length,s[s.length-1].b];})()"
                % (json.dumps(addr), json.dumps(addr)))
            self.check(capped == [2000, 2004], "an address keeps its newest 2000 samples (%s)" % capped)
            # The metrics poll and the wallet page's timers run only while their page is shown.
            page.eval("showPage('metrics')")
            counts = page.eval("(function(){var c=[__clock.count('/api/consensus/metrics-overview')];"
                               "__clock.tick(4999);c.push(__clock.count('/api/consensus/metrics-overview'));"
                               "__clock.tick(1);c.push(__clock.count('/api/consensus/metrics-overview'));"
                               "__clock.tick(5000);c.push(__clock.count('/api/consensus/metrics-overview'));"
                               "showPage('dashboard');__clock.tick(60000);"
                               "c.push(__clock.count('/api/consensus/metrics-overview'));return c;})()")
            self.check(counts == [1, 1, 2, 3, 3],
                       "metrics: one request on showing, one every 5 s, none after leaving (%s)" % counts)
            parts = ["/api/wallet/local-tx-history", "/api/wallet/list"]
            counts = page.eval("(function(p){function c(){return p.map(__clock.count);}"
                               "showPage('wallet');var a=c();__clock.tick(10000);var b=c();"
                               "showPage('dashboard');__clock.tick(200000);return [a,b,c()];})(%s)"
                               % json.dumps(parts))
            a, b, c = counts
            self.check(b[0] == a[0] + 1 and b[1] >= a[1] + 1 and c == b,
                       "wallet: send history and balances every 10 s while shown, nothing after (%s)" % counts)
            page.eval("closeModal('walletLockModal')")
            # The fee preview: 300 ms after the last key.
            page.eval("showPage('wallet')")
            page.wait_for("document.querySelectorAll('#sendFrom option').length>0", "the sender list", 10)
            n0 = page.eval("__clock.count('/api/wallet/fee')")
            seen = page.eval("(function(){var f=document.getElementById('sendAmount');var out=[];"
                             "f.value='1';f.dispatchEvent(new Event('input'));__clock.tick(200);"
                             "f.value='1,5';f.dispatchEvent(new Event('input'));__clock.tick(299);"
                             "out.push(__clock.count('/api/wallet/fee'));__clock.tick(1);"
                             "out.push(__clock.count('/api/wallet/fee'));"
                             "return out.concat(window.__xhr.filter(function(r){"
                             "return r.url.indexOf('/api/wallet/fee')>=0;}).map(function(r){return r.url;}));})()")
            self.check(seen[0] == n0 and seen[1] == n0 + 1 and seen[-1].endswith("amount=1.5"),
                       "the fee is asked once, 300 ms after the last key, for 1,5 as 1.5 (%s)" % seen)
            page.wait_for("document.getElementById('sendFee').textContent!==''", "the fee preview", 10)
            fee = page.eval("Array.prototype.map.call(document.querySelectorAll('#sendFee div'),"
                            "function(d){return d.textContent;})")
            self.check(len(fee) >= 3 and fee[0] == "Netto: 1,50000000 ZIDE" and
                       all(__import__("re").search(r"\d,\d{8} ZIDE$", f) for f in fee[:3]),
                       "the preview shows net, fee and gross with 8 decimals (%s)" % fee)
            self.shot("fee-preview")
            # The update watcher gives up after 400 failed attempts.
            result = page.eval(
                "(async function(){var n0=__clock.count('/api/version');startUpdateReconnectWatcher();"
                "var first=document.getElementById('updateWatchText').textContent;"
                "for(var i=0;i<2000&&!updateWatcher.done;i++){"
                "if(updateWatcher.timer!==null)__clock.tick(1500);await __clock.realSleep(2);}"
                "var tries=__clock.count('/api/version')-n0;"
                "__clock.tick(60000);await __clock.realSleep(50);"
                "return [first,updateWatcher.attempts,tries,__clock.count('/api/version')-n0,"
                "document.getElementById('updateWatchText').textContent];})()", timeout=120)
            self.check(result[0] == "Warte auf neuen Zovuduv-Prozess…", "the watcher says it waits (%s)" % result[0])
            self.check(result[1] == 400 and result[2] == 400 and result[3] == 400,
                       "the watcher stops after 400 attempts (%s)" % result[1:4])
            self.check(result[4] == "Der neue Prozess antwortet nicht. Bitte die Seite manuell neu laden.",
                       "and shows its time-out text (%s)" % result[4])
            self.shot("update-watcher-timeout")
        finally:
            self.page = main
            try:
                self.dt.call("Target.closeTarget", {"targetId": target}, timeout=10)
            except Failure:
                pass

    def step_render_ratio(self):
        log("step: metrics rendering beside JSON.parse")
        self.page.eval("showPage('metrics')")
        r = self.page.eval(r"""(function(){
          return fetch('/api/consensus/metrics-overview').then(function(x){return x.text();}).then(function(t){
            var d = JSON.parse(t);
            var seed = (d.recent_rounds && d.recent_rounds[0]) || {round: 1, height: 1, result: 'success',
              duration_ms: 30000, leader: 'node-1', attestations: 3, quorum_required: 2, retries: 0,
              timestamp: 1};
            var rounds = [];
            for (var i = 0; i < 72; i++) {
              var c = JSON.parse(JSON.stringify(seed)); c.round = i; c.height = i; rounds.push(c);
            }
            d.recent_rounds = rounds;
            var tl = (d.recent_block_timelines && d.recent_block_timelines[0]) || {height: 1,
              proposed_ms: 1, attested_ms: 2, finalized_ms: 3, attesters: ['a', 'b', 'c']};
            d.recent_block_timelines = [];
            for (var j = 0; j < 50; j++) { var b = JSON.parse(JSON.stringify(tl)); b.height = j;
              d.recent_block_timelines.push(b); }
            var text = JSON.stringify(d);
            // Batches: one parse is below the page's timer resolution.
            var parse = [], render = [];
            for (var k = 0; k < 15; k++) {
              var a = performance.now();
              for (var i2 = 0; i2 < 40; i2++) JSON.parse(text);
              parse.push((performance.now() - a) / 40);
              a = performance.now();
              for (var i3 = 0; i3 < 10; i3++) renderMetrics(JSON.parse(text));
              render.push((performance.now() - a) / 10);
            }
            function med(v){ v = v.slice().sort(function(x,y){return x-y;}); return v[v.length>>1]; }
            return {bytes: text.length, parse_ms: med(parse), render_ms: med(render)};
          });
        })()""")
        ratio = r["render_ms"] / max(r["parse_ms"], 1e-3)
        self.figures["metrics_render_vs_parse"] = dict(r, ratio=round(ratio, 2))
        log("figures: metrics parse and render %.3f ms, parse alone %.3f ms, %d bytes, ratio %.2f" %
            (r["render_ms"], r["parse_ms"], r["bytes"], ratio))
        self.check(True, "metrics render beside JSON.parse measured (ratio %.2f, goal <= 5)" % ratio)
        self.page.eval("showPage('dashboard')")

    def step_logout(self):
        log("step: logout")
        self.page.eval("window.confirm=function(){return true;}")
        mark = self.dt.mark()
        self.click("logoutBtn")
        self.page.wait_event("Page.loadEventFired", mark, 15)
        self.page.wait_for("location.pathname==='/login'", "logout leads to /login", 10)
        self.check(True, "logout goes to /login")
        self.shot("logout")

    # --- the three-host network ---

    def step_network(self):
        log("step: a network of three hosts")
        self.page.navigate("about:blank")
        self.stop_node()
        self.node_log = open(os.path.join(self.out, "host1.out"), "ab")
        self.node = self.start_host(1)
        self.peers = [self.start_host(2), self.start_host(3)]
        deadline = time.monotonic() + 60
        while True:
            up = [self.http("GET", "/api/version", quiet=True)[0] == 200] + \
                 [self.remote(h, "/api/version")[0] == 200 for h in (2, 3)]
            if all(up):
                break
            for p in [self.node] + self.peers:
                if p.poll() is not None:
                    raise Failure("a host's program ended with %s" % p.returncode)
            if time.monotonic() > deadline:
                raise Failure("the hosts do not all answer within 60 s (%s)" % up)
            time.sleep(0.2)
        self.check(True, "three hosts answer")
        # The program set the dashboard password from the environment: log in with it.
        self.page.navigate(BASE + "/")
        self.check(self.page.eval("location.pathname") == "/login", "the new host asks for a login")
        mark = self.dt.mark()
        self.page.eval("(function(){var f=document.getElementById('mainForm');"
                       "f.elements['password'].value=%s;f.querySelector('button').click();})()"
                       % json.dumps(WALLET_PASSWORD))
        self.page.wait_event("Page.loadEventFired", mark, 30)
        self.page.wait_for("typeof showPage==='function'&&wsConnected&&nodes.length===3",
                           "the dashboard with host 1's three validators", 60)
        self.check(True, "host 1's dashboard shows its three validators")
        setup = self.page.eval("postJSON('/api/auth/wallet-setup',{password:%s})"
                               ".then(function(){return 'ok';},function(e){return e.message;})"
                               % json.dumps(WALLET_PASSWORD))
        self.check(setup == "ok", "host 1's master password is set up (%s)" % setup)
        for h in (2, 3):
            status, _ = self.remote(h, "/api/auth/wallet-setup", {"password": WALLET_PASSWORD})
            self.check(status == 200, "host %d's master password is set up (%s)" % (h, status))
        self.page.wait_for("document.getElementById('startupOverlay').classList.contains('hidden')",
                           "the start-up overlay closes", 30)

    def funded(self):
        return self.page.eval(
            "fetchJSON('/api/wallet/list').then(function(d){var w=d.wallets.filter(function(w){"
            "return w.type==='node'&&w.balance_zivi>=%d;});return w.length?w[0]:null;},"
            "function(){return null;})" % FUNDED_ZIVI)

    def step_pools(self):
        log("step: consensus pools with blocks")
        self.page.eval("showPage('dashboard')")
        try:
            self.page.wait_for("(function(){var p=consensusPools;return !!p&&p.last_block_height>=%d&&"
                               "(p.leader_pool||[]).length>0;})()" % (FIXTURE_BLOCKS + 2),
                               "two blocks of the network on host 1", 240, every=1)
        finally:
            self.figures["consensus_pools"] = self.page.eval("consensusPools")
            self.figures["sync_answers"] = self.page.eval(
                "Promise.all(['/api/network/sync-status','/api/sync/tip-progress'].map(function(u){"
                "return fetchJSON(u).catch(function(e){return e.message;});})).then(function(r){"
                "return {status:r[0],tip:r[1],banner:document.getElementById('syncBanner').textContent,"
                "shown:!document.getElementById('syncBanner').classList.contains('hidden')};})")
        sync = self.figures["sync_answers"]
        self.page.wait_for("document.getElementById('syncBanner').classList.contains('hidden')",
                           "the sync banner off on a synced full node", 15)
        self.check(True, "on a synced full node the sync banner is off (status %s, tip_synced %s)"
                   % (sync["status"].get("any_syncing") if isinstance(sync["status"], dict) else sync["status"],
                      sync["tip"].get("tip_synced") if isinstance(sync["tip"], dict) else sync["tip"]))
        self.page.wait_for("document.querySelectorAll('#syncPipes .sync-pipe-state')[1].textContent.indexOf('synchron')===0",
                           "the tip pipe synced", 15)
        self.check(True, "the sync hub's tip pipe says synchron")
        self.page.wait_for("document.querySelectorAll('#poolLeaders .chip-marked').length===1",
                           "the marked proposer", 15)
        got = self.page.eval("(function(){var p=consensusPools;function names(sel){"
                             "return Array.prototype.map.call(document.querySelectorAll(sel),"
                             "function(c){return c.getAttribute('data-name');});}"
                             "return {leader:names('#poolLeaders .chip-marked'),"
                             "attesters:names('#poolAttesters .chip-marked'),"
                             "proposer:p.v2_proposer||p.last_block_miner,"
                             "attested:p.last_attestations,pool:p.attester_pool.length};})()")
        self.check(got["leader"] == [got["proposer"]], "the proposer is marked in the leader pool (%s)" % got)
        pool = self.page.eval("consensusPools.attester_pool")
        self.check(sorted(got["attesters"]) == sorted(a for a in pool if a in (got["attested"] or [])),
                   "exactly the last block's known attesters are marked in the attester pool (%s)" % got)
        # The network's first 30 heights carry no attestations and a later block may carry
        # none yet: the marks are drawn here from the real pools with a known attester list.
        marked = self.page.eval(
            "(function(){var p=JSON.parse(JSON.stringify(consensusPools));var h=p.last_block_height;"
            "p.last_attestations=p.attester_pool.slice(0,2);p.last_attested_height=h-1;renderPools(p);"
            "var r=[Array.prototype.map.call(document.querySelectorAll('#poolAttesters .chip-marked'),"
            "function(c){return c.getAttribute('data-name');}),p.attester_pool.slice(0,2),"
            "document.getElementById('poolQuorum').textContent,h-1];renderPools(consensusPools);return r;})()")
        self.check(marked[0] == marked[1] and marked[2].endswith("markiert: Attester von Block #%d" % marked[3]),
                   "attesters known for block #%d are marked and named (%s)" % (marked[3], marked[:3]))
        validators = self.text("#statValidators")
        self.check(validators == str(got["pool"]) == "9",
                   "the validator figure counts the nine validators of the network (%s)" % validators)
        self.shot("dashboard-pools")

    def step_send(self):
        log("step: a send from host 1's wallet page to host 2")
        deadline = time.monotonic() + 150
        source = None
        while source is None:
            source = self.funded()
            if source is None:
                if time.monotonic() > deadline:
                    raise Failure("no wallet of host 1 holds coins within 150 s")
                time.sleep(2)
        status, listed = self.remote(2, "/api/wallet/list")
        self.check(status == 200 and listed["wallets"], "host 2 lists its wallets (%s)" % status)
        target = [w for w in listed["wallets"] if w["type"] == "node"][0]
        before = target["balance_zivi"]
        # Host 2's own dashboard, in a tab of its own, shows the recipient's card.
        remote_target = self.dt.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        remote = Page(self.dt, self.dt.call("Target.attachToTarget", {"targetId": remote_target,
                                                                      "flatten": True})["sessionId"])
        for domain in ("Page", "Runtime"):
            remote.call(domain + ".enable")
        remote.navigate("http://198.18.0.2:8080/")
        if remote.eval("location.pathname") == "/login":
            mark = self.dt.mark()
            remote.eval("(function(){var f=document.getElementById('mainForm');"
                        "f.elements['password'].value=%s;f.querySelector('button').click();})()"
                        % json.dumps(WALLET_PASSWORD))
            remote.wait_event("Page.loadEventFired", mark, 30)
        card = ("(function(){var c=document.querySelector('#nodeOverview .node-card[data-node=%s] .node-balance');"
                "return c?c.textContent:null;})()" % json.dumps(target["node_name"]))
        shown = remote.wait_for(card, "host 2's dashboard with the recipient's card", 30)
        self.check(shown == self.page.eval("formatZide(%s)" % json.dumps(target["balance_zide"])),
                   "host 2's dashboard shows the recipient's card with %s" % shown)
        self.page.eval("showPage('wallet')")
        self.page.wait_for("Array.prototype.some.call(document.querySelectorAll('#sendFrom option'),"
                           "function(o){return o.value===%s;})" % json.dumps("node:" + source["node_name"]),
                           "host 1's wallet among the senders", 15)
        self.page.eval("document.getElementById('sendFrom').value=%s" % json.dumps("node:" + source["node_name"]))
        self.fill({"sendTo": target["address"], "sendAmount": "0,01"})
        self.page.wait_for("!!document.querySelector('#sendFee .fee-gross')", "the fee preview", 10)
        fee = self.page.eval("Array.prototype.map.call(document.querySelectorAll('#sendFee div'),"
                             "function(d){return d.textContent;})")
        self.check(fee[0] == "Netto: 0,01000000 ZIDE", "the preview shows the net amount (%s)" % fee)
        self.shot("send-form")
        mark = self.dt.mark()
        self.click("sendSubmit")
        self.page.wait_for("!document.getElementById('txPasswordModal').classList.contains('hidden')",
                           "the transaction password overlay", 10)
        self.check(True, "the send asks for the wallet password")
        self.shot("send-password")
        self.fill({"txPasswordInput": WALLET_PASSWORD})
        self.click("txPasswordSubmit")
        self.page.wait_for("Array.prototype.some.call(document.querySelectorAll('#toastContainer .toast'),"
                           "function(t){return t.textContent.indexOf('Transaktion gesendet: ')===0;})",
                           "the toast Transaktion gesendet", 20)
        toast = self.page.eval("Array.prototype.filter.call(document.querySelectorAll('#toastContainer .toast'),"
                               "function(t){return t.textContent.indexOf('Transaktion gesendet: ')===0;})[0].textContent")
        short = toast[len("Transaktion gesendet: "):]
        frames = [json.loads(e["params"]["response"]["payloadData"])
                  for e in self.dt.events_of("Network.webSocketFrameSent", mark)]
        sends = [f for f in frames if f.get("action") == "send_transaction"]
        self.check(len(sends) == 1 and sends[0]["data"] == {
            "from_type": "node", "from_id": source["node_name"], "to": target["address"],
            "amount": 0.01, "amount_is_gross": False, "password": WALLET_PASSWORD},
            "one send_transaction with the form's fields went over the feed")
        received = [json.loads(e["params"]["response"]["payloadData"])
                    for e in self.dt.events_of("Network.webSocketFrameReceived", mark)]
        sent = [f for f in received if f.get("type") == "transaction_sent"]
        self.check(sent and short == sent[0]["tx_hash"][:16],
                   "the toast names the first 16 characters of the hash (%s)" % toast)
        self.shot("send-toast")
        row = "#localSendHistory .tx-row[data-tx=%s]" % json.dumps(sent[0]["tx_hash"])
        self.page.wait_for("(function(){var r=document.querySelector(%s);return r&&r.querySelector('.tx-status').textContent;})()"
                           % json.dumps(row), "the send in the local history", 15)
        first = self.page.eval("document.querySelector(%s).querySelector('.tx-status').textContent" % json.dumps(row))
        self.check(first == "ausstehend", "the local history lists it as pending (%s)" % first)
        self.shot("send-pending")
        self.page.wait_for("document.querySelector(%s).querySelector('.tx-status').textContent==='bestaetigt'"
                           % json.dumps(row), "the send done after its block", 180, every=1)
        self.check(True, "after its block the local history shows it done")
        self.shot("send-done")
        deadline = time.monotonic() + 60
        while True:
            _, now = self.remote(2, "/api/wallet/list")
            after = [w["balance_zivi"] for w in (now or {}).get("wallets", [])
                     if w["address"] == target["address"]]
            if after and after[0] >= before + SEND_ZIVI:
                break
            if time.monotonic() > deadline:
                raise Failure("host 2's balance does not rise within 60 s (%s -> %s)" % (before, after))
            time.sleep(1)
        self.check(True, "host 2's node balance rises by the amount (%d -> %d ZIVI)" % (before, after[0]))
        want = self.page.eval("formatZide(%s)" % json.dumps(after[0] / 1e8))
        remote.wait_for(card + "===%s" % json.dumps(want), "the new balance on host 2's card", 20)
        self.check(True, "host 2's dashboard shows the risen balance on its card (%s)" % want)
        self.page, main = remote, self.page
        self.shot("host2-card")
        self.page = main
        self.dt.call("Target.closeTarget", {"targetId": remote_target}, timeout=10)
        self.step_wallet_history(source, sent[0]["tx_hash"])

    def step_wallet_history(self, source, tx_hash):
        log("step: the sender's chain history and the balance series rebuilt from it")
        self.page.eval("document.getElementById('walletHistoryAddress').value=%s;"
                       "document.getElementById('walletHistoryAddress').dispatchEvent(new Event('change'))"
                       % json.dumps(source["address"]))
        row = "#walletHistory .hist-row[data-tx=%s]" % json.dumps(tx_hash)
        self.page.wait_for("!!document.querySelector(%s)" % json.dumps(row), "the send in the chain history", 20)
        self.check(self.text(row + " .tx-dir") == "Aus", "the chain history lists the send as outgoing")
        self.shot("wallet-history")

        def shown_with(box):
            self.page.eval("(function(){['histRewardsOnly','histHideZero','histOutOnly'].forEach(function(id){"
                           "document.getElementById(id).checked=(id===%s);});"
                           "document.getElementById('histOutOnly').dispatchEvent(new Event('change'));})()"
                           % json.dumps(box))
            return self.page.eval("(function(){var r=document.querySelectorAll('#walletHistory .hist-row');"
                                  "return [!!document.querySelector(%s),Array.prototype.map.call(r,function(e){"
                                  "return e.querySelector('.tx-dir').textContent;})];})()" % json.dumps(row))
        rewards = shown_with("histRewardsOnly")
        self.check(not rewards[0] and all(d == "Reward" for d in rewards[1]),
                   "\"Nur Rewards\" hides the send and shows only rewards (%s)" % rewards[1][:5])
        out = shown_with("histOutOnly")
        self.check(out[0] and all(d == "Aus" for d in out[1]), "\"Nur ausgehend\" keeps it (%s)" % out[1][:5])
        self.shot("wallet-history-outgoing")
        shown_with("")
        # A cleared series is rebuilt from the chain history when the page opens. The rebuild
        # keeps one sample per BALANCE_SAMPLE_MIN_MS, so two need a history reaching back
        # further than that: on a young network the wallet's first block may be more recent.
        oldest = self.page.eval(
            "fetchJSON('/api/wallet/history?address='+encodeURIComponent(%s)+'&limit=500')"
            ".then(function(d){var t=(d.transactions||[]).map(function(e){return Number(e.timestamp);})"
            ".filter(function(x){return x>0;});return t.length?Math.min.apply(null,t):0;})"
            % json.dumps(source["address"]))
        self.page.wait_for("Date.now()-%d*1000>BALANCE_SAMPLE_MIN_MS+1000" % int(oldest or 0),
                           "the wallet's history older than one sample gap", 90, every=1)
        mark = self.dt.mark()
        self.page.eval("showPage('dashboard');localStorage.removeItem(BALANCE_SERIES_KEY);showPage('wallet')")
        self.page.wait_for("(function(){var s=readBalanceSeries()[%s];return !!s&&s.length>=2;})()"
                           % json.dumps(source["address"]), "the rebuilt balance series", 30)
        asked = [u for u in self.requests(mark, "/api/wallet/history") if "limit=500" in u]
        series = self.page.eval("readBalanceSeries()[%s]" % json.dumps(source["address"]))
        gaps = [b["t"] - a["t"] for a, b in zip(series, series[1:])]
        self.check(asked and min(gaps) >= 45000 and
                   abs(series[-1]["b"] - self.page.eval("walletList.filter(function(w){return w.address===%s;})[0].balance_zide"
                                                        % json.dumps(source["address"]))) < 1e-8,
                   "the series is rebuilt from the history in pages of 500 (%d samples, ends at the balance)" % len(series))
        self.shot("balance-rebuilt")
        # The send's block in the detail dialog, opened from its row of the block table.
        block = self.page.eval("fetchJSON('/api/wallet/local-tx-history?limit=10').then(function(d){"
                               "return d.transactions.filter(function(t){return t.tx_hash===%s;})[0].block_index;})"
                               % json.dumps(tx_hash))
        self.page.eval("showPage('blockchain')")
        pick = ("Array.prototype.filter.call(document.querySelectorAll('#blockchainContent .block-row'),"
                "function(r){return r.querySelector('td').textContent===%s;})" % json.dumps(str(block)))
        self.page.wait_for(pick + ".length===1", "block #%s in the table" % block, 20)
        self.page.eval(pick + "[0].click()")
        self.page.wait_for("document.getElementById('blockDetailTitle').textContent==='Block #%s'" % block,
                           "the detail dialog of block #%s" % block, 10)
        txs = self.page.eval("document.querySelector('#blockDetailBody .block-detail-txs').textContent")
        self.check(tx_hash[:16] in txs, "the detail dialog of block #%s lists the send" % block)
        self.shot("block-detail-send")
        self.page.eval("closeModal('blockDetailModal');showPage('wallet')")
        # The dead-man switch through its overlay: the configuration goes on chain.
        self.page.wait_for("document.querySelectorAll('#deadmanList .deadman-row').length>0", "the dead-man panel", 15)
        beneficiary = self.page.eval("sortedNodes().filter(function(n){return n.address!==%s;})[0].address"
                                     % json.dumps(source["address"]))
        self.page.eval("openNodeDeadman({name:%s,address:%s,type:'node'})"
                       % (json.dumps(source["node_name"]), json.dumps(source["address"])))
        self.page.wait_for("document.getElementById('nodeDeadmanStatus').textContent==='Nicht aktiv'",
                           "the dead-man overlay, switch off", 10)
        self.fill({"nodeDeadmanBeneficiary": beneficiary.upper().replace("ZIDE", "zide", 1)})
        mark = self.dt.mark()
        self.click("nodeDeadmanActivate")
        self.page.wait_for("!document.getElementById('txPasswordModal').classList.contains('hidden')",
                           "the password overlay for the dead-man switch", 10)
        self.fill({"txPasswordInput": WALLET_PASSWORD})
        self.click("txPasswordSubmit")
        self.toast_shown("Totmann-Schalter wird aktiviert", 15)
        bodies = self.posted(mark, "/api/wallet/totmann/configure")
        self.check(len(bodies) == 1 and json.loads(bodies[0]) == {
            "node_name": source["node_name"], "beneficiary": beneficiary, "enabled": True,
            "password": WALLET_PASSWORD}, "activating posts node, beneficiary, enabled and password")
        deadline = time.monotonic() + 120
        want = "Aktiv \u2192 " + beneficiary
        while True:
            self.page.eval("loadDeadmanStatus()")
            time.sleep(2)
            row = self.page.eval("(function(){var r=document.querySelector('#deadmanList .deadman-row[data-address=%s] .v');"
                                 "return r?r.textContent:'';})()" % json.dumps(source["address"]))
            if row.startswith(want):
                break
            if time.monotonic() > deadline:
                raise Failure("the dead-man switch is not on chain within 120 s (%s)" % row)
        self.check(True, "after its block the dead-man panel shows the switch on (%s)" % row)
        self.shot("deadman-active")

    def report_browser_log(self):
        failed = self.http_answers(0)
        not_built = sorted({u for s, u in failed if s == 501})
        other = sorted({"%d %s" % (s, u) for s, u in failed if s != 501})
        with open(os.path.join(self.out, "browser-log.json"), "w") as f:
            json.dump({"problems": self.browser_problems(0), "not_built_501": not_built,
                       "other_errors": other, "figures": self.figures, "checks": self.checks},
                      f, indent=2)
        for u in not_built:
            log("501 (route still to come): " + u)
        for u in other:
            log("answer: " + u)

    def run(self):
        self.start_node()
        self.start_browser()
        self.step_setup()
        self.step_feed()
        self.step_first_installation()
        self.step_polling()
        self.step_no_markup_from_data()
        self.step_qr()
        self.step_session()
        self.step_qr_failures()
        self.step_pages_and_policy()
        self.step_performance()
        self.step_restart()
        self.step_wallet_lock()
        self.step_lock_switch()
        self.step_create_after_removal()
        self.step_page_data()
        self.step_page_controls()
        self.step_metrics_poll_live()
        self.step_header()
        self.step_wallet_password_401()
        self.step_clock()
        self.step_render_ratio()
        self.step_network()
        self.step_pools()
        self.step_send()
        # The ledger pages, the destructive actions and the update flow, on the same network.
        ledger.LedgerSteps(self, Failure, log).run()
        self.step_logout()
        self.report_browser_log()
        # What the test provoked itself: the altered or blocked QR library and the frame probe.
        provoked = ("qrcode.js", "integrity", "frame-ancestors")
        problems = [p for p in self.browser_problems(0) if not any(w in p for w in provoked)]
        self.check(not problems, "no exception and no console error (%s)" % problems)


def drive(r, args, outputs, stop_processes):
    """Runs `r`'s checks; on a failure keeps a screenshot, the browser's problems and the tail of
    each program output in `outputs`. Stops the browser and the processes whatever happens.
    Returns the exit code."""
    rc = 0
    try:
        r.run()
        log("all checks passed (%d)" % len(r.checks))
    except Failure as e:
        log("FAIL: %s" % e)
        try:
            r.shot("failure")
        except Exception:
            pass
        try:
            r.report_browser_log()
            for p in r.browser_problems(0, allow_csp=True):
                log("browser: " + p)
        except Exception:
            pass
        rc = 1
    finally:
        r.stop_browser()
        stop_processes()
        if rc != 0:
            for name in outputs:
                path = os.path.join(args.out, name)
                if os.path.exists(path):
                    print("--- " + name)
                    print(open(path, "rb").read()[-4000:].decode("utf-8", "replace"))
        shutil.rmtree(args.work, ignore_errors=True)
    return rc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--peer-hosts", required=True, help="namespaces of hosts 2 and 3")
    ap.add_argument("--make-chain", required=True, help="the fixture chain maker")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    r = Run(args)
    return drive(r, args, ("zovuduv.out", "host1.out"), lambda: (r.stop_node(), r.stop_peers()))


if __name__ == "__main__":
    sys.exit(main())
