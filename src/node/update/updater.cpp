#include "node/update/updater.h"

namespace zovuduv::node {

// The update state and the updater are not built yet: the manager keeps its default.
std::shared_ptr<UpdaterHooks> MakeUpdaterHooks() { return nullptr; }

}  // namespace zovuduv::node
