#include "cmd/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/clock.h"

namespace zovuduv::cmd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(CommandTest, OnlyExactLowerCaseWordsAreCommands) {
  struct Case {
    std::string word;
    Command want;
  };
  const Case cases[] = {
      {"wipe-chain", Command::kWipeChain},
      {"export-chain", Command::kExportChain},
      {"restore-backup", Command::kRestoreBackup},
      {"install-service", Command::kInstallService},
      {"uninstall-service", Command::kUninstallService},
      {"Wipe-Chain", Command::kNone},
      {"-wipe-chain", Command::kNone},
      {"wipe-chain ", Command::kNone},
      {"", Command::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandFor(c.word), c.want) << c.word;
}

// The start options parsed from `args`.
struct Parsed {
  ParseResult result;
  Options opts;
};
Parsed ParseStart(const std::vector<std::string>& args) {
  Parsed p;
  p.opts.data = "/default/data";
  FlagSet flags("zovuduv");
  DefineStartOptions(&flags, &p.opts);
  p.result = flags.Parse(args);
  return p;
}

TEST(StartOptionsTest, FlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string data;
    bool log_json;
  };
  const Case cases[] = {
      {{}, 8080, "/default/data", false},
      {{"-port", "9000"}, 9000, "/default/data", false},
      {{"--port=9001", "--data", "/x"}, 9001, "/x", false},
      {{"-port=0x10"}, 16, "/default/data", false},
      {{"-log-json"}, 8080, "/default/data", true},
      {{"-log-json=false", "-port", "1"}, 1, "/default/data", false},
      // A switch takes no separate value: "true" ends the flags.
      {{"-log-json", "true", "-port", "5"}, 8080, "/default/data", true},
      // Reading stops at the first word that is no flag, also a command word in any case.
      {{"Wipe-Chain", "-port", "7"}, 8080, "/default/data", false},
      {{"-port", "7", "extra", "-bogus"}, 7, "/default/data", false},
      {{"--", "-port", "7"}, 8080, "/default/data", false},
      {{"-", "-port", "7"}, 8080, "/default/data", false},
      {{"-data", "-port"}, 8080, "-port", false},
  };
  for (const Case& c : cases) {
    const Parsed p = ParseStart(c.args);
    ASSERT_EQ(p.result.outcome, ParseOutcome::kOk) << p.result.error;
    EXPECT_EQ(p.opts.port, c.port);
    EXPECT_EQ(p.opts.data, c.data);
    EXPECT_EQ(p.opts.log_json, c.log_json);
  }
}

TEST(StartOptionsTest, MalformedLinesAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus"},
      {{"-port", "abc"}, ParseOutcome::kError, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999"},
       ParseOutcome::kError,
       "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-port"}, ParseOutcome::kError, "flag needs an argument: -port"},
      {{"-log-json=yes"},
       ParseOutcome::kError,
       "invalid boolean value \"yes\" for -log-json: parse error"},
      {{"---port"}, ParseOutcome::kError, "bad flag syntax: ---port"},
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
      {{"-port", "1", "-help"}, ParseOutcome::kHelp, ""},
  };
  for (const Case& c : cases) {
    const Parsed p = ParseStart(c.args);
    EXPECT_EQ(p.result.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.result.error, c.error);
  }
}

TEST(StartOptionsTest, UsageListsEveryOptionAlphabetically) {
  Options opts;
  opts.data = "/opt/zovuduv/data";
  FlagSet flags("zovuduv");
  DefineStartOptions(&flags, &opts);
  const std::string usage = flags.Usage();
  const char* order[] = {"-bootstrap string", "-data string",        "-discover-pv\n",
                         "-log-json\n",       "-no-browser\n",       "-p2p-port int",
                         "-port int",         "-remote-node string", "-tls-cert string",
                         "-tls-key string"};
  size_t at = 0;
  for (const char* name : order) {
    const size_t found = usage.find(std::string("  ") + name, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
  EXPECT_THAT(usage, HasSubstr("  -port int\n    \tHTTP-Port für das Dashboard (default 8080)\n"));
  EXPECT_THAT(usage, HasSubstr("Verzeichnis für Blockchain-Daten (default \"/opt/zovuduv/data\")"));
  // Empty and off defaults are not shown.
  EXPECT_THAT(usage, HasSubstr("(aktiviert HTTPS)\n  -tls-key"));
  EXPECT_EQ(usage.rfind("Usage of zovuduv:\n", 0), 0u);
}

TEST(StartOptionsTest, LightModeAndBootstrapList) {
  Options o;
  EXPECT_FALSE(WantsLightMode(o));
  o.remote_node = "  \t ";
  EXPECT_FALSE(WantsLightMode(o));
  o.remote_node = "http://127.0.0.1:8080";
  EXPECT_TRUE(WantsLightMode(o));
  o.remote_node.clear();
  o.discover_pv = true;
  EXPECT_TRUE(WantsLightMode(o));

  EXPECT_THAT(SplitBootstrap(""), ElementsAre());
  EXPECT_THAT(SplitBootstrap(" /ip4/1.2.3.4/tcp/1 ,  , /ip4/5.6.7.8/tcp/2"),
              ElementsAre("/ip4/1.2.3.4/tcp/1", "", "/ip4/5.6.7.8/tcp/2"));
}

TEST(InstallOptionsTest, OwnOptionSet) {
  InstallOptions o;
  FlagSet flags("install-service");
  DefineInstallOptions(&flags, &o);
  EXPECT_EQ(flags.Parse({"-port", "9000", "--data=./d"}).outcome, ParseOutcome::kOk);
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.p2p_port, 4001);
  EXPECT_EQ(o.data, "./d");
  EXPECT_EQ(flags.Parse({"-tls-cert", "x"}).outcome, ParseOutcome::kError);
  EXPECT_THAT(flags.Usage(),
              HasSubstr("  -data string\n    \tDatenverzeichnis (Standard: neben Binary)\n"));
}

TEST(MemoryTuningTest, LimitsAndFallbacks) {
  struct Case {
    std::optional<std::string_view> value;
    int limit;
    int reclaim;
  };
  const Case cases[] = {
      {std::nullopt, 800, 75}, {"", 800, 75},     {"100", 800, 100}, {"abc", 800, 75},
      {" 1024 ", 1024, 1024},  {"256", 256, 256}, {"255", 800, 255}, {"10", 800, 75},
      {"200", 800, 200},       {"25", 800, 25},   {"24", 800, 75},   {"12x", 800, 75},
      {"-300", 800, 75},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryLimitMB(c.value), c.limit) << c.value.value_or("<unset>");
    EXPECT_EQ(ReclaimPercent(c.value), c.reclaim) << c.value.value_or("<unset>");
  }
}

TEST(HardwareTest, FirstMatchingRowWins) {
  struct Case {
    double mhs;
    int cpus;
    std::string category;
    int nodes;
  };
  const Case cases[] = {
      {8.0, 8, "Schnell", 3}, {20, 2, "Standard", 1}, {7.99, 8, "Mittel", 2},
      {8.0, 7, "Mittel", 2},  {4.0, 4, "Mittel", 2},  {3.9, 16, "Standard", 1},
      {100, 1, "Einfach", 1}, {1.9, 8, "Einfach", 1}, {2.0, 2, "Standard", 1},
  };
  for (const Case& c : cases) {
    const HardwareClass h = ClassifyHardware(c.mhs, c.cpus);
    EXPECT_EQ(h.category, c.category) << c.mhs << " " << c.cpus;
    EXPECT_EQ(h.advised_nodes, c.nodes) << c.mhs << " " << c.cpus;
  }
}

TEST(HardwareTest, BenchmarkRunsForItsDurationOnTheClock) {
  util::SystemClock clock;
  const util::MonoTime start = clock.MonotonicNow();
  const BenchmarkResult r = RunCPUBenchmark(&clock, 50ms);
  EXPECT_GE(clock.MonotonicNow() - start, 50ms);
  EXPECT_GT(r.mhs, 0);
  EXPECT_GE(r.cpus, 1);
  EXPECT_EQ(r.hardware.category, ClassifyHardware(r.mhs, r.cpus).category);
}

// Each reading is a second after the last: the process was off the processor for longer than
// the whole measurement.
class StallingClock final : public util::Clock {
 public:
  util::WallTime Now() const override { return util::WallTime(MonotonicNow().time_since_epoch()); }
  util::MonoTime MonotonicNow() const override {
    return util::MonoTime(std::chrono::seconds(++reads_));
  }
  bool SleepFor(util::Nanos, std::stop_token) override { return true; }
  void WaitOnce(std::unique_lock<std::mutex>&, std::condition_variable&, util::MonoTime) override {}

 private:
  mutable int64_t reads_ = 0;
};

TEST(HardwareTest, BenchmarkDescheduledThroughoutStillMeasuresARate) {
  StallingClock clock;
  const BenchmarkResult r = RunCPUBenchmark(&clock, 50ms);
  EXPECT_GT(r.mhs, 0);
}

TEST(PhaseLineTest, NextPhaseInFixedUTCPlusTwo) {
  using std::chrono::seconds;
  struct Case {
    int64_t unix_seconds;
    std::string want;
  };
  const Case cases[] = {
      {1775595600, "07.04.2026 23:00 MEZ"},  // 21:00 UTC
      {1767223800, "01.01.2026 01:30 MEZ"},  // 31.12.2025 23:30 UTC: the date moves on too
      {0, "01.01.1970 02:00 MEZ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatMEZ(util::WallTime(seconds(c.unix_seconds))), c.want);
  }
  EXPECT_EQ(PhaseLine("Beta 2.1", true, "Beta 2.2", util::WallTime(seconds(1775595600))),
            "  📅 Netzwerk-Phase: Beta 2.1 (Beta) → Beta 2.2 am 07.04.2026 23:00 MEZ");
  EXPECT_EQ(PhaseLine("Produktion", false, std::nullopt, util::WallTime()),
            "  📅 Netzwerk-Phase: Produktion");
}

}  // namespace
}  // namespace zovuduv::cmd
