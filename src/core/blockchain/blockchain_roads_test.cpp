// Every road that applies blocks reaches one state: block by block, full and trusted batches,
// the rebuild from a snapshot and from genesis, truncation followed by the rest of the chain,
// the tip-first rebuild over the store, the shadow rebuild and the start-up load (over the
// shared store and over a copy of it as a chain's own store), the bootstrap from genesis, the
// replacement of a fork that shares a prefix and a reset followed by a bootstrap, over generated
// chains with coinbases,
// signed transfers, empty blocks, reward-pool payouts on days crossing 18:00 UTC and blocks that
// were refused once and sent again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"
#include "core/ledger/bodrr_ops.h"
#include "ruriro/tasks.h"
#include "util/time_text.h"

namespace zovuduv::core::chaintest {
namespace {

namespace fs = std::filesystem;

class RoadsTest : public ChainFixture {
 protected:
  // Grows chain_ block by block from a seeded generator; returns the accepted blocks (state
  // hashes filled) after genesis.
  std::vector<Block> Generate(uint32_t seed, int n) {
    std::mt19937 rnd(seed);
    std::vector<Block> out;
    uint64_t nonce = 1;
    for (int i = 0; i < n; ++i) {
      const Block tip = Tip(*chain_);
      int64_t spacing = kBlockSpacing + static_cast<int64_t>(rnd() % 20);
      // Now and then a long gap, so that blocks land after 18:00 UTC on a new day.
      if (rnd() % 25 == 0) spacing = 20 * 3600;
      const int64_t ts = tip.timestamp + spacing;
      std::vector<Transaction> txs;
      std::map<const Wallet*, uint64_t> spent;
      bool empty = rnd() % 6 == 0;
      if (std::vector<Transaction> payouts = Payouts(*chain_, ts); !payouts.empty()) {
        txs = std::move(payouts);
        empty = false;
      }
      if (!empty) {
        txs.push_back(Coinbase(tip.index + 1, alice().address(), 1000 + rnd() % 1000));
        const int transfers = static_cast<int>(rnd() % 3);
        for (int t = 0; t < transfers; ++t) {
          const Wallet& from = (rnd() % 2 == 0) ? alice() : bob();
          const Wallet& to = (rnd() % 2 == 0) ? carol() : bob();
          const uint64_t amount = 1 + rnd() % 50;
          // Only covered transfers: a shortfall would be a divergence of the chain itself.
          if (&from == &to || Spendable(from) < amount + spent[&from]) continue;
          spent[&from] += amount;
          txs.push_back(Transfer(from, to.address(), amount, 0, ts, nonce++));
        }
      }
      Block b = Next(tip, std::move(txs), spacing);
      if (empty) {
        b.is_empty = true;
        b = Rehash(b);
      }
      if (rnd() % 10 == 0) {
        // Refused once for a wrong state hash, then sent again as it should be.
        Block wrong = b;
        wrong.state_hash = std::string(64, '0');
        EXPECT_FALSE(chain_->AddBlock(wrong).ok());
      }
      util::Result<> r = chain_->AddBlock(b);
      EXPECT_TRUE(r.ok()) << "block " << b.index << ": " << r.error().message();
      if (!r.ok()) return out;
      out.push_back(*chain_->GetBlockSafe(b.index));
    }
    return out;
  }

  uint64_t Spendable(const Wallet& w) { return LedgerCopy(*chain_).BalanceOf(w.address()); }
  // The payouts a block stamped `ts` on top of the chain carries (none when not due).
  static std::vector<Transaction> Payouts(const Blockchain& chain, int64_t ts) {
    util::ReaderLock lock(&chain.mu());
    if (!IsBODRRPayoutDue(chain.LedgerLocked(), ts)) return {};
    return ComputeBODRRPayouts(chain.LedgerLocked(), chain, ts);
  }

  // A fresh started chain in a folder of its own, with the same genesis.
  struct Fresh {
    std::shared_ptr<BlockDB> db;
    std::unique_ptr<Blockchain> chain;
  };
  Fresh FreshChain() {
    const std::string saved = folder_;
    folder_ = dir_.path() + "/road" + std::to_string(++chains_);
    Fresh f;
    f.db = OpenDB();
    f.chain = NewChain(f.db);
    EXPECT_TRUE(f.chain->InitBlockchainV2(CreateGenesisBlock()).ok());
    folder_ = saved;
    return f;
  }
  static std::vector<Block> FromGenesis(const std::vector<Block>& blocks) {
    std::vector<Block> out = {CreateGenesisBlock()};
    out.insert(out.end(), blocks.begin(), blocks.end());
    return out;
  }
  static std::vector<Block> Head(const std::vector<Block>& blocks, size_t n) {
    return std::vector<Block>(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(n));
  }
  static std::vector<Block> WithoutStateHashes(std::vector<Block> blocks) {
    for (Block& b : blocks) b.state_hash.clear();
    return blocks;
  }
};

TEST_F(RoadsTest, EveryRoadReachesOneState) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Restart();
    const std::vector<Block> blocks = Generate(seed, 130);
    ASSERT_EQ(blocks.size(), 130u);
    const std::string want = RoadState(*chain_);
    // The generator did pay the pool out at least once.
    bool paid = false;
    for (const Block& b : blocks) {
      for (const Transaction& tx : b.transactions) paid |= tx.type == kTxBodrrPayout;
    }
    EXPECT_TRUE(paid);

    struct Road {
      std::string name;
      std::function<std::string()> run;
    };
    const Road roads[] = {
        {"full batch",
         [&] {
           Fresh f = FreshChain();
           Blockchain::BatchResult r = f.chain->AddBlockBatch(blocks, false);
           EXPECT_EQ(r.applied, 130);
           EXPECT_FALSE(r.error.has_value()) << r.error->message();
           return RoadState(*f.chain);
         }},
        {"trusted batches of 17 without state hashes",
         [&] {
           Fresh f = FreshChain();
           const std::vector<Block> bare = WithoutStateHashes(blocks);
           for (size_t i = 0; i < bare.size(); i += 17) {
             std::vector<Block> part(
                 bare.begin() + static_cast<std::ptrdiff_t>(i),
                 bare.begin() + static_cast<std::ptrdiff_t>(std::min(bare.size(), i + 17)));
             EXPECT_FALSE(f.chain->AddBlockBatch(part, true).error.has_value());
           }
           return RoadState(*f.chain);
         }},
        {"rebuild from the snapshot",
         [&] {
           util::WriterLock lock(&chain_->mu());
           EXPECT_TRUE(chain_->RebuildStateFromSnapshotLocked());
           return std::string();
         }},
        {"truncate, then the rest as a batch",
         [&] {
           Fresh f = FreshChain();
           EXPECT_EQ(f.chain->AddBlockBatch(blocks, true).applied, 130);
           EXPECT_TRUE(f.chain->TruncateToHeight(77));
           EXPECT_EQ(f.chain->GetHeight(), 78u);
           Blockchain::BatchResult r = f.chain->AddBlockBatch(blocks, false);
           EXPECT_EQ(r.applied, 130 - 77);
           return RoadState(*f.chain);
         }},
        {"tip-first over the store",
         [&] {
           ruriro::TaskGroup tasks(&clock_);
           std::unique_ptr<Blockchain> fresh = NewChain(db_);
           fresh->SetBackgroundTasks(&tasks);
           EXPECT_TRUE(fresh->RebuildFromTipFirstSync());
           const std::string state = RoadState(*fresh);
           tasks.RequestStop();
           tasks.Join();
           return state;
         }},
        {"shadow rebuild",
         [&] {
           std::unique_ptr<Blockchain> fresh = NewChain(db_);
           fresh->RebuildStateFromBlockDB();
           EXPECT_EQ(fresh->GetHeight(), 131u);
           return RoadState(*fresh);
         }},
        {"start-up load over the shared store",
         [&] {
           ruriro::TaskGroup tasks(&clock_);
           std::unique_ptr<Blockchain> fresh = NewChain(db_);
           fresh->SetBackgroundTasks(&tasks);
           EXPECT_TRUE(fresh->Load().ok());
           const std::string state = RoadState(*fresh);
           tasks.RequestStop();
           tasks.Join();
           return state;
         }},
        {"start-up load from a copy as the chain's own store",
         [&] {
           const std::string own = dir_.path() + "/own" + std::to_string(++chains_);
           fs::create_directories(own);
           {
             std::ofstream out(own + "/blocks.db", std::ios::binary);
             EXPECT_TRUE(db_->ConsistentWriteTo([&](std::span<const uint8_t> bytes) {
                              out.write(reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<std::streamsize>(bytes.size()));
                              return util::Ok();
                            })
                             .ok());
           }
           BlockchainOptions options;
           options.clock = &clock_;
           std::unique_ptr<Blockchain> own_chain = Blockchain::WithOwnDB(own, options);
           ruriro::TaskGroup tasks(&clock_);
           own_chain->SetBackgroundTasks(&tasks);
           EXPECT_TRUE(own_chain->Load().ok());
           const std::string state = RoadState(*own_chain);
           tasks.RequestStop();
           tasks.Join();
           return state;
         }},
        {"bootstrap of an empty chain from genesis",
         [&] {
           const std::string saved = folder_;
           folder_ = dir_.path() + "/road" + std::to_string(++chains_);
           std::unique_ptr<Blockchain> empty = NewChain(OpenDB());
           folder_ = saved;
           util::Result<> r = empty->BootstrapFromBlocks(FromGenesis(blocks));
           EXPECT_TRUE(r.ok()) << r.error().message();
           EXPECT_EQ(empty->GetHeight(), 131u);
           return RoadState(*empty);
         }},
        {"replacement of a fork that shares the first 60 blocks",
         [&] {
           Fresh f = FreshChain();
           EXPECT_EQ(f.chain->AddBlockBatch(Head(blocks, 60), false).applied, 60);
           for (int i = 0; i < 20; ++i) {
             const Block tip = Tip(*f.chain);
             EXPECT_TRUE(
                 f.chain->AddBlock(Next(tip, {Coinbase(tip.index + 1, bob().address(), 3)})).ok());
           }
           EXPECT_TRUE(f.chain->ReplaceChain(FromGenesis(blocks)));
           EXPECT_EQ(f.chain->GetHeight(), 131u);
           return RoadState(*f.chain);
         }},
        {"reset, then bootstrap from genesis",
         [&] {
           Fresh f = FreshChain();
           EXPECT_EQ(f.chain->AddBlockBatch(Head(blocks, 90), false).applied, 90);
           f.chain->ClearChainForReset();
           util::Result<> r = f.chain->BootstrapFromBlocks(FromGenesis(blocks));
           EXPECT_TRUE(r.ok()) << r.error().message();
           return RoadState(*f.chain);
         }},
        {"rebuild from genesis",
         [&] {
           for (const auto& e : fs::directory_iterator(folder_)) {
             if (e.path().filename().string().starts_with("state_snapshot")) fs::remove(e.path());
           }
           {
             util::WriterLock lock(&chain_->mu());
             chain_->RebuildStateLocked();
           }
           return std::string();
         }},
    };
    for (const Road& road : roads) {
      SCOPED_TRACE(road.name);
      std::string got = road.run();
      if (got.empty()) got = RoadState(*chain_);  // the road rebuilt chain_ itself
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace zovuduv::core::chaintest
