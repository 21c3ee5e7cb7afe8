// The subnet division: counts by set size, the fill of empty subnets, bridges and peer lists,
// and the peer sets the manager hands to its validators' hosts.
#include "node/manager/validator_subnet.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/epoch/epoch_snapshot.h"
#include "node/manager/manager_test_support.h"
#include "util/format.h"
#include "util/sha256.h"

namespace zovuduv::node {
namespace {

std::vector<std::string> Names(int n, std::string_view prefix = "v") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(util::Format("%s%03d", prefix, i));
  return out;
}

TEST(ValidatorSubnetTest, SubnetCountFollowsTheSetSize) {
  struct Case {
    int names;
    int64_t count;
    std::string mode;
  } cases[] = {{0, 1, "full_mesh"}, {1, 1, "full_mesh"}, {99, 1, "full_mesh"},
               {100, 3, "subnet"},  {119, 3, "subnet"},  {120, 4, "subnet"},
               {990, 32, "subnet"}, {1000, 32, "subnet"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    const SubnetTopology t = ComputeSubnetTopology(Names(c.names), "seed");
    EXPECT_EQ(t.subnet_count, c.count);
    EXPECT_EQ(t.mode, c.mode);
    EXPECT_EQ(t.assignments.size(), static_cast<size_t>(c.names));
    // Every name sits in the subnet its assignment names, and no subnet is empty.
    size_t members = 0;
    for (const auto& [subnet, list] : t.subnets) {
      EXPECT_FALSE(list.empty()) << subnet;
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
      for (const std::string& m : list) EXPECT_EQ(t.assignments.at(m), subnet);
      members += list.size();
    }
    EXPECT_EQ(members, static_cast<size_t>(c.names));
    if (c.names > 0) {
      EXPECT_EQ(t.subnets.size(), static_cast<size_t>(c.count));
    }
  }
}

// Values computed from the division's rules by an independent script.
TEST(ValidatorSubnetTest, HundredNamesGiveTheKnownLayout) {
  std::vector<std::string> names = Names(100);
  std::reverse(names.begin(), names.end());  // the input order does not matter
  const SubnetTopology t = ComputeSubnetTopology(names, "e795dcb5a612bc6b");
  ASSERT_EQ(t.subnet_count, 3);
  EXPECT_EQ(t.subnets.at(0).size(), 38u);
  EXPECT_EQ(t.subnets.at(1).size(), 29u);
  EXPECT_EQ(t.subnets.at(2).size(), 33u);
  EXPECT_EQ(t.assignments.at("v000"), 1);
  EXPECT_EQ(t.assignments.at("v001"), 0);
  EXPECT_EQ(t.bridges.at(0),
            (std::vector<std::string>{"v072", "v073", "v093", "v039", "v040", "v041"}));
  EXPECT_EQ(ValidatorSubnetHash("v000", "e795dcb5a612bc6b", 3), 1);

  // A validator's peers: its own subnet, plus new names from the other subnets' bridges.
  const std::vector<std::string> peers = t.GetPeersForValidator("v001");
  EXPECT_TRUE(std::is_sorted(peers.begin(), peers.end()));
  EXPECT_EQ(std::set<std::string>(peers.begin(), peers.end()).size(), peers.size());
  EXPECT_EQ(std::count(peers.begin(), peers.end(), "v001"), 0);
  size_t own = 0;
  for (const std::string& p : peers) own += t.assignments.at(p) == 0;
  EXPECT_EQ(own, 37u);
  EXPECT_GE(peers.size(), 37u + 1);
  EXPECT_LE(peers.size(), 37u + 2 * kBridgesPerSubnet);
}

TEST(ValidatorSubnetTest, FullMeshAndUnknownNames) {
  const SubnetTopology mesh = ComputeSubnetTopology(Names(99), "s");
  const std::vector<std::string> peers = mesh.GetPeersForValidator("v042");
  EXPECT_EQ(peers.size(), 98u);
  EXPECT_EQ(std::count(peers.begin(), peers.end(), "v042"), 0);
  EXPECT_EQ(mesh.GetPeersForValidator("stranger").size(), 99u);
  EXPECT_TRUE(mesh.bridges.empty());

  const SubnetTopology sub = ComputeSubnetTopology(Names(100), "s");
  EXPECT_TRUE(sub.GetPeersForValidator("stranger").empty());
}

// The empty-subnet fill and the bridge rule on hand-made layouts: a subnet of two gives both
// members, one of five three consecutive members from the hashed start.
TEST(ValidatorSubnetTest, BridgesTakeUpToThreeConsecutiveMembers) {
  const SubnetTopology t = ComputeSubnetTopology(Names(100), "bridges");
  for (const auto& [n, list] : t.bridges) {
    size_t expected = 0;
    for (const auto& [i, members] : t.subnets) {
      if (i != n) expected += std::min(kBridgesPerSubnet, members.size());
    }
    EXPECT_EQ(list.size(), expected) << n;
    // Each run of three is consecutive (wrapping) in its subnet's sorted member list.
    for (size_t k = 0; k + 2 < list.size(); k += 3) {
      const std::vector<std::string>& members = t.subnets.at(t.assignments.at(list[k]));
      const size_t at = std::find(members.begin(), members.end(), list[k]) - members.begin();
      EXPECT_EQ(list[k + 1], members[(at + 1) % members.size()]);
      EXPECT_EQ(list[k + 2], members[(at + 2) % members.size()]);
    }
  }
}

TEST(ValidatorSubnetTest, ATwoMemberSubnetGivesBothAndAFiveMemberOneThree) {
  const std::map<int64_t, std::vector<std::string>> subnets = {
      {0, {"a", "b", "c", "d", "e"}}, {1, {"x", "y"}}, {2, {}}};
  const std::string seed = "s33d";
  // The start the rule hashes for (n, i): SHA-256("s33d:bridge:" n ":" i), one byte each.
  const auto start = [&](uint8_t n, uint8_t i, size_t size) {
    std::string text = seed + ":bridge:";
    text.push_back(static_cast<char>(n));
    text += ':';
    text.push_back(static_cast<char>(i));
    const util::Sha256Digest d = util::Sha256(text);
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | d[static_cast<size_t>(k)];
    return static_cast<size_t>(v % size);
  };
  const std::vector<std::string> two = ComputeBridgeNodes(subnets, 0, seed);
  const size_t s2 = start(0, 1, 2);
  EXPECT_EQ(two, (std::vector<std::string>{subnets.at(1)[s2], subnets.at(1)[(s2 + 1) % 2]}));
  const std::vector<std::string> five = ComputeBridgeNodes(subnets, 2, seed);
  const size_t s5 = start(2, 0, 5);
  const std::vector<std::string>& m = subnets.at(0);
  EXPECT_EQ(five, (std::vector<std::string>{m[s5], m[(s5 + 1) % 5], m[(s5 + 2) % 5],
                                            subnets.at(1)[start(2, 1, 2)],
                                            subnets.at(1)[(start(2, 1, 2) + 1) % 2]}));
}

class SubnetUpdateTest : public testing::ManagerTest {};

TEST_F(SubnetUpdateTest, LocalValidatorsInTheSetGetTheirPeerSets) {
  NodePtr v = Create("v001", "validator", 1);
  NodePtr outside = Create("zz-out", "validator", 2);
  NodePtr peer = Create("v002", "peer", 3);
  ASSERT_TRUE(v != nullptr && outside != nullptr && peer != nullptr);

  // An empty set changes no host.
  core::EpochSnapshot empty;
  mgr().UpdateSubnetTopology(&empty);
  mgr().UpdateSubnetTopology(nullptr);
  EXPECT_FALSE(v->host()->GetSubnetPeerSet().has_value());

  core::EpochSnapshot snap;
  snap.epoch = 4;
  snap.validator_set = Names(100);
  mgr().UpdateSubnetTopology(&snap);
  EXPECT_EQ(CountLinesOf("ManagerV2", "[SUBNET] Mode=subnet Subnets=3 Validators=100"), 1);
  const SubnetTopology t = ComputeSubnetTopology(snap.validator_set, snap.Hash());
  const std::optional<network::SubnetPeerSet> set = v->host()->GetSubnetPeerSet();
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->mode, "subnet");
  EXPECT_EQ(set->subnet_count, 3);
  EXPECT_EQ(set->subnet_id, t.assignments.at("v001"));
  EXPECT_EQ(set->target_peers, t.GetPeersForValidator("v001"));
  EXPECT_EQ(set->subnet_peers.size() + set->bridge_peers.size(), set->target_peers.size());
  for (const std::string& p : set->subnet_peers) EXPECT_EQ(t.assignments.at(p), set->subnet_id);
  for (const std::string& p : set->bridge_peers) EXPECT_NE(t.assignments.at(p), set->subnet_id);
  // Not in the set, or no validator: nothing.
  EXPECT_FALSE(outside->host()->GetSubnetPeerSet().has_value());
  EXPECT_FALSE(peer->host()->GetSubnetPeerSet().has_value());

  // Full mesh: every peer is a subnet peer.
  snap.validator_set = Names(5);
  mgr().UpdateSubnetTopology(&snap);
  const std::optional<network::SubnetPeerSet> mesh = v->host()->GetSubnetPeerSet();
  ASSERT_TRUE(mesh.has_value());
  EXPECT_EQ(mesh->mode, "full_mesh");
  EXPECT_EQ(mesh->target_peers, (std::vector<std::string>{"v000", "v002", "v003", "v004"}));
  EXPECT_EQ(mesh->subnet_peers, mesh->target_peers);
  EXPECT_TRUE(mesh->bridge_peers.empty());
}

}  // namespace
}  // namespace zovuduv::node
