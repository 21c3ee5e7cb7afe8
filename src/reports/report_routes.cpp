// The handlers of the report routes: each document is built per request and written as JSON.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/http.h"
#include "api/manager_access.h"
#include "api/server.h"
#include "api/wallet_lock.h"
#include "core/blockchain/blockchain.h"
#include "network/node_host.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "reports/reports.h"
#include "util/json.h"

namespace zovuduv::reports {
namespace json = boost::json;
namespace {

using api::Methods;
using api::Request;
using api::Response;

// `Encode` writes keys in stored order and does not sort, so `doc` must arrive with its keys
// already in their written order.
void Answer(Response& res, const json::object& doc) { api::JsonResponse(res, Encode(doc)); }

// The chain of the finalized-tip and snapshot routes: the highest local chain. Holding the
// node keeps the chain alive.
node::NodePtr BestNode(const Reports& r) {
  // A null result stands for having no node to read from; both callers turn it into a 503.
  if (r.manager() == nullptr) return nullptr;
  return api::ManagerAccess(r.manager()).BestChainNode();
}

// The refusals run from cheap to specific: wrong method 405, no node or chain 503, chain without a
// last block 404. `n` has to stay in scope for the whole handler, because `chain` is a plain
// reference into that node.
void HandleFinalizedTip(const Reports& r, const Request& req, Response& res) {
  if (req.method() != "GET") return api::JsonError(res, "GET erforderlich", 405);
  const node::NodePtr n = BestNode(r);
  if (n == nullptr || n->chain() == nullptr) {
    return api::JsonError(res, "Keine Blockchain verfuegbar", 503);
  }
  core::Blockchain& chain = *n->chain();
  const std::optional<core::Block> tip = chain.GetLastBlock();
  if (!tip) return api::JsonError(res, "Kein Tip verfuegbar", 404);
  Answer(res, BuildFinalizedTipResponse(*tip, chain.TrustedSnapshotHeightOrZero()));
}

void HandleSnapshotMetadata(const Reports& r, const Request& req, Response& res) {
  if (req.method() != "GET") return api::JsonError(res, "GET erforderlich", 405);
  const node::NodePtr n = BestNode(r);
  if (n == nullptr || n->chain() == nullptr) {
    return api::JsonError(res, "Keine Blockchain verfuegbar", 503);
  }
  core::Blockchain& chain = *n->chain();
  util::Result<core::StateSnapshot> snap = chain.LoadSnapshot();
  // Whatever made the load fail, the client sees the same 404; the error's own text is dropped.
  if (!snap.ok()) return api::JsonError(res, "Kein Snapshot verfuegbar", 404);
  // The anchor is the tip when the snapshot stands after it: the chain's height and the
  // snapshot's are then the same block index.
  std::optional<core::Block> anchor = chain.GetLastBlock();
  // With a snapshot at height 120, a tip of index 120 is passed on as the anchor; a tip of index
  // 121 is dropped and the builder receives none.
  if (anchor && anchor->index != snap->height) anchor.reset();
  Answer(res, BuildSnapshotMetadata(*snap, anchor, chain.ConsistentBlockDBSize()));
}

// The node is looked up before the action is examined, so an unknown action on an unknown node is
// answered with 404, not 400. This also means `wallet_status` needs an existing node, although its
// answer comes from the wallet lock alone.
void HandleAction(const Reports& r, api::WalletLock* wallet, const Request& req, Response& res) {
  util::Result<json::object> body = util::json::ParseObject(req.body());
  if (!body.ok()) return api::JsonError(res, "Ungueltige Anfrage", 400);
  std::string name;
  std::string action;
  (void)util::json::GetString(*body, "node_name", &name);
  (void)util::json::GetString(*body, "action", &action);
  // The results of both reads are discarded, so this test is what stops a request that left either
  // field without text.
  if (name.empty() || action.empty()) {
    return api::JsonError(res, "node_name und action erforderlich", 400);
  }
  if (r.manager() == nullptr) {
    return api::JsonError(res, "node '" + name + "' nicht gefunden", 404);
  }
  util::Result<node::NodePtr> n = r.manager()->GetNode(name);
  if (!n.ok()) return api::JsonError(res, n.error().message(), 404);
  // These three fields are common to both actions. `success` can be set up front because the
  // failing paths below send an error and never write `out`.
  json::object out;
  out["action"] = action;
  out["node_name"] = name;
  out["success"] = true;
  if (action == "wallet_status") {
    // Without a wallet lock the wallet is reported as locked.
    out["wallet_unlocked"] = wallet != nullptr && wallet->IsWalletUnlocked();
    return Answer(res, SortedKeys(std::move(out)));
  }
  if (action == "reconnect_peers") {
    network::NodeHost* host = (*n)->host();
    if (host == nullptr) return api::JsonError(res, "P2P-Host nicht aktiv", 409);
    // The siblings are the names of the other local nodes: with nodes a, b and c, a request for b
    // passes a and c. Entries whose name is absent, not a string or empty are skipped. `infos`
    // holds the shared list alive during the loop.
    std::vector<std::string> siblings;
    std::shared_ptr<const std::vector<json::object>> infos = r.manager()->GetAllNodeInfosCached();
    if (infos != nullptr) {
      for (const json::object& info : *infos) {
        const json::value* v = info.if_contains("name");
        if (v == nullptr || !v->is_string()) continue;
        const std::string other(v->get_string());
        if (!other.empty() && other != name) siblings.push_back(other);
      }
    }
    out["planned"] = host->TriggerValidatorReconnect(siblings);
    return Answer(res, SortedKeys(std::move(out)));
  }
  api::JsonError(res, "Aktion ist noch nicht automatisiert", 400);
}

}  // namespace

// The handlers that read reports copy the shared pointer, so the `Reports` object lives at least
// as long as they do.
void RegisterReportRoutes(api::Server* server, std::shared_ptr<const Reports> reports) {
  const std::shared_ptr<const Reports> r = std::move(reports);
  using Build = json::object (Reports::*)() const;
  // Ties a path to one builder method of `Reports`. The stored handler captures `r` and `build` by
  // value because it outlives this function; `doc` itself may capture by reference since it is
  // used only here.
  auto doc = [&](std::string path, Build build) {
    server->Handle(std::move(path), Methods::kAny,
                   [r, build](const Request&, Response& res) { Answer(res, ((*r).*build)()); });
  };
  doc("/api/vnext/competitiveness-status", &Reports::CompetitivenessStatus);
  doc("/api/vnext/consensus-status", &Reports::ConsensusStatus);
  doc("/api/vnext/p2p-status", &Reports::P2PStatus);
  doc("/api/vnext/discovery-status", &Reports::DiscoveryStatus);
  doc("/api/vnext/reliability-status", &Reports::ReliabilityStatus);
  doc("/api/vnext/sync-status", &Reports::SyncStatus);
  doc("/api/vnext/node-status", &Reports::NodeStatus);
  doc("/api/vnext/cluster-status", &Reports::ClusterStatus);
  server->Handle("/api/vnext/simulation-status", Methods::kAny,
                 [](const Request&, Response& res) { Answer(res, SimulationStatus()); });
  // The GET check is the handler's, so the refusal is a JSON error like the others.
  server->Handle("/api/vnext/finalized-tip", Methods::kAny,
                 [r](const Request& req, Response& res) { HandleFinalizedTip(*r, req, res); });
  server->Handle("/api/vnext/snapshot-metadata", Methods::kAny,
                 [r](const Request& req, Response& res) { HandleSnapshotMetadata(*r, req, res); });
  // A plain pointer into the server, valid only while the server lives; the action handler takes
  // it by value.
  api::WalletLock* wallet = &server->wallet_lock();
  server->Handle(
      "/api/vnext/competitiveness-action", Methods::kPost,
      [r, wallet](const Request& req, Response& res) { HandleAction(*r, wallet, req, res); });
}

}  // namespace zovuduv::reports
