"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load, fakeFetch, fakeDocument, settle, ALL_SCRIPTS } = require("./harness");

const KEPT = ["wallet", "credit", "zideid-login", "zideid-recovery", "info", "help"];
const HIDDEN = ["dashboard", "nodes", "blockchain", "bonding", "governance", "tokens", "network",
  "metrics", "logs"];

function page(status, more = {}) {
  const dom = fakeDocument();
  const net = fakeFetch({
    "/api/system/status": status,
    "/api/startup/status": { ready: true, phase: "ready", node_count: 0, nodes_on_disk: 0 },
    "/api/nodes": { nodes: [] },
    ...more,
  });
  const env = load(ALL_SCRIPTS, { fetch: net.fetch, document: dom.doc });
  const shown = (id) => !dom.byId.get(id).classList.contains("hidden");
  const navShown = () =>
    dom.navItems.filter((a) => !a.classList.contains("hidden")).map((a) => a.getAttribute("data-page"));
  return { ...env, dom, net, shown, navShown };
}

test("a light status keeps only the wallet pages and names the remote node", async () => {
  const p = page({ light_mode: true, remote_node: "https://wallet.example.org:8443/" });
  assert.equal(p.dom.navItems.length, 15);
  await p.g.checkNodeState();
  await settle();
  assert.deepEqual(p.navShown(), KEPT);
  assert.equal(p.g.lightMode, true);
  assert.equal(p.dom.byId.get("lightLabel").textContent, "Light Wallet");
  assert.ok(p.shown("lightLabel"));
  assert.equal(p.dom.byId.get("remoteBase").textContent, "wallet.example.org:8443");
  assert.ok(p.shown("remoteBase"));
  // The start-up overlay closes and its polling ends: no first installation, no node checks.
  assert.equal(p.g.startupOverlayShown, false);
  assert.ok(!p.shown("firstInstall"));
  const asked = p.net.calls.length;
  await p.timers.advance(10000);
  assert.equal(p.net.calls.filter((c) => c.url === "/api/nodes").length, 0);
  // What follows is the wallet page's own refresh, the page light mode shows.
  const later = p.net.calls.slice(asked).map((c) => c.url);
  assert.deepEqual(later.filter((u) => !u.startsWith("/api/wallet/")), []);
  // A hidden page cannot be reached: the wallet shows instead.
  p.g.showPage("dashboard");
  assert.equal(p.g.currentPage, "wallet");
  assert.equal(p.g.PollingBus.getActivePage(), "wallet");
});

test("a full node's status changes nothing", async () => {
  const p = page({ light_mode: false, remote_node: "" });
  await p.g.checkNodeState();
  await settle();
  assert.equal(p.navShown().length, 15);
  for (const name of HIDDEN) assert.ok(p.navShown().includes(name), name);
  assert.equal(p.g.lightMode, false);
  assert.ok(!p.shown("lightLabel"));
  assert.ok(!p.shown("remoteBase"));
  assert.equal(p.g.startupOverlayShown, true);
});

test("the feed's first message can switch light mode on as well", () => {
  const p = page({});
  p.g.handleWSMessage({
    type: "initial_data",
    nodes: [],
    system: { light_mode: true, remote_node: "http://10.0.0.5:8080", max_nodes: 3 },
  });
  assert.deepEqual(p.navShown(), KEPT);
  assert.equal(p.dom.byId.get("remoteBase").textContent, "10.0.0.5:8080");
  assert.equal(p.g.startupOverlayShown, false);
});

test("a light process shows no chain sync banner, whatever its chain-less routes say", async () => {
  // What a process without a chain answers: no tip, so never synced.
  const notSynced = {
    "/api/network/sync-status": { any_syncing: true, chain_sync: { active: true } },
    "/api/sync/tip-progress": { tip_synced: false, sync_bootstrap_operational: false },
  };
  for (const light of [false, true]) {
    const remote = light ? "http://10.0.0.5:8080" : "";
    const p = page({ light_mode: light, remote_node: remote }, notSynced);
    await p.g.checkNodeState();
    await settle();
    p.g.checkChainSync();
    await settle();
    await settle();
    assert.equal(p.shown("syncBanner"), !light, light ? "light" : "full");
    assert.equal(p.g.syncBusy, !light);
  }
  // A banner already up when light mode arrives over the feed goes away, and stays away.
  const p = page({}, notSynced);
  p.g.checkChainSync();
  await settle();
  await settle();
  assert.ok(p.shown("syncBanner"));
  p.g.handleWSMessage({
    type: "initial_data",
    nodes: [],
    system: { light_mode: true, remote_node: "http://10.0.0.5:8080", max_nodes: 0 },
  });
  assert.ok(!p.shown("syncBanner"));
  const asked = p.net.calls.filter((c) => c.url === "/api/network/sync-status").length;
  p.g.checkChainSync();
  await p.timers.advance(5000);
  assert.ok(!p.shown("syncBanner"));
  assert.equal(p.net.calls.filter((c) => c.url === "/api/network/sync-status").length, asked);
});
