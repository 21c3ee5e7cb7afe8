// What the seed health monitor and the block timing watchdog of the manager leave behind, and
// the arithmetic of one block timing analysis (pure, so that tests give it any timestamps).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/clock.h"

namespace zovuduv::node {

inline constexpr util::Nanos kSeedHealthFirstDelay = std::chrono::seconds(45);
inline constexpr util::Nanos kSeedHealthInterval = std::chrono::minutes(5);
inline constexpr util::Nanos kSeedHealthTimeout = std::chrono::seconds(8);
// The version answer is a few bytes; only its status counts.
inline constexpr size_t kSeedHealthMaxBody = size_t{64} << 10;
inline constexpr util::Nanos kBlockTimingFirstDelay = std::chrono::seconds(120);
inline constexpr util::Nanos kBlockTimingInterval = std::chrono::seconds(120);
inline constexpr uint64_t kBlockTimingWindow = 30;
inline constexpr uint64_t kBlockTimingMinHeight = 5;
inline constexpr int64_t kBlockTimingTargetSec = 30;
inline constexpr int64_t kBlockTimingSlowSec = 65;
inline constexpr int64_t kBlockTimingSkipSec = kBlockTimingSlowSec + 10;
inline constexpr int kBlockTimingSkipWarn = 3;
inline constexpr int kBlockTimingSlowWarn = 5;

// The record of one seed host after the last check pass.
struct SeedHealth {
  std::string host;
  bool online = false;
  util::WallTime last_check{};
  util::WallTime offline_since{};  // the epoch while online
  int consecutive_fails = 0;       // 0 while online
};

// Slow blocks (gap above 65 s) and likely leader skips (above 75 s) of the last analysis.
struct BlockTimingStats {
  int64_t slow_blocks = 0;
  int64_t leader_skips = 0;
};

// One analysis of a chain of `height`: the window h-29 .. h (1 .. h up to 30) read through
// `timestamp_at` in ascending order (none: the block cannot be read, which breaks the gap
// there). None below height 5 (nothing is read).
std::optional<BlockTimingStats> AnalyzeBlockTimingWindow(
    uint64_t height, const std::function<std::optional<int64_t>(uint64_t index)>& timestamp_at);

// The warning the analysis logs for `stats`; empty when there is none.
std::string BlockTimingWarning(const BlockTimingStats& stats);

}  // namespace zovuduv::node
