#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bond/bond.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/manager/local_relay_test_support.h"

namespace zovuduv::node {
namespace {

core::BondRequest Request(uint64_t needed) {
  core::BondRequest r;
  r.candidate_address = core::testing::TestWallet(2).address();
  r.candidate_name = "kandidat";
  r.amount_needed = needed;
  r.timestamp = 1000 + static_cast<int64_t>(needed);
  return r;
}

std::vector<core::BondRequest> Requests(const Node& n) {
  const core::Blockchain& chain = *n.chain();
  util::ReaderLock l(&chain.mu());
  return chain.LedgerLocked().bond_mgr.GetAllRequests();
}

class BondRequestTakenTest : public testing::LocalRelayTest {};

// A request one local node took from a peer ends up in every local chain, the taker's own
// included, and a later one for the same candidate replaces it everywhere.
TEST_F(BondRequestTakenTest, ReachesEveryLocalChainThroughTheManager) {
  UseSharedDB();
  std::vector<NodePtr> nodes = CreateAll({"alpha", "bravo", "charlie"});
  ASSERT_EQ(nodes.size(), 3u);
  nodes[1]->TakeBondRequest(Request(5));
  nodes[1]->TakeBondRequest(Request(9));
  for (const NodePtr& n : nodes) {
    const std::vector<core::BondRequest> all = Requests(*n);
    ASSERT_EQ(all.size(), 1u) << n->name();
    EXPECT_EQ(all[0], Request(9)) << n->name();
  }
  EXPECT_EQ(CountLogs("Bond-Request verteilt an 3 lokale Nodes: kandidat benoetigt Bonding"), 2);
}

class BondRequestAloneTest : public testing::PeerFlowTest {};

TEST_F(BondRequestAloneTest, NodeWithoutManagerKeepsItInItsOwnChain) {
  std::unique_ptr<Node> n = MakeNode("solo", 1);
  ASSERT_NE(n, nullptr);
  n->TakeBondRequest(Request(5));
  n->TakeBondRequest(Request(9));
  EXPECT_EQ(Requests(*n), std::vector<core::BondRequest>{Request(9)});
  EXPECT_EQ(CountLogs("Bond-Request verteilt"), 0);
}

}  // namespace
}  // namespace zovuduv::node
