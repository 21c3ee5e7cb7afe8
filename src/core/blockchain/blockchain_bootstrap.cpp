// Bootstrap from a run of blocks handed over by a seed or a peer: into an empty chain, or as a
// quick-sync jump into a chain far behind. A run from the genesis block is proven by the replay
// aside before it is stored; a run from higher up takes its state from a snapshot that matches
// one of its blocks.
#include <utility>

#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::core {
namespace {

constexpr uint64_t kQuickSyncJumpBlocks = 2000;

// Consecutive indexes, links and hashes of every element after the first.
util::Result<> CheckRunLinks(const std::vector<Block>& run) {
  for (size_t i = 1; i < run.size(); ++i) {
    const Block& b = run[i];
    if (b.index != run[i - 1].index + 1) {
      return util::Errorf("bootstrap: Index-Bruch bei Block #%d", b.index);
    }
    if (b.prev_hash != run[i - 1].hash) {
      return util::Errorf("bootstrap: PrevHash-Bruch bei Block #%d", b.index);
    }
    if (b.CalculateHash() != b.hash)
      return util::Errorf("bootstrap: Hash-Fehler bei Block #%d", b.index);
  }
  for (const Block& b : run) {
    if (util::Result<> content = CheckBlockContent(b); !content.ok()) {
      return util::Errorf("bootstrap: %w", content.error());
    }
  }
  return util::Ok();
}

}  // namespace

util::Result<> Blockchain::ProveRunFromGenesis(const std::vector<Block>& run) const {
  if (run.empty()) return util::Error("keine Bloecke zum Bootstrap");
  const Block& first = run.front();
  if (first.index > 1 ||
      (first.index == 0 &&
       (first.hash != GenesisBlockHash() || first.CalculateHash() != first.hash)) ||
      (first.index == 1 && first.prev_hash != GenesisBlockHash())) {
    return util::Error("bootstrap: Genesis-Block passt nicht");
  }
  ZV_RETURN_IF_ERROR(CheckRunLinks(run));
  std::vector<Block> from_genesis;
  if (first.index == 1) {
    from_genesis.reserve(run.size() + 1);
    from_genesis.push_back(CreateGenesisBlock());
  }
  from_genesis.insert(from_genesis.end(), run.begin(), run.end());
  util::Result<> replayed;
  (void)ReplayAside(from_genesis, 0, &replayed);
  if (!replayed.ok()) return util::Errorf("bootstrap: %w", replayed.error());
  return util::Ok();
}

util::Result<> Blockchain::BootstrapFromBlocks(const std::vector<Block>& run, bool force) {
  if (run.empty()) return util::Error("keine Bloecke zum Bootstrap");
  const Block& first = run.front();
  const Block& last = run.back();
  // A run from the bottom is this network's chain or nothing.
  if ((first.index == 0 &&
       (first.hash != GenesisBlockHash() || first.CalculateHash() != first.hash)) ||
      (first.index == 1 && first.prev_hash != GenesisBlockHash())) {
    return util::Error("bootstrap: Genesis-Block passt nicht");
  }

  util::WriterLock lock(&mu_);
  if (first.index > 1) {
    if (util::Result<StateSnapshot> snap = snapshots_.Load(); !snap.ok()) {
      return util::Errorf("bootstrap ab Block #%d ohne gueltigen Snapshot abgebrochen: %w",
                          first.index, snap.error());
    }
  }
  // A run from higher up gets its state from a snapshot of one of its own blocks; without one
  // nothing is stored or deleted.
  const auto snapshot_fits_run = [&]() ZV_REQUIRES(mu_) -> util::Result<> {
    const SnapshotBlockLookup in_run = [&](uint64_t height) -> std::optional<SnapshotBlockRef> {
      if (height < first.index || height > last.index) return std::nullopt;
      const Block& b = run[height - first.index];
      return SnapshotBlockRef{b.hash, b.state_hash};
    };
    if (!snapshots_.LoadBest(last.index + 1, in_run).ok()) {
      return util::Errorf("bootstrap ab Block #%d ohne verifizierbaren Snapshot abgebrochen",
                          first.index);
    }
    return util::Ok();
  };

  const uint64_t h = Height();
  if (h > 1) {
    if (block_db_ != nullptr) {
      if (const ChainMeta meta = block_db_->LoadMeta();
          meta.found && meta.height > last.index + 1) {
        return util::Errorf(
            "Quick-Sync-Jump abgebrochen: DB hat bereits %d Bloecke (Bootstrap "
            "nur bis #%d)",
            meta.height, last.index);
      }
    }
    if (first.index <= h + kQuickSyncJumpBlocks) {
      return util::Errorf(
          "bootstrap nur fuer leere Chains oder Quick-Sync-Jump (aktuell: %d, erster Block: #%d)",
          h, first.index);
    }
    if (archive_mode_ && !force) {
      return util::Error(
          "Quick-Sync-Jump blockiert: ArchiveMode aktiv (Seed-Node). Inkrementeller Sync "
          "erforderlich");
    }
    ZV_RETURN_IF_ERROR(CheckRunLinks(run));
    ZV_RETURN_IF_ERROR(snapshot_fits_run());
    util::ConsolePrintf(
        "[Blockchain] Quick-Sync-Jump: Chain bei %d, Blocks ab #%d — Reset und Bootstrap\n", h,
        first.index);
    if (block_db_ != nullptr) {
      ClearStoreLocked();
      util::ConsoleWrite("[Blockchain] Quick-Sync-Jump: Alte Blocks aus DB geloescht\n");
    }
    InvalidateTipStateMemoLocked();
    blocks_.clear();
    db_height_ = 0;
    ResetLedgerStateLocked();
  }

  if (block_db_ != nullptr) {
    const ChainMeta meta = block_db_->LoadMeta();
    if (meta.found && meta.height > 1 && meta.height >= last.index + 1) {
      util::ConsolePrintf(
          "[Blockchain] Bootstrap abgebrochen: DB hat bereits %d Bloecke (Bootstrap bis #%d). "
          "Lade von DB.\n",
          meta.height, last.index);
      if (LoadFromDBLocked(meta.height, meta.difficulty).ok()) return util::Ok();
      util::ConsoleWrite(
          "[Blockchain] DB-Load nach Race-Detection fehlgeschlagen — fahre mit Bootstrap fort\n");
    }
  }

  ZV_RETURN_IF_ERROR(CheckRunLinks(run));
  // From the bottom: the whole run is proven before anything is stored. From higher up: the
  // snapshot must fit before the store changes.
  std::unique_ptr<Blockchain> aside;
  if (first.index <= 1) {
    std::vector<Block> from_genesis;
    if (first.index == 1) {
      from_genesis.reserve(run.size() + 1);
      from_genesis.push_back(CreateGenesisBlock());
    }
    from_genesis.insert(from_genesis.end(), run.begin(), run.end());
    util::Result<> replayed;
    aside = ReplayAside(from_genesis, 0, &replayed);
    if (!replayed.ok()) return util::Errorf("bootstrap: %w", replayed.error());
  } else if (h <= 1) {
    ZV_RETURN_IF_ERROR(snapshot_fits_run());
  }

  if (block_db_ != nullptr && first.index > 0) {
    util::Result<Block> below = block_db_->Get(first.index - 1);
    if (below.ok() && below->hash != first.prev_hash) {
      util::ConsolePrintf(
          "[Blockchain] Bootstrap: Chain-Konflikt bei #%d (DB-Hash %s... != PrevHash %s...) — "
          "loesche DB ab #%d\n",
          first.index - 1, HashPrefix16(below->hash), HashPrefix16(first.prev_hash), first.index);
      (void)block_db_->DeleteFrom(first.index);
    } else if (!below.ok()) {
      if (util::Result<Block> at = block_db_->Get(first.index); at.ok() && at->hash != first.hash) {
        util::ConsolePrintf(
            "[Blockchain] Bootstrap: Ueberschreibe anderen Chain-Block #%d in DB (Hash-Konflikt)\n",
            first.index);
        (void)block_db_->DeleteFrom(first.index);
      }
    }
  }

  if (block_db_ != nullptr) {
    // The replayed blocks carry the state hashes the replay computed (and, for a run from
    // block 1, the genesis block below it).
    util::Result<> put = [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      return block_db_->PutBatch(aside != nullptr ? aside->blocks_ : run);
    }();
    if (!put.ok()) return util::Errorf("bootstrap: DB-Write fehlgeschlagen: %w", put.error());
    (void)block_db_->SaveMeta(last.index + 1, static_cast<uint32_t>(counters_.difficulty));
  }
  InvalidateTipStateMemoLocked();
  db_height_ = last.index + 1;

  if (aside != nullptr) {
    util::WriterLock aside_lock(&aside->mu_);
    AdoptAsideLocked(*aside);
    util::ConsolePrintf(
        "[Blockchain] Bootstrap: Partieller State aus %d Bloecken (kein Snapshot verfuegbar)\n",
        run.size());
  } else {
    // The window ends at the run's last block before the snapshot's lookups go through it.
    const size_t keep = std::min(run.size(), block_ram_window_);
    blocks_.assign(run.end() - static_cast<std::ptrdiff_t>(keep), run.end());
    ResetLedgerStateLocked();
    if (!RebuildStateFromSnapshotLocked()) {
      return util::Errorf("bootstrap ab Block #%d ohne verifizierbaren Snapshot abgebrochen",
                          first.index);
    }
    PruneProcessedTxHashesLocked(1000);
    const std::set<std::string, std::less<>>& set = ledger_.processed_tx_hashes;
    tx_pool_->SyncKnownHashes(TxHashSet(set.begin(), set.end()));
    util::ConsoleWrite(
        "[Blockchain] Bootstrap: Voller State aus Snapshot geladen (korrekte Balances/Bonds)\n");
  }
  ClearStatsCacheLocked();

  util::ConsolePrintf("[Blockchain] Quick Sync Bootstrap: %d Bloecke ab #%d (Hoehe: %d)\n",
                      run.size(), first.index, db_height_);
  if (archive_mode_ && first.index != 0) {
    util::ConsolePrintf(
        "[CHAIN-INTEGRITY] CRITICAL: ArchiveMode-Node hat KEINE Full Chain! Erster Block: #%d "
        "(erwartet: #0). Bloecke #0–#%d fehlen. Seed-Chain-Integrity-Watchdog blockiert "
        "historischen Sync.\n",
        first.index, first.index - 1);
  }
  return util::Ok();
}

}  // namespace zovuduv::core
