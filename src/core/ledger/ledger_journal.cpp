/*
 * Remembers prior values while a block is applied and writes them back if the block is refused. A
 * constexpr table maps a transaction kind to a bit mask of containers: BeforeTransaction copies
 * those whole, and CoversKind answers from the same table. Finer changes go into append-only
 * record lists through the Note methods. Begin has to run before the first change, since Undo
 * writes the scalars back without checking that they were saved. Undo then replays the lists from
 * the newest record to the oldest and moves the whole copies back.
 */
#include "core/ledger/ledger_journal.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zovuduv::core {
namespace {

// The containers a kind's application may change besides the single-entry records and the
// scalars, which every covered kind records at its write sites.
enum Whole : uint8_t {
  // Still a covered kind: its changes are undone from the entry records and the scalars alone, so
  // it costs no container copy.
  kNone = 0,
  kBonds = 1 << 0,
  kPeerRegistry = 1 << 1,
  kPeerReports = 1 << 2,
  kNames = 1 << 3,
  kDids = 1 << 4,
  kPauses = 1 << 5,
  kTokens = 1 << 6,
};

// One row of the table; `whole` is an OR of Whole bits.
struct KindCoverage {
  std::string_view kind;
  uint8_t whole;
};

// Every kind tx_application.cpp gives an effect, with what its writers (and the helpers they
// call) change whole. A kind missing here is not covered.
constexpr std::array kCoverage = {
    KindCoverage{kTxCoinbase, kNone},
    KindCoverage{kTxBodrrPayout, kNone},
    KindCoverage{kTxTransfer, kNone},
    KindCoverage{kTxStake, kNone},
    KindCoverage{kTxBond, kBonds},
    KindCoverage{kTxUnbond, kBonds},
    KindCoverage{kTxAutoUnbond, kBonds},
    KindCoverage{kTxSlash, kPeerReports},
    KindCoverage{kTxPeerReport, kPeerReports | kBonds},
    KindCoverage{kTxPeerRegister, kPeerRegistry},
    KindCoverage{kTxPeerCheck, kPeerRegistry},
    KindCoverage{kTxValidatorAlive, kPeerRegistry},
    KindCoverage{kTxValidatorPause, kPauses | kPeerRegistry},
    KindCoverage{kTxEmergencyUnban, kNone},
    KindCoverage{kTxEmergencyPromote, kNone},
    KindCoverage{kTxEquivocationProof, kBonds},
    KindCoverage{kTxNameRegister, kNames},
    KindCoverage{kTxNameTransfer, kNames | kDids},
    KindCoverage{kTxDidUpdate, kDids},
    KindCoverage{kTxDidRecovery, kDids},
    KindCoverage{kTxDidAttestation, kDids},
    KindCoverage{kTxTokenCreate, kTokens},
    KindCoverage{kTxTokenTransfer, kTokens},
    KindCoverage{kTxTokenMint, kTokens},
    KindCoverage{kTxTokenBurn, kTokens},
    KindCoverage{kTxTokenApprove, kTokens},
    KindCoverage{kTxTokenTransferFrom, kTokens},
    KindCoverage{kTxTotmannConfigure, kNone},
    KindCoverage{kTxTotmannHeartbeat, kNone},
    KindCoverage{kTxTotmannClaim, kNone},
    KindCoverage{kTxTotmannAutoPayout, kNone},
};

// Exact, case-sensitive match by linear scan. The pointer refers to the constexpr table, so it
// stays valid; null means the kind is not covered.
const KindCoverage* FindCoverage(std::string_view kind) {
  const auto it = std::find_if(kCoverage.begin(), kCoverage.end(),
                               [kind](const KindCoverage& c) { return c.kind == kind; });
  return it == kCoverage.end() ? nullptr : &*it;
}

// The first copy wins. A later one would hold the state after earlier transactions of the same
// block, and Undo would stop there.
template <typename T>
void SaveOnce(std::optional<T>* saved, const T& current) {
  if (!*saved) saved->emplace(current);
}

// Emptying the optional after the move matters: a second Undo would otherwise assign the
// moved-from value.
template <typename T>
void RestoreWhole(std::optional<T>* saved, T& target) {
  if (!*saved) return;
  target = std::move(**saved);
  saved->reset();
}

// Appends without looking for an earlier record of the same key; UndoKeyed's order makes
// duplicates harmless.
template <typename Map, typename Records>
void NoteKeyed(const Map& map, std::string_view key, Records* records) {
  const auto it = map.find(key);
  records->emplace_back(std::string(key),
                        it == map.end() ? std::nullopt : std::optional(it->second));
}

// Backwards, so the oldest record of a key is applied last. An entry going 5, 7, 9 leaves records
// 5 and 7; the replay writes 7, then 5.
template <typename Map, typename Records>
void UndoKeyed(Records* records, Map& map) {
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    if (it->second) {
      map.insert_or_assign(std::move(it->first), std::move(*it->second));
    } else if (const auto e = map.find(it->first); e != map.end()) {
      map.erase(e);
    }
  }
  records->clear();
}

}  // namespace

bool LedgerJournal::CoversKind(std::string_view kind) { return FindCoverage(kind) != nullptr; }

// True for a block without transactions.
bool LedgerJournal::Covers(const Block& block) {
  return std::all_of(block.transactions.begin(), block.transactions.end(),
                     [](const Transaction& tx) { return CoversKind(tx.type); });
}

// Also drops the records of a block that was kept. A whole copy left over from it would block
// SaveOnce and take Undo back too far. credit_ may stay stale, as credit_saved_ guards it.
void LedgerJournal::Begin(const LedgerState& ledger) {
  amounts_.clear();
  alive_.clear();
  totmann_.clear();
  processed_added_.clear();
  credit_saved_ = false;
  bonds_.reset();
  peer_registry_.reset();
  peer_reports_.reset();
  names_.reset();
  dids_.reset();
  pause_start_.reset();
  pause_end_.reset();
  tokens_.reset();
  total_burned_ = ledger.total_burned;
  bodrr_pool_zivi_ = ledger.bodrr_pool_zivi;
  bodrr_last_payout_day_ = ledger.bodrr_last_payout_day;
  totmann_auto_last_sweep_day_ = ledger.totmann_auto_last_sweep_day;
}

void LedgerJournal::BeforeTransaction(const LedgerState& ledger, const TokenManager& tokens,
                                      const Transaction& tx) {
  const KindCoverage* c = FindCoverage(tx.type);
  // Nothing is recorded here for an uncovered kind, so the caller has to check Covers first.
  if (c == nullptr) return;
  if (c->whole & kBonds) SaveOnce(&bonds_, ledger.bond_mgr);
  if (c->whole & kPeerRegistry) SaveOnce(&peer_registry_, ledger.peer_registry);
  if (c->whole & kPeerReports) SaveOnce(&peer_reports_, ledger.peer_report_agg);
  if (c->whole & kNames) SaveOnce(&names_, ledger.name_reg);
  if (c->whole & kDids) SaveOnce(&dids_, ledger.did_reg);
  if (c->whole & kPauses) {
    SaveOnce(&pause_start_, ledger.validator_pause_start);
    SaveOnce(&pause_end_, ledger.validator_pause_end);
  }
  if (c->whole & kTokens) SaveOnce(&tokens_, tokens);
}

// The member pointer lets one list serve several maps while keeping the order of the writes across
// them.
void LedgerJournal::NoteAmount(const LedgerState& ledger, AddressAmounts LedgerState::*map,
                               std::string_view key) {
  const AddressAmounts& m = ledger.*map;
  const auto it = m.find(key);
  amounts_.push_back(
      AmountRecord{.map = map,
                   .key = std::string(key),
                   .prior = it == m.end() ? std::nullopt : std::optional(it->second)});
}

void LedgerJournal::NoteAlive(const LedgerState& ledger, std::string_view address) {
  NoteKeyed(ledger.validator_alive_blocks, address, &alive_);
}

void LedgerJournal::NoteTotmann(const LedgerState& ledger, std::string_view owner) {
  NoteKeyed(ledger.totmann_by_owner, owner, &totmann_);
}

void LedgerJournal::NoteCreditFold(const LedgerState& ledger, const Block& block) {
  // Has to see the counters before the fold; the flag tells Undo that credit_ belongs to this
  // block.
  ledger.credit_counters.SaveBeforeFold(block, &credit_);
  credit_saved_ = true;
}

void LedgerJournal::Undo(LedgerState& ledger, TokenManager& tokens) {
  for (auto it = amounts_.rbegin(); it != amounts_.rend(); ++it) {
    AddressAmounts& m = ledger.*(it->map);
    if (it->prior) {
      m.insert_or_assign(std::move(it->key), *it->prior);
    } else if (const auto e = m.find(it->key); e != m.end()) {
      m.erase(e);
    }
  }
  amounts_.clear();
  UndoKeyed(&alive_, ledger.validator_alive_blocks);
  UndoKeyed(&totmann_, ledger.totmann_by_owner);
  // Erasing is right only because a key is noted just when the block itself added it.
  for (const std::string& key : processed_added_) ledger.processed_tx_hashes.erase(key);
  processed_added_.clear();
  if (credit_saved_) ledger.credit_counters.Restore(credit_);
  credit_saved_ = false;

  // Copied, not moved, so a repeated Undo writes the same values again.
  ledger.total_burned = total_burned_;
  ledger.bodrr_pool_zivi = bodrr_pool_zivi_;
  ledger.bodrr_last_payout_day = bodrr_last_payout_day_;
  ledger.totmann_auto_last_sweep_day = totmann_auto_last_sweep_day_;

  RestoreWhole(&bonds_, ledger.bond_mgr);
  RestoreWhole(&peer_registry_, ledger.peer_registry);
  RestoreWhole(&peer_reports_, ledger.peer_report_agg);
  RestoreWhole(&names_, ledger.name_reg);
  RestoreWhole(&dids_, ledger.did_reg);
  RestoreWhole(&pause_start_, ledger.validator_pause_start);
  RestoreWhole(&pause_end_, ledger.validator_pause_end);
  RestoreWhole(&tokens_, tokens);
}

}  // namespace zovuduv::core
