/*
 * Checks the answers of Blockchain's queries on small chains whose right results can be worked out
 * by hand. Most tests load linked blocks through the QueryTest fixture, which fills both the chain
 * and its store, and then compare heights, names or whole values. Tests of ledger and counter
 * queries write that state directly under a WriterLock, and its scope must close before the
 * queries run, because they take the same lock. Where the source of a block matters, a test
 * shortens the RAM window before reopening the chain, so that low heights have to come from the
 * store, or builds a second chain of its own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/emission.h"
#include "config/env.h"
#include "core/blockchain/blockchain.h"
#include "core/blockchain/query_test_chain.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace query_test;  // NOLINT: the test fixture's helpers

// --- Blocks and headers ---

TEST(QueryEmptyChainTest, EveryQueryHasItsEmptyAnswerWithAndWithoutStore) {
  // The two chains take different branches in the queries: one opens read transactions on an empty
  // store, the other has no store and falls back to its empty window. The answers must not differ.
  testsupport::TempDir dir("queries-empty");
  auto db = BlockDB::Open(dir.path());
  ASSERT_TRUE(db.ok());
  std::unique_ptr<Blockchain> with_store =
      Blockchain::WithSharedDB(dir.path(), *db, dir.path(), false);
  std::unique_ptr<Blockchain> in_memory = Blockchain::WithSharedDB("", nullptr, "", false);
  for (Blockchain* chain : {with_store.get(), in_memory.get()}) {
    EXPECT_EQ(chain->GetHeight(), 0u);
    EXPECT_EQ(chain->GetBlockByIndex(0), std::nullopt);
    // An empty hash must not match anything, such as a block with no hash set.
    EXPECT_EQ(chain->GetBlockByHash(""), std::nullopt);
    EXPECT_THAT(chain->GetAllBlocks(), IsEmpty());
    EXPECT_THAT(chain->GetRecentBlocks(5), IsEmpty());
    EXPECT_THAT(chain->GetHeaders(0, 0), IsEmpty());
    const BlockPage page = chain->GetBlocksPaginated(1, 20);
    EXPECT_THAT(page.blocks, IsEmpty());
    EXPECT_EQ(page.height, 0u);
    EXPECT_EQ(chain->GetAvgBlockTime(10), 0);
    // A chain without blocks counts as valid, since there is no link that could be wrong.
    EXPECT_TRUE(chain->IsValid());
    EXPECT_THAT(chain->GetChainMiners(), IsEmpty());
  }
}

// Guards the height check in the lookups: the store is shared, so finding a block there does not
// make it part of this chain.
TEST_F(QueryTest, ChainHeightBoundsLookupsEvenWhenTheStoreHoldsMore) {
  const std::vector<Block> blocks = LinkedBlocks(6);
  // The chain gets heights 0 to 4, and block 5 goes into the store alone. The queries below can
  // therefore find it only by ignoring the chain's height.
  Load({blocks.begin(), blocks.begin() + 5});
  ASSERT_TRUE(db_->Put(blocks[5]).ok());  // e.g. written by another chain of the process

  EXPECT_EQ(chain_->GetBlockByIndex(4)->hash, blocks[4].hash);
  EXPECT_EQ(chain_->GetBlockByIndex(5), std::nullopt);
  EXPECT_EQ(chain_->GetBlockByHeight(5), std::nullopt);
  EXPECT_THAT(Indexes(chain_->GetAllBlocks()), ElementsAre(0, 1, 2, 3, 4));
  // This goes through the store lookup, since the window has no such hash, and there the height 5
  // has to rule the block out.
  EXPECT_EQ(chain_->GetBlockByHash(blocks[5].hash), std::nullopt);
}

TEST_F(QueryTest, PagesRunNewestFirstAndAlwaysReportTheHeight) {
  Load(LinkedBlocks(45));
  struct Case {
    int64_t page, size;
    std::vector<uint64_t> want;
  };
  // With 45 blocks page 3 skips 40 and starts at block 4, so it holds the five that remain. In the
  // overflow case the allowed page size is 44 divided by a huge number, which is 0, and the page
  // comes back empty before anything is multiplied.
  const Case cases[] = {
      {1, 20, Range(25, 44, true)},
      {2, 20, Range(5, 24, true)},
      {3, 20, Range(0, 4, true)},
      {4, 20, {}},
      {0, 20, {}},
      {1, 0, {}},
      {-1, 20, {}},
      {1, -5, {}},
      {1, 100, Range(0, 44, true)},
      // A skip that overflows counts as past the end.
      {INT64_MAX, INT64_MAX, {}},
  };
  for (const Case& c : cases) {
    const BlockPage page = chain_->GetBlocksPaginated(c.page, c.size);
    EXPECT_THAT(Indexes(page.blocks), ElementsAreArray(c.want)) << c.page << "/" << c.size;
    // Checked for the refused pages too: the height is filled in before the arguments are looked
    // at.
    EXPECT_EQ(page.height, 45u);
  }
}

TEST_F(QueryTest, HeadersCoverTheAskedRange) {
  const std::vector<Block> blocks = LinkedBlocks(12);
  Load(blocks);
  struct Case {
    uint64_t from, to;
    std::vector<uint64_t> want;
  };
  // An end of 0 means up to the tip, which is why {0, 0} gives all twelve headers. {8, 7} is a
  // reversed range and {12, 0} starts one past the last block; both are empty.
  const Case cases[] = {
      {5, 0, Range(5, 11)}, {5, 7, {5, 6, 7}}, {8, 7, {}}, {0, 0, Range(0, 11)}, {12, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> got;
    for (const BlockHeader& h : chain_->GetHeaders(c.from, c.to)) got.push_back(h.index);
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.from << ".." << c.to;
  }
  const std::vector<BlockHeader> one = chain_->GetHeaders(3, 3);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], blocks[3].Header());
}

TEST_F(QueryTest, HeadersStopAtTheirBound) {
  // The window holds the newest ten blocks, the store the rest: bound reads across both.
  config::EnvSettings s;
  s.block_ram_window = 10;
  config::ScopedEnvSettings env(s);
  // Reopen has to follow the setting, so that the chain under test is set up with the short
  // window.
  Reopen();
  const std::vector<Block> blocks = LinkedBlocks(40);
  Load(blocks);
  struct Case {
    uint64_t from, to;
    size_t max;
    std::vector<uint64_t> want;
  };
  // The window covers 30 to 39. {25, 0, 10} and {28, 33, 100} cross its lower edge and need both
  // sources, {10, 12, 100} lies wholly in the store, and {35, 0, 10} ends at the tip with five
  // headers instead of ten.
  const Case cases[] = {
      {0, 0, 5, Range(0, 4)},
      {35, 0, 10, Range(35, 39)},
      {25, 0, 10, Range(25, 34)},
      {10, 12, 100, {10, 11, 12}},
      {0, 0, 0, {}},
      {39, 0, 1, {39}},
      {28, 33, 100, Range(28, 33)},
      {40, 0, 5, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> got;
    std::vector<BlockHeader> headers = chain_->GetHeaders(c.from, c.to, c.max);
    for (const BlockHeader& h : headers) got.push_back(h.index);
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.from << ".." << c.to << " max " << c.max;
    // Compares whole headers, so a header built from a stored block must equal one built from the
    // window, not merely carry the same index.
    for (const BlockHeader& h : headers) EXPECT_EQ(h, blocks[h.index].Header());
  }
  EXPECT_EQ(chain_->GetHeaders(0, 0).size(), 40u);
}

TEST_F(QueryTest, HeaderReadsNeverExceedTheirCap) {
  Load(LinkedBlocks(4500));
  struct Case {
    uint64_t from, to;
    uint64_t first, last;  // the answer's first and last index
  };
  // No maximum is passed, so the default of GetHeaders applies, which these cases show to be 2000.
  // {3000, 0} has just 1500 headers left and is not cut. {2600, 4599} is first limited to the tip
  // at 4499, which leaves 1900, below the cap.
  const Case cases[] = {
      {0, 0, 0, 1999},
      {100, 4000, 100, 2099},
      {3000, 0, 3000, 4499},
      {2600, 4599, 2600, 4499},
  };
  for (const Case& c : cases) {
    const std::vector<BlockHeader> got = chain_->GetHeaders(c.from, c.to);
    // A hard assertion, because front and back on an empty list would be undefined.
    ASSERT_EQ(got.size(), c.last - c.first + 1) << c.from << ".." << c.to;
    EXPECT_EQ(got.front().index, c.first);
    EXPECT_EQ(got.back().index, c.last);
  }
}

TEST_F(QueryTest, RangesFromAHeight) {
  Load(LinkedBlocks(30));
  EXPECT_THAT(Indexes(chain_->GetBlocksFromHeight(25)), ElementsAre(25, 26, 27, 28, 29));
  // 30 is one above the last block, the smallest start that gives nothing.
  EXPECT_THAT(chain_->GetBlocksFromHeight(30), IsEmpty());
  EXPECT_THAT(Indexes(chain_->GetBlocksFromHeightLimit(10, 3)), ElementsAre(10, 11, 12));
  // A limit reaching past the tip is no error; the two existing blocks are returned.
  EXPECT_THAT(Indexes(chain_->GetBlocksFromHeightLimit(28, 10)), ElementsAre(28, 29));
  EXPECT_THAT(chain_->GetBlocksFromHeightLimit(10, 0), IsEmpty());
  EXPECT_THAT(chain_->GetBlocksFromHeightLimit(10, -1), IsEmpty());
  EXPECT_THAT(Indexes(chain_->GetRecentBlocks(3)), ElementsAre(27, 28, 29));
  EXPECT_EQ(chain_->GetRecentBlocks(100).size(), 30u);

  // A pruned store gives only what it holds; list position and height then differ.
  ASSERT_TRUE(db_->Prune(20).ok());
  // Prune(20) removes heights 0 to 19. Both calls read the store, so they start at 20 although the
  // window still has the lower blocks.
  EXPECT_THAT(Indexes(chain_->GetBlocksFromHeight(0)), ElementsAreArray(Range(20, 29)));
  EXPECT_THAT(Indexes(chain_->GetAllBlocks()), ElementsAreArray(Range(20, 29)));
  // The window still holds every height, so the links can be followed.
  EXPECT_TRUE(chain_->IsValid());
  config::EnvSettings s;
  // The second chain shares the pruned store but keeps only five blocks in RAM. Its low heights
  // are then in neither place, and IsValid meets a missing block and answers false.
  s.block_ram_window = 5;
  config::ScopedEnvSettings env(s);
  auto short_window = Blockchain::WithSharedDB(dir_.path(), db_, dir_.path(), false);
  for (const Block& b : LinkedBlocks(30)) ASSERT_TRUE(short_window->AppendBlock(b).ok());
  EXPECT_FALSE(short_window->IsValid());
}

TEST_F(QueryTest, BlockByHashLooksInTheWindowThenInTheStore) {
  config::EnvSettings s;
  s.block_ram_window = 10;
  config::ScopedEnvSettings env(s);
  Reopen();
  const std::vector<Block> blocks = LinkedBlocks(40);
  Load(blocks);

  // The window starts at height 30, so block 3 can be found through the store alone.
  EXPECT_EQ(chain_->GetBlockByHash(blocks[3].hash)->index, 3u);  // only in the store
  EXPECT_EQ(chain_->GetBlockByHash("no-such-hash"), std::nullopt);
  // The first 16 characters of a real hash must not be enough: the comparison is for the full
  // text.
  EXPECT_EQ(chain_->GetBlockByHash(blocks[3].hash.substr(0, 16)), std::nullopt);
  // The window answers without the store.
  ASSERT_TRUE(db_->DeleteRange(0, 39).ok());
  // With the store emptied, block 35 can come from nowhere but the window. Block 3, found a few
  // lines above, is gone now, which confirms where it came from.
  EXPECT_EQ(chain_->GetBlockByHash(blocks[35].hash)->index, 35u);
  EXPECT_EQ(chain_->GetBlockByHash(blocks[3].hash), std::nullopt);
}

TEST_F(QueryTest, MerkleProofOfATransaction) {
  std::vector<Block> blocks = LinkedBlocks(3);
  Block& b = blocks[2];
  b.transactions.push_back(Tx("t1", "transfer", "zidea", "zideb", 5));
  b.transactions.push_back(Tx("t2", "transfer", "zidea", "zideb", 6));
  // The root is set first, so that the hash is computed over the finished block. Block 2 is the
  // last one, so no later block names its old hash.
  b.merkle_root = b.CalculateMerkleRoot();
  b.hash = b.CalculateHash();
  Load(blocks);

  util::Result<MerkleProofResult> proof = chain_->GetMerkleProof(2, "t1");
  ASSERT_TRUE(proof.ok()) << proof.error().message();
  EXPECT_EQ(proof->merkle_root, b.merkle_root);
  // Checks the proof against the root returned with it, and the line above ties that root to the
  // block. Together they show that the proof belongs to this transaction in this block.
  EXPECT_TRUE(VerifyMerkleProof("t1", proof->merkle_root, proof->proof));

  struct Case {
    uint64_t height;
    std::string hash, error;
  };
  // The two errors come from different places: the height is refused by GetMerkleProof itself, the
  // unknown transaction by the helper that builds the proof.
  const Case cases[] = {
      {3, "t1", "block #3 nicht gefunden"},
      {2, "foreign", "TX foreign nicht in Block #2 gefunden"},
  };
  for (const Case& c : cases) {
    util::Result<MerkleProofResult> r = chain_->GetMerkleProof(c.height, c.hash);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(QueryTest, AverageBlockTimeIgnoresNonPositiveGapsAndTheGenesisGap) {
  std::vector<Block> blocks = LinkedBlocks(5);
  // The gaps are 100, 30, 0 and 60. The first follows genesis and the third is not positive, so
  // the average is (30 + 60) / 2 = 45.
  const int64_t stamps[] = {0, 100, 130, 130, 190};
  // The hashes are not recomputed after this, which does no harm here because the average reads
  // nothing but timestamps.
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i].timestamp = stamps[i];
  Load(blocks);
  EXPECT_DOUBLE_EQ(chain_->GetAvgBlockTime(5), 45);
  EXPECT_DOUBLE_EQ(chain_->GetAvgBlockTime(100), 45);
  EXPECT_DOUBLE_EQ(chain_->GetAvgBlockTime(-1), 45);  // unsigned: not smaller than the height
  EXPECT_DOUBLE_EQ(chain_->GetAvgBlockTime(1), 60);   // only 4 - 3
  // A count of 0 starts at the height itself, so there is no gap to average and the result is 0
  // rather than a division by zero.
  EXPECT_DOUBLE_EQ(chain_->GetAvgBlockTime(0), 0);
}

TEST_F(QueryTest, ValidityFollowsTheHashLinks) {
  std::vector<Block> blocks = LinkedBlocks(6);
  Load(blocks);
  EXPECT_TRUE(chain_->IsValid());

  // Block 3 pointing elsewhere (its own hash recomputed, so only the link is wrong).
  testsupport::TempDir other("queries-broken");
  auto db = BlockDB::Open(other.path());
  ASSERT_TRUE(db.ok());
  auto broken = Blockchain::WithSharedDB(other.path(), *db, other.path(), false);
  blocks[3].prev_hash = "not-block-2";
  // Block 4 still names the old hash of block 3, so its link is broken as well, but IsValid
  // already returns at block 3.
  blocks[3].hash = blocks[3].CalculateHash();
  ASSERT_TRUE((*db)->PutBatch(blocks).ok());
  for (const Block& b : blocks) {
    Block copy = b;
    // Appending accepts the broken link; it is IsValid that has to notice it.
    ASSERT_TRUE(broken->AppendBlock(copy).ok());
  }
  EXPECT_FALSE(broken->IsValid());
}

TEST_F(QueryTest, AttestationsAreReplacedOnlyByALongerListOfTheSameBlock) {
  config::EnvSettings s;
  // Ten blocks with a window of four leave 6 to 9 in RAM, so the loop below runs once through each
  // branch of the update.
  s.block_ram_window = 4;
  config::ScopedEnvSettings env(s);
  Reopen();
  std::vector<Block> blocks = LinkedBlocks(10);
  for (Block& b : blocks) b.block_attestations = {"v1", "v2"};
  Load(blocks);
  util::ScopedConsoleCapture console;

  // Height 2 is read from the store, height 8 is in the window.
  for (uint64_t h : {2u, 8u}) {
    const std::string hash = blocks[h].hash;
    struct Case {
      std::string hash;
      std::vector<std::string> list;
    };
    // In order: a list of equal length, a longer one under a wrong hash, an empty one and a
    // shorter one.
    const Case refused[] = {
        {hash, {"a", "b"}}, {"other", {"a", "b", "c"}}, {hash, {}}, {hash, {"a"}}};
    for (const Case& c : refused) {
      EXPECT_FALSE(chain_->UpdateBlockAttestations(h, c.hash, c.list));
      EXPECT_THAT(chain_->GetBlockByIndex(h)->block_attestations, ElementsAre("v1", "v2"));
    }
    // The height equals the number of blocks, one past the tip, and is refused although the hash
    // belongs to a real block.
    EXPECT_FALSE(chain_->UpdateBlockAttestations(10, blocks[9].hash, {"a", "b", "c"}));
    // Has to come after the refused cases, because they expect the original two entries to be
    // still in place.
    ASSERT_TRUE(chain_->UpdateBlockAttestations(h, hash, {"a", "b", "c"}));
    EXPECT_THAT(chain_->GetBlockByIndex(h)->block_attestations, ElementsAre("a", "b", "c"));
    // Reads the store directly: for height 8 the lines above see just the window's copy, which
    // would look right even if nothing had been saved.
    EXPECT_THAT(db_->Get(h)->block_attestations, ElementsAre("a", "b", "c"));
  }
  // A failed save would have printed a warning, so empty output shows that no write went wrong.
  EXPECT_EQ(console.text(), "");
}

TEST_F(QueryTest, StoredBlockWalkEndsAtTheVisitorsError) {
  Load(LinkedBlocks(5));
  std::vector<uint64_t> seen;
  // The walk hands the visitor's error back unchanged. Block 2 is in the list because it is noted
  // before the error is returned.
  util::Result<> r = chain_->ForEachStoredBlock([&](const Block& b) -> util::Result<> {
    seen.push_back(b.index);
    if (b.index == 2) return util::Error("stop here");
    return util::Ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stop here");
  EXPECT_THAT(seen, ElementsAre(0, 1, 2));
}

// --- Balances ---

TEST_F(QueryTest, BalancesInTheirSeveralMeanings) {
  {
    // The braces around this block release the write lock before the queries below, which would
    // otherwise wait for it in the same thread.
    util::WriterLock l(&chain_->mu());
    LedgerState& s = chain_->LedgerLocked();
    s.balances["zidec"] = 1 * kZide;
    s.balances["zidezero"] = 0;
    s.total_burned = 250'000'000;
    s.bond_mgr.AddBond({.bonder = "zidex",
                        .candidate = "zidec",
                        .amount = 5 * kZide,
                        .tx_hash = "b1",
                        .active = true});
    s.bond_mgr.AddBond({.bonder = "zidey",
                        .candidate = "zidec",
                        .amount = 7 * kZide,
                        .tx_hash = "b2",
                        .active = true});
    // An inactive bond must not count. The bonded sum is 5 + 7 = 12, and with the candidate's own
    // 1 the effective balance is 13; counting this bond would add 100.
    s.bond_mgr.AddBond({.bonder = "zidey",
                        .candidate = "zidec",
                        .amount = 100 * kZide,
                        .tx_hash = "b3",
                        .active = false});
  }
  for (const char* a : {"zidec", "zidezero", "zideabsent"}) {
    // Pins the three names to the same amount for a funded, an empty and an unknown address.
    EXPECT_EQ(chain_->GetFreeBalance(a), chain_->GetBalance(a)) << a;
    EXPECT_EQ(chain_->GetOwnBalance(a), chain_->GetBalance(a)) << a;
  }
  EXPECT_EQ(chain_->GetBalance("zidec"), 1 * kZide);
  EXPECT_EQ(chain_->GetBondedForBalance("zidec"), 12 * kZide);
  EXPECT_EQ(chain_->GetEffectiveBalance("zidec"), 13 * kZide);
  EXPECT_EQ(chain_->GetEffectiveBalance("zideabsent"), 0u);
  EXPECT_DOUBLE_EQ(chain_->GetBalanceZide("zidec"), 1.0);
  EXPECT_EQ(chain_->GetTotalBurned(), 250'000'000u);
  EXPECT_DOUBLE_EQ(chain_->GetTotalBurnedZide(), 2.5);
  AddressAmounts all = chain_->GetAllBalances();
  // The two entries are the ones set above. Neither the bonds nor the queries for an unknown
  // address may have added one.
  EXPECT_EQ(all.size(), 2u);
  all["zidec"] = 0;  // a copy
  EXPECT_EQ(chain_->GetBalance("zidec"), 1 * kZide);
}

TEST_F(QueryTest, AutoUnbondCreditsBondersAndChargesOnlyCoveredFees) {
  {
    util::WriterLock l(&chain_->mu());
    chain_->LedgerLocked().balances["zidecand"] = 300;
    chain_->LedgerLocked().total_burned = 7;
  }
  // The first fee brings the candidate from 300 to 100. The second does not fit into 100 and is
  // dropped whole, yet its bonder still receives 50. The third names a candidate without a
  // balance, and bonder 1 ends at 1000 + 5.
  chain_->ApplyAutoUnbond({
      {.bonder = "zidebonder1", .candidate = "zidecand", .amount = 1000, .fee = 200},
      {.bonder = "zidebonder2", .candidate = "zidecand", .amount = 50, .fee = 200},  // 100 left
      {.bonder = "zidebonder1", .candidate = "zidepoor", .amount = 5, .fee = 1},
  });
  EXPECT_EQ(chain_->GetBalance("zidebonder1"), 1005u);
  EXPECT_EQ(chain_->GetBalance("zidebonder2"), 50u);
  EXPECT_EQ(chain_->GetBalance("zidecand"), 100u);
  // Charging a fee to an unknown candidate must not leave an entry behind, not even one of zero.
  EXPECT_EQ(chain_->GetAllBalances().count("zidepoor"), 0u);
  // The fee taken from the candidate is not booked as burned; the total stays as it was set.
  EXPECT_EQ(chain_->GetTotalBurned(), 7u);
}

// --- Miners ---

// Block i mined by "m<i>" unless named otherwise.
std::vector<Block> MinedBlocks(uint64_t n) {
  // The hashes stay as LinkedBlocks made them, before the names were filled in; the tests using
  // these blocks look at names, addresses and attestations.
  std::vector<Block> blocks = LinkedBlocks(n);
  for (Block& b : blocks) {
    b.miner_name = "m" + std::to_string(b.index);
    b.miner_address = "zide-m" + std::to_string(b.index);
  }
  return blocks;
}

std::vector<std::string> Names(const std::vector<MinerInfo>& miners) {
  std::vector<std::string> out;
  for (const MinerInfo& m : miners) out.push_back(m.name);
  return out;
}

std::vector<std::string> MinerRange(uint64_t from, uint64_t to_inclusive) {
  std::vector<std::string> out;
  for (uint64_t i = from; i <= to_inclusive; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

TEST_F(QueryTest, MinerWindowsEndBelowTheTip) {
  Load(MinedBlocks(100));
  // Five blocks are held back from the tip, so the end is 95. Asking for 200 exceeds that and
  // starts at 0.
  EXPECT_THAT(Names(chain_->GetConfirmedChainMiners(200, 5)), ElementsAreArray(MinerRange(0, 94)));
  EXPECT_THAT(Names(chain_->GetConfirmedChainMiners(10, 5)), ElementsAreArray(MinerRange(85, 94)));
  EXPECT_THAT(Names(chain_->GetRecentChainMiners(3)), ElementsAre("m97", "m98", "m99"));
  // 0 and negative counts mean no lower limit, not an empty list.
  EXPECT_EQ(chain_->GetRecentChainMiners(0).size(), 100u);
  EXPECT_EQ(chain_->GetRecentChainMiners(-4).size(), 100u);

  testsupport::TempDir small("queries-small");
  auto db = BlockDB::Open(small.path());
  ASSERT_TRUE(db.ok());
  auto short_chain = Blockchain::WithSharedDB(small.path(), *db, small.path(), false);
  const std::vector<Block> three = MinedBlocks(3);
  ASSERT_TRUE((*db)->PutBatch(three).ok());
  for (const Block& b : three) ASSERT_TRUE(short_chain->AppendBlock(b).ok());
  // Holding back five of three blocks is not possible, and the distance is then ignored: all three
  // are listed, tip included.
  EXPECT_THAT(Names(short_chain->GetConfirmedChainMiners(200, 5)), ElementsAre("m0", "m1", "m2"));
}

TEST_F(QueryTest, EachMinerIsListedOnceWithItsFirstBlock) {
  std::vector<Block> blocks = MinedBlocks(60);
  blocks[0].miner_name = "genesis";
  blocks[7].miner_name = "";
  for (uint64_t h : {10u, 50u}) {
    // Blocks 10 and 50 share a name but have different addresses, so the result shows which of the
    // two was kept.
    blocks[h].miner_name = "twice";
    blocks[h].miner_address = "zide-twice-" + std::to_string(h);
  }
  Load(blocks);
  // The first list is gathered height by height and the second by a walk over the store. Both have
  // to agree.
  for (const std::vector<MinerInfo>& list :
       {chain_->GetRecentChainMiners(0), chain_->GetChainMiners()}) {
    EXPECT_EQ(list.size(), 57u);  // 60 blocks less genesis, the empty name and block 50
    const auto it = std::find_if(list.begin(), list.end(),
                                 [](const MinerInfo& m) { return m.name == "twice"; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(*it, (MinerInfo{"twice", "zide-twice-10", blocks[10].timestamp}));
    EXPECT_EQ(std::count_if(list.begin(), list.end(),
                            [](const MinerInfo& m) { return m.name == "genesis"; }),
              0);
  }
  EXPECT_EQ(chain_->CountUniqueMiners(), 58);  // genesis counts, the empty name does not
}

TEST_F(QueryTest, MinerRecordsAnswerFromTheRunningCounters) {
  {
    util::WriterLock l(&chain_->mu());
    ChainCounters& c = chain_->CountersLocked();
    // Kept in ascending order, as the counting from the back and the first and last lookups depend
    // on it.
    c.miner_block_heights["node1"] = {3, 7, 12, 15};
    c.miner_stats["node1"] = MinerStats{.version = "0.30.22", .hash_rate = 2.5};
  }
  struct Case {
    uint64_t since, want;
  };
  // {15, 1} shows that the starting height itself counts, {16, 0} that the count stops right above
  // the last block.
  for (const Case c : {Case{10, 2}, Case{16, 0}, Case{0, 4}, Case{15, 1}}) {
    EXPECT_EQ(chain_->GetMinerBlocksMinedSinceIncremental("node1", c.since), c.want) << c.since;
  }
  EXPECT_EQ(chain_->GetMinerBlocksMinedSinceIncremental("nobody", 0), 0u);
  EXPECT_EQ(chain_->GetFirstMinedBlockHeight("node1"), 3u);
  EXPECT_EQ(chain_->GetLastMinedBlockHeight("node1"), 15u);
  EXPECT_EQ(chain_->GetLastMinedBlockHeight("nobody"), 0u);
  EXPECT_EQ(chain_->GetLastMinerVersion("node1"), "0.30.22");
  EXPECT_EQ(chain_->GetLastMinerVersion("nobody"), "");
  EXPECT_DOUBLE_EQ(chain_->GetLastMinerHashRate("node1"), 2.5);
  EXPECT_EQ(chain_->GetIncrementalMinerStats().size(), 1u);
}

// --- Validators ---

PeerRegistryEntry Entry(std::string address, std::string name, uint64_t block, bool active) {
  return PeerRegistryEntry{.validator_address = std::move(address),
                           .node_name = std::move(name),
                           .register_block = block,
                           .active = active};
}

TEST_F(QueryTest, NodeNameResolvesToTheLowestMatchingAddressWhateverTheOrder) {
  // Runs with both insertion orders, because the answer may depend on the addresses alone and not
  // on which entry came first.
  for (bool lower_first : {true, false}) {
    auto chain = Blockchain::WithSharedDB("", nullptr, "", false);
    {
      util::WriterLock l(&chain->mu());
      PeerRegistry& reg = chain->LedgerLocked().peer_registry;
      // The third entry has no name. It must neither be found under an empty name nor show up
      // among the registered validators.
      std::vector<PeerRegistryEntry> entries = {Entry("zide-aaa", "node7", 5, true),
                                                Entry("zide-bbb", "node7", 3, true),
                                                Entry("zide-ccc", "", 1, true)};
      if (!lower_first) std::reverse(entries.begin(), entries.end());
      for (PeerRegistryEntry& e : entries) ASSERT_TRUE(reg.Register(std::move(e)).ok());
      auto& alive = chain->LedgerLocked().validator_alive_blocks;
      // Blocks 9 and 4 swap addresses between the two rounds. The name must resolve to zide-x both
      // times, so neither the newer record nor the insertion order may decide.
      alive[lower_first ? "zide-y" : "zide-x"] = {.block = 9, .node_name = "node8"};
      alive[lower_first ? "zide-x" : "zide-y"] = {.block = 4, .node_name = "node8"};
      // The write lock is held here, so the Locked form is required; the public one would try to
      // take the lock again.
      EXPECT_EQ(chain->ResolveMinerAddressForNodeNameLocked("node7"), "zide-aaa");
    }
    EXPECT_EQ(chain->ResolveMinerAddressForNodeName("node7"), "zide-aaa");
    // node8 is not in the registry, so this address can come only from the alive records.
    EXPECT_EQ(chain->ResolveMinerAddressForNodeName("node8"), "zide-x");
    EXPECT_EQ(chain->ResolveMinerAddressForNodeName(""), "");
    EXPECT_EQ(chain->ResolveMinerAddressForNodeName("unknown"), "");
    // Looks for the highest block rather than the lowest address, so it is 9 in both rounds.
    EXPECT_EQ(chain->GetValidatorAliveBlockByNodeName("node8"), 9u);
    EXPECT_THAT(Names(chain->GetRegisteredValidators()), ElementsAre("node7", "node7"));
    EXPECT_EQ(chain->GetRegisteredValidators()[0],
              (MinerInfo{"node7", "zide-aaa", 5}));  // listed by address
  }
}

TEST_F(QueryTest, MinedBlocksNameTheAddressBeforeTheRegistry) {
  Load(MinedBlocks(3));
  {
    util::WriterLock l(&chain_->mu());
    // The subscript creates the counter entry with nothing but an address, which is enough to win
    // over the registry entry below.
    chain_->CountersLocked().miner_stats["node7"].miner_address = "zide-mined";
    ASSERT_TRUE(
        chain_->LedgerLocked().peer_registry.Register(Entry("zide-a", "node7", 1, true)).ok());
  }
  EXPECT_EQ(chain_->ResolveMinerAddressForNodeName("node7"), "zide-mined");
}

TEST_F(QueryTest, AliveValidatorsWithinTheWindow) {
  Load(MinedBlocks(100));
  {
    util::WriterLock l(&chain_->mu());
    auto& alive = chain_->LedgerLocked().validator_alive_blocks;
    // 100 - 80 is exactly the window of 20 and still counts, while the next record at 79 is one
    // too far away.
    alive["zide-80"] = {.block = 80, .node_name = "n80", .version = ""};
    alive["zide-79"] = {.block = 79, .node_name = "n79"};
    alive["zide-101"] = {.block = 101, .node_name = "n101"};  // above the height
    alive["zide-b"] = {.block = 90, .node_name = "twin", .version = "1.2"};
    alive["zide-a"] = {.block = 95, .node_name = "twin", .version = "1.1"};
    alive["zide-0"] = {.block = 96, .node_name = "twin", .version = ""};
  }
  // Sorted by address as text, so digits come before letters. The name twin appears three times,
  // because the list goes by address and does not merge names.
  EXPECT_THAT(chain_->GetAliveValidators(20),
              ElementsAre(MinerInfo{"twin", "zide-0", 0}, MinerInfo{"n80", "zide-80", 0},
                          MinerInfo{"twin", "zide-a", 0}, MinerInfo{"twin", "zide-b", 0}));
  EXPECT_EQ(chain_->GetValidatorAliveBlock("zide-79"), 79u);
  EXPECT_EQ(chain_->GetValidatorAliveBlock("zide-none"), std::nullopt);
  // The highest of 90, 95 and 96. The record at 96 counts although it carries no version.
  EXPECT_EQ(chain_->GetValidatorAliveBlockByNodeName("twin"), 96u);
  EXPECT_EQ(chain_->GetValidatorAliveBlockByNodeName("nobody"), std::nullopt);
  // The lowest address that reported a version.
  EXPECT_EQ(chain_->GetValidatorAliveVersion("twin"), "1.1");
  // The record exists but has no version, which gives the same empty text as an unknown node.
  EXPECT_EQ(chain_->GetValidatorAliveVersion("n80"), "");
}

TEST_F(QueryTest, PauseExcludesTheHeightsAfterItsStartUpToItsEnd) {
  {
    util::WriterLock l(&chain_->mu());
    chain_->LedgerLocked().validator_pause_start["zide-p"] = 100;
    chain_->LedgerLocked().validator_pause_end["zide-p"] = 120;
  }
  struct Case {
    std::string address;
    uint64_t height;
    bool excluded;
  };
  // Tests both edges: 100 is still allowed and 101 is not, 120 is excluded and 121 is free again.
  // zide-q has no pause, so its start and end read as 0.
  const Case cases[] = {{"zide-p", 99, false}, {"zide-p", 100, false}, {"zide-p", 101, true},
                        {"zide-p", 120, true}, {"zide-p", 121, false}, {"zide-q", 110, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(chain_->IsExcludedFromPrimaryAtHeight(c.address, c.height), c.excluded)
        << c.address << "@" << c.height;
  }
}

TEST_F(QueryTest, EarliestOnChainBlockTakesTheLowerKnownHeight) {
  {
    util::WriterLock l(&chain_->mu());
    ChainCounters& c = chain_->CountersLocked();
    c.miner_block_heights["miner"] = {700, 800};
    c.miner_block_heights["early"] = {200};
    PeerRegistry& reg = chain_->LedgerLocked().peer_registry;
    ASSERT_TRUE(reg.Register(Entry("zide-fresh", "fresh", 500, true)).ok());
    ASSERT_TRUE(reg.Register(Entry("zide-miner", "miner", 500, true)).ok());
    ASSERT_TRUE(reg.Register(Entry("zide-early", "early", 500, true)).ok());
    // Registered earlier than all other active entries, but under another name. If the name were
    // not compared, the query for miner with this address would give 100 instead of 700.
    ASSERT_TRUE(reg.Register(Entry("zide-other", "someone-else", 100, true)).ok());
    ASSERT_TRUE(reg.Register(Entry("zide-gone", "gone", 50, false)).ok());
  }
  struct Case {
    std::string name, address;
    uint64_t want;
  };
  // miner mined first at 700 and registered at 500, so 500 wins; early mined at 200, before its
  // registration at 500. Where just one height is known, that one is returned, and 0 if there is
  // none.
  const Case cases[] = {
      {"fresh", "zide-fresh", 500},  // no block mined yet
      {"miner", "zide-miner", 500}, {"early", "zide-early", 200},
      {"miner", "zide-other", 700},  // another node's entry
      {"gone", "zide-gone", 0},      // inactive
      {"miner", "", 700},           {"nobody", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chain_->GetEarliestOnChainBlockForNode(c.name, c.address), c.want)
        << c.name << "/" << c.address;
  }
}

TEST_F(QueryTest, AttestationsSinceCountEachBlockOnce) {
  std::vector<Block> blocks = MinedBlocks(8);
  // v attests in blocks 2, 3, 4 and 6, in either of the two lists. That makes four in all, and two
  // after height 3, since the starting block itself is left out.
  blocks[2].prev_block_attestations = {"v"};
  blocks[3].prev_block_attestations = {"v"};
  blocks[3].block_attestations = {"v"};  // counted once
  blocks[4].block_attestations = {"v"};
  // Another validator's entry in the same block must not hide v in the other list, nor add to its
  // count.
  blocks[6].prev_block_attestations = {"w"};
  blocks[6].block_attestations = {"v"};
  Load(blocks);
  EXPECT_EQ(chain_->CountValidatorAttestationsSince("v", 0), 4u);
  EXPECT_EQ(chain_->CountValidatorAttestationsSince("v", 3), 2u);
  EXPECT_EQ(chain_->CountValidatorAttestationsSince("v", 8), 0u);
  // h + 1 wraps to 0 here. Without the check against the height the loop would run over the whole
  // chain and return 4.
  EXPECT_EQ(chain_->CountValidatorAttestationsSince("v", UINT64_MAX), 0u);
}

}  // namespace
}  // namespace zovuduv::core
