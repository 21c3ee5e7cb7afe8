// The estimate of the network tip from what fresh peers report, weighed against the consensus
// engine's highest seen height and the seed height last asked over HTTP, so that one peer
// with an inflated height (a "phantom tip", typically a peer on a fork) neither starts a
// needless catch-up nor shows a false gap. Pure arithmetic over copied inputs; the sync
// service gathers the inputs.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/json/object.hpp>

namespace zovuduv::node {

// A seed height asked over HTTP counts for the effective tip while at most this old.
inline constexpr int64_t kCachedSeedHeightMaxAgeSeconds = 90;
// The engine's and the peers' maximum count only this close to the median (or majority).
inline constexpr uint64_t kTipNearMedian = 50;
// Beyond this above the majority a height is a phantom.
inline constexpr uint64_t kPhantomMargin = 10;

struct NetworkTipInputs {
  bool catch_up_active = false;
  uint64_t local_height = 0;                 // highest height among the distinct local chains
  std::vector<uint64_t> fresh_peer_heights;  // one per distinct fresh peer, any order
  uint64_t engine_max_seen = 0;              // 0 without an engine
  // The cached seed height when it is at most kCachedSeedHeightMaxAgeSeconds old, else 0.
  uint64_t recent_seed_height = 0;
};

// The network sync metrics; ToJson gives the 14-key map of the status reports.
struct NetworkSyncMetrics {
  bool catch_up_active = false;
  uint64_t local_chain_height = 0;
  uint64_t network_tip_height_peers = 0;  // P
  uint64_t blocks_behind_network = 0;
  bool peer_height_sample_ok = false;
  int64_t peer_count_fresh = 0;                 // N
  uint64_t peer_height_median = 0;              // M
  uint64_t network_tip_majority_peers = 0;      // J
  int64_t network_tip_majority_peer_votes = 0;  // V
  uint64_t consensus_tip_height = 0;            // F
  uint64_t network_tip_effective = 0;           // E
  uint64_t blocks_behind_effective = 0;
  uint64_t network_tip_for_progress = 0;  // T
  uint64_t blocks_behind_progress = 0;

  boost::json::object ToJson() const;
};

NetworkSyncMetrics ComputeNetworkSyncMetrics(const NetworkTipInputs& in);

// The tip to act on: the majority height when the progress tip (or effective tip) rises above
// it by a phantom's margin, never below the local height. 0 for no metrics.
uint64_t RobustNetworkTip(const NetworkSyncMetrics* metrics);

// Whether `engine_max_seen` (or the peer maximum) is a phantom above the majority of `m`; never
// without a majority height.
bool IsPhantomNetworkTip(const NetworkSyncMetrics& m, uint64_t engine_max_seen);

// The dashboard's four values.
struct DashboardSyncFields {
  uint64_t local_height = 0;
  uint64_t tip = 0;
  uint64_t behind = 0;
  bool sample_ok = false;
  friend bool operator==(const DashboardSyncFields&, const DashboardSyncFields&) = default;
};

// The dashboard's view from the preferred chain's height, the robust tip of the metrics (after
// the phantom heal), the cached seed height (any age) and the catch-up mode.
DashboardSyncFields ComputeDashboardFields(uint64_t preferred_height, uint64_t robust_tip,
                                           uint64_t cached_seed_height, bool catch_up_mode,
                                           bool peer_sample_ok);

}  // namespace zovuduv::node
