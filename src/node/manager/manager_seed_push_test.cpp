// Seed target lists, the consistency watchdog and the block auto-push, against fake seeds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/env.h"
#include "config/machine.h"
#include "network/seed_list.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/manager/multiaddr_hosts.h"
#include "node/manager/seed_integrity.h"
#include "util/format.h"

namespace zovuduv::node::testing {
namespace {

namespace json = boost::json;

// A vote among seeds is won by the most seeds, and the tie-breakers give the same winner whatever
// the order of the probes. Membership is looser than the vote: a different hash can still belong
// if its height is close.
TEST(SeedQuorumTest, MostSeedsThenGreaterHeightThenLowerHash) {
  auto probe = [](uint64_t h, std::string hash) {
    return SeedProbe{"u", h, std::move(hash), true};
  };
  struct Case {
    std::vector<SeedProbe> probes;
    uint64_t height;
    std::string hash;
    int count;
  };
  // Row one is a majority of two against one. In row two both blocks have two seeds, so 1000 beats
  // 990. Row three ties on height as well, and "A" sorts before "B". In row four the probes marked
  // false do not vote, which leaves a count of 1.
  const std::vector<Case> cases = {
      {{probe(1000, "A"), probe(1000, "A"), probe(990, "B")}, 1000, "A", 2},
      {{probe(990, "B"), probe(1000, "A"), probe(990, "B"), probe(1000, "A")}, 1000, "A", 2},
      {{probe(1000, "B"), probe(1000, "A")}, 1000, "A", 1},
      {{probe(5, "Z"), SeedProbe{"u", 0, "", false}, SeedProbe{"u", 0, "", false}}, 5, "Z", 1},
  };
  for (const Case& c : cases) {
    const std::optional<SeedQuorum> q = SeedConsistencyQuorum(c.probes);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->height, c.height);
    EXPECT_EQ(q->hash, c.hash);
    EXPECT_EQ(q->count, c.count);
  }
  EXPECT_FALSE(SeedConsistencyQuorum({SeedProbe{"u", 0, "", false}}).has_value());
  const SeedQuorum q{1000, "A", 2};
  EXPECT_TRUE(InSeedQuorum(probe(1000, "C"), q));  // a fork at the quorum height
  EXPECT_TRUE(InSeedQuorum(probe(995, "C"), q));
  EXPECT_TRUE(InSeedQuorum(probe(1005, "C"), q));
  // On the lower side the limit is five blocks: 995 still belongs, 994 is one too far.
  EXPECT_FALSE(InSeedQuorum(probe(994, "C"), q));
  EXPECT_TRUE(InSeedQuorum(probe(10, ""), q));  // no hash obtained
}

// The private and loopback addresses and the DNS name yield nothing. E and F differ only in port
// and peer; the URL is built from the host with port 8080, so both collapse into one entry.
TEST(OnChainSeedURLsTest, PrivateAndLoopbackAddressesGiveNone) {
  const std::vector<std::string> urls = OnChainSeedURLsOf({
      "/ip4/10.0.0.5/tcp/4001/p2p/A",
      "/ip4/172.20.0.1/tcp/4001/p2p/B",
      "/ip4/192.168.1.7/tcp/4001/p2p/C",
      "/ip4/127.0.0.1/tcp/4001/p2p/D",
      "/ip4/198.18.0.5/tcp/4001/p2p/E",
      "/ip4/198.18.0.5/tcp/4002/p2p/F",
      "/dns4/seed.example/tcp/4001/p2p/G",
  });
  EXPECT_EQ(urls, std::vector<std::string>{"http://198.18.0.5:8080/api/network/seed-peers"});
  EXPECT_EQ(ExtractIPFromMultiaddr("/ip4/10.1.1.1/ip4/198.18.0.7/tcp/1"), "198.18.0.7");
}

class SeedPushTest : public ChainManagerTest {
 protected:
  SeedPushTest() {
    config::NetInterface eth;
    eth.name = "eth0";
    eth.up = true;
    eth.addresses = {{198, 18, 0, 1}};
    machine_.interfaces = std::vector<config::NetInterface>{eth};
  }
  // mgr_ belongs to the base class and would outlive the members below, among them the scoped
  // environment and machine it was built with. Dropping it here ends it first.
  void TearDown() override { mgr_.reset(); }

  // The seed list is in place before the manager is built. A second call replaces both, as the
  // table test does between its cases. The manager takes http_ as it is at this moment, so a test
  // that swaps the client must do so before calling this.
  void SeedHosts(std::vector<std::string> hosts) {
    config::EnvSettings s;
    s.seed_hosts = std::move(hosts);
    env_seed_.emplace(std::move(s));
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = rec_->AsServices(rec_);
    o.slot_consensus.seed_http = http_;
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    mgr_ = std::make_unique<Manager>(std::move(o));
    mgr_->set_data_dir(tmp_.path());
  }

  static std::string Base(const std::string& host) { return "http://" + host + ":8080"; }

  // A seed at `height` whose newest block has `hash`.
  void Seed(const std::string& host, uint64_t height, const std::string& hash) {
    http_->Reply(Base(host) + "/api/network/height", 200, util::Format("{\"height\":%d}", height));
    // Heights count blocks from index 0, so a seed at 1000 has its newest block at index 999. At
    // height 0 there is no block, and height - 1 would wrap around.
    if (height > 0) {
      http_->Reply(util::Format("%s/api/blockchain/block?height=%d", Base(host), height - 1), 200,
                   "{\"index\":" + std::to_string(height - 1) + ",\"hash\":\"" + hash + "\"}");
    }
  }

  // A healthy archive whose preferred chain holds `blocks` blocks (a seed position: this
  // machine is named among the seed hosts).
  NodePtr HealthyArchive(uint64_t blocks, const std::string& name = "seed-1") {
    // Pushing depends on the integrity check, which therefore runs after the chain exists and
    // archive mode is on. Null means the node could not be set up, so callers assert on the
    // result.
    NodePtr n = Local(name, blocks);
    if (n == nullptr) return nullptr;
    n->chain()->SetArchiveMode(true);
    mgr().RunSeedChainIntegrityCheckOnce();
    EXPECT_TRUE(mgr().IsSeedHealthy());
    return n;
  }

  // Answers pushes to `host` with `added` for every block received, recording each batch's
  // first and last index.
  void AcceptPushes(const std::string& host, int status = 200) {
    http_->Handle(
        Base(host) + "/api/chain/receive-blocks",
        [this, status](const httpclient::Request& r) -> util::Result<httpclient::Response> {
          // front and back need at least one element, so this relies on the manager never posting
          // an empty array.
          const json::array blocks = json::parse(r.body).as_array();
          batches_.push_back({blocks.front().at("index").to_number<uint64_t>(),
                              blocks.back().at("index").to_number<uint64_t>()});
          for (const auto& [name, value] : r.headers) {
            if (name == kSeedPushKeyHeader) keys_.push_back(value);
          }
          httpclient::Response res;
          res.status = status;
          res.body = util::Format("{\"added\":%d}", blocks.size());
          return res;
        });
  }

  std::shared_ptr<httpclient::FakeClient> http_ = std::make_shared<httpclient::FakeClient>();
  std::vector<std::pair<uint64_t, uint64_t>> batches_;
  std::vector<std::string> keys_;
  // Must stand before scoped_machine_, which takes its address: members are destroyed in reverse,
  // so the override goes before the object it points to.
  config::FakeMachineSource machine_;
  config::ScopedMachineSource scoped_machine_{&machine_};
  std::optional<config::ScopedEnvSettings> env_seed_;
};

TEST_F(SeedPushTest, AgreeingSeedsAreAllHealthy) {
  SeedHosts({"198.18.0.11", "198.18.0.12", "198.18.0.13"});
  for (const char* h : {"198.18.0.11", "198.18.0.12", "198.18.0.13"}) Seed(h, 1000, "A");
  mgr().CheckSeedConsistency();
  EXPECT_EQ(CountLogs("Seed-Konsistenz: 3 Seeds geprüft, 3 gesund, 0 quarantänisiert"), 1);
  EXPECT_EQ(CountLogs("QUARANTÄNISIERT"), 0);
}

TEST_F(SeedPushTest, StraySeedIsQuarantinedOnceAndComesBack) {
  SeedHosts({"198.18.0.11", "198.18.0.12", "198.18.0.13"});
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  Seed("198.18.0.11", 1000, a);
  Seed("198.18.0.12", 1000, a);
  Seed("198.18.0.13", 990, b);
  // Two passes over the same answers tell the log lines apart: the quarantine line marks a change
  // of state and appears once, while the summary is written on both passes.
  mgr().CheckSeedConsistency();
  mgr().CheckSeedConsistency();
  EXPECT_EQ(CountLogs("Seed-Konsistenz: http://198.18.0.13:8080 QUARANTÄNISIERT (H:990 "
                      "Hash:bbbbbbbbbbbb... vs Quorum H:1000 Hash:aaaaaaaaaaaa...)"),
            1);
  EXPECT_EQ(CountLogs("Seed-Konsistenz: 3 Seeds geprüft, 2 gesund, 1 quarantänisiert"), 2);
  EXPECT_TRUE(mgr().SeedHealthOf(Base("198.18.0.13"))->quarantined);

  // 998 is within five blocks of the quorum at 1000, so a hash shared with no other seed does not
  // keep it out.
  Seed("198.18.0.13", 998, std::string(64, 'c'));
  mgr().CheckSeedConsistency();
  EXPECT_EQ(CountLogs("Seed-Konsistenz: http://198.18.0.13:8080 wieder gesund (H:998, im "
                      "Quorum)"),
            1);
  EXPECT_FALSE(mgr().SeedHealthOf(Base("198.18.0.13"))->quarantined);
}

// A lone seed has no other to be compared with, so it is neither confirmed nor condemned: the old
// mark is dropped, and the summary shows 1 checked with 0 in both groups.
TEST_F(SeedPushTest, OneReachableSeedClearsItsMarkAndIsCountedInNeitherGroup) {
  SeedHosts({"198.18.0.11", "198.18.0.12", "198.18.0.13"});
  Seed("198.18.0.11", 1000, "A");
  Seed("198.18.0.12", 1000, "A");
  Seed("198.18.0.13", 900, "B");
  mgr().CheckSeedConsistency();
  ASSERT_TRUE(mgr().SeedHealthOf(Base("198.18.0.13"))->quarantined);
  // Now only the stray seed answers (an undecodable answer and a height of 0 are no answers);
  // an unreachable seed keeps its fields.
  http_->Reply(Base("198.18.0.11") + "/api/network/height", 500, "kaputt");
  Seed("198.18.0.12", 0, "");
  mgr().CheckSeedConsistency();
  EXPECT_EQ(CountLogs("Seed-Konsistenz: 1 Seeds geprüft, 0 gesund, 0 quarantänisiert"), 1);
  EXPECT_FALSE(mgr().SeedHealthOf(Base("198.18.0.13"))->quarantined);
  EXPECT_FALSE(mgr().SeedHealthOf(Base("198.18.0.12"))->reachable);
}

TEST_F(SeedPushTest, OwnAddressIsNeitherProbedNorPushedTo) {
  SeedHosts({"198.18.0.1", "198.18.0.11"});
  Seed("198.18.0.1", 10, "A");
  Seed("198.18.0.11", 10, "A");
  AcceptPushes("198.18.0.1");
  ASSERT_NE(HealthyArchive(100), nullptr);
  mgr().CheckSeedConsistency();
  mgr().MaybeAutoPushBlocks();
  EXPECT_EQ(http_->Count(Base("198.18.0.1") + "/api/network/height"), 0);
  // The other seed was asked, so the zero above comes from leaving out the own address and not
  // from an idle manager.
  EXPECT_EQ(http_->Count(Base("198.18.0.11") + "/api/network/height"), 2);
}

TEST_F(SeedPushTest, PushesOnlyAGapOfFiftyOrMore) {
  struct Case {
    uint64_t local, remote;
    std::vector<std::pair<uint64_t, uint64_t>> batches;
  };
  // The remote height is also the first missing index: a seed at 1150 holds 0 to 1149, so the push
  // covers 1150 to 1199. A gap of 49, or a seed that is ahead, sends nothing. A gap of 300 is cut
  // into batches of 100.
  const std::vector<Case> cases = {
      {1200, 1150, {{1150, 1199}}},
      {1200, 1151, {}},
      {1200, 1300, {}},
      {1500, 1200, {{1200, 1299}, {1300, 1399}, {1400, 1499}}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(util::Format("local %d remote %d", c.local, c.remote));
    const std::string started = util::Format(
        "Auto-Push: lokale Chain H:%d ist %d Blocks vor http://198.18.0.11:8080 — starte Push",
        c.local, c.local - c.remote);
    const std::string done =
        util::Format("Auto-Push: %d Blocks an http://198.18.0.11:8080 gepusht (jetzt H:%d)",
                     c.local - c.remote, c.local);
    const std::string summary = "Auto-Push: erfolgreich an 1 Seeds gepusht";
    // Logs pile up across the cases, and the first and last share the same summary text, so only
    // the difference is compared.
    const int started_before = CountLogs(started);
    const int done_before = CountLogs(done);
    const int summary_before = CountLogs(summary);
    // The old manager goes first, and the new client must be in place before SeedHosts hands it to
    // the next manager.
    mgr_.reset();
    http_ = std::make_shared<httpclient::FakeClient>();
    batches_.clear();
    SeedHosts({"198.18.0.1", "198.18.0.11"});
    Seed("198.18.0.11", c.remote, "A");
    AcceptPushes("198.18.0.11");
    NodePtr n = HealthyArchive(c.local, "seed-" + std::to_string(i++));
    ASSERT_NE(n, nullptr);
    mgr().MaybeAutoPushBlocks();
    EXPECT_EQ(batches_, c.batches);
    const int expected = c.batches.empty() ? 0 : 1;
    EXPECT_EQ(CountLogs(started) - started_before, expected);
    EXPECT_EQ(CountLogs(done) - done_before, expected);
    EXPECT_EQ(CountLogs(summary) - summary_before, expected);
    n.reset();
    mgr_.reset();
  }
}

TEST_F(SeedPushTest, BatchesStopWhenTheSeedAddsNothing) {
  SeedHosts({"198.18.0.1", "198.18.0.11"});
  Seed("198.18.0.11", 50, "A");
  int posts = 0;
  http_->Handle(Base("198.18.0.11") + "/api/chain/receive-blocks",
                [&posts](const httpclient::Request&) -> util::Result<httpclient::Response> {
                  ++posts;
                  httpclient::Response res;
                  res.status = 200;
                  res.body = "{\"added\":0}";
                  return res;
                });
  // Going from 50 to 350 would take three batches of 100. An answer of 0 added means no progress,
  // so the push ends after the first and is not reported as a success.
  ASSERT_NE(HealthyArchive(350), nullptr);
  mgr().MaybeAutoPushBlocks();
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(CountLogs("Auto-Push: erfolgreich"), 0);
}

TEST_F(SeedPushTest, UnhealthySeedSendsNothing) {
  SeedHosts({"198.18.0.1", "198.18.0.11"});
  Seed("198.18.0.11", 100, "A");
  AcceptPushes("198.18.0.11");
  NodePtr n = Local("seed-1", 200);
  ASSERT_NE(n, nullptr);
  n->chain()->SetArchiveMode(true);
  // No integrity check has run: not healthy.
  mgr().MaybeAutoPushBlocks();
  // Not even the height was asked for: health is tested before the first request.
  EXPECT_TRUE(http_->requests().empty());
  EXPECT_EQ(mgr().DoPushBlocksTo(Base("198.18.0.11"), 100, 200), 0u);
  EXPECT_TRUE(http_->requests().empty());
}

TEST_F(SeedPushTest, PushKeyIsSentAndARefusalIsReportedOnce) {
  SeedHosts({"198.18.0.1", "198.18.0.11"});
  Seed("198.18.0.11", 100, "A");
  AcceptPushes("198.18.0.11", 403);
  ASSERT_NE(HealthyArchive(350), nullptr);
  mgr().SetSeedPushKey(std::string(40, 'k'));
  mgr().MaybeAutoPushBlocks();
  // 250 missing blocks would make three batches. A single recorded key shows that the 403 ended
  // the push after one request.
  EXPECT_EQ(keys_, std::vector<std::string>{std::string(40, 'k')});
  EXPECT_EQ(CountLogs("Auto-Push: http://198.18.0.11:8080 verweigert den Push (HTTP 403) — "
                      "ZOVUDUV_SEED_PUSH_KEY pruefen"),
            1);
}

// A repeated host keeps its first position. The IPv6 URL is spelled out because Base adds no
// brackets, and without them the port would blend into the address.
TEST_F(SeedPushTest, TargetsKeepConfiguredSeedsFirstEachOnce) {
  SeedHosts({"198.18.0.11", "198.18.0.12", "198.18.0.11", "2001:db8::5"});
  EXPECT_EQ(mgr().GetAllPVSeedTargetURLs(),
            (std::vector<std::string>{Base("198.18.0.11"), Base("198.18.0.12"),
                                      "http://[2001:db8::5]:8080"}));
}

TEST_F(SeedPushTest, DemotionSendsOneDeregistrationPerTarget) {
  SeedHosts({"198.18.0.11", "198.18.0.12"});
  std::atomic<int> posts{0};
  std::mutex mu;
  std::vector<std::string> bodies;
  for (const char* h : {"198.18.0.11", "198.18.0.12"}) {
    http_->Handle(Base(h) + "/api/network/register-peer",
                  [&](const httpclient::Request& r) -> util::Result<httpclient::Response> {
                    {
                      std::lock_guard l(mu);
                      bodies.push_back(r.body);
                    }
                    // Counted after the body is stored, so a count of 2 guarantees the loop below
                    // two bodies.
                    ++posts;
                    return httpclient::Response{200, {}, "{}"};
                  });
  }
  NodePtr n = Local("val-1", 3);
  ASSERT_NE(n, nullptr);
  mgr().OnPVDemotion(*n);
  ASSERT_TRUE(network::testing::Eventually([&] { return posts.load() == 2; }));
  std::lock_guard l(mu);
  for (const std::string& body : bodies) {
    const json::object o = json::parse(body).as_object();
    EXPECT_EQ(o.at("deregister"), true);
    EXPECT_EQ(o.at("node_name"), "val-1");
    EXPECT_TRUE(o.at("addrs").is_array());
  }
}

// The seed-list discovery asks the manager for on-chain seed URLs only while it lives.
TEST_F(SeedPushTest, OnChainSeedURLHookLivesWithTheManager) {
  SeedHosts({});
  mgr().InstallOnChainSeedURLs();
  const network::SeedSources sources = network::SeedSourcesFromProcess("");
  ASSERT_TRUE(bool(sources.on_chain));
  EXPECT_TRUE(sources.on_chain().empty());  // no chain, no registry
  mgr_.reset();
  // The sources are read anew, because the copy above was taken while the manager lived and would
  // still hold its hook.
  EXPECT_FALSE(bool(network::SeedSourcesFromProcess("").on_chain));
}

TEST_F(SeedPushTest, PromotionRegistersAndDialsOnItsOwnTask) {
  SeedHosts({"198.18.0.11"});
  NodePtr n = Local("val-1", 3);
  ASSERT_NE(n, nullptr);
  // No answer is set up for the registration, so the log line of the node is tested and not the
  // outcome of the request.
  mgr().OnPVPromotion(*n);
  EXPECT_EQ(
      CountLinesOf("val-1", "PV-Promotion: registriere sofort bei allen PV-Seeds und verbinde P2P"),
      1);
  mgr().StopAll();  // joins the connect task
}

}  // namespace
}  // namespace zovuduv::node::testing
