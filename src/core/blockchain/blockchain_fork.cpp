// Fork choice and chain replacement: the length, depth and tie-break rules, the quick
// re-verification of a candidate that does not trust its sender, the replay aside that proves
// its blocks, and the swap. The replay aside and the adoption of its state serve the bootstrap
// too.
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config/emission.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/ledger/credit_ops.h"
#include "pagestore/errors.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::core {
namespace {

constexpr uint64_t kMaxReorgDepth = 200;
constexpr uint64_t kCoinbaseCapRewards = 11;
constexpr uint64_t kProcessedBlocks = 1000;

// Amounts add up without wrapping: a sum beyond 64 bits stands for "more than anything".
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// The balances that the candidate's own blocks credited, and what has been seen so far.
class QuickVerifier {
 public:
  // Prints the first refusal ("[Blockchain] ReplaceChain abgelehnt: ...") and returns false.
  bool CheckBlock(const Block& b) {
    uint64_t coinbase = 0;
    for (const Transaction& tx : b.transactions) {
      if (!CheckTx(tx, b.index, &coinbase)) return false;
    }
    const uint64_t cap = kCoinbaseCapRewards * config::CalculateBlockReward(b.index);
    if (coinbase > cap) {
      return Refuse(
          util::Format("Coinbase zu hoch in Block #%d (%d > %d)", b.index, coinbase, cap));
    }
    return true;
  }

 private:
  static bool Refuse(const std::string& why) {
    util::ConsolePrintf("[Blockchain] ReplaceChain abgelehnt: %s\n", why);
    return false;
  }
  bool Verified(const Transaction& tx, std::string_view label, uint64_t index) {
    if (util::Result<> v = tx.Verify(); !v.ok()) {
      return Refuse(util::Format("%sSignatur in Block #%d ungueltig: %v", label, index, v.error()));
    }
    return true;
  }
  bool Fresh(const Transaction& tx, std::string_view label, uint64_t index) {
    if (seen_.contains(tx.hash)) {
      return Refuse(
          util::Format("Double-Spend %s %s in Block #%d", label, HashPrefix16(tx.hash), index));
    }
    return true;
  }
  uint64_t& Balance(const std::string& address) { return balances_[address]; }

  bool CheckTx(const Transaction& tx, uint64_t index, uint64_t* coinbase) {
    if (tx.type == kTxCoinbase) {
      Balance(tx.to) = SaturatingAdd(Balance(tx.to), tx.amount);
      *coinbase = SaturatingAdd(*coinbase, tx.amount);
    } else if (tx.type == kTxTransfer) {
      if (!Verified(tx, "TX-", index) || !Fresh(tx, "TX", index)) return false;
      // amount + fee beyond 64 bits is more than any balance.
      const uint64_t debit = SaturatingAdd(tx.amount, tx.fee);
      uint64_t& from = Balance(tx.from);
      if (from < debit || debit == std::numeric_limits<uint64_t>::max()) {
        return Refuse(util::Format("Ungenuegend Balance in Block #%d", index));
      }
      from -= debit;
      Balance(tx.to) = SaturatingAdd(Balance(tx.to), tx.amount);
      seen_.insert(tx.hash);
    } else if (tx.type == kTxBond) {
      if (!Verified(tx, "Bond-TX ", index) || !Fresh(tx, "Bond-TX", index)) return false;
      uint64_t& from = Balance(tx.from);
      if (from < tx.amount) {
        return Refuse(util::Format("Ungenuegend Balance fuer Bond in Block #%d", index));
      }
      from -= tx.amount;
      seen_.insert(tx.hash);
    } else if (tx.type == kTxStake) {
      // Stakes are not tested against the seen hashes.
      if (!Verified(tx, "Stake-TX ", index)) return false;
      uint64_t& from = Balance(tx.from);
      if (from < tx.amount) {
        return Refuse(util::Format("Ungenuegend Balance fuer Stake in Block #%d", index));
      }
      from -= tx.amount;
      seen_.insert(tx.hash);
    } else if (tx.type == kTxUnbond) {
      if (!Verified(tx, "Unbond-TX ", index) || !Fresh(tx, "Unbond-TX", index)) return false;
      Balance(tx.from) = SaturatingAdd(Balance(tx.from), tx.amount);
      seen_.insert(tx.hash);
    } else if (tx.type == kTxAutoUnbond) {
      if (!Verified(tx, "AutoUnbond-TX ", index) || !Fresh(tx, "AutoUnbond-TX", index)) {
        return false;
      }
      // One payload credits once, whatever the hashes of its copies.
      if (payloads_.insert(tx.data).second) {
        Balance(tx.to) = SaturatingAdd(Balance(tx.to), tx.amount);
        uint64_t& from = Balance(tx.from);
        if (tx.fee > 0 && from >= tx.fee) from -= tx.fee;
      }
      seen_.insert(tx.hash);
    }
    return true;
  }

  std::unordered_map<std::string, uint64_t> balances_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> payloads_;
};

}  // namespace

// --- The replay aside ---

std::unique_ptr<Blockchain> Blockchain::NewAsideChain() const {
  BlockchainOptions options;
  options.clock = clock_;
  return std::unique_ptr<Blockchain>(
      new Blockchain("", nullptr, "", /*archive_mode=*/false, /*owns_db=*/false, options));
}

util::Result<> Blockchain::ReplayAsideLocked(std::span<const Block> blocks,
                                             uint64_t checked_above) {
  InvalidateTipStateMemoLocked();
  for (const Block& b : blocks) {
    const uint64_t expected = blocks_.empty() ? 0 : blocks_.back().index + 1;
    if (b.index != expected) {
      return util::Errorf(
          "Block #%d abgelehnt: %w", b.index,
          util::Errorf("ungültiger Index: erwartet %d, bekommen %d", expected, b.index));
    }
    if (b.index == 0 || b.index <= checked_above) {
      // This chain's own blocks (or the genesis block the caller compared): applied as stored.
      ApplyBlockEffectsLocked(b);
      AdvanceValidatorStateLocked(b);
      blocks_.push_back(b);
      continue;
    }
    if (util::Result<> valid = ValidateBlockStructureLocked(b); !valid.ok()) {
      return util::Errorf("Block #%d abgelehnt: %w", b.index, valid.error());
    }
    ApplyBlockEffectsLocked(b);
    const std::string computed = ComputeStateHashLocked();
    if (!b.state_hash.empty() && b.state_hash != computed) {
      return util::Errorf("StateHash-Mismatch bei Block #%d: erwartet=%s berechnet=%s", b.index,
                          HashPrefix16(b.state_hash), HashPrefix16(computed));
    }
    util::Result<ValidatorStateStep> step = ValidatorTransitionLocked(b);
    if (!step.ok()) return util::Errorf("Block #%d abgelehnt: %w", b.index, step.error());
    StoreValidatorStateLocked(*step);
    Block& kept = blocks_.emplace_back(b);
    if (kept.state_hash.empty()) kept.state_hash = computed;
  }
  return util::Ok();
}

std::unique_ptr<Blockchain> Blockchain::ReplayAside(std::span<const Block> blocks,
                                                    uint64_t checked_above,
                                                    util::Result<>* result) const {
  std::unique_ptr<Blockchain> aside = NewAsideChain();
  util::WriterLock lock(&aside->mu_);
  aside->blocks_.reserve(blocks.size());
  *result = aside->ReplayAsideLocked(blocks, checked_above);
  return aside;
}

void Blockchain::AdoptAsideLocked(Blockchain& aside) {
  InvalidateTipStateMemoLocked();
  // The aside holds every block, so its processed set covers the newest blocks exactly.
  aside.PruneProcessedTxHashesLocked(kProcessedBlocks);
  const int64_t difficulty = counters_.difficulty;
  const uint64_t height = aside.Height();
  ledger_ = std::move(aside.ledger_);
  token_mgr_ = std::move(aside.token_mgr_);
  counters_ = std::move(aside.counters_);
  counters_.difficulty = difficulty;
  on_chain_validator_state_ = std::move(aside.on_chain_validator_state_);
  validator_state_verified_ = aside.validator_state_verified_;
  current_block_index_ = aside.current_block_index_;
  processed_blocks_ = std::move(aside.processed_blocks_);
  processed_refs_ = std::move(aside.processed_refs_);
  processed_window_valid_ = aside.processed_window_valid_;

  std::vector<Block>& all = aside.blocks_;
  if (all.size() > block_ram_window_) {
    all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(block_ram_window_));
  }
  blocks_ = std::move(all);
  db_height_ = height;

  const std::set<std::string, std::less<>>& set = ledger_.processed_tx_hashes;
  tx_pool_->SyncKnownHashes(TxHashSet(set.begin(), set.end()));
  ledger_.credit_scores = ComputeAllCreditScores(ledger_, *this, callbacks_.zide_score_provider);
  MarkStateRebuiltLocked();
}

std::vector<Block> Blockchain::StoredContinuationLocked(uint64_t from, const Block& tip) const {
  std::vector<Block> out;
  if (block_db_ == nullptr) return out;
  const std::string* prev = &tip.hash;
  for (uint64_t h = from;; ++h) {
    util::Result<Block> b = block_db_->Get(h);
    if (!b.ok() || b->prev_hash != *prev) break;
    out.push_back(std::move(*b));
    prev = &out.back().hash;
  }
  return out;
}

// --- Fork choice ---

uint64_t Blockchain::FindForkPointLocked(const std::vector<Block>& candidate) const {
  const uint64_t m = std::min<uint64_t>(candidate.size(), Height());
  if (m == 0) return 0;
  const uint64_t bound = m > kMaxReorgDepth ? m - kMaxReorgDepth : 0;
  for (uint64_t k = m; k > bound; --k) {
    const uint64_t g = k - 1;
    std::optional<Block> stored = GetBlock(g);
    if (stored && g < candidate.size() && stored->hash == candidate[g].hash) return g;
  }
  return 0;
}

bool Blockchain::ReplaceChainForced(const std::vector<Block>& candidate) {
  return ReplaceChain(candidate, /*forced=*/true);
}

bool Blockchain::ReplaceChain(const std::vector<Block>& candidate, bool forced) {
  util::WriterLock lock(&mu_);
  const uint64_t n = candidate.size();
  const uint64_t h = Height();
  if (n < h) return false;

  std::optional<uint64_t> fork;
  if (h > kMaxReorgDepth) {
    fork = FindForkPointLocked(candidate);
    if (*fork < h - kMaxReorgDepth) {
      util::ConsolePrintf(
          "[Blockchain] ReplaceChain abgelehnt: Fork-Punkt #%d ist zu tief (max erlaubt: #%d, "
          "aktuelle Hoehe: %d, MaxReorgDepth: %d). Moeglicher Long-Range-Attack!\n",
          *fork, h - kMaxReorgDepth, h, kMaxReorgDepth);
      return false;
    }
  }

  if (n == h) {
    if (h == 0 || blocks_.empty()) return false;
    const std::string& local = blocks_.back().hash;
    const std::string& remote = candidate.back().hash;
    if (local == remote) return false;
    if (forced) {
      util::ConsolePrintf(
          "[Blockchain] Mehrheits-Repair: Remote-Hash %s... uebernommen (lokal: %s..., "
          "Tiebreaker uebersprungen)\n",
          HashPrefix16(remote), HashPrefix16(local));
    } else if (remote >= local) {
      util::ConsolePrintf(
          "[Blockchain] Fork-Resolution: Remote-Hash %s... >= lokal %s... → lokale Chain "
          "behalten\n",
          HashPrefix16(remote), HashPrefix16(local));
      return false;
    } else {
      util::ConsolePrintf(
          "[Blockchain] Fork-Resolution: Remote-Hash %s... < lokal %s... → Remote-Chain "
          "uebernehmen\n",
          HashPrefix16(remote), HashPrefix16(local));
    }
  }

  // The candidate is another node's word: it must be this network's chain, each block at the
  // height it names.
  const Block& genesis = candidate.front();
  if (genesis.index != 0 || genesis.hash != GenesisBlockHash() ||
      genesis.CalculateHash() != genesis.hash) {
    util::ConsoleWrite("[Blockchain] ReplaceChain abgelehnt: Genesis-Block passt nicht\n");
    return false;
  }
  for (uint64_t i = 1; i < n; ++i) {
    if (candidate[i].index != i) {
      util::ConsolePrintf(
          "[Blockchain] ReplaceChain abgelehnt: Block an Position %d traegt Index #%d\n", i,
          candidate[i].index);
      return false;
    }
  }

  QuickVerifier verifier;
  for (uint64_t i = 1; i < n; ++i) {
    const Block& b = candidate[i];
    if (b.prev_hash != candidate[i - 1].hash) {
      util::ConsolePrintf(
          "[Blockchain] ReplaceChain abgelehnt: Verkettung bei Block #%d ungueltig\n", b.index);
      return false;
    }
    if (b.CalculateHash() != b.hash) {
      util::ConsolePrintf("[Blockchain] ReplaceChain abgelehnt: Hash bei Block #%d ungueltig\n",
                          b.index);
      return false;
    }
    if (!verifier.CheckBlock(b)) return false;
  }

  // The blocks above the newest common block are proven by the replay step with the rules of
  // acceptance; those at or below it are this chain's own. Stored blocks above the candidate
  // stay when they continue it and pass the same replay; otherwise they belong to the losing
  // fork and go.
  const uint64_t f = fork ? *fork : FindForkPointLocked(candidate);
  util::Result<> replayed;
  std::unique_ptr<Blockchain> aside;
  if (std::vector<Block> more = StoredContinuationLocked(n, candidate.back()); !more.empty()) {
    std::vector<Block> joined = candidate;
    joined.insert(joined.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    aside = ReplayAside(joined, f, &replayed);
    if (!replayed.ok()) aside.reset();
  }
  if (aside == nullptr) {
    aside = ReplayAside(candidate, f, &replayed);
    if (!replayed.ok()) {
      util::ConsolePrintf("[Blockchain] ReplaceChain abgelehnt: %v\n", replayed.error());
      return false;
    }
  }
  util::WriterLock aside_lock(&aside->mu_);

  if (block_db_ != nullptr && !data_dir_.empty()) {
    // The aside is this call's own; its lock is held here, which the write's callback cannot
    // see.
    const std::vector<Block>* all = &aside->blocks_;
    const uint64_t top = all->size();
    const auto difficulty = static_cast<uint32_t>(counters_.difficulty);
    // Blocks, the removal of the losing fork's rest and the meta land together or not at all.
    util::Result<> written = block_db_->Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
      // Up to the fork point the blocks are this chain's own: their stored copies stay, so
      // that no candidate rewrites the fields its block hash does not cover (state hash,
      // attestations).
      for (const Block& b : *all) {
        if (b.index > f) ZV_RETURN_IF_ERROR(txn.PutBlock(b));
      }
      pagestore::Bucket* bucket = txn.tx().Bucket(kBlocksBucket);
      if (bucket == nullptr) return pagestore::ErrBucketNotFound();
      pagestore::Cursor c = bucket->Cursor();
      for (pagestore::CursorEntry e = c.Seek(HeightToKey(top)); e; e = c.Next()) {
        ZV_RETURN_IF_ERROR(c.Delete());
      }
      if (txn.tx().Bucket(kIndexMetaBucket) != nullptr) {
        ZV_RETURN_IF_ERROR(txn.SetIndexHeight(top));
      }
      return txn.SaveMeta(top, difficulty);
    });
    if (!written.ok()) {
      // Nothing of the candidate landed: keeping the old chain keeps memory and store as one.
      util::ConsolePrintf(
          "[Blockchain] Warnung: Chain-Persistierung nach ReplaceChain fehlgeschlagen: %v\n",
          written.error());
      return false;
    }
    CleanupLegacyFilesLocked();
    util::ConsolePrintf("[Blockchain] SaveAll: %d Bloecke gespeichert (inkrementelles Format)\n",
                        top);
  }

  AdoptAsideLocked(*aside);
  if (block_db_ != nullptr && !data_dir_.empty()) ReloadWindowFromStoreLocked();
  util::ConsolePrintf("[Blockchain] Chain ersetzt: jetzt %d Blöcke\n", Height());
  return true;
}

}  // namespace zovuduv::core
