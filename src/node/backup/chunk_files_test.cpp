// The backup folder rule, the chunk names, the coverage of chunk runs, the continuity rule and
// the meta record's file form.
#include "node/backup/chunk_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/backup/backup_meta.h"
#include "node/backup/backup_test_support.h"

namespace zovuduv::node {
namespace {

// A folder with a parent gets its backups beside it, and one without gets them inside: "rel/data"
// gives "rel/chain-backups", but "data", "." and "/" have no parent to use. A trailing slash or a
// "/./" in the path must not change the answer.
TEST(ChainBackupDirTest, BesideTheDataFolderOrInsideWithoutAParent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/node/data", "/srv/node/chain-backups"},
      {"/srv/node/data/", "/srv/node/chain-backups"},
      {"/srv/node/./data", "/srv/node/chain-backups"},
      {"data", "data/backups"},
      {"rel/data", "rel/chain-backups"},
      {".", "./backups"},
      {"/", "/backups"},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(ChainBackupDir(dir), want) << dir;
}

// Names are written with ten digits a side but parse with fewer, as "blocks_5-5" shows. A reversed
// pair, a sign, a third part or a missing part yields no range, and so does a number of twenty
// nines, which does not fit in 64 bits. The ".tmp" case keeps a half-written file from passing for
// a chunk.
TEST(ChunkNameTest, ParsesTwoDecimalPartsInOrder) {
  struct Case {
    std::string name;
    std::optional<ChunkRange> want;
  } cases[] = {
      {"blocks_0000000010-0000000019.json.gz", ChunkRange{10, 19}},
      {"blocks_5-5.json.gz", ChunkRange{5, 5}},
      {BackupChunkName(0, 9), ChunkRange{0, 9}},
      {"blocks_19-10.json.gz", std::nullopt},
      {"blocks_1-2-3.json.gz", std::nullopt},
      {"blocks_1.json.gz", std::nullopt},
      {"blocks_-2.json.gz", std::nullopt},
      {"blocks_+1-2.json.gz", std::nullopt},
      {"blocks_1-99999999999999999999.json.gz", std::nullopt},
      {"blocks_1-2.json.gz.tmp", std::nullopt},
      {"other_1-2.json.gz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBackupBlocksFileRange(c.name), c.want) << c.name;
  EXPECT_EQ(BackupChunkName(10, 19), "blocks_0000000010-0000000019.json.gz");
}

// Overlaps extend the run and a gap ends it: 0–9 and 10–19 reach 19, and 30–39 adds nothing
// because 20 is absent. The height alone is ambiguous, since {0, 0} and an empty list both give 0;
// ok tells them apart.
TEST(ChunkCoverageTest, CountsFromZeroUntilTheFirstGap) {
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    Coverage want;
  } cases[] = {
      {{{0, 9}, {10, 19}, {30, 39}}, {19, true}},
      {{{0, 19}, {10, 19}}, {19, true}},
      {{{0, 9}, {5, 14}}, {14, true}},
      {{{10, 19}}, {0, false}},
      {{{0, 0}}, {0, true}},
      {{}, {0, false}},
  };
  for (const Case& c : cases) {
    std::vector<ChunkFile> files;
    for (const auto& [s, e] : c.chunks) files.push_back({BackupChunkName(s, e), s, e});
    const Coverage got = ContiguousCoverage(files);
    EXPECT_EQ(got.height, c.want.height) << c.chunks.size();
    EXPECT_EQ(got.ok, c.want.ok) << c.chunks.size();
  }
}

class ChunkFileTest : public testing::BackupTest {};

TEST_F(ChunkFileTest, ContinuityNamesTheFirstBrokenRule) {
  const std::vector<core::Block> all = Blocks(20);
  // The run holds #10 to #19, so position i in it is block 10 + i and a chunk away from genesis is
  // exercised.
  const std::vector<core::Block> run(all.begin() + 10, all.end());
  // The edit is applied to a copy, so a case starts from the good run whatever the others changed.
  auto edited = [&](auto edit) {
    std::vector<core::Block> r = run;
    edit(r);
    return r;
  };
  struct Case {
    std::string name;
    std::vector<core::Block> blocks;
    uint64_t start, end;
    // Empty stands for a run that passes.
    std::string error;
  } cases[] = {
      {"good", run, 10, 19, ""},
      {"empty", {}, 10, 19, "keine Blöcke im Chunk"},
      {"start", run, 9, 19, "Chunk-Start: Dateiname ab #9, erster Block #10"},
      {"end", run, 10, 20, "Chunk-Ende: Dateiname bis #20, letzter Block #19"},
      {"short", edited([](auto& r) { r.erase(r.begin() + 3); }), 10, 19,
       "Chunk-Länge: erwarte 10 Blöcke (10–19), habe 9"},
      {"index", edited([](auto& r) { std::swap(r[3], r[4]); }), 10, 19,
       "Index-Lücke: nach #12 folgt #14"},
      {"link", edited([](auto& r) { r[4].prev_hash = "00"; }), 10, 19,
       "PrevHash-Bruch bei Block #14"},
  };
  for (const Case& c : cases) {
    util::Result<> r = VerifyBackupChunkContinuity(c.blocks, c.start, c.end);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.error) << c.name;
  }
}

TEST_F(ChunkFileTest, ChunksRoundTripAsOneCompactArrayAtBestCompression) {
  WriteChunk(0, 9);
  const std::string path = backup_dir_ + "/" + BackupChunkName(0, 9);
  auto json = ReadGzip(pagestore::Env::Default(), path);
  ASSERT_TRUE(json.ok());
  std::string want = "[";
  for (const core::Block& b : Blocks(10)) {
    // The text is longer than the opening bracket from the second block on, so the comma falls
    // between blocks.
    if (want.size() > 1) want += ",";
    want += *core::EncodeBlock(b);
  }
  EXPECT_TRUE(*json == want + "]");
  auto blocks = ReadBlocksGzip(pagestore::Env::Default(), path);
  ASSERT_TRUE(blocks.ok());
  EXPECT_EQ(*blocks, Blocks(10));
  // The temporary name must be gone once the chunk stands under its final name.
  EXPECT_FALSE(util::FileExists(path + ".tmp"));
  // Gzip header: magic, deflate, and the "best compression" flag.
  const std::string raw = *util::ReadFile(path);
  EXPECT_EQ(raw.substr(0, 3), std::string("\x1f\x8b\x08"));
  // Byte 8 of a gzip header is the extra-flags byte, where 2 marks the slowest, strongest
  // compression.
  EXPECT_EQ(raw[8], '\x02');
  // Not gzip: a read error, no blocks.
  ASSERT_TRUE(util::WriteFileAtomic(path, "plain").ok());
  EXPECT_FALSE(ReadBlocksGzip(pagestore::Env::Default(), path).ok());
}

TEST_F(ChunkFileTest, MetaKeepsItsKeyOrderAndSkipsOnlyFieldsOfTheWrongType) {
  BackupMeta m;
  m.last_backup_height = 39;
  m.total_files = 4;
  m.node_name = "seed-1";
  m.corrupt_files = {"a", "b"};
  // The second entry has an empty reason, so the round trip below covers that form too.
  m.backup_series = {{1000, 9, 10, "baseline_catchup"}, {2000, 19, 20, ""}};
  auto text = EncodeBackupMeta(m);
  ASSERT_TRUE(text.ok());
  // The backup time was not set above, and it is still written, as the year-one timestamp.
  EXPECT_THAT(*text, ::testing::StartsWith("{\n  \"last_backup_height\": 39,\n"
                                           "  \"last_backup_time\": \"0001-01-01T00:00:00Z\",\n"
                                           "  \"total_files\": 4,\n"));
  EXPECT_THAT(*text, ::testing::HasSubstr("\"verified_up_to_height\": 0,\n  \"corrupt_files\": [\n"
                                          "    \"a\",\n    \"b\"\n  ],\n"));
  // Zero numbers such as verified_up_to_height stay in the text, but an empty verify reason is
  // left out along with its key.
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("last_verify_reason")));
  EXPECT_THAT(*text, ::testing::EndsWith("\"gaps_checked_until\": 0\n}"));
  EXPECT_EQ(DecodeBackupMeta(*text), m);

  // A field of the wrong type keeps its zero value; the others are read.
  auto mixed = DecodeBackupMeta(
      R"({"last_backup_height":"39","total_blocks":20,"node_name":7,"corrupt_files":["x"]})");
  ASSERT_TRUE(mixed.has_value());
  // The text "39" is not converted to a number.
  EXPECT_EQ(mixed->last_backup_height, 0u);
  EXPECT_EQ(mixed->total_blocks, 20u);
  EXPECT_EQ(mixed->node_name, "");
  EXPECT_EQ(mixed->corrupt_files, std::vector<std::string>{"x"});
  // Text that is cut off gives no record at all, not one with the fields read so far.
  EXPECT_FALSE(DecodeBackupMeta("{\"last_backup_height\": 3").has_value());
}

}  // namespace
}  // namespace zovuduv::node
