// The routes around a local validator's standing (session routes; the access gate also lets a
// loopback POST to the pause route through without a session, so a script on the node's own
// machine can pause a validator):
//   /api/validator/pause        POST {"name", "action": "start"|"clear", "duration_blocks"}:
//                               puts a signed validator_pause transaction into the pool;
//   /api/vnext/validator-state  the on-chain validator-state record of the highest chain.
//
// Thread-safety: the handlers run on any handler thread and hold no lock of their own; the
// state route answers from a copy of the record. The manager must outlive the router.
#pragma once

#include "api/router.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

struct ValidatorRouteDeps {
  node::Manager* manager = nullptr;  // null: 503
};

void RegisterValidatorRoutes(Router* router, const ValidatorRouteDeps& deps);

}  // namespace zovuduv::api
