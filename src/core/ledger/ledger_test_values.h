// Amounts and times the ledger tests share.
#pragma once

#include <cstdint>
#include <limits>

#include "config/emission.h"

namespace zovuduv::core::testing {

inline constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kZide = config::kZiviPerZide;  // one coin, in zivi
inline constexpr int64_t kBlockTime = 1'700'000'000;     // a block time of no special day
inline constexpr int64_t kDec14At18 = 1'797'271'200;     // 2026-12-14 18:00:00 UTC

}  // namespace zovuduv::core::testing
