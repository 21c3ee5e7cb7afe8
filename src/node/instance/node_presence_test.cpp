#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/instance/peer_flow_test_support.h"

namespace zovuduv::node::testing {
namespace {

class PresenceTest : public PeerFlowTest {
 protected:
  // An announcement by `wallet`'s owner, signed for `peer` as its sender.
  static network::ValidatorAnnouncePayload SignedAnnounce(const RawPeer& peer,
                                                          const core::Wallet& wallet,
                                                          std::string name,
                                                          std::string role = "validator",
                                                          std::string version = "0.30.0") {
    network::ValidatorAnnouncePayload a;
    a.node_name = std::move(name);
    a.address = wallet.address();
    a.role = std::move(role);
    a.is_mining = network::IsValidatorRole(a.role);
    a.version = std::move(version);
    a.public_key = wallet.public_key();
    a.signature = wallet.Sign(Node::ValidatorAnnounceSigningText(peer.id().ToString(), a)).value();
    return a;
  }

  // A peer that greeted the node (our genesis, so its heights count) at `height`.
  std::unique_ptr<RawPeer> Greeted(Node& node, const std::string& name, uint64_t height,
                                   bool genesis = true) {
    auto peer = Peer(name);
    peer->Connect(node);
    GrantStanding(name, PeerWallet(1).address());  // a validator the chain knows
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
  GrantStanding("v4", PeerWallet(4).address());
  const auto announce = [&](network::ValidatorAnnouncePayload a) {
    peer->Send(*node, network::msg::kValidatorAnnounce, a, 1, "", "validator");
    peer->PingAndWait(*node);
  };
  network::ValidatorAnnouncePayload ghost = SignedAnnounce(*peer, PeerWallet(4), "ghost");
  ghost.address.clear();  // no address: ignored entirely
  announce(ghost);
  EXPECT_FALSE(engine_.HasValidator("ghost"));
  EXPECT_FALSE(node->host()->tables().GetKnownPeerByNodeName("ghost").has_value());

  const std::string addr = PeerWallet(4).address();
  announce(SignedAnnounce(*peer, PeerWallet(4), "v4", "validator", "0.30.0"));
  announce(SignedAnnounce(*peer, PeerWallet(4), "v4", "validator", "0.30.0"));
  EXPECT_EQ(CountLogs("Remote-Validator via P2P: v4 (Adresse: " + addr.substr(0, 20) +
                      ", Version: 0.30.0"),
            1);
  announce(SignedAnnounce(*peer, PeerWallet(4), "v4", "validator", "0.31.0"));
  EXPECT_EQ(CountLogs("Remote-Validator via P2P: v4"), 2);  // a new version logs at once
  clock_.Advance(std::chrono::seconds(61));
  announce(SignedAnnounce(*peer, PeerWallet(4), "v4", "validator", "0.31.0"));
  EXPECT_EQ(CountLogs("Remote-Validator via P2P: v4"), 3);
  ASSERT_TRUE(engine_.HasValidator("v4"));
  EXPECT_EQ(engine_.GetValidatorAddress("v4"), addr);
  EXPECT_EQ(engine_.GetValidatorInfo("v4")->version, "0.31.0");
  EXPECT_EQ(engine_.GetValidatorInfo("v4")->public_key, PeerWallet(4).public_key());
  EXPECT_TRUE(node->host()->host().IsProtected(peer->id()));
  EXPECT_TRUE(node->host()->tables().GetKnownPeerByNodeName("v4").has_value());
}

TEST_F(PresenceTest, AnnouncementsNotSignedByTheAddressForThisSenderAreDropped) {
  auto node = MakeNode("checker", 1);
  auto peer = Greeted(*node, "sender", 1);
  auto other = Peer("bystander");
  GrantStanding("v4", PeerWallet(4).address());
  struct Case {
    std::string what;
    std::function<void(network::ValidatorAnnouncePayload*)> spoil;
  };
  const Case cases[] = {
      {"unsigned", [](network::ValidatorAnnouncePayload* a) { a->signature.clear(); }},
      {"key of another address",
       [](network::ValidatorAnnouncePayload* a) { a->public_key = PeerWallet(5).public_key(); }},
      {"field changed after signing",
       [](network::ValidatorAnnouncePayload* a) { a->role = "validator-premium"; }},
      {"signed for another sender",
       [&](network::ValidatorAnnouncePayload* a) {
         *a = SignedAnnounce(*other, PeerWallet(4), "v4");
       }},
      {"garbage signature", [](network::ValidatorAnnouncePayload* a) { a->signature = "00ff"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    network::ValidatorAnnouncePayload a = SignedAnnounce(*peer, PeerWallet(4), "v4");
    c.spoil(&a);
    peer->Send(*node, network::msg::kValidatorAnnounce, a, 1, "", "validator");
    peer->PingAndWait(*node);
    EXPECT_FALSE(engine_.HasValidator("v4"));
    EXPECT_EQ(engine_.ClaimCount(), 0u);
    EXPECT_FALSE(node->host()->tables().GetKnownPeerByNodeName("v4").has_value());
    EXPECT_FALSE(node->host()->host().IsProtected(peer->id()));
  }
  // The same announcement, whole, is taken.
  peer->Send(*node, network::msg::kValidatorAnnounce, SignedAnnounce(*peer, PeerWallet(4), "v4"), 1,
             "", "validator");
  peer->PingAndWait(*node);
  EXPECT_EQ(engine_.GetValidatorAddress("v4"), PeerWallet(4).address());
}

TEST_F(PresenceTest, SignedAnnouncementCannotRewriteAnotherValidatorsRecord) {
  auto node = MakeNode("guard", 1);
  engine_.RegisterValidator("v4", PeerWallet(4).address(), false, true,
                            consensus::AddressProof::kProven);
  engine_.SetValidatorVersion("v4", "0.30.0");
  auto peer = Greeted(*node, "liar", 1);
  // Signed by the liar's own key, with standing for its address even: the name stays v4's.
  GrantStanding("v4", PeerWallet(5).address());
  peer->Send(*node, network::msg::kValidatorAnnounce,
             SignedAnnounce(*peer, PeerWallet(5), "v4", "validator", "0.99.0"), 1);
  peer->PingAndWait(*node);
  EXPECT_EQ(engine_.GetValidatorAddress("v4"), PeerWallet(4).address());
  EXPECT_EQ(engine_.GetValidatorInfo("v4")->version, "0.30.0");
  EXPECT_FALSE(node->host()->tables().GetKnownPeerByNodeName("v4").has_value());
  EXPECT_FALSE(node->host()->host().IsProtected(peer->id()));
}

// What selection, the mesh, connection protection and the snapshot's active set see.
struct ValidatorView {
  std::vector<std::string> sorted_names;
  int active_count = 0;
  std::vector<std::string> mining;
  consensus::KnownAddresses addresses;
  std::vector<std::string> round_addresses;
  std::vector<std::string> committee_addresses;
  std::string leader;
  std::vector<std::string> snapshot_active;
  int64_t mesh_total = 0;
  int reconnects = 0;
  bool attacker_protected = false;
  friend bool operator==(const ValidatorView&, const ValidatorView&) = default;
  friend void PrintTo(const ValidatorView& v, std::ostream* os) {
    *os << "{names=" << v.sorted_names.size() << " active=" << v.active_count
        << " mining=" << v.mining.size() << " addresses=" << v.addresses.size()
        << " leader=" << v.leader
        << " round_addresses=" << ::testing::PrintToString(v.round_addresses)
        << " snapshot_active=" << v.snapshot_active.size() << " mesh=" << v.mesh_total
        << " reconnects=" << v.reconnects << " attacker_protected=" << v.attacker_protected << "}";
  }
};

// The view of `engine` and `node` after one mesh pass; `names` are the attackers' validator
// names (for the reconnect trigger), `attackers` their connections.
ValidatorView ViewOf(consensus::Engine& engine, Node& node, const std::vector<std::string>& names,
                     const std::vector<const RawPeer*>& attackers) {
  ValidatorView v;
  v.sorted_names = engine.GetSortedValidatorNames();
  v.active_count = engine.GetActiveValidatorCount();
  v.mining = engine.GetAllMiningValidators();
  v.addresses = engine.GetKnownValidatorAddresses();
  if (auto r = engine.PeekRoundInfo(5, 100, 0); r != nullptr) {
    v.round_addresses = r->validator_addresses;
    v.committee_addresses = r->attestation_addresses;
    v.leader = r->leader;
  }
  const boost::json::object snapshot = engine.LeaderSnapshot();
  for (const auto& e : snapshot.at("all_validators").as_array()) {
    if (e.at("is_active").as_bool()) v.snapshot_active.emplace_back(e.at("name").as_string());
  }
  node.host()->mesh().MaintainValidatorMesh();
  v.mesh_total = node.host()->GetValidatorMeshStatus().at("total").as_int64();
  v.reconnects = node.host()->TriggerValidatorReconnect(names);
  for (const RawPeer* a : attackers) {
    v.attacker_protected = v.attacker_protected || node.host()->host().IsProtected(a->id());
  }
  return v;
}

TEST_F(PresenceTest, SybilAnnouncementsChangeNothingAValidatorNeedsStandingFor) {
  auto node = MakeNode("target", 5);
  StandingFrom(*node);  // the maker produced the chain's blocks
  engine_.SetChainMiners({"maker", "pool-b", "pool-c"});
  auto honest = Greeted(*node, "honest", 5);
  auto attacker = Peer("sybil");
  attacker->Connect(*node);
  attacker->Send(*node, network::msg::kHandshake, attacker->Handshake(PeerWallet(2), 5, ""), 5);
  attacker->PingAndWait(*node);

  constexpr int kAnnouncements = 1900;
  std::vector<std::string> names;
  for (int i = 0; i < kAnnouncements; ++i) names.push_back("sybil-" + std::to_string(i));
  // Names the chain's leader pool lists but no record holds yet are the prize.
  names[kAnnouncements - 2] = "pool-b";
  names[kAnnouncements - 1] = "pool-c";

  const auto view = [&] { return ViewOf(engine_, *node, names, {attacker.get()}); };
  const ValidatorView before = view();
  ASSERT_FALSE(before.snapshot_active.empty());  // the greeted validator

  // Paced under the per-peer message budget, so that every announcement reaches its handler.
  int sent = 0;
  const auto pace = [&] {
    if (++sent % 400 == 0) clock_.Advance(std::chrono::seconds(1));
  };
  std::mt19937_64 rng(98);
  const auto hex = [&](size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += kDigits[rng() % 16];
    return out;
  };
  for (const std::string& name : names) {
    network::ValidatorAnnouncePayload a;
    a.node_name = name;
    a.address = "zide" + hex(40);
    a.role = "validator-premium";
    a.is_mining = true;
    a.public_key = hex(64);
    attacker->Send(*node, network::msg::kValidatorAnnounce, a, 5, "", "validator-premium");
    pace();
  }
  attacker->PingAndWait(*node);
  EXPECT_EQ(view(), before);
  EXPECT_EQ(engine_.ClaimCount(), 0u);

  for (const std::string& name : names) {
    util::Result<core::Wallet> fresh = core::NewWallet();
    ASSERT_TRUE(fresh.ok());
    attacker->Send(*node, network::msg::kValidatorAnnounce,
                   SignedAnnounce(*attacker, *fresh, name, "validator-premium"), 5, "",
                   "validator-premium");
    pace();
  }
  attacker->PingAndWait(*node);
  ASSERT_FALSE(node->host()->tables().IsBanned(attacker->id()));
  EXPECT_EQ(view(), before);
  // Announced as plain peers, fresh names cannot crowd the name table either.
  for (size_t i = 0; i < network::kMaxKnownNodes + 100; ++i) {
    util::Result<core::Wallet> fresh = core::NewWallet();
    ASSERT_TRUE(fresh.ok());
    attacker->Send(*node, network::msg::kValidatorAnnounce,
                   SignedAnnounce(*attacker, *fresh, "crowd-" + std::to_string(i), "peer"), 5);
    pace();
  }
  attacker->PingAndWait(*node);
  ASSERT_FALSE(node->host()->tables().IsBanned(attacker->id()));
  EXPECT_EQ(view(), before);
  // The claims are bounded, the oldest gone first, and all of them shown inactive.
  EXPECT_EQ(engine_.ClaimCount(), consensus::kMaxValidatorClaims);
  const boost::json::object snapshot = engine_.LeaderSnapshot();
  std::set<std::string> listed;
  for (const auto& e : snapshot.at("all_validators").as_array()) {
    listed.emplace(e.at("name").as_string());
  }
  EXPECT_FALSE(listed.contains(names.front()));
  EXPECT_TRUE(listed.contains(names.back()));
  EXPECT_EQ(listed.size(), before.addresses.size() + consensus::kMaxValidatorClaims);

  // A validator with standing on the chain still registers through its announcement and is
  // selected, meshed and protected.
  auto maker = Peer("maker");
  maker->Connect(*node);
  maker->Send(*node, network::msg::kHandshake, maker->Handshake(PeerWallet(6), 5, ""), 5);
  maker->Send(*node, network::msg::kValidatorAnnounce,
              SignedAnnounce(*maker, TestBlockMaker::MinerWallet(), "maker"), 5, "", "validator");
  maker->PingAndWait(*node);
  ASSERT_TRUE(engine_.HasValidator("maker"));
  const ValidatorView after = view();
  EXPECT_EQ(after.active_count, before.active_count + 1);
  EXPECT_NE(std::find(after.sorted_names.begin(), after.sorted_names.end(), "maker"),
            after.sorted_names.end());
  EXPECT_NE(std::find(after.round_addresses.begin(), after.round_addresses.end(),
                      TestBlockMaker::MinerWallet().address()),
            after.round_addresses.end());
  EXPECT_EQ(after.mesh_total, before.mesh_total + 1);
  EXPECT_TRUE(node->host()->host().IsProtected(maker->id()));
  EXPECT_FALSE(after.attacker_protected);
}

TEST_F(PresenceTest, SybilHandshakesChangeNothingAValidatorNeedsStandingFor) {
  auto node = MakeNode("target", 5);
  StandingFrom(*node);  // the maker produced the chain's blocks
  engine_.SetChainMiners({"maker", "pool-b", "pool-c"});
  auto honest = Greeted(*node, "honest", 5);

  constexpr int kSiblings = 1900;
  constexpr int kFreshIdentities = 50;
  std::vector<std::string> names;
  for (int i = 0; i < kSiblings; ++i) names.push_back("sibling-" + std::to_string(i));
  // Names the chain's leader pool lists but no record holds yet are the prize.
  names[kSiblings - 2] = "pool-b";
  names[kSiblings - 1] = "pool-c";
  std::vector<std::string> fresh_names;
  for (int i = 0; i < kFreshIdentities; ++i) fresh_names.push_back("fresh-" + std::to_string(i));
  fresh_names[0] = "pool-b";
  fresh_names[1] = "pool-c";
  names.insert(names.end(), fresh_names.begin() + 2, fresh_names.end());
  names.push_back("sybil-host");

  auto attacker = Peer("sybil-host");
  attacker->Connect(*node);
  std::vector<std::unique_ptr<RawPeer>> fresh;
  const auto attackers = [&] {
    std::vector<const RawPeer*> out{attacker.get()};
    for (const auto& f : fresh) out.push_back(f.get());
    return out;
  };
  const auto view = [&] { return ViewOf(engine_, *node, names, attackers()); };
  const ValidatorView before = view();
  ASSERT_FALSE(before.snapshot_active.empty());  // the greeted validator

  // One proven handshake listing every sibling as a mining validator of its host.
  std::mt19937_64 rng(98);
  const auto hex = [&](size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += kDigits[rng() % 16];
    return out;
  };
  network::HandshakePayload hs = attacker->Handshake(PeerWallet(2), 5, "", "validator-premium");
  for (int i = 0; i < kSiblings; ++i) {
    hs.sibling_nodes.push_back(
        {names[i], "", "validator-premium", "zide" + hex(40), true, std::string(hs.version), 5});
  }
  attacker->Send(*node, network::msg::kHandshake, hs, 5, "", "validator-premium");
  attacker->PingAndWait(*node);
  ASSERT_TRUE(node->host()->tables().GetKnownPeerByNodeName("sibling-0").has_value());
  EXPECT_EQ(view(), before);

  // Fresh identities, each proving its own new key and claiming a validator role.
  for (const std::string& name : fresh_names) {
    util::Result<core::Wallet> wallet = core::NewWallet();
    ASSERT_TRUE(wallet.ok());
    auto peer = Peer(name);
    peer->Connect(*node);
    peer->Send(*node, network::msg::kHandshake,
               peer->Handshake(*wallet, 5, "", "validator-premium"), 5, "", "validator-premium");
    peer->PingAndWait(*node);
    ASSERT_TRUE(node->IsProvenPeer(peer->id()));
    fresh.push_back(std::move(peer));
  }
  EXPECT_EQ(view(), before);
  // Remembered as claims only, all shown inactive.
  EXPECT_EQ(engine_.ClaimCount(), static_cast<size_t>(kFreshIdentities) + 1);  // and the host
  for (const std::string& name : fresh_names) EXPECT_FALSE(engine_.HasValidator(name));

  // A validator with standing on the chain still registers through its handshake and is
  // selected and meshed.
  auto maker = Peer("maker");
  maker->Connect(*node);
  maker->Send(*node, network::msg::kHandshake,
              maker->Handshake(TestBlockMaker::MinerWallet(), 5, "", "validator"), 5, "",
              "validator");
  maker->PingAndWait(*node);
  ASSERT_EQ(engine_.GetValidatorAddress("maker"), TestBlockMaker::MinerWallet().address());
  const ValidatorView after = view();
  EXPECT_EQ(after.active_count, before.active_count + 1);
  EXPECT_NE(std::find(after.sorted_names.begin(), after.sorted_names.end(), "maker"),
            after.sorted_names.end());
  EXPECT_NE(std::find(after.round_addresses.begin(), after.round_addresses.end(),
                      TestBlockMaker::MinerWallet().address()),
            after.round_addresses.end());
  EXPECT_EQ(after.mesh_total, before.mesh_total + 1);
  EXPECT_FALSE(after.attacker_protected);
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
  // Signed by the node's wallet for its own identity: peers take it.
  EXPECT_EQ(ann->public_key, PeerWallet(3).public_key());
  EXPECT_TRUE(Node::IsValidatorAnnounceSigned(node->host()->host().id().ToString(), *ann));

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
