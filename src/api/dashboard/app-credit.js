// The credit score page: gauges per local wallet, the overview, a look-up and the leaderboard.
"use strict";

function creditGauge(w) {
  var card = el("div", "card credit-gauge");
  card.setAttribute("data-address", w.address || "");
  card.appendChild(el("div", "card-title", w.node_name || w.name || w.address || ""));
  var value = el("div", "stat-value", w.raw_score != null ? String(w.raw_score) : "–");
  if (/^#[0-9a-fA-F]{3,8}$/.test(String(w.level_color || ""))) value.style.color = w.level_color;
  card.appendChild(value);
  card.appendChild(el("div", "hint", (w.level_label || "") + (w.name ? " · " + w.name : "")));
  if (w.balance_zide != null) card.appendChild(el("div", "hint", w.balance_zide + " ZIDE"));
  return card;
}

function creditFactorBars(d) {
  var box = el("div", "credit-factors");
  var f = d.factors || {};
  Object.keys(f).filter(function (k) { return /_score$|_bonus$|_penalty$/.test(k); }).forEach(function (k) {
    var row = el("div", "kv credit-factor");
    row.appendChild(el("span", "k", fieldLabel(k)));
    var bar = el("span", "bar");
    bar.style.display = "inline-block";
    bar.style.height = "8px";
    bar.style.background = "var(--accent)";
    bar.style.width = Math.max(0, Math.min(200, Number(f[k]) || 0)) + "px";
    row.appendChild(bar);
    row.appendChild(el("span", "v", germanNumber(f[k])));
    box.appendChild(row);
  });
  return box;
}

function creditLookup() {
  var q = (($("creditQuery") || {}).value || "").trim();
  var out = $("creditLookupResult");
  if (!out) return;
  out.textContent = "";
  if (!q) return;
  fetchJSON("/api/credit/score?address=" + encodeURIComponent(q)).then(function (d) {
    out.appendChild(kvRow("Adresse", d.address));
    out.appendChild(kvRow("Score", d.raw_score + " · " + (d.level_label || "")));
    out.appendChild(creditFactorBars(d));
  }, function (e) {
    out.appendChild(el("div", "hint", e.message));
  });
}

function loadCreditPage() {
  var box = $("creditContent");
  if (!box) return;
  if (!$("creditMine")) {
    box.textContent = "";
    bodyCards(box, [["creditMine", "Meine Wallets"], ["creditOverview", "Uebersicht"], ["creditLookup", "Score abfragen"],
      ["creditLeaderboard", "Rangliste"]]);
    var look = $("creditLookup");
    look.appendChild(inputField("creditQuery", "Adresse oder name.zide"));
    look.appendChild(idButton("creditQueryBtn", "btn btn-small", "Abfragen", creditLookup));
    var res = el("div");
    res.id = "creditLookupResult";
    look.appendChild(res);
  }
  fetchJSON("/api/credit/my").then(function (d) {
    var mine = $("creditMine");
    mine.textContent = "";
    var list = (d && d.wallets) || [];
    if (!list.length) mine.appendChild(el("div", "hint", "Keine Wallets mit Credit Score"));
    var grid = el("div", "stats-grid");
    list.forEach(function (w) {
      grid.appendChild(creditGauge(w));
    });
    mine.appendChild(grid);
  }, function (e) {
    setText("creditMine", e.message);
  });
  fetchJSON("/api/credit/overview").then(function (d) {
    var ov = $("creditOverview");
    ov.textContent = "";
    ov.appendChild(kvRow("Adressen", String(d.total_addresses || 0)));
    ov.appendChild(kvRow("Durchschnitt", String(d.avg_raw_score || 0)));
    ov.appendChild(kvRow("Hoechste Stufe", String(d.max_level || 0)));
    var dist = d.distribution || {};
    var max = 1;
    Object.keys(dist).forEach(function (k) { max = Math.max(max, Number(dist[k]) || 0); });
    var chart = el("div", "credit-distribution");
    Object.keys(dist).forEach(function (k) {
      var row = el("div", "kv");
      row.appendChild(el("span", "k", k));
      var bar = el("span", "bar");
      bar.style.display = "inline-block";
      bar.style.height = "8px";
      bar.style.background = "var(--accent)";
      bar.style.width = Math.round(160 * (Number(dist[k]) || 0) / max) + "px";
      row.appendChild(bar);
      row.appendChild(el("span", "v", String(dist[k])));
      chart.appendChild(row);
    });
    ov.appendChild(chart);
  }, function (e) {
    setText("creditOverview", e.message);
  });
  fetchJSON("/api/credit/leaderboard?limit=20").then(function (d) {
    var lb = $("creditLeaderboard");
    lb.textContent = "";
    var rows = (d && d.leaderboard) || [];
    if (!rows.length) lb.appendChild(el("div", "hint", "Keine Eintraege"));
    rows.forEach(function (r) {
      var row = el("div", "kv leader-row");
      row.appendChild(el("span", "k", r.rank + ". " + (r.display_name || r.node_name || r.name || String(r.address || "").slice(0, 16))));
      row.appendChild(el("span", "v", r.raw_score + " · " + (r.level_label || "")));
      lb.appendChild(row);
    });
  }, function (e) {
    setText("creditLeaderboard", e.message);
  });
}
