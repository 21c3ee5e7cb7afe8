/*
 * Guards a node's start: it swaps the program file with its backup after too many starts in a
 * short time, frees the API port from an earlier process of the same node, and locks the data
 * directory. The guards keep their state in small files in that directory, so each start sees what
 * earlier ones left. A process is signalled only after its program file, start time, data
 * directory and listening socket have all been matched through /proc; whatever cannot be read
 * there counts as no match. GuardContext can replace the clock, process id, executable path and
 * exit.
 */
#include "watchdog/guards.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "util/console.h"
#include "util/file.h"
#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::watchdog {
namespace {

constexpr std::string_view kMainComponent = "Main";
constexpr util::Nanos kPortPoll = std::chrono::milliseconds(200);

util::Clock* ClockOf(const GuardContext& ctx) {
  return ctx.clock != nullptr ? ctx.clock : &util::GetClock();
}

pid_t PidOf(const GuardContext& ctx) { return ctx.own_pid != 0 ? ctx.own_pid : ::getpid(); }

std::string Join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// A leading decimal integer (optional sign) of `s`; nullopt when `s` does not start with one.
std::optional<int64_t> LeadingInt(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  // from_chars accepts a minus sign but not a plus, so a leading plus is stepped over here.
  if (!s.empty() && s[0] == '+') ++b;
  const auto r = std::from_chars(b, s.data() + s.size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

// A whole decimal integer; nullopt for anything else.
std::optional<int64_t> WholeInt(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (!s.empty() && s[0] == '+') ++b;
  const auto r = std::from_chars(b, e, v);
  // Unlike in LeadingInt, text after the number is an error: 12x gives nullopt here and 12 there.
  if (r.ec != std::errc() || r.ptr != e || b == e) return std::nullopt;
  return v;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

// Resolving symbolic links matters twice: a rollback must rename the program file and not a link
// to it, and Inspect compares this path with the resolved target of /proc/<pid>/exe. If realpath
// fails, the unresolved path is used.
util::Result<std::string> ResolvedExecutable(const GuardContext& ctx) {
  util::Result<std::string> exe = ctx.executable ? ctx.executable() : RunningExecutable();
  if (!exe.ok()) return exe;
  char buf[PATH_MAX];
  if (::realpath(exe->c_str(), buf) == nullptr) return *exe;
  return std::string(buf);
}

// A hook set in the context may return, so callers need a return statement after this call.
// Without a hook the process ends here.
void Exit(const GuardContext& ctx, int code) {
  if (ctx.exit) {
    ctx.exit(code);
    return;
  }
  ExitProcess(code);
}

// Opens a listener like the API server does; returns its descriptor or -1.
int OpenTrialListener(int port) {
  // With IPV6_V6ONLY switched off the socket also covers IPv4, so one bind finds a conflict in
  // either family. SO_REUSEADDR lets the bind pass over old connections in TIME_WAIT, while on
  // Linux a socket still listening on the port makes it fail.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  const int zero = 0;
  if (fd >= 0) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
      return fd;
    }
    ::close(fd);
    return -1;
  }
  // No IPv6 on this machine: every IPv4 interface instead.
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

enum class ProcessKind { kGone, kSameProgram, kOther };

// Whether `pid` runs, and whether its executable is our program file. A process we may not
// inspect counts as another program, so it is never signalled.
ProcessKind Inspect(pid_t pid, const std::string& own_exe) {
  // Signal 0 delivers nothing and only tests for the process. EPERM means that it exists but may
  // not be signalled, so only ESRCH counts as gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return ProcessKind::kGone;
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return ProcessKind::kOther;
  std::string_view exe(buf, static_cast<size_t>(n));
  // An unknown own path can match nothing, so the caller will not signal the process.
  if (own_exe.empty()) return ProcessKind::kOther;
  // A program file replaced since that process started shows as "<path> (deleted)": still an
  // older copy of this program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted) {
    exe.remove_suffix(kDeleted.size());
  }
  return exe == own_exe ? ProcessKind::kSameProgram : ProcessKind::kOther;
}

// The inodes of the listening TCP sockets on `port` in this network namespace (/proc/net/tcp
// and tcp6: "sl local_address rem_address st ... inode").
std::set<uint64_t> ListenerInodes(int port) {
  std::set<uint64_t> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    util::Result<std::string> text = util::ReadFile(table);
    // A table that cannot be read is left out, for example tcp6 on a machine without IPv6.
    if (!text.ok()) continue;
    std::string_view rest = *text;
    bool header = true;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (header) {
        header = false;
        continue;
      }
      std::vector<std::string_view> f;
      for (size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) f.push_back(line.substr(start, i - start));
      }
      if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
      const size_t colon = f[1].rfind(':');
      if (colon == std::string_view::npos) continue;
      unsigned local_port = 0;
      const std::string_view hex = f[1].substr(colon + 1);
      // The port is written in hexadecimal: a local address ending in :1F90 means port 8080.
      if (std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16).ec != std::errc() ||
          static_cast<int>(local_port) != port) {
        continue;
      }
      uint64_t inode = 0;
      if (std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode).ec == std::errc() &&
          inode != 0) {
        out.insert(inode);
      }
    }
  }
  return out;
}

std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// weakly_canonical also takes a path whose last parts do not exist. The results are compared as
// text, so both sides of a comparison must be resolved alike; on an error the path comes back
// unchanged.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// What the process's open files tell: whether it holds one of `sockets` and whether it has
// `lock_file` open.
struct OpenFiles {
  bool holds_socket = false;
  bool holds_lock = false;
};
// Walks /proc/<pid>/fd, where each entry links to what a descriptor has open. If the folder cannot
// be opened both flags stay false, and FreeAPIPort then leaves the process alone. Link targets are
// resolved paths, so lock_file must be canonical to match.
OpenFiles InspectOpenFiles(pid_t pid, const std::set<uint64_t>& sockets,
                           const std::string& lock_file) {
  OpenFiles out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string target = ReadLink(dir + "/" + e->d_name);
    if (target == lock_file) out.holds_lock = true;
    constexpr std::string_view kSocket = "socket:[";
    if (target.starts_with(kSocket) && target.ends_with("]")) {
      uint64_t inode = 0;
      const char* b = target.data() + kSocket.size();
      // A target of socket:[12345] yields 12345, the same kind of number that ListenerInodes
      // collects; the end pointer leaves out the closing bracket.
      if (std::from_chars(b, target.data() + target.size() - 1, inode).ec == std::errc() &&
          sockets.contains(inode)) {
        out.holds_socket = true;
      }
    }
  }
  ::closedir(d);
  return out;
}

// Whether `pid` works on `data_dir`: its lock file open, the folder as its working directory,
// or an argument (alone or after "=") naming it, relative ones from the process's own
// working directory.
bool WorksOn(pid_t pid, const std::string& data_dir, bool holds_lock) {
  if (holds_lock) return true;
  const std::string want = Canonical(data_dir);
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string cwd = ReadLink(proc + "/cwd");
  if (!cwd.empty() && Canonical(cwd) == want) return true;
  util::Result<std::string> cmdline = util::ReadFile(proc + "/cmdline");
  if (!cmdline.ok()) return false;
  std::string_view rest = *cmdline;
  bool first = true;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    std::string arg(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (first) {
      first = false;
      continue;
    }
    // --data=/srv/node is cut to /srv/node, while an argument without an equals sign is tested
    // whole. A relative node with the working directory /srv becomes /srv/node below.
    if (const size_t eq = arg.find('='); eq != std::string::npos) arg = arg.substr(eq + 1);
    if (arg.empty()) continue;
    const std::string path = arg[0] == '/' || cwd.empty() ? arg : cwd + "/" + arg;
    if (Canonical(path) == want) return true;
  }
  return false;
}

}  // namespace

// The kernel reuses process ids, so an id needs its start time to tell one process from a later
// one. The value counts clock ticks since boot and is only compared for equality here.
std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  util::Result<std::string> stat = util::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return std::nullopt;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // After the name come field 3 (state) onwards; the start time is field 22.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    const size_t end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (field == 22) {
      uint64_t v = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), v);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return std::nullopt;
      return v;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// _Exit runs no destructors or atexit handlers and need not flush stdio, so the log is closed and
// the streams are flushed first.
void ExitProcess(int code) {
  logging::Close();
  std::fflush(nullptr);
  std::_Exit(code);
}

util::Result<std::string> RunningExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return util::Error(util::ErrnoText(errno));
  return std::string(buf, static_cast<size_t>(n));
}

// Lines that do not start with a number are skipped, so a damaged line costs one entry and not the
// whole history: 100, x and 200 on three lines give 100 and 200.
std::vector<int64_t> ParseStartHistory(std::string_view text) {
  std::vector<int64_t> out;
  text = util::TrimAscii(text);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    if (auto v = LeadingInt(line)) out.push_back(*v);
  }
  return out;
}

// Call this once per start, since a call normally adds the current time to the history. The
// history is written before the threshold is tested, so a start that crashes later is still
// counted by the next one. A failed write is ignored and does not stop the start.
CrashLoopResult CheckCrashLoopRollback(const std::string& data_dir, const GuardContext& ctx) {
  const std::string history_path = Join(data_dir, kStartupTimesFile);
  const std::string marker_path = Join(data_dir, kGracefulExitFile);
  auto history_text = util::ReadFile(history_path);
  const std::vector<int64_t> history =
      history_text.ok() ? ParseStartHistory(*history_text) : std::vector<int64_t>{};
  const int64_t now = ClockOf(ctx)->UnixSeconds();

  if (auto marker = util::ReadFile(marker_path); marker.ok()) {
    const auto written = WholeInt(util::TrimAscii(*marker));
    // The marker is removed before its age is judged, so it excuses one start at most; left in
    // place it could hide crashes that follow.
    RemoveFile(marker_path);
    // A requested restart is no crash; a marker from the future counts as fresh.
    if (written && now - *written < kGracefulMarkerFreshSec) {
      // The history is dropped and this start is not recorded, so counting begins afresh after a
      // requested restart.
      RemoveFile(history_path);
      return CrashLoopResult::kNoLoop;
    }
  }

  std::string text;
  int count = 0;
  for (int64_t t : history) {
    // Older times are also dropped from the file, which keeps it short. With a window of 90 s and
    // now at 1000, 905 is dropped and 915 stays; a time later than now has a negative age and
    // stays too.
    if (now - t < kCrashLoopWindowSec) {
      util::AppendDecimal(&text, t);
      text += '\n';
      ++count;
    }
  }
  util::AppendDecimal(&text, now);
  text += '\n';
  // The present start counts as well, so two kept entries make 3.
  ++count;
  (void)util::WriteFileAtomic(history_path, text, util::kPublicFileMode);
  if (count < kCrashLoopStarts) return CrashLoopResult::kNoLoop;

  logging::Warn(logging::kCatSystem, kMainComponent,
                "CRASH-LOOP ERKANNT: %d Starts in 90 Sekunden! Versuche Auto-Rollback...", count);
  auto exe = ResolvedExecutable(ctx);
  if (!exe.ok()) {
    logging::Error(logging::kCatSystem, kMainComponent,
                   "Rollback: Laufende Binary nicht ermittelbar: %v", exe.error());
    return CrashLoopResult::kRollbackFailed;
  }
  // Both names lie beside the program file, hence in the same folder; rename cannot move a file to
  // another file system.
  const std::string backup = *exe + std::string(kBackupSuffix);
  const std::string parking = *exe + std::string(kParkingSuffix);
  if (!util::FileExists(backup)) {
    logging::Error(logging::kCatSystem, kMainComponent,
                   "Rollback: Keine .backup Binary gefunden (%s) — kann nicht zurueckrollen",
                   backup);
    return CrashLoopResult::kRollbackFailed;
  }
  logging::Info(logging::kCatSystem, kMainComponent, "Rollback: Tausche %s <-> %s", *exe, backup);
  // One atomic exchange: the program's name never lacks a program file, even for a moment.
  if (::renameat2(AT_FDCWD, exe->c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE) == 0) {
    // The failed program is now stored as the backup. If the history stayed, the next start would
    // still count the old crashes and could swap the files straight back.
    RemoveFile(history_path);
    logging::Info(logging::kCatSystem, kMainComponent,
                  "Rollback ERFOLGREICH: .backup Binary wiederhergestellt. Neustart in 2s...");
    logging::Close();
    ClockOf(ctx)->SleepFor(std::chrono::seconds(2), std::stop_token());
    Exit(ctx, kRollbackExitCode);
    return CrashLoopResult::kRolledBack;
  }
  // File systems without the exchange: three renames, the program put back on a failure.
  RemoveFile(parking);
  // The program is moved aside first, because renaming the backup onto it would destroy the copy
  // that is to become the new backup.
  if (::rename(exe->c_str(), parking.c_str()) != 0) {
    logging::Error(logging::kCatSystem, kMainComponent,
                   "Rollback: Rename current→tmp fehlgeschlagen: %v",
                   util::Error(util::ErrnoText(errno)));
    return CrashLoopResult::kRollbackFailed;
  }
  if (::rename(backup.c_str(), exe->c_str()) != 0) {
    // The error text is taken before the rename below, which may set errno anew.
    const util::Error err(util::ErrnoText(errno));
    // The executable's name must always hold a program file.
    ::rename(parking.c_str(), exe->c_str());
    logging::Error(logging::kCatSystem, kMainComponent,
                   "Rollback: Rename backup→current fehlgeschlagen: %v", err);
    return CrashLoopResult::kRollbackFailed;
  }
  ::rename(parking.c_str(), backup.c_str());
  RemoveFile(history_path);
  logging::Info(logging::kCatSystem, kMainComponent,
                "Rollback ERFOLGREICH: .backup Binary wiederhergestellt. Neustart in 2s...");
  logging::Close();
  ClockOf(ctx)->SleepFor(std::chrono::seconds(2), std::stop_token());
  Exit(ctx, kRollbackExitCode);
  return CrashLoopResult::kRolledBack;
}

std::optional<PIDRecord> ReadPIDRecord(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  const std::string_view all = util::TrimAscii(*text);
  const size_t blank = all.find(' ');
  const auto v = WholeInt(all.substr(0, blank));
  // Zero and negative ids are refused because kill reads them as groups of processes, not as one
  // process.
  if (!v || *v <= 0 || *v > INT32_MAX) return std::nullopt;
  PIDRecord r;
  r.pid = static_cast<pid_t>(*v);
  if (blank != std::string_view::npos) {
    const auto start = WholeInt(util::TrimAscii(all.substr(blank + 1)));
    // A damaged start time voids the whole record, while a missing one only leaves start_time
    // unset: 4711 98765 gives both values, 4711 alone just the id.
    if (!start || *start < 0) return std::nullopt;
    r.start_time = static_cast<uint64_t>(*start);
  }
  return r;
}

std::optional<pid_t> ReadPIDFile(const std::string& path) {
  const std::optional<PIDRecord> r = ReadPIDRecord(path);
  if (!r) return std::nullopt;
  return r->pid;
}

void WritePIDFile(const std::string& path, pid_t pid, std::optional<uint64_t> start_time) {
  std::string text;
  util::AppendDecimal(&text, static_cast<int64_t>(pid));
  // Without a start time the file holds the id alone, and FreeAPIPort will then refuse to end that
  // process.
  if (start_time) {
    text += ' ';
    util::AppendDecimal(&text, *start_time);
  }
  (void)util::WriteFileAtomic(path, text, util::kPublicFileMode);
}

void RemovePIDFile(const std::string& data_dir, pid_t own_pid) {
  const std::string path = Join(data_dir, kPIDFile);
  const pid_t me = own_pid != 0 ? own_pid : ::getpid();
  // Another instance may have written its own id by now, and its file must stay. An unreadable
  // file gives nullopt, which equals no id.
  if (ReadPIDFile(path) == me) RemoveFile(path);
}

// Tries the port by listening on it briefly, so the answer holds only for that moment and another
// process can take the port afterwards. Any failure to open the listener counts as not free.
bool PortIsFree(int port) {
  const int fd = OpenTrialListener(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool WaitForPort(int port, util::Nanos limit, util::Clock* clock) {
  if (clock == nullptr) clock = &util::GetClock();
  const util::MonoTime deadline = clock->MonotonicNow() + limit;
  while (true) {
    // The port is tried before the deadline is looked at, so a limit of zero still gives one try,
    // and the last pause is followed by a try as well.
    if (PortIsFree(port)) return true;
    if (clock->MonotonicNow() >= deadline) return false;
    clock->SleepFor(kPortPoll, std::stop_token());
  }
}

void FreeAPIPort(int port, const std::string& data_dir, const GuardContext& ctx) {
  const pid_t me = PidOf(ctx);
  const std::optional<PIDRecord> record = ReadPIDRecord(Join(data_dir, kPIDFile));
  std::optional<pid_t> old;
  // The system may give this process the same id that the old file holds; it must not take itself
  // for the old process.
  if (record && record->pid != me) old = record->pid;
  if (PortIsFree(port)) return;
  if (!old) {
    util::ConsolePrintf(
        "  ⚠ Port %d ist belegt, kein zovuduv.pid vorhanden — kann alten Prozess nicht "
        "identifizieren\n",
        port);
    return;
  }
  const auto exe = ResolvedExecutable(ctx);
  switch (Inspect(*old, exe.ok() ? *exe : std::string())) {
    case ProcessKind::kGone:
      util::ConsolePrintf("  ⚠ Port %d ist belegt, alter Prozess (PID %d) laeuft nicht mehr\n",
                          port, *old);
      return;
    case ProcessKind::kOther:
      util::ConsolePrintf(
          "  ⚠ Port %d ist von einem anderen Programm belegt (PID %d) — wird nicht beendet\n", port,
          *old);
      return;
    case ProcessKind::kSameProgram:
      break;
  }
  // The same program file is not yet the same process: after a crash the id may belong to
  // another node's copy (another data directory, namespace or user).
  const OpenFiles open =
      InspectOpenFiles(*old, ListenerInodes(port), Canonical(Join(data_dir, kLockFile)));
  const std::optional<uint64_t> started = ProcessStartTime(*old);
  const char* mismatch = nullptr;
  // Every check must pass before a signal is sent. If the file says 4711 98765 but process 4711
  // started at 99000, the id has been reused. A record without a start time cannot prove identity
  // and is refused too.
  if (!record->start_time || !started || *started != *record->start_time) {
    mismatch = "Startzeit passt nicht zu zovuduv.pid";
  } else if (!WorksOn(*old, data_dir, open.holds_lock)) {
    mismatch = "arbeitet nicht auf diesem Datenverzeichnis";
  } else if (!open.holds_socket) {
    mismatch = "haelt den Port nicht";
  }
  if (mismatch != nullptr) {
    util::ConsolePrintf(
        "  ⚠ Port %d ist belegt, PID %d ist nicht der alte Prozess (%s) — wird "
        "nicht beendet\n",
        port, *old, mismatch);
    util::ConsolePrintf(
        "  ❌ Port %d konnte nicht freigegeben werden — manuelles Eingreifen noetig\n", port);
    return;
  }
  util::ConsolePrintf("  🔧 Port %d von altem Prozess (PID %d) belegt — raeuume auf...\n", port,
                      *old);
  ::kill(*old, SIGTERM);
  // Success is judged by the port, not by the end of the process. SIGTERM allows 5 s for an
  // orderly stop; SIGKILL, which cannot be caught, is followed by 3 s more.
  bool freed = WaitForPort(port, std::chrono::seconds(5), ClockOf(ctx));
  if (!freed) {
    util::ConsolePrintf("  🔧 Alter Prozess reagiert nicht — erzwinge Beendigung (PID %d)\n", *old);
    ::kill(*old, SIGKILL);
    freed = WaitForPort(port, std::chrono::seconds(3), ClockOf(ctx));
  }
  if (freed) {
    util::ConsolePrintf("  ✅ Port %d erfolgreich freigegeben\n", port);
  } else {
    util::ConsolePrintf(
        "  ❌ Port %d konnte nicht freigegeben werden — manuelles Eingreifen noetig\n", port);
  }
}

// The order matters: FreeAPIPort needs the previous process's record, which WritePIDFile then
// overwrites. The own record is written even when the port could not be freed.
void EnsurePortFree(int port, const std::string& data_dir, const GuardContext& ctx) {
  FreeAPIPort(port, data_dir, ctx);
  WritePIDFile(Join(data_dir, kPIDFile), PidOf(ctx), ProcessStartTime(PidOf(ctx)));
}

// Closing the descriptor releases the lock. A record lock also goes when the process closes any
// other descriptor of the same file, so nothing else in this process may open and close the lock
// file meanwhile.
DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

DataDirLock& DataDirLock::operator=(DataDirLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    // The source gives up its descriptor; if both objects kept it, the first one destroyed would
    // drop the lock.
    o.fd_ = -1;
  }
  return *this;
}

util::Result<DataDirLock> AcquireDataDirLock(const std::string& data_dir, util::Nanos wait,
                                             util::Clock* clock, pid_t* holder) {
  if (clock == nullptr) clock = &util::GetClock();
  const std::string path = Join(data_dir, kLockFile);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return util::Error(
        util::Format("lock-datei %s oeffnen fehlgeschlagen: %s", path, util::ErrnoText(errno)));
  }
  // From here on lock owns fd, so the error returns below close it.
  DataDirLock lock(fd);
  const util::MonoTime deadline = clock->MonotonicNow() + wait;
  // A process-owned record lock: F_GETLK then names the holder's PID, which flock cannot.
  struct flock want {};
  want.l_type = F_WRLCK;
  want.l_whence = SEEK_SET;
  while (::fcntl(fd, F_SETLK, &want) != 0) {
    // These two codes mean that another process holds the lock, which is worth waiting for; other
    // errors are reported at once.
    if (errno != EACCES && errno != EAGAIN) {
      return util::Error(
          util::Format("lock-datei %s sperren fehlgeschlagen: %s", path, util::ErrnoText(errno)));
    }
    if (clock->MonotonicNow() >= deadline) {
      // F_GETLK overwrites its argument, so it gets a copy. If the holder has let go in the
      // meantime it reports F_UNLCK, and the id stays 0.
      struct flock probe = want;
      pid_t pid = 0;
      if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) pid = probe.l_pid;
      if (holder != nullptr) *holder = pid;
      return util::Error(util::Format(
          "  ❌ Datenverzeichnis %s wird bereits von einem anderen Zovuduv-Prozess verwendet "
          "(PID %d)",
          data_dir, pid));
    }
    clock->SleepFor(kPortPoll, std::stop_token());
  }
  return lock;
}

}  // namespace zovuduv::watchdog
