// The governance routes (/api/governance/*): list, read and count proposals, and create a
// proposal or cast a vote in the name of a local node.
//
//   RegisterGovernanceRoutes(&router, {wallets, clock});
//
// Proposals and votes live in the manager's consensus engine and reach the peers through the
// manager's broadcasts. A vote is signed by the voting node's wallet before it is cast, and that
// one signed vote is what the book keeps and what goes out: peers count it only under the key of
// the voter's registered address, with their own weight for the voter. A proposal whose texts
// exceed what peers take is refused here, so that no proposal lives on this node alone.
//
// Thread-safety: the handlers run on any request thread at the same time and keep no state; the
// governance book, the engine, the node map and the wallets take their own locks. `deps`
// interfaces are not owned and must outlive the routes.
#pragma once

#include <memory>

#include "api/router.h"
#include "api/wallet_send.h"
#include "util/clock.h"

namespace zovuduv::api {

struct GovernanceRouteDeps {
  std::shared_ptr<WalletService> wallets;  // required; its manager may be null (then 503)
  util::Clock* clock = nullptr;            // null: the process clock
};

// Registers the five routes with 64 KiB bodies; create and vote are POST only.
void RegisterGovernanceRoutes(Router* router, GovernanceRouteDeps deps);

}  // namespace zovuduv::api
