/*
 * Answers queries about recent consensus rounds and about the state of the attached manager. Round
 * results enter one shared history, and the trend, histogram, round and timeline queries are
 * computed from it, while the overview and the health report add live figures read from the
 * manager. Those two each load the atomic manager pointer once, so a call works against one
 * manager, or none, from start to end.
 */
#include "node/ops/observability_service.h"

#include <utility>

#include "config/version.h"
#include "node/ops/consensus_overview.h"
#include "node/ops/round_timelines.h"
#include "node/sync/network_tip.h"

namespace zovuduv::node {

// The attester pool callback loads the manager when the history calls it, not here, so the history
// can be built before Attach has run. clock_ is declared ahead of history_ and is therefore
// already set when history_ receives it.
ObservabilityService::ObservabilityService(ObservabilityOptions options)
    : clock_(options.clock != nullptr ? options.clock : &util::GetClock()),
      network_sync_(std::move(options.network_sync)),
      history_(clock_, [this] {
        Manager* m = manager_.load();
        return m != nullptr ? m->CurrentAttesterPoolSize() : 0;
      }) {}

void ObservabilityService::RecordRoundMetricFromResult(const RoundResult& result) {
  history_.Record(result);
}

void ObservabilityService::SetRoundPrometheusRecorder(
    std::function<void(const std::string&)> hook) {
  history_.SetRecorder(std::move(hook));
}

RoundTrendMetrics ObservabilityService::GetRoundTrendMetrics30m() const {
  return history_.Trend30m();
}

std::map<std::string, int> ObservabilityService::GetRoundResultHistogram30m() const {
  return history_.Histogram30m();
}

size_t ObservabilityService::RoundMetricHistoryLength() const { return history_.size(); }

std::vector<boost::json::object> ObservabilityService::GetRecentRoundMetricsForAPI(
    int limit) const {
  // The clamp comes before the cast to size_t, where a negative int would turn into a huge count.
  return RecentRoundMetricsForAPI(
      history_.CopyNewest(static_cast<size_t>(ClampRecentRoundsLimit(limit))), limit);
}

std::vector<boost::json::object> ObservabilityService::GetRecentBlockTimelinesForAPI(
    int limit) const {
  return RecentBlockTimelinesForAPI(history_.Copy(), limit);
}

boost::json::object ObservabilityService::GetBlockTimelineForAPI(uint64_t block_height) const {
  return BlockTimelineForAPI(history_.Copy(), block_height);
}

boost::json::object ObservabilityService::GetConsensusMetricsOverview() {
  Manager* m = manager_.load();
  OverviewSources s;
  s.history = &history_;
  s.runtime_version = std::string(config::BuildVersion());
  s.network_sync = network_sync_ ? network_sync_ : [] { return NetworkSyncMetrics{}.ToJson(); };
  // The callbacks hold the raw pointer, so they may run only while the manager lives.
  if (m != nullptr) {
    // A manager always has its engine and its (possibly do-nothing) update state.
    s.engine = &m->engine();
    s.updates = m->services().updater.get();
    s.mining_nodes = [m] { return MiningNodesCount(*m); };
    s.peer_sum = [m] { return SumMiningRemotePeerConnections(*m); };
    s.peer_targets = [m] { return MiningPeerTargetStats(*m); };
    s.tx_pool = [m] { return AggregateTxPoolSnapshot(*m); };
    s.fork_status = [m] { return m->GetForkStatus(); };
    s.operational_counts = [m] { return m->OperationalMetricCounts30m(); };
    s.strike_max = [m] { return m->GetDynamicStrikeMax(); };
  }
  return BuildConsensusMetricsOverview(s);
}

boost::json::object ObservabilityService::GetNetworkConsensusHealth() {
  Manager* m = manager_.load();
  NetworkHealthInputs in;
  // The gathered inputs replace the whole struct, so round_noise has to be set after this branch
  // or the assignment would discard it.
  if (m != nullptr) {
    in = GatherNetworkHealthInputs(*m);
  } else {
    in.now = clock_->Now();
    in.hotspots = AnalyzeAttesterHotspotsFromBlocks({});
  }
  // The newest events as recorded: the same labels and leaders the event maps carry.
  in.round_noise = RoundNoiseFromEvents(history_.CopyNewest(kNetworkHealthEventLimit));
  return BuildNetworkConsensusHealth(in, &network_health_history_);
}

std::shared_ptr<ObservabilityService> MakeObservability(ObservabilityOptions options) {
  return std::make_shared<ObservabilityService>(std::move(options));
}

}  // namespace zovuduv::node
