/*
 * Turns a validator record's counters and times into a reputation, a running score and the limits
 * derived from them. The reputation is computed afresh from the record each time, while the score
 * accumulates: each counter has a last_ twin that remembers how much was already counted. The
 * caller passes in the current time, so the results depend on the arguments alone.
 */
#include "consensus/standing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace zovuduv::consensus {
namespace {

using FractionalHours = std::chrono::duration<double, std::ratio<3600>>;

double HoursSince(util::WallTime since, util::WallTime now) {
  return std::chrono::duration_cast<FractionalHours>(now - since).count();
}

void AddScore(uint64_t* score, uint64_t points) {
  *score = points > std::numeric_limits<uint64_t>::max() - *score
               ? std::numeric_limits<uint64_t>::max()
               : *score + points;
}

void SubtractScore(uint64_t* score, uint64_t points) {
  *score = points >= *score ? 0 : *score - points;
}

// Points per unit of `count` not yet taken into account; `seen` takes over the counter.
uint64_t NewUnits(uint64_t count, uint64_t* seen) {
  // A counter that stands still or falls back yields nothing and leaves the mark alone. With 5
  // seen, a count of 3 gives 0 and a later 6 gives 1.
  if (count <= *seen) return 0;
  const uint64_t n = count - *seen;
  *seen = count;
  return n;
}

// The factor must not be 0, as it is the divisor in the overflow check.
uint64_t Times(uint64_t n, uint64_t factor) {
  return n > std::numeric_limits<uint64_t>::max() / factor ? std::numeric_limits<uint64_t>::max()
                                                           : n * factor;
}

}  // namespace

int ComputeReputation(const ValidatorInfo& v, int bond_count, util::WallTime now) {
  const double success =
      v.total_leader_rounds == 0
          ? 100.0
          : std::min(100.0, static_cast<double>(v.blocks_mined) /
                                static_cast<double>(v.total_leader_rounds) * 100.0);
  const double conduct = std::max(0.0, 100.0 - 20.0 * v.demotion_count);
  const double age = std::min(100.0, HoursSince(v.registered_at, now) / 24.0 / 7.0 * 100.0);
  // Half the rounds mined, two demotions and 84 hours give 50, 60 and 50, so 20 + 24 + 10 = 54.
  double r = (success * 40.0 + conduct * 40.0 + age * 20.0) / 100.0;
  if (bond_count > 0) r += 5.0;
  r = std::clamp(r, static_cast<double>(kMinReputation), static_cast<double>(kMaxReputation));
  return static_cast<int>(r);
}

void UpdateReputation(ValidatorInfo* v, int bond_count, util::WallTime now) {
  v->reputation = ComputeReputation(*v, bond_count, now);
}

// Gains from counters come before the deductions because subtraction stops at 0. From a score of
// 0, one block and one violation give 10 and then 0; the other way round 10 would remain.
void UpdateZideScore(ValidatorInfo* v, int bond_count, util::WallTime now) {
  uint64_t& score = v->zide_score;
  AddScore(&score, Times(NewUnits(v->blocks_mined, &v->last_blocks_mined), 10));
  AddScore(&score, Times(NewUnits(v->blocks_validated, &v->last_blocks_validated), 2));
  if (v->last_zide_score_update != util::WallTime{}) {
    const double h = HoursSince(v->last_zide_score_update, now);
    // The check also keeps a negative span, after the clock went back, out of the unsigned
    // conversion.
    if (h >= 1.0) AddScore(&score, Times(static_cast<uint64_t>(std::floor(h)), 5));
  }
  if (bond_count > 0) AddScore(&score, static_cast<uint64_t>(bond_count));
  if (v->first_bond_time != util::WallTime{}) {
    const double d = std::floor(HoursSince(v->first_bond_time, now) / 24.0);
    if (d > 0) AddScore(&score, Times(static_cast<uint64_t>(d), 3));
  }
  // An average of exactly 500 still earns points; above 500 and up to 2000 nothing changes.
  if (v->latency_samples >= 10 && v->avg_latency_ms > 0) {
    if (v->avg_latency_ms <= 500) {
      AddScore(&score, 4);
    } else if (v->avg_latency_ms > 2000) {
      SubtractScore(&score, 3);
    }
  }
  AddScore(&score, Times(NewUnits(v->integrity_checks, &v->last_integrity_checks), 2));
  SubtractScore(&score,
                Times(NewUnits(v->integrity_violations, &v->last_integrity_violations), 30));
  SubtractScore(&score, Times(NewUnits(v->total_missed_rounds, &v->last_total_missed_rounds), 5));
  // Has to follow the hour bonus, which reads the previous time.
  v->last_zide_score_update = now;
}

int DemotionLimit(uint64_t zide_score) {
  // The minimum is taken in 64 bits, before the cast, so a huge score cannot overflow the int.
  return kBaseDemotionLimit + static_cast<int>(std::min<uint64_t>(
                                  kMaxDemotionBonus, zide_score / kScorePerDemotionBonus));
}

int DecayedPreCommitStrikes(const ValidatorInfo& v, util::WallTime now) {
  if (v.no_pre_commit_strikes <= 0) return 0;
  if (v.last_no_pre_commit_at == util::WallTime{}) return v.no_pre_commit_strikes;
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(now - v.last_no_pre_commit_at).count();
  // Without this, a last strike lying in the future would add strikes: minus 3 minutes would turn
  // 5 into 11.
  if (minutes <= 0) return v.no_pre_commit_strikes;
  const int64_t left = static_cast<int64_t>(v.no_pre_commit_strikes) - 2 * minutes;
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace zovuduv::consensus
