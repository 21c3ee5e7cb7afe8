#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wallet/address.h"
#include "node/instance/peer_flow_test_support.h"

namespace zovuduv::node::testing {
namespace {

using HandshakeTest = PeerFlowTest;

// ---- Network and version gate

TEST_F(HandshakeTest, ForeignGenesisAndOldVersionsAreBannedOthersRecorded) {
  struct Case {
    std::string version;
    bool foreign_genesis;
    util::Nanos ban;  // 0: accepted
  };
  const Case cases[] = {
      {"0.16.40", false, std::chrono::hours(1)},
      {"0.9.9", false, std::chrono::hours(1)},
      {"0.16.41", false, util::Nanos(0)},
      {"0.100.0", false, util::Nanos(0)},
      {"", false, util::Nanos(0)},
      {"", true, std::chrono::hours(24)},
      {"0.16.40", true, std::chrono::hours(24)},
  };
  // A peer far ahead (an accepted handshake starts a catch-up) and a pending transaction (an
  // accepted peer is handed it).
  auto node = MakeNode("gate", 1);
  core::Transaction pending;
  pending.type = std::string(core::kTxTransfer);
  pending.from = PeerWallet(0).address();
  pending.to = PeerWallet(1).address();
  pending.amount = 1;
  pending.fee = 1;
  pending.timestamp = clock_.UnixSeconds();
  pending.hash = pending.CalculateHash();
  ASSERT_TRUE(PeerWallet(0).SignTransaction(&pending).ok());
  ASSERT_TRUE(node->chain()->Pool().AddTransaction(pending));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + (c.foreign_genesis ? " foreign" : ""));
    auto peer = Peer("p" + std::to_string(n++));
    peer->Connect(*node);
    network::HandshakePayload hs = peer->Handshake(PeerWallet(1), 5000, "aa");
    hs.version = c.version;
    if (c.foreign_genesis) hs.genesis_hash = std::string(64, 'f');
    peer->Send(*node, network::msg::kHandshake, hs, 5000);
    network::PeerTables& tables = node->host()->tables();
    if (c.ban == util::Nanos(0)) {
      peer->PingAndWait(*node);  // the handshake has been handled
      ASSERT_TRUE(tables.GetConnectedEntry(peer->id()).has_value());
      EXPECT_FALSE(tables.IsBanned(peer->id()));
      EXPECT_TRUE(peer->WaitFor(network::msg::kNewTransaction));
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return tables.IsBanned(peer->id()); }));
    EXPECT_FALSE(tables.GetConnectedEntry(peer->id()).has_value());
    EXPECT_FALSE(tables.GetKnownPeerByNodeName(peer->name()).has_value());
    // Nothing else: no catch-up and no transactions went to the banned peer.
    ASSERT_TRUE(RequestsSettled(*node));
    EXPECT_TRUE(peer->RequestedFrom().empty());
    EXPECT_EQ(peer->Count(network::msg::kNewTransaction), 0u);
  }
  EXPECT_EQ(CountLogs("zu alt (Minimum: 0.16.41)"), 2);
  EXPECT_EQ(CountLogs("falscher GenesisHash"), 2);
  // A ban's line is written just after the ban takes effect, which is what the loop waited for.
  EXPECT_TRUE(Eventually([&] {
    return CountLogs("reason='version-too-old'") >= 2 &&
           CountLogs("reason='wrong-genesis-hash'") >= 2;
  }));
  EXPECT_EQ(CountLogs("reason='version-too-old'"), 2);
  EXPECT_EQ(CountLogs("reason='wrong-genesis-hash'"), 2);
}

TEST_F(HandshakeTest, BanLastsItsReasonsDuration) {
  struct Case {
    bool foreign_genesis;
    util::Nanos duration;
  };
  const Case cases[] = {{false, std::chrono::hours(1)}, {true, std::chrono::hours(24)}};
  for (const Case& c : cases) {
    auto node = MakeNode(c.foreign_genesis ? "ban24" : "ban1", 1);
    auto peer = Peer("old");
    peer->Connect(*node);
    network::HandshakePayload hs = peer->Handshake(PeerWallet(1), 1, "");
    if (c.foreign_genesis) {
      hs.genesis_hash = "0123";
    } else {
      hs.version = "0.16.40";
    }
    peer->Send(*node, network::msg::kHandshake, hs);
    network::PeerTables& tables = node->host()->tables();
    ASSERT_TRUE(Eventually([&] { return tables.IsBanned(peer->id()); }));
    clock_.Advance(c.duration - std::chrono::minutes(1));
    EXPECT_TRUE(tables.IsBanned(peer->id()));
    clock_.Advance(std::chrono::minutes(2));
    EXPECT_FALSE(tables.IsBanned(peer->id()));
  }
}

// ---- Catch-up decision

TEST_F(HandshakeTest, CatchUpStartsFromTheRightHeight) {
  struct Case {
    uint64_t local;
    uint64_t peer;
    bool other_tip;
    std::vector<uint64_t> from;  // empty: no request
  };
  const Case cases[] = {
      {1, 5000, false, {4000}},  // genesis only: the newest 1000 blocks first
      {1, 800, false, {0}},     {1, 1000, false, {0}},
      {1, 1001, false, {1}},    {100, 200, false, {100}},  // more than 50 behind
      {100, 110, false, {100}}, {100, 100, true, {80}},    // same height, other tip
      {15, 15, true, {1}},      {100, 100, false, {}},     // same tip
      {100, 99, false, {}},                                // ahead of the peer
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.local) + " vs " + std::to_string(c.peer));
    auto node = MakeNode("cu" + std::to_string(n++), c.local);
    auto peer = Peer("ahead");
    peer->Connect(*node);
    const std::string tip = c.other_tip || c.peer != c.local ? std::string(64, 'b')
                                                             : node->chain()->GetLastBlock()->hash;
    peer->Send(*node, network::msg::kHandshake, peer->Handshake(PeerWallet(1), c.peer, tip), c.peer,
               tip);
    if (!c.from.empty()) {
      ASSERT_TRUE(peer->WaitFor(network::msg::kRequestBlocks));
    } else {
      peer->PingAndWait(*node);
      ASSERT_TRUE(RequestsSettled(*node));
      peer->PingAndWait(*node);
    }
    EXPECT_EQ(peer->RequestedFrom(c.from.size()), c.from);
  }
}

TEST_F(HandshakeTest, OneBlockBehindAsksOnlyWhenStillBehindFourSecondsLater) {
  for (const bool caught_up_meanwhile : {false, true}) {
    SCOPED_TRACE(caught_up_meanwhile);
    auto node = MakeNode(caught_up_meanwhile ? "late" : "still", 100);
    auto peer = Peer("one-ahead");
    peer->Connect(*node);
    peer->Send(*node, network::msg::kHandshake, peer->Handshake(PeerWallet(1), 101, "cc"), 101);
    peer->PingAndWait(*node);
    ASSERT_EQ(node->block_requests_in_flight(), 1);
    clock_.Advance(std::chrono::seconds(3));
    peer->PingAndWait(*node);
    EXPECT_TRUE(peer->RequestedFrom().empty());  // not before the delay
    if (caught_up_meanwhile) Grow(*node, 101);
    ASSERT_TRUE(StepUntil([&] { return node->block_requests_in_flight() == 0; }));
    peer->PingAndWait(*node);
    const std::vector<uint64_t> expected =
        caught_up_meanwhile ? std::vector<uint64_t>{} : std::vector<uint64_t>{100};
    EXPECT_EQ(peer->RequestedFrom(expected.size()), expected);
  }
}

TEST_F(HandshakeTest, WithoutGenesisHashNoHeightIsTakenAndNoCatchUp) {
  auto node = MakeNode("nogen", 1);
  auto peer = Peer("unsure");
  peer->Connect(*node);
  network::HandshakePayload hs = peer->Handshake(PeerWallet(1), 5000, "dd");
  hs.genesis_hash.clear();
  peer->Send(*node, network::msg::kHandshake, hs, 5000);
  network::PeerTables& tables = node->host()->tables();
  peer->PingAndWait(*node);  // the handshake has been handled
  ASSERT_TRUE(tables.GetConnectedEntry(peer->id()).has_value());
  EXPECT_FALSE(tables.IsPeerGenesisValidated(peer->id()));
  EXPECT_EQ(tables.GetConnectedEntry(peer->id())->chain_height, 0u);
  EXPECT_EQ(engine_.GetMaxSeenNetworkHeight(), 0u);
  // Later pings and pongs from it are no height reports either.
  peer->Send(*node, network::msg::kPong, network::PongPayload{}, 6000, "ee");
  peer->Send(*node, network::msg::kPing, network::PingPayload{}, 6000, "ee");
  peer->PingAndWait(*node);
  ASSERT_TRUE(RequestsSettled(*node));
  peer->PingAndWait(*node);
  EXPECT_TRUE(peer->RequestedFrom().empty());
  EXPECT_EQ(tables.GetConnectedEntry(peer->id())->chain_height, 0u);
}

// ---- Signed claims

TEST_F(HandshakeTest, OnlyAVerifiedBindingOfKeyAddressAndRemoteIsProven) {
  struct Case {
    std::string name;
    std::function<void(network::HandshakePayload&)> spoil;
    bool proven;
  };
  const Case cases[] = {
      {"intact", [](network::HandshakePayload&) {}, true},
      {"unsigned", [](network::HandshakePayload& p) { p.signature.clear(); }, false},
      {"other address", [](network::HandshakePayload& p) { p.address = PeerWallet(2).address(); },
       false},
      {"other key", [](network::HandshakePayload& p) { p.public_key = PeerWallet(2).public_key(); },
       false},
      {"other name", [](network::HandshakePayload& p) { p.node_name += "x"; }, false},
      {"other genesis", [](network::HandshakePayload& p) { p.genesis_hash.clear(); }, false},
  };
  auto node = MakeNode("proof", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer("v-" + std::to_string(&c - cases));
    peer->Connect(*node);
    network::HandshakePayload hs = peer->Handshake(PeerWallet(1), 1, "", "validator");
    c.spoil(hs);
    peer->Send(*node, network::msg::kHandshake, hs);
    peer->PingAndWait(*node);  // the handshake has been handled
    EXPECT_EQ(node->IsProvenPeer(peer->id()), c.proven);
  }
}

TEST_F(HandshakeTest, ReplayedHandshakeLeavesTheValidatorsBindingAndRoute) {
  auto node = MakeNode("victim-view", 1);
  auto v = Peer("val");
  v->Connect(*node);
  GrantStanding("val", PeerWallet(1).address());
  const network::HandshakePayload genuine = v->Handshake(PeerWallet(1), 1, "", "validator");
  v->Send(*node, network::msg::kHandshake, genuine);
  network::PeerTables& tables = node->host()->tables();
  v->PingAndWait(*node);  // the handshake has been handled
  ASSERT_TRUE(node->IsProvenPeer(v->id()));
  ASSERT_EQ(engine_.GetValidatorAddress("val"), PeerWallet(1).address());

  clock_.Advance(std::chrono::seconds(10));
  const util::WallTime seen = engine_.GetValidatorInfo("val")->last_seen;

  // Another peer sends V's handshake word for word (signed, but for V's identity), and once
  // more with a version of its choosing.
  auto thief = Peer("thief");
  thief->Connect(*node);
  thief->Send(*node, network::msg::kHandshake, genuine);
  network::HandshakePayload altered = genuine;
  altered.version = "0.99.0";
  thief->Send(*node, network::msg::kHandshake, altered);
  thief->PingAndWait(*node);

  EXPECT_FALSE(node->IsProvenPeer(thief->id()));
  EXPECT_TRUE(node->IsProvenPeer(v->id()));
  ASSERT_TRUE(tables.GetKnownPeerByNodeName("val").has_value());
  EXPECT_EQ(tables.GetKnownPeerByNodeName("val")->id, v->id());
  EXPECT_EQ(engine_.GetValidatorAddress("val"), PeerWallet(1).address());
  EXPECT_EQ(engine_.GetValidatorInfo("val")->public_key, PeerWallet(1).public_key());
  // Nor does the replay keep V alive or change what V announced.
  EXPECT_EQ(engine_.GetValidatorInfo("val")->last_seen, seen);
  EXPECT_EQ(engine_.GetValidatorInfo("val")->version, genuine.version);
}

// ---- Siblings, known nodes and what the new peer is handed

TEST_F(HandshakeTest, SiblingAndKnownNodeEntriesAreRecorded) {
  auto node = MakeNode("lists", 1);
  auto peer = Peer("host-a");
  peer->Connect(*node);
  network::HandshakePayload hs = peer->Handshake(PeerWallet(1), 40, "ff");
  // A second-hand list registers only the validator the chain knows.
  GrantStanding("sib-chain", PeerWallet(4).address());
  hs.sibling_nodes = {{"sib", "", "validator", PeerWallet(2).address(), true, "", 0},
                      {"sib-chain", "", "validator", PeerWallet(4).address(), true, "", 0}};
  hs.known_nodes = {{"far", "", "peer", "", false, "", 0}, {"lists", "", "peer", "", false, "", 7}};
  peer->Send(*node, network::msg::kHandshake, hs, 40);
  network::PeerTables& tables = node->host()->tables();
  ASSERT_TRUE(Eventually([&] { return tables.GetKnownPeerByNodeName("far").has_value(); }));
  ASSERT_TRUE(tables.GetKnownPeerByNodeName("sib").has_value());
  EXPECT_EQ(tables.GetKnownPeerByNodeName("sib")->chain_height, 40u);
  EXPECT_EQ(tables.GetKnownPeerByNodeName("far")->chain_height, 40u);
  EXPECT_EQ(tables.GetKnownPeerByNodeName("far")->id, peer->id());
  EXPECT_FALSE(engine_.HasValidator("sib"));
  EXPECT_EQ(engine_.ClaimCount(), 0u);
  EXPECT_EQ(engine_.GetValidatorAddress("sib-chain"), PeerWallet(4).address());
  // The own name from a foreign list is never taken.
  EXPECT_FALSE(tables.GetKnownPeerByNodeName("lists").has_value());
}

TEST_F(HandshakeTest, UpdateOfferGoesOnlyToAnOlderVersion) {
  struct Case {
    std::string peer_version;
    bool offered;
  };
  const Case cases[] = {{"0.30.22", true}, {"0.31.0", false}, {"0.40.0", false}, {"", false}};
  NodeCallbacks cb;
  cb.get_active_update_proposal = [] {
    return std::pair<std::string, std::string>("0.31.0", R"({"version":"0.31.0"})");
  };
  auto node = MakeNode("updater", 1, cb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer_version);
    auto peer = Peer("older");
    peer->Connect(*node);
    network::HandshakePayload hs = peer->Handshake(PeerWallet(1), 1, "");
    hs.version = c.peer_version;
    peer->Send(*node, network::msg::kHandshake, hs);
    peer->PingAndWait(*node);
    ASSERT_EQ(peer->Count(network::msg::kUpdateProposal), c.offered ? 1u : 0u);
    if (c.offered) {
      auto offer = peer->Received(network::msg::kUpdateProposal)[0]
                       .PayloadAs<network::UpdateProposalPayload>();
      ASSERT_TRUE(offer.ok());
      EXPECT_EQ(offer->proposal_json, R"({"version":"0.31.0"})");
    }
  }
}

TEST_F(HandshakeTest, SentHandshakeIsSignedForTheSendersOwnIdentity) {
  auto node = MakeNode("sender", 12);
  auto peer = Peer("listener");
  peer->Connect(*node);
  // The node greets a new connection after the protocol check and the handshake delay.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::milliseconds(200));
    return peer->Count(network::msg::kHandshake) > 0;
  }));
  const network::Message m = peer->Received(network::msg::kHandshake)[0];
  auto hs = m.PayloadAs<network::HandshakePayload>();
  ASSERT_TRUE(hs.ok());
  EXPECT_EQ(hs->chain_height, 12u);
  EXPECT_EQ(m.chain_height, 12u);
  EXPECT_EQ(hs->last_block_hash, node->chain()->GetLastBlock()->hash);
  EXPECT_EQ(hs->genesis_hash, core::GenesisBlockHash());
  EXPECT_EQ(hs->address, node->address());
  EXPECT_TRUE(core::VerifySignature(
      hs->public_key, Node::HandshakeSigningText(node->host()->host().id().ToString(), *hs),
      hs->signature));
  // Bound to the sender: the same signature does not verify for another identity.
  EXPECT_FALSE(core::VerifySignature(
      hs->public_key, Node::HandshakeSigningText(peer->id().ToString(), *hs), hs->signature));
}

}  // namespace
}  // namespace zovuduv::node::testing
