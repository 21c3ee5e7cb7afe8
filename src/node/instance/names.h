// Node names: generated names, the rule that keeps a name usable as a folder name, and the
// normalising of name lists the consensus senders use.
//
// Thread-safety: pure functions (GenerateNodeName reads the secure random source).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zovuduv::node {

inline constexpr std::string_view kNodeNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t kGeneratedNameLength = 7;

// Seven characters drawn uniformly from kNodeNameAlphabet by the secure random source.
// Error: the random source's.
util::Result<std::string> GenerateNodeName();

// A node name becomes its folder name, so one with a path separator, "." or "..", a control
// character or nothing but blanks is refused: "ungueltiger Node-Name: %q".
util::Result<> ValidateNodeName(std::string_view name);

// Each name trimmed, empty ones dropped, later duplicates dropped; first-appearance order.
std::vector<std::string> UniqueNodeNames(const std::vector<std::string>& names);
// UniqueNodeNames(wanted) minus the names in `reached` (exact comparison), in order.
std::vector<std::string> MissingNodeNames(const std::vector<std::string>& wanted,
                                          const std::vector<std::string>& reached);

}  // namespace zovuduv::node
