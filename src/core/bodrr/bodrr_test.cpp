/*
 * Pins down the payout rules with fixed inputs: when a block may pay, who is selected, how the
 * pool is divided, and what the transaction and the JSON look like. Most tests run a table of
 * cases through one function, with a trace naming the failing row. Times are offsets from one
 * shared payout instant, so no test reads a real clock.
 */
#include "core/bodrr/bodrr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/json.h"

namespace zovuduv::core {
namespace {

// 20,801 whole days after the epoch plus 64,800 seconds, which is 18 hours.
constexpr int64_t kDec14At18 = 1'797'271'200;  // 2026-12-14 18:00:00 UTC

TEST(BODRRDueTest, FromSixPmOncePerDayWithAPool) {
  struct Case {
    std::string name;
    uint64_t pool;
    std::string last_day;
    int64_t t;
    bool due;
  };
  // The rows sit on either side of each condition. At 23:59 the hour alone would allow a payout,
  // so that row shows the paid day blocking it; the last row does the same for the empty pool.
  const Case cases[] = {
      {"17:59:59", 1000, "", kDec14At18 - 1, false},
      {"18:00:00", 1000, "", kDec14At18, true},
      {"18:00:00, paid yesterday", 1000, "2026-12-13", kDec14At18, true},
      {"23:59 on the payout day", 1000, "2026-12-14", kDec14At18 + 5 * 3600 + 59 * 60, false},
      {"next day 18:00", 1000, "2026-12-14", kDec14At18 + 86'400, true},
      {"empty pool", 0, "", kDec14At18, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BODRRPayoutDue(c.pool, c.last_day, c.t), c.due);
  }
}

// The input mixes a score just below the minimum, one exactly on it, a high score without an
// address, and two equal scores given in reverse name order.
TEST(BODRRSelectTest, MinimumScoreAddressOrderAndLimit) {
  std::vector<BODRRRecipient> scored = {
      {"v-99", "zide99", 99, 0},    {"v-100", "zide100", 100, 7}, {"no-address", "", 5000, 0},
      {"b-equal", "zideb", 400, 0}, {"a-equal", "zidea", 400, 0},
  };
  std::vector<BODRRRecipient> got = SelectBODRRRecipients(scored);
  // ASSERT rather than EXPECT, since the lines below index the result.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (BODRRRecipient{"a-equal", "zidea", 400, 0}));
  EXPECT_EQ(got[1], (BODRRRecipient{"b-equal", "zideb", 400, 0}));
  EXPECT_EQ(got[2], (BODRRRecipient{"v-100", "zide100", 100, 0})) << "amounts start at 0";

  std::vector<BODRRRecipient> many;
  for (int i = 0; i < 21; ++i) {
    // Scores fall from 1000 for v100 to 980 for v120, so the twentieth entry is v119 with 981.
    many.push_back({"v" + std::to_string(100 + i), "zide" + std::to_string(i),
                    static_cast<uint64_t>(1000 - i), 0});
  }
  got = SelectBODRRRecipients(many);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.back().name, "v119") << "the 21st is left out";
}

TEST(BODRRSplitTest, SharesAddUpToThePool) {
  struct Case {
    uint64_t pool;
    std::vector<uint64_t> scores;
    std::vector<uint64_t> amounts;
  };
  // In the first row 1000 x 300 / 600 = 500 and 1000 x 200 / 600 = 333, and the last recipient
  // gets the remaining 167. In the second 1 x 100 / 200 truncates to 0, so the whole pool falls to
  // the last.
  const Case cases[] = {
      {1000, {300, 200, 100}, {500, 333, 167}},
      {1, {100, 100}, {0, 1}},
      {7, {100}, {7}},
      // Products beyond 64 bits do not wrap.
      {UINT64_MAX, {UINT64_MAX / 2, UINT64_MAX / 2}, {UINT64_MAX / 2, UINT64_MAX / 2 + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    std::vector<BODRRRecipient> r;
    for (uint64_t s : c.scores) r.push_back({"n", "a", s, 0});
    SplitBODRRPool(c.pool, &r);
    std::vector<uint64_t> amounts;
    for (const BODRRRecipient& x : r) amounts.push_back(x.amount);
    EXPECT_EQ(amounts, c.amounts);
  }
  // Kept out of the table because here the amounts don't add up to the pool.
  std::vector<BODRRRecipient> zero = {{"n", "a", 0, 0}};
  SplitBODRRPool(1000, &zero);
  EXPECT_EQ(zero[0].amount, 0u) << "a score sum of 0 pays nothing";
}

TEST(BODRRPayoutTest, UnsignedSystemTransaction) {
  const Transaction tx = NewBODRRPayout("zideabc", 500, kDec14At18);
  EXPECT_EQ(tx.type, "bodrr_payout");
  EXPECT_EQ(tx.from, "");
  EXPECT_EQ(tx.to, "zideabc");
  EXPECT_EQ(tx.amount, 500u);
  EXPECT_EQ(tx.fee, 0u);
  EXPECT_EQ(tx.nonce, 0u);
  EXPECT_EQ(tx.timestamp, kDec14At18);
  EXPECT_EQ(tx.data, "BODRR_PAYOUT");
  EXPECT_EQ(tx.signature, "");
  EXPECT_EQ(tx.public_key, "");
  // The hash field was still empty when the hash was made and is filled now, so equality also
  // shows that the hash doesn't depend on itself.
  EXPECT_EQ(tx.hash, tx.CalculateHash());
}

TEST(BODRRStatusTest, NextPayoutAndJson) {
  using std::chrono::seconds;
  const util::WallTime at18{seconds(kDec14At18)};
  struct Case {
    std::string name;
    util::WallTime now;
    std::string next;
  };
  // The millisecond row fails if the comparison is made on whole seconds, which would still give
  // the same day.
  const Case cases[] = {
      {"midnight", util::WallTime(seconds(kDec14At18 - 18 * 3600)), "2026-12-14 18:00 UTC"},
      {"18:00:00", at18, "2026-12-14 18:00 UTC"},
      {"18:00:00.001", at18 + std::chrono::milliseconds(1), "2026-12-15 18:00 UTC"},
      {"18:00:01", at18 + seconds(1), "2026-12-15 18:00 UTC"},
      {"23:59:59", at18 + seconds(6 * 3600 - 1), "2026-12-15 18:00 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextBODRRPayoutUTC(c.now), c.next);
  }

  std::string out;
  util::json::Writer w(&out);
  BODRRRecipient{"node-1", "zideabc", 310, 0}.WriteJson(&w);
  EXPECT_EQ(out, "{\"Name\":\"node-1\",\"Address\":\"zideabc\",\"Score\":310,\"Amount\":0}");

  BODRRStatus s;
  s.pool_zivi = 150'000'000;
  s.next_payout_utc = "2026-12-14 18:00 UTC";
  // The two empty lists differ: recipients has no key at all, top_validators is written as null.
  EXPECT_EQ(s.ToJSON(),
            "{\"pool_zivi\":150000000,\"pool_zide\":1.5,\"last_payout_day\":\"\","
            "\"next_payout_utc\":\"2026-12-14 18:00 UTC\",\"top_validators\":null}");
  s.top_validators.push_back({"n", "a", 100, 0});
  // Only the tail is compared, which works because top_validators is the last key.
  EXPECT_TRUE(s.ToJSON().ends_with(
      "\"top_validators\":[{\"Name\":\"n\",\"Address\":\"a\",\"Score\":100,\"Amount\":0}]}"));
}

}  // namespace
}  // namespace zovuduv::core
