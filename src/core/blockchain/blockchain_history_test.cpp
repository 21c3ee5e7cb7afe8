/*
 * Runs the chain's read-only queries over small hand-built chains and compares the answers with
 * the expected pages, entries and search hits. Most tests take linked blocks from the fixture's
 * helpers, add transactions, pass the blocks to Load and then query chain_. Balances and the burn
 * total are written straight into the ledger after Load, under the chain's writer lock. The last
 * test builds its own chain without a block store and without the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/blockchain/blockchain.h"
#include "core/blockchain/query_test_chain.h"
#include "core/totmann/totmann.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace query_test;  // NOLINT: the test fixture's helpers

std::vector<std::string> Hashes(const std::vector<TxHistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const TxHistoryEntry& e : entries) out.push_back(e.tx_hash);
  return out;
}

std::string BurnJson(const BurnHistoryResult& r) {
  std::string out;
  util::json::Writer w(&out);
  r.WriteJson(&w);
  return out;
}

// --- Burn history ---

TEST_F(QueryTest, BurnHistoryWithoutFeesHasOneEmptyPage) {
  Load(LinkedBlocks(5));
  struct Case {
    int64_t page, size, want_page, want_size;
  };
  // Out-of-range arguments fall back to defaults instead of failing: page 0 or -3 becomes 1, and
  // size 0 or 501 becomes 50. Page 2 stays 2 though only one page exists.
  const Case cases[] = {{0, 0, 1, 50}, {-3, 501, 1, 50}, {2, 500, 2, 500}, {1, 1, 1, 1}};
  for (const Case& c : cases) {
    const BurnHistoryResult r = chain_->GetBurnHistory(c.page, c.size);
    EXPECT_EQ(r.page, c.want_page);
    EXPECT_EQ(r.page_size, c.want_size);
    EXPECT_EQ(r.total_count, 0);
    EXPECT_EQ(r.total_pages, 1);
    EXPECT_THAT(r.entries, IsEmpty());
  }
  EXPECT_EQ(BurnJson(chain_->GetBurnHistory(1, 50)),
            R"({"entries":[],"total_count":0,"total_pages":1,"page":1,"page_size":50,)"
            R"("total_burned_zide":0,"equivocation_slash_zide":0,"fee_burned_zide":0})");
}

TEST_F(QueryTest, BurnHistoryCountsFeesAndEquivocationProofsPerBlock) {
  std::vector<Block> blocks = LinkedBlocks(6);
  // Only t1 and t2 make up the fee entry of block 3: 10'000 + 20'000 = 30'000 from two
  // transactions. The zero fee of t3 and the heartbeat's 5'000 are not counted, and e1 gets an
  // entry of its own without its 100'000.
  Block& b = blocks[3];
  b.transactions.push_back(Tx("t1", "transfer", "zidea", "zideb", 1, 10'000));
  b.transactions.push_back(Tx("t2", "transfer", "zidea", "zideb", 1, 20'000));
  b.transactions.push_back(Tx("t3", "transfer", "zidea", "zideb", 1, 0));
  b.transactions.push_back(Tx("e1", "equivocation_proof", "zidea", "zidex", 0, 100'000));
  b.transactions.push_back(Tx("h1", "totmann_heartbeat", "zidea", "", 0, 5'000));
  blocks[5].transactions.push_back(Tx("t4", "transfer", "zidea", "zideb", 1, 40'000));
  blocks[5].transactions.push_back(Tx("n1", "name_register", "zidea", "", 0, 7));
  Load(blocks);
  {
    util::WriterLock l(&chain_->mu());
    // The total is 50'000'000 units of slashes plus the fees of blocks 3 and 5. The query reports
    // as slashed what is left of the total after the fees it finds, here 0.5 zide.
    chain_->LedgerLocked().total_burned = 50'000'000 + 30'000 + 40'007;
  }
  const BurnHistoryResult r = chain_->GetBurnHistory(1, 50);
  EXPECT_THAT(r.entries, ElementsAre(BurnBlockEntry{5, blocks[5].timestamp, 40'007, 0.00040007, 2},
                                     BurnBlockEntry{3, b.timestamp, 30'000, 0.0003, 2},
                                     BurnBlockEntry{3, b.timestamp, 0, 0, 1, true}));
  EXPECT_EQ(r.total_count, 3);
  EXPECT_DOUBLE_EQ(r.fee_burned_zide, 0.00070007);
  EXPECT_DOUBLE_EQ(r.equiv_slash_burned_zide, 0.5);
  EXPECT_THAT(BurnJson(r), ::testing::HasSubstr(R"("tx_count":1,"slash_burn":true})"));

  // Pages of two: the third entry alone on page 2, nothing past it.
  EXPECT_EQ(chain_->GetBurnHistory(1, 2).entries.size(), 2u);
  EXPECT_EQ(chain_->GetBurnHistory(2, 2).total_pages, 2);
  EXPECT_THAT(chain_->GetBurnHistory(2, 2).entries, ElementsAre(r.entries[2]));
  EXPECT_THAT(chain_->GetBurnHistory(3, 2).entries, IsEmpty());
  // For this page, (page - 1) * size does not fit in an int64_t, yet the answer has to be an empty
  // page like the one before.
  EXPECT_THAT(chain_->GetBurnHistory(INT64_MAX, 2).entries, IsEmpty());

  // A pruned store: the fees of the pruned blocks count as slashes.
  ASSERT_TRUE(db_->Prune(4).ok());
  const BurnHistoryResult pruned = chain_->GetBurnHistory(1, 50);
  EXPECT_EQ(pruned.total_count, 1);
  EXPECT_DOUBLE_EQ(pruned.fee_burned_zide, 0.00040007);
  // With block 3 gone its 30'000 can no longer be told apart as fees: 50'070'007 - 40'007 =
  // 50'030'000, which reads as 0.5003 slashed.
  EXPECT_DOUBLE_EQ(pruned.equiv_slash_burned_zide, 0.5003);
}

// --- Transaction histories ---

// Blocks 1..4 each send one transfer from kMe; block 2 also pays kMe a reward.
std::vector<Block> HistoryBlocks() {
  std::vector<Block> blocks = LinkedBlocks(6);
  // Blocks 0 and 5 get no transfer, so paging has to pass over blocks that hold nothing for kMe.
  for (uint64_t h = 1; h <= 4; ++h) {
    blocks[h].transactions.push_back(
        Tx("out-" + std::to_string(h), "transfer", kMe, "zide-you", 1000 * h, 100'000));
    Seal(blocks[h]);
  }
  return blocks;
}

TEST_F(QueryTest, PagedHistoryRunsNewestFirst) {
  Load(HistoryBlocks());
  struct Case {
    int64_t offset, limit;
    std::vector<std::string> want;
    bool more;
  };
  // Four entries exist. Offset 2 with limit 2 fills its page yet reports no more, as 2 + 2 reaches
  // the count. Offset -5 counts as 0, and offset 4 gives an empty page.
  const Case cases[] = {
      {0, 2, {"out-4", "out-3"}, true},
      {2, 2, {"out-2", "out-1"}, false},
      {4, 2, {}, false},
      {-5, 3, {"out-4", "out-3", "out-2"}, true},
      {3, 0, {"out-1"}, false},  // limit 0 is 50
  };
  for (const Case& c : cases) {
    const TxHistoryPage page = chain_->GetTransactionHistoryPaged(kMe, c.offset, c.limit);
    EXPECT_THAT(Hashes(page.entries), ElementsAreArray(c.want)) << c.offset << "/" << c.limit;
    EXPECT_EQ(page.has_more, c.more) << c.offset << "/" << c.limit;
  }
  EXPECT_THAT(Hashes(chain_->GetTransactionHistory(kMe)),
              ElementsAre("out-4", "out-3", "out-2", "out-1"));
  EXPECT_THAT(chain_->GetTransactionHistory("zide-nobody"), IsEmpty());
}

TEST_F(QueryTest, PagedHistoryLimitsItsPage) {
  std::vector<Block> blocks = LinkedBlocks(3);
  // Even numbers go to block 1 and odd ones to block 2, 300 each, so a page of 500 has to run
  // across a block border.
  for (int i = 0; i < 600; ++i) {
    blocks[1 + i % 2].transactions.push_back(
        Tx("t" + std::to_string(i), "transfer", "zide-other", kMe, 1));
  }
  Load(blocks);
  struct Case {
    int64_t limit;
    size_t size;
  };
  // An oversized limit is cut to 500, not reset to 50 as the burn history does with its page size.
  // Since 600 entries exist, even the fullest page leaves 100 behind and has_more holds.
  for (const Case c : {Case{0, 50}, Case{-1, 50}, Case{1000, 500}, Case{500, 500}, Case{7, 7}}) {
    const TxHistoryPage page = chain_->GetTransactionHistoryPaged(kMe, 0, c.limit);
    EXPECT_EQ(page.entries.size(), c.size) << c.limit;
    EXPECT_TRUE(page.has_more);
  }
}

TEST_F(QueryTest, HistoryEntriesTellDirectionAmountAndLeaderReward) {
  std::vector<Block> blocks = LinkedBlocks(3);
  Block& b = blocks[2];
  b.transactions = {
      Tx("cb-lead", "coinbase", "", kMe, 4 * kZide),
      Tx("cb-more", "coinbase", "", kMe, 1 * kZide),
      Tx("eq", "equivocation_proof", kMe, "zide-bad", 0, 100'000),
      Tx("in", "transfer", "zide-you", kMe, 700, 100'000),
      Tx("free", "transfer", kMe, "zide-you", 300, 0),
  };
  Transaction payout = Tx("pay", "totmann_auto_payout", "", "zide-heir", 5000);
  payout.data = FormatTotmannAutoPayoutPayload(kMe);
  b.transactions.push_back(payout);
  Seal(b);
  Load(blocks);

  struct Want {
    std::string hash, direction, from;
    uint64_t amount, paged_amount;
    bool leader;
  };
  // Outgoing amounts in the paged history include the fee, incoming ones do not: free is 300 + 0,
  // in is 700 although its sender paid 100'000, and pay is 5000 plus 100'000. Of the two coinbases
  // in the block only the first is the leader reward.
  const Want want[] = {
      {"pay", "out", kMe, 105'000, 105'000, false},  // owner named only in the data
      {"free", "out", kMe, 300, 300, false},
      {"in", "in", "zide-you", 700, 700, false},
      {"eq", "out", kMe, 0, 100'000, false},  // the whole history leaves this fee out
      {"cb-more", "reward", "", kZide, kZide, false},
      {"cb-lead", "reward", "", 4 * kZide, 4 * kZide, true},
  };
  const std::vector<TxHistoryEntry> whole = chain_->GetTransactionHistory(kMe);
  const TxHistoryPage paged = chain_->GetTransactionHistoryPaged(kMe, 0, 50);
  // Newest block first, transactions in block order within it.
  EXPECT_THAT(Hashes(whole), ElementsAre("cb-lead", "cb-more", "eq", "in", "free", "pay"));
  ASSERT_EQ(whole.size(), 6u);
  ASSERT_EQ(paged.entries.size(), 6u);
  for (const Want& w : want) {
    SCOPED_TRACE(w.hash);
    // The result is dereferenced at once, so the wanted hash has to be in the list.
    const auto find = [&](const std::vector<TxHistoryEntry>& list) {
      return *std::find_if(list.begin(), list.end(),
                           [&](const TxHistoryEntry& e) { return e.tx_hash == w.hash; });
    };
    const TxHistoryEntry e = find(whole);
    EXPECT_EQ(e.direction, w.direction);
    EXPECT_EQ(e.from, w.from);
    EXPECT_EQ(e.amount, w.amount);
    EXPECT_EQ(e.is_leader_reward, w.leader);
    EXPECT_EQ(e.block_index, 2u);
    EXPECT_EQ(e.block_hash, b.hash);
    EXPECT_EQ(find(paged.entries).amount, w.paged_amount);
  }
  // The heir sees the payout as an ordinary incoming transfer.
  ASSERT_EQ(chain_->GetTransactionHistory("zide-heir").size(), 1u);
  EXPECT_EQ(chain_->GetTransactionHistory("zide-heir")[0].direction, "in");
}

// --- Lookups and the explorer ---

TEST_F(QueryTest, TransactionAndAddressLookups) {
  std::vector<Block> blocks = LinkedBlocks(4);
  blocks[1].transactions.push_back(Tx("t1", "transfer", kMe, "zide-you", 500, 100'000));
  // Transaction times do not follow the block order: 1050 lies in block 3 and 1100 in block 1.
  // First and last seen must therefore be the smallest and largest time, not the first and last
  // found.
  blocks[1].transactions.back().timestamp = 1100;
  blocks[3].transactions.push_back(Tx("t2", "transfer", "zide-you", kMe, 200, 100'000));
  blocks[3].transactions.back().timestamp = 1050;
  blocks[3].transactions.push_back(Tx("cb-me", "coinbase", "", kMe, 70));
  blocks[3].transactions.back().timestamp = 1200;
  blocks[2].miner_address = kMe;
  for (Block& b : blocks) Seal(b);
  Load(blocks);
  {
    util::WriterLock l(&chain_->mu());
    chain_->LedgerLocked().balances = {{kMe, 0}, {"zide-you", 5}};
  }

  const std::optional<TxDetail> t2 = chain_->GetTransactionByHash("t2");
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->transaction.amount, 200u);
  EXPECT_EQ(t2->block_index, 3u);
  EXPECT_EQ(t2->block_hash, blocks[3].hash);
  EXPECT_EQ(t2->block_time, blocks[3].timestamp);
  EXPECT_EQ(t2->miner_name, blocks[3].miner_name);
  EXPECT_EQ(chain_->GetTransactionByHash("absent"), std::nullopt);

  const std::optional<AddressInfo> me = chain_->GetAddressInfo(kMe);  // a zero balance counts
  ASSERT_TRUE(me);
  // Sent is t1 with its fee, 500 + 100'000; received is 200 + 70, without the fee the other side
  // paid. The mined block comes from miner_address of block 2 and adds nothing to the transaction
  // count.
  EXPECT_EQ(*me, (AddressInfo{.address = kMe,
                              .tx_count = 3,
                              .blocks_mined = 1,
                              .first_seen = 1050,
                              .last_seen = 1200,
                              .total_sent = 100'500,
                              .total_received = 270}));
  EXPECT_EQ(chain_->GetAddressInfo("zide-never"), std::nullopt);
}

TEST_F(QueryTest, ExplorerTriesHeightThenHashesThenAddress) {
  const std::vector<Block> blocks = LinkedBlocks(20);
  Load(blocks);
  {
    util::WriterLock l(&chain_->mu());
    // Addresses spelled as digits show which lookup wins: 12 is also a height and must give the
    // block, while 20 lies one above the tip at 19 and falls through to the address.
    chain_->LedgerLocked().balances = {{kMe, 9}, {"20", 1}, {"12", 1}};
  }
  struct Case {
    std::string query, type;
    uint64_t block;
  };
  // Leading zeros are accepted in 0012, but the eleven digits are not taken for a height. An empty
  // query gives block 0. A leading space or an upper-case address finds nothing, as the query is
  // neither trimmed nor case-folded. An empty type stands for no result.
  const Case cases[] = {
      {"0012", "block", 12},        {"12", "block", 12},  {"", "block", 0},
      {"19", "block", 19},          {"20", "address", 0}, {"00000000012", "", 0},
      {blocks[7].hash, "block", 7}, {"cb-5", "tx", 5},    {kMe, "address", 0},
      {"ZIDE-ME", "", 0},           {" 12", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::optional<SearchResult> r = chain_->ExplorerSearch(c.query);
    if (c.type.empty()) {
      EXPECT_EQ(r, std::nullopt);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, c.type);
    if (c.type == "block") {
      EXPECT_EQ(r->block->index, c.block);
    } else if (c.type == "tx") {
      EXPECT_EQ(r->tx->block_index, c.block);
    }
  }
}

TEST(ExplorerShortChainTest, DigitsAboveTheHeightAreNoHeight) {
  // With blocks 0 to 9 and a null store, 12 is above the tip and matches no hash or address
  // either, so the search ends without a result.
  auto chain = Blockchain::WithSharedDB("", nullptr, "", false);
  for (const Block& b : LinkedBlocks(10)) ASSERT_TRUE(chain->AppendBlock(b).ok());
  EXPECT_EQ(chain->ExplorerSearch("12"), std::nullopt);
  const std::optional<SearchResult> r = chain->ExplorerSearch("9");
  ASSERT_TRUE(r);
  std::string json;
  util::json::Writer w(&json);
  r->WriteJson(&w);
  EXPECT_THAT(json, ::testing::StartsWith(R"({"type":"block","block":{"index":9,)"));
}

}  // namespace
}  // namespace zovuduv::core
