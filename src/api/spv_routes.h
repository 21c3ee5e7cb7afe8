// The simplified-payment-verification routes (/api/spv/*): block headers and Merkle proofs of
// the highest local chain, a proof check of a posted proof, and the light nodes the manager
// hosts (create, status, verify, list).
//
//   RegisterSPVRoutes(&router, {manager, clock});
//
// A header request answers at most core::kMaxHeadersPerRead headers and reports in `to` the
// last index it answered, so a client pages on from there; an open route never makes the node
// read its whole chain. A light-node name is one path component (the manager's name rule).
//
// Thread-safety: the handlers run on any request thread at the same time; they hold no lock
// of their own. `deps` pointers are not owned and must outlive the routes.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/router.h"
#include "util/clock.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

struct SPVRouteDeps {
  node::Manager* manager = nullptr;  // null: no chain and no light nodes
  util::Clock* clock = nullptr;      // null: the process clock
};

// A query number as its leading decimal digits; 0 when there are none or they overflow.
uint64_t LeadingDigits(std::string_view s);

void RegisterSPVRoutes(Router* router, SPVRouteDeps deps);

}  // namespace zovuduv::api
