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

// Signatures the pool's workers may check past the block being applied: enough to keep them
// busy through a block's apply, few enough that a run refused early wastes little.
constexpr size_t kSignaturesAhead = 1024;

// The signature checks of a run, in block order: Verify() of every signed transaction of the
// blocks at or above `height`, into `results` (unsigned ones stay Ok). Oversized blocks are
// left out (their entry stays empty: the transaction check refuses them on their count before
// any signature).
struct RunSignatures {
  std::vector<std::vector<util::Result<>>> results;
  std::vector<std::pair<size_t, size_t>> items;  // block, transaction
  std::vector<size_t> block_end;                 // items of blocks [0, b] end here

  RunSignatures(const std::vector<Block>& blocks, uint64_t height)
      : results(blocks.size()), block_end(blocks.size()) {
    for (size_t b = 0; b < blocks.size(); ++b) {
      const std::vector<Transaction>& txs = blocks[b].transactions;
      const size_t first = items.size();
      if (blocks[b].index >= height) {
        for (size_t t = 0; t < txs.size(); ++t) {
          if (IsSignedTxType(txs[t].type)) items.emplace_back(b, t);
        }
        if (items.size() - first > kMaxTransactionsPerBlock) {
          items.resize(first);
        } else {
          results[b].resize(txs.size());
        }
      }
      block_end[b] = items.size();
    }
  }
};

}  // namespace

struct Blockchain::BlocksAhead::State {
  State(std::shared_ptr<VerifyPool> p, const std::vector<Block>& b, uint64_t height)
      : pool(std::move(p)),
        blocks(b),
        sigs(b, height),
        stream(
            *pool, sigs.items.size(),
            [this](size_t k) {
              const auto [block, t] = sigs.items[k];
              sigs.results[block][t] = blocks[block].transactions[t].Verify();
            },
            kSignaturesAhead) {}

  const std::shared_ptr<VerifyPool> pool;
  const std::vector<Block>& blocks;
  RunSignatures sigs;
  VerifyPool::Stream stream;  // last: stopped before the results it writes go
};

Blockchain::BlocksAhead::BlocksAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}
Blockchain::BlocksAhead::~BlocksAhead() = default;

std::unique_ptr<Blockchain::BlocksAhead> Blockchain::CheckSignaturesAhead(
    const std::vector<Block>& blocks) const {
  return std::unique_ptr<BlocksAhead>(
      new BlocksAhead(std::make_unique<BlocksAhead::State>(verify_pool_, blocks, GetHeight())));
}

util::Result<> Blockchain::AddBlockAhead(BlocksAhead& ahead, size_t i) {
  BlocksAhead::State& s = *ahead.state_;
  s.stream.WaitFor(s.sigs.block_end[i]);
  std::vector<util::Result<>> signatures;
  signatures.swap(s.sigs.results[i]);
  return AddBlockChecked(s.blocks[i], signatures);
}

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
  return ValidateTransactions(ledger_, token_mgr_, *this, block, signatures, verify_pool_.get());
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

  // The run's applied blocks are moved into the window, not copied (a block of signed
  // transfers is megabytes), and the store write reads them from there: the window is cut only
  // after the write. It then holds at most what the run's list held before.
  const size_t run_from = blocks_.size();
  // A later block is taken back through the undo journal, as AddBlock does; one with a kind the
  // journal does not cover gets a full copy here instead (refilled for each such block).
  RollbackPoint point;
  // The signatures of the blocks ahead are checked on the pool's workers while this thread
  // applies the blocks before them. The checks below read them in block order, so the first
  // refused block and its text are the same however the work was split; the blocks themselves
  // are only read until the stream is gone.
  RunSignatures sigs(blocks, Height());
  std::optional<VerifyPool::Stream> verifying;
  verifying.emplace(
      *verify_pool_, sigs.items.size(),
      [&sigs, &blocks](size_t k) {
        const auto [b, t] = sigs.items[k];
        sigs.results[b][t] = blocks[b].transactions[t].Verify();
      },
      kSignaturesAhead);
  for (size_t i = 0; i < blocks.size(); ++i) {
    Block& b = blocks[i];
    if (b.index < Height()) continue;  // already held
    verifying->WaitFor(sigs.block_end[i]);
    util::Result<> check = structure_only ? ValidateBlockStructureLocked(b, sigs.results[i])
                                          : ValidateBlockLocked(b, sigs.results[i]);
    std::vector<util::Result<>>().swap(sigs.results[i]);
    if (!check.ok()) {
      out.error = util::Errorf("Batch-Block #%d abgelehnt: %w", b.index, check.error());
      break;
    }
    RollbackPoint* copy = nullptr;
    if (out.applied == 0) {
      copy = &run_start.emplace();
    } else if (!LedgerJournal::Covers(b)) {
      copy = &point;
    }
    if (copy != nullptr) {
      if (util::Result<> taken = TakeRollbackPointLocked(/*check_tip=*/out.applied == 0, copy);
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
    if (block_db_ != nullptr) db_height_ = b.index + 1;
    blocks_.push_back(std::move(b));
    ++out.applied;
  }
  // Nothing checked ahead is needed any more.
  verifying.reset();
  if (out.applied == 0) return out;
  const std::span<const Block> applied(blocks_.data() + run_from, static_cast<size_t>(out.applied));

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
