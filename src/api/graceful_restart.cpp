/*
 * Hands the program over to its next instance: GracefulRestart runs the caller's steps in order,
 * waits for the API port, writes the marker, gets a replacement arranged and ends the process. The
 * order matters, since the port can only become free once the listeners are closed, and the marker
 * has to be written before a replacement can look for it. SpawnReplacementProcess passes this
 * process's PID on in an environment variable, which WaitForRestartedParent reads in the new
 * process to hold its start back.
 */
#include "api/graceful_restart.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "logging/logger.h"
#include "util/file.h"
#include "util/format.h"
#include "watchdog/guards.h"
#include "watchdog/service.h"

extern char** environ;

namespace zovuduv::api {
namespace {

constexpr std::string_view kServer = "Server";
constexpr std::string_view kUpdater = "Updater";
// With the 500 ms sleep before each probe, 20 tries last up to 10 s; the warning text in
// GracefulRestart names those 10 s, so both change together.
constexpr int kPortTries = 20;

// Whether a listener could take `port` now (as the next process will).
bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without this option, old connections still in TIME_WAIT could make the bind fail on a port
  // that a listener using the option can take.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroing leaves the address at INADDR_ANY, so the probe asks for the port on all local IPv4
  // addresses at once.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // On Linux two sockets with SO_REUSEADDR can bind the same port while neither listens, so listen
  // has to succeed too.
  const bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Splits at the NUL that ends each argument: "srv", NUL, "-p", NUL, NUL gives "srv", "-p" and an
// empty argument, which is kept. An unreadable file gives an empty list.
std::vector<std::string> ProcessArguments() {
  std::vector<std::string> out;
  util::Result<std::string> text = util::ReadFile("/proc/self/cmdline");
  if (!text.ok()) return out;
  size_t at = 0;
  while (at < text->size()) {
    const size_t end = text->find('\0', at);
    out.push_back(text->substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());  // the program name
  return out;
}

}  // namespace

bool RestartedByServiceManager(const std::string& exe, const std::string& unit_path) {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') return false;
  util::Result<std::string> unit = util::ReadFile(unit_path);
  if (!unit.ok()) return false;
  const std::string want = "ExecStart=" + watchdog::QuoteUnitArg(exe, false);
  std::string_view rest = *unit;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The character after the match must be a space or the line's end; otherwise a unit starting
    // /opt/app2 would count as starting /opt/app.
    if (line.substr(0, want.size()) == want &&
        (line.size() == want.size() || line[want.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

void SpawnReplacementProcess(const RestartSteps& steps) {
  util::Result<std::string> exe = steps.executable.empty()
                                      ? watchdog::RunningExecutable()
                                      : util::Result<std::string>(steps.executable);
  if (!exe.ok()) return;
  watchdog::SystemdBackend backend(steps.unit_dir);
  if (RestartedByServiceManager(*exe, backend.unit_path())) {
    logging::Info(logging::kCatSystem, kUpdater,
                  "systemd: Dienst erkannt, beende Prozess (systemd startet neu)");
    return;
  }
  std::vector<std::string> args = steps.arguments ? steps.arguments() : ProcessArguments();
  // argv and envp hold bare pointers into these strings, so each vector must be complete before
  // its pointers are collected and stay unchanged until posix_spawn returns.
  args.insert(args.begin(), *exe);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string prefix = std::string(kRestartAfterPidEnv) + "=";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops an inherited value, so the child finds one entry with this process's PID and not one
    // from an earlier restart.
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) env.emplace_back(*e);
  }
  const pid_t self = ::getpid();
  env.push_back(prefix + std::to_string(self));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Else the new process would hold this one's data-folder lock and sockets.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, exe->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) {
    logging::Error(logging::kCatSystem, kUpdater, "Neustart-Prozess starten fehlgeschlagen: %s",
                   util::ErrnoText(rc));
    return;
  }
  logging::Info(logging::kCatSystem, kUpdater,
                "Neustart-Prozess gestartet (PID %d, wartet auf PID %d)", child, self);
}

void GracefulRestart(const RestartSteps& steps, const std::string& reason) {
  // Once per process: a second caller waits here while the first ends the process.
  static std::mutex once;
  once.lock();
  util::Clock* clock = steps.clock != nullptr ? steps.clock : &util::GetClock();
  logging::Info(logging::kCatSystem, kServer, "Graceful Restart: %s", reason);
  // The pause belongs to stopping the nodes: with stop_nodes null, pause_validators is not called
  // and the 3 s wait is left out.
  if (steps.stop_nodes) {
    if (steps.pause_validators) steps.pause_validators();
    clock->SleepFor(std::chrono::seconds(3), std::stop_token());
    logging::Info(logging::kCatSystem, kServer, "Graceful Restart: Stoppe alle Nodes...");
    steps.stop_nodes();
    logging::Info(logging::kCatSystem, kServer, "Graceful Restart: Alle Nodes gestoppt");
  }
  // Our own listener holds the port until it is closed; the running requests go on.
  if (steps.close_listeners) steps.close_listeners();
  if (steps.port > 0) {
    bool free = false;
    // Sleeps before it probes, so even a port that is free at once costs 500 ms.
    for (int i = 0; i < kPortTries && !free; ++i) {
      clock->SleepFor(std::chrono::milliseconds(500), std::stop_token());
      free = PortFree(steps.port);
    }
    if (free) {
      logging::Info(logging::kCatSystem, kServer, "Graceful Restart: Port %d freigegeben",
                    steps.port);
    } else {
      logging::Warn(logging::kCatSystem, kServer,
                    "Graceful Restart: Port %d noch belegt nach 10s — fahre trotzdem fort",
                    steps.port);
    }
  }
  if (!steps.data_dir.empty()) {
    (void)util::WriteFileAtomic(steps.data_dir + "/" + std::string(watchdog::kGracefulExitFile),
                                std::to_string(clock->UnixSeconds()), 0644);
  }
  logging::Info(logging::kCatSystem, kServer, "Graceful Restart: Neustart wird eingeleitet...");
  SpawnReplacementProcess(steps);
  if (steps.exit) {
    // ExitProcess closes the log itself; a caller's own exit function may not, so it is done here.
    // If that function returns, the lock is released and a later call runs the whole sequence
    // again.
    logging::Close();
    steps.exit(kRestartExitCode);
    once.unlock();
    return;
  }
  watchdog::ExitProcess(kRestartExitCode);
}

void WaitForRestartedParent(util::Clock* clock) {
  const std::string name(kRestartAfterPidEnv);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return;
  // Copied first, because unsetenv may invalidate the pointer from getenv.
  const std::string text = value;
  ::unsetenv(name.c_str());
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  // Accepts only a whole positive number: "12x" stops at the x, an empty value has no digits, and
  // 0 or less names no process.
  if (end == text.c_str() || *end != '\0' || pid <= 0) return;
  // The parent's PID, not a probe of `pid`: a reused PID cannot hold the wait.
  while (::getppid() == static_cast<pid_t>(pid)) {
    clock->SleepFor(std::chrono::milliseconds(100), std::stop_token());
  }
  // Also reached when the loop never ran, for example because the parent had already exited, so a
  // valid PID costs at least these 3 s.
  clock->SleepFor(std::chrono::seconds(3), std::stop_token());
}

}  // namespace zovuduv::api
