// Ledger-state snapshots: a complete copy of one chain's ledger state after a given block,
// with that block's height and hash and the state hash over exactly this state.
//
// Snapshots are the rollback point of block acceptance (taken in memory before a block and
// applied again when it does not fit), the restart point on disk (`state_snapshot.json` beside
// the block database, rewritten every 20 blocks with rotated numbered copies) and the unit seed
// nodes hand to new nodes.
//
// The chain object owns the state and the lock; the functions here take the chain's inputs
// explicitly (the ledger state, the token manager, the chain's counters, its tip and a block
// lookup), so the chain's methods are thin wrappers and tests need no chain.
//
// Ownership: a StateSnapshot is a value that shares no record with the live state: bond
// records and requests, registry entries, token contracts, identity documents and the
// validator state are all copied, so a rollback restores records changed in place too.
// Thread-safety: the caller holds the chain's lock as each function says; the managers are
// read under their own read locks, one at a time.
// Errors: the German texts given with each function.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ledger/ledger_state.h"
#include "core/state_hash/state_hash.h"
#include "core/token/token.h"
#include "core/validator_state/validator_state.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/time_text.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

// The component the snapshot code's log lines name.
inline constexpr std::string_view kSnapshotComponent = "Snapshot";
inline constexpr int64_t kSnapshotVersion = 1;
inline constexpr int64_t kSnapshotProtocolVersion = 6;
// The chain writes a snapshot when its height reaches a multiple of this.
inline constexpr uint64_t kSnapshotIntervalBlocks = 20;

// The running figures of one miner.
struct MinerStats {
  int64_t blocks_mined = 0;
  uint64_t total_reward_zivi = 0;
  uint64_t last_mined_block = 0;
  int64_t last_mined_time = 0;  // the block's Unix-seconds timestamp
  std::string miner_address;
  std::string version;
  double hash_rate = 0;

  // Keys blocks_mined, total_reward_zivi, last_mined_block, last_mined_time, miner_address,
  // version, hash_rate; all always written.
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const MinerStats&, const MinerStats&) = default;
};
util::Result<MinerStats> MinerStatsFromJson(const boost::json::object& o);

// The chain-level fields a snapshot carries beside the ledger state.
struct ChainCounters {
  int64_t difficulty = 0;
  int64_t total_tx_count = 0;
  int64_t total_coinbase_tx = 0;
  int64_t total_transfer_tx = 0;
  uint64_t total_mined_zivi = 0;
  int64_t total_mine_time_ms = 0;
  int64_t mine_time_count = 0;
  std::map<std::string, MinerStats, std::less<>> miner_stats;
  std::map<std::string, std::vector<uint64_t>, std::less<>> miner_block_heights;

  friend bool operator==(const ChainCounters&, const ChainCounters&) = default;
};

// What one snapshot text is written from, borrowed for the call: the members of a
// StateSnapshot, or a chain's live state when the chain writes its snapshot without copying
// that state first. Null `chain` writes default counters, null `tokens` the null token members,
// null `validator_state` no validator state.
struct SnapshotJsonParts {
  int64_t version = kSnapshotVersion;
  int64_t protocol_version = kSnapshotProtocolVersion;
  uint64_t height = 0;
  std::string_view block_hash;
  util::TimeWithOffset created_at;
  const ChainCounters* chain = nullptr;
  const LedgerState* ledger = nullptr;  // required
  // Written in place of `ledger->validator_zide_scores`; null writes the ledger's own.
  const AddressAmounts* zide_scores = nullptr;
  const TokenManagerState* tokens = nullptr;
  std::string_view state_hash;  // empty: left out
  const ValidatorState* validator_state = nullptr;
};
// The text StateSnapshot::WriteJson writes, of `parts`.
void WriteSnapshotJson(util::json::Writer* w, const SnapshotJsonParts& parts);

struct StateSnapshot {
  int64_t version = kSnapshotVersion;
  int64_t protocol_version = kSnapshotProtocolVersion;
  uint64_t height = 0;  // index of the block after which the state stands
  std::string block_hash;
  util::TimeWithOffset created_at;
  ChainCounters chain;
  // The copied ledger state. The emergency maps and the peer reports are not part of a
  // snapshot (written nowhere, never applied); the credit scan counters travel only in memory.
  LedgerState ledger;
  // Absent for a chain without a token manager (written as null).
  std::optional<TokenManagerState> tokens;
  std::string state_hash;  // empty: not computed
  // The chain's validator state at the snapshot's block, when the chain keeps one.
  std::optional<ValidatorState> validator_state;

  // The hash of the carried state (ComputeStateHash over ledger and token balances).
  std::string ComputeHash() const;

  // The members in file order (version … state_hash, then validator_state), maps by key, the
  // documented members left out when empty; compact.
  void WriteJson(util::json::Writer* w) const;
  util::Result<std::string> ToJSON() const;
  // The members as WriteSnapshotJson takes them, borrowed from this snapshot.
  SnapshotJsonParts Parts() const;
};

// Reads the form WriteJson writes; absent or null maps and lists read as empty. Checks no
// version (LoadSnapshot and ApplySnapshot do).
util::Result<StateSnapshot> StateSnapshotFromJson(const boost::json::object& o);
util::Result<StateSnapshot> ParseStateSnapshot(std::string_view text);

// The chain's block at a height as snapshots compare it.
struct SnapshotBlockRef {
  std::string hash;
  std::string state_hash;  // empty when the block carries none
};
// The chain's block at a height (window or block database), or none.
using SnapshotBlockLookup = std::function<std::optional<SnapshotBlockRef>(uint64_t height)>;
// The consensus engine's current score of every validator address.
using ZideScoreProvider = std::function<AddressAmounts()>;

// What snapshot creation reads from the chain. Pointers are borrowed for the call.
struct SnapshotSource {
  const LedgerState* ledger = nullptr;
  const TokenManager* tokens = nullptr;  // null: the chain has no token manager
  const ChainCounters* chain = nullptr;
  const ValidatorState* validator_state = nullptr;  // null: not carried
  // The tip: the window's newest block (index, hash, state hash); none when it is empty.
  std::optional<uint64_t> tip_height;
  SnapshotBlockRef tip;
  ZideScoreProvider zide_scores;  // may be empty
  util::Clock* clock = nullptr;   // null: util::GetClock()
};

// Builds a snapshot of the current state; the caller holds the chain's lock (read or write).
// Changes nothing live: a non-empty result of the score provider is merged into the copy's
// validator scores only (the chain stores them with StoreSnapshotScores under its write lock).
// Errors: "keine Blöcke vorhanden" without a tip; "snapshot bei Height %d nicht verifiziert:
// block_state=%s computed=%s" (16-character prefixes) when the tip carries another state hash.
util::Result<StateSnapshot> CreateSnapshot(const SnapshotSource& source);
// CreateSnapshot's checks of the source for a snapshot whose state hashes to `state_hash`,
// with its errors.
util::Result<> CheckSnapshotTip(const SnapshotSource& source, std::string_view state_hash);
// Merges a non-empty result of the source's score provider into `scores`.
void MergeProviderScores(const SnapshotSource& source, AddressAmounts* scores);

// Stores the snapshot's validator scores as the chain's own (the provider's merge).
void StoreSnapshotScores(const StateSnapshot& snapshot, LedgerState* live);

// Where ApplySnapshot writes. Pointers are borrowed for the call.
struct SnapshotTarget {
  LedgerState* ledger = nullptr;
  TokenManager* tokens = nullptr;  // null: the chain has no token manager
  ChainCounters* chain = nullptr;
};

// Replaces the ledger state by the snapshot's; the caller holds the chain's write lock. The new
// state is built aside and swapped in only after every check passed, so a failed apply changes
// nothing. The emergency maps and the peer reports stay as they are.
// Errors: "snapshot ProtocolVersion %d != erwartet %d — Full-Rebuild erforderlich";
// "snapshot hash mismatch bei Height %d: snapshot=%s chain=%s" when the snapshot lies below
// `chain_height` and the chain's block there has another hash (empty for a missing block);
// "snapshot StateHash-Mismatch bei Height %d: erwartet=%s berechnet=%s" when the snapshot
// carries a state hash the copied state does not give (16-character prefixes).
util::Result<> ApplySnapshot(const StateSnapshot& snapshot, uint64_t chain_height,
                             const SnapshotBlockLookup& lookup, const SnapshotTarget& target);

// Whether the chain holds the snapshot's block: the chain height is above 0 and above the
// snapshot's height, the block at that height has the snapshot's block hash and, when the block
// carries a state hash, the snapshot's state hash equals it. The caller holds the chain's lock.
bool SnapshotAlignsWithChain(const StateSnapshot* snapshot, uint64_t chain_height,
                             const SnapshotBlockLookup& lookup);

// The first 16 characters of a hash, all of it when shorter (the snapshot texts' form).
std::string_view HashPrefix16(std::string_view hash);

}  // namespace zovuduv::core
