#include "cmd/shutdown.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/logger.h"

namespace zovuduv::cmd {
namespace {

constexpr std::string_view kComponent = "Main";

void Run(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

bool RunShutdown(const ShutdownSteps& steps, util::Clock* clock, util::Nanos stop_all_limit) {
  logging::Info(logging::kCatSystem, kComponent, "Shutdown-Signal empfangen...");
  Run(steps.notify_stopping);
  Run(steps.request_stop);
  Run(steps.graceful_shutdown);

  // Shared with the stopping thread, which may outlive this call after a timeout.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread stopper([done, stop_all = steps.stop_all] {
    if (stop_all) stop_all();
    std::lock_guard<std::mutex> l(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock<std::mutex> l(done->mu);
    in_time = clock->WaitFor(l, done->cv, stop_all_limit, [&] { return done->done; });
  }
  if (in_time) {
    stopper.join();
    Run(steps.join);
  } else {
    logging::Warn(logging::kCatSystem, kComponent, "StopAll Timeout — erzwinge Exit");
  }
  Run(steps.remove_pid_file);
  logging::Info(logging::kCatSystem, kComponent, "Auf Wiedersehen!");
  // A stopper past its limit is ended with the process, not left to outlive what it uses.
  Run(steps.end_process);
  if (stopper.joinable()) stopper.join();
  return in_time;
}

}  // namespace zovuduv::cmd
