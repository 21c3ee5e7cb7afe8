#include "config/slot_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "util/clock.h"

namespace zovuduv::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

using util::FromUnixSeconds;

// "Beta 2" is in force: its genesis (2025-04-15 19:00 UTC) lies a year before its start, so a
// clock counting from the phase start instead of the genesis timestamp shows at once.
constexpr int64_t kGenesis = 1744743600;
const util::WallTime kG = FromUnixSeconds(kGenesis);

class SlotClockTest : public ::testing::Test {
 protected:
  SlotClockTest() : clock_(FromUnixSeconds(1776276000) + hours(24)), scoped_(&clock_) {}

  util::FakeClock clock_;
  util::ScopedClock scoped_;
};

TEST_F(SlotClockTest, SlotOfMomentsAroundSlotEdges) {
  struct Case {
    util::WallTime t;
    uint64_t want;
  };
  const Case cases[] = {
      {kG - hours(1), 0},
      {util::WallTime{}, 0},
      {kG, 0},
      {kG + milliseconds(29'999), 0},
      {kG + seconds(30), 1},
      {kG + milliseconds(59'999), 1},
      {kG + seconds(60), 2},
      {kG + seconds(30 * 1'000'000) - util::Nanos(1), 999'999},
      {kG + seconds(30 * 1'000'000), 1'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsensusCurrentSlot(c.t), c.want) << (c.t - kG).count();
  }
}

TEST_F(SlotClockTest, SlotAndAttemptTimes) {
  EXPECT_EQ(ConsensusSlotStartTime(0), kG);  // although slot 0 also covers earlier times
  EXPECT_EQ(ConsensusSlotStartTime(7), kG + seconds(210));
  EXPECT_EQ(ConsensusSlotEndTime(7), kG + seconds(240));
  EXPECT_EQ(ConsensusSlotEndTime(6), ConsensusSlotStartTime(7));

  struct Case {
    uint64_t attempt;
    util::WallTime start;
    util::WallTime deadline;
  };
  const util::WallTime s7 = kG + seconds(210);
  const Case cases[] = {
      {0, s7, s7 + seconds(10)},
      {1, s7 + seconds(10), s7 + seconds(20)},
      {2, s7 + seconds(20), s7 + seconds(30)},
      {3, s7 + seconds(20), s7 + seconds(30)},  // capped at the last attempt
      {9, s7 + seconds(20), s7 + seconds(30)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsensusAttemptStartTimeForSlot(7, c.attempt), c.start) << c.attempt;
    EXPECT_EQ(ConsensusAttemptDeadlineForSlot(7, c.attempt), c.deadline) << c.attempt;
  }
  EXPECT_EQ(ConsensusAttemptDeadlineForSlot(7, 2), ConsensusSlotEndTime(7));
}

TEST_F(SlotClockTest, AttemptOfMomentsAroundAttemptEdges) {
  const util::WallTime s5 = kG + seconds(150);
  struct Case {
    util::WallTime t;
    uint64_t want;
  };
  const Case cases[] = {
      {s5, 0},
      {s5 + milliseconds(9'999), 0},
      {s5 + seconds(10), 1},
      {s5 + milliseconds(19'999), 1},
      {s5 + seconds(20), 2},
      {s5 + milliseconds(29'999), 2},
      {s5 + seconds(30), 0},  // slot 6 begins
      {kG + seconds(25), 0},  // slot 0 has attempt 0 only
      {kG - hours(5), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CurrentConsensusAttempt(c.t), c.want) << (c.t - kG).count();
  }
}

// The wait counts from the clock's now, and now also picks the phase: these cases run in
// "Beta 2.1" (genesis at its start) and, before a genesis, in "Beta 1" (genesis two days
// after its start).
constexpr int64_t kG21 = 1777212600;
constexpr int64_t kG1 = 1775595600;

TEST_F(SlotClockTest, WaitUntilShortlyBeforeTheNextAttempt) {
  const util::WallTime g = FromUnixSeconds(kG21);
  const util::WallTime s5 = g + seconds(150);
  struct Case {
    util::WallTime t;
    util::Nanos want;
  };
  const Case cases[] = {
      {s5 + seconds(5), milliseconds(4'800)},
      {s5 + milliseconds(9'500), seconds(1)},  // 0.3 s raised to the floor
      {s5 + seconds(15), milliseconds(4'800)},
      {s5 + seconds(25), milliseconds(4'800)},  // up to the next slot's start
      {s5 + milliseconds(28'800), seconds(1)},  // exactly the floor
      {s5 + milliseconds(28'700), milliseconds(1'100)},
      {g + seconds(10), milliseconds(19'800)},  // slot 0: to genesis + 30 s
      {FromUnixSeconds(kG1) - seconds(100), milliseconds(129'800)},
  };
  for (const Case& c : cases) {
    clock_.SetWall(c.t);
    EXPECT_EQ(TimeUntilNextConsensusAttempt(c.t), c.want) << c.t.time_since_epoch().count();
  }
}

TEST_F(SlotClockTest, WaitCountsFromTheClockNotFromTheGivenMoment) {
  const util::WallTime s5 = FromUnixSeconds(kG21) + seconds(150);
  clock_.SetWall(s5 + seconds(2));
  EXPECT_EQ(TimeUntilNextConsensusAttempt(s5 + seconds(5)), milliseconds(7'800));
  clock_.SetWall(s5 + seconds(40));  // the target has passed
  EXPECT_EQ(TimeUntilNextConsensusAttempt(s5 + seconds(5)), seconds(1));
}

TEST_F(SlotClockTest, PhaseChangeRestartsTheCount) {
  // "Beta 2.1" and "Beta 2.2" have their genesis at their start.
  constexpr int64_t kG22 = 1777543200;
  clock_.SetWall(FromUnixSeconds(kG21 + 3600));
  EXPECT_EQ(ConsensusCurrentSlot(FromUnixSeconds(kG21 + 300)), 10u);
  EXPECT_EQ(ConsensusSlotStartTime(1), FromUnixSeconds(kG21 + 30));
  clock_.SetWall(FromUnixSeconds(kG22));
  EXPECT_EQ(ConsensusCurrentSlot(FromUnixSeconds(kG21 + 300)), 0u);
  EXPECT_EQ(ConsensusCurrentSlot(FromUnixSeconds(kG22 + 95)), 3u);
  EXPECT_EQ(ConsensusSlotStartTime(1), FromUnixSeconds(kG22 + 30));
}

TEST_F(SlotClockTest, SlotsBeyondTheClockSaturate) {
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(ConsensusSlotStartTime(huge), util::WallTime::max());
  EXPECT_EQ(ConsensusSlotEndTime(huge), util::WallTime::max());
  EXPECT_EQ(ConsensusAttemptStartTimeForSlot(huge, huge), util::WallTime::max());
  EXPECT_EQ(ConsensusAttemptDeadlineForSlot(huge, 1), util::WallTime::max());
  // The last slot the clock can hold still comes out exactly.
  const uint64_t last = ConsensusCurrentSlot(util::WallTime::max());
  EXPECT_LE(ConsensusSlotStartTime(last), util::WallTime::max());
  EXPECT_EQ(ConsensusCurrentSlot(ConsensusSlotStartTime(last)), last);
  EXPECT_EQ(ConsensusSlotStartTime(last + 1), util::WallTime::max());
}

}  // namespace
}  // namespace zovuduv::config
