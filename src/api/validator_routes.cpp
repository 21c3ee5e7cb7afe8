/*
 * Serves two routes: one turns a JSON body into a validator pause handed to the node manager, the
 * other reports the validator records of the highest local chain. Registration copies the manager
 * pointer into both handlers, so a null manager surfaces as a 503 per request, not at start-up.
 * Failures answer through JsonError and return early. Successful answers are written member by
 * member, so the order of the writer calls is the order in the JSON.
 */
#include "api/validator_routes.h"

#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/blockchain/blockchain.h"
#include "core/validator_state/validator_state.h"
#include "node/manager/manager.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

// Shared by the handler and the route's bad_body_error, so both give the same text.
constexpr std::string_view kBadPauseBody = "Ungueltiger JSON-Body";

// The defaults stand for members the body leaves out; a zero duration is passed on to the manager
// as it is.
struct PauseRequest {
  std::string name;
  std::string action;
  uint64_t duration_blocks = 0;
};

// Stops at the first member that does not convert, so a duration of -1 refuses the whole body. The
// caller drops the detailed error and answers with one fixed text.
util::Result<PauseRequest> ReadPauseRequest(const Request& req) {
  ZV_ASSIGN_OR_RETURN(boost::json::object body, util::json::ParseObject(req.body()));
  PauseRequest r;
  ZV_RETURN_IF_ERROR(util::json::GetString(body, "name", &r.name));
  ZV_RETURN_IF_ERROR(util::json::GetString(body, "action", &r.action));
  ZV_RETURN_IF_ERROR(util::json::GetUint64(body, "duration_blocks", &r.duration_blocks));
  return r;
}

void HandleValidatorPause(node::Manager* manager, const Request& req, Response& res) {
  if (manager == nullptr) return JsonError(res, "Manager nicht verfuegbar", 503);
  util::Result<PauseRequest> r = ReadPauseRequest(req);
  if (!r.ok()) return JsonError(res, kBadPauseBody, 400);
  if (r->name.empty()) return JsonError(res, "name erforderlich", 400);
  // Filled in before the submit so that the answer echoes "start" as well.
  if (r->action.empty()) r->action = "start";
  // Whether the node exists, may pause and asks for a permitted length is decided by the manager;
  // its message goes out unchanged with 400.
  if (util::Result<> done = manager->SubmitValidatorPause(r->name, r->action, r->duration_blocks);
      !done.ok()) {
    return JsonError(res, done.error().message(), 400);
  }
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("success");
    w.Bool(true);
    w.Key("message");
    w.String("validator_pause-TX in den Pool eingestellt");
    w.Key("name");
    w.String(r->name);
    w.Key("action");
    w.String(r->action);
    w.EndObject();
  });
}

void WriteRow(util::json::Writer& w, const core::ValidatorRecord& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.name);
  w.Key("committee_weight");
  w.Int(v.committee_weight);
  w.Key("is_active");
  w.Bool(v.is_active);
  w.Key("last_alive_height");
  w.Uint(v.last_alive_height);
  w.Key("window_blocks");
  w.Uint(v.window_blocks);
  w.Key("window_alive");
  w.Uint(v.window_alive);
  w.Key("discipline_score");
  w.Int(v.discipline_score);
  w.Key("attest_miss_streak");
  w.Int(v.attest_miss_streak);
  w.Key("epoch_committee_slots");
  w.Uint(v.epoch_committee_slots);
  w.Key("epoch_attestations");
  w.Uint(v.epoch_attestations);
  w.EndObject();
}

constexpr std::string_view kGenesisProducer = "genesis";

void HandleValidatorState(node::Manager* manager, Response& res) {
  const std::vector<node::NodePtr> nodes =
      manager != nullptr ? manager->GetAllNodes() : std::vector<node::NodePtr>{};
  if (nodes.empty()) return JsonError(res, "Keine Nodes verfuegbar", 503);
  node::NodePtr chosen = nodes.front();
  // Only a strictly higher chain takes over, so on a tie the earlier node stays: heights 3, 6, 6
  // choose the second. A first node without a chain is not replaced by this loop, which leads to
  // the 503 below.
  for (size_t i = 1; i < nodes.size(); ++i) {
    const core::Blockchain* mine = chosen->chain();
    const core::Blockchain* other = nodes[i]->chain();
    if (mine != nullptr && other != nullptr && other->GetHeight() > mine->GetHeight()) {
      chosen = nodes[i];
    }
  }
  const core::Blockchain* chain = chosen->chain();
  if (chain == nullptr) return JsonError(res, "Kein aktiver Node", 503);
  const uint64_t height = chain->GetHeight();
  // Fetched apart from the height, and it has a height of its own; the answer gives both, as
  // current_height and state_height.
  const std::optional<core::ValidatorState> state = chain->GetValidatorState();
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    // A chain without a state is no error: the answer is 200 with a null state, zero validators
    // and an empty hash.
    if (!state.has_value()) {
      w.Key("state");
      w.Null();
      w.Key("active");
      w.Bool(true);
      w.Key("upgrade_height");
      w.Uint(0);
      w.Key("current_height");
      w.Uint(height);
      w.Key("validator_count");
      w.Uint(0);
      w.Key("state_hash");
      w.String("");
      w.EndObject();
      return;
    }
    // The genesis block's producer is a name of the chain, no validator; the state keeps its
    // record (the state hash covers it), the answer leaves it out as discovery does.
    std::vector<std::string> names = state->SortedNames();
    std::erase(names, std::string(kGenesisProducer));
    uint64_t active = 0;
    // The names come from this same state, so at() finds each of them.
    for (const std::string& n : names) active += state->validators.at(n).is_active ? 1 : 0;
    w.Key("active");
    w.Bool(true);
    w.Key("upgrade_height");
    w.Uint(0);
    w.Key("current_height");
    w.Uint(height);
    w.Key("state_height");
    w.Uint(state->height);
    w.Key("epoch_start");
    w.Uint(state->epoch_start);
    w.Key("state_hash");
    w.String(state->Hash());
    w.Key("validator_count");
    w.Uint(names.size());
    w.Key("active_count");
    w.Uint(active);
    w.Key("validators");
    w.BeginArray();
    for (const std::string& n : names) WriteRow(w, state->validators.at(n));
    w.EndArray();
    w.EndObject();
  });
}

}  // namespace

void RegisterValidatorRoutes(Router* router, const ValidatorRouteDeps& deps) {
  node::Manager* manager = deps.manager;
  Route pause{
      "/api/validator/pause",
      Methods::kPost,
      {},
      kDefaultBodyLimit,
      [manager](const Request& req, Response& res) { HandleValidatorPause(manager, req, res); }};
  // Set before the route is moved into the router.
  pause.bad_body_error = std::string(kBadPauseBody);
  router->Handle(std::move(pause));
  router->Handle(
      Route{"/api/vnext/validator-state",
            Methods::kAny,
            {},
            kDefaultBodyLimit,
            [manager](const Request&, Response& res) { HandleValidatorState(manager, res); }});
}

}  // namespace zovuduv::api
