// The dead-man switch routes (/api/wallet/totmann*): the view of an address's switch, and the
// configure, heartbeat and claim transactions, signed by a local node's wallet or by a
// standalone wallet (which lends the first node's chain and pool).
//
//   RegisterTotmannRoutes(&router, {wallets, &wallet_lock, light_mode});
//
// The transactions are built by WalletService::SubmitLedgerTx; an encrypted standalone wallet
// signs with the key the unlocked wallets hold in memory. Nothing here logs a password or key.
//
// Thread-safety: the handlers run on any request thread at the same time and keep no state.
// `deps` interfaces are not owned and must outlive the routes.
#pragma once

#include <memory>

#include "api/router.h"
#include "api/wallet_send.h"

namespace zovuduv::api {

class WalletLock;

struct TotmannRouteDeps {
  std::shared_ptr<WalletService> wallets;  // required; its manager may be null
  WalletLock* lock = nullptr;              // required
  bool light_mode = false;                 // every route answers 501
};

// Registers the four routes with 64 KiB bodies.
void RegisterTotmannRoutes(Router* router, TotmannRouteDeps deps);

}  // namespace zovuduv::api
