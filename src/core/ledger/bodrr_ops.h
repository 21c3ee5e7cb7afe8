// The daily validator reward pool at chain level: accrual per block, the due rule, scores,
// payouts, finalisation and status, over the chain's LedgerState and a ChainView.
//
// Block acceptance, in every path that applies a block, calls AccrueBODRRPool and then
// FinalizeBODRRPayout after the block's transactions; so a payout block first adds its own
// share and then empties the pool. The per-kind checks of `bodrr_payout` (and that the
// payouts of a block never exceed the pool) belong to block validation.
//
// Thread-safety: the caller holds the chain's lock: the write lock for the functions that
// change the state, at least the read lock for the others.
// Errors: none.
#pragma once

#include <cstdint>
#include <vector>

#include "core/block/block.h"
#include "core/bodrr/bodrr.h"
#include "core/ledger/chain_view.h"
#include "core/ledger/ledger_state.h"
#include "core/transaction/transaction.h"
#include "util/clock.h"

namespace zovuduv::core {

// A non-empty block adds its reward / 100 to the pool; an empty block adds nothing.
void AccrueBODRRPool(LedgerState& state, const Block& block);

// BODRRPayoutDue with the state's pool and last payout day.
bool IsBODRRPayoutDue(const LedgerState& state, int64_t timestamp);

// The present top list (at most 20, amounts 0): mined blocks counted from the miners' height
// lists, validations from the blocks of the in-memory window only, both from the window start
// (block count - 2880, or 0) on.
std::vector<BODRRRecipient> ComputeBODRRScores(const ChainView& chain);

// The payouts for a block stamped `timestamp`: when due, the pool split over the top list,
// one transaction per recipient with an amount above 0, in list order. Prints "[BODRR] Payout:
// %d ZIVI an %d Validatoren (Pool war %d ZIVI)" when it built any.
std::vector<Transaction> ComputeBODRRPayouts(const LedgerState& state, const ChainView& chain,
                                             int64_t timestamp);

// At the block's first `bodrr_payout`: the block's UTC day becomes the last payout day, the
// pool empties and "[BODRR] Payout finalisiert am %s (Pool geleert)" is printed. A block
// without payouts changes nothing.
void FinalizeBODRRPayout(LedgerState& state, const Block& block);

// A `bodrr_payout` credits its amount to `to`; other kinds are ignored.
void ProcessBODRRPayout(LedgerState& state, const Transaction& tx);

// The pool, the last payout day, the next 18:00 UTC after `clock`'s now and the top list.
BODRRStatus GetBODRRStatus(const LedgerState& state, const ChainView& chain,
                           const util::Clock& clock = util::GetClock());

}  // namespace zovuduv::core
