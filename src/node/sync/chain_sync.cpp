#include "node/sync/chain_sync.h"

namespace zovuduv::node {

// Catch-up, fork repair and resync are not built yet: the manager keeps its defaults.
SyncParts MakeSyncParts() { return {}; }

}  // namespace zovuduv::node
