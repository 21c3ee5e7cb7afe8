#include "util/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zovuduv::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeClockTest, SleepersWakeOnlyWhenTimePasses) {
  FakeClock clock(WallTime(seconds(100)));
  std::atomic<bool> woke{false};
  std::jthread sleeper([&](std::stop_token st) {
    EXPECT_TRUE(clock.SleepFor(seconds(30), st));
    woke = true;
  });
  const MonoTime due = clock.MonotonicNow() + seconds(30);
  clock.WaitForSleepers(1);
  EXPECT_EQ(clock.parked(), 1);
  EXPECT_TRUE(clock.parked(sleeper.get_id()));
  EXPECT_FALSE(clock.parked(std::this_thread::get_id()));
  EXPECT_EQ(clock.sleepers_until(due), 1);
  EXPECT_EQ(clock.sleepers_until(due - seconds(1)), 0);
  clock.Advance(seconds(29));
  EXPECT_EQ(clock.sleepers_until(due), 1);  // its deadline stays where it was set
  // Still parked: its deadline is ahead. One second on it is due at once, whether or not its
  // thread has run yet.
  EXPECT_EQ(clock.parked(), 1);
  EXPECT_FALSE(woke.load());
  clock.Advance(seconds(1));
  EXPECT_EQ(clock.parked(), 0);
  EXPECT_FALSE(clock.parked(sleeper.get_id()));  // due, though its thread may not have run
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.UnixSeconds(), 130);
  EXPECT_EQ(clock.UnixMillis(), 130'000);
}

// The next deadline is the earliest one still ahead: one the clock reached no longer counts,
// whether or not its thread has run yet, and none is left once every sleeper is due.
TEST(FakeClockTest, NextDeadlineIsTheEarliestStillAhead) {
  FakeClock clock;
  EXPECT_FALSE(clock.NextDeadline().has_value());
  const MonoTime start = clock.MonotonicNow();
  std::jthread late([&](std::stop_token st) { EXPECT_TRUE(clock.SleepFor(seconds(5), st)); });
  std::jthread early([&](std::stop_token st) { EXPECT_TRUE(clock.SleepFor(seconds(2), st)); });
  clock.WaitForSleepers(2);
  EXPECT_EQ(clock.NextDeadline(), start + seconds(2));
  clock.Advance(seconds(2));
  EXPECT_EQ(clock.NextDeadline(), start + seconds(5));
  clock.Advance(seconds(3));
  EXPECT_FALSE(clock.NextDeadline().has_value());
}

// A deadline read off the clock before it moved still ends the wait at that deadline, and one
// already passed does not wait at all.
TEST(FakeClockTest, SleepUntilKeepsItsDeadlineWhenTheClockMovedFirst) {
  FakeClock clock;
  const MonoTime deadline = clock.MonotonicNow() + seconds(10);
  clock.Advance(seconds(4));
  std::atomic<bool> woke{false};
  std::jthread sleeper([&](std::stop_token st) {
    EXPECT_TRUE(clock.SleepUntil(deadline, st));
    woke = true;
  });
  clock.WaitForSleepers(1);
  clock.Advance(seconds(5));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(woke.load());
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(clock.SleepUntil(deadline, std::stop_token{}));
}

TEST(FakeClockTest, StopEndsTheWaitEarly) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::jthread sleeper([&](std::stop_token st) { result = clock.SleepFor(seconds(30), st); });
  clock.WaitForSleepers(1);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(FakeClockTest, WallStepLeavesMonotonicTime) {
  FakeClock clock(WallTime(seconds(100)));
  const MonoTime mono = clock.MonotonicNow();
  clock.SetWall(WallTime(seconds(50)));
  EXPECT_EQ(clock.UnixSeconds(), 50);
  EXPECT_EQ(clock.MonotonicNow(), mono);
}

// A timed wait on a caller's condition variable ends by fake time or by the predicate, never
// by real time passing.
TEST(FakeClockTest, WaitUntilEndsOnFakeDeadlineOrPredicate) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> timed_out{-1};
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    timed_out = !clock.WaitFor(lock, cv, seconds(5), [&] { return ready; });
  });
  clock.WaitForSleepers(1);
  std::this_thread::sleep_for(milliseconds(50));  // real time alone ends nothing
  EXPECT_EQ(timed_out.load(), -1);
  clock.Advance(seconds(5));
  waiter.join();
  EXPECT_EQ(timed_out.load(), 1);

  std::thread notified([&] {
    std::unique_lock lock(mu);
    timed_out = !clock.WaitFor(lock, cv, seconds(5), [&] { return ready; });
  });
  clock.WaitForSleepers(1);
  {
    std::lock_guard lock(mu);
    ready = true;
  }
  cv.notify_all();
  notified.join();
  EXPECT_EQ(timed_out.load(), 0);
}

TEST(SystemClockTest, WaitUntilTimesOutInRealTime) {
  SystemClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(clock.WaitFor(lock, cv, milliseconds(5), [] { return false; }));
  EXPECT_TRUE(clock.WaitFor(lock, cv, seconds(5), [] { return true; }));
}

TEST(SystemClockTest, SleepReturnsFalseOnlyWhenStopped) {
  SystemClock clock;
  std::stop_source src;
  EXPECT_TRUE(clock.SleepFor(milliseconds(1), src.get_token()));
  src.request_stop();
  EXPECT_FALSE(clock.SleepFor(seconds(10), src.get_token()));
}

TEST(ScopedClockTest, InstallsAndRestores) {
  Clock* before = &GetClock();
  {
    FakeClock fake;
    ScopedClock scoped(&fake);
    EXPECT_EQ(&GetClock(), &fake);
  }
  EXPECT_EQ(&GetClock(), before);
}

}  // namespace
}  // namespace zovuduv::util
