/*
 * Checks the RFC 3339 parser and formatter, the calendar arithmetic and the local-time texts.
 * Tables of cases carry the fixed expectations, and two tests also sweep many values, one against
 * gmtime_r and one against the day before. The zone tests share a fixture that changes the TZ
 * variable of the whole process and puts it back, so no other thread may read the zone while they
 * run.
 */
#include "util/time_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace zovuduv::util {
namespace {

using std::chrono::system_clock;

// Each row pins both directions: the text must parse to these fields, and the fields must print
// the same text again. unix_seconds counts in UTC, so the shown offset is taken off:
// 03:04:05-05:30 is 08:34:05Z, 1767323045 + 19800 = 1767342845.
TEST(TimeTextTest, CanonicalTextsRoundTrip) {
  struct Case {
    std::string text;
    int64_t unix_seconds;
    int32_t nanos;
    int32_t offset;
  };
  // The rows include both ends of the year range and dates near leap days: 1900 has no 29
  // February, 2000 and 2024 do. Before 1970 the fraction still counts forwards, so 23:59:59.5 is
  // second -1 plus 500000000 ns.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2026-01-02T03:04:05.5Z", 1767323045, 500000000, 0},
      {"2026-01-02T03:04:05Z", 1767323045, 0, 0},
      {"2026-01-02T03:04:05.123456789+02:00", 1767315845, 123456789, 7200},
      {"2026-01-02T03:04:05.12-05:30", 1767342845, 120000000, -19800},
      {"0001-01-01T00:00:00Z", TimeWithOffset::kZeroUnixSeconds, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0},
      {"2024-02-29T12:00:00+14:00", 1709157600, 0, 50400},
      {"2000-03-01T00:00:00.000000001-12:00", 951912000, 1, -43200},
      {"1900-03-01T00:00:00Z", -2203891200, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset_seconds, c.offset);
    EXPECT_EQ(FormatRFC3339Nano(*t), c.text);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// These texts are valid but not canonical, so the output differs from the input. An offset of
// -00:00 becomes 0 and therefore prints as Z, and .100 loses its trailing zeros.
TEST(TimeTextTest, NonCanonicalTextsNormalise) {
  const std::pair<std::string, std::string> cases[] = {
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05-00:00", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.100Z", "2026-01-02T03:04:05.1Z"},
      {"2026-01-02T03:04:05.000Z", "2026-01-02T03:04:05Z"},
      // Digits beyond nanoseconds are dropped, not rounded.
      {"2026-01-02T03:04:05.1234567899Z", "2026-01-02T03:04:05.123456789Z"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto t = ParseRFC3339(in);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), want);
  }
}

// The calendar arithmetic is checked against the C library over the whole year range.
TEST(TimeTextTest, MatchesGmtimeOverAllYears) {
  // The fixed seed repeats the same instants on each run, so a failure can be reproduced. Both
  // ends of the range have years that fit the four digits of the expected text.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> secs(TimeWithOffset::kZeroUnixSeconds, 253402300799);
  for (int i = 0; i < 20000; ++i) {
    const int64_t s = secs(rng);
    const time_t tt = static_cast<time_t>(s);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[64];
    snprintf(want, sizeof(want), "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const TimeWithOffset t{s, 0, 0};
    ASSERT_EQ(FormatRFC3339Nano(t), want) << s;
    auto back = ParseRFC3339(want);
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_EQ(back->unix_seconds, s) << want;
  }
}

// The table fixes absolute day numbers, which the sweep alone cannot do: it compares neighbours
// and the two directions with each other, so a constant shift in both functions would pass it.
TEST(CivilDateTest, KnownDaysAndEveryDayInTurn) {
  struct Case {
    CivilDate date;
    int64_t days;
  };
  const Case cases[] = {
      {{1970, 1, 1}, 0},       {{1969, 12, 31}, -1},      {{2000, 2, 29}, 11016},
      {{2000, 3, 1}, 11017},   {{2024, 2, 29}, 19782},    {{1900, 3, 1}, -25508},
      {{1, 1, 1}, -719162},    {{0, 3, 1}, -719468},      {{0, 2, 29}, -719469},
      {{-1, 12, 31}, -719529}, {{9999, 12, 31}, 2932896},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(DaysFromCivil(c.date.year, c.date.month, c.date.day), c.days);
    EXPECT_EQ(CivilFromDays(c.days), c.date);
  }
  // Day by day across several 400-year eras on both sides of day 0: each day is the one after
  // its predecessor, and both directions agree.
  CivilDate prev = CivilFromDays(-800'000 - 1);
  // prev starts one day before the first day checked, so the first round has a predecessor too.
  // The sweep covers about 2190 years on each side of 1970 and so reaches negative years.
  for (int64_t d = -800'000; d <= 800'000; ++d) {
    const CivilDate c = CivilFromDays(d);
    const bool next_day = c.year == prev.year && c.month == prev.month && c.day == prev.day + 1;
    const bool next_month = c.year == prev.year && c.month == prev.month + 1 && c.day == 1;
    const bool next_year =
        c.year == prev.year + 1 && c.month == 1 && c.day == 1 && prev.month == 12 && prev.day == 31;
    ASSERT_TRUE(next_day || next_month || next_year) << d;
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), d);
    prev = c;
  }
  // The ends of the exact range.
  for (int64_t d : {int64_t{1} << 60, -(int64_t{1} << 60)}) {
    const CivilDate c = CivilFromDays(d);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), d);
  }
}

// Rows one second apart step over hour and day boundaries. -1 needs division that rounds down:
// truncation would give day 0, whereas flooring gives day -1 with 86399 seconds left, hour 23.
TEST(CivilDateTest, UTCDayAndHourOfUnixSeconds) {
  struct Case {
    int64_t t;
    std::string date;
    int hour;
  };
  const Case cases[] = {
      {0, "1970-01-01", 0},
      {-1, "1969-12-31", 23},
      {1'765'735'199, "2025-12-14", 17},  // 17:59:59
      {1'765'735'200, "2025-12-14", 18},
      {1'765'756'799, "2025-12-14", 23},  // 23:59:59
      {1'765'756'800, "2025-12-15", 0},
      {951'782'400, "2000-02-29", 0},
      {253'402'300'799, "9999-12-31", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(UTCDateText(c.t), c.date);
    EXPECT_EQ(UTCHour(c.t), c.hour);
  }
}

// The clock moves by the full offset even where the suffix cuts it short: 3661 s gives 01:01:01
// with +01:01, and -30 s gives 23:59:30 of the day before with +00:00. Those two texts would parse
// back to another instant.
TEST(TimeTextTest, OffsetsPrintAsGoDoes) {
  const std::pair<int32_t, std::string> cases[] = {
      {3600 + 60 + 1, "1970-01-01T01:01:01+01:01"},  // seconds of the offset are not shown
      {-30, "1969-12-31T23:59:30+00:00"},            // not zero, so not "Z"
      {-(9 * 3600 + 30 * 60), "1969-12-31T14:30:00-09:30"},
  };
  for (const auto& [offset, want] : cases) {
    EXPECT_EQ(FormatRFC3339Nano({0, 0, offset}), want);
  }
}

// Range errors name only the field. A layout mismatch also quotes the input from the point of
// failure and the layout element expected there: for 2026-1-01 that is 1-01T00:00:00Z against 01.
TEST(TimeTextTest, ParseErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: only the failure is checked
  };
  const Case cases[] = {
      {"2026-13-01T00:00:00Z", "parsing time \"2026-13-01T00:00:00Z\": month out of range"},
      {"2026-00-01T00:00:00Z", "parsing time \"2026-00-01T00:00:00Z\": month out of range"},
      {"2026-02-29T00:00:00Z", "parsing time \"2026-02-29T00:00:00Z\": day out of range"},
      {"2026-04-31T00:00:00Z", "parsing time \"2026-04-31T00:00:00Z\": day out of range"},
      {"1900-02-29T00:00:00Z", "parsing time \"1900-02-29T00:00:00Z\": day out of range"},
      {"2026-01-00T00:00:00Z", "parsing time \"2026-01-00T00:00:00Z\": day out of range"},
      {"2026-01-01T24:00:00Z", "parsing time \"2026-01-01T24:00:00Z\": hour out of range"},
      {"2026-01-01T23:60:00Z", "parsing time \"2026-01-01T23:60:00Z\": minute out of range"},
      {"2026-01-01T23:59:60Z", "parsing time \"2026-01-01T23:59:60Z\": second out of range"},
      {"2026-01-01T00:00:00+24:00", ""},
      {"2026-01-01T00:00:00+01:60", ""},
      {"2026-1-01T00:00:00Z",
       "parsing time \"2026-1-01T00:00:00Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"1-01T00:00:00Z\" as \"01\""},
      {"2026-01-02t03:04:05Z",
       "parsing time \"2026-01-02t03:04:05Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"t03:04:05Z\" as \"T\""},
      {"2026-01-02T03:04:05",
       "parsing time \"2026-01-02T03:04:05\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"\" as \"Z07:00\""},
      {"2026-01-02T03:04:05Z ", "parsing time \"2026-01-02T03:04:05Z \": extra text: \" \""},
      {"2026-01-02T03:04:05z", ""},
      {"2026-01-02T03:04:05.Z", ""},
      {"2026-01-02T03:04:05+0200", ""},
      {"2026-01-02T03:04:05+02", ""},
      {"2026-01-02T3:04:05Z", ""},
      {"2026-01-02 03:04:05Z", ""},
      {"26-01-02T03:04:05Z", ""},
      {"+2026-01-02T03:04:05Z", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.ok()) << FormatRFC3339Nano(*t);
    if (!c.error.empty()) {
      EXPECT_EQ(t.error().message(), c.error);
    }
  }
}

TEST(TimeTextTest, SysTimeConversions) {
  // Before 1970 the nanoseconds still count forward from a floored second.
  const auto tp = system_clock::time_point(std::chrono::nanoseconds(-1'500'000'000));
  // -1.5 s is floored to second -2, with 500000000 ns added to it; truncating towards zero would
  // give second -1 and negative nanos, outside their range.
  const TimeWithOffset t = TimeWithOffset::FromSysTime(tp, 3600);
  EXPECT_EQ(t.unix_seconds, -2);
  EXPECT_EQ(t.nanos, 500'000'000);
  EXPECT_EQ(t.offset_seconds, 3600);
  auto back = t.ToSysTime();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, tp);

  EXPECT_FALSE(TimeWithOffset::Zero().ToSysTime().ok());

  EXPECT_TRUE(t.SameInstant({-2, 500'000'000, 0}));
  EXPECT_FALSE(t == (TimeWithOffset{-2, 500'000'000, 0}));
}

// Switches the process's zone for one test and restores it afterwards.
class TimeLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because a later setenv may invalidate the pointer from getenv. An empty
    // saved_ means that TZ was not set, which differs from a TZ set to an empty text.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps zone state from the last tzset, so it is refreshed once the variable is
    // back; otherwise later tests could still run in this test's zone.
    tzset();
  }
  // Does not call tzset, so the functions under test have to notice the changed variable by
  // themselves.
  static void UseZone(const char* tz) { setenv("TZ", tz, 1); }

  // 2026-01-02T03:04:05.123999999Z and 2026-07-01T12:00:00.5Z
  const system_clock::time_point winter_ =
      system_clock::time_point(std::chrono::nanoseconds(1767323045'123999999));
  const system_clock::time_point summer_ =
      system_clock::time_point(std::chrono::nanoseconds(1782907200'500000000));

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeLocalTest, Utc) {
  UseZone("UTC");
  EXPECT_EQ(LocalOffsetSeconds(1767323045), 0);
  EXPECT_EQ(FormatLocal(winter_, LocalLayout::kDateTimeMillis), "2026-01-02 03:04:05.123");
  EXPECT_EQ(FormatLocal(winter_, LocalLayout::kTimeMillis), "03:04:05.123");
  EXPECT_EQ(FormatLocal(winter_, LocalLayout::kRFC3339Nano), "2026-01-02T03:04:05.123999999Z");
}

TEST_F(TimeLocalTest, BerlinFollowsSummerTime) {
  UseZone("Europe/Berlin");
  // Berlin is one hour ahead of UTC in January and two in July, so the offset must follow the
  // instant asked about, not the current date.
  EXPECT_EQ(LocalOffsetSeconds(1767323045), 3600);
  EXPECT_EQ(LocalOffsetSeconds(1782907200), 7200);
  EXPECT_EQ(FormatLocal(winter_, LocalLayout::kDateTimeMillis), "2026-01-02 04:04:05.123");
  EXPECT_EQ(FormatLocal(summer_, LocalLayout::kTimeMillis), "14:00:00.500");
  EXPECT_EQ(FormatLocal(summer_, LocalLayout::kRFC3339Nano), "2026-07-01T14:00:00.5+02:00");
  EXPECT_EQ(ToLocal(summer_).offset_seconds, 7200);

  // A changed TZ is read on the next call, also when it goes away.
  UseZone("UTC");
  EXPECT_EQ(FormatLocal(summer_, LocalLayout::kTimeMillis), "12:00:00.500");
  UseZone("Europe/Berlin");
  EXPECT_EQ(LocalOffsetSeconds(1782907200), 7200);
  unsetenv("TZ");
  // The offset is taken before tzset, so it cannot profit from that refresh. The comparison below
  // does need the call, as localtime_r need not read TZ again by itself.
  const int32_t system_zone = LocalOffsetSeconds(1782907200);
  tzset();
  const auto tt = static_cast<time_t>(1782907200);
  struct tm tm {};
  ASSERT_NE(localtime_r(&tt, &tm), nullptr);
  EXPECT_EQ(system_zone, tm.tm_gmtoff);
}

}  // namespace
}  // namespace zovuduv::util
