// The peer maintenance loops: the known-peers cache, the peer exchange, the premium registry
// dials, the sibling auto-connect and the sibling addresses a lonely host dials.
//
// Every pass copies the node list and calls the hosts and chains without the manager lock.
#include "node/manager/manager_peer_loops.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/peer_registry/peer_registry.h"
#include "logging/logger.h"
#include "network/known_peers.h"
#include "node/manager/manager.h"

namespace zovuduv::node {
namespace {

// Keeps the local nodes connected to peers and to one another. A thin adapter exposes three of the
// Manager's passes as PeerMaintenance and leaves their schedule to its caller; the exchange pass
// returns the wait until its next run. One pass stores the connected peers in a file, one dials
// registry entries that no local node is connected to, and two methods work with siblings: one
// dials their addresses, the other collects the addresses of their peers.
inline constexpr util::Nanos kAutoConnectDelay = std::chrono::milliseconds(500);
inline constexpr util::Nanos kPeerExchangeBusy = std::chrono::seconds(60);
inline constexpr util::Nanos kPeerExchangeSparse = std::chrono::seconds(20);
// Compared with the peer count of the best connected node: 7 still means the 20 s wait, 8 means 60
// s.
inline constexpr size_t kPeerExchangeBusyFrom = 8;

class ManagerPeerMaintenance final : public PeerMaintenance {
 public:
  explicit ManagerPeerMaintenance(Manager* mgr) : mgr_(mgr) {}
  void SaveKnownPeers() override { mgr_->SaveKnownPeers(); }
  std::chrono::nanoseconds PeerExchangePass() override { return mgr_->PeerExchangePass(); }
  void ConnectToPremiumRegistryPeers() override { mgr_->ConnectToPremiumRegistryPeers(); }

 private:
  // Not owned: the manager has to outlive each shared pointer to this object.
  Manager* const mgr_;
};

}  // namespace

std::shared_ptr<PeerMaintenance> NewManagerPeerMaintenance(Manager* mgr) {
  return std::make_shared<ManagerPeerMaintenance>(mgr);
}

// An address that already names a peer is returned as it is, whatever the id. Otherwise a valid id
// is needed, and an empty result tells the caller to skip the address.
std::string FullPeerAddr(const std::string& addr, const p2p::PeerId& id) {
  if (addr.find("/p2p/") != std::string::npos) return addr;
  if (!id.valid()) return {};
  return addr + "/p2p/" + id.ToString();
}

// Returns a copy made under the reader lock, so callers can dial for as long as they like without
// holding the chain's lock.
std::vector<core::PeerRegistryEntry> ActiveRegistryEntries(const core::Blockchain& chain) {
  util::ReaderLock lock(&chain.mu());
  return chain.LedgerLocked().peer_registry.GetActiveEntries();
}

void Manager::SaveKnownPeers() {
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  const util::WallTime now = clock_->Now();
  std::vector<network::KnownPeerEntry> entries;
  std::set<std::string> seen;
  for (const auto& [name, node] : *nodes) {
    network::NodeHost* host = node->host();
    if (host == nullptr) continue;
    for (const network::PeerInfo& peer : host->tables().GetConnectedPeers()) {
      for (const std::string& addr : peer.addrs) {
        std::string full = FullPeerAddr(addr, peer.id);
        // Two local nodes may be connected to the same peer; only the first sighting is kept, so
        // one pass raises a success count by one at most.
        if (full.empty() || !seen.insert(full).second) continue;
        entries.push_back(network::KnownPeerEntry{
            .multiaddr = std::move(full),
            .last_seen = util::TimeWithOffset::FromSysTime(now),
            .success_count = 1,
            .role = peer.role.empty() ? std::string(config::kRolePeer) : peer.role,
        });
      }
    }
  }
  // With no connected peer the pass ends before the save, so a moment without connections does not
  // replace the stored list by an empty one.
  if (entries.empty() || data_dir().empty()) return;

  // The file lives in the data folder, the parent of every node folder.
  const std::shared_ptr<const NodeMap> now_nodes = NodesSnapshot();
  if (now_nodes->empty()) return;
  // Any node's folder leads to the same file, so the first will do. The check above matters
  // because begin() of an empty map must not be dereferenced.
  const std::string node_folder = now_nodes->begin()->second->node_dir();

  std::map<std::string, int64_t> stored;
  for (const network::KnownPeerEntry& e : network::LoadKnownPeers(node_folder, clock_)) {
    // emplace keeps the first count if the file lists an address twice.
    stored.emplace(e.multiaddr, e.success_count);
  }
  for (network::KnownPeerEntry& e : entries) {
    // A stored count of 4 becomes 5; an address that is new to the file keeps its 1.
    if (auto it = stored.find(e.multiaddr); it != stored.end()) e.success_count = it->second + 1;
  }
  // Read before the list is moved into the save call, for the log line after it.
  const size_t count = entries.size();
  if (!network::SaveKnownPeers(node_folder, std::move(entries), clock_).ok()) return;
  logging::Debug(logging::kCatP2P, kManagerComponent,
                 "Known Peers Cache gespeichert: %d Peers (v2)", count);
}

util::Nanos Manager::PeerExchangePass() {
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  NodePtr chosen;
  size_t most = 0;
  for (const auto& [name, node] : *nodes) {
    network::NodeHost* host = node->host();
    if (host == nullptr || node->protocol() == nullptr) continue;
    const size_t count = host->tables().PeerCount();
    // The first usable node is taken even with zero peers. After that only a higher count replaces
    // it, so a tie stays with the earlier one in map order.
    if (!chosen || count > most) {
      chosen = node;
      most = count;
    }
  }
  if (!chosen) return kPeerExchangeSparse;
  chosen->BroadcastPeerExchange();
  return most < kPeerExchangeBusyFrom ? kPeerExchangeSparse : kPeerExchangeBusy;
}

void Manager::ConnectToPremiumRegistryPeers() {
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  NodePtr dialler;
  // One node serves the whole pass, so it needs both a chain to read the registry from and a host
  // to dial with.
  for (const auto& [name, node] : *nodes) {
    if (node->host() != nullptr && node->chain() != nullptr) {
      dialler = node;
      break;
    }
  }
  if (!dialler) return;
  const std::vector<core::PeerRegistryEntry> entries = ActiveRegistryEntries(*dialler->chain());
  if (entries.empty()) return;

  std::set<std::string> local_addresses;
  for (const auto& [name, node] : *nodes) {
    if (!node->address().empty()) local_addresses.insert(node->address());
  }
  int connected = 0;
  int already = 0;
  for (const core::PeerRegistryEntry& e : entries) {
    if (local_addresses.contains(e.validator_address) || e.multiaddr.empty()) continue;
    bool known = false;
    // A connection held by any local node counts, so a peer that a sibling already reaches is not
    // dialled again.
    for (const auto& [name, node] : *nodes) {
      network::NodeHost* host = node->host();
      if (host != nullptr && host->IsConnectedToAddr(e.multiaddr)) {
        known = true;
        break;
      }
    }
    if (known) {
      ++already;
      continue;
    }
    const util::Result<> dialled = dialler->host()->ConnectToAddr(e.multiaddr);
    if (!dialled.ok()) {
      logging::Debug(logging::kCatP2P, dialler->name(),
                     "Premium-Registry-Peer %s (%s) nicht erreichbar: %v", e.node_name, e.multiaddr,
                     dialled.error());
      // An unreachable entry does not end the pass; the remaining ones are still tried.
      continue;
    }
    ++connected;
  }
  if (connected > 0) {
    logging::Info(logging::kCatP2P, dialler->name(),
                  "Premium-Registry Bootstrap: %d neue Peers verbunden, %d bereits verbunden "
                  "(von %d Registry-Eintraegen)",
                  connected, already, entries.size());
  }
}

void Manager::AutoConnectLocalNodes(Node& node, std::stop_token stop) {
  // A false return ends the call before any sibling is looked up or dialled.
  if (!clock_->SleepFor(kAutoConnectDelay, stop)) return;
  network::NodeHost* host = node.host();
  if (host == nullptr) return;
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  for (const auto& [name, sibling] : *nodes) {
    // Checked once per sibling, so a stop request takes effect between two of them.
    if (stop.stop_requested()) return;
    if (name == node.name()) continue;
    network::NodeHost* sibling_host = sibling->host();
    if (sibling_host == nullptr) continue;
    const std::vector<std::string> addrs = sibling_host->GetMultiaddrs();
    if (addrs.empty()) continue;
    host->ConnectToBootstrapPeers(addrs);
    logging::Debug(logging::kCatManager, "AutoConnect", "%s → %s", node.name(), name);
  }
}

// Returns the addresses of peers that the other nodes are connected to, not those of the nodes
// themselves. The excluded node adds nothing, and an address known to several nodes appears once,
// at its first sighting.
std::vector<std::string> Manager::CollectSiblingPeerAddrs(const std::string& excluded) const {
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& [name, node] : *nodes) {
    if (name == excluded) continue;
    network::NodeHost* host = node->host();
    if (host == nullptr) continue;
    p2p::Host& stack = host->host();
    for (const p2p::PeerId& peer : stack.ConnectedPeers()) {
      for (const p2p::Multiaddr& addr : stack.peer_store().Addrs(peer)) {
        std::string full = addr.ToString() + "/p2p/" + peer.ToString();
        // insert copies the text into the set, so it can still be moved into the result
        // afterwards.
        if (seen.insert(full).second) out.push_back(std::move(full));
      }
    }
  }
  return out;
}

}  // namespace zovuduv::node
