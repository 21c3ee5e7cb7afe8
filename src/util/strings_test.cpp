#include "util/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zovuduv::util {
namespace {

TEST(StringsTest, TrimAsciiRemovesOnlyOuterBlanks) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""}, {" \t\n\v\f\r", ""}, {"  a b  ", "a b"}, {"x", "x"}, {"\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimAscii(c.in), c.want) << c.in;
}

TEST(StringsTest, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(AsciiLower("AbZ@[`{09"), "abz@[`{09");
  EXPECT_EQ(AsciiLower("\xC3\x84"), "\xC3\x84");  // no Latin-1/UTF-8 folding
}

TEST(StringsTest, AppendDecimalAtTheLimits) {
  std::string s = "n=";
  AppendDecimal(&s, std::numeric_limits<uint64_t>::max());
  s += ',';
  AppendDecimal(&s, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s, "n=18446744073709551615,-9223372036854775808");
}

}  // namespace
}  // namespace zovuduv::util
