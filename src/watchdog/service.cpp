/*
 * Installs and removes the program as a systemd service. The install command resolves the
 * executable and data paths, fills a ServiceUnit and hands it to the backend, which renders the
 * unit text, writes it and runs systemctl as a child process. Both commands call Connect and then
 * Exists before they change anything, so an unwritable unit folder or an unfitting service state
 * ends them early. Failures travel up as util::Result and become console text and an exit code in
 * the two commands.
 */
#include "watchdog/service.h"

#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "util/clock.h"
#include "util/console.h"
#include "util/file.h"
#include "util/format.h"
#include "watchdog/guards.h"

// POSIX leaves this declaration to the program; RunProgram hands the environment on to its child.
extern char** environ;

namespace zovuduv::watchdog {
namespace {

constexpr util::Nanos kStopWait = std::chrono::seconds(2);

// Works on the text alone: "/opt/a/b" gives "/opt/a", "/b" gives "/" and a bare name gives ".".
std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Specifiers ("%") are expanded in every unit setting, also in paths.
std::string EscapeSpecifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Folds a failed launch, a death by signal and a non-zero exit code into one error that names the
// whole command, such as "systemctl start zovuduv: Exit-Code 5".
util::Result<> Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  auto code = RunProgram(args);
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  if (!code.ok()) return util::Error(line + ": " + code.error().message(), code.error());
  if (*code != 0) return util::Error(util::Format("%s: Exit-Code %d", line, *code));
  return util::Ok();
}

// The owner of `path` or of its nearest existing parent; empty for root.
std::string OwnerName(const std::string& path) {
  std::filesystem::path p(path);
  struct stat st {};
  // Every stat failure, not just a missing path, moves one level up: with only "/srv" present,
  // "/srv/a/b" ends at "/srv". The root is its own parent, which is what stops the walk there.
  while (::stat(p.c_str(), &st) != 0) {
    if (!p.has_parent_path() || p.parent_path() == p) return {};
    p = p.parent_path();
  }
  if (st.st_uid == 0) return {};
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    // pw_name points into the local buffer, so it has to be copied into the returned string before
    // the function ends.
    return found->pw_name;
  }
  return std::to_string(st.st_uid);  // systemd takes a numeric user id too
}

}  // namespace

std::string QuoteUnitArg(const std::string& arg, bool expands_variables) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up pass through unchanged; as
  // negative char values they would be caught by the test for control characters below.
  for (unsigned char c : arg) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += expands_variables ? "$$" : "$";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // The escape has a fixed width of two hex digits: byte 0x1b is written as \x1b, and byte
          // 1 as \x01.
          out += util::Format("\\x%02x", static_cast<int>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string ExecStartLine(const ServiceUnit& unit) {
  const std::vector<std::string> argv = {unit.executable,
                                         "--port",
                                         std::to_string(unit.port),
                                         "--p2p-port",
                                         std::to_string(unit.p2p_port),
                                         "--data",
                                         unit.data_dir};
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    // The program path is used as written: only the arguments see variable expansion.
    line += QuoteUnitArg(argv[i], /*expands_variables=*/i > 0);
  }
  return line;
}

std::string UnitFileText(const ServiceUnit& unit) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=" + std::string(kServiceDescription) + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  // Restarts are never rate-limited: the crash-loop guard handles loops itself.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  // With this type systemd treats the start as complete once READY=1 arrives, so "systemctl start"
  // waits for that datagram.
  t += "Type=notify\n";
  t += "ExecStart=" + ExecStartLine(unit) + "\n";
  // Percent signs are doubled here but no quotes are added: "/opt/100%/zovuduv" gives
  // "/opt/100%%".
  t += "WorkingDirectory=" + EscapeSpecifiers(Dir(unit.executable)) + "\n";
  if (!unit.user.empty()) t += "User=" + EscapeSpecifiers(unit.user) + "\n";
  t += "Restart=always\n";
  t += "RestartSec=5\n";
  // systemd passes this on to the service as WATCHDOG_USEC=60000000, from which KeepAliveInterval
  // derives a ping every 30 s.
  t += "WatchdogSec=60\n";
  t += "TimeoutStopSec=30\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

// Blocks until the child has ended. The child inherits this process's environment and standard
// streams, so its own messages reach the same terminal. A non-zero exit code is a normal result
// here; callers have to test it themselves.
util::Result<int> RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return util::Error("kein Programm");
  std::vector<char*> args;
  // The array only borrows the strings, which live in argv for the whole call. The cast is needed
  // for the signature, and the list must end in a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno.
  const int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (err != 0) return util::Error(util::ErrnoText(err));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal arriving in this process can interrupt the wait; giving up then would leave the
    // child unreaped.
    if (errno != EINTR) return util::Error(util::ErrnoText(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return util::Error(util::Format("durch Signal %d beendet", WTERMSIG(status)));
}

SystemdBackend::SystemdBackend(std::string unit_dir) : unit_dir_(std::move(unit_dir)) {
  if (unit_dir_.empty()) {
    // getenv needs a terminated string, which a string_view does not promise. A variable that is
    // set but empty counts as unset.
    const char* v = std::getenv(std::string(kUnitDirEnv).c_str());
    unit_dir_ = v != nullptr && *v != '\0' ? v : std::string(kDefaultUnitDir);
  }
  unit_path_ = unit_dir_ + "/" + std::string(kServiceName) + ".service";
}

// Judges by write access to the unit folder alone, without running systemctl; a folder that does
// not exist fails here too.
util::Result<> SystemdBackend::Connect() {
  if (::access(unit_dir_.c_str(), W_OK) != 0) {
    return util::Error(unit_dir_ + ": " + util::ErrnoText(errno));
  }
  return util::Ok();
}

bool SystemdBackend::Exists() { return util::FileExists(unit_path_); }

util::Result<> SystemdBackend::Create(const ServiceUnit& unit) {
  // WorkingDirectory= is not a quoted argument, so it cannot carry a line break.
  if (unit.executable.find('\n') != std::string::npos) {
    return util::Error("Programmpfad mit Zeilenumbruch");
  }
  if (auto r = util::WriteFileAtomic(unit_path_, UnitFileText(unit), util::kPublicFileMode);
      !r.ok()) {
    return r;
  }
  // The file must be in place before the reload makes systemd read it; enable then links it into
  // multi-user.target for the next boot. A failed reload skips enable.
  auto r = Systemctl({"daemon-reload"});
  if (r.ok()) r = Systemctl({"enable", std::string(kServiceName)});
  if (!r.ok()) {
    // Leave no half-installed unit behind, so that the next install can run again.
    ::unlink(unit_path_.c_str());
    (void)Systemctl({"daemon-reload"});
  }
  return r;
}

util::Result<> SystemdBackend::Start() { return Systemctl({"start", std::string(kServiceName)}); }

void SystemdBackend::Stop() { (void)Systemctl({"stop", std::string(kServiceName)}); }

// Disable runs while the unit file still exists, since systemctl reads its [Install] section to
// find the links to remove. Its result is dropped so that a unit that was not enabled can still be
// deleted. A file that is already gone is no error either, and the closing reload makes systemd
// forget the unit.
util::Result<> SystemdBackend::Delete() {
  (void)Systemctl({"disable", std::string(kServiceName)});
  if (::unlink(unit_path_.c_str()) != 0 && errno != ENOENT) {
    return util::Error(unit_path_ + ": " + util::ErrnoText(errno));
  }
  return Systemctl({"daemon-reload"});
}

// Nothing is written before Create. A failed Create gives exit code 1, while a failed Start only
// prints a warning and still gives 0, because the enabled unit remains for the next boot.
int InstallService(const InstallRequest& request, ServiceBackend* backend) {
  std::string exe = request.executable;
  if (exe.empty()) {
    auto r = RunningExecutable();
    if (!r.ok()) {
      util::ConsolePrintf("  ❌ Executable-Pfad nicht ermittelbar: %v\n", r.error());
      return 1;
    }
    exe = *r;
  }
  char resolved[PATH_MAX];
  // When the path cannot be resolved, it stays as given.
  if (::realpath(exe.c_str(), resolved) != nullptr) exe = resolved;

  // With the executable at "/opt/z/zovuduv" and no folder requested, this gives "/opt/z/data".
  // Links are resolved first, so the folder lies beside the real file.
  std::string data = request.data_dir.empty() ? Dir(exe) + "/data" : request.data_dir;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(data, ec);
  // The clean-up is purely textual, so the folder need not exist yet: "./rel/../nodes" in "/srv"
  // becomes "/srv/nodes".
  if (!ec) data = abs.lexically_normal().string();
  // lexically_normal keeps a trailing slash, so "/srv/data/" is cut to "/srv/data"; a lone "/"
  // stays.
  if (data.size() > 1 && data.back() == '/') data.pop_back();

  if (auto r = backend->Connect(); !r.ok()) {
    util::ConsolePrintf("  Fehler: Verbindung zum Service Manager fehlgeschlagen: %v\n", r.error());
    util::ConsoleWrite("  Tipp: als root ausfuehren\n");
    return 1;
  }
  if (backend->Exists()) {
    util::ConsoleWrite("  Service existiert bereits. Deinstalliere zuerst:\n");
    util::ConsoleWrite("  zovuduv uninstall-service\n");
    return 1;
  }
  ServiceUnit unit;
  unit.executable = exe;
  unit.port = request.port;
  unit.p2p_port = request.p2p_port;
  unit.data_dir = data;
  // Needs the absolute path, so that the search for an existing parent can climb as far as the
  // root.
  unit.user = OwnerName(data);
  if (auto r = backend->Create(unit); !r.ok()) {
    util::ConsolePrintf("  Fehler: Service erstellen fehlgeschlagen: %v\n", r.error());
    return 1;
  }
  if (auto r = backend->Start(); !r.ok()) {
    util::ConsolePrintf("  Warnung: Service starten fehlgeschlagen: %v\n", r.error());
    util::ConsoleWrite("  Service wurde installiert, startet aber erst beim naechsten Neustart.\n");
  }
  // The log lives in the data directory on this platform; that is the path worth showing.
  const std::string log_path = data + "/logs/zovuduv.log";
  util::ConsolePrintf(
      "\n"
      "  Zovuduv Service installiert (systemd)\n"
      "  Binary:  %s\n"
      "  Daten:   %s\n"
      "  Port:    %d\n"
      "  Log:     %s\n"
      "\n"
      "  Der Service startet automatisch beim Systemstart (auch ohne Login).\n"
      "  Bei Absturz wird er nach 5 Sekunden automatisch neu gestartet.\n"
      "\n"
      "  Befehle:\n"
      "    systemctl status zovuduv   - Status abfragen\n"
      "    systemctl stop zovuduv     - Stoppen\n"
      "    systemctl start zovuduv    - Starten\n"
      "    zovuduv uninstall-service  - Deinstallieren\n"
      "\n",
      exe, data, request.port, log_path);
  return 0;
}

// A service that is not there counts as success, so running the command twice gives 0 both times.
int UninstallService(ServiceBackend* backend) {
  if (auto r = backend->Connect(); !r.ok()) {
    util::ConsolePrintf("  Fehler: Verbindung zum Service Manager fehlgeschlagen: %v\n", r.error());
    util::ConsoleWrite("  Tipp: als root ausfuehren\n");
    return 1;
  }
  if (!backend->Exists()) {
    util::ConsoleWrite("  Service nicht gefunden (bereits deinstalliert?).\n");
    return 0;
  }
  backend->Stop();
  // A default-made stop_token can never be triggered, so nothing cuts this wait short before the
  // unit is deleted.
  util::GetClock().SleepFor(kStopWait, std::stop_token());
  if (auto r = backend->Delete(); !r.ok()) {
    util::ConsolePrintf("  Fehler: Service loeschen fehlgeschlagen: %v\n", r.error());
    return 1;
  }
  util::ConsoleWrite("  Zovuduv Service deinstalliert (systemd)\n");
  return 0;
}

}  // namespace zovuduv::watchdog
