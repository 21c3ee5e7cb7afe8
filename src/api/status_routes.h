// The read-only status routes: the health probe (/api/health), the start-up overlay
// (/api/startup/status), the tip-sync progress (/api/sync/tip-progress), the mining and round
// status that dashboards and other nodes read (/api/mining/status), and the session-only
// system status, vitals and round trend (/api/system/status, /api/system/vitals,
// /api/mining/trend).
//
// None of them fails with an error status: a missing source gives zero values and leaves its
// keys out. `/api/health` answers 503 while the start-up is not ready and 200 otherwise (also
// when degraded). Answers that are key tables come out with their keys in ascending order;
// records (the node state, the vitals, the tip-sync progress, the trend) keep their field
// order.
//
// Sources that belong to the sync, seed and observability machinery are plain functions in
// `StatusSources`; an unset one reads as "nothing there" (no seeds, no block-timing counts, no
// resync, no fork status, no catch-up, no fast sync, seed not healthy).
//
// Thread-safety: the handlers run on any handler thread at the same time; they read through
// the manager's, the chains' and the engine's own locks. The sources must be callable from any
// thread. `deps` must outlive the router.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/router.h"
#include "config/env.h"
#include "consensus/round_info.h"
#include "core/block/block.h"
#include "node/manager/vitals.h"
#include "util/clock.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::lightclient {
class RemoteClient;
}  // namespace zovuduv::lightclient

namespace zovuduv::api {

// Slow blocks and leader skips among the last 30 blocks.
struct BlockTimingStats {
  int slow_blocks_last30 = 0;
  int leader_skips_last30 = 0;
};

struct SeedHealthEntry {
  bool online = false;
  util::WallTime last_check{};
  util::WallTime offline_since{};
  int consecutive_fails = 0;
};

struct ForkProtectionStatus {
  bool active = false;
  bool fork_halted = false;
  bool isolated = false;
  std::string reason;
  uint64_t fork_height = 0;
  int64_t mismatch_count = 0;
  std::string last_repair_result;
};

// The network-tip view the dashboard shows.
struct NetworkSyncFields {
  uint64_t local_height = 0;
  uint64_t network_tip = 0;
  uint64_t blocks_behind = 0;
  bool peer_height_sample_ok = false;
};

struct StatusSources {
  std::function<BlockTimingStats()> block_timing;
  // Seed host -> its health record.
  std::function<std::map<std::string, SeedHealthEntry>()> seed_health;
  std::function<bool()> ordered_resync_running;
  // The seed chain-integrity object (`seed_host`, and on a seed the check's keys).
  std::function<boost::json::object()> seed_chain_integrity;
  // The last seed-quorum fork check; none before the first.
  std::function<std::optional<boost::json::object>()> network_fork_status;
  std::function<NetworkSyncFields()> network_sync;
  std::function<bool()> catch_up_mode;
  std::function<boost::json::object()> catch_up_info;
  std::function<bool()> http_fast_sync_running;
  std::function<bool()> seed_healthy;
  std::function<ForkProtectionStatus()> fork_protection;
  // The encoded tip-sync progress and round-trend records.
  std::function<std::string()> tip_sync_progress;
  std::function<std::string()> round_trend;
  // What `/api/system/vitals` adds to the manager's own figures (the same as the vitals log).
  node::VitalsSources vitals;
  // The chain-sync status object (`active`, and `http_blocks_per_sec` while an HTTP fast sync
  // runs) and the leader snapshot; unset: empty objects.
  std::function<boost::json::object()> chain_sync_status;
  std::function<boost::json::object()> leader_snapshot;
};

struct StatusRouteDeps {
  node::Manager* manager = nullptr;  // null: a process without nodes
  StatusSources sources;
  std::string version;
  util::Clock* clock = nullptr;      // null: the process clock
  bool auto_mining_enabled = false;  // without a manager
  config::EnvLookup env;             // null: the process environment
  // Light mode: the system status names the remote bases and the remote's version.
  bool light_mode = false;
  lightclient::RemoteClient* remote = nullptr;  // not owned; null: none
};

void RegisterStatusRoutes(Router* router, const StatusRouteDeps& deps);

// ---- The answers as functions of what they read (the handlers gather the inputs).

struct HealthInputs {
  bool ready = false;
  int node_count = 0;
  uint64_t chain_height = 0;
  std::map<std::string, SeedHealthEntry> seeds;
  BlockTimingStats timing;
  bool ordered_resync_running = false;
  boost::json::object seed_chain_integrity;
  std::optional<boost::json::object> network_fork;
  std::string version;
};

struct HealthAnswer {
  int http_status = 200;
  std::string status;  // "healthy", "degraded" or "starting"
  boost::json::object checks;
};

HealthAnswer BuildHealth(const HealthInputs& in);

// What the mining status reads of one local node, in the manager's list order.
struct NodeChainView {
  std::string role;
  uint64_t height = 0;
  std::optional<core::Block> last_block;
  double avg_block_time = 0;  // mean interval over the last 50 blocks; 0 when none
  uint64_t state_divergence_count = 0;
};

struct MiningInputs {
  bool round_active = false;
  boost::json::object round_info;  // the engine's round information
  std::shared_ptr<const consensus::RoundInfo> current_round;
  std::string node_state_json;  // the node state snapshot, encoded; empty: null
  std::vector<NodeChainView> nodes;
  util::WallTime now{};
  NetworkSyncFields sync;
  bool catch_up_mode = false;
  boost::json::object catch_up_info;
  bool http_fast_sync_running = false;
  bool seed_healthy = false;
  ForkProtectionStatus fork_protection;
};

// The mining status document, encoded.
std::string BuildMiningStatus(const MiningInputs& in);

// The slot start the mining status reports: 0 at height 0; else the start of the current
// slot, or of the slot after the newest block's when that block's slot is not in the past.
int64_t MiningSlotStart(uint64_t highest_block, const core::Block* newest, util::WallTime now);

// The mean block interval as reported: 0 stays 0, anything else is clamped to 28.5..31.5.
double ClampedBlockTime(double mean);

// The tip-sync progress record, encoded, while the sync part gives none: zero values with the
// preferred chain's height and state divergences.
std::string ZeroTipSyncProgress(node::Manager* manager);

// --- mining status for the dashboard poll ---
// What the mining status reads now, through the deps' manager, sources and clock.
MiningInputs GatherMiningInputs(const StatusRouteDeps& deps);

}  // namespace zovuduv::api
