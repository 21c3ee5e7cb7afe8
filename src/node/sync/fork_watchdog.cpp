/*
 * Finds out whether the local chain has split from the seeds and repairs it once that is
 * confirmed. Run calls CheckNetworkConsensusFork periodically; a check picks a node and a height,
 * gathers the seeds' hashes there, tallies them and updates record_ under mu_. When enough
 * minority results follow each other and no cooldown applies, the check runs
 * RepairNetworkConsensusFork on the same task. The flags in SyncContext keep checks and repairs
 * apart from other sync jobs, and the status methods read the same record_.
 */
#include "node/sync/fork_watchdog.h"

#include <algorithm>
#include <map>
#include <utility>

#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/manager/operational_kinds.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/time_text.h"

namespace zovuduv::node {
namespace {

std::string Rfc3339Seconds(util::WallTime t) {
  util::TimeWithOffset local = util::ToLocal(t);
  local.nanos = 0;
  return util::FormatRFC3339Nano(local);
}

// Rounds to the nearest second, with halves going to the even one: 2.5 s becomes 2 s and 3.5 s
// becomes 4 s.
util::Nanos WatchWholeSeconds(util::Nanos d) { return std::chrono::round<std::chrono::seconds>(d); }

int64_t UnixSeconds(util::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Holds the single-flight guard of the catch-up and the seed repairs while alive; not taken
// while a block pull pass runs.
class FastSyncGuard {
 public:
  explicit FastSyncGuard(SyncContext& ctx) : ctx_(ctx) {
    int32_t free = 0;
    taken_ = ctx_.http_fast_sync_in_progress.compare_exchange_strong(free, 1);
    // The pull flag is read after the guard is set, so a pull already running then makes this
    // object give the guard back. Clearing taken_ keeps the destructor from releasing it a second
    // time, when another job may hold it.
    if (taken_ && ctx_.block_pull_running.load() != 0) {
      ctx_.http_fast_sync_in_progress.store(0);
      taken_ = false;
    }
  }
  ~FastSyncGuard() {
    // Only the holder clears the flag; an object that failed to take it would otherwise free
    // another job's guard.
    if (taken_) ctx_.http_fast_sync_in_progress.store(0);
  }
  bool taken() const { return taken_; }

 private:
  SyncContext& ctx_;
  bool taken_ = false;
};

bool OtherSyncJobRuns(const SyncContext& ctx) {
  return ctx.ordered_resync_running.load() == 1 || ctx.http_sync_running.load() != 0;
}

}  // namespace

// Strips scheme, path and port in turn: "seed:8080/x" becomes "seed:8080" and then "seed". A root
// without a port keeps its whole host, since rfind then returns npos.
std::string SeedRootHost(const std::string& root) {
  std::string_view r = root;
  if (const size_t scheme = r.find("://"); scheme != std::string_view::npos)
    r.remove_prefix(scheme + 3);
  // The path goes first, so a colon inside it cannot be mistaken for the one before the port.
  r = r.substr(0, r.find('/'));
  // IPv6 text has colons of its own, so brackets are handled before the port search: "[::1]:8080"
  // gives "::1". Without a closing bracket, everything after the opening one is returned.
  if (!r.empty() && r.front() == '[') {
    const size_t close = r.find(']');
    return std::string(r.substr(1, close == std::string_view::npos ? r.npos : close - 1));
  }
  return std::string(r.substr(0, r.rfind(':')));
}

std::optional<ForkTally> TallySeedForkAnswers(const std::string& local_hash,
                                              const std::vector<SeedForkAnswer>& answers,
                                              const std::set<std::string>& configured_hosts) {
  std::set<std::string> voted;
  // These pointers refer into the caller's answers, which stay unchanged for the whole call.
  std::vector<const SeedForkAnswer*> votes;
  for (const SeedForkAnswer& a : answers) {
    const std::string host = SeedRootHost(a.root);
    if (!configured_hosts.empty() && !configured_hosts.contains(host)) continue;
    if (!voted.insert(host).second) continue;
    votes.push_back(&a);
  }
  // The minimum applies to hosts, not answers: five answers from two hosts are still too few.
  if (static_cast<int>(votes.size()) < kForkMinAnswers) return std::nullopt;

  ForkTally t;
  t.answers = static_cast<int>(votes.size());
  std::map<std::string, int> counts;  // ordered: the lowest hash text wins a tie
  for (const SeedForkAnswer* a : votes) {
    ++counts[a->hash];
    if (a->hash == local_hash) {
      ++t.agreeing;
    } else {
      ++t.disagreeing;
    }
  }
  int best = 0;
  for (const auto& [hash, n] : counts) {
    // The strict comparison keeps the earlier hash on equal counts, which makes the map's order
    // decide the tie.
    if (n > best) {
      best = n;
      t.majority_hash = hash;
    }
  }
  // Votes for all other hashes are added up in disagreeing. Three against one is a minority, while
  // three against two is not, because the lead is only one.
  t.minority =
      t.majority_hash != local_hash && t.disagreeing >= 3 && t.disagreeing - t.agreeing >= 2;
  if (t.majority_hash != local_hash) {
    for (const SeedForkAnswer* a : votes) {
      if (a->hash != t.majority_hash) continue;
      // The empty test accepts the first matching root at any height; after that only a strictly
      // higher one replaces it.
      if (t.repair_root.empty() || a->height > t.repair_height) {
        t.repair_root = a->root;
        t.repair_height = a->height;
      }
    }
  }
  return t;
}

// With tip index 200, a tip 60 s old is compared at 195 and one 61 s old at 200. The minimum index
// keeps the subtraction from wrapping, and a tip time ahead of now also counts as fresh.
std::optional<uint64_t> ForkCheckHeight(uint64_t tip_index, int64_t tip_unix, int64_t now_unix) {
  if (tip_index < kForkCheckMinTipIndex) return std::nullopt;
  if (now_unix - tip_unix <= kForkFreshTipSeconds) return tip_index - kForkFreshTipBack;
  return tip_index;
}

NetworkForkWatchdog::NetworkForkWatchdog(ForkWatchdogDeps deps) : deps_(std::move(deps)) {}

void NetworkForkWatchdog::Run(std::stop_token stop) {
  if (!deps_.clock->SleepFor(kForkWatchdogFirstWait, stop)) return;
  CheckNetworkConsensusFork(stop);
  while (deps_.clock->SleepFor(kForkWatchdogPeriod, stop)) CheckNetworkConsensusFork(stop);
}

void NetworkForkWatchdog::CheckNetworkConsensusFork(std::stop_token stop) {
  // This and the other early returns before the lock leave record_ untouched, so a check without a
  // result neither extends nor breaks the run of minority results.
  if (OtherSyncJobRuns(*deps_.ctx)) return;
  const std::optional<ForkCheckNode> node = deps_.pick_node();
  if (!node || node->height == 0) return;
  const util::WallTime now = deps_.clock->Now();
  const std::optional<uint64_t> h =
      ForkCheckHeight(node->tip_index, node->tip_unix, UnixSeconds(now));
  if (!h) return;
  const std::optional<std::string> local = node->hash_at(*h);
  if (!local) return;
  const std::vector<std::string> roots = deps_.roots();
  if (roots.empty()) return;

  std::vector<SeedForkAnswer> answers;
  for (const std::string& root : roots) {
    if (stop.stop_requested()) return;
    const std::optional<uint64_t> height = deps_.seed_height(root);
    // A seed that fails, is below the compared height or gives no hash is left out of the vote and
    // does not count as disagreeing.
    if (!height || *height < *h) continue;
    std::string hash = deps_.seed_hash(root, *h);
    if (hash.empty()) continue;
    answers.push_back(SeedForkAnswer{root, *height, std::move(hash)});
  }
  const std::optional<ForkTally> tally =
      TallySeedForkAnswers(*local, answers, deps_.configured_hosts());
  if (!tally) return;

  // Both values are copied out under the lock, so the logging and the repair below run without
  // holding mu_.
  int consecutive = 0;
  util::WallTime last_repair{};
  {
    util::MutexLock l(&mu_);
    record_.checked_at = now;
    record_.height = *h;
    record_.local_hash = *local;
    record_.network_majority_hash = tally->majority_hash;
    record_.on_minority_fork = tally->minority;
    // One conclusive check outside the minority sets the count back to zero, so confirmations must
    // follow each other.
    record_.consecutive = tally->minority ? record_.consecutive + 1 : 0;
    consecutive = record_.consecutive;
    last_repair = record_.last_repair_at;
  }
  if (!tally->minority) return;
  logging::Warn(logging::kCatChain, kManagerComponent,
                "[FORK-CONSENSUS] Node %s in Minderheit bei #%d: lokal=%s.. netz=%s.. "
                "(zustimmend=%d abweichend=%d, Bestaetigung %d/%d)",
                node->name, *h, util::Prefix(*local, 12), util::Prefix(tally->majority_hash, 12),
                tally->agreeing, tally->disagreeing, consecutive, kForkConfirmations);
  if (consecutive < kForkConfirmations) return;
  // A default time means no repair has started yet, so the cooldown does not apply.
  if (last_repair != util::WallTime{} && now - last_repair < kForkRepairCooldown) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "[FORK-CONSENSUS] Reparatur unterdrueckt: Cooldown aktiv (letzte vor %s)",
                  util::FormatDuration(WatchWholeSeconds(now - last_repair)));
    return;
  }
  RepairNetworkConsensusFork(*node, tally->repair_root, tally->repair_height, *h, stop);
}

void NetworkForkWatchdog::RepairNetworkConsensusFork(const ForkCheckNode& node,
                                                     const std::string& root, uint64_t seed_height,
                                                     uint64_t fork_height, std::stop_token stop) {
  // The flags are tested again because the seed requests took time and another job may have
  // started meanwhile.
  if (OtherSyncJobRuns(*deps_.ctx)) return;
  // The guard is held until this method returns, through the repair and any escalation.
  FastSyncGuard guard(*deps_.ctx);
  if (!guard.taken()) return;
  {
    util::MutexLock l(&mu_);
    // Stamping before the repair makes a failed attempt start the cooldown too, while an attempt
    // that could not take the guard leaves it alone.
    record_.last_repair_at = deps_.clock->Now();
    record_.last_repair_height = node.height_now();
  }
  deps_.record_event(kOpNetworkForkAutoRepair);
  logging::Warn(logging::kCatChain, kManagerComponent,
                "[FORK-CONSENSUS] Auto-Repair gestartet: Node %s, Seed %s (Hoehe #%d). Snapshot "
                "wird quarantaenisiert, dann Common-Ancestor-Repair.",
                node.name, root, seed_height);
  node.quarantine_snapshot(util::Format("Netz-bestaetigter Minderheits-Fork bei #%d", fork_height));
  deps_.notify(util::Format("Netz-Fork erkannt bei #%d", fork_height),
               util::Format("Node %s ist gegenueber dem Seed-Quorum in der Minderheit. "
                            "Automatische Reparatur laeuft.",
                            node.name),
               node.name);
  // The target is the seed's full height, not the fork height, so the repair also aims to bring
  // the chain up to that seed.
  const int64_t loaded = node.repair(root, seed_height, stop);
  if (loaded <= 0) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "[FORK-CONSENSUS] httpForkRepair fand keinen Common-Ancestor — eskaliere zu "
                  "orderedChainResync");
    // The minority flag and count stay set on this path, so the fork remains confirmed until a
    // later conclusive check says otherwise.
    deps_.trigger_ordered_resync();
    return;
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "[FORK-CONSENSUS] Auto-Repair erfolgreich: %d Bloecke ersetzt, Chain jetzt bei #%d",
                loaded, node.height_now());
  // Clearing the result here ends the confirmed state at once, without waiting for the next check.
  util::MutexLock l(&mu_);
  record_.on_minority_fork = false;
  record_.consecutive = 0;
}

bool NetworkForkWatchdog::IsConfirmedNetworkMinorityFork() const {
  util::MutexLock l(&mu_);
  return record_.on_minority_fork && record_.consecutive >= kForkConfirmations;
}

NetworkForkRecord NetworkForkWatchdog::Record() const {
  util::MutexLock l(&mu_);
  return record_;
}

std::optional<boost::json::object> NetworkForkWatchdog::GetNetworkForkStatus() const {
  // Working from one copy makes all fields come from the same moment and keeps mu_ free while the
  // JSON is built.
  const NetworkForkRecord r = Record();
  if (r.checked_at == util::WallTime{}) return std::nullopt;
  boost::json::object o;
  o["on_minority_fork"] = r.on_minority_fork;
  o["checked_at"] = Rfc3339Seconds(r.checked_at);
  o["height"] = r.height;
  o["consecutive"] = r.consecutive;
  if (!r.local_hash.empty()) o["local_hash"] = util::Prefix(r.local_hash, 12);
  if (!r.network_majority_hash.empty())
    o["network_majority_hash"] = util::Prefix(r.network_majority_hash, 12);
  if (r.last_repair_at != util::WallTime{}) {
    o["last_repair_at"] = Rfc3339Seconds(r.last_repair_at);
    o["last_repair_height"] = r.last_repair_height;
  }
  return o;
}

}  // namespace zovuduv::node
