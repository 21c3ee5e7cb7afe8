// Test fixture base for the pool's tests: three wallets made once per suite (key generation is
// slow) and signed transactions stamped at the fake clock's start.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction/transaction.h"
#include "core/txpool/txpool.h"
#include "core/validator_state/validator_pause.h"
#include "core/wallet/test_wallets.h"
#include "core/wallet/wallet.h"
#include "util/clock.h"

namespace zovuduv::core::testing {

// Seconds since the Unix epoch. kStartTime is derived from it, so changing this one number moves
// the default timestamp of Signed and the clock value together.
inline constexpr int64_t kStartSeconds = 1'700'000'000;
inline const util::WallTime kStartTime{std::chrono::seconds(kStartSeconds)};

class TxPoolWallets : public ::testing::Test {
 protected:
  // The pointers must be set before Signed or either Full function runs, because Signed
  // dereferences other_ for the recipient. A derived suite with its own SetUpTestSuite hides this
  // one and has to call it.
  static void SetUpTestSuite() {
    wallet_ = &TestWallet(0);
    other_ = &TestWallet(1);
    offender_ = &TestWallet(2);
  }

  // A transaction of `kind` from `from`, signed, with a nonce no other test transaction has.
  static Transaction Signed(const Wallet& from, std::string_view kind, uint64_t fee,
                            std::string data = "", int64_t timestamp = kStartSeconds) {
    Transaction tx;
    tx.type = std::string(kind);
    tx.from = from.address();
    tx.to = other_->address();
    tx.amount = 1;
    tx.fee = fee;
    tx.timestamp = timestamp;
    tx.nonce = ++nonce_;
    tx.data = std::move(data);
    // Computed after the fields above are filled in and before signing; a test that changes a
    // field later has to redo both steps.
    tx.hash = tx.CalculateHash();
    // EXPECT rather than ASSERT, since the ASSERT macros can't be used in a function that returns
    // a value.
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  }

  static std::string PauseData(std::string node, std::string action) {
    return ValidatorPauseData{.node_name = std::move(node), .action = std::move(action)}.ToJSON();
  }

  // kTxPoolMaxSize transfers with fee 5, made once per test binary.
  static const std::vector<Transaction>& FullOfTransfers() {
    // A function-local static is built on the first call, by which time the wallets are set; at
    // program start they would still be null.
    static const std::vector<Transaction> txs = [] {
      std::vector<Transaction> out;
      for (size_t i = 0; i < kTxPoolMaxSize; ++i) out.push_back(Signed(*wallet_, kTxTransfer, 5));
      return out;
    }();
    return txs;
  }
  // kTxPoolMaxSize "start" pauses with fee 0.
  static const std::vector<Transaction>& FullOfPauses() {
    static const std::vector<Transaction> txs = [] {
      std::vector<Transaction> out;
      for (size_t i = 0; i < kTxPoolMaxSize; ++i) {
        // The names p0, p1 and so on give each pause a node of its own.
        out.push_back(
            Signed(*wallet_, kTxValidatorPause, 0, PauseData("p" + std::to_string(i), "start")));
      }
      return out;
    }();
    return txs;
  }

  static std::vector<std::string> Hashes(const std::vector<Transaction>& txs) {
    std::vector<std::string> out;
    for (const Transaction& tx : txs) out.push_back(tx.hash);
    return out;
  }
  static bool Contains(const std::vector<Transaction>& txs, std::string_view hash) {
    return std::any_of(txs.begin(), txs.end(),
                       [&](const Transaction& t) { return t.hash == hash; });
  }
  static std::string Upper(std::string s) {
    // std::toupper is undefined for most negative values, which a plain char can hold, hence the
    // unsigned cast.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  static inline const Wallet* wallet_ = nullptr;
  static inline const Wallet* other_ = nullptr;
  static inline const Wallet* offender_ = nullptr;
  static inline uint64_t nonce_ = 0;
};

}  // namespace zovuduv::core::testing
