// The catch-up job as its callers start it: when it runs, which seeds it takes, which road it
// goes, and that every way out leaves the flags, the overlay and the node state as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/sync/catch_up_test_support.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using testing::CatchUpTest;
using testing::FakeSeed;
using testing::SeedRoot;

class CatchUpDecisionTest : public CatchUpTest {
 protected:
  // Every way out: no flag left set, no overlay, the node state READY.
  void ExpectIdle() {
    const SyncContext& ctx = sync().context();
    EXPECT_EQ(ctx.http_fast_sync_in_progress.load(), 0);
    EXPECT_EQ(ctx.http_sync_running.load(), 0);
    EXPECT_FALSE(mgr().IsSharedSyncInProgress());
    EXPECT_TRUE(ctx.Overlay().phase.empty());
    EXPECT_EQ(mgr().state().machine().CurrentState(), "READY");
  }
  int Probes() { return static_cast<int>(seeds_->Asked("/api/mining/status").size()); }
};

// Below the gap of 50 only a stale tip starts the probe; a seed at the local height then gives
// no entry, and the backup is offered.
TEST_F(CatchUpDecisionTest, GapAndTipAgeDecideWhetherToProbe) {
  struct Case {
    util::Nanos tip_age;
    int probes;
  } cases[] = {{40s, 0}, {46s, 1}};
  NodePtr a = Local("a", 30);
  ASSERT_NE(a, nullptr);
  UseSeeds(1);
  Seed(1, 30);
  mgr().engine().UpdateMaxSeenNetworkHeight(30 + 49);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probes);
    seeds_->Forget();
    clock_.SetWall(util::WallTime(std::chrono::seconds(a->chain()->GetLastBlock()->timestamp)) +
                   c.tip_age);
    sync().HttpFastSyncIfNeeded({});
    EXPECT_EQ(Probes(), c.probes);
    EXPECT_EQ(recorder_->Count("TryRestoreFromBackupFallback"), c.probes);
    ExpectIdle();
  }
}

// A forced job takes seeds at the local height but starts nothing without a gap; unhealthy
// seeds count only when the node is 50 or more behind.
TEST_F(CatchUpDecisionTest, ForcedJobsAndUnhealthySeeds) {
  NodePtr a = Local("a", 30);
  ASSERT_NE(a, nullptr);
  UseSeeds(1);
  Seed(1, 30);
  sync().context().force_http_fast_sync.store(1);
  sync().HttpFastSyncIfNeeded({});
  EXPECT_EQ(Probes(), 1);
  EXPECT_EQ(recorder_->Count("TryRestoreFromBackupFallback"), 0);
  EXPECT_TRUE(seeds_->Asked("/api/blockchain").empty());
  ExpectIdle();
  sync().context().force_http_fast_sync.store(0);

  struct Case {
    uint64_t estimate_gap;
    const char* line;
  } cases[] = {
      {49,
       "FastSync: Seed http://198.18.0.1:8080 ABGELEHNT (seed_healthy=false, is_syncing=false) "
       "— warte auf gesunden Seed"},
      {50,
       "FastSync: Quelle http://198.18.0.1:8080 hat seed_healthy=false — erlaubt wegen "
       "Rueckstand ~50 Bloecke"},
  };
  FakeSeed& s = Seed(1, 60);
  s.healthy = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.estimate_gap);
    mgr().engine().ForceSetMaxSeenNetworkHeight(30 + c.estimate_gap);
    sync().HttpFastSyncIfNeeded({});
    EXPECT_EQ(CountLinesOf("Manager", c.line), 1);
    ExpectIdle();
  }
  // Taken at 50: the seed was 30 blocks ahead and the tip stale, so the blocks came.
  EXPECT_EQ(a->chain()->GetHeight(), 60u);
}

// A large gap whose tip-first sync fails on every seed: the whole-database download is tried
// once from a gap of 10,000, then the epochs and batches; nothing delivered: the backup.
TEST_F(CatchUpDecisionTest, RoadsAfterAFailedTipFirstSync) {
  struct Case {
    uint64_t claimed;
    int turbo_lines;
  } cases[] = {{30 + 12000, 1}, {30 + 5000, 0}};
  NodePtr a = Local("a", 30);
  ASSERT_NE(a, nullptr);
  UseSeeds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claimed);
    seeds_->Forget();
    const int turbo_before = CountLogs("Turbo Sync fehlgeschlagen");
    const int tip_first_before = CountLogs("TIP-FIRST-SYNC: Alle Seeds fehlgeschlagen");
    const int fallback_before = recorder_->Count("TryRestoreFromBackupFallback");
    FakeSeed& s = Seed(1, 30);
    s.claimed = c.claimed;  // no snapshot, and none of the claimed blocks
    sync().HttpFastSyncIfNeeded({});
    EXPECT_EQ(CountLogs("TIP-FIRST-SYNC: Alle Seeds fehlgeschlagen") - tip_first_before, 1);
    EXPECT_EQ(CountLogs("Turbo Sync fehlgeschlagen") - turbo_before, c.turbo_lines);
    EXPECT_FALSE(seeds_->Asked("/api/blockchain/epoch?epoch=0").empty());
    EXPECT_FALSE(seeds_->Asked("/api/blockchain/blocks?from=30&").empty());
    EXPECT_EQ(recorder_->Count("TryRestoreFromBackupFallback") - fallback_before, 1);
    ExpectIdle();
  }
}

// Far behind: the tip-first road from the best seed; the node ends READY with the history fill
// running, and a second job while one holds the guard asks nobody.
TEST_F(CatchUpDecisionTest, FarBehindTakesTheTipFirstRoadOnce) {
  NodePtr a = Local("a", 30);
  ASSERT_NE(a, nullptr);
  UseSeeds(2);
  Seed(2, 300);  // lower: asked for its status, never for blocks
  FakeSeed& best = Seed(1, 700);
  best.snapshot_json = MakerSnapshot();

  sync().context().http_fast_sync_in_progress.store(1);
  sync().HttpFastSyncIfNeeded({});
  EXPECT_EQ(Probes(), 0);
  sync().context().http_fast_sync_in_progress.store(0);

  sync().HttpFastSyncIfNeeded({});
  EXPECT_EQ(a->chain()->GetHeight(), 700u);
  EXPECT_EQ(CountLogs("TIP-FIRST-SYNC abgeschlossen! Chain bei #700"), 2);
  EXPECT_TRUE(seeds_->Asked(SeedRoot(2) + "/api/blockchain").empty());
  EXPECT_EQ(mgr().engine().GetMaxSeenNetworkHeight(), 700u);
  EXPECT_TRUE(sync().IsHistoryFillRunning());
  EXPECT_EQ(recorder_->Count("TryRestoreFromBackupFallback"), 0);
  ExpectIdle();
}

// While a catch-up downloads, the own addresses are no seed.
TEST_F(CatchUpDecisionTest, OwnAddressesAreNoSeedWhileDownloading) {
  NodePtr a = Local("a", 1);
  ASSERT_NE(a, nullptr);
  auto own = [&] {
    int n = 0;
    for (const boost::json::object& p : mgr().GetSeedPeers()) {
      n += p.contains("node_name") && p.at("node_name") == "a";
    }
    return n;
  };
  ASSERT_GT(own(), 0);
  sync().context().http_sync_running.store(1);
  EXPECT_EQ(own(), 0);
  sync().context().http_sync_running.store(0);
  EXPECT_GT(own(), 0);
}

}  // namespace
}  // namespace zovuduv::node
