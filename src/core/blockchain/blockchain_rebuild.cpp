// Truncation and state rebuilds (from genesis, from a snapshot, after a tip-first download),
// and the upkeep of the snapshot files: quarantine and the refresh after a load.
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/blockchain/blockchain.h"
#include "core/ledger/credit_ops.h"
#include "logging/logger.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::core {
namespace {

// Rebuilds the chain's state in memory and keeps the snapshot files on disk in step with it. A
// rebuild first tries a snapshot plus a replay of the blocks after it; when that fails, the state
// is reset and the stored blocks are replayed from genesis. Truncation shortens store and RAM
// window, then goes through that same rebuild, while the tip-first path matches a snapshot
// directly against the store and adopts the store's tip. Methods ending in Locked rely on the
// caller holding mu_. The delayed snapshot refresh runs on a background task and takes the
// anchor's mutex before mu_.
constexpr std::string_view kTipFirstComponent = "TipFirstSync";
constexpr uint64_t kRefreshBehindBlocks = 20;
// Schedules that arrive within this delay collapse into one refresh, because a task whose
// generation is outdated when it wakes does nothing.
constexpr auto kRefreshDelay = std::chrono::seconds(2);
// Blocks read from the store per read transaction during a replay.
constexpr uint64_t kReplayChunk = 512;

// The error_code overload does not throw on a filesystem error; it returns false, so a path that
// cannot be examined counts as absent.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

}  // namespace

// Link between the chain and its pending refresh tasks. Tasks hold it weakly and reach the chain
// only through the pointer here, which becomes null on detach. A task keeps mu for its whole
// refresh, so whoever acquires mu knows that no refresh is running.
struct Blockchain::RefreshAnchor {
  util::Mutex mu;
  Blockchain* chain ZV_GUARDED_BY(mu) = nullptr;
  uint64_t generation ZV_GUARDED_BY(mu) = 0;
};

// --- Reset, truncation, rebuild ---

void Blockchain::ResetStateForRebuildLocked() {
  InvalidateTipStateMemoLocked();
  ledger_ = LedgerState();
  token_mgr_ = TokenManager{};
  // Difficulty is the one counter carried across the reset; the others go back to their defaults
  // and are built up again by the replay.
  const int64_t difficulty = counters_.difficulty;
  counters_ = ChainCounters{};
  counters_.difficulty = difficulty;
  state_divergence_count_ = 0;
  InvalidateProcessedWindowLocked();
}

void Blockchain::ReplayStoredBlocksFromGenesisLocked() {
  on_chain_validator_state_.reset();
  validator_state_verified_ = false;
  // The prune below keeps only the newest 1000 blocks' hashes, so older ones need not go in.
  const uint64_t kept_from = Height() > 1000 ? Height() - 1000 : 0;
  (void)ForEachBlock([this, kept_from](const Block& b) ZV_NO_THREAD_SAFETY_ANALYSIS {
    // With a height of 1500, kept_from is 500, so blocks 500 to 1499 record their hashes, exactly
    // the 1000 that the prune keeps. At 1000 blocks or fewer it is 0 and every replayed block
    // records them.
    ApplyBlockEffectsLocked(b, nullptr, /*record_tx_hashes=*/b.index >= kept_from);
    AdvanceValidatorStateLocked(b);
    return util::Ok();
  });
  PruneProcessedTxHashesLocked(1000);
}

// Refills the RAM window with the newest stored blocks. Both ends of the range are inclusive: a
// db_height_ of 5000 and a window of 100 load blocks 4900 to 4999. If the read fails, the window
// stays as it was.
void Blockchain::ReloadWindowFromStoreLocked() {
  InvalidateTipStateMemoLocked();
  if (block_db_ == nullptr) return;
  const uint64_t w = std::min<uint64_t>(block_ram_window_, db_height_);
  std::vector<Block> loaded;
  // Handled before the range is computed, because db_height_ - 1 would wrap around at zero.
  if (db_height_ == 0) {
    blocks_.clear();
    return;
  }
  if (!block_db_->GetRange(db_height_ - w, db_height_ - 1, &loaded).ok()) return;
  blocks_ = std::move(loaded);
}

// Here h is the index of the last block to keep. Zero is refused, so cutting back to genesis takes
// an explicit call to TruncateToGenesis.
bool Blockchain::TruncateToHeight(uint64_t h) { return h != 0 && TruncateKeeping(h); }

bool Blockchain::TruncateToGenesis() { return TruncateKeeping(0); }

bool Blockchain::TruncateKeeping(uint64_t h) {
  util::WriterLock lock(&mu_);
  const uint64_t c = Height();
  // Nothing is cut when h lies beyond the tip, or when genesis is already the only block. Keeping
  // the present tip (h == c - 1, above genesis) is accepted and amounts to a plain state rebuild.
  if (h >= c || (h == 0 && c < 2)) return false;
  InvalidateTipStateMemoLocked();
  if (block_db_ != nullptr) (void)block_db_->DeleteFrom(h + 1);
  // db_height_ is a count while h is an index, hence the + 1: keeping up to block 10 gives a
  // height of 11.
  db_height_ = h + 1;
  if (!blocks_.empty()) {
    // The window may start well above genesis, so its new size is counted from its first block.
    // With f = 8 and h = 10, three blocks remain (8, 9, 10); with h = 5 none of them survives and
    // the window is emptied.
    const uint64_t f = blocks_.front().index;
    if (h < f) {
      blocks_.clear();
    } else if (blocks_.size() > h - f + 1) {
      blocks_.resize(h - f + 1);
    }
  }
  // The credit scan's counters cover blocks that are gone now.
  MarkCreditCountersStale(ledger_);
  // Needs the shortened height and window set above, since the snapshot choice and the replay both
  // go by them. It also has to precede the meta write below, which stores the difficulty held
  // after the rebuild.
  RebuildStateLocked();
  if (block_db_ != nullptr) {
    ReloadWindowFromStoreLocked();
    (void)block_db_->SaveMeta(db_height_, static_cast<uint32_t>(counters_.difficulty));
  }
  util::ConsolePrintf(
      "[Blockchain] Self-Healing: Chain von #%d auf #%d zurueckgesetzt (State neu aufgebaut)\n",
      c - 1, h);
  return true;
}

// Deals with a store whose first block is not genesis, from which a replay from genesis cannot
// start. An empty store, or one that begins at block 0, is left untouched.
void Blockchain::CheckPrunedDBSafetyLocked(std::string_view label) {
  if (block_db_ == nullptr) return;
  const std::optional<uint64_t> first = block_db_->GetFirstHeight();
  if (!first || *first == 0) return;
  // A store shared with another chain object is not this one's to delete from, so it gets only a
  // notice and its blocks stay.
  if (!owns_block_db_) {
    util::ConsolePrintf(
        "[Blockchain] INFO (%s): blockDB startet bei Block #%d (shared DB, kein Loeschen — warte "
        "auf Sibling-Sync)\n",
        label, *first);
    return;
  }
  util::ConsolePrintf(
      "[Blockchain] WARNUNG (%s): blockDB startet bei Block #%d aber kein gueltiger Snapshot. "
      "Pruned Blocks werden geloescht — Chain wird via P2P/HTTP neu synchronisiert.\n",
      label, *first);
  if (const std::optional<uint64_t> last = block_db_->GetLastHeight(); last && *last >= *first) {
    if (util::Result<> del = block_db_->DeleteRange(*first, *last); !del.ok()) {
      util::ConsolePrintf("[Blockchain] Warnung: Pruned Blocks loeschen fehlgeschlagen: %v\n",
                          del.error());
    }
  }
  (void)block_db_->SaveMeta(0, 0);
  InvalidateTipStateMemoLocked();
  // Height and window drop to zero together with the stored meta, so the genesis replay that
  // follows in RebuildStateLocked starts from an empty chain.
  db_height_ = 0;
  blocks_.clear();
  util::ConsoleWrite("[Blockchain] Pruned DB bereinigt — warte auf Full Sync.\n");
}

void Blockchain::RebuildStateLocked() {
  InvalidateTipStateMemoLocked();
  // A failed attempt can leave a partly replayed ledger behind. The reset in this branch is
  // therefore required before the genesis replay, or block effects would be applied on top of it.
  if (!RebuildStateFromSnapshotLocked()) {
    CheckPrunedDBSafetyLocked("rebuildState");
    ResetStateForRebuildLocked();
    ReplayStoredBlocksFromGenesisLocked();
    // Scores are computed once over the finished ledger, so this has to come after the replay.
    ledger_.credit_scores = ComputeAllCreditScores(ledger_, *this, callbacks_.zide_score_provider);
  }
  MarkStateRebuiltLocked();
}

// Divergence counts restart at zero so that later ones are measured against the rebuilt state, and
// cached statistics from the earlier state are dropped.
void Blockchain::MarkStateRebuiltLocked() {
  ClearStatsCacheLocked();
  state_verified_from_genesis_ = true;
  state_rebuild_height_ = current_block_index_;
  state_divergence_count_ = 0;
  post_rebuild_divergence_count_ = 0;
}

// --- Snapshot replays ---

bool Blockchain::RebuildStateFromSnapshotLocked() {
  InvalidateTipStateMemoLocked();
  // Height as a count: the tip is block n - 1, which is why the replay below stops there.
  const uint64_t n = Height();
  util::Result<SnapshotStore::Found> best = snapshots_.LoadBest(n, SnapshotLookupLocked());
  if (!best.ok()) {
    const std::string current = snapshots_.CurrentPath();
    if (FileExists(current)) {
      QuarantineSnapshotPathLocked(current, "Lesen/Parsen: " + best.error().message());
    }
    return false;
  }
  const StateSnapshot& snap = best->snapshot;
  const uint64_t h = snap.height;
  // From here on the ledger is being overwritten. Each later return of false relies on the caller
  // to reset the state before using it.
  if (util::Result<> applied = ApplySnapshotLocked(snap); !applied.ok()) {
    QuarantineSnapshotPathLocked(best->path, "ApplySnapshot: " + applied.error().message());
    return false;
  }
  InvalidateProcessedWindowLocked();
  // The validator state the snapshot carries, when it belongs to its block; else the next
  // step replays it from the blocks before.
  on_chain_validator_state_.reset();
  validator_state_verified_ = false;
  if (snap.validator_state) {
    if (std::optional<Block> anchor = GetBlock(h);
        anchor && CheckSnapshotValidatorState(*snap.validator_state, *anchor).ok()) {
      on_chain_validator_state_ = *snap.validator_state;
      // Without a validator hash in the anchor block there was nothing to compare against, so the
      // state is used but not marked as verified.
      validator_state_verified_ = !anchor->validator_state_hash.empty();
    }
  }
  // The counter may already be nonzero, so only its growth during this replay counts against the
  // snapshot.
  const uint64_t divergences_before = state_divergence_count_;
  // Replays the blocks after the snapshot in chunks. With h = 1000 and n = 2000 the chunks are
  // 1001 to 1512 and 1513 to 1999. If h is already the tip, the loop does not run.
  for (uint64_t from = h + 1; from < n; from += kReplayChunk) {
    const uint64_t to = std::min(n - 1, from + kReplayChunk - 1);
    std::vector<Block> run;
    if (block_db_ != nullptr) {
      (void)block_db_->GetRange(from, to, &run);
    }
    // Walks the chunk alongside the height counter. The store may return fewer blocks than asked
    // for, so each block is matched by its index and not by its position in the vector.
    size_t next = 0;
    for (uint64_t i = from; i <= to; ++i) {
      std::optional<Block> b;
      while (next < run.size() && run[next].index < i) ++next;
      if (next < run.size() && run[next].index == i) {
        b = std::move(run[next]);
      } else {
        // Covers heights missing from the chunk, and the case of a chain without a store, where
        // the block can still be in RAM.
        b = GetBlock(i);
      }
      if (!b) continue;
      ApplyBlockEffectsLocked(*b);
      AdvanceValidatorStateLocked(*b);
    }
  }
  PruneProcessedTxHashesLocked(1000);
  // Divergences tolerated block by block are not accepted here: any new one condemns the snapshot,
  // and the caller falls back to the genesis replay.
  if (state_divergence_count_ != divergences_before) {
    logging::Warn(logging::kCatChain, kSnapshotComponent,
                  "%d tolerierte State-Divergenzen beim Replay (Snapshot-Inhalt passt nicht zur "
                  "Chain)",
                  state_divergence_count_ - divergences_before);
    QuarantineSnapshotPathLocked(best->path, "State-Divergenzen beim Replay nach Header-Match");
    return false;
  }
  if (n > 0) {
    // Final check of the whole replay: the computed state hash must equal the one in the tip
    // block. A tip without a state hash skips the comparison.
    if (std::optional<Block> tip = GetBlock(n - 1); tip && !tip->state_hash.empty()) {
      const std::string computed = ComputeStateHashLocked();
      if (computed != tip->state_hash) {
        logging::Warn(logging::kCatChain, kSnapshotComponent,
                      "Replay-Endvalidierung fehlgeschlagen: Tip #%d StateHash=%s berechnet=%s",
                      tip->index, HashPrefix16(tip->state_hash), HashPrefix16(computed));
        QuarantineSnapshotPathLocked(
            best->path, util::Format("Replay-Endvalidierung Tip #%d fehlgeschlagen", tip->index));
        return false;
      }
    }
  }
  logging::Info(logging::kCatChain, kSnapshotComponent,
                "State aus Snapshot bei Height %d geladen, %d Blöcke replayed (statt %d vollem "
                "Rebuild)",
                h, n > h ? n - h - 1 : 0, n);
  return true;
}

// Adopts a store that was filled from the tip backwards to a snapshot. Store and snapshot are read
// and compared first; the writer lock is held only while the state is applied. Returns false if no
// state was built.
bool Blockchain::RebuildFromTipFirstSync() {
  std::shared_ptr<BlockDB> db = GetBlockDB();
  if (db == nullptr) return false;
  // The store's tip: the meta height, or the last stored block when that lies higher.
  uint64_t t = 0;
  // Meta holds a count, so 501 means tip 500. If the last stored block is 510, the next line
  // raises t to 510. Values of 0 and 1 leave t at 0, which is rejected further down.
  if (const ChainMeta meta = db->LoadMeta(); meta.height > 1) t = meta.height - 1;
  if (const std::optional<uint64_t> last = db->GetLastHeight(); last && *last > t) t = *last;
  // Looks blocks up in the store itself, because the chain's own height and window do not yet
  // reach the downloaded tip.
  const SnapshotBlockLookup store_lookup =
      [&db](uint64_t height) -> std::optional<SnapshotBlockRef> {
    util::Result<Block> b = db->Get(height);
    if (!b.ok()) return std::nullopt;
    return SnapshotBlockRef{std::move(b->hash), std::move(b->state_hash)};
  };
  std::optional<util::Result<SnapshotStore::Found>> found;
  std::string current;
  {
    util::ReaderLock lock(&mu_);
    // LoadBest takes a count, hence t + 1. Emplacing into the outer optional lets the result
    // outlive this scope, and the lock is released before QuarantineSnapshotPath, which acquires
    // mu_ itself.
    found.emplace(snapshots_.LoadBest(t + 1, store_lookup));
    current = snapshots_.CurrentPath();
  }
  util::Result<SnapshotStore::Found>& best = *found;
  if (!best.ok()) {
    if (FileExists(current)) {
      QuarantineSnapshotPath(current, "TipFirst Sync: Lesen/Parsen: " + best.error().message());
    }
    logging::Warn(logging::kCatChain, kTipFirstComponent, "Snapshot laden fehlgeschlagen: %v",
                  best.error());
    return false;
  }
  const StateSnapshot& snap = best->snapshot;
  const uint64_t h = snap.height;
  if (t == 0) {
    logging::Warn(logging::kCatChain, kTipFirstComponent, "Keine Blocks in der DB");
    return false;
  }
  // The snapshot's block must be in the store with the same hash; otherwise the blocks after it
  // would be replayed onto the state of a different chain.
  util::Result<Block> anchor = db->Get(h);
  if (!anchor.ok() || anchor->hash != snap.block_hash) {
    QuarantineSnapshotPath(best->path, "TipFirst: Anchor-Hash passt nicht zur blocks.db");
    logging::Warn(logging::kCatChain, kTipFirstComponent,
                  "Snapshot bei Height %d passt nicht zum Block in der DB (Anchor-Check)", h);
    return false;
  }
  if (t < h) {
    QuarantineSnapshotPath(best->path,
                           util::Format("TipFirst: Snapshot Height %d > DB-Tip #%d", h, t));
    logging::Warn(logging::kCatChain, kTipFirstComponent,
                  "Snapshot Height %d > DB-Tip %d — abgebrochen", h, t);
    return false;
  }
  logging::Info(logging::kCatChain, kTipFirstComponent,
                "Snapshot bei Height %d, DB bis #%d — baue State auf...", h, t);

  bool built = false;
  {
    util::WriterLock lock(&mu_);
    built = ApplyTipFirstLocked(snap, best->path, *anchor, t);
  }
  // Called after the writer lock's scope has ended, since scheduling takes mu_ again.
  if (built) SchedulePostLoadSnapshotRefresh();
  return built;
}

bool Blockchain::ApplyTipFirstLocked(const StateSnapshot& snap, const std::string& path,
                                     const Block& anchor, uint64_t t) {
  if (block_db_ == nullptr) return false;
  InvalidateTipStateMemoLocked();
  const uint64_t h = snap.height;
  // The chain adopts the store up to its tip: the snapshot's block check and every lookup of
  // the replay go to the store, not to a window that may end elsewhere.
  const uint64_t height_before = db_height_;
  // The old window is kept aside so that a snapshot that fails to apply can be undone together
  // with the old height. The clear that follows guarantees an empty vector, which a move alone
  // does not promise.
  std::vector<Block> window_before = std::move(blocks_);
  blocks_.clear();
  db_height_ = t + 1;
  if (util::Result<> applied = ApplySnapshotLocked(snap); !applied.ok()) {
    db_height_ = height_before;
    blocks_ = std::move(window_before);
    logging::Warn(logging::kCatChain, kTipFirstComponent, "Snapshot anwenden fehlgeschlagen: %v",
                  applied.error());
    QuarantineSnapshotPathLocked(path, "TipFirst ApplySnapshot: " + applied.error().message());
    return false;
  }
  InvalidateProcessedWindowLocked();
  on_chain_validator_state_.reset();
  validator_state_verified_ = false;
  if (snap.validator_state && CheckSnapshotValidatorState(*snap.validator_state, anchor).ok()) {
    on_chain_validator_state_ = *snap.validator_state;
    validator_state_verified_ = !anchor.validator_state_hash.empty();
  }
  uint64_t replayed = 0;
  // Here t is the tip's index, so the bound is inclusive, unlike the count used in
  // RebuildStateFromSnapshotLocked. With h = 1000 and t = 1600 the chunks are 1001 to 1512 and
  // 1513 to 1600.
  for (uint64_t from = h + 1; from <= t; from += kReplayChunk) {
    const uint64_t to = std::min(t, from + kReplayChunk - 1);
    std::vector<Block> run;
    (void)block_db_->GetRange(from, to, &run);
    for (const Block& b : run) {
      ApplyBlockEffectsLocked(b);
      AdvanceValidatorStateLocked(b);
      ++replayed;
    }
  }
  PruneProcessedTxHashesLocked(1000);
  // The window was emptied above and the replay read straight from the store, so it is filled
  // again here with the blocks up to t.
  ReloadWindowFromStoreLocked();
  if (util::Result<Block> tip = block_db_->Get(t); tip.ok() && !tip->state_hash.empty()) {
    const std::string computed = ComputeStateHashLocked();
    if (computed != tip->state_hash) {
      logging::Warn(logging::kCatChain, kTipFirstComponent,
                    "Replay-Endvalidierung fehlgeschlagen: Tip #%d StateHash=%s berechnet=%s", t,
                    HashPrefix16(tip->state_hash), HashPrefix16(computed));
      QuarantineSnapshotPathLocked(
          path, util::Format("TipFirst Replay-Endvalidierung Tip #%d fehlgeschlagen", t));
      return false;
    }
  }
  // Set before the meta write below, which persists this difficulty along with the new height.
  counters_.difficulty = snap.chain.difficulty;
  ClearStatsCacheLocked();
  (void)block_db_->SaveMeta(t + 1, static_cast<uint32_t>(counters_.difficulty));
  logging::Info(logging::kCatChain, kTipFirstComponent,
                "State aufgebaut: Snapshot bei #%d + %d Blocks replayed → Chain bei #%d", h,
                replayed, t);
  return true;
}

// --- Quarantine ---

void Blockchain::NotifySnapshotMaintenanceLocked(bool warning, std::string_view title,
                                                 std::string_view text) const {
  if (warning) {
    logging::Warn(logging::kCatChain, kSnapshotComponent, "%s — %s", title, text);
  } else {
    logging::Info(logging::kCatChain, kSnapshotComponent, "%s — %s", title, text);
  }
  // The callback runs while mu_ is held, so a handler must not call back into a method that takes
  // mu_ for writing.
  if (callbacks_.snapshot_user_notify) callbacks_.snapshot_user_notify(warning, title, text);
}

void Blockchain::QuarantineSnapshotPathLocked(const std::string& path,
                                              std::string_view reason) const {
  snapshots_.Wait();  // a queued write would bring the file back after the move
  // Checked only after the wait, when pending writes are done. A missing file ends the call
  // silently, without notice or metric.
  if (!FileExists(path)) return;
  // The new name stays in the same directory, so the rename does not cross filesystems. A file "x"
  // moved at second 1700000000 becomes "x.quarantined-1700000000".
  const std::string target = util::Format("%s.quarantined-%d", path, clock_->UnixSeconds());
  std::error_code ec;
  std::filesystem::rename(path, target, ec);
  // On failure the file remains under its old name, and neither the user notice nor the metric is
  // sent.
  if (ec) {
    logging::Warn(logging::kCatChain, kSnapshotComponent,
                  "Konnte Snapshot nicht isolieren (%s): %v", reason, ec.message());
    return;
  }
  namespace fs = std::filesystem;
  const std::string text = util::Format(
      "%s passte nicht zur Chain (%s). Datei wurde nach %s verschoben; der Node baut "
      "den State aus der blocks.db wieder auf (bei Bedarf langsamer Start).",
      fs::path(path).filename().string(), reason, fs::path(target).filename().string());
  NotifySnapshotMaintenanceLocked(true, "State-Snapshot isoliert", text);
  if (callbacks_.snapshot_metric) callbacks_.snapshot_metric("snapshot_quarantine");
}

// For callers that do not hold mu_. A reader lock is enough because the move changes files and not
// chain state.
void Blockchain::QuarantineSnapshotPath(const std::string& path, std::string_view reason) {
  util::ReaderLock lock(&mu_);
  QuarantineSnapshotPathLocked(path, reason);
}

// Moves the current snapshot aside only if it loads but does not align with the chain. One that
// cannot be loaded is left to QuarantineUnreadableSnapshotFileIfAny.
void Blockchain::QuarantineMisalignedSnapshotBeforeDestructiveRepair() {
  util::Result<StateSnapshot> snap = LoadSnapshot();
  if (!snap.ok()) return;
  util::ReaderLock lock(&mu_);
  if (SnapshotAlignsWithChain(&*snap, Height(), SnapshotLookupLocked())) return;
  QuarantineSnapshotPathLocked(snapshots_.CurrentPath(), "Validierung vor destruktivem Repair");
}

// Moves the current snapshot without checking it against the chain; the caller has already decided
// that it must go.
void Blockchain::QuarantineSnapshotForForkRepair(std::string_view reason) {
  util::ReaderLock lock(&mu_);
  QuarantineSnapshotPathLocked(snapshots_.CurrentPath(), reason);
}

void Blockchain::QuarantineUnreadableSnapshotFileIfAny() {
  util::ReaderLock lock(&mu_);
  const std::string current = snapshots_.CurrentPath();
  if (!FileExists(current)) return;
  if (util::Result<StateSnapshot> snap = snapshots_.Load(); !snap.ok()) {
    QuarantineSnapshotPathLocked(current,
                                 "Lesen oder Parsen fehlgeschlagen: " + snap.error().message());
  }
}

// --- Refresh after a load ---

void Blockchain::SetBackgroundTasks(ruriro::TaskGroup* tasks) {
  util::WriterLock lock(&mu_);
  background_tasks_ = tasks;
}

void Blockchain::SchedulePostLoadSnapshotRefresh() {
  if (block_db_dir_.empty() && data_dir_.empty()) return;
  std::shared_ptr<RefreshAnchor> anchor;
  ruriro::TaskGroup* tasks = nullptr;
  {
    util::WriterLock lock(&mu_);
    // This takes mu_ before the anchor's mutex, the reverse of the refresh task's order. It cannot
    // deadlock, because the anchor was just created and no task has seen it yet.
    if (refresh_anchor_ == nullptr) {
      refresh_anchor_ = std::make_shared<RefreshAnchor>();
      util::MutexLock l(&refresh_anchor_->mu);
      refresh_anchor_->chain = this;
    }
    anchor = refresh_anchor_;
    tasks = background_tasks_ != nullptr ? background_tasks_ : &ruriro::DefaultTasks();
  }
  uint64_t generation = 0;
  {
    util::MutexLock l(&anchor->mu);
    // Each schedule outdates the earlier ones. If two come in quick succession they get
    // generations 1 and 2; the first task wakes, finds 2 and returns, and the second does the
    // refresh.
    generation = ++anchor->generation;
  }
  std::weak_ptr<RefreshAnchor> weak = anchor;
  // Copied out because the task sleeps before it knows whether the chain still exists. The clock
  // must therefore outlive the task.
  util::Clock* clock = clock_;
  tasks->StartTask(
      [weak, generation, clock](std::stop_token stop) {
        // A stop request ends the sleep early, and the task leaves without touching the anchor.
        if (!clock->SleepFor(kRefreshDelay, stop)) return;
        std::shared_ptr<RefreshAnchor> a = weak.lock();
        if (a == nullptr) return;
        util::MutexLock l(&a->mu);
        // Gone, or superseded by a later schedule: nothing to do.
        if (a->chain == nullptr || a->generation != generation) return;
        Blockchain* chain = a->chain;
        // The anchor's mutex is still held here, which keeps DetachRefreshTasks waiting and the
        // chain alive until the refresh is done.
        util::WriterLock cl(&chain->mu_);
        chain->EnsureCurrentOnDiskSnapshotLocked();
      },
      "snapshot-refresh");
}

// Has to run before the chain is destroyed. Once an anchor exists, detaching is final: later
// schedules reuse that anchor and their tasks find a null chain.
void Blockchain::DetachRefreshTasks() {
  std::shared_ptr<RefreshAnchor> anchor;
  {
    // mu_ is released before the anchor's mutex is taken. A running refresh holds that mutex while
    // it waits for mu_, so holding both here could deadlock.
    util::WriterLock lock(&mu_);
    anchor = refresh_anchor_;
  }
  if (anchor == nullptr) return;
  // Waits for a refresh that is running right now; later ones find no chain.
  util::MutexLock l(&anchor->mu);
  anchor->chain = nullptr;
}

void Blockchain::EnsureCurrentOnDiskSnapshotLocked() {
  // An empty window or a chain of just the genesis block gives no reason to write a snapshot.
  if (blocks_.empty() || db_height_ <= 1) return;
  std::string reason;
  util::Result<StateSnapshot> current = snapshots_.Load();
  if (!current.ok()) {
    reason = "kein gültiger Snapshot auf der Platte";
  } else if (SnapshotAlignsWithChain(&*current, Height(), SnapshotLookupLocked())) {
    // With a snapshot at height 100, a tip of 119 is close enough and nothing is written; from tip
    // 120 on a new one replaces it.
    if (blocks_.back().index < current->height + kRefreshBehindBlocks) return;
    reason = util::Format("Snapshot zu alt für schnellen Neustart (≥ %d Blöcke hinter Tip)",
                          kRefreshBehindBlocks);
  } else {
    reason = "On-Disk-Snapshot nicht konsistent mit Chain-Tip";
  }
  // Reached when the file is unreadable, misaligned or too old. If creating or saving fails, the
  // method logs it and returns without sending the notice or the metric.
  util::Result<StateSnapshot> fresh = CreateSnapshotLocked();
  if (!fresh.ok()) {
    logging::Warn(logging::kCatChain, kSnapshotComponent,
                  "Auto-Refresh On-Disk-Snapshot nach Load fehlgeschlagen (Create): %v",
                  fresh.error());
    return;
  }
  if (util::Result<> saved = SaveSnapshotLocked(*fresh); !saved.ok()) {
    logging::Warn(logging::kCatChain, kSnapshotComponent,
                  "Auto-Refresh On-Disk-Snapshot nach Load fehlgeschlagen (Save): %v",
                  saved.error());
    return;
  }
  NotifySnapshotMaintenanceLocked(
      false, "State-Snapshot aktualisiert",
      util::Format("%s — neuer Snapshot am Block #%d geschrieben.", reason, fresh->height));
  if (callbacks_.snapshot_metric) callbacks_.snapshot_metric("snapshot_refreshed");
}

}  // namespace zovuduv::core
