/*
 * Walks UTF-8 text one unit at a time to trim, lower-case or count it. The string functions step
 * through their input with DecodeAt, which returns a code point or kInvalid together with the
 * bytes to skip. That length is at least 1, so their loops end on malformed input too. Trimming
 * checks units against the white-space ranges; lower-casing maps them through the sorted table and
 * re-encodes them with AppendUtf8.
 */
#include "core/name_service/unicode_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zovuduv::core {
namespace {

struct CodePointPair {
  char32_t first;
  char32_t second;
};

// kSimpleLower (code point -> lower case, sorted) and kWhiteSpace (inclusive ranges).
#include "unicode_tables.inc"

constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t cp;  // kInvalid for a byte that begins no well-formed sequence
  size_t len;   // 1 for an invalid byte
};

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The well-formed UTF-8 sequences of RFC 3629, table 3-7 of the Unicode standard.
Decoded DecodeAt(std::string_view s, size_t i) {
  // Needs i < s.size(): byte(0) is read without consulting left.
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && IsContinuation(byte(1))) {
      return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
    }
    return {kInvalid, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Only the lead byte is given up, so the next byte is decoded afresh: a trailing E2 82 yields
    // two invalid units.
    if (left < 3) return {kInvalid, 1};
    const uint8_t b1 = byte(1);
    // After E0, a second byte below A0 would encode a value under 0x800; after ED, one above 9F
    // would give a surrogate.
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !IsContinuation(byte(2))) return {kInvalid, 1};
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (byte(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return {kInvalid, 1};
    const uint8_t b1 = byte(1);
    // F0 90 begins at 0x10000 and F4 8F ends at 0x10FFFF, which fixes both bounds.
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !IsContinuation(byte(2)) || !IsContinuation(byte(3))) {
      return {kInvalid, 1};
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                                  (byte(3) & 0x3F)),
            4};
  }
  return {kInvalid, 1};
}

// c must not be kInvalid, which would take the four-byte branch; UnicodeLower substitutes U+FFFD
// beforehand.
void AppendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsSpaceUnit(const Decoded& d) { return d.cp != kInvalid && IsUnicodeWhiteSpace(d.cp); }

}  // namespace

bool IsUnicodeWhiteSpace(char32_t c) {
  return std::any_of(std::begin(kWhiteSpace), std::end(kWhiteSpace),
                     [c](const CodePointPair& r) { return c >= r.first && c <= r.second; });
}

char32_t SimpleLowerCase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  // The search finds the first entry not below c, which may belong to a larger code point, hence
  // the equality test afterwards.
  const auto* it = std::lower_bound(std::begin(kSimpleLower), std::end(kSimpleLower), c,
                                    [](const CodePointPair& p, char32_t v) { return p.first < v; });
  return it != std::end(kSimpleLower) && it->first == c ? it->second : c;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = DecodeAt(s, begin);
    if (!IsSpaceUnit(d)) break;
    begin += d.len;
  }
  // The end of the last character that is not white space.
  size_t end = begin;
  // Scans forward because units are decoded from their first byte. For "  a b  " begin is 2 and
  // end moves to 3, then 5, giving "a b".
  for (size_t i = begin; i < s.size();) {
    const Decoded d = DecodeAt(s, i);
    i += d.len;
    if (!IsSpaceUnit(d)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string UnicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = DecodeAt(s, i);
    i += d.len;
    AppendUtf8(&out, d.cp == kInvalid ? char32_t{0xFFFD} : SimpleLowerCase(d.cp));
  }
  return out;
}

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeAt(s, i).len) ++n;
  return n;
}

}  // namespace zovuduv::core
