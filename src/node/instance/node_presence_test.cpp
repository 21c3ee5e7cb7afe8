#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/instance/peer_flow_test_support.h"

namespace zovuduv::node::testing {
namespace {

class PresenceTest : public PeerFlowTest {
 protected:
  // A peer that greeted the node (our genesis, so its heights count) at `height`.
  std::unique_ptr<RawPeer> Greeted(Node& node, const std::string& name, uint64_t height,
                                   bool genesis = true) {
    auto peer = Peer(name);
    peer->Connect(node);
    network::HandshakePayload hs = peer->Handshake(PeerWallet(1), height, "", "validator");
    if (!genesis) hs.genesis_hash.clear();
    peer->Send(node, network::msg::kHandshake, hs, height);
    // Connected is not enough: the pong shows the whole handshake was handled.
    peer->PingAndWait(node);
    return peer;
  }
};

// ---- Ping and pong

TEST_F(PresenceTest, PongEchoesThePingsSendTimeAndCarriesTheTip) {
  struct Case {
    bool with_payload;
    int64_t sent;
    int64_t echoed;
  };
  const Case cases[] = {{false, 0, 0}, {true, 1234567, 1234567}, {true, -5, 0}};
  auto node = MakeNode("ponger", 7);
  auto peer = Greeted(*node, "pinger", 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const size_t before = peer->Count(network::msg::kPong);
    if (c.with_payload) {
      peer->Send(*node, network::msg::kPing, network::PingPayload{c.sent}, 7);
    } else {
      peer->SendRaw(*node, peer->proto().CreateMessage(network::msg::kPing));
    }
    ASSERT_TRUE(Eventually([&] { return peer->Count(network::msg::kPong) > before; }));
    const network::Message pong = peer->Received(network::msg::kPong).back();
    EXPECT_EQ(pong.PayloadAs<network::PongPayload>()->ping_sent_unix_ms, c.echoed);
    EXPECT_EQ(pong.chain_height, 7u);
    EXPECT_EQ(pong.last_block_hash, node->chain()->GetLastBlock()->hash);
  }
}

TEST_F(PresenceTest, RoundTripIsRecordedOnlyWithinItsBounds) {
  struct Case {
    int64_t age_ms;
    bool recorded;
  };
  const Case cases[] = {{0, false},      {1, true},        {250, true},
                        {299'999, true}, {300'000, false}, {-40, false}};
  auto node = MakeNode("rtt", 1);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age_ms);
    auto peer = Greeted(*node, "rtt" + std::to_string(n++), 1);
    peer->Send(*node, network::msg::kPong, network::PongPayload{clock_.UnixMillis() - c.age_ms}, 1);
    peer->PingAndWait(*node);
    const auto info = engine_.GetValidatorInfo(peer->name());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->ping_rtt_samples, c.recorded ? 1u : 0u);
    if (c.recorded) {
      EXPECT_DOUBLE_EQ(info->avg_ping_rtt_ms, static_cast<double>(c.age_ms));
    }
  }
}

TEST_F(PresenceTest, PingAndPongHeightsStartTheRightCatchUp) {
  struct Case {
    std::string type;
    uint64_t local;
    uint64_t peer;
    std::vector<uint64_t> now;      // asked at once
    std::vector<uint64_t> delayed;  // asked after 4 s
  };
  const Case cases[] = {
      {"ping", 100, 101, {}, {}},  // one ahead: left to the pong
      {"ping", 100, 102, {100}, {}}, {"ping", 100, 90, {}, {}},     {"pong", 100, 101, {}, {100}},
      {"pong", 100, 130, {100}, {}}, {"pong", 1, 5000, {4000}, {}}, {"pong", 1, 700, {0}, {}},
      {"pong", 100, 100, {}, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.local) + " vs " + std::to_string(c.peer));
    auto node = MakeNode("cu" + std::to_string(n++), c.local);
    // Greeted below the node: the handshake itself asks for nothing.
    auto peer = Greeted(*node, "reporter", 1);
    if (c.type == "ping") {
      peer->Send(*node, network::msg::kPing, network::PingPayload{clock_.UnixMillis()}, c.peer,
                 "ab");
    } else {
      peer->Send(*node, network::msg::kPong, network::PongPayload{}, c.peer, "ab");
    }
    peer->PingAndWait(*node);
    ASSERT_TRUE(Eventually([&] {
      return node->host()->tables().GetConnectedEntry(peer->id())->chain_height == c.peer;
    }));
    if (c.delayed.empty()) {
      ASSERT_TRUE(RequestsSettled(*node));
      peer->PingAndWait(*node);
      EXPECT_EQ(peer->RequestedFrom(c.now.size()), c.now);
      continue;
    }
    ASSERT_EQ(node->block_requests_in_flight(), 1);
    clock_.Advance(std::chrono::seconds(3));
    peer->PingAndWait(*node);
    EXPECT_TRUE(peer->RequestedFrom().empty());  // not before the delay
    ASSERT_TRUE(StepUntil([&] { return node->block_requests_in_flight() == 0; }));
    peer->PingAndWait(*node);
    EXPECT_EQ(peer->RequestedFrom(c.delayed.size()), c.delayed);
  }
}

TEST_F(PresenceTest, PeerOffOurGenesisChangesNoHeight) {
  auto node = MakeNode("strict", 50);
  auto peer = Greeted(*node, "unchecked", 1, /*genesis=*/false);
  clock_.Advance(std::chrono::seconds(5));
  const util::WallTime before = engine_.GetValidatorInfo("unchecked")->last_seen;
  peer->Send(*node, network::msg::kPing, network::PingPayload{clock_.UnixMillis()}, 900, "ab");
  peer->Send(*node, network::msg::kPong, network::PongPayload{clock_.UnixMillis() - 20}, 900, "ab");
  peer->PingAndWait(*node);
  ASSERT_TRUE(RequestsSettled(*node));
  peer->PingAndWait(*node);
  EXPECT_TRUE(peer->RequestedFrom().empty());
  EXPECT_EQ(node->host()->tables().GetConnectedEntry(peer->id())->chain_height, 0u);
  EXPECT_EQ(engine_.GetMaxSeenNetworkHeight(), 0u);
  // The pong still counts as a sign of life with its round trip.
  const auto info = engine_.GetValidatorInfo("unchecked");
  EXPECT_GT(info->last_seen, before);
  EXPECT_EQ(info->ping_rtt_samples, 1u);
}

// ---- Announcements and peer exchange

TEST_F(PresenceTest, ValidatorAnnouncementsRegisterAndLogOncePerVersionAndMinute) {
  auto node = MakeNode("listener", 1);
  auto peer = Greeted(*node, "announcer", 1);
  const auto announce = [&](std::string name, std::string address, std::string version) {
    network::ValidatorAnnouncePayload a;
    a.node_name = std::move(name);
    a.address = std::move(address);
    a.role = "validator";
    a.is_mining = true;
    a.version = std::move(version);
    a.public_key = PeerWallet(4).public_key();
    peer->Send(*node, network::msg::kValidatorAnnounce, a, 1, "", "validator");
    peer->PingAndWait(*node);
  };
  announce("ghost", "", "0.30.0");  // no address: ignored entirely
  EXPECT_FALSE(engine_.HasValidator("ghost"));
  EXPECT_FALSE(node->host()->tables().GetKnownPeerByNodeName("ghost").has_value());

  const std::string addr = PeerWallet(4).address();
  announce("v4", addr, "0.30.0");
  announce("v4", addr, "0.30.0");
  EXPECT_EQ(CountLogs("Remote-Validator via P2P: v4 (Adresse: " + addr.substr(0, 20) +
                      ", Version: 0.30.0"),
            1);
  announce("v4", addr, "0.31.0");  // a new version logs at once
  EXPECT_EQ(CountLogs("Remote-Validator via P2P: v4"), 2);
  clock_.Advance(std::chrono::seconds(61));
  announce("v4", addr, "0.31.0");
  EXPECT_EQ(CountLogs("Remote-Validator via P2P: v4"), 3);
  EXPECT_EQ(engine_.GetValidatorAddress("v4"), addr);
  EXPECT_EQ(engine_.GetValidatorInfo("v4")->version, "0.31.0");
  EXPECT_EQ(engine_.GetValidatorInfo("v4")->public_key, PeerWallet(4).public_key());
  EXPECT_TRUE(node->host()->host().IsProtected(peer->id()));
  EXPECT_TRUE(node->host()->tables().GetKnownPeerByNodeName("v4").has_value());
}

TEST_F(PresenceTest, UnsignedAnnouncementCannotRewriteAnotherValidatorsRecord) {
  auto node = MakeNode("guard", 1);
  engine_.RegisterValidator("v4", PeerWallet(4).address(), false, true,
                            consensus::AddressProof::kProven);
  engine_.SetValidatorVersion("v4", "0.30.0");
  auto peer = Greeted(*node, "liar", 1);
  network::ValidatorAnnouncePayload a;
  a.node_name = "v4";
  a.address = PeerWallet(5).address();
  a.is_mining = true;
  a.version = "0.99.0";
  a.public_key = PeerWallet(5).public_key();
  peer->Send(*node, network::msg::kValidatorAnnounce, a, 1);
  peer->PingAndWait(*node);
  EXPECT_EQ(engine_.GetValidatorAddress("v4"), PeerWallet(4).address());
  EXPECT_EQ(engine_.GetValidatorInfo("v4")->version, "0.30.0");
}

TEST_F(PresenceTest, BroadcastsReachEveryPeer) {
  auto node = MakeNode("caller", 1, {}, "validator");
  auto a = Greeted(*node, "pa", 1);
  auto b = Greeted(*node, "pb", 1);
  node->BroadcastValidatorAnnounce();
  ASSERT_TRUE(a->WaitFor(network::msg::kValidatorAnnounce));
  ASSERT_TRUE(b->WaitFor(network::msg::kValidatorAnnounce));
  const network::Message m = b->Received(network::msg::kValidatorAnnounce)[0];
  auto ann = m.PayloadAs<network::ValidatorAnnouncePayload>();
  EXPECT_EQ(ann->node_name, "caller");
  EXPECT_EQ(ann->address, node->address());
  EXPECT_TRUE(ann->is_mining);
  EXPECT_EQ(m.sender_role, "validator");

  node->BroadcastPeerExchange();
  ASSERT_TRUE(a->WaitFor(network::msg::kPeerList));
  auto list = a->Received(network::msg::kPeerList)[0].PayloadAs<network::PeerExchangePayload>();
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->peers.empty());
  EXPECT_LE(list->peers.size(), 20u);
}

TEST_F(PresenceTest, PeerListIsHandedOnWhole) {
  auto node = MakeNode("pex", 1);
  auto peer = Greeted(*node, "gossip", 1);
  network::PeerExchangePayload list;
  for (int i = 0; i < 50; ++i) {
    const p2p::PeerId id = network::testing::Peer(static_cast<uint8_t>(i + 1));
    list.peers.push_back({"far" + std::to_string(i),
                          id.ToString(),
                          {"/ip4/10.20.0." + std::to_string(i + 1) + "/tcp/4001"},
                          10});
  }
  peer->Send(*node, network::msg::kPeerList, list, 1);
  peer->PingAndWait(*node);
  int learned = 0;
  node->host()->tables().RLockKnownNodes([&](const std::map<std::string, network::PeerInfo>& k) {
    for (const auto& [name, rec] : k) learned += name.rfind("far", 0) == 0;
  });
  EXPECT_EQ(learned, 50);
}

}  // namespace
}  // namespace zovuduv::node::testing
