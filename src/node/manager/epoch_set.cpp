/*
 * Builds the validator set of an epoch from blocks and on-chain records. NameBindings ties each
 * name to the first address that used it, CollectNameActivity then counts only what came from that
 * address, and EligibleEpochNames filters the records by both. ComputeChainEpochSnapshot turns the
 * surviving names into a snapshot, or uses the discovered set when they are too few. Bindings and
 * activity must be computed for the same boundary that the inputs carry, since the result is meant
 * to be the same on every node.
 */
#include "node/manager/epoch_set.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "core/blockchain/blockchain.h"
#include "core/peer_registry/peer_registry.h"
#include "core/transaction/transaction.h"
#include "core/validator_state/transition.h"

namespace zovuduv::node {
namespace {

constexpr std::string_view kGenesisValidator = "genesis";

bool IsValidatorName(std::string_view name) { return !name.empty() && name != kGenesisValidator; }

// A block flagged empty neither binds its miner's name nor counts as production.
bool ProducedByName(const core::Block& b) { return IsValidatorName(b.miner_name) && !b.is_empty; }

// Other transaction types, data that does not parse and reserved or empty names all yield nothing,
// so callers skip them without an error path.
std::optional<std::string> AliveNameOf(const core::Transaction& tx) {
  if (tx.type != core::kTxValidatorAlive) return std::nullopt;
  util::Result<core::ValidatorAliveData> d = core::ParseValidatorAliveData(tx.data);
  if (!d.ok() || !IsValidatorName(d->node_name)) return std::nullopt;
  return std::move(d->node_name);
}

}  // namespace

void NameBindings::Add(const core::Block& block) {
  auto bind = [&](const std::string& name, const std::string& address) {
    if (address.empty()) return;
    // try_emplace leaves an existing entry alone, so the first address keeps the name. This is why
    // blocks must come in height order.
    names_.try_emplace(name, Binding{address, block.index});
  };
  // The miner is bound before the transactions, so within one block the producer wins over a
  // liveness sender using the same name.
  if (ProducedByName(block)) bind(block.miner_name, block.miner_address);
  for (const core::Transaction& tx : block.transactions) {
    if (std::optional<std::string> name = AliveNameOf(tx)) bind(*name, tx.from);
  }
  next_height_ = block.index + 1;
  last_hash_ = block.hash;
}

// A name bound above `height` counts as unbound, so bindings that already run past a boundary can
// still answer for it.
const NameBindings::Binding* NameBindings::Find(std::string_view name, uint64_t height) const {
  const auto it = names_.find(name);
  if (it == names_.end() || it->second.height > height) return nullptr;
  return &it->second;
}

std::optional<NameBindings> BindNamesUpTo(
    uint64_t boundary, const std::function<std::optional<core::Block>(uint64_t)>& block_at) {
  static_assert(kNameBindingDepth + 1000 <= core::kPruneKeepBlocks);
  NameBindings out;
  // The comparison comes first because the subtraction would wrap on a short chain. Boundary 6999
  // gives 7000 - 4000 = 3000, so 3000 to 6999 are read; boundary 699 starts at 0.
  const uint64_t first = boundary + 1 > kNameBindingDepth ? boundary + 1 - kNameBindingDepth : 0;
  for (uint64_t h = first; h <= boundary; ++h) {
    const std::optional<core::Block> b = block_at(h);
    // A gap could hide the first binder of a name, so no bindings are returned rather than partial
    // ones.
    if (!b.has_value()) return std::nullopt;
    out.Add(*b);
  }
  return out;
}

std::map<std::string, NameActivity, std::less<>> CollectNameActivity(
    std::span<const core::Block> blocks, const NameBindings& bindings, uint64_t boundary) {
  std::map<std::string, NameActivity, std::less<>> out;
  // Integer division rounds down to the start of the window: 699 / 200 * 200 = 600, so liveness in
  // blocks 600 to 699 adds to window_alive.
  const uint64_t window = boundary / kCountingWindow * kCountingWindow;
  auto from_owner = [&](const std::string& name, const std::string& address) {
    const NameBindings::Binding* b = bindings.Find(name, boundary);
    return b != nullptr && b->address == address;
  };
  for (const core::Block& block : blocks) {
    if (block.index > boundary) continue;
    if (ProducedByName(block) && from_owner(block.miner_name, block.miner_address)) {
      NameActivity& a = out[block.miner_name];
      a.last_mined = std::max(a.last_mined, block.index);
    }
    for (const core::Transaction& tx : block.transactions) {
      std::optional<std::string> name = AliveNameOf(tx);
      if (!name || !from_owner(*name, tx.from)) continue;
      NameActivity& a = out[*name];
      a.last_alive = std::max(a.last_alive, block.index);
      if (block.index >= window) ++a.window_alive;
    }
  }
  return out;
}

std::vector<std::string> EligibleEpochNames(const EpochSetInputs& in) {
  std::vector<std::string> out;
  if (in.state == nullptr || in.bindings == nullptr || in.activity == nullptr) return out;
  const std::set<std::string, std::less<>> discovered(in.discovered.begin(), in.discovered.end());
  const uint64_t inactivity = core::kValidatorStateParams.inactivity_blocks;
  const uint64_t window = in.boundary / kCountingWindow * kCountingWindow;
  // Stays at 0 in the first window, where subtracting would wrap. Boundary 699 gives window 600
  // and previous window 400.
  const uint64_t previous_window = window >= kCountingWindow ? window - kCountingWindow : 0;
  // Height 0 means none, so it is never recent. Adding to `h` rather than subtracting from the
  // boundary avoids a wrap near the start of the chain.
  auto recent = [&](uint64_t h) { return h > 0 && h + inactivity >= in.boundary; };
  for (const auto& [name, record] : in.state->validators) {
    if (!record.is_active || !IsValidatorName(name)) continue;
    const NameBindings::Binding* binding = in.bindings->Find(name, in.boundary);
    if (binding == nullptr) continue;
    // Liveness sent for the name from any other address keeps no one in.
    const auto act = in.activity->find(name);
    if (act == in.activity->end()) continue;
    if (!recent(act->second.last_alive) && !recent(act->second.last_mined)) continue;
    // The test against 0 matters while previous_window is 0, when a name that never produced would
    // otherwise pass.
    const bool produced = act->second.last_mined > 0 && act->second.last_mined >= previous_window;
    // `funded` is asked last, only for names that neither other ground admits, and an unset
    // function counts as not funded.
    if (discovered.contains(name) || produced || (in.funded && in.funded(binding->address))) {
      out.push_back(name);
    }
  }
  return out;
}

std::shared_ptr<const core::EpochSnapshot> ComputeChainEpochSnapshot(const EpochSetInputs& in,
                                                                     std::string_view seed_text) {
  const std::vector<std::string> names = EligibleEpochNames(in);
  // EligibleEpochNames returns no names when an input pointer is null, so reaching the minimum
  // also means state and activity can be dereferenced below.
  if (names.size() >= core::kMinEpochValidators) {
    core::ValidatorState eligible;
    eligible.height = in.state->height;
    eligible.epoch_start = in.state->epoch_start;
    for (const std::string& n : names) {
      core::ValidatorRecord r = in.state->validators.at(n);
      // Liveness sent under the name from another address weighs nothing.
      if (const uint64_t own = in.activity->at(n).window_alive; own < r.window_alive) {
        r.window_alive = own;
        r.committee_weight = core::ComputeOnChainWeight(r, in.boundary);
      }
      eligible.validators.emplace(n, std::move(r));
    }
    if (std::shared_ptr<const core::EpochSnapshot> s =
            core::ComputeEpochSnapshot(in.epoch, &eligible, seed_text)) {
      return s;
    }
  }
  return core::ComputeGenesisEpochSnapshot(in.discovered, seed_text, in.epoch);
}

}  // namespace zovuduv::node
