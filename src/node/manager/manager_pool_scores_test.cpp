// The manager's score snapshot, refresh task, career cache and strike snapshot over real chains.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus/selection.h"
#include "core/wallet/test_wallets.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/manager/manager_data_services.h"
#include "node/manager/manager_pool_scores.h"
#include "node/manager/pos_metrics.h"
#include "ruriro/tasks.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

class PoolScoreManagerTest : public testing::ChainManagerTest {
 protected:
  // Makes maker blocks up to `height`, each from the scheduled leader of the names; at the
  // heights in `misses` "b" produces instead when "a" is the leader there.
  void Schedule(uint64_t height, const std::vector<uint64_t>& misses = {}) {
    const std::vector<std::string> names = {"a", "b", "c"};
    while (maker_.Height() < height) {
      const uint64_t h = maker_.Height();
      const BlockchainMetrics view(maker_.chain());
      std::string leader = consensus::EffectiveRoundRobinLeaderForSlot(
          h, h, 0, names, RecentBlockMinersBeforeHeight(view, h), {});
      if (leader == "a" && std::find(misses.begin(), misses.end(), h) != misses.end()) {
        leader = "b";
        missed_.push_back(h);
      }
      maker_.NextEdited([&](core::Block& b) { b.miner_name = leader; });
    }
  }
  void FeedTo(Node& n) {
    ASSERT_TRUE(testing::TestBlockMaker::Feed(*n.chain(), maker_.blocks()).ok());
  }
  std::vector<uint64_t> missed_;
};

TEST_F(PoolScoreManagerTest, SnapshotIsACopyAndNeverEmptied) {
  EXPECT_FALSE(mgr().GetPoolSelectionScoresSnapshot().has_value());
  mgr().SetPoolSelectionScoreSnapshot({});
  EXPECT_FALSE(mgr().GetPoolSelectionScoresSnapshot().has_value());
  mgr().SetPoolSelectionScoreSnapshot({{"a", 40}});
  std::optional<std::map<std::string, int64_t>> copy = mgr().GetPoolSelectionScoresSnapshot();
  ASSERT_TRUE(copy.has_value());
  (*copy)["a"] = 1;
  mgr().SetPoolSelectionScoreSnapshot({});
  EXPECT_EQ(mgr().GetPoolSelectionScoresSnapshot()->at("a"), 40);
}

TEST_F(PoolScoreManagerTest, RefreshLoopStartsOnceAndRefreshesEvery15Seconds) {
  NodePtr n = Local("maker", 40);
  ASSERT_NE(n, nullptr);
  // A warm-up holding the shared flag does not keep the task from starting.
  mgr().pos_score_refresh_running().store(1);
  mgr().StartPoSScoreRefreshLoop();
  mgr().StartPoSScoreRefreshLoop();
  mgr().pos_score_refresh_running().store(0);
  ASSERT_TRUE(AdvanceUntil([&] { return mgr().GetPoolSelectionScoresSnapshot().has_value(); }));
  int tasks = 0;
  for (const auto& t : ruriro::RunningTasks()) tasks += t.name == "pos-score-refresh";
  EXPECT_EQ(tasks, 1);
  const int64_t first = mgr().GetPoolSelectionScoresSnapshot()->at("maker");
  EXPECT_GT(first, 0);
  // The next refresh sees the new blocks.
  mgr().SetPoolSelectionScoreSnapshot({{"maker", -1}});
  ASSERT_TRUE(
      AdvanceUntil([&] { return mgr().GetPoolSelectionScoresSnapshot()->at("maker") != -1; },
                   std::chrono::seconds(5)));
}

TEST_F(PoolScoreManagerTest, TheChainGivesAnnouncedValidatorsTheirStanding) {
  EXPECT_FALSE(mgr().HasChainStanding("maker", testing::TestBlockMaker::MinerWallet().address()));
  NodePtr n = Local("local", 10, 1);
  ASSERT_NE(n, nullptr);
  const std::string miner = testing::TestBlockMaker::MinerWallet().address();
  const std::string fresh = core::testing::TestWallet(7).address();
  struct Case {
    std::string name;
    std::string address;
    bool standing;
  };
  const Case cases[] = {{"maker", miner, true},
                        {"maker", fresh, false},
                        {"stranger", miner, false},
                        {"stranger", fresh, false},
                        {"", miner, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.address);
    EXPECT_EQ(mgr().HasChainStanding(c.name, c.address), c.standing);
  }

  consensus::Engine& engine = mgr().engine();
  EXPECT_TRUE(engine.RegisterClaimedValidator({.name = "maker", .address = miner}));
  EXPECT_FALSE(engine.RegisterClaimedValidator({.name = "stranger", .address = fresh}));
  EXPECT_FALSE(engine.HasValidator("stranger"));
  // A bond naming the address as candidate is standing; the next refresh promotes the claim.
  {
    util::WriterLock l(&n->chain()->mu());
    core::BondRecord b;
    b.bonder = n->address();
    b.candidate = fresh;
    b.amount = 100;
    b.tx_hash = "bond-stranger";
    b.active = true;
    n->chain()->LedgerLocked().bond_mgr.AddBond(b);
  }
  EXPECT_TRUE(mgr().HasChainStanding("stranger", fresh));
  mgr().RefreshPoSScoreSnapshot();
  EXPECT_EQ(engine.GetValidatorAddress("stranger"), fresh);
  EXPECT_EQ(engine.ClaimCount(), 0u);
}

TEST_F(PoolScoreManagerTest, InfoViewsUseTheManagersScores) {
  NodePtr n = Local("maker", 20);
  ASSERT_NE(n, nullptr);
  const std::vector<boost::json::object> infos = mgr().GetAllNodeInfos();
  ASSERT_FALSE(infos.empty());
  EXPECT_GT(infos[0].at("pool_score").as_int64(), 0);
  EXPECT_TRUE(infos[0].at("pool_score_breakdown").is_object());
  // The collector stored its scores as the snapshot.
  EXPECT_TRUE(mgr().GetPoolSelectionScoresSnapshot().has_value());
}

TEST_F(PoolScoreManagerTest, FallbackInvalidatesTheCareerCache) {
  NodePtr n = Local("maker", 30);
  ASSERT_NE(n, nullptr);
  const BlockchainMetrics view(*n->chain());
  const uint64_t h = view.Height();
  // A stored cache that claims the whole chain without a block of "maker".
  ASSERT_TRUE(util::WriteFileAtomic(
                  tmp_.File(std::string(kCareerCacheFile)),
                  EncodeCareerCache(h - 1, view.BlockAt(h - 1)->hash, {{"maker", CareerStats{}}}))
                  .ok());
  EXPECT_GT(mgr().ComputeDisplayPoolSelectionScores(view, {"maker"}, {}, h).at("maker"), 0);
  util::Result<std::string> text = util::ReadFile(tmp_.File(std::string(kCareerCacheFile)));
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"height\": 0"), std::string::npos) << *text;
  // The next count starts from height 1 and finds the blocks.
  EXPECT_EQ(mgr().GetPoSCareerStats(view, {"maker"}, h).at("maker").blocks_mined, h - 1);
}

TEST_F(PoolScoreManagerTest, StrikeSnapshotFollowsTheTip) {
  NodePtr n = Create("n1");
  ASSERT_NE(n, nullptr);
  // One block: nothing to judge; the empty result is not kept for good.
  EXPECT_TRUE(mgr().GetOnChainStrikes().counts.empty());
  EXPECT_EQ(mgr().strike_computations(), 1u);
  EXPECT_EQ(mgr().GetDynamicStrikeMax(), 30);

  // Every slot of "a" from 40 on goes to "b".
  Schedule(90, [] {
    std::vector<uint64_t> all;
    for (uint64_t h = 40; h < 90; ++h) all.push_back(h);
    return all;
  }());
  ASSERT_FALSE(missed_.empty());
  FeedTo(*n);
  const StrikeResult r = mgr().GetOnChainStrikes();
  ASSERT_TRUE(r.counts.contains("a"));
  EXPECT_EQ(r.heights.at("a"), missed_);
  EXPECT_EQ(mgr().strike_computations(), 2u);
  // Same tip: the stored copy.
  EXPECT_EQ(mgr().GetOnChainStrikes().counts, r.counts);
  EXPECT_EQ(mgr().strike_computations(), 2u);
  // The feed's and the info views' sources read the same snapshot.
  EXPECT_EQ(NewManagerPoolScoreViews(&mgr())->GetOnChainStrikeSnapshot().counts, r.counts);
  EXPECT_EQ(mgr().GetDynamicStrikeMax(), 30);
}

}  // namespace
}  // namespace zovuduv::node
