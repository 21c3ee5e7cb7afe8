// The chain's state hash comes from its kept state text; after every block of a long random run
// it must equal a fresh ComputeStateHash of the state. The run mixes new accounts, transfers
// that empty a balance, bonds, token moves, refused blocks taken back through the journal or a
// full copy, and batches refused half way.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"
#include "core/bond/bond.h"
#include "core/state_hash/state_hash.h"
#include "core/token/token.h"

namespace zovuduv::core::chaintest {
namespace {

constexpr uint64_t kKeptZide = 100'000'000;

class KeptTextTest : public ChainFixture {
 protected:
  static const Wallet& dave() { return testing::TestWallet(3); }

  static Transaction Signed(const Wallet& from, std::string_view kind, std::string to,
                            uint64_t amount, uint64_t fee, std::string data, int64_t timestamp) {
    Transaction tx;
    tx.type = std::string(kind);
    tx.from = from.address();
    tx.to = std::move(to);
    tx.amount = amount;
    tx.fee = fee;
    tx.data = std::move(data);
    tx.timestamp = timestamp;
    tx.nonce = ++nonce_;
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  }

  // Funded wallets and alice's token, made the state of block 1.
  void Prepare() {
    {
      util::WriterLock lock(&chain_->mu());
      LedgerState& l = chain_->LedgerLocked();
      for (const Wallet* w : {&alice(), &bob(), &carol()})
        l.balances[w->address()] = 1000 * kKeptZide;
      ASSERT_TRUE(
          chain_->TokensLocked()
              .CreateToken({.name = "Zovu Coin", .symbol = "ZOV", .total_supply = 1'000'000},
                           alice().address(), 0, kDefaultGenesisTimestamp, "t1")
              .ok());
    }
    token_id_ = GenerateTokenID(alice().address(), "ZOV", kDefaultGenesisTimestamp);
    Grow(*chain_, 1);
  }

  std::string Fresh() const {
    const Blockchain& c = *chain_;
    util::ReaderLock lock(&c.mu());
    return ComputeStateHash(c.LedgerLocked(), &c.TokensLocked());
  }
  uint64_t BalanceOf(const Wallet& w) const { return LedgerCopy(*chain_).BalanceOf(w.address()); }

  std::string NewAddress() {
    std::string n = std::to_string(next_address_++);
    return "zide" + std::string(40 - n.size(), 'a') + n;
  }

  // The transactions of one random block on top of `tip`.
  std::vector<Transaction> RandomTxs(const Block& tip) {
    const int64_t ts = tip.timestamp + kBlockSpacing;
    std::vector<Transaction> txs;
    const int coinbases = Pick(0, 4);
    for (int i = 0; i < coinbases; ++i) {
      Transaction cb = Coinbase(tip.index + 1, Pick(0, 2) == 0 ? dave().address() : NewAddress(),
                                static_cast<uint64_t>(Pick(1, 1000)));
      cb.nonce = ++nonce_;
      cb.hash = cb.CalculateHash();
      txs.push_back(cb);
    }
    switch (Pick(0, 7)) {
      case 0:
        txs.push_back(Signed(alice(), kTxTransfer, NewAddress(), 7, 3, "", ts));
        break;
      case 1: {  // dave's whole balance goes: his balance line leaves the text
        const uint64_t all = BalanceOf(dave());
        if (all > 3)
          txs.push_back(Signed(dave(), kTxTransfer, bob().address(), all - 3, 3, "", ts));
        break;
      }
      case 2:
        txs.push_back(
            Signed(bob(), kTxBond, carol().address(), kMinBondZivi, kBondFeeZivi, "", ts));
        break;
      case 3:
        txs.push_back(Signed(
            alice(), kTxTokenTransfer, "", 0, 1000,
            TokenTransferData{.token_id = token_id_, .to = NewAddress(), .amount = 3}.ToJSON(),
            ts));
        break;
      default:
        break;
    }
    return txs;
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  static inline uint64_t nonce_ = 90'000;
  std::string token_id_;
  int next_address_ = 0;
  std::mt19937 rng_{7};
};

TEST_F(KeptTextTest, EqualsAFreshHashAfterEveryBlockOfARandomRun) {
  Prepare();
  util::ScopedConsoleCapture quiet;
  int accepted = 0;
  int refused = 0;
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(round);
    const Block tip = Tip(*chain_);
    const int road = Pick(0, 19);
    if (road == 0) {
      // A run of blocks; one in the middle carries a wrong state hash half the time.
      std::vector<Block> run;
      Block prev = tip;
      const int n = Pick(2, 6);
      const int wrong = Pick(0, 1) == 0 ? Pick(0, n - 1) : -1;
      for (int i = 0; i < n; ++i) {
        Block b = Next(prev, RandomTxs(prev));
        if (i == wrong) b.state_hash = std::string(64, 'a');
        run.push_back(b);
        prev = b;
      }
      const Blockchain::BatchResult r = chain_->AddBlockBatch(run, /*structure_only=*/false);
      accepted += r.applied;
      if (r.error) ++refused;
    } else {
      std::vector<Transaction> txs = RandomTxs(tip);
      if (road == 1) {
        // A kind the journal does not know: the chain guards the block with a full copy.
        txs.push_back(
            Signed(carol(), "contract_call", "", 0, 0, "{}", tip.timestamp + kBlockSpacing));
      }
      Block b = Next(tip, std::move(txs));
      if (road <= 3) b.state_hash = std::string(64, 'a');  // refused and taken back
      if (chain_->AddBlock(b).ok()) {
        ++accepted;
      } else {
        ++refused;
      }
    }
    ASSERT_EQ(chain_->ComputeStateHash(), Fresh());
    ASSERT_TRUE(chain_->ValidateTipStateHash().ok);
  }
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 100);
}

TEST_F(KeptTextTest, WritesThroughTheWritableLedgerAreSeen) {
  // A direct write carries no key: the next hash renders the whole text again.
  Prepare();
  const std::string before = chain_->ComputeStateHash();
  {
    util::WriterLock lock(&chain_->mu());
    chain_->LedgerLocked().balances[bob().address()] = 0;
    chain_->LedgerLocked().nonces["zide:new"] = 9;
  }
  EXPECT_NE(chain_->ComputeStateHash(), before);
  EXPECT_EQ(chain_->ComputeStateHash(), Fresh());
}

}  // namespace
}  // namespace zovuduv::core::chaintest
