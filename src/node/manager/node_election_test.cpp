#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node/instance/consensus_context.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/manager/manager_test_support.h"

namespace zovuduv::node::testing {
namespace {

constexpr uint64_t kHeight = 12;
const std::vector<std::string> kValidators = {"A", "B", "C"};

// What a bare peer received of the round messages, beside its own recorder.
class RoundRecorder {
 public:
  void Attach(RawPeer& peer) {
    for (std::string_view type : {network::msg::kLeaderElection, network::msg::kPreCommit}) {
      peer.proto().RegisterHandler(type, [this](const network::Message& m, const p2p::PeerId&) {
        std::lock_guard l(mu_);
        got_.push_back(m);
      });
    }
  }
  std::vector<network::Message> Of(std::string_view type) const {
    std::lock_guard l(mu_);
    std::vector<network::Message> out;
    for (const network::Message& m : got_) {
      if (m.type == type) out.push_back(m);
    }
    return out;
  }
  size_t Count(std::string_view type) const { return Of(type).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<network::Message> got_;
};

class ElectionTest : public PeerFlowTest {
 protected:
  // The validators A, B, C carry the addresses of test wallets 3, 4, 5, and the local round of
  // a chain of kHeight blocks is installed; its leader is the node the tests make.
  void SetUp() override {
    for (size_t i = 0; i < kValidators.size(); ++i) {
      engine_.RegisterValidator(kValidators[i], PeerWallet(3 + i).address(), false, true,
                                consensus::AddressProof::kProven);
    }
    engine_.SetChainMiners(kValidators);
    while (maker_.Height() < kHeight) maker_.Next();
    const core::Block& tip = maker_.Tip();
    round_ = engine_.StartNewRound(tip.hash, tip.index, tip.timestamp);
    ASSERT_NE(round_, nullptr);
    ASSERT_FALSE(round_->attestation_committee.empty());
    leader_wallet_ =
        3 + static_cast<size_t>(std::find(kValidators.begin(), kValidators.end(), round_->leader) -
                                kValidators.begin());
  }

  // The round's leader as a started node; the build hook counts builds and, while `hold_` is
  // set, keeps the build running.
  std::unique_ptr<Node> MakeLeader(std::string role = "validator", bool blocked = false) {
    auto node = MakeNodeWithHooks(round_->leader, role, blocked);
    return node;
  }
  std::unique_ptr<Node> MakeNodeWithHooks(const std::string& name, std::string role, bool blocked) {
    EXPECT_TRUE(core::testing::TestWallet(leader_wallet_).SaveToFile(tmp_.File(name)).ok());
    config::Config cfg;
    cfg.node_name = name;
    cfg.role = std::move(role);
    cfg.p2p_port = 4002;
    cfg.data_dir = tmp_.path();
    auto made = Node::NewNode(&cfg, Options());
    EXPECT_TRUE(made.ok());
    std::unique_ptr<Node> node = std::move(made).value();
    Node::RoundProtocolHooks hooks;
    hooks.participation_blocked = [this, blocked] { return blocked || blocked_.load(); };
    hooks.record_operational_metric = [this](const std::string& kind) {
      std::lock_guard l(mu_);
      metrics_.push_back(kind);
    };
    hooks.on_round_build_started = [this](const consensus::RoundInfo& r) {
      std::unique_lock l(mu_);
      built_.push_back(r);
      // Bounded, so a failing test cannot hang in the node's Stop.
      cv_.wait_for(l, std::chrono::seconds(20), [&] { return !hold_; });
    };
    node->SetRoundProtocolHooks(std::move(hooks));
    EXPECT_TRUE(node->Start().ok());
    Grow(*node, kHeight);
    return node;
  }
  void TearDown() override { Release(); }
  void Release() {
    {
      std::lock_guard l(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  std::unique_ptr<RawPeer> Greeted(Node& node, const std::string& name) {
    auto peer = Peer(name);
    recorder_.Attach(*peer);
    peer->Connect(node);
    GrantStanding(name, PeerWallet(1).address());  // a validator the chain knows
    peer->Send(node, network::msg::kHandshake,
               peer->Handshake(PeerWallet(1), kHeight, maker_.Tip().hash, "validator"), kHeight);
    peer->PingAndWait(node);
    return peer;
  }

  // The election of the local round as its organiser at `chain_height` sends it.
  network::LeaderPayload Election(uint64_t chain_height = kHeight) const {
    network::LeaderPayload e;
    e.leader = round_->leader;
    e.leader_address = round_->leader_address;
    e.validators = round_->validators;
    e.validator_addresses = round_->validator_addresses;
    e.committee = round_->attestation_committee;
    e.committee_addresses = round_->attestation_addresses;
    e.round = round_->round;
    e.slot = round_->slot;
    e.attempt = round_->attempt;
    e.chain_height = chain_height;
    e.last_block_hash = maker_.Tip().hash;
    e.seed = round_->seed;
    Seal(e);
    return e;
  }
  static void Seal(network::LeaderPayload& e) {
    const ConsensusContextIDs ids = ConsensusRoundIDFromContext(
        e.round, e.last_block_hash, e.slot, e.attempt, e.leader, e.validators, e.committee);
    e.round_id = ids.round_id;
    e.validator_set_hash = ids.validator_set_hash;
    e.committee_hash = ids.committee_hash;
  }
  size_t Builds() const {
    std::lock_guard l(mu_);
    return built_.size();
  }
  std::vector<std::string> Metrics() const {
    std::lock_guard l(mu_);
    return metrics_;
  }
  // True when no pre-commit with this key went out in the last 2 s (marks it: probe once).
  static bool NoPreCommitSent(Node& node, const network::LeaderPayload& e) {
    network::PreCommitPayload p;
    p.leader = e.leader;
    p.round = e.round;
    p.slot = e.slot;
    p.attempt = e.attempt;
    p.chain_height = e.chain_height;
    return node.MarkPreCommitOnce(Node::RecentTable::kPreCommitSent, std::chrono::seconds(2), p);
  }
  int RoundSyncedEvents(Node& node) {
    int n = 0;
    while (std::optional<NodeEvent> ev = node.events().TryPop()) n += ev->type == "round_synced";
    return n;
  }

  std::shared_ptr<const consensus::RoundInfo> round_;
  size_t leader_wallet_ = 3;
  std::atomic<bool> blocked_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<consensus::RoundInfo> built_;
  std::vector<std::string> metrics_;
  RoundRecorder recorder_;
};

// ---- Time-window tables

TEST_F(ElectionTest, RecentWindowLetsAKeyThroughOncePerWindow) {
  auto node = MakeNode("windows", 1);
  using T = Node::RecentTable;
  const auto w = std::chrono::seconds(45);
  struct Step {
    int advance_s;  // before the try
    bool passes;
  };
  // A refused try at 30 s does not move the window: 45 s after the first pass it opens.
  const Step steps[] = {{0, true}, {0, false}, {30, false}, {14, false}, {1, true}, {44, false}};
  for (const Step& s : steps) {
    clock_.Advance(std::chrono::seconds(s.advance_s));
    EXPECT_EQ(node->MarkRecentOnce(T::kLeaderSeen, "k", w), s.passes) << s.advance_s;
  }
  // Entries older than the window leave at the next insertion.
  clock_.Advance(std::chrono::seconds(2));
  node->MarkRecentOnce(T::kLeaderSeen, "fresh", w);
  EXPECT_EQ(node->RecentTableSize(T::kLeaderSeen), 1u);
  // Tables are separate: the same key passes once in each.
  EXPECT_TRUE(node->MarkRecentOnce(T::kLeaderRelays, "k", w));
  EXPECT_TRUE(node->MarkRecentOnce(T::kValidatorLog, "k", w));
  EXPECT_FALSE(node->MarkRecentOnce(T::kValidatorLog, "k", w));
}

TEST_F(ElectionTest, RecentWindowLetsExactlyOneOfConcurrentCopiesThrough) {
  auto node = MakeNode("race", 1);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      passed +=
          node->MarkRecentOnce(Node::RecentTable::kPreCommitSeen, "same", std::chrono::seconds(45));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
}

TEST_F(ElectionTest, RecentWindowStaysBoundedUnderAFloodOfKeys) {
  auto node = MakeNode("flood", 1);
  const auto w = std::chrono::seconds(45);
  for (int i = 0; i < 10'000; ++i) {
    node->MarkRecentOnce(Node::RecentTable::kLeaderSeen, "forged-" + std::to_string(i), w);
  }
  EXPECT_LE(node->RecentTableSize(Node::RecentTable::kLeaderSeen), 4096u);
  // Still working, and a fresh key after the flood is held for its window.
  EXPECT_TRUE(node->MarkRecentOnce(Node::RecentTable::kLeaderSeen, "real", w));
  EXPECT_FALSE(node->MarkRecentOnce(Node::RecentTable::kLeaderSeen, "real", w));
}

TEST_F(ElectionTest, KeysLeaveOutTheHop) {
  network::LeaderPayload e;
  e.leader = "A";
  e.round = 31;
  e.slot = 7;
  e.attempt = 1;
  e.chain_height = 31;
  e.last_block_hash = "00ab";
  const std::string key = Node::LeaderElectionKey(e);
  EXPECT_EQ(key, "A:31:7:1:31:00ab");
  e.hop = 1;
  EXPECT_EQ(Node::LeaderElectionKey(e), key);
  const std::string dedup = Node::LeaderElectionDedupKey(e);
  EXPECT_TRUE(dedup.starts_with(key + ":"));
  e.hop = 0;
  EXPECT_EQ(Node::LeaderElectionDedupKey(e), dedup);
  e.committee_addresses = {"zide-x"};
  EXPECT_NE(Node::LeaderElectionDedupKey(e), dedup);
  network::PreCommitPayload p;
  p.leader = "A";
  p.round = 31;
  p.slot = 7;
  p.attempt = 1;
  p.chain_height = 31;
  p.last_block_hash = "00ab";
  p.hop = 1;
  EXPECT_EQ(Node::PreCommitKey(p), "A:31:7:1:31");
}

// ---- Leader election

TEST_F(ElectionTest, ElectionOfTheLocalRoundNamingUsPreCommitsBuildsAndRelaysOnce) {
  auto node = MakeLeader();
  auto peer = Greeted(*node, "organiser");
  const network::LeaderPayload e = Election();
  peer->Send(*node, network::msg::kLeaderElection, e, kHeight);
  ASSERT_TRUE(Eventually([&] { return Builds() == 1; }));
  {
    std::lock_guard l(mu_);
    const consensus::RoundInfo& r = built_.front();
    EXPECT_EQ(r.round, round_->round);
    EXPECT_EQ(r.leader, round_->leader);
    EXPECT_EQ(r.attestation_committee, round_->attestation_committee);
    EXPECT_EQ(r.seed, round_->seed);
  }
  ASSERT_TRUE(Eventually([&] { return recorder_.Count(network::msg::kPreCommit) == 1; }));
  const network::PreCommitPayload pc =
      *recorder_.Of(network::msg::kPreCommit).front().PayloadAs<network::PreCommitPayload>();
  EXPECT_EQ(pc.leader, round_->leader);
  EXPECT_EQ(pc.round, round_->round);
  EXPECT_EQ(pc.round_id, e.round_id);
  EXPECT_EQ(pc.hop, 0);
  ASSERT_TRUE(Eventually([&] { return recorder_.Count(network::msg::kLeaderElection) == 1; }));
  EXPECT_EQ(
      recorder_.Of(network::msg::kLeaderElection).front().PayloadAs<network::LeaderPayload>()->hop,
      1);
  ASSERT_TRUE(Eventually([&] { return !node->mining_in_progress(); }));

  // The same election from a second peer within 45 s is not handled again.
  auto other = Greeted(*node, "second");
  other->Send(*node, network::msg::kLeaderElection, e, kHeight);
  other->PingAndWait(*node);
  EXPECT_EQ(Builds(), 1u);
  EXPECT_EQ(RoundSyncedEvents(*node), 1);
  EXPECT_EQ(CountLogs("Runden-Sync via P2P"), 1);

  // After the window it is handled again.
  clock_.Advance(std::chrono::seconds(46));
  other->Send(*node, network::msg::kLeaderElection, e, kHeight);
  ASSERT_TRUE(Eventually([&] { return Builds() == 2; }));
}

TEST_F(ElectionTest, ForgedCommitteeNamingUsStartsNoBuildNorShutsOutTheGenuine) {
  auto node = MakeLeader();
  auto peer = Greeted(*node, "attacker");
  struct Case {
    std::string what;
    std::function<void(network::LeaderPayload&)> forge;
  };
  const Case cases[] = {
      {"committee",
       [](network::LeaderPayload& e) {
         e.committee = {"X", "Y"};
       }},
      {"committee address",
       [](network::LeaderPayload& e) {
         e.committee_addresses.assign(e.committee.size(), "zide-forged");
       }},
      {"validators", [](network::LeaderPayload& e) { e.validators.push_back("Z"); }},
      {"leader address", [](network::LeaderPayload& e) { e.leader_address = "zide-forged"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    network::LeaderPayload e = Election();
    c.forge(e);
    Seal(e);  // the context fields agree with the forged names
    peer->Send(*node, network::msg::kLeaderElection, e, kHeight);
    peer->PingAndWait(*node);
    EXPECT_EQ(Builds(), 0u);
    EXPECT_FALSE(node->mining_in_progress());
    EXPECT_TRUE(NoPreCommitSent(*node, e));
    clock_.Advance(std::chrono::seconds(3));  // past the probe's send window
  }
  EXPECT_EQ(CountLogs("passt nicht zur lokalen Runde"), 4);
  // Relayed and logged all the same.
  EXPECT_TRUE(Eventually([&] { return recorder_.Count(network::msg::kLeaderElection) == 4; }));

  // The forgeries carried the genuine election's plain key; it is still taken.
  peer->Send(*node, network::msg::kLeaderElection, Election(), kHeight);
  EXPECT_TRUE(Eventually([&] { return Builds() == 1; }));
  EXPECT_TRUE(Eventually([&] { return recorder_.Count(network::msg::kPreCommit) == 1; }));
}

// Elections carry no key: a sender that no registry knows as a validator, or a name spoken
// over another peer's connection, is neither heard nor passed on, and its copy does not keep
// the genuine election out.
TEST_F(ElectionTest, ElectionFromAnUnregisteredSenderIsNeitherTakenNorRelayed) {
  auto node = MakeLeader();
  // A ghost that never said who it is; one that greets as a plain peer; and one that speaks in
  // the name of a registered organiser over its own connection.
  auto ghost = Peer("ghost");
  recorder_.Attach(*ghost);
  ghost->Connect(*node);
  auto plain = Peer("plain");
  recorder_.Attach(*plain);
  plain->Connect(*node);
  plain->Send(*node, network::msg::kHandshake,
              plain->Handshake(PeerWallet(2), kHeight, maker_.Tip().hash, "peer"), kHeight);
  plain->PingAndWait(*node);
  auto organiser = Greeted(*node, "organiser");
  auto impostor = Peer("organiser");
  recorder_.Attach(*impostor);
  impostor->Connect(*node);

  network::LeaderPayload legacy = Election();
  legacy.round_id.clear();
  legacy.validator_set_hash.clear();
  legacy.committee_hash.clear();
  for (RawPeer* p : {ghost.get(), plain.get(), impostor.get()}) {
    for (const network::LeaderPayload& e : {legacy, Election()}) {
      p->Send(*node, network::msg::kLeaderElection, e, kHeight);
    }
    p->PingAndWait(*node);
  }
  EXPECT_EQ(Builds(), 0u);
  EXPECT_EQ(CountLogs("Runden-Sync via P2P"), 0);
  EXPECT_EQ(CountLogs("Legacy-Kontext akzeptiert"), 0);
  EXPECT_EQ(RoundSyncedEvents(*node), 0);
  EXPECT_EQ(recorder_.Count(network::msg::kLeaderElection), 0u);

  // The registered organiser's own election is still taken, built and relayed.
  organiser->Send(*node, network::msg::kLeaderElection, Election(), kHeight);
  EXPECT_TRUE(Eventually([&] { return Builds() == 1; }));
  EXPECT_TRUE(Eventually([&] { return recorder_.Count(network::msg::kLeaderElection) >= 1; }));
}

TEST_F(ElectionTest, RelayedCopyIsTakenButNotPassedOn) {
  auto node = MakeNode("follower", kHeight);
  auto peer = Greeted(*node, "relay");
  network::LeaderPayload e = Election();
  e.hop = 1;
  peer->Send(*node, network::msg::kLeaderElection, e, kHeight);
  peer->PingAndWait(*node);
  EXPECT_EQ(CountLogs("Runden-Sync via P2P: Runde " + std::to_string(e.round) + ", Leader=" +
                      e.leader + ", Chain=" + std::to_string(kHeight) + " (von relay, hop=1)"),
            1);
  // The relay window never saw it: a hop-1 copy is not relayed.
  EXPECT_TRUE(node->ShouldRelayLeaderElection(e));
}

TEST_F(ElectionTest, ContextFieldsAreCheckedAndFilledIn) {
  auto node = MakeLeader("peer");  // no build: only the context handling is looked at
  auto peer = Greeted(*node, "organiser");

  network::LeaderPayload bad = Election();
  bad.round_id = std::string(64, 'f');
  peer->Send(*node, network::msg::kLeaderElection, bad, kHeight);
  peer->PingAndWait(*node);
  EXPECT_EQ(
      CountLogs("Leader-Election abgelehnt: RoundID-Kontext mismatch Leader=" + round_->leader), 1);
  EXPECT_EQ(RoundSyncedEvents(*node), 0);

  network::LeaderPayload legacy = Election();
  legacy.slot += 1;  // another key than the refused one
  Seal(legacy);
  const std::string computed = legacy.round_id;
  legacy.round_id.clear();
  peer->Send(*node, network::msg::kLeaderElection, legacy, kHeight);
  ASSERT_TRUE(Eventually([&] { return recorder_.Count(network::msg::kLeaderElection) == 1; }));
  EXPECT_EQ(recorder_.Of(network::msg::kLeaderElection)
                .front()
                .PayloadAs<network::LeaderPayload>()
                ->round_id,
            computed);
  EXPECT_EQ(CountLogs("Leader-Election Legacy-Kontext akzeptiert"), 1);
}

TEST_F(ElectionTest, OnlyAParticipatingLeaderActs) {
  struct Case {
    std::string what;
    std::string role;
    bool blocked;
    bool other_leader;
  };
  const Case cases[] = {
      {"candidate", "candidate", false, false},
      {"participation blocked", "validator", true, false},
      {"another leader", "validator", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = c.other_leader ? MakeNodeWithHooks("bystander", c.role, c.blocked)
                               : MakeNodeWithHooks(round_->leader, c.role, c.blocked);
    auto peer = Greeted(*node, "organiser-" + c.role);
    const network::LeaderPayload e = Election();
    peer->Send(*node, network::msg::kLeaderElection, e, kHeight);
    peer->PingAndWait(*node);
    EXPECT_EQ(Builds(), 0u);
    EXPECT_TRUE(NoPreCommitSent(*node, e));
    EXPECT_EQ(RoundSyncedEvents(*node), 1);
    node->Stop();
  }
}

TEST_F(ElectionTest, OrganiserBehindGetsOneThrottledPreCommitAndNoBlock) {
  auto node = MakeLeader();
  auto peer = Greeted(*node, "laggard");
  network::LeaderPayload e = Election(kHeight - 3);
  peer->Send(*node, network::msg::kLeaderElection, e, kHeight - 3);
  // The line is logged once the pre-commit has gone out, so the peer may see it first.
  ASSERT_TRUE(Eventually([&] {
    return recorder_.Count(network::msg::kPreCommit) == 1 &&
           CountLogs(
               "Leader-Election: Remote 3 Bloecke hinter uns, PreCommit-Heartbeat "
               "trotzdem gesendet (Runde #" +
               std::to_string(round_->round) + ")") == 1;
  }));

  // Another tip hash: a new election, but the same pre-commit within 2 s.
  e.last_block_hash = "beef";
  Seal(e);
  peer->Send(*node, network::msg::kLeaderElection, e, kHeight - 3);
  peer->PingAndWait(*node);
  EXPECT_EQ(CountLogs("Leader-Election: PreCommit-Heartbeat fuer Runde #" +
                      std::to_string(round_->round) + " gedrosselt"),
            1);
  EXPECT_EQ(Builds(), 0u);
  EXPECT_EQ(RoundSyncedEvents(*node), 0);
  EXPECT_EQ(recorder_.Count(network::msg::kLeaderElection), 0u);

  // Just one or two behind: the other line.
  network::LeaderPayload near = Election(kHeight - 1);
  peer->Send(*node, network::msg::kLeaderElection, near, kHeight - 1);
  ASSERT_TRUE(Eventually([&] {
    return CountLogs("Leader-Election: Height " + std::to_string(kHeight - 1) + " < lokal " +
                     std::to_string(kHeight) + ", wir sind Leader") == 1;
  }));
}

TEST_F(ElectionTest, SecondElectionDuringABuildPreCommitsButStartsNoSecondBuilder) {
  auto node = MakeLeader();
  auto peer = Greeted(*node, "organiser");
  {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  peer->Send(*node, network::msg::kLeaderElection, Election(), kHeight);
  ASSERT_TRUE(Eventually([&] { return Builds() == 1; }));
  EXPECT_TRUE(node->mining_in_progress());

  // An organiser one block further: another election and another pre-commit key.
  const network::LeaderPayload ahead = Election(kHeight + 1);
  peer->Send(*node, network::msg::kLeaderElection, ahead, kHeight + 1);
  ASSERT_TRUE(Eventually([&] { return recorder_.Count(network::msg::kPreCommit) == 2; }));
  peer->PingAndWait(*node);
  EXPECT_EQ(CountLogs("Remote-Leader-Election: Mining bereits aktiv, uebersprungen"), 1);
  Release();
  ASSERT_TRUE(Eventually([&] { return !node->mining_in_progress(); }));
  EXPECT_EQ(Builds(), 1u);
}

TEST_F(ElectionTest, StandbyPreCommitIsSentInPlaceOfABuiltOne) {
  auto node = MakeLeader();
  auto peer = Greeted(*node, "organiser");
  const util::WallTime start = clock_.Now() + std::chrono::seconds(20);
  node->PrepareForLeadership(round_->round, round_->slot, round_->attempt, start,
                             start + std::chrono::seconds(10));
  peer->Send(*node, network::msg::kLeaderElection, Election(), kHeight);
  ASSERT_TRUE(Eventually([&] { return recorder_.Count(network::msg::kPreCommit) == 1; }));
  const network::PreCommitPayload pc =
      *recorder_.Of(network::msg::kPreCommit).front().PayloadAs<network::PreCommitPayload>();
  EXPECT_EQ(pc.attempt_start,
            std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
  EXPECT_TRUE(pc.round_id.empty());  // the standby form, not the election's
  EXPECT_FALSE(node->ConsumeStandbyPreCommit(round_->round, round_->slot, round_->attempt));
}

// ---- Pre-commit

TEST_F(ElectionTest, PreCommitTipCheck) {
  auto node = MakeNode("tips", kHeight);
  const std::string tip = node->chain()->GetLastBlock()->hash;
  struct Case {
    std::string what;
    uint64_t height;
    std::string hash;
    bool accepted;
  };
  const Case cases[] = {
      {"local tip", kHeight, tip, true},
      {"same tip, other height", kHeight + 5, tip, true},
      {"one block ahead", kHeight + 1, "other", true},
      {"other hash at our height", kHeight, "other", false},
      {"two ahead", kHeight + 2, "other", false},
      {"no hash", kHeight + 9, "", true},
  };
  uint64_t round = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    network::PreCommitPayload p;
    p.leader = "A";
    p.round = round++;  // a key of its own
    p.chain_height = c.height;
    p.last_block_hash = c.hash;
    EXPECT_EQ(node->ShouldAcceptPreCommit(p), c.accepted);
    EXPECT_FALSE(node->ShouldAcceptPreCommit(p));  // a second copy never
  }
  EXPECT_EQ(CountLogs("PreCommit abgelehnt: Leader=A Tip mismatch"), 4);
}

TEST_F(ElectionTest, PreCommitGoesToTheManagerOnceAndOnlyHopZeroIsRelayed) {
  std::atomic<int> told{0};
  NodeCallbacks cb;
  cb.on_pre_commit_received = [&](const std::string&, uint64_t, uint64_t, uint64_t, uint64_t,
                                  const std::string&) { ++told; };
  auto node = MakeNode("follower", kHeight, cb);
  auto peer = Greeted(*node, "leader");
  const std::string tip = node->chain()->GetLastBlock()->hash;
  network::PreCommitPayload relayed;
  relayed.leader = "leader";
  relayed.round = kHeight;
  relayed.chain_height = kHeight;
  relayed.last_block_hash = tip;
  relayed.hop = 1;
  peer->Send(*node, network::msg::kPreCommit, relayed, kHeight);
  peer->PingAndWait(*node);
  EXPECT_EQ(told.load(), 1);

  network::PreCommitPayload origin = relayed;
  origin.round = kHeight + 1;
  origin.hop = 0;
  for (int i = 0; i < 3; ++i) peer->Send(*node, network::msg::kPreCommit, origin, kHeight);
  peer->PingAndWait(*node);
  EXPECT_EQ(told.load(), 2);
  ASSERT_TRUE(Eventually([&] { return recorder_.Count(network::msg::kPreCommit) >= 1; }));
  for (const network::Message& m : recorder_.Of(network::msg::kPreCommit)) {
    const auto p = m.PayloadAs<network::PreCommitPayload>();
    EXPECT_EQ(p->round, kHeight + 1);  // the hop-1 copy was not passed on
    EXPECT_EQ(p->hop, 1);
  }
  // Past the acceptance window but inside the relay window: taken, not relayed again.
  clock_.Advance(std::chrono::seconds(50));
  peer->Send(*node, network::msg::kPreCommit, origin, kHeight);
  peer->PingAndWait(*node);
  EXPECT_EQ(told.load(), 3);
  EXPECT_EQ(recorder_.Count(network::msg::kPreCommit), 1u);
}

// ---- Mining preparation

TEST_F(ElectionTest, MiningPrepWarmsUpLeaderOrCommitteeMember) {
  struct Case {
    std::string what;
    std::string type;
    std::string leader;  // "" = the node itself
    std::vector<std::string> committee;
    int64_t attempt;
    bool blocked;
    bool prepared;
    std::vector<std::string> metrics;
    std::string log;
  };
  const std::string me = "prepper";
  const Case cases[] = {
      {"standby attempt 2",
       "mining_standby",
       "",
       {"m1", "m2"},
       2,
       false,
       true,
       {"mining_prep_leader_warmup"},
       "MiningPrep-PEER-WARMUP: round=40 slot=9 attempt=2"},
      {"leader without committee", "mining_prep", "", {}, 0, false, true, {}, ""},
      {"leader also in committee",
       "mining_prep",
       "",
       {me, "m1"},
       0,
       false,
       true,
       {"mining_prep_leader_warmup"},
       "MiningPrep-PEER-WARMUP"},
      {"committee member",
       "mining_prep",
       "L",
       {me},
       0,
       false,
       false,
       {"mining_prep_committee_warmup"},
       "MiningPrep-COMMITTEE-WARMUP: round=40 slot=9 attempt=0 leader=L"},
      {"committee member, blocked", "mining_prep", "L", {me}, 0, true, false, {}, ""},
      {"leader, blocked", "mining_prep", "", {"m1"}, 0, true, false, {}, ""},
      {"neither", "mining_prep", "L", {"m1"}, 0, false, false, {}, ""},
      {"no such attempt", "mining_prep", "", {"m1"}, -1, false, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = MakeNodeWithHooks(me, "validator", c.blocked);
    auto peer = Greeted(*node, "driver");
    {
      std::lock_guard l(mu_);
      metrics_.clear();
    }
    const auto mark = logging::GlobalLogger().GetRecentLogs(1);
    network::MiningPrepPayload p;
    p.leader_name = c.leader.empty() ? me : c.leader;
    p.for_round = 40;
    p.slot = 9;
    p.attempt_slot = c.attempt;
    p.activates_at = clock_.UnixSeconds() + 30;
    p.deadline_at = clock_.UnixSeconds() + 60;
    p.attestation_committee = c.committee;
    p.validator_set_hash = "abcdef12";  // shorter than the cut: whole
    p.committee_hash = std::string(64, 'c');
    peer->Send(*node, c.type, p, 1);
    peer->PingAndWait(*node);
    EXPECT_EQ(node->ConsumeStandbyPreCommit(40, 9, static_cast<uint64_t>(c.attempt)).has_value(),
              c.prepared);
    std::vector<std::string> warmups;
    for (const std::string& k : Metrics()) {
      if (k.find("warmup") != std::string::npos) warmups.push_back(k);
    }
    EXPECT_EQ(warmups, c.metrics);
    int lines = 0;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(200)) {
      if (!mark.empty() && e == mark.front()) break;
      if (e->message.find("MiningPrep-") == std::string::npos) continue;
      if (e->message.find("WARMUP") == std::string::npos) continue;
      ++lines;
      EXPECT_NE(e->message.find(c.log), std::string::npos) << e->message;
      EXPECT_NE(e->message.find("valset=abcdef12 committee_hash=cccccccccccc"), std::string::npos)
          << e->message;
    }
    EXPECT_EQ(lines, c.log.empty() ? 0 : 1);
    node->Stop();
  }
}

// ---- The manager's side of the hooks

using RoundHooksWiringTest = ManagerTest;

TEST_F(RoundHooksWiringTest, ManagerCountsTheWarmUpOfItsNode) {
  NodePtr node = Create("V", "validator");
  ASSERT_NE(node, nullptr);
  RawPeer driver(net_, &clock_, "driver");
  driver.Connect(*node);
  network::MiningPrepPayload p;
  p.leader_name = "V";
  p.for_round = 5;
  p.activates_at = clock_.UnixSeconds() + 30;
  p.attestation_committee = {"W1", "W2"};
  driver.Send(*node, network::msg::kMiningPrep, p, 0);
  EXPECT_TRUE(
      network::testing::Eventually([&] { return OpCount("mining_prep_leader_warmup") >= 1; }));
  EXPECT_TRUE(node->ConsumeStandbyPreCommit(5, 0, 0).has_value());
}

}  // namespace
}  // namespace zovuduv::node::testing
