// The update state and the updater: signed update proposals, their signalling and the staged
// replacement of the program file. The manager asks for them through the UpdaterHooks
// interface it owns (manager/manager_services.h); the entry point builds them and hands them to
// the manager, which never includes this folder.
//
// Ownership: the caller owns what it gets and hands it on. Thread-safety: callable from any
// thread.
#pragma once

#include <memory>

#include "node/manager/manager_services.h"

namespace zovuduv::node {

// The updater built so far; null leaves the manager's do-nothing default in place.
std::shared_ptr<UpdaterHooks> MakeUpdaterHooks();

}  // namespace zovuduv::node
