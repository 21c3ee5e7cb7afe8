/*
 * Sends HTTP requests to the governance routes of a local manager and checks both the answers and
 * the book behind them. Validators gives the nodes chosen block counts first, since these decide
 * who may propose and how much a vote weighs. For the broadcasts, further processes with their own
 * manager and engine are linked to alpha, and the tests wait until proposals and votes show up in
 * those books. The fake clock is shared, so a wait moves time forward for all of them.
 */
#include "api/governance_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/wallet_send_test_support.h"
#include "consensus/engine.h"
#include "consensus/governance.h"
#include "node/instance/peer_flow_test_support.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {
namespace gov_test {

namespace json = boost::json;
using testing::ErrorOf;
using testing::Fetch;
using testing::Obj;
using testing::Reply;

// A missing key and a value of another kind both read as empty, so a wrong answer shows up as a
// plain mismatch and not as an exception.
std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The governance routes over three local nodes (alpha, bravo, charlie) of the send fixture's
// manager; two more processes ("b1", "c1", one node each) share the in-memory network and the
// fake clock, each a peer of alpha.
class GovernanceRoutesTest : public testing::WalletSendTest {
 protected:
  // The member order matters on destruction, which runs backwards: the node handle goes first,
  // then the manager, and last the directory the manager works in.
  struct Process {
    std::unique_ptr<testsupport::TempDir> dir;
    std::unique_ptr<node::Manager> mgr;
    node::NodePtr node;
  };

  // Ends the raw peers before the managers they are connected to, and each manager while its
  // directory still exists.
  ~GovernanceRoutesTest() override {
    peers_.clear();
    for (Process& p : others_) p.mgr.reset();
  }

  void SetUp() override {
    WalletSendTest::SetUp();
    charlie_ = Create("charlie", "peer", 2);
    // After a fatal failure in SetUp the test body does not run, so Validators may use charlie_
    // without a check of its own.
    ASSERT_NE(charlie_, nullptr);
  }

  // Registers the three local nodes as validators of the local engine, with `mined` blocks each.
  void Validators(int alpha_mined, int bravo_mined, int charlie_mined) {
    consensus::Engine& e = mgr().engine();
    const std::pair<node::NodePtr, int> all[] = {
        {alpha_, alpha_mined}, {bravo_, bravo_mined}, {charlie_, charlie_mined}};
    // A node with 0 blocks is registered all the same. It counts as an active validator whose vote
    // the tally expects, but it has too few blocks to propose.
    for (const auto& [n, mined] : all) {
      e.RegisterValidator(n->name(), n->address(), true, true, consensus::AddressProof::kProven);
      for (int i = 0; i < mined; ++i) e.RecordMinedBlock(n->name());
    }
  }

  // Another process with one node over test wallet `wallet`, a peer of alpha when `linked`; its
  // engine knows alpha as a validator that mined `alpha_mined` blocks.
  Process& OtherProcess(const std::string& name, size_t wallet, int alpha_mined,
                        bool linked = true) {
    Process p;
    p.dir = std::make_unique<testsupport::TempDir>("gov");
    node::ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    auto services = std::make_shared<node::testing::RecordingServices>();
    services->clock = &clock_;
    o.services = services->AsServices(services);
    o.services.relay = nullptr;
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    p.mgr = std::make_unique<node::Manager>(std::move(o));
    p.mgr->set_data_dir(p.dir->path());
    // The wallet has to lie in the data directory under the node's name before CreateNode runs, so
    // that the node takes this known test wallet.
    EXPECT_TRUE(core::testing::TestWallet(wallet).SaveToFile(p.dir->File(name)).ok());
    auto n = p.mgr->CreateNode(Cfg(name));
    EXPECT_TRUE(n.ok());
    p.node = n.ok() ? *n : nullptr;
    consensus::Engine& e = p.mgr->engine();
    // alpha is entered under its real address, because its signed votes count only under the key
    // of that address. The block count is this engine's own and may differ from what the local
    // engine has recorded.
    e.RegisterValidator("alpha", Alpha(), false, true, consensus::AddressProof::kProven);
    for (int i = 0; i < alpha_mined; ++i) e.RecordMinedBlock("alpha");
    // `p` is moved from here on; the process is reached through others_.back().
    others_.push_back(std::move(p));
    if (linked) Link(alpha_, others_.back().node);
    return others_.back();
  }

  // An entry for the right peer id is not enough. It must also carry the node's name, so a
  // connection whose other end is not yet known by name does not count.
  static bool HasMet(const node::Node& n, const node::Node& other) {
    const p2p::PeerId id = other.host()->host().id();
    for (const network::PeerInfo& p : n.host()->tables().GetConnectedPeers()) {
      if (p.id == id && p.node_name == other.name()) return true;
    }
    return false;
  }
  // Returns once each side lists the other, so that a test can broadcast right away. A failed
  // ASSERT leaves only this helper and not the test, which then goes on with an unlinked pair and
  // fails again later.
  void Link(const node::NodePtr& a, const node::NodePtr& b) {
    p2p::Host& hb = b->host()->host();
    ASSERT_TRUE(a->host()->host().Connect(p2p::AddrInfo{hb.id(), hb.ListenAddrs()}).ok());
    ASSERT_TRUE(AdvanceUntil([&] { return HasMet(*a, *b) && HasMet(*b, *a); },
                             std::chrono::milliseconds(100)));
  }

  // `fields` is raw JSON text placed behind the node's name, so a test can also send a value of
  // the wrong kind: "alpha" with "title":5 gives {"node_name":"alpha","title":5}. Nothing is
  // escaped, and the comma appears only when there are fields.
  Reply PostCreate(const std::string& node, const std::string& fields) {
    return Post("/api/governance/create",
                R"({"node_name":")" + node + "\"" + (fields.empty() ? "" : ",") + fields + "}");
  }
  Reply Vote(const std::string& node, const std::string& id, bool yes) {
    return Post("/api/governance/vote", R"({"node_name":")" + node + R"(","proposal_id":")" + id +
                                            R"(","choice":)" + (yes ? "true" : "false") + "}");
  }
  // Creates a proposal of `node` titled `title`; returns its id.
  std::string Propose(const std::string& node, const std::string& title) {
    // Works only for a node with ten mined blocks and no active proposal. For any other the status
    // check fails, and at() then throws because the error answer has no proposal.
    const Reply r = PostCreate(node, R"("title":")" + title + R"(","description":"d")");
    EXPECT_EQ(r.status, 200) << r.body;
    return TextOf(Obj(r.body).at("proposal").as_object(), "id");
  }
  // The book of the local process; the others are reached through their own managers.
  consensus::Governance& Book() { return mgr().engine().governance(); }

  // Lets late copies arrive.
  void Settle() {
    // The node threads need real time to run while their timers follow the fake clock, so each
    // round moves both. Twenty rounds make two seconds on the fake clock in about a tenth of a
    // second of real time.
    for (int i = 0; i < 20; ++i) {
      clock_.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A node `name` over test wallet `wallet` whose wallet file is sealed under a key nobody
  // gives it: its wallet stays locked.
  node::NodePtr LockedNode(const std::string& name, size_t wallet) {
    const std::vector<uint8_t> key(32, 7);
    EXPECT_TRUE(core::testing::TestWallet(wallet)
                    .SaveToFileEncrypted(tmp_.File(name), key, "00112233445566778899aabbccddeeff")
                    .ok());
    auto n = mgr().CreateNode(Cfg(name));
    EXPECT_TRUE(n.ok()) << n.error().message();
    // The EXPECT above reports a failure but does not stop, so this return keeps the result from
    // being dereferenced. Callers assert that they got a node.
    if (!n.ok()) return nullptr;
    EXPECT_TRUE((*n)->IsWalletLocked());
    return *n;
  }

  node::NodePtr charlie_;
  std::deque<Process> others_;  // references stay valid as it grows
  std::vector<std::unique_ptr<node::testing::RawPeer>> peers_;
};

TEST_F(GovernanceRoutesTest, ReadsListFindAndCountProposals) {
  // Ten blocks are the minimum for proposing. Two proposers are needed because a node can have
  // only one active proposal at a time.
  Validators(10, 10, 0);
  // No proposal yet: an empty list, zero counts.
  EXPECT_EQ(Get("/api/governance/proposals").body, "{\"proposals\":null}\n");
  const std::string older = Propose("alpha", "Erster");
  // Sets the creation times apart, so that the order of the list, newest first, is determined.
  clock_.Advance(std::chrono::seconds(5));
  const std::string newer = Propose("bravo", "Zweiter");

  const Reply list = Get("/api/governance/proposals");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::object listed = Obj(list.body);
  const json::array& proposals = listed.at("proposals").as_array();
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(TextOf(proposals[0].as_object(), "id"), newer);
  EXPECT_EQ(TextOf(proposals[1].as_object(), "id"), older);

  const struct {
    std::string target;
    int status;
    std::string error;  // empty: the proposal itself
  } kCases[] = {
      {"/api/governance/proposal", 400, "id Parameter fehlt"},
      {"/api/governance/proposal?id=", 400, "id Parameter fehlt"},
      {"/api/governance/proposal?id=GOV-9999", 404, "Proposal nicht gefunden"},
      // Ids compare exactly.
      {"/api/governance/proposal?id=" + older.substr(0, 8), 404, "Proposal nicht gefunden"},
      {"/api/governance/proposal?id=" + older, 200, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error);
      continue;
    }
    const json::object p = Obj(r.body);
    EXPECT_EQ(TextOf(p, "id"), older);
    EXPECT_EQ(TextOf(p, "title"), "Erster");
    EXPECT_EQ(TextOf(p, "proposer"), "alpha");
    EXPECT_EQ(TextOf(p, "proposer_addr"), Alpha());
    EXPECT_EQ(TextOf(p, "status"), "active");
  }

  // One passes (every expected voter said yes), the other stays active.
  ASSERT_EQ(Vote("alpha", older, true).status, 200);
  ASSERT_EQ(Vote("bravo", older, true).status, 200);
  // charlie mined nothing but is an active validator, so the tally still waits for it. The vote is
  // accepted, which shows that the two before it had not closed the proposal.
  ASSERT_EQ(Vote("charlie", older, true).status, 200);
  const json::object stats = Obj(Get("/api/governance/stats").body);
  EXPECT_EQ(stats.at("total_proposals").to_number<int>(), 2);
  EXPECT_EQ(stats.at("active_proposals").to_number<int>(), 1);
  EXPECT_EQ(stats.at("passed_proposals").to_number<int>(), 1);
  EXPECT_EQ(stats.at("rejected_proposals").to_number<int>(), 0);
  EXPECT_EQ(stats.at("expired_proposals").to_number<int>(), 0);
  const json::object& config = stats.at("config").as_object();
  for (const char* key : {"voting_duration_blocks", "quorum_percent", "pass_threshold_percent",
                          "min_blocks_to_propose", "proposal_cooldown"}) {
    EXPECT_TRUE(config.contains(key)) << key;
  }
  // The block counts in these tests lean on this value: 9 are refused and 10 are enough.
  EXPECT_EQ(config.at("min_blocks_to_propose").to_number<int>(), 10);
}

TEST_F(GovernanceRoutesTest, CreateChecksTheProposerAndTheSizesPeersTake) {
  // alpha stands exactly on the minimum, bravo one block below it and charlie at zero, so the
  // limit is tried from both sides.
  Validators(10, 9, 0);
  // The capital P makes the type an unknown one. It falls back to text and is not refused, and the
  // key is stored all the same.
  const Reply typed = PostCreate("alpha", R"("type":"Parameter","title":"Gross","param_key":"k")");
  ASSERT_EQ(typed.status, 200) << typed.body;
  const json::object o = Obj(typed.body);
  EXPECT_TRUE(o.at("success").as_bool());
  const json::object& p = o.at("proposal").as_object();
  EXPECT_EQ(TextOf(p, "type"), "text");
  EXPECT_EQ(TextOf(p, "param_key"), "k");
  const std::string id = TextOf(p, "id");
  ASSERT_TRUE(Book().GetProposal(id).has_value());

  // The longest title or parameter that is accepted. Each row that appends one letter makes it 201
  // bytes and crosses the limit by exactly one.
  const std::string t200(200, 't');
  // The rows also fix the order of the checks. alpha already has an active proposal, yet its
  // oversized texts get the size message, so sizes come before the book's rules. Within the book
  // the block count comes first (bravo with a title of the wrong kind is told about its 9 blocks),
  // then the title, then the active proposal.
  const struct {
    std::string node;
    std::string fields;
    int status;
    std::string error;
  } kCases[] = {
      {"bravo", R"("title":"x")", 400, "mindestens 10 geminte Blocks erforderlich (hat 9)"},
      {"charlie", R"("title":"x")", 400, "mindestens 10 geminte Blocks erforderlich (hat 0)"},
      {"delta", R"("title":"x")", 404, "node 'delta' nicht gefunden"},
      {"alpha", R"("title":"zweiter")", 400,
       "bereits ein aktives Proposal vorhanden (ID: " + id + ")"},
      // A body field of the wrong kind reads as empty; the node's name still counts.
      {"bravo", R"("title":5)", 400, "mindestens 10 geminte Blocks erforderlich (hat 9)"},
      {"alpha", R"("title":["x"])", 400, "Titel erforderlich"},
      {"alpha", R"("title":")" + t200 + "t\"", 400, "Titel zu lang (max. 200 Bytes)"},
      {"alpha", R"("title":"x","description":")" + std::string(10'001, 'd') + "\"", 400,
       "Beschreibung zu lang (max. 10000 Bytes)"},
      {"alpha", R"("title":"x","param_key":")" + t200 + "k\"", 400,
       "Parameter zu lang (max. 200 Bytes)"},
      {"alpha", R"("title":"x","param_value":")" + t200 + "v\"", 400,
       "Parameter zu lang (max. 200 Bytes)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.node + " " + c.fields.substr(0, 40));
    const Reply r = PostCreate(c.node, c.fields);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  // A body that is no JSON at all reaches the handler and names a node nobody has.
  const Reply garbage = Post("/api/governance/create", "{nicht json");
  EXPECT_EQ(garbage.status, 404) << garbage.body;
  EXPECT_EQ(ErrorOf(garbage), "node '' nicht gefunden");
  // Only the first creation counts; none of the refused requests has left a proposal behind.
  EXPECT_EQ(Book().Stats().total, 1);

  // Texts right at the limits pass (on a node without an active proposal).
  for (int i = 0; i < 10; ++i) mgr().engine().RecordMinedBlock("charlie");
  const Reply full = PostCreate("charlie", R"("title":")" + t200 + R"(","description":")" +
                                               std::string(10'000, 'd') + R"(","param_key":")" +
                                               t200 + R"(","param_value":")" + t200 + "\"");
  EXPECT_EQ(full.status, 200) << full.body.substr(0, 200);
  // The key takes the request past the gate, so the 405 comes from the route, which accepts POST
  // alone.
  EXPECT_EQ(Fetch(server_->port(), "GET", "/api/governance/create", testing::kKey).status, 405);
}

TEST_F(GovernanceRoutesTest, VotesAreSignedWeightedAndTalliedAtOnce) {
  // charlie's vote with no mined block counts as 1, so the weights add up to 12 + 10 + 1 = 23, of
  // which alpha and bravo hold 22.
  Validators(12, 10, 0);
  const std::string id = Propose("alpha", "Abstimmen");
  ASSERT_FALSE(id.empty());
  // Three votes are expected. The proposal must therefore still be active after two of them and
  // close with the third, which the status checks below rely on.
  ASSERT_EQ(mgr().engine().GetActiveValidatorCount(), 3);

  const Reply yes = Vote("alpha", id, true);
  ASSERT_EQ(yes.status, 200) << yes.body;
  EXPECT_EQ(TextOf(Obj(yes.body), "message"),
            "Stimme 'Ja' fuer Proposal " + id + " abgegeben (Gewicht: 12)");
  // The book keeps the signed vote, so a peer that gets the book later can check it.
  const consensus::Vote kept = Book().GetProposal(id)->votes.at("alpha");
  // Put together from what the book kept plus alpha's address. The timestamp is turned back into
  // whole seconds because that is the form in which the time was signed.
  consensus::SignedVote sv{
      id,
      "alpha",
      Alpha(),
      true,
      std::chrono::duration_cast<std::chrono::seconds>(kept.timestamp.time_since_epoch()).count(),
      kept.public_key,
      kept.signature};
  EXPECT_TRUE(mgr().engine().VerifySignedVote(sv));

  // A node that mined nothing counts 1 and is told 0.
  const Reply none = Vote("charlie", id, false);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(TextOf(Obj(none.body), "message"),
            "Stimme 'Nein' fuer Proposal " + id + " abgegeben (Gewicht: 0)");
  EXPECT_EQ(Book().GetProposal(id)->no_weight, 1u);

  // The unknown node is refused by the route with 404, the others by the book with 400. With an
  // empty id the message has two spaces in a row, because the id is inserted as it is. None of
  // these requests may change the count of voters checked afterwards.
  const struct {
    std::string node;
    std::string id;
    int status;
    std::string error;
  } kRefused[] = {
      {"alpha", id, 400, "Validator alpha hat bereits abgestimmt"},
      {"alpha", "GOV-9999", 400, "Proposal GOV-9999 nicht gefunden"},
      {"alpha", "", 400, "Proposal  nicht gefunden"},
      {"delta", id, 404, "node 'delta' nicht gefunden"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.node + " " + c.id);
    const Reply r = Vote(c.node, c.id, true);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(Book().GetProposal(id)->total_voters, 2);
  EXPECT_EQ(Book().GetProposal(id)->status, "active");

  // The last expected voter: the tally closes it at once, passed by 22 of 23.
  const Reply last = Vote("bravo", id, true);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(Book().GetProposal(id)->status, "passed");
  // The tally ran after each accepted vote, but the line appears once: the earlier runs had
  // nothing to report.
  EXPECT_EQ(CountLinesOf(
                "API", "Governance: 1 Proposal(s) fruehzeitig angenommen nach Vote: [" + id + "]"),
            1);
  // bravo has voted already, but the closed proposal is noticed first, so the message names the
  // status and not the repeated vote.
  const Reply closed = Vote("bravo", id, true);
  EXPECT_EQ(ErrorOf(closed), "Proposal " + id + " ist nicht mehr aktiv (Status: passed)");
}

TEST_F(GovernanceRoutesTest, ALockedNodeWalletCastsNothing) {
  Validators(10, 0, 0);
  const std::string id = Propose("alpha", "Gesperrt");
  ASSERT_TRUE(mgr().RemoveNode("charlie").ok());
  const node::NodePtr locked = LockedNode("delta", 5);
  ASSERT_NE(locked, nullptr);
  // Registered like any voter, so that nothing but the locked wallet can be the reason for the
  // refusal.
  mgr().engine().RegisterValidator(locked->name(), locked->address(), true, true,
                                   consensus::AddressProof::kProven);
  const Reply r = Vote(locked->name(), id, true);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(ErrorOf(r), "Wallet nicht entsperrt");
  // The lock is checked before the cast, so the book must not have counted a voter.
  EXPECT_EQ(Book().GetProposal(id)->total_voters, 0);
}

TEST_F(GovernanceRoutesTest, ProposalsAndSignedVotesReachTheOtherProcessesWithTheirOwnWeights) {
  // alpha gets a different block count in each engine: 12 here, 3 in b1, 5 in c1 and later 4 in e1
  // and 7 in d1. The weight found in a book thus tells whose count was used.
  Validators(12, 0, 0);
  Process& b = OtherProcess("b1", 3, 3);
  Process& c = OtherProcess("c1", 4, 5);
  const std::string id = Propose("alpha", "Netz");
  // Both books must hold the proposal before alpha votes, so that the vote cannot overtake the
  // proposal it belongs to. The vote wait below reads the proposal without checking for it and
  // depends on this one.
  ASSERT_TRUE(AdvanceUntil(
      [&] {
        return b.mgr->engine().governance().GetProposal(id) &&
               c.mgr->engine().governance().GetProposal(id);
      },
      std::chrono::milliseconds(100)));

  const Reply yes = Vote("alpha", id, true);
  ASSERT_EQ(yes.status, 200) << yes.body;
  ASSERT_TRUE(AdvanceUntil(
      [&] { return c.mgr->engine().governance().GetProposal(id)->votes.contains("alpha"); },
      std::chrono::milliseconds(100)));
  // The wait above watched c1 only. This gives b1 time to receive the vote and repeated copies
  // time to arrive, so the single voter checked below shows that a copy is not counted again.
  Settle();
  EXPECT_EQ(Book().GetProposal(id)->yes_weight, 12u);
  EXPECT_EQ(b.mgr->engine().governance().GetProposal(id)->yes_weight, 3u);
  EXPECT_EQ(c.mgr->engine().governance().GetProposal(id)->yes_weight, 5u);
  EXPECT_EQ(c.mgr->engine().governance().GetProposal(id)->total_voters, 1);

  // A process that meets alpha later takes the vote from alpha's book: it is kept signed.
  Process& late = OtherProcess("e1", 8, 4);
  ASSERT_TRUE(AdvanceUntil(
      [&] {
        // The proposal may not have arrived yet, so it is tested before its votes are read.
        const auto got = late.mgr->engine().governance().GetProposal(id);
        return got && got->votes.contains("alpha");
      },
      std::chrono::milliseconds(100)));
  EXPECT_EQ(late.mgr->engine().governance().GetProposal(id)->yes_weight, 4u);

  // A copy whose weight a relay raised still holds its signature (which does not cover the
  // weight): a process that gets it weighs the vote with what it knows of alpha.
  Process& d = OtherProcess("d1", 5, 7, /*linked=*/false);
  // d1 is not linked to alpha and gets the proposal without votes or counts, so the vote can reach
  // it only through the relay, and any weight in its book was added by d1 itself.
  consensus::Proposal bare = *Book().GetProposal(id);
  bare.votes.clear();
  bare.yes_weight = bare.no_weight = 0;
  bare.total_voters = 0;
  ASSERT_TRUE(d.mgr->engine().governance().ImportProposal(bare));
  peers_.push_back(std::make_unique<node::testing::RawPeer>(net_, &clock_, "relais"));
  node::testing::RawPeer& relay = *peers_.back();
  relay.Connect(*d.node);
  // The relay introduces itself with its own wallet before it passes on anything. The vote it
  // sends later is signed by alpha, so sender and voter are different parties here.
  relay.Send(*d.node, network::msg::kHandshake,
             relay.Handshake(core::testing::TestWallet(6), 1, ""), 1);
  relay.PingAndWait(*d.node);
  const consensus::Vote kept = Book().GetProposal(id)->votes.at("alpha");
  // Signs the same vote again with a weight of a billion. The time must be the one kept in the
  // book, since it is part of what is signed and another second would give another signature.
  auto raised = alpha_->SignGovVote(
      id, true, 1'000'000'000,
      std::chrono::duration_cast<std::chrono::seconds>(kept.timestamp.time_since_epoch()).count());
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->signature, kept.signature);
  relay.Send(*d.node, network::msg::kGovVote, *raised);
  relay.PingAndWait(*d.node);
  ASSERT_TRUE(AdvanceUntil(
      [&] { return d.mgr->engine().governance().GetProposal(id)->votes.contains("alpha"); },
      std::chrono::milliseconds(100)));
  // Seven is alpha's block count in d1's engine; the billion in the message has no effect.
  EXPECT_EQ(d.mgr->engine().governance().GetProposal(id)->yes_weight, 7u);
}

TEST_F(GovernanceRoutesTest, CreateAndVoteNeedASessionAndTheirOwnOrigin) {
  Validators(10, 0, 0);
  const std::string cookie = "zovuduv_session=" + server_->token;
  // One body serves both paths: create would read the title and vote the proposal id. Neither
  // handler is reached, so it does not matter that GOV-1 does not exist.
  const std::string body = R"({"node_name":"alpha","title":"x","proposal_id":"GOV-1"})";
  for (const char* path : {"/api/governance/create", "/api/governance/vote"}) {
    SCOPED_TRACE(path);
    const Reply anonymous =
        Fetch(server_->port(), "POST", path, {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(TextOf(Obj(anonymous.body), "code"), "auth_required");
    // The cookie is valid, so the refusal is due to the Origin alone. It comes before the session
    // is considered, hence 403 and not 401.
    const Reply foreign = Fetch(server_->port(), "POST", path,
                                {{"Content-Type", "application/json"},
                                 {"Cookie", cookie},
                                 {"Origin", "http://evil.example"}},
                                body);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(TextOf(Obj(foreign.body), "code"), "origin_forbidden");
  }
  // Bodies above 64 KiB are refused before the handler.
  EXPECT_EQ(
      PostCreate("alpha", R"("title":"x","description":")" + std::string(70 << 10, 'd') + "\"")
          .status,
      413);
  // No refused request may have created a proposal, not even the last one, whose description of
  // 71680 bytes exceeds the 65536 allowed for a body.
  EXPECT_EQ(Book().Stats().total, 0);
  // The reads are public once a password is set.
  for (const char* path : {"/api/governance/proposals", "/api/governance/stats"}) {
    // Sent without any credentials; the same GET would be refused before setup.
    EXPECT_EQ(Fetch(server_->port(), "GET", path).status, 200) << path;
  }
}

// Without a manager every route answers 503.
TEST(GovernanceRoutesNoManagerTest, EveryRouteAnswersUnavailable) {
  testing::TestServer server;
  ASSERT_TRUE(server.listen.ok());
  for (const char* path :
       {"/api/governance/proposals", "/api/governance/proposal?id=GOV-1", "/api/governance/stats",
        "/api/governance/create", "/api/governance/vote"}) {
    SCOPED_TRACE(path);
    // POST suits all five paths, since create and vote take nothing else and the reads take any
    // method. The path for a single proposal carries an id because a missing one would be answered
    // with 400 before the manager is looked at. The empty body does no harm: create and vote check
    // for the manager before they look up the node.
    const Reply r = Fetch(server.port(), "POST", path, testing::kJsonKey, "{}");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(ErrorOf(r), "Governance nicht verfuegbar");
  }
}

}  // namespace gov_test
}  // namespace
}  // namespace zovuduv::api
