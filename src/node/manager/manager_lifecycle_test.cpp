// The validator lifecycle: the promotion ticker, liveness and pause transactions, the
// self-healing peer choice, the empty-chain emergency, the network queries and the bootstrap
// promotion of a node that starts as a peer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/version.h"
#include "core/validator_state/validator_pause.h"
#include "httpclient/fake_client.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/manager/chain_manager_test_support.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using testing::ChainManagerTest;
using testing::ManagerTest;
using testing::TestBlockMaker;

// The pending transactions of `kind` in the node's pool.
std::vector<core::Transaction> Pooled(const Node& node, std::string_view kind) {
  std::vector<core::Transaction> out;
  for (core::Transaction& tx : node.chain()->Pool().Pending()) {
    if (tx.type == kind) out.push_back(std::move(tx));
  }
  return out;
}

// --- Promotion ticker

class PromotionTickerTest : public ManagerTest {};

TEST_F(PromotionTickerTest, StartsOnceWaitsThirtySecondsAndDropsMissedTicks) {
  // The hook keeps the first pass busy for 70 s of fake time, so the ticks at 60 s and 90 s both
  // fall due while it runs. They collapse into one late pass at 100 s, and the next tick stays on
  // the 30-second grid at 120 s instead of moving to 130 s.
  rec_->first_auto_heal_hold = std::chrono::seconds(70);
  mgr().StartPromotionTicker();
  mgr().StartPromotionTicker();
  ASSERT_TRUE(rec_->WaitFor("StartBlockPullLoop"));
  // The ticker thread must be parked on the fake clock before the time moves. If Advance ran
  // first, the ticker would take its deadline from the later time and the first tick would come
  // too late.
  clock_.WaitForSleepers(1);
  EXPECT_EQ(CountLinesOf(kManagerComponent, "Promotion-Ticker gestartet (Intervall: 30s)"), 1);
  EXPECT_EQ(rec_->Count("StartBlockPullLoop"), 1);
  EXPECT_TRUE(mgr().promotion_ticker_running());

  clock_.Advance(std::chrono::seconds(29));
  // A pass that must not happen cannot be waited for, so the test gives the ticker thread a little
  // real time in which a premature pass would show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rec_->Count("CheckStateDivergenceAutoHeal"), 0) << "nothing before the first tick";

  // The first pass (at 30 s) lasts 70 s: at 100 s one more pass follows at once, then 120 s.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(rec_->WaitFor("CheckStateDivergenceAutoHeal"));
  // The sleeper here is the pass itself, held inside the auto-heal hook. The 70 s may start only
  // once it is parked, or the hold would end later than 100 s.
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::seconds(70));
  ASSERT_TRUE(rec_->WaitFor("CheckStateDivergenceAutoHeal", 2));
  // The second pass has to reach its last step before the next sleeper is counted, so that the
  // sleeper is the ticker waiting for 120 s.
  ASSERT_TRUE(rec_->WaitFor("RunBackupIfThresholdReached", 2));
  clock_.WaitForSleepers(1);
  // The clock now goes from 100 s to 119 s, one second short of the next grid tick, and the count
  // must still be 2.
  clock_.Advance(std::chrono::seconds(19));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rec_->Count("CheckStateDivergenceAutoHeal"), 2);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(rec_->WaitFor("CheckStateDivergenceAutoHeal", 3));

  // The start is rebuilt from the first pass, so the leading 30 below holds by construction. The
  // values that prove something are 100 and 120.
  const util::WallTime wall0 = rec_->auto_heal_times().front() - std::chrono::seconds(30);
  std::vector<int64_t> seconds;
  for (util::WallTime t : rec_->auto_heal_times()) {
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - wall0).count());
  }
  EXPECT_EQ(seconds, (std::vector<int64_t>{30, 100, 120}));

  // Every pass ends with the backup, after the auto-heal.
  const std::vector<std::string> calls = rec_->Calls();
  auto heal = std::find(calls.begin(), calls.end(), "CheckStateDivergenceAutoHeal");
  EXPECT_NE(std::find(heal, calls.end(), "RunBackupIfThresholdReached"), calls.end());

  // StopAll ends the ticker: no pass after it.
  mgr().StopAll();
  const int passes = rec_->Count("CheckStateDivergenceAutoHeal");
  // Five minutes would hold ten ticks of 30 s, so a ticker that survived StopAll would raise the
  // count taken just before.
  clock_.Advance(std::chrono::minutes(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rec_->Count("CheckStateDivergenceAutoHeal"), passes);
}

// --- Liveness

class ValidatorAliveTest : public ChainManagerTest {
 protected:
  // A validator whose chain holds the maker's first `blocks` blocks.
  NodePtr Validator(const std::string& name, uint64_t blocks, size_t wallet) {
    NodePtr n = Create(name, "validator", wallet);
    if (n == nullptr) return nullptr;
    while (maker_.Height() < blocks) maker_.Next();
    // The maker's chain only grows and may already be longer than asked for, so the span cuts it
    // to the first `blocks` blocks. Two validators can thus hold different lengths of one chain.
    // EXPECT is used because an ASSERT cannot return from a function that yields a value.
    EXPECT_TRUE(TestBlockMaker::Feed(*n->chain(),
                                     std::span<const core::Block>(maker_.blocks().data(), blocks))
                    .ok());
    return n;
  }
  static void SetAlive(Node& n, uint64_t block) {
    // The ledger is written directly, without a transaction or a block, so the chain's writer lock
    // must be held here. The record is keyed by address, unlike the pause maps, which are keyed by
    // node name.
    util::WriterLock l(&n.chain()->mu());
    n.chain()->LedgerLocked().validator_alive_blocks[n.address()] =
        core::ValidatorAliveRecord{block, n.name(), "0.1.0"};
  }
};

TEST_F(ValidatorAliveTest, SendsWhenTheRecordIsMoreThanTenBlocksBelowTheTip) {
  NodePtr v = Validator("v1", 41, 1);  // tip index 40
  ASSERT_NE(v, nullptr);
  struct Case {
    std::string name;
    std::optional<uint64_t> record;
    size_t sent;
  };
  // The tip index is 40: a record at 30 is exactly 10 below and still fresh, one at 29 is 11 below
  // and stale. A record at 55 lies above the tip and must also lead to a send, so clamping a
  // negative distance to zero would break the last case.
  const std::vector<Case> cases = {
      {"10 below the tip", 30, 0},
      {"11 below the tip", 29, 1},
      {"no record", std::nullopt, 1},
      {"record above the tip", 55, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool is emptied before each case so that the size checked below counts this case's
    // transaction alone.
    v->chain()->Pool().RemoveTransactions(v->chain()->Pool().Pending());
    {
      util::WriterLock l(&v->chain()->mu());
      v->chain()->LedgerLocked().validator_alive_blocks.clear();
    }
    if (c.record) SetAlive(*v, *c.record);
    clock_.Advance(std::chrono::seconds(1));  // a new timestamp, a new hash
    mgr().CheckValidatorAlive();
    EXPECT_EQ(Pooled(*v, core::kTxValidatorAlive).size(), c.sent);
  }

  // These checks read what the last case left in the pool, and the clock has not moved since,
  // which is why the expected timestamp can be taken from it now. A case that sends nothing must
  // therefore not be placed last.
  const std::vector<core::Transaction> txs = Pooled(*v, core::kTxValidatorAlive);
  ASSERT_EQ(txs.size(), 1u);
  const core::Transaction& tx = txs.front();
  core::ValidatorAliveData want{"v1", std::string(config::BuildVersion()),
                                v->host()->host().id().ToString(), clock_.UnixSeconds()};
  EXPECT_EQ(tx.data, want.ToJSON());
  EXPECT_EQ(tx.from, v->address());
  // The next nonce is read after the send and still equals the transaction's own, so a pooled
  // transaction does not advance it.
  EXPECT_EQ(tx.nonce, v->chain()->GetNextNonce(v->address()));
  EXPECT_TRUE(tx.Verify().ok());
}

TEST_F(ValidatorAliveTest, ATickerPassProvesLivenessBeforeTheOtherChecks) {
  NodePtr v = Validator("v1", 41, 1);
  ASSERT_NE(v, nullptr);
  // The start value -1 tells a hook that never ran apart from one that found an empty pool. The
  // variable is atomic because the hook writes it during a pass of the ticker while the test
  // thread reads it.
  std::atomic<int> pooled_at_heal{-1};
  rec_->on_auto_heal = [&] {
    pooled_at_heal = static_cast<int>(Pooled(*v, core::kTxValidatorAlive).size());
  };
  mgr().StartPromotionTicker();
  // The backup ends a pass, so once it has been counted the auto-heal hook of that pass has
  // already stored its number.
  ASSERT_TRUE(AdvanceUntil([&] { return rec_->Count("RunBackupIfThresholdReached") > 0; }));
  EXPECT_EQ(pooled_at_heal.load(), 1) << "the liveness check runs first";
}

TEST_F(ValidatorAliveTest, SyncSignalsPausesLocksAndOtherRolesSendNothing) {
  NodePtr v = Validator("v1", 41, 1);
  ASSERT_NE(v, nullptr);
  struct Case {
    std::string name;
    bool http = false;
    bool catch_up = false;
    uint64_t seen = 0;  // the peers' highest height; the local one is 41
    bool p2p = false;
    bool paused = false;
    bool sends = false;
    std::string skip_line;
  };
  const std::string f = "ValidatorAlive v1: uebersprungen — Node synchronisiert noch ";
  // With a local height of 41, a network height of 62 is 21 ahead and blocks the send, while 61 is
  // 20 ahead and does not. The other rows switch on one signal at a time, and the skip line must
  // name exactly that signal. The maintenance pause checks only that nothing is sent, not what is
  // logged.
  const std::vector<Case> cases = {
      {"peers 21 ahead", false, false, 62, false, false, false,
       f + "(http=false catchup=false farBehind=true p2p=false)"},
      {"peers 20 ahead", false, false, 61, false, false, true, ""},
      {"http fast sync", true, false, 0, false, false, false,
       f + "(http=true catchup=false farBehind=false p2p=false)"},
      {"catch-up mode", false, true, 0, false, false, false,
       f + "(http=false catchup=true farBehind=false p2p=false)"},
      {"partial block request", false, false, 0, true, false, false,
       f + "(http=false catchup=false farBehind=false p2p=true)"},
      {"maintenance pause", false, false, 0, false, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v->chain()->Pool().RemoveTransactions(v->chain()->Pool().Pending());
    rec_->http_sync_running = c.http;
    rec_->catch_up_mode = c.catch_up;
    // The height has to go down between cases, from 62 to 61 and then to 0, which a setter that
    // only keeps the maximum could not do. Every signal is set anew in each round, so nothing
    // carries over from the case before.
    mgr().engine().ForceSetMaxSeenNetworkHeight(c.seen);
    v->SetPartialSyncInProgress(c.p2p);
    v->SetPaused(c.paused);
    // The count is taken before the check and compared as a difference, so lines logged earlier do
    // not disturb it. An empty skip line would be no useful pattern and is left out.
    const int before = c.skip_line.empty() ? 0 : CountLinesOf(kManagerComponent, c.skip_line);
    clock_.Advance(std::chrono::seconds(1));
    mgr().CheckValidatorAlive();
    EXPECT_EQ(Pooled(*v, core::kTxValidatorAlive).size(), c.sends ? 1u : 0u);
    if (!c.skip_line.empty()) {
      EXPECT_EQ(CountLinesOf(kManagerComponent, c.skip_line), before + 1);
    }
  }
}

TEST_F(ValidatorAliveTest, CandidatesAndPeersNeverSend) {
  NodePtr c = Local("cand", 20, 1);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(mgr().ForceSetNodeRole("cand", "candidate").ok());
  NodePtr p = Local("peer", 20, 2);
  ASSERT_NE(p, nullptr);
  mgr().CheckValidatorAlive();
  EXPECT_TRUE(Pooled(*c, core::kTxValidatorAlive).empty());
  EXPECT_TRUE(Pooled(*p, core::kTxValidatorAlive).empty());
}

TEST_F(ValidatorAliveTest, ANodeWithoutHostSendsNoPeerId) {
  // A node that was never started has no host.
  PlaceWallet("loose", 3);
  config::Config cfg = Cfg("loose", "validator");
  cfg.data_dir = tmp_.path();
  util::Result<std::unique_ptr<Node>> made = Node::NewNode(&cfg, NodeTemplate());
  ASSERT_TRUE(made.ok()) << made.error().message();
  Node& n = **made;
  ASSERT_EQ(n.host(), nullptr);
  // The node is built with NewNode and not created through the manager, so the send is called on
  // it directly. `made` owns the node and must outlive the reference `n`.
  mgr().SendValidatorAliveTx(n);
  const std::vector<core::Transaction> txs = Pooled(n, core::kTxValidatorAlive);
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs.front().data,
            (core::ValidatorAliveData{"loose", std::string(config::BuildVersion()), "",
                                      clock_.UnixSeconds()}
                 .ToJSON()));
}

// --- Pause transactions

class ValidatorPauseTest : public ValidatorAliveTest {
 protected:
  // The chain learns the node's name as a liveness record would teach it.
  static void MakeKnown(Node& n) {
    util::WriterLock l(&n.chain()->mu());
    n.chain()->LedgerLocked().validator_alive_blocks[n.address()] = {1, n.name(), ""};
  }
  static void RecordPause(Node& n, uint64_t start) {
    util::WriterLock l(&n.chain()->mu());
    // The pause window is written straight into the ledger under the node's name, with an end 10
    // blocks after the start, the same length a start without a duration asks for.
    n.chain()->LedgerLocked().validator_pause_start[n.name()] = start;
    n.chain()->LedgerLocked().validator_pause_end[n.name()] = start + 10;
  }
};

// On a young chain a pause cannot land yet and a clear has nothing to clear: the route says so
// and sends nothing.
TEST_F(ValidatorPauseTest, UnknownValidatorIsNotPausedAndNothingPausedIsNotCleared) {
  NodePtr v = Validator("v1", 5, 1);
  ASSERT_NE(v, nullptr);
  const util::Result<> start = mgr().SubmitValidatorPause("v1", "start", 0);
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().message(),
            "Validator v1 ist der Chain noch nicht bekannt (kein Block, keine Registrierung, kein "
            "Alive-Eintrag) — Pause nicht gesendet");
  // The blocks fed to the chain do not make v1 known, hence the first refusal. With a liveness
  // record in place that obstacle is gone, and the clear is refused for its own reason, the
  // missing pause.
  MakeKnown(*v);
  const util::Result<> clear = mgr().SubmitValidatorPause("v1", "clear", 0);
  ASSERT_FALSE(clear.ok());
  EXPECT_EQ(clear.error().message(),
            "Validator v1 ist auf der Chain nicht pausiert — kein clear gesendet");
  EXPECT_TRUE(Pooled(*v, core::kTxValidatorPause).empty());
}

TEST_F(ValidatorPauseTest, SubmitBuildsTheStartAndClearPayloadsAndRefusesBadRequests) {
  NodePtr v = Validator("v1", 5, 1);
  ASSERT_NE(v, nullptr);
  NodePtr c = Local("cand", 5, 2);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(mgr().ForceSetNodeRole("cand", "candidate").ok());
  MakeKnown(*v);
  // A clear is accepted only when the ledger holds a pause for the node, so one is recorded up
  // front. It does not stand in the way of the start requests in the table.
  RecordPause(*v, 3);

  struct Case {
    std::string name;
    std::string node;
    std::string action;
    uint64_t duration;
    std::string error;  // empty: accepted
    std::string data;   // the pooled payload
  };
  // A start with duration 0 becomes 10 blocks, and 30 is passed through unchanged. A clear drops
  // the 99 it is given and carries neither a duration nor a reason. 1000 exceeds the limit of 720
  // and is refused before anything reaches the pool.
  const std::vector<Case> cases = {
      {"start without duration", "v1", "start", 0, "",
       R"({"node_name":"v1","action":"start","duration_blocks":10,"reason":"api"})"},
      {"start of 30", "v1", "start", 30, "",
       R"({"node_name":"v1","action":"start","duration_blocks":30,"reason":"api"})"},
      {"clear", "v1", "clear", 99, "", R"({"node_name":"v1","action":"clear"})"},
      {"over the ledger's limit", "v1", "start", 1000, "duration_blocks > max (720)", ""},
      {"another action", "v1", "stop", 0, "action muss start oder clear sein", ""},
      {"a candidate", "cand", "start", 0, "Node cand ist kein Mining-Validator", ""},
      {"an unknown name", "x", "start", 0, "node 'x' nicht gefunden", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    v->chain()->Pool().RemoveTransactions(v->chain()->Pool().Pending());
    clock_.Advance(std::chrono::seconds(1));
    const util::Result<> r = mgr().SubmitValidatorPause(k.node, k.action, k.duration);
    const std::vector<core::Transaction> txs = Pooled(*v, core::kTxValidatorPause);
    if (!k.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), k.error);
      EXPECT_TRUE(txs.empty()) << "the pool stays unchanged";
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(txs.front().data, k.data);
    EXPECT_TRUE(txs.front().Verify().ok());
    ASSERT_TRUE(core::ParseValidatorPauseData(txs.front().data).ok());
  }

  // The same transaction again (same second, same nonce) is a duplicate for the pool.
  v->chain()->Pool().RemoveTransactions(v->chain()->Pool().Pending());
  ASSERT_TRUE(mgr().SubmitValidatorPause("v1", "start", 0).ok());
  const util::Result<> again = mgr().SubmitValidatorPause("v1", "start", 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "TX-Pool akzeptiert validator_pause nicht (evtl. Duplikat oder Validierung)");
  v->chain()->Pool().RemoveTransactions(v->chain()->Pool().Pending());
  // A new second gives the first clear a new timestamp. The second clear then follows without
  // moving the clock, so it repeats the first and is turned away with the message for clears,
  // which differs from the one for starts.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(mgr().SubmitValidatorPause("v1", "clear", 0).ok());
  const util::Result<> clear_again = mgr().SubmitValidatorPause("v1", "clear", 0);
  ASSERT_FALSE(clear_again.ok());
  EXPECT_EQ(clear_again.error().message(), "TX-Pool akzeptiert validator_pause clear nicht");
}

TEST_F(ValidatorPauseTest, UpdatePauseSkipsAStuckChain) {
  NodePtr v = Validator("v1", 5, 1);
  ASSERT_NE(v, nullptr);
  const int64_t tip_time = v->chain()->GetLastBlock()->timestamp;
  struct Case {
    int64_t age;
    size_t sent;
  };
  // The limit is 150 s of tip age: at 150 the chain counts as stuck and no pause is sent, at 149
  // it is. In the second case no further block arrives, so the wait for height 7 (5 + 2) times out
  // and the update goes on anyway.
  for (const Case& c : {Case{150, 0}, Case{149, 1}}) {
    SCOPED_TRACE(c.age);
    v->chain()->Pool().RemoveTransactions(v->chain()->Pool().Pending());
    // The time is set relative to the tip instead of being advanced, because the second case needs
    // a slightly earlier time than the first one left behind.
    clock_.SetWall(util::WallTime(std::chrono::seconds(tip_time + c.age)));
    std::atomic<bool> done{false};
    // The call waits on the fake clock, which only the test thread moves, so it needs a thread of
    // its own. If an ASSERT below leaves the test early, the jthread's destructor requests a stop
    // through this token and joins.
    std::jthread t([&](std::stop_token stop) {
      mgr().PrepareBinaryUpdateWithPause(stop);
      done = true;
    });
    // The clock stands until the sends are done: the age is the one set.
    ASSERT_TRUE(network::testing::Eventually(
        [&] { return done.load() || !Pooled(*v, core::kTxValidatorPause).empty(); }));
    ASSERT_TRUE(AdvanceUntil([&] { return done.load(); }, std::chrono::seconds(5)));
    const std::vector<core::Transaction> txs = Pooled(*v, core::kTxValidatorPause);
    ASSERT_EQ(txs.size(), c.sent);
    if (c.sent == 1) {
      EXPECT_EQ(
          txs.front().data,
          R"({"node_name":"v1","action":"start","duration_blocks":10,"reason":"binary_update"})");
      EXPECT_EQ(CountLogs("Binary-Update: Pause-TX Timeout (Height 5, erwartet >=7) — Update "
                          "wird fortgesetzt"),
                1);
    } else {
      EXPECT_EQ(CountLogs("Binary-Update: Chain stuck seit 2m30s — validator_pause wird "
                          "uebersprungen, Update wird sofort fortgesetzt"),
                1);
    }
  }
}

TEST_F(ValidatorPauseTest, UpdatePauseRunsOnceAndWaitsForTwoBlocks) {
  NodePtr v = Validator("v1", 5, 1);
  ASSERT_NE(v, nullptr);
  // A tip only 10 s old is far from the 150 s that would make the chain count as stuck, so the
  // pause is really sent.
  clock_.SetWall(util::WallTime(std::chrono::seconds(v->chain()->GetLastBlock()->timestamp + 10)));
  std::atomic<int> done{0};
  std::jthread first([&] {
    mgr().EnsureValidatorsPausedBeforeRestart();
    ++done;
  });
  // The pooled transaction proves that the first run is under way before the second caller starts.
  // Otherwise either thread might become the one that does the work.
  ASSERT_TRUE(network::testing::Eventually(
      [&] { return Pooled(*v, core::kTxValidatorPause).size() == 1; }));
  // A second caller waits for the first run.
  std::jthread second([&] {
    mgr().EnsureValidatorsPausedBeforeRestart();
    ++done;
  });
  clock_.Advance(std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // After 3 s the chain still stands at height 5, so neither the run that sent the pause nor the
  // caller waiting for it may have returned.
  EXPECT_EQ(done.load(), 0);
  while (maker_.Height() < 7) maker_.Next();
  // The confirmation needs height 7, two above the 5 at which the pause was sent. Feed gets the
  // maker's whole list again, including the five blocks the chain already holds.
  ASSERT_TRUE(TestBlockMaker::Feed(*v->chain(), maker_.blocks()).ok());
  ASSERT_TRUE(AdvanceUntil([&] { return done.load() == 2; }, std::chrono::milliseconds(150)));
  EXPECT_EQ(CountLogs("Binary-Update: validator_pause bestaetigt (Height 7)"), 1);
  // A later update in the same process pauses nothing.
  mgr().EnsureValidatorsPausedBeforeRestart();
  // The third call runs on the test thread, where nobody would move the clock for it, so its mere
  // return shows that it does not wait. The count of 1 covers all three calls.
  EXPECT_EQ(CountLogs("ValidatorPause-TX gesendet: v1"), 1);
}

TEST_F(ValidatorPauseTest, UpdatePauseWithoutValidatorsSendsAndLogsNothing) {
  ASSERT_NE(Local("peer", 5, 1), nullptr);
  // A default stop token never signals a stop, and the clock stands still during this call, so it
  // has to return without waiting for blocks.
  mgr().PrepareBinaryUpdateWithPause({});
  EXPECT_EQ(CountLogs("Binary-Update"), 0);
}

// --- Self-healing

network::PeerInfo PeerAt(std::string name, uint64_t height, std::string tip) {
  network::PeerInfo p;
  p.node_name = std::move(name);
  p.chain_height = height;
  p.last_block_hash = std::move(tip);
  return p;
}

TEST(SelfHealPeerTest, TheHighestPeerAheadElseAnotherTipAtTheSameHeight) {
  struct Case {
    std::string name;
    std::vector<network::PeerInfo> peers;
    uint64_t local;
    std::optional<std::string> chosen;
  };
  // Peers ahead of the local height come first, the highest of them winning and the earlier one on
  // a tie. A peer without a tip hash is passed over even when it is higher: b at 1005 beats a at
  // 1020. Only when nobody is ahead does a peer at the same height count, and then its tip must be
  // known and differ from ours.
  const std::vector<Case> cases = {
      {"the highest ahead",
       {PeerAt("a", 1010, "h"), PeerAt("b", 1020, "h"), PeerAt("c", 1010, "h")},
       1000,
       "b"},
      {"the first of two equal", {PeerAt("a", 1020, "h"), PeerAt("b", 1020, "h")}, 1000, "a"},
      {"ahead without tip hash", {PeerAt("a", 1020, ""), PeerAt("b", 1005, "h")}, 1000, "b"},
      {"same height, other tip",
       {PeerAt("same", 1000, "mine"), PeerAt("other", 1000, "theirs")},
       1000,
       "other"},
      {"same height, empty tip", {PeerAt("a", 1000, "")}, 1000, std::nullopt},
      {"only peers below", {PeerAt("a", 900, "h"), PeerAt("b", 999, "x")}, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<size_t> i = Manager::ChooseSelfHealPeer(c.peers, c.local, "mine");
    // Both sides must agree on whether there is a choice before the values are compared, since the
    // expected name may be absent as well.
    ASSERT_EQ(i.has_value(), c.chosen.has_value());
    if (i) {
      EXPECT_EQ(c.peers[*i].node_name, *c.chosen);
    }
  }
  // The start is 200 below the local height but at least 1: 1000 gives 800, 200 would give 0 and
  // is raised to 1, and 150 would wrap around in unsigned arithmetic if it were subtracted without
  // a check.
  EXPECT_EQ(Manager::SelfHealStartHeight(150), 1u);
  EXPECT_EQ(Manager::SelfHealStartHeight(200), 1u);
  EXPECT_EQ(Manager::SelfHealStartHeight(1000), 800u);
}

class SelfHealTest : public ValidatorAliveTest {};

TEST_F(SelfHealTest, AStuckValidatorAsksThePeerAheadFromTwoHundredBelow) {
  NodePtr v = Validator("v1", 20, 1);
  ASSERT_NE(v, nullptr);
  std::unique_ptr<TestBlockMaker> branch = maker_.Branch(15, maker_dir_.File("branch"), "other");
  // The branch shares blocks 0 to 14 with our chain and replaces the rest with 25 blocks of its
  // own, 15 to 39, so the peer's height is 40 against our 20.
  const std::vector<core::Block> theirs = branch->Extend(25);  // 15..39
  testing::RawPeer peer(net_, &clock_, "ahead");
  peer.Connect(*v);
  const std::string tip = theirs.back().hash;
  peer.Send(*v, network::msg::kHandshake, peer.Handshake(core::testing::TestWallet(5), 40, tip), 40,
            tip);
  // The node's own block request shows that it has processed the handshake. From here a peer ahead
  // is known, and the check below must still do nothing because no sync has failed yet.
  ASSERT_TRUE(peer.WaitFor(network::msg::kRequestBlocks));
  mgr().CheckChainSelfHealing();
  EXPECT_EQ(OpCount("self_heal_sync"), 0) << "no trouble yet";

  // Their blocks from 20 do not link to ours: one step of the fork ladder.
  network::ChainPayload batch;
  // Element 5 of the branch is block 20 (15 + 5), the next index our chain needs. Its predecessor
  // is the peer's block 19, not ours, so it cannot be appended.
  batch.blocks.assign(theirs.begin() + 5, theirs.end());
  peer.Send(*v, network::msg::kResponseBlocks, batch, 40, tip);
  ASSERT_TRUE(network::testing::Eventually([&] { return v->sync_fail_count() > 0; }));
  mgr().CheckChainSelfHealing();
  EXPECT_EQ(OpCount("self_heal_sync"), 1);
  // The local height is 20, so 200 below it falls under the lower bound and the request starts at
  // block 1.
  EXPECT_EQ(CountLinesOf("v1",
                         "Self-Healing (Manager): Sync-Probleme erkannt (failCount=1), fordere "
                         "Bloecke ab #1 von ahead an"),
            1);

  // A validator that does not mine is never looked at.
  v->StopMiningProcess();
  mgr().CheckChainSelfHealing();
  EXPECT_EQ(OpCount("self_heal_sync"), 1);
}

// --- Empty-chain emergency

class EmptyChainEmergencyTest : public ValidatorAliveTest {
 protected:
  void EmptyBlocks(int n) {
    for (int i = 0; i < n; ++i) {
      maker_.NextEdited([](core::Block& b) {
        b.is_empty = true;
        b.transactions_null = true;
      });
    }
  }
  static void Pause(Node& n, uint64_t start, uint64_t end) {
    util::WriterLock l(&n.chain()->mu());
    n.chain()->LedgerLocked().validator_pause_start[n.name()] = start;
    n.chain()->LedgerLocked().validator_pause_end[n.name()] = end;
  }
  void SetAge(const core::Block& b, int64_t seconds) {
    // The clock is placed relative to the given block and may go backwards. The tests use this to
    // keep the last full block young while the run of empty blocks behind it grows.
    clock_.SetWall(util::WallTime(std::chrono::seconds(b.timestamp + seconds)));
  }
};

TEST_F(EmptyChainEmergencyTest, AgeAndRunsAtTheTip) {
  NodePtr v = Validator("v1", 1, 1);
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(mgr().EmptyChainMiningEmergencyActive()) << "genesis only";
  EXPECT_EQ(Manager::ChainTipPauseRecoveryStats(v->chain(), clock_.Now()).run, 0u);

  maker_.Extend(3);
  const core::Block full = maker_.Tip();
  ASSERT_TRUE(TestBlockMaker::Feed(*v->chain(), maker_.blocks()).ok());
  // The tip is a full block here, so the age alone decides: 200 s is no emergency, 301 s is one.
  SetAge(full, 200);
  EXPECT_FALSE(mgr().EmptyChainMiningEmergencyActive()) << "200 s";
  SetAge(full, 301);
  EXPECT_TRUE(mgr().EmptyChainMiningEmergencyActive()) << "301 s";

  EmptyBlocks(9);
  ASSERT_TRUE(TestBlockMaker::Feed(*v->chain(), maker_.blocks()).ok());
  SetAge(full, 100 + 9 * 30);
  const Manager::TipPauseStats nine = Manager::ChainTipPauseRecoveryStats(v->chain(), clock_.Now());
  EXPECT_EQ(nine.run, 9u);
  // The age counts from the last full block, not from the newest one: nine empty blocks later it
  // is 100 + 270 = 370 s.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(nine.age).count(), 100 + 9 * 30);
  // Going back to an age of 100 s takes the age rule out of play, so the next two checks depend on
  // the run alone: 9 empty blocks are too few, 10 are enough.
  SetAge(full, 100);
  EXPECT_FALSE(mgr().EmptyChainMiningEmergencyActive()) << "9 empty";
  EmptyBlocks(1);
  SetAge(full, 100 + 10 * 30);  // the chain takes no block from the future
  ASSERT_TRUE(TestBlockMaker::Feed(*v->chain(), maker_.blocks()).ok());
  SetAge(full, 100);
  EXPECT_TRUE(mgr().EmptyChainMiningEmergencyActive()) << "10 empty";
}

TEST_F(EmptyChainEmergencyTest, FiveEmptyBlocksNeedEveryLocalValidatorPaused) {
  maker_.Extend(3);
  const core::Block full = maker_.Tip();
  EmptyBlocks(5);
  NodePtr a = Validator("a", maker_.Height(), 1);
  NodePtr b = Validator("b", maker_.Height(), 2);
  NodePtr p = Local("p", maker_.Height(), 3);
  ASSERT_TRUE(a && b && p);
  SetAge(full, 100);
  // The chain's height is also the index of the next block, and that is the block a pause must
  // cover. The start of a pause is exclusive, so the windows below begin at next - 1 and cover
  // next through next + 10.
  const uint64_t next = a->chain()->GetHeight();
  EXPECT_FALSE(mgr().EmptyChainMiningEmergencyActive()) << "none paused";
  Pause(*a, next - 1, next + 10);
  EXPECT_FALSE(mgr().EmptyChainMiningEmergencyActive()) << "one not paused";
  Pause(*b, next - 1, next + 10);
  // Five empty blocks are half of what an emergency needs by itself, so here the pauses make the
  // difference. The peer p is not paused and does not count against it.
  EXPECT_TRUE(mgr().EmptyChainMiningEmergencyActive()) << "every validator paused";
  // The node view finds the pause under the node's name.
  EXPECT_TRUE(a->GetInfo().at("is_paused").as_bool());
  EXPECT_FALSE(p->GetInfo().at("is_paused").as_bool());
  // A pause carried at 100 for 20 blocks covers 101 to 120.
  Pause(*a, 100, 120);
  Pause(*b, 100, 120);
  for (auto [h, paused] : std::vector<std::pair<uint64_t, bool>>{
           {100, false}, {101, true}, {120, true}, {121, false}}) {
    EXPECT_EQ(mgr().AllLocalMiningValidatorsPausedOnChain(h), paused) << h;
  }
}

TEST_F(EmptyChainEmergencyTest, OnlyOtherRolesIsNoEmergencyOnAShortRun) {
  maker_.Extend(2);
  const core::Block full = maker_.Tip();
  EmptyBlocks(5);
  NodePtr p = Local("p", maker_.Height(), 1);
  ASSERT_NE(p, nullptr);
  SetAge(full, 100);
  // With no local mining validator the answer must be false. An "all of them" taken over an empty
  // set would be true and would turn the run of five into an emergency.
  EXPECT_FALSE(mgr().AllLocalMiningValidatorsPausedOnChain(p->chain()->GetHeight()));
  EXPECT_FALSE(mgr().EmptyChainMiningEmergencyActive());
}

TEST_F(EmptyChainEmergencyTest, TheLowestNamedChainDecidesWhateverTheCreationOrder) {
  maker_.Extend(20);
  const core::Block full = maker_.Tip();
  const uint64_t calm = maker_.Height();
  EmptyBlocks(10);
  // Created first, named last: ten empty blocks at its tip.
  NodePtr zeta = Validator("zeta", maker_.Height(), 1);
  // alpha gets the chain only up to its last full block, so its run is 0, while zeta's run of 10
  // would be an emergency. The expected false therefore shows that alpha's chain is the one
  // consulted.
  NodePtr alpha = Validator("alpha", calm, 2);
  ASSERT_TRUE(zeta && alpha);
  SetAge(full, 100);
  EXPECT_FALSE(mgr().EmptyChainMiningEmergencyActive());
}

TEST_F(EmptyChainEmergencyTest, TheWalkStopsAfter4097Blocks) {
  maker_.Extend(1);
  EmptyBlocks(5000);
  NodePtr v = Validator("v1", maker_.Height(), 1);
  ASSERT_NE(v, nullptr);
  const Manager::TipPauseStats s = Manager::ChainTipPauseRecoveryStats(v->chain(), clock_.Now());
  EXPECT_EQ(s.run, 4097u);
  // The walk gives up before it meets a full block, so there is no time to measure from and the
  // age stays 0. The emergency still holds, because the run is far above 10.
  EXPECT_EQ(s.age, util::Nanos(0));
  EXPECT_TRUE(mgr().EmptyChainMiningEmergencyActive());
}

// --- Network queries and the bootstrap promotion

TEST(RobustTipTest, TheGreatestHeightWithinFiftyAboveTheMedian) {
  struct Case {
    std::vector<uint64_t> heights;
    uint64_t tip;
  };
  // In {100, 120, 130} the median is 120, so heights up to 170 count and 130 wins. In {100, 100,
  // 1000} the bound is 150, which shuts out the single inflated answer. No answers at all give 0.
  const std::vector<Case> cases = {
      {{100, 120, 130}, 130},
      {{100, 100, 1000}, 100},
      {{10, 20}, 20},
      {{100, 120, 160, 1000}, 160},
      {{77}, 77},
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Manager::RobustHTTPNetworkTip(c.heights), c.tip);
}

class BootstrapPromotionTest : public ManagerTest {
 protected:
  static constexpr const char* kSeed = "198.51.100.7";
  static constexpr const char* kHeightUrl = "http://198.51.100.7:8080/api/network/height";
  static constexpr const char* kPVUrl = "http://198.51.100.7:8080/api/network/pv-count";

  // This replaces the base fixture's setup, which is not called, so the clock, node options,
  // recorder services and data directory are all set here. The addition is the fake HTTP client,
  // through which the seed queries run.
  void SetUp() override {
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = rec_->AsServices(rec_);
    o.slot_consensus.seed_http = http_;
    mgr_ = std::make_unique<Manager>(std::move(o));
    mgr_->set_data_dir(tmp_.path());
  }
  void WithSeed() {
    config::EnvSettings e;
    e.seed_hosts = {kSeed};
    seed_env_ = std::make_unique<config::ScopedEnvSettings>(e);
  }
  // The seed answers the heights in turn (the last one from then on); 0 is no answer.
  void SeedHeights(std::vector<uint64_t> heights, std::vector<int> pv_counts = {2}) {
    http_->Handle(
        kHeightUrl,
        [this, heights](const httpclient::Request&) -> util::Result<httpclient::Response> {
          // The index stops at the last entry, which then repeats. The list must not be empty,
          // since size() - 1 would wrap around and the lookup would read past the end.
          const size_t i = std::min<size_t>(height_asks_++, heights.size() - 1);
          // The hook runs before the answer is returned, so a test can change the node's state in
          // the middle of a query. It receives the number of asks including this one, thus 1 on
          // the first.
          if (on_height_ask_) on_height_ask_(height_asks_.load());
          if (heights[i] == 0) return util::Error("keine Antwort");
          return httpclient::Response{200, {}, util::Format(R"({"height":%d})", heights[i])};
        });
    http_->Handle(
        kPVUrl,
        [this, pv_counts](const httpclient::Request&) -> util::Result<httpclient::Response> {
          const size_t i = std::min<size_t>(pv_asks_++, pv_counts.size() - 1);
          return httpclient::Response{
              200, {}, util::Format(R"({"premium_validator_count":%d,"other":1})", pv_counts[i])};
        });
  }
  // Runs the check of `name` to its end, moving the clock on by `step` at a time, each step
  // only once the check has parked on the clock again (bounded in real time): on a busy
  // machine a free-running clock would pass the check's window between two of its asks.
  void RunCheck(const std::string& name, util::Nanos step = std::chrono::seconds(1)) {
    // `done` is declared before the thread so that it is destroyed after the join, as the check
    // may still write it while the jthread winds down following a failed assertion.
    std::atomic<bool> done{false};
    std::jthread t([&](std::stop_token stop) {
      mgr().CheckBootstrapDelayedPromotion(name, stop);
      done = true;
    });
    const std::thread::id check = t.get_id();
    // The number of steps is bounded, so a check that never ends fails the assertion after the
    // loop instead of hanging the test.
    for (int i = 0; i < 5000 && !done.load(); ++i) {
      (void)network::testing::Eventually([&] { return done.load() || clock_.parked(check); },
                                         std::chrono::seconds(2));
      clock_.Advance(step);
    }
    ASSERT_TRUE(done.load());
  }
  std::string Role(const std::string& name) { return mgr().GetNode(name).value()->role(); }

  std::shared_ptr<httpclient::FakeClient> http_ = std::make_shared<httpclient::FakeClient>();
  std::unique_ptr<config::ScopedEnvSettings> seed_env_;
  std::atomic<size_t> height_asks_{0};
  std::atomic<size_t> pv_asks_{0};
  std::function<void(size_t)> on_height_ask_;
};

TEST_F(BootstrapPromotionTest, TheObservedHeightsDecide) {
  WithSeed();
  struct Case {
    std::string name;
    std::vector<uint64_t> heights;
    std::string role;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"12 at once",
       {12},
       "validator-premium",
       "Bootstrap-Promotion (verzoegert): n1 → validator-premium (Netzwerk-Hoehe: 12, PVs: 2/3)"},
      {"40 twice",
       {40, 40},
       "peer",
       "Bootstrap-Check n2: Netzwerk-Hoehe 40 > 30 (nach 2 Bestaetigungen) — bleibt Peer"},
      {"40 then 25",
       {40, 25},
       "validator-premium",
       "Bootstrap-Promotion (verzoegert): n3 → validator-premium (Netzwerk-Hoehe: 25, PVs: 2/3)"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names n1, n2 and n3 follow the order of the table and appear in its expected log lines,
    // so reordering the rows means changing those lines too.
    const std::string name = "n" + std::to_string(++i);
    // SeedHeights does not reset the counters. Without this, the second case would begin further
    // along in its list of answers.
    height_asks_ = 0;
    pv_asks_ = 0;
    SeedHeights(c.heights);
    NodePtr n = Create(name, "peer", static_cast<size_t>(i));
    ASSERT_NE(n, nullptr);
    RunCheck(name);
    EXPECT_EQ(Role(name), c.role);
    EXPECT_EQ(CountLinesOf(kManagerComponent, c.line), 1);
    if (c.role == "validator-premium") {
      const Node::PromotionFields f = n->promotion_fields();
      EXPECT_TRUE(f.bootstrap_candidate);
      EXPECT_TRUE(f.premium_qualified);
      // The network height in the promoting cases is 12 or 25, so these 500 blocks are granted by
      // the promotion and not counted from the chain.
      EXPECT_EQ(f.blocks_seen, 500u);
      EXPECT_TRUE(mgr().engine().HasValidator(name));
      EXPECT_TRUE(rec_->WaitFor("BroadcastValidatorAnnounce:" + name));
      // Take it out again, so the next case meets no other local validator.
      ASSERT_TRUE(mgr().ForceSetNodeRole(name, "peer").ok());
    }
    ASSERT_TRUE(mgr().RemoveNode(name).ok());
  }
}

TEST_F(BootstrapPromotionTest, RisingHeightsNeverConfirmAndTheNodeStaysAPeer) {
  WithSeed();
  std::vector<uint64_t> rising;
  // These are 72 heights, all above 30 and no two alike. At one ask about every 3 s the 90-second
  // window uses some 30 of them, so the list does not reach its repeating last entry, which would
  // confirm a height.
  for (uint64_t h = 40; h < 400; h += 5) rising.push_back(h);
  SeedHeights(rising);
  ASSERT_NE(Create("n", "peer", 1), nullptr);
  // The clock moves only while the check waits on it, so it asks about every 3 s over the
  // whole 90-s window however slow the machine is.
  RunCheck("n");
  EXPECT_EQ(Role("n"), "peer");
  EXPECT_EQ(CountLogs("— bleibt Peer"), 1);
  // The first line allows just one final decision, and this one pins it to a single confirmation:
  // each new height differs from the one before, so the second confirmation never comes.
  EXPECT_EQ(CountLogs("(nach 1 Bestaetigungen) — bleibt Peer"), 1);
  EXPECT_GT(height_asks_.load(), 10u) << "it kept asking through the window";
}

TEST_F(BootstrapPromotionTest, AnotherLocalValidatorOrThreePremiumsGiveAPlainValidator) {
  WithSeed();
  SeedHeights({12}, {3});
  ASSERT_NE(Create("n", "peer", 1), nullptr);
  RunCheck("n");
  EXPECT_EQ(Role("n"), "validator");
  EXPECT_FALSE(mgr().GetNode("n").value()->promotion_fields().premium_qualified);
  EXPECT_EQ(pv_asks_.load(), 1u) << "a count above 2 needs no second poll";

  // The seed now reports no premium validators, so the count cannot be what keeps m from becoming
  // one. The reason left is n, promoted above and still in the manager.
  SeedHeights({12}, {0});
  ASSERT_NE(Create("m", "peer", 2), nullptr);
  RunCheck("m");
  EXPECT_EQ(Role("m"), "validator") << "n is a local validator already";
}

TEST_F(BootstrapPromotionTest, ALowCountIsAskedTwiceAndTheLargerWins) {
  WithSeed();
  // The first answer of 2 alone would give a premium validator. The second poll returns 3, the
  // larger value fills all three places, and the node becomes a plain validator.
  SeedHeights({12}, {2, 3});
  ASSERT_NE(Create("n", "peer", 1), nullptr);
  RunCheck("n");
  EXPECT_EQ(Role("n"), "validator");
  EXPECT_EQ(CountLinesOf(kManagerComponent,
                         "PV-Count erste Abfrage: 2/3 — warte 5s fuer "
                         "Bestaetigung..."),
            1);
  EXPECT_EQ(CountLinesOf(kManagerComponent,
                         "Netzwerk-PV-Count nach Bestaetigung: 3 (1. Abfrage: 2, 2. Abfrage: 3)"),
            1);
}

TEST_F(BootstrapPromotionTest, ARoleChangedMeanwhileEndsTheCheckSilently) {
  WithSeed();
  // The role changes while the first height query is being answered. A steady 40 would otherwise
  // end in a "bleibt Peer" line, so the missing line shows that the check looks at the role again
  // after the query.
  on_height_ask_ = [this](size_t) { (void)mgr().ForceSetNodeRole("n", "candidate"); };
  SeedHeights({40});
  ASSERT_NE(Create("n", "peer", 1), nullptr);
  RunCheck("n");
  EXPECT_EQ(Role("n"), "candidate");
  // No decision line: neither a promotion nor "bleibt Peer" nor a source report.
  EXPECT_EQ(CountLogs("Bootstrap-Promotion"), 1) << "only the creation's own line";
  EXPECT_EQ(CountLogs("bleibt Peer"), 0);
  EXPECT_EQ(CountLogs("Quelle"), 0);
}

TEST_F(BootstrapPromotionTest, UnreachableSeedsAreNoNewNetwork) {
  WithSeed();  // nothing answers
  ASSERT_NE(Create("n", "peer", 1), nullptr);
  RunCheck("n");
  // A configured seed that stays silent for the whole window may belong to a running network, so
  // the node remains a peer and no round ticker is started.
  EXPECT_EQ(Role("n"), "peer");
  EXPECT_EQ(CountLinesOf(kManagerComponent,
                         "Bootstrap-Check n: Keine Hoehen-Quelle erreichbar nach 1m30s — bleibt "
                         "Peer"),
            1);
  EXPECT_EQ(rec_->Count("StartRoundTickerIfNeeded"), 0);
}

TEST_F(BootstrapPromotionTest, AProcessWithoutSourcesStartsTheNetwork) {
  // No seed is configured here, in contrast to the test above. After the same 90 s the height is
  // taken as 0, the node becomes a premium validator and the round ticker is started once.
  ASSERT_NE(Create("n", "peer", 1), nullptr);
  RunCheck("n");
  EXPECT_EQ(Role("n"), "validator-premium");
  EXPECT_EQ(CountLinesOf(kManagerComponent,
                         "Bootstrap-Check n: Keine externe Quelle nach 1m30s — Genesis-Bootstrap "
                         "(Hoehe=0)"),
            1);
  EXPECT_EQ(rec_->Count("StartRoundTickerIfNeeded"), 1);
}

TEST_F(BootstrapPromotionTest, ClaimedPremiumValidatorsNeitherBlockNorShapeThePromotion) {
  WithSeed();
  SeedHeights({12}, {0});
  // A flood of announced premium validators without standing: were they counted, three of
  // them would already make the promoted node a plain validator.
  for (int i = 0; i < 300; ++i) {
    mgr().engine().RegisterClaimedValidator({.name = "sybil-" + std::to_string(i),
                                             .address = "zide" + std::to_string(1000 + i),
                                             .role = "validator-premium"});
  }
  // The claims are capped, so the 300 registrations leave exactly the maximum behind.
  ASSERT_EQ(mgr().engine().ClaimCount(), consensus::kMaxValidatorClaims);
  ASSERT_NE(Create("n", "peer", 1), nullptr);
  RunCheck("n");
  EXPECT_EQ(Role("n"), "validator-premium");
  consensus::Engine& engine = mgr().engine();
  // The claimed names must not show up among the validators, neither in the sorted list nor in the
  // active count. Only the promoted node is there.
  EXPECT_EQ(engine.GetSortedValidatorNames(), std::vector<std::string>{"n"});
  EXPECT_EQ(engine.GetActiveValidatorCount(), 1);
  EXPECT_TRUE(engine.IsValidatorRecentlySeen("n", std::chrono::minutes(1)));
  EXPECT_TRUE(rec_->WaitFor("BroadcastValidatorAnnounce:n"));
}

TEST_F(BootstrapPromotionTest, TheSeedHeightIsCachedFor45Seconds) {
  WithSeed();
  SeedHeights({100});
  EXPECT_EQ(mgr().QuerySeedNetworkHeight(), 100u);
  // At 30 s the cached height still serves and the seed is not asked. The further 20 s below bring
  // its age to 50 s, past the 45, and the second request goes out.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(mgr().QuerySeedNetworkHeight(), 100u);
  EXPECT_EQ(height_asks_.load(), 1u);
  clock_.Advance(std::chrono::seconds(20));
  EXPECT_EQ(mgr().QuerySeedNetworkHeight(), 100u);
  EXPECT_EQ(height_asks_.load(), 2u);
}

}  // namespace
}  // namespace zovuduv::node
