// Start-up guards of the program: the crash-loop rollback, the API-port guard with its PID
// file, the one-instance lock on the data directory, and the one way to end the process.
//
// Files, all directly in the data directory:
// - `startup_times.json`: plain text despite its name, one Unix start time per line ("\n"),
//   holding only starts of the last 90 seconds.
// - `.graceful_exit`: the Unix time of a requested restart, no line end; the next start reads
//   and deletes it.
// - `zovuduv.pid`: the decimal id of the process that owns the API port, a blank and its start
//   time (field 22 of /proc/<pid>/stat, clock ticks since boot), no line end. An id alone (an
//   older file) is read, but names no process the guard may end.
// - `zovuduv.lock`: locked exclusively while an instance runs on the data directory.
//
// The guards run once on the start-up thread before the API server listens. Time comes from
// the context's clock, the running program's path from its `executable` source and the end
// of the process goes through its `exit`, so tests run every branch inside one process.
//
// Errors: none leave these functions except from `AcquireDataDirLock`; every failure that the
// start can survive is logged or printed and the start goes on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::watchdog {

inline constexpr std::string_view kStartupTimesFile = "startup_times.json";
inline constexpr std::string_view kGracefulExitFile = ".graceful_exit";
inline constexpr std::string_view kPIDFile = "zovuduv.pid";
inline constexpr std::string_view kLockFile = "zovuduv.lock";
inline constexpr std::string_view kBackupSuffix = ".backup";
inline constexpr std::string_view kParkingSuffix = ".crashed";

inline constexpr int kRollbackExitCode = 42;
inline constexpr int kCrashLoopStarts = 5;
inline constexpr int64_t kCrashLoopWindowSec = 90;
inline constexpr int64_t kGracefulMarkerFreshSec = 120;

// Flushes and closes the log, then ends the process at once with `code` (no destructors, no
// atexit handlers: other threads may still be running). Safe from any thread.
[[noreturn]] void ExitProcess(int code);

// The running program's path with symbolic links resolved (/proc/self/exe).
util::Result<std::string> RunningExecutable();

struct GuardContext {
  util::Clock* clock = nullptr;  // null: the process clock
  // The running program's path; null: RunningExecutable(). A symbolic link is followed.
  std::function<util::Result<std::string>()> executable;
  // Ends the process; null: ExitProcess. A test's version returns, and the guard then returns.
  std::function<void(int code)> exit;
  pid_t own_pid = 0;  // 0: getpid()
};

// Start times from the history file's text (see the file comment): white space trimmed at
// both ends, split at "\n"; a line counts when it begins with a decimal integer after blanks.
std::vector<int64_t> ParseStartHistory(std::string_view text);

enum class CrashLoopResult {
  kNoLoop,          // fewer than five recent starts, or a fresh restart marker
  kRollbackFailed,  // a loop, but no rollback could be made; the start goes on
  kRolledBack,      // files swapped; the process was ended with exit code 42
};

// The crash-loop guard. After a rollback it logs, closes the log, waits 2 s on the clock and
// ends the process with kRollbackExitCode.
CrashLoopResult CheckCrashLoopRollback(const std::string& data_dir, const GuardContext& ctx = {});

// The PID stored in `path`; nullopt when missing or not a decimal integer (blanks trimmed).
std::optional<pid_t> ReadPIDFile(const std::string& path);
struct PIDRecord {
  pid_t pid = 0;
  std::optional<uint64_t> start_time;  // none in an older file
};
// The whole record: the PID, then optionally a blank and the start time; nullopt as for
// ReadPIDFile or when what follows the PID is not a start time.
std::optional<PIDRecord> ReadPIDRecord(const std::string& path);
// Writes `pid` and, when known, its start time without a line end (mode 0644); errors are
// ignored.
void WritePIDFile(const std::string& path, pid_t pid,
                  std::optional<uint64_t> start_time = std::nullopt);
// The start time of process `pid` (field 22 of /proc/<pid>/stat); none when it is gone or
// unreadable.
std::optional<uint64_t> ProcessStartTime(pid_t pid);
// Deletes `<data_dir>/zovuduv.pid` only when it names `own_pid` (0: this process).
void RemovePIDFile(const std::string& data_dir, pid_t own_pid = 0);

// True when a TCP listener can be opened on `port` on all interfaces with the API server's
// socket options (dual-stack IPv6 with address reuse, IPv4 when the machine has no IPv6).
bool PortIsFree(int port);
// Polls PortIsFree every 200 ms until it holds (true) or `limit` has passed (false).
bool WaitForPort(int port, util::Nanos limit, util::Clock* clock = nullptr);

// The port guard without its last step: when the API port is taken and the PID file names a
// running copy of this program, that copy is asked to terminate (and killed after 5 s). All
// messages go to the terminal. A process that is not this program is left alone, and so is a
// copy of it that is not provably the one the file was written for: the PID may have been
// reused since a crash. A copy is ended only when its start time is the file's, it works on
// this data directory (holds its lock file open, runs in it, or names it on its command line)
// and it holds the port's listening socket; otherwise the busy port is reported as one that
// cannot be freed.
void FreeAPIPort(int port, const std::string& data_dir, const GuardContext& ctx = {});
// FreeAPIPort, then this process's id into the PID file.
void EnsurePortFree(int port, const std::string& data_dir, const GuardContext& ctx = {});

// Holds `<data>/zovuduv.lock` while it lives; the kernel releases the lock when the process
// ends, however it ends.
class DataDirLock {
 public:
  DataDirLock() = default;
  explicit DataDirLock(int fd) : fd_(fd) {}
  ~DataDirLock();
  DataDirLock(DataDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& o) noexcept;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline constexpr util::Nanos kLockWait = std::chrono::seconds(10);

// Takes the data directory's lock without blocking, retrying every 200 ms for up to `wait`
// (an old instance may still be ending). Errors: the lock stays taken ("  ❌ Datenverzeichnis
// %s wird bereits von einem anderen Zovuduv-Prozess verwendet (PID %d)", the holder also in
// `*holder` when given), or the file cannot be opened.
util::Result<DataDirLock> AcquireDataDirLock(const std::string& data_dir,
                                             util::Nanos wait = kLockWait,
                                             util::Clock* clock = nullptr, pid_t* holder = nullptr);

}  // namespace zovuduv::watchdog
