// The sync service's side of the chain sync status report.
#include <utility>

#include "node/instance/node.h"
#include "node/sync/chain_sync_service.h"

namespace zovuduv::node {

// Gathers the inputs from the manager, the shared sync context and the local nodes, and leaves the
// report's rules to the free function of the same name. That call is qualified because this member
// hides the free function.
boost::json::object ChainSyncService::BuildChainSyncStatus() {
  ChainSyncStatusInputs in;
  Manager* m = manager();
  // Without a manager the report is built from default inputs: updated_unix is 0, and a node_count
  // of 0 rules out chain_behind.
  if (m == nullptr) return zovuduv::node::BuildChainSyncStatus(in);
  const util::WallTime now = m->clock()->Now();
  in.now_unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  in.metrics = ComputeNetworkSyncMetrics();
  const DashboardSyncFields f = DashboardNetworkSyncFields();
  // The dashboard's values replace these fields, while blocks_behind_effective keeps its computed
  // value. The chain_behind rule and the settle rule can therefore see different gaps.
  in.metrics.local_chain_height = f.local_height;
  in.metrics.network_tip_for_progress = f.tip;
  in.metrics.blocks_behind_progress = f.behind;
  in.metrics.peer_height_sample_ok = f.sample_ok;
  in.http_sync_running = ctx_.http_sync_running.load() != 0;
  if (in.http_sync_running) in.overlay = ctx_.Overlay();
  in.rejoin_warmup = IsCatchUpRejoinWarmup();
  if (in.metrics.catch_up_active || in.rejoin_warmup) in.catch_up_info = GetCatchUpInfo();
  for (const boost::json::object& info : m->GetAllNodeInfos()) {
    const boost::json::value* p = info.if_contains("sync_progress");
    // A null or non-object p is refused here, which is what allows p to be dereferenced below.
    if (!IsLiveP2PSync(p, in.now_unix)) continue;
    const boost::json::value* name = info.if_contains("name");
    in.p2p.emplace(name != nullptr && name->is_string() ? std::string(name->get_string()) : "",
                   p->get_object());
    break;
  }
  // Nodes come in name order; a later chain wins only when strictly higher.
  NodePtr best;
  uint64_t best_height = 0;
  const std::vector<NodePtr> nodes = Nodes();
  for (const NodePtr& n : nodes) {
    if (n->chain() == nullptr) continue;
    const uint64_t h = n->chain()->GetHeight();
    // The test for an empty best lets a chain of height 0 be chosen too. Heights 5, 9, 9 pick the
    // second node.
    if (!best || h > best_height) {
      best = n;
      best_height = h;
    }
  }
  if (best) {
    core::Blockchain* chain = best->chain();
    const core::Blockchain::TipStateCheck check = chain->ValidateTipStateHash();
    ChainConsistency c;
    c.node = best->name();
    c.ok = check.ok;
    // This is the index the tip check reports, while local_chain_size comes from the chain's
    // GetHeight().
    c.height = check.tip_index;
    c.expected_state = check.stored_hash;
    c.computed_state = check.computed_hash;
    c.snapshot_height = chain->TrustedSnapshotHeightOrZero();
    c.local_chain_size = chain->GetHeight();
    if (std::optional<core::Block> tip = chain->GetLastBlock()) {
      c.has_tip = true;
      c.tip_hash = tip->hash;
      c.tip_index = tip->index;
      c.tip_state_hash = tip->state_hash;
    }
    in.consistency = std::move(c);
  }
  in.ordered_resync_running = ctx_.ordered_resync_running.load() == 1;
  in.ordered_resync_current = ctx_.ordered_resync_current_height.load();
  in.ordered_resync_target = ctx_.ordered_resync_target_height.load();
  // Nodes without a chain count here too, although the loop above skips them.
  in.node_count = static_cast<int>(nodes.size());
  in.participation_blocked = m->IsConsensusParticipationBlocked();
  return zovuduv::node::BuildChainSyncStatus(in);
}

}  // namespace zovuduv::node
