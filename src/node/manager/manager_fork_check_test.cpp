/*
 * Tests how tip votes become a verdict and what the manager then does, from the bare tally up to a
 * fork report sent through a node's callback. The tally functions are fed tables of hashes; the
 * other tests run a manager with local nodes, raw peers with hand-built handshakes, a fake clock
 * and a fake HTTP client. A typical test builds a local chain, lets peers greet it, runs one check
 * and reads the result from log lines, events, counters and the requests that arrived. Repairs and
 * block requests run on background tasks, so their effects are awaited rather than read at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/env.h"
#include "httpclient/fake_client.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/manager/manager_test_support.h"
#include "node/manager/tip_votes.h"

namespace zovuduv::node {
namespace {

using network::testing::Eventually;
using testing::RawPeer;
using testing::TestBlockMaker;

// A peer as the fork check meets it: its handshake's tip (height as a block count) and whether
// the handshake is signed (proven) and claims a validator role.
struct PeerSpec {
  std::string name;
  // Index of the test wallet that signs the handshake. A vote depends on this wallet's address
  // being registered, so peers meant to vote use different indexes.
  size_t wallet = 1;
  uint64_t count = 0;
  std::string hash;
  // When false, Meet neither registers the wallet nor leaves a signature on the handshake, so the
  // peer can report a tip but has no vote.
  bool proven = true;
  std::string role = "validator";
};

// Stands in for the chain sync services and records what the check asks of them. The repair
// arrives on a manager task while the test thread reads the list, hence the mutex around it; the
// counter and the flag are atomic. The roots have no lock, so they must be filled before a check
// runs.
class RecordingChainSync : public ChainSyncServices {
 public:
  std::vector<std::string> CollectHTTPSeedRootsForBlockPull() override { return roots; }
  void TriggerHTTPForkRepairFromSeed(Node& node, const std::string& root,
                                     std::stop_token) override {
    std::lock_guard l(mu);
    // Keeps node and root together, so a test can tell both who repairs and from which seed.
    repairs.push_back(node.name() + "@" + root);
  }
  void SignalRoundForkAbort() override { aborts.fetch_add(1); }
  bool InCatchUpMode() const override { return catch_up.load(); }
  std::vector<std::string> Repairs() {
    std::lock_guard l(mu);
    return repairs;
  }

  std::vector<std::string> roots;
  std::atomic<int> aborts{0};
  std::atomic<bool> catch_up{false};
  std::mutex mu;
  std::vector<std::string> repairs;
};

// Fixture that plays the network around the manager's nodes. Meet must come before Check, because
// a check without a fresh peer returns before it counts anything.
class ForkCheckTest : public testing::ChainManagerTest {
 protected:
  // Connects the peers to `node` and waits until the node has taken their handshakes.
  void Meet(Node& node, const std::vector<PeerSpec>& specs) {
    for (const PeerSpec& s : specs) {
      auto peer = std::make_unique<RawPeer>(net_, &clock_, s.name);
      // Validators with standing, as the registry holds them; others greet without any.
      if (s.proven && network::IsValidatorRole(s.role)) {
        mgr().engine().RegisterValidator(s.name, core::testing::TestWallet(s.wallet).address(),
                                         false, true, consensus::AddressProof::kProven);
      }
      peer->Connect(node);
      network::HandshakePayload hs =
          peer->Handshake(core::testing::TestWallet(s.wallet), s.count, s.hash, s.role);
      // Cleared after the payload is built, so an unproven peer differs from a proven one in
      // nothing but the missing signature.
      if (!s.proven) hs.signature.clear();
      peer->Send(node, network::msg::kHandshake, hs, s.count, s.hash, s.role);
      peer->PingAndWait(node);
      peers_.push_back(std::move(peer));
    }
  }

  // Gives each peer its own name and its own wallet, counting up from first_wallet. Both matter:
  // votes with the same name and hash are merged, and each address is registered separately. With
  // first_wallet 3 and n 4 the wallets are 3 to 6.
  static std::vector<PeerSpec> Peers(const std::string& prefix, int n, uint64_t count,
                                     const std::string& hash, size_t first_wallet = 1,
                                     bool proven = true) {
    std::vector<PeerSpec> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(
          {prefix + std::to_string(i), first_wallet + static_cast<size_t>(i), count, hash, proven});
    }
    return out;
  }

  // Runs the check directly on the caller's thread, past the height gate and the three-second
  // wait. The number of participants is the weight of the local hash in the tally. A failed
  // assertion here leaves this helper but not the calling test.
  void Check(const NodePtr& ref, std::vector<NodePtr> participants) {
    const std::optional<core::Block> tip = ref->chain()->GetLastBlock();
    ASSERT_TRUE(tip.has_value());
    mgr().CheckChainHealthAndRepair(ref, participants, tip->index, tip->hash, "test");
  }

  // Takes events off the queue until the type turns up, and those passed over are lost. Tests must
  // therefore ask for events in the order they were emitted.
  bool EventSeen(const std::string& type) {
    return Eventually([&] {
      while (std::optional<NodeEvent> e = mgr().events().TryPop()) {
        if (e->type == type) return true;
      }
      return false;
    });
  }

  // Holds the peers beyond Meet, so tests can look up which requests each one received.
  std::vector<std::unique_ptr<RawPeer>> peers_;
};

// A tip hash that no local chain here has. Logs show its first 12 characters, which is the form
// the tally text is compared with.
const std::string kForkHash = "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0";

TEST(TipVotesTest, MajorityAndVerdict) {
  struct Case {
    std::string name;
    int own_weight;
    std::vector<std::string> same, forks;
    std::string want_majority;
    bool want_minority;
  };
  // The local hash is "a", and its count is the own weight plus the same-tip votes. In these rows
  // a lead of two makes a minority (2 against 4, 1 against 3), while a lead of one does not (1
  // against 2, 2 against 3). The majority hash can thus be a foreign one without a minority
  // verdict.
  const std::vector<Case> cases = {
      {"three locals outvote two", 3, {}, {"b", "b"}, "a", false},
      {"two against four", 1, {"a"}, {"b", "b", "b", "b"}, "b", true},
      {"one against two is a tie", 1, {}, {"b", "b"}, "b", false},
      {"lead of one is not enough", 1, {"a"}, {"b", "b", "b"}, "b", false},
      {"equal counts go to the lower hash", 1, {}, {"0"}, "0", false},
      {"weight below one counts one", 0, {}, {"b", "b", "b"}, "b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No attestation counter is passed, so equal counts are settled by the hash alone: "0" sorts
    // before "a".
    const TipVoteTally t = MajorityHashFromTipVotes("a", c.own_weight, c.same, c.forks, nullptr);
    EXPECT_EQ(t.majority_hash, c.want_majority);
    EXPECT_EQ(IsMinorityVerdict(t, "a"), c.want_minority);
  }
  // Attestations break a tie before the byte order, whatever order the votes come in.
  const auto attested = [](const std::string& h) -> int64_t { return h == "z" ? 5 : 0; };
  // Both "c" and "z" have two votes against one for "a". Byte order would pick "c", so "z" can win
  // only through its attestations.
  EXPECT_EQ(MajorityHashFromTipVotes("a", 1, {}, {"z", "c", "c", "z"}, attested).majority_hash,
            "z");
  EXPECT_EQ(MajorityHashFromTipVotes("a", 1, {}, {"c", "z", "z", "c"}, attested).majority_hash,
            "z");
}

TEST(TipVotesTest, AttestationQuorum) {
  // The values fit n / 2 + 1 up to nine and 60 percent rounded up from ten on. The step shows at
  // 9, where 60 percent would give 6 instead of 5, and at 11, where half plus one would give 6
  // instead of 7.
  const std::vector<std::pair<int, int>> cases = {{0, 1},  {1, 1},  {2, 2},   {9, 5},
                                                  {10, 6}, {11, 7}, {100, 60}};
  for (const auto& [n, want] : cases) EXPECT_EQ(AttestationQuorum(n), want) << n;
}

TEST_F(ForkCheckTest, MinorityStartsRepairAlarmAndEvents) {
  NodePtr a = Local("A", 210);
  ASSERT_NE(a, nullptr);
  const uint64_t h = a->chain()->GetLastBlock()->index;  // 209
  const std::string ours = a->chain()->GetLastBlock()->hash;
  // Peers report block counts, so a tip at index 209 is matched by a count of 210. With h instead
  // of h + 1 they would count as shorter and cast no vote.
  std::vector<PeerSpec> specs = Peers("fork", 4, h + 1, kForkHash, 1);
  specs.push_back({"same", 5, h + 1, ours});
  Meet(*a, specs);

  // One participant and one agreeing peer make 2 votes against 4, a lead large enough for the
  // alarm.
  Check(a, {a});
  EXPECT_EQ(CountLogs("=> ALERT + REPAIR (we are in minority)"), 1);
  EXPECT_EQ(CountLogs("same_tip_peers=1 fork_peers=4"), 1);
  EXPECT_TRUE(a->pending_majority_repair());
  EXPECT_TRUE(mgr().IsForkDetected());
  EXPECT_EQ(OpCount("fork_minority_repair"), 1);
  bool notified = false;
  for (const auto& n : mgr().notifications().GetAll()) {
    notified |= n.title == "Fork erkannt bei Block " + std::to_string(h) && n.level == "critical";
  }
  EXPECT_TRUE(notified);
  EXPECT_TRUE(EventSeen("fork_detected"));
  // The repair asks one of the majority's peers from H - 200.
  EXPECT_TRUE(Eventually([&] {
    // All peers are searched, because the repair goes to the first vote for the majority hash, and
    // that order comes from the merged peer map, not from the order of meeting. The expected start
    // is 209 - 200 = 9.
    for (const auto& p : peers_) {
      for (uint64_t from : p->RequestedFrom()) {
        if (from == h - 200) return true;
      }
    }
    return false;
  }));

  // A second minority check raises no second alarm; a check that finds no fork vote clears it.
  Check(a, {a});
  // The alarm flag is still set, so the metric is not recorded again. The fork_detected events do
  // go out once more, and the later wait for fork_resolved skips over them.
  EXPECT_EQ(OpCount("fork_minority_repair"), 1);
  clock_.Advance(std::chrono::seconds(11));  // every fork peer is stale now
  // A fresh peer is needed for the alarm to clear: with every peer older than 10 seconds the check
  // would return early and leave the flag set.
  Meet(*a, {{"same2", 6, h + 1, ours}});
  Check(a, {a});
  EXPECT_FALSE(mgr().IsForkDetected());
  EXPECT_EQ(OpCount("fork_resolved"), 1);
  EXPECT_EQ(CountLogs("Fork-Status aufgeloest — Chain ist wieder konsistent"), 1);
  EXPECT_TRUE(EventSeen("fork_resolved"));
}

TEST_F(ForkCheckTest, ThreeLocalsOutvoteTwoForkPeers) {
  std::vector<NodePtr> locals;
  for (size_t i = 0; i < 3; ++i) {
    locals.push_back(Local("L" + std::to_string(i), 5, i));
    ASSERT_NE(locals.back(), nullptr);
  }
  // GetHeight is a block count and so compares directly with what peers report. Wallets from 10 on
  // keep clear of the locals' 0 to 2.
  Meet(*locals[0], Peers("fork", 2, locals[0]->chain()->GetHeight(), kForkHash, 10));
  Check(locals[0], locals);
  EXPECT_EQ(CountLogs("=> NO_ALERT (we have majority)"), 1);
  // The three participants weigh 3 although no peer shares their tip. The closing bracket makes
  // sure that no further hash was counted.
  EXPECT_EQ(CountLogs("votes=3 other_hash=f0f0f0f0f0f0 votes=2]"), 1);
  EXPECT_FALSE(locals[0]->pending_majority_repair());
  EXPECT_FALSE(mgr().IsForkDetected());
}

TEST_F(ForkCheckTest, OneLocalAgainstTwoIsATie) {
  NodePtr a = Local("A", 5);
  ASSERT_NE(a, nullptr);
  Meet(*a, Peers("fork", 2, a->chain()->GetHeight(), kForkHash, 10));
  // A second identity under a taken name with the same tip adds no vote.
  Meet(*a, {{"fork0", 10, a->chain()->GetHeight(), kForkHash}});
  // If the repeated name counted, the tally would be 1 against 3 and raise the alarm; with the
  // vote dropped it stays at 1 against 2.
  Check(a, {a});
  EXPECT_EQ(CountLogs("=> NO_ALERT (tie — waiting for more data)"), 1);
  EXPECT_EQ(CountLogs("fork_peers=2 "), 1);
  EXPECT_FALSE(a->pending_majority_repair());
  EXPECT_FALSE(mgr().IsForkDetected());
}

TEST_F(ForkCheckTest, OnlyProvenValidatorsVote) {
  NodePtr a = Local("A", 5);
  ASSERT_NE(a, nullptr);
  const uint64_t count = a->chain()->GetHeight();
  // Ten peers on another hash whose handshakes prove nothing, and one that proves a wallet
  // no validator holds, cast no vote: no verdict, no repair.
  std::vector<PeerSpec> cheap = Peers("sybil", 10, count, kForkHash, 1, /*proven=*/false);
  for (PeerSpec& s : cheap) s.wallet = 1;
  // This peer signs its handshake, but its role keeps Meet from registering wallet 2. It proves an
  // address, just not a validator's.
  cheap.push_back({"plainpeer", 2, count, kForkHash, true, "peer"});
  Meet(*a, cheap);
  // A proven peer whose own wallet is no validator's, listing a sibling under a registered
  // validator's address: the sibling is a claim, not what the handshake proved.
  mgr().engine().RegisterValidator("realval", core::testing::TestWallet(7).address(), false, true,
                                   consensus::AddressProof::kProven);
  {
    auto liar = std::make_unique<RawPeer>(net_, &clock_, "liar");
    liar->Connect(*a);
    network::HandshakePayload hs =
        liar->Handshake(core::testing::TestWallet(2), count, kForkHash, "peer");
    network::SiblingNodeInfo sib;
    sib.name = "realval-sibling";
    sib.address = core::testing::TestWallet(7).address();
    sib.role = "validator";
    sib.chain_height = count;
    hs.sibling_nodes.push_back(sib);
    // The sibling was added after the payload had been built, so the changed payload is signed
    // again. The case needs a liar that is proven by its own wallet; otherwise it could be turned
    // away for its signature and say nothing about siblings.
    hs.signature = core::testing::TestWallet(2)
                       .Sign(Node::HandshakeSigningText(liar->id().ToString(), hs))
                       .value();
    liar->Send(*a, network::msg::kHandshake, hs, count, kForkHash, "peer");
    liar->PingAndWait(*a);
    peers_.push_back(std::move(liar));
  }
  Check(a, {a});
  // The diagnosis line is written only when there is a fork vote, so its absence shows that none
  // of the twelve peers was counted.
  EXPECT_EQ(CountLogs("[FORK-DIAG]"), 0);
  EXPECT_FALSE(a->pending_majority_repair());
  EXPECT_FALSE(mgr().IsForkDetected());

  // Four proven validators on that hash do.
  Meet(*a, Peers("val", 4, count, kForkHash, 3));
  Check(a, {a});
  EXPECT_EQ(CountLogs("=> ALERT + REPAIR (we are in minority)"), 1);
  // Four, not more: the earlier peers report the same hash and still do not count. The trailing
  // space keeps a number such as 40 from matching.
  EXPECT_EQ(CountLogs("fork_peers=4 "), 1);
  EXPECT_TRUE(a->pending_majority_repair());
}

TEST_F(ForkCheckTest, StalePeersStartNothing) {
  NodePtr a = Local("A", 5);
  ASSERT_NE(a, nullptr);
  Meet(*a, Peers("fork", 4, a->chain()->GetHeight(), kForkHash, 1));
  auto sync = std::make_shared<RecordingChainSync>();
  sync->roots = {"http://seed1:8080"};
  auto http = std::make_shared<httpclient::FakeClient>();
  // Services and client are set so that a question to the seed would show up in the requests. None
  // may come, because the check ends at the empty fresh peer list, before it looks at the seeds.
  mgr().SetChainSyncServices(sync, http);
  clock_.Advance(std::chrono::seconds(11));
  Check(a, {a});
  EXPECT_EQ(CountLogs("[FORK-DIAG]"), 0);
  EXPECT_TRUE(http->requests().empty());
  EXPECT_FALSE(a->pending_majority_repair());
}

TEST_F(ForkCheckTest, LongerChainsAreAskedByGap) {
  struct Case {
    uint64_t ahead;
    bool whole_chain;
  };
  // The two sides of the limit: a gap above 50 asks for the whole chain, a gap of exactly 50 only
  // for blocks.
  for (const Case& c : {Case{51, true}, Case{50, false}}) {
    SCOPED_TRACE(c.ahead);
    // A wallet without coins, so the node can leave before the next case: the check looks
    // at the peers of every local host.
    NodePtr a = Local("A" + std::to_string(c.ahead), 5, 20);
    ASSERT_NE(a, nullptr);
    const core::Block tip = *a->chain()->GetLastBlock();
    const uint64_t count = a->chain()->GetHeight();
    // Met at our height, then reporting a longer chain (as a later block announcement does),
    // so the handshake itself asks for nothing. Longer chains are followed whoever reports
    // them: the blocks are checked on arrival.
    Meet(*a, {{"long" + std::to_string(c.ahead), 1, count, tip.hash, false}});
    RawPeer& peer = *peers_.back();
    // Raises the reported count only after the handshake. With 5 local blocks the peer then stands
    // at 56 or 55.
    a->host()->tables().UpdatePeerChainInfo(peer.id(), count + c.ahead, kForkHash);
    Check(a, {a});
    EXPECT_EQ(CountLogs("hat laengere Chain (" + std::to_string(count + c.ahead) + " > " +
                        std::to_string(count) + ", Luecke: " + std::to_string(c.ahead) +
                        "). Sync wird angefordert."),
              1);
    if (c.whole_chain) {
      EXPECT_TRUE(peer.WaitFor(network::msg::kRequestChain));
      EXPECT_EQ(peer.Count(network::msg::kRequestBlocks), 0u);
    } else {
      // The request starts at our own tip index, 4 here, not at the first missing block.
      EXPECT_EQ(peer.RequestedFrom(1), std::vector<uint64_t>{tip.index});
      EXPECT_EQ(peer.Count(network::msg::kRequestChain), 0u);
    }
    // If the first node stayed, its peer at 56 blocks would still be the longest in the second
    // round, and the gap would be 51 again instead of 50.
    ASSERT_TRUE(mgr().RemoveNode(a->name()).ok());
  }
}

TEST_F(ForkCheckTest, SeedsVoteWhenTheTipIsOld) {
  NodePtr a = Local("A", 5);
  ASSERT_NE(a, nullptr);
  const core::Block tip = *a->chain()->GetLastBlock();
  // A fresh peer below our tip: the check runs, but no peer votes.
  Meet(*a, {{"behind", 1, a->chain()->GetHeight() - 1, kForkHash}});
  auto sync = std::make_shared<RecordingChainSync>();
  auto http = std::make_shared<httpclient::FakeClient>();
  const std::string q =
      "/api/blockchain/blocks?from=" + std::to_string(tip.index) + "&limit=1&ascending=true";
  // Only the hash is changed. The index must stay the tip's, since an answer for another index
  // yields no hash.
  core::Block other = tip;
  other.hash = kForkHash;
  const std::string body = "[" + core::EncodeBlock(other).value() + "]";
  for (int i = 1; i <= 3; ++i) {
    sync->roots.push_back("http://seed" + std::to_string(i) + ":8080");
    http->Reply(sync->roots.back() + q, 200, body);
  }
  sync->roots.push_back("http://seed4:8080");
  http->Reply("http://seed4:8080" + q, 500, "{}");
  sync->roots.push_back("http://seed5:8080");
  // One byte more than the answer limit, with a status of 200, so that only the size can be the
  // reason for dropping it.
  http->Reply("http://seed5:8080" + q, 200, std::string(kMaxBlockHashAnswerBytes + 1, ' '));
  mgr().SetChainSyncServices(sync, http);

  // The maker's blocks are far older than 150 s at the test's clock: every seed is asked;
  // three disagree (the failing and the oversized answer cast nothing): 1 against 3.
  Check(a, {a});
  EXPECT_EQ(http->requests().size(), 5u);
  // The second number counts the roots collected, including the two that gave no usable answer.
  EXPECT_EQ(CountLogs("3 von 5 HTTP-Seeds haben abweichenden Hash"), 1);
  EXPECT_EQ(CountLogs("=> ALERT + REPAIR (we are in minority)"), 1);
  EXPECT_EQ(sync->aborts.load(), 1);
  EXPECT_TRUE(Eventually([&] { return sync->Repairs().size() == 1; }));
  // Seed votes are stored in the order of the roots and the repair takes the first one for the
  // majority hash, hence seed1. A seed vote is routed through the checked node, hence "A".
  EXPECT_EQ(sync->Repairs().front(), "A@http://seed1:8080");
}

TEST_F(ForkCheckTest, SeedVotesFollowTheConfiguredSeedsOncePerHost) {
  NodePtr a = Local("A", 5);
  ASSERT_NE(a, nullptr);
  const core::Block tip = *a->chain()->GetLastBlock();
  Meet(*a, {{"behind", 1, a->chain()->GetHeight() - 1, kForkHash}});
  const std::string q =
      "/api/blockchain/blocks?from=" + std::to_string(tip.index) + "&limit=1&ascending=true";
  core::Block other = tip;
  other.hash = kForkHash;
  const std::string fork = "[" + core::EncodeBlock(other).value() + "]";
  const std::string same = "[" + core::EncodeBlock(tip).value() + "]";
  struct Case {
    std::string name;
    std::vector<std::string> configured;
    std::vector<std::pair<std::string, bool>> roots;  // root, answers the fork hash
    // Whether the warning about differing seeds is expected, not the fork alarm. In the second
    // case one host casts one vote, and 1 against 1 starts no repair.
    bool alert;
  };
  // The quiet case has to come first: the log count covers the whole test so far, and a warning
  // from the other case would spoil its expected zero.
  const std::vector<Case> cases = {
      {"five peer-derived roots cannot outvote three agreeing seeds",
       {"seed1", "seed2", "seed3"},
       {{"http://seed1:8080", false},
        {"http://seed2:8080", false},
        {"http://seed3:8080", false},
        {"http://peer1:8080", true},
        {"http://peer2:8080", true},
        {"http://peer3:8080", true},
        {"http://peer4:8080", true},
        {"http://peer5:8080", true}},
       false},
      {"one host behind four ports votes once",
       {},
       {{"http://peer1:8080", true},
        {"http://peer1:8081", true},
        {"http://peer1:8082", true},
        {"http://peer1:8083", true}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::EnvSettings env;
    env.seed_hosts = c.configured;
    // Must be in force before Check, which reads the seed hosts while it runs. It lasts for one
    // pass of the loop, so each case has its own seeds.
    config::ScopedEnvSettings scoped(env);
    auto sync = std::make_shared<RecordingChainSync>();
    auto http = std::make_shared<httpclient::FakeClient>();
    for (const auto& [root, forked] : c.roots) {
      sync->roots.push_back(root);
      http->Reply(root + q, 200, forked ? fork : same);
    }
    mgr().SetChainSyncServices(sync, http);
    Check(a, {a});
    // Four roots were collected but one vote was cast, so the text reads 1 of 4. In the first case
    // the five foreign roots are skipped before they are asked, and the three seeds agree with the
    // local tip.
    EXPECT_EQ(CountLogs("1 von 4 HTTP-Seeds haben abweichenden Hash") > 0, c.alert);
    if (!c.alert) {
      EXPECT_EQ(CountLogs("HTTP-Seeds haben abweichenden Hash"), 0);
      EXPECT_EQ(sync->aborts.load(), 0);
      EXPECT_TRUE(sync->Repairs().empty());
    }
  }
}

TEST_F(ForkCheckTest, FetchRemoteBlockHashNeedsTheAskedBlock) {
  httpclient::FakeClient http;
  const std::string root = "http://seed:8080";
  const auto url = [&](uint64_t h) {
    return root + "/api/blockchain/blocks?from=" + std::to_string(h) + "&limit=1&ascending=true";
  };
  core::Block b;
  b.index = 7;
  b.hash = "abc";
  http.Reply(url(7), 200, "[" + core::EncodeBlock(b).value() + "]");
  http.Reply(url(8), 200, "[" + core::EncodeBlock(b).value() + "]");  // another index
  http.Reply(url(9), 200, "{\"error\":\"x\"}");
  http.Reply(url(10), 200, "[]");
  EXPECT_EQ(FetchRemoteBlockHash(http, root, 7, std::chrono::seconds(5)), "abc");
  // Four ways to get no hash: a block with another index, an object instead of a list, an empty
  // list, and a height for which no reply was set up.
  for (uint64_t h : {8, 9, 10, 11}) {
    EXPECT_EQ(FetchRemoteBlockHash(http, root, h, std::chrono::seconds(5)), "") << h;
  }
  // The size limit goes out with the request, so the client knows it before it reads the answer.
  EXPECT_EQ(http.requests().front().max_body, kMaxBlockHashAnswerBytes);
}

// Participation needs both sides open: the node state must allow mining, proposing and attesting,
// and the sync services must be neither catching up nor warming up. Each side is closed on its own
// here, and catch-up is switched off again so that the last result comes from the state alone.
TEST_F(ForkCheckTest, ParticipationGate) {
  auto sync = std::make_shared<RecordingChainSync>();
  mgr().SetChainSyncServices(sync, nullptr);
  EXPECT_FALSE(mgr().IsConsensusParticipationBlocked());
  sync->catch_up = true;
  EXPECT_TRUE(mgr().IsConsensusParticipationBlocked());
  sync->catch_up = false;
  ASSERT_TRUE(mgr().state().SetNodeState("SYNCING", "test", ""));
  EXPECT_TRUE(mgr().IsConsensusParticipationBlocked());
}

TEST_F(ForkCheckTest, HeightGateLetsEachHeightThroughOnceAndFallsBackAfterTruncation) {
  NodePtr a = Local("A", 8);  // tip index 7
  ASSERT_NE(a, nullptr);
  // Each started check waits on the fake clock, which the test never moves: the running
  // checks are the ones the gate let through.
  const auto checks = [] {
    int n = 0;
    for (const auto& t : ruriro::RunningTasks()) n += t.name == "immediateForkCheck";
    return n;
  };
  // The gate looks at the height alone, so the hashes can stay empty.
  mgr().HandleImmediateForkCheck(7, "", "");
  ASSERT_TRUE(Eventually([&] { return checks() == 1; }));
  mgr().HandleImmediateForkCheck(7, "", "");
  mgr().HandleImmediateForkCheck(6, "", "");
  // No wait is needed, because the gate decides within the call, before any task is started.
  EXPECT_EQ(checks(), 1);

  // After a truncation to 5 blocks the tip's height (4) is checked again, once.
  ASSERT_TRUE(a->chain()->TruncateToHeight(4));
  ASSERT_EQ(a->chain()->GetHeight(), 5u);
  // The gate stands at 7 and the chain has 5 blocks, so it drops to 5 - 2 = 3 and lets height 4
  // through, which sets it to 4. The next calls with 4 and 3 find a chain height of 5 above the
  // gate, so it is not lowered again and both are turned away.
  mgr().HandleImmediateForkCheck(4, "", "");
  ASSERT_TRUE(Eventually([&] { return checks() == 2; }));
  mgr().HandleImmediateForkCheck(4, "", "");
  mgr().HandleImmediateForkCheck(3, "", "");
  EXPECT_EQ(checks(), 2);
}

TEST_F(ForkCheckTest, ReportedForkIsCheckedOnTheMiningNodesAfterThreeSeconds) {
  PlaceWallet("M", 21);
  auto made = mgr().CreateNode(Cfg("M", "validator"));
  ASSERT_TRUE(made.ok()) << made.error().message();
  NodePtr m = *made;
  // The delayed check considers mining nodes only; without one it would return and the test would
  // wait in vain.
  ASSERT_TRUE(m->is_mining());
  while (maker_.Height() < 5) maker_.Next();
  ASSERT_TRUE(
      TestBlockMaker::Feed(*m->chain(), std::span<const core::Block>(maker_.blocks().data(), 5))
          .ok());
  const core::Block tip = *m->chain()->GetLastBlock();
  Meet(*m, Peers("fork", 4, m->chain()->GetHeight(), kForkHash, 1));

  // The node's fork report goes through its callback to the manager.
  m->callbacks().on_fork_detected(tip.index, tip.hash, kForkHash);
  // The clock may move only once the task is running, because its three seconds count from the
  // moment it starts to sleep.
  ASSERT_TRUE(Eventually([] { return TaskRunning("immediateForkCheck"); }));
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(CountLogs("[FORK-DIAG]"), 0);
  // Small steps, staying well inside the peers' 10 s freshness window.
  const auto checked = [&] { return CountLogs("trigger=immediate_after_block node=M") == 1; };
  // At most 12 steps of 0.5 seconds follow the first 2 seconds, 8 in all, so the fork peers still
  // count as fresh. The steps also cover a task that began its sleep a little late, and the short
  // real pause gives it time to wake and log.
  for (int i = 0; i < 12 && !checked(); ++i) {
    clock_.Advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(Eventually(checked));
  EXPECT_EQ(CountLogs("=> ALERT + REPAIR (we are in minority)"), 1);
  EXPECT_TRUE(m->pending_majority_repair());
}

}  // namespace
}  // namespace zovuduv::node
