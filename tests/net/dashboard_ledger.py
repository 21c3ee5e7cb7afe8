"""The ledger pages, the destructive actions and the update flow of the dashboard, checked on the
three-host network of dashboard_browser.py, which calls `LedgerSteps(run, Failure, log).run()`
once its own network steps are done.

Covers: every one of the 15 pages with its data and without a console error; names (the tier
and fee of an entered name, normalisation, a registration that resolves after its block, the
reverse look-up), tokens (missing fields, display amounts sent in raw units, a token created by
host 2 whose name is markup), a bond request from host 2 whose message is markup, governance,
credit and the two identity pages, the three wipe confirmations, the import refusal with three
nodes, the removal guard, the private-key export file and the update overlay and work overlay.

The on-chain fees (10 ZIDE for a token, 10 ZIDE for a long name) are paid from the coins that
host 2's prepared chain gave its first validator, with the block rewards since: the wallets of
all three hosts send what they hold to one collecting wallet until it holds the fee, first on
host 2 (the token), then on host 1 (the name).
"""

import base64
import json
import os
import time

BASE = "http://127.0.0.1:8080"
WALLET_PASSWORD = "Wallet-Test-1"
ATTACK = '<img src=x onerror="window.__x=1">'
# A token name has at most 32 bytes on the chain, two fewer than ATTACK: the same markup
# without its quotes.
TOKEN_ATTACK = '<img src=x onerror=window.__x=1>'
ZIVI = 100000000
TOKEN_FEE_ZIVI = 10 * ZIVI
LONG_NAME_FEE_ZIVI = 10 * ZIVI
SWEEP_MIN_ZIVI = 1000000  # 0.01 ZIDE: less is not worth a fee
EXPORT_KEYS = ["warning", "exported_at", "node_name", "wallet_kind", "address", "public_key",
               "private_key", "crypto_alg"]

# What each page shows once its data is there.
PAGE_DATA = {
    "dashboard": ("document.getElementById('statBalance').textContent!==''&&"
                  "document.querySelectorAll('#seedCards .seed-card').length>0&&"
                  "document.querySelectorAll('#page-dashboard .wipe-card [data-wipe]').length===3",
                  "balance, seed cards and the three wipe buttons"),
    "nodes": ("document.querySelectorAll('#nodeCards .node-card').length===3&&"
              "!!document.getElementById('importNodesBtn')", "three node cards and the import button"),
    "blockchain": ("document.querySelectorAll('#blockchainContent .block-row').length>0", "the block table"),
    "wallet": ("document.querySelectorAll('#walletCards .wallet-card').length>=3&&"
               "document.querySelectorAll('#nameNode option').length===3&&"
               "!!document.querySelector('#nameRegistry .hint,#nameRegistry .name-row')",
               "the wallet cards and the names card with its registry"),
    "bonding": ("!!document.querySelector('#bondRules .kv')&&!!document.getElementById('bondRequests')&&"
                "!!document.querySelector('#equivocationEvidence .hint,#equivocationEvidence .evidence-row')&&"
                "document.querySelectorAll('#bondNode option').length===3",
                "the rules, the requests, the evidence and the node choice"),
    "governance": ("document.querySelectorAll('#govConfig .kv').length>0&&"
                   "document.querySelectorAll('#govNode option').length===3",
                   "the configuration and the node choice"),
    "tokens": ("!!document.getElementById('tokenList')&&"
               "document.querySelectorAll('#tokenPortfolio .token-portfolio').length===3",
               "the token list and a portfolio per node"),
    "network": ("(function(){var f=document.getElementById('netFigures');return !!f&&"
                "f.textContent.indexOf('Lokale Nodes')>=0&&"
                "document.querySelectorAll('#page-network .wipe-card [data-wipe]').length===3&&"
                "document.querySelectorAll('#netDiscovery .kv').length>0&&"
                "document.querySelectorAll('#netReliability .kv').length>0;})()",
                "the figures, the discovery and reliability panels and the three wipe buttons"),
    "credit": ("document.querySelectorAll('#creditMine .credit-gauge').length>=3&&"
               "document.querySelectorAll('#creditOverview .kv').length>=3&&"
               "!!document.querySelector('#creditLeaderboard .leader-row,#creditLeaderboard .hint')",
               "a gauge per wallet, the overview and the leaderboard"),
    "zideid-login": ("!!document.getElementById('didLoginName')", "the login form"),
    "zideid-recovery": ("!!document.getElementById('recName')", "the recovery form"),
    "metrics": ("document.querySelectorAll('#metricsGauges .gauge').length===3", "the three live gauges"),
    "info": ("document.querySelectorAll('#infoContent .kv').length>0", "the chain statistics"),
    "logs": ("document.querySelectorAll('#logsContent .log-line').length>0", "log lines"),
    "help": ("document.querySelectorAll('#helpContent h3').length>=5", "the help text"),
}


# What a user must never read on a page: raw answer data. Text of the page's active section,
# without the log lines (the log is shown as written) and without editable fields.
RAW_TEXT_SCRIPT = r"""
(function (name) {
  var page = document.getElementById('page-' + name);
  var clone = page.cloneNode(true);
  Array.prototype.forEach.call(clone.querySelectorAll('.log-line,#logsContent,input,textarea,select,script'),
    function (e) { e.remove(); });
  // innerText needs the node in the document: a hidden copy keeps the page as it is.
  var box = document.createElement('div');
  box.style.cssText = 'position:absolute;left:-99999px;top:0;width:1200px';
  box.appendChild(clone);
  document.body.appendChild(box);
  var text = clone.innerText;
  box.remove();
  var found = [];
  var rules = [
    [/\{"/, 'a JSON object'],
    [/":/, 'a JSON key'],
    [/(^|[\s(\u00b7,])[a-z][a-z0-9]*(_[a-z0-9]+)+:/m, 'a snake_case_key: label'],
    [/(^|[^a-z0-9_])[a-z][a-z0-9]*(_[a-z0-9]+)+(=|\s*\n)/m, 'a snake_case key'],
    [/\d+m\d+(\.\d+)?s/, 'an unformatted duration'],
    [/\d+\.\d{4,}(ms|s)\b/, 'an unformatted duration'],
    [/(^|\u00b7 |: |, )(pending|done|failed|true|false|null|undefined|NaN|healthy|unhealthy|syncing|running|stopped|idle|success|green|yellow)( \u00b7|,|$)/m,
     'an English state word'],
  ];
  rules.forEach(function (r) {
    var m = r[0].exec(text);
    if (m) {
      var at = Math.max(0, m.index - 30);
      found.push(r[1] + ': "' + text.slice(at, m.index + m[0].length + 30).replace(/\s+/g, ' ') + '"');
    }
  });
  // Wider than the window: an element whose right edge passes it, unless a scrolling box of
  // its own holds it.
  var width = document.documentElement.clientWidth;
  var wide = [];
  Array.prototype.forEach.call(page.querySelectorAll('*'), function (e) {
    var r = e.getBoundingClientRect();
    if (!r.width || r.right <= width + 1) return;
    for (var a = e.parentElement; a && a !== page; a = a.parentElement) {
      var o = getComputedStyle(a).overflowX;
      if (o === 'auto' || o === 'scroll' || o === 'hidden') return;
    }
    if (wide.length < 3) wide.push(e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + '.' +
      String(e.className || '').split(' ')[0] + ' ' + Math.round(r.right) + 'px');
  });
  if (wide.length) found.push('wider than ' + width + ' px: ' + wide.join(', '));
  if (document.documentElement.scrollWidth > width + 1) {
    found.push('the page scrolls sideways (' + document.documentElement.scrollWidth + ' px)');
  }
  return found;
})(%s)
"""

# Panels whose route answered data must show it: (page, what, count the route gives, count the
# page shows). Both are JavaScript run on the page; the page count is waited for.
PANEL_CHECKS = [
    ("dashboard", "the block bars count the blocks' transactions",
     "fetchJSON('/api/blockchain/blocks?limit=60').then(function(b){return b.filter(function(x){"
     "return (x.transactions||[]).length>0;}).length?1:0;})",
     "Array.prototype.some.call(document.querySelectorAll('#blockChart .block-bar'),function(b){"
     "return /\u00b7 [1-9]\\d* Tx$/.test(b.title);})?1:0"),
    ("nodes", "the proof-of-stake history counts its points",
     "fetchJSON('/api/nodes/pos-history?limit=288').then(function(d){return (d.entries||[]).length?1:0;})",
     "(function(){var h=document.querySelector('#posHistory .hint');"
     "return h&&!/^0 /.test(h.textContent)&&document.querySelectorAll('#posHistory .kv').length?1:0;})()"),
    ("blockchain", "the average block time is that of the blocks shown",
     "Promise.resolve(1)",
     "(function(){var t=document.getElementById('bcAvg').textContent;"
     "return /^\\d+(,\\d)? s$|^\\d+ min( \\d+ s)?$/.test(t)?1:0;})()"),
    ("network", "a row per peer",
     "Promise.all(sortedNodes().map(function(n){return fetchJSON('/api/network/peers?name='+"
     "encodeURIComponent(n.name));})).then(function(all){var ids={};all.forEach(function(l){"
     "(l||[]).forEach(function(p){ids[p.id||p.node_name]=1;});});return Object.keys(ids).length;})",
     "document.querySelectorAll('#netPeers .peer-row').length"),
    ("network", "peer rows with names",
     "Promise.resolve(1)",
     "Array.prototype.every.call(document.querySelectorAll('#netPeers .peer-row'),function(r){"
     "return !/^Unbenannt/.test(r.textContent);})?1:0"),
    ("network", "a row per seed peer with its node name",
     "fetchJSON('/api/network/seed-peers').then(function(d){return d.peers.filter(function(p){"
     "return !!p.node_name;}).length;})",
     "Array.prototype.filter.call(document.querySelectorAll('#netSeeds .seed-peer'),function(r){"
     "return /\u00b7 (gesund|nicht erreichbar)/.test(r.textContent)&&!/^ ?\u00b7/.test(r.textContent);}).length"),
    ("metrics", "a row per consensus parameter",
     "fetchJSON('/api/consensus/metrics-overview').then(function(d){var n=0;(d.param_groups||[])"
     ".forEach(function(g){n+=(g.rows||[]).length;});return n;})",
     "document.querySelectorAll('#metricsParams .kv').length"),
    ("help", "a help section per page of the sidebar",
     "Promise.resolve(document.querySelectorAll('#sidebar .nav-item').length)",
     "document.querySelectorAll('#helpContent h3').length"),
]


class LedgerSteps:
    def __init__(self, run, failure, log):
        self.r = run
        self.Failure = failure
        self.log = log

    @property
    def page(self):
        return self.r.page

    def check(self, ok, what):
        self.r.check(ok, what)

    def js(self, expr):
        return self.page.eval(expr)

    def wait(self, expr, what, limit=20, every=0.2):
        return self.page.wait_for(expr, what, limit, every)

    def error_text(self, element_id):
        return self.js("(function(){var e=document.getElementById(%s);"
                       "return !e||e.classList.contains('hidden')?'':e.textContent;})()"
                       % json.dumps(element_id))

    def click_gesture(self, expr):
        """Runs `expr` as a user gesture, which a file input needs to open its dialog."""
        self.page.call("Runtime.evaluate", {"expression": expr, "userGesture": True,
                                            "awaitPromise": True})

    def intercepted(self, pattern, act, limit=15, status=400, answer=None):
        """Runs `act`, holds the page's first request to a URL matching `pattern` and answers it
        here (by default with a refusal), so the node never sees it; returns the request."""
        mark = self.r.dt.mark()
        self.page.call("Fetch.enable", {"patterns": [{"urlPattern": pattern, "requestStage": "Request"}]})
        try:
            act()
            paused = self.page.wait_event("Fetch.requestPaused", mark, limit)
            self.page.call("Fetch.fulfillRequest", {
                "requestId": paused["params"]["requestId"], "responseCode": status,
                "responseHeaders": [{"name": "Content-Type", "value": "application/json"}],
                "body": base64.b64encode(json.dumps(
                    answer if answer is not None else {"error": "im Test abgefangen"}).encode()).decode()})
        finally:
            self.page.call("Fetch.disable")
        return paused["params"]["request"]

    def show(self, name, fresh=None):
        """Shows page `name`; with `fresh` (its content box) that box is emptied first, so a
        wait for its controls sees the new rendering, not the last one."""
        if fresh:
            self.js("document.getElementById(%s).textContent=''" % json.dumps(fresh))
        self.js("showPage(%s)" % json.dumps(name))

    def answer_tx_password(self, limit=10):
        """Answers the transaction password overlay when the wallets ask for it."""
        if not self.js("fetchJSON('/api/auth/wallet-status').then(function(s){"
                       "return !!(s&&s.tx_password_required);})"):
            return
        self.wait("!document.getElementById('txPasswordModal').classList.contains('hidden')",
                  "the transaction password overlay", limit)
        self.r.fill({"txPasswordInput": WALLET_PASSWORD})
        self.r.click("txPasswordSubmit")

    def record_toasts(self):
        """From now on every toast's text is kept in window.__toasts, however soon it fades."""
        self.js("(function(){window.__toasts=[];if(window.__toastObserver)return;"
                "window.__toastObserver=new MutationObserver(function(ms){ms.forEach(function(m){"
                "Array.prototype.forEach.call(m.addedNodes,function(n){"
                "if(n.classList&&n.classList.contains('toast'))window.__toasts.push(n.textContent);});});});"
                "window.__toastObserver.observe(document.getElementById('toastContainer'),{childList:true});})()")

    def toast_seen(self, text, limit=10):
        self.wait("window.__toasts.indexOf(%s)>=0" % json.dumps(text), "the toast " + text, limit)
        return True

    def node_wallets(self, h):
        """The node wallets of host `h`, asked with the API key."""
        status, d = self.r.remote(h, "/api/wallet/list")
        if status != 200 or not d:
            return []
        return [w for w in d.get("wallets") or [] if w.get("type") == "node"]

    def xss_clean(self, where):
        self.check(self.js("typeof window.__x") == "undefined",
                   "%s: window.__x stays undefined" % where)

    # --- every page on the network ---

    def step_all_pages(self):
        self.log("step: the 15 pages on the three-host network")
        # The narrowest window the pages are made for.
        self.page.call("Emulation.setDeviceMetricsOverride",
                       {"width": 1280, "height": 900, "deviceScaleFactor": 1, "mobile": False})
        self.page.navigate(BASE + "/")
        self.wait("typeof showPage==='function'&&wsConnected&&nodes.length===3", "the dashboard", 30)
        self.wait("document.getElementById('startupOverlay').classList.contains('hidden')",
                  "the start-up overlay closes", 30)
        for name in ["dashboard", "nodes", "blockchain", "wallet", "bonding", "governance", "tokens",
                     "network", "credit", "zideid-login", "zideid-recovery", "metrics", "info",
                     "logs", "help"]:
            mark = self.r.dt.mark()
            self.show(name)
            expr, what = PAGE_DATA[name]
            self.wait(expr, "page %s: %s" % (name, what), 30)
            for page, panel, route, shown in PANEL_CHECKS:
                if page != name:
                    continue
                want = self.js(route)
                self.wait("(%s)>=%d" % (shown, want), "page %s: %s (%s)" % (name, panel, want), 20)
                self.check(True, "page %s: %s (%s)" % (name, panel, want))
            raw = self.js(RAW_TEXT_SCRIPT % json.dumps(name))
            self.check(not raw, "page %s shows no raw data and fits 1280 px (%s)" % (name, raw))
            problems = self.r.browser_problems(mark)
            self.check(not problems, "three hosts: page %s shows %s without a console error (%s)"
                       % (name, what, problems))
            failed = [a for a in self.r.http_answers(mark) if a[0] >= 500]
            self.check(not failed, "page %s: no answer of 500 or more (%s)" % (name, failed))
            self.r.shot("net-page-" + name)

    def step_panels(self):
        """The panels fed by the poll's chain health, discovery and reliability reports."""
        self.log("step: seed, fork, discovery and reliability panels")
        poll = self.js("fetchJSON('/api/dashboard/poll')")
        for key in ("chain_health", "vnext_discovery", "vnext_reliability"):
            self.check(isinstance(poll.get(key), dict) and poll[key],
                       "the poll carries %s (%s)" % (key, sorted(poll.get(key) or {})[:8]))
        self.show("dashboard")
        self.wait("Array.prototype.filter.call(document.querySelectorAll('#seedCards .seed-card'),"
                  "function(c){return c.querySelector('.dot-on');}).length>=2",
                  "the seed cards of hosts 2 and 3 online", 30)
        self.check(True, "the seed cards show the other hosts online")
        fork = bool(poll["chain_health"].get("fork_detected"))
        shown = self.r.visible("forkBanner")
        self.check(shown == fork, "the fork banner follows chain_health.fork_detected (%s, shown %s)"
                   % (fork, shown))

    # --- names ---

    def step_names(self):
        self.log("step: names on the wallet page")
        self.show("wallet")
        self.wait("!!document.getElementById('nameInput')", "the names card")
        # Entered names are lower-cased and lose "zide." and ".zide"; the tier goes by length.
        cases = [("Abc", "abc", "100 ZIDE", "Premium (1-3 Zeichen)"),
                 ("zide.Abcd.zide", "abcd", "25 ZIDE", "Standard (4-7 Zeichen)"),
                 ("  Browsertest.ZIDE ", "browsertest", "10 ZIDE", "Lang (8+ Zeichen)")]
        for typed, name, fee, tier in cases:
            mark = self.r.dt.mark()
            self.js("document.getElementById('nameInput').value=%s;"
                    "document.getElementById('nameInfo').textContent='';"
                    "document.getElementById('nameCheck').click()" % json.dumps(typed))
            info = self.wait("document.getElementById('nameInfo').textContent", "the availability", 10)
            self.check(info == "zide.%s verfuegbar · Gebuehr: %s · %s" % (name, fee, tier),
                       "availability of %r: %s" % (typed, info))
            urls = list(self.r.requests(mark, "/api/name/available?"))
            self.check(urls and all(u.endswith("name=" + name) for u in urls),
                       "the look-up asks for %s (%s)" % (name, urls))
        self.r.shot("names-availability")
        address = self.js("sortedNodes()[0].address")
        self.js("document.getElementById('reverseInput').value=%s;"
                "document.getElementById('reverseResult').textContent='';"
                "document.getElementById('reverseLookup').click()" % json.dumps(address))
        got = self.wait("document.getElementById('reverseResult').textContent", "the reverse look-up", 10)
        self.check(got == "Kein Name fuer diese Adresse",
                   "the reverse look-up of an address without a name says so (%s)" % got)

    def step_name_registration(self, node):
        """Registers a long name for host 1's `node` and follows it into its block."""
        self.log("step: a name registration resolves after its block")
        name = "browsertest"
        self.show("wallet")
        self.wait("!!document.getElementById('nameInput')", "the names card")
        self.js("window.__confirms=[];window.confirm=function(m){window.__confirms.push(m);return true;}")
        self.js("document.getElementById('nameNode').value=%s;"
                "document.getElementById('nameInput').value='Browsertest.zide';"
                "document.getElementById('nameRegister').click()" % json.dumps(node["node_name"]))
        mark = self.r.dt.mark()
        self.answer_tx_password()
        self.wait("window.__confirms.length>0", "the cost confirmation", 10)
        asked = self.js("window.__confirms[0]")
        self.check("Gebuehr: 10 ZIDE · Lang (8+ Zeichen)" in asked,
                   "the registration names its fee and tier first (%s)" % asked)
        self.wait("document.getElementById('nameInfo').textContent.indexOf('warte auf den Block')>=0",
                  "the registration sent", 20)
        bodies = [json.loads(b) for b in self.r.posted(mark, "/api/name/register")]
        self.check(len(bodies) == 1 and bodies[0]["node"] == node["node_name"] and
                   bodies[0]["name"] == name and "password" in bodies[0],
                   "one registration with node, the normalised name and the password (%s)"
                   % [dict(b, password="…") for b in bodies])
        self.r.shot("name-registration-sent")
        got = self.wait("(function(){var t=document.getElementById('nameInfo').textContent;"
                        "return t.indexOf(' → ')>0?t:null;})()", "the name resolving after its block",
                        240, every=1)
        self.check(got == "zide.%s → %s" % (name, node["address"]),
                   "after its block the name resolves to the wallet (%s)" % got)
        self.wait("Array.prototype.some.call(document.querySelectorAll('#nameRegistry .name-row .k'),"
                  "function(e){return e.textContent==='zide.%s';})" % name, "the name in the registry", 15)
        self.check(True, "the registry lists zide.%s" % name)
        self.js("document.getElementById('reverseInput').value=%s;"
                "document.getElementById('reverseResult').textContent='';"
                "document.getElementById('reverseLookup').click()" % json.dumps(node["address"]))
        got = self.wait("document.getElementById('reverseResult').textContent", "the reverse look-up", 10)
        self.check(got == "zide." + name, "the reverse look-up finds zide.%s (%s)" % (name, got))
        self.r.shot("name-registered")

    # --- tokens ---

    def step_token_forms(self):
        self.log("step: token forms")
        self.show("tokens", "tokensContent")
        self.wait("!!document.getElementById('tokCreateSubmit')", "the token forms")
        mark = self.r.dt.mark()
        self.r.fill({"tokName": "", "tokSymbol": "brw", "tokSupply": "1,5", "tokDecimals": "2"})
        self.r.click("tokCreateSubmit")
        self.check(self.error_text("tokCreateError") == "Bitte alle Felder ausfuellen",
                   "a token without a name: \"Bitte alle Felder ausfuellen\" (%s)"
                   % self.error_text("tokCreateError"))
        self.r.fill({"tokOpAmount": "", "tokOpTo": ""})
        self.r.click("tokOp-transfer")
        self.check(self.error_text("tokOpError") == "Bitte alle Felder ausfuellen",
                   "a transfer without amount: \"Bitte alle Felder ausfuellen\"")
        # The ledger would refuse a 34-byte name and keep the fee: the form refuses it first.
        self.r.fill({"tokName": ATTACK, "tokSymbol": "xss", "tokSupply": "10", "tokDecimals": "2"})
        self.r.click("tokCreateSubmit")
        self.check(self.error_text("tokCreateError") == "Name: 3 bis 32 Zeichen (Bytes)",
                   "a token name over 32 bytes: %s" % self.error_text("tokCreateError"))
        time.sleep(0.3)
        self.check(not self.r.posted(mark, "/api/token/"), "the refused forms sent nothing")
        self.r.shot("token-missing-fields")
        # 1.5 at 2 decimals goes out as 150 raw units. The request is answered here: the node
        # would take a token whose fee the wallet cannot pay yet into its pool.
        self.r.fill({"tokName": "Browser", "tokSymbol": "brw", "tokSupply": "1,5", "tokDecimals": "2",
                     "tokMaxSupply": ""})

        def create():
            self.r.click("tokCreateSubmit")
            self.answer_tx_password()
        req = self.intercepted("*/api/token/create", create)
        body = json.loads(req.get("postData") or "null")
        self.check(req["method"] == "POST" and body["total_supply"] == 150 and body["decimals"] == 2 and
                   body["symbol"] == "BRW" and body["name"] == "Browser" and body["max_supply"] == 0,
                   "1,5 at 2 decimals is posted as total_supply 150, the symbol upper-cased (%s)"
                   % dict(body, password="…"))
        self.wait("document.getElementById('tokCreateError').textContent==='im Test abgefangen'",
                  "the refusal shown in the form", 10)
        self.r.shot("token-create-150")

    def step_token_transfer_150(self, token_id):
        self.show("tokens", "tokensContent")
        self.wait("Array.prototype.some.call(document.querySelectorAll('#tokOpToken option'),"
                  "function(o){return o.value===%s;})" % json.dumps(token_id), "the token in the form", 15)
        to = self.node_wallets(2)[0]["address"]
        self.js("document.getElementById('tokOpToken').value=%s" % json.dumps(token_id))
        self.r.fill({"tokOpTo": to, "tokOpAmount": "1,5"})

        def transfer():
            self.r.click("tokOp-transfer")
            self.answer_tx_password()
        req = self.intercepted("*/api/token/transfer", transfer)
        body = json.loads(req.get("postData") or "null")
        self.check(body["amount"] == 150 and body["token_id"] == token_id and body["to"] == to,
                   "a transfer of 1,5 of a 2-decimal token is posted as 150 (%s)" % dict(body, password="…"))
        self.r.shot("token-transfer-150")

    # --- peer texts ---

    def step_bond_request_attack(self):
        self.log("step: a bond request from host 2 whose message is markup")
        self.show("bonding", "bondingContent")
        self.wait(PAGE_DATA["bonding"][0], "the bonding page")
        before = self.js("notifications.length")
        self.record_toasts()
        node2 = self.node_wallets(2)[0]["node_name"]
        status, d = self.r.remote(2, "/api/bond/request", {"node_name": node2, "message": ATTACK})
        self.check(status == 200, "host 2 sends a bond request (%s %s)" % (status, d))
        self.wait("(function(){loadBondingPage();return Array.prototype.some.call("
                  "document.querySelectorAll('#bondRequests .bond-request-message'),"
                  "function(e){return e.textContent===%s;});})()" % json.dumps(ATTACK),
                  "the request on host 1's bonding page", 60, every=2)
        self.check(True, "host 1's bonding page lists host 2's request with its message literally")
        want = "Bond-Request von %s: %s" % (node2, ATTACK)
        self.toast_seen(want, 30)
        self.check(True, "the new request toasts literally (%s)" % want)
        self.wait("(function(){loadNotifications();return notifications.some(function(n){"
                  "return n.title==='Bond-Request'&&n.source===%s;});})()" % json.dumps(node2),
                  "host 2's Bond-Request notification on host 1", 40, every=2)
        self.js("document.getElementById('notifBell').click()")
        shown = self.js("Array.prototype.some.call(document.querySelectorAll('#notifList .notif-title'),"
                        "function(e){return e.textContent==='Bond-Request';})")
        self.check(shown and self.js("notifications.length") > before,
                   "the bell lists host 2's Bond-Request notification")
        self.check(self.js("document.querySelectorAll('#page-bonding img,#toastContainer img,#notifList img').length") == 0,
                   "no element was made from the message")
        self.xss_clean("bond request")
        self.r.shot("attack-bond-request")
        self.js("document.getElementById('notifBell').click()")
        # The request goes into the bond form with its amount rounded up (on a page rendered once
        # more, so that no reload still under way empties the form afterwards).
        self.show("bonding", "bondingContent")
        self.wait("Array.prototype.some.call(document.querySelectorAll('#bondRequests .bond-request-message'),"
                  "function(e){return e.textContent===%s;})" % json.dumps(ATTACK), "the request listed", 15)
        self.js("Array.prototype.filter.call(document.querySelectorAll('#bondRequests .bond-request'),"
                "function(r){return r.querySelector('.bond-request-message');})[0]"
                ".querySelector('button').click()")
        got = self.js("[document.getElementById('bondCandidate').value,document.getElementById('bondAmount').value]")
        need = [r for r in (self.r.remote(1, "/api/bond/requests")[1] or {}).get("requests") or []
                if r.get("message") == ATTACK]
        self.check(need and got == [need[0]["candidate_address"], str(int(-(-need[0]["amount_needed_zivi"] // ZIVI)))],
                   "taking the request fills the bond form, the amount rounded up (%s)" % got)

    def step_token_attack(self, creator):
        self.log("step: a token from host 2 whose name is markup")
        status, d = self.r.remote(2, "/api/token/create", {
            "node": creator["node_name"], "name": TOKEN_ATTACK, "symbol": "xss", "decimals": 2,
            "total_supply": 100000, "max_supply": 0, "mintable": False, "burnable": True,
            "password": WALLET_PASSWORD})
        self.check(status == 200, "host 2 creates a token named with markup (%s %s)" % (status, d))
        self.show("tokens")
        row = self.wait("(function(){loadTokenPage();var r=Array.prototype.filter.call("
                        "document.querySelectorAll('#tokenList .token-row'),function(r){"
                        "return r.querySelector('.token-name').textContent===%s;})[0];"
                        "return r?r.getAttribute('data-token'):null;})()" % json.dumps(TOKEN_ATTACK),
                        "the token in host 1's token list", 240, every=3)
        self.check(True, "host 1's token list shows the token's name literally")
        self.check(self.js("document.querySelectorAll('#page-tokens img').length") == 0,
                   "no element was made from the token name")
        self.xss_clean("token name")
        self.r.shot("attack-token")
        return row

    def step_equivocation(self):
        """One evidence item (answered by the test, a healthy network has none): submitting it
        needs the password and posts the evidence's fields under the route's names."""
        self.log("step: equivocation evidence")
        item = {"validator_name": "boese", "validator_address": "zide" + "ab" * 20, "block_index": 7,
                "attempt": 0, "prev_hash": "11" * 32, "block_hash_a": "aa" * 32, "signature_a": "5a",
                "public_key_a": "6a", "block_hash_b": "bb" * 32, "signature_b": "5b", "public_key_b": "6b",
                "already_slashed": False}
        self.intercepted("*/api/equivocation/evidence*",
                         lambda: self.show("bonding", "bondingContent"), status=200,
                         answer={"evidence": [item], "total_evidence": 1})
        self.wait("!!document.querySelector('#equivocationEvidence .evidence-row button')", "the evidence row", 15)
        node = self.js("document.getElementById('evNode0').value")
        mark = self.r.dt.mark()
        self.js("document.querySelector('#equivocationEvidence .evidence-row button').click()")
        self.check(self.error_text("evErr0") == "Bitte Passwort eingeben.",
                   "submitting evidence without a password: \"Bitte Passwort eingeben.\"")
        time.sleep(0.3)
        self.check(not self.r.posted(mark, "/api/equivocation/submit"), "and sends nothing")
        self.r.fill({"evPw0": WALLET_PASSWORD})
        req = self.intercepted("*/api/equivocation/submit",
                               lambda: self.js("document.querySelector('#equivocationEvidence .evidence-row button').click()"))
        body = json.loads(req.get("postData") or "null")
        want = {"node_name": node, "offender_address": item["validator_address"],
                "offender_name": item["validator_name"], "password": WALLET_PASSWORD, "attempt": 0}
        for k in ("block_index", "prev_hash", "block_hash_a", "signature_a", "public_key_a",
                  "block_hash_b", "signature_b", "public_key_b"):
            want[k] = item[k]
        self.check(body == want, "the submission carries the evidence under the route's names (%s)"
                   % sorted(body))
        self.r.shot("equivocation-submit")

    # --- destructive actions ---

    def step_wipes(self):
        self.log("step: wipe confirmations")
        self.show("dashboard")
        mark = self.r.dt.mark()
        for kind, word, typed in [("chain", "WIPE_CHAIN_ONLY", "WIPE_CHAIN_ONLX"),
                                  ("backups", "WIPE_CHAIN_AND_BACKUPS", "wipe_CHAIN_AND_BACKUPS"),
                                  ("instance", "WIPE_ENTIRE_INSTANCE", "WIPE_ENTIRE_INSTANC")]:
            self.js("document.querySelector('#page-dashboard [data-wipe=%s]').click()" % kind)
            self.check(self.r.visible("wipeModal") and self.r.text("#wipeWord") == word,
                       "the %s wipe asks for %s" % (kind, word))
            self.r.fill({"wipeConfirm": typed})
            self.r.click("wipeSubmit")
            want = "Bestaetigung stimmt nicht. Bitte exakt %s eingeben." % word
            self.check(self.error_text("wipeError") == want,
                       "%r one character off: \"%s\"" % (typed, self.error_text("wipeError")))
            if kind == "chain":
                self.r.shot("wipe-refused")
            self.js("closeModal('wipeModal')")
        time.sleep(0.5)
        sent = [u for u in self.r.requests(mark, "/api/sync/wipe")]
        self.check(not sent, "no wipe request was sent (%s)" % sent)

    def step_import_refused(self):
        self.log("step: import with three nodes")
        self.show("nodes")
        self.wait("!!document.getElementById('importNodesBtn')", "the import button")
        self.page.call("Page.setInterceptFileChooserDialog", {"enabled": True})
        try:
            # The interception sees a dialog the page opens (the control case) ...
            mark = self.r.dt.mark()
            self.click_gesture("document.getElementById('importNodesFile').click()")
            self.page.wait_event("Page.fileChooserOpened", mark, 10)
            # ... and the import button opens none with three nodes.
            mark = self.r.dt.mark()
            self.record_toasts()
            self.click_gesture("document.getElementById('importNodesBtn').click()")
            self.toast_seen("Maximal 3 Nodes — Import nicht moeglich", 10)
            time.sleep(0.5)
            opened = self.r.dt.events_of("Page.fileChooserOpened", mark)
            self.check(not opened and not self.r.requests(mark, "/api/nodes/import-backup"),
                       "with three nodes the import refuses before any file dialog")
        finally:
            self.page.call("Page.setInterceptFileChooserDialog", {"enabled": False})
        self.r.shot("import-refused")

    def step_remove_guard(self):
        self.log("step: removal of a node holding coins")
        self.show("nodes")
        rich = self.js("(function(){var n=sortedNodes().filter(function(n){return Number(n.balance_zide)>0;});"
                       "return n.length?n[0].name:null;})()")
        self.check(rich is not None, "a node of host 1 holds coins")
        self.js("window.__confirms=[];window.confirm=function(m){window.__confirms.push(m);return false;}")
        mark = self.r.dt.mark()
        self.js("Array.prototype.filter.call(document.querySelectorAll('#nodeCards .node-card[data-node=%s] button'),"
                "function(b){return b.textContent==='Entfernen';})[0].click()" % json.dumps(rich))
        asked = self.js("window.__confirms")
        frames = [json.loads(e["params"]["response"]["payloadData"])
                  for e in self.r.dt.events_of("Network.webSocketFrameSent", mark)]
        self.check(len(asked) == 1 and asked[0].startswith("Guthaben vorhanden! " + rich) and
                   not [f for f in frames if f.get("action") == "remove_node"],
                   "a node holding coins is not removed: \"Guthaben vorhanden!\" (%s)" % asked)

    def step_key_export(self):
        self.log("step: private-key export")
        down = os.path.join(self.r.args.work, "downloads")
        os.makedirs(down, exist_ok=True)
        self.r.dt.call("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": down})
        self.show("nodes")
        n = self.js("(function(){var n=sortedNodes()[0];return {name:n.name,address:n.address};})()")
        self.js("window.__confirms=[];window.confirm=function(m){window.__confirms.push(m);return true;}")
        mark = self.r.dt.mark()
        self.record_toasts()
        self.js("Array.prototype.filter.call(document.querySelectorAll('#nodeCards .node-card[data-node=%s] button'),"
                "function(b){return b.textContent==='Private Key exportieren';})[0].click()" % json.dumps(n["name"]))
        # A warning first, then the password in a password field, asked whatever the wallets'
        # transaction setting.
        self.check(len(self.js("window.__confirms")) == 1 and "Nie weitergeben" in self.js("window.__confirms[0]"),
                   "the export warns first")
        self.wait("!document.getElementById('txPasswordModal').classList.contains('hidden')&&"
                  "document.getElementById('txPasswordInput').type==='password'", "the password overlay", 10)
        self.r.fill({"txPasswordInput": WALLET_PASSWORD})
        self.r.click("txPasswordSubmit")
        self.toast_seen("Private Key exportiert — sicher aufbewahren!", 15)
        self.check(True, "the export toasts \"Private Key exportiert — sicher aufbewahren!\"")
        bodies = [json.loads(b) for b in self.r.posted(mark, "/api/wallet/export")]
        self.check(len(bodies) == 1 and bodies[0] == {"name": n["name"], "password": WALLET_PASSWORD},
                   "the export posts name and password")
        want = "zovuduv-wallet-%s-%s.json" % (n["name"], n["address"][:12])
        path = os.path.join(down, want)
        deadline = time.monotonic() + 15
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.2)
        files = os.listdir(down)
        self.check(os.path.exists(path), "the file is saved as %s (%s)" % (want, files))
        try:
            doc = json.load(open(path))
        finally:
            # The key of a test wallet is still a key: it does not stay among the artefacts.
            for f in files:
                os.remove(os.path.join(down, f))
        self.check(sorted(doc) == sorted(EXPORT_KEYS) and doc["address"] == n["address"] and
                   doc["node_name"] == n["name"] and doc["private_key"] and doc["exported_at"].endswith("Z"),
                   "the file holds the keys %s for the node's address" % EXPORT_KEYS)
        self.r.dt.call("Browser.setDownloadBehavior", {"behavior": "default"})

    # --- governance, credit, identities ---

    def step_governance(self):
        self.log("step: governance form")
        self.show("governance", "governanceContent")
        self.wait(PAGE_DATA["governance"][0], "the governance page")
        mark = self.r.dt.mark()
        cases = [({"govTitle": "", "govDescription": "x"}, "text", "Titel erforderlich"),
                 ({"govTitle": "T", "govDescription": ""}, "text", "Beschreibung erforderlich"),
                 ({"govTitle": "T", "govDescription": "D", "govParamKey": "", "govParamValue": "1"},
                  "parameter", "Parameter-Key und Wert erforderlich")]
        for values, kind, want in cases:
            self.js("document.getElementById('govType').value=%s" % json.dumps(kind))
            self.r.fill(values)
            self.r.click("govSubmit")
            self.check(self.error_text("govError") == want, "proposal form: \"%s\"" % want)
        time.sleep(0.3)
        self.check(not self.r.posted(mark, "/api/governance/create"), "the refused proposals sent nothing")
        self.r.shot("governance-refused")

    def step_credit_and_identities(self):
        self.log("step: credit look-up and the identity pages")
        self.show("credit")
        self.wait(PAGE_DATA["credit"][0], "the credit page")
        address = self.js("sortedNodes()[0].address")
        self.r.fill({"creditQuery": address})
        self.r.click("creditQueryBtn")
        self.wait("document.querySelectorAll('#creditLookupResult .credit-factor').length>=5",
                  "the factor bars", 10)
        self.check(True, "the credit look-up of a node address shows its factor bars")
        self.r.shot("credit-lookup")
        self.show("zideid-login")
        mark = self.r.dt.mark()
        self.r.fill({"didLoginName": "irgendwer", "didLoginPassword": ""})
        self.r.click("didLoginRun")
        self.check(self.error_text("didLoginError") == "ZideID und Passwort erforderlich.",
                   "the login demonstration without a password: \"ZideID und Passwort erforderlich.\"")
        time.sleep(0.3)
        self.check(not self.r.posted(mark, "/api/did/"), "and asks for no challenge")
        self.r.shot("zideid-login-refused")
        self.show("zideid-recovery")
        self.r.click("recNewNonce")
        nonce = self.js("document.getElementById('recNonce').value")
        self.check(len(nonce) == 64 and all(c in "0123456789abcdef" for c in nonce),
                   "the nonce generator gives 64 hex digits (%s)" % nonce)
        mark = self.r.dt.mark()
        self.r.fill({"recName": "irgendwer", "recNewKey": "ab", "recAddress": address,
                     "recPassword": "x", "recAttestations": "{\"kein\":\"array\"}"})
        self.r.click("recSubmit")
        self.check(self.error_text("recError") == "Attestations muessen ein JSON-Array sein",
                   "a recovery with an object for attestations: \"Attestations muessen ein JSON-Array sein\"")
        time.sleep(0.3)
        self.check(not self.r.posted(mark, "/api/did/recovery"), "and sends nothing")
        self.r.shot("zideid-recovery-refused")

    # --- update flow ---

    def step_update_flow(self):
        self.log("step: update overlay and work overlay")
        mark = self.r.dt.mark()
        self.js("openUpdateOverlay()")
        self.wait("document.getElementById('updaterStatus').textContent!==''&&"
                  "document.getElementById('updateGovStatus').children.length>0", "the update overlay", 10)
        urls = list(self.r.requests(mark, "/api/update/"))
        self.check(any(u.endswith("/api/update/status") for u in urls) and
                   any(u.endswith("/api/update/updater-status") for u in urls) and
                   any(u.endswith("/api/update/discovery-status") for u in urls),
                   "the update overlay reads the governance, updater and discovery status (%s)" % urls)
        self.r.click("updateFetchPeer")
        self.check(self.error_text("updateError") == "Peer-URL eingeben", "fetching from a peer needs its URL")
        self.r.shot("update-overlay")
        self.js("closeUpdateOverlay()")
        for phase, label in [("downloading", "Update"), ("restarting", "Neustart"), ("waiting", "Warten")]:
            self.js("handleWSMessage({type:'update_progress',phase:%s,title:'Zovuduv 9.9.9',message:%s})"
                    % (json.dumps(phase), json.dumps(ATTACK)))
            got = self.js("[document.getElementById('updateWorkPhase').textContent,"
                          "document.getElementById('updateWorkTitle').textContent,"
                          "document.getElementById('updateWorkMessage').textContent]")
            self.check(self.r.visible("updateWorkOverlay") and got == [label, "Zovuduv 9.9.9", ATTACK],
                       "update phase %s shows \"%s\" with title and message as text (%s)" % (phase, label, got))
        self.r.shot("update-work")
        self.record_toasts()
        self.js("handleWSMessage({type:'update_progress',phase:'failed',title:'x',"
                "message:'Hash falsch\\nDetails'})")
        self.toast_seen("Hash falsch", 5)
        self.check(True, "a failed update toasts the first line of its message")
        self.js("hide(document.getElementById('updateWorkOverlay'));selfUpdateInProgress=false")
        self.xss_clean("update messages")

    # --- coins for the fees ---

    def sweep_until(self, collector_host, need_zivi, limit):
        """Sends what the other node wallets of all hosts hold to the first node wallet of
        `collector_host` until it holds `need_zivi`; returns that wallet."""
        collector = self.node_wallets(collector_host)[0]
        sent = {}  # address -> (balance when its sweep went out, when)
        deadline = time.monotonic() + limit
        last_log = 0
        while True:
            wallets = {h: self.node_wallets(h) for h in (1, 2, 3)}
            mine = [w for w in wallets[collector_host] if w["address"] == collector["address"]]
            if mine and mine[0]["balance_zivi"] >= need_zivi:
                return mine[0]
            if time.monotonic() > deadline:
                raise self.Failure("the wallets do not gather %d ZIVI on host %d within %d s (%s)"
                                   % (need_zivi, collector_host, limit, mine))
            if time.monotonic() - last_log > 30:
                last_log = time.monotonic()
                self.log("collecting on host %d: %s of %d ZIVI" % (
                    collector_host, mine[0]["balance_zivi"] if mine else "?", need_zivi))
            for h, ws in wallets.items():
                for w in ws:
                    if w["address"] == collector["address"]:
                        continue
                    bal = w["balance_zivi"]
                    # One transfer per wallet at a time: the next waits until the last is in a block.
                    was = sent.get(w["address"])
                    if was and bal >= was[0] and time.monotonic() - was[1] < 120:
                        continue
                    sent.pop(w["address"], None)
                    if bal < SWEEP_MIN_ZIVI:
                        continue
                    status, _ = self.r.remote(h, "/api/wallet/send", {
                        "from_type": "node", "from_id": w["node_name"], "to": collector["address"],
                        "amount": bal / ZIVI, "amount_is_gross": True, "password": WALLET_PASSWORD})
                    if status == 200:
                        sent[w["address"]] = (bal, time.monotonic())
            time.sleep(5)

    def step_paid(self):
        collector = self.sweep_until(2, TOKEN_FEE_ZIVI, 300)
        self.check(True, "host 2's wallet %s collected the token fee" % collector["node_name"])
        token_id = self.step_token_attack(collector)
        self.step_token_transfer_150(token_id)
        owner = self.sweep_until(1, LONG_NAME_FEE_ZIVI, 300)
        self.check(True, "host 1's wallet %s collected the name fee" % owner["node_name"])
        self.step_name_registration(owner)

    def run(self):
        self.step_all_pages()
        self.step_panels()
        self.step_names()
        self.step_token_forms()
        self.step_bond_request_attack()
        self.step_equivocation()
        self.step_wipes()
        self.step_import_refused()
        self.step_remove_guard()
        self.step_key_export()
        self.step_governance()
        self.step_credit_and_identities()
        self.step_update_flow()
        self.step_paid()
