"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load, fakeFetch, response, ALL_SCRIPTS } = require("./harness");

// Values made in the page's context, compared by their JSON form.
const plain = (v) => JSON.parse(JSON.stringify(v));

const page = (routes = {}) => {
  const net = fakeFetch(routes);
  return { ...load(ALL_SCRIPTS, { fetch: net.fetch }), net };
};

test("sync hub: the three pipes follow the tip-progress answer", () => {
  const { g } = page();
  const cases = [
    ["at the tip, history complete",
      { tip_synced: true, history_complete: true, sync_bootstrap_phase: 4, sync_bootstrap_operational: true,
        chain_visual: { local_tip: 7, phase_hint_de: "Schritt 4/4" } },
      [["fertig", 100, "Schritt 4/4"], ["synchron", 100, "Tip erreicht (#7)"], ["fertig", 100, "Historie vollstaendig"]]],
    ["downloading to the tip, fill running",
      { tip_synced: false, sync_bootstrap_phase: 2, sync_bootstrap_operational: false, tip_sync_phase: "blocks",
        tip_sync_detail: "Lade Bloecke", tip_sync_local: 25, tip_sync_target: 100, history_fill_active: true,
        history_fill_progress: 0.333, chain_visual: { http_sync_active: true } },
      [["laeuft", 50, ""], ["laeuft", 25, "Lade Bloecke"], ["laeuft", 33, "#0 → #0"]]],
    ["nothing known yet", {}, [["wartet", 0, ""], ["wartet", 0, "Hoehe 0 / 0"], ["inaktiv", 0, ""]]],
  ];
  for (const [what, tp, want] of cases) {
    const got = plain(g.syncHubPipes(tp).map((p) => [p.state, p.pct, p.text]));
    assert.deepEqual(got, want, what);
  }
  assert.deepEqual(plain(g.syncHubPipes({}).map((p) => p.name)), ["Startpipeline", "HTTP / Tip-Download", "History Fill"]);
});

test("sync hub: the chain bar splits missing history, stored blocks and what lies ahead", () => {
  const { g } = page();
  const s = g.chainBarSegments({ lowest_stored: 20, local_tip: 80, network_estimate: 100 });
  assert.deepEqual([s.history, s.stored, s.ahead], [20, 60, 20]);
  // A network estimate below the tip is no gap; a lowest block above the tip is clamped.
  const t = g.chainBarSegments({ lowest_stored: 90, local_tip: 50, network_estimate: 10 });
  assert.deepEqual([t.history, t.stored, t.ahead], [100, 0, 0]);
  const empty = g.chainBarSegments(undefined);
  assert.deepEqual([empty.history, empty.stored, empty.ahead], [0, 100, 0]);
});

test("balance series from the chain history: walked back from today's balance", () => {
  const { g } = page();
  const now = 10_000_000;
  const entries = [  // newest first as the node lists them, and one out of order
    { timestamp: 9000, direction: "out", amount_zide: 1.001, fee_zide: 0.001 },  // the fee counted in
    { timestamp: 8000, direction: "reward", amount_zide: 5 },
    { timestamp: 8030, direction: "in", amount_zide: 2 },  // 30 s after the reward
    { timestamp: 7000, direction: "reward", amount_zide: 5 },
  ];
  const s = g.rebuildBalanceSeries(entries, 10.999, now);
  // Before 7000: 0; after it 5; after 8000: 10 and after 8030: 12, both within 45 s, so one
  // sample at 8000 with the later balance; after 9000: 10.999; now the same.
  assert.deepEqual(plain(s.map((p) => [p.t, p.b])),
    [[7000000, 5], [8000000, 12], [9000000, 10.999], [now, 10.999]]);
  for (let i = 1; i < s.length; i++) assert.ok(s[i].t - s[i - 1].t >= 45000);
  // A transfer to oneself costs only its fee.
  const self = g.rebuildBalanceSeries([
    { timestamp: 9000, direction: "out", from: "a", to: "a", amount_zide: 3.001, fee_zide: 0.001 },
    { timestamp: 8000, direction: "reward", amount_zide: 1 }], 4, now);
  assert.deepEqual(plain(self.map((p) => p.b)), [4.001, 4, 4]);
  const many = [];
  for (let i = 0; i < 2500; i++) many.push({ timestamp: 1000 + i * 60, direction: "in", amount_zide: 1 });
  const capped = g.rebuildBalanceSeries(many, 2500, 1000 * 1000 + 2500 * 60000);
  assert.equal(capped.length, 2000);
  assert.equal(capped[capped.length - 1].b, 2500);
});

test("an address without samples is rebuilt from its history once, in pages of 500", async () => {
  const addr = "zide" + "cd".repeat(20);
  const asked = [];
  const { g, timers } = page({
    "/api/wallet/history": (url) => {
      asked.push(url);
      const offset = Number(new URL(url, "http://x").searchParams.get("offset"));
      return { transactions: [{ timestamp: 100 + offset, direction: "in", amount_zide: 1 }], has_more: offset < 1000 };
    },
  });
  const store = {};
  g.localStorage = { getItem: (k) => (k in store ? store[k] : null), setItem: (k, v) => { store[k] = v; } };
  g.window.localStorage = g.localStorage;
  await Promise.all([g.rebuildSeriesFromHistory(addr, 3), g.rebuildSeriesFromHistory(addr, 3)]);
  await timers.advance(0);
  assert.deepEqual(asked.map((u) => new URL(u, "http://x").searchParams.get("offset")), ["0", "500", "1000"]);
  assert.ok(asked.every((u) => u.includes("limit=500")));
  const series = JSON.parse(store.zovuduv_dashboard_balance_series_v1)[addr];
  assert.equal(series[series.length - 1].b, 3);
  assert.equal(series[0].b, 1);
});

test("chain history filters: rewards only, no zero amounts, outgoing only", () => {
  const { g } = page();
  const list = [
    { tx_hash: "r", direction: "reward", amount: 5 },
    { tx_hash: "l", direction: "in", is_leader_reward: true, amount: 1 },
    { tx_hash: "z", direction: "in", amount: 0 },
    { tx_hash: "o", direction: "out", amount: 2 },
    { tx_hash: "oz", direction: "out", amount: 0 },
  ];
  const hashes = (f) => plain(g.filterHistory(list, f).map((e) => e.tx_hash));
  assert.deepEqual(hashes({}), ["r", "l", "z", "o", "oz"]);
  assert.deepEqual(hashes({ rewardsOnly: true }), ["r", "l"]);
  assert.deepEqual(hashes({ hideZero: true }), ["r", "l", "o"]);
  assert.deepEqual(hashes({ outOnly: true, hideZero: true }), ["o"]);
  assert.deepEqual(hashes({ outOnly: true, rewardsOnly: true }), []);
});

test("names: tier by length of the name as the registry keeps it; dead-man days at 30 s a block", () => {
  const { g } = page();
  for (const [name, tier] of [["abc", "Premium (1-3 Zeichen)"], ["zide.ABC.zide", "Premium (1-3 Zeichen)"],
    ["abcd", "Standard (4-7 Zeichen)"], ["abcdefg", "Standard (4-7 Zeichen)"], ["abcdefgh", "Lang (8+ Zeichen)"]]) {
    assert.equal(g.nameTier(name), tier, name);
  }
  assert.equal(g.blocksToDays(2880), "1");
  assert.equal(g.blocksToDays(1051200), "365");
  assert.equal(g.deadmanText({ enabled: false }), "Nicht aktiv");
  assert.equal(g.deadmanText({ enabled: true, beneficiary: "bob.zide", blocks_to_deadline: 4320, in_warning_window: true }),
    "Aktiv → bob.zide · Frist in 1,5 Tagen · Warnfenster!");
});

test("premium switch: a switched state holds 15 s against status updates", async () => {
  const { g, timers } = page({ "/api/registry/set-candidate": { success: true, message: "ok" } });
  const n = { name: "a", bootstrap_candidate: false };
  g.premiumHold.a = { value: true, until: g.Date.now() + g.PREMIUM_HOLD_MS };
  assert.equal(g.premiumState(n), true);
  await timers.advance(14999);
  assert.equal(g.premiumState(n), true);
  await timers.advance(1);
  assert.equal(g.premiumState(n), false);
  assert.equal(g.premiumState({ name: "b", bootstrap_candidate: true }), true);
});

test("backup strip and metrics cards say plainly when the node does not serve the data yet", async () => {
  const { g, timers } = page({
    "/api/backup/status": () => response(501, { error: "nicht implementiert" }),
    "/api/sync/tip-progress": { tip_synced: true },
  });
  g.maybeLoadBackupStrip();
  await timers.advance(0);
  assert.equal(g.document.getElementById("syncBackupStrip").textContent,
    "Backup: diese Daten stellt der Node noch nicht bereit.");
  assert.equal(g.backupSummary({ enabled: true, last_backup_height: 12, backup_verified_coverage_pct: 99.5,
    backup_tip_lag_blocks: 3 }), "Backup bis #12 · verifiziert 99,5 % · Rueckstand 3 Bloecke");
  assert.equal(g.backupSummary({ enabled: false, reason: "light" }), "Backup: aus (light)");
});

// The bodies the page posted to `url`, parsed.
const posted = (net, url) => net.calls.filter((c) => c.url === url).map((c) => JSON.parse(c.opts.body));

test("name registration: availability of the normalised name, confirmation, then the registration body", async () => {
  const { g, timers, net } = page({
    "/api/auth/wallet-status": { tx_password_required: false },
    "/api/name/available": (url) => ({ name: "abcd", available: url.endsWith("name=abcd"), fee_zide: 10 }),
    "/api/name/register": { success: true },
    "/api/name/resolve": { address: "zide" + "00".repeat(20) },
  });
  let asked = "";
  g.confirm = (text) => { asked = text; return true; };
  g.openNodeName({ name: "node-1", address: "zide" + "11".repeat(20), type: "node" });
  g.document.getElementById("nodeNameInput").value = "  Zide.ABCD.zide ";
  await g.submitNodeName();
  await timers.advance(0);
  assert.equal(asked, "abcd.zide registrieren? Standard (4-7 Zeichen), Gebuehr 10,00000000 ZIDE");
  assert.deepEqual(posted(net, "/api/name/register"), [{ node: "node-1", name: "abcd", password: "" }]);
  assert.ok(net.calls.some((c) => c.url === "/api/name/resolve?name=abcd"), "the name is looked up until it resolves");
  // A taken name posts nothing.
  g.document.getElementById("nodeNameInput").value = "other";
  await g.submitNodeName();
  assert.equal(posted(net, "/api/name/register").length, 1);
  assert.equal(g.document.getElementById("nodeNameError").textContent, "Name nicht verfuegbar");
});

test("dead-man switch: configure and heartbeat bodies, a name as beneficiary sent as name.zide", async () => {
  const { g, net } = page({
    "/api/auth/wallet-status": { tx_password_required: false },
    "/api/wallet/totmann": { enabled: false },
    "/api/wallet/totmann/configure": { success: true },
    "/api/wallet/totmann/heartbeat": { success: true },
  });
  await g.openNodeDeadman({ name: "node-1", address: "zide" + "11".repeat(20), type: "node" });
  assert.equal(g.document.getElementById("nodeDeadmanStatus").textContent, "Nicht aktiv");
  await g.configureDeadman(true);
  assert.equal(g.document.getElementById("nodeDeadmanError").textContent, "Beguenstigten eingeben");
  g.document.getElementById("nodeDeadmanBeneficiary").value = " ZIDE.Bob ";
  await g.configureDeadman(true);
  await g.deadmanHeartbeat();
  assert.deepEqual(posted(net, "/api/wallet/totmann/configure"),
    [{ node_name: "node-1", beneficiary: "bob.zide", enabled: true, password: "" }]);
  assert.deepEqual(posted(net, "/api/wallet/totmann/heartbeat"), [{ node_name: "node-1", password: "" }]);
});

test("identity: the update carries the profile with at most three guardians; attestations name target and statement", async () => {
  const addr = "zide" + "22".repeat(20);
  const { g, net } = page({
    "/api/auth/wallet-status": { tx_password_required: false },
    "/api/did/by-address": { zide_name: "zide.alice", display_name: "Alice", recovery_guardians: ["bob"],
      attestations: [{ attester_name: "carol", statement: "kenne ich" }] },
    "/api/did/update": { success: true },
    "/api/did/attest": { success: true },
    "/api/did/resolve": { display_name: "Alice B" },
  });
  await g.openDidOverlay({ name: "node-1", node_name: "node-1", address: addr, type: "node" });
  const f = (id) => g.document.getElementById(id);
  assert.equal(f("didVouchers").textContent, "Bestaetigt von: zide.carol („kenne ich“)");
  assert.equal(f("didGuardians").value, "bob");
  f("didDisplayName").value = "Alice B";
  f("didGuardians").value = "bob, Zide.Dave, eve.zide, frank";
  await g.submitDidUpdate();
  assert.equal(f("didError").textContent, "Hoechstens 3 Guardians");
  f("didGuardians").value = "bob, Zide.Dave, " + addr.toUpperCase();
  await g.submitDidUpdate();
  const profile = { display_name: "Alice B", bio: "", website: "", recovery_guardians: ["bob", "dave", addr] };
  assert.deepEqual(posted(net, "/api/did/update"), [{ node: "node-1", address: addr, password: "", profile, ...profile }]);
  f("didAttestTarget").value = "zide.Bob";
  f("didAttestStatement").value = " zuverlaessig ";
  await g.submitDidAttest();
  assert.deepEqual(posted(net, "/api/did/attest"),
    [{ node: "node-1", address: addr, password: "", target_name: "bob", statement: "zuverlaessig" }]);
});

test("identity of an address without one: its registered name, found by reverse look-up, is offered", async () => {
  const addr = "zide" + "33".repeat(20);
  const { g } = page({
    "/api/did/by-address": () => response(404, { error: "Keine aktive DID fuer diese Adresse" }),
    "/api/name/reverse": (url) => ({ address: addr, name: url.endsWith(addr) ? "zide.bob" : null }),
  });
  await g.openDidOverlay({ name: "w", address: addr, type: "standalone" });
  assert.equal(g.document.getElementById("didInfo").textContent, "Noch keine Identitaet fuer zide.bob");
  await g.openDidOverlay({ name: "w", address: "zide" + "44".repeat(20), type: "standalone" });
  assert.equal(g.document.getElementById("didInfo").textContent, "Zuerst einen zide.name registrieren");
});
