// Comparison of program version texts such as "0.30.22", as validators announce them and as
// update proposals carry them.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zovuduv::consensus {

// Major, minor and patch of a version text. Digits build the current number, a '.' moves to
// the next one and the third '.' ends the reading; every other character is skipped, so
// "v1.2.3" reads 1, 2, 3 and "1.2.3-rc1" reads 1, 2, 31. Missing numbers are 0. Overlong
// numbers wrap around (the comparison stays deterministic).
std::array<uint64_t, 3> ReadVersionNumbers(std::string_view version);

// Whether `a` is newer than `b`: the first differing number decides; equal numbers give false.
bool IsNewerVersion(std::string_view a, std::string_view b);

}  // namespace zovuduv::consensus
