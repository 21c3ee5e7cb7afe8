/*
 * Takes the path and query out of a request target and brings paths into one comparable form.
 * ParseTarget splits off the query and decodes the rest with PercentDecode; CleanPath then
 * resolves the segments as a separate step. Decoding has to come first, so that an escaped dot or
 * slash is resolved like a plain one. EscapePath goes the other way, for output.
 */
#include "api/paths.h"

#include <vector>

#include "util/strings.h"

namespace zovuduv::api {
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be there: "%41" has its last one at index 2 of size 3 and passes, "%4"
      // fails.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexDigitValue(text[i + 1]);
      const int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // `<=` lets the last pass see the empty segment after a final slash; `substr` allows a start
  // equal to the size.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(pos, slash - pos);
    if (seg.empty() || seg == ".") {
      // repeated slash or current folder: nothing
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

std::optional<Target> ParseTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t host = target.find("//") + 2;
    const size_t slash = target.find_first_of("/?", host);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return std::nullopt;
  }
  if (target.empty() || target.front() != '/') return std::nullopt;
  const size_t q = target.find('?');
  Target out;
  // A view into the caller's text, which must outlive the Target.
  if (q != std::string_view::npos) out.query = target.substr(q + 1);
  // Split before decoding, so "%3F" stays part of the path.
  auto path = PercentDecode(target.substr(0, q), false);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so bytes from 0x80 up do not turn negative: 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (util::AsciiLower(a[i]) != util::AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace zovuduv::api
