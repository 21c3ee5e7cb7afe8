"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("fs");
const path = require("path");
const vm = require("vm");

// The page's inline script, run against a fake XMLHttpRequest the test finishes by hand.
function layer() {
  const html = fs.readFileSync(path.join(__dirname, "..", "dashboard", "index.html"), "utf8");
  const code = html.match(/<script>([\s\S]*?)<\/script>/)[1];
  const sent = [];
  class FakeXHR {
    constructor() {
      this.headers = {};
      sent.push(this);
    }
    open(method, url, async) {
      Object.assign(this, { method, url, async });
    }
    setRequestHeader(k, v) {
      this.headers[k] = v;
    }
    send(body) {
      this.body = body;
    }
    abort() {
      this.aborted = true;
      if (this.onabort) this.onabort();
    }
    getAllResponseHeaders() {
      return this.rawHeaders || "";
    }
    finish(status, text, rawHeaders) {
      Object.assign(this, { status, statusText: "S" + status, response: text, rawHeaders });
      this.onload();
    }
  }
  const g = { XMLHttpRequest: FakeXHR, Blob, Promise, TypeError, Error };
  g.window = g;
  vm.createContext(g);
  vm.runInContext(code, g);
  return { fetch: g.fetch, sent };
}

test("fetch over XMLHttpRequest: request shape and answer object", async () => {
  const { fetch, sent } = layer();
  const p = fetch("/api/x", { method: "post", headers: { "Content-Type": "application/json" }, body: "{}" });
  const x = sent[0];
  assert.deepEqual([x.method, x.url, x.async, x.timeout, x.body], ["POST", "/api/x", true, 30000, "{}"]);
  assert.equal(x.headers["Content-Type"], "application/json");
  x.finish(201, '{"a":1}', "Content-Type: application/json\r\nX-Two: 1\r\nx-two: 2\r\n");
  const r = await p;
  assert.deepEqual([r.ok, r.status, r.statusText, r.url], [true, 201, "S201", "/api/x"]);
  assert.equal(r.headers.get("content-type"), "application/json");
  assert.equal(r.headers.get("X-TWO"), "1, 2");
  assert.equal(r.headers.get("missing"), null);
  const seen = [];
  r.headers.forEach((v, k) => seen.push(k));
  assert.deepEqual(seen, ["content-type", "x-two"]);
  assert.equal((await r.json()).a, 1);
  assert.equal(await r.text(), '{"a":1}', "the body can be read again");

  const q = fetch("/api/y", { timeout: 5000, headers: [["A", "b"]] });
  assert.equal(sent[1].method, "GET");
  assert.equal(sent[1].timeout, 5000);
  assert.equal(sent[1].headers.A, "b");
  sent[1].finish(404, "", "");
  assert.equal((await q).ok, false);
});

test("fetch over XMLHttpRequest: network error, time-out and abort reject", async () => {
  const { fetch, sent } = layer();
  const failed = fetch("/a");
  sent[0].onerror();
  await assert.rejects(failed, { message: "Network request failed" });
  const late = fetch("/b");
  sent[1].ontimeout();
  await assert.rejects(late, { message: "Network request timed out" });
  const listeners = [];
  const signal = { aborted: false, addEventListener: (t, f) => listeners.push(f), removeEventListener() {} };
  const stopped = fetch("/c", { signal });
  listeners[0]();
  assert.equal(sent[2].aborted, true);
  await assert.rejects(stopped, { name: "AbortError" });
});
