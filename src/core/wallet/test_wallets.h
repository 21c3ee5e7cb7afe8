// Wallets for tests. Dilithium key generation is the slow part of most tests, so wallets are
// made once: TwoWalletsTest per test suite (tests may use them but must leave them as they found
// them), TestWallet(i) per test binary (the i-th wallet is the same for every test and lives
// until the process ends).
#pragma once

#include <cstddef>
#include <deque>

#include <gtest/gtest.h>

#include "core/wallet/wallet.h"
#include "util/sync.h"

namespace zovuduv::core::testing {

class TwoWalletsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wallet_ = new Wallet(*NewWallet());
    other_ = new Wallet(*NewWallet());
  }
  static void TearDownTestSuite() {
    delete wallet_;
    delete other_;
    wallet_ = other_ = nullptr;
  }

  static inline Wallet* wallet_ = nullptr;
  static inline Wallet* other_ = nullptr;
};

inline const Wallet& TestWallet(size_t i) {
  static util::Mutex mu;
  static std::deque<Wallet> wallets;  // a deque keeps references stable as it grows
  util::MutexLock lock(&mu);
  while (wallets.size() <= i) {
    util::Result<Wallet> w = NewWallet();
    EXPECT_TRUE(w.ok());
    wallets.push_back(*std::move(w));
  }
  return wallets[i];
}

}  // namespace zovuduv::core::testing
