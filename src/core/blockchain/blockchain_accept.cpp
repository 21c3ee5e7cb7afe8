// Block acceptance: genesis start, the header checks, AddBlock with its exact rollback, the
// replay step every road shares, the processed-transaction set and the reads around the tip.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "config/emission.h"
#include "core/attestation/attestation.h"
#include "core/blockchain/blockchain.h"
#include "core/ledger/bodrr_ops.h"
#include "core/ledger/credit_ops.h"
#include "core/ledger/totmann_ops.h"
#include "core/ledger/tx_rules.h"
#include "util/console.h"
#include "util/format.h"
#include "util/time_text.h"

namespace zovuduv::core {
namespace {

constexpr int64_t kMaxFutureSeconds = 120;
constexpr int64_t kMinBlockSpacingSeconds = 3;
constexpr uint64_t kProcessedWindowBlocks = 1000;
constexpr uint64_t kResyncFallbackDepth = 1000;
constexpr uint64_t kEquivocationCooldownBlocks = 2000;
// A window that grows past its capacity moves its blocks; a copy would be megabytes each.
static_assert(std::is_nothrow_move_constructible_v<Block>);

std::vector<std::string> TxHashes(const Block& b) {
  std::vector<std::string> out;
  out.reserve(b.transactions.size());
  for (const Transaction& tx : b.transactions) out.push_back(tx.hash);
  return out;
}

void AddProcessedBlock(const Block& b, std::unordered_map<std::string, uint32_t>& refs,
                       std::deque<std::pair<uint64_t, std::vector<std::string>>>& lists) {
  std::vector<std::string> hashes = TxHashes(b);
  for (const std::string& h : hashes) ++refs[h];
  lists.emplace_back(b.index, std::move(hashes));
}

// Makes `*dst` equal to `src` (ordered containers of one type) in one merge walk. Entries that
// already agree keep their nodes, so a copy refilled before every block pays for reading both
// and for what the last block changed, instead of rebuilding every node and key string.
template <typename Ordered>
void SyncOrdered(const Ordered& src, Ordered* dst) {
  const auto less = dst->key_comp();
  const auto key = [](const typename Ordered::value_type& v) -> const auto& {
    if constexpr (requires { v.first; }) {
      return v.first;
    } else {
      return v;
    }
  };
  auto s = src.begin();
  auto d = dst->begin();
  while (s != src.end()) {
    if (d == dst->end() || less(key(*s), key(*d))) {
      dst->insert(d, *s);
      ++s;
    } else if (less(key(*d), key(*s))) {
      d = dst->erase(d);
    } else {
      if constexpr (requires { d->second = s->second; }) d->second = s->second;
      ++s;
      ++d;
    }
  }
  dst->erase(d, dst->end());
}

}  // namespace

// --- The replay step ---

void Blockchain::ApplyBlockEffectsLocked(const Block& block, BlockUndo* undo,
                                         bool record_tx_hashes) {
  // With the journal the kept state text learns the block's keys from it (below); without,
  // nothing tells which lines changed.
  if (undo != nullptr) {
    ForgetTipStateMemoLocked();
  } else {
    InvalidateTipStateMemoLocked();
  }
  current_block_index_ = block.index;
  LedgerJournal* journal = nullptr;
  if (undo != nullptr) {
    journal = &undo->ledger;
    journal->Begin(ledger_);
    undo->db_height = db_height_;
    // The statistics change the scalars and the block miner's two entries only.
    auto stats = std::move(counters_.miner_stats);
    auto heights = std::move(counters_.miner_block_heights);
    counters_.miner_stats.clear();
    counters_.miner_block_heights.clear();
    undo->counter_scalars = counters_;
    counters_.miner_stats = std::move(stats);
    counters_.miner_block_heights = std::move(heights);
    undo->miner = block.miner_name;
    const auto s = counters_.miner_stats.find(block.miner_name);
    undo->miner_stats = s == counters_.miner_stats.end() ? std::nullopt : std::optional(s->second);
    const auto h = counters_.miner_block_heights.find(block.miner_name);
    undo->miner_heights_size =
        h == counters_.miner_block_heights.end() ? std::nullopt : std::optional(h->second.size());
  }
  TxBlockContext ctx;
  ctx.index = block.index;
  ctx.timestamp = block.timestamp;
  ctx.divergence_count = &state_divergence_count_;
  ctx.journal = journal;
  ctx.record_tx_hash = record_tx_hashes;
  // Transactions before the statistics: application then sees the chain exactly as the
  // block's validation saw it.
  for (const Transaction& tx : block.transactions) {
    ProcessTransaction(ledger_, token_mgr_, *this, tx, ctx);
  }
  UpdateIncrementalStatsLocked(block);
  // The pool, payout and sweep steps below change only scalars, which Begin saved.
  if (journal != nullptr) journal->NoteCreditFold(ledger_, block);
  AdvanceCreditCounters(ledger_, block);
  AccrueBODRRPool(ledger_, block);
  FinalizeBODRRPayout(ledger_, block);
  FinalizeTotmannAutoSweepCalendar(ledger_, block);
  if (journal != nullptr) MarkJournaledLocked(*journal);
}

void Blockchain::MarkJournaledLocked(const LedgerJournal& journal) {
  journal.ForEachAmountKey([this](AddressAmounts LedgerState::*map, std::string_view key) {
    if (map == &LedgerState::balances) {
      state_text_.MarkBalance(key);
    } else if (map == &LedgerState::nonces) {
      state_text_.MarkNonce(key);
    }
  });
  if (journal.BondsSaved()) state_text_.MarkBondsStale();
  if (journal.TokensSaved()) state_text_.MarkTokensStale();
}

BlockLookup Blockchain::BlockLookupLocked() const {
  return [this](uint64_t height) ZV_NO_THREAD_SAFETY_ANALYSIS { return GetBlock(height); };
}

util::Result<ValidatorStateStep> Blockchain::ValidatorTransitionLocked(const Block& block) const {
  ChainValidatorState current;
  if (on_chain_validator_state_) {
    // A non-owning view: the transition only reads it during this call.
    current.state =
        std::shared_ptr<const ValidatorState>(std::shared_ptr<void>(), &*on_chain_validator_state_);
  }
  current.verified = validator_state_verified_;
  return ApplyValidatorStateTransition(current, block, BlockLookupLocked());
}

void Blockchain::StoreValidatorStateLocked(const ValidatorStateStep& step) {
  ForgetTipStateMemoLocked();  // the validator state has a hash of its own
  on_chain_validator_state_ = *step.next.state;
  validator_state_verified_ = step.next.verified;
}

void Blockchain::AdvanceValidatorStateLocked(const Block& block) {
  ForgetTipStateMemoLocked();
  if (block.index == 0) {
    // The same start InitBlockchainV2 and a first AddBlock's replay give.
    on_chain_validator_state_ = block.validators.empty() ? ApplyBlock(nullptr, block)
                                                         : InitialValidatorState(block.validators);
    validator_state_verified_ = true;
    return;
  }
  if (!on_chain_validator_state_) {
    const ChainValidatorState start =
        StartingValidatorState({}, block.index, BlockLookupLocked(), /*announce=*/false);
    on_chain_validator_state_ = ApplyBlock(start.state.get(), block);
    validator_state_verified_ = start.verified;
    return;
  }
  on_chain_validator_state_ = ApplyBlock(&*on_chain_validator_state_, block);
}

// --- Genesis ---

util::Result<> Blockchain::InitBlockchainV2(std::optional<Block> genesis) {
  if (!genesis) return util::Error("genesis block is nil");
  if (genesis->index != 0) {
    return util::Errorf("genesis block must have index 0, got %d", genesis->index);
  }
  util::WriterLock lock(&mu_);
  InvalidateTipStateMemoLocked();
  blocks_.clear();
  ResetStateForRebuildLocked();
  on_chain_validator_state_.reset();
  validator_state_verified_ = false;
  ApplyBlockEffectsLocked(*genesis);
  if (!genesis->validators.empty()) {
    AdvanceValidatorStateLocked(*genesis);
    util::ConsolePrintf("[ValidatorState-V2] Initialer State: %d Validatoren, Epoch 0, Time=%s\n",
                        genesis->validators.size(),
                        util::FormatLocal(std::chrono::system_clock::time_point(
                                              std::chrono::seconds(genesis->timestamp)),
                                          util::LocalLayout::kRFC3339Nano));
  }
  blocks_.push_back(*genesis);
  db_height_ = 1;
  InvalidateProcessedWindowLocked();
  if (block_db_ != nullptr) {
    (void)block_db_->PutAndIndex(*genesis);
    (void)block_db_->SaveMeta(1, 0);
  }
  util::ConsolePrintf(
      "[Blockchain-V2] Initialisiert: %d Balances, %d Validatoren, Genesis-Hash=%s\n",
      ledger_.balances.size(), genesis->validators.size(), HashPrefix16(genesis->hash));
  return util::Ok();
}

// --- Checks ---

util::Result<> Blockchain::ValidateBlockLocked(const Block& block,
                                               std::span<const util::Result<>> signatures) const {
  if (blocks_.empty()) return util::Error("kein letzter Block vorhanden (Chain leer oder korrupt)");
  const Block& tip = blocks_.back();
  if (block.index != tip.index + 1) {
    return util::Errorf("ungültiger Index: erwartet %d, bekommen %d", tip.index + 1, block.index);
  }
  if (block.prev_hash != tip.hash) return util::Error("ungültiger PrevHash");
  if (block.hash != block.CalculateHash()) return util::Error("ungültiger Block-Hash");
  ZV_RETURN_IF_ERROR(CheckBlockContent(block));
  const int64_t now = clock_->UnixSeconds();
  if (block.timestamp > now + kMaxFutureSeconds) {
    return util::Errorf("block Timestamp in der Zukunft: %ds voraus (max %ds erlaubt)",
                        block.timestamp - now, kMaxFutureSeconds);
  }
  if (block.index >= 2) {
    const int64_t spacing = block.timestamp - tip.timestamp;
    if (spacing < kMinBlockSpacingSeconds) {
      return util::Errorf("block zu frueh: %ds seit letztem Block (min %ds)", spacing,
                          kMinBlockSpacingSeconds);
    }
  }
  return ValidateTransactions(ledger_, token_mgr_, *this, block, signatures, verify_pool_.get());
}

// --- Rollback point ---

std::string Blockchain::TipStateHashLocked() const {
  if (tip_state_memo_ && !blocks_.empty() && blocks_.back().hash == tip_state_memo_->tip_hash) {
    return tip_state_memo_->state_hash;
  }
  return ComputeStateHashLocked();
}

util::Result<> Blockchain::CheckTipStateLocked(bool check_tip) const {
  if (blocks_.empty()) return util::Error("keine Blöcke vorhanden");
  const Block& tip = blocks_.back();
  if (check_tip && !tip.state_hash.empty()) {
    const std::string computed = TipStateHashLocked();
    if (computed != tip.state_hash) {
      return util::Errorf("snapshot bei Height %d nicht verifiziert: block_state=%s computed=%s",
                          tip.index, HashPrefix16(tip.state_hash), HashPrefix16(computed));
    }
  }
  return util::Ok();
}

util::Result<> Blockchain::TakeRollbackPointLocked(bool check_tip, RollbackPoint* point) {
  ZV_RETURN_IF_ERROR(CheckTipStateLocked(check_tip));
  // The cache is as large as the balances and only snapshot points change it.
  CreditScoreMap scores = std::move(ledger_.credit_scores);
  ledger_.credit_scores.clear();
  // The three containers that grow with the chain are brought up to date in place; the rest is
  // assigned. A block changes few of their entries, so this is far cheaper than a full copy.
  LedgerState& p = point->ledger;
  AddressAmounts balances = std::move(ledger_.balances);
  AddressAmounts nonces = std::move(ledger_.nonces);
  std::set<std::string, std::less<>> processed = std::move(ledger_.processed_tx_hashes);
  AddressAmounts kept_balances = std::move(p.balances);
  AddressAmounts kept_nonces = std::move(p.nonces);
  std::set<std::string, std::less<>> kept_processed = std::move(p.processed_tx_hashes);
  ledger_.balances.clear();
  ledger_.nonces.clear();
  ledger_.processed_tx_hashes.clear();
  p = ledger_;
  ledger_.balances = std::move(balances);
  ledger_.nonces = std::move(nonces);
  ledger_.processed_tx_hashes = std::move(processed);
  ledger_.credit_scores = std::move(scores);
  p.balances = std::move(kept_balances);
  p.nonces = std::move(kept_nonces);
  p.processed_tx_hashes = std::move(kept_processed);
  SyncOrdered(ledger_.balances, &p.balances);
  SyncOrdered(ledger_.nonces, &p.nonces);
  SyncOrdered(ledger_.processed_tx_hashes, &p.processed_tx_hashes);
  point->tokens = token_mgr_;
  point->counters = counters_;
  point->db_height = db_height_;
  return util::Ok();
}

void Blockchain::RestoreRollbackPointLocked(const RollbackPoint& point) {
  InvalidateTipStateMemoLocked();
  CreditScoreMap scores = std::move(ledger_.credit_scores);
  ledger_ = point.ledger;
  ledger_.credit_scores = std::move(scores);
  token_mgr_ = point.tokens;
  counters_ = point.counters;
  db_height_ = point.db_height;
}

void Blockchain::UndoBlockLocked(BlockUndo* undo) {
  // The undo puts back exactly the entries the journal names, so the same lines change back.
  ForgetTipStateMemoLocked();
  MarkJournaledLocked(undo->ledger);
  undo->ledger.Undo(ledger_, token_mgr_);
  auto stats = std::move(counters_.miner_stats);
  auto heights = std::move(counters_.miner_block_heights);
  counters_ = undo->counter_scalars;
  counters_.miner_stats = std::move(stats);
  counters_.miner_block_heights = std::move(heights);
  if (undo->miner_stats) {
    counters_.miner_stats.insert_or_assign(undo->miner, *undo->miner_stats);
  } else if (const auto s = counters_.miner_stats.find(undo->miner);
             s != counters_.miner_stats.end()) {
    counters_.miner_stats.erase(s);
  }
  const auto h = counters_.miner_block_heights.find(undo->miner);
  if (undo->miner_heights_size) {
    if (h != counters_.miner_block_heights.end()) h->second.resize(*undo->miner_heights_size);
  } else if (h != counters_.miner_block_heights.end()) {
    counters_.miner_block_heights.erase(h);
  }
  db_height_ = undo->db_height;
}

// --- AddBlock ---

util::Result<> Blockchain::AddBlock(Block block) { return AddBlockChecked(std::move(block), {}); }

util::Result<> Blockchain::AddBlockChecked(Block block,
                                           std::span<const util::Result<>> signatures) {
  util::WriterLock lock(&mu_);
  if (util::Result<> valid = ValidateBlockLocked(block, signatures); !valid.ok()) {
    return util::Errorf("ungültiger Block: %w", valid.error());
  }
  // A refused block is taken back through the undo journal; a block with a kind the journal
  // does not cover keeps a full copy of the state instead.
  std::optional<RollbackPoint> copy;
  util::Result<> taken = util::Ok();
  if (LedgerJournal::Covers(block)) {
    taken = CheckTipStateLocked(/*check_tip=*/true);
  } else {
    copy.emplace();
    taken = TakeRollbackPointLocked(/*check_tip=*/true, &*copy);
  }
  if (!taken.ok()) {
    return util::Errorf("state-snapshot vor Block #%d fehlgeschlagen: %w", block.index,
                        taken.error());
  }
  const auto roll_back = [&]() ZV_REQUIRES(mu_) {
    if (copy) {
      RestoreRollbackPointLocked(*copy);
    } else {
      UndoBlockLocked(&undo_);
    }
  };
  ApplyBlockEffectsLocked(block, copy ? nullptr : &undo_);

  const std::string computed = ComputeStateHashLocked();
  if (block.state_hash.empty()) {
    block.state_hash = computed;
  } else if (block.state_hash != computed) {
    ++state_divergence_count_;
    ++post_rebuild_divergence_count_;
    roll_back();
    util::ConsolePrintf(
        "[CHAIN-INTEGRITY] REJECT: StateHash-Mismatch bei Block #%d! Erwartet: %s, Berechnet: %s "
        "(Divergenz #%d, post-rebuild: %d, hash=%s, prev=%s, miner=%s, miner_addr=%s, txs=%d, "
        "validators=%d, prev_atts=%d, block_atts=%d, committee=%d, tx_types=[%s])\n",
        block.index, HashPrefix16(block.state_hash), HashPrefix16(computed),
        state_divergence_count_, post_rebuild_divergence_count_, HashPrefix16(block.hash),
        HashPrefix16(block.prev_hash), block.miner_name, block.miner_address.substr(0, 20),
        block.transactions.size(), block.validators.size(), block.prev_block_attestations.size(),
        block.block_attestations.size(), block.attestation_committee.size(),
        SummarizeBlockTxTypes(&block, 8));
    if (callbacks_.on_state_divergence) {
      StateDivergenceInfo info;
      info.block_index = block.index;
      info.block_state_hash = block.state_hash;
      info.computed_state_hash = computed;
      info.miner_name = block.miner_name;
      info.tx_count = block.transactions.size();
      info.divergence_count = post_rebuild_divergence_count_;
      info.after_genesis_rebuild =
          state_verified_from_genesis_ && state_rebuild_height_ < block.index;
      callbacks_.on_state_divergence(info);
    }
    return util::Errorf("StateHash-Mismatch bei Block #%d: erwartet=%s berechnet=%s", block.index,
                        HashPrefix16(block.state_hash), HashPrefix16(computed));
  }

  util::Result<ValidatorStateStep> step = ValidatorTransitionLocked(block);
  if (!step.ok()) {
    roll_back();
    return util::Errorf("ungültiger Block: %w", step.error());
  }

  // The block moves into the window: a block of signed transfers is megabytes, too much to
  // copy. The window keeps the old front block until the store write succeeded, so a failed
  // write takes the block back out and leaves the window as it was.
  const uint64_t index = block.index;
  std::vector<std::string> hashes = TxHashes(block);
  blocks_.push_back(std::move(block));
  if (block_db_ != nullptr) db_height_ = index + 1;
  if (util::Result<> saved = SaveLocked(); !saved.ok()) {
    roll_back();
    blocks_.pop_back();
    return util::Errorf("chain persistieren fehlgeschlagen, Block #%d verworfen: %w", index,
                        saved.error());
  }

  std::string tip_hash = blocks_.back().hash;
  StoreValidatorStateLocked(*step);
  tx_pool_->MarkProcessed(hashes);
  // Carried now: the pool stops offering them, to the builder and to every pool listing.
  if (tx_pool_->Count() > 0) tx_pool_->RemoveTransactions(blocks_.back().transactions);
  RecordProcessedBlockLocked(index, std::move(hashes));
  if (blocks_.size() > block_ram_window_) {
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(
                                                         blocks_.size() - block_ram_window_));
  }
  // Nothing since `computed` touched what the state hash covers: the steps above and below
  // change the validator state, the processed set, the credit scores and the store only.
  MaybeCreateSnapshotLocked(computed);
  MaybePruneOldBlocksLocked();
  util::ConsolePrintf("[Blockchain] Block #%d hinzugefügt (Hash: %s...)\n", index,
                      HashPrefix16(tip_hash));
  tip_state_memo_ = TipStateMemo{std::move(tip_hash), computed};
  return util::Ok();
}

// --- The processed-transaction set ---

void Blockchain::RecordProcessedBlockLocked(uint64_t index, std::vector<std::string> hashes) {
  ForgetTipStateMemoLocked();  // the processed set is no part of the state text
  const uint64_t c = Height();
  if (!processed_window_valid_) {
    // Builds the lists from the store (this block included); the set follows below.
    RebuildProcessedWindowLocked(kProcessedWindowBlocks);
  } else {
    for (const std::string& h : hashes) ++processed_refs_[h];
    processed_blocks_.emplace_back(index, std::move(hashes));
  }
  if (c <= kProcessedWindowBlocks) return;  // nothing to prune yet
  const uint64_t first = c - kProcessedWindowBlocks;
  std::set<std::string, std::less<>>& set = ledger_.processed_tx_hashes;
  const size_t old_size = set.size();
  std::vector<std::string> dropped;
  while (!processed_blocks_.empty() && processed_blocks_.front().first < first) {
    for (std::string& h : processed_blocks_.front().second) {
      auto it = processed_refs_.find(h);
      if (it != processed_refs_.end() && --it->second == 0) {
        processed_refs_.erase(it);
        set.erase(h);
        dropped.push_back(std::move(h));
      }
    }
    processed_blocks_.pop_front();
  }
  // The set holds exactly the window's hashes once the chain is longer than the window: keys
  // that application added (equivocation keys) do not survive, as with a rebuild.
  bool exact = set.size() == processed_refs_.size();
  if (exact && !processed_blocks_.empty()) {
    for (const std::string& h : processed_blocks_.back().second) {
      if (!set.contains(h)) {
        exact = false;
        break;
      }
    }
  }
  if (!exact) {
    set.clear();
    for (const auto& [h, n] : processed_refs_) set.insert(h);
  }
  if (old_size > set.size() + 100) {
    util::ConsolePrintf("[Blockchain] ProcessedTxHashes gepruned: %d → %d Eintraege\n", old_size,
                        set.size());
  }
  // The pool already marked this block's hashes, so in the usual case it only has to forget
  // the dropped ones; copying the whole window's set per block would cost more than the
  // block's own checks.
  if (!exact || !tx_pool_->ForgetKnownHashes(dropped, set.size())) {
    tx_pool_->SyncKnownHashes(TxHashSet(set.begin(), set.end()));
  }
}

void Blockchain::RebuildProcessedWindowLocked(uint64_t n, std::span<const Block> stored_tail) {
  processed_blocks_.clear();
  processed_refs_.clear();
  const uint64_t c = Height();
  const uint64_t from = c > n ? c - n : 0;
  if (c > 0) {
    // Heights from `tail` on are the caller's blocks.
    uint64_t tail = c;
    if (!stored_tail.empty() && stored_tail.back().index == c - 1) {
      tail = std::max(from, stored_tail.front().index);
    }
    std::vector<Block> stored;
    if (block_db_ != nullptr && tail > from) (void)block_db_->GetRange(from, tail - 1, &stored);
    // Blocks the store does not give (none attached, or not written yet) come from the window.
    size_t next = 0;
    for (uint64_t h = from; h < c; ++h) {
      if (h >= tail) {
        AddProcessedBlock(stored_tail[h - stored_tail.front().index], processed_refs_,
                          processed_blocks_);
        continue;
      }
      while (next < stored.size() && stored[next].index < h) ++next;
      if (next < stored.size() && stored[next].index == h) {
        AddProcessedBlock(stored[next], processed_refs_, processed_blocks_);
      } else if (std::optional<Block> b = GetBlock(h)) {
        AddProcessedBlock(*b, processed_refs_, processed_blocks_);
      }
    }
  }
  processed_window_valid_ = n == kProcessedWindowBlocks;
}

void Blockchain::PruneProcessedTxHashesLocked(uint64_t n, std::span<const Block> stored_tail) {
  ForgetTipStateMemoLocked();
  const uint64_t c = Height();
  if (n >= c) {
    InvalidateProcessedWindowLocked();
    return;
  }
  RebuildProcessedWindowLocked(n, stored_tail);
  std::set<std::string, std::less<>>& set = ledger_.processed_tx_hashes;
  const size_t old_size = set.size();
  set.clear();
  for (const auto& [h, count] : processed_refs_) set.insert(h);
  if (old_size > set.size() + 100) {
    util::ConsolePrintf("[Blockchain] ProcessedTxHashes gepruned: %d → %d Eintraege\n", old_size,
                        set.size());
  }
  tx_pool_->SyncKnownHashes(TxHashSet(set.begin(), set.end()));
}

void Blockchain::RemoveBlockTxHashes(const Block& block) {
  util::WriterLock lock(&mu_);
  ForgetTipStateMemoLocked();
  for (const Transaction& tx : block.transactions) ledger_.processed_tx_hashes.erase(tx.hash);
  InvalidateProcessedWindowLocked();
}

void Blockchain::RebuildProcessedTxHashes() {
  util::WriterLock lock(&mu_);
  ForgetTipStateMemoLocked();
  RebuildProcessedWindowLocked(kProcessedWindowBlocks);
  std::set<std::string, std::less<>>& set = ledger_.processed_tx_hashes;
  set.clear();
  for (const auto& [h, count] : processed_refs_) set.insert(h);
  tx_pool_->SyncKnownHashes(TxHashSet(set.begin(), set.end()));
  util::ConsolePrintf(
      "[Blockchain] ProcessedTxHashes neu aufgebaut (%d Eintraege aus letzten 1000 Bloecken)\n",
      set.size());
}

// --- Around the tip ---

std::optional<Block> Blockchain::GetLastBlock() const {
  util::ReaderLock lock(&mu_);
  if (blocks_.empty()) return std::nullopt;
  return blocks_.back();
}

uint64_t Blockchain::GetNextNonce(std::string_view address) const {
  util::ReaderLock lock(&mu_);
  const auto it = ledger_.nonces.find(address);
  return it == ledger_.nonces.end() ? 0 : it->second;
}

bool Blockchain::IsEquivocationSlashed(std::string_view offender, uint64_t block_index,
                                       std::string_view prev_hash,
                                       std::span<const uint64_t> attempt) const {
  const std::string key = EquivocationDeduplicationKey(offender, block_index, prev_hash,
                                                       attempt.empty() ? 0 : attempt.front());
  util::ReaderLock lock(&mu_);
  return ledger_.processed_tx_hashes.contains(key);
}

bool Blockchain::IsEquivocationSlashOnCooldown(std::string_view address, uint64_t height) const {
  if (address.empty()) return false;
  util::ReaderLock lock(&mu_);
  const auto it = ledger_.equivocation_last_slash_block.find(address);
  if (it == ledger_.equivocation_last_slash_block.end()) return false;
  return height < it->second + kEquivocationCooldownBlocks;
}

uint64_t Blockchain::GetStateDivergenceCount() const {
  util::ReaderLock lock(&mu_);
  return state_divergence_count_;
}

uint64_t Blockchain::GetPostRebuildDivergenceCount() const {
  util::ReaderLock lock(&mu_);
  return state_verified_from_genesis_ ? post_rebuild_divergence_count_ : state_divergence_count_;
}

bool Blockchain::IsStateVerifiedFromGenesis() const {
  util::ReaderLock lock(&mu_);
  return state_verified_from_genesis_;
}

Blockchain::TipStateCheck Blockchain::ValidateTipStateHash() const {
  util::ReaderLock lock(&mu_);
  TipStateCheck out;
  if (blocks_.empty()) return out;
  const Block& tip = blocks_.back();
  out.tip_index = tip.index;
  if (tip.state_hash.empty()) return out;
  out.stored_hash = tip.state_hash;
  out.computed_hash = ComputeStateHashLocked();
  out.ok = out.computed_hash == out.stored_hash;
  return out;
}

uint64_t Blockchain::GetSafeResyncHeight() const {
  util::ReaderLock lock(&mu_);
  const uint64_t height = block_db_ != nullptr ? db_height_ : blocks_.size();
  if (util::Result<StateSnapshot> snap = snapshots_.Load();
      snap.ok() && snap->height > 0 && snap->height < height) {
    return snap->height;
  }
  return height <= kResyncFallbackDepth ? 1 : height - kResyncFallbackDepth;
}

// --- On-chain validator state ---

std::string Blockchain::ComputeNextValidatorStateHash(const Block& block) const {
  util::ReaderLock lock(&mu_);
  ChainValidatorState current;
  if (on_chain_validator_state_) {
    current.state =
        std::shared_ptr<const ValidatorState>(std::shared_ptr<void>(), &*on_chain_validator_state_);
  }
  current.verified = validator_state_verified_;
  return core::ComputeNextValidatorStateHash(current, block, BlockLookupLocked());
}

std::optional<ValidatorState> Blockchain::GetValidatorState() const {
  util::ReaderLock lock(&mu_);
  return on_chain_validator_state_;
}

}  // namespace zovuduv::core
