/*
 * Checks how node addresses and seed answers become HTTP base URLs, in three stages: one address
 * to one base, several seed sources to one list without repeats, and a list of seeds to the bases
 * their registries name. Tests with many inputs run as tables whose rows carry the input and the
 * expected result or error text. A FakeClient takes the place of the network, so each row decides
 * what its seeds answer, and the number of recorded requests shows where the search stopped.
 */
#include "lightdiscovery/discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpclient/fake_client.h"

namespace zovuduv::lightdiscovery {
namespace {

// Peer id suffix for an address. The expected bases are the same with or without it.
constexpr char kPeer[] = "/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

TEST(LightDiscoveryTest, BaseFromMultiaddr) {
  struct Case {
    std::string addr;
    int port;
    std::string want;  // the base, or the error
    bool ok;
  };
  // The tcp port in the address never shows up in a base: 4001 with port 9090 gives :9090, and a
  // port of 0 or -5 gives :8080. An IPv6 host needs brackets, since its own colons would run into
  // the port.
  const Case cases[] = {
      {std::string("/ip4/1.2.3.4/tcp/4001") + kPeer, 8080, "http://1.2.3.4:8080", true},
      {" /ip4/1.2.3.4/tcp/4001 ", 9090, "http://1.2.3.4:9090", true},
      {"/ip4/1.2.3.4/tcp/4001", 0, "http://1.2.3.4:8080", true},
      {"/ip4/1.2.3.4/tcp/4001", -5, "http://1.2.3.4:8080", true},
      {"/ip6/2001:db8::1/tcp/4001", 8080, "http://[2001:db8::1]:8080", true},
      {"/dns4/seed.example/tcp/4001", 8080, "http://seed.example:8080", true},
      {"/dnsaddr/seed.example", 8080, "http://seed.example:8080", true},
      // ip4 wins over a dns part before it.
      {"/dns4/a.example/tcp/1/ip4/5.6.7.8/tcp/2", 8080, "http://5.6.7.8:8080", true},
      {"/dns/x/tcp/1", 8080, "kein ip4/ip6/dns in multiaddr: /dns/x/tcp/1", false},
      {"  ", 8080, "leere multiaddr", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    util::Result<std::string> r = HTTPAPIBaseFromMultiaddr(c.addr, c.port);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want);
  }
  // 999 is beyond the 255 an IPv4 octet can hold. Only the failure is checked here, not its text.
  EXPECT_FALSE(HTTPAPIBaseFromMultiaddr("/ip4/999.1.1.1/tcp/1", 8080).ok());
}

TEST(LightDiscoveryTest, SeedsInOrderEachOnce) {
  // "a/, b" gives a and b once spaces and the trailing slash are gone. The second argument and the
  // last list entry then repeat them and add nothing, so the first occurrence sets the order.
  EXPECT_EQ(CollectLightDiscoverySeeds("a/, b", "a", {"http://s1:8080", "http://s2:8080/", "b"}),
            (std::vector<std::string>{"a", "b", "http://s1:8080", "http://s2:8080"}));
  EXPECT_EQ(CollectLightDiscoverySeeds(" , /// ,", "", {}), std::vector<std::string>{});
  EXPECT_EQ(CollectLightDiscoverySeeds("", " http://x:8080/ ,http://x:8080", {}),
            std::vector<std::string>{"http://x:8080"});
}

// Builds a registry answer by joining text without JSON escaping, so a multiaddr passed here must
// not hold quotes or backslashes. The two counts in front are fixed and do not follow the entries.
std::string Registry(const std::vector<std::pair<std::string, bool>>& entries) {
  std::string out = R"({"active_count":1,"max_size":40,"entries":[)";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"multiaddr":")" + entries[i].first + R"(","active":)" +
           (entries[i].second ? "true" : "false") + "}";
  }
  return out + "]}";
}

TEST(LightDiscoveryTest, DiscoveryAsksSeedsUntilOneListsActiveEntries) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> answers;  // per seed; status 0: unreachable
    std::vector<std::string> bases;                    // empty: the error below
    std::string error;
    int asked;
  };
  const std::string a = std::string("/ip4/10.0.0.1/tcp/4001") + kPeer;
  const std::string a2 = "/ip4/10.0.0.1/tcp/4002";
  const std::string b = "/ip4/10.0.0.2/tcp/4001";
  const Case cases[] = {
      {"two entries on one host give one base",
       {{200, Registry({{a, true}, {a2, true}, {b, true}})}},
       {"http://10.0.0.1:8080", "http://10.0.0.2:8080"},
       "",
       1},
      {"inactive and unusable entries give none",
       {{200, Registry({{a, false}, {"/dns/x/tcp/1", true}, {"", true}})}},
       {},
       "keine Premium-HTTP-Basis aus Registry: registry von http://s0: keine aktiven "
       "Premium-Eintraege mit gueltiger multiaddr",
       1},
      {"the first seed 503, the second answers",
       {{503, "busy"}, {200, Registry({{a, true}, {b, true}})}, {200, Registry({{b, true}})}},
       {"http://10.0.0.1:8080", "http://10.0.0.2:8080"},
       "",
       2},
      {"every seed fails: the last one's error",
       {{0, ""}, {500, "x"}},
       {},
       "keine Premium-HTTP-Basis aus Registry: registry http://s1: HTTP 500",
       2},
      {"an answer beyond 1 MiB fails that seed",
       {{200, std::string(kMaxRegistryBytes + 1, ' ')}, {200, "not json"}},
       {},
       "keine Premium-HTTP-Basis aus Registry: registry http://s1: ",
       2},
      {"entries of the wrong kind",
       {{200, R"({"entries":[{"multiaddr":7,"active":true}]})"}},
       {},
       "keine Premium-HTTP-Basis aus Registry: registry http://s0: Eintraege nicht lesbar",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpclient::FakeClient http;
    std::vector<std::string> seeds;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      const std::string seed = "http://s" + std::to_string(i);
      // The seed is passed with a trailing slash but the reply is registered without one, so a
      // lookup that kept the slash would miss it.
      seeds.push_back(seed + "/");
      if (c.answers[i].first != 0) {
        http.Reply(seed + "/api/registry/peers", c.answers[i].first, c.answers[i].second);
      }
    }
    util::Result<std::vector<std::string>> r = DiscoverPremiumHTTPBases(&http, seeds, 8080);
    if (c.bases.empty()) {
      ASSERT_FALSE(r.ok());
      // Compares only the start, because the row with "not json" leaves the parser's own wording
      // open.
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.bases);
    }
    // In the 503 row the second seed answers, so the count is 2 and the third seed is left
    // unasked.
    EXPECT_EQ(static_cast<int>(http.requests().size()), c.asked);
  }
  httpclient::FakeClient none;
  util::Result<std::vector<std::string>> empty = DiscoverPremiumHTTPBases(&none, {" ", "/"}, 8080);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "keine Premium-HTTP-Basis: keine Discovery-Seeds");
  // The port is the API port given, never the peer's P2P port.
  none.Reply("http://s/api/registry/peers", 200, Registry({{"/ip4/1.1.1.1/tcp/4001", true}}));
  EXPECT_EQ(*DiscoverPremiumHTTPBases(&none, {"http://s"}, 0),
            std::vector<std::string>{"http://1.1.1.1:8080"});
}

}  // namespace
}  // namespace zovuduv::lightdiscovery
