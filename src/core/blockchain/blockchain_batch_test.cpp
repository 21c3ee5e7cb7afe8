// Batch apply: skipping held blocks, the trusted and the full check, the stop with its count and
// error, the store write of what was applied before a stop, and the snapshot at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"

namespace zovuduv::core::chaintest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

class BatchTest : public ChainFixture {
 protected:
  uint64_t BalanceOf(const std::string& address) { return LedgerCopy(*chain_).BalanceOf(address); }
  // Stored blocks, meta, chain height and window all end at `tip`.
  void ExpectConsistentAt(uint64_t tip) {
    EXPECT_EQ(db_->GetLastHeight(), tip);
    EXPECT_EQ(db_->LoadMeta().height, tip + 1);
    EXPECT_EQ(chain_->GetHeight(), tip + 1);
    EXPECT_EQ(WindowIndexes(*chain_).back(), tip);
  }
};

TEST_F(BatchTest, BlocksBelowTheHeightAreSkippedAndNothingIsWritten) {
  Grow(*chain_, 5);
  std::vector<Block> held;
  for (uint64_t h = 1; h <= 5; ++h) held.push_back(*db_->Get(h));
  const std::string before = Dump(*chain_);
  const uint64_t commits = fault_env_.OpCount(pagestore::FileOp::kWrite);
  for (bool trusted : {true, false}) {
    Blockchain::BatchResult r = chain_->AddBlockBatch(held, trusted);
    EXPECT_EQ(r.applied, 0);
    EXPECT_FALSE(r.error.has_value());
  }
  EXPECT_EQ(chain_->AddBlockBatch({}, true).applied, 0);
  EXPECT_EQ(Dump(*chain_), before);
  EXPECT_EQ(fault_env_.OpCount(pagestore::FileOp::kWrite), commits);
}

TEST_F(BatchTest, RefusedBlockStopsTheRunWithCountAndError) {
  struct Case {
    std::string name;
    bool trusted;
    std::string want;
  };
  const Case cases[] = {
      {"trusted", true, "Batch-Block #20 abgelehnt: ungültiger PrevHash bei Block #20"},
      {"full", false, "Batch-Block #20 abgelehnt: ungültiger PrevHash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    std::vector<Block> run = Run(Tip(*chain_), 50);
    run[19].prev_hash = std::string(64, '9');
    run[19] = Rehash(run[19]);
    Blockchain::BatchResult r = chain_->AddBlockBatch(run, c.trusted);
    EXPECT_EQ(r.applied, 19);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), c.want);
    ExpectConsistentAt(19);
    EXPECT_EQ(chain_->ComputeStateHash(), db_->Get(19)->state_hash);
  }
}

TEST_F(BatchTest, TrustedRunSkipsOnlyTheClockChecks) {
  Block future = Next(Tip(*chain_));
  future.timestamp = clock_.UnixSeconds() + 10'000;
  future = Rehash(future);
  Blockchain::BatchResult full = chain_->AddBlockBatch({future}, false);
  EXPECT_EQ(full.applied, 0);
  ASSERT_TRUE(full.error.has_value());
  EXPECT_EQ(full.error->message(),
            "Batch-Block #1 abgelehnt: block Timestamp in der Zukunft: 10000s voraus (max 120s "
            "erlaubt)");
  Blockchain::BatchResult trusted = chain_->AddBlockBatch({future}, true);
  EXPECT_EQ(trusted.applied, 1);
  EXPECT_FALSE(trusted.error.has_value());
  ExpectConsistentAt(1);
}

TEST_F(BatchTest, TrustedRunStillProvesSignatures) {
  const uint64_t reward = config::CalculateBlockReward(1);
  std::vector<Block> run;
  Block tip = Tip(*chain_);
  for (uint64_t h = 1; h <= 25; ++h) {
    std::vector<Transaction> txs;
    if (h == 1) txs.push_back(Coinbase(1, alice().address(), reward));
    if (h == 20) {
      // A transfer out of the rich address that its owner never signed.
      txs.push_back(Transfer(alice(), bob().address(), reward / 2, 0, tip.timestamp + kBlockSpacing,
                             7, /*sign=*/false));
    }
    tip = Next(tip, std::move(txs));
    run.push_back(tip);
  }
  Blockchain::BatchResult r = chain_->AddBlockBatch(run, true);
  EXPECT_EQ(r.applied, 19);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(r.error->message(), StartsWith("Batch-Block #20 abgelehnt: Block #20: "));
  EXPECT_EQ(BalanceOf(alice().address()), reward);
  EXPECT_EQ(BalanceOf(bob().address()), 0u);
  ExpectConsistentAt(19);
}

TEST_F(BatchTest, StateHashMismatchKeepsAndStoresTheBlocksBefore) {
  std::vector<Block> run = Run(Tip(*chain_), 50);
  run[29].state_hash = std::string(64, 'c');  // not part of the block hash
  Blockchain::BatchResult r = chain_->AddBlockBatch(run, false);
  EXPECT_EQ(r.applied, 29);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(r.error->message(),
              StartsWith("StateHash-Mismatch bei Batch-Block #30: erwartet=cccccccccccccccc "
                         "berechnet="));
  ExpectConsistentAt(29);
  // The state is the one after block 29, whose filled state hash was stored with it.
  EXPECT_EQ(chain_->ComputeStateHash(), db_->Get(29)->state_hash);
  EXPECT_TRUE(chain_->ValidateTipStateHash().ok);
  EXPECT_EQ(chain_->GetStateDivergenceCount(), 1u);
  EXPECT_EQ(chain_->GetPostRebuildDivergenceCount(), 1u);
  // The chain goes on from there.
  run[29].state_hash.clear();
  EXPECT_EQ(chain_->AddBlockBatch(run, true).applied, 21);
  ExpectConsistentAt(50);
}

TEST_F(BatchTest, FailedStoreWriteTakesTheWholeRunBack) {
  Grow(*chain_, 2);
  const std::string before = Dump(*chain_);
  const std::vector<uint64_t> window = WindowIndexes(*chain_);
  fault_env_.SetHook([](const pagestore::FileOpInfo& op) {
    return pagestore::FaultDecision{.fail = op.op == pagestore::FileOp::kWrite};
  });
  Blockchain::BatchResult r = chain_->AddBlockBatch(Run(Tip(*chain_), 10), true);
  fault_env_.ClearFaults();
  EXPECT_EQ(r.applied, 0);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_THAT(r.error->message(), StartsWith("batch DB-write fehlgeschlagen: "));
  EXPECT_EQ(Dump(*chain_), before);
  EXPECT_EQ(WindowIndexes(*chain_), window);
  ExpectConsistentAt(2);
  EXPECT_EQ(chain_->AddBlockBatch(Run(Tip(*chain_), 10), true).applied, 10);
  ExpectConsistentAt(12);
}

TEST_F(BatchTest, SnapshotOnlyWhenTheRunEndsOnAMultipleOfTwenty) {
  struct Case {
    int blocks;  // after genesis
    std::optional<uint64_t> snapshot;
  };
  for (const Case& c : {Case{39, 39}, Case{44, std::nullopt}}) {
    SCOPED_TRACE(c.blocks);
    Restart();
    Blockchain::BatchResult r = chain_->AddBlockBatch(Run(Tip(*chain_), c.blocks), true);
    EXPECT_EQ(r.applied, c.blocks);
    util::Result<StateSnapshot> s = chain_->LoadSnapshot();
    EXPECT_EQ(s.ok(), c.snapshot.has_value());
    if (c.snapshot && s.ok()) {
      EXPECT_EQ(s->height, *c.snapshot);
    }
  }
}

}  // namespace
}  // namespace zovuduv::core::chaintest
