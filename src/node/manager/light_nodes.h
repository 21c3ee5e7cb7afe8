// The light nodes the manager hosts beside its full nodes: header-only clients that ride on the
// host and chain of a full local node and check transactions by Merkle proofs. The manager keeps
// the table (Manager::CreateLightNode and friends); the nodes themselves are built by a
// LightNodeFactory that lives outside the manager and is handed to it in ManagerServices.
//
// Thread-safety: implementations are callable from any thread, never while the caller holds the
// manager's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zovuduv::node {

class Node;

// Unix seconds of the zero point in time (0001-01-01 00:00:00 UTC): a light node's last sync
// before its first header request.
inline constexpr int64_t kNeverSyncedUnix = -62135596800;

struct LightNodeStatus {
  std::string name;
  std::string role;  // "light-client"
  uint64_t header_height = 0;
  bool syncing = false;
  int64_t last_sync = kNeverSyncedUnix;
  int64_t peer_count = 0;
  std::string mode;  // "light-client"
};

// A light node's name becomes its folder "light_<name>" in the data directory, so it follows
// the node-name rule and holds no "..". Error: "ungueltiger Node-Name: %q".
util::Result<> ValidateLightNodeName(std::string_view name);

class LightNode {
 public:
  virtual ~LightNode() = default;
  virtual const std::string& name() const = 0;
  virtual LightNodeStatus GetStatus() const = 0;
  // Whether `tx_hash` is in block `block_index`, by a proof checked against the stored header
  // of that block (never against a root that came with the proof). Blocks the caller up to the
  // proof time-out. Errors: "P2P nicht initialisiert", "keine Peers verbunden", "merkle-proof
  // timeout (10s)", "TX %s nicht in Block #%d", "proof vom lokalen node fehlgeschlagen: %w",
  // "block #%d nicht in header-kette", "light-node gestoppt".
  virtual util::Result<bool> VerifyTransaction(uint64_t block_index, std::string_view tx_hash) = 0;
  // Ends the header loop and fails waiting proof requests; later calls do nothing.
  virtual void Stop() = 0;
};

class LightNodeFactory {
 public:
  virtual ~LightNodeFactory() = default;
  // Builds the light node `name` over its existing `folder` (its header chain loaded from
  // there), riding on `ride` (null: no full node with a host; the node then stays idle), and
  // starts its header loop. The default builds none.
  virtual util::Result<std::shared_ptr<LightNode>> StartLightNode(
      const std::string& /*name*/, const std::string& /*folder*/,
      const std::shared_ptr<Node>& /*ride*/) {
    return util::Error("light-nodes nicht verfuegbar");
  }
};

}  // namespace zovuduv::node
