/*
 * Draws random node names, checks given ones and cleans name lists. MissingNodeNames builds on
 * UniqueNodeNames, so both share one idea of which names count as the same.
 */
#include "node/instance/names.h"

#include <array>
#include <cstdint>
#include <unordered_set>

#include "util/format.h"
#include "util/random.h"
#include "util/strings.h"

namespace zovuduv::node {

util::Result<std::string> GenerateNodeName() {
  std::string name;
  name.reserve(kGeneratedNameLength);
  // Rejection sampling keeps every character equally likely: 248 is the largest multiple of 62
  // that fits a byte.
  constexpr unsigned kLimit = 256 - 256 % kNodeNameAlphabet.size();
  // Rejected bytes may leave a buffer short of seven characters, so fresh ones are drawn until the
  // name is full.
  while (name.size() < kGeneratedNameLength) {
    std::array<uint8_t, 16> buf{};
    ZV_RETURN_IF_ERROR(util::RandomBytes(buf));
    for (uint8_t b : buf) {
      if (b >= kLimit) continue;
      // Each character is hit by four byte values: 0, 62, 124 and 186 all give 'A'.
      name.push_back(kNodeNameAlphabet[b % kNodeNameAlphabet.size()]);
      if (name.size() == kGeneratedNameLength) break;
    }
  }
  return name;
}

util::Result<> ValidateNodeName(std::string_view name) {
  const std::string_view trimmed = util::TrimAscii(name);
  bool bad = trimmed.empty() || name == "." || name == "..";
  for (char c : name) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and count as control
    // characters: 0xC3 would be -61.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) bad = true;
  }
  if (bad) return util::Errorf("ungueltiger Node-Name: %q", name);
  return {};
}

std::vector<std::string> UniqueNodeNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : names) {
    std::string name(util::TrimAscii(raw));
    // insert reports false for a name already seen, so one call both tests and records it.
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> MissingNodeNames(const std::vector<std::string>& wanted,
                                          const std::vector<std::string>& reached) {
  const std::unordered_set<std::string> got(reached.begin(), reached.end());
  std::vector<std::string> out;
  for (std::string& name : UniqueNodeNames(wanted)) {
    if (!got.contains(name)) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace zovuduv::node
