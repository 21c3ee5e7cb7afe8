/*
 * Passes calls from the API layer on to the node manager. Wallet calls find the node by name first
 * and hand its result back, while the chain export picks the node with the highest chain. No state
 * is kept here beyond what the manager holds.
 */
#include "api/manager_access.h"

#include <string>

namespace zovuduv::api {

void ManagerAccess::SetDashboardName(std::string_view name) {
  manager_->set_dashboard_name(std::string(name));
}

core::NotificationCenter* ManagerAccess::Notifications() { return &manager_->notifications(); }

std::vector<LocalWalletInfo> ManagerAccess::List() const {
  std::vector<LocalWalletInfo> out;
  for (const node::NodePtr& n : manager_->GetAllNodes()) {
    out.push_back({n->name(), n->IsWalletLocked(), n->WalletEncSalt()});
  }
  return out;
}

util::Result<> ManagerAccess::Unlock(std::string_view node, std::span<const uint8_t> key) {
  // A failed lookup returns its error here, before any wallet is touched.
  ZV_ASSIGN_OR_RETURN(node::NodePtr n, manager_->GetNode(std::string(node)));
  return n->UnlockWallet(key);
}

util::Result<> ManagerAccess::SaveEncrypted(std::string_view node, std::span<const uint8_t> key,
                                            std::string_view enc_salt) {
  ZV_ASSIGN_OR_RETURN(node::NodePtr n, manager_->GetNode(std::string(node)));
  return n->SaveWalletEncrypted(key, enc_salt);
}

node::NodePtr ManagerAccess::BestChainNode() const {
  node::NodePtr best;
  uint64_t best_height = 0;
  for (const node::NodePtr& n : manager_->GetAllNodes()) {
    core::Blockchain* chain = n->chain();
    if (chain == nullptr) continue;
    const uint64_t h = chain->GetHeight();
    // The null test lets a chain of height 0 be chosen. The strict comparison keeps the earlier
    // node on a tie: heights 5, 9, 9 give the second.
    if (best == nullptr || h > best_height) {
      best = n;
      best_height = h;
    }
  }
  return best;
}

ExportChain ManagerAccess::ChainToExport() const {
  ExportChain out;
  const node::NodePtr n = BestChainNode();
  if (n == nullptr) return out;
  out.has_chain = true;
  // chain() was not null when BestChainNode chose this node, as it skips nodes without one.
  out.db = n->chain()->GetBlockDB();
  out.height = n->chain()->GetHeight();
  return out;
}

}  // namespace zovuduv::api
