// The validator mesh of a host: validators must stay reachable for proposals and attestations.
//
// A validator peer is a known name whose record has an identity other than the own one and a
// validator role; an identity counts once however many names carry it. A mesh pass protects
// every connected validator under "zovuduv-validator" (the connection manager never trims it)
// and schedules a reconnect for the others; banned validators are neither protected nor
// dialled. The loop (`Start`, primary host only) waits 10 s and then passes every 5 s.
//
// Reconnects to one validator are rate-limited to one per 10 s, whoever asks (mesh pass,
// disconnect, consensus code), so they never dial the same validator at once. A reconnect
// dials the peer store's addresses, else the record's address texts (texts naming another
// identity are skipped), on a task of its own with a 10 s limit; a failure with peer-store
// addresses goes to the reconnect queue.
//
// A validator check, when set, narrows the validator peers to the names it passes (the node
// admits only validators with standing, so a claimed role alone earns no dial or protection).
//
// The subnet set is only reported (`GetValidatorMeshStatus`).
//
// Thread-safety: every method may be called from any thread. The tables' lock is held only
// while collecting validators; bans, dials and protection run without it.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "network/peer_tables.h"
#include "network/reconnect.h"
#include "p2p/host.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::network {

inline constexpr std::string_view kValidatorProtectTag = "zovuduv-validator";
inline constexpr util::Nanos kMeshStartDelay = std::chrono::seconds(10);
inline constexpr util::Nanos kMeshPeriod = std::chrono::seconds(5);
inline constexpr util::Nanos kValidatorReconnectThrottle = std::chrono::seconds(10);
inline constexpr util::Nanos kValidatorDialLimit = std::chrono::seconds(10);
inline constexpr util::Nanos kImmediateReconnectDelay = std::chrono::milliseconds(500);

// Set by the node manager's validator subnet assignment.
struct SubnetPeerSet {
  std::string mode;  // "subnet" or "full_mesh"
  int64_t subnet_id = 0;
  int64_t subnet_count = 0;
  std::vector<std::string> target_peers;  // names this validator should keep
  std::vector<std::string> subnet_peers;  // the targets in its own subnet
  std::vector<std::string> bridge_peers;  // the targets in other subnets
};

class ValidatorMesh {
 public:
  // Whether a known name with a validator role is a validator this host keeps in its mesh;
  // called without the tables' lock.
  using ValidatorCheck = std::function<bool(const std::string& name, const PeerInfo& record)>;

  // `host`, `tables`, `reconnector` and `clock` are not owned and must outlive this object.
  ValidatorMesh(p2p::Host* host, PeerTables* tables, Reconnector* reconnector,
                util::Clock* clock = &util::GetClock());
  // Stops the loop and waits for it and every reconnect task.
  ~ValidatorMesh();
  ValidatorMesh(const ValidatorMesh&) = delete;
  ValidatorMesh& operator=(const ValidatorMesh&) = delete;

  // Starts the mesh loop. Call once.
  void Start();
  void Stop();

  // One mesh pass.
  void MaintainValidatorMesh();
  // A named validator lost its last connection: after 500 ms, one dial (rate limit allowing).
  void OnValidatorDisconnected(const p2p::PeerId& peer, const PeerInfo& record);
  // Protects the named validators that are connected and schedules a reconnect for the others
  // (also when the rate limit then suppresses the dial); returns the reconnects scheduled.
  // Names are trimmed; each identity is handled once per call.
  int TriggerValidatorReconnect(std::span<const std::string> names);

  // Limits the mesh (passes, disconnect reconnects, requested reconnects and the status) to
  // the names the check passes; unset, every validator-role name counts.
  void SetValidatorCheck(ValidatorCheck check) ZV_EXCLUDES(mu_);
  void SetSubnetPeerSet(std::optional<SubnetPeerSet> set) ZV_EXCLUDES(mu_);
  std::optional<SubnetPeerSet> GetSubnetPeerSet() const ZV_EXCLUDES(mu_);
  // validators (node_name, peer_id, connected, protected, subnet), total, connected,
  // mesh_interval_ms; with a subnet set also subnet_mode, subnet_id, subnet_count and
  // target_peers.
  boost::json::object GetValidatorMeshStatus() const ZV_EXCLUDES(mu_);

  // False within 10 s of the last allowed attempt for `peer` (and for an empty identity);
  // otherwise records now and allows.
  bool AllowValidatorReconnect(const p2p::PeerId& peer) ZV_EXCLUDES(mu_);

 private:
  struct Validator {
    p2p::PeerId id;
    std::string name;
    PeerInfo record;
  };
  std::vector<Validator> CollectValidators() const ZV_EXCLUDES(mu_);
  bool IsMeshValidator(const std::string& name, const PeerInfo& record) const ZV_EXCLUDES(mu_);
  void ScheduleValidatorReconnect(const p2p::PeerId& peer, const PeerInfo& record);
  // The record's address texts that parse, without a peer part naming another identity.
  static std::vector<p2p::Multiaddr> RecordedAddrs(const PeerInfo& record);

  p2p::Host* const host_;
  PeerTables* const tables_;
  Reconnector* const reconnector_;
  util::Clock* const clock_;

  mutable util::Mutex mu_;
  std::unordered_map<p2p::PeerId, util::MonoTime> last_reconnect_ ZV_GUARDED_BY(mu_);
  std::optional<SubnetPeerSet> subnet_ ZV_GUARDED_BY(mu_);
  ValidatorCheck check_ ZV_GUARDED_BY(mu_);

  ruriro::TaskGroup tasks_;  // last: joined before the fields above go
};

}  // namespace zovuduv::network
