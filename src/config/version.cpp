/*
 * Reads dotted version texts into three numbers and orders them, in two separate ways. One splits
 * at dots and counts a part that is no clean number as 0; the other collects digits and skips what
 * surrounds them. They can disagree on the same text: "v2.0.0" gives 0, 0, 0 on the first path and
 * 2, 0, 0 on the second, so swapping one comparison for the other changes results.
 */
#include "config/version.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "util/strings.h"

namespace zovuduv::config {

namespace {

// A whole part as a signed decimal ("+7", "-2", "12"); 0 for anything else.
int64_t PartValue(std::string_view p) {
  if (!p.empty() && p.front() == '+') {
    // from_chars accepts '-' but not '+', so the plus is removed by hand.
    p.remove_prefix(1);
    if (!p.empty() && p.front() == '-') return 0;  // "+-1" is no number
  }
  if (p.empty()) return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The end check refuses trailing text: "3x" reads 3, stops at 'x' and counts as 0.
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

}  // namespace

VersionParts ParseVersion(std::string_view v) {
  v = util::TrimAscii(v);
  int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = v.find('.');
    parts[i] = PartValue(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

int CompareVersions(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  const VersionParts pa = ParseVersion(a);
  const VersionParts pb = ParseVersion(b);
  const int64_t xa[3] = {pa.major, pa.minor, pa.patch};
  const int64_t xb[3] = {pb.major, pb.minor, pb.patch};
  for (int i = 0; i < 3; ++i) {
    if (xa[i] < xb[i]) return -1;
    if (xa[i] > xb[i]) return 1;
  }
  return 0;
}

int DynamicLeaderPoolSize(int n) { return std::clamp(n / 4, 5, 100); }

std::array<uint64_t, 3> ReadVersionNumbers(std::string_view version) {
  std::array<uint64_t, 3> parts{};
  size_t i = 0;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      parts[i] = parts[i] * 10 + static_cast<uint64_t>(c - '0');
    } else if (c == '.') {
      // Leaving at the third dot keeps i within the array.
      if (++i == parts.size()) break;
    }
  }
  return parts;
}

bool IsNewerVersion(std::string_view a, std::string_view b) {
  const auto pa = ReadVersionNumbers(a);
  const auto pb = ReadVersionNumbers(b);
  for (size_t i = 0; i < pa.size(); ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

}  // namespace zovuduv::config
