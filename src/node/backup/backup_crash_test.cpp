// Crash safety of the chunk runs, one chunk or a batch of chunks at a time: a power cut at any
// write, sync or rename, and a process killed in the middle of a run, leave a record that parses
// and never claims more than the chunk files hold, no final name with a partial file, and both
// restores reach the backup height recorded before the crash.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "node/backup/backup_store.h"
#include "node/backup/backup_test_support.h"
#include "node/backup/restore.h"
#include "pagestore/fault_env.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

class BackupCrashTest : public testing::BackupTest {
 protected:
  static constexpr uint64_t kBlocks = 45;  // five runs: 0-9 .. 40-44

  // What a crash left must hold up; `before` is the backup height saved before the crash.
  void ExpectSound(uint64_t before, const std::string& trace) {
    SCOPED_TRACE(trace);
    pagestore::Env* env = pagestore::Env::Default();
    uint64_t recorded = 0;
    if (util::FileExists(backup_dir_ + "/backup_meta.json")) {
      const std::optional<BackupMeta> meta = LoadBackupMetaFromBackupDir(env, backup_dir_);
      ASSERT_TRUE(meta.has_value()) << "the record does not parse";
      recorded = meta->last_backup_height;
    }
    EXPECT_GE(recorded, before);
    // Every final name holds a whole file.
    util::Result<std::vector<ChunkFile>> chunks = ListChunkFiles(env, backup_dir_);
    if (chunks.ok()) {
      for (const ChunkFile& f : *chunks) {
        auto blocks = ReadBlocksGzip(env, backup_dir_ + "/" + f.name);
        ASSERT_TRUE(blocks.ok()) << f.name << ": " << blocks.error().message();
        EXPECT_TRUE(VerifyBackupChunkContinuity(*blocks, f.start, f.end).ok()) << f.name;
      }
    }
    if (util::FileExists(backup_dir_ + "/state_snapshot.json.gz")) {
      EXPECT_TRUE(ReadGzip(env, backup_dir_ + "/state_snapshot.json.gz").ok());
    }
    // A new store trusts the record.
    EXPECT_EQ(BackupStore({.data_dir = data_dir_}).LastHeight(), recorded);
    // Both restores reach the recorded height (nothing to restore below a first chunk).
    if (recorded == 0) return;
    const uint64_t want = recorded + 1;
    std::shared_ptr<core::BlockDB> tip = OpenDB("tip-" + std::to_string(++round_));
    const RestoreResult a = RestoreFromBackup(backup_dir_, *tip);
    EXPECT_TRUE(a.status.ok()) << a.status.error().message();
    EXPECT_EQ(a.written, want);
    std::shared_ptr<core::BlockDB> fast = OpenDB("fast-" + std::to_string(round_));
    const RestoreResult b = RestoreFromBackupFast(backup_dir_, fast.get());
    EXPECT_TRUE(b.status.ok()) << b.status.error().message();
    EXPECT_EQ(b.written, want);
    tip.reset();
    fast.reset();
    fs::remove_all(tmp_.File("tip-" + std::to_string(round_)));
    fs::remove_all(tmp_.File("fast-" + std::to_string(round_)));
  }

  int round_ = 0;
};

bool Changes(pagestore::FileOp op) {
  using pagestore::FileOp;
  return op == FileOp::kWrite || op == FileOp::kSync || op == FileOp::kRename ||
         op == FileOp::kSyncDir || op == FileOp::kTruncate;
}

TEST_F(BackupCrashTest, APowerCutAtAnyWriteSyncOrRenameLeavesATrueRecord) {
  Blocks(kBlocks);
  struct Case {
    int max_chunks;
    int min_cuts;  // the operations of all runs, about
  } cases[] = {{1, 40}, {2, 25}, {10, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE("batches of " + std::to_string(c.max_chunks));
    int cuts = 0;
    for (uint64_t cut = 1;; ++cut) {
      bool done = false;
      for (const bool keep_unsynced : {false, true}) {
        fs::remove_all(backup_dir_);
        pagestore::FaultInjectionEnv env;
        // The syncs of a batch run on several threads: the hook counts under a lock.
        std::mutex hook_mu;
        uint64_t seen = 0;
        std::atomic<bool> power = true;
        env.SetHook([&](const pagestore::FileOpInfo& op) {
          if (!Changes(op.op)) return pagestore::FaultDecision{};
          std::lock_guard<std::mutex> lock(hook_mu);
          if (power && ++seen == cut) power = false;
          return pagestore::FaultDecision{!power, 0};
        });
        uint64_t before = 0;
        {
          BackupStore store({.data_dir = data_dir_, .env = &env, .clock = &clock_});
          for (int run = 0; run < 6 && power; ++run) {
            util::Result<int> n = store.RunIncrementalBackup(maker_.chain(), c.max_chunks);
            if (power) {
              ASSERT_TRUE(n.ok()) << n.error().message();
              before = store.LastHeight();
            }
          }
        }
        if (power) {
          // Past the last operation of all runs: every cut point was tried.
          EXPECT_EQ(before, kBlocks - 1);
          EXPECT_GT(cuts, c.min_cuts);
          done = true;
          break;
        }
        ++cuts;
        env.ClearFaults();
        const pagestore::CrashPlan plan =
            keep_unsynced ? pagestore::CrashPlan::RandomSectors(cut, 0.5).KeepUnsyncedFiles(true)
                          : pagestore::CrashPlan::DropAll();
        ASSERT_TRUE(env.Crash(plan).ok());
        ExpectSound(before, "cut " + std::to_string(cut) + (keep_unsynced ? " random" : " drop"));
        if (HasFatalFailure()) return;
      }
      if (done) break;
    }
  }
}

// A process doing chunk runs is killed at points it reports itself (just before a run starts,
// so the kill lands somewhere inside that run); no time is waited for.
TEST_F(BackupCrashTest, AProcessKilledInsideARunLeavesATrueRecord) {
  Blocks(kBlocks);
  for (const int max_chunks : {1, 3}) {
    for (int stop_after = 0; stop_after * max_chunks < 6; ++stop_after) {
      fs::remove_all(backup_dir_);
      uint64_t before = 0;
      if (stop_after > 0) {
        // The runs this round completes before the killed one, made in this process.
        BackupStore store({.data_dir = data_dir_, .clock = &clock_});
        for (int i = 0; i < stop_after; ++i)
          ASSERT_TRUE(store.RunIncrementalBackup(maker_.chain(), max_chunks).ok());
        before = store.LastHeight();
      }
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(fds[0]);
        BackupStore store({.data_dir = data_dir_, .clock = &clock_});
        for (;;) {
          const char go = 'r';
          if (::write(fds[1], &go, 1) != 1) ::_exit(2);
          if (!store.RunIncrementalBackup(maker_.chain(), max_chunks).ok()) ::_exit(3);
        }
      }
      ::close(fds[1]);
      char got = 0;
      ASSERT_EQ(::read(fds[0], &got, 1), 1);  // the child is starting its run
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ::close(fds[0]);
      ExpectSound(before, "batches of " + std::to_string(max_chunks) + ", killed in run " +
                              std::to_string(stop_after + 1));
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace zovuduv::node
