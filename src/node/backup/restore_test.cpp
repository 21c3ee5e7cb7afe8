// The restores from chunk files: onto the stored tip, into an empty database, and the automatic
// restore at node creation.
#include "node/backup/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/block/genesis.h"
#include "node/backup/backup_test_support.h"

namespace zovuduv::node {
namespace {

using Chunks = std::vector<std::pair<uint64_t, uint64_t>>;

class RestoreTest : public testing::BackupTest {
 protected:
  void WriteChunks(const Chunks& chunks) {
    for (const auto& [s, e] : chunks) WriteChunk(s, e);
  }
  // `db` holds the producer's blocks 0 .. n - 1.
  void Fill(core::BlockDB& db, uint64_t n) { ASSERT_TRUE(db.PutBatch(Blocks(n)).ok()); }
};

TEST_F(RestoreTest, BothRestoresTakeTheChunksUpToTheBackupHeight) {
  struct Case {
    std::string name;
    Chunks chunks;
    uint64_t meta_height;
    std::vector<std::string> corrupt;
    uint64_t stored;  // blocks already in the database (onto the tip only)
    uint64_t want_tip, want_fast;
    std::string error_tip, error_fast;
  } cases[] = {
      {"three chunks", {{0, 9}, {10, 19}, {20, 29}}, 29, {}, 0, 30, 30, "", ""},
      {"beyond the backup height", {{0, 9}, {10, 19}, {20, 29}}, 19, {}, 0, 20, 20, "", ""},
      {"onto 0..14", {{0, 9}, {10, 19}, {20, 29}}, 29, {}, 15, 15, 0, "", ""},
      {"order gap onto 0..14",
       {{0, 9}, {20, 29}},
       29,
       {},
       15,
       0,
       0,
       "restore blocks_0000000020-0000000029.json.gz: Reihenfolge/Luecke — DB-Spitze #14, Datei "
       "beginnt #20",
       ""},
      {"genesis chunk corrupt",
       {{0, 9}, {10, 19}},
       19,
       {BackupChunkName(0, 9)},
       0,
       0,
       0,
       "restore blocks_0000000010-0000000019.json.gz: leere DB erwartet Genesis #0, habe #10",
       "restore blocks_0000000010-0000000019.json.gz: erwarte Block #0, habe #10"},
      {"overlap",
       {{0, 9}, {5, 14}},
       14,
       {},
       0,
       15,
       0,
       "",
       "restore blocks_0000000005-0000000014.json.gz: erwarte Block #10, habe #5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(backup_dir_);
    WriteChunks(c.chunks);
    WriteMetaAt(c.meta_height, c.corrupt);

    std::shared_ptr<core::BlockDB> tip_db = OpenDB(c.name + "-tip");
    if (c.stored > 0) Fill(*tip_db, c.stored);
    const RestoreResult tip = RestoreFromBackup(backup_dir_, *tip_db);
    EXPECT_EQ(tip.written, c.want_tip);
    EXPECT_EQ(tip.status.ok() ? "" : tip.status.error().message(), c.error_tip);
    if (tip.status.ok()) {
      // Every block landed, linked, and the record counts the blocks.
      EXPECT_EQ(tip_db->Count(), c.stored + c.want_tip);
      EXPECT_EQ(tip_db->LoadMeta().height, tip_db->Count());
      EXPECT_TRUE(tip_db->VerifyFullChainNoGapsFromGenesis().reason.empty());
    }
    if (c.stored > 0) continue;  // the fast restore needs an empty database
    std::shared_ptr<core::BlockDB> fast_db = OpenDB(c.name + "-fast");
    const RestoreResult fast = RestoreFromBackupFast(backup_dir_, fast_db.get());
    EXPECT_EQ(fast.written, c.want_fast);
    EXPECT_EQ(fast.status.ok() ? "" : fast.status.error().message(), c.error_fast);
    EXPECT_EQ(fast_db->Count(), c.want_fast);
  }
  EXPECT_GE(CountLogs("RESTORE: überspringe korrupte Datei blocks_0000000000-0000000009.json.gz"),
            1);
  EXPECT_GE(CountLogs("RESTORE-FAST: überspringe Backup-Datei ausserhalb aktiver Meta-Hoehe #19: "
                      "blocks_0000000020-0000000029.json.gz"),
            1);
  // The fast restore wants an empty database.
  std::shared_ptr<core::BlockDB> full = OpenDB("full");
  Fill(*full, 3);
  EXPECT_EQ(RestoreFromBackupFast(backup_dir_, full.get()).status.error().message(),
            "RestoreFromBackupFast: Ziel-DB muss leer sein (aktuell 3 Bloecke)");
}

TEST_F(RestoreTest, TheRestoresCommitManyBlocksAtATime) {
  Chunks chunks;
  for (uint64_t s = 0; s < 600; s += 10) chunks.emplace_back(s, s + 9);
  WriteChunks(chunks);
  WriteMetaAt(599);
  std::vector<size_t> batches;
  RestoreOptions o;
  o.on_batch = [&](size_t n) { batches.push_back(n); };
  std::shared_ptr<core::BlockDB> db = OpenDB("fast");
  const RestoreResult r = RestoreFromBackupFast(backup_dir_, db.get(), o);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(r.written, 600u);
  EXPECT_EQ(batches, (std::vector<size_t>{250, 250, 100}));
  EXPECT_EQ(db->LoadMeta().height, 600u);

  // Onto a tip the chunks share transactions of whole chunks.
  batches.clear();
  std::shared_ptr<core::BlockDB> tip_db = OpenDB("tip");
  Fill(*tip_db, 15);
  const RestoreResult t = RestoreFromBackup(backup_dir_, *tip_db, o);
  ASSERT_TRUE(t.status.ok()) << t.status.error().message();
  EXPECT_EQ(t.written, 585u);
  EXPECT_EQ(batches, std::vector<size_t>{585});
  EXPECT_EQ(tip_db->LoadMeta().height, 600u);
  EXPECT_TRUE(tip_db->VerifyFullChainNoGapsFromGenesis().reason.empty());
}

// Data from elsewhere is checked before it lands: a block whose hash does not recompute, and a
// chain that does not start with this network phase's genesis block.
TEST_F(RestoreTest, ForgedBlocksAndAnotherPhasesChainAreRefused) {
  WriteChunks({{0, 9}, {10, 19}});
  WriteMetaAt(19);
  {
    // Block 12 altered with its link repaired, so only its hash gives it away.
    std::vector<core::Block> run = Blocks(20);
    run = std::vector<core::Block>(run.begin() + 10, run.end());
    run[2].miner_name = "forger";
    run[3].prev_hash = run[2].hash;
    ASSERT_TRUE(
        WriteBlocksGzip(pagestore::Env::Default(), backup_dir_ + "/" + BackupChunkName(10, 19), run)
            .ok());
  }
  std::shared_ptr<core::BlockDB> db = OpenDB("forged");
  const RestoreResult r = RestoreFromBackup(backup_dir_, *db);
  EXPECT_EQ(r.written, 10u);
  EXPECT_EQ(r.status.error().message(),
            "restore blocks_0000000010-0000000019.json.gz: chunk ungültig: Block #12: Hash stimmt "
            "nicht");

  // After a phase change the old phase's backup is not restored automatically.
  WriteChunk(10, 19);
  core::SetGenesisTimestamp(core::kDefaultGenesisTimestamp + 86400);
  std::shared_ptr<core::BlockDB> fresh = OpenDB("other-phase");
  EXPECT_FALSE(AutoRestoreFromBackupIfNeeded(backup_dir_, *fresh));
  core::SetGenesisTimestamp(core::kDefaultGenesisTimestamp);
  EXPECT_EQ(fresh->Count(), 0u);
  EXPECT_EQ(CountLogs("AUTO-RESTORE fehlgeschlagen: restore blocks_0000000000-0000000009.json.gz: "
                      "chunk ungültig: Genesis-Block #0 gehoert nicht zur aktuellen Netzwerk-Phase "
                      "(nach 0 wiederhergestellten Blöcken)"),
            1);
}

TEST_F(RestoreTest, TheAutomaticRestoreFillsOnlyANearlyEmptyDatabase) {
  WriteChunks({{0, 9}, {10, 19}, {20, 29}, {30, 39}, {40, 49}, {50, 59}});
  WriteMetaAt(59);
  ASSERT_TRUE(WriteGzip(pagestore::Env::Default(), backup_dir_ + "/state_snapshot.json.gz",
                        R"({"height":59})")
                  .ok());
  struct Case {
    std::string name;
    uint64_t stored;
    bool snapshot_there;
    bool want;
    uint64_t want_count;
    std::string want_snapshot;
  } cases[] = {
      {"51 stored", 51, false, false, 51, ""},
      {"empty", 0, false, true, 60, R"({"height":59})"},
      {"snapshot kept", 0, true, true, 60, "mine"},
      {"50 stored", 50, false, true, 60, R"({"height":59})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<core::BlockDB> db = OpenDB(c.name);
    if (c.stored > 0) Fill(*db, c.stored);
    const std::string snapshot = tmp_.File(c.name) + "/state_snapshot.json";
    if (c.snapshot_there) {
      ASSERT_TRUE(util::WriteFileAtomic(snapshot, "mine").ok());
    }
    EXPECT_EQ(AutoRestoreFromBackupIfNeeded(backup_dir_, *db), c.want);
    EXPECT_EQ(db->Count(), c.want_count);
    EXPECT_EQ(util::ReadFile(snapshot).value_or(""), c.want_snapshot);
  }
  // Without a record nothing happens.
  std::filesystem::remove(backup_dir_ + "/backup_meta.json");
  std::shared_ptr<core::BlockDB> db = OpenDB("no-meta");
  EXPECT_FALSE(AutoRestoreFromBackupIfNeeded(backup_dir_, *db));
  EXPECT_EQ(db->Count(), 0u);
}

}  // namespace
}  // namespace zovuduv::node
