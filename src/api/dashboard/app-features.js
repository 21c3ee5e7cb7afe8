// Page switching, toasts and modals, the header's indicators (notifications, fork and sync
// banners, maintenance, update badge), the slot timer, the session check and the dashboard name.
"use strict";

// --- pages --------------------------------------------------------------------------------

var currentPage = "dashboard";
// Loaders run when their page is shown; leave hooks run when it is left. Pages add theirs.
var PAGE_LOADERS = { credit: function () { loadCreditPage(); } };
var PAGE_LEAVERS = {};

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
    } else {
      hide(badge);
    }
  }, function () {});
}

function checkGovernanceUpdate() {
  return fetchJSON("/api/update/status").then(function () {}, function () {});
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
}

var updateWatcher = null;
function startUpdateReconnectWatcher() {
  if (updateWatcher) return;
  var attempts = 0;
  updateWatcher = setInterval(function () {
    attempts++;
    if (attempts > 400) {
      clearInterval(updateWatcher);
      updateWatcher = null;
      showToast("Keine Antwort vom neuen Prozess — bitte Seite manuell neu laden.", "warning");
      return;
    }
    fetchJSON("/api/version?ts=" + Date.now()).then(function () {
      clearInterval(updateWatcher);
      updateWatcher = null;
      setTimeout(function () {
        window.location.reload();
      }, 700);
    }, function () {});
  }, 1500);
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
    }, function () {}).then(function () {
      var fast = tipProgress && (tipProgress.tip_synced === false || tipProgress.history_fill_active);
      setTimeout(once, fast ? 700 : 3800);
    });
  }
  once();
}

var chainSyncRunning = false;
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
    var banner = $("syncBanner");
    if (!banner) return;
    if (st && !running && !tipBusy) {
      hide(banner);
    } else if (syncBusy) {
      banner.textContent = "Chain synchronisiert…";
      show(banner);
    }
  });
}

function startMaintenancePolling() {
  function once() {
    fetchJSON("/api/node/maintenance-status").then(function (d) {
      show($("maintenanceBanner"), !!(d && (d.active || d.in_maintenance)));
    }, function () {});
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
  var leader = slotMining.leader || "";
  if (leader && typeof leader === "object") leader = leader.name || leader.address || "";
  setText("slotLeader", leader ? "Leader: " + leader : "");
  var fill = $("slotBarFill");
  if (fill) fill.style.width = Math.min(75, (elapsed / interval) * 75).toFixed(1) + "%";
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
