// The manager's state of restoration, the shared-database reset and the info views. Internal
// to the manager's sources.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "node/manager/manager.h"
#include "node/manager/manager_data_services.h"
#include "node/manager/manager_info.h"
#include "node/manager/manager_shared_db.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::node {

struct Manager::DataState {
  explicit DataState(Manager* self);

  // A copy of the services with every member filled.
  DataServices Services() const ZV_EXCLUDES(services_mu);

  mutable util::Mutex services_mu;
  DataServices services ZV_GUARDED_BY(services_mu);

  NodeInfoCache infos;

  mutable util::RWLock hw_mu;
  bool hw_set ZV_GUARDED_BY(hw_mu) = false;
  int hw_recommended ZV_GUARDED_BY(hw_mu) = 0;
  double hw_cpu_mhps ZV_GUARDED_BY(hw_mu) = 0;
  int hw_cpu_cores ZV_GUARDED_BY(hw_mu) = 0;
  std::string hw_cpu_category ZV_GUARDED_BY(hw_mu);

  util::Mutex miner_mu;
  std::optional<std::map<std::string, MinerChainStats>> miner_stats ZV_GUARDED_BY(miner_mu);
  util::MonoTime miner_stats_at ZV_GUARDED_BY(miner_mu){};
};

}  // namespace zovuduv::node
