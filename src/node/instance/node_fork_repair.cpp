// Fork repair with a peer's blocks: find the common ancestor inside a batch that starts below
// the local height, replace a shallow fork by the merged chain, truncate a deep one and ask
// again, or search further back and finally reset. Every deep rollback first passes the
// destructive-repair guard.
#include <algorithm>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "node/instance/node.h"
#include "node/instance/node_sync.h"

namespace zovuduv::node {

// Reconciles the local chain with a batch of blocks from one peer. The batch is matched against
// local hashes to find the highest shared block, and its distance from the local height picks the
// path. Progress is kept between calls in members guarded by ranges_mu_: the height where the
// backward search began, and the last rejected ancestor with its time. The guard defined first
// returns true to block a rollback. It lets through rollbacks of up to kMaxRollbackBlocks, or any
// depth while pending_majority_repair_ is non-zero; the sender's height only selects which error
// is logged.
bool Node::BlockDestructiveForkRepair(const std::string& sender, uint64_t sender_height,
                                      uint64_t local_height, uint64_t target) const {
  if (target >= local_height) return false;
  const uint64_t rollback = local_height - target;
  if (rollback <= kMaxRollbackBlocks || pending_majority_repair_.load() != 0) return false;
  if (sender_height != 0 && sender_height + kMaxRollbackBlocks < local_height) {
    logging::Error(logging::kCatChain, name_,
                   "DESTRUCTIVE-FORK-REPAIR BLOCKIERT: Sender %s ist deutlich hinter lokaler "
                   "Chain (sender=%d lokal=%d target=%d rollback=%d). Minderheits-/stale Peer "
                   "darf keine lokale Chain kuerzen.",
                   sender, sender_height, local_height, target, rollback);
  } else {
    logging::Error(logging::kCatChain, name_,
                   "DESTRUCTIVE-FORK-REPAIR BLOCKIERT: tiefer Rollback ohne bestaetigten "
                   "Mehrheits-Repair (sender=%s sender_height=%d lokal=%d target=%d "
                   "rollback=%d).",
                   sender, sender_height, local_height, target, rollback);
  }
  return true;
}

// Returns true when the chain was replaced, an earlier range was requested or a reset was
// scheduled. False covers an unusable batch, a repair already running, the cooldown, a rejected
// merge and a blocked rollback.
bool Node::RepairForkWithBlocks(const std::vector<core::Block>& blocks, const std::string& sender,
                                const p2p::PeerId& peer, uint64_t peer_height) {
  if (blocks.empty() || chain_ == nullptr) return false;
  int32_t idle = 0;
  // Swapping 0 for 1 admits one repair at a time; a concurrent call gives up instead of waiting.
  if (!fork_repair_in_progress_.compare_exchange_strong(idle, 1)) return false;
  // The destructor releases the flag on every return path below, so an early return cannot lock
  // out later repairs.
  struct Clear {
    std::atomic<int32_t>& flag;
    ~Clear() { flag.store(0); }
  } clear{fork_repair_in_progress_};

  const uint64_t h = chain_->GetHeight();
  int64_t ancestor = -1;
  for (const core::Block& b : blocks) {
    // Genesis has no predecessor, and index - 1 would wrap around on the unsigned type.
    if (b.index == 0) continue;
    const std::optional<core::Block> below = chain_->GetBlockByIndex(b.index - 1);
    // A block whose prev_hash equals the local hash one below proves that lower block is shared.
    // With batch 90 to 110 and agreement up to 100, block 101 still links to local 100, block 102
    // does not, so the ancestor is 100.
    if (below.has_value() && below->hash == b.prev_hash) {
      ancestor = std::max(ancestor, static_cast<int64_t>(b.index - 1));
    } else if (ancestor >= 0) {
      // Mismatches before the first link are skipped; the first one after it ends the search.
      break;
    }
  }

  if (ancestor >= 0) {
    util::MutexLock l(&ranges_mu_);
    // The same ancestor was rejected moments ago, so the merge is not retried until the cooldown
    // has passed. A different ancestor is tried at once.
    if (ancestor == last_fork_repair_ancestor_ &&
        clock_->Now() - last_fork_repair_fail_ < kForkRepairCooldown) {
      return false;
    }
  }

  if (ancestor < 0) {
    uint64_t start = 0;
    {
      util::MutexLock l(&ranges_mu_);
      // Zero means no search is under way. The height is kept across calls so that depth measures
      // the whole backward search, not just this batch.
      if (fork_repair_start_height_ == 0) fork_repair_start_height_ = h;
      start = fork_repair_start_height_;
    }
    const uint64_t first = blocks.front().index;
    // Stops at block 1, since the subtraction would wrap for a batch starting below the step.
    const uint64_t from = first > kLadderStep ? first - kLadderStep : 1;
    const uint64_t depth = start > from ? start - from : 0;
    if (depth <= kAncestorSearchDepth) {
      logging::Info(logging::kCatChain, name_,
                    "Fork-Repair: Kein Common Ancestor gefunden (Tiefe: %d), fordere Bloecke ab "
                    "#%d an",
                    depth, from);
      StartRangeRequest(peer, from);
      return true;
    }
    logging::Warn(logging::kCatChain, name_,
                  "Fork-Repair: Kein Common Ancestor nach %d Bloecken Suche. Starte "
                  "Fast-Sync-Reset...",
                  depth);
    SetFastSyncGraceBypass();
    tasks_.StartTask([this] { TriggerFastSyncReset(); }, "triggerFastSyncReset");
    return true;
  }

  const uint64_t e = static_cast<uint64_t>(ancestor);
  // The min keeps the unsigned difference at 0 if the ancestor lies above h, which was read before
  // the search.
  if (h - std::min(h, e) <= kShallowForkBlocks) {
    std::vector<core::Block> merged = chain_->GetBlocksFromHeight(0);
    // Without this check the resize below could pad the chain with default-constructed blocks.
    if (merged.size() <= e) return false;
    // The resize treats vector position as block index, which holds only when the first block is
    // genesis.
    if (merged.front().index != 0) {
      logging::Debug(logging::kCatChain, name_,
                     "Fork-Repair: Chain ist gepruned (erster Block: #%d). Chain-Replacement "
                     "nicht moeglich.",
                     merged.front().index);
      return false;
    }
    merged.resize(e + 1);
    for (const core::Block& b : blocks) {
      // Blocks up to the ancestor are already held. With ancestor 100 and batch 90 to 110, 101
      // local blocks plus 10 new ones give 111.
      if (b.index > e) merged.push_back(b);
    }
    // Height h means h + 1 blocks including genesis. An equally long merge passes, leaving the
    // decision to ReplaceChain.
    if (merged.size() < h + 1) {
      logging::Debug(logging::kCatChain, name_,
                     "Fork-Repair: Merged Chain kuerzer (merged: %d, lokal: %d)", merged.size(),
                     h + 1);
      return false;
    }
    int32_t pending = 1;
    // Only the call that changes 1 to 0 gets the majority mode, so one approval covers one
    // replacement attempt. The early returns above leave it unspent.
    const bool majority = pending_majority_repair_.compare_exchange_strong(pending, 0);
    if (majority) {
      logging::Info(logging::kCatChain, name_,
                    "Fork-Repair (Mehrheit): Common Ancestor #%d, merged %d Bloecke, Tiebreaker "
                    "deaktiviert",
                    e, merged.size());
    }
    if (chain_->ReplaceChain(merged, majority)) {
      {
        util::MutexLock l(&ranges_mu_);
        // A real ancestor is never negative, so -1 disables the cooldown match.
        last_fork_repair_ancestor_ = -1;
      }
      logging::Info(logging::kCatChain, name_,
                    "Fork-Repair erfolgreich: Common Ancestor bei #%d, neue Hoehe: %d (von %s)", e,
                    chain_->GetHeight(), sender);
      if (callbacks_.on_chain_synced) callbacks_.on_chain_synced(merged, sender, name_, majority);
      return true;
    }
    {
      util::MutexLock l(&ranges_mu_);
      last_fork_repair_fail_ = clock_->Now();
      last_fork_repair_ancestor_ = ancestor;
    }
    logging::Warn(logging::kCatChain, name_,
                  "Fork-Repair: ReplaceChain abgelehnt (Common Ancestor: #%d, merged: %d Bloecke, "
                  "Cooldown 60s)",
                  e, merged.size());
    return false;
  }

  logging::Warn(logging::kCatChain, name_,
                "Fork-Repair: Fork zu tief (%d Bloecke, max %d) — Truncation auf #%d eingeleitet.",
                h - e, kShallowForkBlocks, e);
  // Must run before the truncation: a blocked repair leaves the local chain untouched.
  if (BlockDestructiveForkRepair(sender, peer_height, h, e)) return false;
  if (chain_->TruncateToHeight(e)) {
    StartRangeRequest(peer, e);
    logging::Info(logging::kCatChain, name_,
                  "Fork-Repair: Chain auf #%d gekuerzt, Resync eingeleitet von %s", e, sender);
  }
  util::MutexLock l(&ranges_mu_);
  // The next search without an ancestor then measures its depth from the height at that time.
  fork_repair_start_height_ = 0;
  return true;
}

}  // namespace zovuduv::node
