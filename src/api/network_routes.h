// The routes through which other nodes and the dashboard read this node's view of the network
// and register their addresses at a seed, plus the slot consensus relays (relay_routes.h):
//
//   open:    /api/network/height, /api/v2/validators, /api/network/pv-count,
//            /api/network/seed-peers, /api/network/seeds, /api/network/register-peer,
//            /api/network/validator-mesh, /api/network/consensus-health,
//            /api/consensus/snapshot
//   session: /api/network/peers, /api/network/connect, /api/network/sync-status,
//            /api/consensus/info
//
// register-peer stores only addresses whose IP is the caller's own connection address (so no
// one can register another machine), at most 20 per request, into the manager's bounded peer
// registry. /api/network/seeds on a node without configured seed hosts asks other nodes for
// their list at most once per kRemoteSeedsCacheTime: concurrent requests share one fetch and
// later ones take its answer, so the open route cannot be used to make the node send requests
// without end.
//
// Thread-safety: the handlers run on any handler thread at the same time; the remote seed list
// has its own lock, never held across a request. `deps.manager`, `deps.client` and
// `deps.clock` must outlive the routes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/relay_routes.h"
#include "api/router.h"
#include "util/clock.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::httpclient {
class Client;
}  // namespace zovuduv::httpclient

namespace zovuduv::api {

inline constexpr size_t kRegisterPeerBodyLimit = size_t{64} << 10;
inline constexpr size_t kRegisterPeerMaxAddrs = 20;
inline constexpr util::Nanos kRemoteSeedsCacheTime = std::chrono::seconds(60);
inline constexpr util::Nanos kRemoteSeedsTimeout = std::chrono::seconds(3);
inline constexpr size_t kRemoteSeedsMaxBytes = size_t{1} << 20;

// Whether an address text is private: it begins with "10.", "172." (all of 172/8),
// "192.168." or "127."; IPv6 texts never are.
bool IsPrivateIP(std::string_view ip);
// The component after the first "ip4" component of a multiaddress; empty when there is none.
std::string ExtractIPFromMultiaddr(std::string_view multiaddr);

using IPNameMap = std::map<std::string, std::string>;

struct NetworkRouteDeps {
  node::Manager* manager = nullptr;      // null: a process without nodes
  httpclient::Client* client = nullptr;  // null: the real client, made once
  util::Clock* clock = nullptr;          // null: the process clock
  // The configured seed hosts; unset: the process settings.
  std::function<std::vector<std::string>()> seed_hosts;
  // The operators' seed-list web endpoint asked when no other node is known; empty: none.
  std::string seed_list_url;
  // The process's proposal cache; null: the relays make their own.
  std::shared_ptr<ProposalRelayCache> proposal_cache;
  // The chain sync status of `/api/network/sync-status` ("chain_sync"); unset: {"active": false}.
  std::function<boost::json::object()> chain_sync_status;
};

// The public IPv4 address of each local host and known peer mapped to its display name (else
// node name).
IPNameMap BuildSeedIPNameMap(node::Manager* manager);

// Every network, peer, seed and relay route.
std::vector<Route> NetworkRoutes(NetworkRouteDeps deps);
void RegisterNetworkRoutes(Router* router, NetworkRouteDeps deps);

}  // namespace zovuduv::api
