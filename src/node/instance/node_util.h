// Small helpers the node module's sources share: shortened ids and time texts for log lines
// and views, name lists and paths. Internal to src/node.
//
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/peer_id.h"
#include "util/clock.h"
#include "util/time_text.h"

namespace zovuduv::node {

// The first `n` bytes of `s` (all of it when shorter) as a string of its own, for
// concatenations and values that outlive `s`.
inline std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// A peer's identity shortened to 12 characters, as log lines name peers.
inline std::string PeerPrefix(const p2p::PeerId& peer) { return peer.ToString().substr(0, 12); }

// Whole seconds since the Unix epoch.
inline int64_t UnixOf(util::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// RFC 3339 with nanoseconds, in UTC.
inline std::string TimeText(util::WallTime t) {
  return util::FormatRFC3339Nano(util::TimeWithOffset::FromSysTime(t));
}
// TimeText of `t` cut to whole seconds.
inline std::string TimeSeconds(util::WallTime t) {
  return TimeText(std::chrono::floor<std::chrono::seconds>(t));
}

inline bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// `dir` + "/" + `name`, without doubling a slash `dir` ends with.
inline std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace zovuduv::node
