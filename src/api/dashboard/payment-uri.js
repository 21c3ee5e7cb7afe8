// Payment URIs ("zovuduv:<address>?amount=…&label=…&message=…"): building, reading, copying and
// the QR overlay. The QR library is loaded from the server on first use, checked against the
// integrity hash the server wrote into the page.
"use strict";

var PAYMENT_URI_PREFIX = "zovuduv:";
var PAYMENT_LABEL_MAX = 120;
var PAYMENT_MESSAGE_MAX = 240;
var ADDRESS_PATTERN = /^zide[0-9a-f]{40}$/i;

function isZideAddress(text) {
  return ADDRESS_PATTERN.test(String(text || ""));
}

// An entry that begins like an address but is none: a mistyped address, never a name to look
// up ("zide.name" and "name.zide" are the name forms).
function isMistypedAddress(text) {
  var t = String(text || "").trim();
  return /^zide/i.test(t) && !/^zide\./i.test(t) && !isZideAddress(t);
}

function buildPaymentURI(address, label, amount, message) {
  var addr = String(address == null ? "" : address).trim();
  if (!isZideAddress(addr)) return PAYMENT_URI_PREFIX + addr;
  var params = [];
  var n = typeof amount === "number" ? amount : parseFloat(amount);
  if (amount !== undefined && amount !== null && amount !== "" && isFinite(n) && n > 0) {
    params.push("amount=" + encodeURIComponent(String(n)));
  }
  if (label) params.push("label=" + encodeURIComponent(String(label).slice(0, PAYMENT_LABEL_MAX)));
  if (message) {
    params.push("message=" + encodeURIComponent(String(message).slice(0, PAYMENT_MESSAGE_MAX)));
  }
  var uri = PAYMENT_URI_PREFIX + addr.toLowerCase();
  return params.length ? uri + "?" + params.join("&") : uri;
}

// Returns {address, amount?, parseError?}; a text that is not a payment URI comes back as is.
function parsePaymentURI(text) {
  var raw = String(text == null ? "" : text).trim();
  if (!raw) return { address: "" };
  if (raw.slice(0, PAYMENT_URI_PREFIX.length).toLowerCase() !== PAYMENT_URI_PREFIX) {
    return { address: isZideAddress(raw) ? raw.toLowerCase() : raw };
  }
  var rest = raw.slice(PAYMENT_URI_PREFIX.length);
  if (rest.slice(0, 2) === "//") rest = rest.slice(2);
  var q = rest.indexOf("?");
  var addr = (q >= 0 ? rest.slice(0, q) : rest).trim();
  if (!isZideAddress(addr)) return { address: raw, parseError: true };
  var out = { address: addr.toLowerCase() };
  if (q >= 0) {
    rest.slice(q + 1).split("&").forEach(function (pair) {
      var eq = pair.indexOf("=");
      var key = eq >= 0 ? pair.slice(0, eq) : pair;
      if (key !== "amount" || eq < 0) return;
      var value;
      try {
        value = decodeURIComponent(pair.slice(eq + 1).replace(/\+/g, " "));
      } catch (e) {
        return;
      }
      var n = parseFloat(value);
      if (isFinite(n) && n > 0 && /^\s*[0-9.eE+-]+\s*$/.test(value)) out.amount = n;
    });
  }
  return out;
}

function copyTextToClipboard(text) {
  function fallback() {
    var ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.position = "fixed";
    ta.style.opacity = "0";
    document.body.appendChild(ta);
    ta.select();
    var ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (e) {
      ok = false;
    }
    document.body.removeChild(ta);
    if (!ok) window.prompt("URI kopieren:", text);
    return Promise.resolve();
  }
  if (navigator.clipboard && navigator.clipboard.writeText) {
    return navigator.clipboard.writeText(text).catch(fallback);
  }
  return fallback();
}

function copyPaymentURI(address, label) {
  var uri = buildPaymentURI(address, label);
  return copyTextToClipboard(uri).then(function () {
    if (typeof showToast === "function") showToast("Zahlungs-URI kopiert", "success");
  });
}

// --- QR overlay ---------------------------------------------------------------------------

var qrLibraryState = "none"; // none | loading | loaded | failed
var qrOpenOverlay = null; // {box, uri} of the overlay shown now

function qrIntegrity() {
  var meta = document.querySelector('meta[name="qr-integrity"]');
  return meta ? meta.getAttribute("content") : "";
}

function loadQrLibrary() {
  if (qrLibraryState === "loading" || qrLibraryState === "loaded") return;
  if (typeof window.qrcode === "function") {
    qrLibraryState = "loaded";
    return;
  }
  qrLibraryState = "loading";
  var s = document.createElement("script");
  s.src = "qrcode.js";
  var integrity = qrIntegrity();
  if (integrity) s.integrity = integrity;
  s.onload = function () {
    qrLibraryState = typeof window.qrcode === "function" ? "loaded" : "failed";
    if (qrOpenOverlay) drawQr(qrOpenOverlay.box, qrOpenOverlay.uri);
  };
  s.onerror = function () {
    qrLibraryState = "failed";
    if (qrOpenOverlay) drawQr(qrOpenOverlay.box, qrOpenOverlay.uri);
  };
  document.head.appendChild(s);
}

function drawQr(box, uri) {
  box.textContent = "";
  if (qrLibraryState !== "loaded") {
    if (qrLibraryState === "failed") {
      var miss = document.createElement("div");
      miss.className = "qr-missing";
      miss.textContent = "QR-Bibliothek nicht geladen (Netzwerk?). URI kopieren reicht.";
      box.appendChild(miss);
    }
    return;
  }
  try {
    var qr = window.qrcode(0, "M");
    qr.addData(uri);
    qr.make();
    var count = qr.getModuleCount();
    var margin = 2;
    var cell = Math.max(1, Math.floor(200 / (count + 2 * margin)));
    var img = document.createElement("img");
    img.className = "qr-image";
    img.width = 200;
    img.height = 200;
    img.alt = "QR-Code";
    img.src = qr.createDataURL(cell, margin * cell);
    box.appendChild(img);
  } catch (e) {
    var err = document.createElement("div");
    err.className = "qr-missing";
    err.textContent = "QR konnte nicht erzeugt werden.";
    box.appendChild(err);
  }
}

function closeQrOverlay() {
  var el = document.getElementById("qrOverlay");
  if (el) el.parentNode.removeChild(el);
  qrOpenOverlay = null;
}

function showPaymentQR(address, label) {
  closeQrOverlay();
  var uri = buildPaymentURI(address, label);
  var overlay = document.createElement("div");
  overlay.id = "qrOverlay";
  overlay.className = "modal";
  var card = document.createElement("div");
  card.className = "modal-card qr-card";
  var h = document.createElement("h2");
  h.textContent = "ZIDE empfangen";
  var p = document.createElement("p");
  p.textContent = "Diesen Code mit einer Wallet scannen oder die Zahlungs-URI weitergeben.";
  var code = document.createElement("div");
  code.className = "qr-uri";
  code.textContent = uri;
  var box = document.createElement("div");
  box.className = "qr-box";
  var actions = document.createElement("div");
  actions.className = "modal-actions";
  var copy = document.createElement("button");
  copy.className = "btn";
  copy.textContent = "URI kopieren";
  copy.addEventListener("click", function () {
    copyTextToClipboard(uri).then(function () {
      if (typeof showToast === "function") showToast("Zahlungs-URI kopiert", "success");
    });
  });
  var close = document.createElement("button");
  close.className = "btn btn-secondary";
  close.textContent = "Schliessen";
  close.addEventListener("click", closeQrOverlay);
  actions.appendChild(copy);
  actions.appendChild(close);
  card.appendChild(h);
  card.appendChild(p);
  card.appendChild(code);
  card.appendChild(box);
  card.appendChild(actions);
  overlay.appendChild(card);
  overlay.addEventListener("click", function (e) {
    if (e.target === overlay) closeQrOverlay();
  });
  document.body.appendChild(overlay);
  qrOpenOverlay = { box: box, uri: uri };
  loadQrLibrary();
  drawQr(box, uri);
}
