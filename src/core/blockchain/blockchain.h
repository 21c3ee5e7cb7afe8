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

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/block/block.h"
#include "core/blockchain/chain_queries.h"
#include "core/blockdb/blockdb.h"
#include "core/ledger/chain_view.h"
#include "core/ledger/ledger_journal.h"
#include "core/ledger/ledger_state.h"
#include "core/ledger/verify_pool.h"
#include "core/snapshot/snapshot.h"
#include "core/snapshot/snapshot_store.h"
#include "core/state_hash/kept_state_text.h"
#include "core/token/token.h"
#include "core/txpool/txpool.h"
#include "core/validator_state/transition.h"
#include "core/validator_state/validator_state.h"
#include "pagestore/tx.h"
#include "ruriro/tasks.h"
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
// The most headers one read hands out: a request cannot make a node read its whole chain.
inline constexpr size_t kMaxHeadersPerRead = 2000;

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
  // The threads the chain checks signatures on (a block's, and a batch's ahead of its apply);
  // null: VerifyPool::Shared().
  std::shared_ptr<VerifyPool> verify_pool;
};

// A short census of the block's transaction types for log lines: "type:count" in order of
// first appearance ("(leer)" for an empty type), the first `n` types (all when n <= 0), then
// "+k" for the k types left out; joined by ",". Empty for no block or no transactions.
std::string SummarizeBlockTxTypes(const Block* block, int n);

class Blockchain;

// The download of a whole block database from the seed nodes into `dir` (`dir`/blocks.db);
// true when it succeeded. Process-wide, false by default (no seeds); the program installs the
// real download (core::FastSync) and tests a fake. Set returns the previous function.
// Thread-safe.
using FastSyncFn = std::function<bool(const std::string& dir)>;
FastSyncFn SetFastSyncFromSeeds(FastSyncFn fn);
bool FastSyncFromSeeds(const std::string& dir);

// The chain migrations that InitBlockchain runs after a load. The migrations module sits above
// the chain, so the node installs them here (none: nothing runs). Thread-safe.
using ChainMigrationHook = std::function<util::Result<>(Blockchain& chain)>;
ChainMigrationHook SetChainMigrationHook(ChainMigrationHook hook);

// Whether a store downloaded from another node holds this network's chain: block 0 is the
// genesis block and every stored block hashes, follows the one before without a hole and links
// to it.
bool FastSyncedStoreIsSound(const BlockDB& db);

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
  // The writable forms count as a change of the state: the next AddBlock recomputes the tip's
  // state hash. A reference they return is written only while that write lock is held.
  LedgerState& LedgerLocked() ZV_REQUIRES(mu_) {
    InvalidateTipStateMemoLocked();
    return ledger_;
  }
  const LedgerState& LedgerLocked() const ZV_REQUIRES_SHARED(mu_) { return ledger_; }
  TokenManager& TokensLocked() ZV_REQUIRES(mu_) {
    InvalidateTipStateMemoLocked();
    return token_mgr_;
  }
  ChainCounters& CountersLocked() ZV_REQUIRES(mu_) { return counters_; }
  const ChainCounters& CountersLocked() const ZV_REQUIRES_SHARED(mu_) { return counters_; }
  std::optional<ValidatorState>& ValidatorStateLocked() ZV_REQUIRES(mu_) {
    InvalidateTipStateMemoLocked();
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
  // recomputed first. `live_state_hash`: the state hash just computed of the current state,
  // when the caller has it (the snapshot is then written without a copy of the state).
  void MaybeCreateSnapshotLocked(std::string_view live_state_hash = {}) ZV_REQUIRES(mu_);
  // Replaces the ledger state by the snapshot's (see core::ApplySnapshot); a failed apply
  // changes nothing.
  util::Result<> ApplySnapshotLocked(const StateSnapshot& snapshot) ZV_REQUIRES(mu_);
  std::string ComputeStateHashLocked() const ZV_REQUIRES_SHARED(mu_);
  std::string ComputeStateHash() const ZV_EXCLUDES(mu_);
  // Reads `state_snapshot.json` (see SnapshotStore::Load).
  util::Result<StateSnapshot> LoadSnapshot() const ZV_EXCLUDES(mu_);
  // The on-disk snapshot's height when it aligns with this chain, else 0 (see
  // SnapshotStore::TrustedHeightOrZero).
  uint64_t TrustedSnapshotHeightOrZero() const ZV_EXCLUDES(mu_);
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
  // The clock the chain was made with (never null).
  util::Clock* clock() const { return clock_; }
  const std::string& GetBlockDBDir() const { return block_db_dir_; }
  // Where snapshots live: the database folder when set, else the data folder. Snapshot files
  // are written in the background (see SnapshotStore); this waits for the writes queued for
  // that folder first, so that a caller which goes on to read, move or delete its files finds
  // them whole and no later write of an earlier snapshot brings one back.
  const std::string& SnapshotDir() const {
    WaitForSnapshotWrites();
    return SnapshotFolder();
  }
  // Returns once the snapshot writes queued for SnapshotDir() so far are done.
  void WaitForSnapshotWrites() const ZV_NO_THREAD_SAFETY_ANALYSIS { snapshots_.Wait(); }
  // Mismatches counted against the rebuilt state.
  uint64_t StateDivergenceCount() const ZV_EXCLUDES(mu_);
  // The window size of this chain (ZOVUDUV_BLOCK_RAM_WINDOW at construction).
  size_t BlockRAMWindow() const { return block_ram_window_; }

  // --- Block, header, balance, miner and validator queries ---
  // Each takes the read lock unless it says otherwise and returns copies. Absent heights,
  // hashes, addresses and names give none, 0, false, "" or an empty list. Walks over the
  // whole store hold the lock only to read the height and what they need of the window; the
  // stored blocks are then read in one page-store read transaction opened under the lock, so a
  // walk sees the chain as of its start and never holds up a writer.

  // None at or above the chain height, or when the block cannot be read.
  std::optional<Block> GetBlockByIndex(uint64_t height) const ZV_EXCLUDES(mu_);
  std::optional<Block> GetBlockByHeight(uint64_t height) const ZV_EXCLUDES(mu_);
  // The window first, then the store (the block-hash map where it covers the store, else a
  // walk in height order); the first block with exactly that hash.
  std::optional<Block> GetBlockByHash(std::string_view hash) const ZV_EXCLUDES(mu_);
  // Every stored block in height order (a pruned store: only those stored); a block that
  // cannot be decoded ends the list.
  std::vector<Block> GetAllBlocks() const ZV_EXCLUDES(mu_);
  // The newest n blocks, oldest first; unreadable heights left out.
  std::vector<Block> GetRecentBlocks(int64_t n) const ZV_EXCLUDES(mu_);
  // Every block from `from` to the tip, ascending; at most `limit` of them.
  std::vector<Block> GetBlocksFromHeight(uint64_t from) const ZV_EXCLUDES(mu_);
  std::vector<Block> GetBlocksFromHeightLimit(uint64_t from, int64_t limit) const ZV_EXCLUDES(mu_);
  // The blocks GetBlocksFromHeightLimit returns, handed to `fn` as their JSON (EncodeBlock's
  // bytes; straight from the store, without decoding, where there is one) until `fn` returns
  // false. `json` is valid only during the call; `fn` must not call the chain. Returns how many
  // blocks `fn` took.
  size_t ForEachEncodedBlockFrom(uint64_t from, int64_t limit,
                                 const std::function<bool(std::string_view)>& fn) const
      ZV_EXCLUDES(mu_);
  // Page `page` (from 1) of `size` blocks, newest first; `height` is always the chain height.
  BlockPage GetBlocksPaginated(int64_t page, int64_t size) const ZV_EXCLUDES(mu_);
  // Headers of the blocks from..to (to = 0: up to the tip), ascending, at most `max` of them
  // (the first ones). Reads only those blocks, by index, under one read lock.
  std::vector<BlockHeader> GetHeaders(uint64_t from, uint64_t to,
                                      size_t max = kMaxHeadersPerRead) const ZV_EXCLUDES(mu_);
  // Errors: "block #%d nicht gefunden" at or above the height; those of
  // GetMerkleProofForBlock ("block ist nil", "merkle root mismatch: ...", "TX %s nicht in
  // Block #%d gefunden").
  util::Result<MerkleProofResult> GetMerkleProof(uint64_t height, std::string_view tx_hash) const
      ZV_EXCLUDES(mu_);
  // Mean positive gap in seconds between consecutive timestamps of the newest n blocks; the
  // gap from the genesis block never counts; 0 when none.
  double GetAvgBlockTime(int64_t n) const ZV_EXCLUDES(mu_);
  bool IsTxProcessed(std::string_view hash) const ZV_EXCLUDES(mu_);
  // Whether every block from 1 on is readable, hashes to its `hash` and links to the one
  // before; a store without its lowest heights is not valid.
  bool IsValid() const ZV_EXCLUDES(mu_);
  // The store walk in height order without the chain's lock (as of its read transaction);
  // without a store the window under the read lock. Errors: the visitor's first error;
  // "block deserialisieren fehlgeschlagen: %w".
  util::Result<> ForEachStoredBlock(const std::function<util::Result<>(const Block&)>& fn) const
      ZV_EXCLUDES(mu_);
  // Replaces the attestation list of the block at `height` when its hash matches and the new
  // list is longer, then stores it with its index entries (write lock). False for an empty
  // list, a wrong height or hash, a list not longer, or a failed store (then printed; the
  // in-memory change stays).
  bool UpdateBlockAttestations(uint64_t height, std::string_view hash,
                               const std::vector<std::string>& attestations) ZV_EXCLUDES(mu_);

  // Balances in zivi. Free and own balance are the balance itself (bonds made are already
  // deducted, bonds received are not in it); effective adds the active bonds lent to it.
  uint64_t GetBalance(std::string_view address) const ZV_EXCLUDES(mu_);
  uint64_t GetFreeBalance(std::string_view address) const ZV_EXCLUDES(mu_);
  uint64_t GetOwnBalance(std::string_view address) const ZV_EXCLUDES(mu_);
  uint64_t GetBondedForBalance(std::string_view address) const ZV_EXCLUDES(mu_);
  uint64_t GetEffectiveBalance(std::string_view address) const ZV_EXCLUDES(mu_);
  double GetBalanceZide(std::string_view address) const ZV_EXCLUDES(mu_);
  AddressAmounts GetAllBalances() const ZV_EXCLUDES(mu_);
  uint64_t GetTotalBurned() const ZV_EXCLUDES(mu_);
  double GetTotalBurnedZide() const ZV_EXCLUDES(mu_);
  // Credits each amount to its bonder and takes the fee from the candidate when its balance
  // covers it (the fee is not burned). Write lock.
  void ApplyAutoUnbond(const std::vector<AutoUnbondResult>& results) ZV_EXCLUDES(mu_);

  // Distinct miners ("genesis" and empty names left out) of a height range, in order of first
  // appearance, each with its first block's address and timestamp. Recent: the newest n
  // blocks (all for n <= 0 or n >= height); confirmed: the n blocks ending k below the tip.
  std::vector<MinerInfo> GetRecentChainMiners(int64_t n) const ZV_EXCLUDES(mu_);
  std::vector<MinerInfo> GetConfirmedChainMiners(int64_t n, int64_t k) const ZV_EXCLUDES(mu_);
  std::vector<MinerInfo> GetChainMiners() const ZV_EXCLUDES(mu_);
  // Distinct non-empty miner names over the store, "genesis" included.
  int64_t CountUniqueMiners() const ZV_EXCLUDES(mu_);
  std::string GetLastMinerVersion(std::string_view miner) const ZV_EXCLUDES(mu_);
  double GetLastMinerHashRate(std::string_view miner) const ZV_EXCLUDES(mu_);
  std::map<std::string, MinerStats, std::less<>> GetIncrementalMinerStats() const ZV_EXCLUDES(mu_);
  // The miner's blocks at heights >= h, counted from its newest.
  uint64_t GetMinerBlocksMinedSinceIncremental(std::string_view miner, uint64_t h) const
      ZV_EXCLUDES(mu_);
  uint64_t GetLastMinedBlockHeight(std::string_view miner) const ZV_EXCLUDES(mu_);
  uint64_t GetFirstMinedBlockHeight(std::string_view miner) const ZV_EXCLUDES(mu_);
  // The wallet address behind a node name (see core::ResolveMinerAddressForNodeName: ties go
  // to the lowest address). The Locked form is for callers holding the lock, as block
  // validation does.
  std::string ResolveMinerAddressForNodeName(std::string_view node_name) const ZV_EXCLUDES(mu_);
  std::string ResolveMinerAddressForNodeNameLocked(std::string_view node_name) const
      ZV_REQUIRES_SHARED(mu_);

  // Registry entries with a node name and address, active or not, by address; `first_seen`
  // is the registration height.
  std::vector<MinerInfo> GetRegisteredValidators() const ZV_EXCLUDES(mu_);
  // Liveness records whose last block lies within w blocks below the height, by address.
  std::vector<MinerInfo> GetAliveValidators(uint64_t w) const ZV_EXCLUDES(mu_);
  std::optional<uint64_t> GetValidatorAliveBlock(std::string_view address) const ZV_EXCLUDES(mu_);
  // The highest last block among records of that node name; none when it is 0.
  std::optional<uint64_t> GetValidatorAliveBlockByNodeName(std::string_view node_name) const
      ZV_EXCLUDES(mu_);
  // The version of the lowest-addressed record of that name that reported one.
  std::string GetValidatorAliveVersion(std::string_view node_name) const ZV_EXCLUDES(mu_);
  // Whether the pause of the node name covers h: start != 0, start < h <= end (pauses are
  // recorded under the payload's node name).
  bool IsExcludedFromPrimaryAtHeight(std::string_view node_name, uint64_t h) const ZV_EXCLUDES(mu_);
  // The lower non-zero of the name's first mined height and the registration height of the
  // address's active registry entry of that name; 0 when neither.
  uint64_t GetEarliestOnChainBlockForNode(std::string_view node_name,
                                          std::string_view address) const ZV_EXCLUDES(mu_);
  // Blocks above h whose previous-block attestations (or, when empty, own attestations) name
  // the validator. Takes the lock per block.
  uint64_t CountValidatorAttestationsSince(std::string_view name, uint64_t h) const
      ZV_EXCLUDES(mu_);

  // --- Statistics, explorer and histories ---
  // Adds an applied block to the running counters and the miner records.
  void UpdateIncrementalStatsLocked(const Block& block) ZV_REQUIRES(mu_);
  // The statistics table; computed at most once per 30 seconds at one height (shared, must
  // not be changed). An empty chain gives {"height":0}.
  std::shared_ptr<const ChainStats> GetBlockchainStats() const ZV_EXCLUDES(mu_);
  // Forgets the cached statistics (after the state was swapped).
  void ClearStatsCacheLocked() ZV_REQUIRES(mu_);
  ChainInfo GetChainInfo() const ZV_EXCLUDES(mu_);
  BlockchainMemoryStats GetMemoryStats() const ZV_EXCLUDES(mu_);
  // Fee burns per block, newest first, and a slash entry for blocks with equivocation proofs.
  // Page < 1 becomes 1, a size outside 1..500 becomes 50.
  BurnHistoryResult GetBurnHistory(int64_t page, int64_t size) const ZV_EXCLUDES(mu_);
  // Every transaction touching the address, newest block first (the fee is added to outgoing
  // amounts except for equivocation proofs).
  std::vector<TxHistoryEntry> GetTransactionHistory(std::string_view address) const
      ZV_EXCLUDES(mu_);
  // One page of that history (the fee added to every outgoing amount). A negative offset is
  // 0; limit <= 0 is 50, above 500 is 500.
  TxHistoryPage GetTransactionHistoryPaged(std::string_view address, int64_t offset,
                                           int64_t limit) const ZV_EXCLUDES(mu_);
  // The first transaction with that hash in height order, with its block.
  std::optional<TxDetail> GetTransactionByHash(std::string_view hash) const ZV_EXCLUDES(mu_);
  // None for an address without a balance entry (a zero balance counts).
  std::optional<AddressInfo> GetAddressInfo(std::string_view address) const ZV_EXCLUDES(mu_);
  // A height (at most 10 digits, below the chain height), a block hash, a transaction hash or
  // an address with a balance entry, tried in that order; the query is compared as given.
  std::optional<SearchResult> ExplorerSearch(std::string_view query) const ZV_EXCLUDES(mu_);
  // Level of each listed validator by its share of the blocks start..end-1; none for no names
  // or end <= start.
  std::optional<CreditLevels> ComputeEpochCreditLevels(const std::vector<std::string>& names,
                                                       uint64_t start, uint64_t end) const
      ZV_EXCLUDES(mu_);

  // --- Acceptance, truncation and rebuilds ---
  // Every road that applies a block (AddBlock, AddBlockBatch, the rebuilds and snapshot
  // replays) runs the same replay step: current block index, each transaction through
  // ProcessTransaction, the running statistics and credit counters, the pool's share of a
  // non-empty block, the payout and sweep bookkeeping. Only AddBlock also advances the
  // validator state.

  // Starts an empty chain from a genesis block: the window holds only it, the height is 1,
  // the state holds its transactions' effects; with a database the block and the meta
  // (height 1, difficulty 0) are stored (failures ignored). A genesis block listing validators
  // seeds the validator state with one record of weight 50 each. Errors: "genesis block is
  // nil", "genesis block must have index 0, got %d".
  util::Result<> InitBlockchainV2(std::optional<Block> genesis) ZV_EXCLUDES(mu_);

  // Extends the chain by one block on top of the tip. A refused block leaves the ledger, the
  // validator state, the pool's known hashes, the window, the store and the height as they
  // were. A block without a state hash gets the computed one; its validator_state_hash is never
  // written. Errors: "ungültiger Block: %w" (header, transaction or validator-state check),
  // "state-snapshot vor Block #%d fehlgeschlagen: %w", "StateHash-Mismatch bei Block #%d:
  // erwartet=%s berechnet=%s" (then OnStateDivergence ran, under the write lock), "StateHash-
  // Mismatch bei Block #%d und State-Rollback fehlgeschlagen: …", "chain persistieren
  // fehlgeschlagen, Block #%d verworfen: %w".
  util::Result<> AddBlock(Block block) ZV_EXCLUDES(mu_);

  // The signature checks of a run of blocks that a caller accepts one by one, in list order,
  // through AddBlockAhead: started on the chain's signature threads when it is made, so the
  // blocks ahead are checked while the earlier ones are accepted. Blocks below the chain's
  // height at that moment are left out. `blocks` must stay unchanged and outlive it; the chain
  // must outlive it too. Used by one caller at a time.
  class BlocksAhead {
   public:
    ~BlocksAhead();  // stops the checks still running
    BlocksAhead(const BlocksAhead&) = delete;
    BlocksAhead& operator=(const BlocksAhead&) = delete;

   private:
    friend class Blockchain;
    struct State;
    explicit BlocksAhead(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };
  std::unique_ptr<BlocksAhead> CheckSignaturesAhead(const std::vector<Block>& blocks) const
      ZV_EXCLUDES(mu_);
  // AddBlock of block `i` of `ahead`, with exactly its results and texts, its signatures taken
  // from the checks ahead (waited for before the write lock is taken).
  util::Result<> AddBlockAhead(BlocksAhead& ahead, size_t i) ZV_EXCLUDES(mu_);
  // The header checks against the tip, then the transaction rules. Texts: "kein letzter Block
  // vorhanden (Chain leer oder korrupt)", "ungültiger Index: erwartet %d, bekommen %d",
  // "ungültiger PrevHash", "ungültiger Block-Hash", CheckBlockContent's texts, "block Timestamp in
  // der Zukunft: %ds voraus (max %ds erlaubt)", "block zu frueh: %ds seit letztem Block (min %ds)",
  // the rules' texts. `signatures`: as for ValidateTransactions.
  util::Result<> ValidateBlockLocked(const Block& block,
                                     std::span<const util::Result<>> signatures = {}) const
      ZV_REQUIRES_SHARED(mu_);
  // The check of a trusted run: index, previous hash and block hash, then the transaction rules
  // and signatures (only the two clock checks are left out). Texts: "kein letzter Block
  // vorhanden", "ungültiger Index: erwartet %d, bekommen %d", "ungültiger PrevHash bei Block
  // #%d", "ungültiger Block-Hash bei Block #%d", CheckBlockContent's texts, the rules' texts.
  util::Result<> ValidateBlockStructureLocked(const Block& block,
                                              std::span<const util::Result<>> signatures = {}) const
      ZV_REQUIRES_SHARED(mu_);

  struct BatchResult {
    int applied = 0;                   // blocks applied (and stored) by this call
    std::optional<util::Error> error;  // none when the whole run was applied
  };
  // Applies a run of blocks in ascending order under one hold of the write lock; blocks below
  // the height are skipped. Every block is checked (structure_only: ValidateBlockStructure, else
  // ValidateBlock) and its state hash compared; the first refused block ends the run with
  // "Batch-Block #%d abgelehnt: %w", a mismatch with "StateHash-Mismatch bei Batch-Block #%d:
  // erwartet=%s berechnet=%s" (the state is as after the block before). The blocks applied
  // before any stop are written with the meta in either case, so store, meta, window and state
  // agree. Store errors: "batch DB-write fehlgeschlagen: %w", "batch meta-write fehlgeschlagen:
  // %w" (the applied blocks are then taken back out of window and height). The signatures of
  // the blocks ahead are checked on the chain's VerifyPool while this thread applies the ones
  // before them; apply and state hash stay on this thread, in order, and no block is applied
  // before its own signatures were checked.
  BatchResult AddBlockBatch(std::vector<Block> blocks, bool structure_only) ZV_EXCLUDES(mu_);

  // Keeps blocks 0..h and rebuilds the state; false when h is 0 or not below the height.
  bool TruncateToHeight(uint64_t h) ZV_EXCLUDES(mu_);
  // Keeps the genesis block alone and rebuilds the state; false when nothing lies above it.
  bool TruncateToGenesis() ZV_EXCLUDES(mu_);
  // Rebuilds the whole state: from the best fitting snapshot plus a replay, else from genesis
  // (after the pruned-store check); afterwards the chain counts as verified from genesis.
  void RebuildStateLocked() ZV_REQUIRES(mu_);
  // Restricts the processed set to the transactions of the newest `n` blocks and hands it to
  // the pool. Nothing while the chain holds at most `n` blocks. `stored_tail`: see
  // RebuildProcessedWindowLocked.
  void PruneProcessedTxHashesLocked(uint64_t n, std::span<const Block> stored_tail = {})
      ZV_REQUIRES(mu_);
  void RemoveBlockTxHashes(const Block& block) ZV_EXCLUDES(mu_);
  void RebuildProcessedTxHashes() ZV_EXCLUDES(mu_);

  // The state from the best aligned snapshot plus a replay of the stored blocks above it; false
  // (the caller rebuilds from genesis) when there is none, it does not apply, the replay
  // tolerated a divergence or the tip's state hash does not match. Quarantines what failed.
  bool RebuildStateFromSnapshotLocked() ZV_REQUIRES(mu_);
  // After a tip-first download: the snapshot anchored to a stored block plus a replay up to the
  // store's tip; the height becomes that tip + 1 and the window ends there.
  bool RebuildFromTipFirstSync() ZV_EXCLUDES(mu_);

  // Moves a snapshot file aside as "<path>.quarantined-<unix seconds>" and tells the operator
  // ("State-Snapshot isoliert", metric "snapshot_quarantine"); nothing for a missing file.
  void QuarantineSnapshotPath(const std::string& path, std::string_view reason);
  void QuarantineMisalignedSnapshotBeforeDestructiveRepair() ZV_EXCLUDES(mu_);
  void QuarantineSnapshotForForkRepair(std::string_view reason);
  void QuarantineUnreadableSnapshotFileIfAny();
  // Starts the refresh task: 2 s later (on the chain's clock) it runs EnsureCurrentOnDisk-
  // SnapshotLocked under the write lock, unless the chain is gone or a later schedule
  // superseded it. Nothing without a chain folder.
  void SchedulePostLoadSnapshotRefresh() ZV_EXCLUDES(mu_);
  // Rewrites state_snapshot.json when it is missing, does not fit, or lies 20 or more blocks
  // behind the tip; nothing while the height is at most 1.
  void EnsureCurrentOnDiskSnapshotLocked() ZV_REQUIRES(mu_);
  // The task group the refresh runs on (default: the process group); tests pass their own.
  void SetBackgroundTasks(ruriro::TaskGroup* tasks) ZV_EXCLUDES(mu_);

  // --- Start-up load, shared-database sync and healing ---
  // Lines of the load go to standard output ("[Blockchain] ..."); those of the sync, heal and
  // shadow rebuild go through the logger (category "CHAIN", component "Blockchain").

  // A chain with its own database in `data_dir` (see WithOwnDB), loaded by InitBlockchain.
  static std::unique_ptr<Blockchain> NewBlockchain(std::string data_dir,
                                                   BlockchainOptions options = {});
  // Loads the chain (Load); when that fails for any reason it starts a one-block genesis chain
  // ("[Blockchain] Genesis-Block erstellt"; the block and meta height 1 are stored only in an
  // empty store, so a failed load never overwrites stored blocks). Then runs the migration hook
  // (its error only printed) and loads the pool file. Never fails. For a chain not yet in use,
  // or whose users the caller keeps out meanwhile.
  void InitBlockchain() ZV_EXCLUDES(mu_);
  // The first source that applies: the store (its meta height not 0), legacy chain files
  // (`chain_meta.json` version 2+ with `blocks/%06d.json`, else `blockchain.json`), for an own
  // database a fast sync from the seeds. Holds the write lock throughout. Errors: "kein
  // Datenverzeichnis konfiguriert", "deserialisierung fehlgeschlagen: %w", "db-migration
  // fehlgeschlagen: %w" (also for `blockchain.json`: its files stay), "BlockDB nach Fast
  // Sync oeffnen fehlgeschlagen: %w", "Fast Sync: BlockDB nach Download leer", "Fast Sync:
  // BlockDB ungueltig (Genesis/Verkettung)" (the downloaded file was moved aside as
  // "blocks.db.rejected-<unix seconds>" and an empty store opened: a fast-synced store is used
  // only when its block 0 is this network's genesis block and every stored block links and
  // hashes), "keine Chain-Daten gefunden", "keine Chain-Daten gefunden (shared DB, warte auf P2P
  // Quick Sync)", and those of LoadFromDBLocked and MigrateFromJSONFilesLocked.
  util::Result<> Load() ZV_EXCLUDES(mu_);
  // Loads from the store: height from the stored top, the consistency check (a tip-first
  // history below the top run stays; other blocks below the top run are deleted), the state
  // rebuild (RebuildStateFromDBLocked), the window. The refresh task takes the chain lock, so
  // the caller starts SchedulePostLoadSnapshotRefresh once it released the lock (Load does).
  // Error: "ram-window laden fehlgeschlagen: %w" (the window stays as it was).
  util::Result<> LoadFromDBLocked(uint64_t meta_height, uint32_t difficulty) ZV_REQUIRES(mu_);
  // Migrates `blocks/%06d.json` for 0..meta_height-1 (stopping at the first unreadable or
  // corrupt file) and, only when all of those were read, the files above the meta height that
  // follow (crash recovery), so the migrated chain is always contiguous from 0. Errors: "keine
  // Bloecke zum Migrieren gefunden", "db-migration fehlgeschlagen: %w" (nothing changed).
  util::Result<> MigrateFromJSONFilesLocked(uint64_t meta_height) ZV_REQUIRES(mu_);
  // `data_dir`/blocks/%06d.json.
  std::string BlockFilePath(uint64_t index) const;

  // True when the store's meta height is above the chain height: a shadow rebuild ran.
  bool SyncFromSharedDB() ZV_EXCLUDES(mu_);
  // Repairs the meta to the stored top; true when height, window tip and stored top disagreed
  // and a repair (tip-first snapshot repair, else the shadow rebuild) ran.
  bool HealInMemoryFromBlockDB() ZV_EXCLUDES(mu_);
  // Replays every stored block into fresh state in one store read transaction without the
  // chain lock, swaps it in under the write lock and replays the blocks stored meanwhile.
  // Single-flight: a call while one runs waits for that run and returns with it. A block that
  // does not decode, or a pruned store whose replay gives no balances, leaves the chain as it
  // was. Outcomes are logged only.
  void RebuildStateFromBlockDB() ZV_EXCLUDES(mu_);
  // The load's rebuild: from a fitting snapshot, else the pruned-store check, a reset that
  // keeps the credit and validator scores and the divergence count, and a replay from genesis
  // with the validator state.
  void RebuildStateFromDBLocked() ZV_REQUIRES(mu_);

  // Test seams of the shadow rebuild, called without this chain's lock: after each replayed
  // block (inside the replay's store read transaction, so a writer of the store may run but a
  // reader of this chain must not wait for the rebuild), and when a call joins a run in
  // progress.
  struct ShadowRebuildHooks {
    std::function<void(uint64_t index)> after_block;
    std::function<void()> on_join;
  };
  void SetShadowRebuildHooks(ShadowRebuildHooks hooks);

  // --- Fork choice, bootstrap and resets ---
  // Each of these holds the write lock for its whole run (the download of ResetAndFastSync
  // excepted). Whatever they take from another node is checked before anything is replaced:
  // a new state is built by the replay step on a chain aside, with the transaction rules and
  // the state-hash check of every block that is not already this chain's own, and swapped in
  // only when all of it passed; a refusal leaves chain, store and state as they were. Their
  // lines go to standard output ("[Blockchain] ...", "[FastSync-Reset] ...").

  // Swaps the chain for a better candidate (element i the block of height i, element 0 this
  // network's genesis block). Fork choice: a shorter candidate loses silently; above 200 blocks
  // the newest common block must lie at most 200 below the height ("ReplaceChain abgelehnt:
  // Fork-Punkt #%d ist zu tief ..."); at equal length the lower tip hash wins (`forced` takes
  // the candidate at equal length whatever its tip; equal tips: nothing to do). Then the quick
  // re-verification (links, block hashes, signatures, repeated hashes, balances credited inside
  // the candidate, the coinbase cap of 11 block rewards) and the replay aside of the blocks
  // above the fork point. The blocks above the fork point are written with the meta in one
  // store write (the stored copies below stay; stored blocks above the candidate stay when
  // they continue it, else they go); a failed write refuses the candidate. True when the
  // chain was replaced ("[Blockchain] Chain ersetzt: jetzt %d Blöcke").
  bool ReplaceChain(const std::vector<Block>& candidate, bool forced = false) ZV_EXCLUDES(mu_);
  bool ReplaceChainForced(const std::vector<Block>& candidate) ZV_EXCLUDES(mu_);
  // The newest height below min(candidate length, height), at most 200 down, whose block has
  // the candidate's hash there; 0 when there is none.
  uint64_t FindForkPointLocked(const std::vector<Block>& candidate) const ZV_REQUIRES_SHARED(mu_);

  // Loads a run of consecutive blocks into an empty chain (height 0 or 1) or, as a quick-sync
  // jump, into one more than 2000 blocks behind the run (in archive mode only with `force`).
  // A run from block 0 starts with this network's genesis block, one from block 1 links to it;
  // such a run is replayed aside with the transaction rules and per-block state-hash checks
  // before anything is stored. A run from higher up needs a snapshot file that matches one of
  // its blocks; it is checked before a jump deletes the stored chain. Errors: "keine Bloecke
  // zum Bootstrap", "bootstrap: Genesis-Block passt nicht", "bootstrap ab Block #%d ohne
  // gueltigen Snapshot abgebrochen: %w", "Quick-Sync-Jump abgebrochen: DB hat bereits %d
  // Bloecke (Bootstrap nur bis #%d)", "bootstrap nur fuer leere Chains oder Quick-Sync-Jump
  // (aktuell: %d, erster Block: #%d)", "Quick-Sync-Jump blockiert: ArchiveMode aktiv
  // (Seed-Node). Inkrementeller Sync erforderlich", "bootstrap: Index-Bruch bei Block #%d",
  // "bootstrap: PrevHash-Bruch bei Block #%d", "bootstrap: Hash-Fehler bei Block #%d",
  // "bootstrap: Block #%d abgelehnt: %w", "bootstrap: StateHash-Mismatch bei Block #%d:
  // erwartet=%s berechnet=%s", "bootstrap: DB-Write fehlgeschlagen: %w", "bootstrap ab Block
  // #%d ohne verifizierbaren Snapshot abgebrochen".
  util::Result<> BootstrapFromBlocks(const std::vector<Block>& run, bool force = false)
      ZV_EXCLUDES(mu_);
  // The proof BootstrapFromBlocks gives a run from block 0 or 1, on its own: genesis, links,
  // each block's content and the replay aside with its state-hash checks. Changes nothing, so
  // a caller can prove a run before it empties the chain for it. Errors: the bootstrap's texts
  // for these checks.
  util::Result<> ProveRunFromGenesis(const std::vector<Block>& run) const ZV_EXCLUDES(mu_);

  // Empties the chain and its stored blocks (the index buckets keep their entries; in a shared
  // store every local chain loses its blocks) and the whole in-memory state: ledger, tokens,
  // counters (the difficulty stays), validator state, the pool's transactions and known
  // hashes. In archive mode only with `force`.
  void ClearChainForReset(bool force = false) ZV_EXCLUDES(mu_);
  // The same without the archive-mode guard; false (nothing changed) without a store.
  bool ForceFullReset() ZV_EXCLUDES(mu_);
  // Attaches a reopened shared store (the chain does not close it) and empties the in-memory
  // state; the caller loads the chain again. A store of the chain's own that it held before is
  // closed once its last holder lets it go. Accepted only where the chain's snapshots belong
  // beside it (CheckRebindFolder); a refusal changes nothing.
  util::Result<> RebindSharedBlockDB(std::shared_ptr<BlockDB> db, const std::string& dir)
      ZV_EXCLUDES(mu_);
  // Whether a shared store in `dir` may take this chain: `dir` is the chain's store folder, or
  // the chain keeps its snapshots in its own node folder and `dir` is the data folder holding
  // that folder (a node that began with a store of its own, before its first restart).
  // Error: "RebindSharedBlockDB abgelehnt: Verzeichnis %s ist nicht das der Chain (%s)".
  util::Result<> CheckRebindFolder(const std::string& dir) const;
  // On an empty chain: the genesis block as the window, height 1, stored with meta height 1;
  // returns 1. Otherwise returns the height unchanged. The state stays as it is.
  uint64_t BootstrapGenesis() ZV_EXCLUDES(mu_);
  // For a chain with its own store: downloads the seeds' store into a fresh folder beside it
  // without holding the lock, checks it (this network's genesis block, every stored block
  // hashed and linked from 0, a meta height), and only then swaps it in for the old store and
  // loads the chain from it. A failed or refused download changes nothing and deletes nothing.
  // False for a shared store, a failed or refused download or a failed load.
  bool ResetAndFastSync() ZV_EXCLUDES(mu_);
  // The live state as snapshot JSON (read lock). Errors: CreateSnapshot's ("keine Blöcke
  // vorhanden", ...), the serialisation's.
  util::Result<std::string> CreateFreshSnapshot() const ZV_EXCLUDES(mu_);
  // The live snapshot, refused when it does not match the tip's state hash; logs the match
  // with the block at its height (read lock). Errors: CreateSnapshot's.
  util::Result<StateSnapshot> CreateVerifiedSnapshot() const ZV_EXCLUDES(mu_);

  // --- Around the tip (read lock) ---
  std::optional<Block> GetLastBlock() const ZV_EXCLUDES(mu_);
  uint64_t GetNextNonce(std::string_view address) const ZV_EXCLUDES(mu_);
  bool IsEquivocationSlashed(std::string_view offender, uint64_t block_index,
                             std::string_view prev_hash, std::span<const uint64_t> attempt) const
      ZV_EXCLUDES(mu_);
  bool IsEquivocationSlashOnCooldown(std::string_view address, uint64_t height) const
      ZV_EXCLUDES(mu_);
  uint64_t GetStateDivergenceCount() const ZV_EXCLUDES(mu_);
  // The count since the last full rebuild while the state is verified from genesis, else all.
  uint64_t GetPostRebuildDivergenceCount() const ZV_EXCLUDES(mu_);
  bool IsStateVerifiedFromGenesis() const ZV_EXCLUDES(mu_);
  struct TipStateCheck {
    bool ok = true;
    uint64_t tip_index = 0;
    std::string stored_hash;
    std::string computed_hash;
  };
  TipStateCheck ValidateTipStateHash() const ZV_EXCLUDES(mu_);
  // The snapshot height when the current file lies inside the chain, else max(1, height - 1000).
  uint64_t GetSafeResyncHeight() const ZV_EXCLUDES(mu_);

  // --- On-chain validator state ---
  // The hash the candidate block would produce on top of the current state; changes nothing.
  std::string ComputeNextValidatorStateHash(const Block& block) const ZV_EXCLUDES(mu_);
  // A copy of the current state; none before the chain has one.
  std::optional<ValidatorState> GetValidatorState() const ZV_EXCLUDES(mu_);
  const std::optional<ValidatorState>& GetValidatorStateUnsafe() const ZV_REQUIRES_SHARED(mu_) {
    return on_chain_validator_state_;
  }

  // --- Read-only token state ---
  // The token manager for readers: unlike the writable form it leaves the tip's state-hash memo
  // alone. The manager locks its own maps; the caller's read lock keeps a rebuild, fork switch
  // or undo (which replace the manager under the write lock) out while the reference is used.
  const TokenManager& TokensLocked() const ZV_REQUIRES_SHARED(mu_) { return token_mgr_; }

 private:
  // AddBlock with the block's Verify() results when `signatures` has one per transaction.
  util::Result<> AddBlockChecked(Block block, std::span<const util::Result<>> signatures)
      ZV_EXCLUDES(mu_);
  // TruncateToHeight without its refusal of 0.
  bool TruncateKeeping(uint64_t h) ZV_EXCLUDES(mu_);
  Blockchain(std::string data_dir, std::shared_ptr<BlockDB> db, std::string block_db_dir,
             bool archive_mode, bool owns_db, BlockchainOptions options);

  // SnapshotDir() without the wait.
  const std::string& SnapshotFolder() const {
    return block_db_dir_.empty() ? data_dir_ : block_db_dir_;
  }

  SnapshotSource SnapshotSourceLocked() const ZV_REQUIRES_SHARED(mu_);
  void CleanupLegacyFilesLocked() ZV_REQUIRES(mu_);
  // Runs inside MaybeCreateSnapshotLocked, whose caller holds the write lock.
  void RefreshCreditScoresFromSnapshotHook() ZV_NO_THREAD_SAFETY_ANALYSIS;
  std::optional<SnapshotBlockRef> LookupFromSnapshotHook(uint64_t height) const
      ZV_NO_THREAD_SAFETY_ANALYSIS;

  const std::string data_dir_;
  const std::string block_db_dir_;
  // Cleared when the chain is rebound to a shared store.
  std::atomic<bool> owns_block_db_;
  const size_t block_ram_window_;
  util::Clock* const clock_;
  const std::unique_ptr<TxPool> tx_pool_;
  // The threads block validation and the batch check signatures on, kept alive while this
  // chain may check blocks; the last chain to let go of a pool joins its workers.
  const std::shared_ptr<VerifyPool> verify_pool_;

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

  // Acceptance
  struct RefreshAnchor;
  struct BlockUndo;
  // The replay step (see the section comment); returns nothing, never fails. With `undo` (only
  // for a block LedgerJournal::Covers) it first starts that journal and records there every
  // value it overwrites, so UndoBlockLocked can take the block back. Without
  // `record_tx_hashes` the transactions' own hashes stay out of the processed set (see
  // TxBlockContext), for a replay that replaces the set afterwards.
  void ApplyBlockEffectsLocked(const Block& block, BlockUndo* undo = nullptr,
                               bool record_tx_hashes = true) ZV_REQUIRES(mu_);
  // The validator-state step of AddBlock; the result is stored only once the block is kept.
  util::Result<ValidatorStateStep> ValidatorTransitionLocked(const Block& block) const
      ZV_REQUIRES_SHARED(mu_);
  BlockLookup BlockLookupLocked() const ZV_REQUIRES_SHARED(mu_);
  void CheckPrunedDBSafetyLocked(std::string_view label) ZV_REQUIRES(mu_);
  void ResetStateForRebuildLocked() ZV_REQUIRES(mu_);
  // After a state was rebuilt from the blocks: the stats cache goes, the state counts as
  // verified from genesis at the current height and the divergence counters start again.
  void MarkStateRebuiltLocked() ZV_REQUIRES(mu_);
  // Replays every stored block from genesis over a reset state, validator state included, then
  // keeps the processed set to the newest 1000 blocks.
  void ReplayStoredBlocksFromGenesisLocked() ZV_REQUIRES(mu_);
  void ReloadWindowFromStoreLocked() ZV_REQUIRES(mu_);
  // The processed set over the newest blocks: the per-block lists and a count per hash, so
  // that accepting a block drops the oldest block's hashes instead of re-reading 1000 blocks.
  // Invalid (rebuilt on the next prune) after anything else changed the set.
  void RecordProcessedBlockLocked(uint64_t index, std::vector<std::string> hashes) ZV_REQUIRES(mu_);
  // `stored_tail`: the newest blocks up to the tip, ascending without a gap, as the caller has
  // just stored them; they are taken as they are instead of being read back from the store.
  void RebuildProcessedWindowLocked(uint64_t n, std::span<const Block> stored_tail = {})
      ZV_REQUIRES(mu_);
  void InvalidateProcessedWindowLocked() ZV_REQUIRES(mu_) { processed_window_valid_ = false; }
  void NotifySnapshotMaintenanceLocked(bool warning, std::string_view title,
                                       std::string_view text) const ZV_REQUIRES_SHARED(mu_);
  void QuarantineSnapshotPathLocked(const std::string& path, std::string_view reason) const
      ZV_REQUIRES_SHARED(mu_);
  // Everything a block can change besides the window and the store; restored by assignment.
  struct RollbackPoint {
    LedgerState ledger;
    TokenManager tokens;
    ChainCounters counters;
    uint64_t db_height = 0;
  };
  // The rollback point before the next block. With `check_tip` it refuses when the tip's own
  // state hash no longer matches the state ("snapshot bei Height %d nicht verifiziert: …");
  // a batch checks only before its first block, the later tips being its own verified ones.
  // The credit-score cache is left out of the copy (no block changes it) and kept on restore.
  // Assigned into `point`, so that a point kept across blocks reuses its storage.
  util::Result<> TakeRollbackPointLocked(bool check_tip, RollbackPoint* point) ZV_REQUIRES(mu_);
  void RestoreRollbackPointLocked(const RollbackPoint& point) ZV_REQUIRES(mu_);
  // The tip check of TakeRollbackPointLocked alone (same texts).
  util::Result<> CheckTipStateLocked(bool check_tip) const ZV_REQUIRES_SHARED(mu_);
  // What applying one block overwrote: the ledger and tokens (the journal), the chain counters
  // (their scalars, and the block's miner's two entries) and the height. Replayed backwards, it
  // leaves the same state a restore of a full rollback point would.
  struct BlockUndo {
    LedgerJournal ledger;
    ChainCounters counter_scalars;  // the two per-miner maps left empty
    std::string miner;
    std::optional<MinerStats> miner_stats;     // none: absent
    std::optional<size_t> miner_heights_size;  // none: absent
    uint64_t db_height = 0;
  };
  void UndoBlockLocked(BlockUndo* undo) ZV_REQUIRES(mu_);
  // The index entries of stored `blocks` (ascending, not empty) and the index height after the
  // last, in one store transaction.
  util::Result<> IndexBlocksLocked(std::span<const Block> blocks) ZV_REQUIRES(mu_);
  // AddBlock remembers the state hash it computed for the block it made the tip, so that the
  // next AddBlock's tip check need not hash the same state again. Every other path that changes
  // the ledger, the tokens, the validator state or the window drops it first.
  struct TipStateMemo {
    std::string tip_hash;
    std::string state_hash;
  };
  // Any change of the ledger or the tokens whose keys are not known: the kept state text is
  // rendered again at the next state hash.
  void InvalidateTipStateMemoLocked() ZV_REQUIRES(mu_) {
    tip_state_memo_.reset();
    state_text_.MarkAllStale();
  }
  // A change that leaves the state text alone (processed set, validator state, scores), or
  // whose keys the caller marks in the kept text itself.
  void ForgetTipStateMemoLocked() ZV_REQUIRES(mu_) { tip_state_memo_.reset(); }
  // Marks in the kept state text what `journal` recorded.
  void MarkJournaledLocked(const LedgerJournal& journal) ZV_REQUIRES(mu_);
  friend class BlockchainTipCheckTestPeer;  // checks the memo against the state it names
  // The state hash of the current state: the memo while it belongs to the tip, else computed.
  std::string TipStateHashLocked() const ZV_REQUIRES_SHARED(mu_);
  // The validator state of a replayed, already accepted block (never refuses).
  void AdvanceValidatorStateLocked(const Block& block) ZV_REQUIRES(mu_);
  void StoreValidatorStateLocked(const ValidatorStateStep& step) ZV_REQUIRES(mu_);
  // The locked part of RebuildFromTipFirstSync: apply, replay up to `tip`, end check, meta.
  bool ApplyTipFirstLocked(const StateSnapshot& snapshot, const std::string& path,
                           const Block& anchor, uint64_t tip) ZV_REQUIRES(mu_);
  // Called by the destructor: a refresh task that wakes later finds no chain.
  void DetachRefreshTasks();

  // AddBlock's undo journal, kept between blocks to reuse its storage.
  BlockUndo undo_ ZV_GUARDED_BY(mu_);
  std::optional<TipStateMemo> tip_state_memo_ ZV_GUARDED_BY(mu_);
  // The state text as of the last state hash, with what changed since marked in it; locks
  // itself, so that readers under the shared lock can bring it up to date.
  mutable KeptStateText state_text_;
  // The stored text of the block SaveLocked writes. Kept with its capacity: a block can be
  // megabytes, and fresh memory for each one costs more than encoding it.
  std::string save_text_ ZV_GUARDED_BY(mu_);
  uint64_t current_block_index_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t state_divergence_count_ ZV_GUARDED_BY(mu_) = 0;
  bool state_verified_from_genesis_ ZV_GUARDED_BY(mu_) = false;
  uint64_t state_rebuild_height_ ZV_GUARDED_BY(mu_) = 0;
  bool validator_state_verified_ ZV_GUARDED_BY(mu_) = false;
  std::deque<std::pair<uint64_t, std::vector<std::string>>> processed_blocks_ ZV_GUARDED_BY(mu_);
  std::unordered_map<std::string, uint32_t> processed_refs_ ZV_GUARDED_BY(mu_);
  bool processed_window_valid_ ZV_GUARDED_BY(mu_) = false;
  ruriro::TaskGroup* background_tasks_ ZV_GUARDED_BY(mu_) = nullptr;
  // Shared with refresh tasks, which hold it weakly; the destructor detaches the chain.
  std::shared_ptr<RefreshAnchor> refresh_anchor_ ZV_GUARDED_BY(mu_);

  // Queries
  friend class BlockchainQueryTestPeer;  // drives the store walk step by step
  // Called with the read lock held: opens one read transaction of the store, releases the
  // lock and runs `fn` in it with the chain height as of the call, so that a long read never
  // holds up a writer. Without a store it runs nothing. Errors: `fn`'s; the page store's.
  util::Result<> ViewStoreAndUnlock(
      const std::function<util::Result<>(const BlockDB&, pagestore::Tx&, uint64_t height)>& fn)
      const ZV_RELEASE_SHARED(mu_) ZV_NO_THREAD_SAFETY_ANALYSIS;
  // The same for a walk over the stored blocks below that height (ascending, or newest first);
  // without a store the window is walked before the lock is released.
  util::Result<> WalkStoreAndUnlock(bool reverse, const BlockDB::BlockFn& fn) const
      ZV_RELEASE_SHARED(mu_) ZV_NO_THREAD_SAFETY_ANALYSIS;
  // The same for the blocks that may name `address`: through the address index where it
  // covers the store, else the walk.
  util::Result<> VisitAddressBlocksAndUnlock(std::string_view address, bool newest_first,
                                             const BlockDB::BlockFn& fn) const
      ZV_RELEASE_SHARED(mu_) ZV_NO_THREAD_SAFETY_ANALYSIS;
  // For the read transaction's callback, which the analysis cannot follow.
  void UnlockSharedFromCallback() const ZV_NO_THREAD_SAFETY_ANALYSIS { mu_.UnlockShared(); }
  mutable std::shared_ptr<const ChainStats> stats_cache_ ZV_GUARDED_BY(mu_);
  mutable util::MonoTime stats_cache_time_ ZV_GUARDED_BY(mu_);
  mutable uint64_t stats_cache_height_ ZV_GUARDED_BY(mu_) = 0;

  // Load and sync
  util::Result<> LoadLocked(bool* from_db) ZV_REQUIRES(mu_);
  util::Result<> FastSyncLocked(bool* from_db) ZV_REQUIRES(mu_);
  util::Result<> LoadLegacyJSONLocked(const std::string& text) ZV_REQUIRES(mu_);
  // For blocks (contiguous from 0) the store holds: window, height, meta, full rebuild, trim,
  // legacy cleanup.
  void AdoptMigratedBlocksLocked(std::vector<Block> blocks) ZV_REQUIRES(mu_);
  void StartGenesisChainLocked() ZV_REQUIRES(mu_);
  void RunShadowRebuild() ZV_EXCLUDES(mu_);
  // Used to reopen the own store after a fast sync.
  BlockDBOptions own_db_options_ ZV_GUARDED_BY(mu_);
  util::Mutex shadow_mu_;
  std::condition_variable shadow_cv_;
  bool shadow_running_ ZV_GUARDED_BY(shadow_mu_) = false;
  uint64_t shadow_runs_done_ ZV_GUARDED_BY(shadow_mu_) = 0;
  ShadowRebuildHooks shadow_hooks_ ZV_GUARDED_BY(shadow_mu_);

  // Fork, bootstrap and reset
  // A chain for replays aside: no folder, store, pool file or callbacks. Its window keeps every
  // block replayed on it, so the transaction rules see the whole chain.
  std::unique_ptr<Blockchain> NewAsideChain() const;
  // On an aside chain: replays `blocks` (contiguous, the first one at the aside's height).
  // Blocks above `checked_above` first pass the checks of a batch block (link, hash,
  // transaction rules, then the state hash and the validator-state step; an empty state hash
  // is filled in); the others are applied as already accepted. The state after a failure is
  // of no use. Errors: "Block #%d abgelehnt: %w", "StateHash-Mismatch bei Block #%d:
  // erwartet=%s berechnet=%s".
  util::Result<> ReplayAsideLocked(std::span<const Block> blocks, uint64_t checked_above)
      ZV_REQUIRES(mu_);
  // A new aside chain with `blocks` replayed on it (see ReplayAsideLocked); its lock is free.
  std::unique_ptr<Blockchain> ReplayAside(std::span<const Block> blocks, uint64_t checked_above,
                                          util::Result<>* result) const;
  // Takes over the aside's state and its newest blocks as the window; the height becomes the
  // aside's. The chain then counts as rebuilt from genesis.
  void AdoptAsideLocked(Blockchain& aside) ZV_REQUIRES(mu_, aside.mu_);
  // The stored blocks from `from` upward that continue `tip` link by link.
  std::vector<Block> StoredContinuationLocked(uint64_t from, const Block& tip) const
      ZV_REQUIRES_SHARED(mu_);
  // Empties every ledger, token, counter (difficulty kept) and validator-state field, so that
  // a later replay or snapshot gives exactly what a chain that never held them would get.
  void ResetLedgerStateLocked() ZV_REQUIRES(mu_);
  // The window, the height, that state and the pool's transactions and known hashes.
  void ResetAllInMemoryStateLocked() ZV_REQUIRES(mu_);
  // Deletes every stored block and writes meta height 0; failures are not reported.
  void ClearStoreLocked() ZV_REQUIRES(mu_);
  // The locked part of ResetAndFastSync: swaps the checked store in `dir` in and loads it.
  bool SwapInFastSyncedStoreLocked(const std::string& dir, uint64_t meta_height,
                                   uint32_t difficulty) ZV_REQUIRES(mu_);
  // Only one fast-sync reset at a time: a second one would download for nothing.
  util::Mutex fast_sync_reset_mu_;
};

}  // namespace zovuduv::core
