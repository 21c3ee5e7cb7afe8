/*
 * Keeps the table of known validators and checks attestations and votes against the addresses in
 * it. Names enter through RegisterValidator, or through RegisterClaimedValidator, which parks a
 * proven claim in a bounded waiting list until PromoteStandingClaims finds chain standing for it.
 * Heartbeats refresh last_seen, by which the activity queries and PruneStaleValidators judge. One
 * reader-writer lock guards the table, claims, hooks and network height; it is released before the
 * chain hooks and signature checks run, so some methods take it more than once and look a record
 * up again.
 */
#include "consensus/engine.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <utility>

#include "config/phase.h"
#include "config/version.h"
#include "consensus/standing.h"
#include "consensus/time_fields.h"
#include "consensus/version_compare.h"
#include "core/wallet/address.h"
#include "logging/logger.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/time_text.h"

namespace zovuduv::consensus {
namespace {

// Both the flag and the time must hold. A validator seen exactly kActiveWindow ago is already
// inactive.
bool IsActive(const ValidatorInfo& v, util::WallTime now) {
  return v.is_active && now - v.last_seen < kActiveWindow;
}

}  // namespace

// The lambdas each write one key with its value, so the order of the calls is the order of the
// keys. An empty role or public_key is left out, while version is written even when empty.
std::string ValidatorInfo::ToJSON() const {
  std::string out;
  util::json::Writer w(&out);
  const auto str = [&w](std::string_view key, const std::string& v) {
    w.Key(key);
    w.String(v);
  };
  const auto uint = [&w](std::string_view key, uint64_t v) {
    w.Key(key);
    w.Uint(v);
  };
  const auto sint = [&w](std::string_view key, int64_t v) {
    w.Key(key);
    w.Int(v);
  };
  const auto flag = [&w](std::string_view key, bool v) {
    w.Key(key);
    w.Bool(v);
  };
  const auto real = [&w](std::string_view key, double v) {
    w.Key(key);
    w.Double(v);
  };
  w.BeginObject();
  str("name", name);
  str("address", address);
  flag("is_local", is_local);
  flag("is_mining", is_mining);
  WriteTime(&w, "last_seen", last_seen);
  WriteTime(&w, "last_seen_block", last_seen_block);
  uint("blocks_mined", blocks_mined);
  uint("blocks_validated", blocks_validated);
  flag("is_active", is_active);
  sint("missed_rounds", missed_rounds);
  WriteTime(&w, "last_missed_at", last_missed_at);
  uint("total_leader_rounds", total_leader_rounds);
  uint("total_missed_rounds", total_missed_rounds);
  sint("reputation", reputation);
  WriteTime(&w, "registered_at", registered_at);
  WriteTime(&w, "grace_until", grace_until);
  WriteTime(&w, "demoted_at", demoted_at);
  if (!role.empty()) str("role", role);
  str("version", version);
  if (!public_key.empty()) str("public_key", public_key);
  sint("demotion_count", demotion_count);
  uint("zide_score", zide_score);
  WriteTime(&w, "last_zide_score_update", last_zide_score_update);
  uint("last_blocks_mined", last_blocks_mined);
  uint("last_blocks_validated", last_blocks_validated);
  uint("last_total_missed_rounds", last_total_missed_rounds);
  WriteTime(&w, "first_bond_time", first_bond_time);
  real("avg_latency_ms", avg_latency_ms);
  uint("latency_samples", latency_samples);
  real("avg_ping_rtt_ms", avg_ping_rtt_ms);
  uint("ping_rtt_samples", ping_rtt_samples);
  uint("integrity_checks", integrity_checks);
  uint("integrity_violations", integrity_violations);
  uint("last_integrity_checks", last_integrity_checks);
  uint("last_integrity_violations", last_integrity_violations);
  sint("no_pre_commit_strikes", no_pre_commit_strikes);
  WriteTime(&w, "last_no_pre_commit_at", last_no_pre_commit_at);
  sint("credit_level", credit_level);
  w.EndObject();
  return out;
}

// The parts built here get clock_ with the fallback already applied, so they share one time source
// even when the caller gave none.
Engine::Engine(EngineOptions options)
    : clock_(options.clock != nullptr ? options.clock : &util::GetClock()),
      genesis_timestamp_(options.genesis_timestamp),
      attestations_(clock_),
      equivocations_(clock_),
      governance_(options.governance, clock_),
      tasks_(clock_) {}

// The maintenance loop uses this object, so it must have ended before the members are destroyed.
// The stop request comes first, or Join would wait for a loop that goes on sleeping.
Engine::~Engine() {
  tasks_.RequestStop();
  tasks_.Join();
}

void Engine::SetHooks(EngineHooks hooks) {
  util::WriterLock lock(&mu_);
  hooks_ = std::move(hooks);
}

void Engine::StartMaintenance() {
  // Sleeps before it works, so the first pass comes one interval after the start; a false from
  // SleepFor ends the loop.
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        while (clock_->SleepFor(kMaintenanceInterval, stop)) RunMaintenance();
      },
      0, "consensus-maintenance");
}

void Engine::RunMaintenance() {
  attestations_.Cleanup();
  std::function<uint64_t()> chain_height;
  {
    // The hook is copied under the lock and called after its release, so a hook that calls back
    // into the engine does not block on mu_.
    util::ReaderLock lock(&mu_);
    chain_height = hooks_.chain_height;
  }
  if (!chain_height) return;
  const uint64_t height = chain_height();
  // The guard keeps the unsigned subtraction from wrapping. A height five above the window prunes
  // below index 5, so records at 0 to 4 go; a height equal to the window prunes nothing.
  if (height > kEquivocationWindowBlocks) {
    equivocations_.Prune(height - kEquivocationWindowBlocks);
  }
}

// Adds a validator or updates the one known under the name. An update leaves reputation,
// registration time, grace period and role as they are. The info entry is logged for a new name
// only, after the lock is released.
void Engine::RegisterValidator(std::string_view name, std::string_view address, bool is_local,
                               bool is_mining, AddressProof proof) {
  const util::WallTime now = clock_->Now();
  {
    util::WriterLock lock(&mu_);
    const auto it = validators_.find(name);
    if (it != validators_.end()) {
      ValidatorInfo& v = it->second;
      if (v.address != address) {
        // An unproven address may fill an empty one but not replace another; in that case the
        // record stays wholly unchanged, flags included.
        if (proof == AddressProof::kUnproven && !v.address.empty()) {
          logging::Debug(logging::kCatConsensus, kEngineComponent,
                         "Registrierung von %s ignoriert: unbestaetigte Adresse %s statt %s", name,
                         address, v.address);
          return;
        }
        // A key proven for the old address says nothing about the new one.
        v.public_key.clear();
      }
      // Must be compared before the assignment below makes the two equal. Adding or removing a
      // validator resets resolved_pools_ in the same way.
      if (v.address != address) resolved_pools_.reset();
      v.address = address;
      v.is_local = is_local;
      v.is_mining = is_mining;
      v.is_active = true;
      // Registering again counts as a sign of life for a local validator only; a remote one keeps
      // its last_seen until a heartbeat arrives.
      if (is_local) {
        v.last_seen = now;
        v.version = config::BuildVersion();
      }
      return;
    }
    ValidatorInfo v;
    v.name = name;
    v.address = address;
    v.is_local = is_local;
    v.is_mining = is_mining;
    v.last_seen = now;
    v.is_active = true;
    v.reputation = kInitialReputation;
    v.registered_at = now;
    v.grace_until = now + kRegistrationGrace;
    if (is_local) v.version = config::BuildVersion();
    v.first_bond_time = now;
    validators_.emplace(v.name, std::move(v));
    // A registered name must not also wait as a claim, so the claim goes in the same locked step.
    DropClaimLocked(name);
    resolved_pools_.reset();
  }
  boost::json::object fields;
  fields["validator"] = name;
  fields["address"] = address;
  fields["local"] = is_local;
  fields["mining"] = is_mining;
  logging::WithFields(logging::kInfo, logging::kCatConsensus, kEngineComponent, fields,
                      "Validator registriert");
}

// Asks the chain hook without holding mu_. With no hook set the answer is false, so no claim gains
// standing by default.
bool Engine::ChainStanding(std::string_view name, std::string_view address) const {
  std::function<bool(std::string_view, std::string_view)> standing;
  {
    util::ReaderLock lock(&mu_);
    standing = hooks_.has_chain_standing;
  }
  return standing && standing(name, address);
}

// The caller must hold mu_ for writing. The order entry goes first because its key is read from
// the claim entry, and both must go together to keep the two containers in step.
void Engine::DropClaimLocked(std::string_view name) {
  const auto it = claims_.find(name);
  if (it == claims_.end()) return;
  claim_order_.erase(it->second.order);
  claims_.erase(it);
}

// Returns true only when the table held the validator under the claimed address after
// registration. A known name, or one with chain standing, goes through RegisterValidator;
// otherwise a proven claim is parked, and the result is false just as for a rejected one. The
// methods called here take mu_ themselves, so the caller must not hold it.
bool Engine::RegisterClaimedValidator(const ValidatorClaim& claim) {
  if (claim.name.empty() || claim.address.empty()) return false;
  const bool known = HasValidator(claim.name);
  const bool standing = !known && ChainStanding(claim.name, claim.address);
  if (known || standing) {
    // The chain's binding proves the address; a known record keeps its own: standing from a
    // validator set names no address, so it must not move one.
    RegisterValidator(claim.name, claim.address, false, true,
                      standing ? AddressProof::kProven : AddressProof::kUnproven);
    // An unproven claim with another address was ignored above; stopping here keeps its version
    // and key out of the known record.
    if (GetValidatorAddress(claim.name) != claim.address) return false;
    if (!claim.version.empty()) SetValidatorVersion(claim.name, claim.version);
    SetValidatorPublicKey(claim.name, claim.public_key);
    return true;
  }
  if (!claim.proven) return false;
  ValidatorClaim kept = claim;
  // A key that does not hash to the claimed address is dropped, but the claim is kept without it.
  if (core::PublicKeyToAddress(kept.public_key) != kept.address) kept.public_key.clear();
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  // A record made meanwhile wins over the claim.
  if (validators_.contains(kept.name)) return false;
  auto it = claims_.find(kept.name);
  // A renewed claim gives up its old place and gets a new number below, so eviction hits the one
  // not renewed for longest: A as 0, B as 1, then A again as 2 leaves B the oldest.
  if (it != claims_.end()) {
    claim_order_.erase(it->second.order);
  } else {
    // Reached for a new name only, since a renewal does not make the list longer. Room is made
    // before the insert, so the limit is not passed.
    while (claims_.size() >= kMaxValidatorClaims && !claim_order_.empty()) {
      const auto oldest = claim_order_.begin();
      claims_.erase(oldest->second);
      claim_order_.erase(oldest);
    }
    it = claims_.emplace(kept.name, ClaimEntry{}).first;
  }
  it->second.claim = std::move(kept);
  it->second.last_seen = now;
  it->second.order = next_claim_order_++;
  claim_order_.emplace(it->second.order, it->first);
  return false;
}

// Works on a copy of the claims, because ChainStanding and RegisterClaimedValidator take the lock
// themselves and a promotion erases from claims_. A claim that fails the standing check is skipped
// and keeps its place in the eviction order.
int Engine::PromoteStandingClaims() {
  std::vector<ValidatorClaim> pending;
  {
    util::ReaderLock lock(&mu_);
    if (!hooks_.has_chain_standing) return 0;
    pending.reserve(claims_.size());
    for (const auto& [name, entry] : claims_) pending.push_back(entry.claim);
  }
  int promoted = 0;
  for (const ValidatorClaim& c : pending) {
    if (ChainStanding(c.name, c.address) && RegisterClaimedValidator(c)) ++promoted;
  }
  return promoted;
}

size_t Engine::ClaimCount() const {
  util::ReaderLock lock(&mu_);
  return claims_.size();
}

void Engine::UnregisterValidator(std::string_view name) {
  {
    util::WriterLock lock(&mu_);
    DropClaimLocked(name);
    if (const auto it = validators_.find(name); it != validators_.end()) {
      validators_.erase(it);
      resolved_pools_.reset();
    }
  }
  logging::Info(logging::kCatConsensus, kEngineComponent, "Validator entfernt: %s", name);
}

// Removes validators that are stale, not local and not marked true in keep; a name listed there
// with false is not protected. Returns how many went.
int Engine::PruneStaleValidators(const KeepNames& keep, util::Nanos max_age) {
  const util::WallTime cutoff = clock_->Now() - max_age;
  std::vector<std::string> removed;
  {
    util::WriterLock lock(&mu_);
    for (auto it = validators_.begin(); it != validators_.end();) {
      const ValidatorInfo& v = it->second;
      const auto kept = keep.find(v.name);
      // A zero last_seen is stale whatever max_age is. The cutoff itself is stale too: with a
      // max_age of one hour, a validator last seen exactly one hour ago goes.
      const bool stale = v.last_seen == util::WallTime{} || v.last_seen <= cutoff;
      if (!v.is_local && (kept == keep.end() || !kept->second) && stale) {
        // The name is copied before the erase, as v refers to the element that goes.
        removed.push_back(v.name);
        it = validators_.erase(it);
        resolved_pools_.reset();
      } else {
        ++it;
      }
    }
  }
  if (!removed.empty()) {
    logging::Info(logging::kCatConsensus, kEngineComponent,
                  "Stale-Validator-Pruning: %d entfernt (%v)", removed.size(), removed);
  }
  return static_cast<int>(removed.size());
}

void Engine::SetValidatorRole(std::string_view name, std::string_view role) {
  util::WriterLock lock(&mu_);
  if (const auto it = validators_.find(name); it != validators_.end()) it->second.role = role;
}

void Engine::SetValidatorVersion(std::string_view name, std::string_view version) {
  util::WriterLock lock(&mu_);
  if (const auto it = validators_.find(name); it != validators_.end()) {
    it->second.version = version;
  }
}

std::string Engine::GetValidatorVersion(std::string_view name) const {
  util::ReaderLock lock(&mu_);
  const auto it = validators_.find(name);
  return it == validators_.end() ? std::string() : it->second.version;
}

// Stores the key only if it hashes to the address in the record, so it has to run after the
// address is set. An empty key, a mismatch or an unknown name is ignored without an error.
void Engine::SetValidatorPublicKey(std::string_view name, std::string_view public_key) {
  if (public_key.empty()) return;
  // Hashing stays outside the lock.
  const std::string derived = core::PublicKeyToAddress(public_key);
  if (derived.empty()) return;
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it == validators_.end() || it->second.address != derived) return;
  it->second.public_key = public_key;
}

void Engine::SetValidatorRegisteredAt(std::string_view name, util::WallTime t) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  // Only an earlier time is taken, so repeated calls in any order end at the earliest one given.
  if (it == validators_.end() || !(t < it->second.registered_at)) return;
  it->second.registered_at = t;
  UpdateReputation(&it->second, 0, now);
}

void Engine::UpdateValidatorHeartbeat(std::string_view name) {
  // Fetched before the writer lock is taken; both updates below then work with the same bond count
  // and time.
  const int bonds = PrefetchBondCount(name);
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it == validators_.end()) return;
  it->second.last_seen = now;
  it->second.is_active = true;
  UpdateReputation(&it->second, bonds, now);
  UpdateZideScore(&it->second, bonds, now);
}

bool Engine::IsValidatorRecentlySeen(std::string_view name, util::Nanos within) const {
  const util::WallTime now = clock_->Now();
  util::ReaderLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it == validators_.end()) return false;
  // A local validator counts whatever its last_seen. For others the limit is exclusive: with 60
  // seconds, one seen exactly 60 seconds ago is not recent.
  return it->second.is_local || now - it->second.last_seen < within;
}

int Engine::GetActiveValidatorCount() const {
  const util::WallTime now = clock_->Now();
  util::ReaderLock lock(&mu_);
  // A list set through SetActiveValidators takes precedence and is counted as it is; only while it
  // is empty does the count come from the table.
  if (!active_validators_.empty()) return static_cast<int>(active_validators_.size());
  return static_cast<int>(std::count_if(validators_.begin(), validators_.end(),
                                        [&](const auto& e) { return IsActive(e.second, now); }));
}

std::vector<std::string> Engine::GetSortedValidatorNames() const {
  const util::WallTime now = clock_->Now();
  util::ReaderLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [name, v] : validators_) {
    if (IsActive(v, now)) out.push_back(name);
  }
  return out;
}

std::vector<std::string> Engine::GetActiveValidatorAddresses() const {
  const util::WallTime now = clock_->Now();
  util::ReaderLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [name, v] : validators_) {
    if (IsActive(v, now) && !v.address.empty()) out.push_back(v.address);
  }
  return out;
}

std::vector<std::string> Engine::GetAllMiningValidators() const {
  util::ReaderLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [name, v] : validators_) {
    if (v.is_mining) out.push_back(name);
  }
  return out;
}

std::vector<std::string> Engine::GetMiningValidatorsSeenInLast(util::Nanos d) const {
  const util::WallTime since = clock_->Now() - d;
  util::ReaderLock lock(&mu_);
  std::vector<std::string> out;
  for (const auto& [name, v] : validators_) {
    // The is_active flag plays no part here. Zero is ruled out separately, since a very long d
    // could put the start of the span before it.
    if (v.is_mining && v.last_seen != util::WallTime{} && v.last_seen > since) {
      out.push_back(name);
    }
  }
  return out;
}

std::optional<ValidatorInfo> Engine::GetValidatorInfo(std::string_view name) const {
  util::ReaderLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it == validators_.end()) return std::nullopt;
  return it->second;
}

bool Engine::HasValidator(std::string_view name) const {
  util::ReaderLock lock(&mu_);
  return validators_.contains(name);
}

std::vector<ValidatorInfo> Engine::GetAllValidatorInfos() const {
  util::ReaderLock lock(&mu_);
  std::vector<ValidatorInfo> out;
  out.reserve(validators_.size());
  for (const auto& [name, v] : validators_) out.push_back(v);
  return out;
}

std::vector<std::string> Engine::GetAllValidatorNames() const {
  util::ReaderLock lock(&mu_);
  std::vector<std::string> out;
  out.reserve(validators_.size());
  for (const auto& [name, v] : validators_) out.push_back(name);
  return out;
}

KnownAddresses Engine::GetKnownValidatorAddresses() const {
  util::ReaderLock lock(&mu_);
  KnownAddresses out;
  for (const auto& [name, v] : validators_) out.emplace(name, v.address);
  return out;
}

std::map<std::string, std::string> Engine::GetAddressToNameMap() const {
  util::ReaderLock lock(&mu_);
  std::map<std::string, std::string> out;
  // Names are walked in ascending order and the first one stays: the lowest name wins.
  for (const auto& [name, v] : validators_) {
    if (!v.address.empty()) out.emplace(v.address, name);
  }
  return out;
}

std::string Engine::GetValidatorAddress(std::string_view name) const {
  util::ReaderLock lock(&mu_);
  const auto it = validators_.find(name);
  return it == validators_.end() ? std::string() : it->second.address;
}

// Goes by the is_active flag without the time window of IsActive, so a silent validator still
// counts while flagged.
int Engine::GetPremiumValidatorCount() const {
  util::ReaderLock lock(&mu_);
  return static_cast<int>(std::count_if(validators_.begin(), validators_.end(), [](const auto& e) {
    return e.second.role == kRolePremiumValidator && e.second.is_active;
  }));
}

int Engine::GetLocalPremiumValidatorCount() const {
  util::ReaderLock lock(&mu_);
  return static_cast<int>(std::count_if(validators_.begin(), validators_.end(), [](const auto& e) {
    return e.second.role == kRolePremiumValidator && e.second.is_active && e.second.is_local;
  }));
}

std::map<std::string, int> Engine::GetValidatorVersionHistogram() const {
  util::ReaderLock lock(&mu_);
  std::map<std::string, int> out;
  for (const auto& [name, v] : validators_) {
    // Trimmed first, so a version with and without surrounding blanks shares one count; a blank
    // one goes under kUnknownVersionLabel.
    const std::string_view version = util::TrimAscii(v.version);
    ++out[std::string(version.empty() ? kUnknownVersionLabel : version)];
  }
  return out;
}

// Compares the signalled version with each validator's own and counts those it is newer than.
// Validators without a version are skipped, not taken as old.
int Engine::CountValidatorsWhereSignaledVersionIsNewer(std::string_view signalled) const {
  if (signalled.empty()) return 0;
  util::ReaderLock lock(&mu_);
  int n = 0;
  for (const auto& [name, v] : validators_) {
    const std::string_view version = util::TrimAscii(v.version);
    if (!version.empty() && IsNewerVersion(signalled, version)) ++n;
  }
  return n;
}

// Gives the greatest height possible by now if blocks come no closer than kMinBlockSpacing. The
// division drops the remainder and 1 is added: no time elapsed gives 1, two and a half spacings
// give 3. A genesis still ahead counts as no time elapsed, which keeps a negative number out of
// the unsigned cast.
uint64_t Engine::HeightCeiling() const {
  const int64_t genesis = genesis_timestamp_ != 0
                              ? genesis_timestamp_
                              : config::PhaseAtTime(clock_->Now()).genesis_timestamp;
  const int64_t elapsed = std::max<int64_t>(0, clock_->UnixSeconds() - genesis);
  return static_cast<uint64_t>(elapsed / kMinBlockSpacing.count()) + 1;
}

// A height above the ceiling is dropped, not cut down to it, so an impossible report leaves the
// stored value alone. Taking the maximum keeps late, lower reports from moving it back.
void Engine::RaiseMaxSeen(uint64_t height) {
  const uint64_t ceiling = HeightCeiling();
  if (height > ceiling) {
    logging::Debug(logging::kCatConsensus, kEngineComponent,
                   "Netzwerkhoehe %d ignoriert: ueber der moeglichen Hoehe %d", height, ceiling);
    return;
  }
  util::WriterLock lock(&mu_);
  max_seen_network_height_ = std::max(max_seen_network_height_, height);
}

void Engine::UpdateMaxSeenNetworkHeight(uint64_t height) { RaiseMaxSeen(height); }

void Engine::ClampMaxSeenNetworkHeight(uint64_t height) { RaiseMaxSeen(height); }

// Skips both the ceiling and the maximum, so it can also lower the height;
// ResetMaxSeenNetworkHeight relies on that to return to 0.
void Engine::ForceSetMaxSeenNetworkHeight(uint64_t height) {
  util::WriterLock lock(&mu_);
  max_seen_network_height_ = height;
}

void Engine::ResetMaxSeenNetworkHeight() { ForceSetMaxSeenNetworkHeight(0); }

uint64_t Engine::GetMaxSeenNetworkHeight() const {
  util::ReaderLock lock(&mu_);
  return max_seen_network_height_;
}

// Uses the higher of the two heights, so a node with a short chain of its own is not in bootstrap
// once it has seen the network further on.
bool Engine::IsNetworkBootstrapPhase(uint64_t local_height) const {
  util::ReaderLock lock(&mu_);
  return std::max(local_height, max_seen_network_height_) <= kBootstrapMaxHeight;
}

bool Engine::IsBootstrap() const {
  util::ReaderLock lock(&mu_);
  return is_bootstrap_;
}

void Engine::SetBootstrap(bool on) {
  util::WriterLock lock(&mu_);
  is_bootstrap_ = on;
}

void Engine::SetActiveValidators(std::vector<std::string> names) {
  util::WriterLock lock(&mu_);
  active_validators_ = std::move(names);
}

std::vector<std::string> Engine::ActiveValidators() const {
  util::ReaderLock lock(&mu_);
  return active_validators_;
}

VerifyResult Engine::VerifyAndAddAttestation(const AttestationClaim& claim) {
  KnownAddresses known;
  {
    util::ReaderLock lock(&mu_);
    // Copies just the claimed validator's address, so the verification can run without the lock;
    // an unknown name leaves the map empty.
    if (const auto it = validators_.find(claim.validator_name); it != validators_.end()) {
      known.emplace(it->first, it->second.address);
    }
  }
  return attestations_.VerifyAndAddAttestation(claim, known, &equivocations_);
}

// Follows three links: the name must be registered with the vote's address, the public key must
// hash to that address, and the signature must fit the text built from the vote's fields. The lock
// covers only the first, as the other two need nothing from the table.
bool Engine::VerifySignedVote(const SignedVote& vote) const {
  {
    util::ReaderLock lock(&mu_);
    const auto it = validators_.find(vote.validator);
    if (it == validators_.end() || it->second.address.empty() ||
        it->second.address != vote.address) {
      return false;
    }
  }
  if (vote.public_key.empty() || vote.signature.empty() ||
      core::PublicKeyToAddress(vote.public_key) != vote.address) {
    return false;
  }
  const std::string text = GovernanceVoteSignText(vote.proposal_id, vote.validator, vote.address,
                                                  vote.choice, vote.timestamp_unix);
  return core::VerifySignature(vote.public_key, text, vote.signature);
}

bool Engine::ImportSignedVote(const SignedVote& vote) {
  if (!VerifySignedVote(vote)) return false;
  uint64_t blocks_mined = 0;
  {
    util::ReaderLock lock(&mu_);
    const auto it = validators_.find(vote.validator);
    // Checked again because VerifySignedVote has released the lock; the validator may have been
    // removed or given another address in between.
    if (it == validators_.end() || it->second.address != vote.address) return false;
    blocks_mined = it->second.blocks_mined;
  }
  // A validator without mined blocks is passed on with 1 instead of 0; 12 mined blocks stay 12.
  return governance_.ImportVote(vote.proposal_id, vote.validator, vote.address, vote.choice,
                                std::max<uint64_t>(blocks_mined, 1),
                                util::WallTime(std::chrono::seconds(vote.timestamp_unix)),
                                vote.public_key, vote.signature);
}

}  // namespace zovuduv::consensus
