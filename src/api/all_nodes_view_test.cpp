/*
 * Checks the all-nodes view on three levels: the rows of a direct build, the cache of AllNodesView
 * and the HTTP route. The fixture fills the sources by hand: local nodes with ready-made chains,
 * peer records through KnownPeer and engine records through Validator. View then builds and parses
 * the answer without the cache, and RowsByName indexes it by name. The cache and route tests run
 * on the fixture's clock, which the cache test moves by hand, so the age of an answer is exact.
 */
#include "api/all_nodes_view.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "api/test_client.h"
#include "api/test_server.h"
#include "config/emission.h"
#include "consensus/engine.h"
#include "core/wallet/test_wallets.h"
#include "network/node_host.h"
#include "node/manager/chain_manager_test_support.h"
#include "p2p/test_peers.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;

class AllNodesViewTest : public node::testing::ChainManagerTest {
 protected:
  // Calls the builder directly, so each call sees the sources as they are now and no test has to
  // wait out the 2 s cache. An answer that does not parse fails the test and reads as an empty
  // object.
  json::object View() {
    auto o = util::json::ParseObject(BuildAllNetworkNodes(&mgr()));
    EXPECT_TRUE(o.ok());
    return o.ok() ? *o : json::object{};
  }
  // Rows are copied out, so the map stays valid after the view it came from is replaced. A name
  // that appears twice makes emplace return false, so each test that goes through here also checks
  // that sources are merged by name.
  static std::map<std::string, json::object> RowsByName(const json::object& view) {
    std::map<std::string, json::object> out;
    for (const json::value& r : view.at("nodes").as_array()) {
      const json::object& o = r.as_object();
      EXPECT_TRUE(out.emplace(std::string(o.at("name").as_string()), o).second) << "twice";
    }
    return out;
  }
  // A peer record in `n`'s known-node table that no live connection backs.
  static void KnownPeer(node::Node& n, uint8_t id, const std::string& name,
                        const std::string& address = "") {
    // The height 7 differs from the chains the tests build, so a row showing 7 got it from this
    // record and not from a local chain.
    network::PeerInfo p;
    p.id = p2p::testing::FakePeer(id);
    p.node_name = name;
    p.address = address;
    p.role = "validator";
    p.chain_height = 7;
    n.host()->tables().AddPeer(p);
  }
  // The address comes from the numbered test wallet, so the same number gives an engine record the
  // same address in each test. The proof is passed as kProven for each record.
  void Validator(const std::string& name, bool local, bool mining, size_t wallet) {
    mgr().engine().RegisterValidator(name, core::testing::TestWallet(wallet).address(), local,
                                     mining, consensus::AddressProof::kProven);
  }
};

TEST_F(AllNodesViewTest, WithoutLocalNodesOnlyLocalRecordsGetRows) {
  Validator("far", false, false, 3);
  Validator("mine", true, false, 4);
  const json::object v = View();
  const auto rows = RowsByName(v);
  ASSERT_EQ(rows.size(), 1u);
  const json::object& mine = rows.at("mine");
  EXPECT_EQ(mine.at("source"), "consensus");
  EXPECT_EQ(mine.at("role"), "candidate");
  EXPECT_EQ(mine.at("chain_height"), 0);
  EXPECT_EQ(mine.at("balance_zide").to_number<double>(), 0.0);
  // With chain_height 0 the expected reward is that of height 1, the next block.
  EXPECT_EQ(mine.at("block_reward").to_number<double>(),
            config::ZiviToZide(config::CalculateBlockReward(1)));
  // These fields must be absent from the row, not present with null or zero.
  EXPECT_FALSE(mine.contains("pool_score"));
  EXPECT_FALSE(mine.contains("is_leader"));
  EXPECT_EQ(v.at("count"), 1);
  EXPECT_EQ(v.at("count_total"), 1);  // "far", filtered out
  EXPECT_EQ(v.at("strike_window"), 200);
}

TEST_F(AllNodesViewTest, RowsMergeTheSourcesOncePerName) {
  // The local node "maker" also mined every block, is a peer of the other local node and an
  // engine record flagged local: one row, the local one.
  node::NodePtr maker = Local("maker", 150, 0);
  node::NodePtr other = Local("other", 150, 1);
  ASSERT_TRUE(maker && other);
  KnownPeer(*other, 1, "maker");
  Validator("maker", true, true, 0);
  KnownPeer(*maker, 2, "idle");       // no statistics, not live, not alive: no row
  KnownPeer(*maker, 3, "bare", "");   // neither
  Validator("far", false, false, 3);  // not counted as a row
  Validator("here", true, false, 4);  // flagged local: a row
  const json::object v = View();
  const auto rows = RowsByName(v);
  std::set<std::string> names;
  // The set comparison also proves that idle, bare and far are missing, which looking up the
  // expected names alone would not show.
  for (const auto& [name, row] : rows) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"maker", "other", "here"}));
  EXPECT_EQ(rows.at("maker").at("source"), "local");
  EXPECT_EQ(rows.at("maker").at("discipline_max"), 36);
  EXPECT_EQ(rows.at("maker").at("discipline_system"), "unified");
  EXPECT_EQ(rows.at("maker").at("discipline_score"), rows.at("maker").at("on_chain_strikes"));
  // Of the 150 blocks 149 count as mined by maker. The newest block is one of them, and the
  // distance to it reads 1, not 0.
  EXPECT_EQ(rows.at("maker").at("mining_stats").at("blocks_mined"), 149);
  EXPECT_EQ(rows.at("maker").at("blocks_since_last_mined"), 1);
  EXPECT_EQ(rows.at("here").at("source"), "consensus");
  EXPECT_EQ(v.at("count_total"), 2 + 3);  // two local nodes; idle, bare and far
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(row.at("pool_score").is_number());
    EXPECT_TRUE(row.at("pool_score_breakdown").is_object());
    EXPECT_TRUE(row.contains("on_chain_strikes"));
    if (row.contains("blocks_since_last_mined")) {
      EXPECT_LE(row.at("blocks_since_last_mined").to_number<uint64_t>(), 150u);
    }
  }
}

TEST_F(AllNodesViewTest, RecentMinersGetPeerChainAndValidatorRows) {
  node::NodePtr a = Local("a", 150, 1);
  ASSERT_NE(a, nullptr);
  const std::string miner_addr = node::testing::TestBlockMaker::MinerWallet().address();
  // The maker mined every block of the 150: a peer without an address shows the miner's.
  KnownPeer(*a, 1, "maker");
  json::object v = View();
  auto rows = RowsByName(v);
  ASSERT_EQ(rows.count("maker"), 1u);
  // This refers into rows, so it must not be used after rows is assigned again further down.
  const json::object& peer = rows.at("maker");
  EXPECT_EQ(peer.at("source"), "p2p");
  EXPECT_EQ(peer.at("address").as_string(), miner_addr);
  EXPECT_GT(peer.at("balance_zide").to_number<double>(), 0.0);
  EXPECT_EQ(peer.at("display_name"), "");
  EXPECT_EQ(peer.at("is_mining"), true);
  EXPECT_EQ(peer.at("chain_height"), 7);
  EXPECT_FALSE(rows.contains("genesis"));

  // Without the peer the same miner is a chain row.
  node::NodePtr b = Local("b", 150, 2);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(mgr().RemoveNode("a").ok());
  v = View();
  rows = RowsByName(v);
  ASSERT_EQ(rows.count("maker"), 1u);
  EXPECT_EQ(rows.at("maker").at("source"), "chain");
  EXPECT_EQ(rows.at("maker").at("role"), "miner");
  EXPECT_EQ(rows.at("maker").at("address").as_string(), miner_addr);
  EXPECT_EQ(rows.at("maker").at("chain_height"), 150);
  // Index 149 is the last of the 150 blocks, so the row must carry the time of the chain's tip.
  EXPECT_EQ(rows.at("maker").at("last_block_time"), maker_.blocks()[149].timestamp);
  EXPECT_EQ(rows.at("maker").at("blocks_since_last_mined"), 1);
  EXPECT_FALSE(rows.at("maker").contains("is_leader"));
  EXPECT_FALSE(rows.contains("genesis"));
}

TEST_F(AllNodesViewTest, FiftyParallelCallersShareOneBuild) {
  ASSERT_NE(Local("a", 20), nullptr);
  AllNodesView view(&mgr(), &clock_);
  // Each thread writes its own slot, so the vector needs no lock. The inner block joins the
  // threads before a slot is read.
  std::vector<std::shared_ptr<const std::string>> got(50);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < got.size(); ++i) {
      callers.emplace_back([&, i] { got[i] = view.Answer(); });
    }
  }
  EXPECT_EQ(view.builds(), 1u);
  // Comparing the shared pointers checks for the same answer object, not just for equal text.
  for (const auto& g : got) EXPECT_EQ(g, got.front());
  // At 1999 ms the first answer still holds; one more millisecond makes it 2000 ms old and the
  // next call builds again. The vector keeps the old answer alive, so the new one cannot reuse its
  // address and the inequality is reliable.
  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(view.Answer(), got.front());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_NE(view.Answer(), got.front());
  EXPECT_EQ(view.builds(), 2u);
}

TEST_F(AllNodesViewTest, RouteServesTheView) {
  ASSERT_NE(Local("a", 3), nullptr);
  ServerOptions o = testing::FastOptions();
  o.node_manager = &mgr();
  o.clock = &clock_;
  testing::TestServer server(std::move(o));
  ASSERT_TRUE(server.listen.ok());
  const testing::Reply r = server.Get("/api/network/all-nodes");
  ASSERT_EQ(r.status, 200);
  auto body = util::json::ParseObject(r.body);
  ASSERT_TRUE(body.ok());
  // The local node, then the maker of its blocks.
  EXPECT_EQ(body->at("count"), 2);
  EXPECT_EQ(body->at("nodes").as_array().front().at("source"), "local");
  EXPECT_EQ(body->at("nodes").as_array().back().at("source"), "chain");
}

}  // namespace
}  // namespace zovuduv::api
