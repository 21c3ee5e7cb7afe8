/*
 * Runs the reputation, score, demotion limit and strike decay against tables of records with
 * hand-computed results. Each row fills a new record, placing its times backwards from one fixed
 * instant, and passes that same instant as the current time, so nothing depends on the real clock.
 * A zero duration in a row leaves the record's time at "never".
 */
#include "consensus/standing.h"

#include <gtest/gtest.h>

#include <limits>

namespace zovuduv::consensus {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Far from the epoch, which stands for "never", so that subtracting the ages used here cannot
// produce that value by accident.
const util::WallTime kNow{seconds(1'800'000'000)};

TEST(ReputationTest, WeighsSuccessConductAndAge) {
  struct Case {
    const char* what;
    uint64_t mined, leader_rounds;
    int demotions;
    util::Nanos age;
    int bonds;
    int want;
  };
  // The three parts weigh 40, 40 and 20. A fresh record has full success and conduct but no age,
  // hence 80. Nine blocks in three rounds would be 300 percent and count as 100. In the last row
  // six demotions would give -20 for conduct, which counts as 0, and the total of 0 is lifted to
  // 10.
  const Case cases[] = {
      {"fresh record", 0, 0, 0, hours(0), 0, 80},
      {"one week old", 0, 0, 0, hours(24 * 7), 0, 100},
      {"week old with a bond stays at the ceiling", 0, 0, 0, hours(24 * 7), 1, 100},
      {"fresh record with a bond", 0, 0, 0, hours(0), 2, 85},
      {"two demotions, half the rounds, 3.5 days", 3, 6, 2, hours(84), 0, 54},
      {"more produced than led caps success", 9, 3, 0, hours(0), 0, 80},
      {"nothing good left falls to the floor", 0, 5, 6, hours(0), 0, 10},
  };
  for (const Case& c : cases) {
    ValidatorInfo v;
    v.blocks_mined = c.mined;
    v.total_leader_rounds = c.leader_rounds;
    v.demotion_count = c.demotions;
    v.registered_at = kNow - c.age;
    EXPECT_EQ(ComputeReputation(v, c.bonds, kNow), c.want) << c.what;
    UpdateReputation(&v, c.bonds, kNow);
    EXPECT_EQ(v.reputation, c.want) << c.what;
  }
}

TEST(ZideScoreTest, AddsWhatHappenedSinceTheLastUpdate) {
  struct Case {
    const char* what;
    uint64_t start;
    uint64_t mined, validated, missed, checks, violations;
    util::Nanos since_update;  // 0: never updated before
    util::Nanos bond_age;      // 0: no first bond
    int bonds;
    uint64_t latency_samples;
    double latency_ms;
    uint64_t want;
  };
  // The first row is 100 + 4 * 10 + 10 * 2 - 5 = 155, with nothing for half an hour. 150 minutes
  // hold two whole hours, worth 10. Sixty hours of bond age are two whole days, so 3 bonds + 2 * 3
  // = 9.
  const Case cases[] = {
      {"blocks, validations and a miss", 100, 4, 10, 1, 0, 0, minutes(30), {}, 0, 0, 0, 155},
      {"whole hours count", 100, 0, 0, 0, 0, 0, minutes(150), {}, 0, 0, 0, 110},
      {"never updated: no time bonus", 100, 0, 0, 0, 0, 0, {}, {}, 0, 0, 0, 100},
      {"a violation stops at zero", 5, 0, 0, 0, 0, 1, minutes(1), {}, 0, 0, 0, 0},
      {"misses stop at zero", 3, 0, 0, 2, 0, 0, minutes(1), {}, 0, 0, 0, 0},
      {"checks", 0, 0, 0, 0, 3, 0, minutes(1), {}, 0, 0, 0, 6},
      {"bond count and bond age in days", 0, 0, 0, 0, 0, 0, minutes(1), hours(60), 3, 0, 0, 9},
      {"bond younger than a day", 0, 0, 0, 0, 0, 0, minutes(1), hours(23), 0, 0, 0, 0},
      {"good latency", 10, 0, 0, 0, 0, 0, minutes(1), {}, 0, 12, 500, 14},
      {"middling latency", 10, 0, 0, 0, 0, 0, minutes(1), {}, 0, 12, 1000, 10},
      {"high latency", 10, 0, 0, 0, 0, 0, minutes(1), {}, 0, 12, 2500, 7},
      {"high latency at zero", 1, 0, 0, 0, 0, 0, minutes(1), {}, 0, 12, 2500, 0},
      {"too few samples", 10, 0, 0, 0, 0, 0, minutes(1), {}, 0, 9, 400, 10},
  };
  for (const Case& c : cases) {
    ValidatorInfo v;
    v.zide_score = c.start;
    // The last_ counters of a new record are 0, so the full counts are new to the first update.
    v.blocks_mined = c.mined;
    v.blocks_validated = c.validated;
    v.total_missed_rounds = c.missed;
    v.integrity_checks = c.checks;
    v.integrity_violations = c.violations;
    if (c.since_update != util::Nanos{}) v.last_zide_score_update = kNow - c.since_update;
    if (c.bond_age != util::Nanos{}) v.first_bond_time = kNow - c.bond_age;
    v.latency_samples = c.latency_samples;
    v.avg_latency_ms = c.latency_ms;
    UpdateZideScore(&v, c.bonds, kNow);
    EXPECT_EQ(v.zide_score, c.want) << c.what;
    EXPECT_EQ(v.last_zide_score_update, kNow) << c.what;
    // Each block, check, violation and miss counts once.
    if (c.bonds == 0 && c.bond_age == util::Nanos{} && c.latency_samples == 0) {
      // Same instant and same counters, so nothing may be added. Rows with bonds or latency
      // samples are left out because those points are granted on every call, not once per event.
      UpdateZideScore(&v, 0, kNow);
      EXPECT_EQ(v.zide_score, c.want) << c.what << " (again)";
    }
  }
}

TEST(ZideScoreTest, SaturatesInsteadOfWrapping) {
  ValidatorInfo v;
  v.zide_score = std::numeric_limits<uint64_t>::max() - 5;
  // Both limits are hit: ten points per block overflows in the multiplication, and the sum has
  // room for only 5 more.
  v.blocks_mined = std::numeric_limits<uint64_t>::max();
  UpdateZideScore(&v, 0, kNow);
  EXPECT_EQ(v.zide_score, std::numeric_limits<uint64_t>::max());
}

TEST(StandingTest, DemotionLimitGrowsWithScore) {
  // The pairs sit on either side of a step: 8995 / 3000 is 2 and gives 12, 9000 gives 13. From
  // 15000 on the bonus stays at 5.
  const std::pair<uint64_t, int> cases[] = {{0, 10},    {2999, 10},  {3000, 11},         {8995, 12},
                                            {9000, 13}, {15000, 15}, {1'000'000'000, 15}};
  for (const auto& [score, limit] : cases) EXPECT_EQ(DemotionLimit(score), limit) << score;
}

TEST(StandingTest, PreCommitStrikesDecayTwoPerWholeMinute) {
  struct Case {
    int strikes;
    util::Nanos since;  // 0: no time recorded
    int want;
  };
  // 150 seconds hold two whole minutes, so 5 - 4 = 1. After three minutes 5 - 6 would be negative
  // and becomes 0. Without a recorded time nothing decays.
  const Case cases[] = {{5, seconds(150), 1}, {5, minutes(3), 0}, {5, seconds(59), 5},
                        {5, {}, 5},           {0, seconds(1), 0}, {-1, {}, 0}};
  for (const Case& c : cases) {
    ValidatorInfo v;
    v.no_pre_commit_strikes = c.strikes;
    if (c.since != util::Nanos{}) v.last_no_pre_commit_at = kNow - c.since;
    EXPECT_EQ(DecayedPreCommitStrikes(v, kNow), c.want)
        << c.strikes << " strikes, " << c.since.count() << " ns";
  }
}

}  // namespace
}  // namespace zovuduv::consensus
