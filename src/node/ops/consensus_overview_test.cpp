/*
 * Checks the overview at two levels. The builder tests call the functions directly, with no engine
 * or nodes, and pin the empty forms, the gauge arithmetic and the peer target limit. The fixture
 * tests create nodes on a real Manager joined to an ObservabilityService, record rounds and
 * operational events through the manager, and read them back from the finished overview and its
 * JSON text. Several checks compare whole objects or key lists, so an added field fails them as
 * much as a missing one.
 */
#include "node/ops/consensus_overview.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "node/manager/chain_manager_test_support.h"
#include "node/manager/operational_kinds.h"
#include "node/ops/observability_service.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

// Accepts signed, unsigned and whole floating-point numbers alike, so a check does not depend on
// the integer kind Boost.JSON stored. A value that does not fit an int exactly throws and fails
// the test.
int Int(const boost::json::value& v) { return v.to_number<int>(); }

TEST(ConsensusOverviewBuilderTest, WithoutEngineOrNodesEveryPartHasItsEmptyForm) {
  util::FakeClock clock;
  RoundMetricsHistory history(&clock, nullptr);
  OverviewSources s;
  // Only the history and the version are set: the engine and updater stay null and the callbacks
  // empty, so each fallback of the builder is taken.
  s.history = &history;
  s.runtime_version = "0.30.22";
  const boost::json::object o = BuildConsensusMetricsOverview(s);

  const std::vector<std::string> keys = {"runtime_version",
                                         "min_protocol_version",
                                         "param_groups",
                                         "live",
                                         "live_gauges",
                                         "sparklines_30m",
                                         "trend_reference",
                                         "round_trend_30m",
                                         "result_histogram_30m",
                                         "recent_block_timelines",
                                         "recent_rounds",
                                         "trend_ratio",
                                         "network_sync",
                                         "round_timing_percentiles_30m",
                                         "mining_peer_targets",
                                         "attempt_retry_share_30m",
                                         "validator_versions",
                                         "governance_stats",
                                         "tx_pool",
                                         "stress_observability",
                                         "fork_status",
                                         "operational_events_30m",
                                         "consensus_committee",
                                         "update_version_skew",
                                         "block_propagation",
                                         "ping_rtt"};
  std::vector<std::string> got;
  for (const auto& kv : o) got.emplace_back(kv.key());
  // Boost.JSON iterates an object in insertion order, so this pins the order in which the builder
  // fills the keys as well as their names.
  EXPECT_EQ(got, keys);

  EXPECT_EQ(o.at("min_protocol_version").as_string(), "1.0.0-beta.6");
  EXPECT_EQ(Int(o.at("live").at("active_validators")), 0);
  EXPECT_TRUE(o.at("validator_versions").as_object().empty());
  const boost::json::object unavailable = {{"available", false}};
  EXPECT_EQ(o.at("governance_stats").as_object(), unavailable);
  EXPECT_EQ(o.at("consensus_committee").as_object(), unavailable);
  // Equality covers the whole object: with a null engine the skew must not carry the
  // signaled_version field that it has when no version is signaled.
  EXPECT_EQ(o.at("update_version_skew").as_object(), unavailable);
  const boost::json::object not_measured = {{"measured", false},
                                            {"note", "Konsens-Engine nicht aktiv."}};
  EXPECT_EQ(o.at("block_propagation").as_object(), not_measured);
  EXPECT_EQ(o.at("ping_rtt").as_object(), not_measured);
  // The empty history.
  EXPECT_EQ(o.at("round_trend_30m").at("overall").as_string(), "red");
  // as_double throws for an integer kind, so this also checks that the empty ratio is stored as
  // 0.0 and not as 0.
  EXPECT_EQ(o.at("trend_ratio").at("success_pct").as_double(), 0.0);
  EXPECT_TRUE(o.at("result_histogram_30m").as_object().empty());
  EXPECT_TRUE(o.at("recent_rounds").as_array().empty());
  EXPECT_TRUE(o.at("recent_block_timelines").as_array().empty());
  for (const auto& kv : o.at("sparklines_30m").as_object()) {
    EXPECT_TRUE(kv.value().as_array().empty()) << kv.key();
  }
  EXPECT_TRUE(o.at("operational_events_30m").as_object().empty());
  EXPECT_EQ(Int(o.at("stress_observability").at("wallet_send_ok_30m")), 0);
}

// The last case lets the soft target decide the peer scale: 6 nodes give 48, and max(50, 48 + 8, 0
// + 12) is 56. Its mining scale is 6 + 1 = 7, past the floor of 5.
TEST(ConsensusOverviewBuilderTest, GaugesScaleWithTheirFigures) {
  struct Case {
    int a, p, m;
    int validator_scale, peer_soft, peer_scale, mining_scale;
  } cases[] = {
      {0, 0, 0, 10, 8, 50, 5},     // no mining node
      {12, 16, 2, 15, 16, 50, 5},  // 12 validators; two nodes with 16 peers
      {4, 60, 3, 10, 24, 72, 5},   // the peer sum decides the peer scale
      {1, 0, 6, 10, 48, 56, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << "/" << c.p << "/" << c.m);
    const boost::json::array g = LiveGauges(c.a, c.p, c.m);
    // Must be an ASSERT: the lines below index the array and need all three gauges.
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].at("id").as_string(), "validators");
    EXPECT_EQ(Int(g[0].at("scale_max")), c.validator_scale);
    EXPECT_EQ(Int(g[0].at("ist")), c.a);
    EXPECT_EQ(Int(g[1].at("soll_soft")), c.peer_soft);
    EXPECT_EQ(Int(g[1].at("scale_max")), c.peer_scale);
    EXPECT_EQ(Int(g[2].at("scale_max")), c.mining_scale);
    EXPECT_EQ(g[2].at("unit").as_string(), "");
  }
}

TEST(ConsensusOverviewBuilderTest, PeerTargetsCountNodesAtEightPeers) {
  // The counts 7, 8 and 9 sit around the limit and show that 8 itself is enough. The percentages
  // 0, 50 and 100 are exact in a double, so plain equality works.
  const struct {
    std::vector<size_t> counts;
    int met;
    double pct;
  } cases[] = {{{}, 0, 0.0}, {{9, 7}, 1, 50.0}, {{8, 8, 20}, 3, 100.0}};
  for (const auto& c : cases) {
    const boost::json::object o = PeerTargetStatsFromCounts(c.counts);
    EXPECT_EQ(Int(o.at("mining_nodes_with_p2p")), static_cast<int>(c.counts.size()));
    EXPECT_EQ(Int(o.at("mining_nodes_met_min_target_peers")), c.met);
    EXPECT_EQ(o.at("mining_nodes_met_target_pct").as_double(), c.pct);
    EXPECT_EQ(Int(o.at("min_target_peers_soll")), 8);
  }
}

// The service on a manager of the in-memory network.
class ConsensusOverviewTest : public testing::ChainManagerTest {
 protected:
  // The service is made first because the manager options carry it, and it gets the manager
  // through Attach only once that exists. Both use the same clock, so the times of recorded rounds
  // and the end of the 30-minute window agree.
  ConsensusOverviewTest() {
    ObservabilityOptions o;
    o.clock = &clock_;
    obs_ = MakeObservability(std::move(o));
    ManagerOptions m;
    m.clock = &clock_;
    m.node_options = NodeTemplate();
    m.services = rec_->AsServices(rec_);
    // Must follow the assignment of services as a whole, which would otherwise overwrite this one.
    m.services.observability = obs_;
    m.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    mgr_ = std::make_unique<Manager>(std::move(m));
    mgr_->set_data_dir(tmp_.path());
    obs_->Attach(mgr_.get());
  }
  std::shared_ptr<ObservabilityService> obs_;
};

TEST_F(ConsensusOverviewTest, ManagerFiguresReachTheOverview) {
  // One validator and two peers separate the figures: only the validator counts as a mining node,
  // while all three nodes contribute a chain to the pool figures.
  ASSERT_NE(Create("v1", "validator", 0), nullptr);
  ASSERT_NE(Create("p1", "peer", 1), nullptr);
  ASSERT_NE(Create("p2", "peer", 2), nullptr);
  // Set before the round is recorded, since the recorded row is expected to carry the pool size of
  // 5.
  mgr().SetCurrentAttesterPoolSize(5);
  RoundResult r;
  r.height = 10;
  r.result = "MINED";
  mgr().RecordRoundMetricFromResult(r);
  mgr().RecordOperationalMetric(kOpWalletSendOk);
  mgr().RecordOperationalMetric("not_in_the_table");

  const boost::json::object o = mgr().GetConsensusMetricsOverview();
  EXPECT_EQ(Int(o.at("live").at("mining_nodes")), 1);
  EXPECT_EQ(Int(o.at("live").at("remote_peer_connections_sum")), 0);
  // The validator has a host but no connected peers, so it counts here although the connection sum
  // is 0.
  EXPECT_EQ(Int(o.at("mining_peer_targets").at("mining_nodes_with_p2p")), 1);
  EXPECT_EQ(Int(o.at("tx_pool").at("distinct_blockchains")), 3);
  EXPECT_EQ(Int(o.at("stress_observability").at("wallet_send_ok_30m")), 1);
  // Object equality ignores key order. The unknown kind must be counted too: the event map is not
  // limited to a fixed list of kinds.
  EXPECT_EQ(o.at("operational_events_30m").as_object(),
            (boost::json::object{{"not_in_the_table", 1}, {"wallet_send_ok", 1}}));
  EXPECT_EQ(Int(o.at("trend_ratio").at("successful")), 1);
  EXPECT_EQ(o.at("trend_ratio").at("success_pct").as_double(), 100.0);
  EXPECT_EQ(Int(o.at("recent_rounds").at(0).at("attester_pool_size")), 5);
  // The result has height 10 and its timeline names block 11, the height plus one.
  EXPECT_EQ(Int(o.at("recent_block_timelines").at(0).at("block_height")), 11);
  EXPECT_EQ(o.at("network_sync").as_object().size(), 14u);
  EXPECT_TRUE(o.at("governance_stats").at("available").as_bool());
  EXPECT_TRUE(o.at("consensus_committee").at("available").as_bool());
  // No active update proposal.
  EXPECT_EQ(o.at("update_version_skew").as_object(),
            (boost::json::object{{"available", false}, {"signaled_version", ""}}));
  EXPECT_TRUE(o.at("fork_status").is_object());
  // Operational events and the building of the overview add no rounds to the history.
  EXPECT_EQ(mgr().RoundMetricHistoryLength(), 1u);

  // Maps are written with sorted keys, the trend record in its field order.
  const std::string text = EncodeConsensusMetricsOverview(o);
  // A search that may only match at position 0 works as a prefix test: this key sorts first among
  // the top-level keys.
  EXPECT_EQ(text.rfind(R"({"attempt_retry_share_30m":)", 0), 0u);
  // Sorted keys would put total_rounds before window_minutes, so this text appears only if the
  // trend record kept its own order.
  EXPECT_NE(text.find(R"("round_trend_30m":{"window_minutes":30,"total_rounds":1,)"),
            std::string::npos);
  EXPECT_TRUE(util::json::Parse(text).ok());
}

TEST_F(ConsensusOverviewTest, OneChainSharedByNodesCountsOnce) {
  const NodePtr n = Create("v1", "validator", 0);
  ASSERT_NE(n, nullptr);
  const core::Blockchain* c = n->chain();
  // Three equal pointers and a null must collapse to one chain. The sum is compared with the
  // chain's own figure, so counting a repeat would show as soon as a transaction is pending.
  const boost::json::object once = AggregateTxPool({c, c, nullptr, c});
  EXPECT_EQ(Int(once.at("distinct_blockchains")), 1);
  EXPECT_EQ(Int(once.at("pending_tx_sum_distinct_chains")),
            static_cast<int>(c->GetChainInfo().pending_tx));
  EXPECT_EQ(Int(AggregateTxPool({}).at("distinct_blockchains")), 0);
}

}  // namespace
}  // namespace zovuduv::node
