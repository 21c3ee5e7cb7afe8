// Notifications, update messages, bond requests and governance items between a node and bare
// peers: what the node takes, what it passes on (once, never back to the sender), and what it
// drops unrelayed because it is forged, unsigned or too large.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "consensus/governance.h"
#include "core/bond/bond.h"
#include "core/update/test_proposals.h"
#include "node/instance/peer_flow_test_support.h"
#include "ruriro/tasks.h"

namespace zovuduv::node {
namespace {

using testing::Eventually;
using testing::RawPeer;

class RelaysTest : public testing::PeerFlowTest {
 protected:
  // A peer that greeted the node; the pong shows the handshake was handled.
  std::unique_ptr<RawPeer> Greeted(Node& node, const std::string& name, size_t wallet) {
    auto peer = Peer(name);
    peer->Connect(node);
    peer->Send(node, network::msg::kHandshake, peer->Handshake(PeerWallet(wallet), 1, ""), 1);
    peer->PingAndWait(node);
    return peer;
  }
  // A node with a sender and an observer peer.
  void SetUpNode(NodeCallbacks callbacks = {}) {
    node_ = MakeNode("knoten", 1, std::move(callbacks));
    ASSERT_NE(node_, nullptr);
    sender_ = Greeted(*node_, "sender", 1);
    observer_ = Greeted(*node_, "observer", 2);
    // Each handshake syncs the governance book on a task of its own; one still running would
    // send a book a test fills later.
    ASSERT_TRUE(Eventually([] {
      for (const ruriro::TaskInfo& t : ruriro::RunningTasks()) {
        if (t.name == "syncGovernance-knoten") return false;
      }
      return true;
    }));
  }
  // Everything the node did with what `sender_` sent before is done, and what the node sent
  // the observer before is there.
  void Settle() {
    sender_->PingAndWait(*node_);
    observer_->PingAndWait(*node_);
  }

  std::vector<core::BondRequest> Requests() const {
    const core::Blockchain& chain = *node_->chain();
    util::ReaderLock l(&chain.mu());
    return chain.LedgerLocked().bond_mgr.GetAllRequests();
  }

  static network::GovVotePayload SignedVote(const core::Wallet& w, const std::string& voter,
                                            const std::string& id, bool choice,
                                            uint64_t weight = 0) {
    network::GovVotePayload v;
    v.proposal_id = id;
    v.validator = voter;
    v.address = w.address();
    v.choice = choice;
    v.weight = weight;
    v.timestamp = 1'700'000'000;
    v.public_key = w.public_key();
    v.signature =
        w.Sign(consensus::GovernanceVoteSignText(id, voter, v.address, choice, v.timestamp))
            .value();
    return v;
  }

  static network::GovProposalPayload Proposal(const std::string& id, std::string type = "text") {
    network::GovProposalPayload p;
    p.id = id;
    p.type = std::move(type);
    p.title = "Titel " + id;
    p.description = "Beschreibung";
    p.proposer = "alice";
    p.proposer_addr = PeerWallet(4).address();
    p.created_at = 1'700'000'000;
    p.ends_at = 1'700'100'000;
    return p;
  }

  std::unique_ptr<Node> node_;
  std::unique_ptr<RawPeer> sender_;
  std::unique_ptr<RawPeer> observer_;
};

// ---- Notifications and update messages

TEST_F(RelaysTest, NotificationsReachTheManagerButNeverTravelOn) {
  std::mutex mu;
  std::vector<std::string> taken;
  NodeCallbacks cb;
  cb.on_notification = [&](const network::NotificationPayload& n) {
    std::lock_guard l(mu);
    taken.push_back(n.id);
  };
  SetUpNode(std::move(cb));
  const std::string own = node_->address();
  struct Case {
    std::string id;
    std::string level;
    std::string category;
    std::string demotion_address;
    uint64_t demotion_until;
    bool passed;
    size_t message_bytes = 5;
  };
  const std::vector<Case> cases = {
      {"fork", "critical", "security", "", 0, false},
      {"warn", "warning", "security", "", 0, true},
      {"plain", "info", "system", "", 0, true},
      // Unsigned: stored and shown, but it sets no cooldown.
      {"demote-own", "warning", "demotion", own, 1'000'000'000, true},
      {"demote-other", "warning", "demotion", PeerWallet(5).address(), 50, true},
      {"huge", "info", "system", "", 0, false, kMaxNotificationMessageBytes + 1},
  };
  for (const Case& c : cases) {
    network::NotificationPayload n;
    n.id = c.id;
    n.level = c.level;
    n.category = c.category;
    n.title = "T-" + c.id;
    n.message = std::string(c.message_bytes, 'g');
    n.demotion_address = c.demotion_address;
    n.demotion_until = c.demotion_until;
    sender_->Send(*node_, network::msg::kNotification, n);
  }
  Settle();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(taken, (std::vector<std::string>{"warn", "plain", "demote-own", "demote-other"}));
  }
  EXPECT_EQ(CountLogs("Remote Fork-Notification ignoriert: T-fork"), 1);
  EXPECT_EQ(CountLogs("Demotion-Notification nicht uebernommen (unsigniert): T-demote-own"), 1);
  EXPECT_EQ(node_->promotion_fields().demotion_cooldown_until, 0u);
  EXPECT_TRUE(node_->promotion_fields().demotion_reason.empty());
  EXPECT_FALSE(engine_.IsAddressInCooldown(own, 1));
  EXPECT_EQ(observer_->Count(network::msg::kNotification), 0u);
}

TEST_F(RelaysTest, UpdateProposalsPassOnlyWithTheFounderSignature) {
  std::mutex mu;
  std::vector<std::string> passed;
  std::vector<std::string> triggers;
  NodeCallbacks cb;
  cb.on_update_proposal = [&](const core::UpdateProposal& p) {
    std::lock_guard l(mu);
    passed.push_back(p.version);
  };
  cb.on_update_trigger = [&](const network::UpdateTriggerPayload& t) {
    std::lock_guard l(mu);
    triggers.push_back(t.proposal_version);
  };
  cb.verify_update_proposal = [](const core::UpdateProposal& p) {
    return p.Verify(core::testing::TestFounderKey());
  };
  SetUpNode(std::move(cb));

  core::UpdateProposal good = core::testing::SignedProposal("1.5.0");
  core::UpdateProposal forged = core::testing::SignedProposal("1.6.0");
  forged.version = "1.7.0";  // the signature no longer covers it
  core::UpdateProposal short_sig = core::testing::SignedProposal("1.8.0");
  short_sig.founder_signature = "abcd";
  for (const core::UpdateProposal* p : {&good, &forged, &short_sig}) {
    sender_->Send(*node_, network::msg::kUpdateProposal,
                  network::UpdateProposalPayload{p->ToJson()});
  }
  sender_->Send(*node_, network::msg::kUpdateProposal, network::UpdateProposalPayload{});
  sender_->Send(*node_, network::msg::kUpdateTrigger,
                network::UpdateTriggerPayload{"9.9.9", "fremd", 1});
  Settle();
  std::lock_guard l(mu);
  EXPECT_EQ(passed, std::vector<std::string>{"1.5.0"});
  EXPECT_EQ(CountLogs("Update-Proposal Signatur ungueltig: Founder-Signatur ungültig"), 1);
  EXPECT_EQ(CountLogs("Update-Proposal Signatur ungueltig: Signatur hat falsche Laenge"), 1);
  EXPECT_EQ(CountLogs("Update-Proposal empfangen: v1.5.0 (Hard-Fork: false)"), 1);
  // The node passes every trigger on; the manager decides about the version.
  EXPECT_EQ(triggers, std::vector<std::string>{"9.9.9"});
  EXPECT_EQ(observer_->Count(network::msg::kUpdateProposal), 0u);
}

// Without the manager's founder check the built-in key decides, and the test key is not it.
TEST_F(RelaysTest, BuiltInKeyRefusesAProposalOfAnotherFounder) {
  int passed = 0;
  NodeCallbacks cb;
  cb.on_update_proposal = [&](const core::UpdateProposal&) { ++passed; };
  SetUpNode(std::move(cb));
  sender_->Send(*node_, network::msg::kUpdateProposal,
                network::UpdateProposalPayload{core::testing::SignedProposal("1.5.0").ToJson()});
  Settle();
  EXPECT_EQ(passed, 0);
  EXPECT_EQ(CountLogs("Update-Proposal Signatur ungueltig: Founder-Signatur ungültig"), 1);
}

// ---- Bond requests

TEST_F(RelaysTest, BondRequestsAreRecordedAndRelayedOnceWithinBounds) {
  SetUpNode();
  auto request = [](std::string address, uint64_t amount, int64_t ts, std::string message = "") {
    network::BondRequestPayload r;
    r.candidate_address = std::move(address);
    r.candidate_name = "kandidat";
    r.amount_needed = amount;
    r.timestamp = ts;
    r.message = std::move(message);
    return r;
  };
  const std::string candidate = PeerWallet(5).address();
  struct Case {
    std::string name;
    network::BondRequestPayload payload;
  };
  // None of these is recorded or relayed.
  const std::vector<Case> dropped = {
      {"own address", request(node_->address(), 10, 1)},
      {"no address form", request("zide-kaputt", 10, 2)},
      {"nothing needed", request(candidate, 0, 3)},
      {"too much", request(candidate, kMaxBondRequestAmount + 1, 4)},
      {"long message",
       request(candidate, 10, 5, std::string(kMaxBondRequestMessageBytes + 1, 'm'))},
  };
  for (const Case& c : dropped) sender_->Send(*node_, network::msg::kBondRequest, c.payload);
  Settle();
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(observer_->Count(network::msg::kBondRequest), 0u);

  // Two timestamps of one candidate: both relayed, the later one kept; a repeat is dropped.
  sender_->Send(*node_, network::msg::kBondRequest, request(candidate, 10, 100));
  sender_->Send(*node_, network::msg::kBondRequest, request(candidate, 20, 200));
  sender_->Send(*node_, network::msg::kBondRequest, request(candidate, 10, 100));
  Settle();
  ASSERT_TRUE(observer_->WaitFor(network::msg::kBondRequest, 2));
  Settle();
  EXPECT_EQ(observer_->Count(network::msg::kBondRequest), 2u);
  EXPECT_EQ(sender_->Count(network::msg::kBondRequest), 0u);
  const std::vector<core::BondRequest> kept = Requests();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].amount_needed, 20u);
  EXPECT_EQ(kept[0].timestamp, 200);
}

TEST_F(RelaysTest, AnOwnBondRequestThatComesBackTravelsNoFurther) {
  SetUpNode();
  core::BondRequest own;
  own.candidate_address = PeerWallet(5).address();  // asked for by a sibling's candidate
  own.candidate_name = "kandidat";
  own.amount_needed = 10;
  own.timestamp = 300;
  node_->BroadcastBondRequest(own);
  ASSERT_TRUE(observer_->WaitFor(network::msg::kBondRequest, 1));
  // A peer hands the same request back: this node sent it, so it passes it on no more.
  network::BondRequestPayload back;
  back.candidate_address = own.candidate_address;
  back.candidate_name = own.candidate_name;
  back.amount_needed = own.amount_needed;
  back.timestamp = own.timestamp;
  sender_->Send(*node_, network::msg::kBondRequest, back);
  Settle();
  EXPECT_EQ(observer_->Count(network::msg::kBondRequest), 1u);
}

TEST_F(RelaysTest, BondBroadcastWithoutProtocolSendsNothing) {
  EXPECT_TRUE(PeerWallet(3).SaveToFile(tmp_.File("still")).ok());
  config::Config cfg;
  cfg.node_name = "still";
  cfg.data_dir = tmp_.path();
  auto made = Node::NewNode(&cfg, Options());
  ASSERT_TRUE(made.ok());
  core::BondRequest r;
  r.candidate_name = "kandidat";
  (*made)->BroadcastBondRequest(r);
  EXPECT_EQ(CountLogs("BroadcastBondRequest: Protocol ist nil"), 1);
}

// The bond manager keeps a bounded list whatever peers send.
TEST(BondRequestBoundTest, TheOldestRequestsGiveWay) {
  core::BondManager m;
  for (int i = 0; i < 10'000; ++i) {
    core::BondRequest r;
    r.candidate_address = util::Format("zide%040d", i);
    r.amount_needed = 1;
    r.timestamp = i;
    m.AddRequest(r);
  }
  const std::vector<core::BondRequest> all = m.GetAllRequests();
  ASSERT_EQ(all.size(), core::kMaxPendingBondRequests);
  EXPECT_EQ(all.front().timestamp, 9'000);
  EXPECT_EQ(all.back().timestamp, 9'999);
}

// ---- Governance

TEST_F(RelaysTest, GovernanceProposalsImportOnceAndRelayOnceWithinBounds) {
  int notices = 0;
  NodeCallbacks cb;
  cb.on_gov_proposal_received = [&](const std::string&, const std::string&, const std::string&) {
    ++notices;
  };
  SetUpNode(std::move(cb));
  consensus::Governance& book = engine_.governance();

  network::GovProposalPayload param = Proposal("GOV-0001-aaaaaaaa", "Parameter");
  sender_->Send(*node_, network::msg::kGovProposal, param);
  // First through the sync, then as a message: imported once, relayed once.
  network::GovProposalPayload synced = Proposal("GOV-0002-bbbbbbbb", "parameter");
  sender_->Send(*node_, network::msg::kGovSync, network::GovSyncPayload{{synced}, {}});
  sender_->Send(*node_, network::msg::kGovProposal, synced);
  sender_->Send(*node_, network::msg::kGovProposal, synced);
  Settle();
  ASSERT_TRUE(observer_->WaitFor(network::msg::kGovProposal, 2));
  Settle();
  ASSERT_TRUE(book.GetProposal(param.id).has_value());
  EXPECT_EQ(book.GetProposal(param.id)->type, "text");
  EXPECT_EQ(book.GetProposal(synced.id)->type, "parameter");
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(observer_->Count(network::msg::kGovProposal), 2u);
  EXPECT_EQ(sender_->Count(network::msg::kGovProposal), 0u);

  // Oversized texts: neither stored nor relayed.
  struct Case {
    std::string name;
    network::GovProposalPayload p;
  };
  std::vector<Case> cases = {
      {"title", Proposal("GOV-0003-cccccccc")},
      {"description", Proposal("GOV-0004-dddddddd")},
      {"parameter", Proposal("GOV-0005-eeeeeeee", "parameter")},
  };
  cases[0].p.title = std::string(kMaxGovTitleBytes + 1, 't');
  cases[1].p.description = std::string(5 << 20, 'd');
  cases[2].p.param_value = std::string(kMaxGovParamBytes + 1, 'v');
  for (const Case& c : cases) sender_->Send(*node_, network::msg::kGovProposal, c.p);
  Settle();
  for (const Case& c : cases) EXPECT_FALSE(book.GetProposal(c.p.id).has_value()) << c.name;
  EXPECT_EQ(observer_->Count(network::msg::kGovProposal), 2u);
}

TEST_F(RelaysTest, OnlySignedVotesOfTheRegisteredAddressCountOrTravel) {
  std::vector<std::string> votes;
  NodeCallbacks cb;
  cb.on_gov_vote_received = [&](const std::string& id, const std::string& voter, bool choice) {
    votes.push_back(id + ":" + voter + ":" + (choice ? "ja" : "nein"));
  };
  SetUpNode(std::move(cb));
  const core::Wallet& voter = PeerWallet(4);
  const core::Wallet& forger = PeerWallet(5);
  engine_.RegisterValidator("wahl", voter.address(), false, true, consensus::AddressProof::kProven);
  const std::string id = "GOV-0001-aaaaaaaa";
  ASSERT_TRUE(engine_.governance().ImportProposal(ProposalFromPayload(Proposal(id))));

  // A forged vote first: the voter's address under another key, and one whose choice was
  // changed after signing. Neither may take the relay key of the genuine vote.
  network::GovVotePayload other_key = SignedVote(forger, "wahl", id, false);
  other_key.address = voter.address();
  network::GovVotePayload flipped = SignedVote(voter, "wahl", id, true);
  flipped.choice = false;
  network::GovVotePayload unsigned_vote = SignedVote(voter, "wahl", id, false);
  unsigned_vote.signature.clear();
  for (const auto& v : {other_key, flipped, unsigned_vote}) {
    sender_->Send(*node_, network::msg::kGovVote, v);
  }
  // The genuine vote, with a weight no peer may set.
  sender_->Send(*node_, network::msg::kGovVote, SignedVote(voter, "wahl", id, true, 1'000'000'000));
  // A signed vote for a proposal the node does not know: not counted, relayed once.
  const network::GovVotePayload unknown = SignedVote(voter, "wahl", "GOV-0099-ffffffff", true);
  sender_->Send(*node_, network::msg::kGovVote, unknown);
  sender_->Send(*node_, network::msg::kGovVote, unknown);
  Settle();
  ASSERT_TRUE(observer_->WaitFor(network::msg::kGovVote, 2));
  Settle();

  EXPECT_EQ(votes, std::vector<std::string>{id + ":wahl:ja"});
  const std::optional<consensus::Proposal> p = engine_.governance().GetProposal(id);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->yes_weight, 1u);
  EXPECT_EQ(p->no_weight, 0u);
  EXPECT_EQ(p->votes.at("wahl").signature, SignedVote(voter, "wahl", id, true).signature);
  const std::vector<network::Message> relayed = observer_->Received(network::msg::kGovVote);
  ASSERT_EQ(relayed.size(), 2u);
  for (const network::Message& m : relayed) {
    const network::GovVotePayload v = m.PayloadAs<network::GovVotePayload>().value();
    EXPECT_TRUE(v.choice);
    EXPECT_TRUE(engine_.VerifySignedVote(SignedVoteOf(v)));
  }
  EXPECT_EQ(sender_->Count(network::msg::kGovVote), 0u);
}

TEST_F(RelaysTest, TheBookGoesToAPeerInOneSync) {
  SetUpNode();
  // An empty book sends nothing.
  node_->SyncGovernanceToPeer(observer_->id());
  observer_->PingAndWait(*node_);
  EXPECT_EQ(observer_->Count(network::msg::kGovSync), 0u);

  ASSERT_TRUE(engine_.governance().ImportProposal(ProposalFromPayload(Proposal("GOV-0001-a"))));
  node_->SyncGovernanceToPeer(observer_->id());
  observer_->PingAndWait(*node_);
  std::vector<network::Message> got = observer_->Received(network::msg::kGovSync);
  ASSERT_EQ(got.size(), 1u);
  // The votes go as null, the way an empty list is written.
  boost::json::value body =
      got[0].parsed_payload ? *got[0].parsed_payload : util::json::Parse(got[0].payload).value();
  ASSERT_TRUE(body.is_object());
  ASSERT_TRUE(body.as_object().contains("votes"));
  EXPECT_TRUE(body.as_object().at("votes").is_null());

  // With a signed vote in the book, the next node can check it again.
  const core::Wallet& voter = PeerWallet(4);
  engine_.RegisterValidator("wahl", voter.address(), false, true, consensus::AddressProof::kProven);
  ASSERT_TRUE(
      engine_.ImportSignedVote(SignedVoteOf(SignedVote(voter, "wahl", "GOV-0001-a", true))));
  const size_t before = got.size();
  node_->SyncGovernanceToPeer(observer_->id());
  observer_->PingAndWait(*node_);
  got = observer_->Received(network::msg::kGovSync);
  ASSERT_EQ(got.size(), before + 1);
  const network::GovSyncPayload sync = got.back().PayloadAs<network::GovSyncPayload>().value();
  ASSERT_EQ(sync.votes.size(), 1u);
  EXPECT_TRUE(engine_.VerifySignedVote(SignedVoteOf(sync.votes[0])));
}

}  // namespace
}  // namespace zovuduv::node
