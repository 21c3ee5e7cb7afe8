// The routes of the wallet lock below /api/auth/: wallet-status, -setup, -unlock, -lock,
// -forget-password, -recover, -reset-with-seed, and the API key view api-key.
//
// Bodies are JSON objects; a body that does not decode is not refused, its fields read as
// empty. Answers are JSON objects with sorted keys; refusals are {"error": text}. The POST
// routes answer other methods 405 "POST erforderlich" (the router's method rule).
//
// Thread-safety: the handlers run on any request thread; `deps` must outlive the router.
#pragma once

#include <string>

#include "api/router.h"
#include "api/session.h"
#include "api/wallet_lock.h"

namespace zovuduv::api {

struct WalletRouteDeps {
  WalletLock* lock = nullptr;
  Sessions* sessions = nullptr;  // for `no_session`
  std::string api_key;           // empty: none configured
};

void RegisterWalletRoutes(Router* router, const WalletRouteDeps& deps);

}  // namespace zovuduv::api
