// Bringing a chain back in line with the shared block database: the catch-up with siblings'
// blocks, the heal of drift between memory and store, and the shadow rebuild that replays the
// store outside the chain lock.
#include <utility>

#include "core/blockchain/blockchain.h"
#include "logging/logger.h"
#include "util/console.h"

namespace zovuduv::core {
namespace {

constexpr std::string_view kBlockchainComponent = "Blockchain";

}  // namespace

// A run copies the hooks when it starts, so a change during a replay does not affect that replay's
// per-block hook.
void Blockchain::SetShadowRebuildHooks(ShadowRebuildHooks hooks) {
  util::MutexLock l(&shadow_mu_);
  shadow_hooks_ = std::move(hooks);
}

// Rebuilds when the store has more blocks than this chain. True means a rebuild was called for,
// not that it succeeded, since the rebuild reports no result. A missing store or meta record gives
// false.
bool Blockchain::SyncFromSharedDB() {
  std::shared_ptr<BlockDB> db = GetBlockDB();
  if (db == nullptr) return false;
  const ChainMeta meta = db->LoadMeta();
  if (!meta.found || meta.height == 0) return false;
  uint64_t before = 0;
  {
    // The lock covers just this read. It must be free before the rebuild, which takes the same
    // lock for writing.
    util::ReaderLock lock(&mu_);
    before = db_height_;
  }
  // A chain level with the store or ahead of it is left alone here; HealInMemoryFromBlockDB also
  // handles the case of being ahead.
  if (before >= meta.height) return false;
  logging::Info(logging::kCatChain, kBlockchainComponent,
                "SyncFromSharedDB: DB hat %d Blocks, In-Memory nur %d. Starte "
                "Non-Blocking-Rebuild...",
                meta.height, before);
  // Returns after the run has ended, whether this call did the work or joined another one.
  RebuildStateFromBlockDB();
  util::ConsolePrintf(
      "[Blockchain] SyncFromSharedDB: State aus %d Blocks neu aufgebaut (war bei %d)\n",
      meta.height, before);
  return true;
}

// Compares the store's real top with both the recorded height and the newest block in memory, and
// repairs any mismatch in either direction. True means drift was found and a repair was tried.
bool Blockchain::HealInMemoryFromBlockDB() {
  std::shared_ptr<BlockDB> db = GetBlockDB();
  if (db == nullptr) return false;
  const ChainMeta meta = db->LoadMeta();
  if (!meta.found || meta.height == 0) return false;
  const std::optional<uint64_t> last = db->GetLastHeight();
  // Heights start at 0, so a last stored block 99 means a height of 100.
  const uint64_t stored_top = last ? *last + 1 : meta.height;
  // Corrected before the repair because the shadow rebuild takes its target height from this
  // record.
  if (stored_top != meta.height) (void)db->SaveMeta(stored_top, meta.difficulty);
  uint64_t height = 0;
  uint64_t tip = 0;
  {
    util::ReaderLock lock(&mu_);
    height = db_height_;
    tip = blocks_.empty() ? 0 : blocks_.back().index + 1;
  }
  // Both must match. With 100 stored blocks and a recorded height of 100, a memory tip of 98 still
  // counts as drift.
  if (stored_top == height && stored_top == tip) return false;
  logging::Warn(logging::kCatChain, kBlockchainComponent,
                "HealInMemoryFromBlockDB: In-Memory/DB-Drift erkannt (tip=%d height=%d db=%d)", tip,
                height, stored_top);
  // The snapshot route is tried first; the replay of the whole store is the fallback.
  if (RebuildFromTipFirstSync()) {
    logging::Info(logging::kCatChain, kBlockchainComponent,
                  "HealInMemoryFromBlockDB: Tip/State aus Snapshot + BlockDB repariert (db=%d)",
                  stored_top);
  } else {
    RebuildStateFromBlockDB();
    logging::Info(logging::kCatChain, kBlockchainComponent,
                  "HealInMemoryFromBlockDB: Voller Rebuild aus BlockDB angestossen (db=%d)",
                  stored_top);
  }
  return true;
}

// Lets one replay run at a time. A second caller waits for the current run instead of starting its
// own, and both return once it is over.
void Blockchain::RebuildStateFromBlockDB() {
  ShadowRebuildHooks hooks;
  {
    util::UniqueLock l(&shadow_mu_);
    if (shadow_running_) {
      // Joins the run in progress: it replays every block stored before its swap, and its
      // catch-up those stored after, so a second replay would find nothing new.
      const uint64_t target = shadow_runs_done_ + 1;
      hooks = shadow_hooks_;
      // The hook runs without the lock, so it may take its time without stopping the run from
      // finishing.
      l.Unlock();
      if (hooks.on_join) hooks.on_join();
      // The loop tests the count before its first wait, so a run that ended during the hook is not
      // missed.
      l.Lock();
      while (shadow_runs_done_ < target) shadow_cv_.wait(l.native());
      return;
    }
    shadow_running_ = true;
  }
  RunShadowRebuild();
  util::MutexLock l(&shadow_mu_);
  // Flag and count change under one lock hold. This also happens after a run that returned early
  // without a swap, so joiners wake in every such case.
  shadow_running_ = false;
  ++shadow_runs_done_;
  shadow_cv_.notify_all();
}

// Replays the store into a separate chain while the live one stays usable, then moves the result
// over under the write lock and catches up with newer blocks. The early returns before the swap do
// not install the shadow's state.
void Blockchain::RunShadowRebuild() {
  std::shared_ptr<BlockDB> db = GetBlockDB();
  if (db == nullptr) return;
  const ChainMeta meta = db->LoadMeta();
  if (!meta.found || meta.height == 0) return;
  const uint64_t q = meta.height;
  logging::Info(logging::kCatChain, kBlockchainComponent,
                "RebuildStateFromBlockDB: Starte Non-Blocking-Rebuild fuer %d Blocks...", q);
  ShadowRebuildHooks hooks;
  {
    util::MutexLock l(&shadow_mu_);
    hooks = shadow_hooks_;
  }

  // A chain of its own over the same store: fresh state, no window, folder, pool file or
  // callbacks. Its lock is uncontended; it only satisfies the Locked methods.
  BlockchainOptions shadow_options;
  shadow_options.clock = clock_;
  std::unique_ptr<Blockchain> shadow(
      new Blockchain("", db, "", /*archive_mode=*/false, /*owns_db=*/false, shadow_options));
  util::WriterLock shadow_lock(&shadow->mu_);
  shadow->db_height_ = q;
  shadow->counters_.difficulty = meta.difficulty;

  bool seen = false;
  uint64_t first = 0;
  uint64_t last = 0;
  Blockchain& s = *shadow;
  util::Result<> walk =
      db->ForEach([&](const Block& b) ZV_NO_THREAD_SAFETY_ANALYSIS -> util::Result<> {
        // Remembers where the store begins, which later tells a pruned store from a full one.
        if (!seen) first = b.index;
        // Block effects come before the validator state, the same order as in the catch-up below.
        s.ApplyBlockEffectsLocked(b);
        s.AdvanceValidatorStateLocked(b);
        seen = true;
        last = b.index;
        if (hooks.after_block) hooks.after_block(b.index);
        return util::Ok();
      });
  // A broken walk leaves a partial state, which is dropped with the shadow; the live chain has not
  // been touched.
  if (!walk.ok()) {
    logging::Error(logging::kCatChain, kBlockchainComponent,
                   "RebuildStateFromBlockDB: ForEach fehlgeschlagen: %v", walk.error());
    return;
  }
  // Nothing replayed gives nothing to swap in: the state held now is worth more than none.
  if (!seen) return;
  shadow->PruneProcessedTxHashesLocked(1000);

  // A store starting at block 5000 lacks the earlier payments. If its replay yields no balances at
  // all, swapping would wipe the ones still held, so a snapshot is tried instead.
  if (first > 1 && shadow->ledger_.balances.empty()) {
    logging::Error(logging::kCatChain, kBlockchainComponent,
                   "RebuildStateFromBlockDB: ⛔ PRUNED-DB SAFETY — DB startet bei Block #%d (nicht "
                   "Genesis), Rebuild ergab 0 Balances. State-Swap VERHINDERT (Daten wären "
                   "verloren). Versuche Snapshot-basierte Wiederherstellung...",
                   first);
    if (RebuildFromTipFirstSync()) {
      logging::Info(logging::kCatChain, kBlockchainComponent,
                    "RebuildStateFromBlockDB: Pruned-DB mit Snapshot repariert — Balances "
                    "wiederhergestellt");
    } else {
      logging::Error(logging::kCatChain, kBlockchainComponent,
                     "RebuildStateFromBlockDB: ❌ Kein Snapshot verfügbar UND DB pruned — "
                     "State-Swap NICHT durchgeführt. Vorhandener State (mit Balances) bleibt "
                     "erhalten. Ein Seed-Snapshot oder volle blocks.db wird benötigt.");
    }
    return;
  }

  // The cap at q keeps q - w from wrapping: a window of 500 reads blocks 700 to 1199 at q = 1200,
  // and 0 to 79 at q = 80.
  const uint64_t w = std::min<uint64_t>(block_ram_window_, q);
  std::vector<Block> window;
  // Read before the write lock is taken, to shorten the time readers are shut out. If it fails,
  // the swap keeps the old window.
  const bool window_read = db->GetRange(q - w, q - 1, &window).ok();
  logging::Info(logging::kCatChain, kBlockchainComponent,
                "RebuildStateFromBlockDB: Shadow-Rebuild fertig (%d Blocks). Swapping State...",
                last + 1);

  uint64_t old_divergence = 0;
  uint64_t final_height = 0;
  size_t balances = 0;
  {
    // Swap and catch-up share one hold, so no reader can see new balances beside old counters.
    util::WriterLock lock(&mu_);
    InvalidateTipStateMemoLocked();
    db_height_ = q;
    LedgerState next = std::move(shadow->ledger_);
    // Both score tables are carried over from the live ledger rather than taken from the replay.
    // They must be moved out before the next assignment overwrites that ledger.
    next.credit_scores = std::move(ledger_.credit_scores);
    next.validator_zide_scores = std::move(ledger_.validator_zide_scores);
    ledger_ = std::move(next);
    token_mgr_ = std::move(shadow->token_mgr_);
    on_chain_validator_state_ = std::move(shadow->on_chain_validator_state_);
    validator_state_verified_ = shadow->validator_state_verified_;
    counters_ = std::move(shadow->counters_);
    // The counters were just replaced as a whole, so the difficulty is set again from the meta
    // record.
    counters_.difficulty = meta.difficulty;
    current_block_index_ = last;
    processed_blocks_ = std::move(shadow->processed_blocks_);
    processed_refs_ = std::move(shadow->processed_refs_);
    processed_window_valid_ = shadow->processed_window_valid_;
    // The height may be the same as before, and the stats cache would then go on serving figures
    // of the old state.
    ClearStatsCacheLocked();
    if (window_read) blocks_ = std::move(window);
    old_divergence = state_divergence_count_;
    state_divergence_count_ = 0;
    post_rebuild_divergence_count_ = 0;
    state_verified_from_genesis_ = true;
    state_rebuild_height_ = last;

    // Blocks stored while the replay ran (by this chain or a sibling) lie above its view.
    const ChainMeta now = db->LoadMeta();
    const uint64_t e = now.found ? now.height : 0;
    // With last = 999 and a stored height of 1003, blocks 1000 to 1002 are applied, and e - last -
    // 1 gives 3.
    if (e > last + 1) {
      std::vector<Block> run;
      (void)db->GetRange(last + 1, e - 1, &run);
      for (const Block& b : run) {
        ApplyBlockEffectsLocked(b);
        AdvanceValidatorStateLocked(b);
      }
      db_height_ = e;
      state_rebuild_height_ = e - 1;
      // The window read earlier ends at q - 1 and lacks the blocks just applied.
      ReloadWindowFromStoreLocked();
      InvalidateProcessedWindowLocked();
      PruneProcessedTxHashesLocked(1000);
      logging::Info(logging::kCatChain, kBlockchainComponent,
                    "RebuildStateFromBlockDB: Catch-Up — %d Blocks nachgeholt (Height #%d→#%d)",
                    e - last - 1, last + 1, e);
    } else {
      // Without a catch-up the pool takes its known hashes from the rebuilt ledger. This happens
      // under the chain lock, which keeps the order of chain first, pool second.
      const std::set<std::string, std::less<>>& set = ledger_.processed_tx_hashes;
      tx_pool_->SyncKnownHashes(TxHashSet(set.begin(), set.end()));
    }
    // Copied under the lock because the log line is written after its release.
    final_height = db_height_;
    balances = ledger_.balances.size();
  }
  logging::Info(logging::kCatChain, kBlockchainComponent,
                "RebuildStateFromBlockDB: State-Swap abgeschlossen. Height=#%d, Balances=%d "
                "Eintraege, Divergenz %d→0 (State ab Genesis verifiziert)",
                final_height, balances, old_divergence);
}

// The rebuild for callers that already hold the chain lock for writing. It works on the live state
// itself, so readers wait until it is done.
void Blockchain::RebuildStateFromDBLocked() {
  InvalidateTipStateMemoLocked();
  // A successful snapshot ends the work here; the reset and full replay below are the fallback.
  if (RebuildStateFromSnapshotLocked()) return;
  CheckPrunedDBSafetyLocked("rebuildStateFromDB");
  // The load reset: the scores and the divergence count outlive a reload.
  CreditScoreMap credit = std::move(ledger_.credit_scores);
  AddressAmounts zide = std::move(ledger_.validator_zide_scores);
  const uint64_t divergences = state_divergence_count_;
  // The saved values were moved out above because this clears the state. They go back before the
  // replay starts.
  ResetStateForRebuildLocked();
  ledger_.credit_scores = std::move(credit);
  ledger_.validator_zide_scores = std::move(zide);
  state_divergence_count_ = divergences;
  ReplayStoredBlocksFromGenesisLocked();
  ClearStatsCacheLocked();
}

}  // namespace zovuduv::core
