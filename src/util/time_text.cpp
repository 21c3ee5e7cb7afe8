#include "util/time_text.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "util/format.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanos;
};

Civil ToCivil(const TimeWithOffset& t) {
  // Normalise first so that hand-built values with nanos out of range still print sensibly.
  int64_t secs = t.unix_seconds + FloorDiv(t.nanos, kNanosPerSecond);
  const auto nanos =
      static_cast<int32_t>(t.nanos - FloorDiv(t.nanos, kNanosPerSecond) * kNanosPerSecond);
  // Split before adding the offset so that no sum can overflow.
  int64_t days = FloorDiv(secs, kSecondsPerDay);
  int64_t sod = secs - days * kSecondsPerDay + t.offset_seconds;
  days += FloorDiv(sod, kSecondsPerDay);
  sod -= FloorDiv(sod, kSecondsPerDay) * kSecondsPerDay;

  const CivilDate date = CivilFromDays(days);
  Civil c;
  c.year = date.year;
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanos = nanos;
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

void Append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

void Append3(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 100));
  Append2(out, v % 100);
}

// Go writes at least four year digits, with a minus sign before years below zero.
void AppendYear(std::string* out, int64_t year) {
  uint64_t u = static_cast<uint64_t>(year);
  if (year < 0) {
    out->push_back('-');
    u = 0 - u;
  }
  std::string digits = std::to_string(u);
  if (digits.size() < 4) out->append(4 - digits.size(), '0');
  *out += digits;
}

void AppendDate(std::string* out, const Civil& c, char sep) {
  AppendYear(out, c.year);
  out->push_back('-');
  Append2(out, c.month);
  out->push_back('-');
  Append2(out, c.day);
  out->push_back(sep);
}

void AppendClock(std::string* out, const Civil& c) {
  Append2(out, c.hour);
  out->push_back(':');
  Append2(out, c.minute);
  out->push_back(':');
  Append2(out, c.second);
}

// Reads the text left to right, one layout element at a time, so that errors can name the
// element that failed, as Go's do.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<TimeWithOffset> Run() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(4, &year)) return Syntax("2006");
    if (!Literal('-')) return Syntax("-");
    if (!Digits(2, &month)) return Syntax("01");
    if (month < 1 || month > 12) return Range("month");
    if (!Literal('-')) return Syntax("-");
    if (!Digits(2, &day)) return Syntax("02");
    if (!Literal('T')) return Syntax("T");
    if (!Digits(2, &hour)) return Syntax("15");
    if (hour > 23) return Range("hour");
    if (!Literal(':')) return Syntax(":");
    if (!Digits(2, &minute)) return Syntax("04");
    if (minute > 59) return Range("minute");
    if (!Literal(':')) return Syntax(":");
    if (!Digits(2, &second)) return Syntax("05");
    if (second > 59) return Range("second");

    int32_t nanos = 0;
    if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
      size_t n = 1;
      int32_t scale = 100'000'000;
      for (; n < rest_.size() && IsDigit(rest_[n]); ++n) {
        nanos += (rest_[n] - '0') * scale;
        scale /= 10;
      }
      rest_.remove_prefix(n);
    }

    int32_t offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.empty() || (rest_[0] != '+' && rest_[0] != '-')) return Syntax("Z07:00");
      const bool negative = rest_[0] == '-';
      int oh = 0, om = 0;
      std::string_view zone = rest_;
      rest_.remove_prefix(1);
      if (!Digits(2, &oh) || !Literal(':') || !Digits(2, &om)) {
        rest_ = zone;
        return Syntax("Z07:00");
      }
      if (oh > 23) return Range("timezone hour");
      if (om > 59) return Range("timezone minute");
      offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
    }
    if (!rest_.empty()) return Problem(Format(": extra text: %q", rest_));
    if (day < 1 || day > DaysIn(month, year)) return Range("day");

    TimeWithOffset t;
    t.unix_seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                     second - offset;
    t.nanos = nanos;
    t.offset_seconds = offset;
    return t;
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  bool Digits(size_t n, int* out) {
    if (rest_.size() < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!IsDigit(rest_[i])) return false;
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    *out = v;
    return true;
  }

  bool Literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  Error Syntax(std::string_view element) const {
    return Error(
        Format("parsing time %q as %q: cannot parse %q as %q", text_, kLayout, rest_, element));
  }
  Error Range(std::string_view what) const { return Problem(Format(": %s out of range", what)); }
  Error Problem(std::string_view message) const {
    return Error(Format("parsing time %q%s", text_, message));
  }

  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t days) {
  // Counted from 0000-03-01, so that the leap day ends each 400-year era.
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

std::string UTCDateText(int64_t unix_seconds) {
  const CivilDate d = CivilFromDays(FloorDiv(unix_seconds, 86'400));
  return Format("%04d-%02d-%02d", d.year, d.month, d.day);
}

int UTCHour(int64_t unix_seconds) {
  return static_cast<int>((unix_seconds - FloorDiv(unix_seconds, 86'400) * 86'400) / 3600);
}

TimeWithOffset TimeWithOffset::FromSysTime(std::chrono::system_clock::time_point tp,
                                           int32_t offset_seconds) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const int64_t secs = FloorDiv(ns, kNanosPerSecond);
  return {secs, static_cast<int32_t>(ns - secs * kNanosPerSecond), offset_seconds};
}

Result<std::chrono::system_clock::time_point> TimeWithOffset::ToSysTime() const {
  int64_t ns = 0;
  if (__builtin_mul_overflow(unix_seconds, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns)) {
    return Error(Format("time %s out of range", FormatRFC3339Nano(*this)));
  }
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

Result<TimeWithOffset> ParseRFC3339(std::string_view text) { return Rfc3339Parser(text).Run(); }

void AppendRFC3339Nano(std::string* out, const TimeWithOffset& t) {
  const Civil c = ToCivil(t);
  AppendDate(out, c, 'T');
  AppendClock(out, c);
  if (c.nanos != 0) {
    char frac[10] = {'.'};
    int32_t v = c.nanos;
    for (int i = 9; i >= 1; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out->append(frac, len);
  }
  if (t.offset_seconds == 0) {
    out->push_back('Z');
    return;
  }
  // Whole minutes, truncated toward zero, as Go does for offsets with seconds.
  int zone = t.offset_seconds / 60;
  out->push_back(zone < 0 ? '-' : '+');
  if (zone < 0) zone = -zone;
  Append2(out, zone / 60 % 100);
  out->push_back(':');
  Append2(out, zone % 60);
}

std::string FormatRFC3339Nano(const TimeWithOffset& t) {
  std::string out;
  out.reserve(35);
  AppendRFC3339Nano(&out, t);
  return out;
}

namespace {

// localtime_r need not look at TZ again after its first call; tzset makes it do so, and without
// TZ it checks the zone file's status each time. Every log line asks for the local offset, so
// tzset runs when TZ changed and otherwise at most once a second. The interval is real time:
// it only bounds how soon a replaced zone file is noticed.
struct ZoneCheck {
  Mutex mu;
  std::string last_tz ZV_GUARDED_BY(mu);
  bool last_tz_set ZV_GUARDED_BY(mu) = false;
  std::chrono::steady_clock::time_point next_check ZV_GUARDED_BY(mu);
};

void RefreshLocalZone() {
  static ZoneCheck* const z = new ZoneCheck;  // never destroyed: log lines come until exit
  const char* tz = std::getenv("TZ");
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(&z->mu);
  const bool same_tz = tz == nullptr ? !z->last_tz_set : z->last_tz_set && z->last_tz == tz;
  if (same_tz && now < z->next_check) return;
  tzset();
  z->last_tz_set = tz != nullptr;
  z->last_tz = tz != nullptr ? tz : "";
  z->next_check = now + std::chrono::seconds(1);
}

}  // namespace

int32_t LocalOffsetSeconds(int64_t unix_seconds) {
  RefreshLocalZone();
  const auto tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

TimeWithOffset ToLocal(std::chrono::system_clock::time_point tp) {
  TimeWithOffset t = TimeWithOffset::FromSysTime(tp);
  t.offset_seconds = LocalOffsetSeconds(t.unix_seconds);
  return t;
}

std::string FormatLocal(std::chrono::system_clock::time_point tp, LocalLayout layout) {
  const TimeWithOffset t = ToLocal(tp);
  std::string out;
  out.reserve(35);
  if (layout == LocalLayout::kRFC3339Nano) {
    AppendRFC3339Nano(&out, t);
    return out;
  }
  const Civil c = ToCivil(t);
  if (layout == LocalLayout::kDateTimeMillis) AppendDate(&out, c, ' ');
  AppendClock(&out, c);
  out.push_back('.');
  Append3(&out, c.nanos / 1'000'000);
  return out;
}

}  // namespace zovuduv::util
