#include "cmd/options.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <thread>

#include "util/format.h"
#include "util/sha256.h"
#include "util/strings.h"
#include "util/time_text.h"

namespace zovuduv::cmd {
namespace {

// An integer with an optional sign and the base prefixes 0x, 0o, 0b or a leading 0 (octal).
enum class IntError { kNone, kSyntax, kRange };
IntError ParseInt(std::string_view s, int* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = util::AsciiLower(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return IntError::kSyntax;
  uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ptr != s.data() + s.size()) return IntError::kSyntax;
  if (r.ec == std::errc::result_out_of_range) return IntError::kRange;
  if (r.ec != std::errc()) return IntError::kSyntax;
  const uint64_t limit = neg ? uint64_t{1} + INT_MAX : uint64_t{INT_MAX};
  if (v > limit) return IntError::kRange;
  *out = neg ? static_cast<int>(-static_cast<int64_t>(v)) : static_cast<int>(v);
  return IntError::kNone;
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A whole decimal integer after trimming; nullopt otherwise.
std::optional<int64_t> TrimmedInt(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view s = util::TrimAscii(*value);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Command CommandFor(std::string_view first_arg) {
  if (first_arg == "wipe-chain") return Command::kWipeChain;
  if (first_arg == "export-chain") return Command::kExportChain;
  if (first_arg == "restore-backup") return Command::kRestoreBackup;
  if (first_arg == "install-service") return Command::kInstallService;
  if (first_arg == "uninstall-service") return Command::kUninstallService;
  return Command::kNone;
}

void FlagSet::Int(std::string name, int* target, std::string help) {
  flags_.push_back(
      {std::move(name), Flag::Kind::kInt, std::move(help), target, std::to_string(*target)});
}
void FlagSet::String(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), Flag::Kind::kString, std::move(help), target, *target});
}
void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back(
      {std::move(name), Flag::Kind::kBool, std::move(help), target, *target ? "true" : "false"});
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [](std::string e) { return ParseResult{ParseOutcome::kError, std::move(e)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: reading ends
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it =
        std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return {ParseOutcome::kHelp, {}};
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (it->kind == Flag::Kind::kBool) {
      bool v = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          return fail(util::Format("invalid boolean value %q for -%s: parse error", *value, name));
        }
        v = *b;
      }
      *static_cast<bool*>(it->target) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (it->kind == Flag::Kind::kString) {
      *static_cast<std::string*>(it->target) = std::string(*value);
      continue;
    }
    int v = 0;
    switch (ParseInt(*value, &v)) {
      case IntError::kNone:
        *static_cast<int*>(it->target) = v;
        break;
      case IntError::kSyntax:
        return fail(util::Format("invalid value %q for flag -%s: parse error", *value, name));
      case IntError::kRange:
        return fail(
            util::Format("invalid value %q for flag -%s: value out of range", *value, name));
    }
  }
  return {};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Flag::Kind::kInt) line += " int";
    if (f->kind == Flag::Kind::kString) line += " string";
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    const bool zero =
        f->default_text.empty() || f->default_text == "0" || f->default_text == "false";
    if (!zero) {
      line += f->kind == Flag::Kind::kString ? util::Format(" (default %q)", f->default_text)
                                             : " (default " + f->default_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string DefaultDataDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./data";
  buf[n] = '\0';
  char resolved[PATH_MAX];
  std::string exe = ::realpath(buf, resolved) != nullptr ? resolved : buf;
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "./data";
  return exe.substr(0, slash == 0 ? 1 : slash) + (slash == 0 ? "data" : "/data");
}

void DefineStartOptions(FlagSet* f, Options* o) {
  f->Int("port", &o->port, "HTTP-Port für das Dashboard");
  f->String("data", &o->data, "Verzeichnis für Blockchain-Daten");
  f->String("bootstrap", &o->bootstrap,
            "Bootstrap-Peers (kommagetrennt, z.B. /ip4/192.168.0.1/tcp/4001/p2p/QmXXX)");
  f->Int("p2p-port", &o->p2p_port, "Basis-Port für P2P-Kommunikation");
  f->String("remote-node", &o->remote_node,
            "Light-Mode: eine oder mehrere Trusted-API-URLs, kommagetrennt (z.B. "
            "http://127.0.0.1:8080 oder eigene PV-URL)");
  f->Bool("discover-pv", &o->discover_pv,
          "Light-Mode: Trusted Remotes = alle Premium-Validatoren aus der On-Chain-Registry "
          "(Discovery: --remote-node, ZOVUDUV_LIGHT_SEEDS, dann Seed-HTTP)");
  f->String("tls-cert", &o->tls_cert, "Pfad zum TLS-Zertifikat (aktiviert HTTPS)");
  f->String("tls-key", &o->tls_key, "Pfad zum TLS-Schluessel (aktiviert HTTPS)");
  f->Bool("log-json", &o->log_json,
          "JSON-Format fuer Log-Dateien (NDJSON, ideal fuer Log-Aggregation)");
  f->Bool("no-browser", &o->no_browser,
          "Akzeptiert fuer Kompatibilitaet mit LaunchAgent/start.sh (Binary oeffnet nie selbst "
          "einen Browser)");
}

void DefineInstallOptions(FlagSet* f, InstallOptions* o) {
  f->Int("port", &o->port, "HTTP-Port");
  f->Int("p2p-port", &o->p2p_port, "P2P-Port");
  f->String("data", &o->data, "Datenverzeichnis (Standard: neben Binary)");
}

bool WantsLightMode(const Options& opts) {
  return !util::TrimAscii(opts.remote_node).empty() || opts.discover_pv;
}

std::vector<std::string> SplitBootstrap(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  while (true) {
    const size_t comma = text.find(',');
    out.emplace_back(util::TrimAscii(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

int MemoryLimitMB(std::optional<std::string_view> value) {
  const auto v = TrimmedInt(value);
  return v && *v >= 256 && *v <= INT_MAX ? static_cast<int>(*v) : 800;
}

int ReclaimPercent(std::optional<std::string_view> value) {
  const auto v = TrimmedInt(value);
  return v && *v >= 25 && *v <= INT_MAX ? static_cast<int>(*v) : 75;
}

HardwareClass ClassifyHardware(double mhs, int cpus) {
  if (mhs >= 8 && cpus >= 8) return {"Schnell", 3};
  if (mhs >= 4 && cpus >= 4) return {"Mittel", 2};
  if (mhs >= 2 && cpus >= 2) return {"Standard", 1};
  return {"Einfach", 1};
}

BenchmarkResult RunCPUBenchmark(util::Clock* clock, util::Nanos duration) {
  BenchmarkResult r;
  r.cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const util::MonoTime start = clock->MonotonicNow();
  const util::MonoTime deadline = start + duration;
  util::Sha256Digest d = util::Sha256(std::string_view("Zovuduv-Benchmark-Block-Data-12345678"));
  int64_t count = 0;
  // At least one round: a process descheduled for the whole duration still measures a rate.
  do {
    d = util::Sha256(std::span<const uint8_t>(d));
    ++count;
  } while (clock->MonotonicNow() < deadline);
  const double secs = std::chrono::duration<double>(clock->MonotonicNow() - start).count();
  r.mhs = secs > 0 ? static_cast<double>(count) / secs / 1e6 : 0;
  r.hardware = ClassifyHardware(r.mhs, r.cpus);
  return r;
}

std::string FormatMEZ(util::WallTime t) {
  constexpr int64_t kOffset = 7200;
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() + kOffset;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const util::CivilDate d = util::CivilFromDays(days);
  return util::Format("%02d.%02d.%04d %02d:%02d MEZ", d.day, d.month, d.year, rem / 3600,
                      rem % 3600 / 60);
}

std::string PhaseLine(std::string_view name, bool beta, std::optional<std::string_view> next_name,
                      util::WallTime next_start) {
  std::string line = util::Format("  📅 Netzwerk-Phase: %s", name);
  if (beta) line += " (Beta)";
  if (next_name) line += util::Format(" → %s am %s", *next_name, FormatMEZ(next_start));
  return line;
}

}  // namespace zovuduv::cmd
