// The seed-quorum fork watchdog: compares the highest local chain with the seeds' chains at one
// height and, when a clear seed majority holds another block there in two checks in a row,
// quarantines the snapshot, tells the user and repairs the chain from a seed that answered the
// majority hash (escalating to the ordered resync when no common ancestor is found).
//
// Votes: each seed host counts once (a host behind several roots cannot stuff the vote); when
// seed hosts are configured only their roots vote, so peer-derived roots can never outvote the
// operators' seeds. Among hashes of equal count the lowest hash text is the majority.
//
// Ownership: the watchdog owns its record; what it reaches comes through `ForkWatchdogDeps`,
// which must outlive it. Thread-safety: every method may be called from any thread; the record
// is under its own leaf mutex, never held across a seed request, a repair or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "node/sync/sync_context.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

inline constexpr util::Nanos kForkWatchdogFirstWait = std::chrono::seconds(90);
inline constexpr util::Nanos kForkWatchdogPeriod = std::chrono::seconds(180);
inline constexpr util::Nanos kForkRequestTimeout = std::chrono::seconds(6);
inline constexpr util::Nanos kForkRepairCooldown = std::chrono::seconds(900);
inline constexpr uint64_t kForkCheckMinTipIndex = 200;
inline constexpr int64_t kForkFreshTipSeconds = 60;
inline constexpr uint64_t kForkFreshTipBack = 5;
inline constexpr int kForkMinAnswers = 3;
inline constexpr int kForkConfirmations = 2;

// One seed's answer at the compared height.
struct SeedForkAnswer {
  std::string root;
  uint64_t height = 0;
  std::string hash;
};

struct ForkTally {
  int answers = 0;
  int agreeing = 0;
  int disagreeing = 0;
  std::string majority_hash;
  bool minority = false;
  // The highest root that answered the majority hash (the first on equal heights); empty when
  // the majority is the local hash.
  std::string repair_root;
  uint64_t repair_height = 0;
};

// The host part of a seed root ("http://host:port", IPv6 in brackets).
std::string SeedRootHost(const std::string& root);

// Tallies `answers` (in root order) against `local_hash`. With `configured_hosts` not empty
// only roots on those hosts vote; each host votes once, with its first answer. None when fewer
// than kForkMinAnswers votes remain.
std::optional<ForkTally> TallySeedForkAnswers(const std::string& local_hash,
                                              const std::vector<SeedForkAnswer>& answers,
                                              const std::set<std::string>& configured_hosts);

// The height a tip of index `tip_index` and Unix time `tip_unix` is compared at, at `now_unix`;
// none below kForkCheckMinTipIndex.
std::optional<uint64_t> ForkCheckHeight(uint64_t tip_index, int64_t tip_unix, int64_t now_unix);

// The reference chain as the watchdog sees it.
struct ForkCheckNode {
  std::string name;
  uint64_t height = 0;     // block count
  uint64_t tip_index = 0;  // valid when height > 0
  int64_t tip_unix = 0;    // timestamp of the tip block
  // The hash of the chain's block `index` (none when missing) and its current height.
  std::function<std::optional<std::string>(uint64_t index)> hash_at;
  std::function<uint64_t()> height_now;
  // The HTTP fork repair of the chain from `root` up to `target`; blocks loaded.
  std::function<int64_t(const std::string& root, uint64_t target, std::stop_token stop)> repair;
  std::function<void(const std::string& reason)> quarantine_snapshot;
};

struct ForkWatchdogDeps {
  util::Clock* clock = nullptr;
  // The local node with the highest chain (the first met on equal heights); none without one.
  std::function<std::optional<ForkCheckNode>()> pick_node;
  // The seed roots in order, and the configured seed hosts.
  std::function<std::vector<std::string>()> roots;
  std::function<std::set<std::string>()> configured_hosts;
  // The seed's height (none on failure or 0) and its hash at `height` (empty on failure).
  std::function<std::optional<uint64_t>(const std::string& root)> seed_height;
  std::function<std::string(const std::string& root, uint64_t height)> seed_hash;
  std::function<void()> trigger_ordered_resync;
  // A critical security notification (title, message, source).
  std::function<void(const std::string&, const std::string&, const std::string&)> notify;
  std::function<void(std::string_view kind)> record_event;
  // The shared job flags (single-flight guard, running resync and catch-up).
  SyncContext* ctx = nullptr;
};

class NetworkForkWatchdog {
 public:
  explicit NetworkForkWatchdog(ForkWatchdogDeps deps);

  // One check; runs a confirmed repair on the caller's task.
  void CheckNetworkConsensusFork(std::stop_token stop = {}) ZV_EXCLUDES(mu_);
  // The confirmed-fork repair of `node` from `root` (seed height `seed_height`).
  void RepairNetworkConsensusFork(const ForkCheckNode& node, const std::string& root,
                                  uint64_t seed_height, uint64_t fork_height,
                                  std::stop_token stop = {}) ZV_EXCLUDES(mu_);
  // On a minority fork confirmed by at least two checks in a row.
  bool IsConfirmedNetworkMinorityFork() const ZV_EXCLUDES(mu_);
  // None before the first conclusive check.
  std::optional<boost::json::object> GetNetworkForkStatus() const ZV_EXCLUDES(mu_);
  NetworkForkRecord Record() const ZV_EXCLUDES(mu_);

  // The loop body: waits 90 s, checks, then checks every 180 s until `stop`.
  void Run(std::stop_token stop);

 private:
  ForkWatchdogDeps deps_;
  mutable util::Mutex mu_;
  NetworkForkRecord record_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::node
