"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load, fakeFetch, fakeDocument, response, ALL_SCRIPTS } = require("./harness");

const NODE = (name) => ({ name, role: "peer", balance_zide: 0, is_mining: false });

// The page after the splash, with the start-up answers `startup(i)` for the i-th ask and the
// node list `list(i)`.
function page(startup, list) {
  const dom = fakeDocument();
  let asks = 0;
  let lists = 0;
  const net = fakeFetch({
    "/api/system/status": { light_mode: false },
    "/api/startup/status": () => startup(asks++),
    "/api/nodes": () => ({ nodes: list(lists++) }),
    "/api/nodes/create": (url, opts) => (net.calls.filter((c) => c.url === url).length === 1
      ? response(400, { error: "erster fehlgeschlagen" }) : { success: true }),
  });
  const env = load(ALL_SCRIPTS, { fetch: net.fetch, document: dom.doc });
  env.g.splashDone = true;
  const shown = (id) => !dom.byId.get(id).classList.contains("hidden");
  const text = (id) => dom.byId.get(id).textContent;
  return { ...env, dom, net, shown, text };
}

test("node folders on disk: the overlay waits for them and never offers the first installation", async () => {
  const p = page(
    (i) => (i < 3 ? { ready: i > 0, node_count: 0, nodes_on_disk: 2 }
                  : { ready: true, node_count: 2, nodes_on_disk: 2 }),
    (i) => (i < 1 ? [] : [NODE("b"), NODE("a")]));
  p.g.checkNodeState();
  let offered = false;
  let disk = "";
  for (let t = 0; t < 20; t++) {
    await p.timers.advance(500);
    offered = offered || p.shown("firstInstall");
    if (p.shown("startupDisk")) disk = p.text("startupDisk");
  }
  assert.equal(offered, false);
  assert.equal(disk, "2 Node(s) auf Datentr\u00e4ger \u2014 werden geladen\u2026");
  assert.equal(p.text("startupNodeCount"), "2 Node(s) bereit");
  assert.deepEqual(p.dom.byId.get("startupNodeList").children.map((r) => r.children[0].textContent), ["a", "b"]);
  await p.timers.advance(3000);
  assert.equal(p.g.startupOverlayShown, false, "closes 2.5 s after the list shows");
});

test("an empty, ready server: three confirmations, then the first installation or the conflict", async () => {
  for (const c of [
    { existing: false, panel: "firstInstall" },
    { existing: true, panel: "startupConflict" },
  ]) {
    const p = page(() => ({ ready: true, node_count: 0, nodes_on_disk: 0, has_existing_data: c.existing }),
      () => []);
    p.g.checkNodeState();
    await p.timers.advance(3000);
    assert.equal(p.shown(c.panel), false, "not before the third confirmation");
    await p.timers.advance(2000);
    assert.equal(p.shown(c.panel), true, c.panel);
    assert.equal(p.net.calls.filter((x) => x.url === "/api/nodes").length, 3);
  }
});

test("first installation: one peer after another, 800 ms apart, whatever each answer is", async () => {
  const p = page(() => ({ ready: true, node_count: 0, nodes_on_disk: 0 }), () => []);
  const seen = [];
  p.g.createFirstNodes(2);
  for (let t = 0; t < 40; t++) {
    const s = p.text("startupStatus");
    if (seen[seen.length - 1] !== s) seen.push(s);
    await p.timers.advance(100);
  }
  const creates = p.net.calls.filter((c) => c.url === "/api/nodes/create");
  assert.equal(creates.length, 2);
  for (const c of creates) {
    assert.equal(c.opts.method, "POST");
    assert.equal(c.opts.body, '{"role":"peer"}');
    assert.equal(c.opts.timeout, 45000);
  }
  assert.deepEqual(seen, ["Erstelle Node 1 von 2...", "Erstelle Node 2 von 2...", "Fertig!"]);
  assert.ok(p.g.eventLog.some((e) => e.message.includes("erster fehlgeschlagen")));
  await p.timers.advance(3000);
  assert.equal(p.g.startupOverlayShown, false);
});
