// Connection manager: decides which connections a host closes once it holds too many.
//
// Protected peers are never chosen and do not count against the water marks: the limits hold
// for the connections outside the protected set (the validator mesh and the seeds), however
// large that set is. The others rank by the sum of their tag values, lowest first, and among
// equals the newest connection goes first, so long-lived peers stay. Connections younger than
// the grace period are spared. The host asks for victims when a connection was added and
// periodically; it closes them itself.
//
// `ConnToKeep` is the rule by which both ends of duplicate connections keep the same one.
//
// Thread-safety: all methods may be called from any thread (one internal mutex, never held
// while calling out).
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/peer_id.h"
#include "p2p/stream.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::p2p {

// How often a host asks its manager to trim.
inline constexpr util::Nanos kTrimInterval = std::chrono::seconds(5);

struct ConnManagerOptions {
  size_t low_water = 0;   // trimming stops at this many connections
  size_t high_water = 0;  // trimming starts above this many; 0 turns the manager off
  util::Nanos grace_period = std::chrono::seconds(60);  // new connections are never trimmed
};

class ConnManager {
 public:
  // One open connection, as the host sees it.
  struct Conn {
    PeerId peer;
    util::MonoTime opened;  // on `clock`
  };

  // `clock` (not owned) must outlive the manager.
  ConnManager(ConnManagerOptions options, util::Clock* clock);

  bool enabled() const { return options_.high_water > 0; }

  void Protect(const PeerId& peer, std::string_view tag);
  // Returns whether the peer is still protected under another tag.
  bool Unprotect(const PeerId& peer, std::string_view tag);
  bool IsProtected(const PeerId& peer) const;
  void TagPeer(const PeerId& peer, std::string_view tag, int value);
  void UntagPeer(const PeerId& peer, std::string_view tag);

  // Indices into `conns` (all open connections) of those to close: none while at most
  // high_water unprotected ones are open, else enough to bring the unprotected ones down to
  // low_water if the candidates allow.
  std::vector<size_t> SelectVictims(std::span<const Conn> conns) const;

 private:
  const ConnManagerOptions options_;
  util::Clock& clock_;
  mutable util::Mutex mu_;
  std::unordered_map<PeerId, std::set<std::string, std::less<>>> protected_ ZV_GUARDED_BY(mu_);
  std::unordered_map<PeerId, std::map<std::string, int, std::less<>>> tags_ ZV_GUARDED_BY(mu_);
};

// Of several open connections between this host (`self`) and one remote peer, given by their
// directions oldest first, the index of the one to keep: the newest dialled by the side with
// the lower peer id, else the newest. The remote, applying it to its view of the same
// connections, keeps the same one, so simultaneous dials settle on one connection per pair
// without talking about it. A newer connection from the same dialer wins, as the dialer only
// dials again once it no longer sees the older one.
size_t ConnToKeep(const PeerId& self, const PeerId& remote, std::span<const Direction> conns);

}  // namespace zovuduv::p2p
