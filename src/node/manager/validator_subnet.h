// Validator subnets: the division of an epoch's validator set into subnets with bridge
// members, so that a large set does not need a connection between every two validators.
// Below 100 validators everybody peers with everybody ("full_mesh"); from 100 on the names are
// spread over up to 32 subnets by a hash of the epoch seed and the name, and each subnet gets
// up to three members of every other subnet as bridges. The division depends only on the names
// and the seed, so every node computes the same one.
//
//   SubnetTopology t = ComputeSubnetTopology(snapshot.validator_set, snapshot.Hash());
//   std::vector<std::string> peers = t.GetPeersForValidator("v007");
//
// Thread-safety: pure functions and a value type. Errors: none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zovuduv::node {

inline constexpr size_t kSubnetFullMeshBelow = 100;
inline constexpr size_t kValidatorsPerSubnet = 30;
inline constexpr int64_t kMaxSubnets = 32;
inline constexpr size_t kBridgesPerSubnet = 3;
inline constexpr std::string_view kSubnetModeFullMesh = "full_mesh";
inline constexpr std::string_view kSubnetModeSubnet = "subnet";

struct SubnetTopology {
  int64_t subnet_count = 1;
  std::string mode{kSubnetModeFullMesh};
  std::map<std::string, int64_t> assignments;           // name -> subnet
  std::map<int64_t, std::vector<std::string>> subnets;  // subnet -> members, sorted
  // subnet n -> up to three members of each other subnet, in the order of those subnets.
  std::map<int64_t, std::vector<std::string>> bridges;

  // Full mesh: every assigned name but `name`. Subnet mode: the members of its own subnet and
  // up to three new names from the bridges of every other subnet; empty for an unassigned
  // name. Sorted, without `name` and without duplicates.
  std::vector<std::string> GetPeersForValidator(std::string_view name) const;
};

// The first 8 bytes of SHA-256("<seed>:<name>"), big-endian, modulo `count` (> 0).
int64_t ValidatorSubnetHash(std::string_view name, std::string_view seed, int64_t count);

// The bridges of subnet `n`: up to three consecutive members of each other subnet that has
// members, in subnet order, starting at the first 8 bytes (big-endian) of
// SHA-256("<seed>:bridge:<n>:<i>") modulo the subnet's size, where n and i are written as one
// byte each, wrapping around the end of the member list.
std::vector<std::string> ComputeBridgeNodes(
    const std::map<int64_t, std::vector<std::string>>& subnets, int64_t n, std::string_view seed);

SubnetTopology ComputeSubnetTopology(std::vector<std::string> names, std::string_view seed);

}  // namespace zovuduv::node
