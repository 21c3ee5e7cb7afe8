// The slot engine: for each height it prepares the slot (proposer, committee, quorum and the
// proposers that missed their turn before the current attempt) from the current epoch
// snapshot, records the slot's progress, and checks incoming block proposals against the
// schedule. It keeps no timers and sends nothing: the slot driver decides timing and calls it
// at each step; the peer handlers report proposals and attestations as they arrive.
//
// Ownership: one engine per process, created by the slot driver and shared by reference with
// the local nodes. Snapshots and validator states handed in are shared, immutable objects.
// Thread-safety: every method may be called from any thread; each takes the engine's one
// read-write lock for its duration only and calls nothing outside the engine while holding it.
// Getters return copies; the slot-changing calls act on the current slot, never on a copy
// returned earlier.
// Errors: none; PrepareSlot gives none when there is nothing to schedule, ValidateProposal
// answers with a reason text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/epoch/epoch_snapshot.h"
#include "core/validator_state/validator_state.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::consensus {

enum class V2SlotPhase : int { kIdle = 0, kPropose = 1, kAttest = 2, kCommit = 3 };
// "IDLE", "PROPOSE", "ATTEST", "COMMIT"; "UNKNOWN" for any other value.
std::string_view V2SlotPhaseName(V2SlotPhase phase);

// Attestations a committee of `committee_size` needs: min(c, max(2, (60c + 60) / 100)).
int64_t V2QuorumRequired(size_t committee_size);

struct V2SlotState {
  uint64_t height = 0;
  uint64_t slot_offset = 0;  // the attempt; 0 is the scheduled proposer
  V2SlotPhase phase = V2SlotPhase::kIdle;
  std::string proposer;
  std::vector<std::string> committee;  // sorted
  int64_t quorum_required = 0;
  std::vector<std::string> missed_proposers;  // proposers of the earlier attempts
  bool proposal_received = false;
  std::string proposal_block_hash;
  int64_t received_attestations = 0;
  bool quorum_reached = false;
  util::WallTime slot_start{};  // when the slot was prepared
  bool skipped = false;

  friend bool operator==(const V2SlotState&, const V2SlotState&) = default;
};

// ValidateProposal's answer: accepted with an empty reason, or one of "no_epoch_snapshot",
// "wrong_height", "prevhash_mismatch", "wrong_proposer", "committee_mismatch",
// "no_matching_slot_offset".
struct ProposalVerdict {
  std::string reason;
  bool accepted = false;
};

// What the status reports show of the engine.
struct EngineV2Diagnostics {
  uint64_t chain_height = 0;
  std::string last_block_hash;
  uint64_t current_epoch = 0;
  V2SlotPhase slot_phase = V2SlotPhase::kIdle;
  uint64_t slot_height = 0;
  std::string slot_proposer;
  std::vector<std::string> slot_committee;
  int64_t slot_quorum = 0;
  int64_t slot_attested = 0;
  bool slot_quorum_ok = false;
  bool slot_skipped = false;
  bool has_epoch = false;  // the three epoch keys are written only when set
  std::string epoch_hash;
  std::vector<std::string> epoch_validators;

  // An object with the keys in byte order: chain_height, current_epoch, epoch_hash,
  // epoch_validator_count, epoch_validators, last_block_hash, slot_attested, slot_committee,
  // slot_height, slot_phase (its text), slot_proposer, slot_quorum, slot_quorum_ok,
  // slot_skipped.
  void WriteJson(util::json::Writer* w) const;
};

class EngineV2 {
 public:
  // `clock` stamps SlotStart; null: util::GetClock() at each use. Not owned.
  explicit EngineV2(util::Clock* clock = nullptr) : clock_(clock) {}
  EngineV2(const EngineV2&) = delete;
  EngineV2& operator=(const EngineV2&) = delete;

  void SetLocalValidatorNames(std::vector<std::string> names) ZV_EXCLUDES(mu_);
  void SetGlobalBootstrapValidators(std::vector<std::string> names) ZV_EXCLUDES(mu_);
  std::vector<std::string> GetGlobalBootstrapValidators() const ZV_EXCLUDES(mu_);

  // Keeps the snapshot; a non-null one also sets the current epoch to its epoch. Null clears
  // the snapshot and keeps the epoch.
  void SetEpochSnapshot(std::shared_ptr<const core::EpochSnapshot> snapshot) ZV_EXCLUDES(mu_);
  std::shared_ptr<const core::EpochSnapshot> GetEpochSnapshot() const ZV_EXCLUDES(mu_);
  // No snapshot, or height / 20 is not the current epoch.
  bool NeedsNewEpoch(uint64_t height) const ZV_EXCLUDES(mu_);

  // The chain tip the engine works from, and its validator state (kept for readers only).
  void UpdateChainState(uint64_t height, std::string last_block_hash,
                        util::WallTime last_block_time,
                        std::shared_ptr<const core::ValidatorState> state) ZV_EXCLUDES(mu_);
  uint64_t GetChainHeight() const ZV_EXCLUDES(mu_);
  std::string GetLastBlockHash() const ZV_EXCLUDES(mu_);
  util::WallTime GetLastBlockTime() const ZV_EXCLUDES(mu_);
  std::shared_ptr<const core::ValidatorState> GetValidatorState() const ZV_EXCLUDES(mu_);

  // Prepares attempt `offset` at `height` in phase PROPOSE and makes it the current slot.
  // None, with the current slot left as it was, without a snapshot or when it yields no
  // proposer or committee.
  std::optional<V2SlotState> PrepareSlot(uint64_t height, uint64_t offset) ZV_EXCLUDES(mu_);
  bool IsLocalProposer(const V2SlotState& slot) const ZV_EXCLUDES(mu_);
  // The first local validator name, in list order, on the slot's committee; "" for none.
  std::string IsLocalInCommittee(const V2SlotState& slot) const ZV_EXCLUDES(mu_);

  // The current slot's progress. No phase order is enforced.
  void AdvancePhase(V2SlotPhase phase) ZV_EXCLUDES(mu_);
  void RecordProposal(std::string_view block_hash) ZV_EXCLUDES(mu_);
  // Counts one attestation (callers drop repeated attesters); true once the count reaches the
  // quorum, and from then on.
  bool RecordAttestation() ZV_EXCLUDES(mu_);
  // Marks the slot skipped and idle; the reason is the caller's to log.
  void SkipSlot(std::string_view reason) ZV_EXCLUDES(mu_);
  V2SlotState GetCurrentSlotState() const ZV_EXCLUDES(mu_);

  // Checks, in order: a snapshot is set; height is the tip + 1; the previous hash is the tip's;
  // for the prepared slot's height, its proposer and exactly its committee (same names, same
  // order); for another height, some attempt 0..2n−1 whose proposer and committee match.
  ProposalVerdict ValidateProposal(uint64_t height, std::string_view prev_hash,
                                   std::string_view proposer,
                                   std::span<const std::string> committee) const ZV_EXCLUDES(mu_);

  EngineV2Diagnostics DiagnosticSnapshot() const ZV_EXCLUDES(mu_);

 private:
  util::Clock& clock() const { return clock_ != nullptr ? *clock_ : util::GetClock(); }

  util::Clock* const clock_;
  mutable util::RWLock mu_;
  uint64_t current_epoch_ ZV_GUARDED_BY(mu_) = 0;
  std::shared_ptr<const core::EpochSnapshot> snapshot_ ZV_GUARDED_BY(mu_);
  V2SlotState current_slot_ ZV_GUARDED_BY(mu_);
  uint64_t chain_height_ ZV_GUARDED_BY(mu_) = 0;
  std::string last_block_hash_ ZV_GUARDED_BY(mu_);
  util::WallTime last_block_time_ ZV_GUARDED_BY(mu_){};
  std::shared_ptr<const core::ValidatorState> validator_state_ ZV_GUARDED_BY(mu_);
  std::vector<std::string> local_validator_names_ ZV_GUARDED_BY(mu_);
  std::vector<std::string> global_bootstrap_validators_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::consensus
