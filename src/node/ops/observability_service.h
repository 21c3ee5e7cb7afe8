// The observability service the entry point hands to the manager (ManagerServices::
// observability): the round-metric history with its trend, histogram and timelines, and the
// consensus metrics overview over the manager it is attached to.
//
//   auto obs = MakeObservability({.clock = clock, .network_sync = ...});
//   options.services.observability = obs;
//   auto mgr = std::make_unique<Manager>(std::move(options));
//   obs->Attach(mgr.get());
//
// Ownership: the manager holds the service; the service points back at the manager, which
// must outlive every call (Attach before the first call that reads it; before it the
// overview's manager parts read as empty and recorded events keep an attester pool of 0).
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/json/object.hpp>

#include "node/manager/manager.h"
#include "node/ops/network_health.h"
#include "node/ops/round_metrics.h"

namespace zovuduv::node {

struct ObservabilityOptions {
  util::Clock* clock = nullptr;  // null: the process clock; not owned
  // The network-sync map of the overview; unset: the figures of an unknown network (zeros).
  std::function<boost::json::object()> network_sync;
};

class ObservabilityService final : public Observability {
 public:
  explicit ObservabilityService(ObservabilityOptions options);

  void Attach(Manager* manager) { manager_.store(manager); }

  void RecordRoundMetricFromResult(const RoundResult& result) override;
  void SetRoundPrometheusRecorder(std::function<void(const std::string&)> hook) override;
  RoundTrendMetrics GetRoundTrendMetrics30m() const override;
  std::map<std::string, int> GetRoundResultHistogram30m() const override;
  size_t RoundMetricHistoryLength() const override;
  std::vector<boost::json::object> GetRecentRoundMetricsForAPI(int limit) const override;
  std::vector<boost::json::object> GetRecentBlockTimelinesForAPI(int limit) const override;
  boost::json::object GetBlockTimelineForAPI(uint64_t block_height) const override;
  boost::json::object GetConsensusMetricsOverview() override;
  boost::json::object GetNetworkConsensusHealth() override;

  const RoundMetricsHistory& history() const { return history_; }

 private:
  std::atomic<Manager*> manager_{nullptr};
  util::Clock* const clock_;
  const std::function<boost::json::object()> network_sync_;
  RoundMetricsHistory history_;
  NetworkConsensusHealthHistory network_health_history_;
};

std::shared_ptr<ObservabilityService> MakeObservability(ObservabilityOptions options);

}  // namespace zovuduv::node
