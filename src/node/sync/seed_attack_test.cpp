// Seeds that lie, stall or flood: each costs at most its bound, fails cleanly, and the other
// seeds still count.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node/sync/seed_answers.h"
#include "node/sync/seed_fixtures_test_support.h"
#include "node/sync/sync_test_support.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using testing::HostileSeed;
using testing::SeedScript;

std::string Root(int i) { return util::Format("http://198.18.0.%d:8080", i); }

class SeedAttackTest : public testing::SyncTest {
 protected:
  // The honest seed's server reads the manager's event queue: it goes first.
  void TearDown() override {
    honest_.reset();
    SyncTest::TearDown();
  }

  // Seed i of `seeds` is reached as 198.18.0.i; seed 1 is the honest one when `honest` is set.
  std::shared_ptr<httpclient::Client> Client(
      const std::map<int, std::shared_ptr<HostileSeed>>& seeds) {
    std::map<int, int> ports;
    for (const auto& [i, s] : seeds) ports[i] = s->port();
    if (honest_) ports[1] = honest_->port();
    return testing::SeedClient(ports);
  }
  void ServeHonest(uint64_t blocks) {
    seed_node_ = Local("seed", blocks);
    ASSERT_NE(seed_node_, nullptr);
    honest_ = testing::HonestSeed(mgr(), &clock_);
  }

  NodePtr seed_node_;
  std::unique_ptr<api::testing::TestServer> honest_;
};

// The honest seed and two that confirm its height stand against seeds that flood, bomb, refuse
// or claim a height no other seed has.
TEST_F(SeedAttackTest, FloodingAndLyingSeedsLeaveTheSeedChoiceToTheHonestOnes) {
  ServeHonest(30);
  std::map<int, std::shared_ptr<HostileSeed>> seeds = {
      {2, std::make_shared<HostileSeed>(SeedScript::kEndlessBody, 30)},
      {3, std::make_shared<HostileSeed>(SeedScript::kCompressionBomb, 30)},
      {4, std::make_shared<HostileSeed>(SeedScript::kError503, 30)},
      {5, std::make_shared<HostileSeed>(SeedScript::kTooMany429, 30)},
      {6, std::make_shared<HostileSeed>(SeedScript::kHealthy, 30)},
      {7, std::make_shared<HostileSeed>(SeedScript::kHealthy, 5000)},
  };
  config::EnvSettings env;
  env.network_mode = "controlled";
  for (int i = 1; i <= 7; ++i) env.seed_hosts.push_back(util::Format("198.18.0.%d", i));
  config::ScopedEnvSettings scoped(env);
  std::shared_ptr<httpclient::Client> client = Client(seeds);

  for (int i : {2, 3, 4, 5}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(sync().FetchSeedHeight(*client, Root(i)).second);
  }
  const SeedInfo chosen = sync().FindBestSeedForResync(*client);
  EXPECT_EQ(chosen.url, Root(1));
  EXPECT_EQ(chosen.height, 30u);
  EXPECT_EQ(CountLinesOf("Manager", "ORDERED-RESYNC: ⚠ KEIN Multi-Seed-Konsens! Höchster Seed " +
                                        Root(7) +
                                        " h=5000, aber nur 1/3 Seeds bestätigen — verwende "
                                        "Median"),
            1);
}

TEST_F(SeedAttackTest, BlockListsOutsideTheAskedRangeAreRefused) {
  ServeHonest(30);
  struct Case {
    SeedScript script;
    std::string error;  // empty: a list of the five blocks asked
  };
  const std::vector<Case> cases = {
      {SeedScript::kHealthy, ""},
      {SeedScript::kBelowFrom,
       "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): Block #9 "
       "ausserhalb 10…14"},
      {SeedScript::kAboveFrom,
       "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): Block #15 "
       "ausserhalb 10…14"},
      {SeedScript::kFirstIndexWrong,
       "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): Block #15 "
       "ausserhalb 10…14"},
      {SeedScript::kTooLong,
       "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): mehr als 5 "
       "Bloecke"},
      {SeedScript::kOutOfOrder,
       "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): Block #13 "
       "nach #14"},
      {SeedScript::kEndlessList,
       "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): mehr als 5 "
       "Bloecke"},
      {SeedScript::kError503,
       "HTTP 503 von Seed (erwartet 200) — Seed ggf. nicht bereit oder Auth-Fehler"},
      {SeedScript::kTooMany429, "HTTP 429"},
      // An endless body is cut at the list's bound (a small one here, so that a loaded
      // machine reaches it well within the time limit); the parser keeps none of it.
      {SeedScript::kEndlessBody, "HTTP: Antwort zu gross"},
      {SeedScript::kCompressionBomb,
       "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): json: "
       "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.script));
    auto seed = std::make_shared<HostileSeed>(c.script, 30);
    std::shared_ptr<httpclient::Client> client = Client({{2, seed}});
    util::Result<std::vector<core::Block>> got =
        FetchBlockList(*client, Root(2), 10, 5, 10s, size_t{4} << 20);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), 5u);
      EXPECT_EQ(got->front().index, 10u);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << got.error().message();
    }
  }

  // The honest seed's list is its chain.
  std::shared_ptr<httpclient::Client> client = Client({});
  util::Result<std::vector<core::Block>> got = FetchBlockList(*client, Root(1), 10, 5, 10s);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 5u);
  for (uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*got)[i].hash, seed_node_->chain()->GetBlockByIndex(10 + i)->hash);
  }
  // At and above the seed's height: an empty list.
  got = FetchBlockList(*client, Root(1), 30, 5, 10s);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST_F(SeedAttackTest, BlockHashAnswersNameTheIndexAsked) {
  ServeHonest(30);
  auto wrong = std::make_shared<HostileSeed>(SeedScript::kFirstIndexWrong, 30);
  auto bomb = std::make_shared<HostileSeed>(SeedScript::kCompressionBomb, 30);
  auto endless = std::make_shared<HostileSeed>(SeedScript::kEndlessBody, 30);
  std::shared_ptr<httpclient::Client> client = Client({{2, wrong}, {3, bomb}, {4, endless}});
  EXPECT_EQ(FetchRemoteBlockHash(*client, Root(1), 7, 10s),
            seed_node_->chain()->GetBlockByIndex(7)->hash);
  for (int i : {2, 3, 4}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FetchRemoteBlockHash(*client, Root(i), 7, 10s), "");
  }
}

// Against a seed that forked above index 20 the checkpoint is one below the last shared block;
// against the honest seed with the same chain it is one below the top.
TEST_F(SeedAttackTest, CheckpointAgainstForkedAndHonestSeeds) {
  ServeHonest(30);
  auto fork = std::make_shared<HostileSeed>(SeedScript::kForkAfter, 30, 20);
  auto missing = std::make_shared<HostileSeed>(SeedScript::kMissingRange, 30, 0);
  std::shared_ptr<httpclient::Client> client = Client({{2, fork}, {3, missing}});
  auto local = [](uint64_t i) -> std::optional<std::string> { return util::Format("h%d", i); };
  EXPECT_EQ(sync().FindCommonCheckpoint(*client, Root(2), 30, local, 30), 19u);
  // A seed that serves no blocks cuts nothing.
  EXPECT_EQ(sync().FindCommonCheckpoint(*client, Root(3), 30, local, 30), 30u);
  EXPECT_EQ(sync().FindCommonCheckpoint(*client, Root(1), *seed_node_->chain(), 30), 28u);
}

// Seeds for history: an unhealthy, a flooding and a stalled seed drop out; the others stay.
TEST_F(SeedAttackTest, HistorySeedsLeaveOutUnhealthyAndFloodingSeeds) {
  std::map<int, std::shared_ptr<HostileSeed>> seeds = {
      {2, std::make_shared<HostileSeed>(SeedScript::kHealthy, 400)},
      {3, std::make_shared<HostileSeed>(SeedScript::kUnhealthy, 900)},
      {4, std::make_shared<HostileSeed>(SeedScript::kEndlessBody, 900)},
      {5, std::make_shared<HostileSeed>(SeedScript::kHealthy, 700)},
  };
  std::shared_ptr<httpclient::Client> real = Client(seeds);
  // Seed 6 is a black hole: the client's time limit ends the request.
  http_->Handle(Root(6) + "/api/mining/status", [](const httpclient::Request&) {
    return util::Result<httpclient::Response>(
        util::Error(httpclient::ErrTimeout().message(), httpclient::ErrTimeout()));
  });
  http_->Handle(Root(2) + "/api/mining/status",
                [real](const httpclient::Request& r) { return real->Do(r); });
  for (int i : {3, 4, 5}) {
    http_->Handle(Root(i) + "/api/mining/status",
                  [real](const httpclient::Request& r) { return real->Do(r); });
  }
  config::EnvSettings env;
  for (int i = 2; i <= 6; ++i) env.seed_hosts.push_back(util::Format("198.18.0.%d", i));
  config::ScopedEnvSettings scoped(env);
  const std::vector<HistorySeedCandidate> got = sync().CollectSeedsForHistory();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].url, Root(5));
  EXPECT_EQ(got[0].height, 700u);
  EXPECT_EQ(got[1].url, Root(2));
}

}  // namespace
}  // namespace zovuduv::node
