// Chain synchronisation: the catch-up from the seeds, fork repair and protection and the ordered
// resync. The manager asks for them through interfaces it owns (ChainSync in
// manager/manager_services.h, ChainSyncServices in manager/sync_services.h); the entry point
// builds these parts and hands them to the manager, which never includes this folder.
//
// Ownership: the caller owns what it gets and hands it on. Thread-safety: callable from any
// thread.
#pragma once

#include <memory>

#include "node/manager/manager_services.h"
#include "node/manager/sync_services.h"

namespace zovuduv::node {

struct SyncParts {
  std::shared_ptr<ChainSync> chain_sync;                   // ManagerServices::chain_sync
  std::shared_ptr<ChainSyncServices> chain_sync_services;  // Manager::SetChainSyncServices
};

// The parts built so far; a null member leaves the manager's do-nothing default in place.
SyncParts MakeSyncParts();

}  // namespace zovuduv::node
