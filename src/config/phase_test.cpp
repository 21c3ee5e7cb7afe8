#include "config/phase.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/temp_dir.h"
#include "util/clock.h"
#include "util/file.h"

namespace zovuduv::config {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

using util::FromUnixSeconds;

// Start of every phase in Unix seconds, in table order, as the network announced them.
struct Expected {
  const char* name;
  int id;
  int64_t start;
  int64_t genesis;
  bool is_beta;
  bool full_reset;
};
constexpr Expected kPhases[] = {
    {"Beta 1", 1, 1775412000, 1775595600, true, false},
    {"Beta 2", 2, 1776276000, 1744743600, true, true},
    {"Beta 2.1", 5, 1777212600, 1777212600, true, true},
    {"Beta 2.2", 6, 1777543200, 1777543200, true, true},
    {"Beta 2.3", 7, 1777905000, 1746365400, true, true},
    {"Beta 3", 9, 1778868000, 1747335600, true, true},
    {"Beta 3.1", 12, 1779811200, 1779811200, true, true},
    {"Beta 4", 10, 1782410400, 1750878000, true, true},
    {"Beta 5", 13, 1783419300, 1751883300, true, true},
    {"Beta 6", 14, 1784383200, 1752847200, true, true},
    {"Produktion", 11, 1788285600, 1756753200, false, true},
};
constexpr size_t kCount = std::size(kPhases);

TEST(PhaseTableTest, MatchesTheAnnouncedPhases) {
  const std::span<const Phase> table = PhaseTable();
  ASSERT_EQ(table.size(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    const Phase& p = table[i];
    const Expected& e = kPhases[i];
    EXPECT_EQ(p.name, e.name) << i;
    EXPECT_EQ(p.id, e.id) << i;
    EXPECT_EQ(p.start_utc, FromUnixSeconds(e.start)) << e.name;
    EXPECT_EQ(p.genesis_timestamp, e.genesis) << e.name;
    EXPECT_EQ(p.is_beta, e.is_beta) << e.name;
    EXPECT_EQ(p.full_reset, e.full_reset) << e.name;
  }
}

TEST(PhaseLookupTest, EitherSideOfEveryBoundary) {
  for (size_t i = 0; i < kCount; ++i) {
    const int64_t start = kPhases[i].start;
    const char* before = kPhases[i == 0 ? 0 : i - 1].name;
    EXPECT_EQ(PhaseAtTime(FromUnixSeconds(start) - util::Nanos(1)).name, before) << kPhases[i].name;
    EXPECT_EQ(PhaseAtTime(FromUnixSeconds(start - 1)).name, before) << kPhases[i].name;
    EXPECT_EQ(PhaseAtTime(FromUnixSeconds(start)).name, kPhases[i].name);
    EXPECT_EQ(PhaseAtTime(FromUnixSeconds(start + 1)).name, kPhases[i].name);

    const std::optional<Phase> next_before = NextPhaseAfter(FromUnixSeconds(start - 1));
    ASSERT_TRUE(next_before.has_value()) << kPhases[i].name;
    EXPECT_EQ(next_before->name, kPhases[i].name);
    const std::optional<Phase> next_at = NextPhaseAfter(FromUnixSeconds(start));
    if (i + 1 < kCount) {
      ASSERT_TRUE(next_at.has_value()) << kPhases[i].name;
      EXPECT_EQ(next_at->name, kPhases[i + 1].name);
    } else {
      EXPECT_FALSE(next_at.has_value());
    }
  }
}

TEST(PhaseLookupTest, BeforeTheFirstAndLongAfterTheLast) {
  // 2026-04-05 17:59:59 UTC: the first entry is current and also next.
  EXPECT_EQ(PhaseAtTime(FromUnixSeconds(1775411999)).name, "Beta 1");
  EXPECT_EQ(NextPhaseAfter(FromUnixSeconds(1775411999))->name, "Beta 1");
  EXPECT_EQ(PhaseAtTime(util::WallTime{}).name, "Beta 1");
  EXPECT_EQ(PhaseAtTime(FromUnixSeconds(1776276000)).name,
            "Beta 2");  // 2026-04-15 18:00:00 exactly
  EXPECT_EQ(PhaseAtTime(FromUnixSeconds(4102444800)).name, "Produktion");
  EXPECT_FALSE(NextPhaseAfter(FromUnixSeconds(4102444800)).has_value());
}

TEST(PhaseLookupTest, CurrentAndNextFollowTheProjectClock) {
  util::FakeClock clock(FromUnixSeconds(1779811200) + hours(1));  // inside "Beta 3.1", id 12
  util::ScopedClock scoped(&clock);
  EXPECT_EQ(CurrentPhase().id, 12);
  EXPECT_EQ(NextPhase()->name, "Beta 4");  // id 10: the table order decides, not the id
  clock.SetWall(FromUnixSeconds(1788285600));
  EXPECT_EQ(CurrentPhase().name, "Produktion");
  EXPECT_FALSE(NextPhase().has_value());
}

TEST(PhaseLookupTest, ByID) {
  EXPECT_EQ(PhaseByID(12).name, "Beta 3.1");
  EXPECT_EQ(PhaseByID(11).name, "Produktion");
  EXPECT_EQ(PhaseByID(1).name, "Beta 1");
  for (int missing : {0, 3, 4, 8, 15, -1}) {
    EXPECT_EQ(PhaseByID(missing), Phase{}) << missing;
  }
}

TEST(CountdownTest, Texts) {
  struct Case {
    util::Nanos d;
    const char* want;
  };
  const Case cases[] = {
      {hours(51) + minutes(4) + seconds(59), "2 Tage, 3 Std, 4 Min"},
      {hours(3), "3 Std, 0 Min"},
      {hours(24), "1 Tage, 0 Std, 0 Min"},
      {hours(24) - util::Nanos(1), "23 Std, 59 Min"},
      {minutes(61), "1 Std, 1 Min"},
      {seconds(59), "0 Min"},
      {util::Nanos(1), "0 Min"},
      {util::Nanos(0), "jetzt"},
      {-seconds(5), "jetzt"},
      {hours(24 * 400) + minutes(59), "400 Tage, 0 Std, 59 Min"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCountdown(c.d), c.want) << c.d.count();
}

// A scratch data directory and a fixed local zone (CET/CEST by POSIX rule, so no zone
// database is needed).
class PhaseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) old_tz_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  }
  void TearDown() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  std::string PhaseFile() const { return dir_ + "/phase.json"; }
  void Write(const std::string& text) {
    ASSERT_TRUE(util::WriteFileAtomic(PhaseFile(), text).ok());
  }

  testsupport::TempDir tmp_{"phase"};
  const std::string dir_ = tmp_.path();
  std::optional<std::string> old_tz_;
};

TEST_F(PhaseFileTest, SavedBytes) {
  // 2026-04-26 14:10:03.7 UTC is 16:10:03 summer time; the fraction is dropped.
  util::FakeClock clock(FromUnixSeconds(1777212603) + milliseconds(700));
  util::ScopedClock scoped(&clock);

  ASSERT_TRUE(SavePhaseID(dir_, PhaseByID(5), true).ok());
  util::Result<std::string> text = util::ReadFile(PhaseFile());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"phase_id\": 5,\n"
            "  \"phase_name\": \"Beta 2.1\",\n"
            "  \"reset_at\": \"2026-04-26T16:10:03+02:00\",\n"
            "  \"was_full_reset\": true,\n"
            "  \"genesis_timestamp\": 1777212600\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(PhaseFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Without a reset done the key is left out. Winter time shows +01:00.
  clock.SetWall(FromUnixSeconds(1767225600));  // 2026-01-01 00:00:00 UTC
  ASSERT_TRUE(SavePhaseID(dir_, PhaseByID(1), false).ok());
  EXPECT_EQ(*util::ReadFile(PhaseFile()),
            "{\n"
            "  \"phase_id\": 1,\n"
            "  \"phase_name\": \"Beta 1\",\n"
            "  \"reset_at\": \"2026-01-01T01:00:00+01:00\",\n"
            "  \"genesis_timestamp\": 1775595600\n"
            "}");

  // A phase without genesis timestamp leaves that key out too.
  ASSERT_TRUE(SavePhaseID(dir_, Phase{"Alt \"x\"", 3, {}, 0, true, false}, false).ok());
  EXPECT_EQ(*util::ReadFile(PhaseFile()),
            "{\n"
            "  \"phase_id\": 3,\n"
            "  \"phase_name\": \"Alt \\\"x\\\"\",\n"
            "  \"reset_at\": \"2026-01-01T01:00:00+01:00\"\n"
            "}");
}

TEST_F(PhaseFileTest, SaveThenLoad) {
  ASSERT_TRUE(SavePhaseID(dir_, PhaseByID(12), false).ok());
  EXPECT_EQ(LoadStoredPhaseID(dir_), 12);
  EXPECT_EQ(LoadStoredGenesisTimestamp(dir_), 1779811200);
  // A trailing slash on the folder is fine.
  EXPECT_EQ(LoadStoredPhaseID(dir_ + "/"), 12);
}

TEST_F(PhaseFileTest, SaveIntoMissingFolderFails) {
  const util::Result<> r = SavePhaseID(dir_ + "/missing", PhaseByID(5), false);
  EXPECT_FALSE(r.ok());
}

TEST_F(PhaseFileTest, BrokenFilesReadAsNoPhase) {
  struct Case {
    const char* text;
    int want_id;
    int64_t want_genesis;
  };
  const Case cases[] = {
      {"{\"phase_id\": 7, \"phase_name\": \"Beta 2.3\"}", 7, 0},  // older file: no genesis
      {"{\"phase_id\": 7, \"genesis_timestamp\": 1746365400}", 7, 1746365400},
      {"{\"phase_id\": 7, \"extra\": [1, 2]}", 7, 0},  // unknown keys ignored
      {"{\"phase_id\": null}", 0, 0},
      {"", 0, 0},
      {"{\"phase_id\": 7", 0, 0},       // cut off
      {"{\"phase_id\": \"7\"}", 0, 0},  // wrong kind
      {"{\"phase_id\": 7, \"genesis_timestamp\": 1.5}", 0, 0},
      {"{\"phase_id\": 7, \"was_full_reset\": \"yes\"}", 0, 0},
      {"[7]", 0, 0},
      {"{} {}", 0, 0},
  };
  for (const Case& c : cases) {
    Write(c.text);
    EXPECT_EQ(LoadStoredPhaseID(dir_), c.want_id) << c.text;
    EXPECT_EQ(LoadStoredGenesisTimestamp(dir_), c.want_genesis) << c.text;
  }
  std::filesystem::remove(PhaseFile());
  EXPECT_EQ(LoadStoredPhaseID(dir_), 0);
  EXPECT_EQ(LoadStoredGenesisTimestamp(dir_), 0);
}

TEST_F(PhaseFileTest, StatusWithCountdownAndStoredReset) {
  // 90.5 s before "Beta 2.2" starts.
  util::FakeClock clock(FromUnixSeconds(1777543200) - milliseconds(90'500));
  util::ScopedClock scoped(&clock);
  Write(
      "{\"phase_id\": 5, \"reset_at\": \"2026-04-26T16:10:03+02:00\", "
      "\"was_full_reset\": true}");

  const PhaseStatus st = GetPhaseStatusForDir(dir_);
  EXPECT_EQ(st.current.name, "Beta 2.1");
  ASSERT_TRUE(st.next.has_value());
  EXPECT_EQ(st.next->name, "Beta 2.2");
  EXPECT_EQ(st.countdown_sec, 90);
  EXPECT_EQ(st.countdown_text, "1 Min");
  EXPECT_FALSE(st.is_production);
  EXPECT_EQ(st.all_phases.size(), kCount);
  EXPECT_EQ(st.last_reset_at, "2026-04-26T16:10:03+02:00");
  EXPECT_TRUE(st.last_was_full_reset);

  // An empty folder name skips the file; a broken file gives nothing either.
  const PhaseStatus no_dir = GetPhaseStatusForDir("");
  EXPECT_EQ(no_dir.last_reset_at, "");
  EXPECT_FALSE(no_dir.last_was_full_reset);
  Write("{\"reset_at\": 5}");
  EXPECT_EQ(GetPhaseStatusForDir(dir_).last_reset_at, "");
}

TEST_F(PhaseFileTest, StatusJson) {
  util::FakeClock clock(FromUnixSeconds(1788285600) + hours(5));  // production
  util::ScopedClock scoped(&clock);
  const PhaseStatus st = GetPhaseStatusForDir(dir_);  // no phase.json
  EXPECT_TRUE(st.is_production);
  EXPECT_FALSE(st.next.has_value());
  EXPECT_EQ(st.countdown_sec, 0);
  EXPECT_EQ(st.countdown_text, "");

  std::string out;
  util::json::Writer w(&out);
  WritePhaseStatus(&w, st);
  ASSERT_TRUE(w.status().ok());
  EXPECT_TRUE(
      out.starts_with("{\"current\":{\"name\":\"Produktion\",\"id\":11,\"start_utc\":"
                      "\"2026-09-01T18:00:00Z\",\"genesis_timestamp\":1756753200,\"is_beta\":false,"
                      "\"full_reset\":true},\"countdown_sec\":0,\"countdown_text\":\"\","
                      "\"is_production\":true,\"all_phases\":[{\"name\":\"Beta 1\",\"id\":1,"))
      << out;
  EXPECT_TRUE(
      out.ends_with("{\"name\":\"Produktion\",\"id\":11,\"start_utc\":\"2026-09-01T18:00:00Z\","
                    "\"genesis_timestamp\":1756753200,\"is_beta\":false,\"full_reset\":true}],"
                    "\"last_was_full_reset\":false}"))
      << out;

  // With a next phase and a stored reset time both keys appear, in their places.
  clock.SetWall(FromUnixSeconds(1775412000) - seconds(10));
  Write("{\"phase_id\": 1, \"reset_at\": \"2026-04-01T10:00:00+02:00\"}");
  out.clear();
  util::json::Writer w2(&out);
  WritePhaseStatus(&w2, GetPhaseStatusForDir(dir_));
  EXPECT_NE(out.find("\"full_reset\":false},\"next\":{\"name\":\"Beta 1\",\"id\":1,"
                     "\"start_utc\":\"2026-04-05T18:00:00Z\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"countdown_sec\":10,\"countdown_text\":\"0 Min\""), std::string::npos);
  EXPECT_TRUE(out.ends_with(
      "],\"last_reset_at\":\"2026-04-01T10:00:00+02:00\",\"last_was_full_reset\":false}"))
      << out;
}

}  // namespace
}  // namespace zovuduv::config
