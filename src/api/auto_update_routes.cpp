/*
 * Serves the HTTP routes under /api/update: the state of the update proposal, its submission, the
 * on/off switch, the latest proposal for other nodes and the discovery state.
 * RegisterAutoUpdateRoutes builds one handler object and binds each route to one of its const
 * methods through Own. The handlers keep no state of their own; they work on the shared AutoUpdate
 * and on the UpdateService it hands out. That service can be null, so each handler that asks for
 * it tests it before use. Submit is the longest path: parse, verify, store, then broadcast and
 * trigger.
 */
#include <boost/json/object.hpp>
#include <memory>
#include <string>

#include "api/auto_update.h"
#include "api/http.h"
#include "api/router.h"
#include "config/version.h"
#include "logging/logger.h"
#include "node/update/update_service.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;

constexpr std::string_view kAutoUpdateRoutesComponent = "Server";
// 64 * 1024 is 65536 bytes, the body limit of the submit route; the other routes take
// kDefaultBodyLimit.
constexpr size_t kSubmitBodyLimit = 64 * 1024;

class AutoUpdateRoutes {
 public:
  AutoUpdateRoutes(std::shared_ptr<AutoUpdate> au, std::string data_dir)
      : au_(std::move(au)), data_dir_(std::move(data_dir)) {}

  // Without an update service the answer holds has_proposal alone. Otherwise it is the store's own
  // info object with the running version added, so current_version is missing in the first case.
  void Status(const Request&, Response& res) const {
    node::UpdateService* u = au_->updates();
    if (u == nullptr) {
      JsonValueResponse(res, json::object{{"has_proposal", false}});
      return;
    }
    json::object info = u->proposals().GetInfo();
    info["current_version"] = au_->version();
    JsonValueResponse(res, info);
  }

  // The checks run from the body inwards: unreadable proposal 400, no update service 500, bad
  // signature 403, refused by the store 400. Each failure returns before the steps below, so a
  // refused proposal is neither saved nor broadcast nor triggered.
  void Submit(const Request& req, Response& res) const {
    util::Result<core::UpdateProposal> p = core::ProposalFromJson(req.body());
    if (!p.ok()) {
      JsonError(res, "Ungueltige Proposal-Daten: " + p.error().message(), 400);
      return;
    }
    node::UpdateService* u = au_->updates();
    if (u == nullptr) {
      JsonError(res, "Update-Manager nicht initialisiert", 500);
      return;
    }
    core::UpdateManager& store = u->proposals();
    // The signature is checked against the founder key the store holds, not against anything in
    // the request.
    if (util::Result<> v = p->Verify(store.founder()); !v.ok()) {
      JsonError(res, "Signatur ungueltig: " + v.error().message(), 403);
      return;
    }
    if (util::Result<> s = store.SubmitProposal(*p); !s.ok()) {
      JsonError(res, s.error().message(), 400);
      return;
    }
    // Runs only once the store has accepted the proposal. It is saved and signaling starts at the
    // current chain height before other nodes hear of it and before the local update is triggered.
    store.SaveProposal(u->data_dir());
    store.StartSignaling(au_->ChainHeight());
    au_->BroadcastProposal(*p);
    au_->Trigger(*p);
    // The store names the proposal's version before its program file has arrived. A signed
    // proposal's version is checked all the same before it becomes a file's content.
    if (!p->version.empty() && !data_dir_.empty() && core::IsSafeVersionText(p->version)) {
      const std::string dir = data_dir_ + "/updates/binaries";
      // Writing VERSION is best effort: a failure of the directory or the write is dropped and the
      // caller still gets success, because the proposal is already stored and sent.
      if (util::MakeDirs(dir, 0755).ok()) {
        (void)util::WriteFileAtomic(dir + "/VERSION", p->version, util::kPublicFileMode);
      }
    }
    JsonValueResponse(res, json::object{{"success", true},
                                        {"version", p->version},
                                        {"message",
                                         "Update-Proposal akzeptiert und an Netzwerk "
                                         "verteilt"}});
  }

  // A POST changes the setting and any other method reads it; the route's method set lets only GET
  // and POST through.
  void AutoUpdateSwitch(const Request& req, Response& res) const {
    if (req.method() != "POST") {
      JsonValueResponse(res, json::object{{"auto_update", au_->enabled()}});
      return;
    }
    util::Result<json::object> o = util::json::ParseObject(req.body());
    // The pointer refers into the object held by o, so o must outlive e. Unparsable JSON, a
    // missing key and a value that is not a bool all end in the same 400.
    const json::value* e = o.ok() ? o->if_contains("enabled") : nullptr;
    if (e == nullptr || !e->is_bool()) {
      JsonError(res, "Ungueltige Anfrage", 400);
      return;
    }
    const bool on = e->as_bool();
    au_->SetEnabled(on);
    // Switching on picks up a proposal that is already active, which otherwise would wait for
    // another trigger. This happens on each POST with true, even if the switch was on before.
    if (node::UpdateService* u = au_->updates(); on && u != nullptr) {
      if (std::optional<core::UpdateProposal> p = u->proposals().GetActiveProposal()) {
        logging::Info(logging::kCatAPI, kAutoUpdateRoutesComponent,
                      "Auto-Update aktiviert: existierendes Proposal v%s wird sofort gestartet",
                      p->version);
        au_->Trigger(*p);
      }
    }
    JsonValueResponse(
        res, json::object{{"success", true},
                          {"auto_update", on},
                          {"message", on ? "Auto-Update aktiviert" : "Auto-Update deaktiviert"}});
  }

  // No service and no proposal give the same answer, so a caller cannot tell them apart.
  void LatestProposal(const Request&, Response& res) const {
    node::UpdateService* u = au_->updates();
    std::optional<core::UpdateProposal> p;
    if (u != nullptr) p = u->proposals().GetLatestProposal();
    if (!p) {
      JsonResponse(res, R"({"has_proposal":false})");
      return;
    }
    // The proposal keeps its record order; the object's two keys are in byte order.
    JsonResponse(res, R"({"has_proposal":true,"proposal":)" + p->ToJson() + "}");
  }

  void DiscoveryStatus(const Request&, Response& res) const {
    const std::vector<std::string> bases = au_->DiscoveryBases();
    const std::string hint = au_->NetworkHintVersion(bases, {});
    // Starts as null and becomes an array only if there are bases, so an empty list is sent as
    // null and not as [].
    json::value list = nullptr;
    if (!bases.empty()) {
      json::array a;
      for (const std::string& b : bases) a.emplace_back(b);
      list = std::move(a);
    }
    JsonValueResponse(res,
                      json::object{{"bases", std::move(list)}, {"network_hint_version", hint}});
  }

 private:
  const std::shared_ptr<AutoUpdate> au_;
  const std::string data_dir_;
};

// Wraps MemberRoute for this class and turns off the router's JSON body handling. The method_error
// text is optional and empty by default.
Route Own(std::string path, Methods m, std::shared_ptr<const AutoUpdateRoutes> h,
          void (AutoUpdateRoutes::*fn)(const Request&, Response&) const, size_t limit,
          std::string method_error = {}) {
  Route r = MemberRoute(std::move(path), m, std::move(h), fn, limit, std::move(method_error));
  // The handlers refuse a bad body with their own texts.
  r.json_body = false;
  return r;
}

}  // namespace

void RegisterAutoUpdateRoutes(Router* router, std::shared_ptr<AutoUpdate> au,
                              std::string data_dir) {
  // The five routes share this one object, and each holds a reference to it, so it lives as long
  // as the last of them.
  auto h = std::make_shared<const AutoUpdateRoutes>(std::move(au), std::move(data_dir));
  router->Handle(
      Own("/api/update/status", Methods::kAny, h, &AutoUpdateRoutes::Status, kDefaultBodyLimit));
  router->Handle(
      Own("/api/update/submit", Methods::kPost, h, &AutoUpdateRoutes::Submit, kSubmitBodyLimit));
  router->Handle(Own("/api/update/auto-update", Methods::kGetPost, h,
                     &AutoUpdateRoutes::AutoUpdateSwitch, kDefaultBodyLimit,
                     "GET oder POST erforderlich"));
  router->Handle(Own("/api/update/latest-proposal", Methods::kAny, h,
                     &AutoUpdateRoutes::LatestProposal, kDefaultBodyLimit));
  router->Handle(Own("/api/update/discovery-status", Methods::kGet, h,
                     &AutoUpdateRoutes::DiscoveryStatus, kDefaultBodyLimit));
}

}  // namespace zovuduv::api
