#include "util/format.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zovuduv_test_paths.h"

namespace zovuduv::util {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Golden file: every case must come out byte for byte.

// JSON cannot carry invalid UTF-8, so the file writes the lone byte 0xFF of its invalid-text
// case as U+FFFD (its %q output "\xff" shows what the value was). Undo that.
std::string RestoreInvalidByte(std::string s) {
  for (size_t at; (at = s.find("\xEF\xBF\xBD")) != std::string::npos;) s.replace(at, 3, "\xFF");
  return s;
}

// The values behind one case's arguments; FmtArg only views them.
class GoldenArgs {
 public:
  // Returns an empty string on success, else what was wrong with the argument.
  std::string Add(const boost::json::object& a) {
    const std::string type(a.at("type").as_string());
    const boost::json::value* v = a.if_contains("value");
    if (type == "int") {
      args_.emplace_back(v->to_number<int64_t>());
    } else if (type == "uint") {
      const boost::json::string& text = v->as_string();
      uint64_t u = 0;
      std::from_chars(text.data(), text.data() + text.size(), u);
      args_.emplace_back(u);
    } else if (type == "float") {
      const boost::json::string& text = a.at("bits").as_string();
      uint64_t bits = 0;
      std::from_chars(text.data(), text.data() + text.size(), bits, 16);
      args_.emplace_back(std::bit_cast<double>(bits));
    } else if (type == "string") {
      args_.emplace_back(strings_.emplace_back(RestoreInvalidByte(std::string(v->as_string()))));
    } else if (type == "bool") {
      args_.emplace_back(v->as_bool());
    } else if (type == "duration_ns") {
      args_.emplace_back(nanoseconds(v->to_number<int64_t>()));
    } else if (type == "error") {
      args_.emplace_back(errors_.emplace_back(std::string(v->as_string())));
    } else if (type == "nil_error") {
      args_.push_back(FmtArg::NilError());
    } else if (type == "string_list") {
      std::vector<std::string>& list = string_lists_.emplace_back();
      if (!v->is_null()) {
        for (const auto& e : v->as_array()) list.emplace_back(e.as_string());
      }
      args_.emplace_back(list);
    } else if (type == "int_list") {
      std::vector<int64_t>& list = int_lists_.emplace_back();
      for (const auto& e : v->as_array()) list.push_back(e.to_number<int64_t>());
      args_.emplace_back(list);
    } else if (type == "bytes_hex") {
      const boost::json::string& hex = v->as_string();
      std::vector<uint8_t>& bytes = bytes_.emplace_back();
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        uint8_t b = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
        bytes.push_back(b);
      }
      args_.emplace_back(Bytes{bytes});
    } else {
      return "unknown argument type " + type;
    }
    return "";
  }

  std::span<const FmtArg> args() const { return args_; }

 private:
  std::deque<std::string> strings_;
  std::deque<Error> errors_;
  std::deque<std::vector<std::string>> string_lists_;
  std::deque<std::vector<int64_t>> int_lists_;
  std::deque<std::vector<uint8_t>> bytes_;
  std::vector<FmtArg> args_;
};

TEST(FormatGoldenTest, EveryCaseMatches) {
  const std::string path = std::string(ZOVUDUV_TESTDATA_DIR) + "/format-golden.json";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot open " << path;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text.str(), ec);
  ASSERT_FALSE(ec) << ec.message();
  const boost::json::array& cases = doc.at("cases").as_array();
  ASSERT_FALSE(cases.empty());

  for (const auto& c : cases) {
    const std::string format(c.at("format").as_string());
    const std::string want = RestoreInvalidByte(std::string(c.at("output").as_string()));
    const std::string where = "format " + boost::json::serialize(c.at("format")) + " args " +
                              boost::json::serialize(c.at("args"));
    GoldenArgs args;
    std::string problem;
    for (const auto& a : c.at("args").as_array()) {
      if (problem.empty()) problem = args.Add(a.as_object());
    }
    if (!problem.empty()) {
      ADD_FAILURE() << where << ": " << problem;
      continue;
    }
    EXPECT_EQ(FormatArgs(format, args.args()), want) << where;
    // Errorf formats the same way; only %w differs.
    if (format.find("%w") == std::string::npos) {
      EXPECT_EQ(ErrorfArgs(format, args.args()).message(), want) << "Errorf, " << where;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Behaviour the golden file does not reach.

struct Case {
  std::string_view format;
  std::vector<FmtArg> args;
  std::string_view want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(FormatArgs(c.format, c.args), c.want) << "format \"" << c.format << '"';
  }
}

const Error kBoom("boom");
const std::optional<Error> kNilError;
const std::vector<std::string> kWords = {"a", "b"};
const std::vector<int64_t> kNumbers = {1, 22};
constexpr uint8_t kRaw[] = {1, 0xff};

bool CauseIs(const Error& e, const Error& cause) {
  return e.cause() != nullptr && *e.cause() == cause;
}

TEST(ErrorfTest, FirstWrappedErrorBecomesTheCause) {
  const Error root("disk full");
  const Error other("quota");

  const Error e = Errorf("save %s: %w", "block", root);
  EXPECT_EQ(e.message(), "save block: disk full");
  EXPECT_TRUE(CauseIs(e, root));
  EXPECT_TRUE(Errorf("outer: %w", e).Is(root));

  const Error two = Errorf("%w; %w", root, other);
  EXPECT_EQ(two.message(), "disk full; quota");
  EXPECT_TRUE(CauseIs(two, root));

  // With explicit indexes the lowest argument number wins, not the first verb.
  const Error reordered = Errorf("%[2]w after %[1]w", root, other);
  EXPECT_EQ(reordered.message(), "quota after disk full");
  EXPECT_TRUE(CauseIs(reordered, root));

  // A nil error or a non-error under %w wraps nothing; a later error still does.
  const Error nil_first = Errorf("%w %d %w", kNilError, 7, other);
  EXPECT_EQ(nil_first.message(), "%!w(<nil>) 7 quota");
  EXPECT_TRUE(CauseIs(nil_first, other));
}

TEST(ErrorfTest, WithoutAWrappedErrorTheResultIsPlain) {
  const Error root("disk full");
  for (const Error& e : {Errorf("x: %v", root), Errorf("x: %w", kNilError), Errorf("x: %w", 5),
                         Errorf("no verbs")}) {
    EXPECT_EQ(e.cause(), nullptr) << e.message();
    EXPECT_FALSE(e.Is(root)) << e.message();
  }
  EXPECT_EQ(Errorf("x: %w", kNilError).message(), "x: %!w(<nil>)");
  EXPECT_EQ(Errorf("x: %w", 5).message(), "x: %!w(int64=5)");
  EXPECT_EQ(Errorf("x: %w", kWords).message(), "x: %!w([]string=[a b])");
}

TEST(FormatTest, WidthAndPrecisionCountRunes) {
  ExpectAll({
      {"%-6s|", {"äöü"}, "äöü   |"},
      {"%6s|", {"日本"}, "    日本|"},
      {"%.2s|", {"äöü"}, "äö|"},
      {"%5.1s|", {"äöü"}, "    ä|"},
      {"%-7q|", {"ä"}, "\"ä\"    |"},
      {"%3c|", {0xE4}, "  ä|"},
      // Each byte of invalid text is one rune.
      {"%3s|", {"\xff"}, "  \xff|"},
      {"%.1s|", {"\xe2\x82"}, "\xe2|"},
      {"%4s|", {"\xe2\x82"}, "  \xe2\x82|"},
  });
}

TEST(FormatTest, StarTakesWidthAndPrecisionFromArguments) {
  ExpectAll({
      {"%*d|", {5, 42}, "   42|"},
      {"%-*d|", {5, 42}, "42   |"},
      {"%*d|", {-5, 42}, "42   |"},  // a negative width left-justifies
      {"%0*d", {5, -42}, "-0042"},
      {"%*d|", {uint64_t{3}, 7}, "  7|"},
      {"%.*f", {2, 3.14159}, "3.14"},
      {"%*.*f|", {8, 3, 3.14159}, "   3.142|"},
      {"%.*s", {2, "abcdef"}, "ab"},
      {"%[3]*.[2]*[1]f", {12.0, 2, 6}, " 12.00"},
      {"%*s", {4.5, "hi"}, "%!(BADWIDTH)hi"},
      {"%.*s", {4.5, "hi"}, "%!(BADPREC)hi"},
      {"%.*d", {-1, 5}, "%!(BADPREC)5"},
      {"%*d", {10'000'000, 5}, "%!(BADWIDTH)5"},
      {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
  });
}

TEST(FormatTest, Diagnostics) {
  ExpectAll({
      {"%", {}, "%!(NOVERB)"},
      {"abc%-", {}, "abc%!(NOVERB)"},
      {"hi%d", {}, "hi%!d(MISSING)"},
      {"100%%", {}, "100%"},
      {"%5%", {}, "%"},
      {"hi", {"guys"}, "hi%!(EXTRA string=guys)"},
      {"%d",
       {1, "a", 2.5, true, uint64_t{3}},
       "1%!(EXTRA string=a, float64=2.5, bool=true, uint64=3)"},
      {"",
       {kBoom, kNilError, 1s, kWords, Bytes{kRaw}},
       "%!(EXTRA *errors.errorString=boom, <nil>, time.Duration=1s, []string=[a b], "
       "[]uint8=[1 255])"},
      {"%t", {5}, "%!t(int64=5)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%d", {1.5f}, "%!d(float32=1.5)"},
      {"%s", {uint64_t{7}}, "%!s(uint64=7)"},
      {"%z", {5}, "%!z(int64=5)"},
      {"%ä", {5}, "%!ä(int64=5)"},
      {"%p", {5}, "%!p(int64=5)"},
      {"%d", {kNilError}, "%!d(<nil>)"},
      {"%s", {kNilError}, "%!s(<nil>)"},
      // Errors, durations and lists go through reflection in Go: the wrong verb is reported
      // on the part that cannot take it.
      {"%d", {kBoom}, "&{%!d(string=boom)}"},
      {"%t", {1s}, "%!t(time.Duration=1000000000)"},
      {"%d", {kWords}, "[%!d(string=a) %!d(string=b)]"},
      {"%s", {kNumbers}, "[%!s(int64=1) %!s(int64=22)]"},
      {"%t", {Bytes{kRaw}}, "[%!t(uint8=1) %!t(uint8=255)]"},
  });
}

TEST(FormatTest, ArgumentIndexes) {
  ExpectAll({
      {"%[2]d %[1]d", {11, 22}, "22 11"},
      {"%d %d %#[1]x %#x", {16, 17}, "16 17 0x10 0x11"},
      {"%[2]d", {1, 2}, "2"},  // indexes allow unused arguments
      {"%[3]d", {1}, "%!d(BADINDEX)"},
      {"%[0]d", {1}, "%!d(BADINDEX)"},
      {"%*[2]d", {7}, "%!d(BADINDEX)"},
      {"%.[2]d", {7}, "%!d(BADINDEX)"},
  });
}

TEST(FormatTest, Integers) {
  ExpectAll({
      {"%x", {-255}, "-ff"},
      {"%x", {std::numeric_limits<int64_t>::min()}, "-8000000000000000"},
      {"%X", {std::numeric_limits<uint64_t>::max()}, "FFFFFFFFFFFFFFFF"},
      {"%#x %#X", {255, 255}, "0xff 0XFF"},
      {"%#6x|", {1}, "   0x1|"},
      {"%#06x|", {1}, "0x000001|"},  // the zeros fill the width, then "0x" is added
      {"%b %#b", {5, 5}, "101 0b101"},
      {"%o %#o %#o %O", {8, 8, 0, 8}, "10 010 0 0o10"},
      {"%o", {-8}, "-10"},
      {"% d|%+d|%+d", {5, 0, -3}, " 5|+0|-3"},
      {"%.3d|%6.3d|%06.3d|", {7, -7, 7}, "007|  -007|   007|"},
      {"%.0d|%3.0d|", {0, 0}, "|   |"},
      {"%#v %#v", {uint64_t{255}, -5}, "0xff -5"},
      {"%c%c%c", {65, 0x1F600, 0xE4}, "A😀ä"},
      {"%c|%c", {-1, 0xD800}, "\uFFFD|\uFFFD"},
      {"%q %q %q", {'a', '\'', '"'}, "'a' '\\'' '\"'"},
      {"%q %+q %q", {0x1F600, 0x1F600, '\n'}, "'😀' '\\U0001f600' '\\n'"},
      {"%U %U %#U %#U", {65, 0x1F600, 65, 0x2028}, "U+0041 U+1F600 U+0041 'A' U+2028"},
  });
}

TEST(FormatTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ExpectAll({
      {"%e", {1234.5678}, "1.234568e+03"},
      {"%E", {1e-10}, "1.000000E-10"},
      {"%.3e", {0.0}, "0.000e+00"},
      {"%.3e", {5e-324}, "4.941e-324"},
      {"%g %G", {1e100, 1e-10}, "1e+100 1E-10"},
      {"%.3g|%.3g|%.10g|%.3g", {1234.0, 100.0, 1.5, 0.0001234}, "1.23e+03|100|1.5|0.000123"},
      {"%v %v %v", {123456.0, 1234567.0, 1e21}, "123456 1.234567e+06 1e+21"},
      {"%.3v", {3.14159}, "3.14"},
      {"%v", {0.1f}, "0.1"},  // shortest for float32, not for the widened double
      {"%v", {static_cast<double>(0.1f)}, "0.10000000149011612"},
      // Exact binary values, rounded half to even.
      {"%.2f %.0f %.0f %.1f %.1f", {2.675, 0.5, 2.5, 0.25, 0.35}, "2.67 0 2 0.2 0.3"},
      {"%.20f", {0.1}, "0.10000000000000000555"},
      {"%#g %#.3g %#.0f %#.0e", {1.0, 1.0, 1.0, 1.0}, "1.00000 1.00 1. 1.e+00"},
      {"%+.2f|% .2f|%08.3f|%+08.2f|%-8.2f|",
       {1.0, 1.0, -3.14159, 3.14159, 3.14159},
       "+1.00| 1.00|-003.142|+0003.14|3.14    |"},
      {"%v %v %v", {inf, -inf, nan}, "+Inf -Inf NaN"},
      {"%+f|% f|%06f|%-6v|", {nan, nan, inf, -inf}, "+NaN| NaN|  +Inf|-Inf  |"},
      {"%x %X %x", {1.0, -2.5, 0.0}, "0x1p+00 -0X1.4P+01 0x0p+00"},
      {"%.1x", {1.96875}, "0x1.0p+01"},  // rounding carries into the exponent
      {"%b", {1.0}, "4503599627370496p-52"},
  });
}

TEST(FormatTest, StringsAndBytes) {
  ExpectAll({
      {"% x|%#x|% #x", {"abc", "abc", "abc"}, "61 62 63|0x616263|0x61 0x62 0x63"},
      {"%X|%.2x|%8x|%-8x|", {"\xde\xad", "abcdef", "ab", "ab"}, "DEAD|6162|    6162|6162    |"},
      {"%x|%4x|", {"", ""}, "|    |"},
      // Go's unicode.IsPrint decides what %q escapes.
      {"%q",
       {"\u00a0\u00ad\u0085\u200b\u2029\ufeff\ue000"},
       "\"\\u00a0\\u00ad\\u0085\\u200b\\u2029\\ufeff\\ue000\""},
      {"%q", {"Ωж中😀\u0301"}, "\"Ωж中😀\u0301\""},
      {"%+q", {"ä😀"}, "\"\\u00e4\\U0001f600\""},
      {"%q", {"\x01\a\b\f\r\v"}, "\"\\x01\\a\\b\\f\\r\\v\""},
      // Surrogates, overlong forms, code points above U+10FFFF and cut sequences are invalid.
      {"%q",
       {"\xed\xa0\x80|\xc0\x80|\xf4\x90\x80\x80|\xe2\x82"},
       "\"\\xed\\xa0\\x80|\\xc0\\x80|\\xf4\\x90\\x80\\x80|\\xe2\\x82\""},
      {"%#q %#q %#q %#q", {"ab", "a\tb", "a`b", "a\nb"}, "`ab` `a\tb` \"a`b\" \"a\\nb\""},
      {"%.2q|%8q|", {"abc", "ab"}, "\"ab\"|    \"ab\"|"},
      {"%#v", {"a\""}, "\"a\\\"\""},
      {"%s|%v|%d|%X|%q|%o",
       {Bytes{kRaw}, Bytes{kRaw}, Bytes{kRaw}, Bytes{kRaw}, Bytes{kRaw}, Bytes{kRaw}},
       "\x01\xff|[1 255]|[1 255]|01FF|\"\\x01\\xff\"|[1 377]"},
      {"%#v", {Bytes{kRaw}}, "[]byte{0x1, 0xff}"},
  });
}

TEST(FormatTest, ErrorsDurationsAndLists) {
  ExpectAll({
      {"%6s|%-6v|%q|%x", {kBoom, kBoom, kBoom, kBoom}, "  boom|boom  |\"boom\"|626f6f6d"},
      {"%+v", {kBoom}, "boom"},
      {"%#v", {kBoom}, "&errors.errorString{s:\"boom\"}"},
      {"%7v|%d|%x|%q", {1s, 1s, 1s, 1500ns}, "     1s|1000000000|3173|\"1.5µs\""},
      {"%#v", {1s}, "1000000000"},
      {"%3v|%-3s|%x|%q",
       {kNumbers, kWords, kWords, kWords},
       "[  1  22]|[a   b  ]|[61 62]|[\"a\" \"b\"]"},
      {"%#v %#v", {kWords, kNumbers}, "[]string{\"a\", \"b\"} []int64{1, 22}"},
      {"%#v %v %7v|", {kNilError, kNilError, kNilError}, "<nil> <nil>   <nil>|"},
      {"%T %T %T %T %T %T",
       {int8_t{1}, uint8_t{1}, 1.0, 1.0f, "", true},
       "int64 uint64 float64 float32 string bool"},
      {"%T %T %T %T %T %T",
       {1s, kBoom, kNilError, kWords, kNumbers, Bytes{kRaw}},
       "time.Duration *errors.errorString <nil> []string []int64 []uint8"},
  });
}

TEST(FormatDurationTest, MatchesGoDurationString) {
  const struct {
    nanoseconds d;
    std::string_view want;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1001ns, "1.001µs"},
      {999999ns, "999.999µs"},
      {-1500ns, "-1.5µs"},
      {1000000001ns, "1.000000001s"},
      {100h, "100h0m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
    EXPECT_EQ(Format("%v", c.d), c.want) << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace zovuduv::util
