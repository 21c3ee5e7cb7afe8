#include "node/ops/operations.h"

namespace zovuduv::node {

// The counters, watchdogs and seed loops are not built yet: the manager keeps its default.
std::shared_ptr<Operations> MakeOperations() { return nullptr; }

}  // namespace zovuduv::node
