// The transaction rules of block acceptance: whether a block's transactions may be applied,
// and what applying one of them does to the ledger. Every node replays the same blocks through
// these two functions, so their exact effects decide the state hash nodes compare.
//
//   ZV_RETURN_IF_ERROR(ValidateTransactions(ledger, tokens, chain, block));
//   for (const Transaction& tx : block.transactions)
//     ProcessTransaction(ledger, tokens, chain, tx, {block.index, block.timestamp});
//
// Thread-safety: none of their own; the caller holds the chain's write lock (validation reads,
// application writes the state) and `chain` is the view of that same chain. Validation checks
// a large block's signatures on a VerifyPool (verify_pool.h) before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/block/block.h"
#include "core/ledger/chain_view.h"
#include "core/ledger/ledger_state.h"
#include "core/token/token.h"
#include "core/transaction/transaction.h"
#include "util/result.h"

namespace zovuduv::core {

class LedgerJournal;
class VerifyPool;

// The block a transaction is applied in.
struct TxBlockContext {
  uint64_t index = 0;     // the clock of every window, grace and cooldown
  int64_t timestamp = 0;  // Unix seconds of the block
  // The chain's count of state divergences: application raises it for every tolerated
  // shortfall and names it in the warning line. Null counts nowhere (trial runs, tools).
  uint64_t* divergence_count = nullptr;
  // Records every value the application overwrites, so that a refused block can be undone;
  // null records nothing. Only for kinds LedgerJournal::CoversKind lists.
  LedgerJournal* journal = nullptr;
  // False leaves the transaction's own hash out of the processed set, for a replay that replaces
  // the set afterwards: application itself looks up only equivocation keys there, so no other
  // entry can change what it does (hashes shaped like such a key still go in).
  bool record_tx_hash = true;
};

// A block holds at most this many transactions besides its coinbases.
inline constexpr size_t kMaxTransactionsPerBlock = 100;

// Judges the block's transactions one after the other as they will be applied, each seeing the
// earlier ones of the block, on trial copies: the ledger and the tokens are never changed.
// Returns the first refusal's text ("Block #%d: …"); a tolerated shortfall only prints a
// warning. `signatures` with one entry per transaction is taken as their Verify() results,
// checked ahead by a caller that checks many blocks at once; otherwise they are checked here,
// a large block's on `pool` (null: VerifyPool::Shared()).
util::Result<> ValidateTransactions(const LedgerState& ledger, const TokenManager& tokens,
                                    const ChainView& chain, const Block& block,
                                    std::span<const util::Result<>> signatures = {},
                                    VerifyPool* pool = nullptr);

namespace tx_validation {
struct Pass;
}

// ValidateTransactions one transaction at a time, for a block being built: each candidate is
// judged after those admitted before it, exactly as the finished block will be, so a builder
// leaves out what would make the chain refuse the whole block. The coinbase sum is not judged.
//
// Thread-safety: none; `ledger` and `chain` must outlive the trial, and the caller holds the
// chain's read lock during each Admit (the trial keeps no reference into the state between
// calls beyond the containers themselves). Not copyable.
class BlockTxTrial {
 public:
  BlockTxTrial(const LedgerState& ledger, const ChainView& chain, uint64_t index,
               int64_t timestamp);
  ~BlockTxTrial();
  BlockTxTrial(const BlockTxTrial&) = delete;
  BlockTxTrial& operator=(const BlockTxTrial&) = delete;

  // Ok when the block takes `tx` after the transactions admitted so far, which admits it;
  // otherwise the block's refusal text, and the trial is as before. `signature` is tx.Verify().
  util::Result<> Admit(const Transaction& tx, const util::Result<>& signature = util::Ok());

 private:
  const LedgerState& ledger_;
  const ChainView& chain_;
  Block block_;  // index, timestamp and the admitted transactions; the rules read no more
  std::unique_ptr<tx_validation::Pass> pass_;
};

// Applies one transaction of an accepted block. Never fails: an effect that cannot be carried
// out is smaller or empty, and the transaction still counts as processed.
void ProcessTransaction(LedgerState& ledger, TokenManager& tokens, const ChainView& chain,
                        const Transaction& tx, const TxBlockContext& block);

}  // namespace zovuduv::core
