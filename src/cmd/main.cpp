// Program entry: reads the command line, prints the banner, opens the log and runs until an
// interrupt or terminate signal.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "ruriro/tasks.h"
#include "util/console.h"
#include "util/file.h"

namespace zovuduv {
namespace {

constexpr std::string_view kVersion = ZOVUDUV_VERSION;

struct Options {
  int port = 8080;
  std::string data_dir;
  bool log_json = false;
};

// The folder `data` beside the executable.
std::string DefaultDataDir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "data";
  std::string exe(buf, static_cast<size_t>(n));
  const auto slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/data";
}

void Usage() {
  std::fputs(
      "Aufruf: zovuduv [-port N] [-data ORDNER] [-log-json]\n"
      "  -port N       HTTP-Port der API und des Dashboards (Standard 8080)\n"
      "  -data ORDNER  Datenverzeichnis (Standard: data neben dem Programm)\n"
      "  -log-json     Log-Datei als JSON-Zeilen\n",
      stderr);
}

// Accepts -flag, --flag, -flag=value and -flag value, as the usual flag parsers do.
bool ParseOptions(int argc, char** argv, Options* opts) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      std::fprintf(stderr, "unbekanntes Argument: %s\n", argv[i]);
      return false;
    }
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg, value;
    bool has_value = false;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    auto take_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (name == "log-json") {
      opts->log_json = !has_value || value == "true" || value == "1";
    } else if (name == "port") {
      if (!take_value()) return false;
      char* end = nullptr;
      const std::string v(value);
      const long port = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "ungueltiger Port: %s\n", v.c_str());
        return false;
      }
      opts->port = static_cast<int>(port);
    } else if (name == "data") {
      if (!take_value() || value.empty()) return false;
      opts->data_dir = std::string(value);
    } else if (name == "h" || name == "help") {
      return false;
    } else {
      std::fprintf(stderr, "unbekannte Option: -%.*s\n", static_cast<int>(name.size()),
                   name.data());
      return false;
    }
  }
  return true;
}

void PrintBanner() {
  util::ConsolePrintf(
      "\n"
      "  ███████╗ ██████╗ ██╗   ██╗██╗   ██╗██████╗ ██╗   ██╗██╗   ██╗\n"
      "  ╚══███╔╝██╔═══██╗██║   ██║██║   ██║██╔══██╗██║   ██║██║   ██║\n"
      "    ███╔╝ ██║   ██║██║   ██║██║   ██║██║  ██║██║   ██║██║   ██║\n"
      "   ███╔╝  ██║   ██║╚██╗ ██╔╝██║   ██║██║  ██║██║   ██║╚██╗ ██╔╝\n"
      "  ███████╗╚██████╔╝ ╚████╔╝ ╚██████╔╝██████╔╝╚██████╔╝ ╚████╔╝ \n"
      "  ╚══════╝ ╚═════╝   ╚═══╝   ╚═════╝ ╚═════╝  ╚═════╝   ╚═══╝  \n"
      "\n"
      "  Version: %s | 1 ZIDE = 100.000.000 ZIVI\n"
      "  Dezentrale Blockchain mit P2P (libp2p)\n"
      "\n",
      kVersion);
}

int Run(int argc, char** argv) {
  Options opts;
  if (!ParseOptions(argc, argv, &opts)) {
    Usage();
    return 2;
  }
  if (opts.data_dir.empty()) opts.data_dir = DefaultDataDir();

  // Block the shutdown signals before any thread starts so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  PrintBanner();
  if (auto r = util::MakeDirs(opts.data_dir, 0755); !r.ok()) {
    logging::Fatal(logging::kCatSystem, "Main", "Datenverzeichnis konnte nicht erstellt werden: %v",
                   r.error());
  }
  if (auto r = logging::SetupGlobal(logging::kDebug, opts.data_dir, true); !r.ok()) {
    util::ConsolePrintf("Warnung: Datei-Logging konnte nicht aktiviert werden: %v\n", r.error());
  }
  if (opts.log_json) logging::GlobalLogger().set_enable_json_log(true);
  logging::Info(logging::kCatSystem, "Main", "Zovuduv Node %s gestartet (Daten: %s, Port %d)",
                kVersion, opts.data_dir, opts.port);

  int sig = 0;
  sigwait(&signals, &sig);
  logging::Info(logging::kCatSystem, "Main", "Signal %d empfangen, fahre herunter...", sig);

  ruriro::DefaultTasks().RequestStop();
  ruriro::DefaultTasks().Join();
  logging::Info(logging::kCatSystem, "Main", "Zovuduv Node beendet");
  logging::Close();
  return 0;
}

}  // namespace
}  // namespace zovuduv

int main(int argc, char** argv) { return zovuduv::Run(argc, argv); }
