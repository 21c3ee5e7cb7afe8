// Deterministic choice of leaders, validator subsets and attestation committees.
//
// Every node that is given the same names, weights and seed texts reaches the same choice: all
// randomness comes from SHA-256 of texts, and the inputs are first put into byte order of the
// names (then addresses), so neither the caller's list order nor any map order reaches a
// result. Arithmetic is integer arithmetic; divisions truncate toward zero.
//
// Maps of weights: a name missing from a credit-level map counts as credit 0, one missing from
// a committee-weight map as weight 70.
//
// Thread-safety: pure functions; they never change their arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/validator_info.h"

namespace zovuduv::consensus {

using NameWeights = std::map<std::string, int64_t, std::less<>>;

inline constexpr int64_t kDefaultCommitteeWeight = 70;
// Up to this many names the schedule picks from all names by credit weight; above, from a
// shuffled subset of at most 50 by hash alone.
inline constexpr size_t kWeightedScheduleMaxNames = 50;

// The 64 lower-case hex digits of SHA-256("<text>:<number>").
std::string GenerateSeed(std::string_view text, uint64_t number);

// 0 when n <= 0; else the first 8 bytes of SHA-256(text), big-endian, modulo n.
int64_t SeedToIndex(std::string_view text, int64_t n);

// A seeded shuffle of the validators (by name order) of which the first k, sorted by name,
// are returned; k >= the number of validators returns them all, sorted; k <= 0 none.
std::vector<ValidatorInfo> SelectValidatorSubset(std::span<const ValidatorInfo> validators,
                                                 std::string_view seed, int64_t k);
// The same subset as pointers into `validators`, valid while it is.
std::vector<const ValidatorInfo*> SelectValidatorSubsetRefs(
    std::span<const ValidatorInfo> validators, std::string_view seed, int64_t k);

// k weighted draws without replacement from the candidates (by name order); each draw's weight
// is max(1, weight(name)). Sorted by name. k >= the number of candidates returns them all.
std::vector<ValidatorInfo> SelectWeightedCommitteeSubset(
    std::span<const ValidatorInfo> candidates, int64_t k, std::string_view seed,
    const std::function<int64_t(std::string_view)>& weight);

// The attestation committee: min(n, min(40, max(7, n / 3))) members, sorted by name. A leader
// with a non-blank address is always a member; a leader without one joins only when the draw
// leaves places to fill. `leader` may be null.
std::vector<ValidatorInfo> SelectAttestationCommittee(std::span<const ValidatorInfo> validators,
                                                      const ValidatorInfo* leader,
                                                      std::string_view seed,
                                                      const NameWeights& committee_weights);

// The weight a committee draw gives the name: max(1, min(12, weight / 10)).
int64_t CommitteeDrawWeight(const NameWeights& committee_weights, std::string_view name);
// The same committee with each validator's CommitteeDrawWeight given at its position, for
// callers that draw from one pool again and again (`draw_weights` as long as `validators`).
// The members are pointers into `validators` or `leader`, valid while those are.
std::vector<const ValidatorInfo*> SelectAttestationCommitteeByDrawWeights(
    std::span<const ValidatorInfo> validators, const ValidatorInfo* leader, std::string_view seed,
    std::span<const int64_t> draw_weights);

// The weight a leader draw gives the name: max(3, credit / 20 + 3).
int64_t LeaderDrawWeight(const NameWeights& credit_levels, std::string_view name);
// WeightedLeaderSelect with each entry's LeaderDrawWeight given.
int64_t WeightedLeaderSelectByDrawWeights(std::span<const int64_t> draw_weights,
                                          std::string_view seed);

// An index into the validators (or names) in the order given, drawn with weight
// max(3, credit / 20 + 3); fewer than two entries give 0. Callers that need an order-free
// result pass a list in name order.
int64_t WeightedLeaderSelect(std::span<const ValidatorInfo> validators, std::string_view seed,
                             const NameWeights& credit_levels);
int64_t WeightedLeaderSelectByName(std::span<const std::string> names, std::string_view seed,
                                   const NameWeights& credit_levels);

// Names in byte order, the form the schedule functions below index into.
std::vector<std::string> SortedNames(std::span<const std::string> names);

// The scheduled leader of `height` at attempt `offset`; empty without names. The slot number
// does not influence the schedule.
std::string ComputeLeaderForSlot(uint64_t height, uint64_t slot, uint64_t offset,
                                 std::span<const std::string> names,
                                 const NameWeights& credit_levels);

// As ComputeLeaderForSlot for up to 50 names, except that the validator that mined the latest
// block (the first of `recent_miners`) is passed over for the next name when there is one.
std::string EffectiveRoundRobinLeaderWithRotationForSlot(uint64_t height, uint64_t slot,
                                                         uint64_t offset,
                                                         std::span<const std::string> names,
                                                         std::span<const std::string> recent_miners,
                                                         const NameWeights& credit_levels);

// With rotation up to 50 names, ComputeLeaderForSlot above.
std::string EffectiveRoundRobinLeaderForSlot(uint64_t height, uint64_t slot, uint64_t offset,
                                             std::span<const std::string> names,
                                             std::span<const std::string> recent_miners,
                                             const NameWeights& credit_levels);

// Whether `miner` is the effective leader at some offset 0..highest_offset.
bool MinerMatchesAnyScheduledLeaderForSlotWithRotation(uint64_t height, uint64_t slot,
                                                       std::span<const std::string> names,
                                                       std::string_view miner,
                                                       uint64_t highest_offset,
                                                       const NameWeights& credit_levels,
                                                       std::span<const std::string> recent_miners);

}  // namespace zovuduv::consensus
