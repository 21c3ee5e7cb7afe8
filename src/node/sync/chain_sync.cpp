/*
 * Builds one service and returns it under its own type and both interfaces, all sharing its
 * ownership.
 */
#include "node/sync/chain_sync.h"

#include <utility>

namespace zovuduv::node {

SyncParts MakeSyncParts(SyncServiceOptions options) {
  SyncParts parts;
  parts.service = std::make_shared<ChainSyncService>(std::move(options));
  parts.chain_sync = parts.service;
  parts.chain_sync_services = parts.service;
  return parts;
}

}  // namespace zovuduv::node
