/*
 * Checks HeaderChain against a fixed chain of twelve blocks: batches, lookups, proofs, the saved
 * file, damaged files and use from several threads. The fixture builds the blocks before each test
 * with hashes that really link, and its Headers helper cuts out ranges that serve both as input
 * and as the expected list. Inputs that must be refused are mostly such a range with one field
 * changed or one header dropped, so a failure points to a single rule.
 */
#include "core/headerchain/headerchain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/block/genesis.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/sha256.h"

namespace zovuduv::core {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// A linked chain of blocks from the default genesis on; block i carries i % 3 transactions.
class HeaderChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_.push_back(CreateGenesisBlock());
    for (uint64_t i = 1; i < 12; ++i) {
      std::vector<Transaction> txs;
      // Blocks 1, 2 and 3 carry 1, 2 and 0 transactions. Tests below rely on block 5 having two
      // and block 3 none, so a change of this pattern breaks them.
      for (uint64_t k = 0; k < i % 3; ++k) {
        Transaction tx;
        tx.hash = util::Sha256Hex("tx" + std::to_string(i) + "-" + std::to_string(k));
        txs.push_back(tx);
      }
      Block b = NewBlock(i, blocks_.back().hash, std::move(txs), "node", 1, "zide00");
      // The base is the timestamp SaveAndLoad expects of the genesis block, so block 1 gets
      // 1775595630. The hash is computed after this assignment and before the next pass takes it
      // as prev_hash.
      b.timestamp = 1775595600 + 30 * static_cast<int64_t>(i);
      b.hash = b.CalculateHash();
      blocks_.push_back(std::move(b));
    }
  }
  // The range is half-open: Headers(5, 10) gives blocks 5 to 9, and equal bounds give an empty
  // list. `to` must not exceed the twelve blocks, as the access is unchecked.
  std::vector<BlockHeader> Headers(uint64_t from, uint64_t to) const {
    std::vector<BlockHeader> out;
    for (uint64_t i = from; i < to; ++i) out.push_back(blocks_[i].Header());
    return out;
  }

  // Must stay declared before dir_, which is initialised from it.
  testsupport::TempDir tmp_{"headerchain"};
  const std::string dir_ = tmp_.path();
  std::vector<Block> blocks_;
};

TEST_F(HeaderChainTest, EmptyChain) {
  HeaderChain c;
  EXPECT_EQ(c.Height(), 0u);
  EXPECT_EQ(c.LastHeader(), std::nullopt);
  EXPECT_EQ(c.GetHeader(0), std::nullopt);
  EXPECT_EQ(c.GetHeaderByHash(blocks_[0].hash), std::nullopt);
  auto [h, has] = c.ContainsTx(0);
  EXPECT_EQ(h, BlockHeader{});
  EXPECT_FALSE(has);
}

TEST_F(HeaderChainTest, AddHeadersBatches) {
  struct Case {
    const char* name;
    uint64_t stored;  // headers 0..stored-1 already in the chain
    std::vector<BlockHeader> batch;
    int added;
    uint64_t height;
    std::string error;  // "" for none
  };
  // With 0 to 4 stored, headers 5 and 6 are appended, 7 ends the batch, and 8 and 9 are not
  // reached: 2 added, height 7.
  std::vector<BlockHeader> broken = Headers(5, 10);
  broken[2].prev_hash = std::string(64, 'f');  // header 7 does not link
  std::vector<BlockHeader> repeat = Headers(3, 4);
  repeat[0].hash = "different";  // known index: skipped, never compared
  std::vector<BlockHeader> wrong_genesis = Headers(0, 2);
  // Index 0 stays as it is, so the batch gets past the gap check and fails on the genesis hash.
  wrong_genesis[0].hash = GenesisBlockFor(1777212600).hash;
  const Case cases[] = {
      {"gap at the start", 0, Headers(1, 3), 0, 0, "header luecke: erwartet index=0, bekommen=1"},
      {"overlap is skipped", 5, Headers(0, 10), 5, 10, ""},
      {"broken link keeps the headers before it", 5, broken, 2, 7,
       "header verkettung ungueltig bei index=7: prev=ffffffffffffffff, erwartet=" +
           blocks_[6].hash.substr(0, 16)},
      {"known index with another hash", 5, repeat, 0, 5, ""},
      {"gap after the end", 5, Headers(6, 8), 0, 5, "header luecke: erwartet index=5, bekommen=6"},
      {"genesis of another phase", 0, wrong_genesis, 0, 0,
       "header 0 ist nicht der genesis-block: hash=" +
           GenesisBlockFor(1777212600).hash.substr(0, 16) + ", erwartet=3f0a09f3b6039b56"},
      {"empty batch", 3, {}, 0, 3, ""},
  };
  for (const Case& c : cases) {
    HeaderChain chain;
    ASSERT_EQ(chain.AddHeaders(Headers(0, c.stored)).added, static_cast<int>(c.stored));
    const AddHeadersResult r = chain.AddHeaders(c.batch);
    EXPECT_EQ(r.added, c.added) << c.name;
    EXPECT_EQ(chain.Height(), c.height) << c.name;
    EXPECT_EQ(r.error ? r.error->message() : "", c.error) << c.name;
    // Comparing the whole list shows that a skipped header with another hash did not replace the
    // stored one, and that an error left the earlier headers intact.
    EXPECT_EQ(chain.Headers(), Headers(0, c.height)) << c.name;
  }
}

TEST_F(HeaderChainTest, LookupsReturnCopies) {
  HeaderChain c;
  ASSERT_FALSE(c.AddHeaders(Headers(0, 6)).error);
  EXPECT_EQ(c.LastHeader(), blocks_[5].Header());
  EXPECT_EQ(c.GetHeader(3), blocks_[3].Header());
  EXPECT_EQ(c.GetHeader(6), std::nullopt);
  EXPECT_EQ(c.GetHeaderByHash(blocks_[4].hash), blocks_[4].Header());
  EXPECT_EQ(c.GetHeaderByHash("nope"), std::nullopt);
  auto [h1, has1] = c.ContainsTx(1);  // one transaction
  EXPECT_EQ(h1, blocks_[1].Header());
  EXPECT_TRUE(has1);
  auto [h3, has3] = c.ContainsTx(3);  // none
  EXPECT_EQ(h3.index, 3u);
  EXPECT_FALSE(has3);
}

TEST_F(HeaderChainTest, VerifyTxInclusionAgainstStoredHeader) {
  HeaderChain c;
  ASSERT_FALSE(c.AddHeaders(Headers(0, 6)).error);
  const Block& b = blocks_[5];  // two transactions
  const std::string tx = b.transactions[1].hash;
  auto proof = GetMerkleProofForBlock(&b, tx);
  ASSERT_TRUE(proof.ok());

  auto ok = c.VerifyTxInclusion(5, tx, *proof);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  // A proof that does not fit is a successful result holding false; an index that is not stored is
  // an error, as the last check shows.
  auto other_block = c.VerifyTxInclusion(4, tx, *proof);
  ASSERT_TRUE(other_block.ok());
  EXPECT_FALSE(*other_block);
  // This transaction is in block 5 too, but the proof was made for its neighbour, so membership in
  // the block is not enough.
  auto changed_leaf = c.VerifyTxInclusion(5, b.transactions[0].hash, *proof);
  ASSERT_TRUE(changed_leaf.ok());
  EXPECT_FALSE(*changed_leaf);
  EXPECT_EQ(c.VerifyTxInclusion(6, tx, *proof).error().message(), "block #6 nicht in header-kette");
}

TEST_F(HeaderChainTest, SaveAndLoad) {
  HeaderChain c;
  ASSERT_FALSE(c.AddHeaders(Headers(0, 12)).error);
  ASSERT_TRUE(c.Save(dir_).ok());

  const std::string path = dir_ + "/headerchain.json";
  const std::string text = *util::ReadFile(path);
  EXPECT_THAT(text, StartsWith(R"([{"index":0,"timestamp":1775595600,)"));
  EXPECT_EQ(text.find('\n'), std::string::npos) << "written compactly";
  EXPECT_EQ(text.find(' '), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "no temporary file stays behind";

  auto loaded = LoadHeaderChain(dir_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ((*loaded)->Headers(), c.Headers());
  EXPECT_EQ((*loaded)->Height(), 12u);

  // An empty chain saves as [] and loads back empty.
  HeaderChain empty;
  // Overwrites the file with twelve headers, so the check below also shows that nothing of the
  // longer text remains.
  ASSERT_TRUE(empty.Save(dir_).ok());
  EXPECT_EQ(*util::ReadFile(path), "[]");
  EXPECT_EQ((*LoadHeaderChain(dir_))->Height(), 0u);
}

TEST_F(HeaderChainTest, LoadFailures) {
  auto missing = LoadHeaderChain(dir_);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)->Height(), 0u);

  EXPECT_FALSE(HeaderChain().Save(dir_ + "/absent").ok()) << "the folder is not created";

  const std::string path = dir_ + "/headerchain.json";
  std::vector<BlockHeader> unlinked = Headers(0, 3);
  unlinked[2].prev_hash = "x";
  std::vector<BlockHeader> gap = Headers(0, 3);
  // Leaves the indexes 0 and 2. Header 2 then stands at position 1 and fails the index check
  // before its link is examined.
  gap.erase(gap.begin() + 1);
  struct Case {
    std::string content;
    std::string error_prefix;
  };
  // The first four fail before any link check: two are not complete JSON, one is an object instead
  // of an array, and one holds an element HeaderFromJson refuses. The other three parse and break
  // one invariant each.
  const Case cases[] = {
      {"", "headerchain deserialisieren fehlgeschlagen: "},
      {"[{\"index\":0", "headerchain deserialisieren fehlgeschlagen: "},
      {R"({"headers":[]})", "headerchain deserialisieren fehlgeschlagen: "},
      {R"([{"index":-1}])", "headerchain deserialisieren fehlgeschlagen: "},
      {"[" + EncodeHeader(unlinked[0]) + "," + EncodeHeader(unlinked[1]) + "," +
           EncodeHeader(unlinked[2]) + "]",
       "headerchain ungueltig: header verkettung ungueltig bei index=2"},
      {"[" + EncodeHeader(gap[0]) + "," + EncodeHeader(gap[1]) + "]",
       "headerchain ungueltig: header luecke: erwartet index=1, bekommen=2"},
      {"[" + EncodeHeader(GenesisBlockFor(1777212600).Header()) + "]",
       "headerchain ungueltig: header 0 ist nicht der genesis-block"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(util::WriteFileAtomic(path, c.content).ok());
    auto r = LoadHeaderChain(dir_);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_THAT(r.error().message(), StartsWith(c.error_prefix)) << c.content;
  }
  // JSON null is accepted like an empty array.
  ASSERT_TRUE(util::WriteFileAtomic(path, "null").ok());
  EXPECT_EQ((*LoadHeaderChain(dir_))->Height(), 0u);

  // A file that exists but cannot be read is a read error, not an empty chain.
  fs::remove(path);
  // A directory under the file's name passes stat but cannot be read as a file. Unlike withdrawn
  // permissions, this also works when the tests run as root.
  fs::create_directory(path);
  auto unreadable = LoadHeaderChain(dir_);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().message(), StartsWith("headerchain laden fehlgeschlagen: "));
  EXPECT_NE(unreadable.error().cause(), nullptr);
}

TEST_F(HeaderChainTest, ConcurrentBatchesSavesAndReads) {
  HeaderChain c;
  ASSERT_FALSE(c.AddHeaders(Headers(0, 1)).error);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 1; i < blocks_.size(); ++i) {
      // Each batch starts at header 0 again, so the i headers already stored are skipped and
      // exactly one is new.
      EXPECT_EQ(c.AddHeaders(Headers(0, i + 1)).added, 1);
    }
    done = true;
  });
  std::thread saver([&] {
    while (!done) EXPECT_TRUE(c.Save(dir_).ok());
  });
  while (!done) {
    const uint64_t h = c.Height();
    if (h > 0) {
      // The writer may append between the two calls, but the chain never shrinks, so header h - 1
      // must still be there.
      EXPECT_EQ(c.GetHeader(h - 1)->index, h - 1);
    }
  }
  writer.join();
  saver.join();
  // The saver may have made its last copy before the final batch, or not have run at all, so the
  // file is sure to hold all twelve headers only after this save.
  ASSERT_TRUE(c.Save(dir_).ok());
  EXPECT_EQ((*LoadHeaderChain(dir_))->Height(), blocks_.size());
}

}  // namespace
}  // namespace zovuduv::core
