// Node actions over the feed and the API: creation, display names, roles, removal, and the
// vitals bar. The pages that use them add their controls.
"use strict";

function createNodeOverFeed(role) {
  if (!wsConnected) {
    showToast("Keine Verbindung zum Server — bitte kurz warten und erneut versuchen.", "error");
    return false;
  }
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
  return sendWS("set_role", { name: name, role: role });
}

function removeNode(name) {
  return sendWS("remove_node", { name: name });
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
    Object.keys(v).slice(0, 24).forEach(function (k) {
      var x = v[k];
      box.appendChild(kvRow(k, typeof x === "object" ? JSON.stringify(x) : x));
    });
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
