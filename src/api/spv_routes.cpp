/*
 * Answers light-client queries over HTTP: block headers, Merkle proofs, checks of such proofs, and
 * the creation, listing and use of light nodes. Headers and proofs come from the node that
 * HighestChainNode picks, a posted proof is checked without any chain, and the light-node handlers
 * go through the manager. The handlers keep no state of their own and write either one JSON object
 * or a JSON error. RegisterSPVRoutes binds them to their paths with a copy of the deps in the
 * closures, so the manager and clock behind those pointers must outlive the routes.
 */
#include "api/spv_routes.h"

#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/api_util.h"
#include "api/http.h"
#include "api/wallet_route_util.h"
#include "core/blockchain/blockchain.h"
#include "core/merkle/merkle.h"
#include "node/manager/light_nodes.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

constexpr std::string_view kSpvNoChain = "keine Blockchain verfuegbar";
constexpr std::string_view kSpvNoLightNode = "Light-Node nicht gefunden";
constexpr std::string_view kSpvBadRequest = "ungueltige Anfrage";

// The status object (keys in byte order, as every map this API writes).
void WriteLightStatus(const node::LightNodeStatus& s, util::json::Writer& w) {
  // Shared by the create, status and list answers, so a field added here appears in all three.
  w.BeginObject();
  w.Key("header_height");
  w.Uint(s.header_height);
  w.Key("last_sync");
  w.Int(s.last_sync);
  w.Key("mode");
  w.String(s.mode);
  w.Key("name");
  w.String(s.name);
  w.Key("peer_count");
  w.Int(s.peer_count);
  w.Key("role");
  w.String(s.role);
  w.Key("syncing");
  w.Bool(s.syncing);
  w.EndObject();
}

Route SpvPostRoute(std::string pattern, Handler handler) {
  Route r;
  r.pattern = std::move(pattern);
  r.methods = Methods::kPost;
  r.method_error = std::string(DefaultMethodError(Methods::kPost));
  // The handlers read undecodable bodies in their own way.
  r.json_body = false;
  r.handler = std::move(handler);
  return r;
}
// For handlers that read at most the query string, so the request method makes no difference to
// them.
Route SpvAnyRoute(std::string pattern, Handler handler) {
  Route r;
  r.pattern = std::move(pattern);
  r.methods = Methods::kAny;
  r.handler = std::move(handler);
  return r;
}

void HandleSpvHeaders(const SPVRouteDeps& d, const Request& req, Response& res) {
  // A bound that does not start with a digit reads as 0 and is passed on, not refused.
  const uint64_t from = LeadingDigits(req.QueryValue("from"));
  const uint64_t to = LeadingDigits(req.QueryValue("to"));
  const node::NodePtr n = wallet_internal::HighestChainNode(d.manager);
  if (n == nullptr) return JsonError(res, kSpvNoChain, 503);
  const std::vector<core::BlockHeader> headers = n->chain()->GetHeaders(from, to);
  // GetHeaders may return fewer headers than asked for. The answer names the last one really sent,
  // so a client knows where to go on: if a request for 5 to 900 yields 5 to 20, `to` is 20. With
  // no headers it repeats the requested value.
  const uint64_t used_to = headers.empty() ? to : headers.back().index;
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("count");
    w.Uint(headers.size());
    w.Key("from");
    w.Uint(from);
    w.Key("headers");
    w.BeginArray();
    for (const core::BlockHeader& h : headers) core::WriteHeaderJson(h, &w);
    w.EndArray();
    w.Key("to");
    w.Uint(used_to);
    w.EndObject();
  });
}

void HandleSpvMerkleProof(const SPVRouteDeps& d, const Request& req, Response& res) {
  const std::string block = req.QueryValue("block");
  const std::string tx = req.QueryValue("tx");
  // Checked before the chain is looked up, so a missing parameter gives 400 even on a node without
  // a chain.
  if (block.empty() || tx.empty()) {
    return JsonError(res, "Parameter 'block' und 'tx' erforderlich", 400);
  }
  const node::NodePtr n = wallet_internal::HighestChainNode(d.manager);
  if (n == nullptr) return JsonError(res, kSpvNoChain, 503);
  // Only the leading digits count: "12abc" means block 12, and "abc" means block 0.
  const uint64_t index = LeadingDigits(block);
  auto proof = n->chain()->GetMerkleProof(index, tx);
  if (!proof.ok()) return JsonError(res, proof.error().message(), 404);
  // Checks the proof against the root it came with. A failed check is still answered with 200 and
  // shows only in `verified`.
  const bool verified = core::VerifyMerkleProof(tx, proof->merkle_root, proof->proof);
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("block_index");
    w.Uint(index);
    w.Key("merkle_root");
    w.String(proof->merkle_root);
    w.Key("proof");
    core::WriteProofJson(proof->proof, &w);
    w.Key("proof_size");
    w.Uint(proof->proof.size());
    w.Key("tx_hash");
    w.String(tx);
    w.Key("verified");
    w.Bool(verified);
    w.EndObject();
  });
}

void HandleSpvVerifyTx(const Request& req, Response& res) {
  auto body = util::json::ParseObject(req.body());
  if (!body.ok()) return JsonError(res, kSpvBadRequest, 400);
  std::string tx_hash;
  std::string merkle_root;
  // If `tx_hash` cannot be read, `merkle_root` is not tried. Either failure ends in the same 400
  // below.
  const bool texts = util::json::GetString(*body, "tx_hash", &tx_hash).ok() &&
                     util::json::GetString(*body, "merkle_root", &merkle_root).ok();
  const boost::json::value* raw = body->if_contains("proof");
  // A missing proof is passed on as JSON null, so ProofFromJson alone decides what an absent list
  // means.
  auto proof = core::ProofFromJson(raw != nullptr ? *raw : boost::json::value(nullptr));
  if (!texts || !proof.ok()) return JsonError(res, kSpvBadRequest, 400);
  // Kept apart from the check above so that empty values get a message naming the two fields.
  if (tx_hash.empty() || merkle_root.empty()) {
    return JsonError(res, "tx_hash und merkle_root erforderlich", 400);
  }
  // The root comes from the caller, so `valid` says that hash and proof lead to that root, not
  // that a chain contains it.
  const bool valid = core::VerifyMerkleProof(tx_hash, merkle_root, *proof);
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("merkle_root");
    w.String(merkle_root);
    w.Key("tx_hash");
    w.String(tx_hash);
    w.Key("valid");
    w.Bool(valid);
    w.EndObject();
  });
}

void HandleCreateLightNode(const SPVRouteDeps& d, const Request& req, Response& res) {
  std::string name = internal::Text(internal::BodyObject(req), "name");
  if (name.empty()) {
    util::Clock* clock = d.clock != nullptr ? d.clock : &util::GetClock();
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch())
            .count();
    // In C++ the remainder keeps the sign, so 10000 is added and the remainder taken again to stay
    // within 0 to 9999 for times before the epoch: -3 gives 9997. A time ending in 0042 gives
    // "light-42", without padding.
    name = util::Format("light-%d", ((ns % 10000) + 10000) % 10000);
  }
  // Generated names pass through the same check as names sent by the client.
  if (!node::ValidateLightNodeName(name).ok()) {
    return JsonError(res, "Ungueltiger Node-Name", 400);
  }
  if (d.manager == nullptr) return JsonError(res, kNoManager, 400);
  auto made = d.manager->CreateLightNode(name);
  if (!made.ok()) return JsonError(res, made.error().message(), 400);
  const node::LightNodeStatus status = (*made)->GetStatus();
  JsonResponseWith(res, [&](util::json::Writer& w) { WriteLightStatus(status, w); });
}

void HandleLightNodeStatus(const SPVRouteDeps& d, const Request& req, Response& res) {
  const std::string name = req.QueryValue("name");
  if (name.empty()) return JsonError(res, "Parameter 'name' erforderlich", 400);
  // Without a manager the node counts as not found, so the answer is 404 and not a separate error.
  const std::shared_ptr<node::LightNode> ln =
      d.manager != nullptr ? d.manager->GetLightNode(name) : nullptr;
  if (ln == nullptr) return JsonError(res, kSpvNoLightNode, 404);
  const node::LightNodeStatus status = ln->GetStatus();
  JsonResponseWith(res, [&](util::json::Writer& w) { WriteLightStatus(status, w); });
}

void HandleLightNodeVerifyTx(const SPVRouteDeps& d, const Request& req, Response& res) {
  const boost::json::object body = internal::BodyObject(req);
  const std::string name = internal::Text(body, "name");
  const std::string tx_hash = internal::Text(body, "tx_hash");
  uint64_t index = 0;
  // Boost.JSON stores a parsed integer as int64 when it fits and as uint64 only above that range,
  // so both kinds are read. A negative number, a fraction or a string leaves the index at 0.
  if (const boost::json::value* v = body.if_contains("block_index")) {
    if (v->is_uint64()) index = v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) index = static_cast<uint64_t>(v->as_int64());
  }
  const std::shared_ptr<node::LightNode> ln =
      d.manager != nullptr ? d.manager->GetLightNode(name) : nullptr;
  if (ln == nullptr) return JsonError(res, kSpvNoLightNode, 404);
  // A failed check is an answer, not an error status.
  util::Result<bool> r = ln->VerifyTransaction(index, tx_hash);
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("block_index");
    w.Uint(index);
    w.Key("error");
    // An empty `error` with `valid` false means that the check ran and said no. A filled one means
    // that it could not be completed.
    w.String(r.ok() ? std::string() : r.error().message());
    w.Key("tx_hash");
    w.String(tx_hash);
    w.Key("valid");
    w.Bool(r.ok() && *r);
    w.EndObject();
  });
}

// Without a manager this is an empty list with count 0, not an error. The statuses are gathered
// before writing, so `count` always matches the array.
void HandleListLightNodes(const SPVRouteDeps& d, Response& res) {
  std::vector<node::LightNodeStatus> all;
  if (d.manager != nullptr) {
    for (const auto& ln : d.manager->GetAllLightNodes()) all.push_back(ln->GetStatus());
  }
  JsonResponseWith(res, [&](util::json::Writer& w) {
    w.BeginObject();
    w.Key("count");
    w.Uint(all.size());
    w.Key("light_nodes");
    w.BeginArray();
    for (const node::LightNodeStatus& s : all) WriteLightStatus(s, w);
    w.EndArray();
    w.EndObject();
  });
}

}  // namespace

// Reads the number at the start of the text: "12abc" gives 12, while "", "abc" and "-5" give 0.
// Callers cannot tell these from a real 0.
uint64_t LeadingDigits(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  uint64_t v = 0;
  // With no digits from_chars reports an invalid argument, and from 18446744073709551616 upwards a
  // range error. Both become 0, so a value that is too large is not clamped.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + n, v);
  return ec == std::errc() ? v : 0;
}

void RegisterSPVRoutes(Router* router, SPVRouteDeps deps) {
  router->Handle(SpvAnyRoute("/api/spv/headers", [deps](const Request& req, Response& res) {
    HandleSpvHeaders(deps, req, res);
  }));
  router->Handle(SpvAnyRoute("/api/spv/merkle-proof", [deps](const Request& req, Response& res) {
    HandleSpvMerkleProof(deps, req, res);
  }));
  // Needs neither manager nor clock, so the plain function is registered without a closure.
  router->Handle(SpvPostRoute("/api/spv/verify-tx", &HandleSpvVerifyTx));
  router->Handle(SpvPostRoute(
      "/api/spv/light-node/create",
      [deps](const Request& req, Response& res) { HandleCreateLightNode(deps, req, res); }));
  router->Handle(SpvAnyRoute(
      "/api/spv/light-node/status",
      [deps](const Request& req, Response& res) { HandleLightNodeStatus(deps, req, res); }));
  router->Handle(SpvPostRoute(
      "/api/spv/light-node/verify",
      [deps](const Request& req, Response& res) { HandleLightNodeVerifyTx(deps, req, res); }));
  router->Handle(SpvAnyRoute("/api/spv/light-nodes", [deps](const Request&, Response& res) {
    HandleListLightNodes(deps, res);
  }));
}

}  // namespace zovuduv::api
