/*
 * Links the switch rules to the chain's state: it looks up stored switches and hands them, with
 * heights and times, to the rule functions. For a new block, ComputeTotmannAutoPayouts must run
 * before FinalizeTotmannAutoSweepCalendar, because the latter writes the day that the due check
 * reads. Building payouts changes no state; balances and switches change when the transactions are
 * applied.
 */
#include "core/ledger/totmann_ops.h"

#include "util/console.h"
#include "util/time_text.h"

namespace zovuduv::core {

TotmannInfo TotmannInfoForAddress(const LedgerState& state, const ChainView& chain,
                                  std::string_view owner) {
  const auto it = state.totmann_by_owner.find(owner);
  // Null stands for an owner without a stored switch; the tip is still reported for it.
  const TotmannState* s = it == state.totmann_by_owner.end() ? nullptr : &it->second;
  return ComputeTotmannInfo(s, chain.Height());
}

bool TotmannAutoSweepDueLocked(const LedgerState& state, int64_t timestamp) {
  return TotmannAutoSweepDue(timestamp, state.totmann_auto_last_sweep_day);
}

std::vector<Transaction> ComputeTotmannAutoPayouts(const LedgerState& state, int64_t timestamp,
                                                   uint64_t height) {
  std::vector<Transaction> out;
  if (state.totmann_by_owner.empty() || !TotmannAutoSweepDueLocked(state, timestamp)) return out;
  for (const auto& [owner, s] : state.totmann_by_owner) {
    if (!TotmannCanFire(s, height)) continue;
    out.push_back(NewTotmannAutoPayout(owner, s, state.BalanceOf(owner), timestamp));
  }
  if (!out.empty()) {
    util::ConsolePrintf("[Totmann] Auto-Sweep: %d Auszahlungs-TX(s) fuer Blockhoehe %d\n",
                        out.size(), height);
  }
  return out;
}

void FinalizeTotmannAutoSweepCalendar(LedgerState& state, const Block& block) {
  if (util::UTCHour(block.timestamp) >= kTotmannSweepHourUTC) {
    state.totmann_auto_last_sweep_day = util::UTCDateText(block.timestamp);
  }
}

}  // namespace zovuduv::core
