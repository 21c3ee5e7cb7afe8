// The shared state of chain synchronisation: the flags through which the sync jobs keep out of
// each other's way, the catch-up mode of the participation gate, the seed height last asked
// over HTTP, and the overlay through which an HTTP catch-up shows its progress. One per
// manager (so a second manager in a test starts from scratch), owned by the sync service.
//
// Thread-safety: the flags are atomics; the catch-up fields and the cached seed height are
// guarded by `mu_`, the overlay by its own lock. No lock here is held across a request, a
// chain call or a call into the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

// What the catch-up mode holds. `hard` and `rejoin_warmup_until` are never set by this
// program; the phantom-tip heal clears them together with the mode.
struct CatchUpState {
  bool mode = false;
  util::WallTime since{};
  bool hard = false;
  util::WallTime rejoin_warmup_until{};
  uint64_t last_height = 0;
  util::WallTime last_check{};
};

// The HTTP catch-up's progress as the status reports show it; empty while none runs.
struct SyncOverlay {
  std::string phase;
  std::string detail;
  uint64_t local_height = 0;
  uint64_t target_height = 0;
  int64_t loaded = 0;
  double blocks_per_second = 0;
};

// The record of the seed-quorum fork watchdog's last conclusive check.
struct NetworkForkRecord {
  util::WallTime checked_at{};
  uint64_t height = 0;
  std::string local_hash;
  std::string network_majority_hash;
  bool on_minority_fork = false;
  int consecutive = 0;
  util::WallTime last_repair_at{};
  uint64_t last_repair_height = 0;
};

class SyncContext {
 public:
  // --- Job flags (each 0 or 1; the guards are taken only by compare-and-swap 0 -> 1).
  // Single-flight guard of the HTTP catch-up and the seed fork repairs.
  std::atomic<int32_t> http_fast_sync_in_progress{0};
  // 1 while an HTTP catch-up downloads.
  std::atomic<int32_t> http_sync_running{0};
  // 1 while a block pull pass asks the seeds and adds their blocks. Each side sets its own flag
  // and then checks the other's: the catch-up and the seed fork repairs would take the blocks
  // the pass adds for a fork and cut the chain back.
  std::atomic<int32_t> block_pull_running{0};
  // 1 while the start-up pipeline runs a forced catch-up.
  std::atomic<int32_t> force_http_fast_sync{0};
  std::atomic<int32_t> ordered_resync_running{0};
  std::atomic<uint64_t> ordered_resync_current_height{0};
  std::atomic<uint64_t> ordered_resync_target_height{0};
  // Asks a running ordered resync to stop at its next pass.
  std::atomic<int32_t> ordered_resync_force_abort{0};
  // The history fill: active, and the database found gapless from height 0.
  std::atomic<int32_t> history_fill_running{0};
  std::atomic<int32_t> history_fill_complete{0};
  // Unix milliseconds of the last overlay report or clearing; 0 before the first.
  std::atomic<int64_t> sync_http_wall_ms{0};
  // Start-up pipeline: running guard, phase (0 … 4) and whether it has finished once.
  std::atomic<int32_t> sync_bootstrap_running{0};
  std::atomic<uint32_t> sync_bootstrap_phase{0};
  std::atomic<int32_t> sync_bootstrap_operational{0};
  // One wipe at a time; a restore on request; one repair of a corrupt backup chunk.
  std::atomic<int32_t> emergency_wipe_running{0};
  std::atomic<int32_t> restore_chain_running{0};
  std::atomic<int32_t> backup_corrupt_repair_running{0};
  // Start-once guard of the seed-quorum fork watchdog.
  std::atomic<int32_t> network_fork_watchdog_started{0};

  // --- Catch-up mode (mu_).
  CatchUpState CatchUp() const ZV_EXCLUDES(mu_);
  // Switches the mode on and stamps `since` with `now`, in one step; nothing when it is on.
  void EnterCatchUp(util::WallTime now) ZV_EXCLUDES(mu_);
  // Switches the mode and its hard flag off and resets the progress markers; true when it was
  // on.
  bool LeaveCatchUp() ZV_EXCLUDES(mu_);

  // --- The seed height last asked over HTTP and when (mu_); 0 and the epoch before any.
  struct CachedSeedHeight {
    uint64_t height = 0;
    util::WallTime at{};
  };
  CachedSeedHeight SeedHeight() const ZV_EXCLUDES(mu_);
  void StoreSeedHeight(uint64_t height, util::WallTime at) ZV_EXCLUDES(mu_);

  // --- The ordered resync's fail marker: the German text of the last failed or refused job.
  void SetResyncFail(std::string text, int64_t unix_seconds) ZV_EXCLUDES(fail_mu_);
  void ClearResyncFail() ZV_EXCLUDES(fail_mu_);
  std::string ResyncFailText() const ZV_EXCLUDES(fail_mu_);
  int64_t ResyncFailUnix() const ZV_EXCLUDES(fail_mu_);

  // --- The seed-quorum fork watchdog's record.
  NetworkForkRecord ForkRecord() const ZV_EXCLUDES(fork_mu_);
  void SetForkRecord(NetworkForkRecord record) ZV_EXCLUDES(fork_mu_);

  // --- The HTTP catch-up overlay. A report stamps sync_http_wall_ms always and stores the
  // values only while http_sync_running is set; clearing stamps and empties it.
  void ReportProgress(SyncOverlay values, int64_t now_ms) ZV_EXCLUDES(overlay_mu_);
  void ClearOverlay(int64_t now_ms) ZV_EXCLUDES(overlay_mu_);
  SyncOverlay Overlay() const ZV_EXCLUDES(overlay_mu_);

 private:
  mutable util::RWLock mu_;
  CatchUpState catch_up_ ZV_GUARDED_BY(mu_);
  CachedSeedHeight seed_height_ ZV_GUARDED_BY(mu_);

  mutable util::RWLock fail_mu_;
  std::string resync_fail_text_ ZV_GUARDED_BY(fail_mu_);
  int64_t resync_fail_unix_ ZV_GUARDED_BY(fail_mu_) = 0;

  mutable util::Mutex fork_mu_;
  NetworkForkRecord fork_record_ ZV_GUARDED_BY(fork_mu_);

  mutable util::RWLock overlay_mu_;
  SyncOverlay overlay_ ZV_GUARDED_BY(overlay_mu_);
};

}  // namespace zovuduv::node
