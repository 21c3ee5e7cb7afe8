// The validator state transition: how one block advances the on-chain validator records, and
// the chain's use of it (replay when a chain has no state yet, the validator_state_hash check
// of accepted blocks, the hash builders put into new blocks).
//
// The chain keeps a ChainValidatorState and calls these functions with its own block lookup;
// everything here is a function of (state or none, block, earlier blocks), so every node that
// holds the same chain derives the same state and hash.
//
// A block's validator_state_hash is part of its hash and is never written after the fact:
// builders set it from ComputeNextValidatorStateHash before hashing, and acceptance leaves an
// empty field empty. From kAttestationHashHeight on, a block whose field is empty or differs
// from the computed hash is refused, but only while the chain's state is verified (derived from
// the whole chain); an unverified state, rebuilt from only the last 200 blocks, cannot tell a
// bad block from its own missing history, so there and below that height a differing hash is
// only reported.
//
// Thread-safety: pure functions; published states are immutable and may be shared freely.
// The lookup is called on the caller's thread only.
// Errors: only ApplyValidatorStateTransition and CheckSnapshotValidatorState fail, with the
// German texts given there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/block/block.h"
#include "core/validator_state/validator_state.h"
#include "util/result.h"

namespace zovuduv::core {

// The fixed parameters of the transition; every call site uses kValidatorStateParams.
struct ValidatorStateParams {
  uint64_t epoch_blocks = 200;  // counting window; also the length of the replay
  uint64_t inactivity_blocks = 500;
  int64_t attest_decrement = 1;
  int64_t miss_increment = 2;
  int64_t max_discipline = 50;
};
inline constexpr ValidatorStateParams kValidatorStateParams{};

inline constexpr int64_t kMissedProposalPenalty = 5;
// An equivocation excludes its offender until the current epoch plus this many epochs.
inline constexpr uint64_t kEquivocationExclusionEpochs = 10;
inline constexpr uint64_t kEpochLength = 20;  // heights per epoch

// The block of a height, or none when the chain has none (pruned or not yet there).
using BlockLookup = std::function<std::optional<Block>(uint64_t height)>;

// The state after `block`; a null `state` counts as empty (height 0, window start 0). The
// input is not changed.
ValidatorState ApplyBlock(const ValidatorState* state, const Block& block,
                          const ValidatorStateParams& params = kValidatorStateParams);

// min(window_alive, 20) + min(window_blocks, 15) + 50, from kAttestationHashHeight on less
// min(2 × discipline, 40), clamped to 1..100. `height` is that of the block being applied.
int64_t ComputeOnChainWeight(const ValidatorRecord& record, uint64_t height);

// Replays heights first..last inclusive from an empty state whose window start is the window
// of `first`; heights the lookup does not have are skipped.
ValidatorState BuildGenesisValidatorState(
    const BlockLookup& lookup, uint64_t first, uint64_t last,
    const ValidatorStateParams& params = kValidatorStateParams);

// The state a chain starts from when its genesis block lists validators: one active record of
// weight 50 per name, all counters 0, height 0 and window start 0.
ValidatorState InitialValidatorState(std::span<const std::string> names);

// What a chain holds.
struct ChainValidatorState {
  std::shared_ptr<const ValidatorState> state;  // null: absent
  // Derived from every block since genesis (a replay from height 0 with no block missing, or a
  // snapshot state whose hash matched its block). Only then are mismatches refused.
  bool verified = false;
};

struct ValidatorStateStep {
  ChainValidatorState next;   // store this as the chain's state
  std::string computed_hash;  // next.state->Hash()
};

// The state a block at `height` starts from: `current` when present; otherwise the replay of
// up to 200 earlier blocks (heights max(0, height − 200) .. height − 1; none for height 0),
// verified only when it starts at genesis and no height is missing. With `announce` a rebuild
// prints "[VALIDATOR-STATE] Genesis-State gebaut: height=%d validators=%d replay=%d..%d".
ChainValidatorState StartingValidatorState(const ChainValidatorState& current, uint64_t height,
                                           const BlockLookup& lookup, bool announce);

// Block acceptance's step, after the block's transactions were applied and its ledger state
// hash accepted. Prints the mismatch report on standard output with the first 16 characters of
// both hashes: below kAttestationHashHeight "[VALIDATOR-STATE] WARNING:
// ValidatorStateHash-Mismatch bei Block #%d! block=%s computed=%s", from it on
// "[VALIDATOR-STATE] REJECT: ValidatorStateHash-Mismatch bei Block #%d! block=%s computed=%s
// (hash-anchored attestations aktiv)". Refuses the block, from kAttestationHashHeight on and
// with a verified state, when its field is empty or differs: "ValidatorStateHash-Mismatch bei
// Block #%d: block=%s computed=%s" (full hashes); the caller then keeps `current`. The block is
// never changed.
util::Result<ValidatorStateStep> ApplyValidatorStateTransition(const ChainValidatorState& current,
                                                               const Block& block,
                                                               const BlockLookup& lookup);

// The hash the block will produce when accepted on top of `current` (a transient replay when
// absent, as acceptance would build it, but silent). Builders call it once the block's
// transactions, producer, committee, missed proposers and attestation lists are final.
std::string ComputeNextValidatorStateHash(const ChainValidatorState& current, const Block& block,
                                          const BlockLookup& lookup);

// A state carried by a ledger-state snapshot is taken only when its height is the index of
// `block` (the block at the snapshot's height) and, when that block carries a
// validator_state_hash, its Hash() equals it: "ValidatorState des Snapshots passt nicht zu
// Block #%d: height=%d state=%s block=%s".
util::Result<> CheckSnapshotValidatorState(const ValidatorState& state, const Block& block);

}  // namespace zovuduv::core
