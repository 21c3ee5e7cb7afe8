// The graceful restart after an installed update: the local validators paused once, the nodes
// stopped, the API port given up, the restart marker left for the next start, a replacement
// arranged, the log closed and the process ended with exit code 42.
//
// The replacement: under systemd (INVOCATION_ID set and the installed unit starts this very
// program file) the service manager's restart rule starts the program again, so nothing else
// is done. Otherwise the program file is started again with the old arguments in a session of
// its own, holding none of this process's descriptors beyond 0-2, with
// ZOVUDUV_RESTART_AFTER_PID naming this process; it waits until this process has gone (see
// WaitForRestartedParent).
//
// Thread-safety: Run may be called from any thread; it runs once, and a second caller waits
// for the first (which ends the process).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/clock.h"

namespace zovuduv::api {

inline constexpr std::string_view kRestartAfterPidEnv = "ZOVUDUV_RESTART_AFTER_PID";
inline constexpr int kRestartExitCode = 42;

struct RestartSteps {
  util::Clock* clock = nullptr;
  std::string data_dir;  // empty: no marker
  int port = 0;          // the API port waited for
  // Each null step is skipped.
  std::function<void()> pause_validators;
  std::function<void()> stop_nodes;
  std::function<void()> close_listeners;  // the API stops accepting on its port
  // The program file, resolved before an update replaced it (after that /proc/self/exe names
  // the deleted old file); empty: resolved now.
  std::string executable;
  // The process's arguments after the program name; null: /proc/self/cmdline.
  std::function<std::vector<std::string>()> arguments;
  // The unit folder of the systemd check; empty: the setting or /etc/systemd/system.
  std::string unit_dir;
  // Ends the process; null: the watchdog's ExitProcess (log flushed and closed).
  std::function<void(int code)> exit;
};

// Runs the restart; returns only when `steps.exit` returns.
void GracefulRestart(const RestartSteps& steps, const std::string& reason);

// Whether the service manager restarts this program: INVOCATION_ID is set and the unit at
// `unit_path` starts `exe`.
bool RestartedByServiceManager(const std::string& exe, const std::string& unit_path);

// Starts the replacement process unless the service manager restarts the program.
void SpawnReplacementProcess(const RestartSteps& steps);

// At start: when ZOVUDUV_RESTART_AFTER_PID is set, removes it from the environment and, when
// it names the parent process, waits until the parent has gone, then 3 s more.
void WaitForRestartedParent(util::Clock* clock);

}  // namespace zovuduv::api
