// Credit scores at chain level: the whole-chain computation behind the cache, the breakdown of
// one address, and the cache's leaderboard and overview, over the chain's LedgerState and a
// ChainView.
//
// The whole-chain computation needs the block scan's per-address counters. The state keeps
// them (LedgerState::credit_counters) and block acceptance advances them with every applied
// block (AdvanceCreditCounters), so at a snapshot point the scores come without reading the
// chain again. Whatever changes the stored blocks other than by appending through this chain
// (pruning, truncation, a reset, a chain replacement, a sibling writing the shared store)
// leaves them behind: the chain calls MarkCreditCountersStale where it does that itself, and
// besides, the computation compares the counters' last block with the chain's tip; either way
// the next computation scans the stored blocks once and goes on from there.
//
// Thread-safety: the caller holds the chain's lock: the write lock (or sole ownership while
// loading) for AdvanceCreditCounters, MarkCreditCountersStale and ComputeAllCreditScores,
// at least the read lock for the others. The registries' own read locks are taken briefly
// inside. The score provider is called with the chain's lock held and must not take it.
// Errors: none; a stored block that cannot be read ends the scan there (the scores then rate
// what was read, and the counters stay stale).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/credit_score/credit_score.h"
#include "core/ledger/chain_view.h"
#include "core/ledger/ledger_state.h"

namespace zovuduv::core {

// The consensus engine's present validator scores by address; empty while there is none.
using ZideScoreProvider = std::function<AddressAmounts()>;

// Folds an applied block into the counters (a block that does not follow their last one marks
// them stale instead).
void AdvanceCreditCounters(LedgerState& state, const Block& block);
void MarkCreditCountersStale(LedgerState& state);

// The validator scores a credit score uses: the stored ones, overwritten and completed by the
// provider's when it is set.
AddressAmounts CreditZideScores(const LedgerState& state, const ZideScoreProvider& provider);

// Every address's entry, from the counters when they match the chain, else from one scan of
// the stored blocks that also refills the counters. Does not store the result.
CreditScoreMap ComputeAllCreditScores(LedgerState& state, const ChainView& chain,
                                      const ZideScoreProvider& provider = {});

// The current breakdown of one address: the activity from the counters when they match the
// chain, else from a scan for that address; has-name also when the name registry maps the
// address to a name now.
CreditScoreBreakdown ComputeCreditScoreBreakdown(const LedgerState& state, const ChainView& chain,
                                                 std::string_view address,
                                                 const ZideScoreProvider& provider = {});

std::optional<CreditScoreEntry> GetCachedCreditScore(const LedgerState& state,
                                                     std::string_view address);
size_t GetCreditScoreCount(const LedgerState& state);

// The top `n` cached entries (TopCreditScores) as breakdowns with only the address, the
// cached score as raw and capped score, level and label, the current balance, has-name (the
// name registry maps the address) and has-identity set.
std::vector<CreditScoreBreakdown> GetCreditScoreLeaderboard(const LedgerState& state, size_t n);

CreditScoreOverview GetCreditScoreOverview(const LedgerState& state);

}  // namespace zovuduv::core
