// The start-up sync pipeline against in-process seeds on the fake clock: when it forces the
// catch-up, the memo file, the single flight, the 300 s watcher and its way out without data.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "node/sync/catch_up_test_support.h"
#include "node/sync/chain_sync.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;

class StartupPipelineTest : public testing::CatchUpTest {
 protected:
  void RunPipeline() {
    std::atomic<bool> done{false};
    std::thread t([&] {
      sync().RunSyncBootstrapOrchestrator({});
      done.store(true);
    });
    EXPECT_TRUE(AdvanceUntil([&] { return done.load(); }, 500ms));
    t.join();
  }
  std::string MemoFile() const { return tmp_.path() + "/sync_reference.log"; }
  void WriteMemo(const std::string& text) { std::ofstream(MemoFile(), std::ios::trunc) << text; }
  int Fallbacks() const {
    int n = 0;
    for (const std::string& c : recorder_->Calls()) n += c == "TryRestoreFromBackupFallback";
    return n;
  }
  void ExpectFinished() {
    const SyncContext& c = sync().context();
    EXPECT_EQ(c.sync_bootstrap_running.load(), 0);
    EXPECT_EQ(c.sync_bootstrap_phase.load(), 4u);
    EXPECT_TRUE(sync().SyncBootstrapOperational());
    EXPECT_EQ(c.force_http_fast_sync.load(), 0);
    EXPECT_FALSE(mgr().IsSharedSyncInProgress());
    EXPECT_EQ(mgr().state().GetNodeStateSnapshot().state, "READY");
  }
};

TEST(SyncMemoTest, GreatestChainValueOfAnyLine) {
  testsupport::TempDir dir{"memo"};
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"2025_03_01_08_15_00 chain:12840 local:12839 bootstrap_verify\n", 12840},
      {"x CHAIN : 5000 local:1\ny chain:12 local:3\nz Chain:0\n", 5000},
      {"chain:7 chain:9000\n", 7},  // the first match of a line
      {"kein Wert\nchain: x\nchain:0\n", std::nullopt},
      {"chain:99999999999999999999999\nchain:3\n", 3},  // beyond 64 bits: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(dir.File("m"), std::ios::trunc) << c.text;
    EXPECT_EQ(ReadLastMemoChainHeight(dir.File("m")), c.want);
  }
  EXPECT_EQ(ReadLastMemoChainHeight(dir.File("missing")), std::nullopt);
}

// Local 1000: a trusted height 1004 leaves the chain, 1006 forces the catch-up; a chain of
// only its genesis block is always synced. Each run leaves a memo line.
TEST_F(StartupPipelineTest, ForcesTheCatchUpOnlyWhenBehind) {
  UseSeeds(1);
  struct Case {
    uint64_t local, seed, want;
  } cases[] = {{1000, 1004, 1000}, {1000, 1006, 1006}, {1, 30, 30}};
  NodePtr a = Local("a", 1000);
  ASSERT_NE(a, nullptr);
  // The node's own catch-up after its creation runs first, while no seed answers, so that only
  // the pipeline decides below (a slow machine would otherwise let it fire mid-case).
  EXPECT_TRUE(AdvanceUntil([] { return !TaskRunning("createNode-fastSync-a"); }, 500ms));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    if (c.local == 1) {
      ASSERT_TRUE(a->chain()->ForceFullReset());
      ASSERT_EQ(a->chain()->BootstrapGenesis(), 1u);
    } else {
      ASSERT_TRUE(a->chain()->TruncateToHeight(c.local - 1));
    }
    ASSERT_EQ(a->chain()->GetHeight(), c.local);
    Seed(1, c.seed);
    RunPipeline();
    EXPECT_EQ(a->chain()->GetHeight(), c.want);
    ExpectFinished();
  }
  std::string memo = util::ReadFile(MemoFile()).value();
  EXPECT_TRUE(std::regex_search(
      memo, std::regex(R"(^\d{4}_\d{2}_\d{2}_\d{2}_\d{2}_\d{2} chain:1004 local:1000 )"
                       R"(bootstrap_verify\n)")))
      << memo;
  EXPECT_NE(memo.find(" chain:1006 local:1006 bootstrap_verify\n"), std::string::npos) << memo;
}

// Memo 5000, local 100, nothing reachable: asked again after 4 s, then the catch-up is forced
// on the memo's word (it finds no seed and falls back to the backup).
TEST_F(StartupPipelineTest, MemoHeightForcesTheCatchUpWhenNothingAnswers) {
  UseSeeds(1);  // configured but not answering
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  WriteMemo("2025_03_01_08_15_00 chain:4000 local:3999 bootstrap_verify\nx CHAIN : 5000\n");
  RunPipeline();
  EXPECT_EQ(CountLogs("SYNC-BOOTSTRAP: gemeldete Netzhöhe 0 <= Memo 5000 — erneuter Check nach "
                      "Pause"),
            1);  // phase 1's first attempt; phase 3 asks once only
  EXPECT_EQ(CountLogs("SYNC-BOOTSTRAP: trusted_network_height=0 aber Memo-Kette 5000 > local 100 — "
                      "erzwinge Tip-Sync"),
            1);
  EXPECT_GE(Fallbacks(), 1);
  ExpectFinished();
}

// A second start while one runs; a pipeline held up by a peer sync past 300 s lets the node
// mine; it finishes once the peer sync gives the lock back.
TEST_F(StartupPipelineTest, SingleFlightAndTheWatcher) {
  UseSeeds(1);
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  Seed(1, 100);
  mgr().shared_sync_flag()->store(1);  // a node's peer-to-peer sync
  std::atomic<bool> done{false};
  std::thread t([&] {
    sync().RunSyncBootstrapOrchestrator({});
    done.store(true);
  });
  ASSERT_TRUE(
      AdvanceUntil([&] { return sync().context().sync_bootstrap_running.load() == 1; }, 10ms));
  sync().RunSyncBootstrapOrchestrator({});
  EXPECT_EQ(CountLogs("SYNC-BOOTSTRAP: Pipeline laeuft bereits — doppelter Start ignoriert"), 1);
  EXPECT_FALSE(sync().SyncBootstrapOperational());
  ASSERT_TRUE(AdvanceUntil([&] { return sync().SyncBootstrapOperational(); }));
  EXPECT_EQ(CountLogs("SYNC-BOOTSTRAP: TIMEOUT nach 5m0s — erzwinge syncBootstrapOperational=1 "
                      "damit Mining starten kann"),
            1);
  EXPECT_EQ(sync().context().sync_bootstrap_phase.load(), 4u);
  EXPECT_EQ(mgr().state().GetNodeStateSnapshot().state, "READY");
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(seeds_->urls().empty());
  mgr().shared_sync_flag()->store(0);
  ASSERT_TRUE(AdvanceUntil([&] { return done.load(); }, 200ms));
  t.join();
  EXPECT_FALSE(seeds_->urls().empty());
  ExpectFinished();
}

TEST_F(StartupPipelineTest, NoDataFolderEndsAtOnceWithoutARequest) {
  UseSeeds(1);
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  Seed(1, 300);
  mgr().set_data_dir("");
  RunPipeline();
  EXPECT_TRUE(seeds_->urls().empty());
  EXPECT_EQ(a->chain()->GetHeight(), 100u);
  ExpectFinished();
}

}  // namespace
}  // namespace zovuduv::node
