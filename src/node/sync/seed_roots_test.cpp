/*
 * Checks which seed roots are collected, which seed is chosen and where the common checkpoint
 * lies, with fake HTTP clients in place of the network. Seeds are answered by http_ and the seed
 * list page by page_http_; a URL without a prepared reply counts as a seed that does not answer.
 * Settings apply while a ScopedEnvSettings is alive, so each test prepares settings and replies
 * before it calls sync(). Many cases compare whole lists or exact log lines, so a changed order or
 * message text makes them fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/block/block.h"
#include "node/sync/seed_answers.h"
#include "node/sync/sync_test_support.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kOwn = {198, 18, 0, 5};

class SeedRootsTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    SetOwnAddresses({kOwn});
  }

  // The block list a seed answers for one block of `index` with `hash`.
  static std::string OneBlock(uint64_t index, const std::string& hash) {
    core::Block b;
    b.index = index;
    b.hash = hash;
    b.transactions_null = false;
    return "[" + core::EncodeBlock(b).value() + "]";
  }
  // Has to equal the URL that the checkpoint search builds, character for character. Otherwise the
  // fake has no reply and the probe counts as failed instead of as a match or mismatch.
  static std::string BlockURL(const std::string& root, uint64_t index) {
    return util::Format("%s/api/blockchain/blocks?from=%d&limit=1&ascending=true", root, index);
  }
  void SeedHeight(const std::string& root, uint64_t height) {
    http_->Reply(root + "/api/network/height", 200, util::Format("{\"height\":%d}", height));
  }
};

TEST_F(SeedRootsTest, PullRootsLeaveOutThisMachineUnlessAnotherPortServesHere) {
  config::EnvSettings env;
  env.network_mode = "controlled";
  env.seed_hosts = {"198.18.0.5", "LocalHost",  "127.0.0.1", "::1",
                    "198.18.0.9", "198.18.0.9", "bad host"};
  env.push_peers = {"http://198.18.0.9:8080/", "http://198.18.0.10:8080"};
  config::ScopedEnvSettings scoped(env);

  // No node: a root naming this machine can only be this process.
  EXPECT_EQ(sync().CollectHTTPSeedRootsForBlockPull(),
            (std::vector<std::string>{"http://198.18.0.9:8080", "http://bad host:8080",
                                      "http://198.18.0.10:8080"}));
  // One node on the API port 8080: still this process.
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  EXPECT_EQ(sync().CollectHTTPSeedRootsForBlockPull().front(), "http://198.18.0.9:8080");
  // A second node on 8081: the root on 8080 may name the other process of this machine.
  ASSERT_NE(Create("b", "peer", 1), nullptr);
  // The own address is now kept and leads the list, while the loopback hosts stay out, since their
  // check does not look at the nodes' ports.
  EXPECT_EQ(sync().CollectHTTPSeedRootsForBlockPull(),
            (std::vector<std::string>{"http://198.18.0.5:8080", "http://198.18.0.9:8080",
                                      "http://bad host:8080", "http://198.18.0.10:8080"}));
}

TEST_F(SeedRootsTest, ResyncRootsFollowTheNetworkMode) {
  NodePtr a = Create("a", "peer", 0);
  ASSERT_NE(a, nullptr);
  // One peer with two addresses gives two roots. Port 4001 is replaced by 8080, and the IPv6 host
  // gets its brackets.
  AddPeer(a, 1, 10, 1s, {"/ip4/198.18.0.20/tcp/4001", "/ip6/fe80::7/tcp/4001"});
  // Neither address of this peer may appear in any expected list: one is this machine's and the
  // other is loopback.
  AddPeer(a, 2, 10, 1s, {"/ip4/198.18.0.5/tcp/4001", "/dns4/localhost/tcp/1"});
  struct Case {
    std::string mode;
    std::vector<std::string> want;
  };
  // The node's own listen address, offered by the seed-peer list (the in-memory host's
  // address is not one of this machine's).
  const std::vector<boost::json::object> seed_peers = mgr().GetSeedPeers();
  ASSERT_FALSE(seed_peers.empty());
  const std::string own_listen =
      SeedRootOfHost(MultiaddrHTTPHost(seed_peers.front().at("multiaddr").as_string()));
  // Each mode extends the list of the one before it, and the order is part of the check:
  // configured roots, then the seed peer list, then the connected peers.
  const std::vector<Case> cases = {
      {"isolated", {}},
      {"controlled", {"http://198.18.0.9:8080", "http://198.18.0.11:8080"}},
      {"public",
       {"http://198.18.0.9:8080", "http://198.18.0.11:8080", own_listen, "http://198.18.0.20:8080",
        "http://[fe80::7]:8080"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    config::EnvSettings env;
    env.network_mode = c.mode;
    env.seed_hosts = {"198.18.0.9", "198.18.0.5"};
    env.push_peers = {"http://198.18.0.11:8080/"};
    config::ScopedEnvSettings scoped(env);
    EXPECT_EQ(sync().CollectHTTPRootsForOrderedResync(), c.want);
  }
  // Isolated and controlled mode return before the page step, and public mode already has roots
  // when it gets there.
  EXPECT_EQ(page_http_->requests().size(), 0u);
}

TEST_F(SeedRootsTest, SeedListPageIsAskedOnlyWhenNothingElseIsKnown) {
  const std::string page = "https://seeds.example/seed-peers.php";
  page_http_->Reply(
      page, 200,
      R"({"peers":[{"multiaddr":"/ip4/198.18.0.30/tcp/4001/p2p/x"},)"
      R"({"multiaddr":"/ip4/127.0.0.1/tcp/1"},{"multiaddr":"/ip4/198.18.0.5/tcp/1"},)"
      R"({"multiaddr":"/ip4/198.18.0.30/tcp/9"},{"multiaddr":"/dns4/seed.example/tcp/1"}]})");
  {
    // Unset, the page is not asked and nothing is logged.
    config::ScopedEnvSettings scoped{config::EnvSettings{}};
    EXPECT_TRUE(sync().CollectHTTPRootsForOrderedResync().empty());
    EXPECT_EQ(page_http_->Count(page), 0);
    EXPECT_EQ(CountLogs("collectHTTPRoots"), 0);
  }
  config::EnvSettings env;
  // The network mode keeps its default, which has to act as public here, because the page is not
  // asked in any other mode.
  env.seed_list_host = "seeds.example";
  {
    config::ScopedEnvSettings scoped(env);
    // The page's loopback and own addresses pass the add step like any other candidate.
    EXPECT_EQ(sync().CollectHTTPRootsForOrderedResync(),
              (std::vector<std::string>{"http://198.18.0.30:8080", "http://seed.example:8080"}));
    EXPECT_EQ(CountLinesOf("Manager", "collectHTTPRoots: keine lokalen Seeds — frage " + page), 1);
    EXPECT_EQ(CountLinesOf("Manager", "Homepage-Seed-Discovery: 4 Kandidaten gefunden"), 1);
  }
  env.seed_hosts = {"198.18.0.9"};
  {
    config::ScopedEnvSettings scoped(env);
    EXPECT_EQ(sync().CollectHTTPRootsForOrderedResync(),
              (std::vector<std::string>{"http://198.18.0.9:8080"}));
    // Still the one request from the block above: the configured seed makes the list non-empty, so
    // the page is not asked again.
    EXPECT_EQ(page_http_->Count(page), 1);
  }
}

// A page of 100,000 peers is refused whole; a long page within the size bound gives at most 500.
TEST_F(SeedRootsTest, SeedListPageIsBounded) {
  const std::string page = "https://seeds.example/seed-peers.php";
  auto peers = [](int n) {
    std::string body = R"({"peers":[)";
    for (int i = 0; i < n; ++i) {
      if (i > 0) body += ",";
      // Spreads i over three octets so that every peer has its own host, for example 899 gives
      // 10.0.3.131. Repeated hosts would be merged and the count below would no longer show the
      // limit.
      body += util::Format(R"({"multiaddr":"/ip4/10.%d.%d.%d/tcp/1"})", i >> 16, (i >> 8) & 255,
                           i & 255);
    }
    return body + "]}";
  };
  config::EnvSettings env;
  env.seed_list_host = "seeds.example";
  config::ScopedEnvSettings scoped(env);
  page_http_->Reply(page, 200, peers(100'000));
  EXPECT_TRUE(sync().DiscoverSeedsFromHomepage().empty());
  EXPECT_EQ(CountLogs("Homepage-Seed-Discovery fehlgeschlagen: HTTP: Antwort zu gross"), 1);
  page_http_->Reply(page, 200, peers(900));
  // All 900 hosts differ, so merging duplicates cannot explain the smaller number; the limit on
  // peers does.
  EXPECT_EQ(sync().DiscoverSeedsFromHomepage().size(), kMaxSeedListPeers);
  // Valid JSON with a string where the list belongs must end as an empty result too.
  page_http_->Reply(page, 200, R"({"peers":"viele"})");
  EXPECT_TRUE(sync().DiscoverSeedsFromHomepage().empty());
}

TEST(MultiaddrHostTest, FirstAddressComponent) {
  // The odd rows are the point: blanks around the address are trimmed, an address in the second
  // pair is still found, and an "ip4" at the end without a value gives nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/Qm", "1.2.3.4"},
      {" /ip6/fe80::1/tcp/1 ", "fe80::1"},
      {"/dns4/seed.example/tcp/1", "seed.example"},
      {"/dnsaddr/boot.example", "boot.example"},
      {"/tcp/1/ip4/5.6.7.8", "5.6.7.8"},
      {"/p2p/Qm/ip4", ""},
      {"/memory/42", ""},
      {"", ""},
  };
  for (const auto& [addr, host] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(MultiaddrHTTPHost(addr), host);
  }
}

TEST_F(SeedRootsTest, SeedChoiceNeedsConfirmation) {
  struct Case {
    std::string name;
    std::vector<int64_t> heights;  // -1: no answer
    std::string want_root;
    uint64_t want_height;
    std::string log;
  };
  // At 1000 the tolerance is 50 blocks. 900 is outside it, so the top seed stands alone and the
  // median at index 1 wins, while 990 is inside it and confirms. In the last two cases a height of
  // 0 and a missing answer both remove the seed before the choice.
  const std::vector<Case> cases = {
      {"lone highest seed: the median",
       {1000, 900},
       "http://198.18.0.2:8080",
       900,
       "ORDERED-RESYNC: ⚠ KEIN Multi-Seed-Konsens! Höchster Seed http://198.18.0.1:8080 h=1000, "
       "aber nur 1/2 Seeds bestätigen — verwende Median"},
      {"confirmed",
       {1000, 990, 500},
       "http://198.18.0.1:8080",
       1000,
       "ORDERED-RESYNC: Seed-Auswahl: http://198.18.0.1:8080 h=1000 (2/3 Seeds bestätigen, 3 "
       "erreichbar)"},
      {"equal heights keep their order",
       {500, 700, 700},
       "http://198.18.0.2:8080",
       700,
       "ORDERED-RESYNC: Seed-Auswahl: http://198.18.0.2:8080 h=700 (2/3 Seeds bestätigen, 3 "
       "erreichbar)"},
      {"one reachable",
       {0, 800, -1},
       "http://198.18.0.2:8080",
       800,
       "ORDERED-RESYNC: nur 1 Seed erreichbar (http://198.18.0.2:8080, h=800) — kein "
       "Multi-Seed-Konsens möglich"},
      {"none", {0, -1}, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client for each case drops the earlier replies. Otherwise the third seed of "one
    // reachable" would still answer with the 700 of the case before.
    http_ = std::make_shared<httpclient::FakeClient>();
    config::EnvSettings env;
    // Controlled mode limits the candidates to the hosts listed here, so the seed counts in the
    // log lines are exact.
    env.network_mode = "controlled";
    for (size_t i = 0; i < c.heights.size(); ++i) {
      const std::string host = util::Format("198.18.0.%d", i + 1);
      env.seed_hosts.push_back(host);
      if (c.heights[i] >= 0) SeedHeight("http://" + host + ":8080", c.heights[i]);
    }
    config::ScopedEnvSettings scoped(env);
    const SeedInfo got = sync().FindBestSeedForResync(*http_);
    EXPECT_EQ(got.url, c.want_root);
    EXPECT_EQ(got.height, c.want_height);
    // An empty text means that the log is not checked, not that nothing was logged.
    if (!c.log.empty()) {
      EXPECT_EQ(CountLinesOf("Manager", c.log), 1);
    }
  }
}

TEST_F(SeedRootsTest, CheckpointIsOneBelowTheLastMatch) {
  const std::string root = "http://198.18.0.1:8080";
  auto local = [](uint64_t i) -> std::optional<std::string> { return util::Format("h%d", i); };
  // The seed agrees with the local hashes up to index 700 and has a fork from 701 on.
  for (uint64_t i = 0; i < 1000; ++i) {
    http_->Reply(BlockURL(root, i), 200, OneBlock(i, i <= 700 ? *local(i) : "fork"));
  }
  // Both heights are 1000, so top has no local block and the bisection runs. It probes 501
  // (match), 751 (fork), 626 (match) and so on until lo = 700, and returns 699.
  EXPECT_EQ(sync().FindCommonCheckpoint(*http_, root, 1000, local, 1000), 699u);
  EXPECT_EQ(sync().FindCommonCheckpoint(*http_, root, 0, local, 1000), 0u);
  // A seed lower than the match: its top matches directly.
  EXPECT_EQ(sync().FindCommonCheckpoint(*http_, root, 1000, local, 600), 600u);
  // Nothing matches: 1, never below.
  auto other = [](uint64_t i) -> std::optional<std::string> { return util::Format("x%d", i); };
  // The seed answers every probe with a different hash. These are mismatches and not failures, so
  // the guard for a dead seed must not apply.
  EXPECT_EQ(sync().FindCommonCheckpoint(*http_, root, 1000, other, 1000), 1u);

  // Every probe fails: the local height, so nothing is cut.
  httpclient::FakeClient dead;
  // With each probe failing, mid runs through 501, 251, 126, 63, 32, 16, 8, 4 and 2, which are the
  // 9 requests named in the log line.
  EXPECT_EQ(sync().FindCommonCheckpoint(dead, root, 1000, local, 1000), 1000u);
  EXPECT_EQ(CountLinesOf("Manager",
                         "findCommonCheckpoint: ALLE 9 Remote-Hash-Abfragen "
                         "fehlgeschlagen — Seed unzuverlässig, Truncation verhindert"),
            1);
}

// Covers the overload that reads a real chain. With height 5 and a seed at 9, top is 5. The search
// matches at 3 and 4, finds no local block at 5 and sets hi to 4, so lo = 4 gives 3.
TEST_F(SeedRootsTest, CheckpointOverALocalChain) {
  NodePtr a = Local("a", 5);
  ASSERT_NE(a, nullptr);
  const std::string root = "http://198.18.0.1:8080";
  for (uint64_t i = 0; i < 5; ++i) {
    http_->Reply(BlockURL(root, i), 200, OneBlock(i, a->chain()->GetBlockByIndex(i)->hash));
  }
  // Index 5 is above the chain: the bisection ends at the last stored block.
  EXPECT_EQ(sync().FindCommonCheckpoint(*http_, root, *a->chain(), 9), 3u);
}

TEST_F(SeedRootsTest, HistorySeedsAreHealthyAndHighestFirst) {
  config::EnvSettings env;
  env.seed_hosts = {"198.18.0.5", "198.18.0.1", "198.18.0.2", "198.18.0.3",
                    "198.18.0.4", "198.18.0.6", "198.18.0.7"};
  config::ScopedEnvSettings scoped(env);
  // Replies are keyed by the full status URL, so the root built from a seed host has to match this
  // form for the probe to get an answer.
  auto status = [&](const std::string& host, int code, const std::string& body) {
    http_->Reply("http://" + host + ":8080/api/mining/status", code, body);
  };
  status("198.18.0.5", 200, R"({"highest_block":9999})");  // this machine: never asked
  status("198.18.0.1", 200, R"({"seed_healthy":true,"highest_block":300})");
  status("198.18.0.2", 503, R"({"highest_block":500})");  // the status code is not looked at
  status("198.18.0.3", 200, R"({"seed_healthy":false,"highest_block":900})");
  // The height is text and not a number, so the seed cannot be ranked and drops out although it
  // reports itself healthy.
  status("198.18.0.4", 200, R"({"seed_healthy":true,"highest_block":"viel"})");
  status("198.18.0.6", 200, R"({"highest_block":300})");
  // 198.18.0.7 does not answer.
  const std::vector<HistorySeedCandidate> got = sync().CollectSeedsForHistory();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].url, "http://198.18.0.2:8080");
  EXPECT_EQ(got[0].height, 500u);
  EXPECT_EQ(got[1].url, "http://198.18.0.1:8080");
  EXPECT_EQ(got[2].url, "http://198.18.0.6:8080");
  EXPECT_EQ(http_->Count("http://198.18.0.5:8080/api/mining/status"), 0);
}

}  // namespace
}  // namespace zovuduv::node
