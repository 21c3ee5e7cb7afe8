// The block pull pass against in-process seeds, and the sync-stuck watchdog's ladder on the
// fake clock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/sync/catch_up_test_support.h"
#include "node/sync/chain_sync.h"
#include "node/sync/sync_test_support.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using testing::SeedRoot;

class BlockPullTest : public testing::CatchUpTest {
 protected:
  // The manager asks the same seeds (its seed height query), as in the program.
  BlockPullTest() { manager_seed_http_ = seeds_; }
  size_t BlockRequests() const { return seeds_->Asked("/api/blockchain/blocks").size(); }
  // A chain that claims `height` blocks but holds none, in memory or stored: the drift repair
  // finds nothing to repair from.
  static void Corrupt(core::Blockchain& chain, uint64_t height) {
    ASSERT_TRUE(chain.ForceFullReset());
    util::WriterLock l(&chain.mu());
    chain.SetDBHeightLocked(height);
  }
  // The ordered resyncs started so far, once `expected` of them have ended (no seed is
  // reachable here, so each ends at once); a trigger too many shows in a later count.
  int ResyncsStarted(int expected) {
    EXPECT_TRUE(AdvanceUntil(
        [&] {
          return CountLogs("ORDERED-RESYNC: beendet") >= expected &&
                 !sync().IsOrderedResyncRunning();
        },
        0ns));
    return CountLogs("ORDERED-RESYNC: CatchUpMode aktiviert");
  }
};

// Three behind the first reachable root: one request for exactly those, then nothing; no
// request while the chain write lock or a catch-up holds the chain.
TEST_F(BlockPullTest, PullsTheMissingBlocksFromTheFirstRootAhead) {
  UseSeeds(2);
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  seeds_->seeds.erase(1);  // the first root does not answer
  Seed(2, 103);
  sync().PullMissingBlocks();
  EXPECT_EQ(a->chain()->GetHeight(), 103u);
  EXPECT_EQ(seeds_->Asked("/api/blockchain/blocks"),
            std::vector<std::string>{SeedRoot(2) +
                                     "/api/blockchain/blocks?from=100&limit=3&ascending=true"});
  // One line for the batch; the blocks' own lines stay below INFO.
  EXPECT_EQ(CountLogs("BlockPull: Bloecke #100–#102 von http://198.18.0.2:8080 uebernommen (3, "
                      "Hoehe #103)"),
            1);
  for (const logging::EntryPtr& e : LogsOfThisTest()) {
    if (e->message.find("uebernommen (Hash:") != std::string::npos) {
      EXPECT_EQ(e->level, logging::kDebug) << e->message;
    }
  }
  sync().PullMissingBlocks();  // not behind any more
  EXPECT_EQ(BlockRequests(), 1u);

  Seed(2, 200);
  struct Case {
    const char* name;
    std::function<void()> hold, release;
  } cases[] = {
      {"chain write lock", [&] { ASSERT_TRUE(mgr().AcquireChainWriteLock(0ns)); },
       [&] { mgr().ReleaseChainWriteLock(); }},
      {"catch-up guard", [&] { sync().context().http_fast_sync_in_progress.store(1); },
       [&] { sync().context().http_fast_sync_in_progress.store(0); }},
      {"catch-up download", [&] { sync().context().http_sync_running.store(1); },
       [&] { sync().context().http_sync_running.store(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seeds_->Forget();
    c.hold();
    sync().PullMissingBlocks();
    EXPECT_TRUE(seeds_->urls().empty());
    c.release();
  }
  // Free again: at most 80 per pass.
  sync().PullMissingBlocks();
  EXPECT_EQ(a->chain()->GetHeight(), 183u);
  EXPECT_FALSE(mgr().IsChainWriteLocked());
}

// A catch-up that starts while a pass is out for its blocks stays out until the pass ends;
// then it runs.
TEST_F(BlockPullTest, CatchUpStartingDuringAPassWaitsForIt) {
  UseSeeds(1);
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  Seed(1, 200);
  sync().context().force_http_fast_sync.store(1);
  std::stop_source never;
  std::optional<size_t> probes_beside;
  seeds_->hold = [&](const std::string& url) {
    if (!probes_beside && url.find("/api/blockchain/blocks") != std::string::npos) {
      const size_t before = seeds_->Asked("/api/mining/status").size();
      sync().HttpFastSyncIfNeeded(never.get_token());
      probes_beside = seeds_->Asked("/api/mining/status").size() - before;
    }
    return false;
  };
  sync().PullMissingBlocks();
  ASSERT_TRUE(probes_beside.has_value());
  EXPECT_EQ(*probes_beside, 0u);
  EXPECT_EQ(a->chain()->GetHeight(), 180u);
  EXPECT_EQ(sync().context().block_pull_running.load(), 0);
  sync().HttpFastSyncIfNeeded(never.get_token());
  EXPECT_FALSE(seeds_->Asked("/api/mining/status").empty());
  EXPECT_EQ(a->chain()->GetHeight(), 200u);
  sync().context().force_http_fast_sync.store(0);
}

TEST_F(BlockPullTest, NoRootsIsSaidWithTheLocalHeight) {
  UseSeeds(0);
  NodePtr a = Local("a", 40);
  ASSERT_NE(a, nullptr);
  sync().PullMissingBlocks();
  EXPECT_EQ(CountLogs("BlockPull: keine HTTP-Seed-Roots verfuegbar (lokale Hoehe #40)"), 1);
  EXPECT_TRUE(seeds_->urls().empty());
}

// A lone seed has no roots on every pass: a warning once a minute, DEBUG in between. A pass
// stays out while another job holds the chain or the loop's own pass runs, and the loop may
// take the pass at the clock time the test moves to: so each step passes until a pass has
// spoken, and the warnings are counted, whoever ran the pass that gave them.
TEST_F(BlockPullTest, NoRootsWarnsOnceAMinute) {
  UseSeeds(0);
  NodePtr a = Local("a", 40);
  ASSERT_NE(a, nullptr);
  const int before = logging::GlobalLogger().min_level();
  logging::GlobalLogger().set_min_level(logging::kDebug);
  constexpr std::string_view kNoRoots = "keine HTTP-Seed-Roots verfuegbar";
  const struct {
    util::Nanos after;  // since the pass before
    int warnings;       // so far
  } passes[] = {
      {0s, 1}, {1s, 1}, {58s, 1}, {1s, 2}, {1s, 2}, {60s, 3},
  };
  int expected_warnings = 0;
  for (const auto& p : passes) {
    clock_.Advance(p.after);
    const int said = CountLogs(kNoRoots);
    for (int i = 0; i < 5000 && CountLogs(kNoRoots) == said; ++i) {
      sync().PullMissingBlocks();
      if (CountLogs(kNoRoots) == said) std::this_thread::sleep_for(1ms);
    }
    int warnings = 0;
    logging::EntryPtr newest;
    for (const logging::EntryPtr& e : LogsOfThisTest()) {
      if (e->message.find(kNoRoots) == std::string::npos) continue;
      if (newest == nullptr) newest = e;
      if (e->level == logging::kWarn) ++warnings;
    }
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(warnings, p.warnings) << "after " << p.after.count();
    // A pass with no warning due says it at DEBUG.
    if (p.warnings == expected_warnings) {
      EXPECT_EQ(newest->level, logging::kDebug) << "after " << p.after.count();
    }
    expected_warnings = p.warnings;
  }
  logging::GlobalLogger().set_min_level(before);
}

// Every chain drifted and beyond repair: within the first 30 s of uptime the pass goes on to
// the pull; after that one ordered resync, and none again within 90 s.
TEST_F(BlockPullTest, UnrepairableChainGoesToTheOrderedResyncAfterTheGrace) {
  UseSeeds(0);
  NodePtr a = Local("a", 60);
  ASSERT_NE(a, nullptr);
  Corrupt(*a->chain(), 60);
  struct Step {
    util::Nanos uptime;
    int warnings;  // the corrupt-chain lines so far
    int resyncs;
    bool pulled;  // the pass went on to the pull path
  } steps[] = {
      {10s, 0, 0, true},   {40s, 1, 1, false},  {70s, 1, 1, false},
      {129s, 1, 1, false}, {131s, 2, 2, false},
  };
  util::Nanos uptime{0};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.uptime).count());
    clock_.Advance(s.uptime - uptime);
    uptime = s.uptime;
    const int no_roots = CountLogs("BlockPull: keine HTTP-Seed-Roots verfuegbar");
    sync().PullMissingBlocks();
    EXPECT_EQ(CountLogs("🚨 pullMissing: DB korrupt (Height=60, GetLastBlock=nil, Uptime="),
              s.warnings);
    EXPECT_EQ(ResyncsStarted(s.resyncs), s.resyncs);
    EXPECT_EQ(
        CountLogs("BlockPull: keine HTTP-Seed-Roots verfuegbar (lokale Hoehe #60)") - no_roots,
        s.pulled ? 1 : 0);
  }
  EXPECT_EQ(CountLogs("🚨 pullMissing: DB korrupt (Height=60, GetLastBlock=nil, Uptime=40s) — "
                      "orderedChainResync (Cooldown 90s)"),
            1);
}

// A validator's chain that claims blocks and holds none: 20 s after start the pass only
// watches the height; at 150 s the ordered resync at once, and again on the next pass.
TEST_F(BlockPullTest, StuckWatchdogHandsACorruptChainOverAfterTheGrace) {
  UseSeeds(0);
  NodePtr v = Local("v", 60);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(mgr().ForceSetNodeRole("v", "validator").ok());
  Corrupt(*v->chain(), 60);
  struct Step {
    util::Nanos uptime;
    int warnings;
    bool watching;  // the pass went on to the height checks and started the no-progress clock
  } steps[] = {{20s, 0, true}, {150s, 1, false}, {270s, 2, false}};
  SyncStuckWatch w;
  util::Nanos uptime{0};
  for (const Step& s : steps) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(s.uptime).count());
    clock_.Advance(s.uptime - uptime);
    uptime = s.uptime;
    sync().SyncStuckWatchdogPass(w);
    EXPECT_EQ(CountLogs("🚨 SYNC-WATCHDOG: DB korrupt (Height>0, GetLastBlock=nil, Uptime="),
              s.warnings);
    EXPECT_EQ(ResyncsStarted(s.warnings), s.warnings);
    EXPECT_EQ(w.since.has_value(), s.watching);
  }
  EXPECT_EQ(CountLogs("🚨 SYNC-WATCHDOG: DB korrupt (Height>0, GetLastBlock=nil, Uptime=2m30s) — "
                      "sofort orderedChainResync"),
            1);
}

// The ladder of a validator stuck at index 99 (a chain of 100 blocks): at most 5 below the
// seeds only a line; 6 below the catch-up first and then the ordered resync, after 360 s
// alone and 600 s with peers. The network height is the manager's own query of the seeds.
TEST_F(BlockPullTest, StuckWatchdogLadder) {
  UseSeeds(1);
  NodePtr v = Local("v", 100);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(mgr().ForceSetNodeRole("v", "validator").ok());
  struct Case {
    const char* name;
    uint64_t claimed;  // the seed's height; it holds only the 100 blocks, so nothing moves
    bool peer;
    int passes;  // until the first action
    std::string first, second;
  } cases[] = {
      {"5 below", 104, false, 3,
       "SYNC-WATCHDOG: Höhe 99, Netz-Tip 104 (Lücke=5) — kleiner Rückstand, kein destruktiver "
       "Resync nötig",
       "SYNC-WATCHDOG: Höhe 99, Netz-Tip 104 (Lücke=5) — kleiner Rückstand"},
      {"6 below", 105, false, 3, "— httpFastSync [Versuch 1]",
       "(Peers=0, Versuch 2, Netz-Tip weit voraus) — orderedChainResync"},
      {"6 below with a peer", 105, true, 5, "(Peers=1) — httpFastSync [Versuch 1]",
       "(Peers=1, Versuch 2, Netz-Tip weit voraus) — orderedChainResync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(1, 100).claimed = c.claimed;
    if (c.peer) {
      network::PeerInfo p;
      p.id = testing::PeerIdOf(7);
      p.node_name = "peer-7";
      p.last_seen = clock_.Now();
      p.genesis_validated = true;
      p.connected = true;
      v->host()->tables().AddPeer(p);
    }
    SyncStuckWatch w;
    w.last_best = 99;
    for (const std::string& want : {c.first, c.second}) {
      const int before = CountLogs(want);
      for (int pass = 1; pass <= c.passes; ++pass) {
        clock_.Advance(kSyncStuckPeriod);
        sync().SyncStuckWatchdogPass(w);
        EXPECT_EQ(CountLogs(want), before + (pass == c.passes ? 1 : 0)) << pass;
      }
      // What the action started has ended before the next round.
      ASSERT_TRUE(AdvanceUntil([&] {
        return !sync().IsOrderedResyncRunning() && sync().context().http_fast_sync_in_progress == 0;
      }));
    }
    EXPECT_EQ(v->chain()->GetHeight(), 100u);
  }
}

// Best 0 goes to the ordered resync at once; only non-validators are never acted on.
TEST_F(BlockPullTest, StuckWatchdogWithoutBlocksOrValidators) {
  UseSeeds(0);
  NodePtr p = Local("p", 10);
  ASSERT_NE(p, nullptr);
  SyncStuckWatch w;
  for (int pass = 0; pass < 10; ++pass) {
    clock_.Advance(kSyncStuckPeriod);
    sync().SyncStuckWatchdogPass(w);
  }
  EXPECT_EQ(CountLogs("SYNC-WATCHDOG"), 0);

  ASSERT_TRUE(mgr().ForceSetNodeRole("p", "validator").ok());
  ASSERT_TRUE(p->chain()->ForceFullReset());
  for (int pass = 0; pass < 3; ++pass) {
    clock_.Advance(kSyncStuckPeriod);
    sync().SyncStuckWatchdogPass(w);
  }
  EXPECT_EQ(CountLogs("🔧 SYNC-WATCHDOG: Höhe 0 stuck (Peers=0, Versuch 1, Netz-Tip weit voraus)"),
            1);
  EXPECT_EQ(CountLogs("httpFastSync [Versuch 1]"), 0);
  ASSERT_TRUE(AdvanceUntil([&] { return !sync().IsOrderedResyncRunning(); }));
}

// The loop and the watchdog end with the promotion ticker's stop, or with the manager.
TEST_F(BlockPullTest, LoopsEndWithTheirStop) {
  UseSeeds(1);
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  // The node's own catch-up after its creation runs first, while no seed answers, so that only
  // the pull loop adds blocks below.
  ASSERT_TRUE(AdvanceUntil([] { return !TaskRunning("createNode-fastSync-a"); }, 500ms));
  Seed(1, 110);
  std::stop_source ticker;
  sync().StartBlockPullLoop(ticker.get_token());
  ASSERT_TRUE(AdvanceUntil([&] { return a->chain()->GetHeight() == 110; }, 500ms));
  ticker.request_stop();
  Seed(1, 120);
  for (int i = 0; i < 20; ++i) clock_.Advance(1s);
  EXPECT_EQ(a->chain()->GetHeight(), 110u);

  // Started again under a ticker that never stops: the manager's StopAll ends the pull loop
  // and the stuck watchdog; neither asks anything afterwards.
  std::stop_source forever;
  sync().StartBlockPullLoop(forever.get_token());
  ASSERT_TRUE(AdvanceUntil([&] { return a->chain()->GetHeight() == 120; }, 500ms));
  mgr().StopAll();
  seeds_->Forget();
  Seed(1, 130);
  // StopAll has joined both tasks, so nothing is left to wake.
  for (int i = 0; i < 10; ++i) clock_.Advance(kSyncStuckPeriod);
  EXPECT_EQ(a->chain()->GetHeight(), 120u);
  EXPECT_TRUE(seeds_->urls().empty());
}

}  // namespace
}  // namespace zovuduv::node
