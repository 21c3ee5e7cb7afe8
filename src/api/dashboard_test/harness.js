// Loads dashboard scripts into a fresh context, as the page does, with a stub window, a small
// fake document, a fake fetch and fake timers the test advances by hand.
"use strict";

const fs = require("fs");
const path = require("path");
const vm = require("vm");

const DASHBOARD = path.join(__dirname, "..", "dashboard");

class FakeTimers {
  constructor(start = 1_000_000) {
    this.now = start;
    this.seq = 0;
    this.timers = new Map();
  }
  add(fn, ms, repeat) {
    const id = ++this.seq;
    this.timers.set(id, { fn, at: this.now + Math.max(0, ms || 0), every: repeat ? ms : 0 });
    return id;
  }
  clear(id) {
    this.timers.delete(id);
  }
  // Runs every timer due up to now + ms in time order, letting promises settle after each.
  async advance(ms) {
    await settle();  // what is already under way finishes before time passes
    const end = this.now + ms;
    for (;;) {
      let next = null;
      for (const [id, t] of this.timers) {
        if (t.at <= end && (next === null || t.at < next[1].at)) next = [id, t];
      }
      if (next === null) break;
      const [id, t] = next;
      this.now = t.at;
      if (t.every > 0) t.at += t.every;
      else this.timers.delete(id);
      t.fn();
      await settle();
    }
    this.now = end;
    await settle();
  }
}

function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

class FakeElement {
  constructor(tag, id) {
    this.tagName = String(tag).toUpperCase();
    this.id = id || "";
    this.attributes = {};
    this.children = [];
    this.style = {};
    this.textContent = "";
    this.value = "";
    this.listeners = {};
    const classes = new Set();
    this.classList = {
      add: (...c) => c.forEach((x) => classes.add(x)),
      remove: (...c) => c.forEach((x) => classes.delete(x)),
      contains: (c) => classes.has(c),
      toggle: (c, on) => {
        const want = on === undefined ? !classes.has(c) : !!on;
        if (want) classes.add(c);
        else classes.delete(c);
        return want;
      },
    };
    Object.defineProperty(this, "className", {
      get: () => [...classes].join(" "),
      set: (v) => {
        classes.clear();
        String(v).split(/\s+/).filter(Boolean).forEach((x) => classes.add(x));
      },
    });
  }
  getAttribute(name) {
    return name in this.attributes ? this.attributes[name] : null;
  }
  setAttribute(name, value) {
    this.attributes[name] = String(value);
  }
  appendChild(child) {
    this.children.push(child);
    child.parentNode = this;
    return child;
  }
  removeChild(child) {
    this.children = this.children.filter((c) => c !== child);
    child.parentNode = null;
    return child;
  }
  addEventListener(type, fn) {
    (this.listeners[type] = this.listeners[type] || []).push(fn);
  }
  querySelector() {
    return null;
  }
  querySelectorAll() {
    return [];
  }
  focus() {}
}

// The page's navigation entries and sections, read from index.html.
function fakeDocument() {
  const html = fs.readFileSync(path.join(DASHBOARD, "index.html"), "utf8");
  const byId = new Map();
  const navItems = [];
  const pages = [];
  for (const m of html.matchAll(/<a class="nav-item[^"]*" data-page="([^"]+)">/g)) {
    const a = new FakeElement("a");
    a.className = "nav-item";
    a.setAttribute("data-page", m[1]);
    navItems.push(a);
  }
  for (const m of html.matchAll(/<section class="page[^"]*" id="([^"]+)"/g)) {
    const s = new FakeElement("section", m[1]);
    s.className = "page";
    byId.set(m[1], s);
    pages.push(s);
  }
  for (const m of html.matchAll(/<[a-z]+ id="([^"]+)"(?: class="([^"]*)")?/g)) {
    if (byId.has(m[1])) continue;
    const e = new FakeElement("div", m[1]);
    if (m[2]) e.className = m[2];
    byId.set(m[1], e);
  }
  for (const m of html.matchAll(/<[a-z]+ class="([^"]*)" id="([^"]+)"/g)) {
    if (byId.has(m[2])) byId.get(m[2]).className = m[1];
  }
  // Form fields name their type before their id.
  for (const m of html.matchAll(/<(input|select|textarea)\b[^>]*?\sid="([^"]+)"/g)) {
    if (!byId.has(m[2])) byId.set(m[2], new FakeElement(m[1], m[2]));
  }
  const body = new FakeElement("body");
  const doc = {
    readyState: "loading",
    title: "",
    cookie: "",
    body,
    head: new FakeElement("head"),
    listeners: {},
    getElementById: (id) => byId.get(id) || null,
    createElement: (tag) => new FakeElement(tag),
    querySelector: () => null,
    querySelectorAll: (sel) => {
      if (sel === ".nav-item") return navItems;
      if (sel === ".page") return pages;
      return [];
    },
    addEventListener(type, fn) {
      (this.listeners[type] = this.listeners[type] || []).push(fn);
    },
    execCommand: () => true,
  };
  return { doc, navItems, byId };
}

// A fetch answering by URL from `routes` (url -> body object, or a function of (url, opts)
// returning a body or a Promise of a Response-like object); records every call.
function fakeFetch(routes) {
  const calls = [];
  const fetch = (url, opts) => {
    calls.push({ url, opts: opts || {} });
    const route = Object.keys(routes).find((k) => url === k || url.startsWith(k + "?"));
    if (!route) return Promise.resolve(response(404, { error: "nicht gefunden" }));
    const r = routes[route];
    const v = typeof r === "function" ? r(url, opts || {}) : r;
    if (v && typeof v.then === "function") return v;
    return Promise.resolve(v && v.__response ? v : response(200, v));
  };
  return { fetch, calls };
}

function response(status, body) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  return {
    __response: true,
    ok: status >= 200 && status <= 299,
    status,
    text: () => Promise.resolve(text),
    json: () => Promise.resolve(JSON.parse(text)),
    clone() {
      return this;
    },
  };
}

// Runs `scripts` of the dashboard folder in order in one fresh global scope.
function load(scripts, { fetch, timers, document } = {}) {
  const t = timers || new FakeTimers();
  const logs = { warn: [], error: [] };
  const sandbox = {
    fetch: fetch || (() => Promise.reject(new TypeError("Network request failed"))),
    setTimeout: (fn, ms) => t.add(fn, ms, false),
    clearTimeout: (id) => t.clear(id),
    setInterval: (fn, ms) => t.add(fn, ms, true),
    clearInterval: (id) => t.clear(id),
    Date: class extends Date {
      constructor(...a) {
        super(...(a.length ? a : [t.now]));
      }
      static now() {
        return t.now;
      }
    },
    console: {
      log() {},
      info() {},
      warn: (...a) => logs.warn.push(a.join(" ")),
      error: (...a) => logs.error.push(a.join(" ")),
    },
    navigator: {},
    location: { protocol: "http:", host: "127.0.0.1:8080", search: "", pathname: "/", href: "/" },
    URLSearchParams,
    encodeURIComponent,
    decodeURIComponent,
    document: document || fakeDocument().doc,
  };
  sandbox.window = sandbox;
  vm.createContext(sandbox);
  for (const name of scripts) {
    const code = fs.readFileSync(path.join(DASHBOARD, name), "utf8");
    vm.runInContext(code, sandbox, { filename: name });
  }
  return { g: sandbox, timers: t, logs };
}

// The page's script order, as index.html loads them.
const ALL_SCRIPTS = ["payment-uri.js", "polling-bus.js", "app.js", "app-pools.js",
  "app-actions.js", "app-features.js", "app-node-overlays.js", "app-credit.js", "app-init.js"];

module.exports = { load, fakeFetch, fakeDocument, response, settle, FakeTimers, ALL_SCRIPTS };
