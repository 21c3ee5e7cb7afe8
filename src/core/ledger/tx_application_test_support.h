// Test fixture for applying transactions: four wallets made once per suite (key generation is
// slow), a builder of hashed and signed transactions of every kind, and a ledger, token
// manager and chain view to apply them to, with the divergence count and the console output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ledger/ledger_state.h"
#include "core/ledger/ledger_test_values.h"
#include "core/ledger/memory_chain_view.h"
#include "core/ledger/tx_rules.h"
#include "core/token/token.h"
#include "core/transaction/transaction.h"
#include "core/wallet/test_wallets.h"
#include "core/wallet/wallet.h"
#include "util/console.h"

namespace zovuduv::core::testing {

// What a test sets of a transaction; the rest is filled in.
struct TxFields {
  std::string to;
  uint64_t amount = 0;
  uint64_t fee = 0;
  std::string data;
  std::optional<uint64_t> nonce;  // none: one no other test transaction has
  int64_t timestamp = kBlockTime;
};

class TxApplicationTest : public ::testing::Test {
 protected:
  static const Wallet& alice() { return TestWallet(0); }
  static const Wallet& bob() { return TestWallet(1); }
  static const Wallet& carol() { return TestWallet(2); }
  static const Wallet& dave() { return TestWallet(3); }

  // A transaction of `kind` from `from`, hashed and signed by it.
  static Transaction Signed(const Wallet& from, std::string_view kind, TxFields fields = {}) {
    Transaction tx = Fill(kind, from.address(), std::move(fields));
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  }
  // A transaction without signature: the system kinds (coinbase, payouts, slash records), or a
  // forged one when `from` is set.
  static Transaction Unsigned(std::string_view kind, TxFields fields, std::string from = "") {
    return Fill(kind, std::move(from), std::move(fields));
  }

  // Applies `tx` in a block at `index`, counting divergences in divergences_; returns what it
  // printed.
  std::string ApplyAt(uint64_t index, const Transaction& tx) { return ApplyBlock(index, {tx}); }
  std::string ApplyBlock(uint64_t index, const std::vector<Transaction>& txs) {
    util::ScopedConsoleCapture capture;
    const TxBlockContext block{
        .index = index, .timestamp = kBlockTime, .divergence_count = &divergences_};
    for (const Transaction& tx : txs) ProcessTransaction(ledger_, tokens_, chain_, tx, block);
    return capture.text();
  }

  // A fresh ledger and token manager for the next case of a table.
  void Reset() {
    ledger_ = LedgerState();
    tokens_ = TokenManager();
    divergences_ = 0;
  }

  uint64_t Balance(const Wallet& w) const { return ledger_.BalanceOf(w.address()); }
  void SetBalance(const Wallet& w, uint64_t zivi) { ledger_.balances[w.address()] = zivi; }

  // Balances, active bonds and burned coins together: only rewards, payouts and stakes change
  // that sum, so any other kind that changes it made or lost coins.
  unsigned __int128 Supply() const {
    unsigned __int128 sum = ledger_.total_burned;
    for (const auto& [address, zivi] : ledger_.balances) sum += zivi;
    for (const BondRecord& b : ledger_.bond_mgr.GetAllActiveBonds()) sum += b.amount;
    return sum;
  }

  bool Processed(const Transaction& tx) const {
    return ledger_.processed_tx_hashes.contains(tx.hash);
  }
  std::optional<uint64_t> NonceOf(std::string_view address) const {
    const auto it = ledger_.nonces.find(address);
    if (it == ledger_.nonces.end()) return std::nullopt;
    return it->second;
  }

  LedgerState ledger_;
  TokenManager tokens_;
  MemoryChainView chain_;
  uint64_t divergences_ = 0;

 private:
  static Transaction Fill(std::string_view kind, std::string from, TxFields fields) {
    Transaction tx;
    tx.type = std::string(kind);
    tx.from = std::move(from);
    tx.to = std::move(fields.to);
    tx.amount = fields.amount;
    tx.fee = fields.fee;
    tx.timestamp = fields.timestamp;
    tx.nonce = fields.nonce ? *fields.nonce : ++nonce_;
    tx.data = std::move(fields.data);
    tx.hash = tx.CalculateHash();
    return tx;
  }

  static inline uint64_t nonce_ = 1000;
};

}  // namespace zovuduv::core::testing
