// Lookups served from the indexes must answer exactly as the walks over the whole store do:
// with complete, partial or no indexes, on pruned stores, after truncation left stale index
// entries, and for payout owners named only in a transaction's data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/blockchain/blockchain.h"
#include "core/blockchain/query_test_chain.h"
#include "core/totmann/totmann.h"
#include "util/console.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

using namespace query_test;  // NOLINT: the test fixture's helpers

std::string Addr(int i) { return "zide-a" + std::to_string(i); }

// 120 blocks; block i moves coins between a handful of addresses, every 10th holds a payout
// whose owner appears nowhere else.
std::vector<Block> VariedBlocks(char fork = 'a') {
  std::vector<Block> blocks = LinkedBlocks(120);
  for (Block& b : blocks) {
    const int i = static_cast<int>(b.index);
    b.miner_address = Addr(i % 7);
    for (int t = 0; t < 3; ++t) {
      Transaction tx = Tx(std::string(1, fork) + "-" + std::to_string(i) + "-" + std::to_string(t),
                          "transfer", Addr((i + t) % 5), Addr((i * 3 + t) % 11), 100 + t, 1000);
      tx.timestamp = 5000 + i;
      b.transactions.push_back(tx);
    }
    if (i % 10 == 3) {
      Transaction payout = Tx(std::string(1, fork) + "-pay-" + std::to_string(i),
                              "totmann_auto_payout", "", Addr(20 + i % 3), 9000);
      payout.data = FormatTotmannAutoPayoutPayload("zide-owner-only-in-data");
      b.transactions.push_back(payout);
    }
    Seal(b);
  }
  return blocks;
}

// One folder, one store, one chain; `build` brings the indexes to the wanted state.
struct Store {
  testsupport::TempDir dir{"lookup"};
  std::shared_ptr<BlockDB> db;
  std::unique_ptr<Blockchain> chain;
};

enum class IndexState { kComplete, kPartial, kNone };

std::unique_ptr<Store> MakeStore(IndexState indexes, const std::vector<Block>& blocks) {
  auto s = std::make_unique<Store>();
  auto db = BlockDB::Open(s->dir.path());
  EXPECT_TRUE(db.ok());
  s->db = *db;
  EXPECT_TRUE(s->db->PutBatch(blocks).ok());
  EXPECT_TRUE(s->db->SaveMeta(blocks.size(), 1).ok());
  util::ScopedConsoleCapture quiet;
  if (indexes != IndexState::kNone) {
    util::Result<uint64_t> start = s->db->BuildIndexesLazy(30);
    EXPECT_TRUE(start.ok());
    if (indexes == IndexState::kComplete) {
      EXPECT_TRUE(s->db->BuildIndexesBackground(*start, nullptr).ok());
    }
  }
  EXPECT_EQ(s->db->HasIndexes(), indexes == IndexState::kComplete);
  config::EnvSettings env;
  env.block_ram_window = 5;  // most lookups reach the store
  config::ScopedEnvSettings scoped(env);
  s->chain = Blockchain::WithSharedDB(s->dir.path(), s->db, s->dir.path(), false);
  for (const Block& b : blocks) EXPECT_TRUE(s->chain->AppendBlock(b).ok());
  {
    util::WriterLock l(&s->chain->mu());
    for (int i = 0; i < 25; ++i) s->chain->LedgerLocked().balances[Addr(i)] = 1;
    s->chain->LedgerLocked().balances["zide-owner-only-in-data"] = 0;
  }
  return s;
}

// Every lookup the indexes serve, as one comparable text.
std::string Answers(const Blockchain& chain, const std::vector<Block>& blocks) {
  std::vector<std::string> queries = {"zide-owner-only-in-data", "absent", ""};
  for (int i = 0; i < 25; ++i) queries.push_back(Addr(i));
  for (uint64_t h : {0u, 3u, 50u, 114u, 119u}) {
    queries.push_back(blocks[h].hash);
    for (const Transaction& tx : blocks[h].transactions) queries.push_back(tx.hash);
  }
  std::string out;
  util::json::Writer w(&out);
  w.BeginArray();
  for (const std::string& q : queries) {
    w.BeginObject();
    w.Key("q");
    w.String(q);
    if (std::optional<Block> b = chain.GetBlockByHash(q)) {
      w.Key("block");
      w.Uint(b->index);
    }
    if (std::optional<TxDetail> t = chain.GetTransactionByHash(q)) {
      w.Key("tx");
      t->WriteJson(&w);
    }
    if (std::optional<AddressInfo> a = chain.GetAddressInfo(q)) {
      w.Key("info");
      a->WriteJson(&w);
    }
    w.Key("history");
    w.BeginArray();
    for (const TxHistoryEntry& e : chain.GetTransactionHistory(q)) e.WriteJson(&w);
    w.EndArray();
    for (int64_t offset : {0, 3, 40}) {
      const TxHistoryPage page = chain.GetTransactionHistoryPaged(q, offset, 4);
      w.Key("page");
      w.BeginArray();
      for (const TxHistoryEntry& e : page.entries) e.WriteJson(&w);
      w.EndArray();
      w.Bool(page.has_more);
    }
    if (std::optional<SearchResult> r = chain.ExplorerSearch(q)) {
      w.Key("search");
      w.String(r->type);
    }
    w.EndObject();
  }
  w.EndArray();
  return out;
}

TEST(LookupEquivalenceTest, IndexedAnswersEqualTheWalks) {
  const std::vector<Block> blocks = VariedBlocks();
  auto complete = MakeStore(IndexState::kComplete, blocks);
  auto partial = MakeStore(IndexState::kPartial, blocks);
  auto none = MakeStore(IndexState::kNone, blocks);
  const std::string want = Answers(*none->chain, blocks);
  EXPECT_EQ(Answers(*complete->chain, blocks), want);
  EXPECT_EQ(Answers(*partial->chain, blocks), want);
  // The payout owner's history comes from the marker entries.
  EXPECT_EQ(complete->chain->GetTransactionHistory("zide-owner-only-in-data").size(), 12u);

  // Pruned stores: the pruned blocks are gone from both kinds of answer.
  for (Store* s : {complete.get(), none.get()}) ASSERT_TRUE(s->db->Prune(60).ok());
  EXPECT_EQ(Answers(*complete->chain, blocks), Answers(*none->chain, blocks));
}

TEST(LookupEquivalenceTest, StaleIndexEntriesAfterATruncationAreChecked) {
  const std::vector<Block> old_fork = VariedBlocks('a');
  std::vector<Block> new_fork = VariedBlocks('b');
  for (Block& b : new_fork) {
    for (Transaction& tx : b.transactions) tx.to = "zide-new-" + tx.to;
    Seal(b);
  }
  auto complete = MakeStore(IndexState::kComplete, old_fork);
  auto none = MakeStore(IndexState::kNone, old_fork);
  // Heights 80 on are replaced by another fork; the old entries stay in the indexes.
  const std::vector<Block> replacement(new_fork.begin() + 80, new_fork.end());
  for (Store* s : {complete.get(), none.get()}) {
    ASSERT_TRUE(s->db->DeleteFrom(80).ok());
    ASSERT_TRUE(s->db->PutBatch(replacement).ok());
  }
  std::vector<Block> now(old_fork.begin(), old_fork.begin() + 80);
  now.insert(now.end(), replacement.begin(), replacement.end());
  EXPECT_EQ(complete->chain->GetTransactionByHash("a-100-1"), std::nullopt);
  EXPECT_EQ(complete->chain->GetBlockByHash(old_fork[100].hash), std::nullopt);
  EXPECT_EQ(complete->chain->GetBlockByHash(new_fork[100].hash)->index, 100u);
  EXPECT_EQ(Answers(*complete->chain, now), Answers(*none->chain, now));
  EXPECT_EQ(Answers(*complete->chain, old_fork), Answers(*none->chain, old_fork));
}

}  // namespace
}  // namespace zovuduv::core
