// BlockDB: the block database `blocks.db`, one page-store file holding every stored block under
// its height, the chain's height and difficulty, and three lookup indexes.
//
//   ZV_ASSIGN_OR_RETURN(std::shared_ptr<BlockDB> db, BlockDB::Open(data_dir));
//   ZV_RETURN_IF_ERROR(db->PutAndIndex(block));
//   ZV_RETURN_IF_ERROR(db->SaveMeta(block.index + 1, difficulty));
//
// Layout (other code reads and writes the same file, so this is a contract): top-level buckets
//   blocks        height key -> the block's compact JSON form
//   meta          "height" -> 8-byte big-endian chain height, "difficulty" -> 4-byte big-endian
//   tx_index      transaction hash text -> height key
//   addr_blocks   address text + height key -> empty (also kPayoutMarker + height key for
//                 blocks holding a totmann_auto_payout, whose owner is named only in its data)
//   miner_blocks  miner name text + height key -> empty
//   index_meta    "built" -> "true" | "partial", "height" -> height key
// A height key is the height as 8 bytes, most significant first, so key order is height order.
// Heights are stored in ascending order, so writers pack the pages of `blocks` full (fill
// percent 1.0) instead of leaving every split page half empty.
//
// Every operation is one page-store transaction of its own (reads read-only, writes one update),
// so a write lands whole or not at all; a sequence of operations is not atomic as a whole. A
// caller that needs several writes to land together (block, index entries and meta of one save)
// uses Update with a WriteTxn.
//
// Ownership: Open hands out a shared handle, so that a copy or a background index build may
// keep the database alive while the owner goes on; Close (or the last reference) closes it.
// Close waits until every open transaction has ended; afterwards operations fail with the page
// store's "database not open".
//
// Errors: the German texts listed at each operation, wrapping their cause (Error::Is finds the
// page store's shared values through them); errors of the page store itself (a failed put,
// delete or commit) are returned unchanged. Reads documented as reporting nothing give their
// empty result when their transaction cannot run.
//
// Thread-safety: all methods may be called concurrently, relying on the page store (any number
// of readers beside one writer); only the in-memory block-hash map has a lock of its own, held
// for map updates alone. Callbacks of ForEach, ForEachReverse and View run inside a read
// transaction and must not start another transaction on the same database (use the ...InTx
// functions with the transaction at hand): a commit that has to grow the file waits for
// running readers, and a transaction that begins meanwhile waits for that commit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/block/block.h"
#include "pagestore/db.h"
#include "pagestore/env.h"
#include "pagestore/tx.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::ruriro {
class TaskGroup;
}  // namespace zovuduv::ruriro

namespace zovuduv::core {

inline constexpr std::string_view kBlockDBFileName = "blocks.db";
inline constexpr std::string_view kBlocksBucket = "blocks";
inline constexpr std::string_view kMetaBucket = "meta";
inline constexpr std::string_view kTxIndexBucket = "tx_index";
inline constexpr std::string_view kAddrBlocksBucket = "addr_blocks";
inline constexpr std::string_view kMinerBlocksBucket = "miner_blocks";
inline constexpr std::string_view kIndexMetaBucket = "index_meta";

// The addr_blocks prefix of blocks that hold an automatic dead-man payout: their owner is named
// only in the payload, so an address lookup reads these blocks too.
inline constexpr std::string_view kPayoutMarker = "\x01totmann_auto_payout";

// Heights per write transaction of the background index build.
inline constexpr uint64_t kIndexBatchSize = 500;
// The background build reports its running count at every multiple of this.
inline constexpr uint64_t kIndexProgressStep = 5000;

// The 8-byte big-endian key of `height`.
std::string HeightToKey(uint64_t height);
// The height in the first 8 bytes of `key`; none for a key shorter than 8 bytes.
std::optional<uint64_t> KeyToHeight(std::string_view key);

struct ChainMeta {
  uint64_t height = 0;      // number of blocks of the chain (highest index + 1)
  uint32_t difficulty = 0;  // low 32 bits of the chain difficulty
  bool found = false;       // "height" present with exactly 8 bytes
};

// What a block database file from outside holds, once CheckBlockDBFile proved it.
struct CheckedBlockDB {
  uint64_t height = 0;  // meta height: blocks 0 … height-1, all present
  std::string tip_hash;
};
// Opens the block database file at `path` read-only (never creating or changing it) and proves
// it before anyone uses it: the page store's format and meta pages (its open), a meta height
// of at least 1, block 0 with `genesis_hash`, then every block from 0 to the meta height's tip
// present, linked to the one before and with hash, Merkle root and transaction hashes
// recomputing (CheckBlockContent). `check_block`, when set, also sees each block in order.
// Errors: "blockdb oeffnen fehlgeschlagen: %w", "keine Chain-Hoehe in meta", "Genesis-Block
// passt nicht", "Block #%d fehlt", "Block #%d: PrevHash passt nicht", CheckBlockContent's
// texts, "block deserialisieren fehlgeschlagen: %w", `check_block`'s error.
util::Result<CheckedBlockDB> CheckBlockDBFile(
    const std::string& path, std::string_view genesis_hash,
    const std::function<util::Result<>(const Block&)>& check_block = {});

struct ConsistencyResult {
  bool is_consistent = false;
  uint64_t total_blocks = 0;  // keys in `blocks`
  uint64_t lowest_height = 0;
  uint64_t highest_height = 0;
  int gap_count = 0;  // 0 or 1
  // The linked run at the top.
  uint64_t consistent_from = 0;
  uint64_t consistent_to = 0;
  uint64_t consistent_count = 0;
};

// What the chain-health reports show about the store, from its first and last key and count.
struct StorageQuickHealth {
  bool available = false;
  bool empty_db = false;
  std::string scan;  // always "dizez_metadata"
  uint64_t tip_height = 0;
  uint64_t first_height = 0;
  uint64_t last_height = 0;
  uint64_t block_count = 0;
  uint64_t span_inclusive = 0;
  bool contiguous_range = false;
  bool from_genesis = false;
  bool matches_tip = false;
  bool full_gapless_from_genesis = false;
  std::string hint_de;  // left out of the JSON when empty
};
// The JSON object, keys in field order ("available", "empty_db", "scan", ...).
void WriteStorageQuickHealthJson(const StorageQuickHealth& h, util::json::Writer* w);

// Result of VerifyFullChainNoGapsFromGenesis: an empty reason means the check passed.
struct GaplessCheck {
  uint64_t height = 0;
  std::string reason;
};

struct BlockDBOptions {
  // File operations of the page store; null = the real file system. Must outlive the handle.
  pagestore::Env* env = nullptr;
  // Times the index builds' elapsed-time lines; null = util::GetClock(). Must outlive the handle.
  util::Clock* clock = nullptr;
  // Commits skip their flushes: only for a throwaway store whose contents are checked again
  // before they are used (a crash may leave it torn).
  bool no_sync = false;
};

class BlockDB {
 public:
  // Writes inside one update transaction (see Update). Valid only during the callback; used by
  // one thread.
  class WriteTxn {
   public:
    // Stores the block under its index with its index entries, replacing what was there.
    // Errors: "block serialisieren fehlgeschlagen: %w", or the page store's.
    util::Result<> PutBlock(const Block& block);
    // Writes the block's index entries (see IndexBlock; nothing when an index bucket is
    // missing), and enters the hash of what this transaction stores at the block's height in
    // the block-hash map once it commits. A caller that puts a block into `blocks` itself must
    // call this for it. Errors: the page store's; the decoder's for an unreadable stored value.
    util::Result<> IndexBlock(const Block& block);
    // PutBlock and IndexBlock for each block of a run (ascending heights), with the index
    // entries of the whole run put in key order, so each index page is written once. The
    // stored result is that of the calls one block at a time.
    util::Result<> PutBlocks(std::span<const Block> blocks);
    util::Result<> IndexBlocks(std::span<const Block> blocks);
    // Removes the block stored at `height` (its index entries stay, as with DeleteRange);
    // nothing when none is stored there.
    util::Result<> DeleteBlock(uint64_t height);
    // `index_meta` "height" := `height`.
    util::Result<> SetIndexHeight(uint64_t height);
    // `meta` "height" (8 bytes), then "difficulty" (4 bytes).
    util::Result<> SaveMeta(uint64_t height, uint32_t difficulty);
    // The block at `height` as this transaction sees it (its own writes included); none when
    // no key is stored there. A value that does not decode gives the decoder's error.
    util::Result<std::optional<Block>> GetBlock(uint64_t height);
    // The last key of `blocks` as this transaction sees it.
    std::optional<uint64_t> LastHeight();

    pagestore::Tx& tx() { return tx_; }

   private:
    friend class BlockDB;
    WriteTxn(BlockDB& db, pagestore::Tx& tx) : db_(db), tx_(tx) {}
    // Enters the hash of what this transaction stores at the block's height on commit.
    util::Result<> NoteStoredAt(const Block& block);
    BlockDB& db_;
    pagestore::Tx& tx_;
  };

  using BlockFn = std::function<util::Result<>(const Block&)>;
  // Receives the running count of the background build.
  using ProgressFn = std::function<void(uint64_t count)>;

  // Opens (creating when missing) `dir`/blocks.db: the folder with mode 0755, the file 0600,
  // without a lock time-out (waits while another process holds the file), with the free-page
  // list rebuilt at open instead of written at each commit; then creates the missing buckets
  // in one update transaction. Errors: "dataDir darf nicht leer sein",
  // "verzeichnis erstellen fehlgeschlagen: %w", "blockdb oeffnen fehlgeschlagen: %w",
  // "buckets erstellen fehlgeschlagen: %w" (the file is closed again).
  static util::Result<std::shared_ptr<BlockDB>> Open(const std::string& dir,
                                                     const BlockDBOptions& options = {});
  ~BlockDB();
  BlockDB(const BlockDB&) = delete;
  BlockDB& operator=(const BlockDB&) = delete;

  util::Result<> Close();
  // The full path of blocks.db.
  const std::string& Path() const { return path_; }
  // The file's size on disk in bytes; 0 when it cannot be examined.
  int64_t DBSize() const;

  // One update transaction running `fn`; it commits unless `fn` fails. `fn`'s error and the
  // commit's error are returned unchanged.
  util::Result<> Update(const std::function<util::Result<>(WriteTxn&)>& fn);
  // One read transaction over the raw page-store transaction.
  util::Result<> View(const std::function<util::Result<>(pagestore::Tx&)>& fn) const;

  // --- Blocks ---
  // Every path that stores blocks also writes their index entries (entries are sets), so an
  // index marked complete covers every stored height.
  // Stores the block under its index with its index entries, replacing what was there.
  // Errors: "block serialisieren fehlgeschlagen: %w", or the page store's.
  util::Result<> Put(const Block& block);
  // The block, its index entries and `index_meta` "height" := index + 1, together. Errors:
  // "block serialisieren fehlgeschlagen: %w", or the page store's (nothing then lands).
  util::Result<> PutAndIndex(const Block& block);
  // All blocks (with their index entries) in list order in one transaction; the first failure
  // stores nothing of the batch.
  // Errors: "block #%d serialisieren fehlgeschlagen: %w" (its index), or the page store's.
  util::Result<> PutBatch(const std::vector<Block>& blocks);
  // Errors: "block #%d nicht gefunden"; the decoder's error, unwrapped.
  util::Result<Block> Get(uint64_t height) const;
  // Appends the stored blocks with from <= height <= to, in height order, to `out` (missing
  // heights are simply absent; to < from appends nothing). A value that does not decode ends
  // the walk with "block #%d deserialisieren fehlgeschlagen: %w"; `out` keeps what was read.
  util::Result<> GetRange(uint64_t from, uint64_t to, std::vector<Block>* out) const;
  // Calls `fn(height, json)` with the stored encoding (EncodeBlock's bytes) of every block with
  // from <= height <= to, in height order, until `fn` returns false; `json` is valid only
  // during the call. Nothing is decoded: for handing blocks on as they are stored.
  util::Result<> ForEachEncoded(uint64_t from, uint64_t to,
                                const std::function<bool(uint64_t, std::string_view)>& fn) const;
  // First and last key of `blocks` (none when empty); LowestBlockHeight is GetFirstHeight.
  std::optional<uint64_t> GetFirstHeight() const;
  std::optional<uint64_t> LowestBlockHeight() const { return GetFirstHeight(); }
  std::optional<uint64_t> GetLastHeight() const;
  // Keys in `blocks`, from the bucket's statistics (visits every page).
  uint64_t Count() const;
  // Every stored block in ascending (ForEachReverse: descending) height order, in one read
  // transaction. Errors: "block deserialisieren fehlgeschlagen: %w"; `fn`'s error unchanged.
  util::Result<> ForEach(const BlockFn& fn) const;
  util::Result<> ForEachReverse(const BlockFn& fn) const;
  // Inside the caller's read transaction (see View): the stored block at `height` (none when
  // no key is stored there; the decoder's error for a value that does not decode), and the
  // walk of ForEach / ForEachReverse over the heights below `below` only.
  static util::Result<std::optional<Block>> GetInTx(pagestore::Tx& tx, uint64_t height);
  static util::Result<> WalkInTx(pagestore::Tx& tx, bool reverse, uint64_t below,
                                 const BlockFn& fn);
  // Delete every key with from <= height <= to (DeleteFrom: height >= from; Prune: height <
  // below, returning how many) in one transaction. Index entries stay.
  util::Result<> DeleteRange(uint64_t from, uint64_t to);
  util::Result<> DeleteFrom(uint64_t from);
  util::Result<uint64_t> Prune(uint64_t below);

  // --- Chain metadata ---
  // A failure of the "height" write is returned without writing "difficulty".
  util::Result<> SaveMeta(uint64_t height, uint32_t difficulty);
  // Reports nothing: (0, 0, false) when absent or unreadable; a "difficulty" of a length other
  // than 4 reads as 0.
  ChainMeta LoadMeta() const;

  // --- Checks ---
  ConsistencyResult ValidateConsistency() const;
  StorageQuickHealth ComputeStorageQuickHealth(uint64_t tip_height) const;
  GaplessCheck VerifyFullChainNoGapsFromGenesis() const;

  // --- Copies ---
  // Writes a consistent image of the whole file as of one read transaction to `write`, page by
  // page; writers may commit meanwhile and the copy shows none of it. Returns the byte count.
  util::Result<int64_t> ConsistentWriteTo(const pagestore::Tx::Writer& write) const;
  // The byte count ConsistentWriteTo would write now; 0 when no read transaction can start.
  int64_t ConsistentSize() const;

  // --- Indexes ---
  // Writes the block's entries (tx hash -> height; from, to and the miner address -> height;
  // miner name -> height) and `index_meta` "height" := index + 1 in one transaction. Entries
  // are sets: indexing a block again changes nothing. A failure of the "height" write is
  // ignored.
  util::Result<> IndexBlock(const Block& block);
  // The start-up build: unless "built" is already "true" or "partial" (then it prints
  // "[BlockDB] Indizes bereits vollstaendig|partiell (Height %d) — ueberspringe Rebuild" and
  // returns 0), wipes the three index buckets and indexes the newest `n` blocks in one
  // transaction, marking "built" := "partial". Returns the height from which it indexed (0
  // also for an empty chain); the caller runs the background build below it when > 0.
  // Errors: "lazy-index fehlgeschlagen: %w" (the old index buckets stay).
  util::Result<uint64_t> BuildIndexesLazy(uint64_t n);
  // Indexes every stored block below `bound` in transactions of kIndexBatchSize heights,
  // calling `progress` (may be null) inside the batch whenever the count reaches a multiple of
  // kIndexProgressStep; when done, "built" := "true". Checks `stop` between batches.
  // Errors: "hintergrund-index fehlgeschlagen bei batch %d: %w" and
  // "hintergrund-index abgebrochen bei batch %d" (stop requested); the earlier batches stay
  // committed and "built" stays "partial".
  util::Result<> BuildIndexesBackground(uint64_t bound, const ProgressFn& progress,
                                        std::stop_token stop = {});

  bool HasIndexes() const;         // "built" is exactly "true"
  bool HasPartialIndexes() const;  // "built" is exactly "partial"
  // `index_meta` "height" when it has exactly 8 bytes, else 0.
  uint64_t IndexHeight() const;

  // The heights (ascending) of the stored blocks whose hash is `hash`, as the block-hash map
  // knows them inside `tx`, a read transaction of this database: none when the map does not
  // cover the store (the caller walks instead). The map is filled by one scan over the store
  // on first use, kept by every write path once their transaction commits, and loses the
  // heights of deleted keys; a failed write makes it scan again. It may name heights whose
  // block has changed since, so callers check each hit by reading the block.
  std::optional<std::vector<uint64_t>> HeightsByBlockHash(pagestore::Tx& tx,
                                                          std::string_view hash) const
      ZV_EXCLUDES(hash_mu_);
  // Inside `tx`: whether the indexes are known to cover every stored height ("built" is
  // "true"; a partial build does not say from where).
  static bool IndexesCoverStoreInTx(pagestore::Tx& tx);
  // Inside `tx`: the tx_index height of `hash`, and the addr_blocks heights of `address`
  // (from, to or miner address, plus the payout-marker heights), newest first without
  // repeats. Only meaningful where IndexesCoverStoreInTx.
  static std::optional<uint64_t> TxHeightInTx(pagestore::Tx& tx, std::string_view hash);
  static std::vector<uint64_t> AddressHeightsInTx(pagestore::Tx& tx, std::string_view address);

  std::optional<uint64_t> GetBlockHeightByTxHash(std::string_view hash) const;
  // Errors: "tx %s nicht im Index"; those of Get.
  util::Result<Block> GetBlockByTxHash(std::string_view hash) const;
  // Heights newest first; at most `limit` when limit > 0. Names that merely begin with the
  // asked one (node1 / node12) are not mixed in.
  std::vector<uint64_t> GetBlockHeightsByAddress(std::string_view address, int limit) const;
  std::vector<uint64_t> GetBlockHeightsByMiner(std::string_view miner, int limit) const;
  uint64_t GetMinerBlockCount(std::string_view miner) const;
  // Every distinct miner name, in byte order.
  std::vector<std::string> GetAllMinerNames() const;

 private:
  BlockDB(std::unique_ptr<pagestore::DB> db, std::string path, util::Clock* clock);

  std::string ReadIndexBuilt() const;
  util::Result<> Walk(const BlockFn& fn, bool reverse) const;
  std::vector<uint64_t> PrefixHeightsReverse(std::string_view bucket, std::string_view prefix,
                                             int limit) const;
  util::Result<> DeleteWhile(std::optional<uint64_t> from, uint64_t end_exclusive,
                             uint64_t* deleted);

  // The block-hash map: entries of committed writes, dropped heights of committed deletes.
  void NoteStoredOnCommit(pagestore::Tx& tx, const Block& block);
  void NoteDeletedOnCommit(pagestore::Tx& tx, std::vector<uint64_t> heights);
  void ForgetHashMap() ZV_EXCLUDES(hash_mu_);
  void AddHashLocked(std::string hash, uint64_t height) const ZV_REQUIRES(hash_mu_);
  void DropHeightLocked(uint64_t height) const ZV_REQUIRES(hash_mu_);
  util::Result<> Tracked(util::Result<> write);

  const std::unique_ptr<pagestore::DB> db_;
  const std::string path_;
  util::Clock* const clock_;

  mutable util::Mutex hash_mu_;
  mutable std::unordered_multimap<std::string, uint64_t> hash_heights_ ZV_GUARDED_BY(hash_mu_);
  mutable std::unordered_map<uint64_t, std::string> height_hash_ ZV_GUARDED_BY(hash_mu_);
  mutable bool hash_map_complete_ ZV_GUARDED_BY(hash_mu_) = false;
  // Raised by deletes and failed writes, so that a scan that ran meanwhile is not trusted.
  mutable uint64_t hash_map_epoch_ ZV_GUARDED_BY(hash_mu_) = 0;
};

// Starts BuildIndexesBackground(bound, progress) on `tasks`; the task keeps `db` alive and
// stops between batches at shutdown. `done` (may be null) receives the build's result.
void StartBackgroundIndexBuild(ruriro::TaskGroup& tasks, std::shared_ptr<BlockDB> db,
                               uint64_t bound, BlockDB::ProgressFn progress,
                               std::function<void(const util::Result<>&)> done = nullptr);

}  // namespace zovuduv::core
