// The validator set an epoch above the bootstrap heights is scheduled from, derived from the
// chain alone so that every node holding the chain schedules the same proposers and
// committees, and the set follows the chain from epoch to epoch.
//
// The set of epoch e is read at its boundary block B = 20e − 1. A name is eligible when its
// on-chain record is active, the liveness and blocks that keep it active come from the one
// address that first bound the name, and it is a discovered validator, produced a block in
// the current or previous counting window, or its address is funded (bonds lent to it, a
// balance of at least 10 ZIDE or an active registry entry). A flood of liveness transactions
// from fresh wallets therefore adds no one.
//
// Ownership: plain values; NameBindings is filled in height order.
// Thread-safety: none of its own; callers serialise use of one NameBindings.
// Errors: none; a set below three names falls back to the discovered set, and too few names
// there give no snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/emission.h"
#include "core/block/block.h"
#include "core/epoch/epoch_snapshot.h"
#include "core/validator_state/validator_state.h"

namespace zovuduv::node {

// Blocks replayed up to the boundary for its validator state: more than the inactivity span,
// so activity is exact, and a fixed depth, so a node that started late derives the same state.
inline constexpr uint64_t kEpochStateReplay = 600;
// The counting window of the on-chain records.
inline constexpr uint64_t kCountingWindow = 200;
// A funded address may hold a validator name without having produced yet.
inline constexpr uint64_t kEligibleMinBalance = 10 * config::kZiviPerZide;

// The first address that bound each validator name: the miner address of its first produced
// block or the sender of its first liveness transaction, whichever came first.
class NameBindings {
 public:
  struct Binding {
    std::string address;
    uint64_t height = 0;  // the block that bound it
  };
  // Adds the bindings of `block`; blocks come in height order, each once.
  void Add(const core::Block& block);
  // The binding made at or below `height`; null for none.
  const Binding* Find(std::string_view name, uint64_t height) const;
  // The next height Add expects and the hash of the block added last ("" before any).
  uint64_t next_height() const { return next_height_; }
  const std::string& last_hash() const { return last_hash_; }

 private:
  std::map<std::string, Binding, std::less<>> names_;
  uint64_t next_height_ = 0;
  std::string last_hash_;
};

// Names bind within this many blocks up to the boundary. A pruned chain keeps the newest
// kPruneKeepBlocks, so a node computing a boundary up to 1,000 blocks below its tip still holds
// them all, and pruned and archive nodes find the same first binder. A name silent for longer
// is inactive anyway, and the next address to use it binds it anew.
inline constexpr uint64_t kNameBindingDepth = 4000;

// The bindings of the blocks up to `boundary` within kNameBindingDepth, read through
// `block_at`; none when one of them is missing.
std::optional<NameBindings> BindNamesUpTo(
    uint64_t boundary, const std::function<std::optional<core::Block>(uint64_t)>& block_at);

// What the chain shows up to the boundary about one name, from its bound address only.
struct NameActivity {
  uint64_t last_alive = 0;    // last liveness from the bound address; 0 = none
  uint64_t last_mined = 0;    // last produced block; 0 = none
  uint64_t window_alive = 0;  // liveness from the bound address in the boundary's counting window
};

// Counts liveness from the bound address and produced blocks for each name of `blocks`.
std::map<std::string, NameActivity, std::less<>> CollectNameActivity(
    std::span<const core::Block> blocks, const NameBindings& bindings, uint64_t boundary);

struct EpochSetInputs {
  uint64_t epoch = 0;
  uint64_t boundary = 0;                        // the block the set is read at: 20e − 1
  const core::ValidatorState* state = nullptr;  // the on-chain state after `boundary`
  std::span<const std::string> discovered;      // the seeds' validators
  const NameBindings* bindings = nullptr;
  const std::map<std::string, NameActivity, std::less<>>* activity = nullptr;
  // Whether the address has bonds lent to it, 10 ZIDE or an active registry entry.
  std::function<bool(std::string_view address)> funded;
};

// The eligible names, ascending.
std::vector<std::string> EligibleEpochNames(const EpochSetInputs& in);

// The snapshot of the eligible records with their on-chain weights and exclusions (liveness
// counted from the bound address only); the
// discovered set (all weights equal) when fewer than three are eligible; none when that too
// has fewer than three names.
std::shared_ptr<const core::EpochSnapshot> ComputeChainEpochSnapshot(const EpochSetInputs& in,
                                                                     std::string_view seed_text);

}  // namespace zovuduv::node
