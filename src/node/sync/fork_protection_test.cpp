/*
 * Drives ForkProtection through scripted chains, peers, subnets and a fake clock, then checks the
 * events, tasks, resets, log lines and status that result. The fixture's callbacks read its fields
 * at call time, so a test changes chains_ or peers_ and the next check sees it without a new
 * object. Tests move time by advancing clock_, which lets windows, spacings and pauses be checked
 * to the second. Table-driven tests call Rebuild for each case, because rejects, spacing stamps
 * and halts live in the ForkProtection object and would carry over.
 */
#include "node/sync/fork_protection.h"

#include <gtest/gtest.h>

#include <memory>

#include "logging/log_watch.h"
#include "util/clock.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;

// Fork protection over scripted chains and peers; tasks run inline.
class ForkProtectionTest : public ::testing::Test {
 protected:
  ForkProtectionTest() { Rebuild(); }

  // Replaces the object and clears the recorded events, tasks and resets. The clock, chains,
  // peers, subnets and recorded windows stay as they are, so each case must set the inputs it
  // depends on.
  void Rebuild() {
    ForkProtectionDeps d;
    d.clock = &clock_;
    d.chains = [this] { return chains_; };
    d.peers = [this](util::Nanos window) {
      // The requested window is only recorded, not applied: peers_ comes back whole, and tests
      // compare windows_.back() with the window they expect.
      windows_.push_back(window);
      return peers_;
    };
    d.local_subnets = [this] { return subnets_; };
    d.record_event = [this](std::string_view k) { events_.emplace_back(k); };
    d.start_task = [this](std::function<void()> job, std::string name) {
      tasks_.push_back(name);
      // Running the job here means an escalation has finished by the time RecordRejectedBlock
      // returns, so tests can check resets_ straight away.
      job();
    };
    d.fast_sync_reset = [this] {
      ++resets_;
      return true;
    };
    p_ = std::make_unique<ForkProtection>(std::move(d));
    events_.clear();
    tasks_.clear();
    resets_ = 0;
  }

  // The chain is named "A" on purpose: a peer with that node name stands for a sibling node in the
  // halt test.
  void Chain(uint64_t height, const std::string& hash = "local", uint64_t divergences = 0) {
    chains_ = {ForkLocalChain{"A", height, hash, divergences}};
  }
  static ForkPeerView Peer(const std::string& name, uint64_t height, const std::string& hash,
                           bool proven = true, std::vector<std::string> addrs = {}) {
    return ForkPeerView{"id-" + name, name, height, hash, std::move(addrs), proven};
  }

  util::FakeClock clock_;
  std::vector<ForkLocalChain> chains_;
  std::vector<ForkPeerView> peers_;
  std::set<std::string> subnets_;
  std::vector<util::Nanos> windows_;
  std::vector<std::string> events_, tasks_;
  int resets_ = 0;
  std::unique_ptr<ForkProtection> p_;
};

TEST_F(ForkProtectionTest, RejectsEscalateFromTheEighthWithinFiveMinutes) {
  Chain(100);
  peers_ = {Peer("p", 102, "x")};
  // An old reject drops out of the window before the count is taken.
  p_->RecordRejectedBlock(1, "s0", "id-s0", "ph");
  // The first reject is now exactly as old as the window. If it still counted, the seventh reject
  // below would be the eighth and start a task.
  clock_.Advance(5min);
  for (int i = 1; i <= 7; ++i) {
    p_->RecordRejectedBlock(100, util::Format("s%d", i), util::Format("id-s%d", i), "ph");
  }
  EXPECT_TRUE(tasks_.empty());
  logging::LogWatch log;
  p_->RecordRejectedBlock(100, "s8", "id-s8", "ph");
  EXPECT_EQ(tasks_, std::vector<std::string>{"forkProtection-rejectEscalation"});
  EXPECT_TRUE(log.Has("[FORK-PROTECT] PrevHash-Reject-Kaskade: 8 Rejects in 5m0s"));
  EXPECT_EQ(resets_, 1);
  EXPECT_EQ(events_, std::vector<std::string>{"fork_reject_escalation_reset"});

  // Within 120 s the next reject starts nothing; a direct second escalation ends silently.
  clock_.Advance(60s);
  // All nine rejects since the clock moved are inside the window, so only the 120 s spacing holds
  // this one back.
  p_->RecordRejectedBlock(100, "s9", "id-s9", "ph");
  EXPECT_EQ(tasks_.size(), 1u);
  logging::LogWatch quiet;
  p_->EscalateRejectedBlockFork(9);
  EXPECT_TRUE(quiet.Lines().empty());
  EXPECT_EQ(resets_, 1);
}

TEST_F(ForkProtectionTest, RejectsCountOncePerPeerIdentityAndHeight) {
  // Reject i of a case: its height, sender name and peer identity (empty: not from a peer).
  struct Reject {
    uint64_t height;
    std::string sender;
    std::string peer;
  };
  struct Case {
    std::string name;
    int rejects;
    // A plain function pointer is enough because the lambdas below capture nothing. The index
    // starts at 0.
    Reject (*reject)(int i);
    bool escalates;
  };
  const std::vector<Case> cases = {
      {"one peer repeating one block", 50,
       [](int) {
         // All fifty rejects share the key (id-liar, 100) and count as one.
         return Reject{100, "liar", "id-liar"};
       },
       false},
      {"one peer under eight names", 50,
       [](int i) {
         // The name runs from liar0 to liar7, but the identity and height stay the same, so the
         // count is still one.
         return Reject{100, util::Format("liar%d", i % 8), "id-liar"};
       },
       false},
      {"one peer, eight heights", 8,
       [](int i) {
         // Heights 100 to 107 give eight different keys for one identity, which reaches the
         // escalation count.
         return Reject{100 + static_cast<uint64_t>(i), "liar", "id-liar"};
       },
       true},
      {"eight peers under one name", 8,
       [](int i) {
         return Reject{100, "same", util::Format("id-%d", i)};
       },
       true},
      {"eight seed roots", 8,
       [](int i) {
         // With an empty peer identity the sender is what counts, so eight different roots give
         // eight rejects.
         return Reject{100, util::Format("http://198.18.0.%d:8080", i + 1), ""};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still between cases, so without a fresh object the 120 s spacing of an
    // earlier escalation would block the next one.
    Rebuild();
    Chain(100);
    peers_ = {Peer("ahead", 200, "x")};  // proven and far ahead: an escalation resets
    for (int i = 0; i < c.rejects; ++i) {
      const Reject r = c.reject(i);
      p_->RecordRejectedBlock(r.height, r.sender, r.peer, "ph");
    }
    EXPECT_EQ(tasks_.size(), c.escalates ? 1u : 0u);
    EXPECT_EQ(resets_, c.escalates ? 1 : 0);
  }
}

TEST_F(ForkProtectionTest, UnprovenPeersAheadResetNothing) {
  Chain(100);
  // At height 200 against 100 this peer would cause a reset if it were proven, so the missing
  // proof alone decides the case.
  peers_ = {Peer("liar", 200, "x", /*proven=*/false)};
  for (int i = 0; i < 8; ++i) p_->RecordRejectedBlock(100, "liar", util::Format("id-%d", i), "ph");
  // The cascade is looked at, but an unproven peer is no evidence of a longer chain.
  EXPECT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(resets_, 0);
}

TEST_F(ForkProtectionTest, EscalationResetsOnlyWithAPeerTwoAhead) {
  struct Case {
    uint64_t top;
    bool reset;
  };
  // With the local chain at 100, a peer at 101 is one ahead and too close, while 102 is the lowest
  // height that resets.
  for (const Case& c : {Case{101, false}, Case{102, true}}) {
    SCOPED_TRACE(c.top);
    Rebuild();
    Chain(100);
    // The second peer is behind the local chain and must not affect the highest peer height.
    peers_ = {Peer("p", c.top, "x"), Peer("q", 90, "y")};
    logging::LogWatch log;
    p_->EscalateRejectedBlockFork(8);
    EXPECT_EQ(resets_, c.reset ? 1 : 0);
    EXPECT_EQ(log.Has("[FORK-PROTECT] Kein Peer signifikant weiter (max_peer=101, lokal=100) — "
                      "kein Reset noetig"),
              !c.reset);
    EXPECT_EQ(windows_.back(), 10s);
  }
}

TEST_F(ForkProtectionTest, DivergencePauseFromFiveForThirtySeconds) {
  // Four divergences are one short of kDivergencePauseCount, so no pause may start.
  Chain(100, "local", 4);
  p_->RecordStateDivergenceForForkProtection();
  EXPECT_FALSE(p_->GetForkProtectionStatusDetails().active);
  Chain(100, "local", 5);
  p_->RecordStateDivergenceForForkProtection();
  EXPECT_EQ(events_, std::vector<std::string>{"fork_divergence_mining_pause"});
  clock_.Advance(10s);
  p_->RecordStateDivergenceForForkProtection();  // during the pause: nothing
  EXPECT_EQ(events_.size(), 1u);
  ForkProtectionStatus s = p_->GetForkProtectionStatusDetails();
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.fork_halted);
  // Ten of the thirty seconds have passed, which leaves 20 s.
  EXPECT_EQ(s.reason, "STATE-DIVERGENZ-PAUSE: Mining pausiert noch 20s");
  // This makes 31 s since the pause began, one second past its end.
  clock_.Advance(21s);
  EXPECT_FALSE(p_->GetForkProtectionStatusDetails().active);
  // A second read checks that the status stays inactive after the first one has met the expired
  // pause.
  EXPECT_FALSE(p_->GetForkProtectionStatusDetails().active);
}

TEST_F(ForkProtectionTest, SameHeightPeersSetTheHalt) {
  struct Case {
    std::string name;
    uint64_t local;
    std::vector<ForkPeerView> peers;
    bool halt;
  };
  // Each row without a halt fails one condition. Height 49 is one below kP2PForkMinHeight; two
  // different hashes give one peer each, not two on the same hash; and peer "A" bears the local
  // chain's name, which leaves only one peer that counts.
  const std::vector<Case> cases = {
      {"height 49 is never compared", 49, {Peer("p", 49, "x"), Peer("q", 49, "x")}, false},
      {"one other hash", 500, {Peer("p", 500, "x"), Peer("q", 500, "local")}, false},
      {"two with one hash", 500, {Peer("p", 500, "x"), Peer("q", 500, "x")}, true},
      {"two hashes", 500, {Peer("p", 500, "x"), Peer("q", 500, "y")}, false},
      {"other heights are not compared", 500, {Peer("p", 499, "x"), Peer("q", 501, "x")}, false},
      {"siblings never count", 500, {Peer("A", 500, "x"), Peer("q", 500, "x")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object also forgets the time of the last check; otherwise the 60 s spacing would skip
    // every case after the first.
    Rebuild();
    Chain(c.local);
    peers_ = c.peers;
    p_->CheckP2PForkDivergence();
    const ForkProtectionStatus s = p_->GetForkProtectionStatusDetails();
    EXPECT_EQ(s.fork_halted, c.halt);
    if (c.halt) {
      EXPECT_EQ(s.fork_height, c.local);
      EXPECT_EQ(s.mismatch_count, 2);
      EXPECT_EQ(s.reason, "FORK bei #500: 2 Peers melden anderen Hash (seit 0s)");
      EXPECT_EQ(events_, std::vector<std::string>{"fork_confirmed_p2p_halt"});
    }
  }
}

TEST_F(ForkProtectionTest, HaltIsLiftedWhenTheHeightMovesOrTheMajorityFades) {
  struct Case {
    uint64_t local;
    bool peers_still_disagree;
    bool kept;
  };
  // The halt is set at 1000 and lifted above 1020 or below 990. So 1021 and 989 lift it, while
  // 1020 is on the edge and keeps it as long as both peers disagree.
  const std::vector<Case> cases = {
      {1021, true, false}, {989, true, false}, {1020, true, true}, {1020, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    Rebuild();
    Chain(1000);
    peers_ = {Peer("p", 1000, "x"), Peer("q", 1000, "x")};
    p_->CheckP2PForkDivergence();
    ASSERT_TRUE(p_->GetForkProtectionStatusDetails().fork_halted);
    Chain(c.local);
    // The peers move to the new local height, since other heights are not compared. When the
    // disagreement fades, p reports the local hash and only q still differs, one short of the two
    // needed.
    peers_ = {Peer("p", c.local, c.peers_still_disagree ? "x" : "local"), Peer("q", c.local, "x")};
    clock_.Advance(59s);
    p_->CheckP2PForkDivergence();  // the 60 s spacing: not yet
    EXPECT_TRUE(p_->GetForkProtectionStatusDetails().fork_halted);
    // Together with the 59 s this reaches the 60 s spacing exactly, so the next check runs.
    clock_.Advance(1s);
    p_->CheckP2PForkDivergence();
    const ForkProtectionStatus s = p_->GetForkProtectionStatusDetails();
    EXPECT_EQ(s.fork_halted, c.kept);
  }
}

TEST_F(ForkProtectionTest, IsolationNeedsThreePeersAllOnTheLocalSubnet) {
  EXPECT_EQ(IpToSubnet24("192.168.1.7"), "192.168.1.0/24");
  // An IPv6 address comes back unchanged, without a /24 form.
  EXPECT_EQ(IpToSubnet24("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(ExtractIPFromMultiaddrRaw("/ip4/192.168.1.9/tcp/4001/p2p/x"), "192.168.1.9");
  // Each of these peers lists a loopback address before its LAN address, so the isolated case also
  // depends on loopback not being taken for the peer's subnet.
  const auto local = [](int n) {
    return Peer(util::Format("l%d", n), 10, "h", true,
                {"/ip4/127.0.0.1/tcp/1", util::Format("/ip4/192.168.1.%d/tcp/4001", n)});
  };
  struct Case {
    std::string name;
    std::vector<ForkPeerView> peers;
    bool isolated;
  };
  const std::vector<Case> cases = {
      {"two local", {local(1), local(2)}, false},
      {"three local", {local(1), local(2), local(3)}, true},
      {"three local and one 10.",
       {local(1), local(2), local(3), Peer("t", 10, "h", true, {"/ip4/10.0.0.5/tcp/4001"})},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rebuild();
    subnets_ = {"192.168.1.0/24"};
    peers_ = c.peers;
    p_->MarkWatchdogStarted();
    clock_.Advance(299s);
    p_->CheckNetworkIsolation();  // inside the start-up grace
    EXPECT_FALSE(p_->GetForkProtectionStatusDetails().isolated);
    // Now 300 s have passed since MarkWatchdogStarted, which is the whole grace, and the check
    // takes effect.
    clock_.Advance(1s);
    p_->CheckNetworkIsolation();
    EXPECT_EQ(p_->GetForkProtectionStatusDetails().isolated, c.isolated);
    EXPECT_EQ(windows_.back(), 120s);
  }
  // Halt and isolation together: only the halt is shown.
  Chain(500);
  peers_.push_back(Peer("p", 500, "x", true, {"/ip4/192.168.1.20/tcp/1"}));
  peers_.push_back(Peer("q", 500, "x", true, {"/ip4/192.168.1.21/tcp/1"}));
  p_->CheckNetworkIsolation();
  EXPECT_FALSE(p_->GetForkProtectionStatusDetails().isolated);  // the 10. peer is still there
  peers_.erase(peers_.begin() + 3);
  p_->CheckNetworkIsolation();
  p_->CheckP2PForkDivergence();
  const ForkProtectionStatus s = p_->GetForkProtectionStatusDetails();
  EXPECT_TRUE(s.fork_halted);
  EXPECT_FALSE(s.isolated);
}

}  // namespace
}  // namespace zovuduv::node
