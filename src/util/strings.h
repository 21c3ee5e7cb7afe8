// Small string helpers shared by every module. ASCII only: the texts they serve (settings,
// addresses, keys, numbers in hashed texts) are ASCII by definition, so no locale is consulted.
//
// Thread-safety: all functions are pure.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace zovuduv::util {

// Blanks as C's isspace() knows them in the "C" locale: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kAsciiBlanks = " \t\n\v\f\r";

// `s` without leading and trailing blanks.
std::string_view TrimAscii(std::string_view s);

// The first `n` bytes of `s`, or all of `s` when it is shorter: ids and hashes shortened for
// log lines.
constexpr std::string_view Prefix(std::string_view s, size_t n) {
  return s.substr(0, n < s.size() ? n : s.size());
}

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// A copy of `s` with 'A'..'Z' lowered; every other byte unchanged.
std::string AsciiLower(std::string_view s);

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// A copy of `s` with 'a'..'z' raised; every other byte unchanged.
std::string AsciiUpper(std::string_view s);

// Appends the shortest decimal form of `v` ("-12", "0", "18446744073709551615").
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void AppendDecimal(std::string* out,
                                                                              T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

}  // namespace zovuduv::util
