// The consensus engine of the process: the validator registry, the highest chain height seen
// on the network, the attestation collector, the equivocation detector and governance.
//
// One Engine per node manager, never a global: the manager creates it, hands it to every local
// node it creates and destroys it last. The registry holds one ValidatorInfo per known
// validator, keyed by node name; a validator counts as active when it is marked active and was
// seen less than 10 minutes ago.
//
// Claims are bound to keys: an address that was not proven (announced by a peer without a
// signature) never replaces another non-empty address of a record, a public key is kept only
// when it derives the record's address, attestations and governance votes from peers count
// only when their key derives the voter's registered address and their signature holds.
//
// Ownership: the Engine owns its collector, detector and governance; references to them are
// valid while the Engine lives. Records and lists handed out are copies owned by the caller.
//
// Thread-safety: every method may be called from any thread. One reader-writer lock guards the
// registry and the engine's own fields; collector, detector and governance have locks of their
// own and are never called while it is held. Hooks are called only without the lock; the
// maintenance loop runs through the engine's own task group and is joined by the destructor.
// Errors: none of the registry operations fail; unknown names change nothing and read as zero.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/collector.h"
#include "consensus/detector.h"
#include "consensus/governance.h"
#include "consensus/validator_info.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::consensus {

inline constexpr util::Nanos kActiveWindow = std::chrono::minutes(10);
inline constexpr util::Nanos kRegistrationGrace = std::chrono::minutes(5);
inline constexpr int kInitialReputation = 50;
inline constexpr uint64_t kBootstrapMaxHeight = 30;
// Blocks are at least this far apart, which caps the height a chain can have reached.
inline constexpr std::chrono::seconds kMinBlockSpacing{3};
inline constexpr util::Nanos kMaintenanceInterval = std::chrono::seconds(60);
// Slot records of the equivocation detector are kept this many blocks below the chain height.
inline constexpr uint64_t kEquivocationWindowBlocks = 2880;
inline constexpr std::string_view kRolePremiumValidator = "validator-premium";
inline constexpr std::string_view kUnknownVersionLabel = "(unbekannt)";

// Whether a registration's address is backed by a key (a local node, the chain's name to
// address record, a verified handshake) or only claimed by a peer.
enum class AddressProof { kUnproven, kProven };

struct EngineOptions {
  util::Clock* clock = nullptr;  // not owned; null means the process clock
  // Unix seconds of the genesis block, the zero of the network height ceiling; 0 takes the
  // genesis of the network phase in force.
  int64_t genesis_timestamp = 0;
  GovernanceConfig governance;
};

struct EngineHooks {
  // Number of active bonds naming the wallet address as candidate.
  std::function<int(std::string_view address)> get_active_bond_count;
  std::function<void(const std::string& name, const std::string& address,
                     const std::string& reason)>
      on_validator_demoted;
  // The local chain height, for pruning the detector; unset means no pruning.
  std::function<uint64_t()> chain_height;
};

// A governance vote received from a peer.
struct SignedVote {
  std::string proposal_id;
  std::string validator;
  std::string address;
  bool choice = false;
  int64_t timestamp_unix = 0;
  std::string public_key;  // hex
  std::string signature;   // hex, over GovernanceVoteSignText
};

using KeepNames = std::map<std::string, bool, std::less<>>;

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  // Stops and joins the maintenance loop.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void SetHooks(EngineHooks hooks) ZV_EXCLUDES(mu_);
  // Starts the loop that every minute drops old attestation entries and old detector records.
  void StartMaintenance();
  // One pass of that loop.
  void RunMaintenance() ZV_EXCLUDES(mu_);

  // --- Registration.
  // Adds a record or refreshes one: address, local and mining flags are taken and the record
  // marked active; a local registration also refreshes last-seen and the version. Counters,
  // reputation, score and grace period of a known record stay. An unproven address that would
  // replace another non-empty address is ignored with the whole registration.
  void RegisterValidator(std::string_view name, std::string_view address, bool is_local,
                         bool is_mining, AddressProof proof) ZV_EXCLUDES(mu_);
  void UnregisterValidator(std::string_view name) ZV_EXCLUDES(mu_);
  // Removes remote records not in `keep` whose last sign of life is not later than now -
  // max_age (never seen counts as old). Returns the number removed.
  int PruneStaleValidators(const KeepNames& keep, util::Nanos max_age) ZV_EXCLUDES(mu_);

  // --- Attributes.
  void SetValidatorRole(std::string_view name, std::string_view role) ZV_EXCLUDES(mu_);
  void SetValidatorVersion(std::string_view name, std::string_view version) ZV_EXCLUDES(mu_);
  std::string GetValidatorVersion(std::string_view name) const ZV_EXCLUDES(mu_);
  // Keeps the key only when it derives the record's (non-empty) address.
  void SetValidatorPublicKey(std::string_view name, std::string_view public_key) ZV_EXCLUDES(mu_);
  // Moves the registration time back; a later time is ignored.
  void SetValidatorRegisteredAt(std::string_view name, util::WallTime t) ZV_EXCLUDES(mu_);

  // Counts a block produced by the named validator (one more block and leader round, its
  // missed-round and pre-commit strikes cleared).
  void RecordMinedBlock(std::string_view name) ZV_EXCLUDES(mu_);

  // --- Liveness and activity.
  // Marks a known record seen now and active; never creates one.
  void UpdateValidatorHeartbeat(std::string_view name) ZV_EXCLUDES(mu_);
  bool IsValidatorRecentlySeen(std::string_view name, util::Nanos within) const ZV_EXCLUDES(mu_);
  // The current round's validator count, or without a round the number of active records.
  int GetActiveValidatorCount() const ZV_EXCLUDES(mu_);
  std::vector<std::string> GetSortedValidatorNames() const ZV_EXCLUDES(mu_);
  // Addresses of active records by name; empty addresses skipped.
  std::vector<std::string> GetActiveValidatorAddresses() const ZV_EXCLUDES(mu_);
  // Names by byte order.
  std::vector<std::string> GetAllMiningValidators() const ZV_EXCLUDES(mu_);
  std::vector<std::string> GetMiningValidatorsSeenInLast(util::Nanos d) const ZV_EXCLUDES(mu_);

  // --- Lookups and counts (lists by name).
  std::optional<ValidatorInfo> GetValidatorInfo(std::string_view name) const ZV_EXCLUDES(mu_);
  bool HasValidator(std::string_view name) const ZV_EXCLUDES(mu_);
  std::vector<ValidatorInfo> GetAllValidatorInfos() const ZV_EXCLUDES(mu_);
  std::vector<std::string> GetAllValidatorNames() const ZV_EXCLUDES(mu_);
  KnownAddresses GetKnownValidatorAddresses() const ZV_EXCLUDES(mu_);
  // Non-empty addresses; two records on one address give the lowest name.
  std::map<std::string, std::string> GetAddressToNameMap() const ZV_EXCLUDES(mu_);
  std::string GetValidatorAddress(std::string_view name) const ZV_EXCLUDES(mu_);
  // Records with role "validator-premium" marked active (last-seen is not looked at).
  int GetPremiumValidatorCount() const ZV_EXCLUDES(mu_);
  int GetLocalPremiumValidatorCount() const ZV_EXCLUDES(mu_);

  // --- Versions.
  // Trimmed version to count; records without one under "(unbekannt)".
  std::map<std::string, int> GetValidatorVersionHistogram() const ZV_EXCLUDES(mu_);
  // Records with a version older than `signalled`; 0 for an empty signalled version.
  int CountValidatorsWhereSignaledVersionIsNewer(std::string_view signalled) const ZV_EXCLUDES(mu_);

  // --- Highest chain height seen on the network.
  // Raises the value; a height above what the chain can have reached by now ((now - genesis) /
  // 3 s + 1) is ignored, so a liar cannot end the bootstrap phase.
  void UpdateMaxSeenNetworkHeight(uint64_t height) ZV_EXCLUDES(mu_);
  void ClampMaxSeenNetworkHeight(uint64_t height) ZV_EXCLUDES(mu_);
  // Overwrites, also with a lower value (local decisions only).
  void ForceSetMaxSeenNetworkHeight(uint64_t height) ZV_EXCLUDES(mu_);
  void ResetMaxSeenNetworkHeight() ZV_EXCLUDES(mu_);
  uint64_t GetMaxSeenNetworkHeight() const ZV_EXCLUDES(mu_);
  // Whether max(local height, highest seen) is at most 30.
  bool IsNetworkBootstrapPhase(uint64_t local_height) const ZV_EXCLUDES(mu_);
  bool IsBootstrap() const ZV_EXCLUDES(mu_);
  void SetBootstrap(bool on) ZV_EXCLUDES(mu_);

  // --- Round state read here (the round builder installs it).
  void SetActiveValidators(std::vector<std::string> names) ZV_EXCLUDES(mu_);
  std::vector<std::string> ActiveValidators() const ZV_EXCLUDES(mu_);

  // --- Attestations and votes from peers.
  // The collector's check against this registry's address of the named validator, with this
  // engine's detector.
  VerifyResult VerifyAndAddAttestation(const AttestationClaim& claim) ZV_EXCLUDES(mu_);
  // Takes a peer's vote when its key derives the voter's registered address and its signature
  // holds; the weight is the voter's produced blocks, at least 1. False otherwise or when the
  // governance refuses it (unknown proposal, second vote).
  bool ImportSignedVote(const SignedVote& vote) ZV_EXCLUDES(mu_);

  AttestationCollector& attestations() { return attestations_; }
  EquivocationDetector& equivocations() { return equivocations_; }
  Governance& governance() { return governance_; }
  util::Clock* clock() const { return clock_; }

 private:
  void RaiseMaxSeen(uint64_t height) ZV_EXCLUDES(mu_);
  uint64_t HeightCeiling() const;

  util::Clock* const clock_;
  const int64_t genesis_timestamp_;
  mutable util::RWLock mu_;
  std::map<std::string, ValidatorInfo, std::less<>> validators_ ZV_GUARDED_BY(mu_);
  std::vector<std::string> active_validators_ ZV_GUARDED_BY(mu_);
  uint64_t max_seen_network_height_ ZV_GUARDED_BY(mu_) = 0;
  bool is_bootstrap_ ZV_GUARDED_BY(mu_) = true;
  EngineHooks hooks_ ZV_GUARDED_BY(mu_);

  AttestationCollector attestations_;
  EquivocationDetector equivocations_;
  Governance governance_;
  // Last member: joined first, while everything its loop uses still exists.
  ruriro::TaskGroup tasks_;
};

}  // namespace zovuduv::consensus
