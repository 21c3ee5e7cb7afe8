// The ledger state of one chain: balances, nonces, processed transactions, the burned total,
// the validator pause, emergency, equivocation and liveness maps, the dead-man switches and
// their sweep day, the reward pool and its payout day, the credit-score cache with the block
// scan's counters, and the feature managers.
//
// The chain owns one LedgerState and changes it only while it applies a block, with the index
// of that block as the clock of every window, grace and cooldown (the daily sweep and payout
// follow the block's UTC timestamp), and at snapshot points, where it refreshes the credit
// scores. The chain-level operations are free functions on it, so they run the same in block
// acceptance, in replays and in tests: the validator economy (slashes, peer reports, pauses)
// here, the dead-man switch, the reward pool and the credit scores in totmann_ops.h,
// bodrr_ops.h and credit_ops.h over the state and a ChainView.
//
// Ownership: a LedgerState is a value. Copying it copies every manager deeply: a copy taken
// before a block shares no record with the state the block then changes, so a rollback by
// assignment restores the exact prior state, records changed in place included.
// Thread-safety: the plain fields carry no lock; the owner (the chain's lock) provides
// exclusion. Each manager guards itself with its own lock, taken after the owner's and never
// together with another manager's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/block/block.h"
#include "core/bond/bond.h"
#include "core/credit_score/credit_score.h"
#include "core/did/did.h"
#include "core/ledger/chain_view.h"
#include "core/name_service/name_service.h"
#include "core/peer_registry/peer_registry.h"
#include "core/peer_report/peer_report.h"
#include "core/totmann/totmann.h"
#include "core/transaction/transaction.h"
#include "core/validator_state/validator_pause.h"
#include "util/result.h"

namespace zovuduv::core {

// The cap of one equivocation slash.
inline constexpr uint64_t kEquivocationSlashZivi = 50'000'000;  // 0.5 ZIDE

// Address -> zivi, or -> height; ordered so that every walk is the same on every node.
using AddressAmounts = std::map<std::string, uint64_t, std::less<>>;

// The last `validator_alive` of a sender.
struct ValidatorAliveRecord {
  uint64_t block = 0;
  std::string node_name;
  std::string version;

  friend bool operator==(const ValidatorAliveRecord&, const ValidatorAliveRecord&) = default;
};

struct LedgerState {
  AddressAmounts balances;  // a missing address holds 0
  AddressAmounts nonces;    // the sender's next nonce
  std::set<std::string, std::less<>> processed_tx_hashes;
  uint64_t total_burned = 0;  // raised by every burn

  PauseMap validator_pause_start;       // node name -> height of the "start"
  PauseMap validator_pause_end;         // node name -> last height covered
  AddressAmounts emergency_unbans;      // target address -> height of the last unban
  AddressAmounts emergency_promotions;  // target address -> height of the last promotion
  AddressAmounts equivocation_last_slash_block;
  std::map<std::string, ValidatorAliveRecord, std::less<>> validator_alive_blocks;

  TotmannSwitches totmann_by_owner;
  std::string totmann_auto_last_sweep_day;  // "YYYY-MM-DD" (UTC) or ""

  uint64_t bodrr_pool_zivi = 0;
  std::string bodrr_last_payout_day;  // "YYYY-MM-DD" (UTC) or ""

  CreditScoreMap credit_scores;          // refreshed at snapshot points
  AddressAmounts validator_zide_scores;  // stored with the last snapshot
  // The block scan behind credit scores, advanced with every applied block; a rollback by
  // assignment restores it with the rest.
  CreditScanCounters credit_counters;

  BondManager bond_mgr;
  PeerRegistry peer_registry;
  // Reports live in memory only: snapshots leave them out.
  PeerReportAggregator peer_report_agg;
  NameRegistry name_reg;
  DIDRegistry did_reg;

  uint64_t BalanceOf(std::string_view address) const;
};

// Burns at most kEquivocationSlashZivi from `offender`: whole bonds lent to it first, in list
// order (a bond left below 5 ZIDE ends at `height` as "slash"), then its balance. Adds the
// total to the burned total and returns it; 0 when there is neither bond nor balance.
uint64_t ExecuteEquivocationSlash(LedgerState& state, std::string_view offender, uint64_t height);

// Burns `percent` (1 to 100, else nothing) of each active bond lent to `candidate` (a bond
// left below 5 ZIDE ends at `block_index` as "slash"); its balance is not touched. Prints
// "[SLASH] %d ZIVI (%.2f ZIDE) von %s geburned (%d%% von %d ZIVI gebondet)" when it cut the
// bonds. Returns the burned zivi.
uint64_t ExecuteSlash(LedgerState& state, std::string_view candidate, int64_t percent,
                      uint64_t block_index);

// Applies one `peer_report` at `block_index`: the recipient is the target, and the reporter is
// the sender, counted only when the transaction verifies (so only the signer can be counted).
// When three reporters of the category lie in the window and the target's cooldown is over,
// the target's bonds are slashed by the category's percent; when that burned something, the
// slash is recorded (cooldown, history, the target's reports cleared) and returned as a `slash`
// transaction with the report's timestamp. Anything else, a payload that does not parse
// included, returns none; reports stay when nothing was burned.
std::optional<Transaction> ProcessPeerReport(LedgerState& state, const Transaction& tx,
                                             uint64_t block_index);

// Records the slash of a `slash` transaction for its recipient at the record's block height;
// bonds and balances stay. Other kinds and unparsable records change nothing.
void ProcessSlash(LedgerState& state, const Transaction& tx);

// The wallet address behind a node name: the miner address of the name's latest block, else
// the lowest validator address of a registry entry with that node name, else the lowest address
// whose `validator_alive` record names it; "" for the empty name or when nothing matches. Taking
// the lowest match keeps the answer the same on every node whatever order records came in.
std::string ResolveMinerAddressForNodeName(const LedgerState& state, const ChainView& chain,
                                           std::string_view node_name);

// ApplyValidatorPauseFromTx on the state's two pause maps.
util::Result<> ApplyValidatorPauseFromTx(LedgerState& state, const Transaction& tx,
                                         uint64_t block_index);

}  // namespace zovuduv::core
