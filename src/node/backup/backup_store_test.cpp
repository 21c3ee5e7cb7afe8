// The chunk runs, the reconcile of the record at load, the status map and the rewind after a
// reorg.
#include "node/backup/backup_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <filesystem>

#include "node/backup/backup_test_support.h"
#include "node/backup/restore.h"
#include "pagestore/fault_env.h"
#include "util/console.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

class BackupStoreTest : public testing::BackupTest {
 protected:
  BackupStore Store() { return BackupStore({.data_dir = data_dir_, .clock = &clock_}); }
  std::vector<std::string> ChunkNames() {
    std::vector<std::string> out;
    const util::Result<std::vector<ChunkFile>> files =
        ListChunkFiles(pagestore::Env::Default(), backup_dir_);
    for (const ChunkFile& f : *files) out.push_back(f.name);
    return out;
  }
};

// On a fresh data folder the backup folder does not exist yet: the first record written makes it.
TEST_F(BackupStoreTest, TheFirstRecordOfAFreshFolderMakesTheFolder) {
  ASSERT_FALSE(std::filesystem::exists(backup_dir_));
  BackupStore store = Store();
  util::ScopedConsoleCapture capture;
  store.EditMeta(
      [](BackupMeta& m) {
        m.node_name = "node-1";
        return true;
      },
      false);
  EXPECT_EQ(capture.text().find("backup_meta.json schreiben fehlgeschlagen"), std::string::npos)
      << capture.text();
  EXPECT_TRUE(std::filesystem::exists(backup_dir_ + "/backup_meta.json"));
}

TEST_F(BackupStoreTest, RunsWriteChunksOfTenUpToTheTipThenNothing) {
  Blocks(25);  // heights 0..24
  BackupStore store = Store();
  std::vector<int> counts;
  for (int i = 0; i < 4; ++i) {
    auto n = store.RunIncrementalBackup(maker_.chain());
    ASSERT_TRUE(n.ok()) << n.error().message();
    counts.push_back(*n);
  }
  EXPECT_EQ(counts, (std::vector<int>{10, 10, 5, 0}));
  EXPECT_EQ(ChunkNames(), (std::vector<std::string>{BackupChunkName(0, 9), BackupChunkName(10, 19),
                                                    BackupChunkName(20, 24)}));
  const BackupMeta meta = store.Meta();
  EXPECT_EQ(meta.last_backup_height, 24u);
  EXPECT_EQ(meta.total_blocks, 25u);
  EXPECT_EQ(meta.chain_height, 25u);
  EXPECT_EQ(meta.total_files, 3);
  EXPECT_EQ(meta.backup_series.size(), 3u);
  EXPECT_EQ(LoadBackupMetaFromBackupDir(pagestore::Env::Default(), backup_dir_), meta);
  EXPECT_TRUE(util::FileExists(backup_dir_ + "/" + std::string(kBackupSnapshotFile)));
  // Each chunk is one compact JSON array of its blocks.
  auto json = ReadGzip(pagestore::Env::Default(), backup_dir_ + "/" + BackupChunkName(20, 24));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->front(), '[');
  EXPECT_EQ(json->find('\n'), std::string::npos);

  // A new chunk at the tip continues right after the backup height.
  Blocks(40);
  EXPECT_EQ(*store.RunIncrementalBackup(maker_.chain()), 10);
  EXPECT_TRUE(util::FileExists(backup_dir_ + "/" + BackupChunkName(25, 34)));
}

// A batch writes its chunks with one sync each, one folder sync for all of them and one record
// save; a fault inside the batch ends it before the faulty chunk, which the next run reports.
TEST_F(BackupStoreTest, ABatchSharesTheFolderSyncAndTheRecord) {
  Blocks(45);
  pagestore::FaultInjectionEnv env;
  std::atomic<int> syncs = 0;  // the chunks' syncs run on several threads
  std::atomic<int> folder_syncs = 0;
  env.SetHook([&](const pagestore::FileOpInfo& op) {
    syncs += op.op == pagestore::FileOp::kSync;
    folder_syncs += op.op == pagestore::FileOp::kSyncDir;
    return pagestore::FaultDecision{};
  });
  BackupStore store({.data_dir = data_dir_, .env = &env, .clock = &clock_});
  ASSERT_TRUE(maker_.chain().GetBlockDB()->DeleteRange(33, 33).ok());
  auto n = store.RunIncrementalBackup(maker_.chain(), kBackupBatchChunks);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 30);
  EXPECT_EQ(syncs, 5);  // three chunks, the snapshot, the record
  EXPECT_EQ(folder_syncs, 2);
  EXPECT_EQ(ChunkNames(), (std::vector<std::string>{BackupChunkName(0, 9), BackupChunkName(10, 19),
                                                    BackupChunkName(20, 29)}));
  const BackupMeta meta = store.Meta();
  EXPECT_EQ(meta.last_backup_height, 29u);
  EXPECT_EQ(meta.total_blocks, 30u);
  EXPECT_EQ(meta.total_files, 3);
  EXPECT_EQ(meta.backup_series.size(), 1u);
  EXPECT_EQ(LoadBackupMetaFromBackupDir(&env, backup_dir_), meta);
  auto again = store.RunIncrementalBackup(maker_.chain(), kBackupBatchChunks);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "backup-chunk 30–39: Chunk-Länge: erwarte 10 Blöcke (30–39), habe 9");
  EXPECT_EQ(store.LastHeight(), 29u);
}

// The snapshot copy holds the chain's present state: a catch-up writes it at its first batch and
// at the batch that reaches the tip, not at those between.
TEST_F(BackupStoreTest, TheSnapshotIsWrittenFirstAndAtTheTip) {
  Blocks(45);
  pagestore::FaultInjectionEnv env;
  std::atomic<int> snapshot_syncs = 0;
  env.SetHook([&](const pagestore::FileOpInfo& op) {
    snapshot_syncs += op.op == pagestore::FileOp::kSync &&
                      op.path.find(std::string(kBackupSnapshotFile)) != std::string::npos;
    return pagestore::FaultDecision{};
  });
  BackupStore store({.data_dir = data_dir_, .env = &env, .clock = &clock_});
  std::vector<int> seen;
  while (*store.RunIncrementalBackup(maker_.chain(), 2) > 0) seen.push_back(snapshot_syncs);
  EXPECT_EQ(seen, (std::vector<int>{1, 1, 2}));  // 0-19, 20-39, 40-44
}

// A record behind the chunks (a crash between the chunks and the record) stays as it is, and the
// next run writes the chunks after it again.
TEST_F(BackupStoreTest, ARecordBehindTheChunksIsKeptAndTheRunsGoOn) {
  Blocks(45);
  {
    BackupStore store = Store();
    ASSERT_EQ(*store.RunIncrementalBackup(maker_.chain(), kBackupBatchChunks), 45);
  }
  BackupMeta lagging;
  lagging.last_backup_height = 19;
  lagging.total_blocks = 20;
  WriteMeta(lagging);
  BackupStore store = Store();
  EXPECT_EQ(store.LastHeight(), 19u);
  EXPECT_EQ(store.Meta().total_files, 5);
  EXPECT_EQ(*store.RunIncrementalBackup(maker_.chain(), kBackupBatchChunks), 25);
  EXPECT_EQ(store.LastHeight(), 44u);
  EXPECT_EQ(store.Meta().total_blocks, 45u);
  EXPECT_EQ(ChunkNames().size(), 5u);
  std::shared_ptr<core::BlockDB> db = OpenDB("restored");
  EXPECT_EQ(RestoreFromBackupFast(backup_dir_, db.get()).written, 45u);
}

TEST_F(BackupStoreTest, AHoleInTheStoreStopsTheRunWithoutAFile) {
  Blocks(25);
  BackupStore store = Store();
  ASSERT_EQ(*store.RunIncrementalBackup(maker_.chain()), 10);
  ASSERT_TRUE(maker_.chain().GetBlockDB()->DeleteRange(13, 13).ok());
  for (int i = 0; i < 2; ++i) {
    auto n = store.RunIncrementalBackup(maker_.chain());
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(),
              "backup-chunk 10–19: Chunk-Länge: erwarte 10 Blöcke (10–19), habe 9");
  }
  EXPECT_EQ(ChunkNames(), std::vector<std::string>{BackupChunkName(0, 9)});
  EXPECT_EQ(store.LastHeight(), 9u);
}

TEST_F(BackupStoreTest, LoadCapsARecordThatClaimsMoreThanTheChunksHold) {
  struct Case {
    std::string name;
    uint64_t meta_height;
    int64_t meta_files;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    uint64_t want_height;
    std::string want_reason;
  } cases[] = {
      {"cut to the coverage", 39, 2, {{0, 9}, {10, 19}}, 19, "meta_file_gap"},
      {"no chunk from 0", 19, 2, {{10, 19}}, 0, "meta_file_gap"},
      {"true record", 19, 2, {{0, 9}, {10, 19}}, 19, ""},
      {"zero record, files counted", 0, 1, {{10, 19}}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(backup_dir_);
    for (const auto& [s, e] : c.chunks) WriteChunk(s, e);
    BackupMeta m;
    m.last_backup_height = c.meta_height;
    m.total_files = c.meta_files;
    m.total_blocks = 40;
    m.chain_height = 41;
    m.verified_up_to_height = c.meta_height;
    m.last_verify_ok = true;
    m.backup_series = {{1, 2, 3, ""}};
    WriteMeta(m);
    BackupStore store = Store();
    const BackupMeta got = store.Meta();
    EXPECT_EQ(got.last_backup_height, c.want_height);
    EXPECT_EQ(got.last_verify_reason, c.want_reason);
    if (c.want_reason.empty()) {
      EXPECT_EQ(got.backup_series.size(), 1u);
      EXPECT_EQ(got.total_blocks, 40u);
    } else {
      EXPECT_TRUE(got.backup_series.empty());
      EXPECT_FALSE(got.last_verify_ok);
      EXPECT_EQ(got.verified_up_to_height, c.want_height);
      // The cap is saved.
      EXPECT_EQ(LoadBackupMetaFromBackupDir(pagestore::Env::Default(), backup_dir_), got);
    }
    if (c.name == std::string("cut to the coverage")) {
      EXPECT_EQ(got.total_blocks, 20u);
      EXPECT_EQ(got.chain_height, 0u);
    }
  }
  // A meta file that does not parse gives the zero record.
  ASSERT_TRUE(util::WriteFileAtomic(backup_dir_ + "/backup_meta.json", "{not json").ok());
  EXPECT_EQ(Store().Meta().last_backup_height, 0u);
}

TEST_F(BackupStoreTest, StatusCountsCorruptNamesAndListsTheDistinctOnes) {
  struct Case {
    std::vector<std::string> corrupt;
    int64_t count;
    std::string names;
  } cases[] = {{{"a", "b", "a", ""}, 4, R"(["a","b"])"}, {{}, 0, "null"}};
  for (const Case& c : cases) {
    BackupMeta m;
    m.corrupt_files = c.corrupt;
    WriteMeta(m);
    const boost::json::object status = Store().GetStatus();
    EXPECT_EQ(status.size(), 28u);
    EXPECT_EQ(status.at("corrupt_files").as_int64(), c.count);
    EXPECT_EQ(*util::json::Marshal(status.at("corrupt_file_names")), c.names);
    EXPECT_EQ(status.at("backup_dir").as_string(), backup_dir_);
  }
}

TEST_F(BackupStoreTest, GaplessCheckFollowsTheNamesFromZero) {
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    bool gapless;
    uint64_t until;
  } cases[] = {
      {{{0, 9}, {10, 19}, {20, 29}}, true, 29},
      {{{0, 9}, {20, 29}}, false, 10},
      {{{10, 19}}, false, 10},
      {{{0, 9}, {5, 14}}, false, 10},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(backup_dir_);
    for (const auto& [s, e] : c.chunks) WriteChunk(s, e);
    BackupStore store = Store();
    store.VerifyBackupGapless();
    EXPECT_EQ(store.Meta().backup_gapless, c.gapless) << c.chunks.size();
    EXPECT_EQ(store.Meta().gaps_checked_until, c.until) << c.chunks.size();
  }
}

// The stored chain is cut below the backup height and grows another fork: the backup drops to
// the last chunk the store still matches, replaces the stale chunks, and restores to the new
// chain.
TEST_F(BackupStoreTest, TheBackupFollowsAReorg) {
  Blocks(30);
  {
    BackupStore store = Store();
    while (*store.RunIncrementalBackup(maker_.chain()) > 0) {
    }
    ASSERT_EQ(store.LastHeight(), 29u);
  }
  std::unique_ptr<testing::TestBlockMaker> fork = maker_.Branch(15, tmp_.File("fork"), "other");
  fork->Extend(20);  // 0..14 shared, 15..34 the fork's own
  BackupStore store = Store();
  ASSERT_EQ(*store.RunIncrementalBackup(fork->chain()), 10);
  EXPECT_EQ(CountLogs("BACKUP-REWIND: Chain weicht ab Block #10 vom Backup ab — Backup-Hoehe auf "
                      "#9 gesenkt"),
            1);
  while (*store.RunIncrementalBackup(fork->chain()) > 0) {
  }
  EXPECT_EQ(store.LastHeight(), 34u);
  EXPECT_EQ(ChunkNames(),
            (std::vector<std::string>{BackupChunkName(0, 9), BackupChunkName(10, 19),
                                      BackupChunkName(20, 29), BackupChunkName(30, 34)}));
  std::shared_ptr<core::BlockDB> db = OpenDB("restored");
  const RestoreResult r = RestoreFromBackup(backup_dir_, *db);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(r.written, 35u);
  EXPECT_EQ(db->Get(34)->hash, fork->Tip().hash);
}

}  // namespace
}  // namespace zovuduv::node
