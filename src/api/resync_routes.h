// The chain repair routes of the dashboard's sync panel (session routes, POST):
//   /api/chain/resync           cuts every local chain back (safe, target or full mode) and
//                               starts the HTTP catch-up from the seeds;
//   /api/chain/emergency-reset  deletes the state snapshots and rebuilds every chain's state
//                               from the block database (the manager's emergency rebuild).
//
// A target height is checked against every chain before the first one is cut, so a refused
// target ("Ungueltige Zielhoehe") leaves all chains as they were. Other methods answer 405
// with the JSON error "POST erforderlich".
//
// Thread-safety: the handlers run on any handler thread; they copy the node list and call each
// chain's own operations, holding no lock of their own. The manager must outlive the router.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/router.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

struct ResyncRouteDeps {
  node::Manager* manager = nullptr;  // null: no local nodes
};

void RegisterResyncRoutes(Router* router, const ResyncRouteDeps& deps);

enum class ResyncMode { kSafe, kTarget, kFull };

// What the resync does with one chain of height `height` (blocks).
struct ResyncStep {
  enum Kind { kSkip, kCut, kInvalidTarget } kind = kSkip;
  uint64_t target = 0;  // with kCut: the index of the newest block kept
};

// `safe_height`: the chain's safe resync height (safe mode); `requested`: the target (target
// mode; none when the text was no unsigned decimal number). Chains of height 1 or less are
// skipped; a target must lie in 0 < T < height.
ResyncStep PlanResync(ResyncMode mode, uint64_t height, uint64_t safe_height,
                      std::optional<uint64_t> requested);

// The mode text of the answer and the log: "sicher", "vollstaendig", "auf #<T>".
std::string ResyncModeText(ResyncMode mode, uint64_t target);

}  // namespace zovuduv::api
