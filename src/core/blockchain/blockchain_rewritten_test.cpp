// Blocks whose transactions a relay edited under the stated hashes: the block hash and the
// Merkle root over the stated transaction hashes still agree, so only the re-hash of each
// transaction from its content tells. Every road that takes blocks from outside refuses them
// before any state or store changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"

namespace zovuduv::core::chaintest {
namespace {

using ::testing::HasSubstr;

class RewrittenBlocksTest : public ChainFixture {
 protected:
  // The genuine continuation of the chain and the same blocks with every coinbase raised by
  // one zivi, hashes and roots as they were.
  void MakeRuns(int n) {
    genuine_ = Run(Tip(*chain_), n);
    rewritten_ = genuine_;
    for (Block& b : rewritten_) {
      ASSERT_FALSE(b.transactions.empty());
      b.transactions[0].amount += 1;
    }
    ASSERT_EQ(rewritten_.front().hash, genuine_.front().hash);
    ASSERT_TRUE(rewritten_.front().IsValid());
    ASSERT_EQ(rewritten_.front().CalculateMerkleRoot(), rewritten_.front().merkle_root);
  }
  std::vector<Block> genuine_;
  std::vector<Block> rewritten_;
};

TEST_F(RewrittenBlocksTest, EveryRoadRefusesThemAndStoresNothing) {
  struct Road {
    const char* name;
    // The error the road gives for the run; empty when it took the run.
    std::function<std::string(Blockchain&, const std::vector<Block>&)> take;
  };
  const Road roads[] = {
      {"one block",
       [](Blockchain& c, const std::vector<Block>& run) {
         util::Result<> r = c.AddBlock(run.front());
         return r.ok() ? std::string() : r.error().message();
       }},
      {"batch",
       [](Blockchain& c, const std::vector<Block>& run) {
         Blockchain::BatchResult r = c.AddBlockBatch(run, false);
         return r.error ? r.error->message() : std::string();
       }},
      {"trusted batch",
       [](Blockchain& c, const std::vector<Block>& run) {
         Blockchain::BatchResult r = c.AddBlockBatch(run, true);
         return r.error ? r.error->message() : std::string();
       }},
      {"bootstrap",
       [](Blockchain& c, const std::vector<Block>& run) {
         util::Result<> r = c.BootstrapFromBlocks(run);
         return r.ok() ? std::string() : r.error().message();
       }},
      {"proof before a reset",
       [](Blockchain& c, const std::vector<Block>& run) {
         util::Result<> r = c.ProveRunFromGenesis(run);
         return r.ok() ? std::string() : r.error().message();
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    Restart();
    MakeRuns(6);
    const std::string before = Dump(*chain_);
    const std::string stored = StoreImage(*db_);
    const std::string error = road.take(*chain_, rewritten_);
    EXPECT_THAT(error, HasSubstr("Hash passt nicht zum Inhalt"));
    EXPECT_EQ(Dump(*chain_), before);
    EXPECT_EQ(StoreImage(*db_), stored);
    // The genuine run passes the same road.
    EXPECT_EQ(road.take(*chain_, genuine_), "");
  }
}

// A peer's fork that is longer than the chain: rewritten, it does not replace the chain.
TEST_F(RewrittenBlocksTest, ForkReplacementRefusesThem) {
  Grow(*chain_, 3);
  const Block fork_point = *chain_->GetBlockSafe(2);
  std::vector<Block> candidate;
  for (uint64_t i = 0; i <= 2; ++i) candidate.push_back(*chain_->GetBlockSafe(i));
  Block tip = fork_point;
  for (int i = 0; i < 4; ++i) {
    tip = Next(tip, {Coinbase(tip.index + 1, bob().address(), 7)}, kBlockSpacing + 1);
    candidate.push_back(tip);
  }
  std::vector<Block> rewritten = candidate;
  for (size_t i = 3; i < rewritten.size(); ++i) rewritten[i].transactions[0].amount += 1;
  const std::string before = Dump(*chain_);
  EXPECT_FALSE(chain_->ReplaceChain(rewritten));
  EXPECT_EQ(Dump(*chain_), before);
  EXPECT_TRUE(chain_->ReplaceChain(candidate));
}

}  // namespace
}  // namespace zovuduv::core::chaintest
