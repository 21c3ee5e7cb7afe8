// Chain resets: emptying the state and the store, rebinding a reopened shared store, starting
// again from the genesis block, the fast-sync reset that swaps in a checked download of the
// seeds' store, and the two snapshots of the live state for the snapshot routes.
#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "logging/logger.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSnapshotFile = "state_snapshot.json";
// The suffix of the files a fast-sync reset replaces, kept until the new chain has loaded.
constexpr std::string_view kBeforeSuffix = ".before-fastsync";

// A folder of its own for every download, beside the store so that the swap is a rename.
std::string NewDownloadDir(const std::string& data_dir, int64_t unix_seconds) {
  static std::atomic<uint64_t> counter{0};
  return (fs::path(data_dir) /
          util::Format(".fastsync-reset-%d-%d", unix_seconds, counter.fetch_add(1)))
      .string();
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// --- In-memory resets ---

void Blockchain::ResetLedgerStateLocked() {
  InvalidateTipStateMemoLocked();
  // Everything a block can have changed goes, the burned total, the reward pool and its days
  // and the validator state included: a replay from genesis afterwards must end in the state
  // of a node that never held any of it.
  ResetStateForRebuildLocked();
  processed_blocks_.clear();
  processed_refs_.clear();
  on_chain_validator_state_.reset();
  validator_state_verified_ = false;
  current_block_index_ = 0;
  ClearStatsCacheLocked();
}

void Blockchain::ResetAllInMemoryStateLocked() {
  InvalidateTipStateMemoLocked();
  blocks_.clear();
  db_height_ = 0;
  ResetLedgerStateLocked();
  // The pool object stays (its users hold it), emptied as a new one would be.
  tx_pool_->RemoveTransactions(tx_pool_->Pending());
  tx_pool_->SyncKnownHashes({});
}

void Blockchain::ClearStoreLocked() {
  if (block_db_ == nullptr) return;
  (void)block_db_->DeleteFrom(0);
  (void)block_db_->SaveMeta(0, static_cast<uint32_t>(counters_.difficulty));
}

void Blockchain::ClearChainForReset(bool force) {
  util::WriterLock lock(&mu_);
  if (archive_mode_ && !force) {
    util::ConsoleWrite(
        "[Blockchain] ClearChainForReset: BLOCKIERT — ArchiveMode aktiv (Seed-Node). Chain "
        "bleibt erhalten.\n");
    return;
  }
  ClearStoreLocked();
  ResetAllInMemoryStateLocked();
  // The caller may go on to move the folder's snapshot files away.
  snapshots_.Wait();
  util::ConsolePrintf("[Blockchain] ClearChainForReset: Chain und DB geleert (Difficulty: %d)\n",
                      counters_.difficulty);
}

bool Blockchain::ForceFullReset() {
  util::WriterLock lock(&mu_);
  if (block_db_ == nullptr) return false;
  ClearStoreLocked();
  ResetAllInMemoryStateLocked();
  snapshots_.Wait();
  util::ConsoleWrite(
      "[Blockchain] ForceFullReset: DB vollständig geleert (korrupter Zustand behoben)\n");
  return true;
}

util::Result<> Blockchain::CheckRebindFolder(const std::string& dir) const {
  // Snapshots live beside the store: a chain's store folder holds them, or, for a node that
  // started with a store of its own, its node folder directly inside the data folder whose
  // shared store it now takes. A store anywhere else would pair these snapshots with another
  // folder's blocks.
  const auto norm = [](const std::string& p) {
    fs::path n = fs::path(p).lexically_normal();
    return n.has_filename() ? n : n.parent_path();
  };
  const fs::path target = norm(dir);
  if (target == norm(SnapshotFolder())) return util::Ok();
  if (block_db_dir_.empty() && !data_dir_.empty() && target == norm(data_dir_).parent_path()) {
    return util::Ok();
  }
  return util::Errorf("RebindSharedBlockDB abgelehnt: Verzeichnis %s ist nicht das der Chain (%s)",
                      dir, SnapshotFolder());
}

util::Result<> Blockchain::RebindSharedBlockDB(std::shared_ptr<BlockDB> db,
                                               const std::string& dir) {
  if (db == nullptr) return util::Error("RebindSharedBlockDB abgelehnt: keine BlockDB");
  ZV_RETURN_IF_ERROR(CheckRebindFolder(dir));
  std::shared_ptr<BlockDB> old;
  {
    util::WriterLock lock(&mu_);
    old = std::exchange(block_db_, std::move(db));
    owns_block_db_ = false;
    ResetAllInMemoryStateLocked();
  }
  // A store of the chain's own is closed with its last holder; a shared one by the caller that
  // swapped it out, once no chain holds it.
  return util::Ok();
}

uint64_t Blockchain::BootstrapGenesis() {
  util::WriterLock lock(&mu_);
  if (const uint64_t h = Height(); h != 0) return h;
  InvalidateTipStateMemoLocked();
  Block genesis = CreateGenesisBlock();
  blocks_.clear();
  blocks_.push_back(genesis);
  db_height_ = 1;
  if (block_db_ != nullptr) {
    (void)block_db_->Put(genesis);
    (void)block_db_->SaveMeta(1, static_cast<uint32_t>(counters_.difficulty));
  }
  util::ConsolePrintf("[Blockchain] BootstrapGenesis: Genesis-Block (#0) angelegt (Hash: %s...)\n",
                      HashPrefix16(genesis.hash));
  return 1;
}

// --- Fast-sync reset ---

bool Blockchain::ResetAndFastSync() {
  if (!owns_block_db_) {
    util::ConsoleWrite(
        "[FastSync-Reset] Shared BlockDB — ueberspringe FastSync, nutze P2P Quick Sync\n");
    return false;
  }
  util::MutexLock single(&fast_sync_reset_mu_);
  util::ConsoleWrite(
      "[FastSync-Reset] Chain komplett divergiert — starte Neuaufbau per Fast Sync...\n");
  BlockDBOptions db_options;
  {
    util::ReaderLock lock(&mu_);
    db_options = own_db_options_;
  }
  // The download goes into a folder of its own while the chain goes on serving; the old store
  // is touched only once the new one has been checked.
  const std::string dir =
      data_dir_.empty() ? std::string() : NewDownloadDir(data_dir_, clock_->UnixSeconds());
  const auto discard = [&dir] {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  };
  if (!FastSyncFromSeeds(dir)) {
    discard();
    util::ConsoleWrite("[FastSync-Reset] Kein Seed erreichbar — Chain bleibt unveraendert\n");
    return false;
  }
  ChainMeta meta;
  bool sound = false;
  {
    util::Result<std::shared_ptr<BlockDB>> opened = BlockDB::Open(dir, db_options);
    if (!opened.ok()) {
      discard();
      util::ConsolePrintf("[FastSync-Reset] BlockDB oeffnen fehlgeschlagen: %v\n", opened.error());
      return false;
    }
    BlockDB& fresh = **opened;
    meta = fresh.LoadMeta();
    const std::optional<uint64_t> last = fresh.GetLastHeight();
    sound = FastSyncedStoreIsSound(fresh) && last && meta.height <= *last + 1;
    (void)fresh.Close();
  }
  if (!meta.found || meta.height == 0) {
    discard();
    util::ConsoleWrite("[FastSync-Reset] BlockDB nach Download leer\n");
    return false;
  }
  if (!sound) {
    discard();
    util::ConsoleWrite(
        "[FastSync-Reset] Download abgelehnt: BlockDB ungueltig (Genesis/Verkettung) — Chain "
        "bleibt unveraendert\n");
    return false;
  }
  bool loaded = false;
  {
    util::WriterLock lock(&mu_);
    loaded = SwapInFastSyncedStoreLocked(dir, meta.height, meta.difficulty);
  }
  discard();
  if (loaded) SchedulePostLoadSnapshotRefresh();
  return loaded;
}

bool Blockchain::SwapInFastSyncedStoreLocked(const std::string& dir, uint64_t meta_height,
                                             uint32_t difficulty) {
  InvalidateTipStateMemoLocked();
  const fs::path data(data_dir_);
  const fs::path store = data / std::string(kBlockDBFileName);
  const fs::path store_before = data / (std::string(kBlockDBFileName) + std::string(kBeforeSuffix));
  const fs::path snapshot = fs::path(SnapshotDir()) / std::string(kSnapshotFile);
  const fs::path snapshot_before =
      fs::path(SnapshotDir()) / (std::string(kSnapshotFile) + std::string(kBeforeSuffix));
  BlockDBOptions db_options = own_db_options_;

  // Puts the old store back when the new one cannot be taken into use.
  const auto restore_old = [&]() ZV_REQUIRES(mu_) {
    std::error_code ec;
    if (Exists(store_before)) {
      fs::remove(store, ec);
      fs::rename(store_before, store, ec);
    }
    if (util::Result<std::shared_ptr<BlockDB>> old = BlockDB::Open(data_dir_, db_options);
        old.ok()) {
      block_db_ = std::move(*old);
    }
  };

  if (block_db_ != nullptr) {
    (void)block_db_->Close();
    block_db_.reset();
  }
  std::error_code ec;
  fs::remove(store_before, ec);
  if (Exists(store)) fs::rename(store, store_before, ec);
  if (!ec) fs::rename(fs::path(dir) / std::string(kBlockDBFileName), store, ec);
  if (ec) {
    util::ConsolePrintf("[FastSync-Reset] Fehler beim Ersetzen von %s: %v\n",
                        std::string(kBlockDBFileName), ec.message());
    restore_old();
    return false;
  }
  util::Result<std::shared_ptr<BlockDB>> opened = BlockDB::Open(data_dir_, db_options);
  if (!opened.ok()) {
    util::ConsolePrintf("[FastSync-Reset] BlockDB oeffnen fehlgeschlagen: %v\n", opened.error());
    restore_old();
    return false;
  }
  block_db_ = std::move(*opened);

  // The old chain's snapshot does not describe the new one; the seed's, when it sent one, does
  // once the load has checked it against the blocks.
  fs::remove(snapshot_before, ec);
  if (Exists(snapshot)) fs::rename(snapshot, snapshot_before, ec);
  if (const fs::path sent = fs::path(dir) / std::string(kSnapshotFile); Exists(sent)) {
    fs::rename(sent, snapshot, ec);
    if (ec) {
      util::ConsolePrintf("[FastSync-Reset] Fehler beim Ersetzen von %s: %v\n",
                          std::string(kSnapshotFile), ec.message());
    }
  }
  fs::remove(data / "chain_meta.json", ec);

  ResetAllInMemoryStateLocked();
  if (util::Result<> r = LoadFromDBLocked(meta_height, difficulty); !r.ok()) {
    util::ConsolePrintf("[FastSync-Reset] Chain laden fehlgeschlagen: %v\n", r.error());
    return false;
  }
  fs::remove(store_before, ec);
  fs::remove(snapshot_before, ec);
  util::ConsolePrintf("[FastSync-Reset] Erfolgreich! Chain bei Height %d\n", Height());
  return true;
}

// --- Snapshots of the live state ---

util::Result<std::string> Blockchain::CreateFreshSnapshot() const {
  util::ReaderLock lock(&mu_);
  ZV_ASSIGN_OR_RETURN(StateSnapshot snapshot, CreateSnapshotLocked());
  return snapshot.ToJSON();
}

util::Result<StateSnapshot> Blockchain::CreateVerifiedSnapshot() const {
  util::ReaderLock lock(&mu_);
  ZV_ASSIGN_OR_RETURN(StateSnapshot snapshot, CreateSnapshotLocked());
  if (std::optional<Block> b = GetBlock(snapshot.height);
      b && !b->state_hash.empty() && !snapshot.state_hash.empty()) {
    logging::Info(logging::kCatChain, "Snapshot", "Snapshot verifiziert: Height=%d StateHash=%s OK",
                  snapshot.height, HashPrefix16(snapshot.state_hash));
  }
  return snapshot;
}

}  // namespace zovuduv::core
