// The readiness reports as functions of what they read: the competitiveness report of the local
// nodes, the consensus, P2P, discovery, reliability, simulation, sync, finalized-tip and
// snapshot documents. Each builder is pure; reports.h gathers the inputs.
//
// Wire form: every document object is a key table and is written with its keys sorted by bytes;
// records (a discovery source, the tip-sync progress, the node state) keep their field order.
// The builders therefore return objects whose keys are already in their written order, and
// `Encode` writes them as stored.
//
// Thread-safety: all functions are pure and may run on any thread at once. The fixed entries
// are built once on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/block/block.h"
#include "core/snapshot/snapshot.h"

namespace zovuduv::reports {

// ---- Writing

// `o` with its keys in ascending byte order (one level; nested values stay as they are).
boost::json::object SortedKeys(boost::json::object o);
// `v` with the keys of every object in it sorted, for key tables that come from elsewhere.
boost::json::value SortedDeep(boost::json::value v);
// The document as written: each object in its stored key order; "{}" when it cannot encode.
std::string Encode(const boost::json::value& v);
// A record text (node state, tip-sync progress) as an object in its field order; empty when it
// does not decode.
boost::json::object RecordObject(std::string_view json);

// ---- Competitiveness

inline constexpr int64_t kLeaderPoolScoreMin = 70;
inline constexpr int64_t kAttesterCareerMin = 30;
inline constexpr int64_t kDisciplineMax = 36;

// The report of one node from its node information object.
boost::json::object BuildCompetitivenessNodeReport(const boost::json::object& info,
                                                   bool consensus_blocked);
// The whole document. Reports of equal priority are ordered by node name, so answers are stable
// although the node list has no fixed order.
boost::json::object BuildCompetitivenessStatus(const std::vector<boost::json::object>& infos,
                                               const boost::json::object& chain_sync,
                                               bool consensus_blocked, int64_t now_unix);
// The five action descriptors, in their fixed order.
const boost::json::array& CompetitivenessActions();

// ---- Consensus and P2P

// The fixed entries of the consensus document, with the three live entries added.
boost::json::object BuildConsensusStatus(boost::json::object round_info,
                                         boost::json::object leader_snapshot,
                                         boost::json::object node_state);
// One entry of the P2P document's node list.
struct P2PNodeEntry {
  std::string name;
  std::string role;
  std::optional<boost::json::object> diagnostics;  // none: the node has no P2P host
};
// The P2P document; `nodes` are listed by node name.
boost::json::object BuildP2PStatus(std::vector<P2PNodeEntry> nodes, bool consensus_blocked);
const boost::json::array& P2PMessageResponsibilities();

// ---- Discovery

struct DiscoveryFigures {
  int64_t connected = 0;
  int64_t local_addrs = 0;
  int64_t known_nodes = 0;
  int64_t candidates = 0;
  int64_t peerstore_addrs = 0;
  int64_t persisted = 0;
  std::vector<std::string> seed_bases;
  int64_t discovery_bases = 0;  // how many were configured
  int64_t reachable = 0;
  std::string bases_detail;  // the probe results joined by ","
  int64_t bootstrap_peers = 0;
  std::string registry_address;  // blanks trimmed
  int64_t registry_peers = 0;
  std::string registry_error;
};
std::string KnownPeerDetail(const DiscoveryFigures& f);
boost::json::object BuildDiscoveryStatus(const DiscoveryFigures& f, boost::json::object node_state);

// ---- Reliability and simulation

struct StrikeFigures {
  std::optional<boost::json::object> counts;   // none: written as null
  std::optional<boost::json::object> heights;  // none: written as null
};
boost::json::object BuildReliabilityStatus(const StrikeFigures& strikes,
                                           boost::json::object node_state);
const boost::json::object& SimulationStatus();
const boost::json::array& SimulationScenarios();

// ---- Finalized tip, snapshot metadata, sync

boost::json::object BuildFinalizedTipResponse(const core::Block& tip, uint64_t trusted_height);
boost::json::object BuildSnapshotMetadata(const core::StateSnapshot& snapshot,
                                          const std::optional<core::Block>& anchor,
                                          int64_t blocks_db_size);

// The fields of the tip-sync progress record the sync document reads.
struct TipProgressFields {
  bool tip_synced = false;
  bool history_complete = false;
  bool history_fill_active = false;
  bool sync_bootstrap_operational = false;
  uint64_t state_divergence_count = 0;
  std::string tip_sync_phase;
  double tip_sync_bps = 0;
  double fill_blocks_per_sec = 0;
  int64_t tip_sync_blocks_loaded = 0;
  std::optional<boost::json::object> chain_storage_health;
};
// Reads the fields from the record's JSON object; missing fields keep their zero values.
TipProgressFields TipProgressOf(const boost::json::object& record);

boost::json::array BuildSyncVerificationCheckpoints(bool overlay, std::string_view node_state,
                                                    const TipProgressFields& tip);
// `chain_sync` is a key table (already sorted), `tip_record` and `node_state` records.
boost::json::object BuildSyncStatus(boost::json::object tip_record, boost::json::object chain_sync,
                                    boost::json::object node_state, bool consensus_blocked);

// ---- Node and cluster

const boost::json::array& ReasonCodes();
const boost::json::array& DebugEndpoints();
const boost::json::object& ObservabilityRequirements();

}  // namespace zovuduv::reports
