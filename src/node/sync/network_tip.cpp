/*
 * Turns the heights reported by peers, the engine and a seed into one estimate of the network tip.
 * ComputeNetworkSyncMetrics condenses the inputs into the metrics; RobustNetworkTip reads those
 * and falls back on the majority height when the tip or the peer maximum stands too far above it,
 * while IsPhantomNetworkTip applies the same limits to a raw engine height. ComputeDashboardFields
 * shapes a tip for display. A tip, median or majority of 0 means unknown, and nothing is kept
 * between calls.
 */
#include "node/sync/network_tip.h"

#include <algorithm>
#include <map>

namespace zovuduv::node {
namespace {

uint64_t Behind(uint64_t tip, uint64_t local) { return tip > local ? tip - local : 0; }

}  // namespace

boost::json::object NetworkSyncMetrics::ToJson() const {
  boost::json::object o;
  o["catch_up_active"] = catch_up_active;
  o["local_chain_height"] = local_chain_height;
  o["network_tip_height_peers"] = network_tip_height_peers;
  o["blocks_behind_network"] = blocks_behind_network;
  o["peer_height_sample_ok"] = peer_height_sample_ok;
  o["peer_count_fresh"] = peer_count_fresh;
  o["peer_height_median"] = peer_height_median;
  o["network_tip_majority_peers"] = network_tip_majority_peers;
  o["network_tip_majority_peer_votes"] = network_tip_majority_peer_votes;
  o["consensus_tip_height"] = consensus_tip_height;
  o["network_tip_effective"] = network_tip_effective;
  o["blocks_behind_effective"] = blocks_behind_effective;
  o["network_tip_for_progress"] = network_tip_for_progress;
  o["blocks_behind_progress"] = blocks_behind_progress;
  return o;
}

NetworkSyncMetrics ComputeNetworkSyncMetrics(const NetworkTipInputs& in) {
  NetworkSyncMetrics m;
  m.catch_up_active = in.catch_up_active;
  const uint64_t L = in.local_height;
  m.local_chain_height = L;

  std::vector<uint64_t> heights = in.fresh_peer_heights;
  std::sort(heights.begin(), heights.end());
  const size_t n = heights.size();
  const uint64_t P = n == 0 ? 0 : heights.back();
  // The upper of the two middle elements for an even count.
  const uint64_t M = n == 0 ? 0 : heights[n / 2];

  // Strict majority: the most votes, the greater height on equal votes.
  uint64_t J = 0;
  int64_t V = 0;
  std::map<uint64_t, int64_t> votes;
  for (uint64_t h : heights) ++votes[h];
  for (const auto& [h, k] : votes) {
    // Twice the votes must exceed the sample size, so at most one height passes: in {100, 100,
    // 500} the height 100 has 2 votes and 4 > 3, while {100, 120} leaves J at 0. A height held by
    // more than half also covers the middle element, so J then equals M.
    if (2 * static_cast<size_t>(k) <= n) continue;
    if (k > V || (k == V && h > J)) {
      J = h;
      V = k;
    }
  }

  const uint64_t F = in.engine_max_seen;
  uint64_t E = std::max(M, J);
  // F > E puts F above both M and J, so the subtractions cannot wrap. With M and J at 100 an
  // engine height of 150 is taken and 151 is not.
  if (F > E && M > 0 && F - M <= kTipNearMedian && (J == 0 || F - J <= kTipNearMedian)) E = F;
  if (P > E && P - M <= kTipNearMedian && (J == 0 || J >= P || P - J <= kTipNearMedian)) E = P;
  // Without a median the seed height goes first. The engine then counts only up to ten blocks
  // above the local height: with L = 50, 60 is taken and 61 is not.
  if (M == 0) {
    if (in.recent_seed_height != 0 && in.recent_seed_height > E) {
      E = in.recent_seed_height;
    } else if (F != 0 && F <= L + 10 && F > E) {
      E = F;
    }
  }

  uint64_t T = E;
  if (M > 0) {
    if (P > T && P - M <= kTipNearMedian) T = P;
    if (F > T && F - M <= kTipNearMedian) T = F;
  }

  m.network_tip_height_peers = P;
  m.blocks_behind_network = Behind(P, L);
  m.peer_height_sample_ok = n > 0;
  m.peer_count_fresh = static_cast<int64_t>(n);
  m.peer_height_median = M;
  m.network_tip_majority_peers = J;
  m.network_tip_majority_peer_votes = V;
  m.consensus_tip_height = F;
  m.network_tip_effective = E;
  m.blocks_behind_effective = Behind(E, L);
  m.network_tip_for_progress = T;
  m.blocks_behind_progress = Behind(T, L);
  return m;
}

uint64_t RobustNetworkTip(const NetworkSyncMetrics* metrics) {
  if (metrics == nullptr) return 0;
  const NetworkSyncMetrics& m = *metrics;
  uint64_t A =
      m.network_tip_for_progress != 0 ? m.network_tip_for_progress : m.network_tip_effective;
  const uint64_t J = m.network_tip_majority_peers;
  const uint64_t M = m.peer_height_median;
  const uint64_t P = m.network_tip_height_peers;
  if (J != 0 && J < A) {
    // The peer maximum has the tighter limit. With J and M at 100, a P of 140 sends the tip back
    // to 100, yet an engine tip of 130 stands as long as P is at most 110.
    const bool peer_phantom = P > J && P - J > kPhantomMargin && (M == 0 || P - M > kPhantomMargin);
    const bool tip_phantom = A - J > kPhantomMargin && (M == 0 || A - M > kTipNearMedian);
    if (peer_phantom || tip_phantom) A = J;
  }
  return std::max(A, m.local_chain_height);
}

bool IsPhantomNetworkTip(const NetworkSyncMetrics& m, uint64_t F) {
  const uint64_t J = m.network_tip_majority_peers;
  if (J == 0) return false;
  const uint64_t M = m.peer_height_median;
  const uint64_t P = m.network_tip_height_peers;
  return (P > J && P - J > kPhantomMargin && (M == 0 || P - M > kPhantomMargin)) ||
         (F > J && F - J > kPhantomMargin && (M == 0 || F - M > kTipNearMedian));
}

DashboardSyncFields ComputeDashboardFields(uint64_t L, uint64_t robust_tip, uint64_t C,
                                           bool catch_up_mode, bool peer_sample_ok) {
  uint64_t T = robust_tip == 0 ? L : robust_tip;
  // The cached seed height can only lower the tip, and may put it below L; the max further down
  // restores L before the subtraction.
  if (C != 0 && C < T && T - C > 10) T = C;
  // Outside catch-up mode a gap of more than 10 blocks is not shown.
  if (!catch_up_mode && L != 0 && T > L + 10) T = L;
  DashboardSyncFields out;
  out.local_height = L;
  out.tip = std::max(T, L);
  out.behind = out.tip - L;
  out.sample_ok = peer_sample_ok || (out.behind <= 10 && L != 0);
  return out;
}

}  // namespace zovuduv::node
