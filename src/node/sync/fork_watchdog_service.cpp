// The sync service's side of the seed-quorum fork watchdog: the watchdog's view of the manager's
// chains, the seeds and the repairs, and the single-seed repair of the tip-vote fork check.
#include <utility>

#include "config/env.h"
#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/instance/node.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/seed_answers.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

// The chain's view for the watchdog; `node` keeps the chain alive while the view is used.
ForkCheckNode ViewOf(ChainSyncService* sync, const NodePtr& node) {
  // Read once here, so name, height and tip are a snapshot, while hash_at and height_now below ask
  // the chain again at each call. Each closure holds its own copy of `node`, not this raw pointer,
  // and so stays usable after ViewOf returns.
  core::Blockchain* chain = node->chain();
  ForkCheckNode v;
  v.name = node->name();
  v.height = chain->GetHeight();
  // Without a readable last block the height is forced to 0 and the tip fields keep their
  // defaults, so a height never stands beside a missing tip.
  if (std::optional<core::Block> tip = chain->GetLastBlock()) {
    v.tip_index = tip->index;
    v.tip_unix = tip->timestamp;
  } else {
    v.height = 0;
  }
  v.hash_at = [node](uint64_t index) -> std::optional<std::string> {
    std::optional<core::Block> b = node->chain()->GetBlockByIndex(index);
    if (!b) return std::nullopt;
    return b->hash;
  };
  v.height_now = [node] { return node->chain()->GetHeight(); };
  // `sync` is captured as a plain pointer, so the service has to outlive each view it hands out.
  // The call blocks until the repair ends or `stop` is requested, and returns the number of blocks
  // replaced.
  v.repair = [sync, node](const std::string& root, uint64_t target, std::stop_token stop) {
    return sync->HttpForkRepair(*node->chain(), root, target, stop);
  };
  v.quarantine_snapshot = [node](const std::string& reason) {
    node->chain()->QuarantineSnapshotForForkRepair(reason);
  };
  return v;
}

}  // namespace

// Binds the watchdog to this service through closures. They hold `this` and the manager as raw
// pointers, so both must outlive the watchdog, and a manager must already be set because its clock
// is read at once.
ForkWatchdogDeps ChainSyncService::MakeForkWatchdogDeps() {
  ForkWatchdogDeps d;
  Manager* m = manager();
  d.clock = m->clock();
  d.ctx = &ctx_;
  d.pick_node = [this]() -> std::optional<ForkCheckNode> {
    // Nodes come in name order; a later one wins only when strictly higher.
    NodePtr best;
    uint64_t best_height = 0;
    for (const NodePtr& n : Nodes()) {
      // ViewOf dereferences the chain without a check, so nodes that have none must be dropped
      // here.
      if (n->chain() == nullptr) continue;
      const uint64_t h = n->chain()->GetHeight();
      // The test on `best` lets a node at height 0 be picked when nothing better exists. With
      // heights 120, 150, 150 the second node wins and the third does not replace it.
      if (!best || h > best_height) {
        best = n;
        best_height = h;
      }
    }
    if (!best) return std::nullopt;
    return ViewOf(this, best);
  };
  d.roots = [this] { return CollectHTTPSeedRootsForBlockPull(); };
  d.configured_hosts = [] {
    std::set<std::string> hosts;
    // Entries are trimmed before they go into the set, so the same host written with stray blanks
    // counts once, and blank entries disappear.
    for (const std::string& h : config::SeedHosts()) {
      const std::string host(util::TrimAscii(h));
      if (!host.empty()) hosts.insert(host);
    }
    return hosts;
  };
  d.seed_height = [this](const std::string& root) -> std::optional<uint64_t> {
    std::shared_ptr<httpclient::Client> c = http();
    if (c == nullptr) return std::nullopt;
    const std::optional<uint64_t> h = FetchNetworkHeight(*c, root, kForkRequestTimeout);
    // A seed that reports height 0 is treated like one that did not answer, so callers need to
    // test only for nullopt.
    if (!h || *h == 0) return std::nullopt;
    return h;
  };
  d.seed_hash = [this](const std::string& root, uint64_t height) {
    std::shared_ptr<httpclient::Client> c = http();
    // A missing client gives an empty hash, as this closure's return type has no separate value
    // for "no answer".
    if (c == nullptr) return std::string();
    return FetchRemoteBlockHash(*c, root, height, kForkRequestTimeout);
  };
  d.trigger_ordered_resync = [this] { TriggerOrderedResync(); };
  d.notify = [m](const std::string& title, const std::string& message, const std::string& source) {
    m->notifications().AddLocal("critical", "security", title, message, source, "");
  };
  d.record_event = [m](std::string_view kind) { m->RecordOperationalMetric(kind); };
  return d;
}

void ChainSyncService::StartNetworkForkWatchdog() {
  Manager* m = manager();
  // Tested before the flag is claimed, so a call that comes too early does not use up the single
  // start.
  if (m == nullptr || fork_watchdog_ == nullptr) return;
  int32_t not_started = 0;
  // Of several concurrent callers only the one that turns 0 into 1 starts the loop.
  if (!ctx_.network_fork_watchdog_started.compare_exchange_strong(not_started, 1)) return;
  NetworkForkWatchdog* w = fork_watchdog_.get();
  // The loop keeps the raw pointer, so fork_watchdog_ must not be replaced or destroyed while the
  // task runs.
  m->tasks().StartLoop([w](std::stop_token stop) { w->Run(stop); }, 0, "network-fork-watchdog");
}

bool ChainSyncService::IsConfirmedNetworkMinorityFork() const {
  return fork_watchdog_ != nullptr && fork_watchdog_->IsConfirmedNetworkMinorityFork();
}

std::optional<boost::json::object> ChainSyncService::GetNetworkForkStatus() const {
  if (fork_watchdog_ == nullptr) return std::nullopt;
  return fork_watchdog_->GetNetworkForkStatus();
}

// Repairs one node from one seed: check that no other sync job runs, take the fast-sync guard, ask
// the seed for its height, then let HttpForkRepair replace blocks up to it. If that replaces
// nothing, the ordered resync takes over. Each early return leaves the chain as it was.
void ChainSyncService::TriggerHTTPForkRepairFromSeed(Node& node, const std::string& root,
                                                     std::stop_token stop) {
  core::Blockchain* chain = node.chain();
  if (chain == nullptr || root.empty()) return;
  if (ctx_.ordered_resync_running.load() == 1 || ctx_.http_sync_running.load() != 0) return;
  int32_t free = 0;
  // The exchange succeeds only if the guard was 0. A caller that loses leaves before `release`
  // exists and so cannot clear a guard that belongs to another job.
  if (!ctx_.http_fast_sync_in_progress.compare_exchange_strong(free, 1)) return;
  // Frees the guard on each path out of the function. It still holds while TriggerOrderedResync is
  // called below, because the destructor runs only at the return.
  struct Release {
    std::atomic<int32_t>& flag;
    ~Release() { flag.store(0); }
  } release{ctx_.http_fast_sync_in_progress};
  if (ctx_.block_pull_running.load() != 0) return;

  std::shared_ptr<httpclient::Client> c = http();
  if (c == nullptr) return;
  // The target is the height the seed reports now. No answer or a 0 ends the attempt without
  // escalating to a resync.
  const std::optional<uint64_t> seed_height = FetchNetworkHeight(*c, root, kForkRequestTimeout);
  if (!seed_height || *seed_height == 0) return;
  logging::Warn(logging::kCatChain, kManagerComponent,
                "[FORK-HTTP] Auto-Repair via HTTP-Seed %s (Hoehe #%d) — Node %s in Minderheit",
                root, *seed_height, node.name());
  const int64_t loaded = HttpForkRepair(*chain, root, *seed_height, stop);
  // The result counts replaced blocks: 12 is a success, while 0 or a negative value means that no
  // repair took place.
  if (loaded <= 0) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "[FORK-HTTP] httpForkRepair fand keinen Common-Ancestor — eskaliere zu "
                  "orderedChainResync");
    TriggerOrderedResync();
    return;
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "[FORK-HTTP] Auto-Repair erfolgreich: %d Bloecke ersetzt, Chain jetzt bei #%d",
                loaded, chain->GetHeight());
}

}  // namespace zovuduv::node
