// Chain synchronisation: the catch-up from the seeds, fork repair and protection and the ordered
// resync. The manager asks for them through interfaces it owns (ChainSync in
// manager/manager_services.h, ChainSyncServices in manager/sync_services.h); the entry point
// builds these parts, hands them to the manager and attaches the service to it; the manager
// never includes this folder.
//
// Ownership: the caller owns what it gets and hands it on. Thread-safety: callable from any
// thread.
#pragma once

#include <memory>

#include "node/manager/manager_services.h"
#include "node/manager/sync_services.h"
#include "node/sync/chain_sync_service.h"

namespace zovuduv::node {

struct SyncParts {
  // The one service behind both interfaces; Attach it once the manager is made.
  std::shared_ptr<ChainSyncService> service;
  std::shared_ptr<ChainSync> chain_sync;                   // ManagerServices::chain_sync
  std::shared_ptr<ChainSyncServices> chain_sync_services;  // Manager::SetChainSyncServices
};

// The sync service over `options` (null members: the production clients; no seed-height
// query yet).
SyncParts MakeSyncParts(SyncServiceOptions options = {});

}  // namespace zovuduv::node
