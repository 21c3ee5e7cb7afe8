// The peer registry: the validators' P2P endpoints as the chain records them, keyed by
// validator address, and the payloads of `peer_register`, `peer_check` and `validator_alive`.
//
// Validators enter with a registration, stay active while they send liveness transactions and
// pass the reachability checks of other validators, and leave by deregistration, a pause, or
// failing checks of registered checkers for long enough. Entries are never deleted.
//
// Ownership: a PeerRegistry owns its entries; readers get copies, and a copy of a registry
// shares no entry with the original.
// Thread-safety: every method may be called from any thread; writes take the registry's own
// read-write lock exclusively, reads shared, each for its own duration. Lock order: the chain's
// lock before this one; no other manager's lock is held together with it.
// Errors: Register's "Registry voll: %d/%d aktive Eintraege" and the parsers' texts below.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

inline constexpr int kPeerRegistryMaxActive = 40;
// The grace period starts when the fail count exceeds this.
inline constexpr int64_t kPeerRegistryGraceFailCount = 2;
// A failure this many blocks after the grace start deactivates the entry.
inline constexpr uint64_t kPeerRegistryGraceBlocks = 100;

inline constexpr std::string_view kPeerRegisterActionRegister = "register";
inline constexpr std::string_view kPeerRegisterActionDeregister = "deregister";
inline constexpr std::string_view kPeerCheckReachable = "reachable";
inline constexpr std::string_view kPeerCheckUnreachable = "unreachable";
inline constexpr std::string_view kPeerCheckTimeout = "timeout";

struct PeerRegistryEntry {
  std::string validator_address;  // the registering sender; the registry's key
  std::string peer_id;            // base58 peer identity
  std::string multiaddr;          // dial address with peer part
  std::string node_name;
  uint64_t register_block = 0;  // block of the first registration
  bool active = false;
  int64_t fail_count = 0;  // failures from distinct checkers since the last reset
  std::vector<std::string> last_fail_checkers;
  uint64_t grace_start_block = 0;  // 0: no grace runs
  std::string tx_hash;             // the registering transaction
  uint64_t deactivate_block = 0;   // 0 while active

  // Keys validator_address, peer_id, multiaddr, node_name, register_block, active, fail_count,
  // last_fail_checkers (left out when empty), grace_start_block, tx_hash, deactivate_block
  // (left out when 0).
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;

  friend bool operator==(const PeerRegistryEntry&, const PeerRegistryEntry&) = default;
};
util::Result<PeerRegistryEntry> PeerRegistryEntryFromJson(const boost::json::object& o);

class PeerRegistry {
 public:
  PeerRegistry() = default;
  PeerRegistry(const PeerRegistry& other) ZV_EXCLUDES(other.mu_);
  PeerRegistry& operator=(const PeerRegistry& other) ZV_EXCLUDES(mu_, other.mu_);

  // A known address is refreshed (new peer id, multiaddr, node name and tx hash, active, fail
  // state and deactivation cleared, first register block kept), whatever the number of active
  // entries; a new one is refused with "Registry voll: %d/%d aktive Eintraege" when 40 are
  // active, else stored as given.
  util::Result<> Register(PeerRegistryEntry entry) ZV_EXCLUDES(mu_);
  // Marks the entry inactive at `block`; nothing when absent.
  void Deregister(std::string_view address, uint64_t block) ZV_EXCLUDES(mu_);
  // Counts one check of `target` by `checker`; true when it deactivated the entry now.
  // Absent or inactive targets are left alone. A reachable result from anyone resets the fail
  // count, the checkers and the grace. A failure counts once per checker and only from a
  // checker with an active entry of its own: checks cost nothing to send, so unregistered
  // addresses could otherwise push any validator out. The third distinct failure starts the
  // grace; a failure from a further checker 100 or more blocks after its start deactivates.
  bool RecordCheckResult(std::string_view target, std::string_view checker, bool reachable,
                         uint64_t block) ZV_EXCLUDES(mu_);
  // Makes an inactive entry active again with its fail state cleared; no limit applies.
  bool Reactivate(std::string_view address) ZV_EXCLUDES(mu_);

  // Copies, sorted by address so that every node walks them alike.
  std::vector<PeerRegistryEntry> GetActiveEntries() const ZV_EXCLUDES(mu_);
  std::vector<PeerRegistryEntry> GetAllEntries() const ZV_EXCLUDES(mu_);
  std::optional<PeerRegistryEntry> GetEntry(std::string_view address) const ZV_EXCLUDES(mu_);
  int GetActiveCount() const ZV_EXCLUDES(mu_);
  // An entry exists and is active.
  bool IsRegistered(std::string_view address) const ZV_EXCLUDES(mu_);
  // An entry exists, active or not.
  bool HasEntry(std::string_view address) const ZV_EXCLUDES(mu_);
  // The lowest non-empty validator address among the entries (active or not) with this node
  // name; "" for none or for the empty name.
  std::string FindAddressByNodeName(std::string_view node_name) const ZV_EXCLUDES(mu_);

  // Replaces every entry (loading a snapshot); each is stored under its validator address.
  void ReplaceEntries(std::vector<PeerRegistryEntry> entries) ZV_EXCLUDES(mu_);
  // {"entries":{address: entry, ...}} with the addresses in byte order.
  void WriteJson(util::json::Writer* w) const ZV_EXCLUDES(mu_);

 private:
  mutable util::RWLock mu_;
  std::map<std::string, PeerRegistryEntry, std::less<>> entries_ ZV_GUARDED_BY(mu_);
};

// `validator_alive` payload.
struct ValidatorAliveData {
  std::string node_name;  // required
  std::string version;
  std::string peer_id;  // left out when empty
  int64_t ts = 0;       // Unix seconds, left out when 0

  std::string ToJSON() const;
  friend bool operator==(const ValidatorAliveData&, const ValidatorAliveData&) = default;
};

// `peer_register` payload.
struct PeerRegisterData {
  std::string action;  // "register" or "deregister"
  std::string multiaddr;
  std::string peer_id;
  std::string node_name;

  std::string ToJSON() const;
  friend bool operator==(const PeerRegisterData&, const PeerRegisterData&) = default;
};

// `peer_check` payload.
struct PeerCheckData {
  std::string target_address;  // required
  std::string target_multiaddr;
  std::string result;  // "reachable", "unreachable" or "timeout"
  int64_t attempts = 0;
  int64_t latency_ms = 0;
  uint64_t check_block = 0;

  bool reachable() const { return result == kPeerCheckReachable; }
  std::string ToJSON() const;
  friend bool operator==(const PeerCheckData&, const PeerCheckData&) = default;
};

// Decode failures: "ungueltige ValidatorAlive-Daten: %w"; then "node_name ist erforderlich".
util::Result<ValidatorAliveData> ParseValidatorAliveData(std::string_view text);
// Decode failures: "ungueltige PeerRegister-Daten: %w"; then "ungueltige Action: %s (erwartet:
// register oder deregister)"; "register erfordert multiaddr und peer_id".
util::Result<PeerRegisterData> ParsePeerRegisterData(std::string_view text);
// Decode failures: "ungueltige PeerCheck-Daten: %w"; then "ungueltiges Result: %s";
// "target_address ist erforderlich".
util::Result<PeerCheckData> ParsePeerCheckData(std::string_view text);

}  // namespace zovuduv::core
