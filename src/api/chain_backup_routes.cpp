/*
 * Puts the chain backup, tip-sync and wipe endpoints on a router and turns each request into
 * checks followed by a call of a hook. Registration first fills unset hooks from the manager, then
 * moves them into one immutable handler object whose shared ownership the routes hold. The run and
 * repair handlers read a fresh status object before they start anything, the restore leaves the
 * decision to its operation, and the wipes demand a confirmation word instead. Checks run from the
 * caller's mistakes to the operation's refusal, so a hook is called only after the handler's own
 * conditions hold.
 */
#include "api/chain_backup_routes.h"

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "api/api_util.h"
#include "node/manager/manager.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using internal::Encode;

constexpr size_t kRunBodyBytes = 8192;
constexpr std::string_view kNotEnabled = "Chain-Backup nicht aktiviert (kein Archive-Node)";
constexpr std::string_view kNotImplemented = "Nicht implementiert";

// Strict on type: a missing key, a number or the text "true" reads as false, so {"enabled":"true"}
// counts as not enabled.
bool BoolKey(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Boost.JSON keeps a number as int64, uint64 or double, so each kind is tested. 2 and 0.5 give
// true; 0, a missing key and the text "4" give false.
bool NonZeroNumber(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return false;
  if (v->is_int64()) return v->as_int64() != 0;
  if (v->is_uint64()) return v->as_uint64() != 0;
  if (v->is_double()) return v->as_double() != 0;
  return false;
}

// The catch_up key is written only when true, so the other answers carry just success and message.
void Success(Response& res, std::string_view message, bool catch_up = false) {
  json::object o;
  o["success"] = true;
  if (catch_up) o["catch_up"] = true;
  o["message"] = message;
  JsonResponse(res, Encode(o));
}

// What tells one wipe route from another. The views and the member pointer own nothing; start
// picks the hook out of whichever hooks object it is applied to.
struct WipeRoute {
  std::string_view word;
  std::string_view refused;
  std::string_view started;
  std::function<bool()> ChainBackupRouteHooks::*start;
};

// The hooks are const after construction and the handlers are const too, so requests can share one
// instance without a lock here.
class ChainBackupRoutes {
 public:
  explicit ChainBackupRoutes(ChainBackupRouteHooks h) : h_(std::move(h)) {}

  json::object Status() const { return h_.status ? h_.status() : json::object{{"enabled", false}}; }

  void HandleBackupStatus(const Request&, Response& res) const {
    JsonResponse(res, Encode(Status()));
  }

  void HandleBackupRun(const Request& req, Response& res) const {
    const json::object status = Status();
    if (!BoolKey(status, "enabled")) return JsonError(res, kNotEnabled, 400);
    if (BoolKey(status, "backup_waiting_history_fill")) {
      return JsonError(
          res, "Chain-Backup wartet auf abgeschlossenen History Fill (PV-Vollketten-Pflicht)", 409);
    }
    // Only a prefix is parsed. A longer body is cut, normally in mid-object, and then fails to
    // parse, so a catch_up key after 8200 bytes of padding has no effect and one chunk is started.
    const std::string_view head = std::string_view(req.body()).substr(0, kRunBodyBytes);
    bool catch_up = false;
    if (!head.empty()) {
      // A parse failure is deliberately no error here: catch_up stays false and the request falls
      // through to the single-chunk run.
      if (util::Result<json::object> body = util::json::ParseObject(head); body.ok()) {
        catch_up = BoolKey(*body, "catch_up");
      }
    }
    if (catch_up) {
      // The hook is tested only after the status checks, so a disabled backup answers 400 even
      // where no operation is set.
      if (!h_.run_catch_up_verify) return JsonError(res, kNotImplemented, 501);
      h_.run_catch_up_verify();
      return Success(res,
                     "Catch-Up bis Ketten-Tip und Seed-Verifikation gestartet (läuft im "
                     "Hintergrund)",
                     true);
    }
    if (!h_.run_backup_once) return JsonError(res, kNotImplemented, 501);
    h_.run_backup_once();
    Success(res, "Chain-Backup gestartet (ein Chunk)");
  }

  void HandleRepair(const Request&, Response& res) const {
    const json::object status = Status();
    if (!BoolKey(status, "enabled")) return JsonError(res, kNotEnabled, 400);
    if (BoolKey(status, "backup_waiting_history_fill")) {
      return JsonError(res, "Reparatur erst nach History Fill moeglich", 409);
    }
    // Comes before the hook test: with corrupt_files at 0, absent or not a number the answer is a
    // 200 that starts nothing, even when no repair hook is set.
    if (!NonZeroNumber(status, "corrupt_files")) {
      return Success(res, "Keine korrupten Chunk-Eintraege — nichts zu tun");
    }
    if (!h_.schedule_corrupt_repair) return JsonError(res, kNotImplemented, 501);
    h_.schedule_corrupt_repair();
    Success(res, "Chunk-Reparatur gestartet (siehe Metriken → Backup → Reparatur-Protokoll)");
  }

  void HandleRestore(const Request&, Response& res) const {
    if (!h_.restore_chain) return JsonError(res, kNotImplemented, 501);
    // The backup status is not consulted here; the operation decides itself, and its reason key
    // becomes the 409 text.
    const RestoreStart r = h_.restore_chain();
    if (!r.started) return JsonError(res, RestoreRefusalText(r.reason), 409);
    Success(res, "Chain-Restore aus lokalem Backup gestartet");
  }

  void HandleSyncProgress(const Request&, Response& res) const {
    if (!h_.tip_sync_progress) return JsonError(res, kNotImplemented, 501);
    // The hook delivers text that is already encoded, so it is passed on without Encode.
    JsonResponse(res, h_.tip_sync_progress());
  }

  void HandleWipe(const WipeRoute& w, const Request& req, Response& res) const {
    if (req.method() != "POST") return JsonError(res, "POST erforderlich", 405);
    util::Result<json::object> body = util::json::ParseObject(req.body());
    // Stays null both for a body that did not parse and for an object without the key; the next
    // check tells the two apart through body.ok().
    const json::value* confirm = body.ok() ? body->if_contains("confirm") : nullptr;
    // A confirm of a wrong type, such as 1, counts as a malformed body. A missing or null confirm
    // passes this check and gets the answer that names the required word.
    if (!body.ok() || (confirm != nullptr && !confirm->is_string() && !confirm->is_null())) {
      return JsonError(res, "JSON Body erwartet", 400);
    }
    // The comparison is exact in case and spacing: "wipe_chain_only" and "WIPE_CHAIN_ONLY " are
    // both refused. The order matters, since as_string may only be asked of a string.
    if (confirm == nullptr || !confirm->is_string() || confirm->as_string() != w.word) {
      return JsonError(res, "confirm muss exakt \"" + std::string(w.word) + "\" sein", 400);
    }
    const std::function<bool()>& start = h_.*(w.start);
    if (!start) return JsonError(res, kNotImplemented, 501);
    // The call itself claims the wipe: false means one is already running, so there is no separate
    // test beforehand that could be outdated by the time of the start.
    if (!start()) return JsonError(res, w.refused, 409);
    Success(res, w.started);
  }

 private:
  const ChainBackupRouteHooks h_;
};

// Pairs of reason key and answer text. The keys must match the operation's reasons byte for byte;
// an unmatched one still gets an answer through the fallback in RestoreRefusalText.
constexpr std::string_view kReasons[][2] = {
    {"chain_write_locked", "Chain-Schreibzugriff gesperrt — spaeter erneut versuchen."},
    {"restore_not_allowed", "Restore aus Backup momentan nicht erlaubt."},
    {"backup_not_verified_ok",
     "Backup ist nicht als OK verifiziert (Seed-Stichprobe oder korrupte Dateien)."},
    {"emergency_wipe_running", "Emergency-Wipe aktiv — spaeter erneut versuchen."},
    {"ordered_resync_running", "Geordneter Resync aktiv — spaeter erneut versuchen."},
    {"pv_full_chain_not_ready",
     "PV mit vollstaendiger Chain nicht bereit (History Fill und Genesis-Lueckenlosigkeit)."},
    {"restore_already_running", "Ein Restore aus Backup laeuft bereits."},
};

}  // namespace

std::string RestoreRefusalText(std::string_view reason) {
  for (const auto& [key, text] : kReasons) {
    if (key == reason) return std::string(text);
  }
  if (reason.empty()) return "Restore nicht moeglich.";
  // An unlisted reason is shown as it came: "disk_full" gives "Restore nicht moeglich: disk_full".
  return "Restore nicht moeglich: " + std::string(reason);
}

// The manager's operation for every hook left unset.
void FillFromManager(node::Manager* m, ChainBackupRouteHooks& h) {
  if (m == nullptr) return;
  if (!h.status) h.status = [m] { return m->GetChainBackupStatus(); };
  if (!h.run_backup_once) {
    // The manual backup goes to a named task, so the handler can answer without waiting for the
    // chunk.
    h.run_backup_once = [m] {
      m->tasks().StartTask([m](std::stop_token) { m->RunManualBackup(); }, "manual-backup");
    };
  }
  if (!h.run_catch_up_verify) h.run_catch_up_verify = [m] { m->RunManualBackupCatchUpVerify(); };
  if (!h.restore_chain) {
    h.restore_chain = [m] {
      node::RestoreChainStart r = m->StartRestoreChainFromBackup();
      return RestoreStart{r.started, std::move(r.reason)};
    };
  }
  if (!h.wipe_chain) h.wipe_chain = [m] { return m->EmergencyWipeChainKeepNodes(); };
  if (!h.wipe_chain_and_backups) {
    h.wipe_chain_and_backups = [m] { return m->EmergencyWipeChainAndBackupsKeepNodes(); };
  }
  if (!h.wipe_instance) h.wipe_instance = [m] { return m->EmergencyWipeEntireInstance(); };
}

void RegisterChainBackupRoutes(Router* router, node::Manager* manager,
                               ChainBackupRouteHooks hooks) {
  // Must run before the hooks are moved into the const handler object; after that an unset hook
  // stays unset and its route answers 501.
  FillFromManager(manager, hooks);
  auto h = std::make_shared<const ChainBackupRoutes>(std::move(hooks));
  router->Handle(
      MemberRoute("/api/backup/status", Methods::kGet, h, &ChainBackupRoutes::HandleBackupStatus));
  router->Handle(
      MemberRoute("/api/sync/progress", Methods::kGet, h, &ChainBackupRoutes::HandleSyncProgress));
  // Their bodies are optional or unread: a body that is no JSON never refuses them.
  for (auto [path, fn] :
       {std::pair{"/api/backup/run", &ChainBackupRoutes::HandleBackupRun},
        std::pair{"/api/backup/repair-corrupt-chunks", &ChainBackupRoutes::HandleRepair},
        std::pair{"/api/backup/restore-chain", &ChainBackupRoutes::HandleRestore}}) {
    Route r = MemberRoute(path, Methods::kPost, h, fn);
    r.json_body = false;
    router->Handle(std::move(r));
  }
  // Static because the handlers keep pointers to these entries and run long after this function
  // has returned.
  static constexpr WipeRoute kWipes[] = {
      {"WIPE_CHAIN_ONLY", "Chain-Wipe laeuft bereits",
       "Chain wird geleert und neu synchronisiert (Wallets/Nodes bleiben).",
       &ChainBackupRouteHooks::wipe_chain},
      {"WIPE_CHAIN_AND_BACKUPS", "Chain/Backup-Wipe laeuft bereits",
       "Chain und lokale Backups werden geleert und neu synchronisiert (Wallets/Nodes bleiben).",
       &ChainBackupRouteHooks::wipe_chain_and_backups},
      {"WIPE_ENTIRE_INSTANCE", "Instanz-Wipe laeuft bereits",
       "Gesamte lokale Instanz wird geleert. Danach ist die Instanz ohne Nodes/Wallets.",
       &ChainBackupRouteHooks::wipe_instance},
  };
  // Paired with kWipes by index, so both arrays must keep the same order and length; a swapped
  // entry would put one wipe's confirmation word and operation behind another's path.
  constexpr std::string_view kWipePaths[] = {"/api/sync/wipe-chain", "/api/sync/wipe-chain-backups",
                                             "/api/sync/wipe-instance"};
  for (size_t i = 0; i < std::size(kWipes); ++i) {
    const WipeRoute* w = &kWipes[i];
    router->Handle(
        Route{std::string(kWipePaths[i]),
              Methods::kAny,
              {},
              kDefaultBodyLimit,
              [h, w](const Request& req, Response& res) { h->HandleWipe(*w, req, res); }});
  }
}

}  // namespace zovuduv::api
