// Blockchain: one local node's chain. It owns the ledger state that the blocks drive, a window
// of the newest blocks in memory (oldest first, contiguous by index) and, normally, a handle of
// the block database `blocks.db` that holds the blocks themselves. The chains of one process
// usually share one database; each keeps its own window, state and lock over it.
//
//   auto chain = Blockchain::WithSharedDB(node_dir, db, db_dir, /*archive=*/false);
//   { util::WriterLock l(&chain->mu());
//     ZV_RETURN_IF_ERROR(chain->AppendBlockLocked(block));  // already validated and applied
//     ZV_RETURN_IF_ERROR(chain->SaveLocked());
//     chain->MaybePruneOldBlocksLocked(); }
//
// Heights: with a database the height is `db_height` (the tip's index + 1) and blocks below
// the window are read from the store. Without one the window is all there is; the height is the
// newest window index + 1 and a block is found by its index in the window, so blocks trimmed
// from the window are simply gone.
//
// Persistence: Save stores the newest window block, its index entries, the index height and the
// chain meta in one write transaction and reads it back; a stored height never silently changes
// its block. Pruning (not in archive mode) runs at every multiple of 500 above 5000 and keeps
// the newest 5000 blocks, after a ledger snapshot that makes the deleted blocks unnecessary for
// a restart. The consistent copy serves downloads of the whole database.
//
// Ownership: the chain shares the database handle (a copy in progress keeps it alive); it
// closes it only when it opened it itself. The transaction pool is owned.
//
// Thread-safety: `mu()` guards every field. Public methods without a suffix take it (reading or
// writing as they say); `...Locked` methods and the ChainView overrides take nothing and need
// the caller to hold it, the write lock where they change the chain. The lock is not recursive.
// Lock order: the chain's lock, then a manager's or the pool's, then the page store's.
// ConsistentBlockDBWriteTo holds no chain lock while it copies: its read transaction is a
// consistent image by itself, so a slow download never holds up block acceptance.
//
// Errors: the German texts given with each method; page-store errors keep their identity
// (Error::Is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/block/block.h"
#include "core/blockdb/blockdb.h"
#include "core/ledger/chain_view.h"
#include "core/ledger/ledger_state.h"
#include "core/snapshot/snapshot.h"
#include "core/snapshot/snapshot_store.h"
#include "core/token/token.h"
#include "core/txpool/txpool.h"
#include "core/validator_state/validator_state.h"
#include "pagestore/tx.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::core {

// Pruning: nothing at or below this height; runs at multiples of the interval and keeps the
// newest kPruneKeepBlocks blocks.
inline constexpr uint64_t kPruneMinHeight = 5000;
inline constexpr uint64_t kPruneInterval = 500;
inline constexpr uint64_t kPruneKeepBlocks = 5000;

// What a refused block's state-hash mismatch reports.
struct StateDivergenceInfo {
  uint64_t block_index = 0;
  std::string block_state_hash;
  std::string computed_state_hash;
  std::string miner_name;
  size_t tx_count = 0;
  uint64_t divergence_count = 0;
  bool after_genesis_rebuild = false;
};

// Set by the node manager when it creates the node; an empty one is skipped.
struct ChainCallbacks {
  // The consensus engine's current score of every validator address.
  ZideScoreProvider zide_score_provider;
  // A dashboard notification (warning flag, title, message).
  std::function<void(bool warning, std::string_view title, std::string_view message)>
      snapshot_user_notify;
  // Counts one operational event of that name.
  std::function<void(std::string_view metric)> snapshot_metric;
  std::function<void(const StateDivergenceInfo&)> on_state_divergence;
};

struct BlockchainOptions {
  util::Clock* clock = nullptr;  // null: util::GetClock(); must outlive the chain
  // For a chain that opens its own database.
  BlockDBOptions db;
  // Fault injection of the snapshot writes (see SnapshotStoreOptions::fault).
  std::function<util::Result<>(std::string_view step)> snapshot_fault;
};

// A short census of the block's transaction types for log lines: "type:count" in order of
// first appearance ("(leer)" for an empty type), the first `n` types (all when n <= 0), then
// "+k" for the k types left out; joined by ",". Empty for no block or no transactions.
std::string SummarizeBlockTxTypes(const Block* block, int n);

class Blockchain final : public ChainView {
 public:
  // A chain over a shared database (null: none), not yet loaded.
  static std::unique_ptr<Blockchain> WithSharedDB(std::string data_dir, std::shared_ptr<BlockDB> db,
                                                  std::string block_db_dir, bool archive_mode,
                                                  BlockchainOptions options = {});
  // A chain with its own database in `data_dir`, not yet loaded. A database that cannot be
  // opened is reported ("[Blockchain] BlockDB oeffnen fehlgeschlagen: %v (Fallback auf
  // JSON)") and the chain goes on without one.
  static std::unique_ptr<Blockchain> WithOwnDB(std::string data_dir,
                                               BlockchainOptions options = {});
  ~Blockchain() override;
  Blockchain(const Blockchain&) = delete;
  Blockchain& operator=(const Blockchain&) = delete;

  util::RWLock& mu() const ZV_RETURN_CAPABILITY(mu_) { return mu_; }

  // --- Window and blocks (caller holds mu) ---
  // Makes the block the new tip: appended to the window (trimmed to its newest
  // BlockRAMWindow() blocks) and, with a database, `db_height` := its index + 1. For blocks
  // already validated and applied; the ledger state is the caller's. Error: "block #%d folgt
  // nicht auf #%d" when the window is not empty and the block does not follow its last one.
  util::Result<> AppendBlockLocked(Block block) ZV_REQUIRES(mu_);
  util::Result<> AppendBlock(Block block) ZV_EXCLUDES(mu_);

  const std::vector<Block>& WindowLocked() const ZV_REQUIRES_SHARED(mu_) { return blocks_; }
  uint64_t DBHeightLocked() const ZV_REQUIRES_SHARED(mu_) { return db_height_; }
  void SetDBHeightLocked(uint64_t height) ZV_REQUIRES(mu_) { db_height_ = height; }
  // Descending counterpart of ForEachBlock.
  util::Result<> ForEachBlockReverse(const std::function<util::Result<>(const Block&)>& fn) const
      ZV_REQUIRES_SHARED(mu_);

  // ChainView: Height is `db_height` with a database, else the newest window index + 1 (0 for
  // an empty window). GetBlock looks in the window first, then in the store (none when absent,
  // pruned or unreadable). ForEachBlock walks the store in one read transaction ("block
  // deserialisieren fehlgeschlagen: %w" for an undecodable block), else the window.
  uint64_t Height() const override ZV_REQUIRES_SHARED(mu_);
  std::optional<Block> GetBlock(uint64_t height) const override ZV_REQUIRES_SHARED(mu_);
  util::Result<> ForEachBlock(const std::function<util::Result<>(const Block&)>& fn) const override
      ZV_REQUIRES_SHARED(mu_);
  void ForEachWindowBlock(const std::function<void(const Block&)>& fn) const override
      ZV_REQUIRES_SHARED(mu_);
  const MinerBlockHeights& MinerHeights() const override ZV_REQUIRES_SHARED(mu_);
  std::string MinerAddress(std::string_view miner_name) const override ZV_REQUIRES_SHARED(mu_);

  uint64_t GetHeight() const ZV_EXCLUDES(mu_);
  std::optional<Block> GetBlockSafe(uint64_t height) const ZV_EXCLUDES(mu_);

  // --- Ledger state (caller holds mu; writes need the write lock) ---
  LedgerState& LedgerLocked() ZV_REQUIRES(mu_) { return ledger_; }
  const LedgerState& LedgerLocked() const ZV_REQUIRES_SHARED(mu_) { return ledger_; }
  TokenManager& TokensLocked() ZV_REQUIRES(mu_) { return token_mgr_; }
  ChainCounters& CountersLocked() ZV_REQUIRES(mu_) { return counters_; }
  const ChainCounters& CountersLocked() const ZV_REQUIRES_SHARED(mu_) { return counters_; }
  std::optional<ValidatorState>& ValidatorStateLocked() ZV_REQUIRES(mu_) {
    return on_chain_validator_state_;
  }
  // The pool guards itself; it lives as long as the chain.
  TxPool& Pool() const { return *tx_pool_; }

  // --- Persistence (caller holds mu for writing) ---
  // Stores the newest window block. Nothing to do without a data folder, block or database.
  // Errors: "blockdb konflikt: block #%d existiert bereits mit anderem hash (db=%s neu=%s)"
  // (16-character prefixes), "blockdb sequenz-fehler: erwarte #%d, erhalte #%d",
  // "blockdb put fehlgeschlagen: %w", "post-write-verify fehlgeschlagen (block #%d nicht
  // lesbar): %w", "post-write-verify fehlgeschlagen: block #%d hash mismatch (erwartet %s,
  // gespeichert %s)", or the page store's error of the meta write. A commit that failed after
  // its meta page reached the file still stored the block: the read back finds it and the save
  // succeeds. After a failure `db_height` may have moved; the caller restores it.
  util::Result<> SaveLocked() ZV_REQUIRES(mu_);
  util::Result<> Save() ZV_EXCLUDES(mu_);
  // Writes every window block (without index entries) in one transaction, sets `db_height` to
  // the top of the store and writes the meta; never removes a stored block. Removes the
  // legacy chain files. Errors: "blockdb batch-write fehlgeschlagen: %w"; the meta write's.
  util::Result<> SaveAllLocked() ZV_REQUIRES(mu_);
  util::Result<> SaveAll() ZV_EXCLUDES(mu_);
  // Prunes when due (see the header comment); prints its outcome and reports nothing.
  void MaybePruneOldBlocksLocked() ZV_REQUIRES(mu_);
  void MaybePruneOldBlocks() ZV_EXCLUDES(mu_);

  // The full path of blocks.db; "" without a database.
  std::string GetBlockDBPath() const ZV_EXCLUDES(mu_);
  // A consistent copy of the whole database; the chain's lock is held only to fetch the handle.
  // Error: "keine BlockDB verfuegbar"; the copy's.
  util::Result<int64_t> ConsistentBlockDBWriteTo(const pagestore::Tx::Writer& write) const
      ZV_EXCLUDES(mu_);
  // The size of that copy now; 0 without a database.
  int64_t ConsistentBlockDBSize() const ZV_EXCLUDES(mu_);
  bool OwnsBlockDB() const { return owns_block_db_; }
  // Closes the database only when the chain opened it itself.
  util::Result<> Close() ZV_EXCLUDES(mu_);

  // --- Snapshots and the state hash ---
  // A snapshot of the current state (see core::CreateSnapshot); changes nothing live, so the
  // read lock is enough. The Safe form takes it.
  util::Result<StateSnapshot> CreateSnapshotLocked() const ZV_REQUIRES_SHARED(mu_);
  util::Result<StateSnapshot> CreateSnapshotSafe() const ZV_EXCLUDES(mu_);
  // Writes the snapshot files into SnapshotDir() (see SnapshotStore::Save).
  util::Result<> SaveSnapshotLocked(const StateSnapshot& snapshot) ZV_REQUIRES(mu_);
  // The snapshot every 20 blocks (see core::MaybeCreateSnapshot), with the credit scores
  // recomputed first.
  void MaybeCreateSnapshotLocked() ZV_REQUIRES(mu_);
  // Replaces the ledger state by the snapshot's (see core::ApplySnapshot); a failed apply
  // changes nothing.
  util::Result<> ApplySnapshotLocked(const StateSnapshot& snapshot) ZV_REQUIRES(mu_);
  std::string ComputeStateHashLocked() const ZV_REQUIRES_SHARED(mu_);
  std::string ComputeStateHash() const ZV_EXCLUDES(mu_);
  // Reads `state_snapshot.json` (see SnapshotStore::Load).
  util::Result<StateSnapshot> LoadSnapshot() const ZV_EXCLUDES(mu_);
  uint64_t LastSnapshotHeightLocked() const ZV_REQUIRES_SHARED(mu_) {
    return snapshots_.last_snapshot_height();
  }
  // The chain's block at `height` as snapshots compare it.
  SnapshotBlockLookup SnapshotLookupLocked() const ZV_REQUIRES_SHARED(mu_);

  // --- Settings and small accessors ---
  void SetCallbacks(ChainCallbacks callbacks) ZV_EXCLUDES(mu_);
  bool ArchiveMode() const ZV_EXCLUDES(mu_);
  void SetArchiveMode(bool on) ZV_EXCLUDES(mu_);
  std::shared_ptr<BlockDB> GetBlockDB() const ZV_EXCLUDES(mu_);
  const std::string& GetDataDir() const { return data_dir_; }
  const std::string& GetBlockDBDir() const { return block_db_dir_; }
  // Where snapshots live: the database folder when set, else the data folder.
  const std::string& SnapshotDir() const {
    return block_db_dir_.empty() ? data_dir_ : block_db_dir_;
  }
  // Mismatches counted against the rebuilt state.
  uint64_t StateDivergenceCount() const ZV_EXCLUDES(mu_);
  // The window size of this chain (ZOVUDUV_BLOCK_RAM_WINDOW at construction).
  size_t BlockRAMWindow() const { return block_ram_window_; }

  // --- Block, header, balance, miner and validator queries ---

  // --- Statistics, explorer and histories ---

  // --- Acceptance, truncation and rebuilds ---

 private:
  Blockchain(std::string data_dir, std::shared_ptr<BlockDB> db, std::string block_db_dir,
             bool archive_mode, bool owns_db, BlockchainOptions options);

  SnapshotSource SnapshotSourceLocked() const ZV_REQUIRES_SHARED(mu_);
  void CleanupLegacyFilesLocked() ZV_REQUIRES(mu_);
  // Runs inside MaybeCreateSnapshotLocked, whose caller holds the write lock.
  void RefreshCreditScoresFromSnapshotHook() ZV_NO_THREAD_SAFETY_ANALYSIS;
  std::optional<SnapshotBlockRef> LookupFromSnapshotHook(uint64_t height) const
      ZV_NO_THREAD_SAFETY_ANALYSIS;

  const std::string data_dir_;
  const std::string block_db_dir_;
  const bool owns_block_db_;
  const size_t block_ram_window_;
  util::Clock* const clock_;
  const std::unique_ptr<TxPool> tx_pool_;

  mutable util::RWLock mu_;
  std::vector<Block> blocks_ ZV_GUARDED_BY(mu_);  // the window
  std::shared_ptr<BlockDB> block_db_ ZV_GUARDED_BY(mu_);
  uint64_t db_height_ ZV_GUARDED_BY(mu_) = 0;
  SnapshotStore snapshots_ ZV_GUARDED_BY(mu_);  // keeps the last snapshot height
  // Difficulty, running statistics and miner records (counters_.difficulty is the chain's).
  ChainCounters counters_ ZV_GUARDED_BY(mu_);
  LedgerState ledger_ ZV_GUARDED_BY(mu_);
  TokenManager token_mgr_ ZV_GUARDED_BY(mu_);
  std::optional<ValidatorState> on_chain_validator_state_ ZV_GUARDED_BY(mu_);
  ChainCallbacks callbacks_ ZV_GUARDED_BY(mu_);
  bool archive_mode_ ZV_GUARDED_BY(mu_) = false;
  uint64_t post_rebuild_divergence_count_ ZV_GUARDED_BY(mu_) = 0;
};

}  // namespace zovuduv::core
