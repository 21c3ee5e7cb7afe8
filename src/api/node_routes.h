// The local node management routes: the node list (/api/nodes, open with a reduced view), and
// the session routes that create, remove, inspect, rename, restore and re-role local nodes
// (/api/nodes/create, /remove, /info, /set-display-name, /backup, /restore-from-backup,
// /api/roles/set).
//
// Each route is a thin layer over a manager operation; the manager's refusals (the limit of
// three, coins left on a wallet, the role ladder) come back as 400 with their text. No disk path
// comes from a request: create ignores `data_dir` and the ports, and a `node_name` must be a
// plain folder name not borne by a running node. `/api/nodes/info` and `/api/nodes/backup`
// check the session themselves, since the public `/api/nodes` prefix lets them pass the gate.
// POST routes answer other methods 405 "POST erforderlich" (the router's method rule).
//
// Thread-safety: the handlers run on any handler thread at the same time; every manager
// operation takes the manager's lock itself. `deps` must outlive the router.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "api/pos_history.h"
#include "api/router.h"
#include "api/session.h"
#include "api/wallet_lock.h"
#include "config/node_config.h"
#include "util/result.h"

namespace zovuduv::node {
class Manager;
struct WalletKey;
}  // namespace zovuduv::node

namespace zovuduv::api {

struct NodeRouteDeps {
  node::Manager* manager = nullptr;  // null: no nodes; changes are refused
  Sessions* sessions = nullptr;      // decides the full or reduced node list
  // Hands its key to a new node while the wallets are unlocked, so the node's wallet is sealed
  // under the master password; null: no key.
  WalletLock* wallet_lock = nullptr;
  // The node list records each new height into it; null: no history.
  PoSHistory* pos_history = nullptr;
};

void RegisterNodeRoutes(Router* router, const NodeRouteDeps& deps);

// The configuration of a node a client asks for: `base`, then every field of `fields` that
// reads (one of the wrong kind keeps its value and the others still apply). The data folder
// and the ports never come from a client: they are cleared to the defaults.
config::Config NodeConfigFromClient(const boost::json::object& fields, config::Config base);

// The key a node created now seals its wallet under: the lock's while the wallets are
// unlocked; none while locked, without a master record or without a lock.
std::optional<node::WalletKey> KeyForNewNode(const WalletLock* lock);

// The node list a caller without a session sees: exactly the eleven public keys, null where
// the node's info lacks one.
boost::json::object ReducedNodeView(const boost::json::object& info);

// Restores the named nodes from the node-data backup of the manager's data folder
// (Manager::RestoreSelectedNodesFromBackup). Errors: "DataDir nicht gesetzt" without a manager,
// else the manager's.
util::Result<std::vector<std::string>> RestoreSelectedNodesFromBackup(
    node::Manager* manager, const std::vector<std::string>& names);

}  // namespace zovuduv::api
