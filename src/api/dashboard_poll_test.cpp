/*
 * Tests the encoded seed list by calling BuildSeedStatus directly, and the poll answer both on a
 * DashboardPoll built inside the test and over HTTP through a running server. Time comes from the
 * fixture's injected clock, which moves only when a test advances it, so the edges of the 2 s
 * cache can be hit to the millisecond. Cache hits are recognised by comparing the answer pointers
 * and the builds() count. In the server tests StartServer has to run before Poll, because server_
 * is null until then.
 */
#include "api/dashboard_poll.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "api/test_client.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "api/test_ws_client.h"
#include "node/manager/manager_test_support.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::kTestAPIKey;
using testing::Obj;
using testing::Reply;
using testing::TestServer;

// Text that fails to parse is reported as a test failure here, but valid JSON of another kind
// comes back as an empty array without one. Callers therefore assert the size before they index.
json::array Arr(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return !ec && v.is_array() ? v.get_array() : json::array{};
}

TEST(SeedStatusTest, OneObjectPerConfiguredHost) {
  const util::WallTime down = util::WallTime(std::chrono::seconds(1'700'000'000));
  std::map<std::string, SeedHealthEntry> health;
  health["10.0.0.2"] = {false, down, down, 3};
  health["10.0.0.3"] = {true, down, {}, 0};
  health["10.0.0.4"] = {false, down, {}, 1};  // offline without a time
  const std::map<std::string, std::string> names = {{"10.0.0.3", "Seed Drei"}};

  const json::array two = Arr(BuildSeedStatus({"10.0.0.1", " 10.0.0.9 "}, {}, {}));
  ASSERT_EQ(two.size(), 2u);
  for (size_t i = 0; i < two.size(); ++i) {
    const json::object& s = two[i].as_object();
    EXPECT_EQ(s.at("host").as_string(), i == 0 ? "10.0.0.1" : "10.0.0.9");
    EXPECT_FALSE(s.at("online").as_bool());
    EXPECT_FALSE(s.contains("offline_since"));
    EXPECT_FALSE(s.contains("display_name"));
  }

  // Five hosts go in and three objects come out: the empty and the blank one are dropped without
  // leaving a gap, so indexes 0, 1 and 2 stand for the addresses ending in 2, 3 and 4.
  const json::array mixed =
      Arr(BuildSeedStatus({"10.0.0.2", "", "  ", "10.0.0.3", "10.0.0.4"}, health, names));
  ASSERT_EQ(mixed.size(), 3u);
  const json::object& offline = mixed[0].as_object();
  EXPECT_FALSE(offline.at("online").as_bool());
  // The expected text runs through the same local time conversion and is cut to its first eight
  // characters, "15:04:05" without the milliseconds, so the test does not depend on the machine's
  // time zone.
  EXPECT_EQ(offline.at("offline_since").as_string(),
            util::FormatLocal(down, util::LocalLayout::kTimeMillis).substr(0, 8));
  const json::object& online = mixed[1].as_object();
  EXPECT_TRUE(online.at("online").as_bool());
  EXPECT_EQ(online.at("display_name").as_string(), "Seed Drei");
  EXPECT_FALSE(online.contains("offline_since"));
  EXPECT_FALSE(mixed[2].as_object().contains("offline_since"));
}

class DashboardPollTest : public node::testing::ManagerTest {
 protected:
  // The tweak runs after the defaults are set and before the server takes the options, so it can
  // replace any of them. The ASSERT at the end leaves only this helper when it fails; the calling
  // test goes on.
  void StartServer(const std::function<void(ServerOptions&)>& tweak = {}) {
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    o.clock = &clock_;
    o.poll_seed_hosts = [] { return std::vector<std::string>{"10.1.1.1", "10.1.1.2"}; };
    if (tweak) tweak(o);
    server_ = std::make_unique<TestServer>(std::move(o));
    ASSERT_TRUE(server_->listen.ok());
  }
  Reply Poll() { return server_->Get("/api/dashboard/poll", {{"X-API-Key", kTestAPIKey}}); }

  std::unique_ptr<TestServer> server_;
};

TEST_F(DashboardPollTest, AnswerIsCachedForTwoSeconds) {
  const StatusRouteDeps status{&mgr(), {}, "1.2.3", &clock_};
  DashboardPoll poll({&status, nullptr, &mgr().notifications(), nullptr, {}});
  const std::shared_ptr<const std::string> first = poll.Answer();
  // A change meanwhile stays unseen while the answer is young.
  mgr().notifications().AddLocalOnly("info", "system", "neu", "m", "s");
  clock_.Advance(1s);
  EXPECT_EQ(poll.Answer(), first);
  // The age is now 1 s + 999 ms = 1.999 s, still a hit. The next step of 1 ms makes it exactly 2
  // s, which already counts as too old.
  clock_.Advance(999ms);
  EXPECT_EQ(poll.Answer(), first);
  EXPECT_EQ(poll.builds(), 1u);
  clock_.Advance(1ms);
  const std::shared_ptr<const std::string> rebuilt = poll.Answer();
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(poll.builds(), 2u);
  EXPECT_EQ(Obj(*rebuilt).at("notifications").as_object().at("unread").to_number<int>(), 1);
  // The first answer still shows 0 unread: a rebuild replaces the cached pointer and leaves the
  // text that earlier callers hold unchanged.
  EXPECT_EQ(Obj(*first).at("notifications").as_object().at("unread").to_number<int>(), 0);
}

TEST_F(DashboardPollTest, ManyPollersShareOneBuild) {
  const StatusRouteDeps status{&mgr(), {}, "1.2.3", &clock_};
  DashboardPoll poll({&status, nullptr, nullptr, nullptr, {}});
  // Filling the cache before the threads start is what makes the count of one certain. On an empty
  // cache several of them could miss together and each would build.
  const std::shared_ptr<const std::string> first = poll.Answer();
  std::vector<std::future<std::shared_ptr<const std::string>>> polls;
  for (int i = 0; i < 50; ++i) {
    polls.push_back(std::async(std::launch::async, [&] { return poll.Answer(); }));
  }
  for (auto& p : polls) EXPECT_EQ(p.get(), first);
  EXPECT_EQ(poll.builds(), 1u);
}

TEST_F(DashboardPollTest, EmptyProcessGivesThePartsEmptyValues) {
  StartServer();
  server_->wallet.master = true;
  const json::object o = Obj(Poll().body);
  const json::object& mining = o.at("mining").as_object();
  EXPECT_EQ(mining.at("highest_block").to_number<int64_t>(), 0);
  EXPECT_TRUE(mining.at("is_bootstrap").as_bool());
  EXPECT_EQ(mining.at("slot_start").to_number<int64_t>(), 0);
  EXPECT_EQ(mining.at("avg_block_time").to_number<double>(), 0);
  EXPECT_EQ(mining.at("state_hash").as_string(), "");
  EXPECT_EQ(mining.at("block_interval").to_number<int64_t>(), 30);
  EXPECT_FALSE(mining.contains("round_start"));
  EXPECT_TRUE(o.at("nodes").as_array().empty());
  EXPECT_EQ(o.at("bond_request_count").to_number<int64_t>(), 0);
  EXPECT_EQ(o.at("governance_active").to_number<int64_t>(), 0);
  EXPECT_EQ(o.at("strike_max").to_number<int64_t>(), 30);
  EXPECT_TRUE(o.at("on_chain_strikes").as_object().empty());
  EXPECT_TRUE(o.at("chain_health").as_object().empty());
  EXPECT_TRUE(o.at("notifications").as_object().at("items").as_array().empty());
  EXPECT_FALSE(o.at("version").as_string().empty());
  const json::array& seeds = o.at("seeds").as_array();
  ASSERT_EQ(seeds.size(), 2u);
  for (const json::value& s : seeds) {
    EXPECT_FALSE(s.as_object().at("online").as_bool());
    EXPECT_FALSE(s.as_object().contains("offline_since"));
  }
  const json::object& wallet = o.at("wallet_status").as_object();
  EXPECT_TRUE(wallet.at("has_master_password").as_bool());
  EXPECT_FALSE(wallet.at("wallet_unlocked").as_bool());
}

TEST_F(DashboardPollTest, StrikeMaximumMatchesTheFeed) {
  std::atomic<int> strike_max{17};
  StartServer([&](ServerOptions& o) {
    o.dashboard_sources.strike_max = [&] { return strike_max.load(); };
    o.dashboard_sources.on_chain_strikes = [] { return std::map<std::string, int64_t>{{"v1", 4}}; };
  });
  for (int want : {17, 12}) {
    SCOPED_TRACE(want);
    strike_max = want;
    // Moves past the cache age in each round; otherwise the second round would get the cached
    // answer with 17 instead of 12.
    clock_.Advance(kDashboardPollCacheAge);
    const json::object poll = Obj(Poll().body);
    testing::WsClient c(server_->port());
    const std::optional<std::string> initial = c.NextOfType("initial_data");
    ASSERT_TRUE(initial.has_value());
    const json::object feed = Obj(*initial);
    EXPECT_EQ(poll.at("strike_max").to_number<int>(), want);
    EXPECT_EQ(feed.at("strike_max").to_number<int>(), want);
    EXPECT_EQ(poll.at("on_chain_strikes"), feed.at("on_chain_strikes"));
  }
}

}  // namespace
}  // namespace zovuduv::api
