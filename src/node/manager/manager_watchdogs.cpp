// The seed health monitor (is every configured seed's API answering?) and the block timing
// watchdog (how many of the last 30 blocks came late?), both started with the slot driver and
// run on the manager's tasks until StopAll.
#include <utility>
#include <vector>

#include "config/env.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "util/format.h"

namespace zovuduv::node {

std::optional<BlockTimingStats> AnalyzeBlockTimingWindow(
    uint64_t height, const std::function<std::optional<int64_t>(uint64_t index)>& timestamp_at) {
  if (height < kBlockTimingMinHeight) return std::nullopt;
  const uint64_t from = height > kBlockTimingWindow ? height - kBlockTimingWindow + 1 : 1;
  BlockTimingStats s;
  int64_t prev = 0;
  for (uint64_t i = from; i <= height; ++i) {
    const std::optional<int64_t> ts = timestamp_at(i);
    if (!ts.has_value()) {
      prev = 0;
      continue;
    }
    if (prev > 0) {
      const int64_t gap = *ts - prev;
      if (gap > kBlockTimingSlowSec) ++s.slow_blocks;
      if (gap > kBlockTimingSkipSec) ++s.leader_skips;
    }
    prev = *ts;
  }
  return s;
}

std::string BlockTimingWarning(const BlockTimingStats& s) {
  if (s.leader_skips >= kBlockTimingSkipWarn) {
    return util::Format(
        "⚠ BLOCK-TIMING: %d Leader-Skips in den letzten %d Blocks (langsam=%d, Schwelle=%ds) — "
        "Netzwerk instabil",
        s.leader_skips, kBlockTimingWindow, s.slow_blocks, kBlockTimingSlowSec);
  }
  if (s.slow_blocks >= kBlockTimingSlowWarn) {
    return util::Format(
        "⚠ BLOCK-TIMING: %d langsame Blocks in den letzten %d Blocks (Ziel=%ds, Schwelle=%ds)",
        s.slow_blocks, kBlockTimingWindow, kBlockTimingTargetSec, kBlockTimingSlowSec);
  }
  return {};
}

namespace {

// Clears a watchdog's running flag on every way out of its task, a fault included.
class RunningFlagGuard {
 public:
  RunningFlagGuard(util::RWLock* mu, bool* flag) : mu_(mu), flag_(flag) {}
  ~RunningFlagGuard() {
    util::WriterLock l(mu_);
    *flag_ = false;
  }
  RunningFlagGuard(const RunningFlagGuard&) = delete;
  RunningFlagGuard& operator=(const RunningFlagGuard&) = delete;

 private:
  util::RWLock* const mu_;
  bool* const flag_;
};

// Go's Duration.Round(time.Minute) for a non-negative duration: halves round up.
util::Nanos RoundToMinutes(util::Nanos d) {
  if (d < util::Nanos(0)) d = util::Nanos(0);
  return std::chrono::duration_cast<std::chrono::minutes>(d + std::chrono::seconds(30));
}

}  // namespace

std::map<std::string, SeedHealth> Manager::GetSeedHealthStatus() const {
  util::ReaderLock l(&seed_health_mu_);
  return seed_health_;
}

int Manager::SeedsOfflineCount() const {
  util::ReaderLock l(&seed_health_mu_);
  int n = 0;
  for (const auto& [host, h] : seed_health_) n += h.online ? 0 : 1;
  return n;
}

BlockTimingStats Manager::GetBlockTimingStats() const {
  return {slow_blocks_last30_.load(), leader_skips_last30_.load()};
}

bool Manager::seed_health_monitor_running() const {
  util::ReaderLock l(&mu_);
  return seed_health_monitor_running_;
}

bool Manager::block_timing_watchdog_running() const {
  util::ReaderLock l(&mu_);
  return block_timing_watchdog_running_;
}

void Manager::StartSeedHealthMonitor() {
  {
    util::WriterLock l(&mu_);
    if (seed_health_monitor_running_) return;
    seed_health_monitor_running_ = true;
  }
  tasks_.StartTask(
      [this](std::stop_token stop) {
        RunningFlagGuard running(&mu_, &seed_health_monitor_running_);
        if (!clock_->SleepFor(kSeedHealthFirstDelay, stop)) return;
        CheckSeedHealth();
        while (clock_->SleepFor(kSeedHealthInterval, stop)) CheckSeedHealth();
      },
      "seedHealthMonitor");
  logging::Info(logging::kCatP2P, kManagerComponent,
                "Seed-Health-Monitor gestartet (Intervall: %v, Seeds: %d)", kSeedHealthInterval,
                config::SeedHosts().size());
}

void Manager::StartBlockTimingWatchdog() {
  {
    util::WriterLock l(&mu_);
    if (block_timing_watchdog_running_) return;
    block_timing_watchdog_running_ = true;
  }
  tasks_.StartTask(
      [this](std::stop_token stop) {
        RunningFlagGuard running(&mu_, &block_timing_watchdog_running_);
        if (!clock_->SleepFor(kBlockTimingFirstDelay, stop)) return;
        AnalyzeBlockTiming();
        while (clock_->SleepFor(kBlockTimingInterval, stop)) AnalyzeBlockTiming();
      },
      "blockTimingWatchdog");
  logging::Info(logging::kCatConsensus, kManagerComponent,
                "Block-Timing-Watchdog gestartet (Fenster: %d Blocks, SlowThreshold: %v)",
                kBlockTimingWindow, util::Nanos(std::chrono::seconds(kBlockTimingSlowSec)));
}

void Manager::CheckSeedHealth() {
  const std::vector<std::string> hosts = config::SeedHosts();
  if (hosts.empty()) return;
  const std::shared_ptr<httpclient::Client> client = SeedHttpClient();
  const util::WallTime now = clock_->Now();
  std::vector<std::string> offline;
  for (const std::string& host : hosts) {
    SeedHealth prev;
    {
      util::ReaderLock l(&seed_health_mu_);
      if (auto it = seed_health_.find(host); it != seed_health_.end()) prev = it->second;
    }
    bool online = false;
    if (client != nullptr) {
      // No lock is held during the request.
      const util::Result<httpclient::Response> r =
          client->Get(util::Format("http://%s:%d", host, config::kSeedHTTPPort) + "/api/version",
                      kSeedHealthTimeout, kSeedHealthMaxBody);
      online = r.ok() && r->status == 200;
    }
    SeedHealth rec;
    rec.host = host;
    rec.last_check = now;
    rec.online = online;
    if (!online) {
      rec.consecutive_fails = prev.consecutive_fails + 1;
      rec.offline_since = prev.offline_since != util::WallTime{} ? prev.offline_since : now;
      offline.push_back(util::Format("%s (seit %v, fails=%d)", host,
                                     RoundToMinutes(now - rec.offline_since),
                                     rec.consecutive_fails));
    }
    util::WriterLock l(&seed_health_mu_);
    seed_health_[host] = std::move(rec);
  }
  if (!offline.empty()) {
    std::string joined;
    for (const std::string& o : offline) joined += (joined.empty() ? "" : " | ") + o;
    logging::Warn(logging::kCatP2P, kManagerComponent, "🔴 SEED-HEALTH: %d/%d Seeds offline: %s",
                  offline.size(), hosts.size(), joined);
  } else {
    logging::Debug(logging::kCatP2P, kManagerComponent, "SEED-HEALTH: alle %d Seeds erreichbar",
                   hosts.size());
  }
}

void Manager::AnalyzeBlockTiming() {
  const NodePtr node = GetPreferredNode();
  const core::Blockchain* chain = node != nullptr ? node->chain() : nullptr;
  if (chain == nullptr) return;
  const std::optional<BlockTimingStats> stats =
      AnalyzeBlockTimingWindow(chain->GetHeight(), [chain](uint64_t i) -> std::optional<int64_t> {
        std::optional<core::Block> b = chain->GetBlockByIndex(i);
        if (!b.has_value()) return std::nullopt;
        return b->timestamp;
      });
  if (!stats.has_value()) return;
  slow_blocks_last30_.store(stats->slow_blocks);
  leader_skips_last30_.store(stats->leader_skips);
  if (const std::string warning = BlockTimingWarning(*stats); !warning.empty()) {
    logging::Warn(logging::kCatConsensus, kManagerComponent, "%s", warning);
  }
}

}  // namespace zovuduv::node
