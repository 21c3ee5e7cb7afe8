// Valid blocks for node tests: a producer chain of its own (real files in a folder the caller
// owns) that extends the network phase's genesis block with a coinbase per block and optional
// signed transfers; every block is taken by the producer's own acceptance, so it carries the
// state hash the chain computes and any chain started from the same genesis accepts it.
//
//   testsupport::TempDir dir{"maker"};
//   node::testing::TestBlockMaker maker(dir.File("maker"));
//   std::vector<core::Block> run = maker.Extend(100);
//   ASSERT_TRUE(node::testing::TestBlockMaker::Feed(*chain, run).ok());
//
// Block times are genesis + 30 s per index (a branch adds a second); the node under test needs a
// clock at or after `kMakerNow` so that none of them lies in its future. Not thread-safe: one test
// thread uses it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/emission.h"
#include "core/block/block.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/transaction/transaction.h"
#include "core/wallet/test_wallets.h"
#include "core/wallet/wallet.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::node::testing {

inline constexpr int64_t kMakerSpacing = 30;
// Later than every block a test makes (over 300,000 blocks at the maker's spacing).
inline constexpr int64_t kMakerNow = core::kDefaultGenesisTimestamp + 10'000'000;

class TestBlockMaker {
 public:
  // `folder` holds the producer chain's database; blocks are mined by `miner` for the first
  // shared test wallet, which also receives the coinbases.
  explicit TestBlockMaker(std::string folder, std::string miner = "maker",
                          int64_t spacing = kMakerSpacing)
      : folder_(std::move(folder)), miner_(std::move(miner)), spacing_(spacing) {
    core::BlockchainOptions options;
    options.clock = &clock_;
    chain_ = core::Blockchain::WithOwnDB(folder_, std::move(options));
    const util::Result<> started = chain_->InitBlockchainV2(core::CreateGenesisBlock());
    EXPECT_TRUE(started.ok()) << started.error().message();
    blocks_.push_back(*chain_->GetLastBlock());
  }
  TestBlockMaker(const TestBlockMaker&) = delete;
  TestBlockMaker& operator=(const TestBlockMaker&) = delete;

  static const core::Wallet& MinerWallet() { return core::testing::TestWallet(0); }

  // Genesis first; blocks()[i].index == i.
  const std::vector<core::Block>& blocks() const { return blocks_; }
  const core::Block& Tip() const { return blocks_.back(); }
  // The number of blocks (the index of the next one).
  uint64_t Height() const { return blocks_.size(); }
  core::Blockchain& chain() { return *chain_; }

  // The next block with a coinbase of the block reward and `txs`, accepted by the producer.
  core::Block Next(std::vector<core::Transaction> txs = {}) {
    const core::Block& tip = blocks_.back();
    core::Block b;
    b.index = tip.index + 1;
    b.timestamp = tip.timestamp + spacing_;
    b.prev_hash = tip.hash;
    b.miner_name = miner_;
    b.miner_address = MinerWallet().address();
    b.difficulty = 1;
    core::Transaction cb;
    cb.type = std::string(core::kTxCoinbase);
    cb.to = MinerWallet().address();
    cb.amount = config::CalculateBlockReward(b.index);
    cb.timestamp = b.timestamp;
    cb.nonce = b.index;
    cb.hash = cb.CalculateHash();
    b.transactions.push_back(std::move(cb));
    for (core::Transaction& tx : txs) b.transactions.push_back(std::move(tx));
    b.transactions_null = false;
    return Take(std::move(b));
  }
  // `n` further blocks with a coinbase each.
  std::vector<core::Block> Extend(int n) {
    std::vector<core::Block> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(Next());
    return out;
  }
  // A block built by `edit` from the next block's fields before it is hashed and taken; lets a
  // test set committees, attestations or another timestamp. The maker's chain moves on with it.
  template <typename Edit>
  core::Block NextEdited(Edit edit) {
    const core::Block& tip = blocks_.back();
    core::Block b;
    b.index = tip.index + 1;
    b.timestamp = tip.timestamp + spacing_;
    b.prev_hash = tip.hash;
    b.miner_name = miner_;
    b.miner_address = MinerWallet().address();
    b.difficulty = 1;
    b.transactions_null = false;
    edit(b);
    return Take(std::move(b));
  }

  // A signed transfer from `from` with its next nonce on the producer chain, timed at the next
  // block's time (inside its replay window).
  core::Transaction Transfer(const core::Wallet& from, std::string to, uint64_t amount,
                             uint64_t fee, uint64_t nonce_offset = 0) const {
    core::Transaction tx;
    tx.type = std::string(core::kTxTransfer);
    tx.from = from.address();
    tx.to = std::move(to);
    tx.amount = amount;
    tx.fee = fee;
    tx.timestamp = blocks_.back().timestamp + spacing_;
    tx.nonce = chain_->GetNextNonce(from.address()) + nonce_offset;
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  }

  // A second maker in `folder` holding this maker's blocks up to (excluding) index `height`;
  // its next blocks differ from this maker's in every hash (another miner name, one second
  // more between blocks, so its coinbases differ too).
  std::unique_ptr<TestBlockMaker> Branch(uint64_t height, std::string folder, std::string miner) {
    EXPECT_LE(height, blocks_.size()) << "branch above the maker's tip";
    auto other =
        std::make_unique<TestBlockMaker>(std::move(folder), std::move(miner), spacing_ + 1);
    for (uint64_t i = 1; i < height && i < blocks_.size(); ++i) other->Take(blocks_[i]);
    return other;
  }

  // Adds the blocks one by one to `chain` (those at or below its tip are skipped).
  static util::Result<> Feed(core::Blockchain& chain, std::span<const core::Block> blocks) {
    for (const core::Block& b : blocks) {
      if (b.index < chain.GetHeight()) continue;
      ZV_RETURN_IF_ERROR(chain.AddBlock(b));
    }
    return util::Ok();
  }

 private:
  core::Block Take(core::Block b) {
    if (b.hash.empty() || b.merkle_root.empty()) {
      b.merkle_root = b.CalculateMerkleRoot();
      b.hash = b.CalculateHash();
    }
    const util::Result<> added = chain_->AddBlock(b);
    EXPECT_TRUE(added.ok()) << "block #" << b.index << ": " << added.error().message();
    if (!added.ok()) return b;
    blocks_.push_back(*chain_->GetLastBlock());
    return blocks_.back();
  }

  const std::string folder_;
  const std::string miner_;
  const int64_t spacing_;
  util::FakeClock clock_{util::WallTime(std::chrono::seconds(kMakerNow))};
  std::unique_ptr<core::Blockchain> chain_;
  std::vector<core::Block> blocks_;
};

}  // namespace zovuduv::node::testing
