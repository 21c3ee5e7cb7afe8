// The manager's career cache, pool-selection scores and their refresh task.
#include "node/manager/manager_pool_scores.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

namespace zovuduv::node {
namespace {

// The pause between the end of one refresh and the start of the next, not a fixed tick: a refresh
// that takes 2 seconds makes the next one start 17 seconds after it began.
inline constexpr util::Nanos kScoreRefreshPeriod = std::chrono::seconds(15);

// Adapts the manager to the interface the info views read. It keeps no scores itself, so what a
// view stores here is what the manager's other readers get.
class ManagerPoolScoreViews final : public PoolScoreViews {
 public:
  explicit ManagerPoolScoreViews(Manager* mgr) : mgr_(mgr) {}
  StrikeSnapshot GetOnChainStrikeSnapshot() override {
    StrikeResult r = mgr_->GetOnChainStrikes();
    return {.counts = std::move(r.counts), .heights = std::move(r.heights)};
  }
  std::map<std::string, int64_t> GetPoolSelectionScoresSnapshot() override {
    // "No snapshot yet" becomes an empty map, so callers of the interface cannot tell the two
    // apart.
    return mgr_->GetPoolSelectionScoresSnapshot().value_or(std::map<std::string, int64_t>{});
  }
  void SetPoolSelectionScoreSnapshot(const std::map<std::string, int64_t>& scores,
                                     uint64_t /*height*/) override {
    // The height is dropped because the manager's snapshot is not tied to one. An empty map leaves
    // the stored scores in place.
    mgr_->SetPoolSelectionScoreSnapshot(scores);
  }
  std::map<std::string, int64_t> ComputeDisplayPoolSelectionScores(
      const core::Blockchain& chain, const std::vector<std::string>& names,
      const std::map<std::string, int64_t>& strikes, uint64_t height) override {
    // The metrics view is a temporary that lives just until this call returns, so the manager must
    // not keep a reference to it.
    return mgr_->ComputeDisplayPoolSelectionScores(BlockchainMetrics(chain), names, strikes,
                                                   height);
  }
  std::map<std::string, boost::json::object> ComputeDisplayPoolSelectionScoreBreakdowns(
      const core::Blockchain& chain, const std::vector<std::string>& names,
      const std::map<std::string, int64_t>& strikes, uint64_t height) override {
    std::map<std::string, boost::json::object> out;
    for (const auto& [name, b] : mgr_->ComputeDisplayPoolSelectionScoreBreakdowns(
             BlockchainMetrics(chain), names, strikes, height)) {
      out.emplace(name, b.ToJSON());
    }
    return out;
  }

 private:
  Manager* const mgr_;
};

}  // namespace

std::shared_ptr<PoolScoreViews> NewManagerPoolScoreViews(Manager* mgr) {
  return std::make_shared<ManagerPoolScoreViews>(mgr);
}

// Made in this file because the state's full definition is in this file's header; the class itself
// only declares the type.
std::shared_ptr<Manager::PosMetricsState> Manager::NewPosMetricsState() {
  return std::make_shared<PosMetricsState>();
}

// Creates the cache on first use; the folder read by that call is the one it keeps. The folder is
// read before the lock is taken, and the returned pointer keeps the cache alive after the lock is
// released, so counting blocks does not block readers of the scores.
std::shared_ptr<CareerCache> Manager::CareerCacheOf() {
  const std::string dir = data_dir();
  util::MutexLock lock(&pos_metrics_->mu);
  if (!pos_metrics_->career) pos_metrics_->career = std::make_shared<CareerCache>(dir);
  return pos_metrics_->career;
}

std::map<std::string, CareerStats> Manager::GetPoSCareerStats(const MetricsChain& chain,
                                                              const std::vector<std::string>& names,
                                                              uint64_t up_to) {
  if (names.empty()) return {};
  return CareerCacheOf()->Get(chain, names, up_to);
}

// Does not create a cache merely to invalidate it. The pointer is copied out first so that the
// invalidation, which also rewrites the stored file, runs without the metrics lock.
void Manager::InvalidatePoSCareerCache() {
  std::shared_ptr<CareerCache> cache;
  {
    util::MutexLock lock(&pos_metrics_->mu);
    cache = pos_metrics_->career;
  }
  if (cache) cache->Invalidate();
}

// Replaces the whole map rather than merging, so a name absent from the new scores is gone. Empty
// input is ignored: after {"a": 40}, storing {} still leaves 40 for "a".
void Manager::SetPoolSelectionScoreSnapshot(const std::map<std::string, int64_t>& scores) {
  if (scores.empty()) return;
  util::MutexLock lock(&pos_metrics_->mu);
  pos_metrics_->scores = scores;
}

// Hands out a copy made under the lock, so callers may change it freely.
std::optional<std::map<std::string, int64_t>> Manager::GetPoolSelectionScoresSnapshot() const {
  util::MutexLock lock(&pos_metrics_->mu);
  if (!pos_metrics_->scores || pos_metrics_->scores->empty()) return std::nullopt;
  return pos_metrics_->scores;
}

std::map<std::string, int64_t> Manager::ComputeDisplayPoolSelectionScores(
    const MetricsChain& chain, const std::vector<std::string>& names,
    const std::map<std::string, int64_t>& discipline, uint64_t h) {
  if (names.empty()) return {};
  bool fallback = false;
  // When the fallback was used, these scores are still returned; invalidating the cache only helps
  // the next call, which counts the blocks again.
  std::map<std::string, int64_t> out =
      ComputePoolScores(chain, *CareerCacheOf(), names, discipline, h, &fallback);
  // Window activity without career counters: the cache missed blocks, so count anew.
  if (fallback) InvalidatePoSCareerCache();
  return out;
}

std::map<std::string, PoolScoreBreakdown> Manager::ComputeDisplayPoolSelectionScoreBreakdowns(
    const MetricsChain& chain, const std::vector<std::string>& names,
    const std::map<std::string, int64_t>& discipline, uint64_t h) {
  if (names.empty()) return {};
  // No fallback flag is asked for here, so unlike the plain scores this path never invalidates the
  // cache.
  return ComputePoolScoreBreakdowns(chain, *CareerCacheOf(), names, discipline, h);
}

namespace {

// The refresh's names: the engine's validators, then the local nodes not yet listed.
std::vector<std::string> RefreshNames(const std::vector<std::string>& validators,
                                      const std::shared_ptr<const NodeMap>& nodes) {
  // The validators keep their order and new names go to the end: validators {"b", "a"} with local
  // nodes "a" and "c" give {"b", "a", "c"}.
  std::vector<std::string> names = validators;
  std::set<std::string> listed(names.begin(), names.end());
  for (const auto& [name, node] : *nodes) {
    if (listed.insert(name).second) names.push_back(name);
  }
  return names;
}

}  // namespace

// One refresh pass: promote claims, gather names, compute, publish. Without a preferred node, a
// chain or any name it returns early and the previous snapshot stays.
void Manager::RefreshPoSScoreSnapshot() {
  const NodePtr node = GetPreferredNode();
  core::Blockchain* chain = node ? node->chain() : nullptr;
  if (chain == nullptr) return;
  // Announced validators the chain has come to know since become records before the names
  // are read.
  engine_->PromoteStandingClaims();
  const std::vector<std::string> validators = engine_->GetSortedValidatorNames();
  const std::vector<std::string> names = RefreshNames(validators, NodesSnapshot());
  if (names.empty()) return;
  const std::unique_ptr<SlotSchedule> schedule = SlotScheduleFor(*chain);
  // Takes the validators apart from the full name list, since the latter may also hold local nodes
  // that are not validators.
  const RefreshResult r = ComputeRefreshScores(*chain, *CareerCacheOf(), pos_metrics_->memo,
                                               validators, names, schedule.get());
  if (r.fallback_used) InvalidatePoSCareerCache();
  SetPoolSelectionScoreSnapshot(r.scores);
}

void Manager::StartPoSScoreRefreshLoop() {
  // The exchange lets just the first caller through, even when several arrive at once. It is a
  // flag of its own, so a running warm-up cannot keep the task from starting.
  if (pos_metrics_->loop_started.exchange(true)) return;
  tasks_.StartTask(
      [this](std::stop_token stop) {
        // The first refresh runs at once, so scores need not wait out a full period. A stop
        // request ends the sleep and with it the loop.
        RefreshPoSScoreSnapshot();
        while (clock_->SleepFor(kScoreRefreshPeriod, stop)) RefreshPoSScoreSnapshot();
      },
      "pos-score-refresh");
}

void Manager::WarmCareerCache() {
  // The node is held while its chain is read: a node removed meanwhile frees its chain.
  const NodePtr node = GetPreferredNode();
  core::Blockchain* chain = node ? node->chain() : nullptr;
  if (chain == nullptr) return;
  const BlockchainMetrics view(*chain);
  const uint64_t h = view.Height();
  if (h == 0) return;
  const std::vector<std::string> names =
      RefreshNames(engine_->GetSortedValidatorNames(), NodesSnapshot());
  // The result is dropped on purpose: the call is made to fill the career cache for the same set
  // of names the refresh uses.
  GetPoSCareerStats(view, names, h);
}

}  // namespace zovuduv::node
