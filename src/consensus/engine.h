// The consensus engine of the process: the validator registry, the highest chain height seen
// on the network, the attestation collector, the equivocation detector and governance; the
// pools and weights the round driver derives from the chain; this node's judgement of each
// validator (reputation, ZideScore, demotions, cooldowns, latency and integrity
// observations, peer reports); and the round state (install, peek, complete, reset).
//
// Determinism: a round is drawn from the chain-derived pools and weights only (never from
// reputation or score), with every pool taken in name order, so every node builds the same
// round for the same inputs. Only StartNewRound installs a round.
//
// One Engine per node manager, never a global: the manager creates it, hands it to every local
// node it creates and destroys it last. The registry holds one ValidatorInfo per known
// validator, keyed by node name; a validator counts as active when it is marked active and was
// seen less than 10 minutes ago.
//
// Claims are bound to keys: an address that was not proven (announced by a peer without a
// signature) never replaces another non-empty address of a record, a public key is kept only
// when it derives the record's address, attestations and governance votes from peers count
// only when their key derives the voter's registered address and their signature holds. A
// remote validator's own announcement, even signed, makes it no validator: fresh keys cost
// nothing, so a record needs standing (a local node, a registration by the node's own
// handshake or promotion, or the chain binding the name to the address); until then the
// announcement is a claim, bounded in number and counted nowhere.
//
// Ownership: the Engine owns its collector, detector and governance; references to them are
// valid while the Engine lives. Records and lists handed out are copies owned by the caller.
//
// Thread-safety: every method may be called from any thread. One reader-writer lock guards the
// registry and the engine's own fields; collector, detector and governance have locks of their
// own and are never called while it is held. Hooks are called only without the lock (the
// bond count is fetched before it is taken); the demotion hook is started on a task of the
// engine's own task group while the lock is held and may call back into the engine. The
// maintenance loop runs through the same task group, which the destructor joins.
// Errors: none of the registry operations fail; unknown names change nothing and read as zero.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/collector.h"
#include "consensus/detector.h"
#include "consensus/governance.h"
#include "consensus/round_info.h"
#include "consensus/selection.h"
#include "consensus/validator_info.h"
#include "core/transaction/transaction.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::core {
class Wallet;
}  // namespace zovuduv::core

namespace zovuduv::consensus {

// The component the engine's log lines name.
inline constexpr std::string_view kEngineComponent = "Engine";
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
// A round needs this many names in its leader pool and committee.
inline constexpr size_t kMinRoundValidators = 3;
inline constexpr size_t kMaxRoundValidators = 50;
inline constexpr util::Nanos kCooldownFallback = std::chrono::minutes(30);
inline constexpr size_t kMaxPeerReports = 20;
inline constexpr uint64_t kMinReportObservations = 30;
// Validators known only from their own signed announcements, kept until the chain gives them
// standing; the oldest claim leaves first.
inline constexpr size_t kMaxValidatorClaims = 256;

// A demoted wallet address may not be promoted again before `until_block`, or for 30 minutes
// after `set_at`, whichever ends first.
struct CooldownInfo {
  uint64_t until_block = 0;
  util::WallTime set_at{};
};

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
  // Whether the chain gives the name standing under the address: it binds the name to that
  // address (blocks produced, registration, liveness records) or bonds name it as candidate.
  // Unset means no remote claim ever gains standing from the chain.
  std::function<bool(std::string_view name, std::string_view address)> has_chain_standing;
};

// A remote validator's own, signed announcement (the signature is checked by the caller).
struct ValidatorClaim {
  std::string name;
  std::string address;
  std::string role;
  std::string version;
  std::string public_key;  // kept only when it derives `address`
  // Whether the sender proved it owns `address` (a signature by its key). An unproven claim
  // only refreshes a known record or takes standing the chain gives; it is never remembered.
  bool proven = true;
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

class RoundRecycler;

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
  // A remote validator's announcement or handshake. A known record is refreshed (as an
  // unproven registration, so its address stays) and so is a name the chain gives standing under
  // the claimed address (the claim then becomes a record); any other proven claim is only
  // remembered: it is counted nowhere, shown inactive in LeaderSnapshot, and at most
  // kMaxValidatorClaims are kept. True when the claim refreshed or made a record holding the
  // claimed address.
  bool RegisterClaimedValidator(const ValidatorClaim& claim) ZV_EXCLUDES(mu_);
  // Turns the remembered claims the chain now gives standing into records; returns how many.
  int PromoteStandingClaims() ZV_EXCLUDES(mu_);
  size_t ClaimCount() const ZV_EXCLUDES(mu_);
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
  // Moves the registration time back and recomputes the reputation (as without bonds); a
  // later time is ignored.
  void SetValidatorRegisteredAt(std::string_view name, util::WallTime t) ZV_EXCLUDES(mu_);

  // --- Liveness and activity.
  // Marks a known record seen now and active and recomputes reputation and score; never
  // creates one.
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

  // --- Round state.
  void SetActiveValidators(std::vector<std::string> names) ZV_EXCLUDES(mu_);
  std::vector<std::string> ActiveValidators() const ZV_EXCLUDES(mu_);

  // --- Chain-derived pools and weights, set by the round driver before each round. Lists
  // and maps are taken over; a never-set (or cleared) map reads as none, a never-set list as
  // empty.
  void SetChainMiners(std::vector<std::string> names) ZV_EXCLUDES(mu_);
  void SetChainAttesters(std::vector<std::string> names) ZV_EXCLUDES(mu_);
  // Newest first.
  void SetRecentBlockMiners(std::vector<std::string> names) ZV_EXCLUDES(mu_);
  // An empty list gives an empty but set set (every round validator then counts unhealthy).
  void SetRecentHealthySet(std::vector<std::string> names) ZV_EXCLUDES(mu_);
  void SetChainCreditLevels(std::optional<NameWeights> m) ZV_EXCLUDES(mu_);
  void SetChainOnChainStrikes(std::optional<NameWeights> m) ZV_EXCLUDES(mu_);
  void SetChainAttestationMissStrikes(std::optional<NameWeights> m) ZV_EXCLUDES(mu_);
  void SetChainPoRScores(std::optional<NameWeights> m) ZV_EXCLUDES(mu_);
  void SetChainAttesterReliability(std::optional<NameWeights> m) ZV_EXCLUDES(mu_);
  void SetChainCommitteeWeights(std::optional<NameWeights> m) ZV_EXCLUDES(mu_);
  std::vector<std::string> GetChainMiners() const ZV_EXCLUDES(mu_);
  std::vector<std::string> GetChainAttesters() const ZV_EXCLUDES(mu_);
  std::vector<std::string> GetRecentBlockMiners() const ZV_EXCLUDES(mu_);
  std::optional<NameWeights> GetChainCreditLevels() const ZV_EXCLUDES(mu_);
  std::optional<NameWeights> GetChainOnChainStrikes() const ZV_EXCLUDES(mu_);
  std::optional<NameWeights> GetChainAttestationMissStrikes() const ZV_EXCLUDES(mu_);
  std::optional<NameWeights> GetChainPoRScores() const ZV_EXCLUDES(mu_);
  std::optional<NameWeights> GetChainAttesterReliability() const ZV_EXCLUDES(mu_);
  std::optional<NameWeights> GetChainCommitteeWeights() const ZV_EXCLUDES(mu_);
  // 0 when the map is unset or lacks the name.
  int64_t GetCreditLevel(std::string_view name) const ZV_EXCLUDES(mu_);
  // Round validators in the healthy set; all of them when the set is unset or empty or none of
  // them is in it; 0 without round validators.
  int GetHealthyActiveValidatorCount() const ZV_EXCLUDES(mu_);
  // Round validators not in the healthy set, in round order; none while the set is unset.
  std::vector<std::string> GetUnhealthyActiveValidators() const ZV_EXCLUDES(mu_);

  // --- Reputation, score and demotion.
  // A miss of the named leader outside its grace period; true when it demoted the validator
  // (then the demotion hook runs on a task of its own).
  bool RecordMissedLeaderRound(std::string_view name) ZV_EXCLUDES(mu_);
  // Raises score and counters to the restored values, never lowers them; a score of 0 with
  // counters is derived from them (10 per mined, 2 per validated block).
  void RestoreZideScore(std::string_view name, uint64_t score, uint64_t validated, uint64_t mined)
      ZV_EXCLUDES(mu_);
  uint64_t GetZideScore(std::string_view name) const ZV_EXCLUDES(mu_);
  uint64_t GetBlocksValidated(std::string_view name) const ZV_EXCLUDES(mu_);
  // Non-zero scores of records with an address; two records on one address give the lowest
  // name's score.
  std::map<std::string, uint64_t> GetAllZideScoresByAddress() const ZV_EXCLUDES(mu_);
  // Score descending, equal scores by name; at most n.
  std::vector<ValidatorInfo> GetTopValidatorsByZideScore(size_t n) const ZV_EXCLUDES(mu_);
  // Reputation, traffic light, score, counters and observations of one record; none when
  // unknown.
  std::optional<boost::json::object> GetValidatorDisciplineInfo(std::string_view name) const
      ZV_EXCLUDES(mu_);
  // In the bootstrap phase any registered miner, afterwards only the current leader.
  bool ValidateBlock(std::string_view miner, uint64_t height) const ZV_EXCLUDES(mu_);

  // --- Cooldowns of demoted addresses.
  void SetAddressCooldown(std::string_view address, uint64_t until_block) ZV_EXCLUDES(mu_);
  bool IsAddressInCooldown(std::string_view address, uint64_t height) const ZV_EXCLUDES(mu_);
  // The cooldown's end height while it is in force, else 0.
  uint64_t GetAddressCooldownUntil(std::string_view address, uint64_t height) const
      ZV_EXCLUDES(mu_);
  void CleanExpiredCooldowns(uint64_t height) ZV_EXCLUDES(mu_);
  void ClearAddressCooldown(std::string_view address) ZV_EXCLUDES(mu_);

  // --- Network observations (samples of 0 or less and unknown names are ignored).
  void RecordLatency(std::string_view name, double ms) ZV_EXCLUDES(mu_);
  void RecordPingRoundTripMs(std::string_view name, double ms) ZV_EXCLUDES(mu_);
  void RecordIntegrityCheck(std::string_view name) ZV_EXCLUDES(mu_);
  void RecordIntegrityViolation(std::string_view name) ZV_EXCLUDES(mu_);
  // Mean, minimum and maximum of the remote validators' averages with the traffic-light level.
  boost::json::object GetRemotePropagationLatencyAggregate() const ZV_EXCLUDES(mu_);
  boost::json::object GetRemotePingRTTAggregate() const ZV_EXCLUDES(mu_);
  // Signed peer reports on remote validators that misbehave, at most 20, walked in name order
  // so that every node picks the same ones. None without a signer; a report that cannot be
  // signed is left out.
  std::vector<core::Transaction> ComputePeerReports(const core::Wallet* signer, uint64_t height,
                                                    int64_t timestamp) const ZV_EXCLUDES(mu_);

  // --- Rounds. Leader and committee are drawn from the chain-derived pools and weights only,
  // so every node builds the same round for the same inputs.
  // Builds the round for height + 1 at (slot, attempt) without installing it; only the decay
  // of old missed-round strikes writes.
  std::shared_ptr<const RoundInfo> PeekRoundInfo(uint64_t height, uint64_t slot, uint64_t attempt)
      ZV_EXCLUDES(mu_);
  // Installs the round for height + 1 at the present slot and attempt (after the slot of the
  // last block's time); none, with the round cleared, when no round can be built.
  std::shared_ptr<const RoundInfo> StartNewRound(std::string_view last_block_hash, uint64_t height,
                                                 int64_t last_block_unix) ZV_EXCLUDES(mu_);
  // The first-choice leaders of the next n attempts of the current round.
  std::vector<std::string> PeekLeaders(uint64_t slot, int n) const ZV_EXCLUDES(mu_);
  // Drops a round the chain has reached or passed.
  void ResetRoundIfStaleTip(uint64_t height) ZV_EXCLUDES(mu_);
  void CompleteRound() ZV_EXCLUDES(mu_);
  // The current round while one is active.
  std::shared_ptr<const RoundInfo> GetCurrentRoundInfo() const ZV_EXCLUDES(mu_);
  bool IsRoundActive() const ZV_EXCLUDES(mu_);
  bool IsLeader(std::string_view name) const ZV_EXCLUDES(mu_);
  bool IsActiveValidator(std::string_view name) const ZV_EXCLUDES(mu_);

  // --- Per-validator round counters.
  // A block produced by the named validator: one more block and leader round, missed rounds
  // and pre-commit strikes cleared, reputation and score recomputed.
  void RecordMinedBlock(std::string_view name) ZV_EXCLUDES(mu_);
  void RecordValidatedBlock(std::string_view name) ZV_EXCLUDES(mu_);
  void ResetPreCommitStrikes(std::string_view name) ZV_EXCLUDES(mu_);
  void ResetMissedLeaderRounds(std::string_view name) ZV_EXCLUDES(mu_);
  void RecordPreCommitMissed(std::string_view name) ZV_EXCLUDES(mu_);
  // Strikes less 2 per whole minute since the last one.
  int GetNoPreCommitStrikes(std::string_view name) const ZV_EXCLUDES(mu_);

  // --- Diagnostic views of the round state.
  boost::json::object LeaderSnapshot() const ZV_EXCLUDES(mu_);
  boost::json::object GetRoundInfo() const ZV_EXCLUDES(mu_);

  // --- Attestations and votes from peers.
  // The collector's check against this registry's address of the named validator, with this
  // engine's detector.
  VerifyResult VerifyAndAddAttestation(const AttestationClaim& claim) ZV_EXCLUDES(mu_);
  // Takes a peer's vote when its key derives the voter's registered address and its signature
  // holds; the weight is the voter's produced blocks, at least 1. False otherwise or when the
  // governance refuses it (unknown proposal, second vote).
  bool ImportSignedVote(const SignedVote& vote) ZV_EXCLUDES(mu_);
  // The checks of ImportSignedVote without the import: the voter is registered under the
  // vote's address, the key derives that address and the signature holds.
  bool VerifySignedVote(const SignedVote& vote) const ZV_EXCLUDES(mu_);

  AttestationCollector& attestations() { return attestations_; }
  EquivocationDetector& equivocations() { return equivocations_; }
  Governance& governance() { return governance_; }
  util::Clock* clock() const { return clock_; }

 private:
  struct RoundBuild;
  // The leader and attester pools in name order as bare records (name and address), with the
  // leader-pool names the registry lacks.
  // `records` point into the registry and are valid while this cache is (any insertion or
  // removal drops it); the weights are the draw weights of the entries at the same positions.
  struct ResolvedPools {
    std::vector<ValidatorInfo> leaders;
    std::vector<ValidatorInfo*> records;  // null for a placeholder
    std::vector<std::string> missing;
    std::string leader_text;         // the leader names joined by ','
    std::string leader_text_digest;  // 16 hex digits of its SHA-256, for the round log
    std::vector<int64_t> leader_weights;
    std::vector<int64_t> leader_committee_weights;
    std::vector<ValidatorInfo> attesters;
    std::vector<int64_t> attester_committee_weights;
  };

  void RaiseMaxSeen(uint64_t height) ZV_EXCLUDES(mu_);
  uint64_t HeightCeiling() const;
  // The bond count of the record's address, asked without the lock; 0 without hook, record
  // or address.
  int PrefetchBondCount(std::string_view name) const ZV_EXCLUDES(mu_);
  // The standing hook's answer, asked without the lock; false without hook.
  bool ChainStanding(std::string_view name, std::string_view address) const ZV_EXCLUDES(mu_);
  void DropClaimLocked(std::string_view name) ZV_REQUIRES(mu_);
  bool InCooldownLocked(std::string_view address, uint64_t height, util::WallTime now) const
      ZV_REQUIRES_SHARED(mu_);
  boost::json::object LatencyAggregateLocked(bool ping) const ZV_REQUIRES_SHARED(mu_);
  // The leader pool in name order as bare records (name and address); names the registry
  // lacks are listed in `missing`.
  std::vector<ValidatorInfo> ResolvePoolLocked(const std::vector<std::string>& names,
                                               std::vector<std::string>* missing) const
      ZV_REQUIRES_SHARED(mu_);
  // The cached pools; resolved again after the pools or the registry changed.
  std::shared_ptr<const ResolvedPools> PoolsLocked() ZV_REQUIRES(mu_);
  std::optional<RoundBuild> BuildRoundLocked(uint64_t height, uint64_t round, uint64_t slot,
                                             uint64_t attempt, util::WallTime first_attempt_start)
      ZV_REQUIRES(mu_);

  util::Clock* const clock_;
  const int64_t genesis_timestamp_;
  mutable util::RWLock mu_;
  std::map<std::string, ValidatorInfo, std::less<>> validators_ ZV_GUARDED_BY(mu_);
  // Claims without standing by name, with their order of last refresh (oldest first).
  struct ClaimEntry {
    ValidatorClaim claim;
    util::WallTime last_seen{};
    uint64_t order = 0;
  };
  std::map<std::string, ClaimEntry, std::less<>> claims_ ZV_GUARDED_BY(mu_);
  std::map<uint64_t, std::string> claim_order_ ZV_GUARDED_BY(mu_);
  uint64_t next_claim_order_ ZV_GUARDED_BY(mu_) = 0;
  std::vector<std::string> active_validators_ ZV_GUARDED_BY(mu_);
  uint64_t max_seen_network_height_ ZV_GUARDED_BY(mu_) = 0;
  bool is_bootstrap_ ZV_GUARDED_BY(mu_) = true;
  EngineHooks hooks_ ZV_GUARDED_BY(mu_);

  std::optional<std::vector<std::string>> chain_miner_names_ ZV_GUARDED_BY(mu_);
  std::optional<std::vector<std::string>> chain_attester_names_ ZV_GUARDED_BY(mu_);
  std::optional<std::vector<std::string>> recent_block_miners_ ZV_GUARDED_BY(mu_);
  std::optional<std::set<std::string, std::less<>>> recent_healthy_set_ ZV_GUARDED_BY(mu_);
  std::optional<NameWeights> chain_credit_levels_ ZV_GUARDED_BY(mu_);
  std::optional<NameWeights> chain_on_chain_strikes_ ZV_GUARDED_BY(mu_);
  std::optional<NameWeights> chain_attestation_miss_strikes_ ZV_GUARDED_BY(mu_);
  std::optional<NameWeights> chain_por_scores_ ZV_GUARDED_BY(mu_);
  std::optional<NameWeights> chain_attester_reliability_ ZV_GUARDED_BY(mu_);
  std::optional<NameWeights> chain_committee_weights_ ZV_GUARDED_BY(mu_);

  // Dropped by every change of the pools, the credit levels, the committee weights or of a
  // record's name or address.
  std::shared_ptr<const ResolvedPools> resolved_pools_ ZV_GUARDED_BY(mu_);

  std::map<std::string, CooldownInfo, std::less<>> cooldowns_ ZV_GUARDED_BY(mu_);

  uint64_t current_round_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t current_slot_ ZV_GUARDED_BY(mu_) = 0;
  std::string current_leader_ ZV_GUARDED_BY(mu_);
  util::WallTime round_start_time_ ZV_GUARDED_BY(mu_){};
  std::string last_block_hash_ ZV_GUARDED_BY(mu_);
  bool round_active_ ZV_GUARDED_BY(mu_) = false;
  std::shared_ptr<const RoundInfo> current_round_info_ ZV_GUARDED_BY(mu_);
  // Takes back round records once nobody holds them, so that a build refills the lists of the
  // last dropped one instead of allocating them again; outlives the engine while records do.
  std::shared_ptr<RoundRecycler> round_recycler_ ZV_GUARDED_BY(mu_);
  uint64_t round_attempt_ ZV_GUARDED_BY(mu_) = 0;
  util::WallTime first_attempt_start_ ZV_GUARDED_BY(mu_){};
  uint64_t last_chain_height_ ZV_GUARDED_BY(mu_) = 0;

  AttestationCollector attestations_;
  EquivocationDetector equivocations_;
  Governance governance_;
  // Last member: joined first, while everything its loop uses still exists.
  ruriro::TaskGroup tasks_;
};

}  // namespace zovuduv::consensus
