#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/wallet/test_wallets.h"
#include "httpclient/fake_client.h"
#include "network/messages.h"
#include "node/manager/local_relay_test_support.h"

namespace zovuduv::node {
namespace {

using network::testing::Eventually;

class DistributionTest : public testing::LocalRelayTest {
 protected:
  // Hooks that count their calls; the push goes to `push_`.
  void InstallHooks() {
    Manager::DistributionHooks h;
    h.push_client = push_;
    // The hooks run on the manager's tasks, which may outlast this fixture's members: the
    // counts are shared with them.
    h.record_block_for_update = [c = counts_](const core::Block&) { ++c->recorded; };
    h.trigger_peer_check = [c = counts_](uint64_t, const std::string&) { ++c->peer_checks; };
    h.sweep_inactive_seed_peers = [c = counts_](uint64_t) { ++c->sweeps; };
    h.schedule_leader_prep = [c = counts_](const core::Block&) { ++c->leader_preps; };
    h.pre_warm_career_cache = [c = counts_] { ++c->warmups; };
    mgr().SetDistributionHooks(std::move(h));
  }
  struct Counts {
    std::atomic<int> recorded{0}, peer_checks{0}, sweeps{0}, leader_preps{0}, warmups{0};
  };

  std::shared_ptr<httpclient::FakeClient> push_ = std::make_shared<httpclient::FakeClient>();
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::atomic<int>& recorded_ = counts_->recorded;
  std::atomic<int>& peer_checks_ = counts_->peer_checks;
  std::atomic<int>& sweeps_ = counts_->sweeps;
  std::atomic<int>& leader_preps_ = counts_->leader_preps;
  std::atomic<int>& warmups_ = counts_->warmups;
};

core::Block BlockAt(uint64_t index) {
  core::Block b;
  b.index = index;
  b.hash = "h" + std::to_string(index);
  b.miner_name = "solo";
  return b;
}

// One local node: nobody to hand the block to, but the push and every follow-up still run;
// the bootstrap phase ends at the first block of index 30 or more, once.
TEST_F(DistributionTest, SingleNodeStillPushesAndEndsBootstrapOnce) {
  config::ScopedEnvSettings env{config::EnvSettings{.push_peers = {"http://127.0.0.2:8080///"}}};
  const std::string url = "http://127.0.0.2:8080/api/block/receive";
  push_->Reply(url, 200, "{}");
  InstallHooks();
  ASSERT_NE(Create("solo"), nullptr);
  mgr().engine().SetBootstrap(true);

  mgr().DistributeBlockToLocalNodes(BlockAt(29), "solo");
  EXPECT_TRUE(mgr().engine().IsBootstrap());
  boost::json::object f = FieldsOf("Block an lokale Nodes verteilt");
  EXPECT_EQ(f["distributed"].to_number<int64_t>(), 0);
  EXPECT_EQ(f["total_nodes"].to_number<int64_t>(), 0);
  EXPECT_EQ(f["block"].to_number<int64_t>(), 29);
  EXPECT_EQ(recorded_.load(), 1);
  EXPECT_EQ(sweeps_.load(), 1);
  ASSERT_TRUE(Eventually([&] { return peer_checks_ == 1 && leader_preps_ == 1; }));
  ASSERT_TRUE(Eventually([&] { return push_->Count(url) == 1; }));
  const httpclient::Request req = push_->requests().front();
  EXPECT_EQ(req.method, "POST");
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(req.body, ec);
  ASSERT_FALSE(ec);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.as_object().size(), 1u);
  EXPECT_EQ(body.at("block").at("index").to_number<int64_t>(), 29);
  ASSERT_TRUE(Eventually([&] {
    return CountLogs("HTTP-Push Block #29 an http://127.0.0.2:8080/// erfolgreich") == 1;
  }));

  const std::string ended =
      "Bootstrap-Phase beendet! Block #30 >= 30 - normale Konsensus-Regeln aktiv";
  mgr().DistributeBlockToLocalNodes(BlockAt(30), "solo");
  EXPECT_FALSE(mgr().engine().IsBootstrap());
  mgr().DistributeBlockToLocalNodes(BlockAt(31), "solo");
  EXPECT_EQ(CountLogs(ended), 1);
  EXPECT_EQ(CountLogs("Bootstrap-Phase beendet!"), 1);
  ASSERT_TRUE(Eventually([&] { return push_->Count(url) == 3; }));
}

// A push target that answers 500 is logged by nobody; one that cannot be reached is.
TEST_F(DistributionTest, PushFailuresAreLoggedOnlyForTransportErrors) {
  config::ScopedEnvSettings env{
      config::EnvSettings{.push_peers = {"http://10.0.0.1:8080", "http://10.0.0.2:8080/"}}};
  push_->Reply("http://10.0.0.1:8080/api/block/receive", 500, "nein");
  InstallHooks();
  ASSERT_NE(Create("solo"), nullptr);
  mgr().DistributeBlockToLocalNodes(BlockAt(5), "solo");
  ASSERT_TRUE(Eventually([&] {
    return CountLogs("HTTP-Push Block #5 an http://10.0.0.2:8080/ fehlgeschlagen") == 1;
  }));
  // The targets are pushed to side by side: the other failure may be logged first.
  ASSERT_TRUE(
      Eventually([&] { return push_->Count("http://10.0.0.1:8080/api/block/receive") == 1; }));
  EXPECT_EQ(CountLogs("HTTP-Push Block #5 an http://10.0.0.1:8080"), 0);
}

// Two nodes over one store take the same peer block at once: the other's copy lands between
// this node's tip read and its own append (here through the sibling lookup, which runs just
// then). The block is known, not refused: one append each, no ERROR, both answer true.
TEST_F(DistributionTest, PeerBlockASiblingStoredFirstIsKnownInEitherOrder) {
  UseSharedDB();
  InstallHooks();
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo"});
  ASSERT_EQ(n.size(), 2u);
  auto chain_errors = [&] {
    int count = 0;
    for (const auto& e : LogsOfThisTest()) count += e->level >= logging::kError;
    return count;
  };
  std::vector<core::Block> run = maker_.Extend(4);
  for (const NodePtr& node : n) Feed(node, {run[0], run[1]});

  for (const auto& [late, first, block] :
       {std::tuple{n[1], n[0], run[2]}, std::tuple{n[0], n[1], run[3]}}) {
    SCOPED_TRACE(late->name());
    const int errors_before = chain_errors();
    NodeCallbacks& cb = late->callbacks();
    auto lookup = cb.get_sibling_block_at_height;
    bool raced = false;
    cb.get_sibling_block_at_height = [&, first = first, block = block](uint64_t h,
                                                                       const std::string& from) {
      if (!raced) {
        raced = true;
        EXPECT_TRUE(first->ReceiveBlock(block, "peer-x"));
      }
      return lookup(h, from);
    };
    EXPECT_TRUE(late->ReceiveBlock(block, "peer-x"));
    cb.get_sibling_block_at_height = lookup;
    EXPECT_TRUE(raced);
    for (const NodePtr& node : n) EXPECT_EQ(node->chain()->GetLastBlock()->hash, block.hash);
    EXPECT_EQ(CountLogs("abgelehnt"), 0);
    EXPECT_EQ(chain_errors(), errors_before);
  }
}

// A peer block that A accepted reaches B and C through A's callback, not back to A.
TEST_F(DistributionTest, PeerBlockAcceptedByOneReachesTheOthers) {
  UseSharedDB();
  InstallHooks();
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo", "charlie"});
  ASSERT_EQ(n.size(), 3u);
  std::vector<core::Block> run = maker_.Extend(3);
  for (const NodePtr& node : n) Feed(node, {run[0], run[1]});

  ASSERT_TRUE(n[0]->ReceiveBlock(run[2], "peer-x"));
  for (const NodePtr& node : n) EXPECT_EQ(node->chain()->GetLastBlock()->hash, run[2].hash);
  boost::json::object f = FieldsOf("P2P-Block an lokale Nodes weiterverteilt");
  EXPECT_EQ(f["redistributed"].to_number<int64_t>(), 2);
  EXPECT_EQ(f["from"].as_string(), "peer-x");
  EXPECT_EQ(f["receiver"].as_string(), "alpha");
  EXPECT_NE(mgr().last_block_mined_at(), util::WallTime{});
  EXPECT_EQ(recorded_.load(), 1);
  ASSERT_TRUE(Eventually([&] { return warmups_ >= 1; }));

  // Two ahead of a sibling: nothing changes there.
  std::vector<core::Block> more = maker_.Extend(2);
  Feed(n[0], {more[0], more[1]});
  mgr().RedistributeReceivedBlock(more[1], "peer-x", "alpha");
  EXPECT_EQ(n[1]->chain()->GetHeight(), run[2].index + 1);
}

// A mined block goes through each sibling's reception; the producer is not handed its own.
TEST_F(DistributionTest, MinedBlockReachesEverySibling) {
  UseSharedDB();
  InstallHooks();
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo", "charlie"});
  std::vector<core::Block> run = maker_.Extend(2);
  for (const NodePtr& node : n) Feed(node, {run[0]});
  Feed(n[0], {run[1]});
  mgr().DistributeBlockToLocalNodes(run[1], "alpha");
  for (const NodePtr& node : n) EXPECT_EQ(node->chain()->GetHeight(), run[1].index + 1);
  // A sibling that took the block hands it on itself, so the third may already hold it when
  // its turn comes: at least one reception counts.
  boost::json::object f = FieldsOf("Block an lokale Nodes verteilt");
  EXPECT_GE(f["distributed"].to_number<int64_t>(), 1);
  EXPECT_EQ(f["total_nodes"].to_number<int64_t>(), 2);
}

// A transaction in both siblings' pools that the first one's block carries: once the block
// has landed, neither pool lists it, whichever road brought the block to the second.
TEST_F(DistributionTest, SiblingPoolsForgetTheTransactionsALandedBlockCarries) {
  UseSharedDB();
  InstallHooks();
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo"});
  std::vector<core::Block> run = maker_.Extend(1);
  for (const NodePtr& node : n) Feed(node, {run[0]});
  // Each road brings one block holding a transaction both pools hold.
  for (const bool from_store : {true, false}) {
    SCOPED_TRACE(from_store ? "caught up from the store" : "handed over");
    clock_.SetWall(
        util::WallTime(std::chrono::seconds(maker_.Tip().timestamp + testing::kMakerSpacing + 10)));
    const core::Transaction tx =
        maker_.Transfer(testing::TestBlockMaker::MinerWallet(),
                        core::testing::TestWallet(3).address(), 5'000, 200'000, from_store ? 1 : 2);
    for (const NodePtr& node : n) ASSERT_TRUE(node->chain()->Pool().AddTransaction(tx));
    const core::Block carrying = maker_.Next({tx});
    Feed(n[0], {carrying});
    if (from_store) {
      ASSERT_TRUE(n[1]->chain()->SyncFromSharedDB());
    } else {
      mgr().DistributeBlockToLocalNodes(carrying, "alpha");
    }
    for (const NodePtr& node : n) {
      EXPECT_EQ(node->chain()->GetHeight(), carrying.index + 1) << node->name();
      EXPECT_EQ(node->chain()->Pool().Count(), 0u) << node->name();
    }
  }
}

// Siblings over one database that disagree on the tip: the corrected sibling is healed from
// the database, and the database keeps every block below and the canonical tip.
TEST_F(DistributionTest, ForkCorrectionOverSharedDBKeepsStoredBlocks) {
  UseSharedDB();
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo"});
  std::vector<core::Block> base = maker_.Extend(4);
  auto other = maker_.Branch(maker_.Height(), maker_dir_.File("other"), "rival");
  const core::Block rival = other->Next();
  const core::Block canonical = maker_.Next();
  for (const NodePtr& node : n) Feed(node, base);
  Feed(n[1], {rival});  // bravo's tip, stored first
  // Alpha's write of the canonical block over it (a chain over the shared database follows
  // the stored top, so alpha itself is not asked).
  std::shared_ptr<core::BlockDB> db = mgr().SharedBlockDB();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->PutBatch({canonical}).ok());

  mgr().RedistributeReceivedBlock(canonical, "peer-x", "alpha");
  EXPECT_EQ(n[1]->chain()->GetLastBlock()->hash, canonical.hash);
  EXPECT_EQ(CountLogs("Fork-Korrektur: Block #5 korrigiert auf"), 1);
  for (const core::Block& b : base) {
    auto stored = db->Get(b.index);
    ASSERT_TRUE(stored.ok()) << b.index;
    EXPECT_EQ(stored->hash, b.hash);
  }
  auto tip = db->Get(canonical.index);
  ASSERT_TRUE(tip.ok());
  EXPECT_EQ(tip->hash, canonical.hash);

  // The same block again changes nothing and counts nobody.
  const int before = CountLogs("P2P-Block an lokale Nodes weiterverteilt");
  mgr().RedistributeReceivedBlock(canonical, "peer-x", "alpha");
  EXPECT_EQ(CountLogs("P2P-Block an lokale Nodes weiterverteilt"), before);
}

// Chains with databases of their own are corrected by truncation; at index 1 that would cut
// to genesis alone, which is refused. A block of the height a sibling builds aborts its build.
TEST_F(DistributionTest, OwnDatabaseSiblingsAreTruncatedAndRebuilt) {
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo", "charlie"});
  ASSERT_EQ(n.size(), 3u);
  std::vector<core::Block> base = maker_.Extend(1);
  auto low = maker_.Branch(1, maker_dir_.File("low"), "rival");
  const core::Block rival1 = low->Next();
  auto high = maker_.Branch(maker_.Height(), maker_dir_.File("high"), "rival");
  const core::Block rival2 = high->Next();
  const core::Block canonical = maker_.Next();
  Feed(n[1], {base[0], rival2});
  Feed(n[2], {rival1});

  mgr().RedistributeReceivedBlock(base[0], "peer-x", "alpha");
  EXPECT_EQ(n[1]->chain()->GetLastBlock()->hash, rival2.hash);  // ahead: left alone
  EXPECT_EQ(n[2]->chain()->GetLastBlock()->hash, rival1.hash);  // no cut to genesis
  EXPECT_EQ(CountLogs("P2P-Block an lokale Nodes weiterverteilt"), 0);

  n[1]->SetBuildingHeight(canonical.index);
  mgr().RedistributeReceivedBlock(canonical, "peer-x", "alpha");
  EXPECT_EQ(n[1]->chain()->GetLastBlock()->hash, canonical.hash);
  EXPECT_EQ(n[2]->chain()->GetLastBlock()->hash, rival1.hash);  // does not link: refused
  EXPECT_EQ(CountLogs("Fork-Korrektur: Block #2 korrigiert auf"), 1);
  EXPECT_EQ(CountLogs("P2P-Block #2 eingetroffen (via Redistribution) → breche PoW ab"), 1);
  EXPECT_TRUE(n[1]->stop_mining_signal()->IsClosed());
  EXPECT_EQ(
      FieldsOf("P2P-Block an lokale Nodes weiterverteilt")["redistributed"].to_number<int64_t>(),
      1);
}

// Two siblings take different blocks of one height at the same time and each corrects the
// other: whichever wins, the database keeps every block, the contested height included.
TEST_F(DistributionTest, SiblingsRacingOnOneHeightLoseNoStoredBlock) {
  UseSharedDB();
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo"});
  std::vector<core::Block> base = maker_.Extend(4);
  auto other = maker_.Branch(maker_.Height(), maker_dir_.File("other"), "rival");
  const core::Block rival = other->Next();
  const core::Block canonical = maker_.Next();
  for (const NodePtr& node : n) Feed(node, base);

  std::thread t([&] { n[1]->ReceiveBlock(rival, "peer-y"); });
  n[0]->ReceiveBlock(canonical, "peer-x");
  t.join();

  std::shared_ptr<core::BlockDB> db = mgr().SharedBlockDB();
  for (const core::Block& b : base) {
    auto stored = db->Get(b.index);
    ASSERT_TRUE(stored.ok()) << b.index;
    EXPECT_EQ(stored->hash, b.hash);
  }
  auto top = db->Get(canonical.index);
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(top->hash == canonical.hash || top->hash == rival.hash);
}

// A synced chain credits a sibling by the catch-up rule: a large gain moves JoinHeight, a small
// one counts as seen blocks.
TEST_F(DistributionTest, SyncedChainCreditsSiblingByGain) {
  struct Case {
    uint64_t start;   // the sibling's height
    bool moves_join;  // else JoinHeight stays as it was
    uint64_t want_join, want_seen;
  };
  std::vector<core::Block> all = maker_.blocks();
  std::vector<core::Block> run = maker_.Extend(99);
  all.insert(all.end(), run.begin(), run.end());
  ASSERT_EQ(all.size(), 100u);
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo", "charlie"});
  // Own databases: a heal from a shared one would bring the sibling up without a replacement.
  const std::vector<Case> cases = {{40, true, 100 - 7, 7}, {97, false, 0, 7 + 3}};
  std::vector<uint64_t> join_before;
  for (size_t i = 0; i < cases.size(); ++i) {
    const NodePtr& sib = n[i + 1];
    Feed(sib, std::vector<core::Block>(all.begin() + 1, all.begin() + cases[i].start));
    ASSERT_EQ(sib->chain()->GetHeight(), cases[i].start);
    Node::PromotionFields p = sib->promotion_fields();
    p.blocks_seen = 7;
    sib->set_promotion_fields(p);
    join_before.push_back(p.join_height);
  }
  mgr().RedistributeSyncedChain(all, "peer-x", "alpha", false);
  for (size_t i = 0; i < cases.size(); ++i) {
    const NodePtr& sib = n[i + 1];
    EXPECT_EQ(sib->chain()->GetHeight(), 100u) << cases[i].start;
    EXPECT_EQ(sib->promotion_fields().join_height,
              cases[i].moves_join ? cases[i].want_join : join_before[i])
        << cases[i].start;
    EXPECT_EQ(sib->promotion_fields().blocks_seen, cases[i].want_seen) << cases[i].start;
  }
  EXPECT_EQ(FieldsOf("Chain-Sync an lokale Nodes weiterverteilt")["synced"].to_number<int64_t>(),
            2);
}

TEST_F(DistributionTest, SiblingBlockLookupNeverAnswersFromTheAskingNode) {
  UseSharedDB();
  std::vector<NodePtr> n = CreateAll({"alpha", "bravo"});
  std::vector<core::Block> run = maker_.Extend(3);
  Feed(n[0], run);
  Feed(n[1], {run[0]});
  EXPECT_FALSE(mgr().GetSiblingBlockAtHeight(3, "alpha").has_value());
  auto b = mgr().GetSiblingBlockAtHeight(3, "bravo");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->hash, run[2].hash);
  auto mid = mgr().GetSiblingBlockAtHeight(2, "bravo");
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(mid->hash, run[1].hash);
}

}  // namespace
}  // namespace zovuduv::node
