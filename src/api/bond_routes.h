// The bond routes (/api/bond/*): bonds lent to candidates and taken back, the bond view of an
// address or of the whole ledger, and the bond requests through which a candidate asks the
// network for coins.
//
//   RegisterBondRoutes(&router, {wallets, &wallet_lock, clock});
//
// `bond` and `unbond` are signed by a local node's wallet through WalletService::SubmitLedgerTx
// behind the unlocked wallets and the wallet password; a bond changes the ledger only when a
// block applies it. Before anything is signed the amount must be a finite number of coins
// within the total supply and the candidate a Zovuduv address (trimmed, lower-cased as the ledger
// compares it): a mistyped candidate would hold the coins for the whole unbonding period.
//
// A bond request is signed by nobody: it goes into every local bond manager, then out from each
// local node that has connected peers, with one notification; it is recorded locally also when
// no peer can be reached. Its message is held to what peers accept.
//
// Thread-safety: the handlers run on any request thread at the same time and keep no state; the
// chains, their bond managers, the node map and the wallets take their own locks. `deps`
// interfaces are not owned and must outlive the routes.
#pragma once

#include <cstdint>
#include <memory>

#include "api/router.h"
#include "api/wallet_send.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::api {

class WalletLock;

inline constexpr int kMaxActiveBondsPerBonder = 5;
inline constexpr int kBondHistoryShown = 300;

// The zivi of a bond of `zide` coins (truncated toward zero). Errors: "Ungueltiger Betrag" for
// a non-finite amount or one above the total supply (no defined zivi value), "Mindestbetrag: 10
// ZIDE" below the minimum bond (negative amounts included).
util::Result<uint64_t> BondAmountZivi(double zide);

struct BondRouteDeps {
  std::shared_ptr<WalletService> wallets;  // required; its manager may be null
  WalletLock* lock = nullptr;              // required
  util::Clock* clock = nullptr;            // null: the process clock
};

// Registers the six routes with 64 KiB bodies; create, unbond, request and cancel-request are
// POST only.
void RegisterBondRoutes(Router* router, BondRouteDeps deps);

}  // namespace zovuduv::api
