// Test fixture for acceptance, batches and rebuilds: chains started from the genesis block over a
// block database in memory (a fault-injecting env on top, so a test can make a store write
// fail), snapshots in a temporary folder, a fake clock well after the genesis time, wallets made
// once per suite, and builders of valid next blocks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/emission.h"
#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/wallet/test_wallets.h"
#include "core/wallet/wallet.h"
#include "pagestore/fault_env.h"
#include "pagestore/mem_env.h"
#include "testsupport/temp_dir.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/sync.h"

namespace zovuduv::core::chaintest {

inline constexpr int64_t kBlockSpacing = 30;
// Far enough after genesis that every generated block lies in the past.
inline constexpr int64_t kNow = kDefaultGenesisTimestamp + 10'000'000;

// The stored meta height and every stored block's index and hash prefix, in key order: equal
// images mean an untouched store.
inline std::string StoreImage(BlockDB& db) {
  std::string out = "meta:" + std::to_string(db.LoadMeta().height);
  (void)db.ForEach([&](const Block& b) {
    out += "|" + std::to_string(b.index) + ":" + b.hash.substr(0, 8);
    return util::Ok();
  });
  return out;
}

class ChainFixture : public ::testing::Test {
 protected:
  static const Wallet& alice() { return testing::TestWallet(0); }
  static const Wallet& bob() { return testing::TestWallet(1); }
  static const Wallet& carol() { return testing::TestWallet(2); }

  void SetUp() override { Restart(); }

  // A fresh started chain over a fresh store in a folder of its own (each case of a table).
  void Restart() {
    chain_.reset();
    db_.reset();
    folder_ = dir_.path() + "/chain" + std::to_string(++chains_);
    db_ = OpenDB();
    chain_ = NewChain(db_);
    ASSERT_TRUE(chain_->InitBlockchainV2(CreateGenesisBlock()).ok());
  }

  std::shared_ptr<BlockDB> OpenDB() {
    BlockDBOptions options;
    options.env = &fault_env_;
    options.clock = &clock_;
    auto db = BlockDB::Open(folder_, options);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? *db : nullptr;
  }
  // A chain over `db` with its snapshots in the test folder, not yet started.
  std::unique_ptr<Blockchain> NewChain(
      std::shared_ptr<BlockDB> db,
      std::function<util::Result<>(std::string_view step)> snapshot_fault = {}) {
    BlockchainOptions options;
    options.clock = &clock_;
    options.snapshot_fault = std::move(snapshot_fault);
    options.verify_pool = verify_pool_;
    return Blockchain::WithSharedDB(folder_, std::move(db), folder_, false, std::move(options));
  }

  static Block Tip(Blockchain& chain) { return *chain.GetLastBlock(); }

  // The valid block after `tip`: 30 s later, mined by "node1" for alice.
  static Block Next(const Block& tip, std::vector<Transaction> txs = {},
                    int64_t spacing = kBlockSpacing) {
    Block b;
    b.index = tip.index + 1;
    b.timestamp = tip.timestamp + spacing;
    b.prev_hash = tip.hash;
    b.miner_name = "node1";
    b.miner_address = alice().address();
    b.difficulty = 1;
    b.transactions = std::move(txs);
    b.transactions_null = false;
    b.merkle_root = b.CalculateMerkleRoot();
    b.hash = b.CalculateHash();
    return b;
  }
  // The block's hash after a change of its hashed fields.
  static Block Rehash(Block b) {
    b.merkle_root = b.CalculateMerkleRoot();
    b.hash = b.CalculateHash();
    return b;
  }

  // A coinbase of the block at `index` (each one's hash is its own).
  static Transaction Coinbase(uint64_t index, const std::string& to, uint64_t amount = 1) {
    Transaction tx;
    tx.type = std::string(kTxCoinbase);
    tx.to = to;
    tx.amount = amount;
    tx.timestamp = kDefaultGenesisTimestamp + static_cast<int64_t>(index) * kBlockSpacing;
    tx.nonce = index;
    tx.hash = tx.CalculateHash();
    return tx;
  }
  static Transaction Transfer(const Wallet& from, const std::string& to, uint64_t amount,
                              uint64_t fee, int64_t timestamp, uint64_t nonce, bool sign = true) {
    Transaction tx;
    tx.type = std::string(kTxTransfer);
    tx.from = from.address();
    tx.to = to;
    tx.amount = amount;
    tx.fee = fee;
    tx.timestamp = timestamp;
    tx.nonce = nonce;
    tx.hash = tx.CalculateHash();
    if (sign) {
      EXPECT_TRUE(from.SignTransaction(&tx).ok());
    }
    return tx;
  }

  // Appends `n` blocks, each with one coinbase of 1 zivi to alice.
  void Grow(Blockchain& chain, int n) {
    for (int i = 0; i < n; ++i) {
      const Block tip = Tip(chain);
      util::Result<> r = chain.AddBlock(Next(tip, {Coinbase(tip.index + 1, alice().address())}));
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }
  // The blocks after the chain's tip as Grow would make them, without adding them.
  std::vector<Block> Run(Block tip, int n) const {
    std::vector<Block> out;
    for (int i = 0; i < n; ++i) {
      tip = Next(tip, {Coinbase(tip.index + 1, alice().address())});
      out.push_back(tip);
    }
    return out;
  }

  // Everything a refused block must leave as it was: the ledger (as a snapshot, creation time
  // fixed), the maps a snapshot leaves out, the validator state and the height.
  static std::string Dump(const Blockchain& chain) {
    util::ReaderLock lock(&chain.mu());
    util::Result<StateSnapshot> s = chain.CreateSnapshotLocked();
    if (!s.ok()) return "snapshot: " + s.error().message();
    s->created_at = {};
    std::string out = *s->ToJSON();
    const LedgerState& l = chain.LedgerLocked();
    for (const auto& [a, h] : l.emergency_unbans) out += "|u:" + a + ":" + std::to_string(h);
    for (const auto& [a, h] : l.emergency_promotions) out += "|p:" + a + ":" + std::to_string(h);
    const auto& vs = chain.GetValidatorStateUnsafe();
    out += "|vs:" + (vs ? vs->Hash() : std::string("none"));
    out += "|h:" + std::to_string(chain.Height());
    return out;
  }
  // The state every road must reach: snapshot JSON without creation time and credit scores,
  // and the validator state hash.
  static std::string RoadState(const Blockchain& chain) {
    util::ReaderLock lock(&chain.mu());
    util::Result<StateSnapshot> s = chain.CreateSnapshotLocked();
    if (!s.ok()) return "snapshot: " + s.error().message();
    s->created_at = {};
    s->ledger.credit_scores.clear();
    s->ledger.validator_zide_scores.clear();
    const auto& vs = chain.GetValidatorStateUnsafe();
    return *s->ToJSON() + "|vs:" + (vs ? vs->Hash() : std::string("none"));
  }
  // Stores blocks 1..n-1 of Run directly (no acceptance, no state hashes) and makes them the
  // chain's blocks without applying them.
  std::vector<Block> StoreUnapplied(Blockchain& chain, int n) {
    std::vector<Block> run = Run(Tip(chain), n - 1);
    EXPECT_TRUE(db_->PutBatch(run).ok());
    util::WriterLock lock(&chain.mu());
    for (const Block& b : run) EXPECT_TRUE(chain.AppendBlockLocked(b).ok());
    return run;
  }
  static std::vector<uint64_t> WindowIndexes(const Blockchain& chain) {
    util::ReaderLock lock(&chain.mu());
    std::vector<uint64_t> out;
    for (const Block& b : chain.WindowLocked()) out.push_back(b.index);
    return out;
  }
  static uint64_t Pool(const Blockchain& chain) { return LedgerCopy(chain).bodrr_pool_zivi; }
  static LedgerState LedgerCopy(const Blockchain& chain) {
    util::ReaderLock lock(&chain.mu());
    return chain.LedgerLocked();
  }

  config::ScopedEnvSettings env_{config::EnvSettings{}};
  util::FakeClock clock_{util::WallTime(std::chrono::seconds(kNow))};
  testsupport::TempDir dir_{"accept"};
  pagestore::MemEnv mem_env_;
  pagestore::FaultInjectionEnv fault_env_{&mem_env_};
  std::string folder_;  // the current chain's folder
  int chains_ = 0;
  std::shared_ptr<BlockDB> db_;
  std::unique_ptr<Blockchain> chain_;
  // The signature threads of the chains NewChain makes; null: the process's pool.
  std::shared_ptr<VerifyPool> verify_pool_;

 private:
};

}  // namespace zovuduv::core::chaintest
