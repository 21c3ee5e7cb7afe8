// What a host knows of other nodes: the connected-peer table (by peer identity), the known
// nodes (by node name), strikes and bans, all under one lock. The reconnect queue lives with
// the host (`Reconnector`); an explicit ban reaches it through `PeerLinks::OnBanned`.
//
// Records are values: every result is a copy made under the lock; `RLockKnownNodes` is the
// one way to read the live name table.
//
// Bounds: the name table holds at most `kMaxKnownNodes` names. At the bound, second-hand
// names (sibling and node lists, peer exchange, copies between local hosts) are not added; a
// first-hand record replaces the oldest name whose record is not connected.
//
// Name hijack: a name moves to another peer identity only through `Source::kProven` (a
// handshake whose signature proved the identity). Other sources merge their fields into the
// stored record but never change its identity.
//
// Thread-safety: every method may be called from any thread. The lock is never held while
// waiting on the network; `PeerLinks::ClosePeer` is called under it, which is fine because
// the host delivers the resulting disconnect events on its own notification task.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/peer_id.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::network {

inline constexpr size_t kMaxKnownNodes = 1024;
inline constexpr int kStrikeLimit = 5;
inline constexpr util::Nanos kStrikeBanDuration = std::chrono::minutes(30);

// The role texts that make a peer a validator.
bool IsValidatorRole(std::string_view role);

struct PeerInfo {
  p2p::PeerId id;
  std::string node_name;
  std::string display_name;
  std::string role;
  std::string address;
  std::vector<std::string> addrs;
  bool connected = false;
  uint64_t chain_height = 0;
  std::string last_block_hash;
  std::string version;
  bool bootstrap_candidate = false;
  bool premium_qualified = false;
  util::WallTime last_seen{};  // the epoch means never
  uint64_t send_failures = 0;
  uint64_t send_successes = 0;
  bool genesis_validated = false;
  util::WallTime last_failure{};
  std::string last_failure_msg;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// The record's JSON form, which the peer list serves unchanged (its keys bind): the fields in
// their order above, with `display_name`, `last_block_hash`, `version` and
// `last_failure_msg` left out when empty and `bootstrap_candidate`, `premium_qualified` and
// `genesis_validated` when false; no addresses as null; both times in RFC 3339 with the local
// offset, an unset one as the zero time "0001-01-01T00:00:00Z".
void WritePeerInfo(util::json::Writer* w, const PeerInfo& p);

// Copies the non-empty fields of `source` onto `target`. A non-zero height that differs
// clears the target's hash first (so a merge can lower the height). The identity, the two
// flags, the send counters and the failure fields are never merged.
void MergePeerFields(PeerInfo* target, const PeerInfo& source);

// The P2P stack as the tables see it; both calls are local and never block.
class PeerLinks {
 public:
  virtual ~PeerLinks() = default;
  virtual bool IsConnected(const p2p::PeerId& peer) const = 0;
  // Closes every connection to `peer`; disconnect events follow on another task.
  virtual void ClosePeer(const p2p::PeerId& peer) = 0;
  // An explicit ban was recorded (called without the tables' lock).
  virtual void OnBanned(const p2p::PeerId& /*peer*/) {}
};

// Where a record comes from (see the name-hijack rule above).
enum class Source {
  kSecondHand,  // a name another node passed on
  kFirstHand,   // the peer itself, unproven (connection, message, announcement)
  kProven,      // a handshake whose signature proved the peer identity
};

class PeerTables {
 public:
  // `links` and `clock` are not owned and must outlive the tables. `node_name` is the own
  // name (never entered from foreign lists) and the component of the log lines.
  PeerTables(std::string node_name, PeerLinks* links, util::Clock* clock = &util::GetClock());

  const std::string& node_name() const { return node_name_; }

  void AddPeer(const PeerInfo& record, Source source = Source::kFirstHand) ZV_EXCLUDES(mu_);
  // Forgets every name carrying `peer`, then its connected entry.
  void RemovePeer(const p2p::PeerId& peer) ZV_EXCLUDES(mu_);
  // The known-node records when there is at least one, else the connected ones (no filter on
  // live connections); order unspecified.
  std::vector<PeerInfo> GetConnectedPeers() const ZV_EXCLUDES(mu_);
  // The connected-table records whose peer the stack reports as connected.
  std::vector<PeerInfo> GetActualConnectedPeers() const ZV_EXCLUDES(mu_);
  size_t PeerCount() const ZV_EXCLUDES(mu_);
  // The identities of the connected table (what broadcasts go to).
  std::vector<p2p::PeerId> ConnectedPeerIds() const ZV_EXCLUDES(mu_);
  bool HasConnectedEntry(const p2p::PeerId& peer) const ZV_EXCLUDES(mu_);
  std::optional<PeerInfo> GetConnectedEntry(const p2p::PeerId& peer) const ZV_EXCLUDES(mu_);
  // None for a blank name or an unknown one.
  std::optional<PeerInfo> GetKnownPeerByNodeName(std::string_view name) const ZV_EXCLUDES(mu_);
  // Runs `fn` on the live name table under the read lock; `fn` must not call the tables.
  void RLockKnownNodes(const std::function<void(const std::map<std::string, PeerInfo>&)>& fn) const
      ZV_EXCLUDES(mu_);
  std::map<std::string, PeerInfo> GetKnownNodesCopy() const ZV_EXCLUDES(mu_);
  // Stores `record` under its node name as a second-hand record only when the name is new
  // (not blank, not the own name, not known); nothing else changes. True when stored.
  bool AddNameIfAbsent(const PeerInfo& record) ZV_EXCLUDES(mu_);
  // Merges a name table of another local host: never the own name; takes the identity only
  // where the stored one is empty; second-hand for the bound.
  void MergeKnownNodes(const std::map<std::string, PeerInfo>& nodes) ZV_EXCLUDES(mu_);

  // Height updates, on the connected record and every name of the identity; each refreshes
  // last_seen. Info raises only (hash set when taken); Current sets (hash when given);
  // Height sets and clears the hash when the height changes.
  void UpdatePeerChainInfo(const p2p::PeerId& peer, uint64_t height, std::string_view hash)
      ZV_EXCLUDES(mu_);
  void SetPeerCurrentHeight(const p2p::PeerId& peer, uint64_t height, std::string_view hash)
      ZV_EXCLUDES(mu_);
  void UpdatePeerChainHeight(const p2p::PeerId& peer, uint64_t height) ZV_EXCLUDES(mu_);
  bool IsPeerGenesisValidated(const p2p::PeerId& peer) const ZV_EXCLUDES(mu_);
  void SetPeerGenesisValidated(const p2p::PeerId& peer) ZV_EXCLUDES(mu_);
  // Drops connected entries whose peer is no longer connected; returns how many.
  int CleanStalePeers() ZV_EXCLUDES(mu_);

  // Send counters of the connected record; nothing for a peer without one.
  void TrackSendSuccess(const p2p::PeerId& peer) ZV_EXCLUDES(mu_);
  void TrackSendFailure(const p2p::PeerId& peer, std::string text) ZV_EXCLUDES(mu_);

  // One strike; the fifth bans for kStrikeBanDuration, drops the strike entry and the
  // connected entry (names and a queued reconnect stay) and closes the peer's connections.
  void RecordStrike(const p2p::PeerId& peer, std::string_view reason) ZV_EXCLUDES(mu_);
  // Bans for `duration` (a running ban takes the new end), forgets the connected entry,
  // every name of the identity, closes its connections and tells `PeerLinks::OnBanned` (which
  // drops a queued reconnect).
  void BanPeer(const p2p::PeerId& peer, util::Nanos duration, std::string_view reason)
      ZV_EXCLUDES(mu_);
  // Whether a ban is in force; an expired one is removed (and logged) here.
  bool IsBanned(const p2p::PeerId& peer) ZV_EXCLUDES(mu_);
  int StrikeCount(const p2p::PeerId& peer) const ZV_EXCLUDES(mu_);
  // Forgets the peer in both tables and closes its connections; no ban.
  void DisconnectPeer(const p2p::PeerId& peer) ZV_EXCLUDES(mu_);

  // connected_peers, actual_connected_peers, known_nodes, active_strikes, banned_peers,
  // node_name (reconnect_queue and primary_host are the host's to add).
  boost::json::object DiagnosticsSnapshot() const ZV_EXCLUDES(mu_);

 private:
  // The first name carrying `peer` (by name order), else "unknown".
  std::string NameOfLocked(const p2p::PeerId& peer) const ZV_REQUIRES_SHARED(mu_);
  void EraseNamesLocked(const p2p::PeerId& peer) ZV_REQUIRES(mu_);
  // Inserts under a new name, respecting the bound; false when the record was not added.
  bool InsertNameLocked(const std::string& name, const PeerInfo& record, Source source)
      ZV_REQUIRES(mu_);
  template <typename F>
  void ForIdentityLocked(const p2p::PeerId& peer, F fn) ZV_REQUIRES(mu_);

  const std::string node_name_;
  PeerLinks* const links_;
  util::Clock* const clock_;

  mutable util::RWLock mu_;
  std::unordered_map<p2p::PeerId, PeerInfo> connected_ ZV_GUARDED_BY(mu_);
  std::map<std::string, PeerInfo> known_ ZV_GUARDED_BY(mu_);
  std::unordered_map<p2p::PeerId, int> strikes_ ZV_GUARDED_BY(mu_);
  std::unordered_map<p2p::PeerId, util::WallTime> banned_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::network
