// The name and token routes: `.zide` names registered, transferred and read
// (/api/name/*), and DOD-1 tokens created, moved, minted, burned, approved and read
// (/api/token/*).
//
//   auto wallets = RegisterWalletSendRoutes(&router, deps);
//   RegisterLedgerRoutes(&router, wallets);
//
// The building routes sign with a local node's wallet through WalletService::SubmitLedgerTx and
// answer "pending": the registry and the token manager change only when a block carrying the
// transaction is applied. Every recipient they put into a payload (`to`, `spender`, `from`) must
// be a Zovuduv address, trimmed and lower-cased, before anything is signed: the ledger compares
// addresses byte for byte, so a mistyped one would give a name or tokens away for good. The
// read routes answer from the local chain with the greatest height, under its read lock; the
// lists come sorted by name or token id.
//
// Thread-safety: the handlers run on any request thread at the same time and keep no state;
// the chain, its registry and token manager, the pool and the node map take their own locks.
// `wallets` is shared with the routes and must have a lock; its manager may be null (then the
// reads answer 503 and the building routes refuse).
#pragma once

#include <memory>

#include "api/router.h"
#include "api/wallet_send.h"

namespace zovuduv::api {

// Registers the seven name and twelve token routes, each with a 64 KiB body limit.
void RegisterLedgerRoutes(Router* router, std::shared_ptr<WalletService> wallets);

}  // namespace zovuduv::api
