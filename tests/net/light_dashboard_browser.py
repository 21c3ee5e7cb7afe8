#!/usr/bin/python3
"""The dashboard of a light process in headless Chromium.

Runs on the light host that light_dashboard_browser.sh made: starts a real full node on the
other host (through `ip netns exec`), then the real program with --remote-node against it, then
a browser with a fresh profile, sets the dashboard up as an operator would and checks what the
light page keeps: the six wallet-side entries of the sidebar, nothing else reachable, "Light
Wallet" and the remote base without its scheme, no chain sync banner. Screenshots, the browser
log and both program outputs go to --out. Exit status: 0 passed, 1 failed.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

# The harness is imported from the source tree, which the test leaves as it found it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dashboard_browser as harness  # noqa: E402  (the DevTools connection and the page helpers)

from dashboard_browser import BASE, PAGES, SESSION_PASSWORD, Failure, log  # noqa: E402

LIGHT_PAGES = ["wallet", "credit", "zideid-login", "zideid-recovery", "info", "help"]
LIGHT_LABELS = ["Wallet", "Credit Score", "ZideID Login", "Recovery", "Info", "Hilfe"]

# The pages of the sidebar that show, as [data-page, label] in order.
VISIBLE_NAV = ("Array.prototype.filter.call(document.querySelectorAll('#nav .nav-item'),"
               "function(a){return a.getClientRects().length>0;}).map(function(a){"
               "return [a.getAttribute('data-page'),a.firstChild.textContent.trim()];})")
IN_LIGHT_MODE = "typeof lightMode!=='undefined'&&lightMode"


def stop(proc, limit=30):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status == 200
    except Exception:
        return False


class LightRun(harness.Run):
    def __init__(self, args):
        super().__init__(args)
        self.full = None
        self.full_base = "http://%s:8080" % args.full_ip
        self.env = dict(os.environ, ZOVUDUV_NETWORK_MODE="controlled",
                        ZOVUDUV_SEED_HOSTS=args.full_ip)

    def wait_answer(self, proc, url, what, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise Failure("%s ended with %s" % (what, proc.returncode))
            if answers(url):
                return
            time.sleep(0.05)
        raise Failure("%s does not answer %s within %d s" % (what, url, limit))

    def start_processes(self):
        full_data = os.path.join(self.args.work, "full")
        os.makedirs(full_data)
        os.makedirs(self.data)
        # `ip netns exec` execs the program, so the process is the program itself.
        self.full = subprocess.Popen(
            ["ip", "netns", "exec", self.args.full_ns, self.args.bin, "-data", full_data,
             "-no-browser"], cwd=full_data, env=self.env,
            stdout=open(os.path.join(self.out, "full.out"), "ab"), stderr=subprocess.STDOUT)
        self.wait_answer(self.full, self.full_base + "/api/version", "the full node", 90)
        # Given as an operator types it; the page must show neither scheme nor slash.
        self.node = subprocess.Popen(
            [self.args.bin, "--remote-node", self.full_base + "/", "-data", self.data,
             "-no-browser"], cwd=self.data, env=self.env,
            stdout=open(os.path.join(self.out, "zovuduv.out"), "ab"), stderr=subprocess.STDOUT)
        self.wait_answer(self.node, BASE + "/api/version", "the light process", 60)
        status = json.loads(self.http("GET", "/api/system/status")[1])
        self.check(status.get("light_mode") is True and
                   status.get("remote_node") == self.full_base,
                   "the process runs in light mode against %s (%s)"
                   % (self.full_base, status.get("remote_node")))

    def stop_processes(self):
        stop(self.node)
        stop(self.full)
        self.node = self.full = None

    def step_setup(self):
        log("step: set-up of the light dashboard")
        self.page.navigate(BASE + "/")
        path = self.page.eval("location.pathname")
        self.check(path == "/login", "GET / leads to /login on a fresh folder (got %s)" % path)
        mark = self.dt.mark()
        self.page.eval(
            "(function(){var f=document.getElementById('mainForm');"
            "f.elements['dashboard_name'].value='Leicht';f.elements['password'].value=%s;"
            "f.elements['password_confirm'].value=%s;f.querySelector('button').click();})()"
            % (json.dumps(SESSION_PASSWORD), json.dumps(SESSION_PASSWORD)))
        self.page.wait_event("Page.loadEventFired", mark, 30)
        self.page.wait_for(IN_LIGHT_MODE, "the page enters light mode", 20)
        self.check(self.page.eval("location.pathname") == "/", "set-up leads to the dashboard")

    def step_light_page(self):
        log("step: what the light page keeps")
        self.page.wait_for("document.getElementById('connStatus').textContent==='Verbunden'",
                           "the connection indicator shows Verbunden", 15)
        nav = self.page.eval(VISIBLE_NAV)
        self.check([n[0] for n in nav] == LIGHT_PAGES and [n[1] for n in nav] == LIGHT_LABELS,
                   "the sidebar shows exactly the six wallet-side entries (%s)" % nav)
        self.check(self.page.eval("document.getElementById('page-wallet')"
                                  ".classList.contains('active')"),
                   "the page opens on the wallet instead of the hidden dashboard")
        self.check(self.visible("lightLabel") and self.text("#lightLabel") == "Light Wallet",
                   "\"Light Wallet\" shows (%s)" % self.text("#lightLabel"))
        remote = self.full_base[len("http://"):]
        self.check(self.visible("remoteBase") and self.text("#remoteBase") == remote,
                   "the remote base shows as %s (%s)" % (remote, self.text("#remoteBase")))
        sidebar = self.page.eval("document.getElementById('sidebar').innerText")
        self.check("http://" not in sidebar and "https://" not in sidebar,
                   "the sidebar shows no scheme (%r)" % sidebar)
        self.page.wait_for("!document.getElementById('startupOverlay').getClientRects().length",
                           "the start-up overlay closes", 10)
        self.check(not self.page.eval("window.__trace.firstInstall"),
                   "the start-up overlay closes and never offers the first installation")
        # The set-up's splash covers the page for a few seconds; the shot shows what is under it.
        self.page.wait_for("document.getElementById('splash').classList.contains('hidden')",
                           "the splash ends", 15)
        # The banner's check has run a few times (every 1.3 s) while the splash was up.
        self.check(not self.visible("syncBanner"),
                   "no chain sync banner: the light process holds no chain (%r)"
                   % self.text("#syncBanner"))
        self.shot("light-wallet")

    def step_pages(self):
        log("step: every page, the hidden ones leading to the wallet")
        for name in PAGES:
            self.page.eval("showPage(%s)" % json.dumps(name))
            want = name if name in LIGHT_PAGES else "wallet"
            active = self.page.eval(
                "Array.prototype.map.call(document.querySelectorAll('.page.active'),"
                "function(p){return p.getAttribute('data-page');})")
            self.check(active == [want], "showPage(%s) shows %s (%s)" % (name, want, active))
            if name in LIGHT_PAGES:
                time.sleep(0.4)
                self.shot("light-page-" + name)
        # A reload keeps light mode: the page learns it from the server, not from the set-up.
        self.page.navigate(BASE + "/")
        self.page.wait_for(IN_LIGHT_MODE, "light mode after a reload", 15)
        nav = self.page.eval(VISIBLE_NAV)
        self.check([n[0] for n in nav] == LIGHT_PAGES,
                   "after a reload the sidebar still has the six (%s)" % nav)
        self.check(self.text("#remoteBase") == self.full_base[len("http://"):],
                   "after a reload the remote base still shows")

    def run(self):
        self.start_processes()
        self.start_browser()
        self.step_setup()
        self.step_light_page()
        self.step_pages()
        self.report_browser_log()
        problems = self.browser_problems(0)
        self.check(not problems, "no exception and no console error (%s)" % problems)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--full-ns", required=True)
    ap.add_argument("--full-ip", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    r = LightRun(args)
    return harness.drive(r, args, ("zovuduv.out", "full.out"), r.stop_processes)


if __name__ == "__main__":
    sys.exit(main())
