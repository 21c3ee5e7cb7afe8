// A validator's standing as this node judges it: the reputation (10 to 100) and the ZideScore
// (cumulative, unsigned), recomputed from the record's counters and times.
//
// Both are this node's own view (what it saw, and when) and never feed the round builder.
// Arithmetic on the score saturates: subtractions stop at 0, additions at the type's maximum.
//
// Thread-safety: pure functions on a record the caller owns (the engine calls them under its
// exclusive lock).
#pragma once

#include <cstdint>

#include "consensus/validator_info.h"
#include "util/clock.h"

namespace zovuduv::consensus {

inline constexpr int kMinReputation = 10;
inline constexpr int kMaxReputation = 100;
inline constexpr int kBaseDemotionLimit = 10;
inline constexpr int kMaxDemotionBonus = 5;
inline constexpr uint64_t kScorePerDemotionBonus = 3000;
inline constexpr int kMaxPreCommitStrikes = 6;

// Reputation from success rate, demotions and age, +5 with a bond, clamped to 10..100.
int ComputeReputation(const ValidatorInfo& v, int bond_count, util::WallTime now);
void UpdateReputation(ValidatorInfo* v, int bond_count, util::WallTime now);

// Adds what happened since the last update (new blocks, checks, violations and misses, whole
// hours, bonds, bond age, latency) and marks the record updated at `now`.
void UpdateZideScore(ValidatorInfo* v, int bond_count, util::WallTime now);

// Consecutive missed leader rounds that demote: 10, one more per 3000 points, at most 15.
int DemotionLimit(uint64_t zide_score);

// Pre-commit strikes less 2 for every whole minute since the last one, never below 0.
int DecayedPreCommitStrikes(const ValidatorInfo& v, util::WallTime now);

}  // namespace zovuduv::consensus
