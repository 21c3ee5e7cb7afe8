// Whole-store walks hold the chain's lock only while they start: a writer gets the lock while
// a walk over 20,000 blocks is still running, and the walk shows the chain as of its start.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/blockchain/blockchain.h"
#include "core/blockchain/query_test_chain.h"

namespace zovuduv::core {

class BlockchainQueryTestPeer {
 public:
  static util::Result<> Walk(const Blockchain& chain, bool newest_first,
                             const BlockDB::BlockFn& fn) ZV_NO_THREAD_SAFETY_ANALYSIS {
    chain.mu().LockShared();
    return chain.WalkStoreAndUnlock(newest_first, fn);
  }
};

namespace {

using namespace query_test;  // NOLINT: the test fixture's helpers

constexpr uint64_t kBlocks = 20'000;

// Small blocks, each paying kMe once.
std::vector<Block> PayingBlocks(uint64_t from, uint64_t to_exclusive) {
  std::vector<Block> out;
  for (uint64_t i = from; i < to_exclusive; ++i) {
    Block b;
    b.index = i;
    b.hash = "h" + std::to_string(i);
    b.transactions = {Tx("t" + std::to_string(i), "transfer", "zide-you", kMe, i)};
    b.transactions_null = false;
    out.push_back(std::move(b));
  }
  return out;
}

class LockingTest : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Load(PayingBlocks(0, kBlocks));
  }

  // What acceptance does for a new block: the window and the store under the write lock.
  void AppendUnderWriteLock(uint64_t index) {
    util::WriterLock lock(&chain_->mu());
    const Block b = PayingBlocks(index, index + 1)[0];
    ASSERT_TRUE(chain_->AppendBlockLocked(b).ok());
    ASSERT_TRUE(db_->Put(b).ok());
  }
};

TEST_F(LockingTest, WriterGetsTheLockWhileAWalkRuns) {
  std::promise<void> written;
  std::future<void> written_f = written.get_future();
  std::thread writer;
  std::vector<uint64_t> seen;
  bool writer_done_mid_walk = false;
  const util::Result<> walked =
      BlockchainQueryTestPeer::Walk(*chain_, /*newest_first=*/true, [&](const Block& b) {
        seen.push_back(b.index);
        if (seen.size() == 1) {
          writer = std::thread([&] {
            util::WriterLock lock(&chain_->mu());
            const Block next = PayingBlocks(kBlocks, kBlocks + 1)[0];
            ASSERT_TRUE(chain_->AppendBlockLocked(next).ok());
            written.set_value();
            // A commit that must grow the file waits for the walk's read transaction, so the
            // store write comes after the signal.
            ASSERT_TRUE(db_->Put(next).ok());
          });
          // With the lock held by the walk the writer would wait for its end: this wait would
          // then run out and the check below fail (the writer finishes after the walk).
          writer_done_mid_walk =
              written_f.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        }
        return util::Result<>(util::Ok());
      });
  writer.join();
  ASSERT_TRUE(walked.ok());
  EXPECT_TRUE(writer_done_mid_walk);
  // As of its start: the block committed meanwhile is not in it.
  ASSERT_EQ(seen.size(), kBlocks);
  EXPECT_EQ(seen.front(), kBlocks - 1);
  EXPECT_EQ(seen.back(), 0u);
  EXPECT_EQ(chain_->GetHeight(), kBlocks + 1);
}

TEST_F(LockingTest, HistoryWalkShowsOneConsistentChainWhileBlocksArrive) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint64_t i = kBlocks; i < kBlocks + 50 && !stop; ++i) AppendUnderWriteLock(i);
  });
  const std::vector<TxHistoryEntry> history = chain_->GetTransactionHistory(kMe);
  stop = true;
  writer.join();
  ASSERT_GE(history.size(), kBlocks);
  const uint64_t top = history.front().block_index;
  for (size_t i = 0; i < history.size(); ++i) {
    ASSERT_EQ(history[i].block_index, top - i) << i;  // newest first, no gap, no repeat
  }
  EXPECT_EQ(history.back().block_index, 0u);
}

}  // namespace
}  // namespace zovuduv::core
