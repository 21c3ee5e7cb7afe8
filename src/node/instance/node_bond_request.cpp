// Bond requests a node took from a peer go to the manager, which records them in every local
// chain; a node on its own records them in its chain.
#include "core/bond/bond.h"
#include "node/instance/node.h"

namespace zovuduv::node {

void Node::TakeBondRequest(const core::BondRequest& request) {
  if (callbacks_.on_bond_request_received) {
    callbacks_.on_bond_request_received(request, name_);
    return;
  }
  if (chain_ == nullptr) return;
  util::WriterLock l(&chain_->mu());
  chain_->LedgerLocked().bond_mgr.AddRequest(request);
}

}  // namespace zovuduv::node
