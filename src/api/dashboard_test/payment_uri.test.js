"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { load } = require("./harness");

const ADDR = "zide" + "0123456789abcdef".repeat(2) + "01234567";
const { g } = load(["payment-uri.js"]);

test("building: lower-case address, cut label and message, no zero amount", () => {
  const cases = [
    { args: [ADDR.toUpperCase().replace("ZIDE", "zide")], want: "zovuduv:" + ADDR },
    { args: ["  ZIDE" + ADDR.slice(4).toUpperCase() + " "], want: "zovuduv:" + ADDR },
    { args: [ADDR, "", 0], want: "zovuduv:" + ADDR },
    { args: [ADDR, "", "0"], want: "zovuduv:" + ADDR },
    { args: [ADDR, "", -1], want: "zovuduv:" + ADDR },
    { args: [ADDR, "", 1.5], want: "zovuduv:" + ADDR + "?amount=1.5" },
    { args: [ADDR, "Kaffee & Kuchen", 2, "Danke!"],
      want: "zovuduv:" + ADDR + "?amount=2&label=Kaffee%20%26%20Kuchen&message=Danke!" },
    // Not an address: the text goes on unchanged, parameters and all are dropped.
    { args: ["zide123", "x", 5], want: "zovuduv:zide123" },
  ];
  for (const c of cases) assert.equal(g.buildPaymentURI(...c.args), c.want, JSON.stringify(c.args));
});

test("building: a 200-character label keeps its first 120, a message its first 240", () => {
  const label = "L".repeat(150) + "é".repeat(50);
  const uri = g.buildPaymentURI(ADDR, label, 0, "m".repeat(300));
  const params = new URLSearchParams(uri.split("?")[1]);
  assert.equal(params.get("label"), label.slice(0, 120));
  assert.equal(params.get("message").length, 240);
  assert.equal(params.has("amount"), false);
});

test("parsing: prefixes, slashes, case, amounts and errors", () => {
  const cases = [
    { text: "", want: { address: "" } },
    { text: "  " + ADDR.toUpperCase().replace("ZIDE", "Zide") + " ", want: { address: ADDR } },
    { text: "alice.zide", want: { address: "alice.zide" } },
    { text: "zovuduv:" + ADDR, want: { address: ADDR } },
    { text: "zovuduv://" + ADDR, want: { address: ADDR } },
    { text: "ZOVUDUV://" + ADDR.toUpperCase(), want: { address: ADDR } },
    { text: "zovuduv:" + ADDR + "?amount=2.5&label=x", want: { address: ADDR, amount: 2.5 } },
    { text: "zovuduv://" + ADDR + "?label=x&amount=2.5", want: { address: ADDR, amount: 2.5 } },
    { text: "zovuduv:" + ADDR + "?amount=0", want: { address: ADDR } },
    { text: "zovuduv:" + ADDR + "?amount=abc", want: { address: ADDR } },
    { text: "zovuduv:" + ADDR + "?amount=-3", want: { address: ADDR } },
    { text: "zovuduv:zide123?amount=1", want: { address: "zovuduv:zide123?amount=1", parseError: true } },
    { text: "zovuduv://", want: { address: "zovuduv://", parseError: true } },
  ];
  for (const c of cases) {
    assert.deepEqual({ ...g.parsePaymentURI(c.text) }, c.want, c.text);
  }
});

test("parsing reads back what building writes", () => {
  const uri = g.buildPaymentURI(ADDR.toUpperCase().replace("ZIDE", "zide"), "Miete", 12.25, "Mai");
  assert.deepEqual({ ...g.parsePaymentURI(uri) }, { address: ADDR, amount: 12.25 });
});
