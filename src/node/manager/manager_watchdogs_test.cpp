// The seed health monitor and the block timing watchdog.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpclient/fake_client.h"
#include "httpclient/test_server.h"
#include "node/manager/chain_manager_test_support.h"
#include "node/manager/manager_test_support.h"
#include "node/manager/watchdog_figures.h"

namespace zovuduv::node {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// --- Block timing arithmetic ---

TEST(BlockTimingWindowTest, GapsAboveTheThresholdsCount) {
  struct Case {
    std::string what;
    std::vector<std::optional<int64_t>> stamps;  // indexes 1 ..
    int64_t slow, skips;
  } cases[] = {
      {"66 s: slow only", {1000, 1066, 1096, 1126, 1156}, 1, 0},
      {"76 s: both", {1000, 1076, 1106, 1136, 1166}, 1, 1},
      {"exactly 65 s: neither", {1000, 1065, 1095, 1125, 1155}, 0, 0},
      {"an unreadable block breaks the gap", {1000, std::nullopt, 1200, 1230, 1260}, 0, 0},
      {"the gap after the break counts", {1000, std::nullopt, 1200, 1300, 1330}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<BlockTimingStats> s =
        AnalyzeBlockTimingWindow(c.stamps.size(), [&](uint64_t i) -> std::optional<int64_t> {
          return i >= 1 && i <= c.stamps.size() ? c.stamps[i - 1] : std::nullopt;
        });
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->slow_blocks, c.slow);
    EXPECT_EQ(s->leader_skips, c.skips);
  }
}

TEST(BlockTimingWindowTest, TheWindowIsTheLastThirtyIndexes) {
  struct Case {
    uint64_t height;
    std::optional<std::pair<uint64_t, uint64_t>> read;  // first and last index read
  } cases[] = {{4, std::nullopt}, {5, {{1, 5}}},   {10, {{1, 10}}},
               {30, {{1, 30}}},   {31, {{2, 31}}}, {100, {{71, 100}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    std::vector<uint64_t> read;
    const std::optional<BlockTimingStats> s =
        AnalyzeBlockTimingWindow(c.height, [&](uint64_t i) -> std::optional<int64_t> {
          read.push_back(i);
          return 1000 + 30 * static_cast<int64_t>(i);
        });
    ASSERT_EQ(s.has_value(), c.read.has_value());
    if (!c.read) {
      EXPECT_TRUE(read.empty());
      continue;
    }
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.front(), c.read->first);
    EXPECT_EQ(read.back(), c.read->second);
    EXPECT_EQ(read.size(), c.read->second - c.read->first + 1);
  }
}

TEST(BlockTimingWindowTest, WarningPrefersLeaderSkips) {
  EXPECT_EQ(BlockTimingWarning({.slow_blocks = 5, .leader_skips = 3}),
            "⚠ BLOCK-TIMING: 3 Leader-Skips in den letzten 30 Blocks (langsam=5, Schwelle=65s) — "
            "Netzwerk instabil");
  EXPECT_EQ(BlockTimingWarning({.slow_blocks = 5, .leader_skips = 2}),
            "⚠ BLOCK-TIMING: 5 langsame Blocks in den letzten 30 Blocks (Ziel=30s, Schwelle=65s)");
  EXPECT_EQ(BlockTimingWarning({.slow_blocks = 4, .leader_skips = 2}), "");
}

// --- The watchdogs in a manager ---

class WatchdogTest : public testing::ManagerTest {
 protected:
  struct DebugLevel {
    int saved = logging::GlobalLogger().min_level();
    DebugLevel() { logging::GlobalLogger().set_min_level(logging::kDebug); }
    ~DebugLevel() { logging::GlobalLogger().set_min_level(saved); }
  };

  void SetSeeds(std::vector<std::string> hosts) {
    env_seeds_.reset();
    env_seeds_ = std::make_unique<config::ScopedEnvSettings>(
        config::EnvSettings{.seed_hosts = std::move(hosts)});
  }

  Manager& WatchedManager(std::shared_ptr<httpclient::Client> http, bool slot_driver = false) {
    ManagerOptions o;
    o.clock = &clock_;
    o.node_options = NodeTemplate();
    o.services = rec_->AsServices(rec_);
    if (slot_driver) o.services.slot_driver = nullptr;
    o.slot_consensus.enabled = slot_driver;
    o.slot_consensus.seed_http = std::move(http);
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    mgr_ = std::make_unique<Manager>(std::move(o));
    mgr_->set_data_dir(tmp_.path());
    return *mgr_;
  }

  static std::string VersionURL(const std::string& host) {
    return "http://" + host + ":8080/api/version";
  }

  std::shared_ptr<httpclient::FakeClient> http_ = std::make_shared<httpclient::FakeClient>();
  std::unique_ptr<config::ScopedEnvSettings> env_seeds_;
};

TEST_F(WatchdogTest, NoSeedHostsMeansNoRequestNoLineNoRecord) {
  DebugLevel debug;
  Manager& m = WatchedManager(http_);
  m.CheckSeedHealth();
  EXPECT_TRUE(http_->requests().empty());
  EXPECT_TRUE(m.GetSeedHealthStatus().empty());
  EXPECT_EQ(m.SeedsOfflineCount(), 0);
  EXPECT_EQ(CountLogs("SEED-HEALTH"), 0);
}

TEST_F(WatchdogTest, OfflineHostsCountTheirFailsUntilTheyAnswer) {
  DebugLevel debug;
  SetSeeds({"198.18.0.1", "198.18.0.2"});
  std::atomic<int> status{503};
  http_->Handle(VersionURL("198.18.0.1"), [&](const httpclient::Request& r) {
    EXPECT_EQ(r.timeout, seconds(8));
    return util::Result<httpclient::Response>(httpclient::Response{.status = status.load()});
  });
  http_->Reply(VersionURL("198.18.0.2"), 200, R"({"version":"1"})");
  Manager& m = WatchedManager(http_);
  const util::WallTime first = clock_.Now();
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    m.CheckSeedHealth();
    const std::map<std::string, SeedHealth> h = m.GetSeedHealthStatus();
    ASSERT_EQ(h.size(), 2u);
    const SeedHealth& down = h.at("198.18.0.1");
    EXPECT_FALSE(down.online);
    EXPECT_EQ(down.consecutive_fails, pass);
    EXPECT_EQ(down.offline_since, first);
    EXPECT_EQ(down.last_check, clock_.Now());
    EXPECT_TRUE(h.at("198.18.0.2").online);
    EXPECT_EQ(h.at("198.18.0.2").consecutive_fails, 0);
    EXPECT_EQ(m.SeedsOfflineCount(), 1);
    if (pass < 3) clock_.Advance(minutes(5));
  }
  EXPECT_EQ(CountLogs("🔴 SEED-HEALTH: 1/2 Seeds offline: 198.18.0.1 (seit 10m0s, fails=3)"), 1);

  status = 200;
  m.CheckSeedHealth();
  const SeedHealth up = m.GetSeedHealthStatus().at("198.18.0.1");
  EXPECT_TRUE(up.online);
  EXPECT_EQ(up.consecutive_fails, 0);
  EXPECT_EQ(up.offline_since, util::WallTime{});
  EXPECT_EQ(m.SeedsOfflineCount(), 0);
  EXPECT_EQ(CountLogs("SEED-HEALTH: alle 2 Seeds erreichbar"), 1);
}

// The monitor's request through the real client to a seed on loopback.
TEST_F(WatchdogTest, RealClientAgainstALoopbackSeed) {
  httpclient::testing::ScriptServer seed([](int fd, const std::string& request) {
    const bool version = request.starts_with("GET /api/version ");
    httpclient::testing::SendAll(
        fd, version ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"
                    : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  httpclient::ClientOptions co;
  co.connect_map["198.18.0.9:8080"] = "127.0.0.1:" + std::to_string(seed.port());
  util::Result<std::unique_ptr<httpclient::Client>> client = httpclient::NewClient(co);
  ASSERT_TRUE(client.ok());
  SetSeeds({"198.18.0.9"});
  Manager& m = WatchedManager(std::shared_ptr<httpclient::Client>(std::move(*client)));
  m.CheckSeedHealth();
  EXPECT_TRUE(m.GetSeedHealthStatus().at("198.18.0.9").online);
  ASSERT_EQ(seed.requests().size(), 1u);
}

// The watchdogs start with the slot driver: a validator's manager checks its seeds 45 s later.
TEST_F(WatchdogTest, SlotDriverStartStartsBothWatchdogsOnce) {
  SetSeeds({"198.18.0.1", "198.18.0.2"});
  http_->Handle(VersionURL("198.18.0.1"), [](const httpclient::Request&) {
    return util::Result<httpclient::Response>(httpclient::ErrTimeout());
  });
  http_->Reply(VersionURL("198.18.0.2"), 200, "{}");
  Manager& m = WatchedManager(http_, /*slot_driver=*/true);
  ASSERT_NE(Create("v1", "validator"), nullptr);
  ASSERT_TRUE(m.round_ticker_running());
  EXPECT_TRUE(m.seed_health_monitor_running());
  EXPECT_TRUE(m.block_timing_watchdog_running());
  m.StartRoundTickerIfNeeded();  // a second start starts no second task
  EXPECT_EQ(CountLogs("Seed-Health-Monitor gestartet (Intervall: 5m0s, Seeds: 2)"), 1);
  EXPECT_EQ(CountLogs("Block-Timing-Watchdog gestartet (Fenster: 30 Blocks, SlowThreshold: 1m5s)"),
            1);
  EXPECT_TRUE(m.GetSeedHealthStatus().empty());

  ASSERT_TRUE(AdvanceUntil([&] { return m.GetSeedHealthStatus().size() == 2; }));
  const std::map<std::string, SeedHealth> h = m.GetSeedHealthStatus();
  EXPECT_FALSE(h.at("198.18.0.1").online);
  EXPECT_EQ(h.at("198.18.0.1").consecutive_fails, 1);
  EXPECT_TRUE(h.at("198.18.0.2").online);
  EXPECT_EQ(http_->Count(VersionURL("198.18.0.1")), 1);

  m.StopAll();
  EXPECT_FALSE(m.seed_health_monitor_running());
  EXPECT_FALSE(m.block_timing_watchdog_running());
}

// The analysis reads the preferred chain: below height 5 it stores nothing; at height 10
// (blocks 0 to 9) its counts are stored and the leader-skip warning wins over the slow one.
class BlockTimingManagerTest : public testing::ChainManagerTest {};

TEST_F(BlockTimingManagerTest, AnalysisOfThePreferredChain) {
  mgr().AnalyzeBlockTiming();  // no chain: nothing
  NodePtr n = Local("node-1", 4);
  ASSERT_NE(n, nullptr);
  mgr().AnalyzeBlockTiming();
  EXPECT_EQ(mgr().GetBlockTimingStats().slow_blocks, 0);
  EXPECT_EQ(CountLogs("BLOCK-TIMING"), 0);

  // Gaps of blocks 4 .. 9: 70, 80, 80, 80, 70 and 30 s: five slow, three skips.
  for (int64_t gap : {70, 80, 80, 80, 70, 30}) {
    const core::Block b =
        maker_.NextEdited([&](core::Block& x) { x.timestamp = maker_.Tip().timestamp + gap; });
    ASSERT_TRUE(n->chain()->AddBlock(b).ok());
  }
  ASSERT_EQ(n->chain()->GetHeight(), 10u);
  mgr().AnalyzeBlockTiming();
  EXPECT_EQ(mgr().GetBlockTimingStats().slow_blocks, 5);
  EXPECT_EQ(mgr().GetBlockTimingStats().leader_skips, 3);
  EXPECT_EQ(CountLogs("⚠ BLOCK-TIMING: 3 Leader-Skips in den letzten 30 Blocks (langsam=5, "
                      "Schwelle=65s) — Netzwerk instabil"),
            1);
  EXPECT_EQ(CountLogs("langsame Blocks"), 0);
}

}  // namespace
}  // namespace zovuduv::node
