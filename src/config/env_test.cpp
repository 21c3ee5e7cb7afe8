#include "config/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "config/machine.h"

namespace zovuduv::config {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

EnvSettings Read(const std::map<std::string, std::string>& vars) {
  return ReadEnvSettings([&vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

// Sets or clears one process variable for the test's lifetime.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(EnvReadTest, NoVariables) {
  const EnvSettings s = Read({});
  EXPECT_EQ(s.network_mode, "public");
  EXPECT_THAT(s.seed_hosts, IsEmpty());
  EXPECT_THAT(s.env_bootstrap_peers, IsEmpty());
  EXPECT_THAT(s.push_peers, IsEmpty());
  EXPECT_EQ(s.http_push_timeout, seconds(28));
  EXPECT_THAT(s.SeedHTTPBases(), IsEmpty());
  EXPECT_THAT(s.PeerDiscoveryHTTPBases(), IsEmpty());
}

TEST(EnvReadTest, NetworkMode) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* want;
  };
  const Case cases[] = {
      {{{"ZOVUDUV_NETWORK_MODE", "  Controlled \t"}}, "controlled"},
      {{{"ZOVUDUV_NETWORK_MODE", "ISOLATED"}}, "isolated"},
      {{{"ZOVUDUV_NETWORK_MODE", "private"}}, "public"},
      {{{"ZOVUDUV_NETWORK_MODE", ""}}, "public"},
      {{{"ZOVUDUV_NETWORK_MODE", "controlled"}, {"ZOVUDUV_ISOLATED_GENESIS", " 1 "}}, "isolated"},
      {{{"ZOVUDUV_ISOLATED_GENESIS", "true"}}, "public"},
      {{{"ZOVUDUV_ISOLATED_GENESIS", "11"}}, "public"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.vars).network_mode, c.want);
}

TEST(EnvReadTest, IsolatedModeEmptiesEveryList) {
  const std::pair<const char*, const char*> switches[] = {{"ZOVUDUV_ISOLATED_GENESIS", "1"},
                                                          {"ZOVUDUV_NETWORK_MODE", "isolated"}};
  for (const auto& [var, value] : switches) {
    const EnvSettings s = Read({{var, value},
                                {"ZOVUDUV_SEED_HOSTS", "10.0.0.1"},
                                {"ZOVUDUV_PUSH_PEERS", "http://10.0.0.2:8080"},
                                {"ZOVUDUV_BOOTSTRAP_PEERS", "/ip4/10.0.0.3/tcp/4001"},
                                {"ZOVUDUV_SEED_URLS", "http://10.0.0.4:8080/seeds"},
                                {"ZOVUDUV_HTTP_PUSH_TIMEOUT_SEC", "60"}});
    EXPECT_EQ(s.network_mode, "isolated") << var;
    EXPECT_THAT(s.seed_hosts, IsEmpty()) << var;
    EXPECT_THAT(s.push_peers, IsEmpty()) << var;
    EXPECT_THAT(s.env_bootstrap_peers, IsEmpty()) << var;
    EXPECT_THAT(s.seed_urls, IsEmpty()) << var;
    EXPECT_EQ(s.http_push_timeout, seconds(60)) << var;  // not a list: still read
  }
}

TEST(EnvReadTest, Lists) {
  const EnvSettings s = Read({{"ZOVUDUV_BOOTSTRAP_PEERS", " /ip4/1.2.3.4/tcp/4001 ,,b, "},
                              {"ZOVUDUV_SEED_HOSTS", "10.0.0.1, ,10.0.0.1,fe80::1"},
                              {"ZOVUDUV_PUSH_PEERS", ","},
                              {"ZOVUDUV_SEED_URLS", " http://a/s ,, http://b/s"}});
  EXPECT_THAT(s.env_bootstrap_peers, ElementsAre("/ip4/1.2.3.4/tcp/4001", "b"));
  EXPECT_THAT(s.seed_urls, ElementsAre("http://a/s", "http://b/s"));
  // Duplicates stay in the list itself: indexes are seed positions.
  EXPECT_THAT(s.seed_hosts, ElementsAre("10.0.0.1", "10.0.0.1", "fe80::1"));
  EXPECT_THAT(s.push_peers, IsEmpty());
  // Only blanks and commas: no list, so the other seed sources apply.
  EXPECT_THAT(Read({{"ZOVUDUV_SEED_URLS", " , ,, "}}).seed_urls, IsEmpty());
}

TEST(EnvReadTest, PushTimeoutIsClamped) {
  struct Case {
    std::optional<std::string> value;
    int64_t want_seconds;
  };
  const Case cases[] = {
      {std::nullopt, 28},
      {"2", 5},
      {"500", 180},
      {"abc", 28},
      {"-3", 5},
      {"5", 5},
      {"180", 180},
      {" 60 ", 60},
      {"+7", 7},
      {"", 28},
      {"   ", 28},
      {"-", 28},
      {"1.5", 28},
      {"12s", 28},
      {"99999999999999999999999", 180},  // beyond 64 bits is still a number
      {"-99999999999999999999999", 5},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["ZOVUDUV_HTTP_PUSH_TIMEOUT_SEC"] = *c.value;
    EXPECT_EQ(Read(vars).http_push_timeout, seconds(c.want_seconds)) << c.value.value_or("unset");
  }
}

TEST(EnvReadTest, BlockRAMWindowIsClamped) {
  struct Case {
    std::optional<std::string> value;
    int want;
  };
  const Case cases[] = {
      {std::nullopt, 200},
      {" 64 ", 64},
      {"10", 32},
      {"9999", 500},
      {"x", 200},
      {"", 200},
      {"32", 32},
      {"500", 500},
      {"-5", 32},
      {"+40", 40},
      {"64k", 200},
      {"1e3", 200},
      {"99999999999999999999", 200},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["ZOVUDUV_BLOCK_RAM_WINDOW"] = *c.value;
    EXPECT_EQ(Read(vars).block_ram_window, c.want) << c.value.value_or("unset");
  }
}

TEST(EnvReadTest, PrometheusIsDisabledOnlyByExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"1", true}, {" 1", false}, {"true", false}, {"0", false}, {"", false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["ZOVUDUV_PROMETHEUS_DISABLE"] = *c.value;
    EXPECT_EQ(Read(vars).prometheus_disabled, c.disabled) << c.value.value_or("unset");
  }
}

TEST(EnvReadTest, WalletPasswordIsTakenAsGiven) {
  EXPECT_EQ(Read({}).wallet_password, "");
  EXPECT_EQ(Read({{"ZOVUDUV_WALLET_PASSWORD", " pass wort "}}).wallet_password, " pass wort ");
  EXPECT_EQ(Read({}).founder_pubkey, kBuiltInFounderPublicKeyHex);
  EXPECT_EQ(Read({{"ZOVUDUV_FOUNDER_PUBKEY", " ab12 "}}).founder_pubkey, "ab12");
}

// The seed-list page's host becomes part of a URL: anything but a plain host (and port) is
// left unset.
TEST(EnvReadTest, SeedListHostIsAPlainHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" seeds.example ", "seeds.example"},
      {"seeds.example:8443", "seeds.example:8443"},
      {"evil.example/x?y=", ""},
      {"user@seeds.example", ""},
      {"", ""},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Read({{"ZOVUDUV_SEED_LIST_HOST", value}}).seed_list_host, want);
  }
  EXPECT_EQ(Read({}).seed_list_host, "");
}

TEST(SeedBasesTest, IPv6BracketedAndDuplicatesDropped) {
  EnvSettings s;
  s.seed_hosts = {"10.0.0.1", "10.0.0.1", "fe80::1", " node-a ", "[fe80::2]", "fe80::1"};
  EXPECT_THAT(s.SeedHTTPBases(), ElementsAre("http://10.0.0.1:8080", "http://[fe80::1]:8080",
                                             "http://node-a:8080", "http://[fe80::2]:8080"));
  EXPECT_EQ(s.SeedHTTPBase(0), "http://10.0.0.1:8080");
  EXPECT_EQ(s.SeedHTTPBase(1), "http://10.0.0.1:8080");
  EXPECT_EQ(s.SeedHTTPBase(2), "http://[fe80::1]:8080");
  EXPECT_EQ(s.SeedHTTPBase(6), "");
  EXPECT_EQ(s.SeedHTTPBase(-1), "");

  s.seed_hosts = {"  ", "10.0.0.1"};  // a blank entry has no base
  EXPECT_EQ(s.SeedHTTPBase(0), "");
  EXPECT_THAT(s.SeedHTTPBases(), ElementsAre("http://10.0.0.1:8080"));
}

TEST(SeedBasesTest, FromTheVariable) {
  const EnvSettings s = Read({{"ZOVUDUV_SEED_HOSTS", "10.0.0.1, ,10.0.0.1,fe80::1"}});
  EXPECT_THAT(s.SeedHTTPBases(), ElementsAre("http://10.0.0.1:8080", "http://[fe80::1]:8080"));
  EXPECT_EQ(s.SeedHTTPBase(1), "http://10.0.0.1:8080");
  EXPECT_EQ(s.SeedHTTPBase(3), "");
}

TEST(SeedBasesTest, DiscoveryBasesAddPushURLs) {
  EnvSettings s;
  s.seed_hosts = {"10.0.0.1"};
  s.push_peers = {"http://10.0.0.1:8080/", "node7:4001",  "https://10.0.0.5/",
                  "HTTP://10.0.0.6",       "https://a//", "https://10.0.0.5"};
  EXPECT_THAT(s.PeerDiscoveryHTTPBases(),
              ElementsAre("http://10.0.0.1:8080", "https://10.0.0.5", "https://a"));

  s.seed_hosts.clear();
  EXPECT_THAT(s.PeerDiscoveryHTTPBases(),
              ElementsAre("http://10.0.0.1:8080", "https://10.0.0.5", "https://a"));
}

NetInterface IfaceAt(std::string name, bool up, bool loopback,
                     std::vector<std::vector<uint8_t>> addrs) {
  NetInterface n;
  n.name = std::move(name);
  n.up = up;
  n.loopback = loopback;
  n.addresses = std::move(addrs);
  return n;
}

TEST(SeedPositionTest, MatchesOwnIPv4Addresses) {
  FakeMachineSource machine;
  machine.interfaces = std::vector<NetInterface>{
      IfaceAt("lo", true, true, {{127, 0, 0, 1}}), IfaceAt("eth0", true, false, {{10, 0, 0, 1}}),
      IfaceAt("eth1", false, false, {{10, 0, 0, 7}}),  // down
  };
  ScopedMachineSource scoped(&machine);

  struct Case {
    std::vector<std::string> seeds;
    std::optional<int> want;
  };
  const Case cases[] = {
      {{"10.0.0.9", "10.0.0.1"}, 1},
      {{"10.0.0.1", "10.0.0.1"}, 0},
      {{"127.0.0.1"}, std::nullopt},
      {{"10.0.0.7"}, std::nullopt},
      {{"localhost", "eth0"}, std::nullopt},  // host names never match
      {{" 10.0.0.1"}, std::nullopt},          // compared exactly
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EnvSettings s;
    s.seed_hosts = c.seeds;
    ScopedEnvSettings env(s);
    EXPECT_EQ(GetSeedPosition(), c.want) << ::testing::PrintToString(c.seeds);
  }
}

TEST(SeedPositionTest, NoAddressesOrNoInterfaces) {
  EnvSettings s;
  s.seed_hosts = {"10.0.0.1"};
  ScopedEnvSettings env(s);

  FakeMachineSource v6_only;
  v6_only.interfaces = std::vector<NetInterface>{
      IfaceAt("eth0", true, false, {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})};
  {
    ScopedMachineSource scoped(&v6_only);
    EXPECT_EQ(GetSeedPosition(), std::nullopt);
  }
  FakeMachineSource broken;
  broken.interfaces.reset();
  {
    ScopedMachineSource scoped(&broken);
    EXPECT_EQ(GetSeedPosition(), std::nullopt);
  }
}

TEST(EnvSnapshotTest, ScopedSettingsAreSeenAndRestored) {
  EnvSettings s;
  s.network_mode = "controlled";
  s.seed_hosts = {"10.0.0.1", "fe80::1"};
  s.push_peers = {"https://push.example/"};
  s.env_bootstrap_peers = {"/ip4/1.2.3.4/tcp/4001"};
  s.http_push_timeout = seconds(9);
  const std::shared_ptr<const EnvSettings> before = Env();
  {
    ScopedEnvSettings scoped(s);
    EXPECT_EQ(NetworkMode(), "controlled");
    EXPECT_TRUE(IsControlledNetworkMode());
    EXPECT_FALSE(IsIsolatedNetworkMode());
    EXPECT_FALSE(AllowsPublicSeedDiscovery());
    EXPECT_THAT(SeedHosts(), ElementsAre("10.0.0.1", "fe80::1"));
    EXPECT_THAT(PushPeers(), ElementsAre("https://push.example/"));
    EXPECT_THAT(EnvBootstrapPeers(), ElementsAre("/ip4/1.2.3.4/tcp/4001"));
    EXPECT_EQ(HTTPPushTimeout(), seconds(9));
    EXPECT_THAT(SeedHTTPBases(), ElementsAre("http://10.0.0.1:8080", "http://[fe80::1]:8080"));
    EXPECT_EQ(GetSeedHTTPBase(1), "http://[fe80::1]:8080");
    EXPECT_THAT(
        PeerDiscoveryHTTPBases(),
        ElementsAre("http://10.0.0.1:8080", "http://[fe80::1]:8080", "https://push.example"));
  }
  EXPECT_EQ(Env(), before);
}

TEST(EnvSnapshotTest, ProcessEnvironmentIsReadOnce) {
  ScopedVar seeds("ZOVUDUV_SEED_HOSTS", "10.1.1.1,10.1.1.2");
  ScopedVar mode("ZOVUDUV_NETWORK_MODE", "isolated");
  ScopedVar genesis("ZOVUDUV_ISOLATED_GENESIS", nullptr);
  ResetEnvSettingsForTest();
  EXPECT_TRUE(IsIsolatedNetworkMode());
  EXPECT_THAT(SeedHosts(), IsEmpty());

  ::setenv("ZOVUDUV_NETWORK_MODE", "public", 1);
  EXPECT_TRUE(IsIsolatedNetworkMode());  // the snapshot stays
  ResetEnvSettingsForTest();
  EXPECT_TRUE(AllowsPublicSeedDiscovery());
  EXPECT_THAT(SeedHosts(), ElementsAre("10.1.1.1", "10.1.1.2"));
  ResetEnvSettingsForTest();  // the next test reads the environment it restores
}

TEST(EquivocationSwitchTest, ReadOnEveryCall) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {
      {nullptr, true}, {"0", false},  {" OFF ", false}, {"No", false},  {"false", false},
      {"1", true},     {"yes", true}, {"", true},       {"nein", true}, {"offline", true},
  };
  for (const Case& c : cases) {
    ScopedVar var("ZOVUDUV_EQUIVOCATION_AUTO_SUBMIT", c.value);
    EXPECT_EQ(EquivocationAutoSubmitEnabled(), c.want) << (c.value ? c.value : "unset");
  }
}

}  // namespace
}  // namespace zovuduv::config
