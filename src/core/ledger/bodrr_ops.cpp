/*
 * Fills, shares out and empties the BODRR pool of the ledger state. Non-empty blocks add a part of
 * their reward; when a payout is due, scores over a window of blocks become payout transactions,
 * with the state left unchanged. Processing those transactions credits the balances, and
 * finalizing the block that carries them clears the pool.
 */
#include "core/ledger/bodrr_ops.h"

#include <map>
#include <string>
#include <utility>

#include "config/emission.h"
#include "util/console.h"
#include "util/time_text.h"

namespace zovuduv::core {

void AccrueBODRRPool(LedgerState& state, const Block& block) {
  if (block.is_empty) return;
  state.bodrr_pool_zivi += config::CalculateBlockReward(block.index) / kBODRRRewardDivisor;
}

bool IsBODRRPayoutDue(const LedgerState& state, int64_t timestamp) {
  return BODRRPayoutDue(state.bodrr_pool_zivi, state.bodrr_last_payout_day, timestamp);
}

std::vector<BODRRRecipient> ComputeBODRRScores(const ChainView& chain) {
  const uint64_t count = chain.Height();
  if (count == 0) return {};
  const uint64_t start = BODRRWindowStart(count);
  struct Activity {
    uint64_t mined = 0;
    uint64_t validated = 0;
  };
  std::map<std::string, Activity, std::less<>> by_name;
  for (const auto& [name, heights] : chain.MinerHeights()) {
    uint64_t mined = 0;
    // Walks back from the end and stops at the first height below start, which needs ascending
    // heights. With start 100 and heights 40, 100, 130 it counts two.
    for (auto it = heights.rbegin(); it != heights.rend() && *it >= start; ++it) ++mined;
    if (mined > 0) by_name[name].mined = mined;
  }
  chain.ForEachWindowBlock([&](const Block& b) {
    if (b.index < start) return;
    // Also creates the entry for a name that mined nothing in the window.
    for (const std::string& v : b.validators) ++by_name[v].validated;
  });
  std::vector<BODRRRecipient> scored;
  scored.reserve(by_name.size());
  for (const auto& [name, a] : by_name) {
    scored.push_back(
        {name, chain.MinerAddress(name), kBODRRMinedWeight * a.mined + a.validated, 0});
  }
  return SelectBODRRRecipients(std::move(scored));
}

std::vector<Transaction> ComputeBODRRPayouts(const LedgerState& state, const ChainView& chain,
                                             int64_t timestamp) {
  std::vector<Transaction> out;
  if (!IsBODRRPayoutDue(state, timestamp)) return out;
  std::vector<BODRRRecipient> recipients = ComputeBODRRScores(chain);
  SplitBODRRPool(state.bodrr_pool_zivi, &recipients);
  uint64_t paid = 0;
  for (const BODRRRecipient& r : recipients) {
    // Those passed over get no transaction, so `paid` can be less than the pool.
    if (r.amount == 0 || r.address.empty()) continue;
    out.push_back(NewBODRRPayout(r.address, r.amount, timestamp));
    paid += r.amount;
  }
  if (!out.empty()) {
    util::ConsolePrintf("[BODRR] Payout: %d ZIVI an %d Validatoren (Pool war %d ZIVI)\n", paid,
                        out.size(), state.bodrr_pool_zivi);
  }
  return out;
}

void FinalizeBODRRPayout(LedgerState& state, const Block& block) {
  for (const Transaction& tx : block.transactions) {
    if (tx.type != kTxBodrrPayout) continue;
    // Taken from the block, not from a clock, so processing the block again later gives the same
    // day. One payout transaction is enough; the rest are not examined.
    state.bodrr_last_payout_day = util::UTCDateText(block.timestamp);
    state.bodrr_pool_zivi = 0;
    util::ConsolePrintf("[BODRR] Payout finalisiert am %s (Pool geleert)\n",
                        state.bodrr_last_payout_day);
    return;
  }
}

void ProcessBODRRPayout(LedgerState& state, const Transaction& tx) {
  if (tx.type != kTxBodrrPayout) return;
  // The pool is not reduced here, since one payout may consist of several transactions.
  state.balances[tx.to] += tx.amount;
}

BODRRStatus GetBODRRStatus(const LedgerState& state, const ChainView& chain,
                           const util::Clock& clock) {
  BODRRStatus s;
  s.pool_zivi = state.bodrr_pool_zivi;
  s.last_payout_day = state.bodrr_last_payout_day;
  s.next_payout_utc = NextBODRRPayoutUTC(clock.Now());
  s.top_validators = ComputeBODRRScores(chain);
  return s;
}

}  // namespace zovuduv::core
