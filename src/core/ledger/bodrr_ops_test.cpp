/*
 * Follows the reward pool from accrual through scoring, splitting and crediting to finalisation
 * and status, on chains built in memory. Mine fills a MemoryChainView with bare blocks, the
 * scoring and payout functions read it beside a hand-set LedgerState, and a console capture pins
 * the printed text exactly. The expected scores work out to 10 points per mined block and 1 per
 * validation, with 100 as the lowest score listed. Times are offsets from kDec14At18, which is
 * 18:00 UTC on 2026-12-14, so the due rule is tried right at its edge.
 */
#include "core/ledger/bodrr_ops.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/emission.h"
#include "core/ledger/ledger_test_values.h"
#include "core/ledger/memory_chain_view.h"
#include "util/console.h"

namespace zovuduv::core {
namespace {

using core::testing::kDec14At18;

// The index comes from the chain's present height, so repeated calls build one gapless chain and
// the order of the calls decides which heights a miner gets.
void Mine(MemoryChainView& chain, std::string name, std::string address, int count = 1,
          std::vector<std::string> validators = {}) {
  for (int i = 0; i < count; ++i) {
    Block b;
    b.index = chain.Height();
    b.miner_name = name;
    b.miner_address = address;
    b.validators = validators;
    chain.Append(std::move(b));
  }
}

std::vector<std::pair<std::string, uint64_t>> Scores(const std::vector<BODRRRecipient>& list) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const BODRRRecipient& r : list) out.emplace_back(r.name, r.score);
  return out;
}

TEST(BODRRScoresTest, WindowMinimumAndPayoutAddress) {
  // Only the newest 200 blocks stay in memory: at height 3000 those are 2800 to 2999, while
  // scoring starts at 3000 - 2880 = 120, just past the last "old" block.
  MemoryChainView chain(200);
  Mine(chain, "old", "zideold", 120);  // before the 2880-block window
  Mine(chain, "", "", 80);
  // Inside the scoring window but outside the blocks held in memory: not counted.
  Mine(chain, "", "", 50, {"h"});
  Mine(chain, "", "", 2550);
  ASSERT_EQ(chain.Height(), 2800u);
  Mine(chain, "a", "zidea", 30);
  Mine(chain, "b", "zideb", 20);
  Mine(chain, "c", "zidec", 10);
  // Nine mined blocks give 90 and nine validations 9, one point short of the minimum, so "d" must
  // be missing from the list.
  Mine(chain, "d", "zided", 9, {"d"});  // 99
  Mine(chain, "e", "zidee", 10);        // 100
  Mine(chain, "f", "zidef", 19);
  // Twenty blocks would score 200, but without a payout address "f" is left out altogether.
  Mine(chain, "f", "", 1);  // its latest block names no address
  Mine(chain, "h", "zideh", 10);
  Mine(chain, "", "", 91);
  ASSERT_EQ(chain.Height(), 3000u);

  const std::vector<BODRRRecipient> top = ComputeBODRRScores(chain);
  // "h" stays at 100 because its 50 validations lie below height 2800; counted, they would make it
  // 150. The three equal scores are expected in name order.
  EXPECT_EQ(Scores(top), (std::vector<std::pair<std::string, uint64_t>>{
                             {"a", 300}, {"b", 200}, {"c", 100}, {"e", 100}, {"h", 100}}));
  EXPECT_EQ(top[0].address, "zidea");
  EXPECT_EQ(top[0].amount, 0u);
  EXPECT_TRUE(ComputeBODRRScores(MemoryChainView()).empty());
}

TEST(BODRRPayoutsTest, SplitsThePoolWhenDue) {
  MemoryChainView chain;
  Mine(chain, "a", "zidea", 30);
  Mine(chain, "b", "zideb", 20);
  Mine(chain, "c", "zidec", 10);
  LedgerState s;
  s.bodrr_pool_zivi = 1000;

  util::ScopedConsoleCapture out;
  EXPECT_TRUE(ComputeBODRRPayouts(s, chain, kDec14At18 - 1).empty());
  const std::vector<Transaction> txs = ComputeBODRRPayouts(s, chain, kDec14At18);
  ASSERT_EQ(txs.size(), 3u);
  // The scores 300, 200 and 100 sum to 600. Rounded down, the shares of 1000 are 500, 333 and 166;
  // the last recipient gets the unit left over, so the whole pool is paid out.
  const std::pair<std::string, uint64_t> want[] = {{"zidea", 500}, {"zideb", 333}, {"zidec", 167}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(txs[i].to, want[i].first);
    EXPECT_EQ(txs[i].amount, want[i].second);
    EXPECT_EQ(txs[i].from, "");
    EXPECT_EQ(txs[i].fee, 0u);
    EXPECT_EQ(txs[i].nonce, 0u);
    EXPECT_EQ(txs[i].data, "BODRR_PAYOUT");
    EXPECT_EQ(txs[i].signature, "");
    EXPECT_EQ(txs[i].timestamp, kDec14At18);
    EXPECT_EQ(txs[i].hash, txs[i].CalculateHash());
  }
  EXPECT_EQ(out.text(), "[BODRR] Payout: 1000 ZIVI an 3 Validatoren (Pool war 1000 ZIVI)\n");

  s.bodrr_last_payout_day = "2026-12-14";
  // This is 23:59 on the same UTC day: a day that already had its payout is not due again.
  EXPECT_TRUE(ComputeBODRRPayouts(s, chain, kDec14At18 + 5 * 3600 + 59 * 60).empty());
  s.bodrr_last_payout_day.clear();
  EXPECT_TRUE(ComputeBODRRPayouts(s, MemoryChainView(), kDec14At18).empty()) << "nobody scored";
  s.bodrr_pool_zivi = 0;
  EXPECT_TRUE(ComputeBODRRPayouts(s, chain, kDec14At18).empty());
}

TEST(BODRRPoolTest, AccrualPayoutAndFinalisation) {
  LedgerState s;
  Block full;
  full.index = 1000;
  full.timestamp = kDec14At18 - 60;
  Block empty = full;
  empty.is_empty = true;
  AccrueBODRRPool(s, empty);
  EXPECT_EQ(s.bodrr_pool_zivi, 0u);
  AccrueBODRRPool(s, full);
  const uint64_t share = config::CalculateBlockReward(1000) / 100;
  ASSERT_GT(share, 0u);
  EXPECT_EQ(s.bodrr_pool_zivi, share);

  util::ScopedConsoleCapture out;
  FinalizeBODRRPayout(s, full);
  EXPECT_EQ(s.bodrr_pool_zivi, share) << "a block without payouts changes nothing";
  EXPECT_EQ(s.bodrr_last_payout_day, "");
  EXPECT_EQ(out.text(), "");

  // The payout block adds its own share first, then the pool empties.
  Block payout;
  payout.index = 1001;
  payout.timestamp = kDec14At18 + 30;
  payout.transactions = {NewBODRRPayout("zidea", share, payout.timestamp),
                         NewBODRRPayout("zideb", 1, payout.timestamp)};
  // The two credits add up to share + 1. They go to the balances, and the pool is emptied by the
  // finalisation below.
  for (const Transaction& tx : payout.transactions) ProcessBODRRPayout(s, tx);
  AccrueBODRRPool(s, payout);
  FinalizeBODRRPayout(s, payout);
  EXPECT_EQ(s.bodrr_pool_zivi, 0u);
  EXPECT_EQ(s.bodrr_last_payout_day, "2026-12-14");
  EXPECT_EQ(s.BalanceOf("zidea"), share);
  EXPECT_EQ(s.BalanceOf("zideb"), 1u);
  EXPECT_EQ(out.text(), "[BODRR] Payout finalisiert am 2026-12-14 (Pool geleert)\n");

  Transaction transfer = NewBODRRPayout("zidec", 5, 0);
  // Only the type differs from a real payout, which shows that the type alone decides whether the
  // amount is credited.
  transfer.type = std::string(kTxTransfer);
  ProcessBODRRPayout(s, transfer);
  EXPECT_EQ(s.BalanceOf("zidec"), 0u);
}

TEST(BODRRStatusOpsTest, NextPayoutFollowsTheClock) {
  MemoryChainView chain;
  Mine(chain, "a", "zidea", 10);
  LedgerState s;
  s.bodrr_pool_zivi = 250'000'000;
  s.bodrr_last_payout_day = "2026-12-13";
  util::FakeClock clock{util::WallTime(std::chrono::seconds(kDec14At18))};
  // At exactly 18:00:00 the next payout is still today's; one second later it moves to the
  // following day.
  BODRRStatus st = GetBODRRStatus(s, chain, clock);
  EXPECT_EQ(st.next_payout_utc, "2026-12-14 18:00 UTC");
  EXPECT_EQ(st.pool_zivi, 250'000'000u);
  EXPECT_EQ(st.pool_zide(), 2.5);
  EXPECT_EQ(st.last_payout_day, "2026-12-13");
  EXPECT_EQ(Scores(st.top_validators), (std::vector<std::pair<std::string, uint64_t>>{{"a", 100}}));
  EXPECT_TRUE(st.recipients.empty());
  clock.Advance(std::chrono::seconds(1));
  st = GetBODRRStatus(s, chain, clock);
  EXPECT_EQ(st.next_payout_utc, "2026-12-15 18:00 UTC");

  // Without a clock argument the status reads the process clock, which is the fake one while this
  // scope lasts.
  util::ScopedClock process(&clock);
  EXPECT_EQ(GetBODRRStatus(s, chain).next_payout_utc, "2026-12-15 18:00 UTC");
}

}  // namespace
}  // namespace zovuduv::core
