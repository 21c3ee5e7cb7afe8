// The ordered resync against in-process seeds: its refusals, the cut back to the checkpoint and
// the ordered download, the guards on destructive steps, its exit steps and its watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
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

class OrderedResyncTest : public testing::CatchUpTest {
 protected:
  // Runs the job on its own thread while the fake clock moves on, in small steps, so that a
  // slow machine does not reach the job's ten minutes without progress.
  void RunResync() {
    std::atomic<bool> done{false};
    std::thread t([&] {
      sync().OrderedChainResync({});
      done.store(true);
    });
    EXPECT_TRUE(AdvanceUntil([&] { return done.load(); }, 100ms));
    t.join();
  }
  // Every end leaves the same idle state behind.
  void ExpectIdle() {
    const SyncContext& c = sync().context();
    EXPECT_EQ(c.ordered_resync_running.load(), 0);
    EXPECT_EQ(c.ordered_resync_current_height.load(), 0u);
    EXPECT_EQ(c.ordered_resync_target_height.load(), 0u);
    EXPECT_FALSE(sync().IsCatchUpMode());
    EXPECT_FALSE(mgr().IsChainWriteLocked());
    EXPECT_EQ(mgr().state().GetNodeStateSnapshot().state, "READY");
  }
  std::string Fail() const { return parts_.service->context().ResyncFailText(); }
  int BackupsBeforeReset() const {
    int n = 0;
    for (const std::string& c : recorder_->Calls()) n += c == "BackupBeforeReset";
    return n;
  }
  // A seed whose chain shares the maker's blocks below `shared` and then goes its own way.
  void ForkSeed(int i, uint64_t shared, uint64_t height) {
    fork_.reset();
    fork_ = maker_.Branch(shared, maker_dir_.File("fork" + std::to_string(++forks_)), "forker");
    while (fork_->Height() < height) fork_->Next();
    testing::FakeSeed& s = seeds_->seeds[i];
    s = testing::FakeSeed{};
    s.blocks = fork_->blocks();
  }
  // A connected peer of `n` whose address gives the root of seed `i`.
  void AddPeerRoot(const NodePtr& n, int i) {
    network::PeerInfo p;
    p.id = testing::PeerIdOf(static_cast<uint32_t>(i));
    p.node_name = "peer-" + std::to_string(i);
    p.last_seen = clock_.Now();
    p.genesis_validated = true;
    p.addrs = {util::Format("/ip4/198.18.0.%d/tcp/4001", i)};
    p.connected = true;
    n->host()->tables().AddPeer(p);
  }
  std::unique_ptr<testing::TestBlockMaker> fork_;
  int forks_ = 0;
};

// The refusals leave the chain alone and say why; the probe asks S - 5, or 1 on a short chain.
TEST_F(OrderedResyncTest, RefusalsLeaveTheChainAndSayWhy) {
  struct Case {
    const char* name;
    uint64_t local;
    uint64_t seed_blocks;
    std::optional<uint64_t> claimed;
    std::string fail;
    std::string probe;  // the hash request, empty: none
  } cases[] = {
      {"at the tip", 1000, 1000, std::nullopt,
       "Abbruch: Lokale Hoehe am Netz-Tip — Consensus-Stall, kein Sync-Problem", ""},
      {"above the tip", 1000, 990, std::nullopt,
       "Abbruch: Lokale Hoehe am Netz-Tip — Consensus-Stall, kein Sync-Problem", ""},
      {"small gap", 1000, 1005, std::nullopt, "Abbruch: Luecke nur 5 Blocks — catch-up reicht", ""},
      {"probe S-5 missing", 1000, 1000, 1100,
       "Seed http://198.18.0.1:8080 kann Block #1095 nicht liefern — Truncation verhindert (Seed "
       "unzuverlässig)",
       "/api/blockchain/blocks?from=1095&limit=1&ascending=true"},
      {"probe 1 missing", 3, 0, 9,
       "Seed http://198.18.0.1:8080 kann Block #1 nicht liefern — Truncation verhindert (Seed "
       "unzuverlässig)",
       "/api/blockchain/blocks?from=1&limit=1&ascending=true"},
  };
  UseSeeds(1);
  NodePtr a = Local("a", 1000);
  ASSERT_NE(a, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(a->chain()->TruncateToHeight(c.local - 1));
    ASSERT_EQ(a->chain()->GetHeight(), c.local);
    const std::string tip = a->chain()->GetLastBlock()->hash;
    testing::FakeSeed& s = Seed(1, c.seed_blocks);
    s.claimed = c.claimed;
    seeds_->Forget();
    RunResync();
    EXPECT_EQ(Fail(), c.fail);
    EXPECT_EQ(a->chain()->GetHeight(), c.local);
    EXPECT_EQ(a->chain()->GetLastBlock()->hash, tip);
    const std::vector<std::string> probes = seeds_->Asked("&limit=1&");
    if (c.probe.empty()) {
      EXPECT_TRUE(probes.empty());
    } else {
      ASSERT_EQ(probes.size(), 1u);
      EXPECT_EQ(probes[0], SeedRoot(1) + c.probe);
    }
    EXPECT_EQ(BackupsBeforeReset(), 0);
    ExpectIdle();
  }
}

// A chain that left the seeds above index 699 is backed up, cut to the checkpoint and downloaded in
// order; an empty chain starts from its genesis block.
TEST_F(OrderedResyncTest, CutsBackToTheCheckpointAndDownloadsInOrder) {
  UseSeeds(2);
  NodePtr a = Local("a", 1000);
  ASSERT_NE(a, nullptr);
  ForkSeed(1, 700, 1030);
  seeds_->seeds[2] = seeds_->seeds[1];
  RunResync();
  EXPECT_EQ(Fail(), "");
  EXPECT_EQ(a->chain()->GetHeight(), 1030u);
  EXPECT_EQ(a->chain()->GetLastBlock()->hash, fork_->blocks().back().hash);
  EXPECT_EQ(a->chain()->GetBlockByIndex(700)->hash, fork_->blocks()[700].hash);
  EXPECT_GE(BackupsBeforeReset(), 1);
  EXPECT_EQ(CountLogs("ORDERED-RESYNC: ✂ truncated von #1000 → #698"), 1);
  ExpectIdle();

  // Empty: genesis, checkpoint 1, then only blocks above the last local index.
  ASSERT_TRUE(a->chain()->ForceFullReset());
  ASSERT_EQ(a->chain()->GetHeight(), 0u);
  Seed(1, 30);
  Seed(2, 30);
  seeds_->Forget();
  RunResync();
  EXPECT_EQ(a->chain()->GetHeight(), 30u);
  const std::vector<std::string> lists = seeds_->Asked("/api/blockchain/blocks");
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.front(), SeedRoot(1) + "/api/blockchain/blocks?from=0&limit=30&ascending=true");
  EXPECT_EQ(CountLogs("Chain leer — Bootstrap Genesis"), 1);
  ExpectIdle();
}

// The backup guard: contiguous to 5000, a seed at 2000 below a forked chain refuses; at 2500
// (5000 is not above twice that) the job goes on.
TEST_F(OrderedResyncTest, BackupGuardStopsACutFarBelowTheBackup) {
  UseSeeds(2);
  NodePtr a = Local("a", 1500);
  ASSERT_NE(a, nullptr);
  backup_height_ = 5000;
  ForkSeed(1, 1400, 2000);
  seeds_->seeds[2] = seeds_->seeds[1];
  RunResync();
  EXPECT_EQ(Fail(),
            "Backup-Sicherheitsabbruch: Backup h=5000 >> Seed h=2000 — Chain-Rückschritt "
            "verhindert");
  EXPECT_EQ(a->chain()->GetHeight(), 1500u);
  EXPECT_EQ(BackupsBeforeReset(), 0);
  ExpectIdle();

  ForkSeed(1, 1400, 2500);
  seeds_->seeds[2] = seeds_->seeds[1];
  RunResync();
  EXPECT_EQ(Fail(), "");
  EXPECT_EQ(a->chain()->GetHeight(), 2500u);
  ExpectIdle();
}

// One peer-derived root serving a fork: it may feed blocks, never cut. With two seeds that
// agree, or a configured one, the same fork is repaired.
TEST_F(OrderedResyncTest, UnconfirmedSeedNeverCuts) {
  NodePtr a = Local("a", 1000);
  ASSERT_NE(a, nullptr);
  AddPeerRoot(a, 3);
  ForkSeed(3, 700, 1030);
  {
    config::EnvSettings env;
    env.network_mode = "public";
    config::ScopedEnvSettings scoped(env);
    RunResync();
  }
  EXPECT_EQ(Fail(),
            "Abbruch: Seed http://198.18.0.3:8080 nicht bestaetigt — kein destruktiver "
            "Resync");
  EXPECT_EQ(a->chain()->GetHeight(), 1000u);
  EXPECT_EQ(a->chain()->GetLastBlock()->hash, maker_.blocks()[999].hash);
  EXPECT_EQ(BackupsBeforeReset(), 0);
  ExpectIdle();

  struct Case {
    std::vector<SeedInfo> seeds;
    std::vector<std::string> bases;
    bool confirmed;
  } cases[] = {
      {{{"http://a:8080", 1000}}, {}, false},
      {{{"http://a:8080", 1000}}, {"http://a:8080/"}, true},
      {{{"http://a:8080", 1000}, {"http://b:8080", 990}}, {}, true},
      {{{"http://a:8080", 1000}, {"http://b:8080", 900}}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SeedConfirmedForResync(c.seeds[0], c.seeds, c.bases), c.confirmed)
        << c.seeds.size() << " " << c.bases.size();
  }
}

// A seed that answers slowly and brings nothing usable: the job ends itself after ten minutes
// without progress, before its failures run out, and leaves the chain alone.
TEST_F(OrderedResyncTest, TenMinutesWithoutProgressEndTheJob) {
  UseSeeds(1);
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  // The seed lacks block 100: every list starts above the local tip and breaks the link.
  FakeSeed& s = Seed(1, 130);
  s.blocks.erase(s.blocks.begin(), s.blocks.begin() + 101);
  s.first = 101;
  s.claimed = 130;
  seeds_->hold = [&](const std::string& url) {
    if (url.find("/api/blockchain/blocks?from=99&") != std::string::npos) clock_.Advance(45s);
    return false;
  };
  RunResync();
  EXPECT_EQ(Fail(), "Kein Fortschritt seit 10m0s bei Block #99 — Neustart erforderlich");
  EXPECT_EQ(CountLogs("ORDERED-RESYNC: Stuck bei #99 seit "), 1);
  EXPECT_EQ(CountLogs("— selbst-Abort (Watchdog)"), 1);
  EXPECT_EQ(CountLogs("aufeinanderfolgende Fehler"), 0);
  EXPECT_EQ(a->chain()->GetHeight(), 100u);
  EXPECT_EQ(a->chain()->GetLastBlock()->hash, maker_.blocks()[99].hash);
  ExpectIdle();
}

// Every end of a job, a fault at any of its steps included, leaves the idle state behind; the
// chain write lock of another holder stays with that holder.
TEST_F(OrderedResyncTest, EveryEndLeavesTheIdleState) {
  UseSeeds(1);
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  SyncContext& ctx = sync().context();
  const auto fault = [] { throw std::runtime_error("Fehler injiziert"); };
  struct Case {
    const char* name;
    std::string at;  // the request at which `action` runs, once
    std::function<void()> action;
    bool foreign_lock;  // another holder has the chain write lock
    uint64_t height;    // the chain's height afterwards
    std::string line;   // a line that says how the job ended
  } cases[] = {
      {"fault at the seed choice", "/api/network/height", fault, false, 100,
       "PANIC in Task [orderedResync]: Fehler injiziert"},
      {"fault at the seed probe", "/api/blockchain/blocks?from=125&limit=1&", fault, false, 100,
       "PANIC in Task [orderedResync]: Fehler injiziert"},
      {"fault in the checkpoint search", "/api/blockchain/blocks?from=51&limit=1&", fault, false,
       100, "PANIC in Task [orderedResync]: Fehler injiziert"},
      {"fault in the download", "/api/blockchain/blocks?from=98&limit=32&", fault, false, 99,
       "PANIC in Task [orderedResync]: Fehler injiziert"},
      {"force-abort", "/api/blockchain/blocks?from=98&limit=32&",
       [&] { ctx.ordered_resync_force_abort.store(1); }, false, 130,
       "ORDERED-RESYNC: Force-Abort durch Watchdog"},
      {"lock of another holder", "", nullptr, true, 100,
       "ORDERED-RESYNC: ChainWriteLock nicht erreichbar nach 15s — abbrechen"},
      {"success", "", nullptr, false, 130, "✅ ORDERED-RESYNC: aufgeholt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the maker's first 100 blocks.
    core::Blockchain& chain = *a->chain();
    if (chain.GetHeight() > 100) {
      ASSERT_TRUE(chain.TruncateToHeight(99));
    }
    for (uint64_t i = chain.GetHeight(); i < 100; ++i) {
      ASSERT_TRUE(chain.AddBlock(maker_.blocks()[i]).ok());
    }
    Seed(1, 130);
    bool fired = false;
    seeds_->hold = [&](const std::string& url) {
      if (!c.at.empty() && !fired && url.find(c.at) != std::string::npos) {
        fired = true;
        c.action();
      }
      return false;
    };
    if (c.foreign_lock) {
      ASSERT_TRUE(mgr().AcquireChainWriteLock(0ns));
    }
    const int ended = CountLogs("ORDERED-RESYNC: beendet");
    const int said = CountLogs(c.line);
    sync().TriggerOrderedResync();
    // A fault is reported once the exit steps have run. Only the wait for the lock needs the
    // clock; moved further, the node's own loops would start a catch-up beside the job.
    ASSERT_TRUE(AdvanceUntil(
        [&] {
          // The job lets go of the chain write lock after its last line.
          return CountLogs("ORDERED-RESYNC: beendet") == ended + 1 &&
                 CountLogs(c.line) == said + 1 && (c.foreign_lock || !mgr().IsChainWriteLocked());
        },
        c.foreign_lock ? 100ms : 0ns));
    EXPECT_EQ(fired, !c.at.empty());
    EXPECT_EQ(a->chain()->GetHeight(), c.height);
    if (c.foreign_lock) {
      EXPECT_TRUE(mgr().IsChainWriteLocked());
      mgr().ReleaseChainWriteLock();
    }
    ExpectIdle();
    EXPECT_EQ(ctx.ordered_resync_force_abort.load(), 0);
  }
}

// A seed whose history starts above the local tip: the chain is rebuilt from the seed's
// snapshot and oldest blocks only when the snapshot stands on one of those blocks and they link
// and hash as they claim; otherwise nothing is reset.
TEST_F(OrderedResyncTest, HistoryGapIsBridgedOnlyWithASnapshotOfTheSeedsBlocks) {
  UseSeeds(1);
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  Made(121);
  const std::string genuine = MakerSnapshot();  // at block 120
  fork_ = maker_.Branch(50, maker_dir_.File("fork"), "forker");
  while (fork_->Height() < 121) fork_->Next();
  const std::string foreign = fork_->chain().CreateFreshSnapshot().value();
  const std::string tip = maker_.blocks()[99].hash;
  constexpr std::string_view kGapLine =
      "ORDERED-RESYNC: History-Gap — Blöcke ab #99 nicht im Netz verfügbar, Seed hat erst ab "
      "#101.";
  struct Case {
    const char* name;
    std::string snapshot;
    bool alter_block;  // one of the seed's blocks does not hash as it claims
    std::string line;
  } cases[] = {
      {"a snapshot of another chain", foreign, false,
       "History-Gap Force-Bootstrap abgebrochen — Snapshot und Blocks des Seeds passen nicht "
       "zusammen: Snapshot #120"},
      {"an altered block", genuine, true,
       "History-Gap Force-Bootstrap abgebrochen — Snapshot und Blocks des Seeds passen nicht "
       "zusammen: Block #110"},
      {"no snapshot", "", false,
       "ORDERED-RESYNC: History-Gap Force-Bootstrap abgebrochen — Snapshot-Download "
       "fehlgeschlagen"},
  };
  auto seed = [&](const std::string& snapshot) -> testing::FakeSeed& {
    testing::FakeSeed& s = Seed(1, 140);
    s.blocks.erase(s.blocks.begin(), s.blocks.begin() + 101);
    s.first = 101;
    s.serves_from_oldest = true;
    s.snapshot_json = snapshot;
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSeed& s = seed(c.snapshot);
    if (c.alter_block) s.blocks[110 - 101].miner_name = "jemand anderes";
    const int gaps = CountLogs(kGapLine);
    const int said = CountLogs(c.line);
    RunResync();
    EXPECT_EQ(CountLogs(kGapLine), gaps + 1);
    EXPECT_EQ(CountLogs(c.line), said + 1);
    EXPECT_EQ(a->chain()->GetHeight(), 100u);
    EXPECT_EQ(a->chain()->GetLastBlock()->hash, tip);
    EXPECT_EQ(BackupsBeforeReset(), 0);
    EXPECT_EQ(CountLogs("aufeinanderfolgende Fehler"), 0);
    ExpectIdle();
  }

  // The seed's own snapshot at block 120 bridges the gap; the rest comes in order.
  seed(genuine);
  RunResync();
  EXPECT_EQ(CountLogs("ORDERED-RESYNC: History-Gap überbrückt — jetzt bei #139"), 1);
  EXPECT_EQ(a->chain()->GetHeight(), 140u);
  EXPECT_EQ(a->chain()->GetLastBlock()->hash, maker_.blocks()[139].hash);
  EXPECT_EQ(a->chain()->GetBalance(maker_.blocks()[139].miner_address),
            maker_.chain().GetBalance(maker_.blocks()[139].miner_address));
  EXPECT_EQ(BackupsBeforeReset(), 1);
  EXPECT_EQ(Fail(), "");
  ExpectIdle();
}

// The watchdog: 12 minutes at one height asks for the abort, and a fresh job starts 30 s after
// the stuck one ended.
TEST_F(OrderedResyncTest, WatchdogAbortsAStuckJobAndStartsAFreshOne) {
  SyncContext& c = sync().context();
  c.ordered_resync_running.store(1);
  c.ordered_resync_current_height.store(500);
  for (int pass = 0; pass < 6; ++pass) {
    sync().OrderedResyncWatchdogPass();
    clock_.Advance(120s);
  }
  EXPECT_EQ(c.ordered_resync_force_abort.load(), 0);
  sync().OrderedResyncWatchdogPass();  // 12 minutes after the height was first seen
  EXPECT_EQ(CountLogs("ORDERED-RESYNC-WATCHDOG: Stuck bei h=500 seit 12m0s — force-abort + "
                      "Neustart in 30s"),
            1);
  EXPECT_EQ(c.ordered_resync_force_abort.load(), 1);
  // The job obeys; the fresh job (no seed configured) ends with the no-seed marker.
  c.ordered_resync_force_abort.store(0);
  c.ordered_resync_running.store(0);
  ASSERT_TRUE(AdvanceUntil([&] { return CountLogs("Starte frischen Resync") == 1; }, 500ms));
  ASSERT_TRUE(AdvanceUntil([&] { return CountLogs("kein erreichbarer Seed") == 1; }, 500ms));
  // The job gives the chain write lock back after its other exit steps: wait for both.
  ASSERT_TRUE(AdvanceUntil(
      [&] { return c.ordered_resync_running.load() == 0 && !mgr().IsChainWriteLocked(); }));
  ExpectIdle();
}

// The watchdog resets a job stuck in a slow request; a fresh job starts; when the old one ends
// later, the fresh job's flag and catch-up mode stay.
TEST_F(OrderedResyncTest, AnOldJobLeavesTheFreshJobsFlags) {
  UseSeeds(1);
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  Seed(1, 100).claimed = 300;  // the probe at 295 fails: each job ends there
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  int released = 0;
  seeds_->hold = [&](const std::string& url) {
    if (url.find("/api/blockchain/blocks?from=295&limit=1&") == std::string::npos) return false;
    std::unique_lock l(mu);
    const int mine = ++held;
    cv.notify_all();
    cv.wait(l, [&] { return released >= mine; });
    return false;
  };
  auto wait_held = [&](int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return held == n; });
  };
  auto release = [&](int n) {
    std::lock_guard l(mu);
    released = n;
    cv.notify_all();
  };
  SyncContext& c = sync().context();
  std::thread old_job([&] { sync().OrderedChainResync({}); });
  wait_held(1);
  EXPECT_TRUE(sync().IsCatchUpMode());
  // The watchdog's force reset, then the fresh job, which waits for the old job's lock.
  c.ordered_resync_running.store(0);
  std::thread fresh_job([&] { sync().OrderedChainResync({}); });
  for (int i = 0; i < 5000 && c.ordered_resync_running.load() != 1; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(c.ordered_resync_running.load(), 1);
  release(1);
  old_job.join();
  // The old job's exit steps left the fresh job's flag; the fresh job took the lock and holds
  // catch-up mode at its own probe.
  wait_held(2);
  EXPECT_EQ(c.ordered_resync_running.load(), 1);
  EXPECT_TRUE(sync().IsCatchUpMode());
  EXPECT_TRUE(mgr().IsChainWriteLocked());
  EXPECT_EQ(mgr().state().GetNodeStateSnapshot().state, "SYNCING");
  release(2);
  fresh_job.join();
  ExpectIdle();
  EXPECT_EQ(a->chain()->GetHeight(), 100u);
}

}  // namespace
}  // namespace zovuduv::node
