// What a host knows about other peers: addresses with lifetimes, supported protocols, public
// keys and a little metadata (agent and protocol version from identify).
//
// Address lifetimes follow the usual libp2p classes: permanent (configured peers), connected
// (kept while a connection is open, then lowered to "recently connected"), and temporary
// (learned in passing). Expiry uses the monotonic time of the clock given at construction,
// so tests can drive it.
//
// Bounded: at most kMaxPeers peers (expired entries are dropped first, then new peers are
// refused), kMaxAddrsPerPeer addresses and kMaxProtocolsPerPeer protocols per peer.
//
// Thread-safety: all methods are safe from any thread (one internal mutex, never held while
// calling out).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/identity.h"
#include "p2p/multiaddr.h"
#include "p2p/peer_id.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::p2p {

class PeerStore {
 public:
  static constexpr util::Nanos kPermanentAddrTTL = util::Nanos::max();
  static constexpr util::Nanos kConnectedAddrTTL = util::Nanos::max() - util::Nanos(1);
  static constexpr util::Nanos kRecentlyConnectedAddrTTL = std::chrono::minutes(15);
  static constexpr util::Nanos kTempAddrTTL = std::chrono::minutes(2);
  static constexpr size_t kMaxPeers = 10000;
  static constexpr size_t kMaxAddrsPerPeer = 64;
  static constexpr size_t kMaxProtocolsPerPeer = 256;

  // `clock` (not owned) must outlive the store.
  explicit PeerStore(util::Clock* clock = &util::GetClock()) : clock_(*clock) {}

  // Adds addresses (a /p2p/ suffix is stripped); an address already known keeps the longer
  // of its lifetimes.
  void AddAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, util::Nanos ttl);
  void AddAddr(const PeerId& peer, const Multiaddr& addr, util::Nanos ttl) {
    AddAddrs(peer, std::span<const Multiaddr>(&addr, 1), ttl);
  }
  // Sets the lifetime of these addresses, whatever it was; a zero ttl removes them.
  void SetAddrs(const PeerId& peer, std::span<const Multiaddr> addrs, util::Nanos ttl);
  // Gives every address of `peer` with lifetime `old_ttl` the lifetime `new_ttl`.
  void UpdateAddrs(const PeerId& peer, util::Nanos old_ttl, util::Nanos new_ttl);
  void ClearAddrs(const PeerId& peer);
  // Unexpired addresses, in the order they were first added.
  std::vector<Multiaddr> Addrs(const PeerId& peer) const;

  void SetProtocols(const PeerId& peer, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerId& peer) const;
  // The first of `protocols` the peer is known to support; nullopt when none.
  std::optional<std::string> FirstSupported(const PeerId& peer,
                                            std::span<const std::string> protocols) const;

  // Ignored when the key does not belong to `peer`.
  void SetPublicKey(const PeerId& peer, const PublicKey& key);
  std::optional<PublicKey> GetPublicKey(const PeerId& peer) const;

  void SetMetadata(const PeerId& peer, std::string key, std::string value);
  std::optional<std::string> GetMetadata(const PeerId& peer, std::string_view key) const;

  // Peers with any information, and peers with at least one unexpired address.
  std::vector<PeerId> Peers() const;
  std::vector<PeerId> PeersWithAddrs() const;
  void RemovePeer(const PeerId& peer);

 private:
  struct AddrEntry {
    Multiaddr addr;
    util::Nanos ttl;
    util::MonoTime expires;
  };
  struct Record {
    std::vector<AddrEntry> addrs;
    std::vector<std::string> protocols;
    std::optional<PublicKey> key;
    std::map<std::string, std::string, std::less<>> metadata;
  };
  // Finds or creates the record (nullptr when the store is full).
  Record* RecordLocked(const PeerId& peer, util::MonoTime now) ZV_REQUIRES(mu_);
  static util::MonoTime Expiry(util::MonoTime now, util::Nanos ttl);

  util::Clock& clock_;
  mutable util::Mutex mu_;
  std::unordered_map<PeerId, Record> peers_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::p2p
