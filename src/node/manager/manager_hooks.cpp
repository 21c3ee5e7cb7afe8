// The manager's list of the services and hooks it was given.
#include "node/manager/manager.h"
#include "node/manager/manager_data_state.h"

namespace zovuduv::node {

HookStates Manager::WiredHooks() const {
  HookStates out = {
      {"manager.services.slot_driver", HasOwnImplementation(services_.slot_driver)},
      {"manager.services.chain_sync", HasOwnImplementation(services_.chain_sync)},
      {"manager.services.chain_backup", HasOwnImplementation(services_.chain_backup)},
      {"manager.services.operations", HasOwnImplementation(services_.operations)},
      {"manager.services.updater", HasOwnImplementation(services_.updater)},
      {"manager.services.relay", HasOwnImplementation(services_.relay)},
      {"manager.services.observability", HasOwnImplementation(services_.observability)},
      {"manager.services.light_nodes", HasOwnImplementation(services_.light_nodes)},
  };
  // A null push client is the production client, so it is not listed.
  const std::shared_ptr<const DistributionHooks> d = distribution_hooks();
  out.insert(
      out.end(),
      {
          {"manager.distribution.record_block_for_update", bool(d->record_block_for_update)},
          {"manager.distribution.trigger_peer_check", bool(d->trigger_peer_check)},
          {"manager.distribution.sweep_inactive_seed_peers", bool(d->sweep_inactive_seed_peers)},
          {"manager.distribution.schedule_leader_prep", bool(d->schedule_leader_prep)},
          {"manager.distribution.pre_warm_career_cache", bool(d->pre_warm_career_cache)},
          {"manager.distribution.sign_and_broadcast_attestation",
           bool(d->sign_and_broadcast_attestation)},
      });
  {
    util::ReaderLock l(&mu_);
    out.push_back({"manager.chain_sync_services", HasOwnImplementation(chain_sync_services_)});
    out.push_back({"manager.fork_check_http", fork_http_client_ != nullptr});
  }
  {
    util::MutexLock l(&seed_check_mu_);
    out.push_back({"manager.own_seed_addrs_check", bool(own_seed_addrs_check_)});
  }
  // The chain reset's base is the real store operation and a null seed client the real
  // client, so neither is listed.
  const DataServices data = data_->Services();
  out.insert(out.end(),
             {
                 {"manager.data.pool_scores", HasOwnImplementation(data.pool_scores)},
                 {"manager.data.peers", HasOwnImplementation(data.peers)},
                 {"manager.data.updates", HasOwnImplementation(data.updates)},
                 {"manager.data.node_data_backup", HasOwnImplementation(data.node_data_backup)},
             });
  return out;
}

}  // namespace zovuduv::node
