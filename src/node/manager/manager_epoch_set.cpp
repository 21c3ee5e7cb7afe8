// The schedule the slot engine works from, as the chain decides it: the epoch snapshots of the
// bootstrap epochs from the discovered set, those of later epochs from the chain's validator
// records at each boundary block. The strike and penalty computations read the same schedule.
#include <optional>
#include <string>
#include <vector>

#include "core/validator_state/transition.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/manager/slot_constants.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

// Epochs whose first height lies within the bootstrap heights keep the discovered set.
constexpr uint64_t kFirstChainEpoch = kSlotBootstrapHeights / core::kSlotsPerEpoch + 1;
// Bounds the snapshot cache; eviction follows each insert, and callers still holding an evicted
// snapshot keep it alive through their shared pointer.
constexpr size_t kCachedEpochs = 32;

// Any one of three grounds is enough: a bond above zero, a balance of at least the minimum, or a
// peer registry entry. The registry is read last, under the chain's reader lock.
bool Funded(const core::Blockchain& chain, std::string_view address) {
  if (chain.GetBondedForBalance(address) > 0) return true;
  if (chain.GetBalance(address) >= kEligibleMinBalance) return true;
  util::ReaderLock lock(&chain.mu());
  return chain.LedgerLocked().peer_registry.IsRegistered(address);
}

// Holds references only, so the manager and the chain must both outlive the schedule.
class ChainSlotSchedule final : public SlotSchedule {
 public:
  ChainSlotSchedule(Manager& manager, const core::Blockchain& chain)
      : manager_(manager), chain_(chain) {}
  std::shared_ptr<const core::EpochSnapshot> SnapshotFor(uint64_t height) const override {
    return manager_.ScheduledEpochSnapshot(chain_, height);
  }

 private:
  Manager& manager_;
  const core::Blockchain& chain_;
};

}  // namespace

std::unique_ptr<SlotSchedule> Manager::SlotScheduleFor(const core::Blockchain& chain) {
  if (slot_engine_.Load() == nullptr) return nullptr;
  return std::make_unique<ChainSlotSchedule>(*this, chain);
}

// Returns null when there is no slot engine, no discovered validator, or a block it needs is
// absent, so callers must handle a missing schedule.
std::shared_ptr<const core::EpochSnapshot> Manager::ScheduledEpochSnapshot(
    const core::Blockchain& chain, uint64_t height) {
  const SlotEnginePtr engine = slot_engine_.Load();
  if (engine == nullptr) return nullptr;
  const std::vector<std::string> discovered = engine->GetGlobalBootstrapValidators();
  if (discovered.empty()) return nullptr;
  const std::optional<core::Block> genesis = chain.GetBlockByIndex(0);
  const std::string genesis_hash = genesis.has_value() ? genesis->hash : "";
  const uint64_t epoch = height / core::kSlotsPerEpoch;
  if (height <= kSlotBootstrapHeights) {
    return core::ComputeGenesisEpochSnapshot(discovered, genesis_hash);
  }
  const std::string seed = util::Format("%s:epoch:%d", genesis_hash, epoch);
  // Catches heights past the bootstrap range whose epoch began inside it. If the range were 100
  // and epochs had 32 slots, height 110 would be in epoch 3, below the first chain epoch 4.
  if (epoch < kFirstChainEpoch) return core::ComputeGenesisEpochSnapshot(discovered, seed, epoch);

  // The last height before the epoch starts. The first chain epoch is at least 1, so the
  // subtraction cannot wrap.
  const uint64_t boundary = epoch * core::kSlotsPerEpoch - 1;
  const std::optional<core::Block> last = chain.GetBlockByIndex(boundary);
  if (!last.has_value()) return nullptr;
  // Held through the whole computation, so a second caller for the same epoch waits and then finds
  // the cached result.
  util::MutexLock lock(&epoch_mu_);
  // The epoch number alone is not enough: a reorganised chain, or another chain using this
  // manager, can have a different boundary block, and then the entry is recomputed.
  if (const auto it = epoch_cache_.find(epoch);
      it != epoch_cache_.end() && it->second.boundary_hash == last->hash) {
    return it->second.snapshot;
  }
  const std::optional<NameBindings> bindings =
      BindNamesUpTo(boundary, [&chain](uint64_t h) { return chain.GetBlockByIndex(h); });
  if (!bindings.has_value()) return nullptr;
  // Replays at most kEpochStateReplay blocks ending at the boundary. The comparison guards the
  // unsigned subtraction: with a replay of 100, boundary 255 gives first 156, while boundary 63
  // gives 0.
  const uint64_t first = boundary + 1 > kEpochStateReplay ? boundary + 1 - kEpochStateReplay : 0;
  std::vector<core::Block> blocks;
  blocks.reserve(boundary - first + 1);
  for (uint64_t h = first; h <= boundary; ++h) {
    std::optional<core::Block> b = chain.GetBlockByIndex(h);
    if (!b.has_value()) return nullptr;
    blocks.push_back(std::move(*b));
  }
  const core::ValidatorState state = core::BuildGenesisValidatorState(
      [&](uint64_t h) -> std::optional<core::Block> {
        if (h < first || h > boundary) return std::nullopt;
        return blocks[h - first];
      },
      first, boundary);
  const auto activity = CollectNameActivity(blocks, *bindings, boundary);
  // The inputs point at locals of this function, so they are valid only for the call below.
  EpochSetInputs in;
  in.epoch = epoch;
  in.boundary = boundary;
  in.state = &state;
  in.discovered = discovered;
  in.bindings = &*bindings;
  in.activity = &activity;
  in.funded = [&chain](std::string_view address) { return Funded(chain, address); };
  std::shared_ptr<const core::EpochSnapshot> snapshot = ComputeChainEpochSnapshot(in, seed);
  if (snapshot == nullptr) return nullptr;
  // Only successful results are stored, so a null one is tried again at the next call.
  epoch_cache_[epoch] = CachedEpoch{last->hash, snapshot};
  while (epoch_cache_.size() > kCachedEpochs) epoch_cache_.erase(epoch_cache_.begin());
  return snapshot;
}

// Starts from the round engine's report and overwrites the shared keys only once the slot engine
// has an epoch; until then the round values stand.
boost::json::object Manager::GetConsensusInfo() const {
  boost::json::object o = engine_->GetRoundInfo();
  const SlotEnginePtr engine = slot_engine_.Load();
  if (engine == nullptr) return o;
  const consensus::EngineV2Diagnostics d = engine->DiagnosticSnapshot();
  if (!d.has_epoch) return o;
  auto names = [](const std::vector<std::string>& v) {
    boost::json::array a;
    for (const std::string& n : v) a.emplace_back(n);
    return a;
  };
  o["leader"] = d.slot_proposer;
  o["active_validators"] = names(d.epoch_validators);
  o["round_validators"] = names(d.epoch_validators);
  o["round_validator_count"] = d.epoch_validators.size();
  o["attestation_committee"] = names(d.slot_committee);
  o["attestation_committee_size"] = d.slot_committee.size();
  o["attestation_quorum_required"] = d.slot_quorum;
  o["epoch"] = d.current_epoch;
  return o;
}

}  // namespace zovuduv::node
