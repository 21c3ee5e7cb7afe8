// RFC 3339 time texts as Go's time.Time writes and reads them, and local-time log texts.
//
// A TimeWithOffset is an instant plus the zone offset it is shown in. It covers the years
// 0000-9999 that RFC 3339 allows, including Go's zero time 0001-01-01T00:00:00Z (which
// std::chrono::system_clock cannot hold), with proleptic Gregorian dates throughout.
//
//   ZV_ASSIGN_OR_RETURN(TimeWithOffset t, ParseRFC3339("2026-01-02T03:04:05.12-05:30"));
//   FormatRFC3339Nano(t)  // "2026-01-02T03:04:05.12-05:30"
//
// Thread-safety: pure functions, except that the local-time functions read the TZ environment
// variable (which must not be changed concurrently, as with any getenv).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zovuduv::util {

struct TimeWithOffset {
  int64_t unix_seconds = 0;    // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;           // [0, 999'999'999], added to unix_seconds
  int32_t offset_seconds = 0;  // zone offset east of UTC the time is shown in

  // Go's zero time.Time, which Go programs write for "never".
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr TimeWithOffset Zero() { return {kZeroUnixSeconds, 0, 0}; }
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }

  static TimeWithOffset FromSysTime(std::chrono::system_clock::time_point tp,
                                    int32_t offset_seconds = 0);
  // As FromSysTime, but a default-constructed time point ("never" in our records) becomes
  // Go's zero time, as the texts and files we share with other nodes write it.
  static TimeWithOffset FromSysTimeOrZero(std::chrono::system_clock::time_point tp) {
    return tp == std::chrono::system_clock::time_point{} ? Zero() : FromSysTime(tp);
  }
  // Fails for instants outside system_clock's range (about the years 1678-2261).
  Result<std::chrono::system_clock::time_point> ToSysTime() const;

  // True when both name the same instant, whatever their offsets.
  bool SameInstant(const TimeWithOffset& o) const {
    return unix_seconds == o.unix_seconds && nanos == o.nanos;
  }
  // Equal instant and equal offset (like Go's == on time.Time values in fixed zones).
  friend bool operator==(const TimeWithOffset&, const TimeWithOffset&) = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Digits after the ninth fraction
// digit are dropped, as Go does. Dates, hours 00-23, minutes and seconds 00-59 and the offset
// are range-checked; errors read like Go's ("parsing time \"...\": month out of range").
Result<TimeWithOffset> ParseRFC3339(std::string_view text);

// Go's RFC3339Nano: trailing fraction zeros dropped, no fraction when it is zero, "Z" for
// offset 0, else ±hh:mm (offset seconds are not shown). Canonical texts survive
// ParseRFC3339 + FormatRFC3339Nano byte for byte.
std::string FormatRFC3339Nano(const TimeWithOffset& t);
void AppendRFC3339Nano(std::string* out, const TimeWithOffset& t);

// A date of the proleptic Gregorian calendar (year 0 is 1 BC); month 1-12, day 1-31.
struct CivilDate {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Days since 1970-01-01 of a date and back (H. Hinnant's algorithms), exact for every day
// count within +-2^60, so even instants far outside any real date convert without overflow.
// DaysFromCivil expects a valid date (month 1-12, day within the month).
int64_t DaysFromCivil(int64_t year, int month, int day);
CivilDate CivilFromDays(int64_t days);

// The UTC calendar day of a Unix time as "YYYY-MM-DD" (Go layout "2006-01-02"), and its UTC
// hour 0-23; times before 1970 count back from the epoch (-1 is 1969-12-31, hour 23). Daily
// ledger rules are keyed by these, so they never read the local zone.
std::string UTCDateText(int64_t unix_seconds);
int UTCHour(int64_t unix_seconds);

// The local zone's offset from UTC at that instant (0 when the instant cannot be converted).
// A changed TZ environment variable is seen on the next call; a changed zone file, which the
// system's zone code looks at with a file status call each time it is asked, within a second.
int32_t LocalOffsetSeconds(int64_t unix_seconds);

// `tp` in the local zone.
TimeWithOffset ToLocal(std::chrono::system_clock::time_point tp);

// Local-time layouts of log lines and status texts; fractions are truncated, as in Go.
enum class LocalLayout {
  kDateTimeMillis,  // Go layout "2006-01-02 15:04:05.000"
  kTimeMillis,      // Go layout "15:04:05.000"
  kRFC3339Nano,     // Go's time.RFC3339Nano in the local zone
};
std::string FormatLocal(std::chrono::system_clock::time_point tp, LocalLayout layout);

}  // namespace zovuduv::util
