/*
 * Spreads a set of validator names over subnets by hash and derives from that who connects to
 * whom. The names are sorted and assigned first, then empty subnets are filled, and the bridges
 * are chosen last, because their choice depends on the final member lists. The finished topology
 * answers peer queries without further hashing.
 */
#include "node/manager/validator_subnet.h"

#include <algorithm>
#include <set>

#include "util/sha256.h"

namespace zovuduv::node {
namespace {

// The first byte ends up highest, whatever the byte order of the machine, so all nodes get the
// same number.
uint64_t FirstEightBytes(const util::Sha256Digest& d) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
  return v;
}

}  // namespace

std::vector<std::string> ComputeBridgeNodes(
    const std::map<int64_t, std::vector<std::string>>& subnets, int64_t n, std::string_view seed) {
  std::vector<std::string> out;
  for (const auto& [i, members] : subnets) {
    if (i == n || members.empty()) continue;
    std::string text(seed);
    text += ":bridge:";
    // The number goes in as one raw byte, not as decimal digits; subnet numbers stay below
    // kMaxSubnets (32), so none is cut off.
    text.push_back(static_cast<char>(static_cast<uint8_t>(n)));
    text += ':';
    text.push_back(static_cast<char>(static_cast<uint8_t>(i)));
    const size_t start = FirstEightBytes(util::Sha256(text)) % members.size();
    const size_t take = std::min(kBridgesPerSubnet, members.size());
    // In a subnet of 5 with start 4 this takes the members 4, 0 and 1.
    for (size_t k = 0; k < take; ++k) out.push_back(members[(start + k) % members.size()]);
  }
  return out;
}

int64_t ValidatorSubnetHash(std::string_view name, std::string_view seed, int64_t count) {
  std::string text(seed);
  text += ':';
  text += name;
  return static_cast<int64_t>(FirstEightBytes(util::Sha256(text)) % static_cast<uint64_t>(count));
}

SubnetTopology ComputeSubnetTopology(std::vector<std::string> names, std::string_view seed) {
  SubnetTopology t;
  if (names.empty()) return t;
  // Makes the result independent of the input order and leaves each member list sorted, since
  // names are appended in this order.
  std::sort(names.begin(), names.end());
  if (names.size() >= kSubnetFullMeshBelow) {
    // 100 names give 100 / 30 = 3 subnets; 990 give 33, capped at 32.
    t.subnet_count =
        std::min<int64_t>(static_cast<int64_t>(names.size() / kValidatorsPerSubnet), kMaxSubnets);
  }
  for (const std::string& name : names) {
    const int64_t s = ValidatorSubnetHash(name, seed, t.subnet_count);
    t.assignments[name] = s;
    t.subnets[s].push_back(name);
  }
  if (t.subnet_count >= 2) {
    for (int64_t i = 0; i < t.subnet_count; ++i) {
      if (!t.subnets[i].empty()) continue;
      // The largest subnet gives up its last member; among equally large ones the lowest
      // number, so that every node moves the same member.
      int64_t largest = 0;
      size_t size = 0;
      for (const auto& [j, members] : t.subnets) {
        if (members.size() > size) {
          largest = j;
          size = members.size();
        }
      }
      if (size <= 1) continue;
      std::vector<std::string>& donor = t.subnets[largest];
      // A copy, because pop_back destroys the element.
      const std::string moved = donor.back();
      donor.pop_back();
      t.subnets[i].push_back(moved);
      t.assignments[moved] = i;
    }
    std::erase_if(t.subnets, [](const auto& e) { return e.second.empty(); });
    for (int64_t n = 0; n < t.subnet_count; ++n)
      t.bridges[n] = ComputeBridgeNodes(t.subnets, n, seed);
    t.mode = std::string(kSubnetModeSubnet);
  }
  return t;
}

std::vector<std::string> SubnetTopology::GetPeersForValidator(std::string_view name) const {
  std::vector<std::string> out;
  if (mode == kSubnetModeFullMesh) {
    for (const auto& [n, s] : assignments) {
      if (n != name) out.push_back(n);
    }
    return out;  // the map's order is sorted
  }
  const auto own = assignments.find(std::string(name));
  if (own == assignments.end()) return out;
  std::set<std::string, std::less<>> seen;
  if (auto it = subnets.find(own->second); it != subnets.end()) {
    for (const std::string& m : it->second) {
      if (m != name) seen.insert(m);
    }
  }
  for (const auto& [i, list] : bridges) {
    if (i == own->second) continue;
    size_t added = 0;
    for (const std::string& b : list) {
      if (added >= kBridgesPerSubnet) break;
      // Another subnet's bridge list can hold members of our own subnet. They are in `seen`
      // already and use up none of the three places.
      if (b == name || seen.contains(b)) continue;
      seen.insert(b);
      ++added;
    }
  }
  return {seen.begin(), seen.end()};
}

}  // namespace zovuduv::node
