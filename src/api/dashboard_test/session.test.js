"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load, fakeFetch, fakeDocument, response, settle, ALL_SCRIPTS } = require("./harness");

const EXPIRED = { error: "Nicht authentifiziert", code: "auth_required" };

function page(routes) {
  const dom = fakeDocument();
  const net = fakeFetch(routes);
  const env = load(ALL_SCRIPTS, { fetch: net.fetch, document: dom.doc });
  const overlays = () => dom.doc.body.children.filter((c) => c.id === "sessionOverlay");
  const part = (id) => overlays()[0].children[0].children.find((c) => c.id === id);
  const toasts = () => dom.byId.get("toastContainer").children.map((t) => t.textContent);
  return { ...env, dom, net, overlays, part, toasts };
}

test("which 401 answers show the session overlay", async () => {
  const cases = [
    { url: "/api/wallet/list", answer: response(401, EXPIRED), overlay: true },
    { url: "/api/wallet/list", answer: response(401, "Unauthorized"), overlay: true },
    { url: "/api/auth/wallet-unlock", answer: response(401, { error: "Falsches Passwort" }), overlay: false },
    { url: "/api/auth/session-status", answer: response(401, EXPIRED), overlay: false },
    { url: "/login", answer: response(401, EXPIRED), overlay: false },
    { url: "/api/wallet/list", answer: response(403, EXPIRED), overlay: false },
  ];
  for (const c of cases) {
    const p = page({ [c.url]: () => c.answer });
    const r = await p.g.window.fetch(c.url);
    await settle();
    assert.equal(r.status, c.answer.status, "the caller still gets the answer");
    assert.equal(p.overlays().length, c.overlay ? 1 : 0, c.url + " " + JSON.stringify(c.answer.status));
  }
});

test("a second 401 adds none; logging in removes it once and says so", async () => {
  let password = "";
  const p = page({
    "/api/wallet/list": () => response(401, EXPIRED),
    "/login": (url, opts) => {
      password = JSON.parse(opts.body).password;
      return password === "richtig" ? { success: true } : response(401, { error: "Falsches Passwort" });
    },
  });
  await p.g.window.fetch("/api/wallet/list");
  await p.g.window.fetch("/api/wallet/list");
  await settle();
  assert.equal(p.overlays().length, 1);
  const login = p.part("sessionLogin");
  const input = p.part("sessionPassword");
  const error = p.part("sessionError");

  login.listeners.click[0]();
  assert.equal(error.textContent, "Passwort eingeben");
  assert.equal(p.net.calls.filter((c) => c.url === "/login").length, 0);

  input.value = "falsch";
  login.listeners.click[0]();
  await settle();
  assert.equal(error.textContent, "Falsches Passwort");
  assert.equal(p.overlays().length, 1);
  const call = p.net.calls.find((c) => c.url === "/login");
  assert.equal(call.opts.method, "POST");
  assert.equal(call.opts.headers["Content-Type"], "application/json");
  assert.equal(call.opts.timeout, 15000);

  input.value = "richtig";
  input.listeners.keydown[0]({ key: "Enter" });
  await settle();
  assert.equal(p.overlays().length, 0);
  assert.deepEqual(p.toasts(), ["Session erneuert"]);
  // The once-flag is cleared: the next expiry shows the overlay again.
  await p.g.window.fetch("/api/wallet/list");
  await settle();
  assert.equal(p.overlays().length, 1);
});

test("a request sent before the renewal that fails after it shows no overlay again", async () => {
  let release = null;
  const p = page({
    "/api/wallet/list": () => response(401, EXPIRED),
    "/api/update/status": () =>
      new Promise((resolve) => {
        release = () => resolve(response(401, EXPIRED));
      }),
    "/login": () => ({ success: true }),
  });
  await p.g.window.fetch("/api/wallet/list");
  await settle();
  assert.equal(p.overlays().length, 1);
  const late = p.g.window.fetch("/api/update/status");  // still with the old session
  p.part("sessionPassword").value = "richtig";
  p.part("sessionLogin").listeners.click[0]();
  await settle();
  assert.equal(p.overlays().length, 0);
  release();
  assert.equal((await late).status, 401, "the caller still gets its answer");
  await settle();
  assert.equal(p.overlays().length, 0);
  // A request of the new session that is refused shows it again.
  await p.g.window.fetch("/api/wallet/list");
  await settle();
  assert.equal(p.overlays().length, 1);
});

test("login failures in the overlay: unreadable answer, network, time-out", async () => {
  for (const c of [
    { login: () => response(200, "<html>"), text: "Antwort-Fehler" },
    { login: () => Promise.reject(new TypeError("Network request failed")), text: "Verbindungsfehler" },
    { login: () => Promise.reject(new TypeError("Network request timed out")), text: "Zeitueberschreitung" },
  ]) {
    const p = page({ "/api/x": () => response(401, EXPIRED), "/login": c.login });
    await p.g.window.fetch("/api/x");
    await settle();
    p.part("sessionPassword").value = "pw";
    p.part("sessionLogin").listeners.click[0]();
    await settle();
    assert.equal(p.part("sessionError").textContent, c.text);
  }
});

test("the JSON reader's errors", async () => {
  const p = page({
    "/ok": () => response(200, { a: 1 }),
    "/empty": () => response(200, ""),
    "/notjson": () => response(200, "<html>"),
    "/bad": () => response(502, "x".repeat(100)),
    "/badempty": () => response(500, ""),
    "/err": () => response(400, { error: "Ungueltiger Node-Name" }),
  });
  assert.equal((await p.g.fetchJSON("/ok")).a, 1);
  assert.equal(await p.g.fetchJSON("/empty"), null);
  const cases = [
    ["/notjson", "Ungueltige JSON-Antwort", 200],
    ["/bad", "x".repeat(80), 502],
    ["/badempty", "HTTP 500", 500],
    ["/err", "Ungueltiger Node-Name", 400],
  ];
  for (const [url, message, status] of cases) {
    await assert.rejects(p.g.fetchJSON(url), (e) => e.message === message && e.status === status, url);
  }
});
