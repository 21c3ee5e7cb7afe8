/*
 * Advances the validator records by one block and hashes the result, so a block's carried hash can
 * be compared with what this node derives. ApplyBlock does the work on a copy.
 * ApplyValidatorStateTransition, for acceptance, and ComputeNextValidatorStateHash, for builders,
 * both first obtain a start state from StartingValidatorState and then run ApplyBlock, which is
 * why their hashes agree. The steps inside ApplyBlock are part of the consensus rules: changing
 * their order changes hashes.
 */
#include "core/validator_state/transition.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "core/attestation/attestation.h"
#include "core/peer_registry/peer_registry.h"
#include "core/transaction/transaction.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv::core {
namespace {

// Returns a view into the argument, so the hash must outlive the result. A hash under 16
// characters, including an empty one, comes back whole.
std::string_view Short(std::string_view hash) { return hash.substr(0, 16); }

void RaiseDiscipline(ValidatorRecord* r, int64_t by, int64_t max) {
  r->discipline_score = std::min(r->discipline_score + by, max);
}

}  // namespace

// The counters are capped while still unsigned, so a huge count cannot overflow the cast. With a
// non-negative discipline score the sum stays within 10 (50 − 40) and 85 (20 + 15 + 50); the clamp
// only matters for scores outside that range.
int64_t ComputeOnChainWeight(const ValidatorRecord& record, uint64_t height) {
  int64_t weight = static_cast<int64_t>(std::min<uint64_t>(record.window_alive, 20) +
                                        std::min<uint64_t>(record.window_blocks, 15)) +
                   50;
  if (height >= kAttestationHashHeight) {
    weight -= std::min<int64_t>(2 * record.discipline_score, 40);
  }
  return std::clamp<int64_t>(weight, 1, 100);
}

ValidatorState ApplyBlock(const ValidatorState* state, const Block& block,
                          const ValidatorStateParams& params) {
  ValidatorState next = state != nullptr ? state->Clone() : ValidatorState{};
  const uint64_t h = block.index;
  next.height = h;

  // Equality rather than >= makes this a single reset. It precedes the committee step, so a miss
  // in the anchor block itself still counts: a score of 30 becomes 0, then 2.
  if (h == kAttestationHashHeight) {
    for (auto& [name, r] : next.validators) {
      r.discipline_score = 0;
      r.attest_miss_streak = 0;
      r.epoch_committee_slots = 0;
      r.epoch_attestations = 0;
    }
  }

  // Rolls before anything is counted, so this block's own events fall into the new window.
  // Discipline, streaks and exclusions survive a roll.
  if (h >= next.epoch_start + params.epoch_blocks) {
    for (auto& [name, r] : next.validators) {
      r.window_blocks = 0;
      r.window_alive = 0;
      r.epoch_committee_slots = 0;
      r.epoch_attestations = 0;
    }
    // Integer division aligns the start to a multiple of the window even after a gap: height 1234
    // gives 200 × 6 = 1200.
    next.epoch_start = params.epoch_blocks * (h / params.epoch_blocks);
  }

  // Penalties come before the committee step, and the cap makes that order matter: a score of 48
  // goes to 50 and then 49 after an attestation, while the reverse order would end at 50.
  for (const std::string& name : block.missed_proposers) {
    if (name.empty()) continue;
    RaiseDiscipline(&next.GetOrCreate(name), kMissedProposalPenalty, params.max_discipline);
  }

  for (const Transaction& tx : block.transactions) {
    if (tx.type != kTxEquivocationProof) continue;
    const auto proof = ParseEquivocationProofData(tx.data);
    if (!proof.ok() || proof->offender_name.empty()) continue;
    ValidatorRecord& r = next.GetOrCreate(proof->offender_name);
    r.equivocation_count += 1;
    // The maximum keeps a longer exclusion already in place. A proof at height 105 gives 105 / 20
    // + 10 = 15.
    r.excluded_until_epoch =
        std::max(r.excluded_until_epoch, h / kEpochLength + kEquivocationExclusionEpochs);
  }

  if (!block.miner_name.empty() && !block.is_empty) {
    ValidatorRecord& r = next.GetOrCreate(block.miner_name);
    r.window_blocks += 1;
    r.is_active = true;
  }

  for (const Transaction& tx : block.transactions) {
    if (tx.type != kTxValidatorAlive) continue;
    const auto alive = ParseValidatorAliveData(tx.data);
    if (!alive.ok() || alive->node_name.empty()) continue;
    ValidatorRecord& r = next.GetOrCreate(alive->node_name);
    r.window_alive += 1;
    r.last_alive_height = h;
    r.is_active = true;
  }

  if (!block.attestation_committee.empty()) {
    // The views point into the block's own strings, which outlive this set. A name repeated among
    // the attestations still matches just once per seat.
    const std::set<std::string_view> attested(block.prev_block_attestations.begin(),
                                              block.prev_block_attestations.end());
    // A name listed twice holds two seats and is counted twice.
    for (const std::string& name : block.attestation_committee) {
      ValidatorRecord& r = next.GetOrCreate(name);
      r.epoch_committee_slots += 1;
      if (attested.contains(name)) {
        r.attest_miss_streak = 0;
        r.epoch_attestations += 1;
        if (r.discipline_score > 0) {
          r.discipline_score = std::max<int64_t>(r.discipline_score - params.attest_decrement, 0);
        }
      } else {
        r.attest_miss_streak += 1;
        RaiseDiscipline(&r, params.miss_increment, params.max_discipline);
      }
    }
  }

  // Runs last because weights depend on the counters updated above, and a liveness transaction in
  // this block has already set last_alive_height to h. Adding on the left avoids the unsigned
  // underflow that h − inactivity_blocks would have at low heights.
  for (auto& [name, r] : next.validators) {
    if (r.is_active && r.last_alive_height > 0 &&
        r.last_alive_height + params.inactivity_blocks < h) {
      r.is_active = false;
    }
    r.committee_weight = r.is_active ? ComputeOnChainWeight(r, h) : 0;
  }
  return next;
}

ValidatorState BuildGenesisValidatorState(const BlockLookup& lookup, uint64_t first, uint64_t last,
                                          const ValidatorStateParams& params) {
  ValidatorState state;
  state.epoch_start = params.epoch_blocks * (first / params.epoch_blocks);
  for (uint64_t h = first; h <= last; ++h) {
    if (const std::optional<Block> b = lookup(h)) state = ApplyBlock(&state, *b, params);
    // Without this exit, ++h would wrap to 0 when `last` is the largest value and the loop would
    // not end.
    if (h == UINT64_MAX) break;
  }
  return state;
}

ValidatorState InitialValidatorState(std::span<const std::string> names) {
  ValidatorState state;
  // GetOrCreate folds repeated names into one record. The weight is set directly because no block
  // has computed it yet.
  for (const std::string& name : names) state.GetOrCreate(name).committee_weight = 50;
  return state;
}

ChainValidatorState StartingValidatorState(const ChainValidatorState& current, uint64_t height,
                                           const BlockLookup& lookup, bool announce) {
  if (current.state != nullptr) return current;
  // At height 0 there is nothing before the block: start empty rather than replaying the very
  // block about to be applied, which would count it twice when the lookup already holds it.
  if (height == 0) return {std::make_shared<const ValidatorState>(), true};
  const uint64_t window = kValidatorStateParams.epoch_blocks;
  // Guards the unsigned subtraction: height 150 replays 0..149, height 419 replays 219..418.
  const uint64_t first = height > window ? height - window : 0;
  const uint64_t last = height - 1;
  ValidatorState state;
  state.epoch_start = window * (first / window);
  bool complete = first == 0;
  for (uint64_t h = first; h <= last; ++h) {
    if (const std::optional<Block> b = lookup(h)) {
      state = ApplyBlock(&state, *b);
    } else {
      // One gap is enough to leave the state unverified, which turns off refusal in
      // ApplyValidatorStateTransition.
      complete = false;
    }
  }
  if (announce) {
    util::ConsolePrintf(
        "[VALIDATOR-STATE] Genesis-State gebaut: height=%d validators=%d replay=%d..%d\n",
        state.height, state.validators.size(), first, last);
  }
  return {std::make_shared<const ValidatorState>(std::move(state)), complete};
}

util::Result<ValidatorStateStep> ApplyValidatorStateTransition(const ChainValidatorState& current,
                                                               const Block& block,
                                                               const BlockLookup& lookup) {
  const ChainValidatorState start = StartingValidatorState(current, block.index, lookup, true);
  ValidatorStateStep step;
  step.next.state = std::make_shared<const ValidatorState>(ApplyBlock(start.state.get(), block));
  // The flag is inherited, so a state built on an unverified one stays unverified however many
  // blocks follow.
  step.next.verified = start.verified;
  step.computed_hash = step.next.state->Hash();

  const std::string& carried = block.validator_state_hash;
  const bool anchored = block.index >= kAttestationHashHeight;
  const bool differs = !carried.empty() && carried != step.computed_hash;
  // An empty field is not a difference below the anchor, but from there on it fails this
  // comparison, so a verified state refuses it.
  const bool refused = anchored && start.verified && carried != step.computed_hash;
  if (differs || refused) {
    // The wording depends on height alone: from the anchor on, an unverified state prints the
    // REJECT line and the step is still returned.
    if (anchored) {
      util::ConsolePrintf(
          "[VALIDATOR-STATE] REJECT: ValidatorStateHash-Mismatch bei Block #%d! block=%s "
          "computed=%s (hash-anchored attestations aktiv)\n",
          block.index, Short(carried), Short(step.computed_hash));
    } else {
      util::ConsolePrintf(
          "[VALIDATOR-STATE] WARNING: ValidatorStateHash-Mismatch bei Block #%d! block=%s "
          "computed=%s\n",
          block.index, Short(carried), Short(step.computed_hash));
    }
  }
  if (refused) {
    return util::Error(
        util::Format("ValidatorStateHash-Mismatch bei Block #%d: block=%s computed=%s", block.index,
                     carried, step.computed_hash));
  }
  return step;
}

std::string ComputeNextValidatorStateHash(const ChainValidatorState& current, const Block& block,
                                          const BlockLookup& lookup) {
  const ChainValidatorState start = StartingValidatorState(current, block.index, lookup, false);
  // ApplyBlock does not read validator_state_hash, so the builder can store the result in the
  // block without changing it.
  return ApplyBlock(start.state.get(), block).Hash();
}

util::Result<> CheckSnapshotValidatorState(const ValidatorState& state, const Block& block) {
  const std::string hash = state.Hash();
  // The height is checked even when the block carries no hash; in that case it is the only
  // condition.
  if (state.height != block.index ||
      (!block.validator_state_hash.empty() && block.validator_state_hash != hash)) {
    return util::Error(util::Format(
        "ValidatorState des Snapshots passt nicht zu Block #%d: height=%d state=%s block=%s",
        block.index, state.height, Short(hash), Short(block.validator_state_hash)));
  }
  return util::Ok();
}

}  // namespace zovuduv::core
