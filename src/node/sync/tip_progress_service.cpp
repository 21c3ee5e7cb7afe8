// The sync service's side of the tip-sync progress and the state-divergence auto-heal.
#include <utility>

#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/instance/node.h"
#include "node/sync/chain_sync_service.h"

namespace zovuduv::node {

// Reads the inputs one after another rather than under one common lock, so they can stem from
// slightly different moments. Without a manager the default inputs are used, which give a record
// that is not synced and sits in phase 0.
TipSyncProgress ChainSyncService::GetTipSyncProgress() {
  Manager* m = manager();
  TipProgressInputs in;
  if (m == nullptr) return BuildTipSyncProgress(in);
  in.now = m->clock()->Now();
  // Holding the node keeps its chain alive while it is read.
  const NodePtr node = m->GetPreferredNode();
  core::Blockchain* chain = node != nullptr ? node->chain() : nullptr;
  std::shared_ptr<core::BlockDB> db;
  if (chain != nullptr) {
    in.state_divergence_count = chain->GetStateDivergenceCount();
    in.local_tip = chain->GetHeight();
    in.tip_missing = in.local_tip > 0 && !chain->GetLastBlock().has_value();
    db = chain->GetBlockDB();
  }
  in.operational = ctx_.sync_bootstrap_operational.load() != 0;
  in.http_sync_running = ctx_.http_sync_running.load() != 0;
  // tip_synced is false anyway unless both conditions hold, so the lag and the participation block
  // are looked up only when they can change it.
  if (in.operational && !in.http_sync_running) {
    in.blocks_behind = DashboardNetworkSyncFields().behind;
    in.participation_blocked = m->IsConsensusParticipationBlocked();
  }
  if (in.http_sync_running) in.overlay = ctx_.Overlay();
  in.history_complete = ctx_.history_fill_complete.load() != 0;
  in.history_running = ctx_.history_fill_running.load() != 0;
  if (db != nullptr) in.lowest_stored = db->LowestBlockHeight();
  // The same test the builder uses for an active fill, made on the values already read, so the two
  // cannot disagree.
  if (in.history_running && !in.history_complete) {
    const HistoryFillStatus fill = GetHistoryFillStatus();
    in.fill_cursor = fill.cursor;
    in.fill_target = fill.target;
    in.fill_last_batch = fill.last_batch;
    in.fill_blocks_per_sec = fill.blocks_per_second;
    in.fill_detail = fill.message;
    in.fill_log = fill.log;
    in.fill_paused = fill.paused;
    in.fill_retry_at = fill.retry_at_height;
  }
  {
    // Held only for the copy, not across the calls that follow.
    util::MutexLock l(&auto_heal_mu_);
    in.last_auto_heal = last_auto_heal_;
  }
  in.bootstrap_phase = ctx_.sync_bootstrap_phase.load();
  in.network_tip = DashboardNetworkSyncFields().tip;
  in.catch_up_mode = IsCatchUpMode();
  in.http_progress_unix_ms = ctx_.sync_http_wall_ms.load();
  in.ordered_resync_running = ctx_.ordered_resync_running.load() == 1;
  in.ordered_resync_current = ctx_.ordered_resync_current_height.load();
  in.ordered_resync_target = ctx_.ordered_resync_target_height.load();
  const int64_t fail_unix = ctx_.ResyncFailUnix();
  const int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(in.now.time_since_epoch()).count();
  // 0 means no failure is recorded. The limit is inclusive in whole seconds: a failure 600 s old
  // is still passed on, one of 601 s is not.
  if (fail_unix != 0 &&
      now_unix - fail_unix <=
          std::chrono::duration_cast<std::chrono::seconds>(kResyncFailShown).count()) {
    in.recent_resync_fail = ctx_.ResyncFailText();
  }
  // Judged against the height read above, so the health matches the reported local_tip.
  if (db != nullptr) in.storage = db->ComputeStorageQuickHealth(in.local_tip);
  return BuildTipSyncProgress(in);
}

// Heals at most one chain per call, and the cooldown stamp is shared by all of them: healing one
// chain makes the others wait too.
void ChainSyncService::CheckStateDivergenceAutoHeal() {
  Manager* m = manager();
  if (m == nullptr) return;
  // Nodes come in name order; a later chain wins only with a strictly higher count.
  NodePtr picked;
  uint64_t most = 0;
  for (const NodePtr& n : Nodes()) {
    if (n->chain() == nullptr) continue;
    const uint64_t c = n->chain()->GetPostRebuildDivergenceCount();
    // The first chain is taken even with a count of 0; the threshold test after the loop then
    // drops it.
    if (!picked || c > most) {
      picked = n;
      most = c;
    }
  }
  if (!picked || most <= kAutoHealThreshold) return;
  const bool verified = picked->chain()->IsStateVerifiedFromGenesis();
  {
    const util::WallTime now = m->clock()->Now();
    // Test and stamp share one lock, so two callers at once cannot both start a rebuild.
    util::MutexLock l(&auto_heal_mu_);
    if (!AutoHealDue(most, verified, last_auto_heal_, now)) return;
    // Stamped before the work begins, so the cooldown runs from the start of a heal whatever its
    // outcome.
    last_auto_heal_ = now;
  }
  logging::Warn(logging::kCatChain, kManagerComponent,
                "AUTO-HEAL: Post-Rebuild-Divergenz bei %d (Schwelle >%d) — starte automatischen "
                "State-Rebuild",
                most, kAutoHealThreshold);
  // The task holds its own NodePtr, which keeps the node and its chain alive until the rebuild
  // ends.
  m->tasks().StartTask([picked] {
    core::Blockchain* chain = picked->chain();
    std::shared_ptr<core::BlockDB> db = chain->GetBlockDB();
    // With every block from genesis in the store, the state can be recomputed from blocks alone,
    // without relying on a snapshot.
    if (db != nullptr &&
        db->ComputeStorageQuickHealth(chain->GetHeight()).full_gapless_from_genesis) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "AUTO-HEAL: Full Chain ab Genesis vorhanden — rebuild State direkt aus "
                    "blocks.db (Snapshot wird ignoriert)");
      chain->RebuildStateFromBlockDB();
      return;
    }
    // For a store with gaps the tip-first rebuild goes first; the block store is the fallback when
    // it returns false.
    if (!chain->RebuildFromTipFirstSync()) chain->RebuildStateFromBlockDB();
  });
}

util::WallTime ChainSyncService::LastAutoHeal() const {
  util::MutexLock l(&auto_heal_mu_);
  return last_auto_heal_;
}

}  // namespace zovuduv::node
