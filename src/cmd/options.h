// The program's command line and start-up settings as pure functions: the command words, a
// flag parser with the usual single- or double-dash syntax, the option set of the ordinary
// start and of `install-service`, the memory-tuning variables, the CPU benchmark's category,
// the bootstrap list and the network-phase line.
//
// Flag syntax: "-name" or "--name", the value as the next argument or after "="; a switch is
// on when named alone and takes a value only after "=". Reading stops at the first argument
// that is not a flag ("--" is consumed and also ends reading). "-h"/"-help" asks for the usage.
//
// Thread-safety: pure functions and plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace zovuduv::cmd {

enum class Command {
  kNone,  // ordinary start
  kWipeChain,
  kExportChain,
  kRestoreBackup,
  kInstallService,
  kUninstallService,
};

// The command a first argument names: exact, case-sensitive words only.
Command CommandFor(std::string_view first_arg);

// One option of a FlagSet; `target` must outlive the parse.
struct Flag {
  enum class Kind { kInt, kString, kBool };
  std::string name;
  Kind kind = Kind::kString;
  std::string help;
  void* target = nullptr;    // int*, std::string* or bool*
  std::string default_text;  // what the usage shows; empty or "0"/"false" shows none
};

enum class ParseOutcome { kOk, kHelp, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string error;  // for kError, e.g. "flag provided but not defined: -bogus"
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void Int(std::string name, int* target, std::string help);
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);

  // Parses `args` (the arguments after the program name or command word). Targets keep their
  // current values as defaults.
  ParseResult Parse(const std::vector<std::string>& args);
  // "Usage of <name>:" and every option in alphabetical order with its value kind, help text
  // and non-empty default.
  std::string Usage() const;

 private:
  std::string name_;
  std::vector<Flag> flags_;
};

// The options of the ordinary start.
struct Options {
  int port = 8080;
  std::string data;  // default: DefaultDataDir()
  std::string bootstrap;
  int p2p_port = 4001;
  std::string remote_node;
  bool discover_pv = false;
  std::string tls_cert;
  std::string tls_key;
  bool log_json = false;
  bool no_browser = false;  // accepted; the program never opens a browser
};

// `data` in the folder of the running executable (links resolved); "./data" without one.
std::string DefaultDataDir();

// Defines the start options on `flags`, writing into `opts`.
void DefineStartOptions(FlagSet* flags, Options* opts);

// Options of `install-service`.
struct InstallOptions {
  int port = 8080;
  int p2p_port = 4001;
  std::string data;
};
void DefineInstallOptions(FlagSet* flags, InstallOptions* opts);

// Light mode is asked for when `remote_node` holds more than blanks or discover-pv is on.
bool WantsLightMode(const Options& opts);

// The bootstrap option split at commas with blanks trimmed; empty entries stay.
std::vector<std::string> SplitBootstrap(std::string_view text);

// Memory tuning: ZOVUDUV_MEMORY_LIMIT_MB (blanks trimmed; empty, not an integer or below 256
// gives 800) and ZOVUDUV_MEMORY_RECLAIM_PERCENT (below 25 or unusable gives 75).
inline constexpr std::string_view kMemoryLimitEnv = "ZOVUDUV_MEMORY_LIMIT_MB";
inline constexpr std::string_view kReclaimPercentEnv = "ZOVUDUV_MEMORY_RECLAIM_PERCENT";
int MemoryLimitMB(std::optional<std::string_view> value);
int ReclaimPercent(std::optional<std::string_view> value);

// The benchmark's verdict; the first matching row wins.
struct HardwareClass {
  std::string category;  // "Schnell", "Mittel", "Standard", "Einfach"
  int advised_nodes = 1;
};
HardwareClass ClassifyHardware(double mhs, int cpus);

struct BenchmarkResult {
  int cpus = 1;
  double mhs = 0;
  HardwareClass hardware;
};
// SHA-256 chained over its own digest for `duration` of the clock; the first hash is not
// counted. Busy-waits: run once on the start path.
BenchmarkResult RunCPUBenchmark(util::Clock* clock,
                                util::Nanos duration = std::chrono::milliseconds(500));

// "DD.MM.YYYY HH:MM MEZ" in a fixed zone two hours ahead of UTC.
std::string FormatMEZ(util::WallTime t);

// "  📅 Netzwerk-Phase: <name>[ (Beta)][ → <next> am <MEZ time>]" without a line end.
std::string PhaseLine(std::string_view name, bool beta, std::optional<std::string_view> next_name,
                      util::WallTime next_start);

}  // namespace zovuduv::cmd
