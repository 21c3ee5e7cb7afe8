// The API's view of the node manager: the dashboard name and the notification list, the local
// nodes' wallets behind the master password, and the local chain choice that routes needing one
// chain of this process use.
//
// Ownership: borrows the manager, which must outlive it. Thread-safety: every method may be
// called from any thread; each takes only the manager's and the nodes' own short locks, never
// the wallet lock, so the wallet lock may call it while holding its own.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/access.h"
#include "api/chain_export_route.h"
#include "api/local_wallets.h"
#include "node/manager/manager.h"

namespace zovuduv::api {

class ManagerAccess final : public NodeManager, public LocalWallets {
 public:
  explicit ManagerAccess(node::Manager* manager) : manager_(manager) {}

  // NodeManager.
  void SetDashboardName(std::string_view name) override;
  core::NotificationCenter* Notifications() override;

  // LocalWallets, over the nodes in the manager's name order. Errors: "node '%s' nicht
  // gefunden", and the node's wallet errors.
  std::vector<LocalWalletInfo> List() const override;
  util::Result<> Unlock(std::string_view node, std::span<const uint8_t> key) override;
  util::Result<> SaveEncrypted(std::string_view node, std::span<const uint8_t> key,
                               std::string_view enc_salt) override;

  // The node whose chain is the highest (the first in the listing among equally high ones);
  // null when no node has a chain. Holding the node keeps its chain alive.
  node::NodePtr BestChainNode() const;
  // The chain `/api/chain/export` streams: the best chain's block database and height.
  ExportChain ChainToExport() const;

 private:
  node::Manager* const manager_;
};

}  // namespace zovuduv::api
