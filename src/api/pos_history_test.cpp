/*
 * Checks the history from its value conversions up to the HTTP route. Most file tests write
 * through MaybeRecord into a temporary folder with a fake clock, then look at the raw file or at
 * what Read returns. Damaged content is appended to the file directly, since the writer would not
 * produce it. The route test runs a server and fills its history file from a separate PoSHistory
 * object, so the two meet only through the file.
 */
#include "api/pos_history.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/test_client.h"
#include "api/test_server.h"
#include "logging/logger.h"
#include "testsupport/temp_dir.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;

// The smallest useful record. An empty name leaves the key out altogether, which makes the record
// one that snapshots skip.
json::object Info(const std::string& name, uint64_t height, int64_t pool_score = 0) {
  json::object o;
  if (!name.empty()) o["name"] = name;
  o["chain_height"] = height;
  o["pool_score"] = pool_score;
  return o;
}

// A line that does not parse fails the test but does not stop it; the empty object then makes a
// following at() throw.
json::object Decoded(const std::string& line) {
  auto o = util::json::ParseObject(line);
  EXPECT_TRUE(o.ok()) << line;
  return o.ok() ? *o : json::object{};
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts matching messages among the 200 most recent log entries. The logger is global and may
// hold messages from other tests, so callers compare a count from before with one from after.
int CountLogs(std::string_view prefix) {
  int n = 0;
  for (const auto& e : logging::GlobalLogger().GetRecentLogs(200)) {
    n += e->component == "PoSHistory" && e->message.rfind(prefix, 0) == 0;
  }
  return n;
}

class PoSHistoryTest : public ::testing::Test {
 protected:
  PoSHistoryTest() { clock_.SetWall(util::WallTime(std::chrono::seconds(1'700'000'000))); }
  // Appends `n` records at heights first, first + 1, ...
  void Fill(PoSHistory& h, uint64_t first, int n) {
    // Each call raises the height by one, so each adds exactly one line.
    for (int i = 0; i < n; ++i) h.MaybeRecord({Info("a", first + i)});
  }

  testsupport::TempDir dir_{"pos-history"};
  util::FakeClock clock_;
};

TEST_F(PoSHistoryTest, RecordLineHasTheFieldsInOrderWithTheirOmissions) {
  // Each odd value below aims at one conversion rule. There is no discipline_score, so the 2
  // strikes are expected in its place, and 36.9 must be cut to 36.
  json::object full = Info("n2", 7, 61);
  full["display_name"] = "Zwei";
  full["role"] = "validator";
  full["version"] = "1.2.3";
  full["is_mining"] = true;
  full["is_active_validator"] = true;
  full["is_paused"] = "yes";  // not true/false: false
  full["pool_score_breakdown"] = json::object{{"total", 61}, {"blocks_mined", 3}};
  full["on_chain_strikes"] = 2;
  full["discipline_max"] = 36.9;
  full["leader_cooldown_active"] = true;
  // An object where a number belongs reads as 0, and a zero sync_progress is left out of the line,
  // just like the zero zide_score below.
  full["sync_progress"] = json::object{{"progress_percent", 50}};
  full["balance_zide"] = 1.5;
  full["zide_score"] = 0;
  // n2 is passed before n1 to show the sorting, and the nameless record's score of 99 must not
  // reach the maximum. The average is (61 + 0) / 2 = 30.5.
  const std::string line =
      BuildPoSHistorySnapshot(9, 1234, {full, Info("n1", 9, 0), Info("", 3, 99)});
  EXPECT_EQ(line,
            R"({"height":9,"timestamp":1234,"node_count":2,"avg_pool_score":30.5,)"
            R"("min_pool_score":0,"max_pool_score":61,"active_count":1,"mining_count":1,)"
            R"("paused_count":0,"nodes":[)"
            R"({"name":"n1","chain_height":9,"is_mining":false,"is_leader":false,)"
            R"("is_active_validator":false,"is_premium_validator":false,"is_paused":false,)"
            R"("pool_score":0,"pos_tier":"unknown","discipline_score":0,"discipline_max":0,)"
            R"("on_chain_strikes":0,"leader_cooldown_active":false},)"
            R"({"name":"n2","display_name":"Zwei","role":"validator","version":"1.2.3",)"
            R"("chain_height":7,"is_mining":true,"is_leader":false,"is_active_validator":true,)"
            R"("is_premium_validator":false,"is_paused":false,"pool_score":61,)"
            R"("pool_score_breakdown":{"blocks_mined":3,"total":61},"pos_tier":"stable",)"
            R"("discipline_score":2,"discipline_max":36,"on_chain_strikes":2,)"
            R"("leader_cooldown_active":true,"balance_zide":1.5}]})");
  // A decoded line encodes to the same bytes.
  EXPECT_EQ(DecodePoSHistoryLine(line), line);

  // With only a nameless record the snapshot is still a complete line: zero totals, no division by
  // the node count, and an empty array.
  EXPECT_EQ(BuildPoSHistorySnapshot(4, 5, {Info("", 4, 50)}),
            R"({"height":4,"timestamp":5,"node_count":0,"avg_pool_score":0,"min_pool_score":0,)"
            R"("max_pool_score":0,"active_count":0,"mining_count":0,"paused_count":0,"nodes":[]})");
}

TEST_F(PoSHistoryTest, TiersFollowThePoolScore) {
  // Each threshold is tested on both sides, for example 59 and 60, so a shift by one or a swapped
  // comparison shows up.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {-4, "unknown"},   {0, "unknown"}, {1, "probe"},   {34, "probe"},    {35, "candidate"},
      {59, "candidate"}, {60, "stable"}, {79, "stable"}, {80, "producer"}, {100, "producer"}};
  for (const auto& [score, tier] : cases) EXPECT_EQ(PoSTier(score), tier) << score;
}

TEST_F(PoSHistoryTest, LooseValuesFollowTheirTable) {
  // 2^63 is one more than int64 can hold, so it exercises the unsigned branch. -2.5 tells cutting
  // toward zero (-2) from rounding down (-3).
  const json::value i = -5, u = uint64_t{1} << 63, d = 7.9, neg = -2.5, s = "12", b = true;
  EXPECT_EQ(IntFromAny(&i), -5);
  EXPECT_EQ(IntFromAny(&d), 7);
  EXPECT_EQ(IntFromAny(&neg), -2);
  EXPECT_EQ(IntFromAny(&s), 0);
  EXPECT_EQ(IntFromAny(&b), 0);
  EXPECT_EQ(IntFromAny(nullptr), 0);
  EXPECT_EQ(Uint64FromAny(&i), 0u);
  EXPECT_EQ(Uint64FromAny(&u), uint64_t{1} << 63);
  EXPECT_EQ(Uint64FromAny(&d), 7u);
  EXPECT_EQ(Uint64FromAny(&neg), 0u);
  EXPECT_EQ(FloatFromAny(&i), -5.0);
  EXPECT_EQ(FloatFromAny(&d), 7.9);
  EXPECT_EQ(FloatFromAny(&s), 0.0);
  const json::value obj = json::object{{"a", 1}}, arr = json::array{1};
  EXPECT_EQ(MapFromAny(&obj), (json::object{{"a", 1}}));
  EXPECT_FALSE(MapFromAny(&arr).has_value());
  EXPECT_FALSE(MapFromAny(nullptr).has_value());
}

TEST_F(PoSHistoryTest, OneLinePerNewHighestHeight) {
  PoSHistory h(dir_.path(), &clock_);
  EXPECT_EQ(h.path(), dir_.path() + "/pos_history/pos_snapshots.jsonl");
  // The highest height, 502, names the record. All three nodes are in it, including the one at
  // height 0.
  h.MaybeRecord({Info("a", 500), Info("b", 502), Info("c", 0)});
  h.MaybeRecord({Info("a", 502), Info("b", 502)});  // same height: nothing
  h.MaybeRecord({});
  h.MaybeRecord({Info("a", 0)});  // height 0: nothing
  // Moves the fake clock so that the second record's timestamp must be exactly 30 seconds later,
  // which shows the time is taken at each record.
  clock_.Advance(std::chrono::seconds(30));
  h.MaybeRecord({Info("a", 503)});
  const std::vector<std::string> lines = Lines(h.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Decoded(lines[0]).at("height"), 502);
  EXPECT_EQ(Decoded(lines[0]).at("node_count"), 3);
  EXPECT_EQ(Decoded(lines[0]).at("timestamp"), 1'700'000'000);
  EXPECT_EQ(Decoded(lines[1]).at("height"), 503);
  EXPECT_EQ(Decoded(lines[1]).at("timestamp"), 1'700'000'030);

  // An empty data folder turns the history off: recording does nothing and reading gives an empty
  // list.
  PoSHistory none("", &clock_);
  none.MaybeRecord({Info("a", 9)});
  EXPECT_EQ(none.path(), "");
  EXPECT_TRUE(none.Read(5).empty());
}

TEST_F(PoSHistoryTest, FolderAndFileGetTheirModesWhateverTheUmask) {
  // Under this umask a plain mkdir with 0755 would give 0700, so the folder check passes only if
  // the mode is set explicitly afterwards. The umask belongs to the whole process, hence the old
  // one is restored before any assertion can leave the test.
  const mode_t old = ::umask(077);
  PoSHistory h(dir_.path(), &clock_);
  h.MaybeRecord({Info("a", 1)});
  ::umask(old);
  struct stat d {
  }, f{};
  ASSERT_EQ(::stat((dir_.path() + "/pos_history").c_str(), &d), 0);
  ASSERT_EQ(::stat(h.path().c_str(), &f), 0);
  EXPECT_EQ(d.st_mode & 0777, 0755u);
  EXPECT_EQ(f.st_mode & 0777, 0600u);
}

TEST_F(PoSHistoryTest, AFailedFolderIsLoggedAndNotRetriedAtThatHeight) {
  // A plain file in the folder's place makes mkdir fail with EEXIST while the directory check
  // fails too. The unnamed stream closes at the end of the statement, so the file is complete
  // before recording starts.
  std::ofstream(dir_.File("pos_history")) << "kein Ordner";
  PoSHistory h(dir_.path(), &clock_);
  const int before = CountLogs("Snapshot Ordnerfehler: ");
  h.MaybeRecord({Info("a", 8)});
  EXPECT_EQ(CountLogs("Snapshot Ordnerfehler: "), before + 1);
  // With the obstacle gone a retry would succeed, so the absence of both a new message and a file
  // shows that height 8 was given up. Height 9 then records normally.
  std::filesystem::remove(dir_.File("pos_history"));
  h.MaybeRecord({Info("a", 8)});
  EXPECT_EQ(CountLogs("Snapshot Ordnerfehler: "), before + 1);
  EXPECT_FALSE(std::filesystem::exists(h.path()));
  h.MaybeRecord({Info("a", 9)});
  EXPECT_EQ(Lines(h.path()).size(), 1u);
}

TEST_F(PoSHistoryTest, ReadGivesTheNewestRecordsOldestFirstAndSkipsBadLines) {
  PoSHistory h(dir_.path(), &clock_);
  EXPECT_TRUE(h.Read(3).empty());  // no file yet
  Fill(h, 1, 4);
  {
    // Three lines the reader must pass over: broken JSON, an empty line, and valid JSON whose
    // height has the wrong type. The block closes the stream, so they are in the file before
    // heights 5 to 10 follow.
    std::ofstream out(h.path(), std::ios::app);
    out << "{kaputt\n\n"
        << R"({"height":"text"})"
        << "\n";
  }
  Fill(h, 5, 6);
  struct Case {
    int limit;
    std::vector<int> heights;
  };
  // Limit 7 is the telling case: heights 10 down to 5 give six records, and the seventh, 4, lies
  // behind the three bad lines, which must not use up the limit.
  const std::vector<Case> cases = {{3, {8, 9, 10}},
                                   {0, {}},
                                   {-1, {}},
                                   {7, {4, 5, 6, 7, 8, 9, 10}},
                                   {100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}};
  for (const Case& c : cases) {
    std::vector<int> got;
    for (const std::string& r : h.Read(c.limit))
      got.push_back(Decoded(r).at("height").to_number<int>());
    EXPECT_EQ(got, c.heights) << c.limit;
  }
  // A partly written last line is skipped.
  { std::ofstream(h.path(), std::ios::app) << R"({"height":11,"timest)"; }
  // The unfinished line has no line feed and comes first in the backward scan. Limit 1 must still
  // give a record, the one before it.
  ASSERT_EQ(h.Read(1).size(), 1u);
  EXPECT_EQ(Decoded(h.Read(1).front()).at("height"), 10);
}

TEST_F(PoSHistoryTest, LinesLongerThanAReadPieceComeBackWhole) {
  PoSHistory h(dir_.path(), &clock_);
  std::vector<json::object> infos;
  for (int i = 0; i < 3; ++i) {
    json::object o = Info(util::Format("n%d", i), 1);
    // Three names of 50,000 characters make a line of over 150,000 bytes, more than two read
    // pieces of 65,536, so it has to be joined from at least three.
    o["display_name"] = std::string(50'000, 'x');
    infos.push_back(o);
  }
  h.MaybeRecord(infos);
  for (auto& o : infos) o["chain_height"] = 2;
  h.MaybeRecord(infos);
  const std::vector<std::string> got = h.Read(5);
  ASSERT_EQ(got.size(), 2u);
  // Comparing with the raw file lines shows that the pieces were joined in the right order and
  // that decoding and encoding changed no byte.
  EXPECT_EQ(got[0], Lines(h.path())[0]);
  EXPECT_EQ(got[1], Lines(h.path())[1]);
}

TEST_F(PoSHistoryTest, RouteClampsTheLimitAndNamesThePath) {
  testing::TestServer server;
  ASSERT_TRUE(server.listen.ok());
  const std::string path = server.dir.path() + "/pos_history/pos_snapshots.jsonl";
  // Asked before anything is recorded: a missing file is a normal 200 answer with an empty list,
  // not an error.
  const testing::Reply empty = server.Get("/api/nodes/pos-history");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"entries":[],"count":0,"path":")" + path + "\"}\n");

  PoSHistory writer(server.dir.path(), &clock_);
  // 2100 records exceed the cap of 2000, so the case with limit 5000 shows the cap at work and not
  // merely the end of the file.
  Fill(writer, 1, 2100);
  struct Case {
    std::string query;
    size_t count;
  };
  const std::vector<Case> cases = {{"", 288},
                                   {"?limit=abc", 288},
                                   {"?limit=0", 288},
                                   {"?limit=-3", 288},
                                   {"?limit=5000", 2000},
                                   {"?limit=3", 3},
                                   {"?limit=2000", 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const testing::Reply r = server.Get("/api/nodes/pos-history" + c.query);
    ASSERT_EQ(r.status, 200);
    const json::object o = Decoded(r.body);
    ASSERT_EQ(o.at("entries").as_array().size(), c.count);
    EXPECT_EQ(o.at("count").to_number<size_t>(), c.count);
    // The newest record must come last whatever the limit, so the cut takes away old records, not
    // new ones.
    EXPECT_EQ(o.at("entries").as_array().back().at("height"), 2100);
    EXPECT_EQ(o.at("path").as_string(), path);
  }
}

}  // namespace
}  // namespace zovuduv::api
