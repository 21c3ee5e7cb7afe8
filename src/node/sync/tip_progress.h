// The tip-sync progress record the dashboard shows (whether the node is at the tip, the running
// HTTP catch-up, the history fill, a recent auto-heal, the start-up phase, a picture of the
// chain, a repair hint and the store's quick health), and the state-divergence auto-heal's
// threshold and cooldown.
//
// The record is built from plain inputs (so every rule is testable on its own) and encoded with
// its fields in order, the omitted-when-empty ones left out.
// Thread-safety: free functions over values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/blockdb/blockdb.h"
#include "node/sync/sync_context.h"
#include "util/clock.h"

namespace zovuduv::node {

inline constexpr uint64_t kTipSyncedMaxBehind = 10;
inline constexpr uint64_t kAutoHealThreshold = 20;
inline constexpr util::Nanos kAutoHealCooldownVerified = std::chrono::hours(1);
inline constexpr util::Nanos kAutoHealCooldown = std::chrono::minutes(5);
inline constexpr util::Nanos kAutoHealShown = std::chrono::minutes(10);
inline constexpr util::Nanos kResyncFailShown = std::chrono::minutes(10);

struct ChainSyncVisual {
  uint64_t local_tip = 0;
  uint64_t network_estimate = 0;
  uint64_t lowest_stored = 0;
  uint32_t bootstrap_phase = 0;
  bool bootstrap_operational = false;
  bool http_sync_active = false;
  bool catch_up_active = false;
  std::string phase_hint_de;
  int64_t http_progress_unix_ms = 0;
  bool history_fill_active = false;
  bool history_complete = false;
};

struct TipSyncProgress {
  bool tip_synced = false;
  std::string tip_sync_phase;
  std::string tip_sync_detail;
  uint64_t tip_sync_local = 0;
  uint64_t tip_sync_target = 0;
  int64_t tip_sync_blocks_loaded = 0;
  double tip_sync_bps = 0;
  bool history_fill_active = false;
  uint64_t history_fill_from = 0;
  uint64_t history_fill_to = 0;
  double history_fill_progress = 0;
  bool history_complete = false;
  std::string last_fill_batch;
  double fill_blocks_per_sec = 0;
  std::string history_fill_detail_de;
  std::vector<std::string> history_fill_log;
  bool history_fill_paused_no_archive = false;
  uint64_t history_fill_retry_at_height = 0;
  uint64_t state_divergence_count = 0;
  bool auto_heal_triggered = false;
  int64_t auto_heal_age_sec = 0;
  std::string auto_heal_detail_de;
  uint32_t sync_bootstrap_phase = 0;
  bool sync_bootstrap_operational = false;
  ChainSyncVisual chain_visual;
  std::string repair_hint_de;
  std::optional<core::StorageQuickHealth> chain_storage_health;
};

// What the record is built from, read by the caller.
struct TipProgressInputs {
  util::WallTime now{};
  bool operational = false;
  bool http_sync_running = false;
  uint64_t blocks_behind = 0;
  bool participation_blocked = false;
  SyncOverlay overlay;
  bool history_running = false;
  bool history_complete = false;
  std::optional<uint64_t> lowest_stored;  // none: no block stored
  // The fill's cursor, target and texts (read only while the fill is active).
  uint64_t fill_cursor = 0;
  uint64_t fill_target = 0;
  util::WallTime fill_last_batch{};
  double fill_blocks_per_sec = 0;
  std::string fill_detail;
  std::vector<std::string> fill_log;
  bool fill_paused = false;
  uint64_t fill_retry_at = 0;
  uint64_t state_divergence_count = 0;
  util::WallTime last_auto_heal{};
  uint32_t bootstrap_phase = 0;
  uint64_t local_tip = 0;
  uint64_t network_tip = 0;
  bool catch_up_mode = false;
  int64_t http_progress_unix_ms = 0;
  bool ordered_resync_running = false;
  uint64_t ordered_resync_current = 0;
  uint64_t ordered_resync_target = 0;
  // The chain has a height but no tip block in memory.
  bool tip_missing = false;
  std::string recent_resync_fail;  // empty: none within 10 minutes
  std::optional<core::StorageQuickHealth> storage;
};

TipSyncProgress BuildTipSyncProgress(const TipProgressInputs& in);
// The start-up phase's German hint.
std::string PhaseHintDE(uint32_t phase, bool fill_active);
// The record as JSON, fields in order with the omissions.
std::string EncodeTipSyncProgress(const TipSyncProgress& p);

// Whether an auto-heal is due for a chain with `post_rebuild` divergences (verified from
// genesis or not) when the last one started at `last` (zero: never).
bool AutoHealDue(uint64_t post_rebuild, bool verified_from_genesis, util::WallTime last,
                 util::WallTime now);

}  // namespace zovuduv::node
