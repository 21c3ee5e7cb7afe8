/*
 * Lets a user load, install and reset a program update by hand, and reports the updater's state.
 * Download and Apply answer at once and leave the slow part to background tasks: the first fetches
 * and verifies the binary, the second restarts the process after a pause. How a download ended is
 * therefore not in its answer but in progress events and a notification. The order of calls is
 * Download, then Apply, which refuses until the updater holds a verified binary.
 */
#include "api/update_routes.h"

#include <memory>
#include <utility>

#include "api/http.h"
#include "core/notifications/notification_center.h"
#include "logging/logger.h"
#include "node/update/update_service.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

constexpr std::string_view kComponent = "API";
constexpr auto kRestartDelay = std::chrono::seconds(2);

// The object is encoded in full before anything is written, so a failed encoding still gives a
// proper 500.
void RespondUpdateObject(Response& res, const boost::json::object& o) {
  util::Result<std::string> text = util::json::MarshalOrdered(o);
  if (!text.ok()) {
    JsonError(res, text.error().message(), 500);
    return;
  }
  JsonResponse(res, *text);
}

// Background tasks hold a share of the object, so it outlives the request and even the router if a
// task is still running. This works only for an object owned by a shared_ptr; otherwise
// shared_from_this throws.
class UpdaterRoutes : public std::enable_shared_from_this<UpdaterRoutes> {
 public:
  explicit UpdaterRoutes(UpdateRouteDeps deps) : d_(std::move(deps)) {}

  void Status(const Request&, Response& res) const {
    std::shared_ptr<node::Updater> u = updater();
    // Without an updater the state is "idle" and not an error, so a page that polls the status
    // needs no special case.
    RespondUpdateObject(res, u ? u->GetStatus() : boost::json::object{{"status", "idle"}});
  }

  void Reset(const Request&, Response& res) const {
    std::shared_ptr<node::Updater> u = updater();
    if (!u) {
      JsonError(res, "Updater nicht initialisiert", 500);
      return;
    }
    u->Reset();
    logging::Info(logging::kCatSystem, kComponent, "Updater manuell zurueckgesetzt");
    RespondUpdateObject(res, {{"success", true}, {"message", "Updater zurueckgesetzt"}});
  }

  void Download(const Request&, Response& res) const {
    std::optional<core::UpdateProposal> p;
    // A missing update service leaves p empty and is answered like a missing proposal, with 400.
    if (d_.updates != nullptr) p = d_.updates->proposals().GetActiveProposal();
    if (!p) {
      JsonError(res, "Kein aktives Update-Proposal vorhanden", 400);
      return;
    }
    std::shared_ptr<node::Updater> u = updater();
    if (!u) {
      JsonError(res, "Updater nicht initialisiert", 500);
      return;
    }
    // Tested here because the task can no longer change the answer: once it has started, the
    // client has already been told of success.
    if (u->Busy()) {
      JsonError(res, node::ErrUpdateBusy().message(), 409);
      return;
    }
    // Sent before the task starts, so that "download" comes ahead of the "ready" or "failed" event
    // of the same run.
    Progress("download", p->version, "Download v" + p->version,
             "Die signierte Binary wird geladen und kryptographisch geprüft…");
    // The closure owns shares of the routes and the updater and a copy of the proposal, so neither
    // the end of the request nor a new active proposal affects the running download.
    d_.tasks->StartTask(
        [self = shared_from_this(), u, proposal = *p] { self->RunDownload(*u, proposal); },
        "update-download");
    RespondUpdateObject(res, {{"success", true},
                              {"message", "Download gestartet"},
                              {"platform", core::kUpdatePlatform}});
  }

  void Apply(const Request&, Response& res) const {
    std::shared_ptr<node::Updater> u = updater();
    // A missing updater and one without a verified binary get the same 400: in both cases there is
    // nothing to install.
    if (!u || !u->IsReady()) {
      JsonError(res, "Kein verifiziertes Update verfuegbar", 400);
      return;
    }
    util::Result<std::string> path = u->ApplyUpdate();
    if (!path.ok()) {
      // Busy is a passing state and answers 409 with its own text; other failures answer 500 with
      // the reason appended.
      if (path.error().Is(node::ErrUpdateBusy())) {
        JsonError(res, path.error().message(), 409);
      } else {
        JsonError(res, "Update fehlgeschlagen: " + path.error().message(), 500);
      }
      return;
    }
    // d_.updates cannot be null here, since the updater obtained above came from it.
    const std::string version = d_.updates->proposals().GetActiveVersion();
    Notify("critical", "Update installiert",
           util::Format("Version %s wurde installiert. Neustart wird durchgefuehrt...", version));
    RespondUpdateObject(res, {{"success", true},
                              {"message", "Update installiert — Neustart wird durchgefuehrt"},
                              {"binary_path", *path},
                              {"version", version}});
    // The delay lets the answer reach the browser before the process ends.
    d_.tasks->StartTask(
        [self = shared_from_this(), version](std::stop_token stop) {
          // A false result means the wait was cut short by a stop request; then no restart is
          // asked for, because the tasks are being ended anyway.
          if (!self->d_.clock->SleepFor(kRestartDelay, stop)) return;
          if (self->d_.restart) self->d_.restart("Manuelles Update auf v" + version);
        },
        "update-restart");
  }

 private:
  // Callers keep the returned share for the whole request and test it for null, which stands for a
  // missing service as well as a missing updater.
  std::shared_ptr<node::Updater> updater() const {
    return d_.updates != nullptr ? d_.updates->updater() : nullptr;
  }

  // Runs in the task started by Download, with no response to write to. A failure is logged and
  // sent as a "failed" event; only success also leaves a notification.
  void RunDownload(node::Updater& u, const core::UpdateProposal& p) const {
    util::Result<> r = u.DownloadAndVerify(p);
    if (!r.ok()) {
      logging::Error(logging::kCatSystem, kComponent, "Update-Download fehlgeschlagen: %v",
                     r.error());
      Progress("failed", p.version, "Download fehlgeschlagen",
               "Die Binary konnte nicht geladen oder verifiziert werden: " + r.error().message() +
                   "\n\nBitte erneut versuchen oder Logs prüfen.");
      return;
    }
    logging::Info(logging::kCatSystem, kComponent, "Update v%s heruntergeladen und verifiziert",
                  p.version);
    Progress("ready", p.version, "Bereit zur Installation",
             "Version v" + p.version +
                 " heruntergeladen und verifiziert.\nKlicke jetzt 'Jetzt updaten' um zu "
                 "installieren.");
    Notify("info", "Update bereit",
           util::Format("Version %s wurde heruntergeladen und verifiziert. Klicke 'Jetzt updaten' "
                        "um zu installieren.",
                        p.version));
  }

  void Progress(std::string_view phase, std::string_view version, std::string_view title,
                std::string_view message) const {
    // The broadcast hook is optional; without it the event is dropped and the download goes on
    // unchanged.
    if (d_.broadcast) d_.broadcast(UpdateProgressEvent(phase, version, title, message));
  }

  void Notify(std::string_view level, std::string_view title, const std::string& message) const {
    // Both the manager and its notification center may be absent. The message is then skipped, so
    // an install never fails over it.
    if (d_.manager == nullptr) return;
    if (core::NotificationCenter* n = d_.manager->Notifications()) {
      n->AddLocal(level, "system", title, message, "", d_.version);
    }
  }

  const UpdateRouteDeps d_;
};

}  // namespace

std::string UpdateProgressEvent(std::string_view phase, std::string_view version,
                                std::string_view title, std::string_view message) {
  // Members in byte order, as every event of the feed writes its map.
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  w.Key("message");
  w.String(message);
  w.Key("phase");
  w.String(phase);
  // The three keys starting with t are ordered by their second letter: a in target_version, i in
  // title, y in type. A new key has to be inserted at its sorted place.
  w.Key("target_version");
  w.String(version);
  w.Key("title");
  w.String(title);
  w.Key("type");
  w.String("update_progress");
  w.EndObject();
  return out;
}

void RegisterUpdaterRoutes(Router* router, UpdateRouteDeps deps) {
  // The object must be created through make_shared, since Download and Apply call
  // shared_from_this. The four routes share it.
  std::shared_ptr<const UpdaterRoutes> routes = std::make_shared<UpdaterRoutes>(std::move(deps));
  // Status only reads and accepts any method; the three routes below change something and take
  // POST only.
  HandleMember(router, "/api/update/updater-status", Methods::kAny, routes, &UpdaterRoutes::Status,
               false);
  HandleMember(router, "/api/update/updater-reset", Methods::kPost, routes, &UpdaterRoutes::Reset,
               false);
  HandleMember(router, "/api/update/download", Methods::kPost, routes, &UpdaterRoutes::Download,
               false);
  HandleMember(router, "/api/update/apply", Methods::kPost, routes, &UpdaterRoutes::Apply, false);
}

}  // namespace zovuduv::api
