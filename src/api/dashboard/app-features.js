// Page switching, toasts and modals, the header's indicators (notifications, fork and sync
// banners, maintenance, update badge), the slot timer, the session check and the dashboard name.
"use strict";

// --- pages --------------------------------------------------------------------------------

var currentPage = "dashboard";
// Loaders run when their page is shown; leave hooks run when it is left. Pages add theirs.
var PAGE_LOADERS = {
  nodes: function () { loadPosHistory(); },
  blockchain: function () { reloadBlockTable(); },
  wallet: function () { startWalletPage(); showNamesCard(); },
  bonding: function () { loadBondingPage(); },
  governance: function () { loadGovernancePage(); },
  tokens: function () { loadTokenPage(); },
  network: function () { loadNetworkPage(); },
  credit: function () { loadCreditPage(); },
  "zideid-login": function () { loadIdentityLoginPage(); },
  "zideid-recovery": function () { loadIdentityRecoveryPage(); },
  metrics: function () { startMetricsPage(); },
  info: function () { loadInfoPage(); },
  logs: function () { loadLogsPage(); },
  help: function () { renderHelp(); },
};
// Page timers end when their page is left.
var PAGE_LEAVERS = {
  wallet: function () { stopWalletPage(); },
  metrics: function () { stopMetricsPage(); },
  network: function () { stopNetworkPage(); },
};

function showPage(name) {
  if (lightMode && LIGHT_HIDDEN_PAGES.indexOf(name) >= 0) name = "wallet";
  var target = $("page-" + name);
  if (!target) return;
  if (currentPage !== name && PAGE_LEAVERS[currentPage]) {
    try {
      PAGE_LEAVERS[currentPage]();
    } catch (e) {
      console.warn(e);
    }
  }
  var pages = document.querySelectorAll(".page");
  for (var i = 0; i < pages.length; i++) pages[i].classList.toggle("active", pages[i] === target);
  var items = document.querySelectorAll(".nav-item");
  for (var j = 0; j < items.length; j++) {
    items[j].classList.toggle("active", items[j].getAttribute("data-page") === name);
  }
  currentPage = name;
  PollingBus.setActivePage(name);
  if (PAGE_LOADERS[name]) {
    try {
      PAGE_LOADERS[name]();
    } catch (e) {
      console.warn(e);
    }
  }
}

function bindNavigation() {
  var items = document.querySelectorAll(".nav-item");
  for (var i = 0; i < items.length; i++) {
    items[i].addEventListener("click", function (e) {
      e.preventDefault();
      showPage(this.getAttribute("data-page"));
    });
  }
}

// --- toasts and modals --------------------------------------------------------------------

var TOAST_MS = 4000;

function showToast(message, type) {
  var box = $("toastContainer");
  if (!box) return;
  var t = el("div", "toast toast-" + (type || "info"), message);
  box.appendChild(t);
  setTimeout(function () {
    t.classList.add("toast-out");
    setTimeout(function () {
      if (t.parentNode) t.parentNode.removeChild(t);
    }, 400);
  }, TOAST_MS);
}

function openModal(id) {
  show($(id));
}

function closeModal(id) {
  hide($(id));
}

function bindModals() {
  var closers = document.querySelectorAll("[data-close]");
  for (var i = 0; i < closers.length; i++) {
    closers[i].addEventListener("click", function () {
      closeModal(this.getAttribute("data-close"));
    });
  }
}

// --- notifications ------------------------------------------------------------------------

function setNotificationBadge(unread) {
  var b = $("notifBadge");
  if (!b) return;
  var n = Number(unread) || 0;
  b.textContent = n > 99 ? "99+" : String(n);
  show(b, n > 0);
}

function renderNotifications() {
  var list = $("notifList");
  if (!list) return;
  list.textContent = "";
  if (!notifications.length) list.appendChild(el("div", "empty", "Keine Benachrichtigungen"));
  notifications.slice(0, 50).forEach(function (n) {
    var row = el("div", "notif notif-" + String(n.level || "info").replace(/[^a-z]/g, ""));
    row.appendChild(el("div", "notif-title", n.title || ""));
    row.appendChild(el("div", "notif-msg", n.message || ""));
    if (n.link) row.appendChild(safeLink(n.link, n.link));
    list.appendChild(row);
  });
}

function applyNotifications(d) {
  if (!d) return;
  if (Array.isArray(d.items)) notifications = d.items.slice();
  else if (Array.isArray(d.notifications)) notifications = d.notifications.slice();
  setNotificationBadge(d.unread);
  renderNotifications();
}

function loadNotifications() {
  return fetchJSON("/api/notifications").then(applyNotifications, function () {});
}

// --- banners and badges -------------------------------------------------------------------

function setForkBanner(health) {
  var b = $("forkBanner");
  if (!b) return;
  if (health && health.fork_detected) {
    var text = "FORK ERKANNT — Self-Repair laeuft...";
    if (health.local_height != null) text += " (Hoehe " + health.local_height + ")";
    var peers = health.peers || health.fork_peers;
    if (Array.isArray(peers) && peers.length) text += " · Peers: " + peers.map(function (p) {
      return typeof p === "object" && p ? p.name || p.peer_id || "" : String(p);
    }).join(", ");
    else if (typeof peers === "number") text += " · Peers: " + peers;
    b.textContent = text;
    show(b);
  } else {
    hide(b);
  }
}

function setNavBadge(id, count) {
  var b = $(id);
  if (!b) return;
  var n = Number(count) || 0;
  b.textContent = String(n);
  show(b, n > 0);
}

function renderSeeds(seeds) {
  var box = $("seedCards");
  if (!box || !seeds) return;
  var list = Array.isArray(seeds) ? seeds : seeds.seeds || [];
  box.textContent = "";
  list.forEach(function (s) {
    var card = el("div", "seed-card");
    var dot = el("span", "dot " + (s.online ? "dot-on" : "dot-off"));
    dot.title = s.online ? "Online" : "Offline seit " + (s.offline_since || s.last_seen || "unbekannt");
    card.appendChild(dot);
    card.appendChild(el("span", "seed-host", s.host || ""));
    card.appendChild(el("span", "seed-name", s.display_name || s.name || "Seed Peer"));
    if (!s.online) card.appendChild(el("span", "seed-off", "Offline seit " + (s.offline_since || "unbekannt")));
    box.appendChild(card);
  });
}

function loadSeeds() {
  return fetchJSON("/api/network/seeds").then(renderSeeds, function () {
    var box = $("seedCards");
    if (box) {
      box.textContent = "";
      box.appendChild(el("div", "empty", "Seed-Status nicht verfuegbar"));
    }
  });
}

// --- version, updates, auto-update --------------------------------------------------------

var localVersion = "";

function loadVersion() {
  return fetchJSON("/api/version").then(function (d) {
    localVersion = (d && d.version) || "";
    setText("versionBadge", "v" + localVersion);
  }, function () {});
}

function versionNewer(a, b) {
  var x = String(a || "").split(".");
  var y = String(b || "").split(".");
  for (var i = 0; i < 3; i++) {
    var p = parseInt(x[i], 10) || 0;
    var q = parseInt(y[i], 10) || 0;
    if (p !== q) return p > q;
  }
  return false;
}

function checkForUpdates() {
  return fetchJSON("/api/update/discovery-status").then(function (d) {
    var v = d && d.network_hint_version;
    var badge = $("updateBadge");
    if (!badge) return;
    if (v && versionNewer(v, localVersion)) {
      badge.textContent = "\u2191 Update: v" + v;
      show(badge);
      checkGovernanceUpdate();
    } else {
      hide(badge);
    }
  }, function () {});
}

function checkGovernanceUpdate() {
  return fetchJSON("/api/update/status").then(labelUpdateBadge, function () {});
}

function loadAutoUpdate() {
  return fetchJSON("/api/update/auto-update").then(function (d) {
    var sw = $("autoUpdateSwitch");
    if (sw && d) sw.checked = !!d.auto_update;
  }, function () {});
}

function handleUpdateProgress(msg) {
  selfUpdateInProgress = msg.phase !== "ready" && msg.phase !== "cancelled" && msg.phase !== "failed";
  if (msg.phase === "failed") showToast(String(msg.message || "Update fehlgeschlagen").split("\n")[0], "error");
  showUpdateWork(msg);
}

// After a self-update the old process is gone: ask for the new one's version until it answers,
// one request at a time, and give up after 400 failed attempts (10 minutes).
var UPDATE_WATCH_MS = 1500;
var UPDATE_WATCH_MAX = 400;
var updateWatcher = null;
function startUpdateReconnectWatcher() {
  if (updateWatcher) return;
  updateWatcher = { attempts: 0, timer: null, done: false };
  var w = updateWatcher;
  setText("updateWatchText", "Warte auf neuen Zovuduv-Prozess…");
  show($("updateWatchOverlay"));
  function attempt() {
    w.timer = null;
    fetchJSON("/api/version?ts=" + Date.now(), { headers: { "Cache-Control": "no-cache" }, timeout: 5000 }).then(function (d) {
      w.done = true;
      setText("updateWatchText", "Neue Version " + ((d && d.version) || "") + " — Seite wird neu geladen…");
      setTimeout(function () {
        window.location.reload();
      }, 700);
    }, function () {
      w.attempts++;
      if (w.attempts >= UPDATE_WATCH_MAX) {
        w.done = true;
        setText("updateWatchText", "Der neue Prozess antwortet nicht. Bitte die Seite manuell neu laden.");
        return;
      }
      w.timer = setTimeout(attempt, UPDATE_WATCH_MS);
    });
  }
  w.timer = setTimeout(attempt, UPDATE_WATCH_MS);
}

// --- sync and maintenance -----------------------------------------------------------------

var syncBusy = true;
var tipProgress = null;
var tipProgressAt = 0;

function startTipSyncPolling() {
  function once() {
    fetchJSON("/api/sync/tip-progress").then(function (d) {
      tipProgress = d;
      tipProgressAt = Date.now();
      maybeLoadBackupStrip();
    }, function () {}).then(function () {
      renderSyncHub(tipProgress, tipProgressAt);
      var fast = tipProgress && (tipProgress.tip_synced === false || tipProgress.history_fill_active);
      setTimeout(once, fast ? 700 : 3800);
    });
  }
  once();
}

// --- sync hub -----------------------------------------------------------------------------

var SYNC_STALE_MS = 15000;
var BACKUP_STRIP_MS = 14000;
var backupStripAt = 0;

function pct(part, whole) {
  var p = Number(whole) > 0 ? (Number(part) / Number(whole)) * 100 : 0;
  return Math.max(0, Math.min(100, Math.round(p)));
}

// The three pipes of the tip-progress answer: the start-up pipeline (four steps), the HTTP
// download to the tip and the background history fill, each with state, percentage and text.
function syncHubPipes(tp) {
  tp = tp || {};
  var cv = tp.chain_visual || {};
  var phase = Number(tp.sync_bootstrap_phase != null ? tp.sync_bootstrap_phase : cv.bootstrap_phase) || 0;
  var startDone = tp.sync_bootstrap_operational === true;
  var start = { name: "Startpipeline", state: startDone ? "fertig" : phase > 0 ? "laeuft" : "wartet",
    pct: startDone ? 100 : pct(phase, 4), text: cv.phase_hint_de || "" };
  var local = tp.tip_sync_local != null ? tp.tip_sync_local : cv.local_tip;
  var target = tp.tip_sync_target != null ? tp.tip_sync_target : cv.network_estimate;
  var http;
  if (tp.tip_synced) {
    http = { name: "HTTP / Tip-Download", state: "synchron", pct: 100,
      text: "Tip erreicht" + (cv.local_tip != null ? " (#" + cv.local_tip + ")" : "") };
  } else if (cv.http_sync_active || cv.catch_up_active || tp.tip_sync_phase) {
    http = { name: "HTTP / Tip-Download", state: "laeuft", pct: pct(local, target),
      text: tp.tip_sync_detail || tp.tip_sync_phase || "Hoehe " + (local || 0) + " / " + (target || 0) };
  } else {
    http = { name: "HTTP / Tip-Download", state: "wartet", pct: pct(local, target),
      text: "Hoehe " + (local || 0) + " / " + (target || 0) };
  }
  var fill;
  if (tp.history_complete) {
    fill = { name: "History Fill", state: "fertig", pct: 100, text: "Historie vollstaendig" };
  } else if (tp.history_fill_paused_no_archive) {
    fill = { name: "History Fill", state: "pausiert", pct: pct(Number(tp.history_fill_progress) || 0, 1),
      text: tp.history_fill_detail_de || "Kein Archiv erreichbar" };
  } else if (tp.history_fill_active) {
    fill = { name: "History Fill", state: "laeuft", pct: pct(Number(tp.history_fill_progress) || 0, 1),
      text: tp.history_fill_detail_de || "#" + (tp.history_fill_from || 0) + " → #" + (tp.history_fill_to || 0) };
  } else {
    fill = { name: "History Fill", state: "inaktiv", pct: pct(Number(tp.history_fill_progress) || 0, 1), text: "" };
  }
  return [start, http, fill];
}

// The chain overview bar: blocks below the lowest stored one (history still missing), the
// stored range up to the local tip, and what the network holds beyond it; widths in percent.
function chainBarSegments(cv) {
  cv = cv || {};
  var tip = Math.max(0, Number(cv.local_tip) || 0);
  var net = Math.max(tip, Number(cv.network_estimate) || 0);
  var low = Math.min(tip, Math.max(0, Number(cv.lowest_stored) || 0));
  var total = Math.max(1, net);
  var history = (low / total) * 100;
  var ahead = ((net - tip) / total) * 100;
  return { history: history, stored: Math.max(0, 100 - history - ahead), ahead: ahead, tip: tip, net: net, low: low };
}

function renderSyncHub(tp, at) {
  var box = $("syncPipes");
  if (!box) return;
  box.textContent = "";
  syncHubPipes(tp).forEach(function (p) {
    var cls = p.state === "fertig" || p.state === "synchron" ? " sync-pipe-done" : p.state === "laeuft" ? " sync-pipe-run" : "";
    var pipe = el("div", "sync-pipe" + cls);
    pipe.appendChild(el("span", "sync-pipe-state", p.state + " · " + p.pct + " %"));
    pipe.appendChild(el("div", "sync-pipe-name", p.name));
    var bar = el("div", "progress");
    var fill = el("div", "progress-fill");
    fill.style.width = p.pct + "%";
    bar.appendChild(fill);
    pipe.appendChild(bar);
    pipe.appendChild(el("div", "hint", p.text));
    box.appendChild(pipe);
  });
  var seg = chainBarSegments(tp && tp.chain_visual);
  var bar = $("syncChainBar");
  if (bar) {
    bar.textContent = "";
    [["seg-history", seg.history], ["seg-stored", seg.stored], ["seg-ahead", seg.ahead]].forEach(function (s) {
      var e = el("div", s[0]);
      e.style.width = s[1].toFixed(2) + "%";
      bar.appendChild(e);
    });
  }
  setText("syncChainLegend", tp ? "Gespeichert #" + seg.low + " – #" + seg.tip + " · Netz ~#" + seg.net : "");
  var stale = $("syncStale");
  if (stale) {
    var old = !tp || Date.now() - at > SYNC_STALE_MS;
    stale.textContent = !tp ? "Sync-Status nicht verfuegbar" : old ? "Daten veraltet: letzte Antwort vor " +
      Math.round((Date.now() - at) / 1000) + " s" : "";
    show(stale, old);
  }
}

// The backup strip follows a tip-progress answer, at most every 14 s.
function maybeLoadBackupStrip() {
  if (Date.now() - backupStripAt < BACKUP_STRIP_MS) return;
  backupStripAt = Date.now();
  fetchJSON("/api/backup/status").then(function (d) {
    backupStatus = d;
    setText("syncBackupStrip", backupSummary(d));
  }, function (e) {
    setText("syncBackupStrip", e.status === 501 ? "Backup: diese Daten stellt der Node noch nicht bereit." : "Backup: " + e.message);
  });
}

function backupSummary(d) {
  d = d || {};
  if (d.enabled === false) return "Backup: aus" + (d.reason ? " (" + d.reason + ")" : "");
  var parts = ["Backup bis #" + (d.last_backup_height != null ? d.last_backup_height : "–")];
  if (d.backup_verified_coverage_pct != null) parts.push("verifiziert " + Number(d.backup_verified_coverage_pct).toLocaleString("de-DE", { maximumFractionDigits: 1 }) + " %");
  if (d.backup_tip_lag_blocks != null) parts.push("Rueckstand " + d.backup_tip_lag_blocks + " Bloecke");
  if (d.backup_corrupt_count) parts.push(d.backup_corrupt_count + " defekte Chunks");
  if (d.backup_overall_health) parts.push("Zustand " + stateWord(d.backup_overall_health));
  return parts.join(" · ");
}

var chainSyncRunning = false;
var syncInfo = "";

// Local height, target and speed; a target far above the local height is only shown while
// catch-up runs, since a single peer's claim is not yet a target.
function syncProgressText(st, tp) {
  var cs = (st && st.chain_sync) || {};
  var local = cs.local_height != null ? cs.local_height : tp && tp.local_height;
  var target = cs.target_height != null ? cs.target_height : tp && (tp.network_tip || tp.target_height);
  if (local == null) return "";
  var catchUp = !!(slotMining && slotMining.catch_up_mode);
  if (target == null || (Number(target) > Number(local) + 10 && !catchUp)) target = local;
  var text = "Hoehe " + local + " / " + target;
  var speed = cs.blocks_per_sec != null ? cs.blocks_per_sec : tp && tp.blocks_per_sec;
  if (speed != null) text += " · " + Number(speed).toFixed(1) + " Bloecke/s";
  return text;
}
function checkChainSync() {
  // A light process holds no chain: there is nothing of its own to sync.
  if (lightMode) {
    syncBusy = false;
    hide($("syncBanner"));
    return;
  }
  if (chainSyncRunning) return;
  chainSyncRunning = true;
  var status = fetchJSON("/api/network/sync-status", { timeout: 5000 }).catch(function () {
    return null;
  });
  var tip = fetchJSON("/api/sync/tip-progress", { timeout: 12000 }).then(function (d) {
    tipProgress = d;
    tipProgressAt = Date.now();
    return d;
  }, function () {
    return Date.now() - tipProgressAt < 90000 ? tipProgress : null;
  });
  Promise.all([status, tip]).then(function (r) {
    chainSyncRunning = false;
    var st = r[0];
    var tp = r[1];
    var running = !!(st && ((st.chain_sync && st.chain_sync.active) || st.any_syncing));
    var tipBusy = !!(tp && (tp.sync_bootstrap_operational === false || tp.tip_synced === false));
    syncBusy = running || tipBusy;
    syncInfo = syncProgressText(st, tp);
    var banner = $("syncBanner");
    if (!banner) return;
    if (st && !running && !tipBusy) {
      hide(banner);
    } else if (syncBusy) {
      banner.textContent = "Chain synchronisiert… " + syncInfo;
      show(banner);
    }
  });
}

function startMaintenancePolling() {
  function once() {
    fetchJSON("/api/node/maintenance-status").then(applyMaintenanceStatus, function () {});
  }
  once();
  setInterval(once, 5000);
}

// --- slot timer ---------------------------------------------------------------------------

var slotAnchor = 0;
var slotIndex = -1;
var slotMining = null;
var BLOCK_INTERVAL_S = 30;

function updateMining(m) {
  if (!m) return;
  slotMining = m;
  var anchor = m.last_block_completion || m.last_block_time || 0;
  if (anchor > 1e12) anchor = anchor / 1000;
  if (m.last_block_index !== slotIndex || !slotAnchor) {
    slotIndex = m.last_block_index;
    if (anchor) slotAnchor = anchor;
  }
}

function drawSlot() {
  if (!slotMining || !slotAnchor) return;
  var elapsed = Math.max(0, Date.now() / 1000 - slotAnchor);
  var interval = slotMining.block_interval || BLOCK_INTERVAL_S;
  setText("slotNext", "#" + (Number(slotIndex) + 1));
  var s = Math.floor(elapsed);
  var e = $("slotElapsed");
  if (e) {
    e.textContent = Math.floor(s / 60) + ":" + two(s % 60);
    e.className = elapsed >= 0.95 * interval ? "danger" : elapsed >= 0.85 * interval ? "warn" : "";
  }
  var since = $("slotSince");
  if (since) {
    since.textContent = s + " s seit Block";
    since.className = s >= 70 ? "danger" : s >= 35 ? "warn" : "";
  }
  var avg = slotMining.avg_block_time;
  setText("slotAvg", avg ? "Ø " + Number(avg).toFixed(1) + " s" : "");
  var marker = $("slotMarker");
  if (marker) marker.textContent = interval + " s";
  var sync = $("slotSync");
  if (sync) {
    sync.textContent = syncBusy && syncInfo ? "Sync: " + syncInfo : "";
    show(sync, syncBusy && !!syncInfo);
  }
  var leader = slotMining.leader || "";
  if (leader && typeof leader === "object") leader = leader.name || leader.address || "";
  setText("slotLeader", leader ? "Leader: " + leader : "");
  var fill = $("slotBarFill");
  if (fill) {
    fill.style.width = Math.min(75, (elapsed / interval) * 75).toFixed(1) + "%";
    fill.className = "slot-bar-fill" + (elapsed >= 0.95 * interval ? " danger" : elapsed >= 0.85 * interval ? " warn" : "");
  }
  var live = $("bcLive");
  if (live) live.textContent = "Naechster Block (lokal): #" + (Number(slotIndex) + 1) + (leader ? " · Leader: " + leader : "") +
    blockchainTipText();
}

function startSlotTimer() {
  setInterval(drawSlot, 200);
}

// --- session and dashboard name -----------------------------------------------------------

function applyDashboardName(name) {
  setText("dashboardName", name || "");
  document.title = name ? name + " - Zovuduv Dashboard" : "Zovuduv Dashboard";
}

// Read once at start; the name is shown nowhere else, so a request lost while the node is
// still busy starting is asked again a few times rather than leaving the sidebar blank.
function loadSessionInfo(attempt) {
  attempt = attempt || 0;
  return fetchJSON("/api/auth/session-status").then(function (d) {
    applyDashboardName(d && d.dashboard_name);
    return d;
  }, function () {
    if (attempt < 4) {
      setTimeout(function () {
        loadSessionInfo(attempt + 1);
      }, 3000);
    }
    return null;
  });
}

function checkSession() {
  return fetch("/api/auth/session-status").then(function (r) {
    if (r.status === 401 || r.status === 403) {
      window.location.href = "/login";
      return;
    }
    return r.json().then(function (d) {
      if (d && (d.needs_setup || d.logged_in === false)) window.location.href = "/login";
    });
  }, function () {});
}

function saveDashboardName() {
  var v = (($("editNameInput") || {}).value || "").trim();
  postJSON("/api/auth/dashboard-name", { dashboard_name: v })
    .then(function () {
      applyDashboardName(v);
      closeModal("editNameModal");
      showToast("Dashboard-Name gespeichert", "success");
    })
    .catch(function (e) {
      showToast(e.message, "error");
    });
}

function logout() {
  if (!window.confirm("Wirklich abmelden?")) return;
  fetch("/logout", { method: "POST", headers: { "Content-Type": "application/json" } })
    .then(function () {
      window.location.href = "/login";
    }, function () {
      document.cookie = "zovuduv_session=; Max-Age=0; path=/";
      window.location.href = "/login";
    });
}

function bindHeader() {
  var bell = $("notifBell");
  if (bell) bell.addEventListener("click", function () {
    $("notifDropdown").classList.toggle("hidden");
  });
  var readAll = $("notifReadAll");
  if (readAll) readAll.addEventListener("click", function () {
    postJSON("/api/notifications/read", {}).then(loadNotifications, function () {});
  });
  var lo = $("logoutBtn");
  if (lo) lo.addEventListener("click", logout);
  var edit = $("editNameBtn");
  if (edit) edit.addEventListener("click", function () {
    $("editNameInput").value = $("dashboardName").textContent;
    openModal("editNameModal");
  });
  var save = $("editNameSubmit");
  if (save) save.addEventListener("click", saveDashboardName);
  var lockSw = $("walletLockSwitch");
  if (lockSw) lockSw.addEventListener("change", function () {
    if (lockSw.checked) {
      lockSw.checked = false;
      openWalletLock();
    } else {
      postJSON("/api/auth/wallet-lock", {}).then(checkWalletLock, function (e) {
        showToast(e.message, "error");
        checkWalletLock();
      });
    }
  });
  var lockSubmit = $("walletLockSubmit");
  if (lockSubmit) lockSubmit.addEventListener("click", submitWalletLock);
  var auto = $("autoUpdateSwitch");
  if (auto) auto.addEventListener("change", function () {
    postJSON("/api/update/auto-update", { enabled: auto.checked }).catch(function (e) {
      showToast(e.message, "error");
      loadAutoUpdate();
    });
  });
  var clear = $("eventLogClear");
  if (clear) clear.addEventListener("click", function () {
    eventLog = [];
    renderEventLog();
  });
  var createNode = $("createNodeBtn");
  if (createNode) createNode.addEventListener("click", function () {
    var createError = $("createNodeError");
    if (createError) {
      createError.textContent = "";
      createError.classList.add("hidden");
    }
    openModal("createNodeModal");
  });
  var createNodeSubmit = $("createNodeSubmit");
  if (createNodeSubmit) createNodeSubmit.addEventListener("click", function () {
    createNodeOverFeed(($("createNodeRole") || {}).value);
  });
}

// --- logs auto-refresh --------------------------------------------------------------------

var logAutoRefresh = true;
function startLogAutoRefresh() {
  setInterval(function () {
    if (currentPage === "logs" && logAutoRefresh && typeof loadSystemLogs === "function") loadSystemLogs();
  }, 3000);
}

// --- dashboard figures --------------------------------------------------------------------

var lastBlockSeen = -1;
function onMiningPoll(m) {
  updateMining(m);
  if (m && m.last_block_index != null && m.last_block_index !== lastBlockSeen) {
    var first = lastBlockSeen < 0;
    lastBlockSeen = m.last_block_index;
    if (!first) PollingBus.trigger("recent_blocks");
  }
}

function blockchainTipText() {
  var m = slotMining;
  if (!m || !m.peer_height_sample_ok || m.network_tip_height == null) return "";
  var gap = Number(m.network_tip_height) - Number(m.local_chain_height || 0);
  return gap >= 3 ? " · Netz-Tip #" + m.network_tip_height + " (" + gap + " voraus)" : "";
}

var roleFetchRunning = false;
function loadNetworkFigures() {
  if (roleFetchRunning) return;
  roleFetchRunning = true;
  var roles = fetchJSON("/api/network/all-nodes").then(function (d) {
    var c = { P: 0, C: 0, V: 0, Pr: 0 };
    ((d && d.nodes) || []).forEach(function (n) {
      var r = String(n.role || "");
      if (r === "validator-premium" || n.is_premium_validator) c.Pr++;
      else if (r === "validator" || r === "miner") c.V++;
      else if (r === "candidate") c.C++;
      else c.P++;
    });
    setText("statRoles", "P " + c.P + " · C " + c.C + " · V " + c.V + " · Pr " + c.Pr);
  }, function () {});
  var pool = fetchJSON("/api/bodrr/status").then(function (d) {
    var v = d && (d.reward_pool_zide != null ? d.reward_pool_zide : d.pool_zide);
    setText("statRewardPool", v != null ? formatZide(v) : "–");
  }, function () {});
  Promise.all([roles, pool]).then(function () {
    roleFetchRunning = false;
  });
}

function renderBlockChart(d) {
  var box = $("blockChart");
  if (!box) return;
  var list = Array.isArray(d) ? d : (d && d.blocks) || [];
  box.textContent = "";
  if (!list.length) {
    box.appendChild(el("div", "empty", "Noch keine Bloecke"));
    return;
  }
  list = list.slice(-60);
  var max = 1;
  list.forEach(function (b) {
    max = Math.max(max, Number(b.tx_count != null ? b.tx_count : (b.transactions || []).length) || 0);
  });
  list.forEach(function (b) {
    var n = Number(b.tx_count != null ? b.tx_count : (b.transactions || []).length) || 0;
    var bar = el("div", "block-bar");
    bar.style.height = Math.max(4, (n / max) * 60) + "px";
    bar.title = "#" + b.index + " · " + n + " Tx";
    box.appendChild(bar);
  });
}

// --- blockchain page ----------------------------------------------------------------------

var blockPage = 1;
var blockPages = 1;
var blockLoadSeq = 0;

function shortHash(h) {
  h = String(h || "");
  return h.length > 16 ? h.slice(0, 16) + "…" : h;
}

function reloadBlockTable() {
  if (currentPage !== "blockchain") return Promise.resolve();
  var box = $("blockchainContent");
  if (!box) return Promise.resolve();
  if (syncBusy && syncInfo) {
    box.textContent = "";
    box.appendChild(el("div", "card empty", "Synchronisierung laeuft: " + syncInfo));
    return Promise.resolve();
  }
  var url = "/api/blockchain/blocks?detail=1&page=" + blockPage + "&per_page=50&window=500";
  var min = Number(($("bcMinInterval") || {}).value);
  if (min > 0) url += "&min_interval_sec=" + encodeURIComponent(String(min));
  var seq = ++blockLoadSeq;
  return fetchJSON(url).then(function (d) {
    if (seq !== blockLoadSeq) return;
    renderBlockTable(d || {});
  }, function (e) {
    box.textContent = "";
    box.appendChild(el("div", "card empty", e.message));
  });
}

// The average over the gaps between the blocks shown: the window's own figure spans back to
// the genesis block, whose time lies long before the chain ran.
function averageBlockTimeText(blocks, fallback) {
  var sum = 0, n = 0;
  blocks.forEach(function (b) {
    var gap = Number(b.interval_since_prev_sec);
    if (Number(b.index) > 1 && isFinite(gap) && gap >= 0) {
      sum += gap;
      n++;
    }
  });
  if (n > 0) return formatDurationSeconds(sum / n);
  return fallback ? formatDurationSeconds(Number(fallback)) : "–";
}

function renderBlockTable(d) {
  var box = $("blockchainContent");
  var st = d.stats || {};
  setText("bcHeight", st.height != null ? st.height : "–");
  setText("bcTx", st.tx_in_window != null ? st.tx_in_window : "–");
  setText("bcAvg", averageBlockTimeText(d.blocks || [], st.avg_block_time_sec));
  blockPage = d.page || 1;
  blockPages = d.total_pages || 1;
  setText("bcPage", "Seite " + blockPage + " / " + blockPages);
  box.textContent = "";
  var table = el("table", "table block-table");
  var head = el("tr");
  ["#", "Hash", "Miner", "Tx", "Attester", "Zeit", "Dauer"].forEach(function (h) {
    head.appendChild(el("th", "", h));
  });
  table.appendChild(head);
  (d.blocks || []).forEach(function (b) {
    var tr = el("tr", "block-row");
    var t = new Date(Number(b.timestamp) * 1000);
    [b.index, shortHash(b.hash), b.miner_name || shortHash(b.miner_address),
      (b.transactions || []).length, b.attestation_count != null ? b.attestation_count : "–",
      two(t.getHours()) + ":" + two(t.getMinutes()) + ":" + two(t.getSeconds()),
      b.interval_since_prev_sec != null ? formatDurationSeconds(b.interval_since_prev_sec) : "–"].forEach(function (v) {
      tr.appendChild(el("td", "", v));
    });
    tr.addEventListener("click", function () {
      openBlockDetail(b.hash);
    });
    table.appendChild(tr);
  });
  box.appendChild(table);
}

function searchExplorer(text) {
  var q = String(text == null ? ($("bcSearch") || {}).value || "" : text).trim();
  var out = $("bcSearchResult");
  if (!q || !out) return Promise.resolve();
  return fetchJSON("/api/explorer/search?q=" + encodeURIComponent(q)).then(function (d) {
    out.textContent = "";
    if (!d || d.found !== true) {
      out.textContent = "Keine Ergebnisse fuer \"" + q + "\"";
      return;
    }
    var pre = el("pre", "mono small", JSON.stringify(d.block || d.tx || d.address || d.result || d, null, 2).slice(0, 4000));
    out.appendChild(pre);
  }, function (e) {
    out.textContent = e.message;
  });
}

// The block detail dialog: the block as the explorer finds it by its hash.
function openBlockDetail(hash) {
  var body = $("blockDetailBody");
  if (!body) return Promise.resolve();
  body.textContent = "";
  body.appendChild(el("div", "hint", "Lade Block…"));
  setText("blockDetailTitle", "Block " + shortHash(hash));
  openModal("blockDetailModal");
  return fetchJSON("/api/explorer/search?q=" + encodeURIComponent(String(hash || "").trim())).then(function (d) {
    body.textContent = "";
    var b = d && d.found === true ? d.block : null;
    if (!b) {
      body.appendChild(el("div", "empty", "Keine Ergebnisse fuer \"" + hash + "\""));
      return;
    }
    setText("blockDetailTitle", "Block #" + b.index);
    var t = new Date(Number(b.timestamp) * 1000);
    var txs = b.transactions || [];
    [["Hash", b.hash], ["Vorgaenger", b.prev_hash], ["Zeit", t.toLocaleString("de-DE")],
      ["Miner", (b.miner_name || "") + " · " + (b.miner_address || "")], ["Transaktionen", txs.length],
      ["Komitee", (b.attestation_committee || []).join(", ") || "–"],
      ["Attestierungen", (b.block_attestations || []).join(", ") || "–"],
      ["Attestierungen des Vorgaengers", (b.prev_block_attestations || []).join(", ") || "–"],
      ["Quorum", (b.quorum_received || 0) + " / " + (b.quorum_required || 0)],
      ["State-Hash", b.state_hash || "–"], ["Version", b.supported_version || "–"]].forEach(function (r) {
      body.appendChild(kvRow(r[0], r[1], "", r[0] === "Hash" || r[0] === "Vorgaenger" || r[0] === "State-Hash" ? "mono small" : ""));
    });
    var list = el("div", "block-detail-txs");
    txs.forEach(function (tx) {
      list.appendChild(el("div", "tx-row mono small", (tx.type || "") + " · " + shortHash(tx.hash) + " · " +
        formatZide((Number(tx.amount) || 0) / 1e8) + " → " + (tx.to || "")));
    });
    body.appendChild(list);
  }, function (e) {
    body.textContent = "";
    body.appendChild(el("div", "empty", e.message));
  });
}

function bindBlockchain() {
  var b = $("bcSearchBtn");
  if (b) b.addEventListener("click", function () {
    searchExplorer();
  });
  var f = $("bcSearch");
  if (f) f.addEventListener("keydown", function (e) {
    if (e.key === "Enter") searchExplorer();
  });
  var prev = $("bcPrev");
  if (prev) prev.addEventListener("click", function () {
    if (blockPage > 1) {
      blockPage--;
      reloadBlockTable();
    }
  });
  var next = $("bcNext");
  if (next) next.addEventListener("click", function () {
    if (blockPage < blockPages) {
      blockPage++;
      reloadBlockTable();
    }
  });
  var min = $("bcMinInterval");
  if (min) min.addEventListener("change", function () {
    blockPage = 1;
    reloadBlockTable();
  });
  var exp = $("bcExport");
  if (exp) {
    exp.id = "chainExportBtn";
    if (lightMode) hide(exp);
    exp.addEventListener("click", function () {
      window.location.href = "/api/chain/export";
    });
  }
}

// --- nodes page: proof-of-stake history ---------------------------------------------------

function loadPosHistory() {
  var box = $("nodeCards");
  if (!box) return;
  fetchJSON("/api/nodes/pos-history?limit=288").then(function (d) {
    var old = $("posHistory");
    if (old) old.remove();
    var card = el("div", "card");
    card.id = "posHistory";
    card.appendChild(el("div", "card-title", "Proof-of-Stake-Verlauf"));
    var snaps = (d && (d.entries || d.snapshots || d.history)) || [];
    card.appendChild(el("div", "hint", germanNumber(snaps.length, 0) + " Messpunkte"));
    var last = null;
    snaps.forEach(function (x) {
      if (x && (!last || Number(x.timestamp) > Number(last.timestamp))) last = x;
    });
    if (last) {
      card.appendChild(kvRow("Letzter Messpunkt", formatLocalTime(last.timestamp)));
      card.appendChild(kvRow("Hoehe", germanNumber(last.height, 0)));
      card.appendChild(kvRow("Durchschn. Pool-Score", germanNumber(last.avg_pool_score)));
      card.appendChild(kvRow("Aktiv / Mining / Pausiert", [last.active_count, last.mining_count,
        last.paused_count].map(function (x) { return germanNumber(x || 0, 0); }).join(" / ")));
    }
    box.parentNode.appendChild(card);
  }, function () {});
}

// --- governance page ------------------------------------------------------------------------

function proposalCard(p, names) {
  var card = el("div", "card proposal");
  card.setAttribute("data-id", p.id || "");
  card.appendChild(el("div", "card-title", (p.id || "") + " · " + (p.title || "")));
  if (p.description) card.appendChild(el("div", "proposal-description", p.description));
  card.appendChild(kvRow("Typ", p.type));
  if (p.type === "parameter") card.appendChild(kvRow("Parameter", (p.param_key || "") + " = " + (p.param_value || "")));
  card.appendChild(kvRow("Status", p.status));
  card.appendChild(kvRow("Von", p.proposer));
  card.appendChild(kvRow("Ja / Nein", (p.yes_weight || 0) + " / " + (p.no_weight || 0)));
  if (p.status === "active") {
    var choice = nodeChoice("govVoteNode-" + p.id, names);
    card.appendChild(choice);
    [[true, "Ja"], [false, "Nein"]].forEach(function (c) {
      var b = el("button", "btn btn-small", c[1]);
      b.addEventListener("click", function () {
        postJSON("/api/governance/vote", { node_name: choice.value, proposal_id: p.id, choice: c[0] }).then(function () {
          showToast(c[1] + "-Stimme abgegeben!", "success");
          loadGovernancePage();
        }, function (e) {
          showToast(e.message, "error");
        });
      });
      card.appendChild(b);
    });
  }
  return card;
}

function submitProposal() {
  var type = ($("govType") || {}).value || "text";
  var body = {
    node_name: ($("govNode") || {}).value || "",
    type: type,
    title: (($("govTitle") || {}).value || "").trim(),
    description: (($("govDescription") || {}).value || "").trim(),
  };
  if (!body.title) return setFormError("govError", "Titel erforderlich");
  if (!body.description) return setFormError("govError", "Beschreibung erforderlich");
  if (type === "parameter") {
    body.param_key = (($("govParamKey") || {}).value || "").trim();
    body.param_value = (($("govParamValue") || {}).value || "").trim();
    if (!body.param_key || !body.param_value) return setFormError("govError", "Parameter-Key und Wert erforderlich");
  }
  setFormError("govError", "");
  postJSON("/api/governance/create", body).then(function () {
    showToast("Proposal erstellt", "success");
    loadGovernancePage();
  }, function (e) {
    setFormError("govError", e.message);
  });
}

function renderGovernance(list, stats, names) {
  var box = $("governanceContent");
  if (!box) return;
  box.textContent = "";
  var cfg = stats.config || {};
  var grid = el("div", "stats-grid");
  [["Gesamt", stats.total_proposals], ["Aktiv", stats.active_proposals], ["Angenommen", stats.passed_proposals],
    ["Abgelehnt", stats.rejected_proposals]].forEach(function (s) {
    var c = el("div", "card stat");
    c.appendChild(el("div", "stat-label", s[0]));
    c.appendChild(el("div", "stat-value", String(s[1] || 0)));
    grid.appendChild(c);
  });
  box.appendChild(grid);
  var conf = el("div", "card");
  conf.id = "govConfig";
  conf.appendChild(el("div", "card-title", "Konfiguration"));
  Object.keys(cfg).sort().forEach(function (k) {
    conf.appendChild(kvRow(fieldLabel(k), fieldText(k, cfg[k]), k));
  });
  box.appendChild(conf);

  var form = el("div", "card");
  form.appendChild(el("div", "card-title", "Neues Proposal"));
  form.appendChild(nodeChoice("govNode", names));
  var type = el("select");
  type.id = "govType";
  [["text", "Text"], ["parameter", "Parameter"]].forEach(function (t) {
    var o = el("option", "", t[1]);
    o.value = t[0];
    type.appendChild(o);
  });
  form.appendChild(type);
  form.appendChild(inputField("govTitle", "Titel"));
  form.appendChild(inputField("govDescription", "Beschreibung"));
  form.appendChild(inputField("govParamKey", "Parameter-Key"));
  form.appendChild(inputField("govParamValue", "Neuer Wert"));
  form.appendChild(formError("govError"));
  form.appendChild(idButton("govSubmit", "btn", "Proposal erstellen", submitProposal));
  box.appendChild(form);

  var listBox = el("div");
  listBox.id = "govProposals";
  if (!list.length) listBox.appendChild(el("div", "card empty", "Keine Proposals"));
  list.forEach(function (p) {
    listBox.appendChild(proposalCard(p, names));
  });
  box.appendChild(listBox);
}

function loadGovernancePage() {
  var box = $("governanceContent");
  if (!box) return Promise.resolve();
  return Promise.all([fetchJSON("/api/governance/proposals"), fetchJSON("/api/governance/stats"), loadLocalNodeNames()])
    .then(function (r) {
      renderGovernance((r[0] && r[0].proposals) || [], r[1] || {}, r[2] || []);
    }, function (e) {
      box.textContent = "";
      box.appendChild(el("div", "card empty", e.message));
    });
}

// --- update overlay and flow ----------------------------------------------------------------

var updaterPollTimer = null;

function renderUpdaterStatus(d) {
  var box = $("updaterStatus");
  if (!box) return;
  box.textContent = "";
  appendFieldRows(box, d || {}, 1);
}

function loadUpdaterStatus() {
  return fetchJSON("/api/update/updater-status").then(function (d) {
    renderUpdaterStatus(d);
    var running = !!(d && (d.downloading || d.status === "downloading" || d.state === "downloading"));
    if (running && !updaterPollTimer) {
      updaterPollTimer = setInterval(loadUpdaterStatus, 1500);
    } else if (!running && updaterPollTimer) {
      clearInterval(updaterPollTimer);
      updaterPollTimer = null;
    }
    return d;
  }, function (e) {
    setText("updaterStatus", e.message);
  });
}

function renderGovernanceUpdate(d) {
  var box = $("updateGovStatus");
  if (!box) return;
  box.textContent = "";
  box.appendChild(kvRow("Lokale Version", localVersion));
  if (!d || !d.has_proposal) {
    box.appendChild(el("div", "hint", "Kein aktives Update-Proposal"));
    return;
  }
  Object.keys(d).sort().forEach(function (k) {
    var v = d[k];
    if (typeof v !== "object" || v === null) box.appendChild(kvRow(fieldLabel(k), fieldText(k, v), k));
  });
}

function loadUpdateDiscovery() {
  return fetchJSON("/api/update/discovery-status").then(function (d) {
    var box = $("updateDiscovery");
    if (!box) return;
    box.textContent = "";
    appendFieldRows(box, d || {}, 1);
  }, function () {});
}

function openUpdateOverlay() {
  openModal("updateModal");
  setFormError("updateError", "");
  fetchJSON("/api/update/status").then(renderGovernanceUpdate, function (e) {
    setText("updateGovStatus", e.message);
  });
  loadUpdaterStatus();
  loadUpdateDiscovery();
}

function closeUpdateOverlay() {
  if (updaterPollTimer) clearInterval(updaterPollTimer);
  updaterPollTimer = null;
  closeModal("updateModal");
}

function updateAction(url, body, done) {
  setFormError("updateError", "");
  return postJSON(url, body || {}, { timeout: 120000 }).then(function (d) {
    showToast((d && d.message) || done, "success");
    loadUpdaterStatus();
  }, function (e) {
    setFormError("updateError", e.message);
  });
}

// The badge names the governance state of the offered version: locked in, active, or the
// approval so far while it is signalled.
function labelUpdateBadge(d) {
  var badge = $("updateBadge");
  if (!badge || !d || !d.has_proposal) return;
  var base = badge.textContent.replace(/ \(.*\)$/, "");
  var extra = "";
  if (d.status === "active") extra = " (Aktiv!)";
  else if (d.status === "locked_in") extra = " (Lock-In)";
  else if (d.signaling && d.signaling.approval_percent != null) extra = " (" + d.signaling.approval_percent + " %)";
  badge.textContent = base + extra;
}

var updateWorkHideTimer = null;
function updatePhaseLabel(phase) {
  var p = String(phase || "");
  if (p.indexOf("restart") >= 0) return "Neustart";
  if (p === "waiting" || p.indexOf("wait") === 0) return "Warten";
  return "Update";
}

function showUpdateWork(msg) {
  var o = $("updateWorkOverlay");
  if (!o) return;
  setText("updateWorkPhase", updatePhaseLabel(msg.phase));
  setText("updateWorkTitle", msg.title || "");
  setText("updateWorkMessage", msg.message || "");
  show(o);
  if (updateWorkHideTimer) clearTimeout(updateWorkHideTimer);
  updateWorkHideTimer = null;
  var hideAfter = { ready: 4000, cancelled: 6000, failed: 25000 }[msg.phase];
  if (hideAfter) {
    updateWorkHideTimer = setTimeout(function () {
      hide(o);
    }, hideAfter);
  }
}

function bindUpdateFlow() {
  var badge = $("updateBadge");
  if (badge) badge.addEventListener("click", openUpdateOverlay);
  var actions = {
    updateDownload: ["/api/update/download", "Download gestartet"],
    updateApply: ["/api/update/apply", "Update wird angewendet"],
    updateReset: ["/api/update/updater-reset", "Updater zurueckgesetzt"],
    updateDirectSync: ["/api/update/direct-sync", "Direkt-Sync gestartet"],
  };
  Object.keys(actions).forEach(function (id) {
    var b = $(id);
    if (b) b.addEventListener("click", function () {
      updateAction(actions[id][0], {}, actions[id][1]);
    });
  });
  var peer = $("updateFetchPeer");
  if (peer) peer.addEventListener("click", function () {
    var url = (($("updatePeerUrl") || {}).value || "").trim();
    if (!url) return setFormError("updateError", "Peer-URL eingeben");
    updateAction("/api/update/fetch-from-peer", { peer_url: url }, "Update vom Peer geholt");
  });
  var close = $("updateClose");
  if (close) close.addEventListener("click", closeUpdateOverlay);
}

// --- destructive wipes ----------------------------------------------------------------------

// What each wipe deletes and keeps, as the wipe routes do it.
var WIPES = {
  chain: {
    word: "WIPE_CHAIN_ONLY",
    url: "/api/sync/wipe-chain",
    title: "Chain loeschen",
    deleted: ["Block-Datenbank, State-Snapshot und Chain-Metadaten (gemeinsam und je Node)",
      "Gespeicherter Transaktions-Pool und gemerkte Peers je Node", "Sync-Caches"],
    kept: ["Nodes (laufen weiter), Wallets und Node-Metadaten", "Peer-Schluessel, master.json, Session und Logs",
      "Updates, Wallet-Backups, backups und das Chain-Backup",
      "Vorher: Kopie von wallet.json, node.json und master.json in wallet_backups"],
  },
  backups: {
    word: "WIPE_CHAIN_AND_BACKUPS",
    url: "/api/sync/wipe-chain-backups",
    title: "Chain und Backups loeschen",
    deleted: ["Alles, was \"Chain loeschen\" loescht", "Das Chain-Backup und der Ordner backups"],
    kept: ["Nodes (laufen weiter), Wallets und Node-Metadaten", "Peer-Schluessel, master.json, Session und Logs",
      "Updates und Wallet-Backups",
      "Vorher: Kopie von wallet.json, node.json und master.json in wallet_backups"],
  },
  instance: {
    word: "WIPE_ENTIRE_INSTANCE",
    url: "/api/sync/wipe-instance",
    title: "Ganze Instanz loeschen",
    deleted: ["Alle Nodes (werden gestoppt) mit Wallets und Schluesseln", "Chain, Chain-Backup und backups",
      "Jeder Eintrag des Datenordners"],
    kept: ["Nichts: danach ist die Instanz ohne Nodes und Wallets"],
  },
};
var wipeKind = null;

function openWipe(kind) {
  var w = WIPES[kind];
  if (!w) return;
  wipeKind = kind;
  setText("wipeTitle", w.title);
  ["wipeDeleted", "wipeKept"].forEach(function (id, i) {
    var box = $(id);
    if (!box) return;
    box.textContent = "";
    (i === 0 ? w.deleted : w.kept).forEach(function (t) {
      box.appendChild(el("li", "", t));
    });
  });
  setText("wipeWord", w.word);
  var input = $("wipeConfirm");
  if (input) input.value = "";
  setFormError("wipeError", "");
  openModal("wipeModal");
}

function submitWipe() {
  var w = WIPES[wipeKind];
  if (!w) return;
  var typed = ($("wipeConfirm") || {}).value || "";
  if (typed !== w.word) {
    setFormError("wipeError", "Bestaetigung stimmt nicht. Bitte exakt " + w.word + " eingeben.");
    return;
  }
  setFormError("wipeError", "");
  postJSON(w.url, { confirm: typed }, { timeout: 120000 }).then(function (d) {
    closeModal("wipeModal");
    showToast((d && d.message) || w.title + ": erledigt", "success");
    setTimeout(function () {
      if (typeof loadNetworkPage === "function" && currentPage === "network") loadNetworkPage();
      if (typeof loadBackupStatus === "function") loadBackupStatus();
      sendWS("get_status");
    }, 1200);
  }, function (e) {
    setFormError("wipeError", e.message);
  });
}

// The three wipe buttons of the dashboard and network pages.
function wipeButtons() {
  var card = el("div", "card wipe-card");
  card.appendChild(el("div", "card-title", "Notfall-Aktionen"));
  [["chain", "Chain loeschen"], ["backups", "Chain + Backups loeschen"], ["instance", "Instanz loeschen"]].forEach(function (b) {
    var btn = el("button", "btn btn-small btn-danger", b[1]);
    btn.setAttribute("data-wipe", b[0]);
    btn.addEventListener("click", function () {
      openWipe(b[0]);
    });
    card.appendChild(btn);
  });
  return card;
}

function bindWipes() {
  var dash = $("page-dashboard");
  if (dash) dash.appendChild(wipeButtons());
  var net = $("page-network");
  if (net) net.appendChild(wipeButtons());
  var submit = $("wipeSubmit");
  if (submit) submit.addEventListener("click", submitWipe);
}

// --- network page -------------------------------------------------------------------------

var networkTimers = [];

function loadNetworkPage() {
  stopNetworkPage();
  var box = $("networkContent");
  if (!box) return;
  if (!$("netFigures")) {
    box.textContent = "";
    bodyCards(box, [["netFigures", "Uebersicht"], ["netPeers", "Peers"], ["netSeeds", "Seed-Peers"],
      ["netDiscovery", "Discovery"], ["netReliability", "Zuverlaessigkeit"], ["netHealth", "Konsens-Watchdog"]]);
    var resync = el("div", "card");
    resync.appendChild(el("div", "card-title", "Resync"));
    var safe = el("button", "btn btn-secondary", "Sicherer Resync");
    safe.addEventListener("click", function () {
      if (window.confirm("Sicherer Resync: zurueck zum letzten Snapshot?")) startResync(false);
    });
    var full = el("button", "btn btn-secondary", "Vollständiger Reset");
    full.addEventListener("click", function () {
      if (window.confirm("Vollständiger Reset: Chain loeschen und neu laden?")) startResync(true);
    });
    resync.appendChild(safe);
    resync.appendChild(full);
    box.appendChild(resync);
  }
  loadPeers();
  loadSeedPeers();
  loadConsensusHealth("netHealth");
  var last = PollingBus.getLastPollData() || {};
  renderDiscovery(last.vnext_discovery);
  renderReliability(last.vnext_reliability);
  networkTimers.push(setInterval(loadSeedPeers, 30000));
}

function stopNetworkPage() {
  networkTimers.forEach(function (t) {
    clearInterval(t);
  });
  networkTimers = [];
}

// The routes' peer entries carry `id`, `node_name`, `display_name`, `role`, `addrs` and
// `chain_height`; one peer seen by several local nodes is listed once.
function loadPeers() {
  var list = sortedNodes();
  var seen = {};
  var validators = 0;
  list.forEach(function (n) {
    if (n.role === "validator" || n.role === "validator-premium") validators++;
  });
  var asks = list.map(function (n) {
    return fetchJSON("/api/network/peers?name=" + encodeURIComponent(n.name)).then(function (d) {
      var peers = Array.isArray(d) ? d : (d && d.peers) || [];
      peers.forEach(function (p) {
        if (!p || typeof p !== "object") return;
        var key = p.id || p.node_name;
        if (!key || seen[key]) return;
        seen[key] = p;
        if (p.role === "validator" || p.role === "validator-premium") validators++;
      });
    }, function () {});
  });
  return Promise.all(asks).then(function () {
    var box = $("netFigures");
    if (box) {
      box.textContent = "";
      box.appendChild(kvRow("Lokale Nodes", list.length));
      box.appendChild(kvRow("Peers", Object.keys(seen).length));
      box.appendChild(kvRow("Validatoren", validators));
      list.forEach(function (n) {
        var addrs = n.multiaddrs || n.listen_addrs || n.multiaddr;
        if (addrs) box.appendChild(kvRow(n.name, Array.isArray(addrs) ? addrs.join(", ") : addrs, "", "wrap"));
      });
    }
    var pbox = $("netPeers");
    if (pbox) {
      pbox.textContent = "";
      var keys = Object.keys(seen);
      if (!keys.length) pbox.appendChild(el("div", "empty", "Keine Peers verbunden"));
      keys.forEach(function (k) {
        pbox.appendChild(peerRow(seen[k]));
      });
    }
  });
}

function peerRow(p) {
  var row = el("div", "peer-row");
  row.appendChild(el("span", "dot " + (p.connected === false ? "dot-off" : "dot-on")));
  var parts = [p.display_name || p.node_name || "Unbenannt"];
  if (p.role) parts.push(p.role);
  if (p.chain_height != null) parts.push("Hoehe " + germanNumber(p.chain_height, 0));
  if (p.id) parts.push(String(p.id).slice(0, 16) + "…");
  row.appendChild(el("span", "", parts.join(" · ")));
  var addrs = Array.isArray(p.addrs) ? p.addrs : [];
  if (addrs.length) {
    var a = el("div", "peer-addrs", addrs.join(", "));
    row.appendChild(a);
  }
  row.title = p.id || "";
  return row;
}

// The IPv4 address of a multiaddress, or "".
function multiaddrIP(addr) {
  var m = /^\/ip4\/([^/]+)/.exec(String(addr || ""));
  return m ? m[1] : "";
}

// Seed rows: `multiaddr`, `node_name`, `role` from the seed peers, health from the seed's own
// record (the seed list) when the host is a seed host, else the route's `seed_healthy`.
function loadSeedPeers() {
  var health = {};
  var seedsAsk = fetchJSON("/api/network/seeds").then(function (d) {
    ((d && d.seeds) || []).forEach(function (s) {
      if (s && s.host) health[s.host] = s;
    });
  }, function () {});
  return Promise.all([fetchJSON("/api/network/seed-peers"), seedsAsk]).then(function (r) {
    var d = r[0];
    var box = $("netSeeds");
    if (!box) return;
    var list = Array.isArray(d) ? d : (d && d.peers) || [];
    box.textContent = "";
    if (!list.length) {
      box.appendChild(el("div", "empty", "Keine Seed-Peers bekannt."));
      return;
    }
    var healthy = !!(d && d.seed_healthy);
    list.forEach(function (p) {
      var rec = health[multiaddrIP(p.multiaddr)];
      var up = rec ? !!rec.online : healthy;
      var row = el("div", "peer-row seed-peer");
      row.appendChild(el("span", "dot " + (up ? "dot-on" : "dot-off")));
      var parts = [p.node_name || (rec && rec.display_name) || multiaddrIP(p.multiaddr) || "Seed",
                   p.role || "peer", up ? "gesund" : "nicht erreichbar"];
      if (rec && rec.last_check && rec.last_check !== "nie") parts.push("geprueft " + rec.last_check);
      else if (rec) parts.push("nie geprueft");
      if (rec && !rec.online && rec.offline_since) parts.push("offline seit " + rec.offline_since);
      row.appendChild(el("span", "", parts.join(" · ")));
      row.appendChild(el("div", "peer-addrs", String(p.multiaddr || "")));
      box.appendChild(row);
    });
  }, function () {});
}

function renderObjectCard(boxId, d, empty) {
  var box = $(boxId);
  if (!box) return;
  box.textContent = "";
  if (!d || typeof d !== "object" || !Object.keys(d).length) {
    box.appendChild(el("div", "empty", empty));
    return;
  }
  appendFieldRows(box, d, 0);
}

function renderDiscovery(d) {
  renderObjectCard("netDiscovery", d, "Keine Discovery-Daten");
  var box = $("netDiscovery");
  if (!box || $("netConnectRow")) return;
  // A peer by hand: the chosen local node dials the given multiaddress.
  var row = el("div", "toolbar");
  row.id = "netConnectRow";
  var sel = el("select");
  sel.id = "netConnectNode";
  sortedNodes().forEach(function (n) {
    var o = el("option", "", n.name);
    o.value = n.name;
    sel.appendChild(o);
  });
  var input = el("input");
  input.type = "text";
  input.id = "netConnectAddr";
  input.placeholder = "/ip4/…/tcp/…/p2p/…";
  var go = idButton("netConnectBtn", "btn btn-small", "Verbinden", connectPeer);
  row.appendChild(sel);
  row.appendChild(input);
  row.appendChild(go);
  box.parentNode.appendChild(row);
}

function connectPeer() {
  var node = ($("netConnectNode") || {}).value || "";
  var addr = (($("netConnectAddr") || {}).value || "").trim();
  if (!node || !addr) {
    showToast("Node und Peer-Adresse angeben", "error");
    return Promise.resolve(false);
  }
  return postJSON("/api/network/connect", { node_name: node, peer_addr: addr }).then(function (d) {
    showToast((d && d.message) || "Verbunden mit " + addr, "success");
    loadPeers();
    return true;
  }, function (e) {
    showToast(e.message, "error");
    return false;
  });
}

function renderReliability(d) {
  renderObjectCard("netReliability", d, "Keine Zuverlaessigkeits-Daten");
}

function loadConsensusHealth(boxId) {
  return fetchJSON("/api/network/consensus-health").then(function (d) {
    renderObjectCard(boxId, d, "Keine Watchdog-Daten");
  }, function (e) {
    renderObjectCard(boxId, null, e.message);
  });
}

function startResync(force) {
  postJSON("/api/chain/resync" + (force ? "?force=true" : ""), {}).then(function (d) {
    showToast((d && d.message) || "Resync gestartet", "success");
  }, function (e) {
    showToast(e.message, "error");
  });
}

// --- metrics page -------------------------------------------------------------------------

var metricsTimer = null;
var metricsSlowTimers = [];
var METRICS_POLL_MS = 5000;
var metricsRequests = 0;

function startMetricsPage() {
  stopMetricsPage();
  loadMetricsOverview();
  loadConsensusHealth("metricsHealth");
  loadBurnHistory(1);
  loadMetricsSync();
  loadMetricsBackup();
  metricsTimer = setInterval(loadMetricsOverview, METRICS_POLL_MS);
  metricsSlowTimers.push(setInterval(loadMetricsSync, 30000));
  metricsSlowTimers.push(setInterval(loadMetricsBackup, 60000));
}

function stopMetricsPage() {
  if (metricsTimer) clearInterval(metricsTimer);
  metricsTimer = null;
  metricsSlowTimers.forEach(function (t) {
    clearInterval(t);
  });
  metricsSlowTimers = [];
}

function notYet(box, e, what) {
  box.textContent = "";
  box.appendChild(el("div", "empty" + (e.status === 501 ? " not-yet" : ""),
    e.status === 501 ? what + ": diese Daten stellt der Node noch nicht bereit." : e.message));
}

function loadMetricsSync() {
  return fetchJSON("/api/sync/progress").then(function (d) {
    ensureMetricsLayout();
    var box = $("metricsSync");
    box.textContent = "";
    d = d || {};
    box.appendChild(kvRow("Tip synchron", d.tip_synced ? "ja" : "nein"));
    box.appendChild(kvRow("History Fill", d.history_complete ? "vollstaendig" : d.history_fill_active
      ? "#" + (d.history_fill_from || 0) + " → #" + (d.history_fill_to || 0) + " (" + Math.round((Number(d.history_fill_progress) || 0) * 100) + " %)"
      : "inaktiv"));
    if (d.fill_blocks_per_sec) box.appendChild(kvRow("Fill-Tempo", Number(d.fill_blocks_per_sec).toFixed(1) + " Bloecke/s"));
    box.appendChild(kvRow("State-Divergenzen", d.state_divergence_count || 0));
    if (d.auto_heal_triggered) box.appendChild(kvRow("Auto-Heal", d.auto_heal_detail_de || "ausgeloest"));
  }, function (e) {
    ensureMetricsLayout();
    notYet($("metricsSync"), e, "Sync-Fortschritt");
  });
}

function loadMetricsBackup() {
  return fetchJSON("/api/backup/status").then(function (d) {
    ensureMetricsLayout();
    backupStatus = d;
    var box = $("metricsBackup");
    box.textContent = "";
    box.appendChild(el("div", "", backupSummary(d)));
    var cov = Number((d || {}).backup_verified_coverage_pct) || 0;
    var bar = el("div", "progress");
    var fill = el("div", "progress-fill");
    fill.style.width = Math.min(100, cov) + "%";
    bar.appendChild(fill);
    box.appendChild(bar);
    if (d && d.verified_up_to_height != null) box.appendChild(kvRow("Verifiziert bis", "#" + d.verified_up_to_height));
    if (d && d.verify_health) box.appendChild(kvRow("Pruefung", d.verify_health));
    box.appendChild(backupButtons(d));
  }, function (e) {
    ensureMetricsLayout();
    var box = $("metricsBackup");
    notYet(box, e, "Backup");
  });
}

var backupMessage = "";

function backupButtons(d) {
  var row = el("div", "card-actions");
  // The card is redrawn by every reload: the last answer is kept beside it, and a toast says it.
  var msg = el("div", "hint backup-message", backupMessage);
  function run(text, url, body) {
    var b = el("button", "btn btn-small", text);
    b.addEventListener("click", function () {
      postJSON(url, body).then(function (a) {
        backupMessage = (a && a.message) || text + ": gestartet";
        msg.textContent = backupMessage;
        showToast(backupMessage, "success");
        setTimeout(loadMetricsBackup, 2000);
      }, function (e) {
        backupMessage = e.message;
        msg.textContent = e.message;
        showToast(e.message, "error");
      });
    });
    row.appendChild(b);
  }
  run("Manuelles Backup starten", "/api/backup/run", {});
  run("Aufholen bis Tip + Seeds prüfen", "/api/backup/run", { catch_up: true });
  if (d && d.backup_corrupt_count) run("Defekte Chunks reparieren", "/api/backup/repair-corrupt-chunks", {});
  row.appendChild(msg);
  return row;
}

function ensureMetricsLayout() {
  var box = $("metricsContent");
  if (!box || $("metricsGauges")) return;
  bodyCards(box, [["metricsGauges", "Live"], ["metricsTrend", "Runden (30 min)"], ["metricsRounds", "Letzte Runden"],
    ["metricsParams", "Parameter"], ["metricsHealth", "Konsens-Watchdog"], ["metricsSync", "Sync-Fortschritt"],
    ["metricsBackup", "Backup"], ["metricsBurn", "Verbrannte Coins"]]);
}

function loadMetricsOverview() {
  metricsRequests++;
  return fetch("/api/consensus/metrics-overview").then(function (r) {
    return r.text();
  }).then(function (t) {
    var d = JSON.parse(t);
    renderMetrics(d);
  }, function () {});
}

function renderMetrics(d) {
  ensureMetricsLayout();
  d = d || {};
  var g = $("metricsGauges");
  g.textContent = "";
  (d.live_gauges || []).forEach(function (x) {
    var row = el("div", "gauge");
    row.appendChild(el("span", "k", x.label));
    var bar = el("div", "gauge-bar");
    var fill = el("div", "gauge-fill" + (x.ist < x.soll_min ? " danger" : x.ist < x.soll_soft ? " warn" : ""));
    fill.style.width = Math.min(100, (Number(x.ist) / Math.max(1, Number(x.scale_max))) * 100) + "%";
    bar.appendChild(fill);
    row.appendChild(bar);
    row.appendChild(el("span", "v", x.ist + " (Soll " + x.soll_min + " / " + x.soll_soft + ")"));
    row.title = x.hint || "";
    g.appendChild(row);
  });
  var tr = $("metricsTrend");
  tr.textContent = "";
  var ratio = d.trend_ratio || {};
  tr.appendChild(kvRow("Erfolgreiche Runden", (ratio.successful || 0) + " / " + (ratio.total_rounds || 0) +
    " (" + Number(ratio.success_pct || 0).toFixed(1) + " %)"));
  var hist = d.result_histogram_30m || {};
  Object.keys(hist).forEach(function (k) {
    tr.appendChild(kvRow(fieldLabel(k), fieldText(k, hist[k]), k));
  });
  // Rounds and timelines as one text block each: the page is redrawn every 5 s, and a node per
  // field would cost more than reading the answer.
  var rounds = $("metricsRounds");
  var lines = [];
  (d.recent_rounds || []).slice(-72).reverse().forEach(function (r) {
    lines.push(summaryLine(r, 8));
  });
  (d.recent_block_timelines || []).slice(-20).forEach(function (b) {
    lines.push("Block " + (b.height != null ? b.height : b.block_index || "") + " · " + summaryLine(b, 6));
  });
  rounds.textContent = "";
  rounds.appendChild(el("pre", "small round-rows", lines.length ? lines.join("\n") : "Noch keine Runden"));
  var params = $("metricsParams");
  params.textContent = "";
  (d.param_groups || []).forEach(function (grp) {
    params.appendChild(el("h3", "", grp.title || grp.label || grp.name || grp.id || ""));
    (grp.rows || grp.params || grp.items || []).forEach(function (p) {
      var row = kvRow(p.label || fieldLabel(p.key || p.name || ""), paramValueText(p.value, p.unit), p.key);
      if (p.soll) row.title = p.soll;
      params.appendChild(row);
    });
  });
}

// A parameter's value in its unit, as people read it.
function paramValueText(v, unit) {
  if (v == null) return "–";
  var n = Number(v);
  if (!isFinite(n)) return fieldText("", v);
  switch (unit) {
    case "s": return formatDurationSeconds(n);
    case "ms": return formatDurationSeconds(n / 1000);
    case "ns": return formatDurationSeconds(n / 1e9);
    case "ZIDE": return formatZide(n);
    case undefined: case null: case "": return germanNumber(n);
    default: return germanNumber(n) + " " + unit;
  }
}

// Up to `max` plain fields of an object as "Label Wert" joined by " · ".
function summaryLine(o, max) {
  var parts = [];
  for (var k in o) {
    var v = o[k];
    if (v !== null && typeof v === "object") continue;
    if (k === "height" || k === "block_index") continue;
    parts.push(fieldLabel(k) + " " + fieldText(k, v));
    if (parts.length === max) break;
  }
  return parts.join(" · ");
}

var burnPage = 1;
function loadBurnHistory(page) {
  burnPage = page || 1;
  return fetchJSON("/api/metrics/burn-history?page=" + burnPage).then(function (d) {
    ensureMetricsLayout();
    var box = $("metricsBurn");
    box.textContent = "";
    var list = (d && (d.entries || d.items || d.burns)) || [];
    if (d && d.total_burned_zide != null) box.appendChild(kvRow("Gesamt", formatZide(d.total_burned_zide)));
    list.slice(0, 50).forEach(function (b) {
      box.appendChild(el("div", "mono small", "#" + (b.block_index != null ? b.block_index : b.height || "") + " · " +
        formatZide(b.burned_zide != null ? b.burned_zide : b.amount_zide)));
    });
    if (!list.length) box.appendChild(el("div", "empty", "Keine Eintraege"));
  }, function () {});
}

// --- info and help ------------------------------------------------------------------------

function loadInfoPage() {
  var box = $("infoContent");
  if (!box) return;
  fetchJSON("/api/chain/stats").then(function (d) {
    box.textContent = "";
    var card = el("div", "card");
    card.appendChild(el("div", "card-title", "Chain"));
    appendFieldRows(card, d || {}, 0);
    box.appendChild(card);
    box.appendChild(signatureInfo());
  }, function (e) {
    box.textContent = "";
    box.appendChild(el("div", "card empty", e.message));
    box.appendChild(signatureInfo());
  });
}

function signatureInfo() {
  var card = el("div", "card");
  card.appendChild(el("div", "card-title", "Signaturen"));
  card.appendChild(el("p", "", "Transaktionen und Bloecke werden mit Dilithium3 (CRYSTALS, Runde 3) signiert: " +
    "ein gitterbasiertes Post-Quanten-Verfahren. Eine Signatur ist 3293 Byte lang, ein oeffentlicher Schluessel 1952 Byte."));
  card.appendChild(el("p", "", "Adressen sind \"zide\" und 40 Hexadezimalziffern, abgeleitet vom oeffentlichen Schluessel."));
  return card;
}

// One section per sidebar page, in the sidebar's order.
var HELP_SECTIONS = [
  ["Dashboard", "Gesamtguthaben, Transaktionen, Konsens-Pools, Seed-Status, der Slot-Timer des naechsten Blocks, die Netzphase und die Synchronisation (Startpipeline, Tip-Download, History Fill, Backup)."],
  ["Nodes", "Die Nodes dieses Rechners mit Rolle, Guthaben, Score und Aktionen. Ein Klick auf den Namen setzt den Anzeigenamen. \"Node erstellen\" legt bis zu drei Nodes an; ein Node mit Guthaben wird erst nach dem Ueberweisen entfernt. Der Proof-of-Stake-Verlauf zeigt die Hoehen der Nodes ueber die Zeit."],
  ["Blockchain", "Die letzten 500 Bloecke in Seiten zu 50, Suche nach Hoehe, Hash, Adresse oder Transaktion. Der Intervall-Filter zeigt nur Bloecke, deren Abstand zum vorigen groesser ist als die angegebenen Sekunden."],
  ["Wallet", "Wallets, Senden mit Fee-Vorschau, lokale Sendungen, der Chain-Verlauf mit Filtern und der Guthaben-Verlauf; Namen (.zide), Identitaeten und der Totmann-Schalter. Gesperrte Wallets werden mit dem Master-Passwort entsperrt; der Schalter in der Seitenleiste sperrt sie wieder."],
  ["Bonding", "Bonds zwischen Validatoren und Kandidaten: Regeln, offene Anfragen, eigene Bonds und Beweise fuer doppelte Signaturen (Equivocation)."],
  ["Governance", "Vorschlaege zu Netz-Parametern, Abstimmungen der Validatoren und die aktuelle Konfiguration. Ein Vorschlag wird nach Ablauf seiner Frist wirksam, wenn er genug Stimmen hat."],
  ["Tokens", "Eigene Tokens erstellen (Name, Symbol, Dezimalstellen, Menge), Tokens ueberweisen, die Token-Liste und das Portfolio jedes Nodes."],
  ["Netzwerk", "Verbundene Peers mit Rolle, Hoehe und Adressen, Seed-Peers mit Zustand und letzter Pruefung, Discovery, Zuverlaessigkeit, der Konsens-Watchdog, eine Verbindung von Hand und der Resync."],
  ["Credit Score", "Der Credit Score jeder Wallet mit seinen Faktoren (Alter, Verfuegbarkeit, Mining, Bonds, Namen …), die Uebersicht des Netzes und die Rangliste."],
  ["ZideID Login", "Anmelden bei einem Dienst mit der eigenen ZideID: der Dienst zeigt eine Anfrage, die Wallet signiert sie."],
  ["Recovery", "Eine ZideID mit ihren Wiederherstellungs-Kontakten auf eine neue Wallet uebertragen."],
  ["Metriken", "Konsens-Metriken, alle 5 s aktualisiert, solange die Seite offen ist: Live-Werte, Runden, Parameter mit ihren Sollwerten, Backups und verbrannte Gebuehren."],
  ["Info", "Chain-Statistiken: Hoehe, Emission, Belohnungen, Umlaufmenge, Blockzeiten und Transaktionen, dazu die Signatur des Programms."],
  ["Logs", "System-Logs mit Filter nach Kategorie und Level, System-Vitals und ausstehende Transaktionen."],
  ["Hilfe", "Diese Seite: zu jeder Seite der Seitenleiste eine kurze Beschreibung."],
];

function renderHelp() {
  var box = $("helpContent");
  if (!box || box.getAttribute("data-rendered")) return;
  box.setAttribute("data-rendered", "1");
  HELP_SECTIONS.forEach(function (h) {
    box.appendChild(el("h3", "", h[0]));
    box.appendChild(el("p", "", h[1]));
  });
}
