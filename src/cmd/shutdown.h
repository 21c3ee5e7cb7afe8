// The orderly shutdown sequence of the ordinary start, with its steps as callbacks so that
// the order and the bound on stopping the nodes can be tested without a process exit.
//
// Order: log "Shutdown-Signal empfangen...", tell the service manager STOPPING=1, ask every
// task to stop, shut the API server down, stop all nodes on a thread of their own for at most
// `stop_all_limit` (then "StopAll Timeout — erzwinge Exit" at WARN and no further waiting),
// join the tasks (skipped after a timeout: a stuck node would hold the join), remove the PID
// file, log "Auf Wiedersehen!" and end the process with code 0 (`end_process`).
//
// Thread-safety: runs on the one shutdown thread. After a timeout the node-stopping thread is
// still running when `end_process` ends the process, so it must only touch state that lives
// until then; it is never detached: when `end_process` returns (tests), it is joined.
#pragma once

#include <functional>

#include "util/clock.h"

namespace zovuduv::cmd {

// A SIGTERM ends the program within 10 s: the API server drains for at most
// kServerShutdownDeadline, the nodes stop within kStopAllLimit.
inline constexpr util::Nanos kServerShutdownDeadline = std::chrono::seconds(3);
inline constexpr util::Nanos kStopAllLimit = std::chrono::seconds(6);

struct ShutdownSteps {
  std::function<void()> notify_stopping;
  std::function<void()> request_stop;
  std::function<void()> graceful_shutdown;
  std::function<void()> stop_all;
  std::function<void()> join;
  std::function<void()> remove_pid_file;
  std::function<void()> end_process;  // in the program it does not return
};

// Runs the steps (an empty one is skipped); returns false when stopping the nodes ran past the
// limit.
bool RunShutdown(const ShutdownSteps& steps, util::Clock* clock,
                 util::Nanos stop_all_limit = kStopAllLimit);

}  // namespace zovuduv::cmd
