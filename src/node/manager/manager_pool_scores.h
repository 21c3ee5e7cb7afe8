// State of the manager's chain-derived validator metrics, and the info views' source that
// reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "node/manager/manager.h"
#include "node/manager/manager_data_services.h"
#include "node/manager/pos_metrics.h"
#include "util/sync.h"

namespace zovuduv::node {

struct Manager::PosMetricsState {
  // Set once the refresh task was started; the warm-up's flag is pos_score_refresh_running_.
  std::atomic<bool> loop_started{false};

  mutable util::Mutex mu;
  std::shared_ptr<CareerCache> career ZV_GUARDED_BY(mu);
  std::optional<std::map<std::string, int64_t>> scores ZV_GUARDED_BY(mu);
  // The refresh's and the strikes' memory of blocks below their window.
  MetricsMemo memo;

  // The strike snapshot and the tip it belongs to.
  bool have_strikes ZV_GUARDED_BY(mu) = false;
  uint64_t strikes_height ZV_GUARDED_BY(mu) = 0;
  std::string strikes_hash ZV_GUARDED_BY(mu);
  StrikeResult strikes ZV_GUARDED_BY(mu);
  int64_t strike_pool_size ZV_GUARDED_BY(mu) = 0;
  // Held by the one strike computation that runs.
  util::Gate compute_gate;
  std::atomic<uint64_t> computations{0};
};

// The info views' scores and strikes, computed by `mgr` (not owned; it outlives the views).
std::shared_ptr<PoolScoreViews> NewManagerPoolScoreViews(Manager* mgr);

}  // namespace zovuduv::node
