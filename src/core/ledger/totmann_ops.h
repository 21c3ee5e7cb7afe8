// The dead-man switch at chain level: the view of an address, the daily automatic sweep and
// its calendar, over the chain's LedgerState.
//
// Thread-safety: the caller holds the chain's lock: the read lock for TotmannInfoForAddress
// and ComputeTotmannAutoPayouts, the write lock for FinalizeTotmannAutoSweepCalendar.
// Errors: none.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/block/block.h"
#include "core/ledger/chain_view.h"
#include "core/ledger/ledger_state.h"
#include "core/totmann/totmann.h"
#include "core/transaction/transaction.h"

namespace zovuduv::core {

// The view of `owner`'s switch with the chain's tip.
TotmannInfo TotmannInfoForAddress(const LedgerState& state, const ChainView& chain,
                                  std::string_view owner);

// Whether a block stamped `timestamp` starts the day's sweep (TotmannAutoSweepDue with the
// state's last sweep day).
bool TotmannAutoSweepDueLocked(const LedgerState& state, int64_t timestamp);

// The automatic payouts for a new block stamped `timestamp` at index `height`: when the sweep
// is due, one per switch that may fire at `height`, owners in ascending byte order. Prints
// "[Totmann] Auto-Sweep: %d Auszahlungs-TX(s) fuer Blockhoehe %d" when it built any.
std::vector<Transaction> ComputeTotmannAutoPayouts(const LedgerState& state, int64_t timestamp,
                                                   uint64_t height);

// After every applied block, payouts or not: a block at or after 18:00 UTC makes its UTC day
// the last sweep day, so each day sweeps at most once, in its first block from 18:00 on.
void FinalizeTotmannAutoSweepCalendar(LedgerState& state, const Block& block);

}  // namespace zovuduv::core
