#include "p2p/peerstore.h"

#include <algorithm>

namespace zovuduv::p2p {

util::MonoTime PeerStore::Expiry(util::MonoTime now, util::Nanos ttl) {
  if (ttl >= kConnectedAddrTTL) return util::MonoTime::max();
  return now + ttl;
}

PeerStore::Record* PeerStore::RecordLocked(const PeerId& peer, util::MonoTime now) {
  auto it = peers_.find(peer);
  if (it != peers_.end()) return &it->second;
  if (peers_.size() >= kMaxPeers) {
    // Drop peers whose only knowledge was addresses that have all expired.
    for (auto i = peers_.begin(); i != peers_.end();) {
      auto& r = i->second;
      std::erase_if(r.addrs, [&](const AddrEntry& a) { return a.expires <= now; });
      if (r.addrs.empty() && r.protocols.empty() && !r.key && r.metadata.empty()) {
        i = peers_.erase(i);
      } else {
        ++i;
      }
    }
    if (peers_.size() >= kMaxPeers) return nullptr;
  }
  return &peers_[peer];
}

void PeerStore::AddAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, util::Nanos ttl) {
  if (!peer.valid() || ttl <= util::Nanos::zero()) return;
  const auto now = clock_.MonotonicNow();
  util::MutexLock lock(&mu_);
  Record* r = RecordLocked(peer, now);
  if (r == nullptr) return;
  for (const Multiaddr& raw : addrs) {
    Multiaddr a = raw.WithoutPeerId();
    if (a.empty()) continue;
    const auto expires = Expiry(now, ttl);
    auto it = std::find_if(r->addrs.begin(), r->addrs.end(),
                           [&](const AddrEntry& e) { return e.addr == a; });
    if (it != r->addrs.end()) {
      if (it->expires <= now || expires > it->expires) {
        it->expires = expires;
        it->ttl = ttl;
      }
      continue;
    }
    std::erase_if(r->addrs, [&](const AddrEntry& e) { return e.expires <= now; });
    if (r->addrs.size() >= kMaxAddrsPerPeer) continue;
    r->addrs.push_back({std::move(a), ttl, expires});
  }
}

void PeerStore::SetAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, util::Nanos ttl) {
  if (!peer.valid()) return;
  const auto now = clock_.MonotonicNow();
  util::MutexLock lock(&mu_);
  Record* r = RecordLocked(peer, now);
  if (r == nullptr) return;
  for (const Multiaddr& raw : addrs) {
    Multiaddr a = raw.WithoutPeerId();
    auto it = std::find_if(r->addrs.begin(), r->addrs.end(),
                           [&](const AddrEntry& e) { return e.addr == a; });
    if (ttl <= util::Nanos::zero()) {
      if (it != r->addrs.end()) r->addrs.erase(it);
    } else if (it != r->addrs.end()) {
      it->ttl = ttl;
      it->expires = Expiry(now, ttl);
    } else if (!a.empty() && r->addrs.size() < kMaxAddrsPerPeer) {
      r->addrs.push_back({std::move(a), ttl, Expiry(now, ttl)});
    }
  }
}

void PeerStore::UpdateAddrs(const PeerId& peer, util::Nanos old_ttl, util::Nanos new_ttl) {
  const auto now = clock_.MonotonicNow();
  util::MutexLock lock(&mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  for (auto& e : it->second.addrs) {
    if (e.ttl == old_ttl) {
      e.ttl = new_ttl;
      e.expires = Expiry(now, new_ttl);
    }
  }
  std::erase_if(it->second.addrs, [&](const AddrEntry& a) { return a.expires <= now; });
}

void PeerStore::ClearAddrs(const PeerId& peer) {
  util::MutexLock lock(&mu_);
  auto it = peers_.find(peer);
  if (it != peers_.end()) it->second.addrs.clear();
}

std::vector<Multiaddr> PeerStore::Addrs(const PeerId& peer) const {
  const auto now = clock_.MonotonicNow();
  util::MutexLock lock(&mu_);
  std::vector<Multiaddr> out;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return out;
  for (const auto& e : it->second.addrs) {
    if (e.expires > now) out.push_back(e.addr);
  }
  return out;
}

void PeerStore::SetProtocols(const PeerId& peer, std::vector<std::string> protocols) {
  if (!peer.valid()) return;
  if (protocols.size() > kMaxProtocolsPerPeer) protocols.resize(kMaxProtocolsPerPeer);
  const auto now = clock_.MonotonicNow();
  util::MutexLock lock(&mu_);
  if (Record* r = RecordLocked(peer, now)) r->protocols = std::move(protocols);
}

std::vector<std::string> PeerStore::Protocols(const PeerId& peer) const {
  util::MutexLock lock(&mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

std::optional<std::string> PeerStore::FirstSupported(const PeerId& peer,
                                                     std::span<const std::string> protocols) const {
  util::MutexLock lock(&mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  for (const std::string& p : protocols) {
    const auto& known = it->second.protocols;
    if (std::find(known.begin(), known.end(), p) != known.end()) return p;
  }
  return std::nullopt;
}

void PeerStore::SetPublicKey(const PeerId& peer, const PublicKey& key) {
  if (!peer.Matches(key)) return;
  const auto now = clock_.MonotonicNow();
  util::MutexLock lock(&mu_);
  if (Record* r = RecordLocked(peer, now)) r->key = key;
}

std::optional<PublicKey> PeerStore::GetPublicKey(const PeerId& peer) const {
  {
    util::MutexLock lock(&mu_);
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second.key) return it->second.key;
  }
  auto inlined = peer.ExtractPublicKey();
  if (inlined.ok()) return *inlined;
  return std::nullopt;
}

void PeerStore::SetMetadata(const PeerId& peer, std::string key, std::string value) {
  if (!peer.valid()) return;
  const auto now = clock_.MonotonicNow();
  util::MutexLock lock(&mu_);
  Record* r = RecordLocked(peer, now);
  if (r == nullptr || (r->metadata.size() >= 16 && !r->metadata.contains(key))) return;
  r->metadata[std::move(key)] = std::move(value);
}

std::optional<std::string> PeerStore::GetMetadata(const PeerId& peer, std::string_view key) const {
  util::MutexLock lock(&mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  auto m = it->second.metadata.find(key);
  if (m == it->second.metadata.end()) return std::nullopt;
  return m->second;
}

std::vector<PeerId> PeerStore::Peers() const {
  util::MutexLock lock(&mu_);
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [id, r] : peers_) out.push_back(id);
  return out;
}

std::vector<PeerId> PeerStore::PeersWithAddrs() const {
  const auto now = clock_.MonotonicNow();
  util::MutexLock lock(&mu_);
  std::vector<PeerId> out;
  for (const auto& [id, r] : peers_) {
    if (std::any_of(r.addrs.begin(), r.addrs.end(),
                    [&](const AddrEntry& e) { return e.expires > now; })) {
      out.push_back(id);
    }
  }
  return out;
}

void PeerStore::RemovePeer(const PeerId& peer) {
  util::MutexLock lock(&mu_);
  peers_.erase(peer);
}

}  // namespace zovuduv::p2p
