// The manager's on-chain strike snapshot and the dynamic strike maximum.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "node/manager/manager_pool_scores.h"

namespace zovuduv::node {
namespace {

inline constexpr int64_t kConfirmedWindow = 200;
inline constexpr int64_t kConfirmedSkip = 5;
inline constexpr uint64_t kAlivePoolAge = 20;

// The tip the snapshot belongs to.
struct Tip {
  uint64_t height = 0;
  std::string hash;
};

Tip TipOf(const core::Blockchain& chain) {
  Tip t;
  t.height = chain.GetHeight();
  if (t.height > 0) {
    if (std::optional<core::Block> b = chain.GetBlockByIndex(t.height - 1)) t.hash = b->hash;
  }
  return t;
}

// The confirmed producers, then the recently alive validators, each with an address, once;
// in byte order of the names.
std::vector<std::string> CandidatePool(const core::Blockchain& chain) {
  std::set<std::string> pool;
  for (const core::MinerInfo& m : chain.GetConfirmedChainMiners(kConfirmedWindow, kConfirmedSkip)) {
    if (!m.address.empty()) pool.insert(m.name);
  }
  for (const core::MinerInfo& m : chain.GetAliveValidators(kAlivePoolAge)) {
    if (!m.address.empty()) pool.insert(m.name);
  }
  return {pool.begin(), pool.end()};
}

}  // namespace

core::Blockchain* Manager::BestLocalChain() const {
  core::Blockchain* best = nullptr;
  uint64_t best_height = 0;
  // The node map is in byte order of the names and only a taller chain replaces the one
  // kept, so of equally tall chains the lowest name's is used.
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    core::Blockchain* chain = node ? node->chain() : nullptr;
    if (chain == nullptr) continue;
    const uint64_t h = chain->GetHeight();
    if (best == nullptr || h > best_height) {
      best = chain;
      best_height = h;
    }
  }
  return best;
}

StrikeResult Manager::GetOnChainStrikes() {
  PosMetricsState& s = *pos_metrics_;
  core::Blockchain* chain = BestLocalChain();
  const Tip tip = chain != nullptr ? TipOf(*chain) : Tip{};
  {
    util::MutexLock lock(&s.mu);
    if (s.have_strikes && s.strikes_height == tip.height && s.strikes_hash == tip.hash) {
      return s.strikes;
    }
  }
  // One computation at a time; a caller arriving meanwhile takes the stored copy.
  if (!s.compute_gate.TryLock()) {
    util::MutexLock lock(&s.mu);
    return s.strikes;
  }
  StrikeResult r;
  int64_t pool_size = 0;
  if (chain != nullptr && tip.height >= 2) {
    const std::vector<std::string> pool = CandidatePool(*chain);
    pool_size = static_cast<int64_t>(pool.size());
    const std::unique_ptr<SlotSchedule> schedule = SlotScheduleFor(*chain);
    r = ComputeOnChainStrikes(BlockchainMetrics(*chain), pool, &s.memo, schedule.get());
  }
  s.computations.fetch_add(1);
  {
    util::MutexLock lock(&s.mu);
    s.have_strikes = true;
    s.strikes_height = tip.height;
    s.strikes_hash = tip.hash;
    s.strikes = r;
    s.strike_pool_size = pool_size;
  }
  s.compute_gate.Unlock();
  return r;
}

uint64_t Manager::strike_computations() const { return pos_metrics_->computations.load(); }

int64_t Manager::GetDynamicStrikeMax() {
  {
    util::MutexLock lock(&pos_metrics_->mu);
    if (pos_metrics_->strike_pool_size > 0) {
      return StrikeMaxForPoolSize(pos_metrics_->strike_pool_size);
    }
  }
  core::Blockchain* chain = BestLocalChain();
  if (chain == nullptr || chain->GetHeight() < 2) return 30;
  std::set<std::string> names;
  for (const core::MinerInfo& m :
       chain->GetConfirmedChainMiners(kConfirmedWindow, kConfirmedSkip)) {
    if (!m.address.empty()) names.insert(m.name);
  }
  return StrikeMaxForPoolSize(static_cast<int64_t>(names.size()));
}

}  // namespace zovuduv::node
