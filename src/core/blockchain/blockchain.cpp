#include "core/blockchain/blockchain.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/env.h"
#include "core/ledger/credit_ops.h"
#include "core/state_hash/state_hash.h"
#include "pagestore/errors.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::core {
namespace {

util::Error ConflictError(uint64_t index, std::string_view stored, std::string_view fresh) {
  return util::Errorf(
      "blockdb konflikt: block #%d existiert bereits mit anderem hash (db=%s neu=%s)", index,
      HashPrefix16(stored), HashPrefix16(fresh));
}

// The stored block's raw value, compared byte for byte with what Save wrote, so that the read
// back of a large block costs a compare instead of a decode. Decoded only when they differ.
struct ReadBack {
  bool same_bytes = false;
  util::Result<Block> block = util::Error("");
};

util::Result<ReadBack> ReadBackRaw(const BlockDB& db, uint64_t index, std::string_view written) {
  ReadBack out;
  bool found = false;
  ZV_RETURN_IF_ERROR(db.View([&](pagestore::Tx& tx) -> util::Result<> {
    pagestore::Bucket* b = tx.Bucket(kBlocksBucket);
    if (b == nullptr) return util::Ok();
    ZV_ASSIGN_OR_RETURN(std::optional<std::string_view> v, b->Get(HeightToKey(index)));
    if (!v) return util::Ok();
    found = true;
    out.same_bytes = *v == written;
    if (!out.same_bytes) out.block = DecodeBlock(*v);
    return util::Ok();
  }));
  if (!found) return util::Errorf("block #%d nicht gefunden", index);
  if (!out.same_bytes && !out.block.ok()) return out.block.error();
  return out;
}

}  // namespace

std::string SummarizeBlockTxTypes(const Block* block, int n) {
  if (block == nullptr || block->transactions.empty()) return "";
  std::vector<std::pair<std::string, int>> counts;  // in order of first appearance
  for (const Transaction& tx : block->transactions) {
    const std::string type = tx.type.empty() ? "(leer)" : tx.type;
    auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == type; });
    if (it == counts.end()) {
      counts.emplace_back(type, 1);
    } else {
      ++it->second;
    }
  }
  const size_t take = n <= 0 ? counts.size() : std::min(counts.size(), static_cast<size_t>(n));
  std::string out;
  for (size_t i = 0; i < take; ++i) {
    if (!out.empty()) out += ',';
    out += util::Format("%s:%d", counts[i].first, counts[i].second);
  }
  if (n > 0 && counts.size() > take) out += util::Format(",+%d", counts.size() - take);
  return out;
}

// --- Construction ---

Blockchain::Blockchain(std::string data_dir, std::shared_ptr<BlockDB> db, std::string block_db_dir,
                       bool archive_mode, bool owns_db, BlockchainOptions options)
    : data_dir_(std::move(data_dir)),
      block_db_dir_(std::move(block_db_dir)),
      owns_block_db_(owns_db),
      block_ram_window_(static_cast<size_t>(config::BlockRAMWindow())),
      clock_(options.clock != nullptr ? options.clock : &util::GetClock()),
      tx_pool_(std::make_unique<TxPool>(data_dir_, clock_)),
      verify_pool_(options.verify_pool != nullptr ? std::move(options.verify_pool)
                                                  : VerifyPool::Shared()),
      block_db_(std::move(db)),
      snapshots_(SnapshotStoreOptions{SnapshotFolder(), std::move(options.snapshot_fault)}),
      archive_mode_(archive_mode) {}

Blockchain::~Blockchain() { DetachRefreshTasks(); }

std::unique_ptr<Blockchain> Blockchain::WithSharedDB(std::string data_dir,
                                                     std::shared_ptr<BlockDB> db,
                                                     std::string block_db_dir, bool archive_mode,
                                                     BlockchainOptions options) {
  return std::unique_ptr<Blockchain>(new Blockchain(std::move(data_dir), std::move(db),
                                                    std::move(block_db_dir), archive_mode,
                                                    /*owns_db=*/false, std::move(options)));
}

std::unique_ptr<Blockchain> Blockchain::WithOwnDB(std::string data_dir, BlockchainOptions options) {
  std::shared_ptr<BlockDB> db;
  if (!data_dir.empty()) {
    util::Result<std::shared_ptr<BlockDB>> opened = BlockDB::Open(data_dir, options.db);
    if (opened.ok()) {
      db = std::move(*opened);
    } else {
      util::ConsolePrintf("[Blockchain] BlockDB oeffnen fehlgeschlagen: %v (Fallback auf JSON)\n",
                          opened.error());
    }
  }
  return std::unique_ptr<Blockchain>(new Blockchain(std::move(data_dir), std::move(db), "",
                                                    /*archive_mode=*/false, /*owns_db=*/true,
                                                    std::move(options)));
}

// --- Window and blocks ---

util::Result<> Blockchain::AppendBlockLocked(Block block) {
  ForgetTipStateMemoLocked();  // the window only
  if (!blocks_.empty() && block.index != blocks_.back().index + 1) {
    return util::Errorf("block #%d folgt nicht auf #%d", block.index, blocks_.back().index);
  }
  if (block_db_ != nullptr) db_height_ = block.index + 1;
  blocks_.push_back(std::move(block));
  if (blocks_.size() > block_ram_window_) {
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(
                                                         blocks_.size() - block_ram_window_));
  }
  return util::Ok();
}

util::Result<> Blockchain::AppendBlock(Block block) {
  util::WriterLock lock(&mu_);
  return AppendBlockLocked(std::move(block));
}

uint64_t Blockchain::Height() const {
  if (block_db_ != nullptr) return db_height_;
  return blocks_.empty() ? 0 : blocks_.back().index + 1;
}

std::optional<Block> Blockchain::GetBlock(uint64_t height) const {
  if (!blocks_.empty()) {
    const uint64_t h = Height();
    const uint64_t len = blocks_.size();
    if (h >= len && height >= h - len && height < h) return blocks_[height - (h - len)];
  }
  if (block_db_ == nullptr) return std::nullopt;
  util::Result<Block> stored = block_db_->Get(height);
  if (!stored.ok()) return std::nullopt;
  return std::move(*stored);
}

util::Result<> Blockchain::ForEachBlock(
    const std::function<util::Result<>(const Block&)>& fn) const {
  if (block_db_ != nullptr) return block_db_->ForEach(fn);
  for (const Block& b : blocks_) ZV_RETURN_IF_ERROR(fn(b));
  return util::Ok();
}

util::Result<> Blockchain::ForEachBlockReverse(
    const std::function<util::Result<>(const Block&)>& fn) const {
  if (block_db_ != nullptr) return block_db_->ForEachReverse(fn);
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) ZV_RETURN_IF_ERROR(fn(*it));
  return util::Ok();
}

void Blockchain::ForEachWindowBlock(const std::function<void(const Block&)>& fn) const {
  for (const Block& b : blocks_) fn(b);
}

const MinerBlockHeights& Blockchain::MinerHeights() const { return counters_.miner_block_heights; }

std::string Blockchain::MinerAddress(std::string_view miner_name) const {
  const auto it = counters_.miner_stats.find(miner_name);
  return it == counters_.miner_stats.end() ? std::string() : it->second.miner_address;
}

uint64_t Blockchain::GetHeight() const {
  util::ReaderLock lock(&mu_);
  return Height();
}

std::optional<Block> Blockchain::GetBlockSafe(uint64_t height) const {
  util::ReaderLock lock(&mu_);
  return GetBlock(height);
}

// --- Persistence ---

util::Result<> Blockchain::SaveLocked() {
  if (data_dir_.empty() || blocks_.empty() || block_db_ == nullptr) return util::Ok();
  const Block& b = blocks_.back();
  BlockDB& db = *block_db_;

  // The height does not name B as the tip: B is stored already, or it must come next.
  if (db_height_ != 0 && db_height_ != b.index + 1) {
    util::Result<Block> stored = db.Get(b.index);
    if (stored.ok()) {
      if (stored->hash != b.hash) return ConflictError(b.index, stored->hash, b.hash);
      if (db_height_ <= b.index) db_height_ = b.index + 1;
      return util::Ok();
    }
    if (std::optional<uint64_t> last = db.GetLastHeight(); last && *last >= db_height_) {
      db_height_ = *last + 1;
    }
    if (b.index < db_height_) return util::Ok();  // a pruned height
    if (b.index > db_height_) {
      return util::Errorf("blockdb sequenz-fehler: erwarte #%d, erhalte #%d", db_height_, b.index);
    }
  }
  const util::Result<Block> stored = db.Get(b.index);
  if (stored.ok() && stored->hash != b.hash) return ConflictError(b.index, stored->hash, b.hash);

  if (util::Result<> encoded = EncodeBlockTo(b, &save_text_); !encoded.ok()) {
    return util::Errorf("blockdb put fehlgeschlagen: %w",
                        util::Errorf("block serialisieren fehlgeschlagen: %w", encoded.error()));
  }
  const std::string* json = &save_text_;
  const uint64_t height = b.index + 1;
  const auto difficulty = static_cast<uint32_t>(counters_.difficulty);
  // Over a shared store a sibling chain often wrote this very block as its tip a moment ago;
  // the commit (and its sync) would then change nothing.
  if (stored.ok() && !owns_block_db_) {
    const ChainMeta meta = db.LoadMeta();
    if (meta.found && meta.height == height && meta.difficulty == difficulty &&
        db.IndexHeight() == height) {
      if (util::Result<ReadBack> same = ReadBackRaw(db, b.index, *json);
          same.ok() && same->same_bytes) {
        db_height_ = height;
        return util::Ok();
      }
    }
  }
  // Block, index entries, index height and meta land together: one commit per save.
  std::optional<util::Error> meta_error;
  util::Result<> put = db.Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
    pagestore::Bucket* bucket = txn.tx().Bucket(kBlocksBucket);
    if (bucket == nullptr) return pagestore::ErrBucketNotFound();
    bucket->set_fill_percent(1.0);  // heights arrive in ascending order
    ZV_RETURN_IF_ERROR(bucket->Put(HeightToKey(b.index), *json));
    ZV_RETURN_IF_ERROR(txn.IndexBlock(b));
    (void)txn.SetIndexHeight(height);
    if (util::Result<> m = txn.SaveMeta(height, difficulty); !m.ok()) {
      meta_error = m.error();
      return m;
    }
    return util::Ok();
  });
  if (!put.ok() && meta_error) return *meta_error;

  util::Result<ReadBack> back = ReadBackRaw(db, b.index, *json);
  if (!put.ok()) {
    // A commit may fail after its meta page reached the file; then the block is stored and
    // the save goes on. Otherwise nothing of it landed.
    const bool landed = back.ok() && (back->same_bytes || back->block->hash == b.hash);
    if (!landed) return util::Errorf("blockdb put fehlgeschlagen: %w", put.error());
  }
  db_height_ = height;
  if (!back.ok()) {
    return util::Errorf("post-write-verify fehlgeschlagen (block #%d nicht lesbar): %w", b.index,
                        back.error());
  }
  if (!back->same_bytes && back->block->hash != b.hash) {
    return util::Errorf(
        "post-write-verify fehlgeschlagen: block #%d hash mismatch (erwartet %s, gespeichert %s)",
        b.index, b.hash, back->block->hash);
  }
  if (!put.ok() && db.LoadMeta().height != height) return db.SaveMeta(height, difficulty);
  return util::Ok();
}

util::Result<> Blockchain::Save() {
  util::WriterLock lock(&mu_);
  return SaveLocked();
}

util::Result<> Blockchain::SaveAllLocked() {
  if (data_dir_.empty()) return util::Ok();
  if (block_db_ != nullptr) {
    if (!blocks_.empty()) {
      if (util::Result<> r = block_db_->PutBatch(blocks_); !r.ok()) {
        return util::Errorf("blockdb batch-write fehlgeschlagen: %w", r.error());
      }
    }
    if (std::optional<uint64_t> last = block_db_->GetLastHeight()) {
      db_height_ = *last + 1;
    } else if (!blocks_.empty()) {
      db_height_ = blocks_.back().index + 1;
    }
    ZV_RETURN_IF_ERROR(
        block_db_->SaveMeta(db_height_, static_cast<uint32_t>(counters_.difficulty)));
  }
  CleanupLegacyFilesLocked();
  util::ConsolePrintf("[Blockchain] SaveAll: %d Bloecke gespeichert (inkrementelles Format)\n",
                      block_db_ != nullptr ? db_height_ : blocks_.size());
  return util::Ok();
}

util::Result<> Blockchain::SaveAll() {
  util::WriterLock lock(&mu_);
  return SaveAllLocked();
}

void Blockchain::CleanupLegacyFilesLocked() {
  if (block_db_ == nullptr) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir(data_dir_);
  if (fs::is_directory(dir / "blocks", ec)) {
    fs::remove_all(dir / "blocks", ec);
    util::ConsoleWrite("[Blockchain] Legacy blocks/ Verzeichnis entfernt\n");
  }
  fs::remove(dir / "chain_meta.json", ec);
  fs::remove(dir / "blockchain.json", ec);
}

void Blockchain::MaybePruneOldBlocksLocked() {
  ForgetTipStateMemoLocked();  // the store only: the ledger stays
  if (archive_mode_ || block_db_ == nullptr || db_height_ <= kPruneMinHeight ||
      db_height_ % kPruneInterval != 0) {
    return;
  }
  util::Result<StateSnapshot> snapshot = CreateSnapshotLocked();
  if (!snapshot.ok()) {
    util::ConsolePrintf(
        "[Blockchain] Pruning abgebrochen: Snapshot-Erstellung fehlgeschlagen: %v\n",
        snapshot.error());
    return;
  }
  // A snapshot at an already written height is skipped by the store and counts as written.
  if (util::Result<> saved = SaveSnapshotLocked(*snapshot); !saved.ok()) {
    util::ConsolePrintf(
        "[Blockchain] Pruning abgebrochen: Snapshot-Speicherung fehlgeschlagen: %v\n",
        saved.error());
    return;
  }
  const uint64_t keep_from = db_height_ - kPruneKeepBlocks;
  util::Result<uint64_t> deleted = block_db_->Prune(keep_from);
  if (!deleted.ok()) {
    util::ConsolePrintf("[Blockchain] Pruning fehlgeschlagen: %v\n", deleted.error());
    return;
  }
  if (*deleted == 0) return;
  // The credit scan's counters no longer match what the store holds.
  MarkCreditCountersStale(ledger_);
  util::ConsolePrintf(
      "[Blockchain] Pruning: %d alte Bloecke entfernt (behalte ab #%d, Snapshot bei #%d)\n",
      *deleted, keep_from, snapshot->height);
}

void Blockchain::MaybePruneOldBlocks() {
  util::WriterLock lock(&mu_);
  MaybePruneOldBlocksLocked();
}

std::string Blockchain::GetBlockDBPath() const {
  util::ReaderLock lock(&mu_);
  return block_db_ != nullptr ? block_db_->Path() : std::string();
}

util::Result<int64_t> Blockchain::ConsistentBlockDBWriteTo(
    const pagestore::Tx::Writer& write) const {
  // The shared handle keeps the database open for the copy; the chain lock is not needed
  // beyond fetching it, since the copy's read transaction is one consistent image.
  std::shared_ptr<BlockDB> db = GetBlockDB();
  if (db == nullptr) return util::Error("keine BlockDB verfuegbar");
  return db->ConsistentWriteTo(write);
}

int64_t Blockchain::ConsistentBlockDBSize() const {
  std::shared_ptr<BlockDB> db = GetBlockDB();
  return db != nullptr ? db->ConsistentSize() : 0;
}

util::Result<> Blockchain::Close() {
  if (!owns_block_db_) return util::Ok();
  std::shared_ptr<BlockDB> db = GetBlockDB();
  return db != nullptr ? db->Close() : util::Ok();
}

// --- Snapshots and the state hash ---

SnapshotSource Blockchain::SnapshotSourceLocked() const {
  SnapshotSource s;
  s.ledger = &ledger_;
  s.tokens = &token_mgr_;
  s.chain = &counters_;
  s.validator_state = on_chain_validator_state_ ? &*on_chain_validator_state_ : nullptr;
  if (!blocks_.empty()) {
    s.tip_height = blocks_.back().index;
    s.tip = {blocks_.back().hash, blocks_.back().state_hash};
  }
  s.zide_scores = callbacks_.zide_score_provider;
  s.clock = clock_;
  return s;
}

std::optional<SnapshotBlockRef> Blockchain::LookupFromSnapshotHook(uint64_t height) const {
  std::optional<Block> b = GetBlock(height);
  if (!b) return std::nullopt;
  return SnapshotBlockRef{std::move(b->hash), std::move(b->state_hash)};
}

SnapshotBlockLookup Blockchain::SnapshotLookupLocked() const {
  return [this](uint64_t height) { return LookupFromSnapshotHook(height); };
}

void Blockchain::RefreshCreditScoresFromSnapshotHook() {
  ForgetTipStateMemoLocked();  // scores are no part of the state text
  ledger_.credit_scores = ComputeAllCreditScores(ledger_, *this, callbacks_.zide_score_provider);
}

util::Result<StateSnapshot> Blockchain::CreateSnapshotLocked() const {
  return CreateSnapshot(SnapshotSourceLocked());
}

util::Result<StateSnapshot> Blockchain::CreateSnapshotSafe() const {
  util::ReaderLock lock(&mu_);
  return CreateSnapshotLocked();
}

util::Result<> Blockchain::SaveSnapshotLocked(const StateSnapshot& snapshot) {
  return snapshots_.Save(snapshot);
}

void Blockchain::MaybeCreateSnapshotLocked(std::string_view live_state_hash) {
  ForgetTipStateMemoLocked();  // a snapshot point changes the scores only
  SnapshotPointHooks hooks;
  hooks.refresh_credit_scores = [this] { RefreshCreditScoresFromSnapshotHook(); };
  MaybeCreateSnapshot(Height(), SnapshotSourceLocked(), &ledger_, &snapshots_, hooks,
                      live_state_hash);
}

util::Result<> Blockchain::ApplySnapshotLocked(const StateSnapshot& snapshot) {
  InvalidateTipStateMemoLocked();
  return ApplySnapshot(snapshot, Height(), SnapshotLookupLocked(),
                       SnapshotTarget{&ledger_, &token_mgr_, &counters_});
}

std::string Blockchain::ComputeStateHashLocked() const {
  return state_text_.Hash(ledger_, &token_mgr_);
}

std::string Blockchain::ComputeStateHash() const {
  util::ReaderLock lock(&mu_);
  return ComputeStateHashLocked();
}

util::Result<StateSnapshot> Blockchain::LoadSnapshot() const {
  util::ReaderLock lock(&mu_);
  return snapshots_.Load();
}

uint64_t Blockchain::TrustedSnapshotHeightOrZero() const {
  util::ReaderLock lock(&mu_);
  return snapshots_.TrustedHeightOrZero(Height(), SnapshotLookupLocked());
}

// --- Settings and small accessors ---

void Blockchain::SetCallbacks(ChainCallbacks callbacks) {
  util::WriterLock lock(&mu_);
  callbacks_ = std::move(callbacks);
}

bool Blockchain::ArchiveMode() const {
  util::ReaderLock lock(&mu_);
  return archive_mode_;
}

void Blockchain::SetArchiveMode(bool on) {
  util::WriterLock lock(&mu_);
  archive_mode_ = on;
}

std::shared_ptr<BlockDB> Blockchain::GetBlockDB() const {
  util::ReaderLock lock(&mu_);
  return block_db_;
}

uint64_t Blockchain::StateDivergenceCount() const {
  util::ReaderLock lock(&mu_);
  return post_rebuild_divergence_count_;
}

}  // namespace zovuduv::core
