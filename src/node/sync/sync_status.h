// The chain sync status report: whether the node is syncing, in which ways ("modes") and how far
// it is from the network tip, as one JSON-ready map for the dashboard and the readiness reports.
// Built from plain inputs the caller reads (so each rule is testable alone); it starts nothing.
// Thread-safety: free functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "node/sync/network_tip.h"
#include "node/sync/sync_context.h"

namespace zovuduv::node {

inline constexpr uint64_t kChainBehindModeGap = 50;
inline constexpr uint64_t kSettleMaxGap = 2;
inline constexpr int64_t kP2PProgressMaxAgeSeconds = 120;
inline constexpr int64_t kFastSyncTail = 1000;

// The tip state check of the highest local chain.
struct ChainConsistency {
  std::string node;
  bool ok = true;
  uint64_t height = 0;
  std::string expected_state;
  std::string computed_state;
  uint64_t snapshot_height = 0;
  uint64_t local_chain_size = 0;
  bool has_tip = false;
  std::string tip_hash;
  uint64_t tip_index = 0;
  std::string tip_state_hash;
};

struct ChainSyncStatusInputs {
  int64_t now_unix = 0;
  // The metrics with the dashboard fields already written in.
  NetworkSyncMetrics metrics;
  bool http_sync_running = false;
  SyncOverlay overlay;
  bool rejoin_warmup = false;
  boost::json::object catch_up_info;
  // The first local node with a live peer-to-peer sync: its name and sync-progress map.
  std::optional<std::pair<std::string, boost::json::object>> p2p;
  std::optional<ChainConsistency> consistency;
  bool ordered_resync_running = false;
  uint64_t ordered_resync_current = 0;
  uint64_t ordered_resync_target = 0;
  int node_count = 0;
  bool participation_blocked = false;
};

boost::json::object BuildChainSyncStatus(const ChainSyncStatusInputs& in);

// Whether a node info's "sync_progress" shows a live peer-to-peer sync at `now_unix`: a map with
// "is_syncing" true whose "last_progress" (RFC 3339 text) is missing, zero or at most 120 s old.
bool IsLiveP2PSync(const boost::json::value* sync_progress, int64_t now_unix);

}  // namespace zovuduv::node
