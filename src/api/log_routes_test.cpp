/*
 * Drives the log, notification and task-dump routes through a running test server and checks
 * status, headers and bodies. The log tests share entries that are written once into the
 * process-wide logger, while each test gets a server of its own. Their expected counts and
 * messages follow from the fill pattern, so a change to that loop means working out the numbers
 * again. The notification and dump tests set up their own data and must take it down in a fixed
 * order.
 */
#include "api/log_routes.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <latch>
#include <string>
#include <vector>

#include "api/test_client.h"
#include "api/test_fakes.h"
#include "api/test_json.h"
#include "api/test_server.h"
#include "core/notifications/notification_center.h"
#include "logging/logger.h"
#include "ruriro/tasks.h"
#include "util/console.h"

namespace zovuduv::api {
namespace {

using testing::kKey;
using testing::ParseJson;
using testing::Reply;
using testing::TestServer;

// The entries sit in the global logger and so outlast a single test, which is why the suite fills
// them once. The server member is built anew for each test.
class LogRoutesTest : public ::testing::Test {
 protected:
  // Fills the ring with 1200 entries of our own: "n<i>" in category LOGTEST, every tenth with
  // fields, and every third in category logtest (lower case).
  static void SetUpTestSuite() {
    util::ScopedConsoleCapture quiet;
    for (int i = 0; i < 1200; ++i) {
      // Of the indexes 0 to 1199, 400 are divisible by three and go to the lower-case category,
      // which leaves 800 for LOGTEST.
      const std::string_view cat = i % 3 == 0 ? "logtest" : "LOGTEST";
      // Entries with fields are also the only ones at warning level; the rest go through Info. For
      // example, 1190 is divisible by ten but not by three, so it is a LOGTEST warning with i =
      // 1190.
      if (i % 10 == 0) {
        boost::json::object fields;
        fields["i"] = i;
        logging::WithFields(logging::kWarn, cat, "probe", fields, "n%d", i);
      } else {
        logging::Info(cat, "probe", "n%d", i);
      }
    }
  }
  // Sends the session key along; without it the routes answer 401, as StatsAndGate checks.
  Reply Get(const std::string& target) { return s.Get(target, kKey); }

  TestServer s;
};

TEST_F(LogRoutesTest, RecentCountRules) {
  ASSERT_TRUE(s.listen.ok());
  struct Case {
    const char* query;
    size_t want;
  };
  // Unusable counts fall back to the default of 500. The fill wrote 1200 entries, so the 1000
  // returned for count=5000 comes from a limit and not from a shortage of entries.
  const Case cases[] = {
      {"", 500},          {"?count=0", 500}, {"?count=-3", 500},    {"?count=abc", 500},
      {"?count=5x", 500}, {"?count=5", 5},   {"?count=5000", 1000},
  };
  for (const Case& c : cases) {
    const Reply r = Get(std::string("/api/logs/recent") + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(ParseJson(r.body).as_array().size(), c.want) << c.query;
  }
}

TEST_F(LogRoutesTest, EntryObjects) {
  ASSERT_TRUE(s.listen.ok());
  // The newest entries are ours (nothing else logs between the fill and the first request).
  const auto list = ParseJson(Get("/api/logs/category?category=LOGTEST&count=3").body).as_array();
  ASSERT_EQ(list.size(), 3u);
  // 1199, 1198 and 1196 (1197 went to the lower-case category).
  const char* want[] = {"n1199", "n1198", "n1196"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = list[i].as_object();
    EXPECT_EQ(e.at("message").as_string(), want[i]);
    EXPECT_EQ(e.at("category").as_string(), "LOGTEST");
    EXPECT_EQ(e.at("component").as_string(), "probe");
    // None of the three indexes is divisible by ten, so all were written by Info, without fields.
    EXPECT_EQ(e.at("level").as_int64(), logging::kInfo);
    EXPECT_EQ(e.at("level_name").as_string(), "INFO");
    EXPECT_TRUE(e.at("fields").is_null());
    EXPECT_FALSE(e.contains("caller"));
    // The time itself varies from run to run, so only the length is compared: 23 characters with
    // milliseconds.
    EXPECT_EQ(e.at("timestamp").as_string().size(), std::string("2025-03-01 14:05:09.042").size());
  }
  // An entry with fields, through the recent list (which carries the caller).
  bool seen = false;
  const boost::json::value recent = ParseJson(Get("/api/logs/recent?count=1000").body);
  for (const auto& v : recent.as_array()) {
    const auto& e = v.as_object();
    EXPECT_TRUE(e.contains("caller"));
    // Index 1190 has just nine newer entries from the fill, so it lies well inside the last 1000.
    if (e.at("message").as_string() != "n1190") continue;
    seen = true;
    EXPECT_EQ(e.at("level_name").as_string(), "WARN");
    EXPECT_EQ(e.at("fields").as_object().at("i").as_int64(), 1190);
    EXPECT_EQ(e.at("category").as_string(), "LOGTEST");
  }
  // Without this flag the loop would also pass when the entry is absent.
  EXPECT_TRUE(seen);
}

TEST_F(LogRoutesTest, CategoryRules) {
  ASSERT_TRUE(s.listen.ok());
  struct Case {
    const char* query;
    int status;
    size_t want;  // entries, all of the named category
    const char* category;
  };
  // Categories match by exact case: "LogTest" is a valid request that finds nothing, while a
  // missing or empty name is an error. A count of 0 falls back to the category default of 50.
  const Case cases[] = {
      {"?category=LOGTEST", 200, 50, "LOGTEST"},
      {"?category=logtest&count=7", 200, 7, "logtest"},
      {"?category=LOGTEST&count=0", 200, 50, "LOGTEST"},
      {"?category=LogTest", 200, 0, ""},
      {"", 400, 0, ""},
      {"?category=", 400, 0, ""},
  };
  for (const Case& c : cases) {
    const Reply r = Get(std::string("/api/logs/category") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "{\"error\":\"category Parameter erforderlich\"}\n");
      continue;
    }
    const auto list = ParseJson(r.body).as_array();
    EXPECT_EQ(list.size(), c.want) << c.query;
    // For the empty result this loop has no turns, so the blank category in that case is never
    // compared.
    for (const auto& e : list) EXPECT_EQ(e.as_object().at("category").as_string(), c.category);
  }
}

TEST_F(LogRoutesTest, StatsAndGate) {
  ASSERT_TRUE(s.listen.ok());
  const auto stats = ParseJson(Get("/api/logs/stats").body).as_object();
  for (const char* key : {"total_entries", "entries_by_level", "entries_by_category", "error_count",
                          "warn_count", "uptime", "log_file", "file_logging"}) {
    EXPECT_TRUE(stats.contains(key)) << key;
  }
  // The fill alone gives 800 entries in this category. A lower bound is enough, since the counters
  // belong to the whole process.
  EXPECT_GE(stats.at("entries_by_category").as_object().at("LOGTEST").as_int64(), 800);
  // Without a session the routes are closed.
  for (const char* path :
       {"/api/logs/recent", "/api/logs/stats", "/api/notifications", "/api/debug/tasks"}) {
    EXPECT_EQ(s.Get(path).status, 401) << path;
  }
}

TEST(NotificationRoutesTest, ListAndMarkRead) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  // No centre: an empty list and no unread.
  EXPECT_EQ(s.Get("/api/notifications", kKey).body, "{\"notifications\":[],\"unread\":0}\n");

  core::NotificationCenter center;
  center.AddLocalOnly("info", "system", "Erste", "eins", "node-1");
  center.AddLocalOnly("warning", "security", "Zweite", "zwei", "node-1");
  // Attached while the server is already running; the handler asks the manager on each request and
  // so sees it.
  s.manager.center = &center;
  const auto before = ParseJson(s.Get("/api/notifications", kKey).body).as_object();
  EXPECT_EQ(before.at("unread").as_int64(), 2);
  const auto& list = before.at("notifications").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].as_object().at("title").as_string(), "Zweite");  // newest first
  EXPECT_FALSE(list[0].as_object().at("read").as_bool());

  // A GET must be refused with 405 and a plain-text message; the POST after it does the marking.
  const Reply get = s.Get("/api/notifications/read", kKey);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "POST erforderlich\n");
  EXPECT_EQ(get.Header("Content-Type"), "text/plain; charset=utf-8");
  const Reply post = testing::Fetch(s.port(), "POST", "/api/notifications/read", kKey);
  EXPECT_EQ(post.body, "{\"ok\":true}\n");
  EXPECT_EQ(ParseJson(s.Get("/api/notifications", kKey).body).as_object().at("unread").as_int64(),
            0);
  // `center` is declared after the server and is therefore destroyed first. Stopping the server
  // and clearing the pointer keeps handlers from reaching a centre that is gone.
  s.Stop();
  s.manager.center = nullptr;
}

// A dump much larger than 1 MiB comes back whole: every task once, with its state.
TEST(TaskDumpTest, LargeDumpIsComplete) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  constexpr int kTasks = 150;
  // Counted down once by each task, so the wait below returns only when all 150 are running and
  // must appear in the dump.
  std::latch parked(kTasks);
  ruriro::TaskGroup group;
  std::vector<std::string> names;
  for (int i = 0; i < kTasks; ++i) {
    // 150 names with 8000 filler letters each make over 1,200,000 bytes, more than the 1,048,576
    // of 1 MiB. The number makes each name unique, and the "-end" tail shows that a name was not
    // cut short.
    names.push_back("dump-" + std::to_string(i) + "-" + std::string(8000, 'a' + i % 26) + "-end");
    group.StartTask(
        [&](std::stop_token stop) {
          parked.count_down();
          while (util::GetClock().SleepFor(std::chrono::hours(1), stop)) {
          }
        },
        names.back());
  }
  parked.wait();
  const Reply r = s.Get("/api/debug/tasks", kKey);
  // The reply is already held in `r`, so the tasks can end here. Joining before the checks means
  // that a failed ASSERT, which returns at once, leaves no task sleeping.
  group.RequestStop();
  group.Join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_GT(r.body.size(), size_t{1} << 20);
  for (const std::string& name : names) {
    // The text on both sides ties the match to a complete name in its own entry.
    const size_t at = r.body.find(": " + name + "\n  gestartet: ");
    ASSERT_NE(at, std::string::npos) << name.substr(0, 12);
    // `at` points to the colon, so the name starts at at + 2. The search resumes right behind it
    // and must find no second copy.
    EXPECT_EQ(r.body.find(name, at + 2 + name.size()), std::string::npos);
    const size_t state = r.body.find("\n  zustand: ", at);
    // 12 is the length of the label searched for above, counting its line break and spaces.
    EXPECT_EQ(r.body.compare(state + 12, ruriro::kTaskRunning.size(), ruriro::kTaskRunning), 0);
  }
  EXPECT_NE(r.body.find("api-handler"), std::string::npos);  // the server's own tasks too
  EXPECT_EQ(s.Get("/debug/pprof/tasks", kKey).status, 200);
}

}  // namespace
}  // namespace zovuduv::api
