// The chain backup beside the data folder: block chunks, their verification and repair, the
// node-data and wallet-vault copies and the restore. The manager asks for it through the
// ChainBackup interface it owns (manager/manager_services.h); the entry point builds it and
// hands it to the manager, which never includes this folder.
//
// Ownership: the caller owns what it gets and hands it on. Thread-safety: callable from any
// thread.
#pragma once

#include <memory>

#include "node/manager/manager_services.h"

namespace zovuduv::node {

// The backup built so far; null leaves the manager's do-nothing default in place.
std::shared_ptr<ChainBackup> MakeChainBackup();

}  // namespace zovuduv::node
