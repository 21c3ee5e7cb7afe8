/*
 * Checks the chain export from database to inflated text, then the gzip writer and reader on their
 * own. The fixture stores blocks in a temporary BlockDB, walks them inside a View transaction into
 * a GzipWriter whose sink appends to a string, and compares the inflated string with lines built
 * by Line. Undecodable values enter through PutRaw. The writer has to be closed before inflating,
 * even after a failed walk, because the stream is complete only with its trailer.
 */
#include "core/chainexport/chainexport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/block/block.h"
#include "core/blockdb/blockdb.h"
#include "core/chainexport/test_gunzip.h"
#include "pagestore/bucket.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::core {
namespace {

using testing::Gunzip;

// The content depends only on the arguments, so a test can rebuild an expected block instead of
// keeping it. The hashes are mere labels: block 1 has prev_hash "p1" while block 0 has hash "h0",
// so the blocks do not link up.
Block MakeBlock(uint64_t index, std::string miner = "node1") {
  Block b;
  b.index = index;
  b.timestamp = 1700000000 + static_cast<int64_t>(index);
  b.miner_name = std::move(miner);
  b.prev_hash = "p" + std::to_string(index);
  b.hash = "h" + std::to_string(index);
  return b;
}

// The expectation comes from EncodeBlock while the export calls WriteBlockJson, so each comparison
// also ties the two forms together.
std::string Line(const Block& b) {
  auto json = EncodeBlock(b);
  EXPECT_TRUE(json.ok());
  return *json + "\n";
}

class ChainExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = BlockDB::Open(dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
  }

  // Writes the bytes straight into the blocks bucket under a proper height key, so the walk picks
  // them up although they never passed through the block encoder.
  void PutRaw(uint64_t height, std::string_view value) {
    ASSERT_TRUE(db_->Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
                     return txn.tx().Bucket(kBlocksBucket)->Put(HeightToKey(height), value);
                   })
                    .ok());
  }

  // Walk and close results are kept apart because a stopped walk can still be followed by a
  // successful close.
  struct Export {
    util::Result<> walk = util::Ok();
    util::Result<> close = util::Ok();
    ChainExportCount count;
    std::string gz;
  };
  Export Run(int level = kFastestLevel) {
    Export e;
    // The sink refers to `e`, which therefore has to be declared before the writer and outlive it.
    auto gz = GzipWriter::Open(level, [&](std::string_view b) -> util::Result<> {
      e.gz.append(b);
      return util::Ok();
    });
    EXPECT_TRUE(gz.ok());
    e.walk =
        db_->View([&](pagestore::Tx& tx) { return WriteChainExportInTx(tx, gz->get(), &e.count); });
    // Runs whatever the walk returned. Input short of 64 KiB may still sit in the writer's buffer
    // at this point and reaches the sink only through Close.
    e.close = (*gz)->Close();
    return e;
  }

  // Members are destroyed in reverse order, so the database handle is released before its
  // directory object.
  testsupport::TempDir dir_{"chainexport"};
  std::shared_ptr<BlockDB> db_;
};

TEST_F(ChainExportTest, WritesEveryStoredBlockAsOneCanonicalLineInHeightOrder) {
  std::vector<Block> blocks;
  std::string want;
  // Heights 10..19 missing; heights stored out of order; a field with the escaped characters.
  for (uint64_t i : {25, 3, 0, 1, 2, 4, 5, 6, 7, 8, 9, 20, 21, 22, 23, 24}) {
    blocks.push_back(MakeBlock(i, i == 2 ? "<a>&b" : "node1"));
  }
  ASSERT_TRUE(db_->PutBatch(blocks).ok());
  // The blocks were stored in list order, but the export follows the keys, so the expected text
  // needs them sorted by height.
  std::sort(blocks.begin(), blocks.end(),
            [](const Block& a, const Block& b) { return a.index < b.index; });
  for (const Block& b : blocks) want += Line(b);

  for (int level : {kFastestLevel, kBestLevel}) {
    const Export e = Run(level);
    ASSERT_TRUE(e.walk.ok()) << e.walk.error().message();
    ASSERT_TRUE(e.close.ok());
    const auto got = Gunzip(e.gz);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.data, want) << "level " << level;
    EXPECT_THAT(got.data, ::testing::HasSubstr(R"("\u003ca\u003e\u0026b")"));
    // Gaps produce no lines: 16 blocks are counted although the last index is 25.
    EXPECT_EQ(e.count.blocks, 16u);
    EXPECT_EQ(e.count.last_index, 25u);
  }
}

TEST_F(ChainExportTest, LineIsCanonicalFormNotStoredBytes) {
  // Stored with extra blanks, an unknown key and an unescaped '<'.
  PutRaw(0, R"({ "index": 0, "miner_name": "<x", "unknown": 1 })");
  // Fields not set here keep their defaults. The line matches only if missing keys decode to those
  // defaults and the unknown key is dropped.
  Block b;
  b.index = 0;
  b.miner_name = "<x";
  const auto got = Gunzip(Run().gz);
  EXPECT_EQ(got.data, Line(b));
}

TEST_F(ChainExportTest, UndecodableValueStopsWalkButStreamStillCloses) {
  ASSERT_TRUE(db_->PutBatch({MakeBlock(0), MakeBlock(1), MakeBlock(2)}).ok());
  PutRaw(3, "kein block");
  ASSERT_TRUE(db_->Put(MakeBlock(4)).ok());

  const Export e = Run();
  ASSERT_FALSE(e.walk.ok());
  EXPECT_THAT(e.walk.error().message(),
              ::testing::StartsWith("block deserialisieren fehlgeschlagen: "));
  // All five values share one batch. Encoding stops at height 3, the three lines before it are
  // still written and counted, and the valid block 4 is not.
  EXPECT_EQ(e.count.blocks, 3u);
  EXPECT_TRUE(e.close.ok());
  const auto got = Gunzip(e.gz);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.data, Line(MakeBlock(0)) + Line(MakeBlock(1)) + Line(MakeBlock(2)));
}

TEST_F(ChainExportTest, LastStoredIndex) {
  auto index = [&]() {
    util::Result<std::optional<uint64_t>> out = std::optional<uint64_t>();
    EXPECT_TRUE(db_->View([&](pagestore::Tx& tx) -> util::Result<> {
                     // The inner result goes to an outer variable and the callback returns Ok, so
                     // a decoding error is not mistaken for a failed transaction.
                     out = LastStoredIndexInTx(tx);
                     return util::Ok();
                   })
                    .ok());
    return out;
  };
  ASSERT_TRUE(index().ok());
  EXPECT_EQ(*index(), std::nullopt);
  ASSERT_TRUE(db_->PutBatch({MakeBlock(500), MakeBlock(731)}).ok());
  EXPECT_EQ(*index(), 731u);
  PutRaw(900, "{");
  // The highest key alone decides. A broken value at 900 is an error, with no fallback to 731.
  EXPECT_FALSE(index().ok());
}

TEST_F(ChainExportTest, LongChainKeepsOrderAndStopsExactlyAtTheBadValue) {
  // Long enough that lines are produced in many batches at once.
  struct Case {
    std::optional<uint64_t> bad;  // height whose value is replaced by a non-block
    uint64_t written;
  };
  // With 1024 values to a batch, 5000 blocks make four full batches and one of 904. The bad
  // heights hit the first value overall (0), the first of the second batch (1024), the middle of
  // the fourth (3500) and the very last (4999).
  const Case cases[] = {{std::nullopt, 5000}, {3500, 3500}, {1024, 1024}, {0, 0}, {4999, 4999}};
  std::vector<Block> blocks;
  for (uint64_t i = 0; i < 5000; ++i) blocks.push_back(MakeBlock(i, i % 3 ? "n" : "<n>"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad ? *c.bad : 99999);
    // Storing all blocks again repairs the value that the previous case replaced.
    ASSERT_TRUE(db_->PutBatch(blocks).ok());
    if (c.bad) PutRaw(*c.bad, "[]");
    std::string want;
    for (uint64_t i = 0; i < c.written; ++i) want += Line(blocks[i]);
    uint64_t progress_calls = 0;
    std::string gz_bytes;
    auto gz = GzipWriter::Open(kFastestLevel, [&](std::string_view b) -> util::Result<> {
      gz_bytes.append(b);
      return util::Ok();
    });
    ASSERT_TRUE(gz.ok());
    ChainExportCount count;
    util::Result<> walk = db_->View([&](pagestore::Tx& tx) {
      return WriteChainExportInTx(tx, gz->get(), &count, [&](const ChainExportCount& n) {
        // Requires one call for each block, in step with the count, and not one for each batch.
        EXPECT_EQ(n.blocks, ++progress_calls);
      });
    });
    ASSERT_TRUE((*gz)->Close().ok());
    EXPECT_EQ(walk.ok(), !c.bad.has_value());
    EXPECT_EQ(count.blocks, c.written);
    EXPECT_EQ(progress_calls, c.written);
    // When the very first value is bad, no index is recorded, and written - 1 would wrap around.
    if (c.written > 0) {
      EXPECT_EQ(count.last_index, c.written - 1);
    }
    const auto got = Gunzip(gz_bytes);
    EXPECT_TRUE(got.complete);
    EXPECT_EQ(got.data, want);
  }
}

TEST_F(ChainExportTest, SinkFailureStopsLongWalk) {
  std::vector<Block> blocks;
  // Six batches exceed the three the walk keeps in flight, so writing starts while blocks are
  // still being read.
  for (uint64_t i = 0; i < 6000; ++i) blocks.push_back(MakeBlock(i));
  ASSERT_TRUE(db_->PutBatch(blocks).ok());
  auto gz = GzipWriter::Open(kFastestLevel,
                             [](std::string_view) { return util::Result<>(util::Error("weg")); });
  ASSERT_TRUE(gz.ok());
  ChainExportCount count;
  util::Result<> walk =
      db_->View([&](pagestore::Tx& tx) { return WriteChainExportInTx(tx, gz->get(), &count); });
  ASSERT_FALSE(walk.ok());
  EXPECT_EQ(walk.error().message(), "weg");
  // A batch is counted only after its write succeeds, so the one that meets the sink error adds
  // nothing.
  EXPECT_LT(count.blocks, 6000u);
}

TEST(GzipWriterTest, SinkErrorStopsStreamAndIsReturnedByLaterCalls) {
  int calls = 0;
  auto gz = GzipWriter::Open(kFastestLevel, [&](std::string_view) -> util::Result<> {
    ++calls;
    return util::Error("platte voll");
  });
  ASSERT_TRUE(gz.ok());
  // Incompressible enough that deflate must hand out bytes before the end.
  std::string data;
  // A fixed seed gives the same bytes on every run. Taking the top byte of each state yields data
  // that deflate can hardly shrink.
  uint32_t x = 1;
  for (int i = 0; i < 400000; ++i) {
    x = x * 1664525u + 1013904223u;
    data.push_back(static_cast<char>(x >> 24));
  }
  util::Result<> w = (*gz)->Write(data);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "platte voll");
  EXPECT_FALSE((*gz)->Write("x").ok());
  util::Result<> c = (*gz)->Close();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "platte voll");
  // The later Write and Close return the stored error without reaching the sink again.
  EXPECT_EQ(calls, 1);
}

TEST(GzipWriterTest, RoundTripsAcrossBufferBoundaries) {
  struct Case {
    std::vector<size_t> pieces;
  };
  // The sizes surround the 65,536-byte buffer. For 65535 and 1, the second write flushes the
  // buffer and then holds one byte; 65536 bypasses the buffer; in the last case 100 bytes are
  // flushed, 200,000 go straight through and 3 wait for Close.
  const Case cases[] = {{{}}, {{0}}, {{1}}, {{65535, 1}}, {{65536}}, {{100, 200000, 3}}};
  for (const Case& c : cases) {
    std::string gz_bytes;
    auto gz = GzipWriter::Open(kBestLevel, [&](std::string_view b) -> util::Result<> {
      gz_bytes.append(b);
      return util::Ok();
    });
    ASSERT_TRUE(gz.ok());
    std::string all;
    for (size_t n : c.pieces) {
      // The 23-letter pattern continues from the total length so far, so lost or swapped pieces
      // would break it.
      std::string piece;
      for (size_t i = 0; i < n; ++i)
        piece.push_back(static_cast<char>('a' + (all.size() + i) % 23));
      all += piece;
      ASSERT_TRUE((*gz)->Write(piece).ok());
    }
    ASSERT_TRUE((*gz)->Close().ok());
    ASSERT_TRUE((*gz)->Close().ok());  // a second close changes nothing
    const auto got = Gunzip(gz_bytes);
    EXPECT_TRUE(got.complete) << c.pieces.size();
    EXPECT_EQ(got.data, all);
    EXPECT_EQ((*gz)->bytes_in(), all.size());
  }
}

TEST(GzipWriterTest, RejectsLevelOutsideZlibRange) {
  // These are the nearest values outside zlib's accepted range of -1 to 9.
  for (int level : {10, -2}) {
    auto gz = GzipWriter::Open(level, [](std::string_view) { return util::Ok(); });
    ASSERT_FALSE(gz.ok());
    EXPECT_THAT(gz.error().message(), ::testing::StartsWith("gzip init fehlgeschlagen: "));
  }
}

// The capped reader takes what the writer wrote in any split, and refuses a cut stream, bytes
// that are no gzip, a second member and a stream that inflates past the cap.
TEST(GzipReaderTest, ReadsWhatTheWriterWroteAndRefusesWhatDoesNotFit) {
  auto compress = [](std::string_view text) {
    std::string out;
    auto gz = GzipWriter::Open(kBestLevel, [&](std::string_view b) -> util::Result<> {
      out.append(b);
      return util::Ok();
    });
    EXPECT_TRUE(gz.ok() && (*gz)->Write(text).ok() && (*gz)->Close().ok());
    return out;
  };
  std::string text;
  for (int i = 0; i < 300000; ++i) text.push_back(static_cast<char>('a' + (i * 7) % 26));
  const std::string gz = compress(text);
  // One-byte pieces force the inflate state to carry over between calls. The cap equals the text
  // length, which shows that reaching it exactly is allowed.
  for (const size_t piece : {size_t{1}, size_t{4096}, gz.size()}) {
    auto reader = GzipReader::Open(text.size());
    ASSERT_TRUE(reader.ok());
    for (size_t at = 0; at < gz.size(); at += piece) {
      ASSERT_TRUE((*reader)->Write(std::string_view(gz).substr(at, piece)).ok());
    }
    auto got = (*reader)->Finish();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == text) << piece;
  }
  // Each case breaks one condition. A cap of 299,999 is a single byte short of the text, and 8 MiB
  // of zero bytes shrink to a small input that must stop at the 1 MiB cap.
  struct Case {
    const char* name;
    std::string bytes;
    size_t cap;
    std::string error;
  } cases[] = {
      {"cut", gz.substr(0, gz.size() / 2), text.size(), "gzip: Stream unvollstaendig"},
      {"no gzip", "plain text, no gzip at all", 100, "gzip: ungueltige Daten"},
      {"second member", gz + compress("x"), text.size(), "gzip: Daten nach dem Ende des Streams"},
      {"over the cap", gz, text.size() - 1, "gzip: entpackt mehr als 299999 Bytes"},
      {"a bomb", compress(std::string(size_t{8} << 20, '\0')), size_t{1} << 20,
       "gzip: entpackt mehr als 1048576 Bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Qualified because the plain name here means the test helper, which takes no cap.
    auto got = core::Gunzip(c.bytes, c.cap);
    ASSERT_FALSE(got.ok());
    // Only the start is compared, since the invalid-data message goes on with zlib's own text.
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error));
  }
}

}  // namespace
}  // namespace zovuduv::core
