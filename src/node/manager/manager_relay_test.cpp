/*
 * Exercises the manager's local relays with real nodes: transactions into the pools, bond requests
 * into the ledgers, and the sibling and remote node lists. The transaction and bond tests build
 * three nodes on a common chain through SetUpNodes, while the list tests create their own nodes
 * one by one. Pool and ledger effects are checked right after the call, since the relays apply
 * them before returning. Broadcasts run as tasks and are recognised by their log lines, so those
 * checks wait.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bond/bond.h"
#include "network/peer_tables.h"
#include "node/manager/local_relay_test_support.h"

namespace zovuduv::node {
namespace {

using network::testing::Eventually;

class RelayTest : public testing::LocalRelayTest {
 protected:
  // Three nodes over one database holding the maker's first blocks, and a transfer from the
  // maker's coinbase wallet that every pool takes.
  void SetUpNodes() {
    UseSharedDB();
    nodes_ = CreateAll({"alpha", "bravo", "charlie"});
    ASSERT_EQ(nodes_.size(), 3u);
    std::vector<core::Block> run = maker_.Extend(2);
    // The chains must hold the blocks before the transfer is built: its nonce is read from the
    // first node's chain, and its amount comes from the coinbase wallet.
    for (const NodePtr& n : nodes_) Feed(n, run);
    const core::Wallet& w = testing::TestBlockMaker::MinerWallet();
    tx_.type = std::string(core::kTxTransfer);
    tx_.from = w.address();
    tx_.to = core::testing::TestWallet(1).address();
    tx_.amount = 1000;
    tx_.fee = 1000;
    tx_.timestamp = clock_.UnixSeconds();  // inside the pools' replay window
    tx_.nonce = nodes_[0]->chain()->GetNextNonce(w.address());
    // Hashed once all fields are set, and signed last. Changing a field of tx_ in a test would
    // call for both again.
    tx_.hash = tx_.CalculateHash();
    ASSERT_TRUE(w.SignTransaction(&tx_).ok());
  }
  bool InPool(const NodePtr& n) const {
    for (const core::Transaction& t : n->chain()->Pool().Pending()) {
      if (t.hash == tx_.hash) return true;
    }
    return false;
  }
  // Counts by log text, so rewording the node's broadcast message breaks the tests that use this.
  int Broadcasts() const { return CountLogs("an alle Peers gebroadcastet"); }

  std::vector<NodePtr> nodes_;
  core::Transaction tx_;
};

TEST_F(RelayTest, LocalTransactionEntersEveryPoolAndIsSentOnce) {
  SetUpNodes();
  // DistributeTransaction skips the source's pool, so the test fills it first, as a local sender
  // does.
  ASSERT_TRUE(nodes_[0]->chain()->Pool().AddTransaction(tx_));
  mgr().DistributeTransaction(tx_, "alpha");
  for (const NodePtr& n : nodes_) EXPECT_TRUE(InPool(n)) << n->name();
  ASSERT_TRUE(Eventually([&] { return Broadcasts() == 1; }));
  int from_alpha = 0;
  for (const auto& e : LogsOfThisTest()) {
    // The whole condition is added as 0 or 1, so the sum counts alpha's broadcast lines and shows
    // that the source itself was the sender.
    from_alpha += e->component == "alpha" && e->message.find("gebroadcastet") != std::string::npos;
  }
  EXPECT_EQ(from_alpha, 1);
}

TEST_F(RelayTest, UnknownSourceStillReachesEveryPool) {
  SetUpNodes();
  // No node bears this name, so no pool is skipped and another node has to step in as sender.
  mgr().DistributeTransaction(tx_, "api");
  for (const NodePtr& n : nodes_) EXPECT_TRUE(InPool(n)) << n->name();
  ASSERT_TRUE(Eventually([&] { return Broadcasts() == 1; }));
}

TEST_F(RelayTest, PeerTransactionIsPooledAndSentByNobody) {
  SetUpNodes();
  ASSERT_TRUE(nodes_[0]->chain()->Pool().AddTransaction(tx_));
  mgr().RedistributeReceivedTransaction(tx_, "alpha");
  for (const NodePtr& n : nodes_) EXPECT_TRUE(InPool(n)) << n->name();
  // A marker task queued after any broadcast task would have been: once it ran, none came.
  std::atomic<bool> done{false};
  mgr().tasks().StartTask([&] { done = true; }, "marker");
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  EXPECT_EQ(Broadcasts(), 0);
}

TEST_F(RelayTest, BondRequestReachesEveryBondManagerAndReplaces) {
  SetUpNodes();
  core::BondRequest req;
  req.candidate_address = core::testing::TestWallet(2).address();
  req.candidate_name = "kandidat";
  req.amount_needed = 5;
  mgr().RedistributeBondRequest(req, "alpha");
  req.amount_needed = 9;
  // The same candidate with a new amount: one entry with 9 must remain, not two and not the old 5.
  mgr().RedistributeBondRequest(req, "alpha");
  for (const NodePtr& n : nodes_) {
    const core::Blockchain& chain = *n->chain();
    util::ReaderLock l(&chain.mu());
    std::vector<core::BondRequest> all = chain.LedgerLocked().bond_mgr.GetAllRequests();
    ASSERT_EQ(all.size(), 1u) << n->name();
    EXPECT_EQ(all[0].amount_needed, 9u);
  }
  // One line per call, and the 3 includes alpha, which was named as receiver.
  EXPECT_EQ(CountLogs("Bond-Request verteilt an 3 lokale Nodes: kandidat benoetigt Bonding"), 2);
}

TEST_F(RelayTest, SiblingListLeavesOutTheAskerAndFallsBackToDashboardName) {
  ASSERT_NE(Create("alpha", "peer", 0), nullptr);
  // With alpha as the only node, leaving out the asker empties the list.
  EXPECT_TRUE(mgr().GetSiblingNodes("alpha").empty());
  mgr().set_dashboard_name("Werkstatt");
  ASSERT_NE(Create("bravo", "peer", 1), nullptr);
  std::vector<network::SiblingNodeInfo> s = mgr().GetSiblingNodes("alpha");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, "bravo");
  EXPECT_EQ(s[0].display_name, "Werkstatt");
  EXPECT_EQ(s[0].address, core::testing::TestWallet(1).address());
  // No blocks were fed to bravo, and its fresh chain already reports height 1.
  EXPECT_EQ(s[0].chain_height, 1u);
}

// A remote node two local hosts know is listed once, with the higher height and the validator
// role one of them reported; a peer that claims a local name never appears.
TEST_F(RelayTest, RemoteNodesMergeAcrossHostsAndSkipLocalNames) {
  ASSERT_NE(Create("alpha", "peer", 0), nullptr);
  ASSERT_NE(Create("bravo", "peer", 1), nullptr);
  auto peer = [](uint8_t id, std::string name, std::string role, uint64_t height,
                 std::string display) {
    network::PeerInfo p;
    p.id = network::testing::Peer(id);
    p.node_name = std::move(name);
    p.role = std::move(role);
    p.chain_height = height;
    p.display_name = std::move(display);
    p.connected = true;
    return p;
  };
  // The two "remote" entries have different peer ids, so only the node name can join them. The
  // first has an empty display name, which the second fills with "R".
  mgr().GetNode("alpha").value()->host()->tables().AddPeer(peer(1, "remote", "peer", 40, ""));
  mgr().GetNode("bravo").value()->host()->tables().AddPeer(peer(2, "remote", "validator", 55, "R"));
  mgr().GetNode("bravo").value()->host()->tables().AddPeer(peer(3, "alpha", "peer", 9, ""));
  std::vector<network::SiblingNodeInfo> r = mgr().GetKnownRemoteNodes({});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "remote");
  EXPECT_EQ(r[0].chain_height, 55u);
  EXPECT_EQ(r[0].role, "validator");
  EXPECT_TRUE(r[0].is_mining);
  EXPECT_EQ(r[0].display_name, "R");
  // Leaving out "remote" empties the list, because the third peer is already dropped for using the
  // local name "alpha".
  EXPECT_TRUE(mgr().GetKnownRemoteNodes({"remote"}).empty());
}

}  // namespace
}  // namespace zovuduv::node
