// A test fixture base for the wallet module's tests: two wallets made once per test suite,
// since Dilithium key generation is the slow part of most tests here. Tests may use them but
// must leave them as they found them.
#pragma once

#include <gtest/gtest.h>

#include "core/wallet/wallet.h"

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

}  // namespace zovuduv::core::testing
