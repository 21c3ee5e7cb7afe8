/*
 * Answers three HTTP requests around a node backup: packing the data folder into a ZIP download,
 * unpacking an uploaded one, and reporting what could be exported. One handler object serves all
 * three routes and keeps no state between requests; it reads the manager, the sessions and the
 * clock through borrowed pointers, and copes with a missing manager by falling back to a
 * configured folder and a node count of zero. An import runs in two passes over the same folder
 * map, first comparing wallet addresses with the known validators, then writing, and afterwards
 * has the manager reload once if a folder was restored.
 */
#include "api/node_backup_routes.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/api_util.h"
#include "api/node_backup_archive.h"
#include "consensus/engine.h"
#include "core/blockchain/blockchain.h"
#include "logging/logger.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;
using internal::Encode;

// The refusal text in HandleImportBackup spells out the 3 as a word of its own, so a change here
// needs the same change there.
constexpr int kMaxLocalNodes = 3;
constexpr std::string_view kRemoteRefused = "Schluessel-Export nur lokal oder ueber HTTPS";
constexpr std::string_view kBadFormat =
    "Ungueltige Backup-Datei: fehlende oder fehlerhafte Metadaten. Bitte eine mit 'Nodes "
    "exportieren' erstellte ZIP-Datei verwenden.";
constexpr std::string_view kDescription =
    "Exportiert alle Nodes inkl. Wallets, Keys und Konfiguration als ZIP-Datei";

// Joins with exactly one slash: "/data" and "/data/" both give "/data/master.json" for
// "master.json". An empty `dir` yields the bare name, a path relative to the working directory,
// not one under the root.
std::string ImportPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Strips only space, tab, newline and carriage return, and returns a view into the caller's text,
// so that text must outlive the result. A name made of blanks alone comes back empty, which
// DashboardNameForExport relies on to move on to its next source.
std::string_view TrimNameBlanks(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The handlers are const and the members are fixed at construction, so requests on several threads
// can share one object without a lock of its own.
class NodeBackupRoutes {
 public:
  // `clock_` is set from `d_`, which works because `d_` is declared first and members are
  // initialized in declaration order; swapping the two declarations would read `d_` before it
  // exists.
  explicit NodeBackupRoutes(NodeBackupRouteDeps d)
      : d_(std::move(d)), clock_(d_.clock != nullptr ? d_.clock : &util::GetClock()) {}

  void HandleExportAll(const Request& req, Response& res) const;
  void HandleImportBackup(const Request& req, Response& res) const;
  void HandleExportStatus(const Request& req, Response& res) const;

 private:
  // The manager's folder wins when it is not empty; otherwise the configured one is used, which
  // may itself be empty. HandleExportAll turns an empty result into a 500.
  std::string DataDir() const {
    if (d_.manager != nullptr) {
      if (std::string dir = d_.manager->data_dir(); !dir.empty()) return dir;
    }
    return d_.data_dir;
  }
  int NodeCount() const { return d_.manager != nullptr ? d_.manager->NodeCount() : 0; }
  // The refusal text when the wallet address of `folder` belongs to a known validator.
  std::optional<std::string> Conflict(const std::string& folder, const std::string& address) const;
  void WriteMaster(const std::string& dir, const std::string& content) const;
  // The outcome decides where the import reports a folder: restored and skipped ones are listed in
  // the reply, a failed one appears only in the log.
  enum class Written { kRestored, kSkipped, kFailed };
  Written WriteFolder(const std::string& dir, const std::string& folder,
                      const std::map<std::string, std::string>& files) const;

  const NodeBackupRouteDeps d_;
  util::Clock* const clock_;
};

void NodeBackupRoutes::HandleExportAll(const Request& req, Response& res) const {
  if (!req.remote_loopback() && !req.tls()) return JsonError(res, kRemoteRefused, 403);
  const std::string dir = DataDir();
  // Listing the folders up front gives an unreadable data folder its own message; without it the
  // same failure would surface below as a ZIP error.
  if (dir.empty() || !node::ListNodeFolders(dir).ok()) {
    return JsonError(res, "Datenverzeichnis nicht lesbar", 500);
  }
  // Taken once and used for both the archive's metadata and the file name, so the two cannot
  // disagree when midnight passes during the build.
  const util::TimeWithOffset now = util::ToLocal(clock_->Now());
  util::Result<NodeBackupExport> built = BuildNodeBackupArchive(dir, now);
  if (!built.ok()) {
    return JsonError(res, util::Format("ZIP erstellen fehlgeschlagen: %v", built.error()), 500);
  }
  // The count covers node folders only, so an archive holding nothing but the master record is
  // still answered with 404.
  if (built->node_count == 0) return JsonError(res, "Keine Nodes zum Exportieren gefunden", 404);
  // A dashboard name "Haus 1" gives "Haus_1-zovuduv-nodes-backup_<date>.zip"; with no usable name
  // the file starts at "zovuduv".
  const std::string name = NodeBackupExportFilename(
      SanitizeBackupFilenameSegment(DashboardNameForExport(d_.manager, d_.sessions)),
      LocalDateText(now));
  logging::Info(logging::kCatManager, kApiComponent,
                "Node-Export: %d Nodes als ZIP exportiert (%d bytes)", built->node_count,
                built->zip.size());
  res.SetHeader("Content-Type", "application/zip");
  res.SetHeader("Content-Disposition", util::Format("attachment; filename=%q", name));
  // Moved rather than copied, since the archive can be large. It has to come after the log line
  // above, which still reads the size.
  res.body() = std::move(built->zip);
}

std::optional<std::string> NodeBackupRoutes::Conflict(const std::string& folder,
                                                      const std::string& address) const {
  if (d_.manager == nullptr) return std::nullopt;
  // Messages show at most the first 12 characters of the address; a shorter address is kept whole,
  // as `substr` from position 0 does not throw.
  const std::string shortened = address.substr(0, 12) + "...";
  // A local copy of the table, so the iterator and the name it points to stay valid while the text
  // is formatted.
  const std::map<std::string, std::string> validators = d_.manager->engine().GetAddressToNameMap();
  if (auto it = validators.find(address); it != validators.end()) {
    return util::Format(
        "Import abgelehnt: Wallet-Adresse %s (Node %s) ist bereits als aktiver Validator '%s' im "
        "Netzwerk registriert. Ein Backup kann nicht auf mehreren Maschinen gleichzeitig "
        "verwendet werden.",
        shortened, folder, it->second);
  }
  if (std::shared_ptr<const core::Blockchain> chain = d_.manager->GetPreferredBlockchain();
      chain != nullptr) {
    bool registered = false;
    {
      // The ledger is read under the chain's reader lock. The block ends right after the lookup,
      // and only the bool leaves it, so the message is built without holding up writers.
      util::ReaderLock l(&chain->mu());
      registered = chain->LedgerLocked().peer_registry.IsRegistered(address);
    }
    if (registered) {
      return util::Format(
          "Import abgelehnt: Wallet-Adresse %s (Node %s) ist on-chain als aktiver Validator "
          "registriert. Ein Backup kann nicht auf mehreren Maschinen gleichzeitig verwendet "
          "werden.",
          shortened, folder);
    }
  }
  return std::nullopt;
}

void NodeBackupRoutes::WriteMaster(const std::string& dir, const std::string& content) const {
  const std::string path = ImportPath(dir, kNodeBackupMasterEntry);
  // An existing master record is kept, whatever the archive holds. A failed write is logged and
  // does not stop the import of the node folders.
  if (util::FileExists(path)) return;
  if (util::Result<> w = util::WriteFileAtomic(path, content, util::kPrivateFileMode); !w.ok()) {
    logging::Warn(logging::kCatManager, kApiComponent,
                  "Node-Import: master.json schreiben fehlgeschlagen: %v", w.error());
    return;
  }
  logging::Info(logging::kCatManager, kApiComponent, "Node-Import: master.json wiederhergestellt");
}

NodeBackupRoutes::Written NodeBackupRoutes::WriteFolder(
    const std::string& dir, const std::string& folder,
    const std::map<std::string, std::string>& files) const {
  const std::string target = ImportPath(dir, folder);
  // Either file alone marks the folder as taken. A folder holding just "p2p_identity.key" does not
  // count and is filled.
  if (util::FileExists(ImportPath(target, "node.json")) ||
      util::FileExists(ImportPath(target, "wallet.json"))) {
    return Written::kSkipped;
  }
  if (util::Result<> made = util::MakeDirs(target, 0700); !made.ok()) {
    logging::Warn(logging::kCatManager, kApiComponent,
                  "Node-Import: Verzeichnis %s erstellen fehlgeschlagen: %v", folder, made.error());
    return Written::kFailed;
  }
  // The wallet goes last: a folder holds it only once the node's other files are in place.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const auto& [file, content] = *it;
    // The map sorts by name, so the reverse walk meets "wallet.json" first and passes over it
    // here, then writes "p2p_identity.key" and after it "node.json".
    if (file == "wallet.json") continue;
    if (util::Result<> w =
            util::WriteFileAtomic(ImportPath(target, file), content, util::kPrivateFileMode);
        !w.ok()) {
      logging::Warn(logging::kCatManager, kApiComponent,
                    "Node-Import: %s/%s schreiben fehlgeschlagen: %v", folder, file, w.error());
    }
  }
  // `at` throws when the key is missing; the caller passes only groups that contain "wallet.json".
  if (util::Result<> w = util::WriteFileAtomic(ImportPath(target, "wallet.json"),
                                               files.at("wallet.json"), util::kPrivateFileMode);
      !w.ok()) {
    logging::Warn(logging::kCatManager, kApiComponent,
                  "Node-Import: %s/%s schreiben fehlgeschlagen: %v", folder, "wallet.json",
                  w.error());
  }
  logging::Info(logging::kCatManager, kApiComponent,
                "Node-Import: %s wiederhergestellt (%d Dateien)", folder, files.size());
  return Written::kRestored;
}

void NodeBackupRoutes::HandleImportBackup(const Request& req, Response& res) const {
  if (!req.remote_loopback() && !req.tls()) return JsonError(res, kRemoteRefused, 403);
  util::Result<std::optional<std::string_view>> upload =
      MultipartFormFile(req.Header("Content-Type"), req.body(), "backup");
  if (!upload.ok()) return JsonError(res, "Upload-Fehler: " + upload.error().message(), 400);
  if (!upload->has_value()) return JsonError(res, "Kein 'backup' Feld im Upload gefunden", 400);
  // The reader works on a view into the request body, without a copy, so it must not be kept
  // beyond this request.
  util::Result<NodeBackupReader> zip = NodeBackupReader::Open(**upload);
  if (!zip.ok()) return JsonError(res, "Ungueltige ZIP-Datei: " + zip.error().message(), 400);
  util::Result<bool> marked = zip->HasBackupMetadata();
  if (!marked.ok()) return JsonError(res, marked.error().message(), 400);
  // A readable ZIP without the marker is told apart from one whose entries exceed a size cap,
  // which the line above answers with the reader's own text.
  if (!*marked) return JsonError(res, kBadFormat, 400);
  if (const int count = NodeCount(); count >= kMaxLocalNodes) {
    return JsonError(res,
                     util::Format("Import nicht moeglich: Maximum von 3 Nodes bereits erreicht "
                                  "(%d vorhanden). Bitte entferne zuerst einen Node bevor du "
                                  "importierst.",
                                  count),
                     409);
  }
  util::Result<NodeBackupFiles> files = zip->ReadFiles();
  if (!files.ok()) return JsonError(res, files.error().message(), 400);

  // Every check before the first write, the master record's included: a refused import
  // leaves the data folder as it was. Folders go in byte order, here and when written.
  for (const auto& [folder, group] : files->groups) {
    auto wallet = group.find("wallet.json");
    if (wallet == group.end()) continue;
    util::Result<json::object> parsed = util::json::ParseObject(wallet->second);
    if (!parsed.ok()) continue;
    const std::string address = internal::Text(*parsed, "address");
    if (address.empty()) continue;
    // One conflicting wallet refuses the whole archive: with three folders of which only the last
    // conflicts, the first two are not written either.
    if (std::optional<std::string> refusal = Conflict(folder, address)) {
      return JsonError(res, *refusal, 409);
    }
  }

  const std::string dir = DataDir();
  if (files->master) WriteMaster(dir, *files->master);
  json::array restored;
  json::array skipped;
  for (const auto& [folder, group] : files->groups) {
    // Same condition as in the checking pass, so folders without a wallet are left out of both; it
    // also guarantees the key WriteFolder looks up.
    if (!group.contains("wallet.json")) continue;
    switch (WriteFolder(dir, folder, group)) {
      case Written::kRestored:
        restored.emplace_back(folder);
        break;
      case Written::kSkipped:
        skipped.emplace_back(folder);
        break;
      case Written::kFailed:
        break;
    }
  }
  // Done once after the loop, so the manager sees all restored folders together; an import that
  // only skipped folders triggers no reload.
  if (!restored.empty() && d_.manager != nullptr) d_.manager->ReloadNodesFromDisk();
  json::object o;
  o["success"] = true;
  // Reads both sizes before the arrays are moved into the reply below; a moved-from array would no
  // longer give the right count.
  o["message"] = util::Format("%d Node(s) importiert, %d uebersprungen (bereits vorhanden)",
                              restored.size(), skipped.size());
  o["restored"] = std::move(restored);
  o["skipped"] = std::move(skipped);
  JsonResponse(res, Encode(o));
}

void NodeBackupRoutes::HandleExportStatus(const Request& req, Response& res) const {
  if (d_.sessions == nullptr || d_.sessions->Authenticate(req) == AuthKind::kNone) {
    // Both refusals carry status 401; the body tells the client whether to log in or to set up
    // access first. Without a session store it is the setup answer.
    const bool configured = d_.sessions != nullptr && d_.sessions->configured();
    JsonResponse(res, configured ? kAuthRequired : kSetupRequired);
    res.SetStatus(401);
    return;
  }
  const int count = NodeCount();
  json::object o;
  o["exportable"] = count > 0;
  o["node_count"] = count;
  o["has_master"] = d_.manager != nullptr && d_.manager->HasMasterKey();
  o["description"] = kDescription;
  JsonResponse(res, Encode(o));
}

}  // namespace

std::string DashboardNameForExport(const node::Manager* manager, const Sessions* sessions) {
  if (manager != nullptr) {
    const std::string name = manager->dashboard_name();
    // The view points into the local `name`, hence the copy into a string before returning.
    if (std::string_view t = TrimNameBlanks(name); !t.empty()) return std::string(t);
  }
  if (sessions != nullptr) {
    if (std::shared_ptr<const core::SessionConfig> c = sessions->Current(); c != nullptr) {
      return std::string(TrimNameBlanks(c->dashboard_name));
    }
  }
  return {};
}

void RegisterNodeBackupRoutes(Router* router, const NodeBackupRouteDeps& deps) {
  auto h = std::make_shared<const NodeBackupRoutes>(deps);
  router->Handle(MemberRoute("/api/nodes/export-all", Methods::kGetPost, h,
                             &NodeBackupRoutes::HandleExportAll, kDefaultBodyLimit,
                             "GET oder POST erforderlich"));
  // Held in a variable because it is adjusted before registration: the body is multipart, not
  // JSON, and an upload over 52,428,800 bytes (50 * 1024 * 1024) gets a 400 with the same
  // "Upload-Fehler" prefix the handler uses. The move into the router must stay last.
  Route import = MemberRoute("/api/nodes/import-backup", Methods::kPost, h,
                             &NodeBackupRoutes::HandleImportBackup, kNodeBackupUploadLimit);
  import.json_body = false;
  import.too_large = [](Response & res) {
    JsonError(res, "Upload-Fehler: http: request body too large", 400);
};
router->Handle(std::move(import));
router->Handle(MemberRoute("/api/nodes/export-status", Methods::kAny, h,
                           &NodeBackupRoutes::HandleExportStatus));
}  // namespace zovuduv::api

}  // namespace zovuduv::api
