// Node actions over the feed and the API: creation, display names, roles, removal, and the
// vitals bar. The pages that use them add their controls.
"use strict";

// Node changes go over the feed; without it a click would do nothing and say nothing.
function feedOrToast() {
  if (wsConnected) return true;
  showToast("Keine Verbindung zum Server — bitte kurz warten und erneut versuchen.", "error");
  return false;
}

function createNodeOverFeed(role) {
  if (!feedOrToast()) return false;
  pendingNodeCreate = true;
  return sendWS("create_node", { role: role || "peer", bootstrap_peers: [] });
}

function setNodeDisplayName(name, displayName) {
  return postJSON("/api/nodes/set-display-name", { name: name, display_name: displayName })
    .then(function () {
      sendWS("get_status");
    })
    .catch(function (e) {
      showToast(e.message, "error");
    });
}

function setNodeRole(name, role) {
  return feedOrToast() && sendWS("set_role", { name: name, role: role });
}

function removeNode(name) {
  return feedOrToast() && sendWS("remove_node", { name: name });
}

function renderVitals(v) {
  var box = $("vitalsMini");
  if (!box || !v) return;
  box.textContent = "";
  var rows = [
    ["CPU", v.cpu_percent != null ? Number(v.cpu_percent).toFixed(1) + " %" : "–"],
    ["Speicher", v.heap_mb != null ? Number(v.heap_mb).toFixed(0) + " MB" : "–"],
    ["Tasks", v.tasks != null ? v.tasks : "–"],
    ["Peers", v.peers != null ? v.peers : "–"],
    ["Mempool", v.txpool_size != null ? v.txpool_size : "–"],
  ];
  rows.forEach(function (r) {
    var row = el("div", "kv");
    row.appendChild(el("span", "k", r[0]));
    row.appendChild(el("span", "v", r[1]));
    box.appendChild(row);
  });
}

var candidateRequestRunning = false;
function becomeCandidate(name) {
  if (candidateRequestRunning) return;
  candidateRequestRunning = true;
  postJSON("/api/roles/set", { name: name, role: "candidate" })
    .then(function () {
      showToast(name + " ist jetzt Kandidat — Promotion wird automatisch geprueft", "success");
      sendWS("get_status");
    }, function (e) {
      showToast(e.message, "error");
    })
    .then(function () {
      candidateRequestRunning = false;
    });
}

// A node holding coins is not removed from its card: its coins would be stranded.
function confirmRemoveNode(n) {
  if ((Number(n.balance_zide) || 0) > 0) {
    if (window.confirm("Guthaben vorhanden! " + n.name + " haelt " + formatZide(n.balance_zide) +
                       ". Zuerst ueberweisen?")) {
      openNodeSend(n);
    }
    return;
  }
  if (window.confirm("Node entfernen? " + n.name)) removeNode(n.name);
}

// --- bonds and equivocation evidence (bonding page) ---------------------------------------

// Local nodes for a choice: the node list of /api/nodes, else the feed's.
function loadLocalNodeNames() {
  return fetchJSON("/api/nodes").then(function (d) {
    var list = (d && d.nodes) || [];
    return list.map(function (n) { return n.name; }).filter(Boolean).sort();
  }, function () {
    return sortedNodes().map(function (n) { return n.name; });
  });
}

function nodeChoice(id, names) {
  var s = el("select");
  s.id = id;
  names.forEach(function (n) {
    var o = el("option", "", n);
    o.value = n;
    s.appendChild(o);
  });
  return s;
}

function inputField(id, placeholder, type) {
  var i = el("input");
  i.id = id;
  i.type = type || "text";
  i.placeholder = placeholder || "";
  return i;
}

function formError(id) {
  var e = el("div", "form-error hidden");
  e.id = id;
  return e;
}

function setFormError(id, text) {
  var e = $(id);
  if (!e) return;
  e.textContent = text || "";
  show(e, !!text);
}

function bondRow(b, withUnbond) {
  var row = el("div", "card bond-row");
  row.setAttribute("data-tx", b.tx_hash || "");
  row.appendChild(kvRow("Bonder", b.bonder));
  row.appendChild(kvRow("Kandidat", b.candidate));
  row.appendChild(kvRow("Betrag", formatZide((Number(b.amount) || 0) / 1e8)));
  row.appendChild(kvRow("Ab Block", b.start_block));
  if (b.end_block) row.appendChild(kvRow("Bis Block", b.end_block));
  if (b.resolved_by) row.appendChild(kvRow("Beendet durch", b.resolved_by));
  if (withUnbond) {
    var own = sortedNodes().filter(function (n) { return n.address === b.bonder; })[0];
    if (own) {
      var btn = el("button", "btn btn-small", "Unbond");
      btn.addEventListener("click", function () {
        unbond(own.name, b.tx_hash);
      });
      row.appendChild(btn);
    }
  }
  return row;
}

function reloadBondingSoon() {
  setTimeout(function () {
    if (currentPage === "bonding") loadBondingPage();
  }, 1500);
}

function unbond(nodeName, txHash) {
  askTxPassword("Unbond", "Wallet-Passwort fuer den Unbond eingeben.").then(function (pw) {
    if (pw === null) return;
    postJSON("/api/bond/unbond", { node_name: nodeName, bond_tx_hash: txHash, password: pw }).then(function (d) {
      showToast((d && d.message) || "Unbond gesendet", "success");
      reloadBondingSoon();
    }, function (e) {
      showToast(e.message, "error");
    });
  });
}

function submitBondCreate() {
  var node = ($("bondNode") || {}).value;
  var candidate = (($("bondCandidate") || {}).value || "").trim();
  var amount = parseAmount(($("bondAmount") || {}).value);
  if (!node || !candidate || !(amount > 0)) return setFormError("bondCreateError", "Bitte alle Felder ausfuellen");
  setFormError("bondCreateError", "");
  askTxPassword("Bond erstellen", "Wallet-Passwort fuer den Bond eingeben.").then(function (pw) {
    if (pw === null) return;
    postJSON("/api/bond/create", { node_name: node, candidate_address: candidate, amount: amount, password: pw })
      .then(function (d) {
        showToast((d && d.message) || "Bond erstellt", "success");
        reloadBondingSoon();
      }, function (e) {
        setFormError("bondCreateError", e.message);
      });
  });
}

function submitBondRequest() {
  var node = ($("bondRequestNode") || {}).value;
  var message = ($("bondRequestMessage") || {}).value || "";
  if (!node) return setFormError("bondRequestError", "Bitte einen Node waehlen");
  setFormError("bondRequestError", "");
  postJSON("/api/bond/request", { node_name: node, message: message }).then(function (d) {
    showToast((d && d.message) || "Bond-Request gesendet", "success");
    reloadBondingSoon();
  }, function (e) {
    setFormError("bondRequestError", e.message);
  });
}

// An open request goes into the bond form, its amount rounded up to whole coins.
function takeBondRequest(r) {
  var c = $("bondCandidate");
  var a = $("bondAmount");
  if (c) c.value = r.candidate_address || "";
  if (a) a.value = String(Math.ceil(Number(r.amount_needed_zide) || 0));
}

function renderBonding(status, requests, names) {
  var box = $("bondingContent");
  if (!box) return;
  box.textContent = "";
  var stats = el("div", "stats-grid");
  [["Aktive Bonds", status.total_bonds || 0], ["Offene Requests", requests.count || 0],
    ["Chain-Hoehe", status.chain_height || 0], ["Historie", status.bond_history_count || 0]].forEach(function (s) {
    var c = el("div", "card stat");
    c.appendChild(el("div", "stat-label", s[0]));
    c.appendChild(el("div", "stat-value", String(s[1])));
    stats.appendChild(c);
  });
  box.appendChild(stats);

  var rules = el("div", "card");
  rules.id = "bondRules";
  rules.appendChild(el("div", "card-title", "Regeln"));
  rules.appendChild(kvRow("Promotion ab", formatZide(status.promotion_min_zide)));
  rules.appendChild(kvRow("Validator-Minimum", formatZide(status.validator_min_zide)));
  rules.appendChild(kvRow("Auto-Unbond ab eigenem Guthaben", formatZide(status.auto_unbond_own_min_zide)));
  rules.appendChild(kvRow("Auto-Unbond-Gebuehr", (status.auto_unbond_fee_percent || 0) + " %"));
  rules.appendChild(kvRow("Unbonding-Periode", (status.unbonding_period_blocks || 0) + " Bloecke"));
  box.appendChild(rules);

  var open = el("div", "card");
  open.appendChild(el("div", "card-title", "Offene Bond-Requests"));
  var openList = el("div");
  openList.id = "bondRequests";
  var reqs = requests.requests || [];
  if (!reqs.length) openList.appendChild(el("div", "hint", "Keine offenen Requests"));
  reqs.forEach(function (r) {
    var row = el("div", "card bond-request");
    row.setAttribute("data-candidate", r.candidate_address || "");
    row.appendChild(kvRow("Kandidat", (r.candidate_name || "") + " (" + String(r.candidate_address || "").slice(0, 16) + "…)"));
    row.appendChild(kvRow("Benoetigt", formatZide(r.amount_needed_zide)));
    if (r.message) row.appendChild(el("div", "bond-request-message", r.message));
    var take = el("button", "btn btn-small", "In Bond-Formular uebernehmen");
    take.addEventListener("click", function () {
      takeBondRequest(r);
    });
    row.appendChild(take);
    openList.appendChild(row);
  });
  open.appendChild(openList);
  box.appendChild(open);

  var create = el("div", "card");
  create.appendChild(el("div", "card-title", "Bond erstellen"));
  create.appendChild(nodeChoice("bondNode", names));
  create.appendChild(inputField("bondCandidate", "Kandidaten-Adresse (zide…)"));
  create.appendChild(inputField("bondAmount", "Betrag (ZIDE)"));
  create.appendChild(formError("bondCreateError"));
  create.appendChild(idButton("bondCreateSubmit", "btn", "Bond erstellen", submitBondCreate));
  box.appendChild(create);

  var ask = el("div", "card");
  ask.appendChild(el("div", "card-title", "Bond anfragen"));
  ask.appendChild(nodeChoice("bondRequestNode", names));
  ask.appendChild(inputField("bondRequestMessage", "Nachricht an das Netzwerk"));
  ask.appendChild(formError("bondRequestError"));
  ask.appendChild(idButton("bondRequestSubmit", "btn", "Bond-Request senden", submitBondRequest));
  box.appendChild(ask);

  var active = el("div", "card");
  active.appendChild(el("div", "card-title", "Aktive Bonds"));
  var activeList = el("div");
  activeList.id = "bondActive";
  var bonds = status.bonds || [];
  if (!bonds.length) activeList.appendChild(el("div", "hint", "Keine aktiven Bonds"));
  bonds.forEach(function (b) {
    activeList.appendChild(bondRow(b, true));
  });
  active.appendChild(activeList);
  box.appendChild(active);

  var resolved = el("div", "card");
  resolved.appendChild(el("div", "card-title", "Beendete Bonds"));
  var done = (status.bond_history || []).filter(function (b) { return !b.active; });
  if (!done.length) resolved.appendChild(el("div", "hint", "Keine beendeten Bonds"));
  done.forEach(function (b) {
    resolved.appendChild(bondRow(b, false));
  });
  box.appendChild(resolved);

  var evidence = el("div", "card");
  evidence.appendChild(el("div", "card-title", "Equivocation-Beweise"));
  var evBody = el("div");
  evBody.id = "equivocationEvidence";
  evidence.appendChild(evBody);
  box.appendChild(evidence);
  loadEquivocationEvidence(names);
}

function loadBondingPage() {
  var box = $("bondingContent");
  if (!box) return Promise.resolve();
  return Promise.all([fetchJSON("/api/bond/status?history=1"), fetchJSON("/api/bond/requests"), loadLocalNodeNames()])
    .then(function (r) {
      renderBonding(r[0] || {}, r[1] || {}, r[2] || []);
    }, function (e) {
      box.textContent = "";
      box.appendChild(el("div", "card empty", e.message));
    });
}

function submitEquivocation(item, nodeId, pwId, errId) {
  var pw = ($(pwId) || {}).value || "";
  if (!pw) return setFormError(errId, "Bitte Passwort eingeben.");
  setFormError(errId, "");
  var body = {
    node_name: ($(nodeId) || {}).value || "",
    offender_address: item.validator_address,
    offender_name: item.validator_name,
    block_index: item.block_index,
    prev_hash: item.prev_hash,
    block_hash_a: item.block_hash_a,
    signature_a: item.signature_a,
    public_key_a: item.public_key_a,
    block_hash_b: item.block_hash_b,
    signature_b: item.signature_b,
    public_key_b: item.public_key_b,
    password: pw,
  };
  if (item.attempt != null) body.attempt = item.attempt;
  postJSON("/api/equivocation/submit", body).then(function (d) {
    showToast((d && d.message) || "Beweis eingereicht", "success");
    setTimeout(function () {
      if (currentPage === "bonding") loadBondingPage();
    }, 3000);
  }, function (e) {
    setFormError(errId, e.message);
  });
}

function loadEquivocationEvidence(names) {
  var box = $("equivocationEvidence");
  if (!box) return Promise.resolve();
  return fetchJSON("/api/equivocation/evidence").then(function (d) {
    box.textContent = "";
    var list = (d && d.evidence) || [];
    if (!list.length) box.appendChild(el("div", "hint", "Keine Beweise"));
    list.forEach(function (item, i) {
      var row = el("div", "card evidence-row");
      row.appendChild(kvRow("Validator", (item.validator_name || "") + " " + String(item.validator_address || "").slice(0, 16)));
      row.appendChild(kvRow("Block", item.block_index));
      row.appendChild(kvRow("Status", item.already_slashed ? "bereits bestraft" : "offen"));
      if (!item.already_slashed) {
        row.appendChild(nodeChoice("evNode" + i, names));
        row.appendChild(inputField("evPw" + i, "Wallet-Passwort", "password"));
        row.appendChild(formError("evErr" + i));
        var b = el("button", "btn btn-small", "Einreichen");
        b.addEventListener("click", function () {
          submitEquivocation(item, "evNode" + i, "evPw" + i, "evErr" + i);
        });
        row.appendChild(b);
      }
      box.appendChild(row);
    });
  }, function (e) {
    box.textContent = e.message;
  });
}

// A peer's new bond request is toasted once; requests known at the first look and those of
// local nodes are not.
var seenBondRequests = null;
var lastBondRequestCount = -1;
function noticeBondRequests(count) {
  if (Number(count) === lastBondRequestCount) return Promise.resolve();
  lastBondRequestCount = Number(count) || 0;
  return fetchJSON("/api/bond/requests").then(function (d) {
    var first = seenBondRequests === null;
    if (first) seenBondRequests = {};
    var local = {};
    nodes.forEach(function (n) {
      local[n.address] = true;
    });
    ((d && d.requests) || []).forEach(function (r) {
      var key = r.candidate_address + ":" + r.timestamp;
      if (seenBondRequests[key]) return;
      seenBondRequests[key] = true;
      if (first || local[r.candidate_address]) return;
      var text = "Bond-Request von " + (r.candidate_name || String(r.candidate_address || "").slice(0, 16)) +
        (r.message ? ": " + r.message : "");
      showToast(text, "info");
      addLog("Bonding", "info", text);
    });
  }, function () {
    lastBondRequestCount = -1;
  });
}

// --- wallet key export ----------------------------------------------------------------------

// The file name keeps letters, digits, ".", "_" and "-" of the node name.
function walletExportFileName(nodeName, address) {
  return "zovuduv-wallet-" + String(nodeName || "").replace(/[^A-Za-z0-9._-]/g, "_") + "-" +
    String(address || "").slice(0, 12) + ".json";
}

function saveJSONFile(name, obj) {
  var blob = new Blob([JSON.stringify(obj, null, 2)], { type: "application/json" });
  var url = URL.createObjectURL(blob);
  var a = el("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  document.body.removeChild(a);
  setTimeout(function () {
    URL.revokeObjectURL(url);
  }, 10000);
}

function exportPrivateKey(nodeName) {
  if (!window.confirm("Private Key von " + nodeName + " exportieren? Wer diese Datei hat, verfuegt ueber das Guthaben. Nie weitergeben!")) {
    return Promise.resolve(false);
  }
  return askTxPassword("Private Key exportieren", "Wallet-Passwort fuer den Export eingeben.", true).then(function (pw) {
    if (pw === null) return false;
    return postJSON("/api/wallet/export", { name: nodeName, password: pw }).then(function (d) {
      var file = {
        warning: d.warning,
        exported_at: new Date().toISOString(),
        node_name: d.node_name || nodeName,
        wallet_kind: d.wallet_kind,
        address: d.address,
        public_key: d.public_key,
        private_key: d.private_key,
        crypto_alg: d.crypto_alg,
      };
      saveJSONFile(walletExportFileName(file.node_name, file.address), file);
      showToast("Private Key exportiert — sicher aufbewahren!", "success");
      return true;
    }, function (e) {
      showToast(e.message, "error");
      return false;
    });
  });
}

// --- maintenance ------------------------------------------------------------------------

var maintenanceActive = false;
// Entering pauses the validator for the chain's longest pause and can take up to 90 s.
var MAINTENANCE_DURATION_BLOCKS = 720;

function applyMaintenanceStatus(d) {
  maintenanceActive = !!(d && (d.active || d.in_maintenance || d.maintenance));
  show($("maintenanceBanner"), maintenanceActive);
  setText("maintenanceBtn", maintenanceActive ? "Wartung beenden" : "Wartungsmodus");
}

function enterMaintenance() {
  closeModal("maintenanceModal");
  return postJSON("/api/node/maintenance", { duration_blocks: MAINTENANCE_DURATION_BLOCKS }, { timeout: 95000 })
    .then(function (d) {
      showToast((d && d.message) || "Wartungsmodus aktiv", "success");
      applyMaintenanceStatus({ active: true });
    }, function (e) {
      showToast(e.message, "error");
    });
}

function resumeFromMaintenance() {
  return postJSON("/api/node/resume", {}).then(function () {
    showToast("Wartungsmodus beendet", "success");
    applyMaintenanceStatus({ active: false });
  }, function (e) {
    showToast(e.message, "error");
  });
}

function bindMaintenance() {
  var b = $("maintenanceBtn");
  if (b) b.addEventListener("click", function () {
    if (maintenanceActive) resumeFromMaintenance();
    else openModal("maintenanceModal");
  });
  var c = $("maintenanceConfirm");
  if (c) c.addEventListener("click", enterMaintenance);
}

// --- system logs and vitals ---------------------------------------------------------------

var LOG_CATEGORIES = ["NODE", "CONSENSUS", "MINING", "API", "CHAIN", "WALLET", "MANAGER", "SYSTEM",
  "WEBSOCKET", "DISCOVERY", "TXPOOL"];
var LOG_LEVELS = { DEBUG: 0, INFO: 1, WARN: 2, WARNING: 2, ERROR: 3, FATAL: 4 };
var lastLogLines = [];

function logLevelOf(entry) {
  if (typeof entry.level === "number") return entry.level;
  var name = String(entry.level_name || entry.level || "").toUpperCase();
  return LOG_LEVELS[name] != null ? LOG_LEVELS[name] : 1;
}

function logLine(e) {
  var time = String(e.timestamp || "");
  var m = time.match(/(\d\d:\d\d:\d\d(\.\d+)?)/);
  var parts = [m ? m[1] : time, e.level_name || "", "[" + (e.category || "") + "]", e.component || "",
    e.message || ""];
  if (e.fields && typeof e.fields === "object" && Object.keys(e.fields).length) parts.push(JSON.stringify(e.fields));
  return parts.join(" ");
}

function loadSystemLogs() {
  var box = $("logsContent");
  if (!box) return Promise.resolve();
  var count = ($("logCount") || {}).value || "500";
  var cat = ($("logCategory") || {}).value || "";
  var url = cat ? "/api/logs/category?category=" + encodeURIComponent(cat) + "&count=" + count
    : "/api/logs/recent?count=" + count;
  var min = Number(($("logLevel") || {}).value || 0);
  return fetchJSON(url).then(function (d) {
    var list = Array.isArray(d) ? d : (d && (d.logs || d.entries)) || [];
    var top = box.scrollTop;
    box.textContent = "";
    lastLogLines = [];
    list.forEach(function (e) {
      if (logLevelOf(e) < min) return;
      var text = logLine(e);
      lastLogLines.push(text);
      box.appendChild(el("div", "log-line log-" + String(e.level_name || "").toLowerCase().replace(/[^a-z]/g, ""), text));
    });
    if (!lastLogLines.length) box.appendChild(el("div", "empty", "Keine Log-Eintraege"));
    box.scrollTop = top;
  }, function (e) {
    box.textContent = "";
    box.appendChild(el("div", "empty", e.message));
  });
}

function loadLogStats() {
  return fetchJSON("/api/logs/stats").then(function (d) {
    var text = d && (d.file_logging || d.file_enabled) ? "Datei-Logging aktiv" : "Nur Terminal";
    if (d && d.total_entries != null) text += " · " + d.total_entries + " Eintraege";
    setText("logStats", text);
  }, function () {});
}

function loadVitalsCard() {
  return fetchJSON("/api/system/vitals").then(function (v) {
    var box = $("logVitals");
    if (!box || !v) return;
    box.textContent = "";
    var shown = {};
    Object.keys(v).slice(0, 24).forEach(function (k) {
      shown[k] = v[k];
    });
    appendFieldRows(box, shown, 1);
  }, function () {});
}

function loadPendingTx(boxId) {
  return fetchJSON("/api/wallet/pending").then(function (d) {
    var box = $(boxId);
    if (!box) return;
    box.textContent = "";
    var list = (d && (d.transactions || d.pending)) || [];
    if (!list.length) box.appendChild(el("div", "empty", "Keine ausstehenden Transaktionen"));
    list.forEach(function (t) {
      box.appendChild(el("div", "tx-row", String(t.hash || t.tx_hash || "").slice(0, 16) + " · " +
        formatZide(t.amount_zide != null ? t.amount_zide : t.amount)));
    });
    if (d && d.total_burned_zide != null) box.appendChild(el("div", "hint", "Verbrannt: " + formatZide(d.total_burned_zide)));
  }, function () {});
}

function loadLogsPage() {
  loadSystemLogs();
  loadLogStats();
  loadVitalsCard();
  loadPendingTx("logPending");
}

function bindLogs() {
  var sel = $("logCategory");
  if (sel) LOG_CATEGORIES.forEach(function (c) {
    var o = el("option", "", c);
    o.value = c;
    sel.appendChild(o);
  });
  ["logCount", "logCategory", "logLevel"].forEach(function (id) {
    var e = $(id);
    if (e) e.addEventListener("change", loadSystemLogs);
  });
  var auto = $("logAuto");
  if (auto) auto.addEventListener("change", function () {
    logAutoRefresh = auto.checked;
  });
  var copy = $("logCopy");
  if (copy) copy.addEventListener("click", function () {
    copyTextToClipboard(lastLogLines.join("\n"));
    showToast("Logs kopiert", "success");
  });
}
