/*
 * Turns an epoch snapshot and the chain tip into a current slot, tracks that slot's progress, and
 * judges proposals against it. SetEpochSnapshot and UpdateChainState supply the inputs;
 * PrepareSlot then derives a slot, stores it and returns a copy, and the phase, proposal,
 * attestation and skip calls change the stored one. ValidateProposal reads all three pieces of
 * state, so its answer shifts as soon as the tip moves or a slot is prepared. Neither input setter
 * touches the current slot: it stays until the next successful PrepareSlot.
 */
#include "consensus/engine_v2.h"

#include <algorithm>
#include <utility>

#include "util/json.h"

namespace zovuduv::consensus {
namespace {

// The four-iterator form of std::equal also compares lengths, so a shorter or longer list is
// unequal and neither span is read past its end. Order counts: {a, b} differs from {b, a}.
bool SameList(std::span<const std::string> a, std::span<const std::string> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::string_view V2SlotPhaseName(V2SlotPhase phase) {
  switch (phase) {
    case V2SlotPhase::kIdle:
      return "IDLE";
    case V2SlotPhase::kPropose:
      return "PROPOSE";
    case V2SlotPhase::kAttest:
      return "ATTEST";
    case V2SlotPhase::kCommit:
      return "COMMIT";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

int64_t V2QuorumRequired(size_t committee_size) {
  const auto c = static_cast<int64_t>(committee_size);
  // Integer division rounds down: 4 members give 300 / 100 = 3, and 5 give 360 / 100 = 3. The
  // floor of 2 lifts a committee of 2 from 1 to 2; the outer min then keeps a committee of 1 at 1,
  // since it could never reach 2.
  return std::min<int64_t>(c, std::max<int64_t>(2, (60 * c + 60) / 100));
}

// The calls below are written out in sorted key order, so a new key has to be inserted at its
// sorted place, not appended.
void EngineV2Diagnostics::WriteJson(util::json::Writer* w) const {
  w->BeginObject();
  w->Key("chain_height");
  w->Uint(chain_height);
  w->Key("current_epoch");
  w->Uint(current_epoch);
  // Without a snapshot these keys are left out rather than written empty, while current_epoch is
  // still reported.
  if (has_epoch) {
    w->Key("epoch_hash");
    w->String(epoch_hash);
    w->Key("epoch_validator_count");
    w->Uint(epoch_validators.size());
    w->Key("epoch_validators");
    w->StringList(epoch_validators);
  }
  w->Key("last_block_hash");
  w->String(last_block_hash);
  w->Key("slot_attested");
  w->Int(slot_attested);
  w->Key("slot_committee");
  w->StringList(slot_committee);
  w->Key("slot_height");
  w->Uint(slot_height);
  w->Key("slot_phase");
  w->String(V2SlotPhaseName(slot_phase));
  w->Key("slot_proposer");
  w->String(slot_proposer);
  w->Key("slot_quorum");
  w->Int(slot_quorum);
  w->Key("slot_quorum_ok");
  w->Bool(slot_quorum_ok);
  w->Key("slot_skipped");
  w->Bool(slot_skipped);
  w->EndObject();
}

void EngineV2::SetLocalValidatorNames(std::vector<std::string> names) {
  util::WriterLock lock(&mu_);
  local_validator_names_ = std::move(names);
}

void EngineV2::SetGlobalBootstrapValidators(std::vector<std::string> names) {
  util::WriterLock lock(&mu_);
  global_bootstrap_validators_ = std::move(names);
}

std::vector<std::string> EngineV2::GetGlobalBootstrapValidators() const {
  util::ReaderLock lock(&mu_);
  return global_bootstrap_validators_;
}

void EngineV2::SetEpochSnapshot(std::shared_ptr<const core::EpochSnapshot> snapshot) {
  util::WriterLock lock(&mu_);
  // The epoch has to be read before the move on the next line, which leaves the parameter null.
  if (snapshot != nullptr) current_epoch_ = snapshot->epoch;
  snapshot_ = std::move(snapshot);
}

std::shared_ptr<const core::EpochSnapshot> EngineV2::GetEpochSnapshot() const {
  util::ReaderLock lock(&mu_);
  return snapshot_;
}

bool EngineV2::NeedsNewEpoch(uint64_t height) const {
  util::ReaderLock lock(&mu_);
  // The null test comes first because the epoch number outlives a cleared snapshot, so a matching
  // number alone doesn't mean there is a schedule. With 20 slots per epoch, heights 40 to 59
  // belong to epoch 2.
  return snapshot_ == nullptr || height / core::kSlotsPerEpoch != current_epoch_;
}

void EngineV2::UpdateChainState(uint64_t height, std::string last_block_hash,
                                util::WallTime last_block_time,
                                std::shared_ptr<const core::ValidatorState> state) {
  // All four fields change under one lock, so ValidateProposal never pairs a new height with an
  // old hash. Callers using the separate getters can still see an update fall between two calls.
  util::WriterLock lock(&mu_);
  chain_height_ = height;
  last_block_hash_ = std::move(last_block_hash);
  last_block_time_ = last_block_time;
  validator_state_ = std::move(state);
}

uint64_t EngineV2::GetChainHeight() const {
  util::ReaderLock lock(&mu_);
  return chain_height_;
}

std::string EngineV2::GetLastBlockHash() const {
  util::ReaderLock lock(&mu_);
  return last_block_hash_;
}

util::WallTime EngineV2::GetLastBlockTime() const {
  util::ReaderLock lock(&mu_);
  return last_block_time_;
}

std::shared_ptr<const core::ValidatorState> EngineV2::GetValidatorState() const {
  util::ReaderLock lock(&mu_);
  return validator_state_;
}

std::optional<V2SlotState> EngineV2::PrepareSlot(uint64_t height, uint64_t offset) {
  util::WriterLock lock(&mu_);
  if (snapshot_ == nullptr) return std::nullopt;
  std::string proposer = snapshot_->ProposerForSlotOffset(height, offset);
  std::optional<std::vector<std::string>> committee =
      snapshot_->CommitteeForSlotOffset(height, offset);
  // Every check that can fail comes before current_slot_ is written, which is what keeps the old
  // slot intact on failure.
  if (proposer.empty() || !committee.has_value() || committee->empty()) return std::nullopt;

  // Starting from a default slot clears the attestation count, proposal, quorum and skipped flags,
  // so nothing carries over from an earlier attempt, even at the same height.
  V2SlotState slot;
  slot.height = height;
  slot.slot_offset = offset;
  slot.phase = V2SlotPhase::kPropose;
  slot.proposer = std::move(proposer);
  // The quorum must be taken before the committee is moved out on the next line.
  slot.quorum_required = V2QuorumRequired(committee->size());
  slot.committee = std::move(*committee);
  slot.missed_proposers = snapshot_->MissedProposersBetween(height, static_cast<int64_t>(offset));
  slot.slot_start = clock().Now();
  current_slot_ = slot;
  return slot;
}

bool EngineV2::IsLocalProposer(const V2SlotState& slot) const {
  util::ReaderLock lock(&mu_);
  return std::find(local_validator_names_.begin(), local_validator_names_.end(), slot.proposer) !=
         local_validator_names_.end();
}

std::string EngineV2::IsLocalInCommittee(const V2SlotState& slot) const {
  util::ReaderLock lock(&mu_);
  // The outer loop runs over the local names, so their order decides: local {b, a} against
  // committee {a, b} returns b.
  for (const std::string& name : local_validator_names_) {
    if (std::find(slot.committee.begin(), slot.committee.end(), name) != slot.committee.end()) {
      return name;
    }
  }
  return {};
}

void EngineV2::AdvancePhase(V2SlotPhase phase) {
  util::WriterLock lock(&mu_);
  current_slot_.phase = phase;
}

void EngineV2::RecordProposal(std::string_view block_hash) {
  util::WriterLock lock(&mu_);
  current_slot_.proposal_received = true;
  // Copied because the view may not outlive the call. A second proposal overwrites the first hash.
  current_slot_.proposal_block_hash = std::string(block_hash);
}

// Only a counter is kept, with no attester identity or block hash. With a quorum of 3, the first
// two calls return false, the third and later ones true.
bool EngineV2::RecordAttestation() {
  util::WriterLock lock(&mu_);
  current_slot_.received_attestations += 1;
  if (current_slot_.received_attestations >= current_slot_.quorum_required) {
    current_slot_.quorum_reached = true;
    return true;
  }
  return false;
}

void EngineV2::SkipSlot(std::string_view /*reason*/) {
  util::WriterLock lock(&mu_);
  // Height, proposer and committee stay in place, so ValidateProposal still holds proposals at
  // this height to the skipped attempt until another slot is prepared.
  current_slot_.skipped = true;
  current_slot_.phase = V2SlotPhase::kIdle;
}

V2SlotState EngineV2::GetCurrentSlotState() const {
  util::ReaderLock lock(&mu_);
  return current_slot_;
}

ProposalVerdict EngineV2::ValidateProposal(uint64_t height, std::string_view prev_hash,
                                           std::string_view proposer,
                                           std::span<const std::string> committee) const {
  util::ReaderLock lock(&mu_);
  if (snapshot_ == nullptr) return {"no_epoch_snapshot", false};
  if (height != chain_height_ + 1) return {"wrong_height", false};
  if (prev_hash != last_block_hash_) return {"prevhash_mismatch", false};
  // Once a slot is prepared for this height, only that attempt is accepted; a proposal for an
  // earlier or later attempt fails here without reaching the search below.
  if (height == current_slot_.height) {
    if (proposer != current_slot_.proposer) return {"wrong_proposer", false};
    if (!SameList(committee, current_slot_.committee)) return {"committee_mismatch", false};
    return {"", true};
  }
  // Not prepared here yet: any attempt up to two rounds through the set may be the sender's.
  const uint64_t attempts = 2 * snapshot_->validator_set.size();
  // With 4 validators this tries attempts 0 to 7; an empty set tries none and falls through to the
  // rejection.
  for (uint64_t i = 0; i < attempts; ++i) {
    if (snapshot_->ProposerForSlotOffset(height, i) != proposer) continue;
    const auto expected = snapshot_->CommitteeForSlotOffset(height, i);
    // A committee mismatch doesn't end the search, since the same proposer may come up again at a
    // later attempt with another committee.
    if (expected.has_value() && SameList(committee, *expected)) return {"", true};
  }
  return {"no_matching_slot_offset", false};
}

EngineV2Diagnostics EngineV2::DiagnosticSnapshot() const {
  // One lock covers the whole copy, so the tip, slot and epoch fields describe the same moment.
  util::ReaderLock lock(&mu_);
  EngineV2Diagnostics d;
  d.chain_height = chain_height_;
  d.last_block_hash = last_block_hash_;
  d.current_epoch = current_epoch_;
  d.slot_phase = current_slot_.phase;
  d.slot_height = current_slot_.height;
  d.slot_proposer = current_slot_.proposer;
  d.slot_committee = current_slot_.committee;
  d.slot_quorum = current_slot_.quorum_required;
  d.slot_attested = current_slot_.received_attestations;
  d.slot_quorum_ok = current_slot_.quorum_reached;
  d.slot_skipped = current_slot_.skipped;
  if (snapshot_ != nullptr) {
    d.has_epoch = true;
    d.epoch_hash = snapshot_->Hash();
    d.epoch_validators = snapshot_->validator_set;
  }
  return d;
}

}  // namespace zovuduv::consensus
