// Blocks and signed transactions for route tests over WalletSendTest's nodes: blocks by the
// fixture's maker at the fake clock's time, fed to every local node, which then drop what the
// block carried from their pools. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "config/emission.h"
#include "core/transaction/transaction.h"
#include "core/wallet/wallet.h"
#include "node/instance/test_block_maker.h"
#include "node/manager/manager.h"
#include "util/clock.h"

namespace zovuduv::api::testing {

class RouteChainDriver {
 public:
  RouteChainDriver(node::testing::TestBlockMaker* maker, util::FakeClock* clock, node::Manager* mgr)
      : maker_(*maker), clock_(*clock), mgr_(*mgr) {}

  static const core::Wallet& Miner() { return node::testing::TestBlockMaker::MinerWallet(); }

  // A transaction of `kind` signed by `w`, stamped now, with the sender's next nonce plus
  // `offset`.
  core::Transaction Signed(const core::Wallet& w, std::string_view kind, std::string data,
                           uint64_t fee, uint64_t offset = 0, std::string to = "",
                           uint64_t amount = 0) {
    core::Transaction tx = core::NewTransaction(kind, w.address(), std::move(to), amount, fee);
    tx.timestamp = clock_.UnixSeconds();
    tx.nonce = maker_.chain().GetNextNonce(w.address()) + offset;
    tx.data = std::move(data);
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(w.SignTransaction(&tx).ok());
    return tx;
  }
  core::Transaction Fund(const std::string& to, uint64_t zivi, uint64_t offset = 0) {
    return Signed(Miner(), core::kTxTransfer, "", config::CalculateFee(zivi, maker_.Height()),
                  offset, to, zivi);
  }
  void FeedAll(const std::vector<core::Block>& blocks) {
    for (const node::NodePtr& n : mgr_.GetAllNodes()) {
      // A node made later catches up on the maker's earlier blocks first.
      std::vector<core::Block> run;
      for (uint64_t i = n->chain()->GetHeight(); i < blocks.front().index; ++i) {
        run.push_back(maker_.blocks()[i]);
      }
      run.insert(run.end(), blocks.begin(), blocks.end());
      for (const core::Block& b : run) {
        if (b.index < n->chain()->GetHeight()) continue;
        const util::Result<> added = n->chain()->AddBlock(b);
        ASSERT_TRUE(added.ok()) << n->name() << " block " << b.index << ": "
                                << added.error().message();
      }
      n->chain()->Pool().RemoveTransactions(blocks.back().transactions);
    }
  }
  void Earn(int n) { FeedAll(maker_.Extend(n)); }
  // The next block with `txs` and a coinbase, at the clock's time; returns its index.
  uint64_t Mine(std::vector<core::Transaction> txs) {
    const int64_t at = std::max(maker_.Tip().timestamp + 3, clock_.UnixSeconds());
    const size_t want = txs.size() + 1;
    const core::Block b = maker_.NextEdited([&](core::Block& block) {
      block.timestamp = at;
      core::Transaction cb;
      cb.type = std::string(core::kTxCoinbase);
      cb.to = Miner().address();
      cb.amount = config::CalculateBlockReward(block.index);
      cb.timestamp = at;
      cb.nonce = block.index;
      cb.hash = cb.CalculateHash();
      block.transactions.push_back(std::move(cb));
      for (core::Transaction& tx : txs) block.transactions.push_back(std::move(tx));
    });
    FeedAll({b});
    EXPECT_EQ(b.transactions.size(), want);
    return b.index;
  }
  // Mines what `n`'s pool holds, and checks that all of it applied.
  uint64_t MinePool(const node::NodePtr& n) {
    std::vector<core::Transaction> txs = n->chain()->Pool().Pending();
    const size_t want = txs.size();
    const uint64_t index = Mine(std::move(txs));
    EXPECT_EQ(maker_.Tip().transactions.size(), want + 1);
    return index;
  }

 private:
  node::testing::TestBlockMaker& maker_;
  util::FakeClock& clock_;
  node::Manager& mgr_;
};

}  // namespace zovuduv::api::testing
