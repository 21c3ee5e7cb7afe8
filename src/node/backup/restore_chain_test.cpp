// The restore of the chain on request over a manager whose archive node shares one database in
// the data folder: the refusals with their reasons, the single flight, the waits, the swap with
// the old database kept, the rollback when the backup holds nothing, the exclusion of the
// wipes, database users during the swap, and a process killed at any step of the file work.
#include "node/backup/restore_chain.h"
#include "ruriro/tasks.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "node/backup/backup_store.h"
#include "node/backup/backup_test_support.h"
#include "node/backup/chunk_files.h"
#include "node/backup/restore.h"
#include "node/backup/service_test_support.h"
#include "node/instance/test_util.h"
#include "node/manager/manager_shared_db.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/emergency_wipe.h"
#include "node/sync/sync_context.h"
#include "pagestore/env.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Strings(const boost::json::array& a) {
  std::vector<std::string> out;
  for (const auto& v : a) out.emplace_back(v.as_string());
  return out;
}

std::vector<std::string> Names(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

class RestoreChainTest : public testing::ServiceTest {
 protected:
  static constexpr uint64_t kBackupBlocks = 10;  // one chunk, 0-9
  static constexpr uint64_t kLiveBlocks = 20;

  void SetUp() override {
    mgr().InitSharedBlockDB(data_dir_, {});
    ASSERT_NE(mgr().SharedBlockDB(), nullptr);
    archive_ = MakeNode("archive", 0);
    ASSERT_NE(archive_, nullptr);
    GrowTo(*archive_, kBackupBlocks);
    // The backup as the store writes it: the chunk, the snapshot at its height, the record.
    BackupStore store({.data_dir = data_dir_, .clock = &clock_});
    ASSERT_EQ(store.RunIncrementalBackup(*archive_->chain(), 100).value(), int{kBackupBlocks});
    auto snapshot = ReadGzip(pagestore::Env::Default(), BackupDir() + "/state_snapshot.json.gz");
    ASSERT_TRUE(snapshot.ok());
    backup_snapshot_ = *snapshot;
    BackupMeta meta = store.Meta();
    meta.last_verify_ok = true;
    meta.last_verify_conclusive = true;
    WriteMeta(meta);
    GrowTo(*archive_, kLiveBlocks);
    mgr().SetSeedChainIntegrityRecord({.ok = true});
    ChainBackupOptions o;
    o.sync_flags = flags_;
    service_ = Service(std::move(o));
  }
  void TearDown() override {
    EXPECT_TRUE(AdvanceUntil([this] { return !service_->IsRestoreChainRunning(); }));
    // Counted by the group itself: a refresh just started is not yet among the running tasks'
    // names, and a Join that waited for it would wait for a clock nobody moves.
    EXPECT_TRUE(AdvanceUntil([] { return ruriro::DefaultTasks().running() == 0; }));
    // The refresh runs on the process's task group: joined, so no ended thread outlives us.
    ruriro::DefaultTasks().Join();
  }

  boost::json::object Eligibility() {
    boost::json::object o;
    service_->EnrichChainRestoreEligibility(o);
    return o;
  }
  bool Done() { return !service_->IsRestoreChainRunning(); }
  std::string Blocks() const { return data_dir_ + "/blocks.db"; }
  std::vector<std::string> PreRestoreFiles() const { return Names(data_dir_, "blocks.db.pre-"); }
  uint64_t HeightOfDBIn(const std::string& dir) {
    auto db = core::BlockDB::Open(dir, {});
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return 0;
    const uint64_t h = (*db)->GetLastHeight().value_or(0);
    (void)(*db)->Close();
    return h;
  }

  std::shared_ptr<SyncContext> flags_ = std::make_shared<SyncContext>();
  std::shared_ptr<ChainBackupService> service_;
  NodePtr archive_;
  std::string backup_snapshot_;
};

TEST_F(RestoreChainTest, RefusalsNameTheirReason) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    bool backup_ok;
    std::vector<std::string> blockers;
    std::string reason;
  };
  const auto nothing = [] {};
  const std::vector<Case> cases = {
      {"an ordered resync with the lock held",
       [this] {
         flags_->ordered_resync_running = 1;
         ASSERT_TRUE(mgr().AcquireChainWriteLock(std::chrono::seconds(0)));
       },
       [this] {
         flags_->ordered_resync_running = 0;
         mgr().ReleaseChainWriteLock();
       },
       true,
       {"ordered_resync_running", "chain_write_locked"},
       "ordered_resync_running"},
      {"a wipe",
       [this] { flags_->emergency_wipe_running = 1; },
       [this] { flags_->emergency_wipe_running = 0; },
       true,
       {"emergency_wipe_running"},
       "emergency_wipe_running"},
      {"an integrity check that failed",
       [this] { mgr().SetSeedChainIntegrityRecord({.ok = false}); },
       [this] { mgr().SetSeedChainIntegrityRecord({.ok = true}); },
       true,
       {},
       "pv_full_chain_not_ready"},
      {"one corrupt file",
       [this] {
         BackupMeta meta = *LoadBackupMetaFromBackupDir(pagestore::Env::Default(), BackupDir());
         meta.corrupt_files = {BackupChunkName(0, kBackupBlocks - 1)};
         WriteMeta(meta);
       },
       nothing,
       false,
       {},
       "backup_not_verified_ok"},
      {"no meta file and no backup manager",
       [this] { fs::remove(BackupDir() + "/backup_meta.json"); },
       nothing,
       false,
       {},
       "backup_not_verified_ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const boost::json::object o = Eligibility();
    EXPECT_EQ(o.at("restore_chain_backup_ok").as_bool(), c.backup_ok);
    EXPECT_EQ(Strings(o.at("restore_chain_blockers").as_array()), c.blockers);
    EXPECT_FALSE(o.at("restore_chain_allowed").as_bool());
    const RestoreChainStart start = mgr().StartRestoreChainFromBackup();
    // The manager of this fixture has the recording backup: ask the service itself.
    const RestoreChainStart direct = service_->StartRestoreChainFromBackup();
    EXPECT_FALSE(start.started);
    EXPECT_FALSE(direct.started);
    EXPECT_EQ(direct.reason, c.reason);
    EXPECT_FALSE(service_->IsRestoreChainRunning());
    c.undo();
  }
  EXPECT_TRUE(PreRestoreFiles().empty());
}

TEST_F(RestoreChainTest, ARestoreSwapsInTheBackupAndKeepsTheOldDatabase) {
  const std::shared_ptr<core::BlockDB> before = mgr().SharedBlockDB();
  // Database users the whole time: the block pull and the history fill of a sync service,
  // the backup ticker's reads of the archive chain and an API reader. Each takes a handle from
  // the manager or a chain; a closed one answers with an error, never with freed memory.
  auto sync = std::make_shared<ChainSyncService>();
  sync->Attach(&mgr());
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  users.emplace_back([&] {
    while (!stop) {
      sync->PullMissingBlocks();
      (void)archive_->chain()->GetHeight();
    }
  });
  users.emplace_back([&] {
    while (!stop) (void)sync->RunHistoryFillBatch();
  });
  users.emplace_back([&] {
    while (!stop) {
      if (auto db = mgr().SharedBlockDB()) {
        if (auto last = db->GetLastHeight()) (void)db->Get(*last);
      }
    }
  });
  users.emplace_back([&] {
    while (!stop) {
      (void)service_->BackupArchiveTipHeight();
      (void)service_->ArchiveChainTipForAudit();
    }
  });
  users.emplace_back([&] {
    while (!stop) (void)service_->GetChainBackupStatus();
  });

  const RestoreChainStart start = service_->StartRestoreChainFromBackup();
  ASSERT_TRUE(start.started) << start.reason;
  EXPECT_TRUE(start.reason.empty());
  // The second of two quick starts.
  const RestoreChainStart second = service_->StartRestoreChainFromBackup();
  EXPECT_FALSE(second.started);
  EXPECT_EQ(second.reason, "restore_already_running");
  ASSERT_TRUE(AdvanceUntil([this] { return Done(); }));
  stop = true;
  for (std::thread& t : users) t.join();

  const std::shared_ptr<core::BlockDB> after = mgr().SharedBlockDB();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->GetLastHeight(), std::optional<uint64_t>(kBackupBlocks - 1));
  EXPECT_EQ(archive_->chain()->GetBlockDB(), after);
  EXPECT_EQ(archive_->chain()->GetHeight(), kBackupBlocks);
  // The old handle is closed once no chain holds it.
  EXPECT_FALSE(before->Get(0).ok());
  const std::vector<std::string> kept = PreRestoreFiles();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("blocks.db.pre-restore-")) << kept[0];
  EXPECT_TRUE(Names(data_dir_, std::string(kRestoreTempPrefix)).empty());
  EXPECT_EQ(util::ReadFile(data_dir_ + "/state_snapshot.json").value(), backup_snapshot_);
  EXPECT_EQ(mgr().state().GetNodeStateSnapshot().state, "READY");
  EXPECT_EQ(mgr().state().GetNodeStateSnapshot().message, "restore chain from backup finished");
  EXPECT_EQ(flags_->sync_bootstrap_operational.load(), 1);
  EXPECT_EQ(rec_->Count("StopRoundTickerIfRunning"), 1);
  EXPECT_GE(rec_->Count("StartRoundTickerIfNeeded"), 1);
  EXPECT_EQ(mgr().OperationalMetricCounts30m()["restore_chain_from_backup_done"], 1);
  EXPECT_TRUE(
      testing::Logged("RESTORE-CHAIN: fertig — 10 Bloecke aus " + BackupDir() + " geladen"));
  // The kept file is the old database, whole.
  fs::create_directories(tmp_.File("kept"));
  fs::copy_file(data_dir_ + "/" + kept[0], tmp_.File("kept") + "/blocks.db");
  EXPECT_EQ(HeightOfDBIn(tmp_.File("kept")), kLiveBlocks - 1);
  // A finished history fill starts its baseline task on the manager's group, and that task
  // uses the sync service: it ends before the service goes with this scope.
  mgr().tasks().RequestStop();
  mgr().tasks().Join();
}

TEST_F(RestoreChainTest, AFailedFillLeavesTheOldDatabaseOpen) {
  struct Case {
    const char* name;
    std::string removed;  // from the backup folder, after its verification
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no block", BackupChunkName(0, kBackupBlocks - 1),
       "RESTORE-CHAIN: RestoreFromBackupFast fehlgeschlagen"},
      {"no snapshot", "state_snapshot.json.gz",
       "RESTORE-CHAIN: State-Snapshot aus Backup fehlgeschlagen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string saved = tmp_.File("saved-" + c.removed);
    fs::copy_file(BackupDir() + "/" + c.removed, saved, fs::copy_options::overwrite_existing);
    fs::remove(BackupDir() + "/" + c.removed);
    const std::shared_ptr<core::BlockDB> before = mgr().SharedBlockDB();
    ASSERT_TRUE(service_->StartRestoreChainFromBackup().started);
    ASSERT_TRUE(AdvanceUntil([this] { return Done(); }));
    EXPECT_TRUE(testing::Logged(c.logged));
    EXPECT_EQ(mgr().SharedBlockDB(), before);
    EXPECT_EQ(before->GetLastHeight(), std::optional<uint64_t>(kLiveBlocks - 1));
    EXPECT_EQ(archive_->chain()->GetBlockDB(), before);
    EXPECT_EQ(archive_->chain()->GetHeight(), kLiveBlocks);
    EXPECT_TRUE(PreRestoreFiles().empty());
    EXPECT_TRUE(Names(data_dir_, std::string(kRestoreTempPrefix)).empty());
    EXPECT_EQ(mgr().state().GetNodeStateSnapshot().state, "READY");
    fs::copy_file(saved, BackupDir() + "/" + c.removed);
  }
}

TEST_F(RestoreChainTest, TheJobWaitsForACatchUpThenForTheLock) {
  flags_->http_fast_sync_in_progress = 1;
  ASSERT_TRUE(mgr().AcquireChainWriteLock(std::chrono::seconds(0)));
  // The start sees the lock: the job is started directly, as by a start just before it.
  flags_->restore_chain_running = 1;
  const util::MonoTime started = clock_.MonotonicNow();
  std::thread job([this] {
    service_->RunRestoreChainFromBackupLocked();
    flags_->restore_chain_running = 0;
  });
  // With the catch-up flag still set, the job goes on (stops the ticker, then waits for the
  // lock) only once 120 s have passed since it started, and it does go on.
  ASSERT_TRUE(AdvanceUntil([this] { return rec_->Count("StopRoundTickerIfRunning") > 0; }));
  EXPECT_GE(clock_.MonotonicNow() - started, kRestoreJobsWait);
  // Held by the test, the lock keeps the job from its swap.
  EXPECT_NE(mgr().state().GetNodeStateSnapshot().message, "restore chain from backup started");
  mgr().ReleaseChainWriteLock();
  job.join();
  flags_->http_fast_sync_in_progress = 0;
  EXPECT_EQ(archive_->chain()->GetHeight(), kBackupBlocks);
  EXPECT_EQ(PreRestoreFiles().size(), 1u);
}

TEST_F(RestoreChainTest, WipesAndTheRestoreExcludeEachOther) {
  // The sync service's own flags, shared with a backup service as the program wires them.
  auto sync = std::make_shared<ChainSyncService>();
  sync->Attach(&mgr());
  ChainBackupOptions o;
  o.sync_flags = std::shared_ptr<SyncContext>(sync, &sync->context());
  std::shared_ptr<ChainBackupService> service = Service(std::move(o));
  EmergencyWipeHooks h;
  h.live_network_height = [] { return uint64_t{0}; };
  h.restart_sync_pipeline = [] {};
  EmergencyWipes wipes(&mgr(), sync.get(), std::move(h));

  // A restore held in its wait for a catch-up: no wipe of any kind starts.
  sync->context().http_fast_sync_in_progress = 1;
  ASSERT_TRUE(service->StartRestoreChainFromBackup().started);
  EXPECT_FALSE(wipes.EmergencyWipeChainKeepNodes());
  EXPECT_FALSE(wipes.EmergencyWipeChainAndBackupsKeepNodes());
  EXPECT_FALSE(wipes.EmergencyWipeEntireInstance());
  EXPECT_EQ(sync->context().emergency_wipe_running.load(), 0);
  sync->context().http_fast_sync_in_progress = 0;
  ASSERT_TRUE(AdvanceUntil([&] { return !service->IsRestoreChainRunning(); }));
  EXPECT_EQ(archive_->chain()->GetHeight(), kBackupBlocks);

  // A running wipe: the restore is refused with its reason.
  sync->context().emergency_wipe_running = 1;
  const RestoreChainStart refused = service->StartRestoreChainFromBackup();
  EXPECT_FALSE(refused.started);
  EXPECT_EQ(refused.reason, "emergency_wipe_running");
  sync->context().emergency_wipe_running = 0;
}

// The file work alone, in a child process killed before its n-th step (and, within the fill,
// before each of its write batches): the data folder always opens with the old or the whole
// new database.
class RestoreCrashTest : public testing::BackupTest {};

TEST_F(RestoreCrashTest, AKillAtAnyStepLeavesTheOldOrTheWholeNewDatabase) {
  constexpr uint64_t kOld = 7;
  constexpr uint64_t kNew = 600;  // three write batches of the fast restore
  WriteChunk(0, 299);
  WriteChunk(300, kNew - 1);
  ASSERT_TRUE(WriteGzip(pagestore::Env::Default(), backup_dir_ + "/state_snapshot.json.gz", "{}",
                        FolderSync::kNow)
                  .ok());
  const std::string golden = tmp_.File("golden");
  {
    std::shared_ptr<core::BlockDB> db = OpenDB("golden");
    ASSERT_NE(db, nullptr);
    const std::vector<core::Block> run = Blocks(kOld);
    ASSERT_TRUE(db->Update([&](core::BlockDB::WriteTxn& tx) { return tx.PutBlocks(run); }).ok());
    ASSERT_TRUE(db->Close().ok());
  }
  int steps = 0;
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE("killed before step " + std::to_string(kill_at));
    std::error_code ec;
    fs::remove_all(data_dir_, ec);
    fs::create_directories(data_dir_);
    fs::copy_file(golden + "/blocks.db", data_dir_ + "/blocks.db");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RestoreChainFiles f = RestoreChainPaths(backup_dir_, data_dir_, 1000 + kill_at);
      int step = 0;
      f.hook = [&](std::string_view) {
        if (++step == kill_at) ::raise(SIGKILL);
      };
      if (FillRestoreFolder(f).failed) ::_exit(3);
      if (SwapRestoredChain(f).failed) ::_exit(4);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool finished = WIFEXITED(status);
    if (finished) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    auto db = core::BlockDB::Open(data_dir_, {});
    ASSERT_TRUE(db.ok()) << db.error().message();
    const std::optional<uint64_t> last = (*db)->GetLastHeight();
    ASSERT_TRUE(last == kOld - 1 || last == kNew - 1) << (last ? *last : 0);
    if (last == kNew - 1) {
      for (uint64_t i = 0; i < kNew; ++i) ASSERT_TRUE((*db)->Get(i).ok()) << i;
    }
    (void)(*db)->Close();
    if (finished) {
      EXPECT_EQ(*last, kNew - 1);
      EXPECT_EQ(util::ReadFile(data_dir_ + "/state_snapshot.json").value(), "{}");
      EXPECT_EQ(Names(data_dir_, "blocks.db.pre-restore-").size(), 1u);
      steps = kill_at;
      break;
    }
    ASSERT_LT(kill_at, 100);
  }
  // open, fill, three batches, snapshot, sync, keep-old, swap-snapshot, swap-db, sync-data-dir.
  EXPECT_GE(steps, 10);
}

}  // namespace
}  // namespace zovuduv::node
