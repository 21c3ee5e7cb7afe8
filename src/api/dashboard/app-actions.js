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
