/*
 * Exercises the sync service on a fake clock with local nodes and recorded calls: the
 * participation gate, the catch-up report, the progress overlay, the choice of a pilot, the
 * validator pause clearing, the peer metrics and the cached seed height. Most tests set a flag or
 * peer heights directly, call one service method and read the result back from the context, the
 * engine or the log. Time moves only through clock_.Advance, so ages and stamps can be compared
 * exactly; work on other threads is awaited with Eventually.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/wallet/test_wallets.h"
#include "network/test_support.h"
#include "node/sync/sync_test_support.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using network::testing::Eventually;

class SyncServiceTest : public testing::SyncTest {};

TEST_F(SyncServiceTest, ParticipationGateAsksTheStateThenTheCatchUpMode) {
  struct Case {
    std::string name;
    std::string state;
    bool catch_up;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"syncing", "SYNCING", false, true},
      {"syncing in catch-up", "SYNCING", true, true},
      {"ready, no resync", "READY", false, false},
      {"ready in catch-up", "READY", true, true},
  };
  // Each case puts back both inputs, the mode and the node state, so that no case inherits a block
  // from the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mgr().state().SetNodeState(c.state, "test", c.name));
    if (c.catch_up) sync().context().EnterCatchUp(clock_.Now());
    EXPECT_EQ(mgr().IsConsensusParticipationBlocked(), c.blocked);
    sync().context().LeaveCatchUp();
    ASSERT_TRUE(mgr().state().SetNodeState("READY", "test", "reset"));
  }
}

TEST_F(SyncServiceTest, CatchUpInfoShowsSinceAndDurationOnlyWhileActive) {
  const boost::json::object off = sync().GetCatchUpInfo();
  // Three keys while off; `since` and `duration_seconds` join them only while the mode is on,
  // which makes five.
  EXPECT_EQ(off.size(), 3u);
  EXPECT_FALSE(off.at("active").as_bool());
  EXPECT_FALSE(off.at("hard").as_bool());
  EXPECT_FALSE(off.at("rejoin_warmup_active").as_bool());

  const util::WallTime since = clock_.Now();
  sync().context().EnterCatchUp(since);
  clock_.Advance(75s + 400ms);
  // A second switch-on keeps the first moment.
  sync().context().EnterCatchUp(clock_.Now());
  // The duration shows that the second switch-on changed nothing: 75.4 s after the first it reads
  // 75, with the fraction dropped, where a new stamp would give 0.
  const boost::json::object on = sync().GetCatchUpInfo();
  EXPECT_EQ(on.size(), 5u);
  EXPECT_TRUE(on.at("active").as_bool());
  EXPECT_FALSE(on.at("hard").as_bool());
  EXPECT_EQ(on.at("duration_seconds").to_number<int64_t>(), 75);
  util::TimeWithOffset local = util::ToLocal(since);
  // The report gives `since` in local time at whole seconds, so the expected value loses its
  // fraction too.
  local.nanos = 0;
  EXPECT_EQ(on.at("since").as_string(), util::FormatRFC3339Nano(local));
  EXPECT_TRUE(mgr().IsConsensusParticipationBlocked());

  // The first call reports that the mode was on, the second that there was nothing to leave.
  EXPECT_TRUE(sync().context().LeaveCatchUp());
  EXPECT_FALSE(sync().context().LeaveCatchUp());
  EXPECT_EQ(sync().GetCatchUpInfo().size(), 3u);
}

TEST_F(SyncServiceTest, OverlayTakesReportsOnlyWhileAnHTTPSyncRuns) {
  SyncContext& ctx = sync().context();
  const int64_t t0 =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  // http_sync_running is still 0 here, so the report moves the time stamp and leaves the overlay
  // empty.
  sync().ReportHTTPFastSyncProgress("bulk", "Lade\nBloecke", 10, 100, 5, 2.5);
  EXPECT_EQ(ctx.sync_http_wall_ms.load(), t0);
  EXPECT_EQ(ctx.Overlay().phase, "");
  EXPECT_EQ(ctx.Overlay().target_height, 0u);

  ctx.http_sync_running.store(1);
  clock_.Advance(2s);
  sync().ReportHTTPFastSyncProgress("bulk", "Lade\nBloecke", 10, 100, 5, 2.5);
  EXPECT_TRUE(sync().IsHTTPSyncRunning());
  const SyncOverlay o = ctx.Overlay();
  EXPECT_EQ(o.phase, "bulk");
  // The line break in the detail text must come through unchanged.
  EXPECT_EQ(o.detail, "Lade\nBloecke");
  EXPECT_EQ(o.local_height, 10u);
  EXPECT_EQ(o.target_height, 100u);
  EXPECT_EQ(o.loaded, 5);
  EXPECT_EQ(o.blocks_per_second, 2.5);
  EXPECT_EQ(ctx.sync_http_wall_ms.load(), t0 + 2000);

  clock_.Advance(1s);
  sync().ClearHTTPFastSyncOverlay();
  const SyncOverlay cleared = ctx.Overlay();
  EXPECT_EQ(cleared.phase, "");
  EXPECT_EQ(cleared.detail, "");
  EXPECT_EQ(cleared.local_height + cleared.target_height, 0u);
  EXPECT_EQ(cleared.loaded, 0);
  EXPECT_EQ(cleared.blocks_per_second, 0);
  // Clearing stamps the time as well: 2 s up to the report and 1 s more give t0 + 3000.
  EXPECT_EQ(ctx.sync_http_wall_ms.load(), t0 + 3000);
}

TEST_F(SyncServiceTest, OrderedResyncRunsOnlyAtOne) {
  NodePtr n = Local("a", 1);
  ASSERT_NE(n, nullptr);
  // 2 and -1 show that the flag is compared with 1 and not merely tested for being non-zero.
  for (const auto& [value, running] :
       std::vector<std::pair<int32_t, bool>>{{0, false}, {1, true}, {2, false}, {-1, false}}) {
    SCOPED_TRACE(value);
    sync().context().ordered_resync_running.store(value);
    EXPECT_EQ(sync().IsOrderedResyncRunning(), running);
  }
  // The nodes' guard asks the same flag.
  bool wired = false;
  // Checks that the node has this hook set, by its name; the hook itself is not called here.
  for (const HookState& h : n->WiredHooks()) {
    if (h.name == "node.sync_guards.ordered_resync_running") wired = h.set;
  }
  EXPECT_TRUE(wired);
}

// The fields of a candidate are name, role, whether it has a chain and a host, height and
// consistency. The expected names fit four passes: consistent validators, other consistent nodes,
// inconsistent validators, then the rest. Height decides only within a pass, so a consistent peer
// at 500 beats an inconsistent validator at 900.
TEST(PilotChoiceTest, PassesPreferConsistentValidators) {
  struct Case {
    std::string name;
    std::vector<PilotCandidate> nodes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"consistent peer beats an inconsistent validator",
       {{"a", "validator", true, 900, false}, {"b", "peer", true, 500, true}},
       "b"},
      {"consistent validator beats a higher consistent peer",
       {{"a", "peer", true, 900, true}, {"b", "validator-premium", true, 500, true}},
       "b"},
      {"equal heights: the first by name",
       {{"a", "validator", true, 500, true}, {"b", "validator", true, 500, true}},
       "a"},
      {"highest of the pass",
       {{"a", "validator", true, 400, true}, {"b", "validator", true, 500, true}},
       "b"},
      {"only inconsistent: validators first",
       {{"a", "peer", true, 900, false}, {"b", "validator", true, 10, false}},
       "b"},
      {"only inconsistent peers", {{"a", "peer", true, 9, false}}, "a"},
      {"no chain or host", {{"a", "validator", false, 900, true}}, ""},
      {"no nodes", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChoosePilot(c.nodes), c.want);
  }
}

TEST_F(SyncServiceTest, PilotIsALocalNodeWithChainAndHost) {
  EXPECT_EQ(sync().PickCatchUpPilotNode(), nullptr);
  NodePtr low = Local("a-low", 2, 0);
  // The higher node has the later name, so a choice by name alone would return the wrong one.
  NodePtr high = Local("b-high", 4, 1);
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(sync().PickCatchUpPilotNode(), high);
}

TEST_F(SyncServiceTest, PauseClearSkipsEncryptedAndPausedValidators) {
  NodePtr plain = Create("v-plain", "validator", 0);
  // An encrypted wallet file stays locked without the master password.
  util::Result<core::Wallet> locked_wallet =
      core::ImportWallet(core::testing::TestWallet(1).private_key());
  ASSERT_TRUE(locked_wallet.ok());
  const std::array<uint8_t, 32> key{7};
  // The encrypted file has to be in place before CreateNode is called for the same name; the node
  // then comes up locked, which is asserted below before the test relies on it.
  ASSERT_TRUE(locked_wallet->SaveToFileEncrypted(tmp_.File("v-locked"), key, "c2FsdA==").ok());
  auto locked = mgr().CreateNode(Cfg("v-locked", "validator"));
  ASSERT_TRUE(locked.ok()) << locked.error().message();
  ASSERT_TRUE((*locked)->IsWalletLocked());
  NodePtr paused = Create("v-paused", "validator", 2);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(paused, nullptr);
  // Paused only after all three nodes exist, which leaves v-plain as the one eligible validator.
  paused->SetPaused(true);

  sync().ClearValidatorPauseAfterCatchUp();
  EXPECT_EQ(pause_->Count("SendValidatorPauseClearTx:v-plain"), 1);
  EXPECT_EQ(pause_->Count("SendValidatorPauseClearTx:v-locked"), 0);
  EXPECT_EQ(pause_->Count("SendValidatorPauseClearTx:v-paused"), 0);
  EXPECT_EQ(CountLinesOf("Manager",
                         "Catch-Up beendet: ValidatorPause-Clear gesendet fuer 1 "
                         "Validator(en)"),
            1);

  // A refused send is logged and still counted.
  pause_->fail = "v-plain";
  // The summary line counts attempts, not accepted transactions, so it appears a second time
  // although the pool refused this one.
  sync().ClearValidatorPauseAfterCatchUp();
  EXPECT_EQ(CountLinesOf("Manager",
                         "Catch-Up ValidatorPause clear v-plain: TX-Pool akzeptiert "
                         "validator_pause clear nicht"),
            1);
  EXPECT_EQ(CountLinesOf("Manager",
                         "Catch-Up beendet: ValidatorPause-Clear gesendet fuer 1 "
                         "Validator(en)"),
            2);

  // Nobody eligible: nothing sent, nothing logged.
  plain->SetPaused(true);
  sync().ClearValidatorPauseAfterCatchUp();
  // Still the two sends from before, the refused one included; the third call added none.
  EXPECT_EQ(pause_->Count("SendValidatorPauseClearTx:v-plain"), 2);
  EXPECT_EQ(CountLogs("ValidatorPause-Clear gesendet"), 2);
}

// Peer 1 is seen at 100 and at 120 and counts once with 120; peer 2 counts with 90. The local
// height of 3 is the greater of the two nodes' chains.
TEST_F(SyncServiceTest, MetricsCountEachFreshPeerOnceWithItsHighestHeight) {
  NodePtr a = Local("a", 3, 0);
  NodePtr b = Local("b", 2, 1);
  ASSERT_NE(b, nullptr);
  AddPeer(a, 1, 100);
  AddPeer(b, 1, 120);  // the same peer seen higher by another host
  // 119 s here and 121 s below lie on either side of the freshness limit. If the stale peer were
  // counted, its 5000 would become the network tip.
  AddPeer(a, 2, 90, 119s);
  AddPeer(b, 3, 5000, 121s);  // stale
  const NetworkSyncMetrics m = sync().ComputeNetworkSyncMetrics();
  EXPECT_EQ(m.local_chain_height, 3u);
  EXPECT_EQ(m.peer_count_fresh, 2);
  EXPECT_EQ(m.network_tip_height_peers, 120u);
  // With the two heights 90 and 120 the median is the upper one, not their mean of 105.
  EXPECT_EQ(m.peer_height_median, 120u);
  EXPECT_EQ(m.network_tip_effective, 120u);
}

// Two of three fresh peers stand at 100 and one claims 500. The majority wins over the maximum, so
// the effective tip is 100, and healing has to bring the engine's 500 down to it.
TEST_F(SyncServiceTest, PhantomTipHealLowersTheEngineAndEndsTheCatchUp) {
  NodePtr a = Local("a", 3);
  ASSERT_NE(a, nullptr);
  AddPeer(a, 1, 100);
  AddPeer(a, 2, 100);
  AddPeer(a, 3, 500);
  mgr().engine().UpdateMaxSeenNetworkHeight(500);
  sync().context().EnterCatchUp(clock_.Now());
  // Start from the blocked state; otherwise the READY checked at the end would prove nothing.
  ASSERT_TRUE(mgr().state().SetNodeState("SYNCING", "test", "catch-up"));

  const NetworkSyncMetrics m = sync().ComputeNetworkSyncMetrics();
  EXPECT_EQ(m.network_tip_majority_peers, 100u);
  EXPECT_EQ(m.network_tip_majority_peer_votes, 2);
  EXPECT_EQ(m.network_tip_effective, 100u);
  EXPECT_EQ(m.network_tip_for_progress, 100u);
  sync().HealForkPhantomNetworkTip(m);
  EXPECT_EQ(mgr().engine().GetMaxSeenNetworkHeight(), 100u);
  EXPECT_EQ(CountLinesOf("Manager",
                         "Fork-Phantom-Tip bereinigt: MaxSeen 500 → Mehrheit 100 "
                         "(2/3 frische Peers, peerMax 500)"),
            1);
  EXPECT_FALSE(sync().IsCatchUpMode());
  EXPECT_EQ(mgr().state().GetNodeStateSnapshot().state, "READY");
  EXPECT_EQ(mgr().state().GetNodeStateSnapshot().reason, "sync_ready");

  // The engine at the majority: nothing more to heal.
  sync().HealForkPhantomNetworkTip(sync().ComputeNetworkSyncMetrics());
  // The metrics are computed anew for the second heal, and the count stays at 1 because the engine
  // already stands at 100.
  EXPECT_EQ(CountLogs("Fork-Phantom-Tip bereinigt"), 1);
}

// Every dashboard poll asks for a refresh while the cache is stale; one runs at a time.
TEST_F(SyncServiceTest, SeedHeightRefreshIsSingleFlight) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> queries{0};
  // Blocks until the test lets it go, so the first refresh is surely still under way while the
  // other callers ask. Later queries return at once, since `release` stays true.
  query_seed_height_ = [&]() -> uint64_t {
    queries.fetch_add(1);
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
    return 777;
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 50; ++i) {
    callers.emplace_back([this] { sync().MaybeRefreshSeedNetworkHeightCache(); });
  }
  // The joins come before the release: they return only because a caller does not wait for the
  // query. A refresh made in the caller's own thread would hang here.
  for (std::thread& t : callers) t.join();
  ASSERT_TRUE(Eventually([&] { return queries.load() == 1; }));
  {
    // Set under the mutex, so the waiting query cannot check the old value and then miss the
    // notification.
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  // Waits for the stored value, not just for the query's return, so the first refresh has filled
  // the cache before the freshness checks start.
  ASSERT_TRUE(Eventually([&] { return sync().context().SeedHeight().height == 777; }));
  EXPECT_EQ(sync().context().SeedHeight().at, clock_.Now());
  EXPECT_EQ(queries.load(), 1);

  // Fresh: no refresh; stale again after 45 s: one more.
  ASSERT_TRUE(Eventually([&] {
    sync().MaybeRefreshSeedNetworkHeightCache();
    return true;
  }));
  EXPECT_EQ(queries.load(), 1);
  // 46 s is just past the 45 s for which the cached height counts as fresh.
  clock_.Advance(46s);
  sync().MaybeRefreshSeedNetworkHeightCache();
  ASSERT_TRUE(Eventually([&] { return queries.load() == 2; }));
  // Both queries return 777, so only the new time stamp shows that the second result was stored.
  // Waiting for it also keeps the locals the query refers to alive until it is done with them.
  ASSERT_TRUE(Eventually([&] { return sync().context().SeedHeight().at == clock_.Now(); }));
}

// With the program's sync service installed, a tip-vote check with no fork vote among the peers
// asks the seed roots for their hash at the tip.
TEST_F(SyncServiceTest, TipVoteCheckAsksTheSeedRoots) {
  config::EnvSettings env;
  env.seed_hosts = {"198.18.0.1", "198.18.0.2"};
  // Has to stay in scope until the check has run, because the seed roots expected below come from
  // these settings.
  config::ScopedEnvSettings scoped(env);
  NodePtr a = Local("a", 3);
  ASSERT_NE(a, nullptr);
  // A copy of the tip, taken before the check, so the index and hash handed over and the expected
  // address refer to the same block.
  const core::Block tip = *a->chain()->GetLastBlock();
  clock_.Advance(200s);
  AddPeer(a, 1, tip.index + 1);
  mgr().CheckChainHealthAndRepair(a, {a}, tip.index, tip.hash, "test");
  // Each root gets exactly one request, for the single block at the tip's index; a repeated
  // request would fail the count as well as a missing one.
  for (const char* root : {"http://198.18.0.1:8080", "http://198.18.0.2:8080"}) {
    EXPECT_EQ(http_->Count(std::string(root) + "/api/blockchain/blocks?from=" +
                           std::to_string(tip.index) + "&limit=1&ascending=true"),
              1)
        << root;
  }
}

}  // namespace
}  // namespace zovuduv::node
