// The node's address accessor and the replacement of its wallet by an imported key.

#include <utility>

#include "node/instance/node.h"

namespace zovuduv::node {

std::string Node::address() const {
  util::MutexLock lock(&wallet_mu_);
  return address_;
}

util::Result<> Node::ReplaceWallet(
    core::Wallet wallet, const std::function<util::Result<>(const core::Wallet&)>& persist) {
  util::MutexLock lock(&wallet_mu_);
  // The key file first: a failed write leaves the old key in memory and on disk.
  ZV_RETURN_IF_ERROR(persist(wallet));
  address_ = wallet.address();
  wallet_ = std::move(wallet);
  return util::Ok();
}

}  // namespace zovuduv::node
