// The slot driver's fixed timing and size figures, shared with the reports that show them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/clock.h"

namespace zovuduv::node {

// One block per slot.
inline constexpr util::Nanos kSlotLength = std::chrono::seconds(30);
// The first heights use bootstrap slots.
inline constexpr uint64_t kSlotBootstrapHeights = 30;
// Validators the driver's discovery waits for before its first slot.
inline constexpr size_t kSlotMinValidators = 3;

}  // namespace zovuduv::node
