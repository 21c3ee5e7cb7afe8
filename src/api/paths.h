// Request-target parsing and path cleaning shared by the server, the router and the gate, so
// that all of them decide on the same path.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zovuduv::api {

// The value of the hex digit `c` (either case); -1 when it is none.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and "+" as a blank when `plus_as_space`); nullopt for a broken escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// The canonical form of a decoded path: one leading "/", no repeated slashes, "." and ".."
// resolved (".." above the root stays at the root); a final "/" is kept. "" gives "/".
std::string CleanPath(std::string_view path);

struct Target {
  std::string path;        // decoded, not yet cleaned
  std::string_view query;  // raw text after "?", without it
};
// Splits an origin-form target ("/a/b?x=1") or an absolute-form one ("http://h/a"); nullopt
// for anything else or a broken escape in the path.
std::optional<Target> ParseTarget(std::string_view target);

// `path` escaped for a Location header (controls, blanks, "%", "?", "#" and bytes >= 0x7f).
std::string EscapePath(std::string_view path);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace zovuduv::api
