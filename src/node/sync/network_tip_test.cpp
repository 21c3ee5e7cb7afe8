/*
 * Checks the tip estimate with fixed numbers and no network. Two tests run tables of named cases,
 * one through ComputeNetworkSyncMetrics and one through ComputeDashboardFields, so a failure names
 * its case. The others pin the JSON keys and change one hand-filled metrics object step by step to
 * reach the fallback, the margin and the local floor of RobustNetworkTip.
 */
#include "node/sync/network_tip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zovuduv::node {
namespace {

TEST(NetworkTipTest, MetricsWeighPeersEngineAndSeedHeight) {
  struct Case {
    std::string name;
    NetworkTipInputs in;
    uint64_t median, majority;
    int64_t votes;
    uint64_t effective, progress;
  };
  // Inputs are listed as catch-up flag, local height, peer heights, engine height, seed height;
  // the expected values follow as median, majority, votes, effective tip and progress tip.
  const std::vector<Case> cases = {
      // One peer on a fork and the engine following it: the majority holds.
      {"phantom peer and engine", {false, 100, {100, 100, 500}, 500, 0}, 100, 100, 2, 100, 100},
      {"two peers: upper middle, no majority", {false, 0, {100, 120}, 0, 0}, 120, 0, 0, 120, 120},
      {"engine near the median counts",
       {false, 100, {100, 100, 100}, 130, 0},
       100,
       100,
       3,
       130,
       130},
      {"peer maximum near the median counts",
       {false, 100, {100, 100, 140}, 0, 0},
       100,
       100,
       2,
       140,
       140},
      // Without fresh peers: the recent seed height, else the engine near the local height.
      {"no peers: recent seed height", {false, 50, {}, 58, 900}, 0, 0, 0, 900, 900},
      {"no peers: engine near local", {false, 50, {}, 58, 0}, 0, 0, 0, 58, 58},
      {"no peers: engine far ahead", {false, 50, {}, 61, 0}, 0, 0, 0, 0, 0},
      {"no peers, nothing known", {false, 50, {}, 0, 0}, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NetworkSyncMetrics m = ComputeNetworkSyncMetrics(c.in);
    EXPECT_EQ(m.peer_height_median, c.median);
    EXPECT_EQ(m.network_tip_majority_peers, c.majority);
    EXPECT_EQ(m.network_tip_majority_peer_votes, c.votes);
    EXPECT_EQ(m.network_tip_effective, c.effective);
    EXPECT_EQ(m.network_tip_for_progress, c.progress);
    EXPECT_EQ(m.peer_height_sample_ok, !c.in.fresh_peer_heights.empty());
    // The heights are unsigned, so a tip below the local height must give 0: local 50 with an
    // unknown tip of 0 is not behind, rather than behind by a wrapped number.
    EXPECT_EQ(m.blocks_behind_effective,
              c.effective > c.in.local_height ? c.effective - c.in.local_height : 0);
  }
}

TEST(NetworkTipTest, MapHasTheFourteenKeys) {
  // The peer maximum is reported raw, so 500 against a local 100 gives 400 behind, although the
  // effective tip of the same input is 100.
  const boost::json::object o =
      ComputeNetworkSyncMetrics({true, 100, {100, 100, 500}, 500, 0}).ToJson();
  EXPECT_EQ(o.size(), 14u);
  EXPECT_EQ(o.at("catch_up_active").as_bool(), true);
  EXPECT_EQ(o.at("network_tip_height_peers").to_number<uint64_t>(), 500u);
  EXPECT_EQ(o.at("blocks_behind_network").to_number<uint64_t>(), 400u);
  EXPECT_EQ(o.at("peer_count_fresh").to_number<int64_t>(), 3);
  EXPECT_EQ(o.at("consensus_tip_height").to_number<uint64_t>(), 500u);
}

TEST(NetworkTipTest, RobustTipFallsBackToTheMajorityAndNeverBelowLocal) {
  EXPECT_EQ(RobustNetworkTip(nullptr), 0u);
  NetworkSyncMetrics m;
  m.network_tip_majority_peers = 100;
  m.peer_height_median = 100;
  m.network_tip_height_peers = 500;
  m.network_tip_for_progress = 500;
  m.local_chain_height = 90;
  // Both tests for a phantom hold here, as 500 is 400 above the majority and the median, so the
  // majority height is returned.
  EXPECT_EQ(RobustNetworkTip(&m), 100u);
  // The majority still wins over 500, but a local chain at 300 is above it and sets the floor.
  m.local_chain_height = 300;
  EXPECT_EQ(RobustNetworkTip(&m), 300u);
  // Within the margin the tip stands.
  m.local_chain_height = 0;
  // 108 is 8 above the majority, inside the margin of 10, so neither phantom test fires.
  m.network_tip_height_peers = 108;
  m.network_tip_for_progress = 108;
  EXPECT_EQ(RobustNetworkTip(&m), 108u);
  // The effective tip stands in for a missing progress tip.
  m.network_tip_for_progress = 0;
  m.network_tip_effective = 105;
  EXPECT_EQ(RobustNetworkTip(&m), 105u);
}

TEST(NetworkTipTest, DashboardFields) {
  struct Case {
    std::string name;
    uint64_t local, robust, cached;
    bool catch_up, sample_ok;
    DashboardSyncFields want;
  };
  // Inputs are listed as local height, robust tip, cached seed height, catch-up mode and sample
  // flag; the expected fields are local height, tip, gap and sample flag. A gap of at most 10 on a
  // non-empty chain reports a good sample even when the input flag is false.
  const std::vector<Case> cases = {
      {"gap hidden outside catch-up", 1000, 1500, 0, false, false, {1000, 1000, 0, true}},
      {"gap shown in catch-up", 1000, 1500, 0, true, true, {1000, 1500, 500, true}},
      {"cached seed height lowers the tip",
       1000,
       1500,
       1200,
       true,
       false,
       {1000, 1200, 200, false}},
      {"no tip: the local height", 700, 0, 0, false, false, {700, 700, 0, true}},
      {"nothing at all", 0, 0, 0, false, false, {0, 0, 0, false}},
      {"small gap shown", 1000, 1008, 0, false, false, {1000, 1008, 8, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ComputeDashboardFields(c.local, c.robust, c.cached, c.catch_up, c.sample_ok), c.want);
  }
}

}  // namespace
}  // namespace zovuduv::node
