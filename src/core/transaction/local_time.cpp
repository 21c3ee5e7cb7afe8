#include "core/transaction/local_time.h"

#include <cinttypes>
#include <cstdio>

#include "util/time_text.h"

namespace zovuduv::core {

std::string FormatLocalDateTime(int64_t unix_seconds) {
  int64_t local = 0;
  if (__builtin_add_overflow(unix_seconds, util::LocalOffsetSeconds(unix_seconds), &local)) {
    local = unix_seconds;
  }
  int64_t day = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    day -= 1;
  }
  // Every int64 second count gives a day count well inside CivilFromDays' exact range, so
  // decoded timestamps far outside any real date still print.
  const util::CivilDate date = util::CivilFromDays(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d", date.year, date.month,
                date.day, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  return buf;
}

}  // namespace zovuduv::core
