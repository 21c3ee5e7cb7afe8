/*
 * Turns HTTP requests into node manager calls and JSON replies. RegisterNodeRoutes binds each path
 * to a handler together with one shared pointer to the dependencies, so handlers keep no state of
 * their own. A handler reads its fields from the body or query, calls the manager and sends either
 * its error text or an encoded object. Creating a node also runs the client's fields through
 * NodeConfigFromClient and fetches a wallet key through KeyForNewNode. The node list picks between
 * the full info and ReducedNodeView by whether the caller has a session.
 */
#include "api/node_routes.h"

#include <memory>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "api/api_util.h"
#include "config/node_config.h"
#include "node/instance/names.h"
#include "node/manager/manager.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using internal::BodyObject;
using internal::Encode;
using internal::Text;

// Used both by HandleRestore and as that route's bad-body text, so a caller sees one message
// wherever the body is turned down.
constexpr std::string_view kNodesFieldRequired = "Feld 'nodes' (Array von Node-Namen) erforderlich";

// An allowlist: a field newly added to a node's info stays out of the open list until it is named
// here. The test holds its own copy, so a change has to be made in both.
constexpr std::string_view kPublicKeys[] = {"name",
                                            "role",
                                            "version",
                                            "chain_height",
                                            "is_mining",
                                            "is_active_validator",
                                            "is_premium_validator",
                                            "is_paused",
                                            "sync_progress",
                                            "display_name",
                                            "pool_score"};

void Success(Response& res) {
  json::object o;
  o["success"] = true;
  JsonResponse(res, Encode(o));
}

// A missing session store counts as no session, so the node list then falls back to the reduced
// view.
bool Authenticated(const NodeRouteDeps& d, const Request& req) {
  return d.sessions != nullptr && d.sessions->Authenticate(req) != AuthKind::kNone;
}

// The public `/api/nodes` prefix lets the session routes below it through the gate; they ask
// for the session themselves, with the gate's answers.
bool RequireSession(const NodeRouteDeps& d, const Request& req, Response& res) {
  if (Authenticated(d, req)) return true;
  // On false the reply is already written, so the caller must return at once. Without a session
  // store the answer is the setup one, as for a store that is not configured.
  const bool configured = d.sessions != nullptr && d.sessions->configured();
  JsonResponse(res, configured ? kAuthRequired : kSetupRequired);
  res.SetStatus(401);
  return false;
}

void HandleNodes(const NodeRouteDeps& d, const Request& req, Response& res) {
  json::array nodes;
  int count = 0;
  // Without a manager the reply keeps its shape: an empty array, count 0 and the usual maximum.
  if (d.manager != nullptr) {
    const auto infos = d.manager->GetAllNodeInfosCached();
    const bool full = Authenticated(d, req);
    if (infos != nullptr) {
      // The history gets the unreduced infos, and does so whether or not the caller has a session.
      if (d.pos_history != nullptr) d.pos_history->MaybeRecord(*infos);
      for (const json::object& info : *infos) {
        nodes.emplace_back(full ? info : ReducedNodeView(info));
      }
    }
    // Asked of the manager separately and not taken from the array, so it is filled in even when
    // the cached infos are null.
    count = d.manager->NodeCount();
  }
  json::object o;
  o["nodes"] = std::move(nodes);
  o["count"] = count;
  o["max"] = node::kMaxLocalNodes;
  JsonResponse(res, Encode(o));
}

}  // namespace

std::optional<node::WalletKey> KeyForNewNode(const WalletLock* lock) {
  if (lock == nullptr) return std::nullopt;
  auto held = lock->KeyForWalletFiles();
  if (!held) return std::nullopt;
  // The bytes are copied into a vector the returned WalletKey owns, because `held` ends with this
  // function.
  const auto bytes = held->key.bytes();
  return node::WalletKey{std::vector<uint8_t>(bytes.begin(), bytes.end()), held->enc_salt};
}

namespace {

void HandleCreate(const NodeRouteDeps& d, const Request& req, Response& res) {
  if (d.manager == nullptr) return JsonError(res, kNoManager, 400);
  config::Config cfg = NodeConfigFromClient(BodyObject(req), config::DefaultConfig());
  // An empty name skips both checks and leaves the naming to CreateNode.
  if (!cfg.node_name.empty()) {
    if (!node::ValidateNodeName(cfg.node_name).ok()) {
      return JsonError(res, "Ungueltiger Node-Name", 400);
    }
    // Gives a running node's name its own message. It reserves nothing, since the lookup and
    // CreateNode are separate manager calls.
    if (d.manager->GetNode(cfg.node_name).ok()) {
      return JsonError(res, util::Format("Node %s laeuft bereits", cfg.node_name), 400);
    }
  }
  // `cfg` is moved from here, so its name must not be read afterwards. The key is fetched per
  // request and is nullopt while the wallets are locked.
  auto made = d.manager->CreateNode(std::move(cfg), std::nullopt, KeyForNewNode(d.wallet_lock));
  if (!made.ok()) return JsonError(res, made.error().message(), 400);
  json::object o;
  o["success"] = true;
  o["node"] = (*made)->GetInfo();
  JsonResponse(res, Encode(o));
}

void HandleRemove(const NodeRouteDeps& d, const Request& req, Response& res) {
  if (d.manager == nullptr) return JsonError(res, kNoManager, 400);
  const util::Result<> r = d.manager->RemoveNode(Text(BodyObject(req), "name"));
  if (!r.ok()) return JsonError(res, r.error().message(), 400);
  Success(res);
}

void HandleInfo(const NodeRouteDeps& d, const Request& req, Response& res) {
  // Comes before the lookup, so a caller without a session gets 401 whether or not the node
  // exists.
  if (!RequireSession(d, req, res)) return;
  const std::string name = req.QueryValue("name");
  // Having no manager reads to the client like an unknown node: same text, same 404.
  if (d.manager == nullptr) {
    return JsonError(res, util::Format("node '%s' nicht gefunden", name), 404);
  }
  auto n = d.manager->GetNode(name);
  if (!n.ok()) return JsonError(res, n.error().message(), 404);
  JsonResponse(res, Encode((*n)->GetInfo()));
}

void HandleSetDisplayName(const NodeRouteDeps& d, const Request& req, Response& res) {
  const json::object body = BodyObject(req);
  const std::string name = Text(body, "name");
  if (d.manager == nullptr) {
    // An unknown node is a 400 here, unlike the 404 of HandleInfo.
    return JsonError(res, util::Format("node '%s' nicht gefunden", name), 400);
  }
  const util::Result<> r = d.manager->SetNodeDisplayName(name, Text(body, "display_name"));
  if (!r.ok()) return JsonError(res, r.error().message(), 400);
  Success(res);
}

void HandleBackupList(const NodeRouteDeps& d, const Request& req, Response& res) {
  if (!RequireSession(d, req, res)) return;
  json::array nodes;
  if (d.manager != nullptr) {
    for (const node::BackupNodeInfo& n : d.manager->GetBackupNodes()) {
      json::object e;
      e["name"] = n.name;
      // An unknown address or role is left out of the entry, not sent as an empty string.
      if (!n.address.empty()) e["address"] = n.address;
      if (!n.role.empty()) e["role"] = n.role;
      nodes.emplace_back(std::move(e));
    }
  }
  json::object o;
  // Count and availability must be read before `nodes` is moved into the reply below.
  o["count"] = nodes.size();
  o["available"] = !nodes.empty();
  o["nodes"] = std::move(nodes);
  JsonResponse(res, Encode(o));
}

void HandleRestore(const NodeRouteDeps& d, const Request& req, Response& res) {
  auto body = util::json::ParseObject(req.body());
  std::vector<std::string> names;
  // The order matters: `*body` may be read only once `ok()` holds, and `names` is filled before it
  // is tested for being empty.
  if (!body.ok() || !util::json::GetStringList(*body, "nodes", &names).ok() || names.empty()) {
    return JsonError(res, kNodesFieldRequired, 400);
  }
  auto restored = RestoreSelectedNodesFromBackup(d.manager, names);
  if (!restored.ok()) return JsonError(res, restored.error().message(), 400);
  json::array list;
  for (const std::string& n : *restored) list.emplace_back(n);
  json::object o;
  o["success"] = true;
  // Counts the names the manager reports as restored, not those asked for, and is read before
  // `list` is moved.
  o["count"] = list.size();
  o["restored"] = std::move(list);
  JsonResponse(res, Encode(o));
}

void HandleSetRole(const NodeRouteDeps& d, const Request& req, Response& res) {
  const json::object body = BodyObject(req);
  const std::string name = Text(body, "name");
  const std::string role = Text(body, "role");
  // Starts as false, so a request without the field goes through the role ladder.
  bool force = false;
  (void)util::json::GetBool(body, "force", &force);
  if (d.manager == nullptr) {
    return JsonError(res, util::Format("node '%s' nicht gefunden", name), 400);
  }
  const util::Result<> r =
      force ? d.manager->ForceSetNodeRole(name, role) : d.manager->SetNodeRole(name, role);
  if (!r.ok()) return JsonError(res, r.error().message(), 400);
  Success(res);
}

}  // namespace

json::object ReducedNodeView(const json::object& info) {
  json::object o;
  // Walks the allowlist and not `info`, so a field outside it cannot get in and the result has the
  // same keys for each node.
  for (std::string_view k : kPublicKeys) {
    const json::value* v = info.if_contains(k);
    o[k] = v != nullptr ? *v : json::value(nullptr);
  }
  return o;
}

util::Result<std::vector<std::string>> RestoreSelectedNodesFromBackup(
    node::Manager* manager, const std::vector<std::string>& names) {
  // A manager whose data folder is not set gets the same error as no manager at all.
  if (manager == nullptr || manager->data_dir().empty()) {
    return util::Error("DataDir nicht gesetzt");
  }
  return manager->RestoreSelectedNodesFromBackup(names);
}

void RegisterNodeRoutes(Router* router, const NodeRouteDeps& deps) {
  // The handlers keep this pointer and read the dependencies at each request. They capture it and
  // `fn` by value, because they outlive this function's locals.
  const NodeRouteDeps* d = &deps;
  auto add = [&](std::string path, Methods methods,
                 void (*fn)(const NodeRouteDeps&, const Request&, Response&),
                 std::string_view bad_body = kBadBodyError) {
    Route r{std::move(path), methods, std::string(DefaultMethodError(methods)), kDefaultBodyLimit,
            [d, fn](const Request& req, Response& res) { fn(*d, req, res); }};
    r.bad_body_error = bad_body;
    router->Handle(std::move(r));
  };
  add("/api/nodes", Methods::kAny, &HandleNodes);
  add("/api/nodes/create", Methods::kPost, &HandleCreate);
  add("/api/nodes/remove", Methods::kPost, &HandleRemove);
  add("/api/nodes/info", Methods::kAny, &HandleInfo);
  add("/api/nodes/set-display-name", Methods::kPost, &HandleSetDisplayName);
  add("/api/nodes/backup", Methods::kAny, &HandleBackupList);
  add("/api/nodes/restore-from-backup", Methods::kPost, &HandleRestore, kNodesFieldRequired);
  add("/api/roles/set", Methods::kPost, &HandleSetRole);
}

config::Config NodeConfigFromClient(const json::object& fields, config::Config base) {
  // Each field is read as an object of its own, so one that fails cannot stop the rest. With
  // {"role":"candidate","node_name":5} the role is applied and the name keeps its base value.
  for (const auto& kv : fields) {
    json::object one;
    one[kv.key()] = kv.value();
    (void)config::ReadConfigFields(one, &base);
  }
  // Has to follow the loop, which may just have written the client's values: a `p2p_port` of 9999
  // is set there and replaced here.
  base.data_dir.clear();
  base.p2p_port = config::kDefaultP2PPort;
  base.api_port = config::kDefaultAPIPort;
  return base;
}

}  // namespace zovuduv::api
