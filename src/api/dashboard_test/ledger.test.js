"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load, fakeFetch, ALL_SCRIPTS } = require("./harness");

function page(routes = {}) {
  const net = fakeFetch({ "/api/nodes": { nodes: [] }, ...routes });
  return load(ALL_SCRIPTS, { fetch: net.fetch }).g;
}

test("token amounts in display units become raw units on the decimal digits", () => {
  const g = page();
  const cases = [
    ["1,5", 2, 150],
    ["1.5", 2, 150],
    [1.5, 2, 150],
    ["1,005", 2, 101],  // half up on the first dropped digit; 1.005 * 100 is 100.4999… in floating point
    ["0,29", 2, 29],
    ["1.234,5", 2, 123450],  // German thousands separator
    ["7", 0, 7],
    ["0,4", 0, 0],
    ["9,99999999", 8, 999999999],
    ["99,995", 2, 10000],  // the carry runs through every digit
    ["90071992,54740991", 8, 9007199254740991],
  ];
  for (const [text, decimals, want] of cases) {
    assert.equal(g.tokenRawAmount(text, decimals), want, `${text} at ${decimals}`);
  }
  // No amount, or more than a number holds exactly: refused rather than sent altered.
  for (const [text, decimals] of [["", 2], ["abc", 2], ["-1", 2], ["1e5", 0], ["1,2,3", 2],
    ["90071992,54740993", 8]]) {
    assert.ok(Number.isNaN(g.tokenRawAmount(text, decimals)), `${text} at ${decimals}`);
  }
});

test("names: tiers by length after normalisation", () => {
  const g = page();
  const cases = [
    ["abc", "Premium (1-3 Zeichen)"],
    ["abcd", "Standard (4-7 Zeichen)"],
    ["abcdefg", "Standard (4-7 Zeichen)"],
    ["abcdefgh", "Lang (8+ Zeichen)"],
  ];
  for (const [name, tier] of cases) assert.equal(g.nameTier(name), tier, name);
  assert.equal(g.normaliseZideName("  zide.Browsertest.ZIDE "), "browsertest");
});

test("the availability look-up sends the normalised name and reports fee and tier", async () => {
  const asked = [];
  const net = fakeFetch({
    "/api/nodes": { nodes: [] },
    "/api/name/available": (url) => {
      asked.push(url);
      return { name: "zide.browsertest", available: true, validation_error: "", fee_zide: 10 };
    },
  });
  const g = load(ALL_SCRIPTS, { fetch: net.fetch }).g;
  const a = await g.checkNameAvailable(" zide.BrowserTest ");
  assert.deepEqual(asked.filter((u) => u.indexOf("/api/name/available") === 0),
    ["/api/name/available?name=browsertest"]);
  assert.equal(g.nameInfoText(a), "zide.browsertest verfuegbar · Gebuehr: 10 ZIDE · Lang (8+ Zeichen)");
});

test("the key export file is named after the node and the address", () => {
  const g = page();
  assert.equal(g.walletExportFileName("validator-1", "zide0123456789abcdef"),
    "zovuduv-wallet-validator-1-zide01234567.json");
  assert.equal(g.walletExportFileName("Büro Node/2", "zideabcdefabcdef"),
    "zovuduv-wallet-B_ro_Node_2-zideabcdefab.json");
});

test("a wrong wipe word is refused and sends nothing", () => {
  const g = page();
  const posted = [];
  g.postJSON = (url, body) => {
    posted.push(JSON.parse(JSON.stringify([url, body])));  // out of the page's realm
    return Promise.resolve({});
  };
  const errors = [];
  g.setFormError = (id, text) => errors.push([id, text]);
  g.openModal = () => {};
  const input = { value: "" };
  const byId = g.document.getElementById.bind(g.document);
  g.document.getElementById = (id) => (id === "wipeConfirm" ? input : byId(id));
  g.openWipe("chain");
  input.value = "WIPE_CHAIN_ONLX";
  g.submitWipe();
  assert.deepEqual(posted, []);
  assert.deepEqual(errors[errors.length - 1],
    ["wipeError", "Bestaetigung stimmt nicht. Bitte exakt WIPE_CHAIN_ONLY eingeben."]);
  input.value = "WIPE_CHAIN_ONLY";
  g.submitWipe();
  assert.deepEqual(posted, [["/api/sync/wipe-chain", { confirm: "WIPE_CHAIN_ONLY" }]]);
});

test("a new token is checked against the ledger's rules before its fee is spent", () => {
  const g = page();
  const cases = [
    ["Gold", "GLD", 100, 0, ""],
    ["Go", "GLD", 100, 0, "Name: 3 bis 32 Zeichen (Bytes)"],
    ["  Go  ", "GLD", 100, 0, "Name: 3 bis 32 Zeichen (Bytes)"],  // trimmed first
    ["x".repeat(32), "GLD", 100, 0, ""],
    ["ä".repeat(17), "GLD", 100, 0, "Name: 3 bis 32 Zeichen (Bytes)"],  // 34 bytes
    ['<img src=x onerror="window.__x=1">', "XSS", 100, 0, "Name: 3 bis 32 Zeichen (Bytes)"],
    ["Gold", "G", 100, 0, "Symbol: 2 bis 8 Buchstaben oder Ziffern"],
    ["Gold", "GO-LD", 100, 0, "Symbol: 2 bis 8 Buchstaben oder Ziffern"],
    ["Gold", "GLD", 0, 0, "Anfangsmenge muss groesser 0 sein"],
    ["Gold", "GLD", 10000000001, 0, "Anfangsmenge hoechstens 10.000.000.000 Einheiten"],
    ["Gold", "GLD", 100, 50, "Hoechstmenge kleiner als Anfangsmenge"],
  ];
  for (const [name, symbol, supply, max, want] of cases) {
    assert.equal(g.tokenCreateRefusal(name, symbol, supply, max), want, `${name} ${symbol} ${supply} ${max}`);
  }
});
