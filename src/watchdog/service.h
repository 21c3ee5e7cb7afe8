// The program as a system service: the `install-service` and `uninstall-service` commands over
// a `ServiceBackend`, and the systemd backend that writes the unit file and drives systemctl.
//
// The backend runs systemctl through posix_spawnp with an argument vector (never a shell), so
// no path or name is ever parsed by one. The unit folder is a setting
// (ZOVUDUV_SYSTEMD_UNIT_DIR, default /etc/systemd/system); tests point it at a temporary folder
// and put a recording systemctl first on PATH.
//
// Thread-safety: the commands run alone on the start-up thread; a backend is not shared.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace zovuduv::watchdog {

inline constexpr std::string_view kServiceName = "zovuduv";
inline constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";
inline constexpr std::string_view kUnitDirEnv = "ZOVUDUV_SYSTEMD_UNIT_DIR";
inline constexpr std::string_view kServiceDescription =
    "Zovuduv Blockchain Node - dezentrales P2P-Netzwerk mit Web-Dashboard";

// What the installed service runs.
struct ServiceUnit {
  std::string executable;  // absolute, links resolved
  int port = 8080;
  int p2p_port = 4001;
  std::string data_dir;  // absolute
  std::string user;      // empty: run as root (no User= line)
};

// One argument in the form systemd's command-line parser reads back as exactly that argument:
// always double-quoted, with "\\" and "\"" escaped, "%" as "%%" and, where the service manager
// expands variables (every argument after the program path), "$" as "$$". Control characters
// are written as C escapes.
std::string QuoteUnitArg(const std::string& arg, bool expands_variables = true);
// The program and its six arguments, each quoted.
std::string ExecStartLine(const ServiceUnit& unit);
// The whole unit file.
std::string UnitFileText(const ServiceUnit& unit);

// The service manager as the two commands need it.
class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;
  // Fails when the service manager cannot be reached or changed (e.g. not root).
  virtual util::Result<> Connect() = 0;
  virtual bool Exists() = 0;
  // Registers the service so that it starts at boot.
  virtual util::Result<> Create(const ServiceUnit& unit) = 0;
  virtual util::Result<> Start() = 0;
  // Asks the service to stop; the outcome is not looked at.
  virtual void Stop() = 0;
  // Unregisters the service and removes its definition.
  virtual util::Result<> Delete() = 0;
};

// Runs `argv` (argv[0] looked up on PATH) and waits; the result is the exit code, or an error
// when it cannot be started or was killed by a signal.
util::Result<int> RunProgram(const std::vector<std::string>& argv);

class SystemdBackend final : public ServiceBackend {
 public:
  // `unit_dir` empty: the setting or /etc/systemd/system.
  explicit SystemdBackend(std::string unit_dir = {});

  util::Result<> Connect() override;
  bool Exists() override;
  util::Result<> Create(const ServiceUnit& unit) override;
  util::Result<> Start() override;
  void Stop() override;
  util::Result<> Delete() override;

  const std::string& unit_path() const { return unit_path_; }

 private:
  std::string unit_dir_;
  std::string unit_path_;
};

struct InstallRequest {
  int port = 8080;
  int p2p_port = 4001;
  std::string data_dir;    // empty: `data` beside the executable; relative: from the cwd
  std::string executable;  // empty: the running program
};

// The commands; each returns the process's exit code (0 or 1) after printing its texts.
int InstallService(const InstallRequest& request, ServiceBackend* backend);
int UninstallService(ServiceBackend* backend);

}  // namespace zovuduv::watchdog
