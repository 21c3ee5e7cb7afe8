// The manager's relays of notifications, governance items and update proposals and triggers:
// processes on one in-memory network with a driven clock, one of them with three local nodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/block/genesis.h"
#include "core/update/test_proposals.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/manager/manager.h"
#include "node/manager/manager_test_support.h"

namespace zovuduv::node {
namespace {

using testing::RawPeer;

// The recording services with a proposal store under the test founder key.
class StoreServices : public testing::RecordingServices {
 public:
  explicit StoreServices(util::Clock* c) : store(core::testing::TestFounderKey(), c) {}
  // The manager gets a bare pointer into this object, so the services must live at least as long
  // as the manager that uses them.
  core::UpdateManager* ProposalStore() override { return &store; }
  // Answers from the store rather than from the base's has_proposal flag, so RecordBlockForUpdate
  // starts counting as soon as a proposal is accepted.
  bool HasActiveProposal() const override { return store.HasActiveProposal(); }
  // A block counts for the proposal when it supports the active version or a newer one. With 2.0.0
  // active, 2.0.0 and 2.1.0 count for it, 1.9.9 and an empty version against. The empty case is
  // caught before the version comparison.
  void RecordBlock(uint64_t height, const std::string& supported) override {
    const std::string active = store.GetActiveVersion();
    store.RecordBlock(height, supported == active || (!supported.empty() &&
                                                      config::IsNewerVersion(supported, active)));
  }
  core::UpdateManager store;
};

class UpdateRelayTest : public testing::ManagerTest {
 protected:
  // Members are destroyed in reverse order: the manager first, then the services it calls, then
  // the folder it writes to. Keep mgr last.
  struct Process {
    std::unique_ptr<testsupport::TempDir> dir;
    std::shared_ptr<StoreServices> services;
    std::unique_ptr<Manager> mgr;
  };

  UpdateRelayTest() {
    clock_.SetWall(util::WallTime(std::chrono::seconds(testing::kMakerNow)));
    // Gives each node a real chain with the genesis block, so signaling has a height to start
    // from. It must be set before MakeManager, because NodeTemplate copies loader_ into the
    // options.
    loader_ = [this, open = OpenChainOnly(&clock_)](
                  const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      ZV_ASSIGN_OR_RETURN(std::unique_ptr<core::Blockchain> c, open(r));
      // The chain uses the fixture's task group, so every chain has to be gone before chain_tasks_
      // is.
      c->SetBackgroundTasks(&chain_tasks_);
      ZV_RETURN_IF_ERROR(c->InitBlockchainV2(core::CreateGenesisBlock()));
      return c;
    };
    services_ = std::make_shared<StoreServices>(&clock_);
    // Filling mgr_ here makes the inherited mgr() return this manager instead of building one over
    // the plain recording services.
    mgr_ = MakeManager(services_, tmp_.path());
    // Pins the running version, so the age checks do not depend on the version of the build.
    mgr_->SetRunningVersionForUpdates("1.3.0");
    mgr_->SetUpdateRelayHooks(Hooks());
  }
  // The members of this class are destroyed before the base's mgr_. Without the resets here the
  // manager would outlive the chain tasks and the vectors and mutex its hooks write through. The
  // peers go after the managers.
  ~UpdateRelayTest() override {
    mgr_.reset();
    for (Process& p : others_) p.mgr.reset();
    peers_.clear();
  }

  // Managers made here share the clock and, through NodeTemplate, the in-memory network, but each
  // has its own services and folder. That is what makes them separate processes to one another.
  std::unique_ptr<Manager> MakeManager(const std::shared_ptr<StoreServices>& services,
                                       const std::string& dir) {
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = services->AsServices(services);
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    auto m = std::make_unique<Manager>(std::move(o));
    m->set_data_dir(dir);
    return m;
  }
  // Another process with one node `name` over test wallet `wallet`.
  std::pair<Manager*, NodePtr> OtherProcess(const std::string& name, size_t wallet) {
    Process p;
    p.dir = std::make_unique<testsupport::TempDir>("relay");
    p.services = std::make_shared<StoreServices>(&clock_);
    p.mgr = MakeManager(p.services, p.dir->path());
    // The wallet has to be in the folder before CreateNode, which then loads it instead of
    // generating a key.
    EXPECT_TRUE(core::testing::TestWallet(wallet).SaveToFile(p.dir->File(name)).ok());
    auto n = p.mgr->CreateNode(Cfg(name));
    EXPECT_TRUE(n.ok());
    // The returned manager pointer stays valid when the vector grows, because moving a Process
    // moves only the unique_ptr. It ends with the fixture's destructor.
    others_.push_back(std::move(p));
    return {others_.back().mgr.get(), n.ok() ? *n : nullptr};
  }

  // The hooks only record versions. They lock hook_mu_ because a node may be handling a peer's
  // message while the test reads the lists.
  Manager::UpdateRelayHooks Hooks() {
    Manager::UpdateRelayHooks h;
    h.on_update_proposal_accepted = [this](const core::UpdateProposal& p) {
      std::lock_guard l(hook_mu_);
      accepted_.push_back(p.version);
    };
    h.on_update_trigger = [this](const network::UpdateTriggerPayload& t) {
      std::lock_guard l(hook_mu_);
      triggers_.push_back(t.proposal_version);
    };
    return h;
  }
  // Returns a copy made under the lock, so a comparison works on a fixed list even if a hook runs
  // meanwhile.
  std::vector<std::string> Accepted() {
    std::lock_guard l(hook_mu_);
    return accepted_;
  }
  std::vector<std::string> Triggers() {
    std::lock_guard l(hook_mu_);
    return triggers_;
  }

  // A bare peer that greeted every node of `nodes`.
  RawPeer& GreetedPeer(const std::vector<NodePtr>& nodes, size_t wallet = 6) {
    // Held by unique_ptr, so the returned reference survives later additions. The default wallet 6
    // keeps the peer apart from the nodes of these tests, which use wallets 0 to 5.
    peers_.push_back(std::make_unique<RawPeer>(net_, &clock_, "beobachter"));
    RawPeer& peer = *peers_.back();
    for (const NodePtr& n : nodes) {
      peer.Connect(*n);
      peer.Send(*n, network::msg::kHandshake,
                peer.Handshake(core::testing::TestWallet(wallet), 1, ""), 1);
      // The handshake has to be dealt with before a test counts on this peer, so each node is
      // pinged and waited for before the next one's turn.
      peer.PingAndWait(*n);
    }
    return peer;
  }

  // Looks from one side only, and wants the node name as well as the id: an entry that does not
  // yet carry the name is not enough.
  static bool HasMet(const Node& n, const Node& other) {
    const p2p::PeerId id = other.host()->host().id();
    for (const network::PeerInfo& p : n.host()->tables().GetConnectedPeers()) {
      if (p.id == id && p.node_name == other.name()) return true;
    }
    return false;
  }
  // Waits until both sides know each other by name, since either may be the next to send. The
  // assertions end only this helper, not the calling test.
  void Link(const NodePtr& a, const NodePtr& b) {
    p2p::Host& hb = b->host()->host();
    ASSERT_TRUE(a->host()->host().Connect(p2p::AddrInfo{hb.id(), hb.ListenAddrs()}).ok());
    ASSERT_TRUE(AdvanceUntil([&] { return HasMet(*a, *b) && HasMet(*b, *a); },
                             std::chrono::milliseconds(100)));
  }

  // Lines of this test from `component` that contain `text`.
  int LinesOf(std::string_view component, std::string_view text) const {
    int n = 0;
    // Reads further back than the default 1000 lines, because all processes of a test log into the
    // same global logger and push older lines out of a shorter view.
    for (const auto& e : LogsOfThisTest(5000)) {
      n += e->component == component && e->message.find(text) != std::string::npos;
    }
    return n;
  }
  static int NoticesTitled(Manager& m, std::string_view title) {
    int n = 0;
    for (const core::Notification& x : m.notifications().GetAll()) n += x.title == title;
    return n;
  }

  // Declared first, so it is destroyed after the other members of this class.
  ruriro::TaskGroup chain_tasks_{&clock_};
  std::shared_ptr<StoreServices> services_;
  std::vector<Process> others_;
  std::vector<std::unique_ptr<RawPeer>> peers_;
  std::mutex hook_mu_;
  std::vector<std::string> accepted_;
  std::vector<std::string> triggers_;
};

// ---- Update proposals

TEST_F(UpdateRelayTest, OneProposalAtThreeNodesIsAcceptedOnceAndPassedOnOnce) {
  // Needed for the acceptance notice to leave the process; the peer waits for it below.
  mgr().InitNotificationBroadcast();
  std::vector<NodePtr> nodes = {Create("a1", "peer", 0), Create("a2", "peer", 1),
                                Create("a3", "peer", 2)};
  // One peer linked to all three nodes sees each copy that any of them sends, so its counts show
  // how often the process as a whole sent something.
  RawPeer& peer = GreetedPeer(nodes);
  const core::UpdateProposal p = core::testing::SignedProposal("1.4.0");
  for (const NodePtr& n : nodes) {
    peer.Send(*n, network::msg::kUpdateProposal, network::UpdateProposalPayload{p.ToJson()});
  }
  for (const NodePtr& n : nodes) peer.PingAndWait(*n);
  ASSERT_TRUE(peer.WaitFor(network::msg::kUpdateProposal));
  ASSERT_TRUE(peer.WaitFor(network::msg::kNotification));
  // A second round of pings after the first copies arrived gives surplus copies from the other
  // nodes time to show up before the counts are taken.
  for (const NodePtr& n : nodes) peer.PingAndWait(*n);

  EXPECT_EQ(Accepted(), std::vector<std::string>{"1.4.0"});
  // Three nodes deliver the same proposal: one copy is accepted, the other two find its hash
  // already seen.
  EXPECT_EQ(CountLogs("Update-Proposal v1.4.0 IGNORE: Bereits gesehen (Hash: " +
                      p.ProposalHash().substr(0, 8) + "...)"),
            2);
  EXPECT_EQ(peer.Count(network::msg::kUpdateProposal), 1u);
  EXPECT_EQ(peer.Count(network::msg::kNotification), 1u);
  EXPECT_EQ(NoticesTitled(mgr(), "Software-Update verfuegbar"), 1);
  EXPECT_TRUE(std::filesystem::exists(tmp_.File(std::string(core::kProposalFileName))));
  EXPECT_EQ(services_->store.Status(), "signaling");
  const boost::json::object info = services_->store.GetInfo();
  // The start height is that of the first node in the manager's map, here a1.
  EXPECT_EQ(info.at("signaling").as_object().at("start_block").to_number<uint64_t>(),
            (*mgr().GetNode("a1"))->chain()->GetHeight());
}

TEST_F(UpdateRelayTest, AcceptanceFollowsVersionRateLimitAndSeenSet) {
  Create("a1");
  Manager& m = mgr();
  struct Step {
    util::Nanos after;  // clock advance before the step
    core::UpdateProposal proposal;
    std::string line;    // expected log line
    std::string active;  // active version afterwards
  };
  // The notes are changed after signing, so the signature no longer fits the content.
  core::UpdateProposal forged = core::testing::SignedProposal("1.9.0");
  forged.release_notes = "geaendert";
  core::UpdateProposal hard = core::testing::SignedProposal("1.6.0");
  // The flag is set after SignedProposal has signed, so the proposal has to be signed again to
  // count as genuine.
  hard.is_hard_fork = true;
  ASSERT_TRUE(hard.Sign(core::testing::kTestFounderSeed).ok());
  // The steps run at minutes 0, 0, 0, 0, 20, 61, 62 and 82. At 20, 1.3.5 is refused by the limit
  // 1.4.0 started; at 61 its hash is already known, so the limit is not even consulted. At 82,
  // only 20 minutes after 1.5.0, the newer 1.6.0 passes inside the window.
  const std::vector<Step> steps = {
      {{},
       core::testing::SignedProposal("1.2.0"),
       "Update-Proposal v1.2.0 ignoriert (aelter als v1.3.0)",
       ""},
      {{},
       core::testing::SignedProposal("1.2.0"),
       "Update-Proposal v1.2.0 IGNORE: Bereits gesehen",
       ""},
      {{}, forged, "Update-Proposal v1.9.0 REJECT: Ungültige oder fehlende Founder-Signatur", ""},
      {{},
       core::testing::SignedProposal("1.4.0"),
       "Update-Proposal v1.4.0 akzeptiert (Hard-Fork: false)",
       "1.4.0"},
      {std::chrono::minutes(20), core::testing::SignedProposal("1.3.5"),
       "Update-Proposal v1.3.5 REJECT: Rate-Limit (letztes vor 20 Minuten, aktiv: v1.4.0)",
       "1.4.0"},
      {std::chrono::minutes(41), core::testing::SignedProposal("1.3.5"),
       "Update-Proposal v1.3.5 IGNORE: Bereits gesehen", "1.4.0"},
      {std::chrono::minutes(1), core::testing::SignedProposal("1.5.0"),
       "Update-Proposal v1.5.0 akzeptiert", "1.5.0"},
      {std::chrono::minutes(20), hard,
       "Update-Proposal v1.6.0: Rate-Limit umgangen (neuer als aktives v1.5.0)", "1.6.0"},
  };
  for (const Step& s : steps) {
    clock_.Advance(s.after);
    m.HandleUpdateProposal(s.proposal);
    // The expected lines differ from step to step, so a count of one ties each line to its own
    // step.
    EXPECT_EQ(CountLogs(s.line), 1) << s.line;
    EXPECT_EQ(services_->store.GetActiveVersion(), s.active) << s.line;
  }
  EXPECT_EQ(Accepted(), (std::vector<std::string>{"1.4.0", "1.5.0", "1.6.0"}));
  std::vector<core::Notification> critical;
  for (const core::Notification& n : m.notifications().GetAll()) {
    if (n.level == "critical") critical.push_back(n);
  }
  // 1.4.0 and 1.5.0 were accepted too, but only the hard fork raises a critical notice.
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].title, "Governance-Update: Abstimmung gestartet");
  EXPECT_NE(critical[0].message.find("Signaling-Phase: 1000 Bloecke, Zustimmungs-Schwelle: 67%"),
            std::string::npos)
      << critical[0].message;
  EXPECT_EQ(critical[0].version, "1.6.0");
}

// Proposals of another founder never pass the nodes' check.
TEST_F(UpdateRelayTest, AProposalUnderTheBuiltInKeyCheckIsRefusedAtTheNode) {
  auto services = std::make_shared<testing::RecordingServices>();
  ManagerOptions o;
  o.clock = &clock_;
  o.node_options = NodeTemplate();
  o.services = services->AsServices(services);
  o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
  // The new manager is complete before the assignment destroys the fixture's own. It shares
  // ownership of the services, which therefore outlast the test body.
  mgr_ = std::make_unique<Manager>(std::move(o));
  mgr_->set_data_dir(tmp_.path());
  mgr_->SetUpdateRelayHooks(Hooks());
  NodePtr a1 = Create("a1");
  RawPeer& peer = GreetedPeer({a1});
  // 9.0.0 is far above the other versions used here, so its age cannot be the cause of the
  // refusal; the signature has to be.
  peer.Send(*a1, network::msg::kUpdateProposal,
            network::UpdateProposalPayload{core::testing::SignedProposal("9.0.0").ToJson()});
  // The checks below expect things not to happen, so the node must have handled the proposal
  // first.
  peer.PingAndWait(*a1);
  EXPECT_EQ(CountLogs("Update-Proposal Signatur ungueltig: Founder-Signatur ungültig"), 1);
  EXPECT_TRUE(Accepted().empty());
  EXPECT_EQ(peer.Count(network::msg::kUpdateProposal), 0u);
}

// ---- Update triggers and signalling

TEST_F(UpdateRelayTest, TriggersPassOncePerMinuteAndOnlyForTheActiveVersion) {
  Manager& m = mgr();
  auto trigger = [](std::string v) {
    return network::UpdateTriggerPayload{std::move(v), "peer", 1};
  };
  // No proposal of that version: a peer's triggers reach no hook and leave no entry.
  for (int i = 0; i < 3; ++i) m.HandleUpdateTrigger(trigger("9.9.9"));
  EXPECT_TRUE(Triggers().empty());
  EXPECT_EQ(m.UpdateTriggerVersionCount(), 0u);
  EXPECT_EQ(CountLogs("Update-Trigger v9.9.9 IGNORIERT (kein aktives Proposal dieser Version)"), 3);

  m.HandleUpdateProposal(core::testing::SignedProposal("2.0.0"));
  ASSERT_EQ(services_->store.GetActiveVersion(), "2.0.0");
  // These are clock steps, not times: the triggers come at 0, 30 and 61 s. The middle one is
  // dropped, and since it does not extend the window, the last one passes.
  for (int s : {0, 30, 31}) {
    clock_.Advance(std::chrono::seconds(s));
    m.HandleUpdateTrigger(trigger("2.0.0"));
  }
  EXPECT_EQ(Triggers(), (std::vector<std::string>{"2.0.0", "2.0.0"}));
  EXPECT_EQ(CountLogs("Update-Trigger v2.0.0 IGNORIERT (Dedup, letzte Verarbeitung vor 30s)"), 1);
  // Two triggers passed, but the second overwrote the time of the first, leaving one entry.
  EXPECT_EQ(m.UpdateTriggerVersionCount(), 1u);
  m.HandleUpdateTrigger(trigger("9.9.9"));
  EXPECT_EQ(m.UpdateTriggerVersionCount(), 1u);
}

TEST_F(UpdateRelayTest, BlocksCountForOrAgainstTheActiveProposal) {
  Manager& m = mgr();
  m.HandleUpdateProposal(core::testing::SignedProposal("2.0.0"));
  struct Case {
    uint64_t index;
    std::string supported;
  };
  // Against 2.0.0, blocks 11 and 12 count for the proposal, 10 and 13 against it: four blocks in
  // total, two signals.
  const std::vector<Case> cases = {{10, ""}, {11, "2.0.0"}, {12, "2.1.0"}, {13, "1.9.9"}};
  for (const Case& c : cases) {
    core::Block b;
    b.index = c.index;
    b.supported_version = c.supported;
    m.RecordBlockForUpdate(b);
  }
  const boost::json::object s = services_->store.GetInfo().at("signaling").as_object();
  EXPECT_EQ(s.at("total_blocks").to_number<uint64_t>(), 4u);
  EXPECT_EQ(s.at("signal_count").to_number<uint64_t>(), 2u);
}

// ---- Notifications

TEST_F(UpdateRelayTest, LocalNoticesLeaveThroughOneNodeRemoteOnesAreStoredOnce) {
  mgr().InitNotificationBroadcast();
  std::vector<NodePtr> nodes = {Create("a1", "peer", 0), Create("a2", "peer", 1),
                                Create("a3", "peer", 2)};
  RawPeer& peer = GreetedPeer(nodes);
  mgr().notifications().AddLocal("info", "system", "Hallo", "Text", "test", "");
  ASSERT_TRUE(peer.WaitFor(network::msg::kNotification));

  network::NotificationPayload remote;
  remote.id = "00112233445566aa";
  remote.level = "warning";
  remote.category = "security";
  remote.title = "Fern";
  for (const NodePtr& n : nodes) peer.Send(*n, network::msg::kNotification, remote);
  // Differs from the stored notice in level and id. The new id matters: with the old one it would
  // be dropped as a repeat, and the check would say nothing about critical notices from peers.
  network::NotificationPayload fork = remote;
  fork.id = "00112233445566bb";
  fork.level = "critical";
  peer.Send(*nodes[0], network::msg::kNotification, fork);
  for (const NodePtr& n : nodes) peer.PingAndWait(*n);

  // Still the one local notice: the remote ones were stored but not sent out again.
  EXPECT_EQ(peer.Count(network::msg::kNotification), 1u);
  int stored = 0;
  for (const core::Notification& n : mgr().notifications().GetAll()) {
    if (n.id == remote.id) {
      ++stored;
      EXPECT_TRUE(n.remote);
    }
    EXPECT_NE(n.id, fork.id);
  }
  EXPECT_EQ(stored, 1);
}

// ---- Governance between three processes

TEST_F(UpdateRelayTest, GovernanceItemsReachEveryProcessOnce) {
  std::vector<NodePtr> a = {Create("a1", "peer", 0), Create("a2", "peer", 1),
                            Create("a3", "peer", 2)};
  auto [mb_, b1] = OtherProcess("b1", 3);
  // A plain pointer for the lambdas below, as a structured binding cannot be captured before
  // C++20.
  Manager* mb = mb_;
  auto [mc_, c1] = OtherProcess("c1", 4);
  Manager* mc = mc_;
  ASSERT_NE(b1, nullptr);
  ASSERT_NE(c1, nullptr);
  // b1 is a peer of two of A's nodes, c1 only of b1.
  Link(a[0], b1);
  // With this second link b1 gets each item twice, from a1 and a2, while a3 is linked to nobody
  // here.
  Link(a[1], b1);
  Link(b1, c1);
  for (Manager* m : {mb, mc}) {
    m->engine().RegisterValidator("a1", a[0]->address(), false, true,
                                  consensus::AddressProof::kProven);
  }

  consensus::Proposal p;
  p.id = "GOV-0001-0a0b0c0d";
  p.type = "text";
  p.title = "Blockzeit";
  p.description = "kuerzer";
  p.proposer = "a1";
  p.proposer_addr = a[0]->address();
  p.status = "active";
  p.created_at = clock_.Now();
  p.ends_at = clock_.Now() + std::chrono::hours(24 * 14);
  // BroadcastGovProposalAll only sends, so the process's own engine has to be given the proposal
  // separately.
  ASSERT_TRUE(mgr().engine().governance().ImportProposal(p));
  mgr().BroadcastGovProposalAll(p);
  // The vote is sent only once c1, the far end of the chain, has the proposal it refers to.
  ASSERT_TRUE(AdvanceUntil([&] { return mc->engine().governance().GetProposal(p.id).has_value(); },
                           std::chrono::milliseconds(100)));

  // The vote claims a weight of 1,000,000,000, while each receiver must arrive at 1 below.
  auto vote = a[0]->SignGovVote(p.id, true, 1'000'000'000, 1'700'000'000);
  ASSERT_TRUE(vote.ok()) << vote.error().message();
  mgr().BroadcastGovVoteAll(*vote);
  ASSERT_TRUE(AdvanceUntil(
      [&] {
        auto got = mc->engine().governance().GetProposal(p.id);
        return got && got->votes.contains("a1");
      },
      std::chrono::milliseconds(100)));
  // Let any late copies arrive.
  for (int i = 0; i < 20; ++i) {
    // Twenty steps give 2 s of fake time for timers and about 100 ms of real time for the tasks.
    clock_.Advance(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  for (const auto& [name, m] : {std::pair<std::string, Manager*>{"b1", mb}, {"c1", mc}}) {
    // A link that peer exchange adds meanwhile may bring an item by a handshake's book sync
    // before the message: either way it is taken once, as the notices show.
    EXPECT_LE(LinesOf(name, "Gov-Proposal " + p.id + " (Blockzeit) via P2P importiert"), 1) << name;
    EXPECT_LE(LinesOf(name, "Gov-Vote a1=Ja fuer " + p.id + " via P2P importiert"), 1) << name;
    EXPECT_EQ(NoticesTitled(*m, "Neues Governance-Proposal"), 1) << name;
    EXPECT_EQ(NoticesTitled(*m, "Governance-Abstimmung"), 1) << name;
    const auto got = m->engine().governance().GetProposal(p.id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->yes_weight, 1u) << name;  // the sent weight is never taken
  }
  int vote_texts = 0;
  for (const core::Notification& n : mc->notifications().GetAll()) {
    vote_texts += n.message == "a1 stimmte 'Ja' fuer " + p.id;
  }
  EXPECT_EQ(vote_texts, 1);
  // Every one of A's nodes sent; none took its own item back.
  EXPECT_EQ(LinesOf("a1", "an alle Peers gebroadcastet"), 2);
  // One line for the proposal and one for the vote. Even a3, which was never linked, goes through
  // the sending, because the broadcast asks only whether a node has a protocol.
  EXPECT_EQ(LinesOf("a3", "an alle Peers gebroadcastet"), 2);

  // A process that joins later gets the book with the signed vote in one sync.
  auto [md_, d1] = OtherProcess("d1", 5);
  Manager* md = md_;
  // Registered before the link, so that d1 already knows the voter when the signed vote arrives.
  md->engine().RegisterValidator("a1", a[0]->address(), false, true,
                                 consensus::AddressProof::kProven);
  // Linked to c1, which only received the items, so the book can be passed on by a process that
  // did not create it.
  Link(d1, c1);
  ASSERT_TRUE(AdvanceUntil(
      [&] {
        auto got = md->engine().governance().GetProposal(p.id);
        return got && got->votes.contains("a1");
      },
      std::chrono::milliseconds(100)));
  EXPECT_EQ(NoticesTitled(*md, "Neues Governance-Proposal"), 1);
}

}  // namespace
}  // namespace zovuduv::node
