// The epoch snapshot: for one epoch of 20 heights, the sorted validator set, the scheduled
// proposer of each slot and each slot's attestation committee. Every node computes it from the
// same names, records and seed text with SHA-256 alone, so all agree without exchanging it.
// The epoch of a height is height / 20, its slot index height % 20; later attempts at a
// height (slot offsets) walk the sorted set onward from the scheduled proposer.
//
// Ownership: a snapshot is built once and never changed; it is shared as
// std::shared_ptr<const EpochSnapshot>.
// Thread-safety: a snapshot may be read from any number of threads; DeterministicRng is a
// plain value used by one computation.
// Errors: none; too few validators give no snapshot, lookups outside the schedule give an
// empty text or no list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/validator_state/validator_state.h"
#include "util/sha256.h"

namespace zovuduv::core {

inline constexpr uint64_t kSlotsPerEpoch = 20;
inline constexpr size_t kMinEpochValidators = 3;
// The raw weight of a validator without a record or with a weight below 1.
inline constexpr int64_t kDefaultReliability = 70;

// Pseudo-random numbers every node reproduces from a 32-byte seed: block k of output is
// SHA-256(seed || k as 8 bytes big-endian), read 4 bytes at a time, big-endian.
class DeterministicRng {
 public:
  explicit DeterministicRng(const util::Sha256Digest& seed) : seed_(seed) {}

  // The next block of output; the read position starts over.
  void NextBytes();
  uint32_t Uint32();
  // Uniform in [0, n) by rejection below the largest multiple of n; 0 without drawing for
  // n <= 1. n must be below 2^32 (weights derived from the chain keep totals far below).
  int64_t Intn(int64_t n);

 private:
  util::Sha256Digest seed_;
  uint64_t counter_ = 0;
  util::Sha256Digest buf_{};
  size_t pos_ = 32;  // 32: used up
};

struct EpochSnapshot {
  uint64_t epoch = 0;
  std::vector<std::string> validator_set;  // distinct, ascending by bytes; its size is n
  // Raw weight per name: the record's committee_weight when at least 1, else 70.
  std::map<std::string, int64_t, std::less<>> reliability_scores;
  // Committee draw weight per name: max(1, raw / 10).
  std::map<std::string, int64_t, std::less<>> committee_weights;
  util::Sha256Digest seed{};                         // SHA-256 of the seed text
  std::vector<std::string> proposers;                // slot index 0..19, offset 0
  std::vector<std::vector<std::string>> committees;  // slot index 0..19, offset 0, each sorted

  // min(n, min(20, max(3, n / 3))).
  size_t CommitteeSize() const;
  // Entry height % 20 of the schedule; "" / none outside it.
  std::string ProposerForHeight(uint64_t height) const;
  std::optional<std::vector<std::string>> CommitteeForHeight(uint64_t height) const;
  // The proposer of attempt `offset`: the scheduled one for 0, else the validator `offset`
  // places after it in the sorted set, wrapping around. "" for an empty set.
  std::string ProposerForSlotOffset(uint64_t height, uint64_t offset) const;
  // The committee of attempt `offset`; later attempts are drawn anew (slot key
  // offset + (height % 20) × 1000) on every call.
  std::optional<std::vector<std::string>> CommitteeForSlotOffset(uint64_t height,
                                                                 uint64_t offset) const;
  // The distinct proposers of attempts 0..count−1, in order of first appearance.
  std::vector<std::string> MissedProposersBetween(uint64_t height, int64_t count) const;
  // 16 hex digits: the first 8 bytes of SHA-256 of
  // "epoch=<epoch>|validators=<n>|seed=<first 8 seed bytes in hex>" followed by
  // "|<name>:<raw weight>" per name in set order. Schedule and draw weights are not covered.
  std::string Hash() const;
  std::string HashText() const;

  // The committee of (proposer, slot key): the whole set when the size reaches n, else the
  // proposer plus size − 1 others drawn by weight, sorted.
  std::vector<std::string> SlotCommittee(std::string_view proposer, uint64_t slot_key) const;
};

// The snapshot of an on-chain validator state: the active records whose name is neither empty
// nor "genesis" and whose exclusion has ended by the state's epoch (height / 20). None without
// a state or with fewer than 3 such names.
std::shared_ptr<const EpochSnapshot> ComputeEpochSnapshot(uint64_t epoch,
                                                          const ValidatorState* state,
                                                          std::string_view seed_text);
// The snapshot of a plain name list, every name weighted 70. Its epoch is `epoch` (0 for the
// genesis form; the slot driver passes the epoch it schedules above height 30, which the hash
// covers). Duplicates count once; "" and "genesis" are dropped; none when fewer than 3 names
// remain.
std::shared_ptr<const EpochSnapshot> ComputeGenesisEpochSnapshot(std::span<const std::string> names,
                                                                 std::string_view seed_text,
                                                                 uint64_t epoch = 0);

// Draws k names by weight (max(1, weight), absent 0 → 1) without replacement, in draw order;
// all candidates in their order when k reaches their number.
std::vector<std::string> WeightedSelect(std::span<const std::string> candidates, int64_t k,
                                        const std::map<std::string, int64_t, std::less<>>& weights,
                                        DeterministicRng* rng);

}  // namespace zovuduv::core
