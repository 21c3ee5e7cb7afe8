/*
 * Turns a repair request into chain cuts. The resync handler reads the mode and target, asks
 * PlanResync for one step per chain, and truncates only when every step has been settled; if
 * something was cut, it starts one background catch-up. The emergency handler hands over to the
 * manager and returns its JSON. PlanResync and ResyncModeText hold no state and touch no chain, so
 * the rules can be tested with plain numbers.
 */
#include "api/resync_routes.h"

#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "api/api_util.h"
#include "core/blockchain/blockchain.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "node/manager/operational_kinds.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

using internal::ParseUnsigned;

// How far safe mode goes back when the safe height is no lower than the tip, where cutting to it
// would remove nothing.
constexpr uint64_t kSafeFallbackDepth = 100;

// In target mode an empty target means that the height text was no number. It is carried along so
// that PlanResync refuses it.
struct ResyncRequest {
  ResyncMode mode = ResyncMode::kSafe;
  std::optional<uint64_t> target;
};

// The query wins over the body, and force wins over height within each. Only the exact text "true"
// forces: "?force=1" falls through to the next source.
ResyncRequest ReadResyncRequest(const Request& req) {
  ResyncRequest r;
  if (req.QueryValue("force") == "true") {
    r.mode = ResyncMode::kFull;
    return r;
  }
  if (std::string height = req.QueryValue("height"); !height.empty()) {
    r.mode = ResyncMode::kTarget;
    r.target = ParseUnsigned(height);
    return r;
  }
  // A missing body or one that does not decode leaves the safe mode.
  util::Result<boost::json::object> body = util::json::ParseObject(req.body());
  if (!body.ok()) return r;
  bool force = false;
  uint64_t height = 0;
  // If either field fails to read, both are dropped, so a valid force beside a broken height gives
  // safe mode and not a full cut.
  if (!util::json::GetBool(*body, "force", &force).ok() ||
      !util::json::GetUint64(*body, "height", &height).ok()) {
    return r;
  }
  // A body height of 0 counts as not given and leaves safe mode, whereas "?height=0" selects
  // target mode and is refused.
  if (force) {
    r.mode = ResyncMode::kFull;
  } else if (height != 0) {
    r.mode = ResyncMode::kTarget;
    r.target = height;
  }
  return r;
}

void RespondObject(Response& res, const boost::json::object& o) {
  util::Result<std::string> text = util::json::Marshal(o);
  if (!text.ok()) {
    JsonError(res, text.error().message(), 500);
    return;
  }
  JsonResponse(res, *text);
}

// The height is the one seen while planning and serves only the log line; the chain may have moved
// by the time it is cut.
struct PlannedCut {
  node::NodePtr node;  // keeps the chain alive
  uint64_t height = 0;
  uint64_t target = 0;
};

void HandleChainResync(node::Manager* manager, const Request& req, Response& res) {
  if (req.method() != "POST") {
    JsonError(res, "POST erforderlich", 405);
    return;
  }
  std::vector<node::NodePtr> nodes;
  if (manager != nullptr) nodes = manager->GetAllNodes();
  if (nodes.empty()) {
    JsonError(res, "Keine Nodes verfuegbar", 503);
    return;
  }
  const ResyncRequest request = ReadResyncRequest(req);

  // Every chain's target is settled before the first cut: a refused target must not leave
  // some chains cut and others not.
  std::vector<PlannedCut> plan;
  std::string mode_text = ResyncModeText(ResyncMode::kSafe, 0);
  for (const node::NodePtr& node : nodes) {
    core::Blockchain* chain = node->chain();
    if (chain == nullptr) continue;
    const uint64_t h = chain->GetHeight();
    const uint64_t safe = request.mode == ResyncMode::kSafe ? chain->GetSafeResyncHeight() : 0;
    const ResyncStep step = PlanResync(request.mode, h, safe, request.target);
    if (step.kind == ResyncStep::kInvalidTarget) {
      JsonError(res, "Ungueltige Zielhoehe", 400);
      return;
    }
    // It does not matter which chain sets the text last: a target step carries the one requested
    // height, and the other modes have fixed texts. Chains of height 1 or less leave it at
    // "sicher".
    if (h > 1) mode_text = ResyncModeText(request.mode, step.target);
    if (step.kind == ResyncStep::kCut) plan.push_back({node, h, step.target});
  }

  int truncated = 0;
  std::optional<uint64_t> first_target;
  for (const PlannedCut& cut : plan) {
    // Refuses (false) when the chain moved below the target meanwhile.
    if (!cut.node->chain()->TruncateToHeight(cut.target)) continue;
    logging::Warn(logging::kCatChain, cut.node->name(),
                  "RESYNC [%s]: Chain von #%d auf #%d zurueckgesetzt (via Dashboard)", mode_text,
                  cut.height, cut.target);
    ++truncated;
    // In safe mode the chains can have different targets; the reply names that of the first chain
    // cut.
    if (!first_target) first_target = cut.target;
  }
  if (truncated > 0) {
    manager->RecordOperationalMetric(node::kOpUserChainResync);
    // The catch-up runs as one task for all chains. It keeps the bare manager pointer, which is
    // not null here because the cut nodes came from it.
    manager->tasks().StartTask(
        [manager](std::stop_token stop) {
          manager->services().chain_sync->HttpFastSyncIfNeeded(stop);
        },
        "user-chain-resync-sync");
  }
  const std::string note =
      first_target ? util::Format(" (Zielhoehe: #%d)", *first_target) : std::string();
  RespondObject(res, boost::json::object{
                         {"success", true},
                         {"nodes_truncated", truncated},
                         {"mode", mode_text},
                         {"message", util::Format("%d Nodes zurueckgesetzt [%s]%s — Resync von "
                                                  "Peers laeuft",
                                                  truncated, mode_text, note)},
                     });
}

void HandleChainEmergencyReset(node::Manager* manager, const Request& req, Response& res) {
  if (req.method() != "POST") {
    JsonError(res, "POST erforderlich", 405);
    return;
  }
  if (manager == nullptr) {
    JsonError(res, "Keine Nodes verfuegbar", 503);
    return;
  }
  RespondObject(res, manager->EmergencyStateRebuild());
}

}  // namespace

ResyncStep PlanResync(ResyncMode mode, uint64_t height, uint64_t safe_height,
                      std::optional<uint64_t> requested) {
  // Comes before the switch, so a short chain is skipped even when the target is invalid. It also
  // keeps height - 1 below from reaching 0.
  if (height <= 1) return {};
  switch (mode) {
    case ResyncMode::kFull:
      return {ResyncStep::kCut, 1};
    case ResyncMode::kTarget:
      // The tip's index is height - 1, so with height 5000 the largest target is 4999.
      if (!requested || *requested == 0 || *requested >= height) {
        return {ResyncStep::kInvalidTarget, 0};
      }
      return {ResyncStep::kCut, *requested};
    case ResyncMode::kSafe:
      break;
  }
  // With height 5000, a safe height of 4980 is cut to directly, while 4999 is the tip itself and
  // leads to 5000 - 100 = 4900.
  if (safe_height < height - 1) return {ResyncStep::kCut, safe_height};
  if (height < kSafeFallbackDepth) return {};
  const uint64_t t = height - kSafeFallbackDepth;
  // Height 100 gives 0, which is raised to 1 so that blocks 0 and 1 stay, as in full mode.
  return {ResyncStep::kCut, t == 0 ? 1 : t};
}

std::string ResyncModeText(ResyncMode mode, uint64_t target) {
  switch (mode) {
    case ResyncMode::kFull:
      return "vollstaendig";
    case ResyncMode::kTarget:
      return util::Format("auf #%d", target);
    case ResyncMode::kSafe:
      break;
  }
  return "sicher";
}

void RegisterResyncRoutes(Router* router, const ResyncRouteDeps& deps) {
  // The handlers capture this copy of the pointer, so they do not depend on deps after the call
  // returns.
  node::Manager* manager = deps.manager;
  // Any method reaches the handlers, which answer the JSON 405 themselves.
  router->Handle(Route{
      "/api/chain/resync",
      Methods::kAny,
      {},
      kDefaultBodyLimit,
      [manager](const Request& req, Response& res) { HandleChainResync(manager, req, res); }});
  router->Handle(Route{"/api/chain/emergency-reset",
                       Methods::kAny,
                       {},
                       kDefaultBodyLimit,
                       [manager](const Request& req, Response& res) {
                         HandleChainEmergencyReset(manager, req, res);
                       }});
}

}  // namespace zovuduv::api
