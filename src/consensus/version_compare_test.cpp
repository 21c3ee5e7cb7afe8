/*
 * Checks how version texts are read into three numbers and how two of them compare, including
 * prefixes, missing parts and surplus parts.
 */
#include "consensus/version_compare.h"

#include <gtest/gtest.h>

namespace zovuduv::consensus {
namespace {

TEST(VersionCompareTest, ReadsUpToThreeNumbersSkippingOtherCharacters) {
  struct Case {
    const char* text;
    // Digits after a suffix join the current number: in "1.2.3-rc1" the 3 is followed by 1 and
    // becomes 31.
    std::array<uint64_t, 3> want;
  } cases[] = {
      {"0.30.22", {0, 30, 22}}, {"v1.2.3", {1, 2, 3}},  {"1.2.3-rc1", {1, 2, 31}},
      {"1.2", {1, 2, 0}},       {"1.2.3.4", {1, 2, 3}}, {"", {0, 0, 0}},
      {" 1 . 2 ", {1, 2, 0}},   {"..7", {0, 0, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadVersionNumbers(c.text), c.want) << c.text;
}

TEST(VersionCompareTest, ComparesNumbersNotText) {
  struct Case {
    const char* a;
    const char* b;
    bool a_newer;
    bool b_newer;
  } cases[] = {
      {"0.30.10", "0.30.9", true, false},  // text order would say the opposite
      {"v1.2.3", "1.2.3", false, false},  {"1.2", "1.2.0", false, false},
      {"1.2.3.4", "1.2.3", false, false}, {"1.2.3.9", "1.2.3.1", false, false},
      {"2.0.0", "1.99.99", true, false},  {"0.31.0", "0.30.22", true, false},
  };
  // Each pair is compared both ways, so equal versions must give false twice.
  for (const auto& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.a, c.b), c.a_newer) << c.a << " vs " << c.b;
    EXPECT_EQ(IsNewerVersion(c.b, c.a), c.b_newer) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace zovuduv::consensus
