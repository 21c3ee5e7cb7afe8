#include "node/backup/chain_backup.h"

namespace zovuduv::node {

// The chunk store and the vault are not built yet: the manager keeps its default.
std::shared_ptr<ChainBackup> MakeChainBackup() { return nullptr; }

}  // namespace zovuduv::node
