// /api/dashboard/poll: everything the dashboard refreshes besides the live feed in one answer
// (mining status, nodes, strikes, chain health, notifications, version, seeds, the two
// readiness reports, badge counts, the wallet lock state), always 200.
//
// The answer is built at most once per 2 s for the whole process: the cache holds one
// immutable encoded answer and its build time on the injected clock; any number of pollers share
// it. Two requests that miss at the same moment both build and the later store wins. The cache
// lock is held only to read or replace the pair, never while building.
//
// Thread-safety: Answer may run on any handler thread at the same time. The deps must outlive
// the poll.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/access.h"
#include "api/live_feed.h"
#include "api/router.h"
#include "api/status_routes.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::api {

class PoSHistory;

inline constexpr util::Nanos kDashboardPollCacheAge = std::chrono::seconds(2);

struct DashboardPollDeps {
  const StatusRouteDeps* status = nullptr;  // the manager, the sync sources and the clock
  const DashboardSources* sources = nullptr;
  core::NotificationCenter* notifications = nullptr;  // null: no items, 0 unread
  WalletLockState* wallet = nullptr;                  // null: no master password, locked
  // The configured seed hosts; unset: the process settings.
  std::function<std::vector<std::string>()> seed_hosts;
  // Each built answer records its node list's height into it; null: no history.
  PoSHistory* pos_history = nullptr;
};

class DashboardPoll {
 public:
  explicit DashboardPoll(DashboardPollDeps deps);

  // The answer of now: the cached one while younger than 2 s, else a new one.
  std::shared_ptr<const std::string> Answer() ZV_EXCLUDES(mu_);
  // Answers built so far (tests).
  uint64_t builds() const { return builds_.load(); }

 private:
  std::string Build();

  const DashboardPollDeps deps_;
  util::Clock* const clock_;
  std::atomic<uint64_t> builds_{0};
  util::Mutex mu_;
  std::shared_ptr<const std::string> cached_ ZV_GUARDED_BY(mu_);
  util::MonoTime built_at_ ZV_GUARDED_BY(mu_){};
};

// Registers /api/dashboard/poll (any method) over `poll`, which must outlive the router.
void RegisterDashboardPoll(Router* router, DashboardPoll* poll);

// The seed list of the poll: one object per host (blanks trimmed, empty ones skipped, in
// order) with `host`, `online` (false without a health record), `display_name` when known and
// `offline_since` ("15:04:05" local time) for a host recorded offline with a time. Encoded.
std::string BuildSeedStatus(const std::vector<std::string>& hosts,
                            const std::map<std::string, SeedHealthEntry>& health,
                            const std::map<std::string, std::string>& names);

}  // namespace zovuduv::api
