#include "watchdog/guards.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/file.h"

namespace zovuduv::watchdog {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Read(const std::string& path) {
  auto r = util::ReadFile(path);
  return r.ok() ? *r : std::string("<missing>");
}

void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(util::WriteFileAtomic(path, text).ok());
}

TEST(StartHistoryTest, KeepsLinesThatBeginWithANumber) {
  struct Case {
    std::string text;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"", {}},
      {"100\n200\n", {100, 200}},
      {"  \n100\nabc\n 200 trailing\n\n300x\n", {100, 200, 300}},
      {"letters\nonly", {}},
      {"\n\n42", {42}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(ParseStartHistory(c.text), ElementsAreArray(c.want)) << c.text;
  }
}

// A data directory and a program file with its backup beside it, on a fake clock.
class CrashLoopTest : public ::testing::Test {
 protected:
  CrashLoopTest() {
    EXPECT_TRUE(util::MakeDirs(data_).ok());
    Write(exe_, "current program");
    ctx_.clock = &clock_;
    ctx_.executable = [this]() -> util::Result<std::string> {
      return exe_link_.empty() ? exe_ : exe_link_;
    };
    ctx_.exit = [this](int code) { exit_codes_.push_back(code); };
  }

  // One start at `unix_seconds`; the rollback's 2-s pause is driven from here.
  CrashLoopResult StartAt(int64_t unix_seconds) {
    clock_.SetWall(util::WallTime(std::chrono::seconds(unix_seconds)));
    auto f = std::async(std::launch::async, [this] { return CheckCrashLoopRollback(data_, ctx_); });
    while (f.wait_for(1ms) != std::future_status::ready) {
      if (clock_.sleepers() > 0) clock_.Advance(2s);
    }
    return f.get();
  }

  std::string History() { return Read(dir_.File("data/startup_times.json")); }

  testsupport::TempDir dir_{"crashloop"};
  std::string data_ = dir_.File("data");
  std::string exe_ = dir_.File("zovuduv");
  std::string exe_link_;
  util::FakeClock clock_;
  GuardContext ctx_;
  std::vector<int> exit_codes_;
};

TEST_F(CrashLoopTest, FiveStartsWithinNinetySecondsSwapTheProgramFiles) {
  Write(exe_ + ".backup", "previous program");
  const int64_t t0 = 1'800'000'000;
  for (int64_t s : {0, 20, 40, 60}) EXPECT_EQ(StartAt(t0 + s), CrashLoopResult::kNoLoop);
  EXPECT_EQ(History(), "1800000000\n1800000020\n1800000040\n1800000060\n");
  util::ScopedConsoleCapture out;
  EXPECT_EQ(StartAt(t0 + 80), CrashLoopResult::kRolledBack);
  EXPECT_THAT(exit_codes_, ElementsAre(42));
  EXPECT_EQ(Read(exe_), "previous program");
  EXPECT_EQ(Read(exe_ + ".backup"), "current program");
  EXPECT_FALSE(util::FileExists(exe_ + ".crashed"));
  EXPECT_EQ(History(), "<missing>");
  EXPECT_THAT(out.text(), HasSubstr("CRASH-LOOP ERKANNT: 5 Starts in 90 Sekunden!"));
  EXPECT_THAT(out.text(), HasSubstr("Rollback ERFOLGREICH"));
}

TEST_F(CrashLoopTest, SpreadStartsNeverRollBack) {
  Write(exe_ + ".backup", "previous program");
  const int64_t t0 = 1'800'000'000;
  for (int64_t s : {0, 30, 60, 95, 120}) EXPECT_EQ(StartAt(t0 + s), CrashLoopResult::kNoLoop);
  EXPECT_TRUE(exit_codes_.empty());
  EXPECT_EQ(Read(exe_), "current program");
  // An entry exactly 90 s old has left the window.
  EXPECT_EQ(History(), "1800000060\n1800000095\n1800000120\n");
}

TEST_F(CrashLoopTest, RestartMarkerClearsTheHistoryOnlyWhileFresh) {
  struct Case {
    std::string marker;
    bool start_recorded;
  };
  const int64_t now = 1'800'000'500;
  const Case cases[] = {
      {std::to_string(now - 119), false},
      {std::to_string(now - 120), true},
      {" " + std::to_string(now + 30) + "\n", false},  // from the future counts as fresh
      {"garbage", true},
  };
  for (const Case& c : cases) {
    Write(dir_.File("data/startup_times.json"), std::to_string(now - 10) + "\n");
    Write(dir_.File("data/.graceful_exit"), c.marker);
    EXPECT_EQ(StartAt(now), CrashLoopResult::kNoLoop);
    EXPECT_FALSE(util::FileExists(dir_.File("data/.graceful_exit"))) << c.marker;
    if (c.start_recorded) {
      EXPECT_EQ(History(), std::to_string(now - 10) + "\n" + std::to_string(now) + "\n")
          << c.marker;
    } else {
      EXPECT_EQ(History(), "<missing>") << c.marker;
    }
  }
}

TEST_F(CrashLoopTest, WithoutBackupTheStartGoesOn) {
  const int64_t t0 = 1'800'000'000;
  util::ScopedConsoleCapture out;
  for (int64_t s : {0, 1, 2, 3}) StartAt(t0 + s);
  EXPECT_EQ(StartAt(t0 + 4), CrashLoopResult::kRollbackFailed);
  EXPECT_TRUE(exit_codes_.empty());
  EXPECT_EQ(Read(exe_), "current program");
  EXPECT_THAT(out.text(), HasSubstr("Rollback: Keine .backup Binary gefunden (" + exe_ +
                                    ".backup) — kann nicht zurueckrollen"));
}

TEST_F(CrashLoopTest, SymbolicLinkToTheProgramSwapsItsTarget) {
  Write(exe_ + ".backup", "previous program");
  exe_link_ = dir_.File("link");
  ASSERT_EQ(::symlink(exe_.c_str(), exe_link_.c_str()), 0);
  for (int64_t s : {0, 1, 2, 3}) StartAt(1'800'000'000 + s);
  EXPECT_EQ(StartAt(1'800'000'004), CrashLoopResult::kRolledBack);
  EXPECT_EQ(Read(exe_), "previous program");
  EXPECT_EQ(Read(exe_ + ".backup"), "current program");
  char buf[4096];
  const ssize_t n = ::readlink(exe_link_.c_str(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), exe_);
}

TEST(PIDFileTest, ReadsOnlyWholeNumbers) {
  testsupport::TempDir dir("pid");
  const std::string path = dir.File("zovuduv.pid");
  EXPECT_EQ(ReadPIDFile(path), std::nullopt);
  struct Case {
    std::string text;
    std::optional<pid_t> want;
  };
  const Case cases[] = {
      {"123", 123},         {" 123\n", 123},  {"12a", std::nullopt},   {"", std::nullopt},
      {"-5", std::nullopt}, {"123 456", 123}, {"123 4x", std::nullopt}};
  for (const Case& c : cases) {
    Write(path, c.text);
    EXPECT_EQ(ReadPIDFile(path), c.want) << c.text;
  }
  WritePIDFile(path, 4242);
  EXPECT_EQ(Read(path), "4242");
  EXPECT_EQ(ReadPIDRecord(path)->start_time, std::nullopt);
  WritePIDFile(path, 4242, 987654);
  EXPECT_EQ(Read(path), "4242 987654");
  EXPECT_EQ(ReadPIDRecord(path)->start_time, std::optional<uint64_t>(987654));
  EXPECT_NE(ProcessStartTime(::getpid()), std::nullopt);
  EXPECT_EQ(ProcessStartTime(999999999), std::nullopt);
}

TEST(PIDFileTest, RemoveLeavesAnotherInstancesFile) {
  testsupport::TempDir dir("pid");
  WritePIDFile(dir.File("zovuduv.pid"), 4242);
  RemovePIDFile(dir.path(), 4243);
  EXPECT_EQ(Read(dir.File("zovuduv.pid")), "4242");
  RemovePIDFile(dir.path(), 4242);
  EXPECT_FALSE(util::FileExists(dir.File("zovuduv.pid")));
}

// A listening socket on a free port on all interfaces, like a running API server; `inherit`
// keeps it open across exec.
int Listen(int* port, bool inherit = false) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | (inherit ? 0 : SOCK_CLOEXEC), 0);
  const int zero = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin6_port);
  return fd;
}

// A copy of this test program that holds the port: a forked child keeps the listener, so its
// /proc/<pid>/exe is this very program file. It runs in `cwd` (its data directory) once this
// returns.
pid_t ForkHolder(int listen_fd, bool ignore_term, const std::string& cwd) {
  // The child inherits the disposition at fork, so a TERM sent right away already finds it
  // ignored; setting it in the child would race with the guard's first TERM.
  struct sigaction saved {};
  if (ignore_term) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &saved);
  }
  const pid_t pid = ::fork();
  if (pid != 0 && ignore_term) ::sigaction(SIGTERM, &saved, nullptr);
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    while (true) ::pause();
  }
  ::close(listen_fd);
  const std::string want = std::filesystem::canonical(cwd).string();
  for (int i = 0; i < 5000; ++i) {
    char buf[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == want) break;
    std::this_thread::sleep_for(1ms);
  }
  return pid;
}

// Waits until the forked child `pid` has exec'd a program whose path contains `part`.
void WaitForExe(pid_t pid, const std::string& part) {
  std::string exe;
  for (int i = 0; i < 5000 && exe.find(part) == std::string::npos; ++i) {
    char buf[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    if (exe.find(part) == std::string::npos) std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(exe.find(part), std::string::npos) << exe;
}

class PortGuardTest : public ::testing::Test {
 protected:
  PortGuardTest() { ctx_.clock = &clock_; }

  // Runs the guard, moving the fake clock on whenever the guard waits and `may_advance` says
  // so (a test lets time pass only once the old process had its chance to end).
  std::string Guard(
      int port, std::function<bool()> may_advance = [] { return true; }) {
    util::ScopedConsoleCapture out;
    auto f = std::async(std::launch::async, [&] { EnsurePortFree(port, dir_.path(), ctx_); });
    while (f.wait_for(1ms) != std::future_status::ready) {
      if (clock_.sleepers() > 0 && may_advance()) clock_.Advance(200ms);
    }
    f.get();
    return out.text();
  }
  std::string PIDFile() { return Read(dir_.File("zovuduv.pid")); }
  // What the guard writes for this process: its id and start time.
  static std::string OwnRecord() {
    return std::to_string(::getpid()) + " " + std::to_string(*ProcessStartTime(::getpid()));
  }

  testsupport::TempDir dir_{"portguard"};
  util::FakeClock clock_;
  GuardContext ctx_;
};

TEST_F(PortGuardTest, FreePortOnlyWritesThePIDFile) {
  int port = 0;
  ::close(Listen(&port));
  EXPECT_EQ(Guard(port), "");
  EXPECT_EQ(PIDFile(), OwnRecord());
}

TEST_F(PortGuardTest, TakenPortWithoutUsablePIDFileIsOnlyReported) {
  int port = 0;
  const int fd = Listen(&port);
  struct Case {
    std::optional<std::string> pid_file;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "kein zovuduv.pid vorhanden"},
      {std::to_string(::getpid()), "kein zovuduv.pid vorhanden"},  // our own id counts as none
      {"999999999", "alter Prozess (PID 999999999) laeuft nicht mehr"},
  };
  for (const Case& c : cases) {
    ::unlink(dir_.File("zovuduv.pid").c_str());
    if (c.pid_file) Write(dir_.File("zovuduv.pid"), *c.pid_file);
    EXPECT_THAT(Guard(port), HasSubstr(c.want));
    EXPECT_EQ(PIDFile(), OwnRecord());
  }
  ::close(fd);
}

TEST_F(PortGuardTest, OldCopyOfTheProgramIsTerminated) {
  for (bool stubborn : {false, true}) {
    int port = 0;
    const pid_t old = ForkHolder(Listen(&port), stubborn, dir_.path());
    WritePIDFile(dir_.File("zovuduv.pid"), old, ProcessStartTime(old));
    // Time stands still until the old copy has ended, so a slow end never counts as a stubborn
    // one; only the stubborn copy sees its whole 5-s grace pass before it is killed.
    const util::MonoTime start = clock_.MonotonicNow();
    const std::string out = Guard(port, [&] {
      siginfo_t info{};
      const bool ended =
          ::waitid(P_PID, static_cast<id_t>(old), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == old;
      return ended || (stubborn && clock_.MonotonicNow() - start < 5s);
    });
    EXPECT_THAT(out, HasSubstr("  🔧 Port " + std::to_string(port) + " von altem Prozess (PID " +
                               std::to_string(old) + ") belegt — raeuume auf..."));
    EXPECT_THAT(out, HasSubstr("  ✅ Port " + std::to_string(port) + " erfolgreich freigegeben"));
    if (stubborn) {
      EXPECT_THAT(out, HasSubstr("erzwinge Beendigung (PID " + std::to_string(old) + ")"));
    } else {
      EXPECT_THAT(out, Not(HasSubstr("erzwinge")));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(old, &status, 0), old);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), stubborn ? SIGKILL : SIGTERM);
    EXPECT_EQ(PIDFile(), OwnRecord());
  }
}

TEST_F(PortGuardTest, CopyWhoseProgramFileWasReplacedIsStillOurs) {
  // The old copy runs a program file that an update has since replaced on disk.
  const std::string prog = dir_.File("zovuduv");
  std::filesystem::copy_file("/bin/sleep", prog);
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  ctx_.executable = [prog]() -> util::Result<std::string> { return prog; };
  int port = 0;
  const int fd = Listen(&port, /*inherit=*/true);
  const pid_t old = ::fork();
  if (old == 0) {
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
    ::execl(prog.c_str(), "zovuduv", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fd);
  WaitForExe(old, prog);
  ASSERT_EQ(::unlink(prog.c_str()), 0);
  std::filesystem::copy_file("/bin/sleep", prog);  // the update's new file
  WritePIDFile(dir_.File("zovuduv.pid"), old, ProcessStartTime(old));
  const std::string out = Guard(port, [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(old), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == old;
  });
  EXPECT_THAT(out, HasSubstr("erfolgreich freigegeben"));
  int status = 0;
  ASSERT_EQ(::waitpid(old, &status, 0), old);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// After a crash the file's id may name another live copy of the same program: one started
// later under a reused id, one of another data directory, or one that does not hold the port.
// None of them is signalled; the busy port is reported as one that cannot be freed.
TEST_F(PortGuardTest, StalePIDFileNeverEndsAnotherCopyOfTheProgram) {
  testsupport::TempDir other("other-node");
  struct Case {
    std::string name;
    bool start_time_known;
    int64_t start_time_shift;
    bool in_other_folder;
    bool holds_port;
    std::string reason;
  };
  const Case cases[] = {
      {"id only, as an older file", false, 0, false, true, "Startzeit passt nicht zu zovuduv.pid"},
      {"id reused by a later start", true, 1, false, true, "Startzeit passt nicht zu zovuduv.pid"},
      {"copy of another data directory", true, 0, true, true,
       "arbeitet nicht auf diesem Datenverzeichnis"},
      {"copy that does not hold the port", true, 0, false, false, "haelt den Port nicht"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy holds the port, or a listener of its own while this test holds the port.
    // A fork inherits every open socket, so this test's own listener opens after the fork.
    int port = 0;
    int other_port = 0;
    const int copys = c.holds_port ? Listen(&port) : Listen(&other_port);
    const pid_t copy = ForkHolder(copys, false, c.in_other_folder ? other.path() : dir_.path());
    const int kept = c.holds_port ? -1 : Listen(&port);
    const std::optional<uint64_t> started = ProcessStartTime(copy);
    ASSERT_TRUE(started.has_value());
    WritePIDFile(
        dir_.File("zovuduv.pid"), copy,
        c.start_time_known ? std::optional<uint64_t>(*started + c.start_time_shift) : std::nullopt);
    const std::string out = Guard(port);
    EXPECT_THAT(out, HasSubstr("PID " + std::to_string(copy) + " ist nicht der alte Prozess (" +
                               c.reason + ")"));
    EXPECT_THAT(out, HasSubstr("Port " + std::to_string(port) +
                               " konnte nicht freigegeben werden — manuelles Eingreifen noetig"));
    EXPECT_THAT(out, Not(HasSubstr("raeuume auf")));
    EXPECT_EQ(::waitpid(copy, nullptr, WNOHANG), 0);  // still running, never signalled
    EXPECT_EQ(PIDFile(), OwnRecord());
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
    if (kept >= 0) ::close(kept);
  }
}

TEST_F(PortGuardTest, ForeignProcessIsLeftAlone) {
  int port = 0;
  const int fd = Listen(&port);
  const pid_t foreign = ::fork();
  if (foreign == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  WaitForExe(foreign, "sleep");
  WritePIDFile(dir_.File("zovuduv.pid"), foreign);
  EXPECT_THAT(Guard(port), HasSubstr("wird nicht beendet"));
  EXPECT_EQ(::waitpid(foreign, nullptr, WNOHANG), 0);  // still running
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
  ::close(fd);
}

TEST(DataDirLockTest, SecondHolderIsRefusedWithTheHoldersPID) {
  testsupport::TempDir dir("lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = AcquireDataDirLock(dir.path(), 0s);
    const char c = lock.ok() ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    while (true) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  pid_t seen = 0;
  auto refused = AcquireDataDirLock(dir.path(), 0s, nullptr, &seen);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(seen, holder);
  EXPECT_EQ(refused.error().message(),
            "  ❌ Datenverzeichnis " + dir.path() +
                " wird bereits von einem anderen Zovuduv-Prozess verwendet (PID " +
                std::to_string(holder) + ")");

  // An old instance that ends while the new one waits hands the lock over.
  util::FakeClock clock;
  auto waiting =
      std::async(std::launch::async, [&] { return AcquireDataDirLock(dir.path(), 10s, &clock); });
  clock.WaitForSleepers(1);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  while (waiting.wait_for(1ms) != std::future_status::ready) {
    if (clock.sleepers() > 0) clock.Advance(200ms);
  }
  EXPECT_TRUE(waiting.get().ok());
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace zovuduv::watchdog
