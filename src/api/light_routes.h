// The light protocol on both sides of the API: the two routes every full node serves to
// light-mode processes (/api/light/tx-prepare and /api/light/tx-submit), and the read proxy of
// a light-mode process.
//
//   RegisterLightProtocolRoutes(&router, {manager});
//   LightProxyGET proxy = MakeLightProxyGet(remote);   // the seven forwarded read routes
//
// Preparation answers balance, next nonce, chain height and fee of a planned transfer and
// reserves nothing. Submission takes a transfer signed elsewhere: the transaction is rebuilt
// from the body with an empty payload, its hash must match, its signature must verify, the
// sender's balance must cover amount and fee (a sum beyond 64 bits covers nothing), and the
// pool must admit it (which also applies the replay window); it is then handed to the manager
// with no origin node. Bodies are at most 64 KiB.
//
// The proxy forwards only the listed read routes, always as a GET with the route's own path and
// a re-escaped query, to the configured remote bases only, and copies no header of the request.
//
// Thread-safety: the handlers run on any request thread; the chain and pool take their own
// locks. The manager and the remote client are not owned and must outlive the routes.
#pragma once

#include "api/chain_view_routes.h"
#include "api/router.h"

namespace zovuduv::lightclient {
class RemoteClient;
}  // namespace zovuduv::lightclient

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

struct LightProtocolDeps {
  node::Manager* manager = nullptr;  // null: no local chain (503)
};

void RegisterLightProtocolRoutes(Router* router, LightProtocolDeps deps);

// The read proxy over `remote`; null: every request answers 502 "Remote-Node nicht erreichbar:
// keine Remote-Bases".
LightProxyGET MakeLightProxyGet(lightclient::RemoteClient* remote);

}  // namespace zovuduv::api
