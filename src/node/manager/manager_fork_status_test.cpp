/*
 * Checks the fork status view against real local nodes and raw peers that announce tips of the
 * test's choosing. The fixture's Hello registers a peer as a validator and completes its
 * handshake, after which a test reads GetForkStatus and compares its keys. The cases cover a
 * manager without nodes, the merging of peers, the attestation numbers and a raised alarm timed on
 * the test clock.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/instance/peer_flow_test_support.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/manager/manager_test_support.h"

namespace zovuduv::node {
namespace {

using network::testing::Eventually;
using testing::RawPeer;
using testing::TestBlockMaker;

class ForkStatusTest : public testing::ChainManagerTest {
 protected:
  // `peer`, a validator the registry holds, hands `node` a proven handshake with that tip.
  void Hello(RawPeer& peer, Node& node, size_t wallet, uint64_t count, const std::string& hash) {
    mgr().engine().RegisterValidator(peer.name(), core::testing::TestWallet(wallet).address(),
                                     false, true, consensus::AddressProof::kProven);
    peer.Connect(node);
    peer.Send(node, network::msg::kHandshake,
              peer.Handshake(core::testing::TestWallet(wallet), count, hash, "validator"), count,
              hash);
    peer.PingAndWait(node);
  }
};

// The size check catches optional keys that leak in: without an alarm and without a node, only
// fork_detected and peers remain.
TEST_F(ForkStatusTest, WithoutNodesOnlyTheAlarmAndNoPeers) {
  const boost::json::object s = mgr().GetForkStatus();
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at("fork_detected"), false);
  EXPECT_TRUE(s.at("peers").as_array().empty());
}

TEST_F(ForkStatusTest, PeersOnceByIdentityAndTheLocalTip) {
  NodePtr a = Local("A", 5, 0);
  NodePtr b = Local("B", 5, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string tip = a->chain()->GetLastBlock()->hash;
  // One raw peer greets both nodes, first with height 5 and then with 7. The view must list it
  // once, with height 7 and that report's 24-character hash cut to 16.
  RawPeer p(net_, &clock_, "P");
  Hello(p, *a, 2, 5, tip);
  Hello(p, *b, 2, 7, "feedfeedfeedfeedfeedfeed");

  const boost::json::object s = mgr().GetForkStatus();
  EXPECT_EQ(s.at("fork_detected"), false);
  EXPECT_FALSE(s.contains("detected_at"));
  EXPECT_FALSE(s.contains("duration_seconds"));
  const boost::json::array& peers = s.at("peers").as_array();
  ASSERT_EQ(peers.size(), 1u);
  const boost::json::object& peer = peers[0].as_object();
  EXPECT_EQ(peer.at("node"), "P");
  EXPECT_EQ(peer.at("height").to_number<uint64_t>(), 7u);
  EXPECT_EQ(peer.at("last_hash"), "feedfeedfeedfeed");
  EXPECT_TRUE(peer.contains("last_seen"));
  EXPECT_EQ(s.at("local_height").to_number<uint64_t>(), 5u);
  EXPECT_EQ(std::string(s.at("local_hash").as_string()), tip.substr(0, 16));
  EXPECT_EQ(s.at("attestation_count").to_number<int64_t>(), 0);
  EXPECT_FALSE(s.contains("attestation_names"));

  // The names key was absent while the tip had no attestation, so a single one is enough to make
  // it appear.
  ASSERT_TRUE(mgr().engine().attestations().AddAttestation(tip, 4, "V1").first);
  EXPECT_EQ(mgr().GetForkStatus().at("attestation_names").as_array().size(), 1u);
}

TEST_F(ForkStatusTest, AttestationRequiredFollowsTheValidatorCount) {
  NodePtr a = Local("A", 3, 0);
  ASSERT_NE(a, nullptr);
  struct Case {
    int validators;
    int64_t required;
  };
  int registered = 0;
  // The rows must stay in ascending order, because the loop below only adds validators and cannot
  // go back to a smaller count.
  for (const Case& c : {Case{1, 1}, Case{9, 5}, Case{10, 6}, Case{100, 60}}) {
    SCOPED_TRACE(c.validators);
    while (mgr().engine().GetActiveValidatorCount() < c.validators) {
      // The counter lives outside the rows, so names and addresses are not reused: the first
      // validator is v0 with an address ending in 1001, the next v1 with 1002.
      const std::string name = "v" + std::to_string(registered++);
      mgr().engine().RegisterValidator(
          name, "zide" + std::string(36, '0') + std::to_string(1000 + registered), false, true,
          consensus::AddressProof::kProven);
    }
    const boost::json::object s = mgr().GetForkStatus();
    ASSERT_EQ(s.at("attestation_validators").to_number<int64_t>(), c.validators);
    EXPECT_EQ(s.at("attestation_required").to_number<int64_t>(), c.required);
  }
}

TEST_F(ForkStatusTest, RaisedAlarmShowsItsTimeAndDuration) {
  NodePtr a = Local("A", 5, 0);
  ASSERT_NE(a, nullptr);
  const core::Block tip = *a->chain()->GetLastBlock();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (size_t i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<RawPeer>(net_, &clock_, "F" + std::to_string(i)));
    // All four peers claim the local height of 5 but another hash, so they contradict the local
    // tip rather than run ahead of it.
    Hello(*peers.back(), *a, 2 + i, 5, "f0rkf0rkf0rkf0rkf0rk");
  }
  mgr().CheckChainHealthAndRepair(a, {a}, tip.index, tip.hash, "test");
  ASSERT_TRUE(mgr().IsForkDetected());
  // The duration is cut to whole seconds, so 2500 ms must read as 2 and not be rounded to 3.
  clock_.Advance(std::chrono::milliseconds(2500));
  const boost::json::object s = mgr().GetForkStatus();
  EXPECT_EQ(s.at("fork_detected"), true);
  EXPECT_EQ(std::string(s.at("detected_at").as_string()),
            util::FormatRFC3339Nano(util::TimeWithOffset::FromSysTime(
                util::WallTime(std::chrono::seconds(testing::kMakerNow)))));
  EXPECT_EQ(s.at("duration_seconds").to_number<int64_t>(), 2);
}

}  // namespace
}  // namespace zovuduv::node
