// The per-node overlays opened from wallet and node cards: sending, name registration and the
// dead-man switch.
"use strict";

var nodeOverlayTarget = null;

function openNodeSend(node) {
  nodeOverlayTarget = node;
  setText("nodeSendFrom", node ? node.name : "");
  openModal("nodeSendOverlay");
}

function openNodeName(node) {
  nodeOverlayTarget = node;
  openModal("nodeNameOverlay");
}

function openNodeDeadman(node) {
  nodeOverlayTarget = node;
  openModal("nodeDeadmanOverlay");
}
