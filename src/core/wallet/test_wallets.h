// Wallets for tests, made once per test binary because key generation is slow: the i-th wallet
// is the same for every test of the binary and lives until the process ends.
#pragma once

#include <cstddef>
#include <deque>

#include <gtest/gtest.h>

#include "core/wallet/wallet.h"
#include "util/sync.h"

namespace zovuduv::core::testing {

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
