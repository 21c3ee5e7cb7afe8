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
    box.textContent = "";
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
  if (!(amount > 0)) return nodeSendFail("Betrag ungueltig");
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

function openNodeName(node) {
  nodeOverlayTarget = node;
  var input = $("nodeNameInput");
  if (input) input.value = "";
  setText("nodeNameInfo", "");
  openModal("nodeNameOverlay");
}

var nodeNameTimer = null;
function bindNodeNameOverlay() {
  var input = $("nodeNameInput");
  if (input) input.addEventListener("input", function () {
    if (nodeNameTimer) clearTimeout(nodeNameTimer);
    nodeNameTimer = setTimeout(function () {
      checkNameAvailable(input.value).then(function (a) {
        setText("nodeNameInfo", nameInfoText(a));
      });
    }, 300);
  });
  var submit = $("nodeNameSubmit");
  if (submit) submit.addEventListener("click", function () {
    if (!nodeOverlayTarget) return;
    registerName(nodeOverlayTarget.name, (input || {}).value, "nodeNameInfo");
  });
}

function openNodeDeadman(node) {
  nodeOverlayTarget = node;
  openModal("nodeDeadmanOverlay");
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
  bindNodeNameOverlay();
}
