// The equivocation routes (/api/equivocation/*): the double-sign evidence the consensus
// engine's detector collected, and the hand submission of a proof as an `equivocation_proof`
// transaction signed by a local node's wallet.
//
//   RegisterEquivocationRoutes(&router, {wallets, &wallet_lock});
//
// A submitted proof is outside input: both signatures are verified against the offender's
// address before anything is pooled or relayed, and the body is limited to 64 KiB.
//
// Thread-safety: the handlers run on any request thread at the same time and keep no state.
// `deps` interfaces are not owned and must outlive the routes.
#pragma once

#include <memory>

#include "api/router.h"
#include "api/wallet_send.h"

namespace zovuduv::api {

class WalletLock;

inline constexpr uint64_t kEquivocationProofFee = 100'000;

struct EquivocationRouteDeps {
  std::shared_ptr<WalletService> wallets;  // required; its manager may be null
  WalletLock* lock = nullptr;              // required
};

void RegisterEquivocationRoutes(Router* router, EquivocationRouteDeps deps);

}  // namespace zovuduv::api
