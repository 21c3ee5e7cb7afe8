/*
 * Pins down the exact bytes and error texts of the JSON library: writing, parsing whole or in
 * pieces, reading typed fields, and base64. Expected output comes either from a golden file,
 * loaded once for the tests that share it, or from tables inside the tests, and much of it follows
 * the conventions of Go's encoder. Small helpers run a writer into a fresh string, so each
 * comparison sees one value alone. The stream tests reuse one parser across texts and call Reset
 * before each, which also checks that nothing leaks from one text into the next. Random inputs use
 * fixed seeds, so a failure can be repeated.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json/value.hpp>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "util/hex.h"
#include "zovuduv_test_paths.h"

namespace zovuduv::util::json {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error of its own. For the golden file
// the fault then shows up in Parse, which refuses empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Copies by pointer and length, so a string with an embedded NUL byte, which the random tests can
// produce, keeps its full size.
std::string Str(const bj::value& v) {
  const bj::string& s = v.as_string();
  return std::string(s.data(), s.size());
}

// Runs the callback on a writer over an empty string and returns the text. The check on the
// writer's status is non-fatal, so the caller's comparison still runs and shows the text that was
// produced. An indent of 0 gives the compact form.
std::string Written(const std::function<void(Writer&)>& write, int indent = 0) {
  std::string out;
  Writer w(&out, indent);
  write(w);
  EXPECT_TRUE(w.ok()) << w.status().error().message();
  return out;
}

// AppendQuoted appends to its output, so starting from an empty string leaves just the quoted
// form, with both outer quotes included.
std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

// The golden file holds the reference encoder's bytes. Values given by description are built
// here; a kind or description this test does not know fails, so new cases cannot be skipped.
class JsonGoldenTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the golden file is read and parsed a single
  // time for the tests that share it.
  static void SetUpTestSuite() {
    const std::string text = ReadFile(std::string(ZOVUDUV_TESTDATA_DIR) + "/json-golden.json");
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    // The parsed tree is local to this function, so the array is copied to the heap to outlive it.
    // TearDownTestSuite owns the matching delete.
    cases_ = new bj::array(v->as_object().at("cases").as_array());
  }
  static void TearDownTestSuite() {
    delete cases_;
    cases_ = nullptr;
  }

  // Encodes one case's input as the reference encoder was given it.
  static std::optional<std::string> Encode(const std::string& kind, const std::string& input) {
    std::string out;
    Writer w(&out);
    if (kind == "float64") {
      // The input is the bit pattern written in binary digits, so 0, then 01111111111, then 52
      // zeros means 1.0. Going through the bits pins the exact double, with no decimal reading in
      // between.
      w.Double(std::bit_cast<double>(static_cast<uint64_t>(std::stoull(input, nullptr, 2))));
    } else if (kind == "float32") {
      // Same scheme with 32 bits. The value stays a float up to the writer, because the shortest
      // digits of a float differ from those of the double it widens to.
      w.Float(std::bit_cast<float>(static_cast<uint32_t>(std::stoul(input, nullptr, 2))));
    } else if (kind == "int") {
      // The sign picks the call: negative numbers need the signed one, while the others go through
      // the unsigned one so that values between 2^63 and 2^64-1 fit as well.
      if (input[0] == '-') {
        w.Int(std::stoll(input));
      } else {
        w.Uint(std::stoull(input));
      }
    } else if (kind == "string") {
      // Strings are stored as hex so that the golden file, itself JSON, can carry inputs that are
      // not valid UTF-8.
      auto bytes = HexDecode(input);
      if (!bytes.ok()) return std::nullopt;
      w.String(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } else if (kind == "map" && input == "keys b,a,B,aa,'',é,z{y,x}") {
      // Boost.JSON turns a braced list of pairs that start with a string into an object, here and
      // for the nested "z". The members go in unsorted, with "é" last, so the expected bytes
      // settle the order that Value must write.
      const bj::value v = {
          {"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}, {"", 5}, {"z", {{"y", 1}, {"x", 2}}}, {"é", 6}};
      w.Value(v);
    } else if (kind == "null-slice" && input == "nil []string") {
      // Go encodes a nil slice as null and an empty one as [], so the two cases need different
      // writer calls.
      w.Null();
    } else if (kind == "empty-slice" && input == "[]string{}") {
      w.StringList({});
    } else if (kind == "bytes" && input == "[]byte{0,1,2,255}") {
      const uint8_t data[] = {0, 1, 2, 255};
      w.Bytes(data);
    } else if (kind == "time") {
      auto t = ParseRFC3339(input);
      if (!t.ok()) return std::nullopt;
      w.Time(*t);
    } else if (kind == "duration" && input == "24h") {
      // A duration is written as a count of nanoseconds, so 24h stands for 86400000000000.
      w.Duration(24h);
    } else if (kind == "indent" && input == "MarshalIndent two spaces") {
      // The explicit array and object types matter: a braced list alone would leave it to
      // Boost.JSON's rules whether it becomes an array or an object, and the two empty values
      // could not be told apart.
      const bj::value v = {{"version", 2},
                           {"peers", bj::array{bj::object{{"multiaddr", "/ip4/1.2.3.4/tcp/4001"},
                                                          {"last_seen", 1}}}},
                           {"empty", bj::array()},
                           {"obj", bj::object()}};
      // This case tests Marshal itself, so it returns that text directly and leaves the writer
      // above unused.
      auto text = Marshal(v, 2);
      return text.ok() ? std::optional(*text) : std::nullopt;
    } else {
      return std::nullopt;
    }
    // A failed writer has put null in place of the value, so its text is dropped here instead of
    // being compared as if it were a real result.
    if (!w.ok()) return std::nullopt;
    return out;
  }

  // Static because gtest builds a new fixture object for each test while the suite-wide set-up
  // runs once. Owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite.
  static bj::array* cases_;
};

bj::array* JsonGoldenTest::cases_ = nullptr;

TEST_F(JsonGoldenTest, EveryCaseIsReproduced) {
  // The floor on the count keeps an emptied or cut-down golden file from passing with few or no
  // comparisons.
  ASSERT_GT(cases_->size(), 70u);
  for (const bj::value& c : *cases_) {
    const std::string kind = Str(c.at("kind"));
    const std::string input = Str(c.at("input"));
    const std::string want = Str(c.at("output"));
    SCOPED_TRACE(kind + " " + input);
    const std::optional<std::string> got = Encode(kind, input);
    // An input that Encode cannot handle stops the test here, whereas a plain difference in bytes
    // below is reported and the loop goes on to the next case.
    ASSERT_TRUE(got.has_value()) << "case not understood";
    EXPECT_EQ(*got, want);
  }
}

// Reading the reference bytes and writing them again gives the same bytes; for floats this
// needs a correctly rounded reader.
TEST_F(JsonGoldenTest, ReferenceBytesSurviveParseAndMarshal) {
  for (const bj::value& c : *cases_) {
    const std::string kind = Str(c.at("kind"));
    const std::string want = Str(c.at("output"));
    // "-0" reads as the integer 0; a \ufffd reads as U+FFFD, which is valid and written raw.
    if (want == "-0" || want.find("\\ufffd") != std::string::npos) continue;
    SCOPED_TRACE(kind + " " + want);
    auto v = Parse(want);
    ASSERT_TRUE(v.ok()) << v.error().message();
    // The "indent" case was written with two spaces per level, so only the same setting can give
    // its bytes back. The other kinds are compact.
    auto again = Marshal(*v, kind == "indent" ? 2 : 0);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, want);
    // Equal text alone would not prove that the right double was read, so the bits are compared
    // with the case's input too. Decode is needed because text without a point or exponent, such
    // as 100, is held as an integer.
    if (kind == "float64") {
      double d = 0;
      ASSERT_TRUE(Decode(*v, "x", &d).ok());
      EXPECT_EQ(std::bit_cast<uint64_t>(d),
                static_cast<uint64_t>(std::stoull(Str(c.at("input")), nullptr, 2)));
    }
  }
}

// Keys come out in the order of the calls, not sorted: "release_notes" stands before
// "is_hard_fork" and "binary_hashes". The writer places the commas and colons itself, and it
// escapes <, > and & even though plain JSON would allow them raw.
TEST(JsonWriterTest, ReleaseRecordKeepsFieldOrderAndEscapesHtml) {
  const std::string got = Written([](Writer& w) {
    w.BeginObject();
    w.Key("version");
    w.String("0.31.0");
    w.Key("release_notes");
    w.String("Fix <a> & b");
    w.Key("is_hard_fork");
    w.Bool(false);
    w.Key("binary_hashes");
    w.BeginObject();
    w.Key("windows-amd64");
    w.String("2d71");
    w.EndObject();
    w.EndObject();
  });
  EXPECT_EQ(got, R"({"version":"0.31.0","release_notes":"Fix \u003ca\u003e \u0026 b",)"
                 R"("is_hard_fork":false,"binary_hashes":{"windows-amd64":"2d71"}})");
}

TEST(JsonWriterTest, IndentMatchesMarshalIndent) {
  // One sequence of calls is written twice, indented and compact, so both layouts are checked on
  // the same structure, including empty containers nested in an object and in an array.
  auto write = [](Writer& w) {
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    w.Int(1);
    w.Uint(2);
    w.EndArray();
    w.Key("b");
    w.BeginObject();
    w.Key("c");
    w.BeginArray();
    w.EndArray();
    w.EndObject();
    w.Key("d");
    w.BeginArray();
    w.BeginObject();
    w.EndObject();
    w.Null();
    w.EndArray();
    w.EndObject();
  };
  // Each element of a filled container gets its own line, two spaces deeper than its parent. Empty
  // containers stay closed up as [] and {} instead of spreading over two lines.
  EXPECT_EQ(Written(write, 2),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": []\n"
            "  },\n"
            "  \"d\": [\n"
            "    {},\n"
            "    null\n"
            "  ]\n"
            "}");
  // With no indent there is no white space at all, not even after the colon.
  EXPECT_EQ(Written(write), R"({"a":[1,2],"b":{"c":[]},"d":[{},null]})");
  // Indentation concerns containers only: a lone scalar gets neither a line break nor leading
  // spaces.
  EXPECT_EQ(Written([](Writer& w) { w.String("x"); }, 2), "\"x\"");
}

TEST(JsonWriterTest, ScalarHelpers) {
  const uint8_t bytes[] = {0xde, 0xad, 0x00, 0x01};
  const std::vector<std::string> list = {"a", "<"};
  const std::string got = Written([&](Writer& w) {
    w.BeginArray();
    w.HexString(bytes);
    // Base64 of de ad 00 01: the first three bytes split into the six-bit values 55, 42, 52 and 0,
    // giving "3q0A", and the last byte gives "AQ" plus two pad characters.
    w.Bytes(bytes);
    // No bytes give an empty string, not null.
    w.Bytes({});
    w.StringList(list);
    // Minus 1500 milliseconds is -1500000000 nanoseconds; the sign is kept.
    w.Duration(-1500ms);
    // Raw text goes in as it stands, without quoting or escaping, yet it still counts as an array
    // element and gets its comma. The caller answers for its being valid JSON.
    w.Raw(R"({"pre":"made"})");
    // The two extremes show that integers are written digit for digit and do not pass through a
    // double, which could not hold either the int64 or uint64 range exactly.
    w.Int(std::numeric_limits<int64_t>::min());
    w.Uint(std::numeric_limits<uint64_t>::max());
    w.Time(TimeWithOffset::Zero());
    w.EndArray();
  });
  EXPECT_EQ(got, R"(["dead0001","3q0AAQ==","",["a","\u003c"],-1500000000,{"pre":"made"},)"
                 R"(-9223372036854775808,18446744073709551615,"0001-01-01T00:00:00Z"])");
}

// A value that JSON cannot express writes null in its place and marks the writer as failed.
// Nesting and commas thus stay correct, and the caller must look at ok() to learn that the text is
// not faithful.
TEST(JsonWriterTest, UnencodableValuesFailAndKeepTextWellFormed) {
  struct Case {
    std::function<void(Writer&)> write;
    std::string error;
  };
  // Seconds from the Unix epoch: 253402300800 is 10000-01-01T00:00:00Z, one second past the last
  // year allowed.
  static constexpr TimeWithOffset kYear10000{253402300800, 0, 0};
  // Year 0 begins at -62167219200, so this value is one second too early and falls in the year
  // before.
  static constexpr TimeWithOffset kBeforeYear0{-62167219201, 0, 0};
  const std::string kYearError =
      "json: error calling MarshalJSON for type time.Time: "
      "Time.MarshalJSON: year outside of range [0,9999]";
  const Case cases[] = {
      {[](Writer& w) { w.Double(std::nan("")); }, "json: unsupported value: NaN"},
      {[](Writer& w) { w.Double(HUGE_VAL); }, "json: unsupported value: +Inf"},
      {[](Writer& w) { w.Double(-HUGE_VAL); }, "json: unsupported value: -Inf"},
      {[](Writer& w) { w.Float(-HUGE_VALF); }, "json: unsupported value: -Inf"},
      {[](Writer& w) { w.Time(kYear10000); }, kYearError},
      {[](Writer& w) { w.Time(kBeforeYear0); }, kYearError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::string out;
    Writer w(&out);
    w.BeginArray();
    c.write(w);
    w.Double(std::nan(""));  // only the first failure is kept
    w.Int(1);
    w.EndArray();
    // The first null stands for the case's own value and the second for the NaN after it. The 1
    // shows that writing goes on normally after a failure.
    EXPECT_EQ(out, "[null,null,1]");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.status().error().message(), c.error);
  }

  // The failure sits inside a nested array. Marshal must carry it out as an error and not hand
  // back text with a null in it.
  const bj::value v = {{"x", bj::array{1.5, std::numeric_limits<double>::infinity()}}};
  auto r = Marshal(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: unsupported value: +Inf");
}

// Escapes around the 16-byte blocks of the fast scan: each special text at every position.
TEST(JsonEscapeTest, SpecialsAtEveryPosition) {
  // Pairs of raw bytes and their expected form inside the quotes. U+2028 and U+2029 are escaped
  // while U+202A, which shares their first two bytes, is not, so the scan has to look at the third
  // byte. 0x7f passes raw although it is a control character.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {"&", "\\u0026"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {"\n", "\\n"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"},
      {"\xff", "\\ufffd"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a literal U+FFFD stays as it is
  };
  for (const auto& [raw, escaped] : specials) {
    // The filler totals 39 characters, so the text spans two full blocks and a shorter tail, and
    // the special text slides through them. With before = 15, a three-byte character has its first
    // byte at the end of one block and the other two in the next.
    for (size_t before = 0; before < 40; ++before) {
      const size_t after = 39 - before;
      const std::string in = std::string(before, 'a') + raw + std::string(after, 'b');
      const std::string want =
          "\"" + std::string(before, 'a') + escaped + std::string(after, 'b') + "\"";
      ASSERT_EQ(Quote(in), want) << "before=" << before << " raw="
                                 << HexEncode(std::span(
                                        reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    }
  }
}

TEST(JsonEscapeTest, InvalidUtf8IsReplacedPerBadByte) {
  // Each byte of a broken sequence gets its own replacement, and scanning resumes at the very next
  // byte. For e2 80 41 that gives two replacements and then a normal "A", which would be lost if
  // the lead byte's announced length were skipped.
  const std::pair<std::string, std::string> cases[] = {
      {"\xe2\x80", "\\ufffd\\ufffd"},                        // cut short
      {"\xe2\x80\x41", "\\ufffd\\ufffdA"},                   // broken off by an 'A'
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // overlong 4-byte form
      {"\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},             // overlong 3-byte form
      {"\xc1\xbf", "\\ufffd\\ufffd"},
      {"\x80", "\\ufffd"},
      {"\xf8\x88\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, just below the surrogates
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
  };
  for (const auto& [in, body] : cases) {
    EXPECT_EQ(Quote(in), "\"" + body + "\"")
        << HexEncode(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  }
}

// The count n is in code points, so the result may hold up to 4n bytes. Each draw first picks a
// class of characters, which makes escapes and line separators far more frequent than an even draw
// over Unicode would.
std::string RandomValidUtf8(std::mt19937_64& rng, size_t n) {
  std::uniform_int_distribution<uint32_t> pick(0, 6);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp;
    switch (pick(rng)) {
      case 0:
        cp = rng() % 0x20;
        break;  // controls
      case 1:
        cp = std::string_view("\"\\<>&/")[rng() % 6];
        break;
      case 2:
        // Covers U+0080 to U+07FF, the full range of two-byte characters.
        cp = 0x80 + rng() % 0x780;
        break;  // two bytes
      case 3:
        // Either U+2028 or U+2029, the two line separators that are written as escapes.
        cp = 0x2028 + rng() % 2;
        break;
      case 4:
        cp = 0x10000 + rng() % 0x100000;
        break;  // four bytes
      case 5:
        // Ends at U+D7FF, because the surrogates that start at U+D800 have no valid UTF-8 form and
        // would break the promise of valid text.
        cp = 0x800 + rng() % (0xD800 - 0x800);
        break;  // three bytes
      default:
        // From 0x20 to 0x7f. The draw of 6 has no case of its own and lands here.
        cp = 0x20 + rng() % 0x60;
        break;
    }
    // Plain UTF-8 encoding: the lead byte tells the length and each later byte carries six bits.
    // U+20AC, for instance, gives 0xE0|0x2, 0x80|0x02 and 0x80|0x2C, which is e2 82 ac.
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return s;
}

TEST(JsonEscapeTest, AdversarialStringsRoundTrip) {
  // The fixed seed gives the same strings on each run, so a failing round can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 3000; ++i) {
    // Valid text reads back unchanged.
    const std::string valid = RandomValidUtf8(rng, rng() % 80);
    auto v = Parse(Quote(valid));
    ASSERT_TRUE(v.ok()) << v.error().message();
    ASSERT_EQ(Str(*v), valid);

    // Any bytes at all give text the strict reader takes, reading back with U+FFFD for each
    // bad byte (which is valid and therefore written raw the next time).
    std::string bytes(rng() % 80, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string quoted = Quote(bytes);
    auto back = Parse(quoted);
    ASSERT_TRUE(back.ok()) << back.error().message() << " " << quoted;
    std::string replaced = quoted;
    for (size_t at; (at = replaced.find("\\ufffd")) != std::string::npos;) {
      replaced.replace(at, 6, "\xef\xbf\xbd");
    }
    ASSERT_EQ(Quote(Str(*back)), replaced);
  }
}

// Go lays out the shortest digits and pads with zeros; it never prints more digits than
// reading back needs, not even for large integral values.
TEST(JsonFloatTest, ShortestDigitsAroundTheLayoutBounds) {
  // Layout switches at 1e-6 and 1e21: the double just below 1e-6 takes an exponent while 1e-6
  // itself does not, and the one just below 1e21 is still written out in full. 2^64 is exactly
  // 18446744073709551616, but 17 digits padded with zeros are enough to read it back.
  const std::pair<double, std::string> doubles[] = {
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-6, "0.000001"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {123456789012345678.0, "123456789012345680"},
      {0x1p64, "18446744073709552000"},
      {-0x1p-1074, "-5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [v, want] : doubles) {
    EXPECT_EQ(Written([d = v](Writer& w) { w.Double(d); }), want);
  }
  // The bounds have to be tested at float precision. 1e-6f widened to a double is about
  // 9.99999997e-7, just under 1e-6, so a test on the double would choose the exponent form instead
  // of "0.000001".
  const std::pair<float, std::string> floats[] = {
      {0.3f, "0.3"},  // not the digits of the double 0.30000001192092896
      {1e-6f, "0.000001"}, {1e21f, "1e+21"}, {16777216.0f, "16777216"}, {-0.0f, "-0"},
  };
  for (const auto& [v, want] : floats) {
    EXPECT_EQ(Written([f = v](Writer& w) { w.Float(f); }), want);
  }
}

TEST(JsonFloatTest, RandomDoublesRoundTripExactly) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 200000; ++i) {
    // Drawing bit patterns rather than values spreads the samples over the whole range of
    // exponents, tiny and huge alike. Patterns for NaN and the infinities are skipped, since the
    // writer refuses them.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string text;
    Writer w(&text);
    w.Double(d);
    auto v = Parse(text);
    ASSERT_TRUE(v.ok()) << text;
    double back = 0;
    ASSERT_TRUE(Decode(*v, "x", &back).ok());
    // Comparing bits is stricter than ==, which would accept a zero of the wrong sign.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d)) << text;
  }
}

// Marshal sorts the keys of each object by their bytes, also for objects inside arrays: "B" comes
// before "a", and "é", whose first byte is 0xc3, comes last. MarshalOrdered keeps the order in
// which the parser met them.
TEST(JsonMarshalTest, KeyOrders) {
  auto v = Parse(R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null},"é":true,"B":"x"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*Marshal(*v), R"({"B":"x","a":{"c":null,"d":[{"y":2,"z":1}]},"b":1,"é":true})");
  EXPECT_EQ(*MarshalOrdered(*v), R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null},"é":true,"B":"x"})");

  // A repeated key keeps its last value, as in Go.
  auto dup = Parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(*Marshal(*dup), R"({"a":3,"b":2})");
}

TEST(JsonParseTest, StrictnessTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The accepted texts come first. A NUL is fine as an escape, but a raw control character inside
  // a string is not. The last entry needs its explicit length, because a plain literal would end
  // at the NUL and leave the valid text [1].
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n[1, 2] \n", true},
      {"\"\\ud83d\\ude00\"", true},  // a surrogate pair
      {"\"\\u0000\"", true},
      {"", false},
      {"   ", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"// c\n{}", false},
      {"/* c */ 1", false},
      {"[1] // c", false},
      {"{} x", false},
      {"1 2", false},
      {"{}{}", false},
      {"\"\\ud800\"", false},
      {"\"\\udc00\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"\"\xff\"", false},
      {"\"\xed\xa0\x80\"", false},  // a surrogate in UTF-8
      {"\"\xc0\xaf\"", false},      // overlong '/'
      {"\"\t\"", false},            // raw control character
      {"\"\\x41\"", false},
      {"'a'", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"-", false},
      {"1e", false},
      {"NaN", false},
      {"Infinity", false},
      {"[1e400]", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"nul", false},
      {"\"abc", false},
      {"[", false},
      {std::string("[1]\0", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    EXPECT_EQ(v.ok(), c.ok) << (v.ok() ? "" : v.error().message());
  }
}

TEST(JsonParseTest, ErrorsNameTheOffset) {
  auto v = Parse("[1,]");
  ASSERT_FALSE(v.ok());
  // Offsets count from 0, so in [1,] the error points at the closing bracket, where a value was
  // due after the comma.
  EXPECT_EQ(v.error().message(), "json: syntax error at offset 3");
  auto big = Parse("[1e400]");
  ASSERT_FALSE(big.ok());
  // A number too large for a double is well-formed JSON, so it is reported as a value that does
  // not fit and not as a syntax error.
  EXPECT_EQ(big.error().message(), "json: cannot unmarshal number 1e400 into a float64 value");
}

TEST(JsonParseTest, DepthAndSizeLimits) {
  // Wraps a single 1 in the given number of arrays or objects, so depth counts the containers and
  // not the number inside them.
  auto nested = [](size_t depth, bool objects) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    // The default limit is inclusive: 1000 levels are accepted and 1001 are refused, for arrays
    // and objects alike.
    EXPECT_TRUE(Parse(nested(1000, objects)).ok());
    EXPECT_FALSE(Parse(nested(1001, objects)).ok());
    // Far too deep input fails early instead of exhausting the stack.
    EXPECT_FALSE(Parse(std::string(1'000'000, objects ? '{' : '[')).ok());
  }
  // This text is only 23 bytes long, far below the size limit given, so it is the depth limit that
  // refuses it.
  EXPECT_FALSE(Parse(nested(11, false), {.max_bytes = 1000, .max_depth = 10}).ok());

  // Two characters on each side of the 100 letters make 104 bytes. A limit equal to the size
  // passes and one byte less fails.
  const std::string text = "[\"" + std::string(100, 'a') + "\"]";
  EXPECT_TRUE(Parse(text, {.max_bytes = text.size()}).ok());
  auto r = Parse(text, {.max_bytes = text.size() - 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: text of 104 bytes exceeds the limit of 103 bytes");
}

// Texts fed in pieces give what Parse gives for the whole text wherever the pieces split it
// (inside a number, an escape, a multi-byte character or a key): the same value, or a failure;
// in one piece the very same error. (Resumed inside a bad escape or character, the parser may
// name another offset or fault.) One parser takes every text in turn, so Reset also forgets a
// half-read number or a failure.
TEST(JsonStreamParserTest, PiecesParseAsTheWholeText) {
  struct Text {
    std::string text;
    // False for texts whose fault lies inside an escape or a multi-byte character. For those, a
    // split text only has to fail, with a message in the library's form.
    bool same_error_in_pieces = true;
  };
  const Text texts[] = {
      {R"({"type":"ping","n":[1,-2,3.25e-3,18446744073709551615,-9223372036854775809]})"},
      {"\"gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80\""},  // 2-, 3- and 4-byte UTF-8
      {R"(["\ud83d\ude00","\u00e9\n\t\"\\",{"\u00e9":null}])"},
      {" \t\r\n[true,false,null,0,-0.0,1e-400] \n"},
      {"12345"},
      {"[1e400]"},
      {"[1,]"},
      {"{\"a\":1,}"},
      {"{} x"},
      {"{}{}"},
      {"1 2"},
      {"\"\xe2\x82\"", false},  // a character cut short
      {"\"\xed\xa0\x80\"", false},
      {"\"\\ud800\\u0041\"", false},
      {"[1."},
      {"-"},
      {"\"abc"},
      {""},
      {std::string("[1]\0", 4)},
  };
  StreamParser parser;
  for (const Text& t : texts) {
    const std::string& text = t.text;
    const bool same_error_in_pieces = t.same_error_in_pieces;
    SCOPED_TRACE(text);
    const Result<bj::value> want = Parse(text);
    // Feeds one way of cutting the text to the shared parser and compares the outcome with that of
    // Parse. The label goes into the failure trace, since the same text is checked many times.
    auto check = [&](const std::vector<std::string_view>& pieces, const std::string& how) {
      SCOPED_TRACE(how);
      parser.Reset();
      // Results of the single writes are ignored on purpose: a failure sticks until Reset, so
      // Finish reports it.
      for (std::string_view p : pieces) (void)parser.Write(p);
      const Result<bj::value> got = parser.Finish();
      ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? "" : got.error().message());
      if (want.ok()) {
        // Two comparisons, as each sees what the other misses. The ordered text shows the order of
        // members, which object equality ignores; comparing the trees tells a double from an
        // integer, although 1.0 is written as 1.
        EXPECT_EQ(MarshalOrdered(*got).value(), MarshalOrdered(*want).value());
        EXPECT_EQ(*got, *want);
      } else if (pieces.size() == 1 || same_error_in_pieces) {
        EXPECT_EQ(got.error().message(), want.error().message());
      } else {
        // Searching backwards from position 0 can only match at the very start, so this is a test
        // for the prefix.
        EXPECT_EQ(got.error().message().rfind("json: ", 0), 0u) << got.error().message();
      }
    };
    check({text}, "one piece");
    // Both ends are included, so the first or the last piece is empty once for each text. An empty
    // piece must change nothing.
    for (size_t at = 0; at <= text.size(); ++at) {
      const std::string_view t = text;
      check({t.substr(0, at), t.substr(at)}, "split at " + std::to_string(at));
    }
    std::vector<std::string_view> bytes;
    // For the empty text this list stays empty, so Finish is called without a single Write before
    // it.
    for (size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
    check(bytes, "byte by byte");
  }
}

TEST(JsonStreamParserTest, LimitsAndLargeTexts) {
  // The size limit fails the piece that goes past it, and stays failed until Reset.
  StreamParser small({.max_bytes = 8});
  EXPECT_TRUE(small.Write("[1,2,").ok());
  // Five bytes are already in and these four bring the total to 9, one over the limit. The message
  // counts the text so far, not just this piece.
  auto over = small.Write("3,4]");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "json: text of 9 bytes exceeds the limit of 8 bytes");
  EXPECT_FALSE(small.Finish().ok());
  small.Reset();
  EXPECT_TRUE(small.Write("[1,2]").ok());
  EXPECT_EQ(Marshal(small.Finish().value()).value(), "[1,2]");

  StreamParser deep({.max_depth = 10});
  // The depth limit is enforced while the pieces arrive: the eleventh bracket already fails Write,
  // without waiting for Finish.
  EXPECT_FALSE(deep.Write(std::string(11, '[')).ok());

  // A text of several MiB in 64 KiB pieces, then small ones on the same parser.
  std::string big = "[";
  for (int i = 0; i < 200'000; ++i)
    big += (i ? "," : "") + std::string("\"item-") + std::to_string(i) + "\"";
  big += "]";
  StreamParser parser;
  // The second round feeds the large text after a small one, so the parser is seen going from
  // large to small and back again.
  for (int round = 0; round < 2; ++round) {
    parser.Reset();
    for (size_t at = 0; at < big.size(); at += 65'536) {
      // The last piece is shorter, as substr stops at the end of the text: about 2.7 MB make 42
      // pieces, the last of 1915 bytes.
      ASSERT_TRUE(parser.Write(std::string_view(big).substr(at, 65'536)).ok());
    }
    // The count covers the bytes of the pieces together since the last Reset, and is read here
    // before Finish.
    EXPECT_EQ(parser.size(), big.size());
    auto v = parser.Finish();
    ASSERT_TRUE(v.ok()) << v.error().message();
    ASSERT_EQ(v->as_array().size(), 200'000u);
    EXPECT_EQ(v->as_array()[199'999].as_string(), "item-199999");
    parser.Reset();
    ASSERT_TRUE(parser.Write(R"({"a":)").ok());
    ASSERT_TRUE(parser.Write("7}").ok());
    EXPECT_EQ(Marshal(parser.Finish().value()).value(), R"({"a":7})");
  }
}

// Records what a text hands out; takes the array only after a "type" of "list".
class RecordingSink : public ElementSink {
 public:
  // Receives string members of the top-level object as they are parsed. Only "type" is remembered,
  // for the later decision in Take.
  void TopString(std::string_view key, std::string_view value) override {
    if (key == "type") type_ = value;
  }
  // Logged once for each key of the path that is met, so reaching payload.blocks leaves two
  // entries.
  void Start() override { events.push_back("start"); }
  // Asked when an array opens at the end of the path. The answer rests on what was read so far, so
  // a "type" that comes after the payload is too late and the array stays in the tree.
  bool Take() override {
    events.push_back(type_ == "list" ? "take" : "keep");
    return type_ == "list";
  }
  // Turns the element into text on the spot, so the log does not depend on how long the parser
  // keeps the element.
  void Element(const bj::value& element) override {
    events.push_back(MarshalOrdered(element).value());
  }
  // The remembered type has to go along with the events. Left over from the previous text, "list"
  // would make the parser take an array in a text that names no type, or names it too late.
  void Clear() {
    events.clear();
    type_.clear();
  }

  // The log in call order: "start", then "take" or "keep", then the text of each element taken.
  std::vector<std::string> events;

 private:
  std::string type_;
};

// The array at payload.blocks goes element by element to the sink and stays empty in the tree,
// wherever the pieces split the text; anything else about the path keeps the tree whole. Each
// key on the way starts again, so a repeated one leaves the last member, as the tree does.
TEST(JsonStreamParserTest, TakenElementsLeaveTheTreeOneByOne) {
  struct Case {
    // The input, the tree expected from Finish, and the sink calls expected in order.
    std::string text;
    std::string tree;  // "" when the text parses as Parse gives it
    std::vector<std::string> events;
  };
  const std::string big(300'000, 'x');  // larger than the kept element storage
  // The first case shows the usual course: a start for "payload", one for "blocks", the decision,
  // then one entry per element of whatever kind. Keys match after unescaping. An object or null at
  // the path brings no decision, and "blocks" at the top level, under another key, or below a
  // top-level array does not match.
  const Case cases[] = {
      {R"({"type":"list","payload":{"x":1,"blocks":[{"a":[1,{"b":2}]},3,"s",null,[],{}]},"n":2})",
       R"({"type":"list","payload":{"x":1,"blocks":[]},"n":2})",
       {"start", "start", "take", R"({"a":[1,{"b":2}]})", "3", "\"s\"", "null", "[]", "{}"}},
      {R"({"ty\u0070e":"li\u0073t","pay\u006coad":{"blocks":["\u00e9",-1.5e-3]}})",
       R"({"type":"list","payload":{"blocks":[]}})",
       {"start", "start", "take", "\"\xc3\xa9\"", "-0.0015"}},
      {R"({"type":"list","payload":{"blocks":[]}})", "", {"start", "start", "take"}},
      {R"({"type":"other","payload":{"blocks":[1,2]}})", "", {"start", "start", "keep"}},
      {R"({"payload":{"blocks":[1]},"type":"list"})", "", {"start", "start", "keep"}},
      {R"({"type":"list","payload":{"blocks":[1,2]},"payload":{"blocks":null}})",
       "",
       {"start", "start", "take", "1", "2", "start", "start"}},
      {R"({"type":"list","payload":{"blocks":[1],"blocks":[2]}})",
       R"({"type":"list","payload":{"blocks":[]}})",
       {"start", "start", "take", "1", "start", "take", "2"}},
      {R"({"type":"list","blocks":[1],"payload":{"more":{"blocks":[2]},"x":[{"blocks":[3]}]}})",
       "",
       {"start"}},
      {R"({"type":"list","payload":{"blocks":{"blocks":[1]}}})", "", {"start", "start"}},
      {R"([{"type":"list","payload":{"blocks":[1]}}])", "", {}},
      {R"({"type":"list","payload":{"blocks":[")" + big + R"(",{"b":[")" + big + R"("]}]}})",
       R"({"type":"list","payload":{"blocks":[]}})",
       {"start", "start", "take", "\"" + big + "\"", R"({"b":[")" + big + R"("]})"}},
  };
  StreamParser parser;
  RecordingSink sink;
  // Set once for the whole test. The loop only calls Reset, which therefore has to keep the path
  // and the sink.
  parser.TakeElements({"payload", "blocks"}, &sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    // Where nothing was taken out, the expected tree comes from a plain Parse of the same text, so
    // both parsers must agree.
    const std::string want_tree =
        c.tree.empty() ? MarshalOrdered(Parse(c.text).value()).value() : c.tree;
    auto check = [&](const std::vector<std::string_view>& pieces, const std::string& how) {
      SCOPED_TRACE(how);
      parser.Reset();
      sink.Clear();
      for (std::string_view p : pieces) ASSERT_TRUE(parser.Write(p).ok());
      auto tree = parser.Finish();
      ASSERT_TRUE(tree.ok()) << tree.error().message();
      EXPECT_EQ(MarshalOrdered(*tree).value(), want_tree);
      EXPECT_EQ(sink.events, c.events);
    };
    const std::string_view t = c.text;
    check({t}, "one piece");
    // Splitting at each position would cost time with the square of the size, too much for 600 KB.
    // These two cuts fall inside the first and the second long string, so each is resumed halfway
    // and the middle piece holds the border between the two elements.
    if (t.size() > 1000) {
      check({t.substr(0, 1000), t.substr(1000, 300'000), t.substr(301'000)}, "large pieces");
      continue;
    }
    for (size_t at = 0; at <= t.size(); ++at) {
      check({t.substr(0, at), t.substr(at)}, "split at " + std::to_string(at));
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < t.size(); ++i) bytes.push_back(t.substr(i, 1));
    check(bytes, "byte by byte");
  }

  // A text that fails inside an element, then one that does not: the half-built element is
  // forgotten with the failure.
  for (const std::string_view broken :
       {std::string_view(R"({"type":"list","payload":{"blocks":[{"a":[1,{"b")"),
        std::string_view(R"({"type":"list","payload":{"blocks":[{"a":[1,})")}) {
    // The first text merely stops in the middle of a key, so the fault shows at Finish; the second
    // holds a real syntax error. Both leave an object with an open array half built.
    parser.Reset();
    sink.Clear();
    (void)parser.Write(broken);
    EXPECT_FALSE(parser.Finish().ok());
    parser.Reset();
    sink.Clear();
    ASSERT_TRUE(parser.Write(R"({"type":"list","payload":{"blocks":[{"c":3}]}})").ok());
    ASSERT_TRUE(parser.Finish().ok());
    // The log holds the new element alone, with nothing of the abandoned {"a":[1 mixed into it.
    EXPECT_EQ(sink.events, (std::vector<std::string>{"start", "start", "take", R"({"c":3})"}));
  }
}

// A long list of elements each larger than the kept element storage: every element borrows
// from the heap for its time only, however many there are (a seed's answer of full blocks).
TEST(JsonStreamParserTest, ManyLargeElementsEachBorrowOnlyForTheirTime) {
  const std::string big(400'000, 'x');
  StreamParser parser;
  RecordingSink sink;
  parser.TakeElements({"payload", "blocks"}, &sink);
  // The second round shows that a parser which has handled the whole list can do so again after
  // Reset.
  for (int text = 0; text < 2; ++text) {
    parser.Reset();
    sink.Clear();
    ASSERT_TRUE(parser.Write(R"({"type":"list","payload":{"blocks":[)").ok());
    // Eighty elements of 400,000 letters come to about 32 MB of text, which the parser's default
    // size limit has to admit.
    constexpr int kElements = 80;
    for (int i = 0; i < kElements; ++i) {
      // From the second element on, the separating comma leads the piece, so each Write completes
      // exactly one element.
      const std::string element = (i > 0 ? ",{\"s\":\"" : "{\"s\":\"") + big + "\"}";
      const auto w = parser.Write(element);
      ASSERT_TRUE(w.ok()) << "element " << i << ": " << w.error().message();
    }
    ASSERT_TRUE(parser.Write("]}}").ok());
    ASSERT_TRUE(parser.Finish().ok());
    // Two path keys, one decision, then one entry for each element.
    ASSERT_EQ(sink.events.size(), 2u + 1u + kElements);
    sink.events.clear();
  }
}

// The elements' working storage exists only while a taken array is open: a parser waiting
// between texts, one per peer stream, holds none of it, whether the last text took a list,
// failed inside one or took none.
TEST(JsonStreamParserTest, ElementStorageOnlyWhileAnArrayIsTaken) {
  struct Case {
    const char* name;
    std::string head;  // written first; then whether the storage is held
    // Whether the storage should exist right after the head has been written, with the array
    // possibly still open.
    bool held_in_head;
    std::string tail;  // the rest of the text
    bool parses;
  };
  // An empty taken list holds storage too, so it is claimed when the array opens and not at its
  // first element. A list that the sink declines holds none, even with an element already read.
  const Case cases[] = {
      {"a taken list", R"({"type":"list","payload":{"blocks":[{"a":1},)", true, R"({"b":2}]}})",
       true},
      {"an empty taken list", R"({"type":"list","payload":{"blocks":[)", true, "]}}", true},
      {"a list the sink leaves", R"({"type":"other","payload":{"blocks":[1,)", false, "2]}}", true},
      {"no list", R"({"type":"list","payload":)", false, "{}}", true},
      {"a text failing inside the list", R"({"type":"list","payload":{"blocks":[{"a":)", true,
       "}]}}", false},
  };
  StreamParser parser;
  RecordingSink sink;
  parser.TakeElements({"payload", "blocks"}, &sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parser.Reset();
    sink.Clear();
    ASSERT_TRUE(parser.Write(c.head).ok());
    // The head stops in mid-text, which is the only moment at which the storage can be seen in
    // use.
    EXPECT_EQ(parser.holds_element_storage(), c.held_in_head);
    (void)parser.Write(c.tail);
    EXPECT_EQ(parser.Finish().ok(), c.parses);
    parser.Reset();
    // Required after each case, including the one whose list was cut off by a failure.
    EXPECT_FALSE(parser.holds_element_storage());
  }
}

// The spelling decides the kind: digits alone give an integer if int64 or uint64 can hold them and
// a double otherwise, while a point or an exponent gives a double even for a whole value such as
// 1.0.
TEST(JsonParseTest, NumbersKeepTheirKind) {
  auto v = Parse(
      "[18446744073709551615,-9223372036854775808,9223372036854775807,18446744073709551616,"
      "-9223372036854775809,1.0,1e2,-0,-0.0,1e-400,-1e-400,0.1,5e-324]");
  ASSERT_TRUE(v.ok()) << v.error().message();
  const bj::array& a = v->as_array();
  EXPECT_EQ(a[0].as_uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(a[1].as_int64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(a[2].as_int64(), std::numeric_limits<int64_t>::max());
  // One above the uint64 maximum, so the value falls back to a double, which holds 2^64 exactly.
  EXPECT_EQ(a[3].as_double(), 18446744073709551616.0);
  EXPECT_EQ(a[4].as_double(), -9223372036854775809.0);
  EXPECT_TRUE(a[5].is_double());
  EXPECT_TRUE(a[6].is_double());
  EXPECT_EQ(a[7].as_int64(), 0);
  // The sign bit has to be looked at, as -0.0 equals 0.0 in a comparison. Without the point, the
  // -0 just before it is an integer and loses its sign.
  EXPECT_TRUE(std::signbit(a[8].as_double()));
  // Underflow reads as zero, as in Go.
  EXPECT_EQ(std::bit_cast<uint64_t>(a[9].as_double()), 0u);
  EXPECT_TRUE(std::signbit(a[10].as_double()));
  EXPECT_EQ(a[11].as_double(), 0.1);
  EXPECT_EQ(a[12].as_double(), 5e-324);
  // The kind does not survive writing: 1.0 becomes 1 and 1e2 becomes 100, which would read back as
  // integers.
  EXPECT_EQ(*Marshal(*v),
            "[18446744073709551615,-9223372036854775808,9223372036854775807,"
            "18446744073709552000,-9223372036854776000,1,100,0,-0,0,-0,0.1,5e-324]");
}

TEST(JsonParseTest, ParseObject) {
  auto o = ParseObject(R"({"a":1})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->at("a").as_int64(), 1);
  // A null document counts as an object without members, so callers see each field as absent.
  // Other kinds, such as an array, are errors.
  auto null = ParseObject("null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->empty());
  auto arr = ParseObject("[]");
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().message(), "json: cannot unmarshal array into a value of type object");
}

// Decoding records: one object with every kind of field the readers see.
class JsonFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several fields sit on a border: "big" is one above the int32 maximum but fits uint32, "u" is
    // the uint64 maximum, and "one" and "e2" are whole numbers that the parser holds as doubles.
    auto o = ParseObject(R"({
      "s": "x", "i": -5, "u": 18446744073709551615, "f": 1.5, "one": 1.0, "e2": 1e2,
      "neg": -1, "b": true, "n": null, "l": ["a", "b"], "empty": [], "mixed": ["a", 1],
      "nulls": ["a", null], "big": 2147483648, "t": "2026-01-02T03:04:05.12-05:30",
      "badt": "2026-13-01T00:00:00Z", "d": 86400000000000, "bytes": "AAEC/w==",
      "badbytes": "AA=A", "obj": {"k": 1}, "arr": [{}], "m": {"b": "y", "c": null}
    })");
    ASSERT_TRUE(o.ok()) << o.error().message();
    obj_ = std::move(*o);
  }
  // Parsed anew for each test by SetUp, and only read by the tests.
  bj::object obj_;
};

TEST_F(JsonFieldTest, ReadsValues) {
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  double f = 0;
  bool b = false;
  std::vector<std::string> l;
  std::vector<uint8_t> bytes;
  TimeWithOffset t;
  std::chrono::nanoseconds d{};
  // Both pointers start as null, so the later checks show that the getters really set them.
  const bj::object* o = nullptr;
  const bj::array* arr = nullptr;
  ASSERT_TRUE(GetString(obj_, "s", &s).ok());
  ASSERT_TRUE(GetInt64(obj_, "i", &i).ok());
  ASSERT_TRUE(GetUint64(obj_, "u", &u).ok());
  ASSERT_TRUE(GetInt32(obj_, "i", &i32).ok());
  ASSERT_TRUE(GetUint32(obj_, "big", &u32).ok());
  ASSERT_TRUE(GetBool(obj_, "b", &b).ok());
  ASSERT_TRUE(GetStringList(obj_, "l", &l).ok());
  ASSERT_TRUE(GetBytes(obj_, "bytes", &bytes).ok());
  ASSERT_TRUE(GetTime(obj_, "t", &t).ok());
  ASSERT_TRUE(GetDuration(obj_, "d", &d).ok());
  ASSERT_TRUE(GetObject(obj_, "obj", &o).ok());
  ASSERT_TRUE(GetArray(obj_, "arr", &arr).ok());
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, -5);
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(u32, 2147483648u);
  EXPECT_TRUE(b);
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 2, 255}));
  // Formatting gives the input back, so the fraction and the offset of -05:30 are both kept
  // instead of being turned into UTC.
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-01-02T03:04:05.12-05:30");
  EXPECT_EQ(d, 24h);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->at("k").as_int64(), 1);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr->size(), 1u);

  // Any number reads as a double.
  for (const auto& [key, want] : {std::pair{"f", 1.5}, {"i", -5.0}, {"one", 1.0}, {"u", 0x1p64}}) {
    // "u" is 2^64-1, which a double cannot hold, so it is rounded to 2^64. Reading as a double
    // accepts such a loss, unlike the integer getters.
    ASSERT_TRUE(GetDouble(obj_, key, &f).ok());
    EXPECT_EQ(f, want) << key;
  }

  // [] clears a list; a null element reads as the empty string, as in Go.
  ASSERT_TRUE(GetStringList(obj_, "empty", &l).ok());
  EXPECT_TRUE(l.empty());
  ASSERT_TRUE(GetStringList(obj_, "nulls", &l).ok());
  EXPECT_EQ(l, (std::vector<std::string>{"a", ""}));

  // A map is filled, not replaced; a null value reads as "".
  std::map<std::string, std::string, std::less<>> m = {{"a", "x"}, {"b", "old"}};
  ASSERT_TRUE(GetStringMap(obj_, "m", &m).ok());
  EXPECT_EQ(m,
            (std::map<std::string, std::string, std::less<>>{{"a", "x"}, {"b", "y"}, {"c", ""}}));
}

// An absent key and an explicit null both succeed without writing, so a caller can preset a
// default before the call. The result alone does not tell the two apart from a value that was
// read.
TEST_F(JsonFieldTest, AbsentAndNullLeaveOutputUntouched) {
  for (const char* key : {"missing", "n"}) {
    SCOPED_TRACE(key);
    std::string s = "keep";
    int64_t i = 7;
    uint64_t u = 7;
    int32_t i32 = 7;
    uint32_t u32 = 7;
    double f = 7;
    bool b = true;
    std::vector<std::string> l = {"keep"};
    std::vector<uint8_t> bytes = {7};
    TimeWithOffset t{7, 7, 7};
    std::chrono::nanoseconds d{7};
    // One pointer starts non-null and the other null, so a getter that cleared its output or
    // pointed it elsewhere would be noticed.
    const bj::object* o = &obj_;
    const bj::array* arr = nullptr;
    EXPECT_TRUE(GetString(obj_, key, &s).ok());
    EXPECT_TRUE(GetInt64(obj_, key, &i).ok());
    EXPECT_TRUE(GetUint64(obj_, key, &u).ok());
    EXPECT_TRUE(GetInt32(obj_, key, &i32).ok());
    EXPECT_TRUE(GetUint32(obj_, key, &u32).ok());
    EXPECT_TRUE(GetDouble(obj_, key, &f).ok());
    EXPECT_TRUE(GetBool(obj_, key, &b).ok());
    EXPECT_TRUE(GetStringList(obj_, key, &l).ok());
    EXPECT_TRUE(GetBytes(obj_, key, &bytes).ok());
    EXPECT_TRUE(GetTime(obj_, key, &t).ok());
    EXPECT_TRUE(GetDuration(obj_, key, &d).ok());
    EXPECT_TRUE(GetObject(obj_, key, &o).ok());
    EXPECT_TRUE(GetArray(obj_, key, &arr).ok());
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(i, 7);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(i32, 7);
    EXPECT_EQ(u32, 7u);
    EXPECT_EQ(f, 7);
    EXPECT_TRUE(b);
    EXPECT_EQ(l, std::vector<std::string>{"keep"});
    EXPECT_EQ(bytes, std::vector<uint8_t>{7});
    EXPECT_EQ(t, (TimeWithOffset{7, 7, 7}));
    EXPECT_EQ(d.count(), 7);
    EXPECT_EQ(o, &obj_);
    EXPECT_EQ(arr, nullptr);
  }
}

TEST_F(JsonFieldTest, WrongKindsAreErrors) {
  struct Case {
    // Each entry runs one getter on the shared object and returns its result. The value read is
    // local to the lambda and dropped, as only the error matters here.
    std::function<Result<>(const bj::object&)> get;
    std::string error;
  };
  // Makes a getter for the given key, which saves a full lambda for each integer case. The key is
  // held as a pointer, which is fine for the string literals passed in.
  auto uint64_of = [](const char* key) {
    return [key](const bj::object& o) {
      uint64_t v = 0;
      return GetUint64(o, key, &v);
    };
  };
  auto int64_of = [](const char* key) {
    return [key](const bj::object& o) {
      int64_t v = 0;
      return GetInt64(o, key, &v);
    };
  };
  // Integer fields refuse numbers held as doubles even when they are whole: "one" is 1.0, though
  // its message prints it as 1. The messages for numbers that do not fit give the value, while
  // those for a wrong kind name only the kind.
  const Case cases[] = {
      {uint64_of("neg"), "json: cannot unmarshal number -1 into field \"neg\" of type uint64"},
      {uint64_of("f"), "json: cannot unmarshal number 1.5 into field \"f\" of type uint64"},
      {uint64_of("s"), "json: cannot unmarshal string into field \"s\" of type uint64"},
      {int64_of("one"), "json: cannot unmarshal number 1 into field \"one\" of type int64"},
      {int64_of("e2"), "json: cannot unmarshal number 100 into field \"e2\" of type int64"},
      {int64_of("u"),
       "json: cannot unmarshal number 18446744073709551615 into field \"u\" of type int64"},
      {int64_of("b"), "json: cannot unmarshal bool into field \"b\" of type int64"},
      {[](const bj::object& o) {
         // 2147483648 is one above the int32 maximum, so it is refused and not wrapped to a
         // negative number.
         int32_t v;
         return GetInt32(o, "big", &v);
       },
       "json: cannot unmarshal number 2147483648 into field \"big\" of type int32"},
      {[](const bj::object& o) {
         uint32_t v;
         return GetUint32(o, "u", &v);
       },
       "json: cannot unmarshal number 18446744073709551615 into field \"u\" of type uint32"},
      {[](const bj::object& o) {
         uint32_t v;
         return GetUint32(o, "neg", &v);
       },
       "json: cannot unmarshal number -1 into field \"neg\" of type uint32"},
      {[](const bj::object& o) {
         std::string v;
         return GetString(o, "i", &v);
       },
       "json: cannot unmarshal number into field \"i\" of type string"},
      {[](const bj::object& o) {
         std::string v;
         return GetString(o, "obj", &v);
       },
       "json: cannot unmarshal object into field \"obj\" of type string"},
      {[](const bj::object& o) {
         bool v;
         return GetBool(o, "s", &v);
       },
       "json: cannot unmarshal string into field \"s\" of type bool"},
      {[](const bj::object& o) {
         double v;
         return GetDouble(o, "s", &v);
       },
       "json: cannot unmarshal string into field \"s\" of type float64"},
      {[](const bj::object& o) {
         std::vector<std::string> v;
         return GetStringList(o, "s", &v);
       },
       "json: cannot unmarshal string into field \"s\" of type []string"},
      {[](const bj::object& o) {
         std::vector<std::string> v;
         // The list itself is the right kind, so the error describes the element 1 and asks for a
         // string, under the name of the list's field.
         return GetStringList(o, "mixed", &v);
       },
       "json: cannot unmarshal number into field \"mixed\" of type string"},
      {[](const bj::object& o) {
         std::map<std::string, std::string, std::less<>> v;
         return GetStringMap(o, "l", &v);
       },
       "json: cannot unmarshal array into field \"l\" of type map[string]string"},
      {[](const bj::object& o) {
         std::map<std::string, std::string, std::less<>> v;
         // The fault lies in the member "k", but the message names the field that was asked for.
         return GetStringMap(o, "obj", &v);
       },
       "json: cannot unmarshal number into field \"obj\" of type string"},
      {[](const bj::object& o) {
         std::vector<uint8_t> v;
         return GetBytes(o, "i", &v);
       },
       "json: cannot unmarshal number into field \"i\" of type []uint8"},
      {[](const bj::object& o) {
         std::vector<uint8_t> v;
         // The decoder's own message is passed on unchanged. In "AA=A" the offset 3 is the letter
         // that follows the padding.
         return GetBytes(o, "badbytes", &v);
       },
       "illegal base64 data at input byte 3"},
      {[](const bj::object& o) {
         TimeWithOffset v;
         return GetTime(o, "badt", &v);
       },
       "parsing time \"2026-13-01T00:00:00Z\": month out of range"},
      {[](const bj::object& o) {
         TimeWithOffset v;
         return GetTime(o, "i", &v);
       },
       "json: cannot unmarshal number into field \"i\" of type time.Time"},
      {[](const bj::object& o) {
         std::chrono::nanoseconds v;
         // A duration is a whole number of nanoseconds, so a fraction is refused and not rounded.
         return GetDuration(o, "f", &v);
       },
       "json: cannot unmarshal number 1.5 into field \"f\" of type time.Duration"},
      {[](const bj::object& o) {
         const bj::object* v;
         return GetObject(o, "arr", &v);
       },
       "json: cannot unmarshal array into field \"arr\" of type object"},
      {[](const bj::object& o) {
         const bj::array* v;
         return GetArray(o, "obj", &v);
       },
       "json: cannot unmarshal object into field \"obj\" of type array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = c.get(obj_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(JsonBase64Test, DecodeTable) {
  struct Case {
    std::string text;
    std::optional<std::vector<uint8_t>> want;  // nullopt: an error
  };
  // Padding is required and nothing but line breaks may follow it. CR and LF are skipped wherever
  // they stand, but a space is an error. "+/+/" holds the six-bit values 62, 63, 62, 63, which
  // regroup into fb ff bf.
  const Case cases[] = {
      {"", std::vector<uint8_t>{}},
      {"AA==", std::vector<uint8_t>{0}},
      {"AAA=", std::vector<uint8_t>{0, 0}},
      {"AAEC/w==", std::vector<uint8_t>{0, 1, 2, 255}},
      {"+/+/", std::vector<uint8_t>{0xfb, 0xff, 0xbf}},
      {"AA\r\nEC/w==\n", std::vector<uint8_t>{0, 1, 2, 255}},
      {"A", std::nullopt},
      {"AA", std::nullopt},
      {"AA=", std::nullopt},
      {"A===", std::nullopt},
      {"====", std::nullopt},
      {"AA==AA==", std::nullopt},
      {"AA=A", std::nullopt},
      {"AAA==", std::nullopt},
      {"-_-_", std::nullopt},  // URL alphabet
      {"AA A", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Base64Decode(c.text);
    ASSERT_EQ(r.ok(), c.want.has_value());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.want);
    }
  }
  std::mt19937_64 rng(3);
  // Lengths from 0 to 39 cover the three remainders modulo 3, and so the encodings with no, one
  // and two padding characters.
  for (size_t n = 0; n < 40; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    auto back = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);
  }
}

TEST(JsonParseStrictTest, RefusesRepeatedKeysAtAnyDepth) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Keys are compared after unescaping and within one object only, so an escaped spelling still
  // counts as a repeat while neighbouring or nested objects may share a key.
  const Case cases[] = {
      {R"({"password":"wrong","password":"right"})", false},
      {R"({"a":{"b":1,"b":2}})", false},
      {R"([{"k":1},{"k":2}])", true},  // the same key in two objects
      {R"({"a":{"k":1},"k":2})", true},
      {R"({"":1,"":2})", false},
      {R"({"a\u0062":1,"ab":2})", false},  // the same key, once escaped
      {R"({"x":[{"y":1,"y":1}]})", false},
      {R"({"x":1})", true},
      {"null", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStrict(c.text).ok(), c.ok) << c.text;
    // The ordinary parser takes each of these texts, so a refusal above comes from the check for
    // repeated keys and not from the syntax.
    EXPECT_TRUE(Parse(c.text).ok()) << c.text;
  }
  const auto r = ParseStrict(R"({"password":"wrong","password":"right"})");
  ASSERT_FALSE(r.ok());
  // The second key opens at offset 20 and its closing quote is at 29, the point at which the full
  // key is known.
  EXPECT_EQ(r.error().message(), "json: duplicate key \"password\" at offset 29");
  // Strict parsing keeps the ordinary rules too, here the refusal of invalid UTF-8.
  EXPECT_FALSE(ParseStrict("{\"a\":\"\xff\"}").ok());
}

}  // namespace
}  // namespace zovuduv::util::json
