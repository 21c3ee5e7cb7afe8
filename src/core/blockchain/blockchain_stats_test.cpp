/*
 * Tests the chain's running counters, statistics table, info and memory figures, and epoch credit
 * levels. Most cases build blocks with the fixture's helpers, load them into a chain and compare
 * the getters' results with figures worked out by hand. Ledger and counter values are often
 * written directly under the chain's write lock, so a figure can be checked without replaying
 * transactions that would produce it. The fixture's clock is moved by hand, which makes cache
 * expiry exact. Cases about special heights use a single tip block instead of a long chain.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/blockchain/blockchain.h"
#include "core/blockchain/query_test_chain.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace query_test;  // NOLINT: the test fixture's helpers

// Sets TZ for one test; the local-time texts read it on every call.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied into a string because the pointer from getenv may no longer hold
    // after setenv changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
  }
  // A variable that was unset before is removed again, since an empty TZ is not the same as none.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Reads one entry with its exact type. A missing key or another type fails the test but returns a
// default value, so the remaining checks still run. Asking for int64_t where the table holds
// uint64_t counts as a failure.
template <typename T>
T StatOf(const ChainStats& s, std::string_view key) {
  const StatValue* v = s.Find(key);
  EXPECT_NE(v, nullptr) << key;
  if (v == nullptr) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(*v)) << key;
  return std::holds_alternative<T>(*v) ? std::get<T>(*v) : T{};
}

class StatsTest : public QueryTest {
 protected:
  // A chain whose height is `height`, holding only its tip block (in the window and stored).
  void LoadTipOnly(uint64_t height, int64_t timestamp = 2'000'000) {
    Block tip;
    // The chain's height is its tip index plus one, so this single block is enough to reach the
    // wanted height.
    tip.index = height - 1;
    tip.timestamp = timestamp;
    tip.hash = "tip";
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with an
    // incomplete chain.
    ASSERT_TRUE(db_->Put(tip).ok());
    ASSERT_TRUE(chain_->AppendBlock(tip).ok());
  }
};

// --- Running counters ---

TEST_F(StatsTest, RunningCountersFollowEveryAppliedBlock) {
  // Each linked block brings one coinbase, so the two transactions added below make 5 in total, 4
  // of them coinbases.
  std::vector<Block> blocks = LinkedBlocks(3);
  blocks[0].mine_time = 9;  // the genesis block's time never counts
  blocks[1].mine_time = 1.5;
  blocks[1].supported_version = "0.30.22";
  blocks[1].miner_hash_rate = 3;
  blocks[1].transactions.push_back(Tx("t1", "transfer", "zidea", "zideb", 5, 1));
  // A coinbase to a stranger: it must raise the total mined but not the miner's own reward.
  blocks[1].transactions.push_back(Tx("cb-x", "coinbase", "", "zide-other", 7));
  blocks[2].miner_name = "node1";
  // Only the block's miner address changes; its coinbase still pays the former one, so the reward
  // match fails for this block.
  blocks[2].miner_address = "zidenode1-new";
  blocks[2].mine_time = 0.25;
  blocks[2].miner_hash_rate = 0;
  {
    // The update and the counter access both expect the chain lock, so one hold covers the whole
    // check.
    util::WriterLock l(&chain_->mu());
    for (const Block& b : blocks) chain_->UpdateIncrementalStatsLocked(b);
    const ChainCounters& c = chain_->CountersLocked();
    EXPECT_EQ(c.total_tx_count, 5);
    EXPECT_EQ(c.total_coinbase_tx, 4);
    EXPECT_EQ(c.total_transfer_tx, 1);
    EXPECT_EQ(c.total_mined_zivi, 3 * kZide + 7);
    // 1500 ms from block 1 and 250 ms from block 2, without the 9 s of genesis.
    EXPECT_EQ(c.total_mine_time_ms, 1750);
    EXPECT_EQ(c.mine_time_count, 2);
    EXPECT_THAT(c.miner_block_heights.at("node1"), ElementsAre(1, 2));
    const MinerStats& m = c.miner_stats.at("node1");
    EXPECT_EQ(m.blocks_mined, 2);
    EXPECT_EQ(m.last_mined_block, 2u);
    EXPECT_EQ(m.last_mined_time, blocks[2].timestamp);
    EXPECT_EQ(m.miner_address, "zidenode1-new");
    EXPECT_EQ(m.version, "0.30.22");  // an empty version keeps the last one
    EXPECT_EQ(m.hash_rate, 0);        // the last block's rate, also when 0
    // Block 1's coinbase to its miner; block 2's went to the old address.
    EXPECT_EQ(m.total_reward_zivi, kZide);
  }
}

// --- Statistics ---

TEST_F(StatsTest, EmptyChainHasOnlyTheHeight) {
  EXPECT_EQ(chain_->GetBlockchainStats()->ToJSON(), R"({"height":0})");
}

TEST_F(StatsTest, TableHasItsKeysInOrder) {
  // A single block is enough to leave the early return for height 0 and get the full table.
  Load(LinkedBlocks(1));
  const std::shared_ptr<const ChainStats> s = chain_->GetBlockchainStats();
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : s->entries) keys.push_back(k);
  EXPECT_THAT(
      keys,
      ElementsAre(
          "height", "difficulty", "genesis_time", "last_block_time", "chain_age_seconds",
          "total_mined_zide", "total_mined_zivi", "current_reward_zide", "current_reward_zivi",
          "initial_reward_zide", "tail_emission_zide", "min_tail_emission_zide",
          "miner_reward_percent", "validator_reward_percent", "ramp_up_active", "ramp_up_percent",
          "ramp_up_blocks_remaining", "decay_percent_per_year", "current_year",
          "total_decay_percent", "years_until_tail", "theoretical_max_supply_zide",
          "circulating_supply_zide", "total_burned_zide", "total_burned_zivi",
          "supply_mined_percent", "burn_rate_per_block_zivi", "burn_rate_per_block_zide",
          "net_emission_per_block", "avg_fees_per_block_zivi", "adaptive_reward_zide",
          "avg_block_time_seconds", "avg_mine_time_seconds", "blocks_per_hour", "blocks_per_day",
          "block_interval_seconds", "total_transactions", "coinbase_count", "transfer_count",
          "total_wallets", "active_wallets", "blocks_per_year", "zivi_per_zide", "min_fee_zivi"));
  // Height 1: no age and no rates yet.
  EXPECT_EQ(StatOf<double>(*s, "chain_age_seconds"), 0);
  EXPECT_EQ(StatOf<double>(*s, "avg_block_time_seconds"), 0);
  EXPECT_EQ(StatOf<double>(*s, "blocks_per_hour"), 0);
  EXPECT_EQ(StatOf<uint64_t>(*s, "zivi_per_zide"), 100'000'000u);
}

TEST_F(StatsTest, ActivityFiguresOfAShortChain) {
  std::vector<Block> blocks = LinkedBlocks(5);  // timestamps 1000 + 30 i
  blocks[3].transactions.push_back(Tx("t1", "transfer", "zidea", "zideb", 1, 300'000));
  blocks[4].transactions.push_back(Tx("t2", "transfer", "zidea", "zideb", 1, 100'000));
  Load(blocks);
  {
    util::WriterLock l(&chain_->mu());
    // Set by hand, because loading these blocks leaves the balances empty. The zero entry
    // separates total wallets from active ones.
    chain_->LedgerLocked().balances = {{"zidea", 3 * kZide}, {"zideb", 0}};
    chain_->LedgerLocked().total_burned = 400'000;
  }
  const std::shared_ptr<const ChainStats> s = chain_->GetBlockchainStats();
  // Block 1 is at 1030 and block 4 at 1120.
  EXPECT_EQ(StatOf<double>(*s, "chain_age_seconds"), 90);  // block 4 - block 1
  EXPECT_EQ(StatOf<double>(*s, "avg_block_time_seconds"), 30);
  // Four blocks in 0.025 hours are 160 per hour; genesis is not counted.
  EXPECT_EQ(StatOf<double>(*s, "blocks_per_hour"), 4 / (90.0 / 3600));
  EXPECT_EQ(StatOf<uint64_t>(*s, "avg_fees_per_block_zivi"), 100'000u);  // 400,000 / 4
  EXPECT_EQ(StatOf<double>(*s, "burn_rate_per_block_zivi"), 80'000);     // 400,000 / 5
  EXPECT_EQ(StatOf<int64_t>(*s, "total_wallets"), 2);
  EXPECT_EQ(StatOf<int64_t>(*s, "active_wallets"), 1);
  EXPECT_EQ(StatOf<double>(*s, "circulating_supply_zide"), 3);
  EXPECT_EQ(StatOf<uint64_t>(*s, "total_burned_zivi"), 400'000u);
}

TEST_F(StatsTest, TableIsCachedFor30SecondsAtOneHeight) {
  std::vector<Block> blocks = LinkedBlocks(4);
  // The fourth block is held back for the last step, where a new height must break the cache.
  Load({blocks.begin(), blocks.begin() + 3});
  const std::shared_ptr<const ChainStats> first = chain_->GetBlockchainStats();
  {
    util::WriterLock l(&chain_->mu());
    // A direct ledger write does not clear the cache, so the next call shows whether the old table
    // is still served.
    chain_->LedgerLocked().balances["zidenew"] = 5;
  }
  clock_.Advance(std::chrono::seconds(29));
  // Compares pointers: the very same table must come back, not an equal one.
  EXPECT_EQ(chain_->GetBlockchainStats(), first);
  EXPECT_EQ(StatOf<int64_t>(*first, "total_wallets"), 0);

  // Now exactly 30 seconds have passed, the first moment at which the table is too old.
  clock_.Advance(std::chrono::seconds(1));
  const std::shared_ptr<const ChainStats> later = chain_->GetBlockchainStats();
  EXPECT_NE(later, first);
  EXPECT_EQ(StatOf<int64_t>(*later, "total_wallets"), 1);

  // The clock stands still here, so only the changed height can cause the new table.
  Load({blocks[3]});  // a new block recomputes at once
  const std::shared_ptr<const ChainStats> next = chain_->GetBlockchainStats();
  EXPECT_NE(next, later);
  EXPECT_EQ(StatOf<uint64_t>(*next, "height"), 4u);
}

TEST_F(StatsTest, RampAndDecayFiguresByHeight) {
  struct Case {
    uint64_t height;
    bool ramping;
    double ramp_percent;
    uint64_t remaining, year;
    bool decaying;
  };
  // The heights sit on both sides of each boundary: the ramp ends at 525,960, decay starts one
  // block after 788,940, and the year count turns at 1,051,920.
  const Case cases[] = {
      {525'959, true, 20 + 80 * 525'959.0 / 525'960, 1, 0, false},
      {525'960, false, 100, 0, 0, false},
      {788'940, false, 100, 0, 0, false},
      {788'941, false, 100, 0, 0, true},
      {1'051'919, false, 100, 0, 0, true},
      {1'051'920, false, 100, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    // Each case gets its own folder, store and chain, so no earlier tip or cached table can affect
    // it.
    testsupport::TempDir dir("stats-height");
    auto db = BlockDB::Open(dir.path());
    ASSERT_TRUE(db.ok());
    auto chain = Blockchain::WithSharedDB(dir.path(), *db, dir.path(), false);
    Block tip;
    tip.index = c.height - 1;
    tip.timestamp = 5'000'000;
    ASSERT_TRUE(chain->AppendBlock(tip).ok());
    const std::shared_ptr<const ChainStats> s = chain->GetBlockchainStats();
    EXPECT_EQ(StatOf<bool>(*s, "ramp_up_active"), c.ramping);
    // The doubles are compared exactly, which works because the expected value is written with the
    // same order of operations as the code.
    EXPECT_EQ(StatOf<double>(*s, "ramp_up_percent"), c.ramp_percent);
    EXPECT_EQ(StatOf<uint64_t>(*s, "ramp_up_blocks_remaining"), c.remaining);
    EXPECT_EQ(StatOf<uint64_t>(*s, "current_year"), c.year);
    // Just the sign is checked: decay must be 0 up to its start height and positive right after
    // it.
    EXPECT_EQ(StatOf<double>(*s, "total_decay_percent") > 0, c.decaying);
    EXPECT_EQ(StatOf<uint64_t>(*s, "total_mined_zivi"), config::CalculateTotalMinedZivi(c.height));
  }
}

TEST_F(StatsTest, PrunedChainEstimatesItsGenesisTime) {
  // POSIX counts hours west of Greenwich as positive, hence the minus for an eastern zone.
  ScopedTZ tz("UTC-2");  // two hours east of UTC
  Block lowest;
  lowest.index = 1000;
  lowest.timestamp = 60'000;
  // Goes into the store only. With the tip added next, blocks 0 and 1 remain unreadable, which
  // forces the estimate.
  ASSERT_TRUE(db_->Put(lowest).ok());
  LoadTipOnly(2000, 90'000);
  const std::shared_ptr<const ChainStats> s = chain_->GetBlockchainStats();
  // 30 s per block from block 1000 back to 0: genesis 30,000, block 1 at 30,030.
  EXPECT_EQ(StatOf<std::string>(*s, "genesis_time"), "1970-01-01T10:20:00+02:00");
  // 90,000 s are 25 hours, so 01:00 UTC on the second day and 03:00 in this zone.
  EXPECT_EQ(StatOf<std::string>(*s, "last_block_time"), "1970-01-02T03:00:00+02:00");
  // The age starts at the estimated block 1, giving 59,970 s.
  EXPECT_EQ(StatOf<double>(*s, "chain_age_seconds"), 90'000 - 30'030);
}

// --- Chain info, memory and credit levels ---

TEST_F(StatsTest, ChainInfoAndMemoryFigures) {
  Load(LinkedBlocks(3));
  {
    util::WriterLock l(&chain_->mu());
    chain_->LedgerLocked().balances = {{"a", 1}, {"b", 2}};
    chain_->LedgerLocked().nonces = {{"a", 1}};
    // Differs from the number of loaded transactions, so the JSON shows that the counter is read
    // and nothing is recounted.
    chain_->CountersLocked().total_tx_count = 9;
    chain_->CountersLocked().difficulty = 4;
  }
  const ChainInfo info = chain_->GetChainInfo();
  std::string json;
  util::json::Writer w(&json);
  info.WriteJson(&w);
  EXPECT_EQ(json, R"({"difficulty":4,"height":3,"last_hash":")" + chain_->GetBlockByIndex(2)->hash +
                      R"(","pending_tx":0,"total_tx":9,"total_wallets":2})");
  const BlockchainMemoryStats m = chain_->GetMemoryStats();
  EXPECT_EQ(m.ram_blocks, 3);
  EXPECT_EQ(m.balances, 2);
  EXPECT_EQ(m.nonces, 1);
  EXPECT_EQ(m.tx_pool_pending, 0);
}

TEST_F(StatsTest, EpochCreditLevelsByShareOfBlocks) {
  // Ten blocks more than the range needs, so its end at 200 lies inside the chain and the
  // exclusion of block 200 is really tested.
  std::vector<Block> blocks = LinkedBlocks(210);
  for (uint64_t h = 100; h < 200; ++h) {
    blocks[h].miner_name = h < 160 ? "alice" : "bob";  // 60 and 40 blocks
  }
  blocks[99].miner_name = "carol";   // below the range
  blocks[200].miner_name = "carol";  // at its end
  Load(blocks);
  const std::optional<CreditLevels> levels =
      chain_->ComputeEpochCreditLevels({"alice", "bob", "carol"}, 100, 200);
  ASSERT_TRUE(levels);
  // Fair share 100 / 3 = 33.3: 60 -> 1.8, 40 -> 1.2, 0 -> 0.
  EXPECT_EQ(*levels, (CreditLevels{{"alice", 90}, {"bob", 90}, {"carol", 5}}));
  // Two names: fair share 50, so 60 -> 1.2 and 40 -> 0.8.
  EXPECT_EQ(*chain_->ComputeEpochCreditLevels({"alice", "bob"}, 100, 200),
            (CreditLevels{{"alice", 90}, {"bob", 50}}));
  // No names, an empty range and a reversed range all have to give nullopt instead of levels.
  EXPECT_EQ(chain_->ComputeEpochCreditLevels({}, 100, 200), std::nullopt);
  EXPECT_EQ(chain_->ComputeEpochCreditLevels({"alice"}, 200, 200), std::nullopt);
  EXPECT_EQ(chain_->ComputeEpochCreditLevels({"alice"}, 200, 100), std::nullopt);
}

TEST(EpochCreditLevelTest, LevelsAtTheRatioThresholds) {
  struct Case {
    uint64_t mined;  // of 100 heights, fair share 50
    int64_t level;
  };
  // Neighbouring counts test each threshold from both sides: 60 / 50 is 1.2 and earns 90, while 59
  // / 50 is 1.18 and earns 70.
  const Case cases[] = {{60, 90}, {59, 70}, {50, 70}, {49, 50}, {40, 50},
                        {39, 25}, {25, 25}, {24, 5},  {0, 5}};
  for (const Case& c : cases) {
    // Without a store, the blocks are read from the chain's memory window.
    auto chain = Blockchain::WithSharedDB("", nullptr, "", false);
    std::vector<Block> blocks = LinkedBlocks(200);
    // The other heights keep the names from the helper, so neither alice nor bob gets credit for
    // them.
    for (uint64_t h = 100; h < 100 + c.mined; ++h) blocks[h].miner_name = "alice";
    for (const Block& b : blocks) ASSERT_TRUE(chain->AppendBlock(b).ok());
    EXPECT_EQ(chain->ComputeEpochCreditLevels({"alice", "bob"}, 100, 200)->at("alice"), c.level)
        << c.mined;
  }
  // A duplicated name counts twice in the fair share: 100 / 3.
  auto chain = Blockchain::WithSharedDB("", nullptr, "", false);
  // Three listed names make the share 33.3, so 34 blocks rate 1.02 and earn 70, while 33 rate 0.99
  // and earn 50. Both mentions of node1 write the same map entry, so the result has two names.
  for (const Block& b : LinkedBlocks(200)) ASSERT_TRUE(chain->AppendBlock(b).ok());
  // node1 mined 34 and node2 33 of the heights 100..199.
  EXPECT_EQ(*chain->ComputeEpochCreditLevels({"node1", "node1", "node2"}, 100, 200),
            (CreditLevels{{"node1", 70}, {"node2", 50}}));
}

}  // namespace
}  // namespace zovuduv::core
