// The address a peer's handshake proved. The peer tables merge second-hand records (sibling
// lists) into a peer's entry, so the address there is a claim; this record holds only what the
// handshake signature bound to the peer identity.
#include <iterator>

#include "network/peer_tables.h"
#include "node/instance/node.h"

namespace zovuduv::node {

std::string Node::ProvenPeerAddress(const p2p::PeerId& peer) const {
  util::MutexLock l(&proven_mu_);
  if (!proven_peers_.contains(peer)) return {};
  const auto it = proven_addresses_.find(peer);
  return it == proven_addresses_.end() ? std::string() : it->second;
}

void Node::RememberProvenAddress(const p2p::PeerId& peer, const std::string& address) {
  util::MutexLock l(&proven_mu_);
  if (address.empty() || !proven_peers_.contains(peer)) {
    proven_addresses_.erase(peer);
    return;
  }
  proven_addresses_[peer] = address;
  if (proven_addresses_.size() > network::kMaxKnownNodes) {
    for (auto it = proven_addresses_.begin(); it != proven_addresses_.end();) {
      it = proven_peers_.contains(it->first) ? std::next(it) : proven_addresses_.erase(it);
    }
  }
}

}  // namespace zovuduv::node
