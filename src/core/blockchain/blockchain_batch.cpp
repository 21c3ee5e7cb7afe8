// Batch apply: a run of blocks applied under one hold of the write lock and written to the store
// in one transaction at the end.
#include <chrono>
#include <span>
#include <utility>

#include "core/blockchain/blockchain.h"
#include "core/ledger/ledger_journal.h"
#include "core/ledger/tx_rules.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::core {

namespace {

// Signatures checked ahead per loop on the pool: enough to keep its threads busy, few enough
// that a run refused early wastes little.
constexpr size_t kSignaturesAhead = 256;

// Verify() of the signed transactions of blocks[from, end) into `out` (unsigned ones stay Ok),
// `end` taking blocks until kSignaturesAhead signatures are gathered; returns `end`. Blocks
// below `height` are left out, as the run skips them, and so are oversized ones (their entry
// stays empty: ValidateTransactions then checks them itself).
size_t VerifyAhead(VerifyPool& pool, const std::vector<Block>& blocks, size_t from, uint64_t height,
                   std::vector<std::vector<util::Result<>>>* out) {
  std::vector<std::pair<size_t, size_t>> items;  // block, transaction
  size_t end = from;
  for (; end < blocks.size() && items.size() < kSignaturesAhead; ++end) {
    const std::vector<Transaction>& txs = blocks[end].transactions;
    if (blocks[end].index < height) continue;
    const size_t first = items.size();
    for (size_t t = 0; t < txs.size(); ++t) {
      if (IsSignedTxType(txs[t].type)) items.emplace_back(end, t);
    }
    // More signed transactions than a block may hold: its count check refuses it before any
    // signature, so an oversized block costs no verifying.
    if (items.size() - first > kMaxTransactionsPerBlock) {
      items.resize(first);
    } else {
      (*out)[end].resize(txs.size());
    }
  }
  pool.ForEach(items.size(), [&](size_t k) {
    const auto [b, t] = items[k];
    (*out)[b][t] = blocks[b].transactions[t].Verify();
  });
  return end;
}

}  // namespace

util::Result<> Blockchain::ValidateBlockStructureLocked(
    const Block& block, std::span<const util::Result<>> signatures) const {
  if (blocks_.empty()) return util::Error("kein letzter Block vorhanden");
  const Block& tip = blocks_.back();
  if (block.index != tip.index + 1) {
    return util::Errorf("ungültiger Index: erwartet %d, bekommen %d", tip.index + 1, block.index);
  }
  if (block.prev_hash != tip.hash) {
    return util::Errorf("ungültiger PrevHash bei Block #%d", block.index);
  }
  if (block.hash != block.CalculateHash()) {
    return util::Errorf("ungültiger Block-Hash bei Block #%d", block.index);
  }
  ZV_RETURN_IF_ERROR(CheckBlockContent(block));
  // A trusted run still proves every transaction: its source vouches for the order of the
  // blocks, not for what they spend.
  return ValidateTransactions(ledger_, token_mgr_, *this, block, signatures);
}

util::Result<> Blockchain::IndexBlocksLocked(std::span<const Block> blocks) {
  return block_db_->Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
    ZV_RETURN_IF_ERROR(txn.IndexBlocks(blocks));
    if (txn.tx().Bucket(kIndexMetaBucket) != nullptr) {
      ZV_RETURN_IF_ERROR(txn.SetIndexHeight(blocks.back().index + 1));
    }
    return util::Ok();
  });
}

Blockchain::BatchResult Blockchain::AddBlockBatch(std::vector<Block> blocks, bool structure_only) {
  BatchResult out;
  if (blocks.empty()) return out;
  util::WriterLock lock(&mu_);
  // The first block's tip check may use the state hash AddBlock remembered; applying a block
  // drops it.
  const util::MonoTime start = clock_->MonotonicNow();

  // The state before the run's first block: what a refused first block, or a refused store
  // write of the whole run, takes the chain back to.
  std::optional<RollbackPoint> run_start;
  const std::optional<ValidatorState> validators_start = on_chain_validator_state_;
  const bool validators_verified_start = validator_state_verified_;

  std::vector<Block> applied;
  // A later block is taken back through the undo journal, as AddBlock does; one with a kind the
  // journal does not cover gets a full copy here instead (refilled for each such block).
  RollbackPoint point;
  // The signatures of the blocks ahead, checked on the pool a stretch at a time. The checks
  // below read them in block order, so the first refused block and its text are the same
  // however the work was split.
  std::vector<std::vector<util::Result<>>> signatures(blocks.size());
  size_t verified_to = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    Block& b = blocks[i];
    if (b.index < Height()) continue;  // already held
    if (i >= verified_to)
      verified_to = VerifyAhead(*verify_pool_, blocks, i, Height(), &signatures);
    util::Result<> check = structure_only ? ValidateBlockStructureLocked(b, signatures[i])
                                          : ValidateBlockLocked(b, signatures[i]);
    std::vector<util::Result<>>().swap(signatures[i]);
    if (!check.ok()) {
      out.error = util::Errorf("Batch-Block #%d abgelehnt: %w", b.index, check.error());
      break;
    }
    RollbackPoint* copy = nullptr;
    if (applied.empty()) {
      copy = &run_start.emplace();
    } else if (!LedgerJournal::Covers(b)) {
      copy = &point;
    }
    if (copy != nullptr) {
      if (util::Result<> taken = TakeRollbackPointLocked(/*check_tip=*/applied.empty(), copy);
          !taken.ok()) {
        out.error = util::Errorf("state-snapshot vor Batch-Block #%d fehlgeschlagen: %w", b.index,
                                 taken.error());
        break;
      }
    }
    const auto roll_back = [&]() ZV_REQUIRES(mu_) {
      if (copy != nullptr) {
        RestoreRollbackPointLocked(*copy);
      } else {
        UndoBlockLocked(&undo_);
      }
    };
    // The journal also runs beside a full copy: it tells the kept state text what changed.
    ApplyBlockEffectsLocked(b, LedgerJournal::Covers(b) ? &undo_ : nullptr);
    const std::string computed = ComputeStateHashLocked();
    if (b.state_hash.empty()) {
      b.state_hash = computed;
    } else if (b.state_hash != computed) {
      ++state_divergence_count_;
      if (!(state_verified_from_genesis_ && state_rebuild_height_ >= b.index)) {
        ++post_rebuild_divergence_count_;
      }
      roll_back();
      out.error = util::Errorf("StateHash-Mismatch bei Batch-Block #%d: erwartet=%s berechnet=%s",
                               b.index, HashPrefix16(b.state_hash), HashPrefix16(computed));
      break;
    }
    util::Result<ValidatorStateStep> step = ValidatorTransitionLocked(b);
    if (!step.ok()) {
      roll_back();
      out.error = util::Errorf("Batch-Block #%d abgelehnt: %w", b.index, step.error());
      break;
    }
    StoreValidatorStateLocked(*step);
    blocks_.push_back(b);
    if (block_db_ != nullptr) db_height_ = b.index + 1;
    applied.push_back(std::move(b));
    ++out.applied;
    if (out.applied % 1000 == 0 && blocks_.size() > block_ram_window_) {
      blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(
                                                           blocks_.size() - block_ram_window_));
    }
  }
  if (applied.empty()) return out;

  if (block_db_ != nullptr) {
    util::Result<> written = block_db_->Update(
        [&](BlockDB::WriteTxn& txn) -> util::Result<> { return txn.PutBlocks(applied); });
    if (!written.ok()) {
      // Nothing of the run reached the store: take it back out of state, window and height.
      RestoreRollbackPointLocked(*run_start);
      on_chain_validator_state_ = validators_start;
      validator_state_verified_ = validators_verified_start;
      ReloadWindowFromStoreLocked();
      InvalidateProcessedWindowLocked();
      out.applied = 0;
      out.error = util::Errorf("batch DB-write fehlgeschlagen: %w", written.error());
      return out;
    }
    if (util::Result<> meta =
            block_db_->SaveMeta(db_height_, static_cast<uint32_t>(counters_.difficulty));
        !meta.ok()) {
      out.error = util::Errorf("batch meta-write fehlgeschlagen: %w", meta.error());
    } else if (!IndexBlocksLocked(applied).ok()) {
      // Refused as a whole: block by block, so that a fault keeps the run's index entries and
      // index height up to the last block the store took.
      for (const Block& b : applied) (void)IndexBlocksLocked({&b, 1});
    }
  }

  // The run's blocks are stored as they are in `applied` (a refused write returned above).
  PruneProcessedTxHashesLocked(
      1000, block_db_ != nullptr ? std::span<const Block>(applied) : std::span<const Block>());
  // The pool learns of the run only once it is stored.
  for (const Block& b : applied) {
    std::vector<std::string> hashes;
    hashes.reserve(b.transactions.size());
    for (const Transaction& tx : b.transactions) hashes.push_back(tx.hash);
    tx_pool_->MarkProcessed(hashes);
    tx_pool_->RemoveTransactions(b.transactions);
  }
  if (blocks_.size() > block_ram_window_) {
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(
                                                         blocks_.size() - block_ram_window_));
  }
  MaybeCreateSnapshotLocked();
  MaybePruneOldBlocksLocked();
  const double seconds = std::chrono::duration<double>(clock_->MonotonicNow() - start).count();
  util::ConsolePrintf("[Blockchain] AddBlockBatch: %d Blocks in %.1fs (%.0f Bl/s). Chain bei #%d\n",
                      out.applied, seconds, seconds > 0 ? out.applied / seconds : 0.0,
                      Height() - 1);
  return out;
}

}  // namespace zovuduv::core
