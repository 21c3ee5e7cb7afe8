#include "cmd/shutdown.h"

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/console.h"
#include "util/sync.h"

namespace zovuduv::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class Recorder {
 public:
  std::function<void()> Step(std::string name) {
    return [this, name] {
      util::MutexLock l(&mu_);
      steps_.push_back(name);
    };
  }
  std::vector<std::string> steps() {
    util::MutexLock l(&mu_);
    return steps_;
  }

 private:
  util::Mutex mu_;
  std::vector<std::string> steps_ ZV_GUARDED_BY(mu_);
};

ShutdownSteps Steps(Recorder* r) {
  ShutdownSteps s;
  s.notify_stopping = r->Step("STOPPING=1");
  s.request_stop = r->Step("request-stop");
  s.graceful_shutdown = r->Step("server");
  s.stop_all = r->Step("stop-all");
  s.join = r->Step("join");
  s.remove_pid_file = r->Step("pid-file");
  s.end_process = r->Step("exit");
  return s;
}

TEST(ShutdownTest, StepsRunInOrder) {
  Recorder r;
  util::FakeClock clock;
  util::ScopedConsoleCapture out;
  EXPECT_TRUE(RunShutdown(Steps(&r), &clock));
  EXPECT_THAT(r.steps(), ElementsAre("STOPPING=1", "request-stop", "server", "stop-all", "join",
                                     "pid-file", "exit"));
  const std::string text = out.text();
  const size_t signal = text.find("Shutdown-Signal empfangen...");
  const size_t bye = text.find("Auf Wiedersehen!");
  ASSERT_NE(signal, std::string::npos);
  ASSERT_NE(bye, std::string::npos);
  EXPECT_LT(signal, bye);
  EXPECT_THAT(text, Not(HasSubstr("StopAll Timeout")));
}

TEST(ShutdownTest, StopAllPastItsLimitIsLeftBehind) {
  Recorder r;
  ShutdownSteps steps = Steps(&r);
  // A node that never finishes stopping until the test lets it go.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  steps.stop_all = [released] { released.wait(); };
  // The process end comes while the node is still stopping (here it lets the node go, so the
  // stopping thread can be joined after it).
  steps.end_process = [&r, release] {
    r.Step("exit")();
    release->set_value();
  };
  util::FakeClock clock;
  util::ScopedConsoleCapture out;
  auto done = std::async(std::launch::async, [&] { return RunShutdown(steps, &clock); });
  // Nothing but the bound ends the wait.
  clock.WaitForSleepers(1);
  clock.Advance(kStopAllLimit - 1s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  while (done.wait_for(1ms) != std::future_status::ready) {
    if (clock.sleepers() > 0) clock.Advance(1s);
  }
  EXPECT_FALSE(done.get());
  EXPECT_GE(clock.MonotonicNow().time_since_epoch(), kStopAllLimit);
  EXPECT_THAT(r.steps(), ElementsAre("STOPPING=1", "request-stop", "server", "pid-file", "exit"));
  EXPECT_THAT(out.text(), HasSubstr("StopAll Timeout — erzwinge Exit"));
  EXPECT_THAT(out.text(), HasSubstr("Auf Wiedersehen!"));
}

}  // namespace
}  // namespace zovuduv::cmd
