/*
 * Collects figures from the round history, the consensus engine, the updater and a set of
 * callbacks into one JSON object, and writes that object as text. BuildConsensusMetricsOverview
 * takes the scalar figures and one copy of the round history first, then fills the keys in a fixed
 * order, handing the same window of events to the trend, histogram, sparkline and percentile
 * parts. The manager functions work on a node snapshot and pass plain counts or chain pointers to
 * helpers that need no manager. Parts without a source return a small object that says so, which
 * keeps the set of top-level keys constant. EncodeConsensusMetricsOverview runs last and chooses
 * the key order of the text.
 */
#include "node/ops/consensus_overview.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "config/node_config.h"
#include "node/ops/consensus_params.h"
#include "node/ops/round_timelines.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

bool IsMiningNode(const Node& n) {
  const std::string role = n.role();
  return role == config::kRoleValidator || role == config::kRoleValidatorPremium;
}

// Peer records of each mining node that has a host; read without any manager lock.
std::vector<size_t> MiningPeerCounts(const Manager& manager) {
  std::vector<size_t> out;
  // Holding the shared pointer keeps this map alive through the loop, even if the manager
  // publishes a new one meanwhile.
  const std::shared_ptr<const NodeMap> nodes = manager.NodesSnapshot();
  for (const auto& [name, n] : *nodes) {
    if (!n || !IsMiningNode(*n)) continue;
    network::NodeHost* host = n->host();
    // A mining node without a host adds no entry, not a zero. The result can therefore be shorter
    // than MiningNodesCount, and such nodes do not pull down the percentage built from it.
    if (host == nullptr) continue;
    out.push_back(host->tables().GetConnectedPeers().size());
  }
  return out;
}

// Boost.JSON keeps signed and unsigned integers as separate kinds, so both must be accepted. The
// null test lets callers pass the result of if_contains directly when the key may be missing.
bool IsInt(const boost::json::value* v) {
  return v != nullptr && (v->is_int64() || v->is_uint64());
}

// Needs a value that passed IsInt: for other kinds, as_uint64 throws.
int64_t AsInt(const boost::json::value& v) {
  return v.is_int64() ? v.as_int64() : static_cast<int64_t>(v.as_uint64());
}

boost::json::object Unavailable() {
  boost::json::object o;
  o["available"] = false;
  return o;
}

boost::json::object NotMeasured() {
  boost::json::object o;
  o["measured"] = false;
  o["note"] = kNoEngineNote;
  return o;
}

boost::json::object Gauge(std::string_view id, std::string_view label, int ist, int soll_min,
                          int soll_soft, int scale_max, std::string_view hint) {
  boost::json::object g;
  g["id"] = id;
  g["label"] = label;
  g["ist"] = ist;
  g["soll_min"] = soll_min;
  g["soll_soft"] = soll_soft;
  g["scale_max"] = scale_max;
  g["unit"] = "";
  g["hint"] = hint;
  return g;
}

// Each object moves into the array without a deep copy only if it already uses the same storage as
// sp. With another storage, Boost.JSON copies it into sp, so the items should be built on the
// storage passed here.
boost::json::array ObjectList(std::vector<boost::json::object> items,
                              const boost::json::storage_ptr& sp) {
  boost::json::array a(sp);
  a.reserve(items.size());
  for (boost::json::object& o : items) a.emplace_back(std::move(o));
  return a;
}

}  // namespace

int MiningNodesCount(const Manager& manager) {
  int n = 0;
  const std::shared_ptr<const NodeMap> nodes = manager.NodesSnapshot();
  // The map may hold null nodes, which count as 0. The conditional binds weaker than &&, so the
  // role is read only for a node that exists.
  for (const auto& [name, node] : *nodes) n += node && IsMiningNode(*node) ? 1 : 0;
  return n;
}

int SumMiningRemotePeerConnections(const Manager& manager) {
  size_t sum = 0;
  for (size_t c : MiningPeerCounts(manager)) sum += c;
  return static_cast<int>(sum);
}

// The target is inclusive: counts {9, 7} give one node met out of two and 50.0 percent, and a node
// with exactly 8 peers counts as met. An empty list gives 0.0 instead of a division by zero, and
// the percentage stays a double in each case.
boost::json::object PeerTargetStatsFromCounts(const std::vector<size_t>& counts) {
  const auto met = std::count_if(counts.begin(), counts.end(), [](size_t c) {
    return c >= static_cast<size_t>(kMinTargetPeersSoll);
  });
  boost::json::object o;
  o["mining_nodes_with_p2p"] = static_cast<int64_t>(counts.size());
  o["mining_nodes_met_min_target_peers"] = static_cast<int64_t>(met);
  o["mining_nodes_met_target_pct"] =
      counts.empty() ? 0.0 : static_cast<double>(met) * 100.0 / static_cast<double>(counts.size());
  o["min_target_peers_soll"] = kMinTargetPeersSoll;
  return o;
}

boost::json::object MiningPeerTargetStats(const Manager& manager) {
  return PeerTargetStatsFromCounts(MiningPeerCounts(manager));
}

// With 5 pending on a chain shared by two nodes and 3 on another, the maximum is 5, the sum 8 and
// the distinct count 2. No chains at all give three zeros.
boost::json::object AggregateTxPool(const std::vector<const core::Blockchain*>& chains) {
  std::set<const core::Blockchain*> seen;
  int64_t max = 0;
  int64_t sum = 0;
  for (const core::Blockchain* chain : chains) {
    // Nodes that share one chain object count it once.
    if (chain == nullptr || !seen.insert(chain).second) continue;
    const int64_t pending = chain->GetChainInfo().pending_tx;
    max = std::max(max, pending);
    sum += pending;
  }
  boost::json::object o;
  o["pending_tx_max_across_chains"] = max;
  o["pending_tx_sum_distinct_chains"] = sum;
  o["distinct_blockchains"] = static_cast<int64_t>(seen.size());
  return o;
}

boost::json::object AggregateTxPoolSnapshot(const Manager& manager) {
  std::vector<const core::Blockchain*> chains;
  // The chain pointers collected below are borrowed from the nodes. The snapshot stays in scope
  // until AggregateTxPool has returned, so the nodes it holds outlive their use.
  const std::shared_ptr<const NodeMap> nodes = manager.NodesSnapshot();
  for (const auto& [name, n] : *nodes) {
    if (n) chains.push_back(n->chain());
  }
  return AggregateTxPool(chains);
}

boost::json::array LiveGauges(int a, int p, int m) {
  // The soft target is 8 connections for each mining node, and stays at 8 when there is none so
  // that the gauge keeps a target above zero.
  const int peer_soft = m < 1 ? 8 : 8 * m;
  boost::json::array out;
  // Each scale end has a floor and grows with the figure, so the value stays below the end: 12
  // validators give max(10, 15) = 15. For the peer sum the soft target counts too: 60 peers on 3
  // nodes give a target of 24 and max(50, 32, 72) = 72.
  out.emplace_back(Gauge("validators", "Aktive Validatoren (Netz)", a, 3, 5, std::max(10, a + 3),
                         "Ist >= Min. fuer Konsens; Initial-Ziel ist Soft-Soll."));
  out.emplace_back(Gauge("peer_sum", "P2P-Verbindungen (Summe)", p, 3, peer_soft,
                         std::max({50, peer_soft + 8, p + 12}),
                         "Summe ueber Mining-Nodes; Min. = Fork-Schutz, Ziel ~ MinTargetPeers * "
                         "Nodes."));
  out.emplace_back(Gauge("mining_nodes", "Mining-Nodes (lokal)", m, 1, 3, std::max(5, m + 1),
                         "Mindestens 1 Mining-Node; Soft bis MaxNodes/Maschine."));
  return out;
}

boost::json::object TrendReference() {
  boost::json::object o;
  o["expected_blocks_per_min"] = kExpectedBlocksPerMin;
  o["block_rate_green_min"] = kBlockRateGreenMin;
  o["block_rate_yellow_min"] = kBlockRateYellowMin;
  o["retry_quote_green_max"] = kRetryQuoteGreenMax;
  o["retry_quote_yellow_max"] = kRetryQuoteYellowMax;
  o["no_peers_share_green_max"] = kNoPeersShareGreenMax;
  o["no_peers_share_yellow_max"] = kNoPeersShareYellowMax;
  o["window_minutes"] = kRoundTrendWindowMinutes;
  return o;
}

boost::json::object StressObservability(const boost::json::object* tx_pool,
                                        const std::map<std::string, int>& counts) {
  // A kind that was not counted reads as 0. The lookup uses find because the map is const and must
  // not gain entries.
  const auto count = [&](const char* kind) {
    const auto it = counts.find(kind);
    return it == counts.end() ? 0 : it->second;
  };
  int64_t pending = 0;
  if (tx_pool != nullptr) {
    // The key is the one AggregateTxPool writes. If it is renamed there but not here, or holds no
    // integer, pending silently stays 0.
    const boost::json::value* v = tx_pool->if_contains("pending_tx_max_across_chains");
    if (IsInt(v)) pending = AsInt(*v);
  }
  boost::json::object o;
  o["wallet_send_ok_30m"] = count("wallet_send_ok");
  o["wallet_send_reject_30m"] = count("wallet_send_reject");
  o["pending_tx_max_across_chains"] = pending;
  o["readout_hint"] = kStressReadoutHint;
  return o;
}

boost::json::object GovernanceSnapshot(consensus::Engine* engine) {
  if (engine == nullptr) return Unavailable();
  // The statistics pass through their own JSON text, so the fields here are those ToJSON writes.
  // Text that does not parse to an object counts as unavailable.
  auto parsed = util::json::Parse(engine->governance().Stats().ToJSON());
  if (!parsed.ok() || !parsed->is_object()) return Unavailable();
  boost::json::object o = std::move(parsed->as_object());
  // Set after the parsed object is taken over, so it replaces a field of the same name in the
  // statistics.
  o["available"] = true;
  return o;
}

boost::json::object ConsensusCommitteeSnapshot(consensus::Engine* engine) {
  if (engine == nullptr) return Unavailable();
  const boost::json::object info = engine->GetRoundInfo();
  boost::json::object o;
  o["available"] = true;
  // An engine without round information is still available, so the reply then holds that one
  // field. Below, a field that is missing or of another type is left out, not written as zero.
  if (info.empty()) return o;
  const boost::json::value* total = info.if_contains("total_validators");
  if (IsInt(total)) o["registered_validators"] = AsInt(*total);
  if (const boost::json::value* v = info.if_contains("round_validators"); v && v->is_array()) {
    o["round_validator_size"] = static_cast<int64_t>(v->as_array().size());
  }
  if (const boost::json::value* v = info.if_contains("attestation_committee"); v && v->is_array()) {
    const auto size = static_cast<int64_t>(v->as_array().size());
    o["round_committee_size"] = size;
    // The difference needs both figures: 10 registered validators and a committee of 7 give 3.
    // Without an integer total the key is absent, though the committee size is still written.
    if (IsInt(total)) o["registered_minus_committee"] = AsInt(*total) - size;
  }
  if (const boost::json::value* v = info.if_contains("attestation_quorum_required"); IsInt(v)) {
    o["attestation_quorum_required"] = AsInt(*v);
  }
  if (const boost::json::value* v = info.if_contains("leader"); v && v->is_string()) {
    o["current_leader"] = v->as_string();
  }
  if (const boost::json::value* v = info.if_contains("round");
      v && (v->is_uint64() || (v->is_int64() && v->as_int64() >= 0))) {
    o["current_round"] = v->is_uint64() ? v->as_uint64() : static_cast<uint64_t>(v->as_int64());
  }
  return o;
}

boost::json::object UpdateVersionSkew(consensus::Engine* engine, const UpdaterHooks* updates,
                                      std::string_view runtime_version) {
  if (engine == nullptr || updates == nullptr) return Unavailable();
  const std::string v = updates->ActiveVersion();
  boost::json::object o;
  // This form differs from the one for a missing engine or updater: it also carries an empty
  // signaled_version, which tells a reader that the updater was asked and names no version.
  if (v.empty()) {
    o["available"] = false;
    o["signaled_version"] = "";
    return o;
  }
  o["available"] = true;
  o["signaled_version"] = v;
  o["validators_behind_signaled"] = engine->CountValidatorsWhereSignaledVersionIsNewer(v);
  o["runtime_version"] = runtime_version;
  return o;
}

boost::json::object PropagationLatency(consensus::Engine* engine) {
  return engine == nullptr ? NotMeasured() : engine->GetRemotePropagationLatencyAggregate();
}

boost::json::object PingRTT(consensus::Engine* engine) {
  return engine == nullptr ? NotMeasured() : engine->GetRemotePingRTTAggregate();
}

boost::json::object BuildConsensusMetricsOverview(const OverviewSources& s) {
  // The history pointer is dereferenced without a check, so the caller must set it. The engine,
  // the updater and the callbacks may be left unset.
  const RoundMetricsHistory& h = *s.history;
  // Calling an empty std::function throws, so both helpers test it first and fall back to 0 or an
  // empty object.
  const auto int_of = [](const std::function<int()>& f) { return f ? f() : 0; };
  const auto obj_of = [](const std::function<boost::json::object()>& f) {
    return f ? f() : boost::json::object();
  };

  const int active = s.engine != nullptr ? s.engine->GetActiveValidatorCount() : 0;
  const int peer_sum = int_of(s.peer_sum);
  const int mining = int_of(s.mining_nodes);
  // Read once and used twice, for the tx_pool key and for the stress figures, so both show the
  // same pending count.
  const boost::json::object tx_pool = obj_of(s.tx_pool);
  // The history parts read one copy, taken under the history's read lock and released at
  // once: the overview's round figures then describe one moment.
  const std::vector<RoundMetricEvent> history = h.Copy();
  // The window is cut from the copy, not from the live history, so a round recorded meanwhile
  // cannot appear in one part and be absent from another.
  const std::vector<RoundMetricEvent> window = h.WindowOf(history);
  const RoundTrendMetrics trend = ComputeRoundTrend(window);
  boost::json::object versions;
  if (s.engine != nullptr) {
    for (const auto& [version, n] : s.engine->GetValidatorVersionHistogram()) versions[version] = n;
  }

  // One arena for the whole document: it is built, encoded and dropped as a whole, and most
  // of it is some ten thousand small strings of the timelines.
  const boost::json::storage_ptr sp =
      boost::json::make_shared_resource<boost::json::monotonic_resource>();
  // Room for 27 entries covers the 26 keys set below, so the table does not grow while it is
  // filled; a monotonic arena would not reuse the old table's memory. The object shares ownership
  // of the arena, which lets it be returned after sp is gone.
  boost::json::object o(27, sp);
  o["runtime_version"] = s.runtime_version;
  o["min_protocol_version"] = kMinProtocolVersion;
  // Without a strike_max callback the table shows 30.
  o["param_groups"] = ConsensusParamGroups(s.strike_max ? s.strike_max() : 30);
  {
    boost::json::object live;
    live["active_validators"] = active;
    live["remote_peer_connections_sum"] = peer_sum;
    live["mining_nodes"] = mining;
    live["min_validators_consensus"] = 3;
    live["min_remote_peer_connections"] = 3;
    o["live"] = std::move(live);
  }
  o["live_gauges"] = LiveGauges(active, peer_sum, mining);
  o["sparklines_30m"] = ComputeMetricSparklines(window, 72);
  o["trend_reference"] = TrendReference();
  o["round_trend_30m"] = trend.ToObject();
  {
    boost::json::object hist;
    for (const auto& [label, n] : ComputeRoundResultHistogram(window)) hist[label] = n;
    o["result_histogram_30m"] = std::move(hist);
  }
  // These two lists take the whole history copy, not the 30-minute window, and are limited by
  // number: 50 timelines and 72 rounds. Passing sp to the builder as well as to ObjectList lets
  // the rows share the arena.
  o["recent_block_timelines"] = ObjectList(RecentBlockTimelinesForAPI(history, 50, sp), sp);
  o["recent_rounds"] = ObjectList(RecentRoundMetricsForAPI(history, 72, sp), sp);
  {
    boost::json::object ratio;
    // The literal 100.0 makes this a floating-point division: 1 success in 3 rounds gives 33.3,
    // not 33. With no rounds the ratio is 0.0.
    ratio["success_pct"] =
        trend.total_rounds > 0 ? trend.successful * 100.0 / trend.total_rounds : 0.0;
    ratio["total_rounds"] = trend.total_rounds;
    ratio["successful"] = trend.successful;
    o["trend_ratio"] = std::move(ratio);
  }
  o["network_sync"] = obj_of(s.network_sync);
  o["round_timing_percentiles_30m"] = ComputeRoundTimingPercentiles(window);
  o["mining_peer_targets"] = obj_of(s.peer_targets);
  o["attempt_retry_share_30m"] = ComputeAttemptRetryShare(window);
  o["validator_versions"] = std::move(versions);
  o["governance_stats"] = GovernanceSnapshot(s.engine);
  o["tx_pool"] = tx_pool;
  const std::map<std::string, int> counts =
      s.operational_counts ? s.operational_counts() : std::map<std::string, int>();
  o["stress_observability"] = StressObservability(&tx_pool, counts);
  o["fork_status"] = obj_of(s.fork_status);
  {
    // Asked again so that the key holds the counts of its own moment.
    boost::json::object events;
    for (const auto& [kind, n] :
         s.operational_counts ? s.operational_counts() : std::map<std::string, int>()) {
      events[kind] = n;
    }
    o["operational_events_30m"] = std::move(events);
  }
  o["consensus_committee"] = ConsensusCommitteeSnapshot(s.engine);
  o["update_version_skew"] = UpdateVersionSkew(s.engine, s.updates, s.runtime_version);
  o["block_propagation"] = PropagationLatency(s.engine);
  o["ping_rtt"] = PingRTT(s.engine);
  return o;
}

// The keys are views into the overview, so nothing is copied for sorting; the overview must stay
// unchanged until the text is written. Sorting is by byte value, and each value is then looked up
// by its key.
std::string EncodeConsensusMetricsOverview(const boost::json::object& overview) {
  std::vector<std::string_view> keys;
  keys.reserve(overview.size());
  for (const auto& kv : overview) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  for (std::string_view k : keys) {
    w.Key(k);
    // The sorted order reaches into nested values as well, so the trend record is named here to
    // keep its insertion order. Renaming its key in the builder without changing this line would
    // sort it.
    w.Value(overview.at(k), k == "round_trend_30m" ? util::json::KeyOrder::kInsertion
                                                   : util::json::KeyOrder::kSorted);
  }
  w.EndObject();
  return out;
}

}  // namespace zovuduv::node
