/*
 * Checks how the light start chooses its remotes and how its box lines up. The first test runs
 * ChooseLightRemotes against fake HTTP clients and a replaced seed function, covering discovery, a
 * given list and a failed registry in turn with one shared set of sources. The second cuts the box
 * into lines and measures each with DisplayWidth.
 */
#include "cmd/light_start.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "httpclient/fake_client.h"

namespace zovuduv::cmd {
namespace {

TEST(LightStartTest, RemotesFromTheOptionsOrFromDiscovery) {
  httpclient::FakeClient registry;
  registry.Reply("http://seed:8080/api/registry/peers", 200,
                 R"({"entries":[{"multiaddr":"/ip4/10.1.0.7/tcp/4001","active":true},)"
                 R"({"multiaddr":"/ip4/10.1.0.8/tcp/4001","active":false}]})");
  LightRemoteSources src;
  src.discovery_client = &registry;
  src.remote_client = std::make_shared<httpclient::FakeClient>();
  std::vector<std::string> asked_with;
  src.seeds = [&](std::string_view remote_node) {
    asked_with.emplace_back(remote_node);
    return std::vector<std::string>{"http://seed:8080"};
  };

  // The API port of this process never reaches the discovered bases.
  Options pv;
  pv.port = 9090;
  pv.discover_pv = true;
  pv.remote_node = "http://hint:8080";
  util::Result<LightRemotes> found = ChooseLightRemotes(pv, src);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->bases, std::vector<std::string>{"http://10.1.0.7:8080"});
  EXPECT_EQ(found->client->bases(), found->bases);
  EXPECT_EQ(found->line,
            "  🔗 Trusted Remotes (Premium, On-Chain-Registry): [http://10.1.0.7:8080]\n");
  EXPECT_EQ(asked_with, std::vector<std::string>{"http://hint:8080"});

  // Given bases keep their repeats in the line; the client drops them.
  Options given;
  given.remote_node = " http://a:1/ ,, http://a:1 ,http://b:2//";
  util::Result<LightRemotes> listed = ChooseLightRemotes(given, src);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->line, "  🔗 Verbinde mit Remote(s): [http://a:1 http://a:1 http://b:2]\n");
  EXPECT_EQ(listed->client->bases(), (std::vector<std::string>{"http://a:1", "http://b:2"}));

  // The fake registry has no reply set for this host, so discovery fails, and the hint in
  // pv.remote_node does not step in as a base.
  src.seeds = [](std::string_view) { return std::vector<std::string>{"http://gone:8080"}; };
  util::Result<LightRemotes> failed = ChooseLightRemotes(pv, src);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with(
      "  ❌ PV-Discovery: keine Premium-HTTP-Basis aus Registry: registry http://gone:8080: "))
      << failed.error().message();
}

TEST(LightStartTest, BoxLinesEndUnderTheCorner) {
  for (const std::string& base :
       {std::string(), std::string("http://10.0.0.1:8080"), std::string(30, 'x')}) {
    const std::string box = LightBox(8080, base);
    size_t lines = 0;
    for (size_t at = 0; (at = box.find("\n", at)) != std::string::npos; ++at) {
      // For the newline that opens the box, at - 1 wraps to npos, so rfind returns the box's last
      // newline; the substring then starts at the end of the string, comes out empty and is
      // skipped.
      const size_t start = box.rfind('\n', at - 1);
      const std::string line = box.substr(start == std::string::npos ? 0 : start + 1,
                                          at - (start == std::string::npos ? 0 : start + 1));
      if (line.empty()) continue;
      ++lines;
      EXPECT_EQ(DisplayWidth(line), 48u) << line;
    }
    // Top edge, four content lines and bottom edge; the empty lines around the box are not
    // counted.
    EXPECT_EQ(lines, 6u);
    EXPECT_NE(box.find("║  🔗 Remote(s): " + base), std::string::npos);
  }
  // A base longer than its 30 columns is shown whole.
  EXPECT_NE(LightBox(1, std::string(35, 'y')).find(std::string(35, 'y') + "║"), std::string::npos);
  // 1 + 2 + 1 + 1 columns, from characters of one, four, two and three bytes.
  EXPECT_EQ(DisplayWidth("a🟢ä—"), 5u);
}

}  // namespace
}  // namespace zovuduv::cmd
