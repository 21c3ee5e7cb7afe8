// The node's list of the hooks the manager gives it.
#include "node/instance/node.h"

namespace zovuduv::node {

HookStates Node::WiredHooks() const {
  const NodeCallbacks& c = callbacks_;
  HookStates out = {
      {"node.on_block_mined", bool(c.on_block_mined)},
      {"node.on_block_received", bool(c.on_block_received)},
      {"node.on_chain_synced", bool(c.on_chain_synced)},
      {"node.on_transaction_received", bool(c.on_transaction_received)},
      {"node.on_gov_proposal_received", bool(c.on_gov_proposal_received)},
      {"node.on_gov_vote_received", bool(c.on_gov_vote_received)},
      {"node.on_pre_commit_received", bool(c.on_pre_commit_received)},
      {"node.on_block_proposal_received", bool(c.on_block_proposal_received)},
      {"node.on_fork_detected", bool(c.on_fork_detected)},
      {"node.on_sync_behind", bool(c.on_sync_behind)},
      {"node.on_shared_db_reset_needed", bool(c.on_shared_db_reset_needed)},
      {"node.try_acquire_shared_sync_lock", bool(c.try_acquire_shared_sync_lock)},
      {"node.release_shared_sync_lock", bool(c.release_shared_sync_lock)},
      {"node.get_sibling_block_at_height", bool(c.get_sibling_block_at_height)},
      {"node.get_sibling_nodes", bool(c.get_sibling_nodes)},
      {"node.get_known_remote_nodes", bool(c.get_known_remote_nodes)},
      {"node.get_dashboard_name", bool(c.get_dashboard_name)},
      {"node.get_signaling_version", bool(c.get_signaling_version)},
      {"node.distribute_local_transaction", bool(c.distribute_local_transaction)},
      {"node.get_active_update_proposal", bool(c.get_active_update_proposal)},
      {"node.record_rejected_block", bool(c.record_rejected_block)},
      {"node.on_bond_request_received", bool(c.on_bond_request_received)},
      {"node.on_notification", bool(c.on_notification)},
      {"node.on_update_proposal", bool(c.on_update_proposal)},
      {"node.on_update_trigger", bool(c.on_update_trigger)},
      {"node.verify_update_proposal", bool(c.verify_update_proposal)},
      // An unset `peer_proven` is the node's own handshake record, so it is not listed.
      {"node.sync_guards.ordered_resync_running", bool(sync_guards_.ordered_resync_running)},
      {"node.sync_guards.confirmed_minority_fork", bool(sync_guards_.confirmed_minority_fork)},
      // Unset seed hosts are the configured ones, a null client is made per call and the
      // build-start hook is for diagnostics: none of them is listed.
      {"node.round_hooks.participation_blocked", bool(round_hooks_.participation_blocked)},
      {"node.round_hooks.record_operational_metric", bool(round_hooks_.record_operational_metric)},
      {"node.round_hooks.own_public_ips", bool(round_hooks_.own_public_ips)},
      {"node.round_hooks.slot_proposal_handler", bool(round_hooks_.slot_proposal_handler)},
      {"node.round_callbacks.consensus_participation_blocked",
       bool(round_callbacks_.consensus_participation_blocked)},
      {"node.round_callbacks.empty_chain_mining_emergency",
       bool(round_callbacks_.empty_chain_mining_emergency)},
      {"node.round_callbacks.redistribute_proposal", bool(round_callbacks_.redistribute_proposal)},
      {"node.round_callbacks.on_equivocation_detected",
       bool(round_callbacks_.on_equivocation_detected)},
  };
  return out;
}

}  // namespace zovuduv::node
