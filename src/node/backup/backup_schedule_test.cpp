// When the backup writes: threshold runs 10 blocks behind the archive tip, the deferral until
// the history is complete, the pre-reset backup, one ticker per manager, the full baseline and
// the spacing of the verification retry and the database gap repair.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "node/backup/service_test_support.h"

namespace zovuduv::node {
namespace {

using testing::ServiceTest;

class BackupScheduleTest : public ServiceTest {
 protected:
  // A service whose backup ends at `backup_height` of an archive chain of as many blocks + 1.
  std::shared_ptr<ChainBackupService> BackedUpTo(uint64_t backup_height) {
    node_ = MakeNode("archive", 1);
    GrowTo(*node_, backup_height + 1);
    auto s = Service();
    EXPECT_GT(s->RunBackupPass(/*catch_up=*/true), 0u);
    EXPECT_EQ(s->store()->LastHeight(), backup_height);
    return s;
  }
  NodePtr node_;
};

TEST_F(BackupScheduleTest, ThresholdRunsFollowTheArchiveTipTenBlocksBehind) {
  struct Case {
    uint64_t tip;
    uint64_t want_last;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
  };
  for (const Case& c : std::vector<Case>{{110, 109, {{101, 109}}}, {109, 100, {}}}) {
    SCOPED_TRACE(c.tip);
    Fresh();
    auto s = BackedUpTo(100);
    GrowTo(*node_, c.tip);
    s->RunBackupIfThresholdReached();
    EXPECT_EQ(s->store()->LastHeight(), c.want_last);
    for (const auto& [a, b] : c.chunks) EXPECT_TRUE(ChunkExists(a, b));
    EXPECT_FALSE(ChunkExists(101, 110));
    mgr().StopAll();
  }
}

// Until the history fill is complete only the forced pre-reset run writes.
TEST_F(BackupScheduleTest, AnIncompleteHistoryDefersAllButThePreResetRun) {
  auto s = BackedUpTo(9);
  rec_->history_fill_complete = false;
  GrowTo(*node_, 40);
  EXPECT_TRUE(s->IsDeferred());
  s->RunBackupIfThresholdReached();
  EXPECT_EQ(s->RunBackupOnceInternal(/*force=*/false, /*catch_up=*/true), 0u);
  s->MaybePeriodicDBGapRepair();
  EXPECT_TRUE(s->store()->Meta().last_db_gap_repair_attempt.IsZero());
  EXPECT_EQ(s->store()->LastHeight(), 9u);
  s->BackupBeforeReset();
  EXPECT_EQ(s->store()->LastHeight(), 39u);
}

TEST_F(BackupScheduleTest, PreResetBackupWritesEveryBlockTheChainHolds) {
  auto s = BackedUpTo(99);
  GrowTo(*node_, 135);
  s->BackupBeforeReset();
  for (const auto& [a, b] :
       std::vector<std::pair<uint64_t, uint64_t>>{{100, 109}, {110, 119}, {120, 129}, {130, 134}}) {
    EXPECT_TRUE(ChunkExists(a, b)) << a;
  }
  EXPECT_EQ(s->store()->LastHeight(), 134u);
  EXPECT_EQ(CountLogs("PRE-RESET Backup: sichere alle ausstehenden Bloecke bis vor Tip #135 ..."),
            1);
  EXPECT_EQ(CountLogs("Fortschritt gestoppt"), 0);
  // Nothing outstanding: no run, no line.
  s->BackupBeforeReset();
  EXPECT_EQ(CountLogs("PRE-RESET Backup: sichere"), 1);
}

TEST_F(BackupScheduleTest, PreResetBackupStopsWhenARunMakesNoProgress) {
  auto s = BackedUpTo(99);
  GrowTo(*node_, 135);
  // A running baseline blocks forced runs too.
  s->store()->SetSeriesBaselineCatchup(true);
  s->BackupBeforeReset();
  EXPECT_EQ(s->store()->LastHeight(), 99u);
  EXPECT_EQ(CountLogs("PRE-RESET Backup: Fortschritt gestoppt bei #99 (Ziel vor Tip #135)"), 1);
}

TEST_F(BackupScheduleTest, ConcurrentStartsMakeOneStoreAndOneTickerThatFollowsTheTip) {
  node_ = MakeNode("archive", 1);
  GrowTo(*node_, 25);
  auto s = Service();
  std::vector<std::thread> starts;
  for (int i = 0; i < 4; ++i) starts.emplace_back([&] { s->StartChainBackup(); });
  for (std::thread& t : starts) t.join();
  EXPECT_EQ(CountLogs("Inkrementelles Chain-Backup aktiviert"), 1);
  // The initial run takes everything; the ticker the next 10 blocks.
  ASSERT_TRUE(AdvanceUntil([&] { return s->store()->LastHeight() == 24; }));
  int tickers = 0;
  for (const auto& t : ruriro::RunningTasks()) tickers += t.name == "chain-backup-ticker";
  EXPECT_EQ(tickers, 1);
  GrowTo(*node_, 35);
  ASSERT_TRUE(AdvanceUntil([&] { return s->store()->LastHeight() == 34; }));

  s->StopChainBackup();
  s->StopChainBackup();  // twice is harmless
  EXPECT_FALSE(TaskRunning("chain-backup-ticker"));
  EXPECT_EQ(s->store(), nullptr);
  // A later start reads the folder again and runs a new ticker, which StopAll ends.
  s->StartChainBackup();
  ASSERT_NE(s->store(), nullptr);
  EXPECT_EQ(s->store()->LastHeight(), 34u);
  ASSERT_TRUE(AdvanceUntil([] { return TaskRunning("chain-backup-ticker"); }));
  mgr().StopAll();
  EXPECT_FALSE(TaskRunning("chain-backup-ticker"));
  EXPECT_FALSE(TaskRunning("chain-backup-initial"));
}

// A verification waiting between seed attempts ends when the manager stops, with the clock at
// rest: StopAll does not wait out the retries.
TEST_F(BackupScheduleTest, StopAllEndsAVerificationWaitingOnSilentSeeds) {
  push_peers_ = {"http://198.18.0.9:8080"};  // never answers
  auto s = ManagedService();
  node_ = MakeNode("archive", 1);
  GrowTo(*node_, 210);  // the memory window holds 10..209
  s->StartChainBackup();
  ASSERT_TRUE(AdvanceUntil(
      [&] { return s->store()->LastHeight() == 209 && !TaskRunning("chain-backup-initial"); }));
  ASSERT_TRUE(node_->chain()->GetBlockDB()->DeleteRange(5, 5).ok());
  // Only the chunk with the missing block is left to sample.
  s->store()->EditMeta([](BackupMeta& m) {
    for (uint64_t a = 10; a < 210; a += 10) m.corrupt_files.push_back(BackupChunkName(a, a + 9));
    return true;
  });
  const int sleepers = clock_.sleepers();
  std::future<void> check = std::async(std::launch::async, [&] { s->RunBackupIntegrityCheck(); });
  clock_.WaitForSleepers(sleepers + 1);
  mgr().StopAll();
  ASSERT_EQ(check.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(s->store(), nullptr);
  EXPECT_FALSE(TaskRunning("chain-backup-ticker"));
}

TEST_F(BackupScheduleTest, NoArchiveNodeStartsNothing) {
  MakeNode("plain", 1, /*archive=*/false);
  auto s = Service();
  s->StartChainBackup();
  EXPECT_EQ(s->store(), nullptr);
  EXPECT_EQ(CountLogs("Kein Archive-Node (PV/Seed) vorhanden — Chain-Backup deaktiviert"), 1);
}

TEST_F(BackupScheduleTest, FullBaselineStartsAtGenesisResumesOrRestarts) {
  struct Case {
    std::string name;
    uint64_t backup_before;  // 0: none
    uint64_t meta_ahead;     // >0: the record claims this height
    std::string line;
    bool gapless;
  };
  const std::vector<Case> cases = {
      {"fresh", 0, 0, "", true},
      {"resume", 19, 0,
       "VOLL-BASELINE: vorhandenen Baseline-Catchup fortsetzen ab Block #20 (Tip #34)", true},
      // The old chunks beyond the tip stay: the backup has a gap after the new tip.
      {"ahead", 0, 60,
       "VOLL-BASELINE: Backup-Meta liegt vor Chain-Tip (Backup #59, Tip #34) — Baseline wird "
       "einmalig neu gestartet",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    const int done_before = CountLogs("VOLL-BASELINE fertig — letzte gesicherte Hoehe 34");
    node_ = MakeNode("archive", 1);
    if (c.meta_ahead > 0) {
      for (uint64_t a = 0; a < c.meta_ahead; a += 10) WriteChunk(a, a + 9);
      BackupMeta m;
      m.last_backup_height = c.meta_ahead - 1;
      WriteMeta(m);
    }
    GrowTo(*node_, c.backup_before > 0 ? c.backup_before + 1 : 35);
    auto s = Service();
    if (c.backup_before > 0) {
      ASSERT_GT(s->RunBackupPass(true), 0u);
    }
    GrowTo(*node_, 35);
    s->RunBackupFullBaselineAfterHistoryFill();
    ASSERT_NE(s->store(), nullptr);
    EXPECT_EQ(s->store()->LastHeight(), 34u);
    EXPECT_TRUE(ChunkExists(0, 9));
    EXPECT_TRUE(ChunkExists(30, 34));
    EXPECT_EQ(s->store()->Meta().backup_gapless, c.gapless);
    EXPECT_FALSE(s->store()->IsSeriesBaselineCatchup());
    if (!c.line.empty()) {
      EXPECT_EQ(CountLogs(c.line), 1);
    }
    EXPECT_EQ(CountLogs("VOLL-BASELINE fertig — letzte gesicherte Hoehe 34"), done_before + 1);
    mgr().StopAll();
  }
}

TEST_F(BackupScheduleTest, FullBaselineSkipsAStoreWithoutGenesisAndAnIncompleteHistory) {
  node_ = MakeNode("archive", 1);
  GrowTo(*node_, 30);
  auto s = Service();
  rec_->history_fill_complete = false;
  s->RunBackupFullBaselineAfterHistoryFill();
  EXPECT_EQ(s->store(), nullptr) << "nothing before the history is complete";

  rec_->history_fill_complete = true;
  ASSERT_TRUE(node_->chain()->GetBlockDB()->DeleteRange(0, 4).ok());
  s->RunBackupFullBaselineAfterHistoryFill();
  EXPECT_EQ(CountLogs("VOLL-BASELINE: uebersprungen — LowestBlockHeight=5 ok=true (erwarte 0 "
                      "fuer Genesis)"),
            1);
  EXPECT_EQ(CountLogs("VOLL-BASELINE: History Fill abgeschlossen"), 0);
}

TEST_F(BackupScheduleTest, VerificationRetrySpacing) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::optional<util::Nanos> ok_ago;       // a conclusive, good run this long ago
    std::optional<util::Nanos> attempt_ago;  // the last retry
    std::optional<util::Nanos> verify_ago;   // any run
    bool retry;
  };
  const std::vector<Case> cases = {
      {"good 3 h ago", hours(3), {}, hours(3), false},
      {"good 5 h ago", hours(5), {}, hours(5), true},
      {"stale, retried 10 min ago", hours(5), minutes(10), hours(5), false},
      {"stale, retried 25 min ago", hours(5), minutes(25), hours(5), true},
      {"never good, run 60 s ago", {}, {}, seconds(60), false},
      {"never good, run 100 s ago", {}, {}, seconds(100), true},
  };
  auto s = BackedUpTo(19);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const util::WallTime now = clock_.Now();
    auto at = [&](std::optional<util::Nanos> ago) {
      return ago ? util::TimeWithOffset::FromSysTime(
                       now - std::chrono::duration_cast<util::WallTime::duration>(*ago))
                 : util::TimeWithOffset::Zero();
    };
    s->store()->EditMeta([&](BackupMeta& m) {
      m.last_successful_verify_time = at(c.ok_ago);
      m.last_verify_ok = m.last_verify_conclusive = c.ok_ago.has_value();
      m.last_standalone_verify_attempt = at(c.attempt_ago);
      m.last_verify_time = at(c.verify_ago);
      return true;
    });
    const util::TimeWithOffset before = s->store()->Meta().last_verify_time;
    s->MaybePeriodicBackupVerifyRetry({});
    const BackupMeta after = s->store()->Meta();
    EXPECT_EQ(after.last_verify_time != before, c.retry);
    EXPECT_EQ(after.last_standalone_verify_attempt == util::TimeWithOffset::FromSysTime(now),
              c.retry);
  }
}

TEST_F(BackupScheduleTest, GapRepairRunsAtMostEverySixHoursAcrossRestarts) {
  auto s = BackedUpTo(19);
  s->MaybePeriodicDBGapRepair();
  const util::TimeWithOffset first = s->store()->Meta().last_db_gap_repair_attempt;
  ASSERT_FALSE(first.IsZero());
  // A restarted service reads the attempt from the record.
  mgr().StopAll();
  auto restarted = Service();
  clock_.Advance(std::chrono::hours(5));
  restarted->EnsureStore();
  restarted->MaybePeriodicDBGapRepair();
  EXPECT_EQ(restarted->store()->Meta().last_db_gap_repair_attempt, first);
  clock_.Advance(std::chrono::hours(2));
  restarted->MaybePeriodicDBGapRepair();
  EXPECT_NE(restarted->store()->Meta().last_db_gap_repair_attempt, first);
}

}  // namespace
}  // namespace zovuduv::node
