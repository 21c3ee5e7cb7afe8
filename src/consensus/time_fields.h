// Time fields of the engine's records and views, written the way other nodes read them.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::consensus {

// `t` as RFC 3339 with nanoseconds; "never" (a default time point) as Go's zero time.
inline std::string TimeText(util::WallTime t) {
  return util::FormatRFC3339Nano(util::TimeWithOffset::FromSysTimeOrZero(t));
}

// Writes `key` and then `t` as TimeText shows it.
inline void WriteTime(util::json::Writer* w, std::string_view key, util::WallTime t) {
  w->Key(key);
  w->Time(util::TimeWithOffset::FromSysTimeOrZero(t));
}

}  // namespace zovuduv::consensus
