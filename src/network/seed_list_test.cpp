/*
 * Tests the choice of seed URLs, the parsing of answers and the parallel fetch. The URL tests
 * compare whole lists, so order counts as well as content. The fetch tests run once against a fake
 * client with fixed replies and once against scripted servers on real sockets, where size and
 * entry limits have to hold.
 */
#include "network/seed_list.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/env.h"
#include "httpclient/fake_client.h"
#include "httpclient/test_server.h"
#include "network/test_support.h"

namespace zovuduv::network {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The same number gives the same text each time, because testing::Peer derives the identity from
// it. Results can therefore be compared as plain strings.
std::string Addr(uint8_t n) {
  return "/ip4/10.0.0." + std::to_string(n) + "/tcp/4001/p2p/" + testing::Peer(n).ToString();
}

// Writes the comma before every entry but the first, and gives {"peers":[]} for an empty list. The
// texts are not escaped, so they must hold no quotes or backslashes.
std::string Answer(const std::vector<std::string>& addrs) {
  std::string out = "{\"peers\":[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    out += (i ? ",{\"multiaddr\":\"" : "{\"multiaddr\":\"") + addrs[i] + "\"}";
  }
  return out + "]}";
}

TEST(SeedListUrls, SourcesFollowModeAndEnvironment) {
  const std::string kWeb = "https://seeds.example/seed-peers.php";
  const std::string kHostA = "http://10.0.0.1:8080/api/network/seed-peers";
  const std::string kHostB = "http://[fe80::1]:8080/api/network/seed-peers";
  const std::string kChain = "http://203.0.113.5:8080/api/network/seed-peers";
  struct Case {
    const char* name;
    const char* mode;
    std::vector<std::string> env;
    std::vector<std::string> want;
  };
  // Web endpoint, seed hosts and on-chain list are the same for all cases, so a difference in the
  // result comes from mode and environment alone. In the public fallback the on-chain list offers
  // kHostA, kChain and a blank; the first is already listed and the blank is dropped, which leaves
  // four URLs.
  const Case cases[] = {
      {"isolated fetches nothing even with env", "isolated", {"http://x/seeds"}, {}},
      {"blank entries fall back", "public", {" ", "", " "}, {kWeb, kHostA, kHostB, kChain}},
      {"one env url is the whole list", "public", {" http://one/s "}, {"http://one/s"}},
      {"env list in controlled mode",
       "controlled",
       {"http://a/s", "", "http://b/s"},
       {"http://a/s", "http://b/s"}},
      {"controlled uses only seed hosts", "controlled", {}, {kHostA, kHostB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedSources s;
    s.network_mode = c.mode;
    s.env_seed_urls = c.env;
    s.web_endpoint = kWeb;
    s.seed_http_bases = {"http://10.0.0.1:8080", "http://[fe80::1]:8080"};
    // The chain names a seed host again; it must be fetched once.
    s.on_chain = [&] { return std::vector<std::string>{kHostA, kChain, " "}; };
    EXPECT_EQ(SeedListUrls(s), c.want);
  }
}

TEST(SeedListUrls, ProcessSourcesReadTheEnvironmentSettings) {
  const std::string kWeb = "https://seeds.example/seed-peers.php";
  struct Case {
    const char* name;
    const char* mode;
    const char* seed_urls_var;  // null: unset
    std::vector<std::string> want;
  };
  // The value " , ,, " holds no URL once split and trimmed, so it must give the same list as an
  // unset variable. No hook is installed here; one left behind by another test in the same process
  // would add its URLs to the public cases.
  const Case cases[] = {
      {"unset", "public", nullptr, {kWeb, "http://10.0.0.1:8080/api/network/seed-peers"}},
      {"blanks and commas",
       "public",
       " , ,, ",
       {kWeb, "http://10.0.0.1:8080/api/network/seed-peers"}},
      {"one url", "public", " http://one/s ", {"http://one/s"}},
      {"one url, controlled", "controlled", "http://one/s", {"http://one/s"}},
      {"isolated", "isolated", "http://one/s", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars = {{"ZOVUDUV_NETWORK_MODE", c.mode},
                                               {"ZOVUDUV_SEED_HOSTS", "10.0.0.1"}};
    // Leaving the key out makes the lookup below return nullopt, which keeps "unset" apart from a
    // variable that is set but blank.
    if (c.seed_urls_var != nullptr) vars["ZOVUDUV_SEED_URLS"] = c.seed_urls_var;
    // Must stay in scope until SeedSourcesFromProcess has run, since that reads the settings
    // through config::Env().
    config::ScopedEnvSettings env(
        config::ReadEnvSettings([&](const char* name) -> std::optional<std::string> {
          auto it = vars.find(name);
          if (it == vars.end()) return std::nullopt;
          return it->second;
        }));
    EXPECT_EQ(SeedListUrls(SeedSourcesFromProcess(kWeb)), c.want);
  }
}

TEST(SeedAnswer, TakesOnlyAddressesWithPeerPartUpToTheBound) {
  const std::string good = Addr(1);
  // Of the eight entries the first alone qualifies. The others lack the peer part, do not parse,
  // are empty, hold a number as address, have no address field, or are no objects at all. Each is
  // skipped without failing the answer.
  auto r = ParseSeedAnswer(
      "{\"peers\":[{\"multiaddr\":\"" + good +
      "\"},{\"multiaddr\":\"/ip4/10.0.0.2/tcp/4001\"},{\"multiaddr\":\"kein multiaddr\"},"
      "{\"multiaddr\":\"\"},{\"multiaddr\":7},{},5,null]}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(*r, ElementsAre(good));

  // 520 copies of one address must come back as 500, which also shows that the parser does not
  // merge duplicates.
  std::vector<std::string> many(kSeedAnswerMaxEntries + 20, good);
  auto bounded = ParseSeedAnswer(Answer(many));
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(bounded->size(), kSeedAnswerMaxEntries);

  // In order: an empty body, an array at the top, an object as peers, a list cut off in the
  // middle, and a bare string.
  for (const char* bad : {"", "[]", "{\"peers\":{}}", "{\"peers\":[", "\"peers\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSeedAnswer(bad).ok());
  }
  auto none = ParseSeedAnswer("{}");
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());
}

TEST(SeedFetch, FailedSourcesGiveNothingAndEachAnswerIsLogged) {
  httpclient::FakeClient client;
  client.Reply("http://a/s", 200, Answer({Addr(1), Addr(2)}));
  // The body is a valid answer, so a missing Addr(3) shows that the status alone rules the source
  // out.
  client.Reply("http://b/s", 503, Answer({Addr(3)}));
  client.Reply("http://c/s", 200, "<html>");
  client.Reply("http://d/s", 200, Answer({Addr(4)}));
  const auto got = FetchHttpSeedPeers(
      &client, {"http://a/s", "http://b/s", "http://c/s", "http://d/s", "http://gone/s"}, "n1");
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(Addr(1), Addr(2), Addr(4)));
  EXPECT_EQ(testing::CountLogs("HTTP Seed von http://a/s: 2 Peers"), 1);
  EXPECT_EQ(testing::CountLogs("HTTP Seed von http://d/s: 1 Peers"), 1);
  // The text stops before the count, so a line with any number of peers would be found.
  EXPECT_EQ(testing::CountLogs("HTTP Seed von http://b/s"), 0);
  EXPECT_EQ(testing::CountLogs("HTTP Seed von http://c/s"), 0);
  for (const auto& r : client.requests()) {
    EXPECT_EQ(r.max_body, kSeedAnswerMaxBytes);
    EXPECT_EQ(r.timeout, kSeedFetchTimeout);
  }
}

// Hostile seeds on real sockets: one sends an endless body, one 100,000 entries that fit in
// the body cap. Both stay bounded and the honest seed still counts.
TEST(SeedFetch, HostileSeedsStayBoundedAndOthersStillCount) {
  using httpclient::testing::ScriptServer;
  using httpclient::testing::SendAll;
  // Sends no Content-Length and keeps going until a send fails, so the client has to end the
  // transfer. Every entry is a valid Addr(9); one of them in the result would mean that part of a
  // cut-off body was used.
  ScriptServer endless([](int fd, const std::string&) {
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\n\r\n{\"peers\":[")) return;
    const std::string chunk = [] {
      std::string c;
      for (int i = 0; i < 500; ++i) c += "{\"multiaddr\":\"" + Addr(9) + "\"},";
      return c;
    }();
    while (SendAll(fd, chunk)) {
    }
  });
  std::string flood = "{\"peers\":[";
  // The 600 usable entries come first, so the limit is reached at the 500th and the rest of the
  // list is not examined.
  for (int i = 0; i < 600; ++i) flood += "{\"multiaddr\":\"" + Addr(7) + "\"},";
  for (int i = 600; i < 100000; ++i) flood += "{},";
  flood += "{}]}";
  // A larger body would be refused for its size, and the entry limit would go untested.
  ASSERT_LT(flood.size(), kSeedAnswerMaxBytes);
  ScriptServer many(httpclient::testing::Answer(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(flood.size()) + "\r\n\r\n" + flood));
  const std::string honest_body = Answer({Addr(1), Addr(2)});
  ScriptServer honest(httpclient::testing::Answer(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(honest_body.size()) + "\r\n\r\n" +
      honest_body));

  auto client = httpclient::NewClient();
  ASSERT_TRUE(client.ok());
  const auto got = FetchHttpSeedPeers(client->get(),
                                      {endless.url("/s"), many.url("/s"), honest.url("/s")}, "n1");
  EXPECT_EQ(std::count(got.begin(), got.end(), Addr(9)), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), Addr(7)),
            static_cast<std::ptrdiff_t>(kSeedAnswerMaxEntries));
  EXPECT_EQ(std::count(got.begin(), got.end(), Addr(1)), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), Addr(2)), 1);
  // 500 entries from the flooding seed plus two from the honest one; the endless seed adds none.
  EXPECT_EQ(got.size(), kSeedAnswerMaxEntries + 2);
}

}  // namespace
}  // namespace zovuduv::network
