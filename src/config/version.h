// The program's build version, dotted version texts and the leader-pool size of the older
// leader-election engine.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zovuduv::config {

// The build version of this program ("0.30.22"), from the project version of the build.
std::string_view BuildVersion();

struct VersionParts {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  friend bool operator==(const VersionParts&, const VersionParts&) = default;
};

// Blanks trimmed, split at "."; each of the first three parts is a decimal integer with an
// optional sign, and a part that is missing or not such a number (also one out of the 64-bit
// range) counts as 0. Later parts are ignored: "1.0.0-beta.6" gives (1, 0, 0).
VersionParts ParseVersion(std::string_view v);

// -1, 0 or 1 comparing major, minor, patch; identical texts are 0 ("1.2" equals "1.2.0").
int CompareVersions(std::string_view a, std::string_view b);

// Major, minor and patch of a version text. Digits build the current number, a '.' moves to
// the next one and the third '.' ends the reading; every other character is skipped, so
// "v1.2.3" reads 1, 2, 3 and "1.2.3-rc1" reads 1, 2, 31. Missing numbers are 0. Overlong
// numbers wrap around (the comparison stays deterministic).
std::array<uint64_t, 3> ReadVersionNumbers(std::string_view version);

// Whether `a` is newer than `b` by ReadVersionNumbers: the first differing number decides;
// equal numbers give false. Validators' announced versions and update proposals use this.
bool IsNewerVersion(std::string_view a, std::string_view b);

// n / 4, at least 5 and at most 100.
int DynamicLeaderPoolSize(int n);

}  // namespace zovuduv::config
