// Test fixture for the block transaction rules: four wallets made once per suite (key
// generation is slow), a builder that signs a transaction of any kind with one of them, the
// payloads of the kinds that carry one, and a ledger, token manager and chain to judge blocks
// against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/attestation/attestation.h"
#include "core/block/block.h"
#include "core/ledger/ledger_state.h"
#include "core/ledger/ledger_test_values.h"
#include "core/ledger/memory_chain_view.h"
#include "core/ledger/tx_rules.h"
#include "core/name_service/name_service.h"
#include "core/peer_registry/peer_registry.h"
#include "core/token/token.h"
#include "core/totmann/totmann.h"
#include "core/transaction/transaction.h"
#include "core/validator_state/validator_pause.h"
#include "core/wallet/test_wallets.h"
#include "core/wallet/wallet.h"
#include "util/console.h"

namespace zovuduv::core::testing {

class TxRulesTest : public ::testing::Test {
 protected:
  static const Wallet& alice() { return TestWallet(0); }
  static const Wallet& bob() { return TestWallet(1); }
  static const Wallet& carol() { return TestWallet(2); }
  static const Wallet& offender() { return TestWallet(3); }

  // A transaction of `kind` from `from`, hashed and signed, with a nonce no other test
  // transaction has (so equal fields still give distinct hashes).
  static Transaction Signed(const Wallet& from, std::string_view kind, std::string to,
                            uint64_t amount, uint64_t fee, std::string data = "",
                            int64_t timestamp = kBlockTime) {
    Transaction tx = Unsigned(kind, std::move(to), amount, fee, std::move(data), timestamp);
    tx.from = from.address();
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  }
  // The same without sender and signature: the system kinds, or a forged signed kind.
  static Transaction Unsigned(std::string_view kind, std::string to, uint64_t amount, uint64_t fee,
                              std::string data = "", int64_t timestamp = kBlockTime) {
    Transaction tx;
    tx.type = std::string(kind);
    tx.to = std::move(to);
    tx.amount = amount;
    tx.fee = fee;
    tx.timestamp = timestamp;
    tx.nonce = ++nonce_;
    tx.data = std::move(data);
    tx.hash = tx.CalculateHash();
    return tx;
  }
  static Transaction Coinbase(std::string to, uint64_t amount) {
    return Unsigned(kTxCoinbase, std::move(to), amount, 0);
  }
  static Transaction Payout(std::string to, uint64_t amount) {
    return Unsigned(kTxBodrrPayout, std::move(to), amount, 0, std::string(kBodrrPayoutMarker));
  }

  // Payloads.
  static std::string RegisterJson(std::string node) {
    return PeerRegisterData{.action = "register",
                            .multiaddr = "/ip4/10.0.0.1/tcp/4001/p2p/12D3KooW",
                            .peer_id = "12D3KooW",
                            .node_name = std::move(node)}
        .ToJSON();
  }
  static std::string CheckJson(std::string target) {
    return PeerCheckData{.target_address = std::move(target), .result = "reachable"}.ToJSON();
  }
  static std::string AliveJson(std::string node) {
    return ValidatorAliveData{.node_name = std::move(node), .version = "0.30.22"}.ToJSON();
  }
  static std::string PauseJson(std::string node) {
    return ValidatorPauseData{.node_name = std::move(node), .action = "start"}.ToJSON();
  }
  static std::string EmergencyJson(std::string target_name, std::string target_address) {
    return *Encode(EmergencyPayload{.target_name = std::move(target_name),
                                    .target_address = std::move(target_address),
                                    .reason = "stuck"});
  }
  static std::string NameJson(std::string name) {
    return NameRegisterData{std::move(name)}.ToJSON();
  }
  static std::string NameTransferJson(std::string name, std::string to) {
    return NameTransferData{std::move(name), std::move(to)}.ToJSON();
  }
  static std::string ConfigureJson(bool enabled, std::string beneficiary) {
    return TotmannConfigurePayload{enabled, std::move(beneficiary)}.ToJSON();
  }
  // A proof that `offender()` attested two blocks of the slot (`index`, `prev`).
  static EquivocationProofData Proof(uint64_t index, std::string prev = "prev-hash") {
    EquivocationProofData p;
    p.marker = std::string(kEquivocationProofMarker);
    p.offender_address = offender().address();
    p.block_index = index;
    p.prev_hash = std::move(prev);
    p.block_hash_a = "block-a-" + std::to_string(index);
    p.block_hash_b = "block-b-" + std::to_string(index);
    p.public_key_a = p.public_key_b = offender().public_key();
    p.signature_a = *offender().Sign(AttestationSignBytes(p.block_hash_a, index, p.prev_hash, 0));
    p.signature_b = *offender().Sign(AttestationSignBytes(p.block_hash_b, index, p.prev_hash, 0));
    return p;
  }

  // A block at `index` stamped `timestamp` holding `txs`.
  static Block MakeBlock(uint64_t index, std::vector<Transaction> txs,
                         int64_t timestamp = kBlockTime) {
    Block b;
    b.index = index;
    b.timestamp = timestamp;
    b.transactions = std::move(txs);
    b.transactions_null = false;
    return b;
  }
  // The tip the next block builds on: `count` blocks, the last stamped `tip_time`.
  void GrowChain(size_t count, int64_t tip_time = kBlockTime - 30) {
    for (size_t i = 0; i < count; ++i) {
      Block b = MakeBlock(chain_.Height(), {}, tip_time - static_cast<int64_t>(count - 1 - i) * 30);
      chain_.Append(std::move(b));
    }
  }

  // Judges `txs` as the next block (index = chain height unless given).
  util::Result<> Validate(std::vector<Transaction> txs) {
    return ValidateTransactions(ledger_, tokens_, chain_,
                                MakeBlock(chain_.Height(), std::move(txs)));
  }
  util::Result<> ValidateAt(uint64_t index, std::vector<Transaction> txs,
                            int64_t timestamp = kBlockTime) {
    return ValidateTransactions(ledger_, tokens_, chain_,
                                MakeBlock(index, std::move(txs), timestamp));
  }

  // Whether `w`'s trial balance after `txs` (judged at `index`) is at least `zivi` (100,000 or
  // more): a disarming dead-man configure with that fee, appended to the block, is refused
  // exactly when its sender cannot pay. Any other refusal fails the test.
  bool TrialBalanceAtLeast(std::vector<Transaction> txs, const Wallet& w, uint64_t zivi,
                           uint64_t index = 0) {
    const Transaction probe = Signed(w, kTxTotmannConfigure, "", 0, zivi, ConfigureJson(false, ""));
    txs.push_back(probe);
    const util::ScopedConsoleCapture quiet;  // warnings are checked elsewhere
    const util::Result<> r = ValidateAt(index, std::move(txs));
    if (r.ok()) return true;
    EXPECT_EQ(r.error().message(), "Block #" + std::to_string(index) + ": TotmannConfigure-TX " +
                                       probe.hash.substr(0, 16) +
                                       ": ungenuegend Guthaben fuer Fee");
    return false;
  }
  // The trial balance is exactly `zivi` (100,000 or more).
  void ExpectTrialBalance(const std::vector<Transaction>& txs, const Wallet& w, uint64_t zivi,
                          uint64_t index = 0) {
    EXPECT_TRUE(TrialBalanceAtLeast(txs, w, zivi, index)) << "below " << zivi;
    EXPECT_FALSE(TrialBalanceAtLeast(txs, w, zivi + 1, index)) << "above " << zivi;
  }

  LedgerState ledger_;
  TokenManager tokens_;
  MemoryChainView chain_;

  static inline uint64_t nonce_ = 0;
};

// The refusal text of `r`, or "ok".
inline std::string Text(const util::Result<>& r) { return r.ok() ? "ok" : r.error().message(); }

// "Block #<index>: " + `rest` with the first 16 characters of `hash` in place of the one %s
// placeholder: how most refusals read.
inline std::string Expected(uint64_t index, std::string_view rest, std::string_view hash = {}) {
  std::string out = "Block #" + std::to_string(index) + ": ";
  const size_t at = rest.find("%s");
  if (at == std::string_view::npos) return out.append(rest);
  out.append(rest.substr(0, at)).append(hash.substr(0, 16)).append(rest.substr(at + 2));
  return out;
}

}  // namespace zovuduv::core::testing
