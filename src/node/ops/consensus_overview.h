// The consensus metrics overview of the dashboard's metrics page: one map that bundles the
// parameter table, live counts with gauges, the round trend and its reference, outcome counts,
// recent rounds and block timelines, network sync figures, timing percentiles, peer targets,
// validator versions, governance, the transaction pool, fork status, operational event counts,
// the current committee, the update version skew and the latency aggregates. Also the small
// live figures the overview shares with the metrics collector.
//
// Nothing is cached: each part is computed when its key is filled, under its own source's
// locks (no lock is held from one part to the next), so the parts may describe slightly
// different moments; the round-history parts share one copy of the history. The map's
// memory is one arena that lives as long as the map.
//
// Thread-safety: the functions may be called from any thread; the figures of a manager read
// its lock-free node copy and each host's own lock, never the manager's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "consensus/engine.h"
#include "node/manager/manager.h"
#include "node/ops/round_metrics.h"

namespace zovuduv::node {

inline constexpr std::string_view kMinProtocolVersion = "1.0.0-beta.6";
inline constexpr int kMinTargetPeersSoll = 8;
inline constexpr std::string_view kNoEngineNote = "Konsens-Engine nicht aktiv.";
inline constexpr std::string_view kStressReadoutHint =
    "Nach Lasttest: Hoher Mempool + schlechte Blockrate/Retry = Engpass. Viele rejects = "
    "Duplikat/Nonce/Validierung.";

// Live figures over the local nodes whose role is "validator" or "validator-premium".
int MiningNodesCount(const Manager& manager);
int SumMiningRemotePeerConnections(const Manager& manager);
// mining_nodes_with_p2p, mining_nodes_met_min_target_peers, mining_nodes_met_target_pct,
// min_target_peers_soll.
boost::json::object MiningPeerTargetStats(const Manager& manager);
// pending_tx_max_across_chains, pending_tx_sum_distinct_chains, distinct_blockchains: each
// chain object shared by several nodes counted once.
boost::json::object AggregateTxPoolSnapshot(const Manager& manager);
// The same from the mining nodes' peer counts and from the nodes' chains (null skipped).
boost::json::object PeerTargetStatsFromCounts(const std::vector<size_t>& peer_counts);
boost::json::object AggregateTxPool(const std::vector<const core::Blockchain*>& chains);

// The three gauges from active validators, peer connection sum and mining nodes.
boost::json::array LiveGauges(int active_validators, int peer_sum, int mining_nodes);
boost::json::object TrendReference();
boost::json::object StressObservability(const boost::json::object* tx_pool,
                                        const std::map<std::string, int>& operational_counts);
// The engine parts; a null engine gives the "not available" forms.
boost::json::object GovernanceSnapshot(consensus::Engine* engine);
boost::json::object ConsensusCommitteeSnapshot(consensus::Engine* engine);
boost::json::object UpdateVersionSkew(consensus::Engine* engine, const UpdaterHooks* updates,
                                      std::string_view runtime_version);
boost::json::object PropagationLatency(consensus::Engine* engine);
boost::json::object PingRTT(consensus::Engine* engine);

// What the overview reads; the history is required, a null engine or updater gives their
// "not available" forms, an unset function its empty (zero) form.
struct OverviewSources {
  const RoundMetricsHistory* history = nullptr;
  consensus::Engine* engine = nullptr;
  const UpdaterHooks* updates = nullptr;
  std::string runtime_version;
  std::function<int()> mining_nodes;
  std::function<int()> peer_sum;
  std::function<boost::json::object()> peer_targets;
  std::function<boost::json::object()> tx_pool;
  std::function<boost::json::object()> network_sync;
  std::function<boost::json::object()> fork_status;
  std::function<std::map<std::string, int>()> operational_counts;
  std::function<int64_t()> strike_max;
};

boost::json::object BuildConsensusMetricsOverview(const OverviewSources& sources);

// The overview's JSON text: keys sorted as maps are written, except the trend record, which
// keeps its field order.
std::string EncodeConsensusMetricsOverview(const boost::json::object& overview);

}  // namespace zovuduv::node
