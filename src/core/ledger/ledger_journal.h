// LedgerJournal: the undo journal of one block's application. While a block is applied, its
// writers record each value before they overwrite it; Undo replays the records backwards, so
// the ledger and the tokens end exactly as before the block, records changed in place included.
// A refused block then costs what it changed instead of a copy of every account.
//
//   journal.Begin(ledger, tokens);
//   for (const Transaction& tx : block.transactions)
//     ProcessTransaction(ledger, tokens, chain, tx, {.index = ..., .journal = &journal});
//   journal.NoteCreditFold(ledger, block);
//   AdvanceCreditCounters(ledger, block);
//   ...
//   if (refused) journal.Undo(ledger, tokens);
//
// What is recorded: single entries of the per-address maps (balances, nonces, the emergency,
// equivocation, liveness and dead-man maps), the keys a block adds to the processed set, the
// credit scan counters' entries of the block's addresses, the scalars (burned total, reward
// pool and payout day, sweep day; saved whole at Begin), and whole copies of the managers
// (bonds, peer registry, peer reports, names, identities, tokens) and the pause maps, taken the
// first time a transaction of a kind that may change them is applied.
//
// Coverage: the journal is exact only for the kinds CoversKind lists, whose every writer records
// here. A block with any other kind must be guarded by a full copy instead (Covers). The credit
// scores cache is neither changed by blocks nor recorded.
//
// Thread-safety: none; the owner of the ledger (the chain's write lock) provides exclusion.
// Each manager copy takes that manager's own lock only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block/block.h"
#include "core/credit_score/credit_score.h"
#include "core/ledger/ledger_state.h"
#include "core/token/token.h"
#include "core/transaction/transaction.h"

namespace zovuduv::core {

class LedgerJournal {
 public:
  // Whether every writer of `kind`'s application records in the journal.
  static bool CoversKind(std::string_view kind);
  // Whether every transaction of `block` is of a covered kind.
  static bool Covers(const Block& block);

  // Starts a block's journal: forgets earlier records (keeping their storage) and saves the
  // scalars.
  void Begin(const LedgerState& ledger);

  // Before `tx` is applied: the whole containers its kind may change, unless already saved for
  // this block.
  void BeforeTransaction(const LedgerState& ledger, const TokenManager& tokens,
                         const Transaction& tx);

  // Before `map` (a member of `ledger`) changes its entry `key`.
  void NoteAmount(const LedgerState& ledger, AddressAmounts LedgerState::*map,
                  std::string_view key);
  void NoteBalance(const LedgerState& ledger, std::string_view address) {
    NoteAmount(ledger, &LedgerState::balances, address);
  }
  void NoteAlive(const LedgerState& ledger, std::string_view address);
  void NoteTotmann(const LedgerState& ledger, std::string_view owner);
  // After `key` was added to the processed set (only when it was not there before).
  void NoteProcessedAdded(std::string_view key) { processed_added_.emplace_back(key); }
  // Before AdvanceCreditCounters(ledger, block).
  void NoteCreditFold(const LedgerState& ledger, const Block& block);

  // What was recorded since Begin of the parts the state hash covers: `fn(map, key)` for each
  // entry of a per-address map (a key may come more than once), and whether the bonds or the
  // tokens were saved whole (and so may have changed).
  template <typename Fn>
  void ForEachAmountKey(Fn fn) const {
    for (const AmountRecord& r : amounts_) fn(r.map, std::string_view(r.key));
  }
  bool BondsSaved() const { return bonds_.has_value(); }
  bool TokensSaved() const { return tokens_.has_value(); }

  // Puts back everything recorded since Begin, newest first, and empties the journal. Nothing
  // but the journaled writers may have changed `ledger` and `tokens` since Begin.
  void Undo(LedgerState& ledger, TokenManager& tokens);

 private:
  struct AmountRecord {
    AddressAmounts LedgerState::*map;
    std::string key;
    std::optional<uint64_t> prior;  // none: the key was absent
  };
  template <typename T>
  using KeyedRecords = std::vector<std::pair<std::string, std::optional<T>>>;

  std::vector<AmountRecord> amounts_;
  KeyedRecords<ValidatorAliveRecord> alive_;
  KeyedRecords<TotmannState> totmann_;
  std::vector<std::string> processed_added_;
  bool credit_saved_ = false;
  CreditScanCounters::FoldUndo credit_;

  uint64_t total_burned_ = 0;
  uint64_t bodrr_pool_zivi_ = 0;
  std::string bodrr_last_payout_day_;
  std::string totmann_auto_last_sweep_day_;

  std::optional<BondManager> bonds_;
  std::optional<PeerRegistry> peer_registry_;
  std::optional<PeerReportAggregator> peer_reports_;
  std::optional<NameRegistry> names_;
  std::optional<DIDRegistry> dids_;
  std::optional<PauseMap> pause_start_;
  std::optional<PauseMap> pause_end_;
  std::optional<TokenManager> tokens_;
};

}  // namespace zovuduv::core
