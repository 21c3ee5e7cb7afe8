// The consensus and transaction views: transaction totals, the consensus pools without a slot
// engine, and the leader snapshot's local nodes and reference node.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "network/node_host.h"
#include "node/manager/chain_manager_test_support.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

using testing::ChainManagerTest;

std::string ViewText(const boost::json::object& o) { return util::json::Marshal(o).value(); }

class ManagerViewsTest : public ChainManagerTest {};

TEST_F(ManagerViewsTest, WithoutNodesTheViewsHoldOnlyTheEnginesParts) {
  mgr().engine().SetChainMiners({"m2", "m1"});
  mgr().engine().SetChainAttesters({"a1"});
  EXPECT_EQ(ViewText(mgr().GetTxStats()),
            R"({"pending_tx":0,"total_burned_zide":0,"total_burned_zivi":0,"total_tx":0})");
  EXPECT_EQ(ViewText(mgr().GetConsensusPools()),
            ViewText({{"attester_pool", boost::json::array({boost::json::value_from(
                                            mgr().engine().GetChainAttesters().front())})},
                      {"leader_pool", boost::json::value_from(mgr().engine().GetChainMiners())}}));
  const boost::json::object snap = mgr().GetLeaderSnapshot();
  EXPECT_TRUE(snap.at("local_nodes").as_array().empty());
  EXPECT_EQ(snap.at("local_node_count").as_int64(), 0);
  EXPECT_FALSE(snap.contains("chain_height"));
  EXPECT_FALSE(snap.contains("peer_id"));
  // The engine's own keys stay.
  EXPECT_TRUE(snap.contains("pool_sorted"));
}

TEST_F(ManagerViewsTest, TotalsComeFromTheFirstNodeInNameOrder) {
  NodePtr b = Local("b-node", 4, 2);
  NodePtr a = Local("a-node", 3, 1);
  ASSERT_TRUE(a != nullptr && b != nullptr);
  {
    util::WriterLock l(&a->chain()->mu());
    a->chain()->LedgerLocked().total_burned = 150'000'000;
  }
  const boost::json::object s = mgr().GetTxStats();
  EXPECT_EQ(s.at("total_burned_zivi").as_uint64(), 150'000'000u);
  EXPECT_NE(ViewText(s).find(R"("total_burned_zide":1.5,)"), std::string::npos) << ViewText(s);
  EXPECT_EQ(s.at("total_tx").as_int64(), a->chain()->GetChainInfo().total_tx);
  EXPECT_EQ(s.at("pending_tx").as_int64(), 0);

  // The preferred chain's last block, without a slot engine.
  const boost::json::object p = mgr().GetConsensusPools();
  EXPECT_EQ(p.at("last_block_height").as_uint64(), 3u);
  EXPECT_EQ(p.at("last_block_miner").as_string(), "maker");
  EXPECT_TRUE(p.at("last_attestations").as_array().empty());
  EXPECT_FALSE(p.contains("v2_phase"));
  EXPECT_FALSE(p.contains("epoch"));
}

// Blocks are final before their attestations arrive; those come in the next block. The pools
// name the newest attesters known and the block they attested.
TEST_F(ManagerViewsTest, TheLastAttestersAreTheTipsOwnElseThoseItCarriesForItsParent) {
  struct Case {
    std::vector<std::string> own;
    std::vector<std::string> for_parent;
    std::vector<std::string> want;
    int back;  // blocks below the tip that `want` attested; -1: no height named
  };
  const Case cases[] = {
      {{}, {"v2", "v1"}, {"v2", "v1"}, 1},
      {{"v3"}, {"v1"}, {"v3"}, 0},
      {{}, {}, {}, -1},
  };
  NodePtr n = Local("a-node", 3, 1);
  ASSERT_NE(n, nullptr);
  for (const Case& c : cases) {
    const core::Block b = maker_.NextEdited([&](core::Block& blk) {
      blk.block_attestations = c.own;
      blk.prev_block_attestations = c.for_parent;
    });
    ASSERT_TRUE(
        testing::TestBlockMaker::Feed(*n->chain(), std::span<const core::Block>(&b, 1)).ok());
    const boost::json::object p = mgr().GetConsensusPools();
    ASSERT_EQ(p.at("last_block_height").as_uint64(), b.index);
    EXPECT_EQ(p.at("last_attestations"), boost::json::value_from(c.want));
    if (c.back < 0) {
      EXPECT_FALSE(p.contains("last_attested_height"));
    } else {
      EXPECT_EQ(p.at("last_attested_height").as_uint64(), b.index - c.back);
    }
  }
}

TEST_F(ManagerViewsTest, TheReferenceNodeIsTheTallestValidatorTheLastOfEqualHeights) {
  // A taller candidate with mining off never becomes the reference while a validator has a
  // chain.
  NodePtr cand = Local("cand", 9, 1);
  ASSERT_NE(cand, nullptr);
  ASSERT_TRUE(mgr().ForceSetNodeRole("cand", "candidate").ok());
  NodePtr v1 = Create("v1", "validator", 2);
  NodePtr v2 = Create("v2", "validator", 3);
  ASSERT_TRUE(v1 != nullptr && v2 != nullptr);
  for (const NodePtr& v : {v1, v2}) {
    ASSERT_TRUE(testing::TestBlockMaker::Feed(
                    *v->chain(), std::span<const core::Block>(maker_.blocks().data(), 5))
                    .ok());
  }
  cand->StopMiningProcess();

  const boost::json::object s = mgr().GetLeaderSnapshot();
  EXPECT_EQ(s.at("local_node_count").as_int64(), 3);
  const boost::json::array& local = s.at("local_nodes").as_array();
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(ViewText(local[0].as_object()), ViewText({{"name", "cand"},
                                                      {"role", "candidate"},
                                                      {"mining", false},
                                                      {"should_mine", false},
                                                      {"address", cand->address()}}));
  EXPECT_TRUE(local[2].at("should_mine").as_bool());
  const core::Block tip = v2->chain()->GetLastBlock().value();
  EXPECT_EQ(s.at("chain_height").as_uint64(), 5u);
  EXPECT_EQ(s.at("last_block_index").as_uint64(), 4u);
  EXPECT_EQ(s.at("last_block_hash").as_string(), tip.hash);
  EXPECT_EQ(s.at("last_block_timestamp").as_int64(), tip.timestamp);
  EXPECT_DOUBLE_EQ(s.at("last_block_age_seconds").as_double(),
                   static_cast<double>(clock_.UnixSeconds() - tip.timestamp));
  // Equal heights: the last name, v2.
  EXPECT_EQ(s.at("peer_id").as_string(), v2->host()->host().id().ToString());
  EXPECT_EQ(s.at("peer_count").as_int64(), static_cast<int64_t>(v2->host()->tables().PeerCount()));
}

}  // namespace
}  // namespace zovuduv::node
