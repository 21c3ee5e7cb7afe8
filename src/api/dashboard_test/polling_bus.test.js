"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load, response, settle } = require("./harness");

// A fetch whose answers the test releases by hand; records start times on the fake clock.
function heldFetch(timers) {
  const calls = [];
  const fetch = (url, opts) =>
    new Promise((resolve, reject) => {
      calls.push({ url, opts: opts || {}, at: timers.now, resolve, reject, done: false });
    });
  // Releases the answer and lets its promise chain run, as the page's event loop would.
  const answer = async (call, status, body) => {
    call.done = true;
    call.resolve(response(status, body));
    await settle();
  };
  return { fetch, calls, answer };
}

function setup() {
  const holder = {};
  const env = load(["polling-bus.js"], { fetch: (u, o) => holder.fetch(u, o) });
  const held = heldFetch(env.timers);
  holder.fetch = held.fetch;
  return { bus: env.g.PollingBus, timers: env.timers, logs: env.logs, ...held };
}

const polls = (calls) => calls.filter((c) => c.url === "/api/dashboard/poll");

test("two tasks for one URL in one tick cause one request, both get the answer", async () => {
  const { bus, calls, answer } = setup();
  const got = [];
  bus.register("a", { url: "/api/x", intervalMs: 15000, callback: (d) => got.push(["a", d]) });
  bus.register("b", { url: "/api/x", intervalMs: 15000, callback: (d) => got.push(["b", d]) });
  bus.start();
  const xs = calls.filter((c) => c.url === "/api/x");
  assert.equal(xs.length, 1);
  await answer(xs[0], 200, { n: 7 });
  await settle();
  assert.equal(JSON.stringify(got), JSON.stringify([["a", { n: 7 }], ["b", { n: 7 }]]));
  bus.stop();
});

test("other methods are never merged; a settled GET is asked again", async () => {
  const { bus, calls, answer } = setup();
  bus.fetchDeduped("/api/y", { method: "POST" });
  bus.fetchDeduped("/api/y", { method: "POST" });
  const first = bus.fetchDeduped("/api/y");
  assert.equal(bus.fetchDeduped("/api/y"), first);
  assert.equal(calls.length, 3);
  await answer(calls[2], 200, {});
  await first;
  bus.fetchDeduped("/api/y");
  assert.equal(calls.length, 4);
});

test("at most four requests run at once; the rest start in order as others finish", async () => {
  const { bus, calls, answer } = setup();
  const results = [];
  for (let i = 0; i < 7; i++) {
    bus.fetchLimited("/api/r" + i).then(
      () => results.push(i),
      () => results.push("x" + i)
    );
  }
  assert.deepEqual(calls.map((c) => c.url), ["/api/r0", "/api/r1", "/api/r2", "/api/r3"]);
  await answer(calls[2], 200, {});
  calls[0].reject(new TypeError("Network request failed"));  // a failure frees its place too
  await settle();
  assert.deepEqual(calls.map((c) => c.url).slice(4), ["/api/r4", "/api/r5"]);
  assert.deepEqual(results.sort(), [2, "x0"].sort());
  const running = calls.filter((c, i) => i !== 0 && !c.done).length;
  assert.equal(running, 4);
});

test("polls start at least 2000 ms apart and never while one is in flight", async () => {
  const { bus, timers, calls, answer } = setup();
  bus.start();
  assert.equal(polls(calls).length, 1);
  await timers.advance(1000);
  assert.equal(polls(calls).length, 1, "1 s after the first: too early");
  await timers.advance(2000);
  assert.equal(polls(calls).length, 1, "the first is still in flight");
  await answer(polls(calls)[0], 200, {});
  await timers.advance(1000);
  assert.equal(polls(calls).length, 2);
  await answer(polls(calls)[1], 200, {});
  await timers.advance(1000);
  assert.equal(polls(calls).length, 2, "1 s after the second: too early");
  await timers.advance(1000);
  assert.equal(polls(calls).length, 3);
  const starts = polls(calls).map((c) => c.at);
  for (let i = 1; i < starts.length; i++) assert.ok(starts[i] - starts[i - 1] >= 2000);
  bus.stop();
  await answer(polls(calls)[2], 200, {});
  await timers.advance(10000);
  assert.equal(polls(calls).length, 3, "stopped");
});

test("a poll task runs only when its key is present, and only on its interval", async () => {
  const { bus, timers, calls, answer } = setup();
  const seeds = [];
  bus.register("seeds", { fromPoll: "seeds", intervalMs: 15000, callback: (v) => seeds.push(v) });
  bus.start();
  await answer(polls(calls)[0], 200, { mining: {} });
  await settle();
  assert.deepEqual(seeds, [], "no seeds key: the cards stay as they are");
  assert.equal(JSON.stringify(bus.getLastPollData()), '{"mining":{}}');
  await timers.advance(2000);
  await answer(polls(calls)[1], 200, { seeds: [{ host: "a" }] });
  await settle();
  assert.equal(seeds.length, 1);
  assert.equal(seeds[0][0].host, "a");
  await timers.advance(2000);
  await answer(polls(calls)[2], 200, { seeds: [{ host: "b" }] });
  await settle();
  assert.equal(seeds.length, 1, "15 s have not passed");
  bus.trigger("seeds");
  await timers.advance(2000);
  await answer(polls(calls)[3], 200, { seeds: [{ host: "c" }] });
  await settle();
  assert.equal(seeds.length, 2, "trigger runs it at the next poll");
  bus.stop();
});

test("tasks follow the page shown", async () => {
  const { bus, timers } = setup();
  const ran = [];
  bus.register("chain", { intervalMs: 10000, pages: ["blockchain"], callback: () => ran.push("chain") });
  bus.register("all", { intervalMs: 10000, callback: () => ran.push("all") });
  bus.start();
  assert.deepEqual(ran, ["all"]);
  bus.setActivePage("blockchain");
  assert.equal(bus.getActivePage(), "blockchain");
  await timers.advance(1000);
  assert.deepEqual(ran, ["all", "chain"]);
  bus.stop();
});

test("a throwing callback is reported and the bus keeps running", async () => {
  const { bus, timers, calls, answer, logs } = setup();
  const ok = [];
  bus.register("bad", { fromPoll: "mining", intervalMs: 2000, callback: () => { throw new Error("kaputt"); } });
  bus.register("good", { fromPoll: "nodes", intervalMs: 2000, callback: (v) => ok.push(v) });
  bus.register("bad2", { intervalMs: 1000, callback: () => { throw new Error("auch kaputt"); } });
  bus.start();
  await answer(polls(calls)[0], 200, { mining: 1, nodes: 1 });
  await timers.advance(2000);
  await answer(polls(calls)[1], 200, { mining: 2, nodes: 2 });
  await timers.advance(2000);
  assert.equal(JSON.stringify(ok), "[1,2]");
  assert.equal(polls(calls).length, 3);
  assert.ok(logs.warn.some((w) => w.includes("kaputt")));
  bus.stop();
});

test("URL tasks: at most two per tick, errors swallowed", async () => {
  const { bus, timers, calls } = setup();
  for (const id of ["t1", "t2", "t3"]) bus.register(id, { url: "/api/" + id, intervalMs: 60000 });
  bus.start();
  assert.deepEqual(calls.filter((c) => c.url !== "/api/dashboard/poll").map((c) => c.url), ["/api/t1", "/api/t2"]);
  calls[1].reject(new TypeError("Network request failed"));
  await timers.advance(1000);
  assert.deepEqual(calls.filter((c) => c.url !== "/api/dashboard/poll").map((c) => c.url),
    ["/api/t1", "/api/t2", "/api/t3"]);
  bus.stop();
});
