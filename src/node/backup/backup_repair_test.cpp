// The corrupt-chunk repair and the database gap repair: the queue of listed chunks, chunks the
// database cannot give, holes filled from the first seed with enough history, and seed runs
// that must not be written (another fork, a hash that does not recompute, an error object).
#include <gtest/gtest.h>

#include <future>

#include "node/backup/service_test_support.h"

namespace zovuduv::node {
namespace {

using testing::ServiceTest;

// Shared setup for the repair tests: a backed-up archive chain, a way to list chunks as corrupt,
// and the exact URL under which a fake seed must answer.
class BackupRepairTest : public ServiceTest {
 protected:
  // Grows the chain to tip `height` and backs it up in one pass. The tip block is left out: with
  // 30, blocks 0 to 29 land in three chunks of ten. It checks with EXPECT because ASSERT macros
  // cannot be used in a function that returns a value.
  std::shared_ptr<ChainBackupService> BackedUp(uint64_t height) {
    node_ = MakeNode("archive", 1);
    GrowTo(*node_, height);
    auto s = Service(options_);
    EXPECT_EQ(s->RunBackupPass(true), height);
    return s;
  }
  // Replaces the whole list and does not append, so each call sets the queue from scratch.
  void ListCorrupt(ChainBackupService& s, std::vector<std::string> names) {
    s.store()->EditMeta([&](BackupMeta& m) {
      m.corrupt_files = names;
      return true;
    });
  }
  // Both ends are inclusive, hence the + 1: 10 to 19 asks for limit=10. Replies and request counts
  // are looked up by this text, so it has to match the service's request exactly.
  std::string BlocksUrl(const std::string& root, uint64_t from, uint64_t to) {
    return util::Format("%s/api/blockchain/blocks?from=%d&limit=%d&ascending=true", root, from,
                        to - from + 1);
  }

  // The inner lambda reads seeds_ when the service calls it, so a test can change the seeds after
  // the service exists. It must not be called in this initializer, since seeds_ is declared later
  // and not yet constructed.
  ChainBackupOptions options_ = [this] {
    ChainBackupOptions o;
    o.seeds_for_history = [this] { return seeds_; };
    return o;
  }();
  // Address and reported height of each seed; the order matters, as the first suitable one wins.
  std::vector<BackupSeed> seeds_;
  NodePtr node_;
};

// Four entries, one empty and one repeated, shrink to two chunks of work, which both batch lines
// confirm.
TEST_F(BackupRepairTest, TheQueueDropsEmptyAndRepeatedNamesAndRewritesFromTheDatabase) {
  auto s = BackedUp(30);
  const std::string a = BackupChunkName(10, 19);
  const std::string b = BackupChunkName(20, 29);
  ListCorrupt(*s, {a, "", a, b});
  // Only the first file is deleted, so the test covers a chunk that is gone and one that is listed
  // but still on disk.
  ASSERT_TRUE(std::filesystem::remove(BackupDir() + "/" + a));
  s->RunBackupCorruptRepairWorker({});
  EXPECT_EQ(Events("repair_batch_start"),
            (std::vector<std::string>{"2 chunk-Datei(en) in Warteschlange|"}));
  EXPECT_EQ(Events("repair_ok"),
            (std::vector<std::string>{
                a + "|10-19|Chunk aus lokaler Archive-DB neu geschrieben, Meta bereinigt|",
                b + "|20-29|Chunk aus lokaler Archive-DB neu geschrieben, Meta bereinigt|"}));
  EXPECT_EQ(Events("repair_batch_done"), (std::vector<std::string>{"neu geschrieben=2 von 2|"}));
  EXPECT_TRUE(ChunkExists(10, 19));
  EXPECT_TRUE(s->store()->Meta().corrupt_files.empty());
  // Still the chunks 0-9, 10-19 and 20-29: a rewritten chunk must not be counted twice.
  EXPECT_EQ(s->store()->Meta().total_files, 3);
  EXPECT_EQ(CountLogs("Backup-Reparatur OK: " + a + " (Hoehen 10-19)"), 1);
  // A second pass has nothing to do and writes nothing.
  s->RunBackupCorruptRepairWorker({});
  // Events add up over both passes, so one start line means the second pass logged none.
  EXPECT_EQ(Events("repair_batch_start").size(), 1u);
}

// Three reasons to fail: the database starts too late, the chain is too short, and the name holds
// no heights. Each name must stay listed.
TEST_F(BackupRepairTest, ChunksTheDatabaseCannotGiveStayListed) {
  auto s = BackedUp(30);
  // The range is inclusive, so the lowest block left is 5, while chunk 0-9 needs block 0.
  ASSERT_TRUE(node_->chain()->GetBlockDB()->DeleteRange(0, 4).ok());
  const std::string below = BackupChunkName(0, 9);
  const std::string beyond = BackupChunkName(30, 39);
  ListCorrupt(*s, {below, beyond, "blocks_x.json.gz"});
  s->RunBackupCorruptRepairWorker({});
  EXPECT_EQ(Events("repair_fail"),
            (std::vector<std::string>{below + "|DB beginnt bei #5, Chunk braucht ab #0|",
                                      beyond + "|Tip #30 < Chunk-Ende #39|",
                                      "blocks_x.json.gz|Dateiname nicht parsbar|"}));
  EXPECT_EQ(Events("repair_batch_done"), (std::vector<std::string>{"neu geschrieben=0 von 3|"}));
  EXPECT_EQ(s->store()->Meta().corrupt_files.size(), 3u);
  // Nothing rewritten: no verification follows.
  clock_.Advance(std::chrono::seconds(1));
  // One second is well past the 400 ms after which a successful repair starts its verification, so
  // a scheduled one would show by now.
  EXPECT_FALSE(TaskRunning("backup-post-repair-verify"));
  EXPECT_TRUE(s->store()->Meta().last_verify_time.IsZero());

  // The repair waits while the history is incomplete, and a second start while one runs does
  // nothing.
  rec_->history_fill_complete = false;
  // Three names are still listed, so there is work to do, and the incomplete history is what holds
  // it back.
  s->MaybeScheduleBackupCorruptRepair();
  EXPECT_FALSE(s->CorruptRepairRunning());
  EXPECT_EQ(Events("repair_batch_start").size(), 1u);
}

// Blocks 15 and 16 are missing from the database: the chunk's heights come from the first seed
// that reports enough history and whose run passes every check.
TEST_F(BackupRepairTest, AHoleInAChunkIsFilledFromSeedsFirst) {
  auto s = BackedUp(30);
  ASSERT_TRUE(node_->chain()->GetBlockDB()->DeleteRange(15, 16).ok());
  // Another fork from genesis on, self-consistent.
  testing::TestBlockMaker other(tmp_.File("other"), "other");
  other.Extend(30);
  // A copy, so the maker's own chain stays valid for the good reply at the end.
  std::vector<core::Block> bad_hash = maker_.blocks();
  bad_hash[15].timestamp += 1;  // the stored hash no longer recomputes
  struct Case {
    std::string name;
    std::string body;
    int status;
    bool warned;
  };
  // The first three replies arrive with status 200 and fail on their content, so the seed is
  // reported as inconsistent. The 503 is turned away without that line.
  const std::vector<Case> hostile = {
      {"another fork", BlocksJson(other.blocks(), 10, 19), 200, true},
      {"a hash that does not recompute", BlocksJson(bad_hash, 10, 19), 200, true},
      {"one block short", BlocksJson(maker_.blocks(), 10, 18), 200, true},
      {"an error object", R"({"error":"Server ausgelastet — bitte kurz warten"})", 503, false},
  };
  const std::string chunk = BackupChunkName(10, 19);
  for (const Case& c : hostile) {
    SCOPED_TRACE(c.name);
    // The boundary on both sides: the chunk ends at 19, so a seed at 18 falls one short and a seed
    // at 19 just suffices.
    seeds_ = {{"http://198.18.0.1:8080", 18}, {"http://198.18.0.2:8080", 19}};
    http_->Reply(BlocksUrl("http://198.18.0.2:8080", 10, 19), c.status, c.body);
    ListCorrupt(*s, {chunk});
    // Log lines add up over the cases, so the count before the call is subtracted afterwards.
    const int warned = CountLogs(
        "DB-Gap-Repair: Seed http://198.18.0.2:8080 lieferte inkonsistente "
        "Bloecke 10-19");
    ASSERT_FALSE(s->RepairOneCorruptBackupChunk(*node_, chunk).ok());
    EXPECT_EQ(CountLogs("DB-Gap-Repair: Seed http://198.18.0.2:8080 lieferte inkonsistente "
                        "Bloecke 10-19") -
                  warned,
              c.warned ? 1 : 0);
    EXPECT_FALSE(node_->chain()->GetBlockDB()->Get(15).ok()) << "nothing written";
    EXPECT_EQ(http_->Count(BlocksUrl("http://198.18.0.1:8080", 10, 19)), 0)
        << "a seed below the chunk's end is not asked";
  }

  // The reply last set for the second seed is the 503, so the repair has to move on to the third
  // to succeed.
  seeds_ = {{"http://198.18.0.1:8080", 18},
            {"http://198.18.0.2:8080", 19},
            {"http://198.18.0.3:8080", 40}};
  http_->Reply(BlocksUrl("http://198.18.0.3:8080", 10, 19), 200,
               BlocksJson(maker_.blocks(), 10, 19));
  ListCorrupt(*s, {chunk});
  util::Result<bool> r = s->RepairOneCorruptBackupChunk(*node_, chunk);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(node_->chain()->GetBlockDB()->Get(15)->hash, maker_.blocks()[15].hash);
  // One line for each attempt: four hostile cases and this good one make 5.
  EXPECT_EQ(CountLogs("Backup-Repair: DB-Luecke in Chunk 10-19"),
            static_cast<int>(hostile.size()) + 1);
  // All ten blocks of the chunk are written from the seed, not just the missing 15 and 16.
  EXPECT_EQ(CountLogs("DB-Gap-Repair: 10 Bloecke #10–#19 von Seed http://198.18.0.3:8080 in DB "
                      "geschrieben"),
            1);
  EXPECT_TRUE(s->store()->Meta().corrupt_files.empty());
}

// One repair at a time; while it runs the verification retry waits.
TEST_F(BackupRepairTest, ARunningRepairIsSingleFlightAndHoldsBackTheRetry) {
  auto s = BackedUp(30);
  ASSERT_TRUE(node_->chain()->GetBlockDB()->DeleteRange(15, 16).ok());
  seeds_ = {{"http://198.18.0.1:8080", 40}};
  // Holds the seed's answer back until the test releases it, which keeps the repair running
  // without relying on timing. A shared future is used because the handler captures a copy. If an
  // assertion ends the test early, destroying the promise also wakes the handler.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string body = BlocksJson(maker_.blocks(), 10, 19);
  http_->Handle(BlocksUrl("http://198.18.0.1:8080", 10, 19),
                [released, body](const httpclient::Request&) -> util::Result<httpclient::Response> {
                  released.wait();
                  httpclient::Response r;
                  r.status = 200;
                  r.body = body;
                  return r;
                });
  ListCorrupt(*s, {BackupChunkName(10, 19)});
  s->MaybeScheduleBackupCorruptRepair();
  // The second call comes while the first repair is still stuck on its seed; the single start
  // event below proves it did nothing.
  s->MaybeScheduleBackupCorruptRepair();
  ASSERT_TRUE(s->CorruptRepairRunning());
  s->MaybePeriodicBackupVerifyRetry({});
  EXPECT_TRUE(s->store()->Meta().last_verify_time.IsZero()) << "no retry while repairing";
  release.set_value();
  ASSERT_TRUE(
      AdvanceUntil([&] { return !s->CorruptRepairRunning(); }, std::chrono::milliseconds(100)));
  EXPECT_EQ(Events("repair_batch_start").size(), 1u);
  EXPECT_EQ(Events("repair_ok").size(), 1u);
  // The repair's own verification follows 400 ms later.
  ASSERT_TRUE(AdvanceUntil([&] { return s->store()->Meta().last_verify_reason == "ok"; },
                           std::chrono::milliseconds(100)));
}

TEST_F(BackupRepairTest, TheGapRepairFillsTheFirstHoleFromGenesisOn) {
  auto s = BackedUp(310);
  ASSERT_TRUE(node_->chain()->GetBlockDB()->DeleteRange(0, 299).ok());
  // The hole ends at 299, so the seed at 298 is passed over and the second must deliver all 300
  // blocks in one request.
  seeds_ = {{"http://198.18.0.1:8080", 298}, {"http://198.18.0.2:8080", 299}};
  http_->Reply(BlocksUrl("http://198.18.0.2:8080", 0, 299), 200,
               BlocksJson(maker_.blocks(), 0, 299));
  // Listed chunks inside the hole are cleared once it is closed; others stay.
  ListCorrupt(*s, {BackupChunkName(290, 299), BackupChunkName(300, 309)});
  s->DetectAndRepairAllDBGaps();
  EXPECT_EQ(CountLogs("DB-Integritaet: Luecke erkannt bei #0 (first_height_300_not_genesis)"), 1);
  EXPECT_EQ(CountLogs("DB-Gap-Repair erfolgreich: Luecke #0–#299 geschlossen"), 1);
  EXPECT_EQ(node_->chain()->GetBlockDB()->GetFirstHeight(), std::optional<uint64_t>(0));
  EXPECT_EQ(s->store()->Meta().corrupt_files,
            (std::vector<std::string>{BackupChunkName(300, 309)}));
  // Gapless now: another walk starts nothing.
  s->DetectAndRepairAllDBGaps();
  // The count is still the one from the first walk.
  EXPECT_EQ(CountLogs("DB-Integritaet: Luecke erkannt"), 1);
}

// Blocks 0 to 9 and 15 are stored. From 10 the hole ends at 14, just before 15; from 16 nothing
// follows, so the probe stops after a thousand heights, at 16 + 999 = 1015.
TEST_F(BackupRepairTest, TheHoleProbeEndsBeforeTheNextStoredBlockOrAfterAThousand) {
  auto db = core::BlockDB::Open(tmp_.File("probe"));
  ASSERT_TRUE(db.ok());
  maker_.Extend(20);
  std::vector<core::Block> some(maker_.blocks().begin(), maker_.blocks().begin() + 10);
  some.push_back(maker_.blocks()[15]);
  ASSERT_TRUE((*db)->PutBatch(some).ok());
  EXPECT_EQ(ProbeHoleEnd(**db, 10), 14u);
  EXPECT_EQ(ProbeHoleEnd(**db, 16), 1015u);
  const core::GaplessCheck g = (*db)->VerifyFullChainNoGapsFromGenesis();
  // The first missing height, not the last one present.
  EXPECT_EQ(g.height, 10u);
}

}  // namespace
}  // namespace zovuduv::node
