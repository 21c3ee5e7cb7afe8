// Round protocol entry points not built yet: each does nothing.
#include "node/node.h"

namespace zovuduv::node {

void Node::MineBlockForRound(const consensus::RoundInfo&) {}

}  // namespace zovuduv::node
