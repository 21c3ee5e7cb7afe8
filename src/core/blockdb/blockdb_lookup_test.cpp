// The lookups that queries use in place of whole-store walks: the block-hash map, the
// transaction index and the address index, and that every store path keeps them whole.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/blockdb/blockdb.h"
#include "pagestore/fault_env.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

Block LookupBlock(uint64_t index, std::string hash = "") {
  Block b;
  b.index = index;
  b.hash = hash.empty() ? "hash-" + std::to_string(index) : std::move(hash);
  b.miner_name = "node1";
  b.miner_address = "zide-miner";
  b.transactions = {Transaction{.hash = "tx-" + std::to_string(index),
                                .type = "transfer",
                                .from = "zide-from-" + std::to_string(index),
                                .to = "zide-to"}};
  b.transactions_null = false;
  return b;
}

std::optional<std::vector<uint64_t>> HashHeights(const BlockDB& db, std::string_view hash) {
  std::optional<std::vector<uint64_t>> out;
  EXPECT_TRUE(db.View([&](pagestore::Tx& tx) -> util::Result<> {
                  out = db.HeightsByBlockHash(tx, hash);
                  return util::Ok();
                }).ok());
  return out;
}

std::vector<uint64_t> AddressHeights(const BlockDB& db, std::string_view address) {
  std::vector<uint64_t> out;
  EXPECT_TRUE(db.View([&](pagestore::Tx& tx) -> util::Result<> {
                  out = BlockDB::AddressHeightsInTx(tx, address);
                  return util::Ok();
                }).ok());
  return out;
}

std::optional<uint64_t> TxHeight(const BlockDB& db, std::string_view hash) {
  std::optional<uint64_t> out;
  EXPECT_TRUE(db.View([&](pagestore::Tx& tx) -> util::Result<> {
                  out = BlockDB::TxHeightInTx(tx, hash);
                  return util::Ok();
                }).ok());
  return out;
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = BlockDB::Open(dir_.path());
    ASSERT_TRUE(db.ok());
    db_ = *db;
  }
  testsupport::TempDir dir_{"blockdb-lookup"};
  std::shared_ptr<BlockDB> db_;
};

TEST_F(LookupTest, EveryStorePathIndexesItsBlocks) {
  using Store = std::function<util::Result<>(BlockDB&, const Block&)>;
  const std::pair<const char*, Store> paths[] = {
      {"Put", [](BlockDB& db, const Block& b) { return db.Put(b); }},
      {"PutAndIndex", [](BlockDB& db, const Block& b) { return db.PutAndIndex(b); }},
      {"PutBatch", [](BlockDB& db, const Block& b) { return db.PutBatch({b}); }},
      {"WriteTxn::PutBlock",
       [](BlockDB& db, const Block& b) {
         return db.Update([&](BlockDB::WriteTxn& txn) { return txn.PutBlock(b); });
       }},
      // The chain's save writes the bucket itself, then the entries.
      {"bucket put + WriteTxn::IndexBlock",
       [](BlockDB& db, const Block& b) {
         return db.Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
           ZV_ASSIGN_OR_RETURN(std::string json, EncodeBlock(b));
           ZV_RETURN_IF_ERROR(txn.tx().Bucket(kBlocksBucket)->Put(HeightToKey(b.index), json));
           return txn.IndexBlock(b);
         });
       }},
  };
  uint64_t height = 0;
  for (const auto& [name, store] : paths) {
    SCOPED_TRACE(name);
    // The map is proven first, so that only the write path can add the new block to it.
    EXPECT_THAT(HashHeights(*db_, "hash-" + std::to_string(height)), Optional(IsEmpty()));
    ASSERT_TRUE(store(*db_, LookupBlock(height)).ok());
    EXPECT_THAT(HashHeights(*db_, "hash-" + std::to_string(height)), Optional(ElementsAre(height)));
    EXPECT_EQ(TxHeight(*db_, "tx-" + std::to_string(height)), height);
    EXPECT_THAT(AddressHeights(*db_, "zide-from-" + std::to_string(height)), ElementsAre(height));
    EXPECT_EQ(AddressHeights(*db_, "zide-miner").front(), height);
    ++height;
  }
  // Entries for a block that is not what the store holds leave the map as it was.
  ASSERT_TRUE(
      db_->Update([](BlockDB::WriteTxn& txn) { return txn.IndexBlock(LookupBlock(0, "ghost")); })
          .ok());
  ASSERT_TRUE(db_->IndexBlock(LookupBlock(1, "ghost")).ok());
  EXPECT_THAT(HashHeights(*db_, "ghost"), Optional(IsEmpty()));
  EXPECT_THAT(HashHeights(*db_, "hash-0"), Optional(ElementsAre(0)));
  EXPECT_THAT(HashHeights(*db_, "hash-1"), Optional(ElementsAre(1)));
}

TEST_F(LookupTest, HashMapScansTheStoreOnceAndFollowsDeletes) {
  std::vector<Block> blocks;
  for (uint64_t i = 0; i < 50; ++i) blocks.push_back(LookupBlock(i));
  blocks[7].hash = "with\"quote";  // not read by the quick path; decoded instead
  ASSERT_TRUE(db_->PutBatch(blocks).ok());
  // A fresh handle knows nothing yet and scans on first use.
  db_.reset();
  auto reopened = BlockDB::Open(dir_.path());
  ASSERT_TRUE(reopened.ok());
  db_ = *reopened;
  EXPECT_THAT(HashHeights(*db_, "hash-31"), Optional(ElementsAre(31)));
  EXPECT_THAT(HashHeights(*db_, "with\"quote"), Optional(ElementsAre(7)));
  EXPECT_THAT(HashHeights(*db_, "absent"), Optional(IsEmpty()));

  ASSERT_TRUE(db_->DeleteFrom(40).ok());
  EXPECT_THAT(HashHeights(*db_, "hash-45"), Optional(IsEmpty()));
  ASSERT_TRUE(db_->Prune(10).ok());
  EXPECT_THAT(HashHeights(*db_, "hash-3"), Optional(IsEmpty()));
  EXPECT_THAT(HashHeights(*db_, "hash-31"), Optional(ElementsAre(31)));

  // A height stored again under another hash forgets the old one.
  ASSERT_TRUE(db_->Put(LookupBlock(31, "replaced")).ok());
  EXPECT_THAT(HashHeights(*db_, "hash-31"), Optional(IsEmpty()));
  EXPECT_THAT(HashHeights(*db_, "replaced"), Optional(ElementsAre(31)));
  // The same hash at two heights names both, ascending.
  ASSERT_TRUE(db_->Put(LookupBlock(60, "replaced")).ok());
  EXPECT_THAT(HashHeights(*db_, "replaced"), Optional(ElementsAre(31, 60)));
}

// Puts and deletes of one transaction land together or not at all, and the map follows the
// deletes only once they commit.
TEST_F(LookupTest, DeleteBlockInsideATransaction) {
  std::vector<Block> blocks;
  for (uint64_t i = 0; i < 5; ++i) blocks.push_back(LookupBlock(i));
  ASSERT_TRUE(db_->PutBatch(blocks).ok());
  EXPECT_THAT(HashHeights(*db_, "hash-3"), Optional(ElementsAre(3)));

  util::Result<> failed = db_->Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
    ZV_RETURN_IF_ERROR(txn.DeleteBlock(3));
    return util::Error("abgebrochen");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(db_->Get(3).ok());
  EXPECT_THAT(HashHeights(*db_, "hash-3"), Optional(ElementsAre(3)));

  ASSERT_TRUE(db_->Update([&](BlockDB::WriteTxn& txn) -> util::Result<> {
                   ZV_RETURN_IF_ERROR(txn.DeleteBlock(3));
                   ZV_RETURN_IF_ERROR(txn.DeleteBlock(9));  // nothing stored there
                   return txn.PutBlock(LookupBlock(2, "again"));
                 })
                  .ok());
  EXPECT_FALSE(db_->Get(3).ok());
  EXPECT_THAT(HashHeights(*db_, "hash-3"), Optional(IsEmpty()));
  EXPECT_THAT(HashHeights(*db_, "again"), Optional(ElementsAre(2)));
  EXPECT_EQ(db_->GetLastHeight(), std::optional<uint64_t>(4));
}

TEST(LookupFaultTest, FailedWriteMakesTheMapScanAgain) {
  testsupport::TempDir dir("blockdb-lookup-fault");
  pagestore::FaultInjectionEnv env;
  auto db = BlockDB::Open(dir.path(), {.env = &env});
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->Put(LookupBlock(0)).ok());
  EXPECT_THAT(HashHeights(**db, "hash-0"), Optional(ElementsAre(0)));
  env.FailNth(pagestore::FileOp::kWrite, 1);
  EXPECT_FALSE((*db)->Put(LookupBlock(1)).ok());
  env.ClearFaults();
  // Whatever reached the file, the next lookup learns it from the store itself.
  const std::optional<std::vector<uint64_t>> h = HashHeights(**db, "hash-1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), (*db)->Get(1).ok() ? 1u : 0u);
  EXPECT_THAT(HashHeights(**db, "hash-0"), Optional(ElementsAre(0)));
}

TEST_F(LookupTest, AddressHeightsAreExactNewestFirstAndIncludePayouts) {
  Block payout = LookupBlock(5);
  payout.transactions.push_back(
      Transaction{.hash = "pay",
                  .type = "totmann_auto_payout",
                  .to = "zide-heir",
                  .data = R"({"owner":"zide-owner","m":"TOTMANN_AUTO_V1"})"});
  Block again = LookupBlock(9);
  again.transactions.push_back(
      Transaction{.hash = "self", .type = "transfer", .from = "zide-to", .to = "zide-to"});
  Block longer = LookupBlock(11);
  longer.transactions[0].to = "zide-to-and-more";
  ASSERT_TRUE(db_->PutBatch({LookupBlock(2), payout, again, longer}).ok());
  ASSERT_TRUE(db_->Put(again).ok());  // entries are sets
  EXPECT_THAT(AddressHeights(*db_, "zide-to"), ElementsAre(9, 5, 2));
  // An owner named only in a payout's data is found through the marker.
  EXPECT_THAT(AddressHeights(*db_, "zide-owner"), ElementsAre(5));
  EXPECT_THAT(AddressHeights(*db_, "zide-nobody"), ElementsAre(5));
  EXPECT_EQ(TxHeight(*db_, "pay"), 5u);
  EXPECT_EQ(TxHeight(*db_, "absent"), std::nullopt);
  EXPECT_EQ(TxHeight(*db_, ""), std::nullopt);
}

}  // namespace
}  // namespace zovuduv::core
