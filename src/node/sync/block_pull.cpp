// The one-second block pull from the seed roots and the sync-stuck watchdog beside it.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/instance/node.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/seed_answers.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using std::chrono::seconds;

// Matches these two role strings exactly; the watchdog leaves nodes with any other role out of its
// height, corruption and peer checks.
bool IsPullValidatorRole(const std::string& role) {
  return role == "validator" || role == "validator-premium";
}

// An empty chain, or one whose in-memory tip is the block below its height.
bool PullTipConsistent(const core::Blockchain& chain) {
  // Height and window are read under one shared lock, so a block added in between cannot make a
  // good tip look wrong. A height of 100 needs a last window block with index 99.
  util::ReaderLock lock(&chain.mu());
  const uint64_t height = chain.Height();
  if (height == 0) return true;
  const std::vector<core::Block>& window = chain.WindowLocked();
  return !window.empty() && height == window.back().index + 1;
}

// Rounds to the nearest second, with ties going to the even one (2.5 s gives 2 s). The results go
// into log lines; the limits are compared with the unrounded durations.
util::Nanos WholeSeconds(util::Nanos d) {
  return std::chrono::duration_cast<util::Nanos>(std::chrono::round<seconds>(d));
}

// A stop source that fires when either token does.
struct EitherStop {
  EitherStop(std::stop_token a, std::stop_token b)
      : on_a(a, [this] { source.request_stop(); }), on_b(b, [this] { source.request_stop(); }) {}
  // Must stay declared before the callbacks: a token that is already stopped runs its callback
  // during construction, and on destruction both callbacks are unregistered before the source
  // goes.
  std::stop_source source;
  std::stop_callback<std::function<void()>> on_a;
  std::stop_callback<std::function<void()>> on_b;
};

}  // namespace

// `stop` ends the pull loop only; the watchdog started here runs on its own task token. The first
// pass comes one period after the start.
void ChainSyncService::StartBlockPullLoop(std::stop_token stop) {
  Manager* m = manager();
  if (m == nullptr) return;
  StartSyncStuckWatchdog();
  m->tasks().StartTask([this, m, stop](std::stop_token task_stop) {
    EitherStop either(stop, task_stop);
    const std::stop_token s = either.source.get_token();
    util::Clock* clock = m->clock();
    util::MonoTime next = clock->MonotonicNow() + kBlockPullPeriod;
    while (clock->SleepUntil(next, s)) {
      PullMissingBlocks();
      // Ticks that fell due during a long pass are not made up.
      const util::MonoTime now = clock->MonotonicNow();
      // With a one-second period, a pass due at 10 s that ends at 13.5 s gives max(11, 13.5): one
      // pass follows at once, and the next is due at 14.5 s.
      next = std::max(next + kBlockPullPeriod, now);
    }
  });
}

// Runs one pass in stages: repair drift, hand an unrepairable chain to the ordered resync, give
// way to other chain jobs, then pull. A repair or a resync ends the pass, so pulling waits for a
// later one.
void ChainSyncService::PullMissingBlocks() {
  Manager* m = manager();
  if (m == nullptr) return;
  const std::vector<NodePtr> nodes = Nodes();
  if (nodes.empty()) return;
  util::WallTime earliest{};
  for (const NodePtr& n : nodes) {
    const util::WallTime t = n->start_time();
    // A default start time means unknown and is skipped; if no node has one, `earliest` stays
    // default and the grace period below does not apply.
    if (t != util::WallTime{} && (earliest == util::WallTime{} || t < earliest)) earliest = t;
  }
  const util::WallTime now = m->clock()->Now();
  const util::Nanos uptime = earliest == util::WallTime{} ? util::Nanos(0) : now - earliest;

  // Drift: a chain whose memory left its database is repaired from it first.
  bool drift = false;
  core::Blockchain* best = nullptr;
  for (const NodePtr& n : nodes) {
    core::Blockchain* chain = n->chain();
    if (chain == nullptr) continue;
    bool candidate = PullTipConsistent(*chain);
    if (!candidate) {
      // Stays set even when the heal succeeds, so the siblings are still brought in line with the
      // best chain below.
      drift = true;
      candidate = chain->HealInMemoryFromBlockDB() && PullTipConsistent(*chain);
    }
    if (candidate && (best == nullptr || chain->GetHeight() > best->GetHeight())) best = chain;
  }
  if (drift && best != nullptr) {
    m->SyncSiblingBlockchainsFromDB(best);
    logging::Info(logging::kCatChain, kManagerComponent,
                  "pullMissing: Sibling-State aus konsistentem Tip synchronisiert (Height=%d)",
                  best->GetHeight());
    return;
  }
  // Drift gets this far only if no chain was consistent or could be healed. Within the grace
  // period, or while an ordered resync runs, the pass goes on towards the pull instead.
  if (drift && ctx_.ordered_resync_running.load() != 1 &&
      (earliest == util::WallTime{} || uptime > kCorruptChainGrace)) {
    const int64_t now_ns = std::chrono::duration_cast<util::Nanos>(now.time_since_epoch()).count();
    const int64_t last = pull_resync_last_nanos_.load();
    // Zero means no resync has been triggered from here yet. With the 90 s cooldown, a resync at
    // 40 s uptime makes a pass at 129 s return here, without pulling, while one at 131 s triggers
    // again.
    if (last != 0 && now_ns - last < util::Nanos(kPullResyncCooldown).count()) return;
    pull_resync_last_nanos_.store(now_ns);
    uint64_t shown = 0;
    for (const NodePtr& n : nodes) {
      core::Blockchain* chain = n->chain();
      if (chain != nullptr && chain->GetHeight() > 0 && !chain->GetLastBlock()) {
        shown = chain->GetHeight();
        break;
      }
    }
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "🚨 pullMissing: DB korrupt (Height=%d, GetLastBlock=nil, Uptime=%s) — "
                  "orderedChainResync (Cooldown 90s)",
                  shown, util::FormatDuration(WholeSeconds(uptime)));
    TriggerOrderedResync();
    return;
  }

  // A chain-replacing job holds the lock, or a catch-up works on the chain: stay out.
  {
    // A zero wait makes this a mere probe. Its scope closes before any request goes out, so the
    // write lock is not kept during the slow HTTP work.
    ChainWriteLockGuard probe(m, util::Nanos(0));
    if (!probe.held()) return;
  }
  // Raised before the catch-up flags are read and held to the end of the pass. Reading them first
  // would leave a gap in which a catch-up could start without seeing this pass. An overlapping
  // pass also ends here.
  TryFlagGuard pass(&ctx_.block_pull_running);
  if (!pass.held()) return;
  if (ctx_.http_fast_sync_in_progress.load() != 0 || ctx_.http_sync_running.load() != 0) return;

  NodePtr pull;
  NodePtr first_with_chain;
  for (const NodePtr& n : nodes) {
    core::Blockchain* chain = n->chain();
    if (chain == nullptr) continue;
    if (first_with_chain == nullptr) first_with_chain = n;
    if (PullTipConsistent(*chain) &&
        (pull == nullptr || chain->GetHeight() > pull->chain()->GetHeight()))
      pull = n;
  }
  // With no consistent tip, as for a corrupt chain within its grace period, the first node that
  // has a chain is used.
  if (pull == nullptr) pull = first_with_chain;
  if (pull == nullptr) return;
  // Indexes start at 0, so the height is also the index of the next missing block.
  const uint64_t local = pull->chain()->GetHeight();
  const std::vector<std::string> roots = CollectHTTPSeedRootsForBlockPull();
  if (roots.empty()) {
    // A lone seed meets this every second: a warning once a minute, the passes between at DEBUG.
    const int64_t now_ns = std::chrono::duration_cast<util::Nanos>(now.time_since_epoch()).count();
    const int64_t last = no_roots_warned_nanos_.load();
    // The first pass without roots warns, then one at least a full interval after the last
    // warning: with one minute, 59 s later is still DEBUG and 60 s later warns.
    const bool warn = last == 0 || now_ns - last >= util::Nanos(kNoRootsWarnInterval).count();
    if (warn) no_roots_warned_nanos_.store(now_ns);
    logging::GlobalLogger().Log(
        warn ? logging::kWarn : logging::kDebug, logging::kCatChain, kManagerComponent,
        "BlockPull: keine HTTP-Seed-Roots verfuegbar (lokale Hoehe #%d)", local);
    return;
  }
  (void)PullMissingBlocksFromSeedRoots(pull.get(), local, roots);
}

// Tries the roots in order and stops at the first that yields an accepted block. A root that
// fails, is not ahead or gives nothing usable is passed over; false means that no root added a
// block.
bool ChainSyncService::PullMissingBlocksFromSeedRoots(Node* node, uint64_t local,
                                                      const std::vector<std::string>& roots) {
  Manager* m = manager();
  if (m == nullptr || node == nullptr || node->chain() == nullptr || roots.empty()) return false;
  std::shared_ptr<httpclient::Client> client = http();
  if (client == nullptr) return false;
  core::Blockchain* chain = node->chain();
  for (const std::string& root : roots) {
    const std::optional<uint64_t> remote = FetchNetworkHeight(*client, root, kBlockPullTimeout);
    if (!remote || *remote <= local) continue;
    // The check above keeps the subtraction from wrapping. Local 100 and remote 103 ask for 3
    // blocks, 100 to 102; local 103 and remote 200 are 97 apart and are cut to the cap of 80,
    // ending at 183.
    const uint64_t limit = std::min<uint64_t>(*remote - local, kBlockPullMaxBlocks);
    // The list is held to the rule: from the local height up, ascending, at most the limit.
    util::Result<std::vector<core::Block>> blocks = FetchBlockList(
        *client, root, local, limit, kBlockPullTimeout, options_.max_block_list_bytes);
    if (!blocks.ok()) continue;
    int pulled = 0;
    uint64_t height = local;
    uint64_t first = 0;
    uint64_t last = 0;
    for (const core::Block& b : *blocks) {
      // The height is read again after each accepted block, so blocks the chain has meanwhile
      // gained are skipped.
      if (b.index < height) continue;
      // Later blocks build on this one, so the first refusal ends the batch; those already
      // accepted stay and count.
      if (!node->ReceiveBlock(b, root, p2p::PeerId(), /*in_batch=*/true)) break;
      height = chain->GetHeight();
      if (pulled == 0) first = b.index;
      last = b.index;
      ++pulled;
    }
    if (pulled == 0) continue;
    logging::Info(logging::kCatChain, kManagerComponent,
                  "BlockPull: Bloecke #%d–#%d von %s uebernommen (%d, Hoehe #%d)", first, last,
                  root, pulled, height);
    m->SyncSiblingBlockchainsFromDB(chain);
    return true;
  }
  return false;
}

// --- Sync-stuck watchdog

void ChainSyncService::StartSyncStuckWatchdog() {
  Manager* m = manager();
  if (m == nullptr) return;
  // The exchange lets a single caller start the task, so restarting the pull loop does not add a
  // second watchdog.
  if (sync_stuck_watchdog_running_.exchange(true)) return;
  m->tasks().StartTask([this, m](std::stop_token stop) {
    // Clears the flag however the task ends, so that a later start can launch the watchdog again.
    struct Clear {
      std::atomic<bool>* flag;
      ~Clear() { flag->store(false); }
    } clear{&sync_stuck_watchdog_running_};
    SyncStuckWatch watch;
    while (m->clock()->SleepFor(kSyncStuckPeriod, stop)) SyncStuckWatchdogPass(watch);
  });
}

// `w` carries the best index, the start of the standstill and the attempt count from pass to pass.
// Progress resets them; a standstill past its limit climbs from a catch-up to the ordered resync.
void ChainSyncService::SyncStuckWatchdogPass(SyncStuckWatch& w) {
  Manager* m = manager();
  if (m == nullptr) return;
  const std::vector<NodePtr> nodes = Nodes();
  uint64_t best = 0;
  bool corrupt = false;
  bool any_validator = false;
  size_t peers = 0;
  for (const NodePtr& n : nodes) {
    if (!IsPullValidatorRole(n->role())) continue;
    any_validator = true;
    if (core::Blockchain* chain = n->chain(); chain != nullptr) {
      if (std::optional<core::Block> last = chain->GetLastBlock()) {
        // This is an index, not a height: a chain of 100 blocks gives 99.
        best = std::max(best, last->index);
      } else if (chain->GetHeight() > 0) {
        corrupt = true;
      }
    }
    if (network::NodeHost* h = n->host(); h != nullptr)
      peers += h->tables().GetConnectedPeers().size();
  }
  const util::MonoTime now = m->clock()->MonotonicNow();
  if (corrupt && ctx_.ordered_resync_running.load() != 1) {
    // Takes the first node's start time, where the pull pass takes the earliest of all nodes.
    const util::WallTime start = nodes.empty() ? util::WallTime{} : nodes.front()->start_time();
    const util::Nanos uptime =
        start == util::WallTime{} ? util::Nanos(0) : m->clock()->Now() - start;
    if (start == util::WallTime{} || uptime > kCorruptChainGrace) {
      logging::Warn(logging::kCatConsensus, kManagerComponent,
                    "🚨 SYNC-WATCHDOG: DB korrupt (Height>0, GetLastBlock=nil, Uptime=%s) — sofort "
                    "orderedChainResync",
                    util::FormatDuration(WholeSeconds(uptime)));
      // No cooldown applies here: a chain still corrupt on the next pass triggers again unless a
      // resync is running.
      TriggerOrderedResync();
      w.last_best = best;
      w.attempts = 0;
      w.since.reset();
      return;
    }
  }
  if (!any_validator) {
    w.last_best = 0;
    w.since.reset();
    return;
  }
  if (best > w.last_best) {
    w.last_best = best;
    w.attempts = 0;
    w.since.reset();
    return;
  }
  // The first pass without progress only starts the clock, so the limit counts from that pass and
  // not from the last new block.
  if (!w.since) w.since = now;
  const util::Nanos limit = peers > 0 ? kSyncStuckLimitWithPeers : kSyncStuckLimitAlone;
  if (now - *w.since < limit) return;
  const util::Nanos stuck_for = now - *w.since;
  w.since.reset();
  // Also lowers the mark when the chain has shrunk: at 40 after 99, growth to 41 then counts as
  // progress.
  w.last_best = best;
  // With no block beyond index 0 the seeds are not asked, and the first attempt is already the
  // ordered resync. A network height of 0 counts as unknown and skips the gap checks.
  if (best > 0) {
    // The manager's robust height of the configured seed hosts, cached for 45 s.
    const uint64_t net = m->QuerySeedNetworkHeight();
    if (net > 0) {
      if (best >= net) {
        logging::Warn(logging::kCatConsensus, kManagerComponent,
                      "⚠ SYNC-WATCHDOG: Höhe %d stuck, aber am Netz-Tip (%d) — Consensus-Stall, "
                      "KEIN destruktiver Resync (wäre katastrophal)",
                      best, net);
        w.attempts = 0;
        return;
      }
      // `net` is greater than `best` here, so the difference cannot wrap. Best 99 against 104 is a
      // gap of 5 and only logs; 105 makes it 6 and goes on to the attempts.
      if (net - best <= 5) {
        logging::Info(logging::kCatConsensus, kManagerComponent,
                      "SYNC-WATCHDOG: Höhe %d, Netz-Tip %d (Lücke=%d) — kleiner Rückstand, kein "
                      "destruktiver Resync nötig",
                      best, net, net - best);
        w.attempts = 0;
        return;
      }
    }
  }
  ++w.attempts;
  // Attempt 1 tries the catch-up as a task of its own, so the watchdog keeps its rhythm. If the
  // standstill lasts another full limit, attempt 2 and later ones go to the ordered resync.
  if (best > 0 && w.attempts <= 1) {
    logging::Warn(logging::kCatConsensus, kManagerComponent,
                  "🔁 SYNC-WATCHDOG: Höhe %d stuck seit %s (Peers=%d) — httpFastSync [Versuch 1]",
                  best, util::FormatDuration(WholeSeconds(stuck_for)), peers);
    m->tasks().StartTask([this](std::stop_token stop) { HttpFastSyncIfNeeded(stop); },
                         "syncStuckWatchdog");
    return;
  }
  logging::Warn(logging::kCatConsensus, kManagerComponent,
                "🔧 SYNC-WATCHDOG: Höhe %d stuck (Peers=%d, Versuch %d, Netz-Tip weit voraus) — "
                "orderedChainResync",
                best, peers, w.attempts);
  TriggerOrderedResync();
}

}  // namespace zovuduv::node
