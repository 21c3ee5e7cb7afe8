// Start-up: splash, the start-up overlay with its node-state check and first installation, the
// polling-bus registrations, and the start of everything once the document has loaded.
"use strict";

var startupPollTimer = null;
var startupReady = false;
var startupDecided = false;
var nodeStateTimer = null;
var nodeStateConfirmations = 0;
var firstInstallRunning = false;
var startupCloseTimer = null;
var nodeListTimer = null;

// --- start-up overlay ---------------------------------------------------------------------

var STARTUP_PHASE_TEXT = {
  init: "Initialisierung...",
  p2p: "Netzwerk verbinden...",
  syncing: "Chain synchronisieren...",
  ready: "Bereit!",
};

function startupPhaseText(st) {
  if (st.phase === "loading") return st.message || "";
  return STARTUP_PHASE_TEXT[st.phase] || st.message || "";
}

function updateStartupOverlay(st) {
  if (!st || !startupOverlayShown || firstInstallRunning) return;
  if (st.ready) startupReady = true;
  setText("startupStatus", startupPhaseText(st));
  var total = Number(st.total) || 0;
  var wrap = $("startupProgressWrap");
  if (total > 0) {
    var pct = Math.min(100, Math.round((Number(st.progress) / total) * 100));
    if (!st.ready) pct = Math.min(99, pct);
    $("startupProgress").style.width = pct + "%";
    show(wrap);
  } else if (st.ready) {
    hide(wrap);
  }
  var spin = $("startupSpinner");
  if (spin) {
    spin.className = st.phase === "ready" || st.ready ? "spinner done" : "spinner";
    spin.textContent = st.phase === "ready" || st.ready ? "\u2713" : "";
  }
  if (st.hw_cpu_mhps != null) showHardwareHint(st);
  if (Number(st.node_count) > 0) nodesLoaded();
}

function showHardwareHint(st) {
  var rec = Math.max(1, Math.min(3, Number(st.hw_recommended_nodes) || 1));
  var hint = $("startupHwHint");
  if (hint) {
    hint.textContent = "Kurzmessung beim Start: " + Number(st.hw_cpu_mhps).toFixed(1) + " MH/s, " +
      (st.hw_cpu_cores || 0) + " Kerne, " + (st.hw_cpu_category || "") + " — empfohlen: " + rec +
      " Node(s)";
    show(hint);
  }
  var labels = ["Leicht", "Balance", "Maximum"];
  var buttons = document.querySelectorAll("#firstInstall .quick");
  for (var i = 0; i < buttons.length; i++) {
    var n = Number(buttons[i].getAttribute("data-count"));
    var label = buttons[i].querySelector(".quick-label");
    buttons[i].classList.toggle("recommended", n === rec);
    if (label) label.textContent = n === rec ? "Empfohlen" : labels[n - 1];
  }
}

function pollStartupStatus() {
  fetchJSON("/api/startup/status", { timeout: 8000 })
    .then(function (st) {
      updateStartupOverlay(st);
      if (st && st.ready) {
        stopStartupPolling();
        return;
      }
      startupPollTimer = setTimeout(pollStartupStatus, 1500);
    })
    .catch(function () {
      startupPollTimer = setTimeout(pollStartupStatus, 1500);
    });
}

function stopStartupPolling() {
  if (startupPollTimer) clearTimeout(startupPollTimer);
  startupPollTimer = null;
}

function closeStartupOverlay() {
  if (!startupOverlayShown) return;
  startupOverlayShown = false;
  stopStartupPolling();
  if (nodeStateTimer) clearTimeout(nodeStateTimer);
  var o = $("startupOverlay");
  if (!o) return;
  o.classList.add("fade-out");
  setTimeout(function () {
    hide(o);
  }, 900);
}

// --- node-state check ---------------------------------------------------------------------

function setNodeState(state) {
  if (confirmedNodeState === "has_nodes" && state !== "has_nodes") return;
  var changed = confirmedNodeState !== state;
  confirmedNodeState = state;
  if (state !== "pending" && state !== "checking") hide($("startupDisk"));
  if (changed) runStartupDecision();
  else if (state === "has_nodes") refreshStartupNodeList();
}

function onNodesKnown() {
  setNodeState("has_nodes");
}

function scheduleNodeCheck(ms) {
  if (nodeStateTimer) clearTimeout(nodeStateTimer);
  nodeStateTimer = setTimeout(checkNodeState, ms);
}

function checkNodeState() {
  nodeStateTimer = null;
  if (confirmedNodeState === "has_nodes" && !startupOverlayShown) return Promise.resolve();
  if (confirmedNodeState === "pending") confirmedNodeState = "checking";
  var system = fetchJSON("/api/system/status", { timeout: 5000 }).then(function (s) {
    if (s && s.light_mode) enterLightMode(s.remote_node);
    return s;
  }, function () {
    return null;
  });
  var startup = fetchJSON("/api/startup/status", { timeout: 8000 });
  return Promise.all([system, startup])
    .then(function (r) {
      var st = r[1];
      if (lightMode) return;
      if (!st || typeof st !== "object") throw new Error("Antwort-Fehler");
      var count = Number(st.node_count) || 0;
      var onDisk = Number(st.nodes_on_disk) || 0;
      if (count > 0) {
        nodesLoaded();
        return;
      }
      if (onDisk > 0) {
        showDiskNodes(onDisk);
        confirmedNodeState = "pending";
        scheduleNodeCheck(2000);
        return;
      }
      if (!st.ready) {
        confirmedNodeState = "pending";
        scheduleNodeCheck(1500);
        return;
      }
      return fetchJSON("/api/nodes").then(function (d) {
        var list = (d && d.nodes) || [];
        if (list.length) {
          nodes = list;
          renderAll();
          setNodeState("has_nodes");
          return;
        }
        nodeStateConfirmations++;
        if (nodeStateConfirmations < 3) {
          confirmedNodeState = "pending";
          scheduleNodeCheck(2000);
          return;
        }
        setNodeState(st.has_existing_data ? "data_conflict" : "no_nodes");
      });
    })
    .catch(function () {
      if (confirmedNodeState !== "has_nodes") confirmedNodeState = "pending";
      scheduleNodeCheck(2000);
    });
}

function showDiskNodes(n) {
  var d = $("startupDisk");
  if (!d) return;
  d.textContent = n + " Node(s) auf Datentr\u00e4ger \u2014 werden geladen\u2026";
  show(d);
}

// The server has nodes: the state follows as soon as the list is known, so the overlay never
// lists an empty set.
function nodesLoaded() {
  if (nodes.length) {
    setNodeState("has_nodes");
    return;
  }
  loadNodesOnce().then(function () {
    if (!nodes.length) scheduleNodeCheck(2000);
  });
}

var nodesFallbackTimer = null;
function loadNodesOnce() {
  return fetchJSON("/api/nodes").then(function (d) {
    var list = (d && d.nodes) || [];
    if (list.length) {
      nodes = list;
      renderAll();
      setNodeState("has_nodes");
    }
  }, function () {});
}

function startNodesFallback() {
  nodesFallbackTimer = setTimeout(function again() {
    if (nodes.length) return;
    loadNodesOnce().then(function () {
      if (!nodes.length) nodesFallbackTimer = setTimeout(again, 3000);
    });
  }, 3000);
}

// --- start-up decision --------------------------------------------------------------------

function runStartupDecision() {
  if (!splashDone || !startupOverlayShown || startupDecided || firstInstallRunning) return;
  var s = confirmedNodeState;
  if (s !== "has_nodes" && s !== "data_conflict" && s !== "no_nodes") return;
  startupDecided = true;
  if (s === "has_nodes") {
    showStartupNodes();
  } else if (s === "data_conflict") {
    show($("startupConflict"));
  } else {
    show($("firstInstall"));
  }
}

function refreshStartupNodeList() {
  if (!startupDecided || confirmedNodeState !== "has_nodes" || !startupOverlayShown) return;
  showStartupNodes();
}

function showStartupNodes() {
  hide($("firstInstall"));
  hide($("startupConflict"));
  hide($("startupDisk"));
  var box = $("startupNodeList");
  var list = sortedNodes();
  if (box) {
    box.textContent = "";
    list.forEach(function (n, i) {
      var row = el("div", "startup-node");
      row.appendChild(el("span", "startup-node-name", n.display_name || n.name || ""));
      row.appendChild(el("span", "startup-node-role", n.role || ""));
      row.appendChild(el("span", "startup-node-balance", formatZide(n.balance_zide)));
      row.appendChild(el("span", "startup-node-mining", n.is_mining ? "Mining aktiv" : "Gestoppt"));
      row.style.animationDelay = i * 300 + "ms";
      box.appendChild(row);
    });
  }
  setText("startupNodeCount", list.length + " Node(s) bereit");
  show($("startupNodes"));
  // Updates arrive every second or two: they refresh the rows but never postpone the close.
  if (!startupCloseTimer) startupCloseTimer = setTimeout(closeStartupOverlay, 2500);
}

// --- first installation -------------------------------------------------------------------

function setInstallProgress(text, pct) {
  setText("startupStatus", text);
  var wrap = $("startupProgressWrap");
  show(wrap);
  $("startupProgress").style.width = pct + "%";
}

function createFirstNodes(total) {
  if (firstInstallRunning) return;
  firstInstallRunning = true;
  hide($("firstInstall"));
  var safety = setTimeout(function () {
    setText("startupStatus", "Nodes werden im Hintergrund erstellt...");
    closeStartupOverlay();
  }, 90000);
  function step(i) {
    if (i > total) {
      clearTimeout(safety);
      setInstallProgress("Fertig!", 100);
      sendWS("get_status");
      setTimeout(closeStartupOverlay, 2500);
      return;
    }
    setInstallProgress("Erstelle Node " + i + " von " + total + "...", Math.min(99, Math.round(((i - 1) / total) * 100)));
    fetch("/api/nodes/create", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ role: "peer" }),
      timeout: 45000,
    })
      .then(function (r) {
        if (!r.ok) {
          return r.text().then(function (t) {
            var m = t;
            try {
              m = JSON.parse(t).error || t;
            } catch (e) {
              m = t;
            }
            addLog("Dashboard", "error", "Node " + i + " erstellen fehlgeschlagen: " + m);
          });
        }
      }, function (e) {
        addLog("Dashboard", "error", "Node " + i + " erstellen fehlgeschlagen: " + e.message);
      })
      .then(function () {
        setTimeout(function () {
          step(i + 1);
        }, 800);
      });
  }
  step(1);
}

function importNodeBackup(file) {
  if (!file) return;
  if (nodes.length >= 3) {
    showToast("Maximal 3 Nodes — Import nicht moeglich", "error");
    return;
  }
  var form = new FormData();
  form.append("backup", file);
  fetchJSON("/api/nodes/import-backup", { method: "POST", body: form, timeout: 120000 })
    .then(function (d) {
      showToast("Import: " + (d.restored || 0) + " wiederhergestellt, " + (d.skipped || 0) +
        " uebersprungen — bitte Seite neu laden", "success");
    })
    .catch(function (e) {
      showToast(e.message, "error");
    });
}

function bindStartup() {
  var quick = document.querySelectorAll("#firstInstall .quick");
  for (var i = 0; i < quick.length; i++) {
    quick[i].addEventListener("click", function () {
      createFirstNodes(Number(this.getAttribute("data-count")));
    });
  }
  var importBtn = $("startupImportBtn");
  var importFile = $("startupImportFile");
  if (importBtn && importFile) {
    importBtn.addEventListener("click", function () {
      importFile.click();
    });
    importFile.addEventListener("change", function () {
      importNodeBackup(importFile.files[0]);
    });
  }
  var cc = $("conflictCreate");
  if (cc) cc.addEventListener("click", function () {
    hide($("startupConflict"));
    show($("firstInstall"));
  });
  var ci = $("conflictImport");
  if (ci && importFile) ci.addEventListener("click", function () {
    importFile.click();
  });
  var cr = $("conflictRetry");
  if (cr) cr.addEventListener("click", function () {
    window.location.reload();
  });
  var skip = $("startupSkip");
  if (skip) skip.addEventListener("click", closeStartupOverlay);
}

// --- token page: list, portfolio, holders and the four forms ------------------------------

var tokenList = [];

function tokenAmountText(raw, decimals) {
  var d = Number(decimals) || 0;
  var n = (Number(raw) || 0) / Math.pow(10, d);
  return n.toLocaleString("de-DE", { minimumFractionDigits: 0, maximumFractionDigits: d });
}

function tokenById(id) {
  return tokenList.filter(function (t) { return t.token_id === id; })[0] || null;
}

function tokenChoice(id) {
  var s = el("select");
  s.id = id;
  tokenList.forEach(function (t) {
    var o = el("option", "", t.symbol + " · " + t.name);
    o.value = t.token_id;
    s.appendChild(o);
  });
  return s;
}

function tokenNodeChoice(id) {
  return nodeChoice(id, sortedNodes().map(function (n) { return n.name; }));
}

function reloadTokensSoon() {
  setTimeout(function () {
    if (currentPage === "tokens") loadTokenPage();
  }, 2000);
}

function sendTokenTx(url, body, errId, done) {
  return askTxPassword("Token", "Wallet-Passwort fuer die Token-Transaktion eingeben.").then(function (pw) {
    if (pw === null) return;
    body.password = pw;
    return postJSON(url, body).then(function (d) {
      showToast((d && d.message) || done, "success");
      reloadTokensSoon();
    }, function (e) {
      setFormError(errId, e.message);
    });
  });
}

function submitTokenCreate() {
  var v = function (id) { return (($(id) || {}).value || "").trim(); };
  var node = v("tokNode"), name = v("tokName"), symbol = v("tokSymbol").toUpperCase();
  var decimals = v("tokDecimals"), supply = v("tokSupply"), max = v("tokMaxSupply");
  if (!node || !name || !symbol || decimals === "" || !supply) return setFormError("tokCreateError", "Bitte alle Felder ausfuellen");
  var dec = parseInt(decimals, 10);
  if (!(dec >= 0 && dec <= 18)) return setFormError("tokCreateError", "Dezimalstellen 0 bis 18");
  var rawSupply = tokenRawAmount(supply, dec);
  var rawMax = max ? tokenRawAmount(max, dec) : 0;
  if (!(rawSupply >= 0) || !(rawMax >= 0)) return setFormError("tokCreateError", "Menge ungueltig");
  // The ledger refuses these when the block is applied and keeps the 10-ZIDE fee: say so first.
  var refusal = tokenCreateRefusal(name, symbol, rawSupply, rawMax);
  if (refusal) return setFormError("tokCreateError", refusal);
  setFormError("tokCreateError", "");
  sendTokenTx("/api/token/create", {
    node: node,
    name: name,
    symbol: symbol,
    decimals: dec,
    total_supply: rawSupply,
    max_supply: rawMax,
    mintable: !!($("tokMintable") || {}).checked,
    burnable: !!($("tokBurnable") || {}).checked,
  }, "tokCreateError", "Token erstellt");
}

// The ledger's rules for a new token (name 3 to 32 bytes and symbol 2 to 8 letters or digits,
// both trimmed; a supply above 0 and not above the maximum); "" when they hold.
function tokenCreateRefusal(name, symbol, supply, max) {
  var bytes = encodeURIComponent(String(name).trim()).replace(/%[0-9A-F]{2}/g, "x").length;  // UTF-8
  if (bytes < 3 || bytes > 32) return "Name: 3 bis 32 Zeichen (Bytes)";
  if (!/^[A-Za-z0-9]{2,8}$/.test(String(symbol).trim())) return "Symbol: 2 bis 8 Buchstaben oder Ziffern";
  if (!(supply > 0)) return "Anfangsmenge muss groesser 0 sein";
  if (supply > 10000000000) return "Anfangsmenge hoechstens 10.000.000.000 Einheiten";
  if (max && max < supply) return "Hoechstmenge kleiner als Anfangsmenge";
  return "";
}

// Transfer, mint and burn: the amount in display units, sent in the token's raw units.
function submitTokenOp(kind) {
  var v = function (id) { return (($(id) || {}).value || "").trim(); };
  var node = v("tokOpNode"), id = v("tokOpToken"), to = v("tokOpTo"), amount = v("tokOpAmount");
  var err = "tokOpError";
  if (!node || !id || !amount || (kind !== "burn" && !to)) return setFormError(err, "Bitte alle Felder ausfuellen");
  var t = tokenById(id);
  var raw = tokenRawAmount(amount, t ? t.decimals : 0);
  if (!(raw > 0)) return setFormError(err, "Betrag ungueltig");
  setFormError(err, "");
  var body = { node: node, token_id: id, amount: raw };
  if (kind !== "burn") body.to = to;
  sendTokenTx("/api/token/" + kind, body, err, { transfer: "Token gesendet", mint: "Token gemintet", burn: "Token verbrannt" }[kind]);
}

function showTokenHolders(t, box) {
  fetchJSON("/api/token/holders?id=" + encodeURIComponent(t.token_id)).then(function (d) {
    box.textContent = "";
    (d.holders || []).forEach(function (h) {
      box.appendChild(kvRow(h.address, tokenAmountText(h.balance, t.decimals) + " (" + (Number(h.percent) || 0).toFixed(2) + " %)"));
    });
    if (!(d.holders || []).length) box.appendChild(el("div", "hint", "Keine Halter"));
  }, function (e) {
    box.textContent = e.message;
  });
}

function loadTokenPortfolios(box) {
  sortedNodes().forEach(function (n) {
    if (!n.address) return;
    fetchJSON("/api/token/portfolio?address=" + encodeURIComponent(n.address)).then(function (d) {
      var row = el("div", "card token-portfolio");
      row.appendChild(el("div", "card-title", n.name));
      var list = (d && d.tokens) || [];
      if (!list.length) row.appendChild(el("div", "hint", "Keine Tokens"));
      list.forEach(function (h) {
        row.appendChild(kvRow(h.symbol + " · " + h.name, tokenAmountText(h.balance, h.decimals)));
      });
      box.appendChild(row);
    }, function () {});
  });
}

// The list and the portfolios are drawn anew on every load; the forms once, so a reload after
// a transaction keeps what is typed in them.
function renderTokenPage(d) {
  var box = $("tokensContent");
  tokenList = (d && d.tokens) || [];
  if (!$("tokCreateSubmit")) {
    box.textContent = "";
    var listCard = el("div", "card");
    listCard.id = "tokenListCard";
    box.appendChild(listCard);
    var portfolio = el("div");
    portfolio.id = "tokenPortfolio";
    box.appendChild(portfolio);
    renderTokenForms(box);
  }
  var card = $("tokenListCard");
  card.textContent = "";
  card.appendChild(el("div", "card-title", "Tokens (" + tokenList.length + ")"));
  var table = el("div", "token-list");
  table.id = "tokenList";
  if (!tokenList.length) table.appendChild(el("div", "hint", "Keine Tokens"));
  tokenList.forEach(function (t) {
    var row = el("div", "card token-row");
    row.setAttribute("data-token", t.token_id || "");
    row.appendChild(el("span", "token-name", t.name || ""));
    row.appendChild(el("span", "badge token-symbol", t.symbol || ""));
    row.appendChild(el("span", "hint", "Umlauf: " + tokenAmountText(t.total_supply, t.decimals) +
      (t.max_supply ? " / max. " + tokenAmountText(t.max_supply, t.decimals) : "") + " · " + (t.decimals || 0) + " Dezimalstellen"));
    var holders = el("div", "token-holders");
    var hb = el("button", "btn btn-small btn-secondary", "Halter");
    hb.addEventListener("click", function () {
      showTokenHolders(t, holders);
    });
    row.appendChild(hb);
    row.appendChild(holders);
    table.appendChild(row);
  });
  card.appendChild(table);
  var sel = $("tokOpToken");
  var keep = sel.value;
  sel.textContent = "";
  tokenList.forEach(function (t) {
    var o = el("option", "", t.symbol + " · " + t.name);
    o.value = t.token_id;
    sel.appendChild(o);
  });
  if (keep) sel.value = keep;
  var portfolio = $("tokenPortfolio");
  portfolio.textContent = "";
  loadTokenPortfolios(portfolio);
}

function renderTokenForms(box) {
  var create = el("div", "card");
  create.appendChild(el("div", "card-title", "Token erstellen (Gebuehr 10 ZIDE)"));
  create.appendChild(tokenNodeChoice("tokNode"));
  create.appendChild(inputField("tokName", "Name"));
  create.appendChild(inputField("tokSymbol", "Symbol"));
  var dec = inputField("tokDecimals", "Dezimalstellen", "number");
  dec.value = "8";
  create.appendChild(dec);
  create.appendChild(inputField("tokSupply", "Anfangsmenge"));
  create.appendChild(inputField("tokMaxSupply", "Hoechstmenge (leer: keine)"));
  [["tokMintable", "mintbar"], ["tokBurnable", "verbrennbar"]].forEach(function (c) {
    var l = el("label", "check-row");
    var i = el("input");
    i.type = "checkbox";
    i.id = c[0];
    l.appendChild(i);
    l.appendChild(document.createTextNode(" " + c[1]));
    create.appendChild(l);
  });
  create.appendChild(formError("tokCreateError"));
  create.appendChild(idButton("tokCreateSubmit", "btn", "Erstellen", submitTokenCreate));
  box.appendChild(create);

  var op = el("div", "card");
  op.appendChild(el("div", "card-title", "Senden, Minten, Verbrennen"));
  op.appendChild(tokenNodeChoice("tokOpNode"));
  op.appendChild(tokenChoice("tokOpToken"));
  op.appendChild(inputField("tokOpTo", "Empfaenger-Adresse"));
  op.appendChild(inputField("tokOpAmount", "Betrag"));
  op.appendChild(formError("tokOpError"));
  [["transfer", "Senden"], ["mint", "Minten"], ["burn", "Verbrennen"]].forEach(function (k) {
    var b = el("button", "btn btn-small", k[1]);
    b.id = "tokOp-" + k[0];
    b.addEventListener("click", function () {
      submitTokenOp(k[0]);
    });
    op.appendChild(b);
  });
  box.appendChild(op);
}

function loadTokenPage() {
  var box = $("tokensContent");
  if (!box) return Promise.resolve();
  return fetchJSON("/api/token/list").then(renderTokenPage, function (e) {
    box.textContent = "";
    box.appendChild(el("div", "card empty", e.message));
  });
}

// --- node export and import (nodes page) ---------------------------------------------------

function bindNodeBackupButtons() {
  var bar = document.querySelector("#page-nodes .toolbar");
  if (!bar || $("exportNodesBtn")) return;
  var exp = el("button", "btn btn-secondary", "Alle Nodes exportieren");
  exp.id = "exportNodesBtn";
  exp.addEventListener("click", function () {
    window.location.href = "/api/nodes/export-all";
  });
  bar.appendChild(exp);
  var file = el("input");
  file.type = "file";
  file.accept = ".zip";
  file.id = "importNodesFile";
  file.className = "hidden";
  file.addEventListener("change", function () {
    importNodeBackup(file.files[0]);
    file.value = "";
  });
  var imp = el("button", "btn btn-secondary", "Node-Backup importieren");
  imp.id = "importNodesBtn";
  // Three nodes are the most a machine runs: refuse before the file dialog opens.
  imp.addEventListener("click", function () {
    if (nodes.length >= 3) {
      showToast("Maximal 3 Nodes — Import nicht moeglich", "error");
      return;
    }
    file.click();
  });
  bar.appendChild(imp);
  bar.appendChild(file);
}

// Display units (text in German or plain form, or a number) to the token's raw integer units,
// rounded half up on the first dropped digit. Worked on the decimal digits, not in floating
// point, so 1,005 at 2 decimals is 101 and no digit is lost; NaN for text that is no amount and
// for results beyond what a JavaScript number holds exactly.
function tokenRawAmount(display, decimals) {
  var d = Math.max(0, Math.min(18, parseInt(decimals, 10) || 0));
  var t = String(display == null ? "" : display).trim().replace(/\s/g, "");
  if (t.indexOf(",") >= 0) t = t.replace(/\./g, "").replace(",", ".");
  var m = /^(\d+)(?:\.(\d+))?$/.exec(t);
  if (!m) return NaN;
  var frac = (m[2] || "") + "0".repeat(d + 1);
  var digits = (m[1] + frac.slice(0, d)).replace(/^0+(?=\d)/, "");
  if (frac.charAt(d) >= "5") {
    var out = "";
    var carry = 1;
    for (var i = digits.length - 1; i >= 0; i--) {
      var v = digits.charCodeAt(i) - 48 + carry;
      carry = v > 9 ? 1 : 0;
      out = String(v % 10) + out;
    }
    digits = (carry ? "1" : "") + out;
  }
  var n = Number(digits);
  return n <= Number.MAX_SAFE_INTEGER ? n : NaN;
}

// --- polling-bus registrations ------------------------------------------------------------

function registerPollingTasks() {
  var bus = PollingBus;
  bus.register("mining", { fromPoll: "mining", intervalMs: 2000, callback: onMiningPoll });
  bus.register("nodes", {
    fromPoll: "nodes",
    intervalMs: 5000,
    callback: function (list) {
      if (Array.isArray(list) && list.length) {
        nodes = list.slice();
        renderAll();
        onNodesKnown();
      }
    },
  });
  bus.register("chain_health", { fromPoll: "chain_health", intervalMs: 10000, callback: setForkBanner });
  bus.register("notifications", { fromPoll: "notifications", intervalMs: 30000, callback: applyNotifications });
  bus.register("seeds", { fromPoll: "seeds", intervalMs: 15000, callback: renderSeeds });
  bus.register("vnext_discovery", {
    fromPoll: "vnext_discovery",
    intervalMs: 15000,
    callback: function (d) {
      if (typeof renderDiscovery === "function") renderDiscovery(d);
    },
  });
  bus.register("vnext_reliability", {
    fromPoll: "vnext_reliability",
    intervalMs: 15000,
    callback: function (d) {
      if (typeof renderReliability === "function") renderReliability(d);
    },
  });
  bus.register("gov_badge", {
    fromPoll: "governance_active",
    intervalMs: 30000,
    callback: function (n) {
      setNavBadge("govBadge", n);
    },
  });
  bus.register("bond_badge", {
    fromPoll: "bond_request_count",
    intervalMs: 15000,
    callback: function (n) {
      setNavBadge("bondBadge", n);
      noticeBondRequests(n);
    },
  });
  bus.register("wallet_status", {
    fromPoll: "wallet_status",
    intervalMs: 30000,
    callback: function (st) {
      if (typeof takePolledWalletStatus === "function") takePolledWalletStatus(st);
    },
  });
  bus.register("vnext_competitiveness", {
    url: "/api/vnext/competitiveness-status",
    intervalMs: 15000,
    callback: function (d) {
      if (typeof renderCompetitiveness === "function") renderCompetitiveness(d);
    },
  });
  bus.register("recent_blocks", {
    // The full form: the bars show each block's transactions, which the slim form leaves out.
    url: "/api/blockchain/blocks?limit=60",
    intervalMs: 15000,
    pages: ["dashboard"],
    callback: function (d) {
      if (typeof renderBlockChart === "function") renderBlockChart(d);
    },
  });
  bus.register("blockchain_page", {
    intervalMs: 10000,
    pages: ["blockchain"],
    callback: function () {
      if (typeof reloadBlockTable === "function") reloadBlockTable();
    },
  });
  bus.register("update_check", { intervalMs: 120000, callback: checkForUpdates });
  bus.register("gov_update", { intervalMs: 60000, callback: checkGovernanceUpdate });
  bus.register("session_check", { intervalMs: 60000, callback: checkSession });
}

// --- start --------------------------------------------------------------------------------

function startDashboard() {
  bindNavigation();
  bindModals();
  bindHeader();
  bindStartup();
  bindWalletLock();
  bindWalletPage();
  bindNodeOverlays();
  bindMaintenance();
  bindLogs();
  bindBlockchain();
  bindUpdateFlow();
  bindWipes();
  bindNodeBackupButtons();
  renderAll();
  var params = new URLSearchParams(window.location.search);
  if (params.get("splash") === "1") {
    show($("splash"));
    setTimeout(checkNodeState, 500);
    setTimeout(function () {
      var s = $("splash");
      s.classList.add("fade-out");
      setTimeout(function () {
        hide(s);
      }, 600);
      splashDone = true;
      runStartupDecision();
    }, 4500);
    params.delete("splash");
    var q = params.toString();
    window.history.replaceState(null, "", window.location.pathname + (q ? "?" + q : "") + window.location.hash);
  } else {
    splashDone = true;
    checkNodeState();
    setTimeout(function () {
      if (confirmedNodeState === "pending") checkNodeState();
    }, 4000);
    setTimeout(function () {
      if (confirmedNodeState === "checking") checkNodeState();
    }, 8000);
  }
  connectWebSocket();
  startLogAutoRefresh();
  startSlotTimer();
  pollStartupStatus();
  startNodesFallback();
  setTimeout(function () {
    if (startupOverlayShown && splashDone) show($("startupSkip"));
  }, 15000);
  registerPollingTasks();
  PollingBus.start();
  checkWalletLock();
  loadVersion();
  loadNotifications();
  loadAutoUpdate();
  loadSessionInfo();
  loadSeeds();
  setTimeout(checkForUpdates, 5000);
  setTimeout(checkGovernanceUpdate, 3000);
  startTipSyncPolling();
  startMaintenancePolling();
  addLog("Dashboard", "info", "Zovuduv Dashboard gestartet");
  loadPhaseStatus();
  setInterval(loadPhaseStatus, 60000);
  loadBackupStatus();
  setInterval(loadBackupStatus, 60000);
  loadSyncProgress();
  setInterval(loadSyncProgress, 30000);
  checkChainSync();
  setInterval(checkChainSync, 1300);
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startDashboard);
} else {
  startDashboard();
}
