/*
 * Reads up to three numbers from a version text and compares them from the left, so the first
 * difference decides.
 */
#include "consensus/version_compare.h"

namespace zovuduv::consensus {

std::array<uint64_t, 3> ReadVersionNumbers(std::string_view version) {
  std::array<uint64_t, 3> parts{};
  size_t i = 0;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      parts[i] = parts[i] * 10 + static_cast<uint64_t>(c - '0');
    } else if (c == '.') {
      // Stops at the third dot, before i could index past the array.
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

}  // namespace zovuduv::consensus
