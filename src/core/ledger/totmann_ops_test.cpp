/*
 * Checks the view of one switch and the daily sweep against hand-filled ledger states.
 * ApplyBlockAt runs the sweep and its calendar update as one block would, without applying the
 * payouts, so balances and switches stay the same from step to step and only the last sweep day
 * moves. The final test calls the payout builder directly to check order, amounts and console
 * output.
 */
#include "core/ledger/totmann_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ledger/ledger_test_values.h"
#include "core/ledger/memory_chain_view.h"
#include "util/console.h"

namespace zovuduv::core {
namespace {

using core::testing::kDec14At18;
// First height at which a switch armed and last pinged at block 1000 may fire; one block less is
// still too early.
constexpr uint64_t kExpired = 1000 + kTotmannInactivityBlocks;

std::string Addr(char c) { return "zide" + std::string(40, c); }

// A chain of any length without holding its blocks.
class CountOnlyView : public MemoryChainView {
 public:
  explicit CountOnlyView(uint64_t count) : count_(count) {}
  uint64_t Height() const override { return count_; }

 private:
  uint64_t count_;
};

TEST(TotmannInfoForAddressTest, ReadsTheOwnersSwitchAtTheTip) {
  LedgerState s;
  s.totmann_by_owner[Addr('1')] = {Addr('b'), 1000, 1000};
  // A count of 1,052,201 puts the tip at 1,052,200, exactly 1,051,200 blocks after block 1000,
  // where the wait ends.
  const TotmannInfo ready = TotmannInfoForAddress(s, CountOnlyView(1'052'201), Addr('1'));
  EXPECT_TRUE(ready.claim_possible_now);
  EXPECT_EQ(ready.blocks_to_earliest_claim, 0u);
  EXPECT_EQ(ready.blocks_to_deadline, 0u);
  EXPECT_EQ(ready.tip_block, 1'052'200u);
  // At tip 1,000,000 there remain 1,052,200 - 1,000,000 = 52,200 blocks.
  const TotmannInfo early = TotmannInfoForAddress(s, CountOnlyView(1'000'001), Addr('1'));
  EXPECT_EQ(early.blocks_to_earliest_claim, 52'200u);
  EXPECT_EQ(early.blocks_to_deadline, 52'200u);
  EXPECT_FALSE(early.in_warning_window);
  const TotmannInfo other = TotmannInfoForAddress(s, CountOnlyView(1'052'201), Addr('2'));
  EXPECT_FALSE(other.enabled);
  EXPECT_EQ(other.tip_block, 1'052'200u);
}

// Applies a block stamped `t` carrying the day's payouts, as block acceptance does, and
// returns the payouts it carried.
std::vector<Transaction> ApplyBlockAt(LedgerState& s, int64_t t, uint64_t height) {
  Block b;
  b.index = height;
  b.timestamp = t;
  // The payouts must be built first: the calendar update would mark the day as swept and leave
  // this block none.
  b.transactions = ComputeTotmannAutoPayouts(s, t, height);
  FinalizeTotmannAutoSweepCalendar(s, b);
  return b.transactions;
}

TEST(TotmannSweepOpsTest, FirstBlockFromSixPmOfEachDay) {
  LedgerState s;
  s.totmann_by_owner[Addr('1')] = {Addr('b'), 1000, 1000};
  s.balances[Addr('1')] = 5'000'000;
  struct Step {
    std::string name;
    int64_t t;
    size_t payouts;
    std::string day_after;
  };
  // The steps share one ledger, so each depends on the day left by the one before. Time 0 falls in
  // hour 0 and leaves the calendar alone.
  const Step steps[] = {
      {"17:59:59", kDec14At18 - 1, 0, ""},
      {"18:00:00", kDec14At18, 1, "2026-12-14"},
      {"20:00 the same day", kDec14At18 + 2 * 3600, 0, "2026-12-14"},
      {"next day 17:59", kDec14At18 + 86'400 - 60, 0, "2026-12-14"},
      {"next day 18:00:05", kDec14At18 + 86'400 + 5, 1, "2026-12-15"},
      {"time 0", 0, 0, "2026-12-15"},
  };
  uint64_t height = kExpired;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(ApplyBlockAt(s, st.t, height++).size(), st.payouts);
    EXPECT_EQ(s.totmann_auto_last_sweep_day, st.day_after);
  }

  // A day without expired switches still moves the calendar: its sweep is spent.
  LedgerState young;
  young.totmann_by_owner[Addr('1')] = {Addr('b'), 1000, 1000};
  EXPECT_TRUE(ApplyBlockAt(young, kDec14At18, kExpired - 1).empty());
  EXPECT_EQ(young.totmann_auto_last_sweep_day, "2026-12-14");
  // By height the switch may fire now, but the block a minute earlier has used up the day.
  EXPECT_TRUE(ApplyBlockAt(young, kDec14At18 + 60, kExpired).empty());
}

TEST(TotmannSweepOpsTest, PaysExpiredSwitchesInOwnerOrder) {
  LedgerState s;
  // Inserted out of order, so that the result shows the map's ordering and not the insertion
  // order.
  s.totmann_by_owner[Addr('b')] = {Addr('e'), 1000, 1000};
  s.totmann_by_owner[Addr('a')] = {Addr('f'), 1000, 1000};
  s.totmann_by_owner[Addr('c')] = {Addr('e'), 1000, 2000};  // pinged later: not yet
  s.totmann_by_owner[Addr('d')] = {"", 0, 0};               // inactive
  s.balances[Addr('a')] = 100'000;
  s.balances[Addr('b')] = 1'000'000;

  util::ScopedConsoleCapture out;
  const std::vector<Transaction> txs = ComputeTotmannAutoPayouts(s, kDec14At18, kExpired);
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0].data, "{\"owner\":\"" + Addr('a') + "\",\"m\":\"TOTMANN_AUTO_V1\"}");
  EXPECT_EQ(txs[0].to, Addr('f'));
  EXPECT_EQ(txs[0].amount, 0u) << "a balance of 100,000 is burned whole";
  EXPECT_EQ(txs[1].data, "{\"owner\":\"" + Addr('b') + "\",\"m\":\"TOTMANN_AUTO_V1\"}");
  // 1,000,000 less the 100,000 that is burned when the payout is applied.
  EXPECT_EQ(txs[1].amount, 900'000u);
  EXPECT_EQ(txs[1].timestamp, kDec14At18);
  EXPECT_EQ(out.text(), "[Totmann] Auto-Sweep: 2 Auszahlungs-TX(s) fuer Blockhoehe " +
                            std::to_string(kExpired) + "\n");

  const std::string printed = out.text();
  EXPECT_TRUE(ComputeTotmannAutoPayouts(s, kDec14At18, kExpired - 1).empty());
  EXPECT_TRUE(ComputeTotmannAutoPayouts(LedgerState(), kDec14At18, kExpired).empty());
  EXPECT_EQ(out.text(), printed) << "nothing printed without payouts";
}

}  // namespace
}  // namespace zovuduv::core
