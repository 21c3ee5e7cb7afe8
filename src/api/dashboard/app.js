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

// A button with its id and click handler.
function idButton(id, className, text, onClick) {
  var b = el("button", className, text);
  b.id = id;
  b.addEventListener("click", onClick);
  return b;
}

// Appends to `box` one card per [id, title]: the title, then an empty body with that id.
function bodyCards(box, cards) {
  cards.forEach(function (c) {
    var card = el("div", "card");
    card.appendChild(el("div", "card-title", c[1]));
    var body = el("div");
    body.id = c[0];
    card.appendChild(body);
    box.appendChild(card);
  });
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
// Counts the logins made in the overlay: a request sent before the latest one carried the old
// session, so its 401 says nothing about the new session.
var sessionRenewals = 0;
var SESSION_EXEMPT = ["/api/auth/session-status", "/api/auth/session-setup", "/login"];

function installSessionGuard() {
  var base = window.fetch;
  window.fetch = function (input, opts) {
    var url = typeof input === "string" ? input : (input && input.url) || String(input);
    var sentIn = sessionRenewals;
    return base(input, opts).then(function (r) {
      if (r.status !== 401 || sessionOverlayShown || sentIn !== sessionRenewals) return r;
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
          if (expired && !sessionOverlayShown && sentIn === sessionRenewals) showSessionExpired();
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
          sessionRenewals++;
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
      var wasCreating = pendingNodeCreate;
      pendingNodeCreate = false;
      var text = String(msg.message || msg.error || "Fehler");
      // The role steers mining: that answer to a mining request is a note, not a fault.
      if (text.indexOf("Mining wird automatisch durch die Rolle gesteuert") === 0) {
        showToast(text, "info");
        break;
      }
      var createError = $("createNodeError");
      var modal = $("createNodeModal");
      if (wasCreating && createError && modal && !modal.classList.contains("hidden")) {
        // The open modal keeps the reason beside the button that failed.
        createError.textContent = text;
        createError.classList.remove("hidden");
      }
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

// The node-info keys a full card shows, each with its label.
var NODE_CARD_KEYS = [
  ["chain_height", "Hoehe"], ["peer_count", "Peers"], ["is_mining", "Status"],
  ["is_leader", "Leader"], ["pool_score", "Pool-Score"], ["pool_score_breakdown", "Score-Anteile"],
  ["discipline", "Disziplin"], ["zide_score", "Zide-Score"], ["uptime", "Laufzeit"],
  ["blocks_seen", "Bloecke gesehen"], ["chain_blocks_mined", "Bloecke erzeugt"],
  ["last_mined_block", "Letzter eigener Block"], ["mining_stats", "Mining"],
  ["earliest_on_chain_block", "Erster Block on-chain"], ["bootstrap_candidate", "Bootstrap-Kandidat"],
  ["bootstrap_candidate_since", "Kandidat seit"], ["premium_qualified", "Premium qualifiziert"],
  ["premium_required_blocks", "Bloecke fuer Premium"], ["promotion_status", "Promotion"],
  ["promotion_eligible", "Promotion moeglich"], ["promotion_blocks_seen", "Promotion: Bloecke gesehen"],
  ["promotion_blocks_required", "Promotion: Bloecke noetig"], ["demotion_reason", "Demotion-Grund"],
  ["demotion_cooldown_until", "Demotion-Sperre bis"], ["leader_cooldown_active", "Leader-Pause"],
];

function formatUptime(v) {
  var s = Number(v);
  if (!isFinite(s)) return String(v);
  s = Math.floor(s);
  var h = Math.floor(s / 3600);
  var m = Math.floor((s % 3600) / 60);
  return h + " h " + two(m) + " min";
}

// One value of a node info as text: objects are summarised, never interpreted as markup.
function nodeValueText(key, v) {
  if (v === undefined || v === null || v === "") return "–";
  if (key === "is_mining") return v ? "Mining aktiv" : "Gestoppt";
  return fieldText(key, v);
}

function kvRow(label, value, key, valueClass) {
  var row = el("div", "kv");
  if (key) row.setAttribute("data-key", key);
  row.appendChild(el("span", "k", label));
  row.appendChild(el("span", "v" + (valueClass ? " " + valueClass : ""), value));
  return row;
}

function nodeCard(n, full) {
  var card = el("div", "card node-card");
  card.setAttribute("data-node", String(n.name || ""));
  var head = el("div", "node-head");
  var nameEl = el("span", "node-name", n.name || "");
  head.appendChild(nameEl);
  var disp = el("span", "node-display", n.display_name || "");
  head.appendChild(disp);
  if (full) {
    nameEl.title = "Anzeigename aendern";
    nameEl.addEventListener("click", function () {
      var v = window.prompt("Anzeigename fuer " + n.name, n.display_name || "");
      if (v !== null) setNodeDisplayName(n.name, v.trim());
    });
  }
  head.appendChild(el("span", "badge role-" + String(n.role || "peer").replace(/[^a-z-]/g, ""), n.role || ""));
  if (n.is_leader) head.appendChild(el("span", "badge badge-leader", "Leader"));
  card.appendChild(head);
  if (full) card.appendChild(premiumSwitch(n));
  if (n.address) {
    var addr = el("div", "mono small node-address", n.address);
    addr.title = "Adresse kopieren";
    addr.addEventListener("click", function () {
      copyTextToClipboard(n.address);
      showToast("Adresse kopiert", "success");
    });
    card.appendChild(addr);
  }
  card.appendChild(kvRow("Guthaben", formatZide(n.balance_zide), "balance_zide", "node-balance"));
  if (full) {
    NODE_CARD_KEYS.forEach(function (k) {
      card.appendChild(kvRow(k[1], nodeValueText(k[0], n[k[0]]), k[0]));
    });
    var strikes = onChainStrikes && onChainStrikes[n.name];
    card.appendChild(kvRow("Strikes", strikes == null ? 0 : strikes, "strikes"));
    var comp = el("div", "competitiveness hint");
    comp.setAttribute("data-comp", String(n.name || ""));
    fillCompetitivenessTile(comp, n.name);
    card.appendChild(comp);
    card.appendChild(nodeActions(n));
  } else {
    card.appendChild(kvRow("Hoehe", nodeValueText("chain_height", n.chain_height), "chain_height"));
    card.appendChild(kvRow("Peers", nodeValueText("peer_count", n.peer_count), "peer_count"));
    card.appendChild(kvRow("Status", nodeValueText("is_mining", n.is_mining), "is_mining"));
  }
  if (n.address && walletStatus && walletStatus.locked) {
    var lock = el("a", "lock-link", "Wallet gesperrt");
    lock.addEventListener("click", openWalletLock);
    card.appendChild(lock);
  }
  return card;
}

// --- premium switch and competitiveness tiles ---

// A switched state holds for 15 s: status updates in flight still carry the old one.
var PREMIUM_HOLD_MS = 15000;
var premiumHold = {};

function premiumState(n) {
  var h = premiumHold[n.name];
  if (h && Date.now() < h.until) return h.value;
  return !!n.bootstrap_candidate;
}

function premiumSwitch(n) {
  var row = el("label", "premium-row");
  var box = el("input");
  box.type = "checkbox";
  box.className = "premium-switch";
  box.checked = premiumState(n);
  box.addEventListener("change", function () {
    var want = box.checked;
    premiumHold[n.name] = { value: want, until: Date.now() + PREMIUM_HOLD_MS };
    postJSON("/api/registry/set-candidate", { node_name: n.name, candidate: want }).then(function (d) {
      showToast((d && d.message) || (want ? "Premium-Kandidat aktiviert" : "Premium-Kandidat deaktiviert"), "success");
    }, function (e) {
      delete premiumHold[n.name];
      box.checked = !want;
      showToast(e.message, "error");
    });
  });
  row.appendChild(box);
  row.appendChild(el("span", "", "Premium-Kandidat"));
  return row;
}

var competitiveness = null;

// The report's entry of one node: a map by node name, or a list with `node_name`/`name`.
function competitivenessOf(d, name) {
  if (!d || typeof d !== "object") return null;
  var src = d.nodes || d.reports || d;
  if (Array.isArray(src)) {
    for (var i = 0; i < src.length; i++) {
      if (src[i] && (src[i].node_name === name || src[i].name === name)) return src[i];
    }
    return null;
  }
  var v = src[name];
  return v && typeof v === "object" ? v : null;
}

function fillCompetitivenessTile(box, name) {
  box.textContent = "";
  var c = competitivenessOf(competitiveness, name);
  if (!c) return;
  var tile = el("div", "comp-tile");
  var score = c.score != null ? c.score : c.competitiveness_score;
  tile.appendChild(el("div", "", "Wettbewerb: " + (c.level || c.status || "–") + (score != null ? " · Score " + score : "")));
  if (c.hint || c.hint_de || c.recommendation) tile.appendChild(el("div", "hint", c.hint || c.hint_de || c.recommendation));
  var action = c.action || c.recommended_action;
  if (action) {
    var b = el("button", "btn btn-small", c.action_label || action);
    b.addEventListener("click", function () {
      postJSON("/api/vnext/competitiveness-action", { node_name: name, action: action }).then(function (d) {
        showToast((d && d.message) || "Aktion ausgefuehrt", "success");
      }, function (e) {
        showToast(e.message, "error");
      });
    });
    tile.appendChild(b);
  }
  box.appendChild(tile);
}

function renderCompetitiveness(d) {
  competitiveness = d;
  var tiles = document.querySelectorAll(".competitiveness[data-comp]");
  for (var i = 0; i < tiles.length; i++) fillCompetitivenessTile(tiles[i], tiles[i].getAttribute("data-comp"));
}

function nodeActions(n) {
  var box = el("div", "card-actions");
  function button(text, fn) {
    var b = el("button", "btn btn-small", text);
    b.addEventListener("click", fn);
    box.appendChild(b);
    return b;
  }
  button("Senden", function () {
    openNodeSend(n);
  });
  var role = String(n.role || "");
  if (role === "peer" || role === "observer") {
    button("Zum Kandidaten werden", function () {
      becomeCandidate(n.name);
    });
  }
  if (role === "validator" || role === "validator-premium") {
    button("Herabstufen", function () {
      if (!window.confirm(n.name + " zum Peer herabstufen?")) return;
      // The role steers mining: demoting alone stops it.
      setNodeRole(n.name, "peer");
    });
  }
  button("Name registrieren", function () {
    openNodeName(n);
  });
  button("Private Key exportieren", function () {
    exportPrivateKey(n.name);
  });
  button("Entfernen", function () {
    confirmRemoveNode(n);
  });
  return box;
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
      box.appendChild(nodeCard(n, id === "nodeCards"));
    });
  });
}

function renderStats() {
  var sum = 0;
  nodes.forEach(function (n) {
    sum += Number(n.balance_zide) || 0;
  });
  setText("statBalance", formatZide(sum));
  var total = txStats.total_tx != null ? txStats.total_tx : txStats.total || 0;
  var pending = txStats.pending_tx != null ? txStats.pending_tx : txStats.pending || 0;
  setText("statTx", total + " (" + pending + " offen)");
  var first = nodes[0] || {};
  var ci = first.consensus_info || {};
  // The epoch's validator set of the feed's pools, where the node info names no count.
  var poolSize = consensusPools && Array.isArray(consensusPools.leader_pool) ? consensusPools.leader_pool.length : 0;
  setText("statValidators", ci.validators != null ? ci.validators : ci.validator_count != null ? ci.validator_count : poolSize);
  setText("statMaxNodes", nodes.length + " / " + maxNodes);
}

var networkFiguresAt = 0;
function renderAll() {
  renderNodeCards();
  renderStats();
  // The network figures come with every re-render of the node data, at most every 5 s.
  if (typeof loadNetworkFigures === "function" && nodes.length && Date.now() - networkFiguresAt >= 5000) {
    networkFiguresAt = Date.now();
    loadNetworkFigures();
  }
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

// The switch says what the wallets are: without a master password there is nothing to lock,
// and switching it on offers the set-up.
function applyWalletStatus(st) {
  walletStatus = st || null;
  var sw = $("walletLockSwitch");
  if (sw && st) sw.checked = !!st.unlocked && !st.needs_setup;
  var label = $("walletLockLabel");
  if (label && st) {
    label.textContent = st.needs_setup || st.needs_recovery ? "kein Master-Passwort"
      : st.unlocked ? "Wallets entsperrt" : "Wallets gesperrt";
  }
}

// The poll's wallet state may be older than a lock or unlock just made here: when it differs
// from what the page knows, the wallet status route decides.
function takePolledWalletStatus(st) {
  if (!st) return;
  var known = walletStatus;
  var polledUnlocked = !!st.wallet_unlocked;
  var polledSetUp = !!st.has_master_password;
  if (!known || !!known.unlocked !== polledUnlocked || !known.needs_setup !== polledSetUp) {
    checkWalletLock();
  }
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

function walletLockModeOf(st) {
  if (!st) return null;
  if (st.needs_setup) return "setup";
  if (st.needs_recovery) return "recovery";
  if (st.locked) return "locked";
  if (st.no_session) return "no_session";
  return null;
}

var WALLET_LOCK_TITLES = {
  setup: "Master-Passwort erstellen",
  recovery: "Wallet-Recovery",
  locked: "Wallets gesperrt",
  no_session: "Keine Session konfiguriert",
};

function setWalletLockMode(mode, title) {
  walletLockMode = mode;
  setText("walletLockTitle", title || WALLET_LOCK_TITLES[mode]);
  setText("walletLockText", "");
  setText("walletLockSubmit", mode === "setup" ? "Passwort festlegen" : mode === "locked" ? "Entsperren"
    : mode === "no_session" ? "Session-Passwort setzen" : "Wiederherstellen");
  var pw = $("walletLockPassword");
  var confirm = $("walletLockConfirm");
  if (pw) pw.value = "";
  if (confirm) confirm.value = "";
  show(confirm, mode === "setup");
  show($("walletLockRememberRow"), mode === "locked");
  show($("walletLockForgot"), mode === "locked");
  hide($("walletLockSeedRow"));
  hide($("walletLockError"));
}

function openWalletLock() {
  return checkWalletLock().then(function (st) {
    if (!st) return;
    var mode = walletLockModeOf(st);
    if (!mode) {
      closeModal("walletLockModal");
      return;
    }
    setWalletLockMode(mode);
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
    if (!pw) return walletLockFail("Passwort eingeben");
    url = "/api/auth/wallet-recover";
    body = { password: pw };
  } else if (mode === "locked") {
    if (!pw) return walletLockFail("Passwort eingeben");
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
      if (d && d.recovery_seed) showRecoverySeed(d.recovery_seed);
      else if (done[mode]) showToast(done[mode], "success");
      checkWalletLock().then(function () {
        renderAll();
      });
    })
    .catch(function (e) {
      walletLockFail(e.message);
    });
}

// The forgotten-password path: the seed as typed, without the blanks a paste brings along.
function submitSeedReset() {
  var seed = (($("walletLockSeed") || {}).value || "").trim();
  if (!seed) return walletLockFail("Recovery-Seed eingeben");
  postJSON("/api/auth/wallet-reset-with-seed", { seed: seed })
    .then(function () {
      var f = $("walletLockSeed");
      if (f) f.value = "";
      setWalletLockMode("setup", "Neues Passwort setzen");
    })
    .catch(function (e) {
      walletLockFail(e.message);
    });
}

function showRecoverySeed(seed) {
  var words = $("seedWords");
  if (words) words.textContent = String(seed);
  var box = $("seedSaved");
  var go = $("seedContinue");
  if (box) box.checked = false;
  if (go) go.disabled = true;
  openModal("seedModal");
}

function bindWalletLock() {
  var forgot = $("walletLockForgot");
  if (forgot) forgot.addEventListener("click", function () {
    show($("walletLockSeedRow"));
    hide($("walletLockError"));
  });
  var seedSubmit = $("walletLockSeedSubmit");
  if (seedSubmit) seedSubmit.addEventListener("click", submitSeedReset);
  var box = $("seedSaved");
  var go = $("seedContinue");
  if (box && go) {
    box.addEventListener("change", function () {
      go.disabled = !box.checked;
    });
    go.addEventListener("click", function () {
      if (!box.checked) return;
      var words = $("seedWords");
      if (words) words.textContent = "";
      closeModal("seedModal");
      showToast("Master-Passwort gesetzt!", "success");
    });
  }
  var pw = $("walletLockPassword");
  if (pw) pw.addEventListener("keydown", function (e) {
    if (e.key === "Enter") submitWalletLock();
  });
}

// The wallet password of a signing action: empty when the node asks for none, else asked for in
// the transaction password overlay. Resolves to the password, or null when cancelled.
// `always`: ask even when the wallets do not require it for transactions (key export).
function askTxPassword(title, text, always) {
  return checkWalletLock().then(function (st) {
    if (!always && (!st || !st.tx_password_required)) return "";
    return new Promise(function (resolve) {
      setText("txPasswordTitle", title || "Transaktion bestaetigen");
      setText("txPasswordText", text || "Bitte Wallet-Passwort eingeben.");
      var input = $("txPasswordInput");
      var err = $("txPasswordError");
      input.value = "";
      hide(err);
      var submit = $("txPasswordSubmit");
      var modal = $("txPasswordModal");
      var cancel = modal.querySelector("[data-close]");
      function done(v) {
        submit.removeEventListener("click", ok);
        cancel.removeEventListener("click", no);
        input.removeEventListener("keydown", key);
        closeModal("txPasswordModal");
        resolve(v);
      }
      function ok() {
        if (!input.value) {
          err.textContent = "Passwort eingeben";
          show(err);
          return;
        }
        done(input.value);
      }
      function no() {
        done(null);
      }
      function key(e) {
        if (e.key === "Enter") ok();
      }
      submit.addEventListener("click", ok);
      cancel.addEventListener("click", no);
      input.addEventListener("keydown", key);
      openModal("txPasswordModal");
      input.focus();
    });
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
    renderPhaseBanner(d);
  }, function () {});
}

// The network phase, the next one with its countdown and, after a full reset, what to set up
// again (wallets and sessions were deleted with it).
function renderPhaseBanner(d) {
  var box = $("phaseBanner");
  if (!box) return;
  box.textContent = "";
  if (!d || !d.current) {
    hide(box);
    return;
  }
  box.appendChild(el("div", "phase-current", "Netzphase: " + (d.current.name || "")));
  if (d.next) {
    box.appendChild(el("div", "phase-next hint", "Naechste Phase: " + (d.next.name || "") +
      (d.countdown_text ? " in " + d.countdown_text : "")));
  }
  if (d.last_was_full_reset) {
    box.appendChild(el("div", "phase-reset warn", "Vollstaendiger Reset" + (d.last_reset_at ? " am " + d.last_reset_at : "") +
      ": Master-Passwort neu setzen, Nodes neu erstellen oder Backup importieren, Recovery-Seed neu sichern."));
  }
  show(box);
}

function loadBackupStatus() {
  return fetchJSON("/api/backup/status").then(function (d) {
    backupStatus = d;
  }, function () {});
}

// --- names: availability, registration, registry and reverse look-up -----------------------

var NAME_RESOLVE_MS = 5000;
var NAME_RESOLVE_TRIES = 60;

// The tier of the name as the registry keeps it (lower case, without "zide."/".zide").
function nameTier(name) {
  var n = normaliseZideName(name).length;
  if (n <= 3) return "Premium (1-3 Zeichen)";
  if (n <= 7) return "Standard (4-7 Zeichen)";
  return "Lang (8+ Zeichen)";
}

// Availability of an entered name: {name, available, fee_zide, tier, error}.
function checkNameAvailable(raw) {
  var name = normaliseZideName(raw);
  if (!name) return Promise.resolve({ name: "", available: false, error: "Namen eingeben" });
  return fetchJSON("/api/name/available?name=" + encodeURIComponent(name)).then(function (d) {
    return { name: name, available: !!d.available, fee_zide: d.fee_zide, tier: nameTier(name),
      error: d.validation_error || (d.available ? "" : "bereits vergeben") };
  }, function (e) {
    return { name: name, available: false, error: e.message };
  });
}

function nameInfoText(a) {
  if (a.error) return "zide." + a.name + ": " + a.error;
  return "zide." + a.name + " verfuegbar · Gebuehr: " + formatZide(a.fee_zide) + " · " + a.tier;
}

// Polls the name until it resolves; `onDone(address)` gets the owner, or null after the last try.
function waitForName(name, onDone) {
  var tries = 0;
  function once() {
    tries++;
    fetchJSON("/api/name/resolve?name=" + encodeURIComponent(name)).then(function (d) {
      if (d && d.address) onDone(d.address);
      else if (tries < NAME_RESOLVE_TRIES) setTimeout(once, NAME_RESOLVE_MS);
      else onDone(null);
    }, function () {
      if (tries < NAME_RESOLVE_TRIES) setTimeout(once, NAME_RESOLVE_MS);
      else onDone(null);
    });
  }
  setTimeout(once, NAME_RESOLVE_MS);
}

function registerName(nodeName, raw, infoId) {
  return checkNameAvailable(raw).then(function (a) {
    setText(infoId, nameInfoText(a));
    if (a.error) return false;
    if (!window.confirm("zide." + a.name + " fuer " + nodeName + " registrieren? Gebuehr: " +
                        formatZide(a.fee_zide) + " · " + a.tier)) return false;
    return askTxPassword("Name registrieren", "Wallet-Passwort fuer die Registrierung eingeben.").then(function (pw) {
      if (pw === null) return false;
      return postJSON("/api/name/register", { node: nodeName, name: a.name, password: pw }).then(function () {
        setText(infoId, "zide." + a.name + ": Registrierung gesendet, warte auf den Block…");
        waitForName(a.name, function (address) {
          if (address) {
            setText(infoId, "zide." + a.name + " → " + address);
            showToast("Name registriert: zide." + a.name, "success");
            loadNameRegistry();
          } else {
            setText(infoId, "zide." + a.name + ": noch nicht in der Chain");
          }
        });
        return true;
      }, function (e) {
        setText(infoId, e.message);
        return false;
      });
    });
  });
}

function loadNameRegistry() {
  var box = $("nameRegistry");
  if (!box) return Promise.resolve();
  return fetchJSON("/api/name/list").then(function (d) {
    box.textContent = "";
    var list = (d && d.names) || [];
    if (!list.length) box.appendChild(el("div", "hint", "Keine Namen registriert"));
    list.forEach(function (n) {
      var row = el("div", "kv name-row");
      row.appendChild(el("span", "k", n.name));
      row.appendChild(el("span", "v mono", n.owner));
      box.appendChild(row);
    });
  }, function (e) {
    box.textContent = e.message;
  });
}

function reverseLookup(address) {
  return fetchJSON("/api/name/reverse?address=" + encodeURIComponent(String(address || "").trim())).then(function (d) {
    return d && d.name ? d.name : "";
  });
}

// The names card of the wallet page.
function ensureNamesCard() {
  var page = $("page-wallet");
  if (!page || $("namesCard")) return;
  var card = el("div", "card");
  card.id = "namesCard";
  card.appendChild(el("div", "card-title", "Namen (.zide)"));
  var node = el("select");
  node.id = "nameNode";
  card.appendChild(node);
  card.appendChild(inputField("nameInput", "name oder name.zide"));
  var check = el("button", "btn btn-small btn-secondary", "Pruefen");
  check.id = "nameCheck";
  card.appendChild(check);
  var reg = el("button", "btn btn-small", "Registrieren");
  reg.id = "nameRegister";
  card.appendChild(reg);
  var info = el("div", "hint");
  info.id = "nameInfo";
  card.appendChild(info);
  card.appendChild(inputField("reverseInput", "Adresse fuer Rueckwaerts-Suche"));
  var rev = el("button", "btn btn-small btn-secondary", "Name suchen");
  rev.id = "reverseLookup";
  card.appendChild(rev);
  var revOut = el("div", "hint");
  revOut.id = "reverseResult";
  card.appendChild(revOut);
  card.appendChild(el("div", "card-title", "Registrierte Namen"));
  var reg2 = el("div");
  reg2.id = "nameRegistry";
  card.appendChild(reg2);
  page.appendChild(card);
  check.addEventListener("click", function () {
    checkNameAvailable($("nameInput").value).then(function (a) {
      setText("nameInfo", nameInfoText(a));
    });
  });
  reg.addEventListener("click", function () {
    registerName($("nameNode").value, $("nameInput").value, "nameInfo");
  });
  rev.addEventListener("click", function () {
    reverseLookup($("reverseInput").value).then(function (name) {
      setText("reverseResult", name ? name : "Kein Name fuer diese Adresse");
    }, function (e) {
      setText("reverseResult", e.message);
    });
  });
}

function showNamesCard() {
  ensureNamesCard();
  var sel = $("nameNode");
  if (sel) {
    var keep = sel.value;
    sel.textContent = "";
    sortedNodes().forEach(function (n) {
      var o = el("option", "", n.name);
      o.value = n.name;
      sel.appendChild(o);
    });
    if (keep) sel.value = keep;
  }
  loadNameRegistry();
}

// --- identity pages: login demonstration and recovery --------------------------------------

function identityStep(box, title, text) {
  var row = el("div", "card did-step");
  row.appendChild(el("div", "card-title", title));
  if (text != null) row.appendChild(el("div", "mono did-step-text", text));
  box.appendChild(row);
  return row;
}

function runIdentityLogin() {
  var name = normaliseZideName(($("didLoginName") || {}).value || "");
  var pw = ($("didLoginPassword") || {}).value || "";
  var audience = (($("didLoginAudience") || {}).value || "").trim() || window.location.host;
  var out = $("didLoginSteps");
  if (!out) return Promise.resolve();
  out.textContent = "";
  if (!name || !pw) {
    setFormError("didLoginError", "ZideID und Passwort erforderlich.");
    return Promise.resolve();
  }
  setFormError("didLoginError", "");
  var nonce = "";
  return postJSON("/api/did/challenge", { audience: audience }).then(function (c) {
    nonce = c.nonce;
    identityStep(out, "1. Challenge", c.message || c.nonce);
    return postJSON("/api/did/sign-challenge", { name: name, nonce: nonce, password: pw });
  }).then(function (s) {
    identityStep(out, "2. Signatur", String(s.signature || "").slice(0, 96) + "…");
    return postJSON("/api/did/verify", { name: name, nonce: nonce, signature: s.signature });
  }).then(function (v) {
    var p = v.profile || {};
    var card = identityStep(out, "3. Verifiziert");
    card.classList.add("did-verified");
    card.appendChild(kvRow("Name", v.zide_name || name));
    card.appendChild(kvRow("Anzeigename", p.display_name || "–"));
    card.appendChild(kvRow("Betreiber", p.operator || v.operator ? "ja" : "nein"));
    card.appendChild(kvRow("Bio", p.bio || "–"));
    card.appendChild(kvRow("Adresse", v.address || p.address || "–"));
  }).catch(function (e) {
    setFormError("didLoginError", e.message);
  });
}

function loadIdentityLoginPage() {
  var box = $("zideidLoginContent");
  if (!box || $("didLoginName")) return;
  box.textContent = "";
  var card = el("div", "card");
  card.appendChild(el("div", "card-title", "Login mit ZideID (Demonstration)"));
  card.appendChild(el("p", "hint", "Eine Anwendung stellt eine Challenge, die lokale Wallet signiert sie, die Anwendung prueft die Signatur gegen die ZideID."));
  card.appendChild(inputField("didLoginName", "ZideID (name.zide)"));
  card.appendChild(inputField("didLoginPassword", "Wallet-Passwort", "password"));
  card.appendChild(inputField("didLoginAudience", "Anwendung (Audience)"));
  card.appendChild(formError("didLoginError"));
  card.appendChild(idButton("didLoginRun", "btn", "Login testen", runIdentityLogin));
  box.appendChild(card);
  var steps = el("div");
  steps.id = "didLoginSteps";
  box.appendChild(steps);
}

function randomNonceHex() {
  var bytes = new Uint8Array(32);
  window.crypto.getRandomValues(bytes);
  return Array.prototype.map.call(bytes, function (b) {
    return (b < 16 ? "0" : "") + b.toString(16);
  }).join("");
}

function recoveryFields() {
  return {
    name: normaliseZideName(($("recName") || {}).value || ""),
    new_pq_public_key: (($("recNewKey") || {}).value || "").trim(),
    nonce: (($("recNonce") || {}).value || "").trim(),
    address: (($("recAddress") || {}).value || "").trim(),
    password: ($("recPassword") || {}).value || "",
  };
}

function loadRecoveryGuardians() {
  var name = normaliseZideName(($("recName") || {}).value || "");
  var box = $("recGuardians");
  if (!box) return Promise.resolve();
  box.textContent = "";
  if (!name) return Promise.resolve(setFormError("recError", "ZideID eingeben"));
  setFormError("recError", "");
  return fetchJSON("/api/did/resolve?name=" + encodeURIComponent(name)).then(function (d) {
    var doc = d.did || d.document || d;
    var g = doc.guardians || [];
    if (!g.length) box.appendChild(el("div", "hint", "Keine Guardians hinterlegt"));
    g.forEach(function (x) {
      box.appendChild(el("div", "mono guardian", typeof x === "object" ? x.address || x.name || JSON.stringify(x) : String(x)));
    });
  }, function (e) {
    box.appendChild(el("div", "hint", e.message));
  });
}

function signRecovery() {
  var f = recoveryFields();
  if (!f.name || !f.new_pq_public_key || !f.nonce || !f.address || !f.password) {
    return Promise.resolve(setFormError("recError", "Bitte alle Felder ausfuellen"));
  }
  setFormError("recError", "");
  return postJSON("/api/did/recovery-sign", f).then(function (d) {
    var att = d.attestation || d;
    setText("recAttestation", JSON.stringify(att));
    var list = $("recAttestations");
    if (list && !list.value.trim()) list.value = JSON.stringify([att]);
  }, function (e) {
    setFormError("recError", e.message);
  });
}

function submitRecovery() {
  var f = recoveryFields();
  var atts;
  try {
    atts = JSON.parse(($("recAttestations") || {}).value || "");
  } catch (e) {
    atts = null;
  }
  if (!Array.isArray(atts)) return Promise.resolve(setFormError("recError", "Attestations muessen ein JSON-Array sein"));
  if (!f.name || !f.new_pq_public_key || !f.nonce || !f.address) {
    return Promise.resolve(setFormError("recError", "Bitte alle Felder ausfuellen"));
  }
  setFormError("recError", "");
  f.attestations = atts;
  return postJSON("/api/did/recovery", f).then(function (d) {
    showToast((d && d.message) || "Recovery eingereicht", "success");
  }, function (e) {
    setFormError("recError", e.message);
  });
}

function loadIdentityRecoveryPage() {
  var box = $("zideidRecoveryContent");
  if (!box || $("recName")) return;
  box.textContent = "";
  var card = el("div", "card");
  card.appendChild(el("div", "card-title", "ZideID wiederherstellen"));
  card.appendChild(inputField("recName", "ZideID (name.zide)"));
  card.appendChild(idButton("recLoadGuardians", "btn btn-small btn-secondary", "Guardians laden", loadRecoveryGuardians));
  var guardians = el("div");
  guardians.id = "recGuardians";
  card.appendChild(guardians);
  card.appendChild(inputField("recNewKey", "Neuer PQ-Public-Key (hex)"));
  card.appendChild(inputField("recNonce", "Nonce (64 hex)"));
  var n = el("button", "btn btn-small btn-secondary", "Nonce erzeugen");
  n.id = "recNewNonce";
  n.addEventListener("click", function () {
    $("recNonce").value = randomNonceHex();
  });
  card.appendChild(n);
  card.appendChild(inputField("recAddress", "Adresse (Guardian oder Eigentuemer)"));
  card.appendChild(inputField("recPassword", "Wallet-Passwort", "password"));
  card.appendChild(idButton("recSign", "btn btn-small", "Als Guardian signieren", signRecovery));
  var att = el("div", "mono hint");
  att.id = "recAttestation";
  card.appendChild(att);
  var list = el("textarea");
  list.id = "recAttestations";
  list.rows = 4;
  list.placeholder = "Attestations (JSON-Array)";
  card.appendChild(list);
  card.appendChild(formError("recError"));
  card.appendChild(idButton("recSubmit", "btn", "Recovery einreichen", submitRecovery));
  box.appendChild(card);
}

// --- wallet page ------------------------------------------------------------------------

var walletList = [];
var walletTimers = [];
var BALANCE_SERIES_KEY = "zovuduv_dashboard_balance_series_v1";
var BALANCE_SAMPLE_MIN_MS = 45000;
var BALANCE_SAMPLES_MAX = 2000;
var NEXT_SEND_GROSS_KEY = "zovuduv_next_send_gross";
var MAILTO_MAX = 1800;

function format8(value) {
  var n = Number(value) || 0;
  return n.toLocaleString("de-DE", { minimumFractionDigits: 8, maximumFractionDigits: 8 }) + " ZIDE";
}

// A typed amount in German or plain form: "1.234,5" and "1234.5" both read as 1234.5.
function parseAmount(text) {
  var t = String(text || "").trim().replace(/\s/g, "");
  if (!t) return NaN;
  if (t.indexOf(",") >= 0) t = t.replace(/\./g, "").replace(",", ".");
  if (!/^\d+(\.\d+)?$/.test(t)) return NaN;
  return Number(t);
}

function loadWallets() {
  return fetchJSON("/api/wallet/list").then(function (d) {
    walletList = (d && d.wallets) || [];
    renderWalletCards();
    fillSendFrom();
    return walletList;
  }, function (e) {
    var box = $("walletCards");
    if (box && !walletList.length) {
      box.textContent = "";
      box.appendChild(el("div", "card empty", e.message));
    }
    return walletList;
  });
}

function walletCard(w) {
  var card = el("div", "card node-card wallet-card");
  card.setAttribute("data-address", String(w.address || ""));
  if (w.did_active) card.classList.add("wallet-seal");
  var head = el("div", "node-head");
  head.appendChild(el("span", "node-name", w.name || w.node_name || ""));
  if (w.zide_name) head.appendChild(el("span", "node-display", w.zide_name));
  head.appendChild(el("span", "badge", w.type === "node" ? "Node" : "Wallet"));
  card.appendChild(head);
  card.appendChild(el("div", "mono small", w.address || ""));
  card.appendChild(kvRow("Guthaben", formatZide(w.balance_zide), "balance_zide", "wallet-balance"));
  var tokens = el("div", "hint wallet-tokens");
  card.appendChild(tokens);
  var actions = el("div", "card-actions");
  function button(text, fn) {
    var b = el("button", "btn btn-small", text);
    b.addEventListener("click", fn);
    actions.appendChild(b);
  }
  button("Senden", function () {
    openNodeSend({ name: w.node_name || w.name, address: w.address, type: w.type, role: w.node_role });
  });
  button("URI kopieren", function () {
    copyPaymentURI(w.address, w.name);
  });
  button("QR", function () {
    showPaymentQR(w.address, w.name);
  });
  button("E-Mail", function () {
    openDepositMail(w.address, w.name);
  });
  button("Umbenennen", function () {
    var v = window.prompt("Neuer Name", w.name || "");
    if (v === null || !v.trim()) return;
    postJSON("/api/wallet/rename", { address: w.address, new_name: v.trim() }).then(loadWallets, function (e) {
      showToast(e.message, "error");
    });
  });
  button("Identitaet", function () {
    openDidOverlay(w);
  });
  // Names and the dead-man switch are signed by a node's own wallet.
  if (w.type === "node") {
    button("Name registrieren", function () {
      openNodeName({ name: w.node_name || w.name, address: w.address, type: w.type });
    });
    button("Totmann", function () {
      openNodeDeadman({ name: w.node_name || w.name, address: w.address, type: w.type });
    });
  }
  if (w.type !== "node") {
    button("Loeschen", function () {
      if (!window.confirm("Wallet loeschen?")) return;
      askTxPassword("Wallet loeschen", "Passwort zum Loeschen eingeben.").then(function (pw) {
        if (pw === null) return;
        postJSON("/api/wallet/delete", { address: w.address, type: w.type, password: pw }).then(function () {
          sendWS("get_status");
          loadWallets();
        }, function (e) {
          showToast(e.message, "error");
        });
      });
    });
  }
  card.appendChild(actions);
  return card;
}

function renderWalletCards() {
  var box = $("walletCards");
  if (!box) return;
  box.textContent = "";
  if (!walletList.length) {
    box.appendChild(el("div", "card empty", "Keine Wallets"));
    return;
  }
  walletList.forEach(function (w) {
    box.appendChild(walletCard(w));
  });
  var info = $("walletLockInfo");
  if (info) info.textContent = walletStatus && walletStatus.locked ? "Wallets gesperrt" : "";
}

// The deposit request as a mail: refused before the mail client opens when the link would be
// longer than mail clients take.
function depositMailLink(address, label) {
  var uri = buildPaymentURI(address, label);
  var body = "Hallo,\n\nbitte sende ZIDE an " + (label ? "\"" + label + "\", " : "") + "meine Adresse:\n" +
    address + "\n\nZahlungs-URI:\n" + uri + "\n";
  return "mailto:?subject=" + encodeURIComponent("ZIDE-Zahlungsanforderung") + "&body=" + encodeURIComponent(body);
}

function openDepositMail(address, label) {
  var link = depositMailLink(address, label);
  if (link.length > MAILTO_MAX) {
    showToast("E-Mail-Text zu lang fuer mailto", "error");
    return false;
  }
  window.location.href = link;
  return true;
}

// --- send form ---

function fillSendFrom() {
  var sel = $("sendFrom");
  if (!sel) return;
  var keep = sel.value;
  sel.textContent = "";
  walletList.forEach(function (w) {
    var o = el("option", "", (w.name || w.node_name || "") + " (" + formatZide(w.balance_zide) + ")");
    o.value = w.type === "node" ? "node:" + (w.node_name || w.name) : "wallet:" + w.address;
    o.setAttribute("data-address", String(w.address || ""));
    sel.appendChild(o);
  });
  if (keep) sel.value = keep;
}

function sendSource() {
  var sel = $("sendFrom");
  var v = (sel && sel.value) || "";
  var i = v.indexOf(":");
  if (i < 0) return null;
  var opt = sel.options[sel.selectedIndex];
  return { type: v.slice(0, i), id: v.slice(i + 1), address: opt ? opt.getAttribute("data-address") : "" };
}

function setGrossMode(on) {
  var box = $("sendGross");
  if (box) box.checked = on;
  setText("sendAmountLabel", on ? "Betrag (ZIDE) — Brutto (max. Belastung inkl. Fee-Abzug)"
    : "Betrag (ZIDE) — Netto an Empfaenger");
}

var feeTimer = null;
var feeSeq = 0;
function scheduleFeePreview() {
  if (feeTimer) clearTimeout(feeTimer);
  feeTimer = setTimeout(updateFeePreview, 300);
}

function updateFeePreview() {
  feeTimer = null;
  var box = $("sendFee");
  var amount = parseAmount(($("sendAmount") || {}).value);
  if (!box) return;
  if (!(amount > 0)) {
    var typed = String(($("sendAmount") || {}).value || "").trim();
    box.textContent = typed ? AMOUNT_ERROR : "";
    return;
  }
  var gross = !!($("sendGross") || {}).checked;
  var url = "/api/wallet/fee?amount=" + encodeURIComponent(String(amount));
  if (gross) {
    var src = sendSource();
    url += "&gross=1&address=" + encodeURIComponent((src && src.address) || "");
  }
  var seq = ++feeSeq;
  fetchJSON(url).then(function (d) {
    if (seq !== feeSeq) return;
    var net = gross ? d.net_zide : d.amount_zide;
    box.textContent = "";
    box.appendChild(el("div", "fee-net", "Netto: " + format8(net)));
    box.appendChild(el("div", "fee-fee", "Fee: " + format8(d.fee_zide)));
    box.appendChild(el("div", "fee-gross", "Brutto: " + format8(d.brutto_zide)));
    if (d.validator_balance_warning) box.appendChild(el("div", "warn", d.validator_balance_warning));
  }, function (e) {
    if (seq === feeSeq) box.textContent = e.message;
  });
}

function clearSendForm() {
  var to = $("sendTo");
  var amount = $("sendAmount");
  if (to) to.value = "";
  if (amount) amount.value = "";
  setText("sendFee", "");
}

function sendFail(text) {
  var e = $("sendError");
  if (!e) return;
  e.textContent = text;
  show(e);
}

var SEND_STATE_LABELS = { pending: "ausstehend", done: "bestaetigt", failed: "fehlgeschlagen" };
var AMOUNT_ERROR = "Betrag muss groesser als 0 ZIDE sein";
var ADDRESS_ERROR = "Ungueltige Adresse";

function submitSend() {
  hide($("sendError"));
  var src = sendSource();
  var toRaw = (($("sendTo") || {}).value || "").trim();
  var parsed = parsePaymentURI(toRaw);
  var amountField = $("sendAmount");
  if (parsed.amount && amountField && !amountField.value) amountField.value = String(parsed.amount);
  var amount = parseAmount(amountField && amountField.value);
  if (!src) return sendFail("Absender waehlen");
  if (parsed.parseError || !parsed.address) return sendFail("Empfaenger ungueltig");
  if (!(amount > 0)) return sendFail(amount === 0 ? AMOUNT_ERROR : "Betrag ungueltig");
  var gross = !!($("sendGross") || {}).checked;
  var to = parsed.address;
  if (isMistypedAddress(to)) return sendFail(ADDRESS_ERROR);
  if (!isZideAddress(to)) to = normaliseZideName(to) + ".zide";
  return askTxPassword("Transaktion senden", "Wallet-Passwort fuer die Ueberweisung eingeben.").then(function (pw) {
    if (pw === null) return false;
    var sent = sendWS("send_transaction", {
      from_type: src.type,
      from_id: src.id,
      to: to,
      amount: amount,
      amount_is_gross: gross,
      password: pw,
    });
    if (!sent) sendFail("Keine Verbindung zum Server");
    return sent;
  });
}

// Names as the registry keeps them: lower case, without the "zide." and ".zide" decorations.
function normaliseZideName(name) {
  return String(name || "").trim().toLowerCase().replace(/^zide\./, "").replace(/\.zide$/, "");
}

// --- local send history ---

function loadLocalSendHistory() {
  return fetchJSON("/api/wallet/local-tx-history?limit=10").then(function (d) {
    var box = $("localSendHistory");
    if (!box) return;
    box.textContent = "";
    var list = (d && d.transactions) || [];
    if (!list.length) box.appendChild(el("div", "empty", "Keine lokalen Sendungen"));
    list.forEach(function (t) {
      var row = el("div", "tx-row tx-" + String(t.status || "").replace(/[^a-z]/g, ""));
      row.setAttribute("data-tx", String(t.tx_hash || ""));
      row.appendChild(el("span", "tx-status", SEND_STATE_LABELS[t.status] || stateWord(t.status || "")));
      row.appendChild(el("span", "mono tx-hash", String(t.tx_hash || "").slice(0, 16)));
      row.appendChild(el("span", "tx-amount", formatZide(t.amount_zide)));
      row.appendChild(el("span", "mono small", String(t.to || "")));
      if (t.block_index != null) row.appendChild(el("span", "tx-block", "Block #" + t.block_index));
      if (t.error) row.appendChild(el("span", "danger", t.error));
      box.appendChild(row);
    });
  }, function () {});
}

// --- balance series (browser storage) ---

function readBalanceSeries() {
  try {
    var d = JSON.parse(window.localStorage.getItem(BALANCE_SERIES_KEY) || "{}");
    return d && typeof d === "object" ? d : {};
  } catch (e) {
    return {};
  }
}

// Stores a sample unless the address's last one is younger than 45 s; keeps the newest 2000.
function addBalanceSample(address, balance, nowMs) {
  if (!address) return false;
  var series = readBalanceSeries();
  var list = Array.isArray(series[address]) ? series[address] : [];
  var t = nowMs == null ? Date.now() : nowMs;
  var last = list.length ? list[list.length - 1] : null;
  if (last && t - last.t < BALANCE_SAMPLE_MIN_MS) return false;
  list.push({ t: t, b: Number(balance) || 0 });
  if (list.length > BALANCE_SAMPLES_MAX) list = list.slice(list.length - BALANCE_SAMPLES_MAX);
  series[address] = list;
  try {
    window.localStorage.setItem(BALANCE_SERIES_KEY, JSON.stringify(series));
  } catch (e) {
    return false;
  }
  return true;
}

function sampleNodeBalances() {
  return loadWallets().then(function (list) {
    var series = readBalanceSeries();
    var rebuilds = [];
    list.forEach(function (w) {
      if (w.type !== "node") return;
      var has = Array.isArray(series[w.address]) && series[w.address].length > 0;
      if (has) addBalanceSample(w.address, w.balance_zide);
      else rebuilds.push(rebuildSeriesFromHistory(w.address, w.balance_zide));
    });
    return Promise.all(rebuilds).then(renderBalanceChart);
  });
}

// The balance before each entry of the chain history, walking back from today's balance:
// incoming and rewards added to it, outgoing took its amount (the history counts the fee in),
// a transfer to oneself only the fee. Entries may come in any order; the samples come out
// oldest first, at least 45 s apart, at most 2000.
function rebuildBalanceSeries(entries, balanceZide, nowMs) {
  var list = (entries || []).slice().sort(function (a, b) {
    return Number(b.timestamp) - Number(a.timestamp);
  });
  var b = Number(balanceZide) || 0;
  var back = [{ t: nowMs, b: b }];
  list.forEach(function (e) {
    var t = Number(e.timestamp) * 1000;
    if (!(t > 0)) return;
    back.push({ t: t, b: Math.max(0, Math.round(b * 1e8) / 1e8) });
    var amount = Number(e.amount_zide) || 0;
    if (e.direction === "out") b += e.to && e.to === e.from ? Number(e.fee_zide) || 0 : amount;
    else b -= amount;
  });
  back.reverse();
  var out = [];
  back.forEach(function (p) {
    var last = out.length ? out[out.length - 1] : null;
    if (last && p.t - last.t < BALANCE_SAMPLE_MIN_MS) {
      // Of samples too close together the later balance is kept, at the earlier time.
      last.b = p.b;
      return;
    }
    out.push({ t: p.t, b: p.b });
  });
  return out.length > BALANCE_SAMPLES_MAX ? out.slice(out.length - BALANCE_SAMPLES_MAX) : out;
}

var HISTORY_REBUILD_PAGE = 500;
var HISTORY_REBUILD_PAGES = 50;
var rebuildRunning = {};

// An address without samples gets its series from the chain history, read once in pages.
function rebuildSeriesFromHistory(address, balanceZide) {
  if (!address || rebuildRunning[address]) return Promise.resolve(false);
  rebuildRunning[address] = true;
  var entries = [];
  function page(i) {
    if (i >= HISTORY_REBUILD_PAGES) return Promise.resolve();
    return fetchJSON("/api/wallet/history?address=" + encodeURIComponent(address) + "&limit=" + HISTORY_REBUILD_PAGE +
      "&offset=" + i * HISTORY_REBUILD_PAGE).then(function (d) {
      var got = (d && d.transactions) || [];
      entries = entries.concat(got);
      if (d && d.has_more && got.length) return page(i + 1);
    });
  }
  return page(0).then(function () {
    var series = readBalanceSeries();
    series[address] = rebuildBalanceSeries(entries, balanceZide, Date.now());
    try {
      window.localStorage.setItem(BALANCE_SERIES_KEY, JSON.stringify(series));
    } catch (e) {
      return false;
    }
    return true;
  }, function () {
    addBalanceSample(address, balanceZide);
    return false;
  }).then(function (ok) {
    delete rebuildRunning[address];
    return ok;
  });
}

// --- chain history of the chosen address ---

var walletHistory = { address: "", offset: 0, entries: [], hasMore: false, seq: 0 };

function historyFilters() {
  return {
    rewardsOnly: !!($("histRewardsOnly") || {}).checked,
    hideZero: !!($("histHideZero") || {}).checked,
    outOnly: !!($("histOutOnly") || {}).checked,
  };
}

function filterHistory(entries, f) {
  return (entries || []).filter(function (e) {
    var reward = e.direction === "reward" || !!e.is_leader_reward;
    if (f.rewardsOnly && !reward) return false;
    if (f.hideZero && !(Number(e.amount) > 0 || Number(e.amount_zide) > 0)) return false;
    if (f.outOnly && e.direction !== "out") return false;
    return true;
  });
}

function fillHistoryAddresses() {
  var sel = $("walletHistoryAddress");
  if (!sel) return;
  var keep = sel.value;
  sel.textContent = "";
  walletList.forEach(function (w) {
    var o = el("option", "", (w.name || w.node_name || "") + " · " + String(w.address || "").slice(0, 12) + "…");
    o.value = w.address;
    sel.appendChild(o);
  });
  if (keep) sel.value = keep;
  // Opening the page again reloads the history: blocks since may have added entries.
  if (sel.value) loadWalletHistory(true);
}

function loadWalletHistory(reset) {
  var address = ($("walletHistoryAddress") || {}).value || "";
  if (!address) return Promise.resolve();
  if (reset || address !== walletHistory.address) {
    walletHistory = { address: address, offset: 0, entries: [], hasMore: false, seq: walletHistory.seq + 1 };
  }
  var seq = walletHistory.seq;
  return fetchJSON("/api/wallet/history?address=" + encodeURIComponent(address) + "&limit=50&offset=" +
    walletHistory.offset).then(function (d) {
    if (seq !== walletHistory.seq) return;
    var got = (d && d.transactions) || [];
    walletHistory.entries = walletHistory.entries.concat(got);
    walletHistory.offset += got.length;
    walletHistory.hasMore = !!(d && d.has_more);
    renderWalletHistory();
  }, function (e) {
    var box = $("walletHistory");
    if (box) box.textContent = e.message;
  });
}

var TX_KIND_LABELS = {
  validator_alive: "Lebenszeichen", coinbase: "Reward", bond: "Bond", unbond: "Bond-Freigabe",
  name_register: "Namensregistrierung", token_create: "Token erstellt", token_transfer: "Token-Transfer",
};

function renderWalletHistory() {
  var box = $("walletHistory");
  if (!box) return;
  box.textContent = "";
  setText("walletHistoryAddr", walletHistory.address);
  var list = filterHistory(walletHistory.entries, historyFilters());
  if (!list.length) box.appendChild(el("div", "empty", "Keine Eintraege"));
  list.forEach(function (e) {
    var dir = e.direction === "reward" || e.is_leader_reward ? "reward" : e.direction === "out" ? "out" : "in";
    var row = el("div", "tx-row hist-row tx-" + dir);
    row.setAttribute("data-tx", String(e.tx_hash || ""));
    var t = new Date(Number(e.timestamp) * 1000);
    row.appendChild(el("span", "hint", t.toLocaleString("de-DE")));
    var amount = Number(e.amount_zide) || 0;
    row.appendChild(el("span", "tx-dir", dir === "reward" ? "Reward" : dir === "out" ? "Aus" : "Ein"));
    if (String(e.type || "") === "validator_alive" || (amount === 0 && e.type && e.type !== "transfer")) {
      // A sign of life moves no coins: its kind, not a signed zero.
      var kind = TX_KIND_LABELS[e.type] || fieldLabel(e.type);
      row.appendChild(el("span", "tx-amount", Number(e.fee_zide) > 0 ? kind + " · Gebuehr " + formatZide(e.fee_zide) : kind));
    } else {
      row.appendChild(el("span", "tx-amount", (dir === "out" ? "−" : "+") + formatZide(amount)));
    }
    row.appendChild(el("span", "tx-block", "Block #" + e.block_index));
    row.appendChild(el("span", "mono small", shortHashText(e.tx_hash)));
    box.appendChild(row);
  });
  show($("walletHistoryMore"), walletHistory.hasMore);
}

function shortHashText(h) {
  h = String(h || "");
  return h.length > 16 ? h.slice(0, 16) + "…" : h;
}

// --- dead-man panel ---

var BLOCK_SECONDS = 30;

function blocksToDays(blocks) {
  return ((Number(blocks) || 0) * BLOCK_SECONDS / 86400).toLocaleString("de-DE", { maximumFractionDigits: 1 });
}

function deadmanText(d) {
  if (!d || !d.enabled) return "Nicht aktiv";
  var parts = ["Aktiv → " + (d.beneficiary || "")];
  if (d.blocks_to_deadline != null) parts.push("Frist in " + blocksToDays(d.blocks_to_deadline) + " Tagen");
  if (d.in_warning_window) parts.push("Warnfenster!");
  if (d.claim_possible_now) parts.push("Anspruch jetzt moeglich");
  return parts.join(" · ");
}

function loadDeadmanStatus() {
  var box = $("deadmanList");
  if (!box) return Promise.resolve();
  var nodeWallets = walletList.filter(function (w) {
    return w.type === "node";
  });
  return Promise.all(nodeWallets.map(function (w) {
    return fetchJSON("/api/wallet/totmann?address=" + encodeURIComponent(w.address)).then(function (d) {
      return [w, d, null];
    }, function (e) {
      return [w, null, e];
    });
  })).then(function (rows) {
    box.textContent = "";
    if (!rows.length) box.appendChild(el("div", "empty", "Keine Node-Wallets"));
    rows.forEach(function (r) {
      var row = el("div", "kv deadman-row");
      row.setAttribute("data-address", String(r[0].address || ""));
      row.appendChild(el("span", "k", r[0].node_name || r[0].name || ""));
      row.appendChild(el("span", "v", r[2] ? r[2].message : deadmanText(r[1])));
      var b = el("button", "btn btn-small", "Verwalten");
      b.addEventListener("click", function () {
        openNodeDeadman({ name: r[0].node_name || r[0].name, address: r[0].address, type: r[0].type });
      });
      row.appendChild(b);
      box.appendChild(row);
    });
  });
}

// --- identities ---

var didTarget = null;
var didName = "";
var DID_WAIT_MS = 5000;
var DID_WAIT_TRIES = 36;

function didFail(text) {
  var err = $("didError");
  if (!err) return;
  err.textContent = text || "";
  show(err, !!text);
}

// Who vouches for an identity: its attestations, by name or address, with their statements.
function didVoucherText(doc) {
  var list = (doc && doc.attestations) || [];
  if (!list.length) return "Noch keine Bestaetigungen";
  return "Bestaetigt von: " + list.map(function (a) {
    var who = a.attester_name ? "zide." + a.attester_name : a.attester_address || "";
    return who + (a.statement ? " („" + a.statement + "“)" : "");
  }).join(", ");
}

function openDidOverlay(w) {
  didTarget = w;
  didName = "";
  ["didDisplayName", "didBio", "didWebsite", "didGuardians", "didAttestTarget", "didAttestStatement"].forEach(function (id) {
    var f = $(id);
    if (f) f.value = "";
  });
  didFail("");
  setText("didGuardianList", "");
  setText("didVouchers", "");
  setText("didInfo", "Lade Identitaet…");
  openModal("didOverlay");
  return fetchJSON("/api/did/by-address?address=" + encodeURIComponent(w.address)).then(function (doc) {
    doc = doc || {};
    didName = normaliseZideName(doc.zide_name || w.zide_name || "");
    setText("didInfo", "Identitaet " + (doc.zide_name || w.zide_name || ""));
    $("didDisplayName").value = doc.display_name || "";
    $("didBio").value = doc.bio || "";
    $("didWebsite").value = doc.website || "";
    var g = doc.recovery_guardians || [];
    $("didGuardians").value = g.join(", ");
    setText("didGuardianList", g.length ? "Guardians: " + g.join(", ") : "Keine Guardians");
    setText("didVouchers", didVoucherText(doc));
  }, function (e) {
    if (e.status !== 404) {
      setText("didInfo", e.message);
      return;
    }
    // No identity yet: its name, if the address has one, is the one to activate it under.
    return fetchJSON("/api/name/reverse?address=" + encodeURIComponent(w.address)).then(function (r) {
      return (r && r.name) || w.zide_name || "";
    }, function () {
      return w.zide_name || "";
    }).then(function (name) {
      didName = normaliseZideName(name);
      setText("didInfo", didName ? "Noch keine Identitaet fuer zide." + didName : "Zuerst einen zide.name registrieren");
    });
  });
}

function didProfile() {
  var guardians = (($("didGuardians") || {}).value || "").split(",").map(function (x) {
    return x.trim();
  }).filter(Boolean).map(function (x) {
    return isZideAddress(x) ? x.toLowerCase() : normaliseZideName(x);
  });
  return {
    display_name: (($("didDisplayName") || {}).value || "").trim(),
    bio: (($("didBio") || {}).value || "").trim(),
    website: (($("didWebsite") || {}).value || "").trim(),
    recovery_guardians: guardians,
  };
}

function didSigner(w, pw) {
  return { node: w.type === "node" ? w.node_name || w.name : "", address: w.address, password: pw };
}

function submitDidUpdate() {
  var w = didTarget;
  if (!w) return Promise.resolve();
  var profile = didProfile();
  if (profile.recovery_guardians.length > 3) {
    didFail("Hoechstens 3 Guardians");
    return Promise.resolve();
  }
  didFail("");
  return askTxPassword("Identitaet aktualisieren", "Wallet-Passwort fuer die Identitaet eingeben.").then(function (pw) {
    if (pw === null) return;
    // The profile as its own object, and its fields beside it, where the node reads them.
    var body = didSigner(w, pw);
    body.profile = profile;
    Object.keys(profile).forEach(function (k) {
      body[k] = profile[k];
    });
    return postJSON("/api/did/update", body).then(function () {
      closeModal("didOverlay");
      showToast("Identitaet gesendet — wartet auf den naechsten Block", "info");
      if (didName) waitForDid(didName, profile.display_name, 0);
    }, function (e) {
      didFail(e.message);
    });
  });
}

// The change is on chain once the record carries it.
function waitForDid(name, displayName, tries) {
  fetchJSON("/api/did/resolve?name=" + encodeURIComponent(name)).then(function (d) {
    if (d && d.display_name === displayName) {
      showToast("Identitaet zide." + name + " aktualisiert", "success");
      if (typeof loadWallets === "function") loadWallets();
      return;
    }
    throw new Error("noch nicht");
  }).catch(function () {
    if (tries + 1 < DID_WAIT_TRIES) setTimeout(function () {
      waitForDid(name, displayName, tries + 1);
    }, DID_WAIT_MS);
  });
}

function submitDidAttest() {
  var w = didTarget;
  if (!w) return Promise.resolve();
  var target = normaliseZideName(($("didAttestTarget") || {}).value);
  var statement = (($("didAttestStatement") || {}).value || "").trim();
  if (!target || !statement) {
    didFail("Name und Aussage eingeben");
    return Promise.resolve();
  }
  didFail("");
  return askTxPassword("Identitaet bestaetigen", "Wallet-Passwort fuer die Bestaetigung eingeben.").then(function (pw) {
    if (pw === null) return;
    var body = didSigner(w, pw);
    body.target_name = target;
    body.statement = statement;
    return postJSON("/api/did/attest", body).then(function () {
      showToast("Bestaetigung fuer zide." + target + " gesendet", "success");
    }, function (e) {
      didFail(e.message);
    });
  });
}

var SVG_NS = "http://www.w3.org/2000/svg";
function renderBalanceChart() {
  var box = $("balanceChart");
  if (!box) return;
  box.textContent = "";
  var series = readBalanceSeries();
  // Only the node wallets there are now: a removed node's line would go on as if it held coins.
  var names = {};
  (walletList || []).forEach(function (w) {
    if (w && w.type === "node" && w.address) names[w.address] = w.name || w.node_name || w.address;
  });
  var keys = Object.keys(series).filter(function (k) {
    return names[k] !== undefined && Array.isArray(series[k]) && series[k].length;
  });
  if (!keys.length) {
    box.appendChild(el("div", "empty", "Noch keine Messpunkte"));
    return;
  }
  var t0 = Infinity, t1 = -Infinity, b1 = 0;
  keys.forEach(function (k) {
    series[k].forEach(function (p) {
      t0 = Math.min(t0, p.t);
      t1 = Math.max(t1, p.t);
      b1 = Math.max(b1, p.b);
    });
  });
  var w = 600, h = 140;
  var svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 " + w + " " + h);
  svg.setAttribute("class", "chart");
  var colours = ["#3b6cf6", "#22c55e", "#a855f7", "#06b6d4", "#f59e0b"];
  keys.forEach(function (k, i) {
    var pts = series[k].map(function (p) {
      var x = t1 > t0 ? ((p.t - t0) / (t1 - t0)) * w : w / 2;
      var y = b1 > 0 ? h - (p.b / b1) * (h - 10) - 5 : h - 5;
      return x.toFixed(1) + "," + y.toFixed(1);
    });
    var line = document.createElementNS(SVG_NS, "polyline");
    line.setAttribute("points", pts.join(" "));
    line.setAttribute("fill", "none");
    line.setAttribute("stroke", colours[i % colours.length]);
    line.setAttribute("stroke-width", "2");
    svg.appendChild(line);
  });
  box.appendChild(svg);
  var legend = el("div", "chart-legend");
  keys.forEach(function (k, i) {
    var item = el("span", "legend-item");
    var swatch = el("span", "legend-swatch");
    swatch.style.background = colours[i % colours.length];
    item.appendChild(swatch);
    var pts = series[k];
    item.appendChild(document.createTextNode(names[k] + " · " + formatZide(pts[pts.length - 1].b)));
    legend.appendChild(item);
  });
  box.appendChild(legend);
}

// --- page life ---

function startWalletPage() {
  stopWalletPage();
  checkWalletLock().then(function (st) {
    if (st && walletLockModeOf(st) && walletLockModeOf(st) !== "no_session") openWalletLock();
  });
  try {
    if (window.sessionStorage.getItem(NEXT_SEND_GROSS_KEY) === "1") {
      window.sessionStorage.removeItem(NEXT_SEND_GROSS_KEY);
      setGrossMode(true);
    }
  } catch (e) {
    // storage unavailable: the mode stays as chosen
  }
  sampleNodeBalances().then(function () {
    fillHistoryAddresses();
    loadDeadmanStatus();
  });
  loadLocalSendHistory();
  loadPendingTx("walletPending");
  loadNameRegistry();
  walletTimers.push(setInterval(loadWallets, 10000));
  walletTimers.push(setInterval(loadLocalSendHistory, 10000));
  walletTimers.push(setInterval(function () {
    if (typeof loadDeadmanStatus === "function") loadDeadmanStatus();
  }, 60000));
  walletTimers.push(setInterval(sampleNodeBalances, 90000));
}

function stopWalletPage() {
  walletTimers.forEach(function (t) {
    clearInterval(t);
  });
  walletTimers = [];
}

function bindWalletPage() {
  var amount = $("sendAmount");
  if (amount) amount.addEventListener("input", scheduleFeePreview);
  var gross = $("sendGross");
  if (gross) gross.addEventListener("change", function () {
    setGrossMode(gross.checked);
    scheduleFeePreview();
  });
  var from = $("sendFrom");
  if (from) from.addEventListener("change", scheduleFeePreview);
  var to = $("sendTo");
  if (to) to.addEventListener("change", function () {
    var p = parsePaymentURI(to.value);
    if (!p.parseError && p.amount && amount && !amount.value) {
      amount.value = String(p.amount);
      scheduleFeePreview();
    }
  });
  var submit = $("sendSubmit");
  if (submit) submit.addEventListener("click", submitSend);
  ["histRewardsOnly", "histHideZero", "histOutOnly"].forEach(function (id) {
    var f = $(id);
    if (f) f.addEventListener("change", renderWalletHistory);
  });
  var histAddr = $("walletHistoryAddress");
  if (histAddr) histAddr.addEventListener("change", function () {
    loadWalletHistory(true);
  });
  var more = $("walletHistoryMore");
  if (more) more.addEventListener("click", function () {
    loadWalletHistory(false);
  });
  var didSubmit = $("didSubmit");
  if (didSubmit) didSubmit.addEventListener("click", submitDidUpdate);
  var didAttest = $("didAttestSubmit");
  if (didAttest) didAttest.addEventListener("click", submitDidAttest);
  var clear = $("balanceChartClear");
  if (clear) clear.addEventListener("click", function () {
    window.localStorage.removeItem(BALANCE_SERIES_KEY);
    renderBalanceChart();
  });
  var create = $("createWalletBtn");
  if (create) create.addEventListener("click", function () {
    openModal("createWalletModal");
  });
  var createSubmit = $("createWalletSubmit");
  if (createSubmit) createSubmit.addEventListener("click", function () {
    var name = (($("createWalletName") || {}).value || "").trim();
    postJSON("/api/wallet/create", { name: name }).then(function () {
      closeModal("createWalletModal");
      loadWallets();
    }, function (e) {
      showToast(e.message, "error");
    });
  });
}

installSessionGuard();
