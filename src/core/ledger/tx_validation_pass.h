// The working state of one ValidateTransactions call and the rules by kind that run on it.
// Private to the ledger module: tx_validation.cpp runs the frame, tx_validation_value.cpp and
// tx_validation_feature.cpp hold the rules.
//
// The trial maps are overlays over the live ledger: reads fall through to it, writes stay in
// the overlay, so a block costs a lookup per touched address instead of a copy of every
// balance, and the live state is never written.
//
// Thread-safety: a Pass belongs to the one call that made it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/block/block.h"
#include "core/ledger/chain_view.h"
#include "core/ledger/ledger_state.h"
#include "core/totmann/totmann.h"
#include "core/transaction/transaction.h"
#include "util/format.h"
#include "util/result.h"

namespace zovuduv::core::tx_validation {

// The first 16 characters, the whole text when shorter: how hashes and addresses appear in
// the block texts.
inline std::string_view Short(std::string_view s) { return s.substr(0, 16); }

class TrialBalances {
 public:
  explicit TrialBalances(const AddressAmounts& live) : live_(live) {}

  uint64_t Get(std::string_view address) const {
    if (const auto it = changed_.find(address); it != changed_.end()) return it->second;
    const auto it = live_.find(address);
    return it == live_.end() ? 0 : it->second;
  }
  void Set(std::string_view address, uint64_t zivi) {
    const auto it = changed_.find(address);
    if (it != changed_.end()) {
      it->second = zivi;
    } else {
      changed_.emplace(std::string(address), zivi);
    }
  }
  // The caller has checked that the balance covers `zivi`.
  void Debit(std::string_view address, uint64_t zivi) { Set(address, Get(address) - zivi); }
  // False, and nothing changed, when the balance would pass 2^64 - 1.
  [[nodiscard]] bool Credit(std::string_view address, uint64_t zivi) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(Get(address), zivi, &sum)) return false;
    Set(address, sum);
    return true;
  }

 private:
  const AddressAmounts& live_;
  AddressAmounts changed_;
};

class TrialSwitches {
 public:
  explicit TrialSwitches(const TotmannSwitches& live) : live_(live) {}

  // The owner's switch, active or not; nullptr when it has none.
  const TotmannState* Find(std::string_view owner) const {
    if (const auto it = changed_.find(owner); it != changed_.end()) {
      return it->second ? &*it->second : nullptr;
    }
    const auto it = live_.find(owner);
    return it == live_.end() ? nullptr : &it->second;
  }
  void Put(std::string_view owner, TotmannState s) { Slot(owner) = std::move(s); }
  void Remove(std::string_view owner) { Slot(owner).reset(); }

 private:
  std::optional<TotmannState>& Slot(std::string_view owner) {
    auto it = changed_.find(owner);
    if (it == changed_.end()) it = changed_.emplace(std::string(owner), std::nullopt).first;
    return it->second;
  }

  const TotmannSwitches& live_;
  std::map<std::string, std::optional<TotmannState>, std::less<>> changed_;
};

struct Pass {
  Pass(const LedgerState& ledger, const ChainView& chain, const Block& block)
      : ledger(ledger),
        chain(chain),
        block(block),
        balances(ledger.balances),
        switches(ledger.totmann_by_owner) {}

  const LedgerState& ledger;
  const ChainView& chain;
  const Block& block;
  TrialBalances balances;
  TrialSwitches switches;
  // Bonds already released in this block, by an `auto_unbond` or an `unbond`: a second
  // release must not credit the bonder twice.
  std::set<std::string, std::less<>> released_bonds;
  // Hashes of the block's earlier transactions. Application marks a transaction processed
  // only after applying it, so a transaction repeated inside one block would otherwise move
  // its coins twice under one signature.
  std::set<std::string, std::less<>> earlier_hashes;
  uint64_t coinbase_sum = 0;
  uint64_t payout_sum = 0;

  bool Processed(const Transaction& tx) const {
    return ledger.processed_tx_hashes.contains(tx.hash) || earlier_hashes.contains(tx.hash);
  }

  // "Block #<index>: " followed by `format` over `args`.
  template <typename... Args>
  util::Error Refuse(std::string_view format, const Args&... args) const {
    return util::Errorf(std::string("Block #%d: ").append(format), block.index, args...);
  }
  util::Error Overflow(const Transaction& tx) const {
    return Refuse("TX %s: Betrag-Ueberlauf", Short(tx.hash));
  }
  // a + b, or the overflow refusal of `tx`.
  util::Result<uint64_t> Sum(const Transaction& tx, uint64_t a, uint64_t b) const {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return Overflow(tx);
    return sum;
  }
  util::Result<> Credit(const Transaction& tx, std::string_view to, uint64_t zivi) {
    if (!balances.Credit(to, zivi)) return Overflow(tx);
    return util::Ok();
  }
};

// The rule of one kind: checks in order, the first failure refuses the block; a pass may
// change the trial state.
using Rule = util::Result<> (*)(Pass& pass, const Transaction& tx);

struct KindRule {
  std::string_view kind;
  Rule rule;
};

// Coins and validators: coinbase, transfer, stake, bonds, reward-pool payouts, the peer
// registry, liveness, pauses, emergencies, equivocation proofs and slashes.
std::span<const KindRule> ValueRules();
// Names, identities, tokens and the dead-man switch.
std::span<const KindRule> FeatureRules();

}  // namespace zovuduv::core::tx_validation
