#include "util/strings.h"

namespace zovuduv::util {

std::string_view TrimAscii(std::string_view s) {
  const size_t b = s.find_first_not_of(kAsciiBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kAsciiBlanks) - b + 1);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

}  // namespace zovuduv::util
