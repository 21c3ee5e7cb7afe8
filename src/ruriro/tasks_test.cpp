/*
 * Tests the task starters against a fake clock, the global logger and captured console output. The
 * fixture installs the fake clock as the process clock, so back-off pauses pass only when a test
 * advances it. The tests follow one pattern: wait until the loop sleeps on the clock, advance to
 * just before or exactly to the deadline, then check the run count. Logged and printed faults are
 * read back after Join, when no task can add more.
 */
#include "ruriro/tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <atomic>
#include <latch>
#include <optional>
#include <stdexcept>

#include "logging/logger.h"
#include "util/console.h"

namespace zovuduv::ruriro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class TasksTest : public ::testing::Test {
 protected:
  // Messages the global logger got from the task starters, oldest first.
  std::vector<std::string> SafeTaskMessages() {
    // The walk relies on the log giving its newest entry first: it stops at the entry noted in
    // SetUp, and inserting at the front turns the order round to oldest first.
    std::vector<std::string> out;
    for (const auto& e : logging::GlobalLogger().GetRecentLogs(1000)) {
      if (e == last_before_) break;
      if (e->component == "SafeTask") out.insert(out.begin(), e->message);
    }
    return out;
  }

  // The printed fault reports, in order.
  std::vector<std::string> PanicLines() {
    std::vector<std::string> out;
    const std::string text = console_.text();
    for (size_t pos = 0; (pos = text.find("[PANIC RECOVERED]", pos)) != std::string::npos;) {
      // Without a closing newline nl is npos: substr then takes the rest of the text and the next
      // find ends the loop.
      const size_t nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      pos = nl;
    }
    return out;
  }

  void SetUp() override {
    // Notes the newest entry from before the test, because the logger is global and still holds
    // what earlier tests wrote.
    auto recent = logging::GlobalLogger().GetRecentLogs(1);
    if (!recent.empty()) last_before_ = recent[0];
  }

  util::FakeClock clock_;
  // Declared after clock_, so it is destroyed first and the process clock is put back before the
  // fake one goes away.
  util::ScopedClock scoped_{&clock_};
  util::ScopedConsoleCapture console_;  // the log's terminal lines and the fault reports
  logging::EntryPtr last_before_;
};

TEST_F(TasksTest, TaskFaultIsLoggedWithDefaultNameAndStack) {
  {
    TaskGroup group;
    group.StartTask([] { throw std::runtime_error("kaputt"); });
    group.Join();
  }
  const auto msgs = SafeTaskMessages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], StartsWith("PANIC in Task [anonymous]: kaputt\n"));
  // Anything beyond the first line is the stack text; its content varies by build, so only its
  // presence is checked.
  EXPECT_GT(msgs[0].size(), std::string("PANIC in Task [anonymous]: kaputt\n").size());
  EXPECT_THAT(PanicLines(), ElementsAre("[PANIC RECOVERED] Task [anonymous]: kaputt"));
}

TEST_F(TasksTest, LoopRestartsCountsBacksOffAndGivesUp) {
  std::atomic<int> runs{0};
  TaskGroup group;
  group.StartLoop(
      [&] {
        ++runs;
        throw std::runtime_error("boom");
      },
      3, "flaky");

  // First fault, then a 100 ms pause, then 200 ms: the loop waits on the project clock.
  clock_.WaitForSleepers(1);
  EXPECT_EQ(runs.load(), 1);
  // One millisecond short of the 100 ms pause, so the loop must still be asleep.
  clock_.Advance(std::chrono::milliseconds(99));
  EXPECT_EQ(runs.load(), 1);
  clock_.Advance(std::chrono::milliseconds(1));
  while (runs.load() < 2) std::this_thread::yield();
  // Waiting for the second run first matters: the first pause has then left the sleeper count, so
  // the sleeper seen here is the 200 ms pause.
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::milliseconds(199));
  EXPECT_EQ(runs.load(), 2);
  clock_.Advance(std::chrono::milliseconds(1));
  // No stop request is needed, as the third fault reaches the limit of 3 and ends the loop.
  group.Join();
  EXPECT_EQ(runs.load(), 3);

  const auto msgs = SafeTaskMessages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_THAT(msgs[0], StartsWith("PANIC in Loop [flaky] (Restart 1): boom\n"));
  EXPECT_THAT(msgs[1], StartsWith("PANIC in Loop [flaky] (Restart 2): boom\n"));
  EXPECT_THAT(msgs[2], StartsWith("PANIC in Loop [flaky] (Restart 3): boom\n"));
  EXPECT_EQ(msgs[3], "Loop [flaky] nach 3 Restarts aufgegeben");
  EXPECT_THAT(PanicLines(), ElementsAre("[PANIC RECOVERED] Loop [flaky] restart 1: boom",
                                        "[PANIC RECOVERED] Loop [flaky] restart 2: boom",
                                        "[PANIC RECOVERED] Loop [flaky] restart 3: boom"));
}

TEST_F(TasksTest, BackoffDoublesUpToThirtySeconds) {
  std::atomic<int> runs{0};
  // Declared after `runs`, so a failing ASSERT below stops and joins the loop before the counter
  // it writes is destroyed.
  TaskGroup group;
  group.StartLoop(
      [&] {
        ++runs;
        throw 42;  // not an exception type: still caught
      },
      0, "");
  // Pauses 0.1, 0.2, 0.4 ... 25.6 s, then 30 s each.
  std::vector<int64_t> pauses_ms = {100,  200,   400,   800,   1600, 3200,
                                    6400, 12800, 25600, 30000, 30000};
  // At index i the loop has run i + 1 times and is pausing: at i = 1 two runs are done and the
  // pause is 200 ms. Runs take no fake time, so the back-off is never reset on the way to 30 s.
  for (size_t i = 0; i < pauses_ms.size(); ++i) {
    clock_.WaitForSleepers(1);
    ASSERT_EQ(runs.load(), static_cast<int>(i + 1));
    clock_.Advance(std::chrono::milliseconds(pauses_ms[i] - 1));
    EXPECT_EQ(runs.load(), static_cast<int>(i + 1)) << "pause " << i;
    clock_.Advance(std::chrono::milliseconds(1));
    while (runs.load() < static_cast<int>(i + 2)) std::this_thread::yield();
  }
  group.RequestStop();  // ends the pause at once
  group.Join();
  const auto msgs = SafeTaskMessages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_THAT(msgs[0],
              StartsWith("PANIC in Loop [anonymous-loop] (Restart 1): unbekannter Fehler"));
}

// A group handed its own clock backs off on that clock, not on the process clock.
TEST_F(TasksTest, GroupWithItsOwnClockBacksOffOnIt) {
  util::FakeClock own;
  std::atomic<int> runs{0};
  TaskGroup group(&own);
  group.StartLoop(
      [&] {
        if (++runs == 1) throw std::runtime_error("einmal");
      },
      0, "own-clock");
  own.WaitForSleepers(1);
  clock_.Advance(std::chrono::hours(1));  // the process clock moves nothing here
  // Had the loop picked the process clock, its pause would be counted here.
  EXPECT_EQ(clock_.sleepers(), 0);
  EXPECT_EQ(runs.load(), 1);
  own.Advance(std::chrono::milliseconds(100));
  // The second run returns normally, which ends the loop without a stop request.
  group.Join();
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(TasksTest, LoopThatReturnsIsNotRunAgain) {
  std::atomic<int> runs{0};
  TaskGroup group;
  group.StartLoop(
      [&] {
        if (++runs == 1) throw std::runtime_error("einmal");
      },
      0, "once");
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::milliseconds(100));
  group.Join();
  EXPECT_EQ(runs.load(), 2);
  // Just the first run's fault is logged; a normal return leaves no message.
  EXPECT_EQ(SafeTaskMessages().size(), 1u);
}

TEST_F(TasksTest, StopReachesLoopsAndJoinWaits) {
  // Counts both loops in, so running() is checked when both are surely inside their bodies.
  std::latch started(2);
  std::atomic<int> stopped{0};
  TaskGroup group;
  for (int i = 0; i < 2; ++i) {
    group.StartLoop(
        [&](std::stop_token stop) {
          started.count_down();
          // No one advances the clock, so the hour never passes and SleepFor returns false once
          // stop is requested.
          while (util::GetClock().SleepFor(std::chrono::hours(1), stop)) {
          }
          ++stopped;
        },
        0, "waiter");
  }
  started.wait();
  EXPECT_EQ(group.running(), 2);
  group.RequestStop();
  group.Join();
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(group.running(), 0);
}

// The registry lists live tasks with their group's start time, shows a loop pausing after a
// fault, and forgets tasks that ended.
TEST_F(TasksTest, RunningTasksListsLiveTasksAndTheirState) {
  auto find = [](std::string_view name) -> std::optional<TaskInfo> {
    for (const TaskInfo& t : RunningTasks()) {
      if (t.name == name) return t;
    }
    return std::nullopt;
  };
  std::latch parked(1);
  TaskGroup group;
  group.StartTask(
      [&](std::stop_token stop) {
        parked.count_down();
        while (util::GetClock().SleepFor(std::chrono::hours(1), stop)) {
        }
      },
      "dump-waiter");
  group.StartLoop([] { throw std::runtime_error("immer"); }, 0, "dump-faulty");
  parked.wait();
  // The loop sets its waiting state before it sleeps, so once both sleepers are counted the state
  // checked below is in place.
  clock_.WaitForSleepers(2);  // the waiter and the loop's back-off
  const auto waiter = find("dump-waiter");
  ASSERT_TRUE(waiter.has_value());
  EXPECT_EQ(waiter->state, kTaskRunning);
  // The clock has not been advanced since the start, so the times match exactly.
  EXPECT_EQ(waiter->started, clock_.Now());
  const auto faulty = find("dump-faulty");
  ASSERT_TRUE(faulty.has_value());
  EXPECT_EQ(faulty->state, kTaskRestartWait);
  group.RequestStop();
  group.Join();
  // Each task drops its record on its own thread, so after Join the lookup must fail.
  EXPECT_FALSE(find("dump-waiter").has_value());
  EXPECT_FALSE(find("dump-faulty").has_value());
}

}  // namespace
}  // namespace zovuduv::ruriro
