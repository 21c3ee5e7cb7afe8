/*
 * Pins down the exact results of the hex functions, error texts included, so that a changed
 * message fails here before it reaches a caller. Encoding is checked on fixed bytes and then fed
 * back through decoding for all 256 byte values. The error tests run tables of inputs, each traced
 * by its text so that a failure names its case.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace zovuduv::util {
namespace {

TEST(HexTest, EncodesLowerCase) {
  EXPECT_EQ(HexEncode({}), "");
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xf0, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000ff0abff");

  // Text already in the string must survive, since appending starts at its old end.
  std::string out = "x=";
  AppendHex(&out, bytes);
  EXPECT_EQ(out, "x=000ff0abff");
}

TEST(HexTest, EveryByteRoundTrips) {
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const std::string text = HexEncode(all);
  ASSERT_EQ(text.size(), 512u);
  // Byte 0x7f starts at character 254; six characters cover 0x7f to 0x81, across the step from
  // ASCII to bytes with the high bit set.
  EXPECT_EQ(text.substr(0x7f * 2, 6), "7f8081");

  auto back = HexDecode(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, all);

  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto back_upper = HexDecode(upper);
  ASSERT_TRUE(back_upper.ok());
  EXPECT_EQ(*back_upper, all);
}

TEST(HexTest, DecodeErrorsUseGoTexts) {
  struct Case {
    std::string input;
    std::string error;
  };
  // For 0xFF the expected character is two bytes: 0xC0 | 3 gives 0xC3 and 0x80 | 0x3F gives 0xBF.
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g", "encoding/hex: invalid byte: U+0067 'g'"},
      // A bad digit anywhere is reported before the odd length.
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      // Controls and C1 characters are shown without the character itself.
      {std::string("0\x01", 2), "encoding/hex: invalid byte: U+0001"},
      {"0\x7f", "encoding/hex: invalid byte: U+007F"},
      {std::string{'\x80', '0'}, "encoding/hex: invalid byte: U+0080"},
      {std::string{'\xad', '0'}, "encoding/hex: invalid byte: U+00AD"},
      // Latin-1 letters are printable; Go writes them as UTF-8.
      {std::string{'\xff', '0'}, "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = HexDecode(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // No pairs and no half pair: empty text decodes to no bytes.
  EXPECT_TRUE(HexDecode("").ok());
}

TEST(HexTest, DecodeIntoFixedBuffer) {
  std::array<uint8_t, 2> buf{};
  ASSERT_TRUE(HexDecodeInto("aB01", buf).ok());
  EXPECT_EQ(buf, (std::array<uint8_t, 2>{0xab, 0x01}));

  struct Case {
    std::string input;
    std::string error;
  };
  // The buffer wants four characters. "abxd" has that length and fails while decoding into it; the
  // others are first checked without writing, so a bad digit or odd length is reported ahead of
  // the wrong length.
  const Case cases[] = {
      {"ab", "encoding/hex: wrong length 1, want 2"},
      {"abcdef", "encoding/hex: wrong length 3, want 2"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abxd", "encoding/hex: invalid byte: U+0078 'x'"},
      {"abxdef", "encoding/hex: invalid byte: U+0078 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = HexDecodeInto(c.input, buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(HexTest, DecodePrefixStopsAtFirstBadPair) {
  struct Case {
    std::string input;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {"", {}},           {"0aFf", {0x0a, 0xff}}, {"0aF", {0x0a}},  // a lone last digit is dropped
      {"0azz11", {0x0a}},  // nothing after the first bad pair counts
      {"0a1z11", {0x0a}},  // one bad digit drops its pair whole
      {"g0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // There is no error to inspect: bad input shows only as a shorter result.
    EXPECT_EQ(HexDecodePrefix(c.input), c.want);
  }
}

}  // namespace
}  // namespace zovuduv::util
