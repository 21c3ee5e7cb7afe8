// The manager's own peer maintenance passes, the default behind the peer loops that
// restoration starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/blockchain/blockchain.h"
#include "core/peer_registry/peer_registry.h"
#include "node/manager/manager.h"
#include "node/manager/manager_data_services.h"
#include "p2p/peer_id.h"

namespace zovuduv::node {

// Runs each pass on `mgr`, which is not owned: the manager joins its loops before it goes.
std::shared_ptr<PeerMaintenance> NewManagerPeerMaintenance(Manager* mgr);

// The address itself when it already names the peer, else with "/p2p/<id>" appended; empty
// when neither gives a peer part.
std::string FullPeerAddr(const std::string& addr, const p2p::PeerId& id);

// The chain's active registry entries, read under the chain's read lock.
std::vector<core::PeerRegistryEntry> ActiveRegistryEntries(const core::Blockchain& chain);

}  // namespace zovuduv::node
