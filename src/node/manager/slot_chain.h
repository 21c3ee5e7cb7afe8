// What the slot driver's sources (manager_slot_driver.cpp, manager_slot_exec.cpp) hand the
// slot engine about a chain. Internal to src/node.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/block/block.h"
#include "core/blockchain/blockchain.h"
#include "util/clock.h"

namespace zovuduv::node {

// The block's time; its timestamp is in Unix seconds.
inline util::WallTime BlockTime(const core::Block& b) { return util::FromUnixSeconds(b.timestamp); }

// The chain's validator state as the engine keeps it; null when the chain has none.
inline std::shared_ptr<const core::ValidatorState> ValidatorStateOf(const core::Blockchain& chain) {
  std::optional<core::ValidatorState> state = chain.GetValidatorState();
  if (!state.has_value()) return nullptr;
  return std::make_shared<const core::ValidatorState>(std::move(*state));
}

}  // namespace zovuduv::node
