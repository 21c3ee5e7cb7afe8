/*
 * Checks the scoring formulas at the values where their results change, then the block scan, then
 * the summaries built from cached entries. Tables of cases run under SCOPED_TRACE, so a failure
 * names the row it came from. The scan tests build small blocks in memory with Tx and MakeBlock;
 * since block hashes there follow from the index, a test links blocks by writing the previous hash
 * by hand. Both ways of scanning are held to the same expected sender activity.
 */
#include "core/credit_score/credit_score.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zovuduv::core {
namespace {

// The balance table relies on this being the same unit size that CreditBalanceScore divides by;
// its limits at 10 and 2500 units would shift otherwise.
constexpr uint64_t kZide = 100'000'000;

TEST(CreditScoreTest, PartsWithRulesOfTheirOwn) {
  struct BalanceCase {
    uint64_t zivi;
    uint64_t points;
  };
  // Rows sit on both sides of each limit: one zivi short of 10 units scores 0 and exactly 10 units
  // score 31, while 2499 units give 499 and 2500 reach the limit of 500. The largest uint64_t
  // shows that the limit holds for extreme input.
  const BalanceCase balances[] = {
      {999'999'999, 0},    {10 * kZide, 31},    {100 * kZide, 100},
      {2499 * kZide, 499}, {2500 * kZide, 500}, {UINT64_MAX, 500},
  };
  for (const BalanceCase& c : balances) {
    SCOPED_TRACE(c.zivi);
    EXPECT_EQ(CreditBalanceScore(c.zivi), c.points);
  }
  struct BonusCase {
    uint64_t score;
    uint64_t bonus;
  };
  // 10,320 and 10,321 straddle the point where the logarithm reaches 2000. The largest uint64_t
  // would give 0 if the added 1 wrapped.
  const BonusCase bonuses[] = {
      {0, 0}, {1, 150}, {1023, 1500}, {10'320, 1999}, {10'321, 2000}, {UINT64_MAX, 2000},
  };
  for (const BonusCase& c : bonuses) {
    SCOPED_TRACE(c.score);
    EXPECT_EQ(CreditZideBonus(c.score), c.bonus);
  }
  struct LevelCase {
    uint64_t capped;
    int64_t level;
    std::string label;
  };
  // 169 is a perfect square that must still give 12, which pins the order of the floating-point
  // steps. The pairs 224/225 and 8099/8100 check that truncation, not rounding, decides the level
  // next to a label's threshold.
  const LevelCase levels[] = {
      {0, 0, "Unknown"},       {169, 12, "Unknown"},       {224, 14, "Unknown"},
      {225, 15, "Newcomer"},   {900, 30, "Active"},        {2025, 45, "Established"},
      {3600, 60, "Trusted"},   {5625, 75, "Elite"},        {8099, 89, "Elite"},
      {8100, 90, "Legendary"}, {10'000, 100, "Legendary"},
  };
  for (const LevelCase& c : levels) {
    SCOPED_TRACE(c.capped);
    EXPECT_EQ(CreditLevel(c.capped), c.level);
    EXPECT_EQ(CreditLevelLabel(c.level), c.label);
  }
}

// Each row leaves unnamed fields at their defaults, so its points come only from what it sets. In
// the slash rows, 150 sent transactions make 300 points, and a chain height of 1 adds no age.
TEST(CreditScoreTest, BreakdownSumsCapsAndPenalises) {
  struct Case {
    std::string name;
    AddressActivity a;
    CreditInputs in;
    uint64_t age_days;
    uint64_t raw;
    uint64_t capped;
    std::string label;
  };
  // The age rows cover the 365-day limit, a span one block short of a full day, and an address
  // never seen, which must earn no age however high the chain is.
  const Case cases[] = {
      {"first seen 2881 x 400 blocks ago",
       {.first_block_index = 0},
       {.chain_height = 2881 * 400},
       365,
       1095,
       1095,
       "Active"},
      {"first seen 2880 blocks ago",
       {.first_block_index = 10},
       {.chain_height = 2890},
       0,
       0,
       0,
       "Unknown"},
      {"never seen", {}, {.chain_height = 10'000'000}, 0, 0, 0, "Unknown"},
      {"two slashes against 300",
       {.tx_sent = 150, .slash_count = 2},
       {.chain_height = 1},
       0,
       0,
       0,
       "Unknown"},
      {"one slash against 300",
       {.tx_sent = 150, .slash_count = 1},
       {.chain_height = 1},
       0,
       100,
       100,
       "Unknown"},
      // The parts at their limits sum to 9845, so the cap of 10,000 is never reached.
      {"every part at its limit",
       {.first_block_index = 0,
        .tx_sent = 900,
        .blocks_mined = 5000,
        .bond_count = 20,
        .token_tx_count = 300,
        .has_name = true},
       {.chain_height = 2881 * 365,
        .balance_zivi = 9000 * kZide,
        .has_did = true,
        .attestation_count = 9,
        .validator_zide_score = 100'000},
       365,
       1095 + 1000 + 3000 + 500 + 500 + 100 + 150 + 1000 + 500 + 2000,
       9845,
       "Legendary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CreditScoreBreakdown b = ComputeCreditBreakdown("zidex", c.a, c.in);
    EXPECT_EQ(b.age_days, c.age_days);
    EXPECT_EQ(b.raw_score, c.raw);
    EXPECT_EQ(b.capped_score, c.capped);
    EXPECT_EQ(b.level_label, c.label);
  }
  // Height 1 gives no full day of age, so only two parts remain: 1000 blocks at 3 points each and
  // the validator bonus at its limit.
  AddressActivity big{.first_block_index = 0, .blocks_mined = 1000};
  const CreditScoreBreakdown b =
      ComputeCreditBreakdown("zidex", big, {.chain_height = 1, .validator_zide_score = UINT64_MAX});
  EXPECT_EQ(b.raw_score, 3000u + 2000u);
}

TEST(CreditScoreTest, BreakdownJsonLeavesOutZeroExtras) {
  // One sent transaction scores 2, and the square root of 2 truncates to level 1. The whole string
  // is compared, so a changed key order fails here as well as a stray zero field.
  CreditScoreBreakdown b = ComputeCreditBreakdown("zidex", {.tx_sent = 1}, {.chain_height = 1});
  EXPECT_EQ(b.ToJSON(),
            "{\"address\":\"zidex\",\"raw_score\":2,\"capped_score\":2,\"level\":1,"
            "\"level_label\":\"Unknown\",\"age_days\":0,\"age_score\":0,\"tx_sent\":1,"
            "\"tx_score\":2,\"blocks_mined\":0,\"mining_score\":0,\"bond_count\":0,"
            "\"bond_score\":0,\"token_tx_count\":0,\"token_score\":0,\"has_name\":false,"
            "\"name_score\":0,\"balance_zivi\":0,\"balance_score\":0,\"slash_count\":0,"
            "\"slash_penalty\":0,\"has_did\":false}");
  // A validator score of 1 earns 150, the same number as the identity, so the key names tell them
  // apart. The attestation keys are missing in between because their values are 0.
  b = ComputeCreditBreakdown("zidex", {}, {.has_did = true, .validator_zide_score = 1});
  EXPECT_TRUE(b.ToJSON().ends_with(
      "\"has_did\":true,\"did_score\":150,\"validator_zide_score\":1,\"zide_bonus\":150}"));
}

Transaction Tx(std::string_view kind, std::string from, std::string to) {
  Transaction tx;
  tx.type = std::string(kind);
  tx.from = std::move(from);
  tx.to = std::move(to);
  return tx;
}

// The hash is just "h" and the index, enough for the counters, which compare hashes as text and
// never compute them. The block after index 0 therefore needs "h0" as its `prev`.
Block MakeBlock(uint64_t index, std::string prev, std::vector<Transaction> txs) {
  Block b;
  b.index = index;
  b.prev_hash = std::move(prev);
  b.transactions = std::move(txs);
  b.hash = "h" + std::to_string(index);
  return b;
}

TEST(CreditScanTest, KindsCountAsTheTableSays) {
  struct Case {
    std::string_view kind;
    AddressActivity sender;
  };
  // The last four kinds leave tx_sent at 0 but still record the sighting at block 3: being seen
  // does not depend on the kind, being counted does.
  const Case cases[] = {
      {kTxTransfer, {.first_block_index = 3, .tx_sent = 1}},
      {kTxTotmannClaim, {.first_block_index = 3, .tx_sent = 1}},
      {kTxBond, {.first_block_index = 3, .tx_sent = 1, .bond_count = 1}},
      {kTxNameRegister, {.first_block_index = 3, .tx_sent = 1, .has_name = true}},
      {kTxTokenApprove, {.first_block_index = 3, .tx_sent = 1, .token_tx_count = 1}},
      {kTxPeerReport, {.first_block_index = 3}},
      {kTxEmergencyUnban, {.first_block_index = 3}},
      {kTxTotmannAutoPayout, {.first_block_index = 3}},
      {"made_up_kind", {.first_block_index = 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    CreditScanCounters counters;
    // FoldUnchecked is needed because Fold would refuse a first block with index 3 and leave the
    // map empty.
    counters.FoldUnchecked(MakeBlock(3, "", {Tx(c.kind, "zides", "zider")}));
    ASSERT_EQ(counters.by_address().count("zides"), 1u);
    EXPECT_EQ(counters.by_address().at("zides"), c.sender);
    EXPECT_EQ(counters.by_address().at("zider"), AddressActivity{.first_block_index = 3});
    // Runs the same block through the single-address scan, so the two implementations cannot drift
    // apart for these kinds unnoticed.
    AddressActivity single;
    FoldBlockForAddress(MakeBlock(3, "", {Tx(c.kind, "zides", "zider")}), "zides", &single);
    EXPECT_EQ(single, c.sender);
  }

  // Slashes count for their recipient, the coinbase mines, the first sighting stays.
  CreditScanCounters counters;
  counters.FoldUnchecked(MakeBlock(0, "", {Tx(kTxCoinbase, "", "zidem")}));
  // The coinbase stands second here, so it must not count as mining: zidem stays at one mined
  // block, from block 0, and keeps 0 as its first sighting.
  counters.FoldUnchecked(MakeBlock(1, "h0",
                                   {Tx(kTxTransfer, "zidem", "zider"), Tx(kTxCoinbase, "", "zidem"),
                                    Tx(kTxSlash, "", "zider")}));
  EXPECT_EQ(counters.by_address().at("zidem"),
            (AddressActivity{.first_block_index = 0, .tx_sent = 1, .blocks_mined = 1}));
  EXPECT_EQ(counters.by_address().at("zider"),
            (AddressActivity{.first_block_index = 1, .slash_count = 1}));
  // Coinbase and slash transactions above have an empty sender, which must not create an entry of
  // its own.
  EXPECT_EQ(counters.by_address().count(""), 0u);
}

TEST(CreditScanTest, FoldTakesOnlyTheNextBlock) {
  const Block b0 = MakeBlock(0, "", {Tx(kTxTransfer, "zidea", "zideb")});
  const Block b1 = MakeBlock(1, "h0", {Tx(kTxTransfer, "zidea", "zideb")});
  // Only prev_hash differs from b1; index and hash stay the same, so the row using it passes only
  // if Fold really compares the link.
  Block foreign1 = b1;
  foreign1.prev_hash = "other";
  struct Case {
    std::string name;
    std::vector<Block> blocks;
    bool stale;
  };
  const Case cases[] = {
      {"in order", {b0, b1}, false},
      {"first block is not genesis", {b1}, true},
      {"skipped block", {b0, MakeBlock(2, "h1", {})}, true},
      {"repeated block", {b0, b0}, true},
      {"block of another chain", {b0, foreign1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreditScanCounters counters;
    for (const Block& b : c.blocks) counters.Fold(b);
    EXPECT_EQ(counters.stale(), c.stale);
    // The last block's hash and the number of blocks are passed even for the broken runs, where
    // the stale flag alone has to make Matches return false.
    EXPECT_EQ(counters.Matches(c.blocks.size(), c.blocks.back().hash), !c.stale);
  }
  CreditScanCounters counters;
  EXPECT_TRUE(counters.Matches(0, ""));
  counters.Fold(b0);
  // Right count with a wrong hash, then right hash with a wrong count: each must fail on its own.
  EXPECT_FALSE(counters.Matches(1, "h-other"));
  EXPECT_FALSE(counters.Matches(2, "h0"));
  counters.MarkStale();
  // b1 would be the correct next block, so only the stale flag can hold it back.
  counters.Fold(b1);
  EXPECT_EQ(counters.next_index(), 1u) << "a stale scan folds nothing more";
  counters.Reset();
  EXPECT_TRUE(counters.Matches(0, ""));
}

TEST(CreditCacheTest, TopListAndOverview) {
  // An empty cache must not divide by zero and must still list every label.
  const CreditScoreOverview empty = ComputeCreditScoreOverview({});
  EXPECT_EQ(empty.ToJSON(),
            "{\"avg_raw_score\":0,\"distribution\":{\"Active\":0,\"Elite\":0,\"Established\":0,"
            "\"Legendary\":0,\"Newcomer\":0,\"Trusted\":0,\"Unknown\":0},\"max_level\":0,"
            "\"total_addresses\":0}");

  // The entries sum to 8551, and 8551 / 4 truncates to 2137. Two equal scores of 225 are there for
  // the tie in the ranking below.
  const CreditScoreMap cache = {
      {"zidec", {225, 15}}, {"zidea", {8100, 90}}, {"zideb", {225, 15}}, {"zided", {1, 1}}};
  const CreditScoreOverview o = ComputeCreditScoreOverview(cache);
  EXPECT_EQ(o.total_addresses, 4u);
  EXPECT_EQ(o.avg_raw_score, (8100u + 225 + 225 + 1) / 4);
  EXPECT_EQ(o.max_level, 90);
  EXPECT_EQ(o.distribution.at("Newcomer"), 2u);
  EXPECT_EQ(o.distribution.at("Legendary"), 1u);
  EXPECT_EQ(o.distribution.at("Unknown"), 1u);

  const auto top = TopCreditScores(cache, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first, "zidea");
  EXPECT_EQ(top[1].first, "zideb") << "equal scores by address";
  EXPECT_EQ(top[2].first, "zidec");
  // Asking for more than there is returns what exists; an empty cache gives an empty list.
  EXPECT_EQ(TopCreditScores(cache, 100).size(), 4u);
  EXPECT_TRUE(TopCreditScores({}, 20).empty());
}

}  // namespace
}  // namespace zovuduv::core
