// The manager's round-metric and operational-event entry points.
#include <utility>

#include "node/manager/manager.h"

namespace zovuduv::node {

// Passes round metrics, trend figures and block timelines straight to the observability service in
// services_, with no lock or check of its own, so that service must be set before any of these
// calls. The attester pool size is different: the manager keeps it itself, guarded by mu_.
// Operational events take a third path, into operational_events_, which also answers for their
// counts.
void Manager::RecordRoundMetricFromResult(const RoundResult& result) {
  services_.observability->RecordRoundMetricFromResult(result);
}

void Manager::SetRoundPrometheusRecorder(std::function<void(const std::string&)> hook) {
  services_.observability->SetRoundPrometheusRecorder(std::move(hook));
}

RoundTrendMetrics Manager::GetRoundTrendMetrics30m() const {
  return services_.observability->GetRoundTrendMetrics30m();
}

std::map<std::string, int> Manager::GetRoundResultHistogram30m() const {
  return services_.observability->GetRoundResultHistogram30m();
}

size_t Manager::RoundMetricHistoryLength() const {
  return services_.observability->RoundMetricHistoryLength();
}

std::vector<boost::json::object> Manager::GetRecentRoundMetricsForAPI(int limit) const {
  return services_.observability->GetRecentRoundMetricsForAPI(limit);
}

std::vector<boost::json::object> Manager::GetRecentBlockTimelinesForAPI(int limit) const {
  return services_.observability->GetRecentBlockTimelinesForAPI(limit);
}

boost::json::object Manager::GetBlockTimelineForAPI(uint64_t block_height) const {
  return services_.observability->GetBlockTimelineForAPI(block_height);
}

boost::json::object Manager::GetConsensusMetricsOverview() {
  return services_.observability->GetConsensusMetricsOverview();
}

boost::json::object Manager::GetNetworkConsensusHealth() {
  return services_.observability->GetNetworkConsensusHealth();
}

// Takes mu_ itself, so call it without holding that lock; the value is a copy and may be outdated
// once returned.
int Manager::CurrentAttesterPoolSize() const {
  util::ReaderLock l(&mu_);
  return current_attester_pool_size_;
}

// Replaces the stored size with n unchecked, under the writer side of mu_.
void Manager::SetCurrentAttesterPoolSize(int n) {
  util::WriterLock l(&mu_);
  current_attester_pool_size_ = n;
}

void Manager::RecordOperationalMetric(std::string_view kind) { operational_events_.Record(kind); }

std::map<std::string, int> Manager::OperationalMetricCounts30m() const {
  return operational_events_.Counts30m();
}

}  // namespace zovuduv::node
