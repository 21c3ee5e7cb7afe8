#include "node/ops/operations.h"

namespace zovuduv::node {

// The manager runs the counters, watchdogs and seed loops itself (its own operations); nothing
// here replaces them, so null keeps the manager's.
std::shared_ptr<Operations> MakeOperations() { return nullptr; }

}  // namespace zovuduv::node
