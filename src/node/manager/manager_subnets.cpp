// The per-epoch subnet division of the validator set, handed to the local validators' hosts.
#include <string>
#include <vector>

#include "logging/logger.h"
#include "network/node_host.h"
#include "node/manager/manager.h"
#include "node/manager/validator_subnet.h"

namespace zovuduv::node {

// Computes one topology from the epoch's validator set and the snapshot's hash, then gives each
// local validator its own part. A null snapshot or an empty set changes nothing, so hosts keep
// their earlier peer sets.
void Manager::UpdateSubnetTopology(const core::EpochSnapshot* snapshot) {
  if (snapshot == nullptr || snapshot->validator_set.empty()) return;
  const SubnetTopology t = ComputeSubnetTopology(snapshot->validator_set, snapshot->Hash());
  logging::Info(logging::kCatConsensus, kManagerV2Component,
                "[SUBNET] Mode=%s Subnets=%d Validators=%d", t.mode, t.subnet_count,
                static_cast<int64_t>(t.assignments.size()));
  const bool full_mesh = t.mode == kSubnetModeFullMesh;
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    network::NodeHost* host = node->host();
    if (host == nullptr || !network::IsValidatorRole(node->role())) continue;
    const auto own = t.assignments.find(name);
    // A local validator outside the epoch's set keeps the set it has.
    if (own == t.assignments.end()) continue;
    network::SubnetPeerSet set;
    set.mode = t.mode;
    set.subnet_id = own->second;
    set.subnet_count = t.subnet_count;
    set.target_peers = t.GetPeersForValidator(name);
    for (const std::string& peer : set.target_peers) {
      const auto at = t.assignments.find(peer);
      // In full mesh every target counts as a subnet peer. Otherwise the peer's own assignment
      // decides: for a validator in subnet 2, a peer in 2 goes to subnet_peers and a peer in 0 to
      // bridge_peers, as does a peer without an assignment.
      if (full_mesh || (at != t.assignments.end() && at->second == own->second)) {
        set.subnet_peers.push_back(peer);
      } else {
        set.bridge_peers.push_back(peer);
      }
    }
    logging::Debug(logging::kCatConsensus, name,
                   "[SUBNET] Subnet=%d TargetPeers=%d (subnet=%d bridge=%d)", set.subnet_id,
                   static_cast<int64_t>(set.target_peers.size()),
                   static_cast<int64_t>(set.subnet_peers.size()),
                   static_cast<int64_t>(set.bridge_peers.size()));
    // The set is moved away here, so the log line that reads its sizes has to come before.
    host->SetSubnetPeerSet(std::move(set));
  }
}

}  // namespace zovuduv::node
