// The per-node overlays opened from wallet and node cards: sending, name registration and the
// dead-man switch.
"use strict";

var nodeOverlayTarget = null;
var nodeSendResolveTimer = null;
var nodeSendFeeTimer = null;

function nodeSendFail(text) {
  var e = $("nodeSendError");
  if (!e) return;
  e.textContent = text;
  show(e, !!text);
}

function openNodeSend(node) {
  nodeOverlayTarget = node;
  setText("nodeSendFrom", node ? node.name : "");
  ["nodeSendTo", "nodeSendAmount"].forEach(function (id) {
    var f = $(id);
    if (f) f.value = "";
  });
  setText("nodeSendResolved", "");
  setText("nodeSendFee", "");
  nodeSendFail("");
  openModal("nodeSendOverlay");
}

// A typed .zide name is looked up while typing; an address needs no look-up.
function resolveNodeSendTarget() {
  var raw = (($("nodeSendTo") || {}).value || "").trim();
  var box = $("nodeSendResolved");
  if (!box) return;
  if (!raw || isZideAddress(raw)) {
    box.textContent = "";
    return;
  }
  if (isMistypedAddress(raw)) {
    box.textContent = ADDRESS_ERROR;
    return;
  }
  var name = normaliseZideName(raw);
  fetchJSON("/api/name/resolve?name=" + encodeURIComponent(name)).then(function (d) {
    box.textContent = d && d.address ? name + ".zide → " + d.address : "Name nicht gefunden";
  }, function () {
    box.textContent = "Name nicht gefunden";
  });
}

function updateNodeSendFee() {
  var amount = parseAmount(($("nodeSendAmount") || {}).value);
  var box = $("nodeSendFee");
  if (!box) return;
  if (!(amount > 0)) {
    box.textContent = String(($("nodeSendAmount") || {}).value || "").trim() ? AMOUNT_ERROR : "";
    return;
  }
  var addr = (nodeOverlayTarget && nodeOverlayTarget.address) || "";
  fetchJSON("/api/wallet/fee?amount=" + encodeURIComponent(String(amount)) + "&address=" +
            encodeURIComponent(addr)).then(function (d) {
    box.textContent = "Fee: " + format8(d.fee_zide) + " · Brutto: " + format8(d.brutto_zide);
    if (d.validator_balance_warning) box.appendChild(el("div", "warn", d.validator_balance_warning));
  }, function (e) {
    box.textContent = e.message;
  });
}

function submitNodeSend() {
  var n = nodeOverlayTarget;
  if (!n) return;
  var raw = (($("nodeSendTo") || {}).value || "").trim();
  var amount = parseAmount(($("nodeSendAmount") || {}).value);
  if (!raw) return nodeSendFail("Empfaenger eingeben");
  if (!(amount > 0)) return nodeSendFail(amount === 0 ? AMOUNT_ERROR : "Betrag ungueltig");
  if (isMistypedAddress(raw)) return nodeSendFail(ADDRESS_ERROR);
  var to = isZideAddress(raw) ? raw.toLowerCase() : normaliseZideName(raw) + ".zide";
  askTxPassword("Senden von " + n.name, "Wallet-Passwort fuer die Ueberweisung eingeben.").then(function (pw) {
    if (pw === null) return;
    var standalone = n.type && n.type !== "node";
    suppressNextTxToast = true;
    var ok = sendWS("send_transaction", {
      from_type: standalone ? "wallet" : "node",
      from_id: standalone ? n.address : n.name,
      to: to,
      amount: amount,
      amount_is_gross: false,
      password: pw,
    });
    if (!ok) {
      suppressNextTxToast = false;
      return nodeSendFail("Keine Verbindung zum Server");
    }
    showToast("Transaktion wird verarbeitet...", "info");
    closeModal("nodeSendOverlay");
  });
}

function overlayFail(id, text) {
  var e = $(id);
  if (!e) return;
  e.textContent = text || "";
  show(e, !!text);
}

// --- name registration ---

var nameCheckTimer = null;
var nameCheckSeq = 0;
var nameOffer = null;

function openNodeName(node) {
  nodeOverlayTarget = node;
  nameOffer = null;
  var f = $("nodeNameInput");
  if (f) f.value = "";
  setText("nodeNameInfo", "");
  overlayFail("nodeNameError", "");
  openModal("nodeNameOverlay");
}

// Availability and cost of the typed name, as the registry will keep it.
function checkNodeName() {
  var name = normaliseZideName(($("nodeNameInput") || {}).value);
  var seq = ++nameCheckSeq;
  nameOffer = null;
  if (!name) {
    setText("nodeNameInfo", "");
    return Promise.resolve(null);
  }
  return fetchJSON("/api/name/available?name=" + encodeURIComponent(name)).then(function (d) {
    if (seq !== nameCheckSeq) return null;
    if (!d || !d.available) {
      setText("nodeNameInfo", (d && d.validation_error) || name + ".zide ist vergeben");
      return null;
    }
    nameOffer = { name: name, fee: d.fee_zide };
    setText("nodeNameInfo", name + ".zide ist frei · " + nameTier(name) + " · Gebuehr " + format8(d.fee_zide));
    return nameOffer;
  }, function (e) {
    if (seq === nameCheckSeq) setText("nodeNameInfo", e.message);
    return null;
  });
}

function submitNodeName() {
  var n = nodeOverlayTarget;
  if (!n) return Promise.resolve();
  overlayFail("nodeNameError", "");
  return checkNodeName().then(function (offer) {
    if (!offer) return overlayFail("nodeNameError", "Name nicht verfuegbar");
    if (!window.confirm(offer.name + ".zide registrieren? " + nameTier(offer.name) + ", Gebuehr " + format8(offer.fee))) return;
    return askTxPassword("Name registrieren", "Wallet-Passwort fuer die Registrierung eingeben.").then(function (pw) {
      if (pw === null) return;
      return postJSON("/api/name/register", { node: n.name, name: offer.name, password: pw }).then(function () {
        closeModal("nodeNameOverlay");
        showToast(offer.name + ".zide wird registriert…", "info");
        waitForNodeName(offer.name, 0);
      }, function (e) {
        overlayFail("nodeNameError", e.message);
      });
    });
  });
}

// The name is in the registry once a block carries it.
var NAME_WAIT_MS = 5000;
var NAME_WAIT_TRIES = 36;
function waitForNodeName(name, tries) {
  fetchJSON("/api/name/resolve?name=" + encodeURIComponent(name)).then(function (d) {
    if (d && d.address) {
      showToast(name + ".zide ist registriert", "success");
      if (typeof loadNameRegistry === "function") loadNameRegistry();
      if (typeof loadWallets === "function") loadWallets();
      return;
    }
    throw new Error("noch nicht");
  }).catch(function () {
    if (tries + 1 < NAME_WAIT_TRIES) setTimeout(function () {
      waitForNodeName(name, tries + 1);
    }, NAME_WAIT_MS);
  });
}

// --- dead-man switch ---

var deadmanResolveTimer = null;

function openNodeDeadman(node) {
  nodeOverlayTarget = node;
  var f = $("nodeDeadmanBeneficiary");
  if (f) f.value = "";
  setText("nodeDeadmanResolved", "");
  overlayFail("nodeDeadmanError", "");
  setText("nodeDeadmanStatus", "Lade Status…");
  openModal("nodeDeadmanOverlay");
  return fetchJSON("/api/wallet/totmann?address=" + encodeURIComponent(node.address || "")).then(function (d) {
    setText("nodeDeadmanStatus", deadmanText(d));
    if (d && d.beneficiary && f) f.value = d.beneficiary;
  }, function (e) {
    setText("nodeDeadmanStatus", e.message);
  });
}

function resolveDeadmanBeneficiary() {
  var raw = (($("nodeDeadmanBeneficiary") || {}).value || "").trim();
  if (!raw || isZideAddress(raw)) {
    setText("nodeDeadmanResolved", "");
    return;
  }
  var name = normaliseZideName(raw);
  fetchJSON("/api/name/resolve?name=" + encodeURIComponent(name)).then(function (d) {
    setText("nodeDeadmanResolved", d && d.address ? name + ".zide → " + d.address : "Name nicht gefunden");
  }, function () {
    setText("nodeDeadmanResolved", "Name nicht gefunden");
  });
}

function deadmanBeneficiary() {
  var raw = (($("nodeDeadmanBeneficiary") || {}).value || "").trim();
  if (!raw) return "";
  return isZideAddress(raw) ? raw.toLowerCase() : normaliseZideName(raw) + ".zide";
}

function configureDeadman(enabled) {
  var n = nodeOverlayTarget;
  if (!n) return Promise.resolve();
  var beneficiary = deadmanBeneficiary();
  if (enabled && !beneficiary) {
    overlayFail("nodeDeadmanError", "Beguenstigten eingeben");
    return Promise.resolve();
  }
  return askTxPassword("Totmann-Schalter", "Wallet-Passwort eingeben.").then(function (pw) {
    if (pw === null) return;
    return postJSON("/api/wallet/totmann/configure", { node_name: n.name, beneficiary: beneficiary, enabled: enabled,
      password: pw }).then(function () {
      showToast(enabled ? "Totmann-Schalter wird aktiviert" : "Totmann-Schalter wird deaktiviert", "success");
      closeModal("nodeDeadmanOverlay");
    }, function (e) {
      overlayFail("nodeDeadmanError", e.message);
    });
  });
}

function deadmanHeartbeat() {
  var n = nodeOverlayTarget;
  if (!n) return Promise.resolve();
  return askTxPassword("Heartbeat", "Wallet-Passwort eingeben.").then(function (pw) {
    if (pw === null) return;
    return postJSON("/api/wallet/totmann/heartbeat", { node_name: n.name, password: pw }).then(function () {
      showToast("Heartbeat gesendet", "success");
    }, function (e) {
      overlayFail("nodeDeadmanError", e.message);
    });
  });
}

function bindNodeOverlays() {
  var to = $("nodeSendTo");
  if (to) to.addEventListener("input", function () {
    if (nodeSendResolveTimer) clearTimeout(nodeSendResolveTimer);
    nodeSendResolveTimer = setTimeout(resolveNodeSendTarget, 300);
  });
  var amount = $("nodeSendAmount");
  if (amount) amount.addEventListener("input", function () {
    if (nodeSendFeeTimer) clearTimeout(nodeSendFeeTimer);
    nodeSendFeeTimer = setTimeout(updateNodeSendFee, 300);
  });
  var submit = $("nodeSendSubmit");
  if (submit) submit.addEventListener("click", submitNodeSend);
  var nameInput = $("nodeNameInput");
  if (nameInput) nameInput.addEventListener("input", function () {
    if (nameCheckTimer) clearTimeout(nameCheckTimer);
    nameCheckTimer = setTimeout(checkNodeName, 300);
  });
  var nameSubmit = $("nodeNameSubmit");
  if (nameSubmit) nameSubmit.addEventListener("click", submitNodeName);
  var ben = $("nodeDeadmanBeneficiary");
  if (ben) ben.addEventListener("input", function () {
    if (deadmanResolveTimer) clearTimeout(deadmanResolveTimer);
    deadmanResolveTimer = setTimeout(resolveDeadmanBeneficiary, 300);
  });
  var on = $("nodeDeadmanActivate");
  if (on) on.addEventListener("click", function () {
    configureDeadman(true);
  });
  var off = $("nodeDeadmanDeactivate");
  if (off) off.addEventListener("click", function () {
    configureDeadman(false);
  });
  var hb = $("nodeDeadmanHeartbeat");
  if (hb) hb.addEventListener("click", deadmanHeartbeat);
}
