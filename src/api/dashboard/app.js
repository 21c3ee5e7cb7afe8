// Shared client state, the request layer's session handling, the live feed client and its
// message dispatch, node cards, light mode and the wallet lock. Every text from the server is
// put into the page as text, never as markup: peers choose node names and notifications.
"use strict";

// --- shared state -------------------------------------------------------------------------

var nodes = [];
var txStats = {};
var onChainStrikes = {};
var eventLog = [];
var EVENT_LOG_MAX = 200;
var notifications = [];
var lightMode = false;
var lightRemote = "";
var startupOverlayShown = true;
var splashDone = false;
var confirmedNodeState = "pending";
var ws = null;
var wsConnected = false;
var selfUpdateInProgress = false;
var maxNodes = 3;
var vitals = null;
var consensusPools = null;
var walletStatus = null;
var suppressNextTxToast = false;
var pendingNodeCreate = false;
var WS_RECONNECT_MS = 3000;

// --- small DOM helpers --------------------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function el(tag, className, text) {
  var e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function show(e, on) {
  if (!e) return;
  if (on === false) e.classList.add("hidden");
  else e.classList.remove("hidden");
}

function hide(e) {
  show(e, false);
}

function setText(id, text) {
  var e = $(id);
  if (e) e.textContent = text == null ? "" : String(text);
}

// A link from server data: only http and https, never opening a window that can reach back.
function safeLink(href, text) {
  var a = el("a", "", text);
  if (/^https?:\/\//i.test(String(href || ""))) {
    a.href = href;
    a.target = "_blank";
    a.rel = "noopener noreferrer";
  }
  return a;
}

function formatZide(value) {
  var n = Number(value) || 0;
  return n.toLocaleString("de-DE", { minimumFractionDigits: 0, maximumFractionDigits: 8 }) + " ZIDE";
}

function two(n) {
  return (n < 10 ? "0" : "") + n;
}

// --- in-page event log --------------------------------------------------------------------

function addLog(source, type, message) {
  var d = new Date();
  eventLog.unshift({
    time: two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds()),
    source: source,
    type: type,
    message: String(message),
  });
  if (eventLog.length > EVENT_LOG_MAX) eventLog.length = EVENT_LOG_MAX;
  renderEventLog();
}

function renderEventLog() {
  ["eventLog", "eventLogMini"].forEach(function (id, i) {
    var box = $(id);
    if (!box) return;
    box.textContent = "";
    var list = i === 0 ? eventLog : eventLog.slice(0, 8);
    list.forEach(function (e) {
      var row = el("div", "event-row event-" + e.type);
      row.appendChild(el("span", "event-time", e.time));
      row.appendChild(el("span", "event-source", e.source));
      row.appendChild(el("span", "event-msg", e.message));
      box.appendChild(row);
    });
  });
}

// --- request layer, second half: an expired session ---------------------------------------

var sessionOverlayShown = false;
var SESSION_EXEMPT = ["/api/auth/session-status", "/api/auth/session-setup", "/login"];

function installSessionGuard() {
  var base = window.fetch;
  window.fetch = function (input, opts) {
    var url = typeof input === "string" ? input : (input && input.url) || String(input);
    return base(input, opts).then(function (r) {
      if (r.status !== 401 || sessionOverlayShown) return r;
      for (var i = 0; i < SESSION_EXEMPT.length; i++) {
        if (url.indexOf(SESSION_EXEMPT[i]) >= 0) return r;
      }
      return r
        .clone()
        .text()
        .then(function (t) {
          var body = null;
          try {
            body = JSON.parse(t);
          } catch (e) {
            body = undefined;
          }
          var expired = body === undefined || (body && body.code === "auth_required");
          if (expired && !sessionOverlayShown) showSessionExpired();
          return r;
        }, function () {
          return r;
        });
    });
  };
}

function showSessionExpired() {
  if (sessionOverlayShown) return;
  sessionOverlayShown = true;
  var overlay = el("div", "session-overlay");
  overlay.id = "sessionOverlay";
  var card = el("div", "modal-card session-card");
  card.appendChild(el("h2", "", "Session abgelaufen"));
  card.appendChild(el("p", "", "Bitte Passwort eingeben um die Session fortzusetzen."));
  var input = el("input");
  input.type = "password";
  input.id = "sessionPassword";
  input.placeholder = "Session-Passwort";
  var err = el("div", "form-error hidden");
  err.id = "sessionError";
  var button = el("button", "btn", "Einloggen");
  button.id = "sessionLogin";
  var link = el("a", "session-link", "Zur Login-Seite");
  link.href = "/login";
  card.appendChild(input);
  card.appendChild(err);
  card.appendChild(button);
  card.appendChild(link);
  overlay.appendChild(card);
  document.body.appendChild(overlay);
  function fail(text) {
    err.textContent = text;
    show(err);
  }
  function submit() {
    var pw = input.value;
    if (!pw) return fail("Passwort eingeben");
    button.disabled = true;
    fetch("/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ password: pw }),
      timeout: 15000,
    })
      .then(function (r) {
        return r.text().then(function (t) {
          var d;
          try {
            d = JSON.parse(t);
          } catch (e) {
            throw new Error("Antwort-Fehler");
          }
          return d;
        });
      })
      .then(function (d) {
        button.disabled = false;
        if (d && d.success) {
          if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
          sessionOverlayShown = false;
          showToast("Session erneuert", "success");
          return;
        }
        fail((d && d.error) || "Falsches Passwort");
      })
      .catch(function (e) {
        button.disabled = false;
        var m = e && e.message;
        if (m === "Antwort-Fehler") fail("Antwort-Fehler");
        else if (m === "Network request timed out") fail("Zeitueberschreitung");
        else fail("Verbindungsfehler");
      });
  }
  button.addEventListener("click", submit);
  input.addEventListener("keydown", function (e) {
    if (e.key === "Enter") submit();
  });
  input.focus();
}

// The JSON reader of the pages: the parsed answer, or an error with a German message and the
// status attached.
function fetchJSON(url, opts) {
  return fetch(url, opts).then(function (r) {
    return r.text().then(function (t) {
      var data = null;
      if (t) {
        try {
          data = JSON.parse(t);
        } catch (e) {
          var bad = new Error(r.ok ? "Ungueltige JSON-Antwort" : t.slice(0, 80) || "Anfrage fehlgeschlagen");
          bad.status = r.status;
          throw bad;
        }
      }
      if (!r.ok) {
        var err = new Error((data && data.error) || "HTTP " + r.status);
        err.status = r.status;
        err.data = data;
        throw err;
      }
      return data;
    });
  });
}

function postJSON(url, body, opts) {
  opts = opts || {};
  return fetchJSON(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body || {}),
    timeout: opts.timeout,
  });
}

// --- live feed ----------------------------------------------------------------------------

function wsURL() {
  var proto = window.location.protocol === "https:" ? "wss://" : "ws://";
  return proto + window.location.host + "/ws";
}

function setConnection(on) {
  wsConnected = on;
  var c = $("connStatus");
  if (!c) return;
  c.textContent = on ? "Verbunden" : "Getrennt";
  c.className = "conn " + (on ? "conn-on" : "conn-off");
}

function sendWS(action, data) {
  if (!ws || ws.readyState !== 1) return false;
  var msg = { action: action };
  if (data !== undefined) msg.data = data;
  ws.send(JSON.stringify(msg));
  return true;
}

function connectWebSocket() {
  var sock;
  try {
    sock = new WebSocket(wsURL());
  } catch (e) {
    setTimeout(connectWebSocket, WS_RECONNECT_MS);
    return;
  }
  ws = sock;
  sock.onopen = function () {
    setConnection(true);
    addLog("WebSocket", "info", "WebSocket verbunden");
    sendWS("get_status");
  };
  sock.onclose = function () {
    if (ws !== sock) return;
    setConnection(false);
    if (selfUpdateInProgress && typeof startUpdateReconnectWatcher === "function") {
      startUpdateReconnectWatcher();
    }
    addLog("WebSocket", "warning", "WebSocket getrennt, versuche erneut...");
    setTimeout(connectWebSocket, WS_RECONNECT_MS);
  };
  sock.onmessage = function (ev) {
    var msg;
    try {
      msg = JSON.parse(ev.data);
    } catch (e) {
      console.warn("WebSocket: ungueltige Nachricht", e);
      return;
    }
    handleWSMessage(msg);
  };
}

function takeStatus(msg) {
  if (Array.isArray(msg.nodes)) nodes = msg.nodes.slice();
  if (msg.tx_stats) txStats = msg.tx_stats;
  if (msg.on_chain_strikes) onChainStrikes = msg.on_chain_strikes;
  if (msg.vitals) {
    vitals = msg.vitals;
    if (typeof renderVitals === "function") renderVitals(vitals);
  }
  if (msg.consensus_pools) {
    consensusPools = msg.consensus_pools;
    if (typeof renderPools === "function") renderPools(consensusPools);
  }
  renderAll();
  if (nodes.length > 0 && typeof onNodesKnown === "function") onNodesKnown();
}

function handleWSMessage(msg) {
  if (!msg || typeof msg !== "object") return;
  if (msg.startup && typeof updateStartupOverlay === "function") updateStartupOverlay(msg.startup);
  var name = msg.node_name || msg.name || (msg.node && msg.node.name) || "";
  switch (msg.type) {
    case "initial_data":
      if (msg.system) {
        if (msg.system.max_nodes) maxNodes = msg.system.max_nodes;
        if (msg.system.light_mode) enterLightMode(msg.system.remote_node);
      }
      takeStatus(msg);
      break;
    case "status_update":
      takeStatus(msg);
      break;
    case "event":
      handleEvent(msg.event || msg.data || {});
      break;
    case "node_created":
      pendingNodeCreate = false;
      showToast("Node " + name + " erstellt!", "success");
      sendWS("get_status");
      if (typeof closeModal === "function") closeModal("createNodeModal");
      break;
    case "node_removed":
      showToast("Node " + name + " entfernt", "info");
      sendWS("get_status");
      break;
    case "role_changed":
      showToast(name + ": " + (msg.role || msg.new_role || ""), "info");
      break;
    case "transaction_sent":
      if (suppressNextTxToast) suppressNextTxToast = false;
      else showToast("Transaktion gesendet: " + String(msg.tx_hash || "").slice(0, 16), "success");
      if (typeof clearSendForm === "function") clearSendForm();
      if (typeof loadLocalSendHistory === "function") loadLocalSendHistory();
      break;
    case "error": {
      pendingNodeCreate = false;
      var text = String(msg.message || msg.error || "Fehler");
      if (text.indexOf("gesperrt") >= 0) openWalletLock();
      else showToast(text, "error");
      addLog("Server", "error", text);
      if (typeof loadLocalSendHistory === "function") loadLocalSendHistory();
      break;
    }
    case "update_progress":
      if (typeof handleUpdateProgress === "function") handleUpdateProgress(msg);
      break;
    case "notification":
      if (msg.notification) notifications.unshift(msg.notification);
      if (typeof setNotificationBadge === "function") setNotificationBadge(msg.unread);
      if (typeof renderNotifications === "function") renderNotifications();
      if (msg.notification) toastNotification(msg.notification);
      break;
    default:
      break;
  }
}

function toastNotification(n) {
  var title = String(n.title || "");
  var message = String(n.message || "");
  if (n.level === "critical") showToast(title + ": " + message, "error");
  else if (n.level === "warning") showToast(title, "warning");
  else if (n.source === "governance") showToast(title + ": " + message, "info");
}

function handleEvent(e) {
  var t = e.type || "";
  var d = e.data || e;
  var src = e.node || e.node_name || "Node";
  switch (t) {
    case "block_mined":
      addLog(src, "success", "Block #" + d.index + " gemined (" + String(d.hash || "").slice(0, 16) +
        "…, " + (Number(d.mine_time || d.duration || 0)).toFixed(1) + " s)");
      setTimeout(function () {
        if (typeof reloadBlockTable === "function") reloadBlockTable();
      }, 500);
      break;
    case "block_received":
      addLog(src, "info", "Block #" + d.index + " empfangen");
      break;
    case "mining_started":
      addLog(src, "info", "Mining gestartet");
      break;
    case "mining_stopped":
      addLog(src, "warning", "Mining gestoppt");
      break;
    case "mining_waiting":
      addLog(src, "warning", "Mining wartet (Peers: " + (d.peers || 0) + ", Validatoren: " + (d.validators || 0) + ")");
      break;
    case "role_changed":
      addLog(src, "info", "Rolle: " + (d.role || d.new_role || ""));
      break;
    case "node_started":
      addLog(src, "success", "Node gestartet");
      break;
    case "node_stopped":
      addLog(src, "warning", "Node gestoppt");
      break;
    case "validator_promoted":
      addLog(src, "success", "Zum Validator befoerdert");
      if (typeof showPromotionOverlay === "function") showPromotionOverlay(d);
      break;
    case "validator_demoted":
      addLog(src, "error", "Validator-Status verloren");
      showToast(src + ": Validator-Status verloren", "error");
      break;
    case "validator_premium":
      addLog(src, "success", "Premium-Validator");
      showToast(src + ": Premium-Validator", "success");
      break;
    case "sync_started":
    case "sync_completed":
      addLog(src, "info", t === "sync_started" ? "Sync gestartet" : "Sync abgeschlossen");
      setTimeout(function () {
        if (typeof checkChainSync === "function") checkChainSync();
      }, 500);
      setTimeout(function () {
        if (typeof checkChainSync === "function") checkChainSync();
      }, 1000);
      break;
    case "sync_progress":
      addLog(src, "info", "Sync: " + (d.current || d.height || 0) + " / " + (d.target || 0));
      break;
    case "sync_failed":
      addLog(src, "error", "Sync fehlgeschlagen");
      break;
    case "round_started":
      addLog(src, "info", "Runde gestartet");
      break;
    case "mining_pow_start":
      addLog(src, "info", "PoW gestartet");
      break;
    case "fork_detected":
      addLog(src, "error", "Fork erkannt");
      break;
    case "fork_resolved":
      addLog(src, "success", "Fork aufgeloest");
      break;
    default:
      addLog(src, "info", t || "event");
  }
}

// --- node cards ---------------------------------------------------------------------------

function sortedNodes() {
  return nodes.slice().sort(function (a, b) {
    return String(a.name || "").localeCompare(String(b.name || ""));
  });
}

function nodeCard(n) {
  var card = el("div", "card node-card");
  var head = el("div", "node-head");
  head.appendChild(el("span", "node-name", n.name || ""));
  if (n.display_name) head.appendChild(el("span", "node-display", n.display_name));
  head.appendChild(el("span", "badge role-" + String(n.role || "peer").replace(/[^a-z-]/g, ""), n.role || ""));
  card.appendChild(head);
  if (n.address) card.appendChild(el("div", "mono small", n.address));
  var rows = [
    ["Guthaben", formatZide(n.balance_zide)],
    ["Hoehe", n.chain_height == null ? "–" : n.chain_height],
    ["Peers", n.peer_count == null ? "–" : n.peer_count],
    ["Status", n.is_mining ? "Mining aktiv" : "Gestoppt"],
  ];
  rows.forEach(function (r) {
    var row = el("div", "kv");
    row.appendChild(el("span", "k", r[0]));
    row.appendChild(el("span", "v", r[1]));
    card.appendChild(row);
  });
  if (n.address && walletStatus && walletStatus.locked) {
    var lock = el("a", "lock-link", "Wallet gesperrt");
    lock.addEventListener("click", openWalletLock);
    card.appendChild(lock);
  }
  return card;
}

function renderNodeCards() {
  var list = sortedNodes();
  ["nodeOverview", "nodeCards"].forEach(function (id) {
    var box = $(id);
    if (!box) return;
    box.textContent = "";
    if (list.length === 0) {
      box.appendChild(el("div", "card empty", "Kein Node aktiv"));
      return;
    }
    list.forEach(function (n) {
      box.appendChild(nodeCard(n));
    });
  });
}

function renderStats() {
  var total = 0;
  nodes.forEach(function (n) {
    total += Number(n.balance_zide) || 0;
  });
  setText("statBalance", formatZide(total));
  setText("statTx", (txStats.total || 0) + (txStats.pending ? " (" + txStats.pending + " offen)" : ""));
  var first = nodes[0] || {};
  var ci = first.consensus_info || {};
  setText("statValidators", ci.validators != null ? ci.validators : ci.validator_count || 0);
  setText("statMaxNodes", nodes.length + " / " + maxNodes);
}

function renderAll() {
  renderNodeCards();
  renderStats();
  if (typeof renderWalletCards === "function") renderWalletCards();
}

// --- light mode ---------------------------------------------------------------------------

var LIGHT_HIDDEN_PAGES = ["dashboard", "nodes", "blockchain", "bonding", "governance", "tokens",
  "network", "metrics", "logs"];

function remoteBaseText(remote) {
  return String(remote || "").replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/\/+$/, "");
}

function enterLightMode(remote) {
  lightMode = true;
  lightRemote = remoteBaseText(remote);
  var items = document.querySelectorAll(".nav-item");
  for (var i = 0; i < items.length; i++) {
    var page = items[i].getAttribute("data-page");
    if (LIGHT_HIDDEN_PAGES.indexOf(page) >= 0) hide(items[i]);
  }
  var label = $("lightLabel");
  if (label) {
    label.textContent = "Light Wallet";
    show(label);
  }
  var base = $("remoteBase");
  if (base) {
    base.textContent = lightRemote;
    show(base, lightRemote !== "");
  }
  var exp = $("chainExportBtn");
  if (exp) hide(exp);
  if (typeof checkChainSync === "function") checkChainSync();
  if (typeof closeStartupOverlay === "function") closeStartupOverlay();
  if (typeof currentPage !== "undefined" && LIGHT_HIDDEN_PAGES.indexOf(currentPage) >= 0 &&
      typeof showPage === "function") {
    showPage("wallet");
  }
}

// --- wallet lock --------------------------------------------------------------------------

var walletLockMode = null;

function applyWalletStatus(st) {
  walletStatus = st || null;
  var sw = $("walletLockSwitch");
  if (sw && st) sw.checked = !!st.unlocked;
}

function checkWalletLock() {
  return fetchJSON("/api/auth/wallet-status")
    .then(function (st) {
      applyWalletStatus(st);
      return st;
    })
    .catch(function () {
      return null;
    });
}

function walletLockFail(text) {
  var e = $("walletLockError");
  if (!e) return;
  e.textContent = text;
  show(e);
}

function openWalletLock() {
  return checkWalletLock().then(function (st) {
    if (!st) return;
    var mode = st.needs_setup ? "setup" : st.needs_recovery ? "recovery" : st.no_session ? "no_session"
      : st.locked ? "locked" : null;
    walletLockMode = mode;
    if (!mode) {
      closeModal("walletLockModal");
      return;
    }
    var titles = {
      setup: "Master-Passwort erstellen",
      recovery: "Wallet-Recovery",
      locked: "Wallets gesperrt",
      no_session: "Keine Session konfiguriert",
    };
    setText("walletLockTitle", titles[mode]);
    setText("walletLockText", "");
    setText("walletLockSubmit", mode === "setup" ? "Passwort festlegen" : mode === "locked" ? "Entsperren" : "Weiter");
    show($("walletLockConfirm"), mode === "setup");
    show($("walletLockRememberRow"), mode === "locked");
    hide($("walletLockError"));
    openModal("walletLockModal");
  });
}

function submitWalletLock() {
  var pw = ($("walletLockPassword") || {}).value || "";
  var mode = walletLockMode;
  var url, body;
  if (mode === "setup") {
    var confirm = ($("walletLockConfirm") || {}).value || "";
    if (pw.length < 4) return walletLockFail("Mindestens 4 Zeichen");
    if (!confirm) return walletLockFail("Bitte Passwort bestaetigen");
    if (pw !== confirm) return walletLockFail("Passwoerter stimmen nicht ueberein");
    url = "/api/auth/wallet-setup";
    body = { password: pw };
  } else if (mode === "recovery") {
    url = "/api/auth/wallet-recover";
    body = { password: pw };
  } else if (mode === "locked") {
    url = "/api/auth/wallet-unlock";
    body = { password: pw, remember: !!($("walletLockRemember") || {}).checked };
  } else if (mode === "no_session") {
    if (pw.length < 4) return walletLockFail("Mindestens 4 Zeichen");
    url = "/api/auth/session-setup";
    body = { password: pw };
  } else {
    return;
  }
  postJSON(url, body)
    .then(function (d) {
      closeModal("walletLockModal");
      var done = { setup: "Master-Passwort gesetzt!", locked: "Wallets entsperrt!", recovery: "Wallets wiederhergestellt!" };
      if (d && d.recovery_seed && typeof showRecoverySeed === "function") showRecoverySeed(d.recovery_seed);
      else if (done[mode]) showToast(done[mode], "success");
      checkWalletLock();
    })
    .catch(function (e) {
      walletLockFail(e.message);
    });
}

// --- sync, phase, backup and dead-man views (filled in by their pages) ---------------------

var syncProgress = null;
var phaseStatus = null;
var backupStatus = null;

function loadSyncProgress() {
  return fetchJSON("/api/sync/progress").then(function (d) {
    syncProgress = d;
  }, function () {});
}

function loadPhaseStatus() {
  return fetchJSON("/api/phase/status").then(function (d) {
    phaseStatus = d;
  }, function () {});
}

function loadBackupStatus() {
  return fetchJSON("/api/backup/status").then(function (d) {
    backupStatus = d;
  }, function () {});
}

installSessionGuard();
