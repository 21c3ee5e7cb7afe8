#include "core/name_service/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zovuduv::core {
namespace {

TEST(UnicodeTextTest, TrimsWhiteSpacePropertyOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {" \t\n alice \r\v\f", "alice"},
      {"\u00a0alice\u3000", "alice"},              // no-break and ideographic space
      {"\u0085\u2028alice\u205f", "alice"},        // NEL, line separator, math space
      {"\u200balice\u200b", "\u200balice\u200b"},  // zero-width space is not White_Space
      {"\xff alice \xff", "\xff alice \xff"},      // an invalid byte is never space
      {"  a b  ", "a b"},
      {" \u3000 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << c.in;
}

TEST(UnicodeTextTest, LowersBySimpleOneToOneMapping) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"ALICE-01", "alice-01"},
      {"\u212Aarl", "karl"},          // KELVIN SIGN -> k: three bytes become one
      {"\u0130stanbul", "istanbul"},  // capital I with dot -> plain i, not i + combining dot
      {"\u00c4\u00d6\u00dc\u1e9e", "\u00e4\u00f6\u00fc\u00df"},  // capital sharp s -> sharp s
      {"\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1"},  // final sigma: none
      {"\u0416\u0443\u043a", "\u0436\u0443\u043a"},
      {"\U00010400", "\U00010428"},      // Deseret, four bytes
      {"\u00df\u0131", "\u00df\u0131"},  // already lower: unchanged
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},                         // an invalid byte becomes U+FFFD
      {"\xc0\xaf", "\uFFFD\uFFFD"},  // overlong form: two invalid bytes
  };
  for (const Case& c : cases) EXPECT_EQ(UnicodeLower(c.in), c.want) << c.in;
  EXPECT_EQ(SimpleLowerCase(U'\u212A'), U'k');
  EXPECT_EQ(SimpleLowerCase(U'\U0010FFFF'), U'\U0010FFFF');
  EXPECT_TRUE(IsUnicodeWhiteSpace(U'\u1680'));
  EXPECT_FALSE(IsUnicodeWhiteSpace(U'\u180e'));  // Mongolian vowel separator left the set
}

TEST(UnicodeTextTest, CountsCodePointsAndEachInvalidByteAsOne) {
  struct Case {
    std::string_view in;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u00e4\u4e2d\U0001F600", 3},
      {"\xff", 1},
      {"\xe2\x82", 2},          // truncated three-byte sequence
      {"\xed\xa0\x80", 3},      // a surrogate is not a character
      {"\xf4\x90\x80\x80", 4},  // above U+10FFFF
      {"a\xe2\x82\xac"
       "b",
       3},  // euro sign between letters
  };
  for (const Case& c : cases) EXPECT_EQ(CountCodePoints(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zovuduv::core
