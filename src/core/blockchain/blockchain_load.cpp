// The start-up load: from the block database, from legacy JSON chain files, by fast sync from
// the seeds, or as a fresh genesis chain.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "util/console.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

// Guards both process-wide hooks below. It is held only while one is copied or swapped, never
// during a call, so a hook may run long or set a new hook without blocking on this mutex.
util::Mutex g_seams_mu;
FastSyncFn g_fast_sync ZV_GUARDED_BY(g_seams_mu);
ChainMigrationHook g_migration_hook ZV_GUARDED_BY(g_seams_mu);

ChainMigrationHook CurrentMigrationHook() {
  util::MutexLock l(&g_seams_mu);
  return g_migration_hook;
}

}  // namespace

// A fast-synced store is somebody else's data: it must start at this network's genesis block
// and every stored block must hash and link to the one before, without a hole.
bool FastSyncedStoreIsSound(const BlockDB& db) {
  const std::string genesis = GenesisBlockHash();
  // The next height due and, at the end, the number of blocks seen. A store starting at block 1,
  // or going from 4 to 6, stops at the first test below. Only success or failure of the walk is
  // used, so the error texts go no further.
  uint64_t expected = 0;
  std::string prev_hash;
  util::Result<> walk = db.ForEach([&](const Block& b) -> util::Result<> {
    if (b.index != expected) return util::Error("luecke");
    if (b.CalculateHash() != b.hash) return util::Error("hash");
    if (expected == 0 ? b.hash != genesis : b.prev_hash != prev_hash) {
      return util::Error("verkettung");
    }
    prev_hash = b.hash;
    ++expected;
    return util::Ok();
  });
  // A walk over an empty store succeeds without testing a block, so the count must be above zero
  // as well.
  return walk.ok() && expected > 0;
}

// Swaps the new function in and hands back the old one, so a caller can restore it later.
FastSyncFn SetFastSyncFromSeeds(FastSyncFn fn) {
  util::MutexLock l(&g_seams_mu);
  std::swap(g_fast_sync, fn);
  return fn;
}

bool FastSyncFromSeeds(const std::string& dir) {
  FastSyncFn fn;
  {
    util::MutexLock l(&g_seams_mu);
    fn = g_fast_sync;
  }
  if (dir.empty() || !fn) return false;
  return fn(dir);
}

ChainMigrationHook SetChainMigrationHook(ChainMigrationHook hook) {
  util::MutexLock l(&g_seams_mu);
  std::swap(g_migration_hook, hook);
  return hook;
}

// Builds the chain around its own store and then loads it. The store options are copied before
// options is moved away, since FastSyncLocked needs them to open the store again. The lock ends
// before InitBlockchain, which takes mu_ itself.
std::unique_ptr<Blockchain> Blockchain::NewBlockchain(std::string data_dir,
                                                      BlockchainOptions options) {
  const BlockDBOptions db_options = options.db;
  std::unique_ptr<Blockchain> chain = WithOwnDB(std::move(data_dir), std::move(options));
  {
    util::WriterLock lock(&chain->mu_);
    chain->own_db_options_ = db_options;
  }
  chain->InitBlockchain();
  return chain;
}

// Pads the height to six digits: block 12 is blocks/000012.json under the data directory.
std::string Blockchain::BlockFilePath(uint64_t index) const {
  return (std::filesystem::path(data_dir_) / "blocks" / util::Format("%06d.json", index)).string();
}

// Any error from Load leads to a genesis chain, whatever the cause. The migration hook is called
// without mu_ held, so it can lock the chain itself, and its failure is only logged. The
// transaction pool is loaded last, once the chain is in place.
void Blockchain::InitBlockchain() {
  if (util::Result<> loaded = Load(); !loaded.ok()) {
    util::WriterLock lock(&mu_);
    StartGenesisChainLocked();
    util::ConsoleWrite("[Blockchain] Genesis-Block erstellt\n");
  } else {
    util::ReaderLock lock(&mu_);
    util::ConsolePrintf("[Blockchain] Chain geladen: %d Blöcke (RAM-Window: %d)\n",
                        block_db_ != nullptr ? db_height_ : blocks_.size(), blocks_.size());
  }
  if (ChainMigrationHook hook = CurrentMigrationHook()) {
    if (util::Result<> migrated = hook(*this); !migrated.ok()) {
      util::ConsolePrintf("[Blockchain] Migration Warnung: %v\n", migrated.error());
    }
  }
  tx_pool_->Load();
}

// Needs mu_ held for writing. A load can fail after it has filled part of the state, so the state
// is reset before the effects of the genesis block are applied.
void Blockchain::StartGenesisChainLocked() {
  InvalidateTipStateMemoLocked();
  Block genesis = CreateGenesisBlock();
  blocks_.clear();
  ResetStateForRebuildLocked();
  on_chain_validator_state_.reset();
  validator_state_verified_ = false;
  ApplyBlockEffectsLocked(genesis);
  AdvanceValidatorStateLocked(genesis);
  // A count of blocks, not the index of the tip: genesis at index 0 makes it 1.
  db_height_ = 1;
  InvalidateProcessedWindowLocked();
  ClearStatsCacheLocked();
  // Only into an empty store: a load that failed over stored blocks (a sibling's, say) must not
  // overwrite them or cut their meta back to one block.
  if (block_db_ != nullptr && !block_db_->GetLastHeight()) {
    (void)block_db_->PutAndIndex(genesis);
    (void)block_db_->SaveMeta(1, static_cast<uint32_t>(counters_.difficulty));
  }
  blocks_.push_back(std::move(genesis));
}

util::Result<> Blockchain::Load() {
  bool from_db = false;
  util::Result<> loaded;
  {
    util::WriterLock lock(&mu_);
    loaded = LoadLocked(&from_db);
  }
  // LoadLocked sets from_db before the blocks are read, so the flag alone does not mean success.
  // The refresh is scheduled after mu_ is released.
  if (loaded.ok() && from_db) SchedulePostLoadSnapshotRefresh();
  return loaded;
}

// Tries the sources in turn: the block store, block files with a chain_meta.json, a single
// blockchain.json, then fast sync. A source that is recognised decides the outcome; if it fails,
// its error is returned and the next one is not tried.
util::Result<> Blockchain::LoadLocked(bool* from_db) {
  namespace fs = std::filesystem;
  if (data_dir_.empty()) return util::Error("kein Datenverzeichnis konfiguriert");
  if (block_db_ != nullptr) {
    if (const ChainMeta meta = block_db_->LoadMeta(); meta.found && meta.height != 0) {
      *from_db = true;
      return LoadFromDBLocked(meta.height, meta.difficulty);
    }
  }
  const fs::path dir(data_dir_);
  if (util::Result<std::string> text = util::ReadFile((dir / "chain_meta.json").string());
      text.ok()) {
    util::Result<boost::json::object> meta = util::json::ParseObject(*text);
    uint64_t height = 0;
    int64_t version = 0;
    if (meta.ok() && util::json::GetUint64(*meta, "height", &height).ok() &&
        util::json::GetInt64(*meta, "version", &version).ok() && version > 1) {
      util::ConsolePrintf("[Blockchain] JSON-v2 erkannt, migriere %d Bloecke zu DizezDB...\n",
                          height);
      return MigrateFromJSONFilesLocked(height);
    }
  }
  if (util::Result<std::string> text = util::ReadFile((dir / "blockchain.json").string());
      text.ok()) {
    return LoadLegacyJSONLocked(*text);
  }
  // Fast sync closes and replaces the store, so it is open only to a chain that owns it. With a
  // shared store the error below lets InitBlockchain start from genesis.
  if (owns_block_db_) return FastSyncLocked(from_db);
  util::ConsoleWrite(
      "[Blockchain] Shared BlockDB leer — ueberspringe Fast Sync (P2P Quick Sync nach Start)\n");
  return util::Error("keine Chain-Daten gefunden (shared DB, warte auf P2P Quick Sync)");
}

util::Result<> Blockchain::FastSyncLocked(bool* from_db) {
  namespace fs = std::filesystem;
  const std::string dir = block_db_dir_.empty() ? data_dir_ : block_db_dir_;
  if (!FastSyncFromSeeds(dir)) return util::Error("keine Chain-Daten gefunden");
  if (block_db_ != nullptr) {
    (void)block_db_->Close();
    block_db_.reset();
  }
  util::Result<std::shared_ptr<BlockDB>> opened = BlockDB::Open(dir, own_db_options_);
  if (!opened.ok()) {
    return util::Errorf("BlockDB nach Fast Sync oeffnen fehlgeschlagen: %w", opened.error());
  }
  block_db_ = std::move(*opened);
  const ChainMeta meta = block_db_->LoadMeta();
  // Blocks without meta pass this point and are still checked for soundness, but are refused
  // further down, because height and difficulty are taken from the meta.
  if ((!meta.found || meta.height == 0) && !block_db_->GetLastHeight()) {
    return util::Error("Fast Sync: BlockDB nach Download leer");
  }
  if (!FastSyncedStoreIsSound(*block_db_)) {
    // Kept for inspection, out of the way of the empty store the genesis chain starts in.
    const std::string path = block_db_->Path();
    (void)block_db_->Close();
    block_db_.reset();
    const int64_t unix_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    std::error_code ec;
    fs::rename(path, util::Format("%s.rejected-%d", path, unix_seconds), ec);
    // If no new store opens, block_db_ stays null and the genesis chain lives in memory alone.
    if (util::Result<std::shared_ptr<BlockDB>> fresh = BlockDB::Open(dir, own_db_options_);
        fresh.ok()) {
      block_db_ = std::move(*fresh);
    }
    return util::Error("Fast Sync: BlockDB ungueltig (Genesis/Verkettung)");
  }
  if (!meta.found || meta.height == 0) return util::Error("Fast Sync: BlockDB nach Download leer");
  *from_db = true;
  return LoadFromDBLocked(meta.height, meta.difficulty);
}

util::Result<> Blockchain::LoadFromDBLocked(uint64_t meta_height, uint32_t difficulty) {
  InvalidateTipStateMemoLocked();
  if (block_db_ == nullptr) return util::Error("keine BlockDB verfuegbar");
  counters_.difficulty = difficulty;
  const std::optional<uint64_t> last = block_db_->GetLastHeight();
  // Stored blocks outrank the meta: with meta height 100 and a last block 104 the height becomes
  // 105. The meta height counts only when the store gives no last height.
  db_height_ = last ? *last + 1 : meta_height;
  if (last) {
    const ConsistencyResult c = block_db_->ValidateConsistency();
    if (!c.is_consistent) {
      util::ConsolePrintf(
          "[Blockchain] DB-Inkonsistenz erkannt! Blocks: %d, Luecken: %d, Konsistenter Bereich: "
          "#%d-#%d (%d Blocks)\n",
          c.total_blocks, c.gap_count, c.consistent_from, c.consistent_to, c.consistent_count);
      // Blocks from 0 upwards below the consistent range are an early part of the history and
      // stay. If the lowest block is above 0, what lies below the range is removed: a range from
      // 50 deletes 0 to 49.
      if (c.lowest_height == 0 && c.consistent_from > 0) {
        util::ConsolePrintf(
            "[Blockchain] Tip-First-Sync-Pattern erkannt: History #0-... + Tip #%d-#%d. "
            "History-Fill-Blocks werden BEWAHRT (kein Loeschen).\n",
            c.consistent_from, c.consistent_to);
      } else if (c.consistent_from > 0) {
        if (util::Result<> del = block_db_->DeleteRange(0, c.consistent_from - 1); del.ok()) {
          util::ConsolePrintf(
              "[Blockchain] Orphaned Blocks unter #%d geloescht — Chain startet jetzt ab #%d "
              "(kein Full-Resync noetig)\n",
              c.consistent_from, c.consistent_from);
        } else {
          util::ConsolePrintf("[Blockchain] Warnung: Orphaned Blocks loeschen fehlgeschlagen: %v\n",
                              del.error());
        }
      }
      db_height_ = c.consistent_to + 1;
      (void)block_db_->SaveMeta(db_height_, static_cast<uint32_t>(counters_.difficulty));
    }
  }
  RebuildStateFromDBLocked();
  if (db_height_ == 0) return util::Ok();
  // With height 1000 and a window of 100 this reads blocks 900 to 999; with height 5 it reads 0 to
  // 4. The return for height 0 above keeps db_height_ - 1 from wrapping around.
  const uint64_t w = std::min<uint64_t>(block_ram_window_, db_height_);
  std::vector<Block> window;
  if (util::Result<> read = block_db_->GetRange(db_height_ - w, db_height_ - 1, &window);
      !read.ok()) {
    return util::Errorf("ram-window laden fehlgeschlagen: %w", read.error());
  }
  blocks_ = std::move(window);
  return util::Ok();
}

// Collects the block files from 0 up and stops at the first missing or damaged one, keeping what
// came before: with block 6 unreadable, blocks 0 to 5 are migrated.
util::Result<> Blockchain::MigrateFromJSONFilesLocked(uint64_t meta_height) {
  std::vector<Block> blocks;
  bool complete = true;
  for (uint64_t i = 0; i < meta_height; ++i) {
    util::Result<std::string> text = util::ReadFile(BlockFilePath(i));
    if (!text.ok()) {
      util::ConsolePrintf("[Blockchain] Migration: Block #%d nicht lesbar — %d Bloecke migriert\n",
                          i, blocks.size());
      complete = false;
      break;
    }
    util::Result<Block> block = DecodeBlock(*text);
    if (!block.ok()) {
      util::ConsolePrintf("[Blockchain] Migration: Block #%d korrupt — %d Bloecke migriert\n", i,
                          blocks.size());
      complete = false;
      break;
    }
    blocks.push_back(std::move(*block));
  }
  // Files written after the meta only continue a chain that is whole below them; above a hole
  // they would be taken for the heights they do not have.
  for (uint64_t k = meta_height; complete; ++k) {
    util::Result<std::string> text = util::ReadFile(BlockFilePath(k));
    if (!text.ok()) break;
    util::Result<Block> block = DecodeBlock(*text);
    if (!block.ok()) break;
    blocks.push_back(std::move(*block));
    util::ConsolePrintf(
        "[Blockchain] Zusaetzlichen Block #%d nach Meta-Hoehe gefunden (Crash-Recovery)\n", k);
  }
  if (blocks.empty()) return util::Error("keine Bloecke zum Migrieren gefunden");
  // The store is written first, because AdoptMigratedBlocksLocked ends by cleaning up the legacy
  // files.
  if (block_db_ != nullptr) {
    if (util::Result<> put = block_db_->PutBatch(blocks); !put.ok()) {
      return util::Errorf("db-migration fehlgeschlagen: %w", put.error());
    }
  }
  const size_t n = blocks.size();
  AdoptMigratedBlocksLocked(std::move(blocks));
  util::ConsolePrintf("[Blockchain] Migration abgeschlossen: %d Bloecke von JSON → DizezDB\n", n);
  return util::Ok();
}

util::Result<> Blockchain::LoadLegacyJSONLocked(const std::string& text) {
  std::vector<Block> blocks;
  // The lambda gives the macros something to return from, so one place wraps each decoding error.
  // One bad block rejects the whole text, unlike the migration from single files, which keeps the
  // blocks before it.
  util::Result<> decoded = [&]() -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(boost::json::object o, util::json::ParseObject(text));
    const boost::json::array* list = nullptr;
    ZV_RETURN_IF_ERROR(util::json::GetArray(o, "blocks", &list));
    if (list != nullptr) {
      for (const boost::json::value& v : *list) {
        ZV_ASSIGN_OR_RETURN(Block b, BlockFromJson(v, "blocks"));
        blocks.push_back(std::move(b));
      }
    }
    return util::Ok();
  }();
  if (!decoded.ok()) return util::Errorf("deserialisierung fehlgeschlagen: %w", decoded.error());
  util::ConsolePrintf("[Blockchain] Legacy-Format erkannt, migriere %d Bloecke zu DizezDB...\n",
                      blocks.size());
  // A chain of no blocks is no chain: the start goes on to the genesis chain.
  if (blocks.empty()) return util::Error("keine Bloecke zum Migrieren gefunden");
  if (block_db_ != nullptr) {
    if (util::Result<> put = block_db_->PutBatch(blocks); !put.ok()) {
      // Going on would leave a chain whose blocks are in no store and whose state, rebuilt from
      // the store, is empty; the legacy files, their only copy, stay for the next start.
      util::ConsolePrintf("[Blockchain] DB-Migration Warnung: %v\n", put.error());
      return util::Errorf("db-migration fehlgeschlagen: %w", put.error());
    }
  }
  AdoptMigratedBlocksLocked(std::move(blocks));
  return util::Ok();
}

// Takes over blocks already written to the store, if there is one. The height is set to their
// count, so they have to start at block 0 without a hole.
void Blockchain::AdoptMigratedBlocksLocked(std::vector<Block> blocks) {
  InvalidateTipStateMemoLocked();
  const uint64_t n = blocks.size();
  blocks_ = std::move(blocks);
  db_height_ = n;
  if (block_db_ != nullptr) {
    (void)block_db_->SaveMeta(db_height_, static_cast<uint32_t>(counters_.difficulty));
  }
  // The rebuild comes before the trim, while blocks_ still holds the whole chain; without a store
  // that is the only full copy in memory.
  RebuildStateLocked();
  // With 1500 blocks and a window of 1000 the first 500 are dropped. The size test keeps end()
  // minus the window from pointing before begin().
  if (blocks_.size() > block_ram_window_) {
    blocks_.erase(blocks_.begin(), blocks_.end() - static_cast<std::ptrdiff_t>(block_ram_window_));
  }
  CleanupLegacyFilesLocked();
}

}  // namespace zovuduv::core
