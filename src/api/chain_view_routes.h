// The read-mostly chain and network routes of the dashboard and of other nodes:
//   consensus metrics   /api/consensus/metrics-overview, /block-summary, /public-diagnostics
//   explorer            /api/explorer/search, /tx, /address, /mempool, /blocks
//   small views         /api/bodrr/status, /api/metrics/burn-history, /api/peer-reports/status,
//                       /api/phase/status
//   maintenance         /api/node/maintenance, /api/node/resume (POST),
//                       /api/node/maintenance-status (GET)
//
// Every query parameter is bounded: limits and pages are clamped, a malformed height is a 400.
// In light mode the node holds no chain: the metrics routes answer their light-mode objects and
// the explorer routes hand the request to `light_proxy_get`.
//
// Thread-safety: the handlers run on any handler thread at the same time and hold no lock of
// their own; chains are read through their own locked accessors while the owning node is held.
// `deps` (and the manager it names) must outlive the router.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/router.h"
#include "util/clock.h"

namespace zovuduv::node {
class Manager;
class Node;
}  // namespace zovuduv::node

namespace zovuduv::api {

// Forwards a GET to a remote node and writes its answer (or a 502) into the response.
using LightProxyGET = std::function<void(const Request&, Response&)>;

struct ChainViewRouteDeps {
  node::Manager* manager = nullptr;  // null: the routes answer their "no node" errors
  util::Clock* clock = nullptr;      // the reward pool's "next payout"; null: the process clock
  bool light_mode = false;
  // The explorer's forwarder in light mode; unset: 502 "Remote-Node nicht erreichbar: keine
  // Remote-Bases".
  LightProxyGET light_proxy_get;
  std::string data_dir;  // the phase table's folder when there is no manager
};

void RegisterChainViewRoutes(Router* router, const ChainViewRouteDeps& deps);

namespace internal {

// Go's strconv.Atoi over a query value: an optional sign and decimal digits in 64 bits.
std::optional<int64_t> ParseQueryInt(std::string_view s);

// The local node whose chain is highest; the first in the manager's list wins on equal heights.
// Null without a node that has a chain.
std::shared_ptr<node::Node> HighestChainNode(node::Manager* m);

}  // namespace internal
}  // namespace zovuduv::api
