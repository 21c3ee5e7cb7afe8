/*
 * Checks version parsing, comparison, the build version and the pool size, then the node
 * configuration: which roles mine, the defaults, and reading fields from a JSON object. Most
 * checks run over tables or lists, and the failing input is printed with the message.
 */
#include "config/version.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "config/node_config.h"
#include "util/json.h"

namespace zovuduv::config {
namespace {

TEST(VersionTest, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // clang-format off
  const Case cases[] = {
      {"0.30.22", "0.30.22", 0},
      {"0.30.9", "0.30.22", -1},  // numeric, not textual
      {"0.30.22", "0.30.9", 1},
      {"1.0.0", "0.99.99", 1},
      {" 1.2 ", "1.2.0", 0},
      {"abc", "0.0.0", 0},
      {"1.0.0-beta.6", "1.0.0", 0},
      {"1.0.0.1", "1.0.0.2", 0},  // a fourth part does not count
      {"v2.0.0", "1.0.0", -1},   // "v2" is no number
      {"0.31", "0.30.99", 1},
      {"", "0.0.1", -1},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(VersionTest, Parse) {
  struct Case {
    const char* v;
    VersionParts want;
  };
  const Case cases[] = {
      {"1.0.0-beta.6", {1, 0, 0}},
      {"0.30.22", {0, 30, 22}},
      {"\t3.4\n", {3, 4, 0}},
      {"+1.-2.3", {1, -2, 3}},
      {"1..3", {1, 0, 3}},
      {"1. 2.3", {1, 0, 3}},  // only the whole text is trimmed
      {"+-1.0.0", {0, 0, 0}},
      {"99999999999999999999.1", {0, 1, 0}},  // out of range: no number
      {"", {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersion(c.v), c.want) << c.v;
}

// The literal has to change together with the project version of the build.
TEST(VersionTest, BuildVersionIsTheProjectVersion) { EXPECT_EQ(BuildVersion(), "0.30.22"); }

TEST(VersionTest, DynamicLeaderPoolSize) {
  // The values sit around the limits: 20 / 4 is exactly the minimum 5, 24 / 4 is the first shown
  // above it, 399 / 4 truncates to 99, and -40 / 4 = -10 is raised to 5.
  const std::pair<int, int> cases[] = {{0, 5},      {19, 5},  {20, 5},    {24, 6},  {400, 100},
                                       {1000, 100}, {-40, 5}, {403, 100}, {399, 99}};
  for (const auto& [n, want] : cases) EXPECT_EQ(DynamicLeaderPoolSize(n), want) << n;
}

TEST(NodeConfigTest, RolesAndDefaults) {
  EXPECT_TRUE(ShouldMine("validator"));
  EXPECT_TRUE(ShouldMine("validator-premium"));
  // "Validator" is in the list because roles are matched with regard to case.
  for (const char* r : {"peer", "candidate", "light-client", "", "Validator"}) {
    EXPECT_FALSE(ShouldMine(r)) << r;
  }
  const Config c = DefaultConfig();
  EXPECT_EQ(c.node_name, "");
  EXPECT_EQ(c.role, "peer");
  EXPECT_EQ(c.p2p_port, 4001);
  EXPECT_EQ(c.api_port, 8080);
  EXPECT_EQ(c.data_dir, "");
  EXPECT_TRUE(c.bootstrap_peers.empty());
  EXPECT_FALSE(c.enable_mining);
  EXPECT_EQ(c.log_level, "info");
}

TEST(NodeConfigTest, ReadFieldsFromARequest) {
  // One object mixes set fields, a null and an unknown key, so it also shows that an unknown key
  // does not make the reading fail.
  util::Result<boost::json::object> o = util::json::ParseObject(
      R"({"node_name":"val-1","role":"validator","p2p_port":4002,"bootstrap_peers":["a","b"],)"
      R"("enable_mining":true,"api_port":null,"unknown":1})");
  ASSERT_TRUE(o.ok());
  Config c = DefaultConfig();
  ASSERT_TRUE(ReadConfigFields(*o, &c).ok());
  EXPECT_EQ(c.node_name, "val-1");
  EXPECT_EQ(c.role, "validator");
  EXPECT_EQ(c.p2p_port, 4002);
  EXPECT_EQ(c.api_port, 8080);  // null keeps the default
  EXPECT_EQ(c.bootstrap_peers, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c.enable_mining);
  EXPECT_EQ(c.log_level, "info");

  // A bad field fails and leaves the record as it was.
  util::Result<boost::json::object> bad =
      util::json::ParseObject(R"({"node_name":"x","p2p_port":"4003"})");
  ASSERT_TRUE(bad.ok());
  // The valid node_name stands beside a port given as text. Reading straight into the record could
  // leave "x" behind, which the comparison with this copy would reveal.
  const Config before = c;
  EXPECT_FALSE(ReadConfigFields(*bad, &c).ok());
  EXPECT_EQ(c, before);
}

}  // namespace
}  // namespace zovuduv::config
