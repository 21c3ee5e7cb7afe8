// Operations and observability: operational event counters and round trends, the seed-side
// watchdogs and loops and the governance relays (maintenance mode is the manager's own). The
// manager asks for them through the Operations interface it owns (manager/manager_services.h); the
// entry point builds them and hands them to the manager, which never includes this folder.
//
// Ownership: the caller owns what it gets and hands it on. Thread-safety: callable from any
// thread.
#pragma once

#include <memory>

#include "node/manager/manager_services.h"

namespace zovuduv::node {

// Operations to put in place of the manager's own; null keeps the manager's, which run the
// seed-side watchdogs and loops.
std::shared_ptr<Operations> MakeOperations();

}  // namespace zovuduv::node
