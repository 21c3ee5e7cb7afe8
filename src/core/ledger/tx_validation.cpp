// The frame of block validation: the count limits, the signature and time-window checks, one
// pass through the rules by kind on the trial state, and the reward limit of the coinbases.

#include "core/ledger/tx_rules.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "config/emission.h"
#include "core/ledger/tx_validation_pass.h"
#include "core/ledger/verify_pool.h"

namespace zovuduv::core {
namespace {

using tx_validation::Pass;
using tx_validation::Rule;
using tx_validation::Short;

constexpr size_t kMaxCoinbasesPerBlock = 100;
constexpr int kMaxCarryOverBlocks = 10;
// A signed transaction is valid in a block stamped within this window around its own time;
// older ones could be replayed once the processed set has forgotten them.
constexpr int64_t kTxMaxAgeSeconds = 2700;
constexpr int64_t kTxMaxAheadSeconds = 120;
// Below this many signatures a block is checked on the calling thread alone.
constexpr size_t kParallelVerifyMin = 8;

const Rule* FindRule(std::string_view kind) {
  static const auto* const rules = [] {
    auto* m = new std::map<std::string_view, Rule>();
    for (const auto& r : tx_validation::ValueRules()) m->emplace(r.kind, r.rule);
    for (const auto& r : tx_validation::FeatureRules()) m->emplace(r.kind, r.rule);
    return m;
  }();
  const auto it = rules->find(kind);
  return it == rules->end() ? nullptr : &it->second;
}

// Verify() of every signed transaction, index by index; unsigned kinds stay Ok. Dilithium
// verification is the bulk of a block's cost, so large blocks spread it over the shared
// verifier threads, all done before this returns. The serial pass reads the results in block
// order, so the first failing transaction decides the text however the work was split.
std::vector<util::Result<>> VerifySignatures(const std::vector<Transaction>& txs,
                                             VerifyPool* pool) {
  std::vector<util::Result<>> results(txs.size());
  std::vector<size_t> signed_idx;
  for (size_t i = 0; i < txs.size(); ++i) {
    if (IsSignedTxType(txs[i].type)) signed_idx.push_back(i);
  }
  const auto verify = [&](size_t k) { results[signed_idx[k]] = txs[signed_idx[k]].Verify(); };
  if (signed_idx.size() < kParallelVerifyMin) {
    for (size_t k = 0; k < signed_idx.size(); ++k) verify(k);
  } else {
    if (pool != nullptr) {
      pool->ForEach(signed_idx.size(), verify);
    } else {
      VerifyPool::Shared()->ForEach(signed_idx.size(), verify);
    }
  }
  return results;
}

bool InTimeWindow(int64_t tx_time, int64_t block_time) {
  // int64 arithmetic on outside values: compare through differences that cannot wrap.
  const __int128 diff = static_cast<__int128>(tx_time) - block_time;
  return diff >= -kTxMaxAgeSeconds && diff <= kTxMaxAheadSeconds;
}

// One transaction after the earlier ones of the pass's block. A refusal names its transaction,
// so a proposer can drop just that one from its pool.
util::Result<> JudgeOne(Pass& pass, const Transaction& tx, const util::Result<>& signature) {
  if (!signature.ok()) {
    return util::Error::WithSubject(
        util::Errorf("Block #%d: %w", pass.block.index, signature.error()), tx.hash);
  }
  if (IsSignedTxType(tx.type) && !InTimeWindow(tx.timestamp, pass.block.timestamp)) {
    return util::Error::WithSubject(
        pass.Refuse("TX %s: Zeitstempel ausserhalb des Gueltigkeitsfensters", Short(tx.hash)),
        tx.hash);
  }
  if (const Rule* rule = FindRule(tx.type)) {
    if (util::Result<> r = (*rule)(pass, tx); !r.ok()) {
      return util::Error::WithSubject(r.error(), tx.hash);
    }
  }
  pass.earlier_hashes.insert(tx.hash);
  return util::Ok();
}

// The block reward of `index` plus the rewards of the empty blocks directly below the tip
// (at most kMaxCarryOverBlocks, never block 0), and how many of those were counted.
std::pair<uint64_t, int> AllowedReward(const ChainView& chain, uint64_t index) {
  uint64_t allowed = config::CalculateBlockReward(index);
  int carried = 0;
  for (uint64_t h = chain.Height(); h > 1 && carried < kMaxCarryOverBlocks;) {
    --h;
    const std::optional<Block> b = chain.GetBlock(h);
    if (!b || !b->is_empty) break;
    allowed += config::CalculateBlockReward(b->index);
    ++carried;
  }
  return {allowed, carried};
}

}  // namespace

util::Result<> ValidateTransactions(const LedgerState& ledger, const TokenManager& /*tokens*/,
                                    const ChainView& chain, const Block& block,
                                    std::span<const util::Result<>> signatures, VerifyPool* pool) {
  const std::vector<Transaction>& txs = block.transactions;
  const size_t coinbases = static_cast<size_t>(std::count_if(
      txs.begin(), txs.end(), [](const Transaction& tx) { return tx.type == kTxCoinbase; }));
  if (txs.size() - coinbases > kMaxTransactionsPerBlock) {
    return util::Errorf("Block #%d: zu viele Transaktionen (%d > max %d)", block.index,
                        txs.size() - coinbases, kMaxTransactionsPerBlock);
  }
  if (coinbases > kMaxCoinbasesPerBlock) {
    return util::Errorf("Block #%d: zu viele Coinbase-Transaktionen (%d > max %d)", block.index,
                        coinbases, kMaxCoinbasesPerBlock);
  }

  std::vector<util::Result<>> verified;
  if (signatures.size() != txs.size()) {
    verified = VerifySignatures(txs, pool);
    signatures = verified;
  }
  Pass pass(ledger, chain, block);
  for (size_t i = 0; i < txs.size(); ++i) {
    ZV_RETURN_IF_ERROR(JudgeOne(pass, txs[i], signatures[i]));
  }

  if (pass.coinbase_sum > 0) {
    const auto [allowed, carried] = AllowedReward(chain, block.index);
    if (pass.coinbase_sum > allowed) {
      return util::Errorf(
          "Block #%d: Coinbase-Summe %d ZIVI ueberschreitet erlaubte Belohnung %d ZIVI (inkl. %d "
          "Carry-Over)",
          block.index, pass.coinbase_sum, allowed, carried);
    }
  }
  return util::Ok();
}

BlockTxTrial::BlockTxTrial(const LedgerState& ledger, const ChainView& chain, uint64_t index,
                           int64_t timestamp)
    : ledger_(ledger), chain_(chain) {
  block_.index = index;
  block_.timestamp = timestamp;
  pass_ = std::make_unique<Pass>(ledger_, chain_, block_);
}

BlockTxTrial::~BlockTxTrial() = default;

util::Result<> BlockTxTrial::Admit(const Transaction& tx, const util::Result<>& signature) {
  util::Result<> judged = JudgeOne(*pass_, tx, signature);
  if (judged.ok()) {
    block_.transactions.push_back(tx);
    return judged;
  }
  // The rules may change the trial state before they refuse. Refusals are rare, so rather than
  // copy the state ahead of every candidate, the admitted ones are judged again on a fresh one.
  pass_ = std::make_unique<Pass>(ledger_, chain_, block_);
  for (const Transaction& earlier : block_.transactions)
    (void)JudgeOne(*pass_, earlier, util::Ok());
  return judged;
}

}  // namespace zovuduv::core
