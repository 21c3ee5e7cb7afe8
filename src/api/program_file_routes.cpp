/*
 * Hands out program files and installers, takes uploaded ones into a store below the data
 * directory, and replaces the program by a push or with a peer's help. Downloads end in ServeFile,
 * which settles caching, range and a download slot before the open file is streamed in pieces.
 * Replacing the program goes through the Updater in a fixed order: stage or download, apply,
 * restart. Work that outlasts a request runs in tasks that keep the route object alive. The
 * handlers share its dependencies and one download gate.
 */
#include "api/program_file_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "config/version.h"
#include "core/chainexport/chainexport.h"
#include "core/update/proposal.h"
#include "core/update/update_manager.h"
#include "logging/logger.h"
#include "node/update/update_service.h"
#include "node/update/updater.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/sha256.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;

constexpr std::string_view kProgramFilesComponent = "API";
constexpr auto kPushRestartDelay = std::chrono::seconds(2);
constexpr auto kPeerTimeout = std::chrono::seconds(10);
constexpr std::string_view kNoCache = "no-cache, no-store, must-revalidate";
// Upload accepts exactly these names, since the name becomes part of a store file name.
// ServeBinary is wider and takes whatever passes SafePlatform.
constexpr std::array<std::string_view, 5> kUploadPlatforms = {
    "linux-amd64", "linux-arm64", "darwin-amd64", "darwin-arm64", "windows-amd64"};

// HTTP dates are in UTC: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". gmtime_r fills the local tm, so
// handlers on several threads share no buffer.
std::string HttpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  const size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Reads the form that HttpDate writes. Other text, or anything after "GMT", gives nullopt, and
// ServeFile then acts as if the header were absent. timegm takes the fields as UTC, so the result
// does not shift with the local time zone.
std::optional<time_t> ParseHttpDate(std::string_view text) {
  struct tm tm {};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// The whole text must be decimal digits: "", "+5", "5x" and a number beyond 64 bits all give
// nullopt.
std::optional<uint64_t> ParseNumber(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// One "bytes=" range of a file of `size` bytes. nullopt: no usable Range (the whole file);
// a range with first > last: unsatisfiable.
std::optional<ByteRange> ParseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  std::string_view asked = header.substr(kPrefix.size());
  if (asked.find(',') != std::string_view::npos) return std::nullopt;  // several: the whole file
  const size_t dash = asked.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = asked.substr(0, dash), b = asked.substr(dash + 1);
  // The suffix form asks for the last n bytes: "-500" of 2000 bytes gives 1500 to 1999, and an n
  // above the size gives the whole file. Zero bytes, or any number from an empty file, cannot be
  // served, which the pair 1, 0 expresses.
  if (a.empty()) {
    std::optional<uint64_t> n = ParseNumber(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return ByteRange{1, 0};
    return ByteRange{size - std::min(*n, size), size - 1};
  }
  std::optional<uint64_t> first = ParseNumber(a);
  if (!first) return std::nullopt;
  // A start at or past the end is unsatisfiable. That covers every start in an empty file, so size
  // - 1 below cannot wrap around.
  if (*first >= size) return ByteRange{1, 0};
  uint64_t last = size - 1;
  // An open end runs to the last byte and an end past it is cut: "1500-9999" of 2000 bytes gives
  // 1500 to 1999. An end before the start makes the header unusable rather than unsatisfiable, so
  // the whole file is sent.
  if (!b.empty()) {
    std::optional<uint64_t> l = ParseNumber(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  return ByteRange{*first, last};
}

// A platform or store name piece that can only name a file inside the store.
bool SafePlatform(std::string_view p) {
  // The allowed characters include no dot, slash or backslash, so the piece can neither change the
  // directory nor bring its own extension; ServeBinary appends ".zip" or ".exe" itself.
  if (p.empty() || p.find("..") != std::string_view::npos) return false;
  for (char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// stat follows symbolic links, so a link to a regular file counts as one. A directory or a missing
// path gives false.
bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Text made of blanks alone becomes empty; BinaryVersion uses this to drop a line end from the
// VERSION file.
std::string Trim(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

// Tasks hold the object through shared_from_this, so it must be owned by a shared_ptr, as
// RegisterProgramFileRoutes creates it. It then lives until the last route and the last task let
// go of it.
class ProgramFileRoutes : public std::enable_shared_from_this<ProgramFileRoutes> {
 public:
  explicit ProgramFileRoutes(ProgramFileDeps deps)
      : d_(std::move(deps)), gate_(std::make_shared<FileDownloadGate>(d_.max_parallel_downloads)) {}

  // Upload writes here, and ServeBinary and BinaryVersion read from here. Installers lie apart, in
  // the downloads directory.
  std::string StoreDir() const { return d_.data_dir + "/updates/binaries"; }

  // Without a platform the program itself is sent, otherwise the stored file for that platform. A
  // false from Send means that nothing was answered yet, so a JSON error can still be written.
  void ServeBinary(const Request& req, Response& res) const {
    res.SetHeader("Cache-Control", std::string(kNoCache));
    res.SetHeader("Pragma", "no-cache");
    const std::string p = req.QueryValue("platform");
    if (p.empty()) {
      util::Result<std::string> exe = ProgramPath();
      if (!exe.ok()) {
        JsonError(res, "Binary-Pfad nicht ermittelbar: " + exe.error().message(), 500);
        return;
      }
      if (!Send(req, res, *exe, "application/octet-stream", "zovuduv")) {
        JsonError(res, "Binary-Pfad nicht ermittelbar: " + *exe + " nicht lesbar", 500);
      }
      return;
    }
    // A refused name and an absent file get the same answer.
    const std::string missing = "Keine Binary fuer Plattform " + p + " verfuegbar";
    if (!SafePlatform(p)) {
      JsonError(res, missing, 404);
      return;
    }
    const std::string base = StoreDir() + "/zovuduv-" + p;
    if (p.find("windows") == std::string::npos) {
      if (!Send(req, res, base, "application/octet-stream", "zovuduv-" + p)) {
        JsonError(res, missing, 404);
      }
      return;
    }
    // For Windows the ".zip" is tried first unless zip=0, then the ".exe", then the bare name,
    // which is the one Upload writes: "windows-amd64" is stored as zovuduv-windows-amd64 and goes
    // out as zovuduv-windows-amd64.exe. A file that vanishes between the check and Send makes the
    // next candidate take its turn.
    const std::string exe_name = "zovuduv-" + p + ".exe";
    if (req.QueryValue("zip") != "0" && RegularFile(base + ".zip") &&
        Send(req, res, base + ".zip", "application/zip", "Zovuduv-Windows.zip")) {
      return;
    }
    if (RegularFile(base + ".exe") &&
        Send(req, res, base + ".exe", "application/octet-stream", exe_name)) {
      return;
    }
    if (!Send(req, res, base, "application/octet-stream", exe_name)) JsonError(res, missing, 404);
  }

  // A missing or unreadable VERSION file gives an empty version, not an error. The file holds the
  // version of the last upload that named one, whichever platform that upload was for.
  void BinaryVersion(const Request&, Response& res) const {
    util::Result<std::string> v = util::ReadFile(StoreDir() + "/VERSION");
    JsonValueResponse(res, json::object{{"version", v.ok() ? Trim(*v) : std::string()}});
  }

  // Platform, unpacking, size and version are all checked before the first write, so a refused
  // upload leaves the store as it was.
  void Upload(const Request& req, Response& res) const {
    const std::string p = req.QueryValue("platform");
    if (p.empty()) {
      JsonError(res, "Parameter 'platform' erforderlich (z.B. linux-amd64)", 400);
      return;
    }
    if (std::find(kUploadPlatforms.begin(), kUploadPlatforms.end(), p) == kUploadPlatforms.end()) {
      JsonError(res, "Ungueltige Plattform: " + p, 400);
      return;
    }
    std::string unpacked;
    // Points at the request body or at unpacked. Both live until the handler returns, so a plain
    // upload needs no copy here.
    const std::string* data = &req.body();
    if (req.QueryValue("gzip") == "1" || req.Header("Content-Encoding") == "gzip") {
      // The same bound as the body: a small bomb must not fill the memory.
      util::Result<std::string> out = core::Gunzip(req.body(), kProgramUploadLimit);
      if (!out.ok()) {
        JsonError(res, "gzip-Dekompression fehlgeschlagen: " + out.error().message(), 400);
        return;
      }
      unpacked = std::move(out).value();
      data = &unpacked;
      logging::Info(logging::kCatSystem, kProgramFilesComponent,
                    "Binary %s: %d bytes gzip -> %d bytes entpackt", p, req.body().size(),
                    unpacked.size());
    }
    // Measured after unpacking, so that a file which compresses well is not refused for its size
    // on the wire.
    if (data->size() < kMinUploadBytes) {
      JsonError(res, "Binary zu klein — ungueltig", 400);
      return;
    }
    const std::string version = req.QueryValue("version");
    // The version is optional; without one the VERSION file stays as it is. A given one is checked
    // now because it is written to that file further down.
    if (!version.empty() && !core::IsSafeVersionText(version)) {
      JsonError(res, util::Format("Ungueltige Version: %q", version), 400);
      return;
    }
    const std::string dir = StoreDir();
    if (util::Result<> r = util::MakeDirs(dir, 0755); !r.ok()) {
      JsonError(res, "Verzeichnis erstellen fehlgeschlagen: " + r.error().message(), 500);
      return;
    }
    // Through a temporary file: a failed write leaves the stored file as it was.
    if (util::Result<> r = util::WriteFileAtomic(dir + "/zovuduv-" + p, *data, 0755); !r.ok()) {
      JsonError(res, "Binary speichern fehlgeschlagen: " + r.error().message(), 500);
      return;
    }
    // Follows the binary, so that VERSION never names an upload whose file could not be stored. A
    // failure here is ignored and the upload still counts as done.
    if (!version.empty()) (void)util::WriteFileAtomic(dir + "/VERSION", version, 0644);
    logging::Info(logging::kCatSystem, kProgramFilesComponent,
                  "Binary fuer %s hochgeladen: %d bytes", p, data->size());
    JsonValueResponse(
        res,
        json::object{{"success", true},
                     {"platform", p},
                     {"size", data->size()},
                     {"message", util::Format("Binary fuer %s gespeichert (%.1f MB)", p,
                                              static_cast<double>(data->size()) / 1024 / 1024)}});
  }

  // Replaces the program with the request body. The steps are the check against the active
  // proposal, staging, applying, the answer and last the delayed restart; a failure in one ends
  // the request before the next.
  void Push(const Request& req, Response& res) const {
    const std::string& body = req.body();
    if (body.size() < kMinUploadBytes) {
      JsonError(res, "Binary zu klein — ungueltig", 400);
      return;
    }
    // Without an update service, updater and proposal stay empty, and the request ends in the same
    // 403 as a file that fits no proposal.
    node::UpdateService* u = d_.updates->updates();
    std::shared_ptr<node::Updater> updater = u ? u->updater() : nullptr;
    std::optional<core::UpdateProposal> p;
    if (u != nullptr) p = u->proposals().GetActiveProposal();
    // Only the bytes the founder signed replace the program.
    const bool signed_file = p && config::IsNewerVersion(p->version, d_.updates->version()) &&
                             util::Sha256Hex(body) == p->BinaryHash(core::kUpdatePlatform);
    if (!signed_file || updater == nullptr) {
      logging::Warn(logging::kCatSystem, kProgramFilesComponent,
                    "Update-Push abgelehnt: %d bytes passen zu keinem aktiven Update-Proposal",
                    body.size());
      JsonError(res, "Binary passt nicht zum aktiven Update-Proposal", 403);
      return;
    }
    if (util::Result<> s = updater->StageBytes(*p, body, "Update-Push"); !s.ok()) {
      JsonError(res, "Binary-Upload fehlgeschlagen: " + s.error().message(), 400);
      return;
    }
    util::Result<std::string> path = updater->ApplyUpdate();
    if (!path.ok()) {
      JsonError(res, "Binary ersetzen fehlgeschlagen: " + path.error().message(), 500);
      return;
    }
    logging::Info(logging::kCatSystem, kProgramFilesComponent,
                  "Update-Push empfangen: %d bytes — Neustart in 2s", body.size());
    JsonValueResponse(res, json::object{{"success", true},
                                        {"message", "Binary ersetzt — Neustart in 2 Sekunden"},
                                        {"size", body.size()}});
    // The delay lets the answer reach the operator before the process ends.
    d_.tasks->StartTask(
        [self = shared_from_this(), version = p->version](std::stop_token stop) {
          // The stop token lets the wait be cut short, and a false result ends the task without a
          // restart. The version was copied into the task because p ends with the request.
          if (!self->d_.clock->SleepFor(kPushRestartDelay, stop)) return;
          if (self->d_.restart) self->d_.restart("Update-Push auf v" + version);
        },
        "update-push-restart");
  }

  // Gets the peer's latest proposal and accepts it only if the founder's signature verifies here
  // and its version is newer. The download runs in a task, so the answer speaks of its start and
  // not of its outcome.
  void FetchFromPeer(const Request& req, Response& res) const {
    const std::string peer = PeerUrl(req);
    if (peer.empty()) {
      JsonError(res, "peer_url Parameter fehlt", 400);
      return;
    }
    httpclient::Request get;
    get.url = peer + "/api/update/latest-proposal";
    get.timeout = kPeerTimeout;
    // Together with the timeout this bounds what a peer's answer can cost the request.
    get.max_body = kLatestProposalAnswerLimit;
    util::Result<httpclient::Response> answer = d_.updates->Fetch(get);
    if (!answer.ok()) {
      JsonError(res, "Peer nicht erreichbar: " + answer.error().message(), 502);
      return;
    }
    util::Result<json::object> o = util::json::ParseObject(answer->body);
    if (!o.ok()) {
      JsonError(res, "Ungueltige Antwort vom Peer: " + o.error().message(), 502);
      return;
    }
    const json::value* has = o->if_contains("has_proposal");
    const json::value* pv = o->if_contains("proposal");
    // A missing field, a field of another type and a false has_proposal all count as no proposal
    // and give 404. The kinds are tested before the values are used, since the peer may send any
    // JSON.
    if (has == nullptr || !has->is_bool() || !has->as_bool() || pv == nullptr || !pv->is_object()) {
      JsonError(res, "Peer hat kein Update-Proposal", 404);
      return;
    }
    util::Result<core::UpdateProposal> p = core::ProposalFromJson(json::serialize(*pv));
    if (!p.ok()) {
      JsonError(res, "Ungueltige Antwort vom Peer: " + p.error().message(), 502);
      return;
    }
    node::UpdateService* u = d_.updates->updates();
    // Without an update service there is no founder to verify against, so the result is an error.
    // Past the check below, u is therefore not null.
    util::Result<> verified =
        u ? p->Verify(u->proposals().founder()) : util::Error("kein Update-Manager");
    if (!verified.ok()) {
      JsonError(res, "Signatur des Proposals ungueltig: " + verified.error().message(), 403);
      return;
    }
    const std::string& build = d_.updates->version();
    if (!config::IsNewerVersion(p->version, build)) {
      JsonError(
          res,
          util::Format("Proposal v%s ist nicht neuer als aktuelle Version v%s", p->version, build),
          409);
      return;
    }
    // A refused submission is only logged: signature and version were checked above, so saving and
    // downloading go on.
    if (util::Result<> s = u->proposals().SubmitProposal(*p); !s.ok()) {
      logging::Debug(logging::kCatSystem, kProgramFilesComponent,
                     "Proposal-Submit: %v (fahre trotzdem fort)", s.error());
    }
    u->proposals().SaveProposal(u->data_dir());
    logging::Info(logging::kCatSystem, kProgramFilesComponent,
                  "Update-Proposal v%s von Peer %s geholt", p->version, peer);
    if (std::shared_ptr<node::Updater> updater = u->updater()) {
      // The task holds the Updater through its shared_ptr and a copy of the proposal, because both
      // locals end when the handler returns.
      d_.tasks->StartTask([self = shared_from_this(), updater,
                           proposal = *p] { self->RunFetch(*updater, proposal); },
                          "update-fetch-from-peer");
    }
    JsonValueResponse(res, json::object{{"success", true},
                                        {"version", p->version},
                                        {"message", util::Format("Proposal v%s von Peer geholt — "
                                                                 "Download gestartet",
                                                                 p->version)}});
  }

  // Unlike FetchFromPeer, this takes no proposal from the peer but just its version text, which
  // decides whether a download is started. RunDirect then needs a matching proposal that is
  // already active here.
  void DirectSync(const Request& req, Response& res) const {
    std::string peer = PeerUrl(req);
    if (peer.empty()) {
      JsonError(res, "peer_url Parameter fehlt", 400);
      return;
    }
    node::UpdateService* u = d_.updates->updates();
    std::shared_ptr<node::Updater> updater = u ? u->updater() : nullptr;
    // Tested before the peer is asked, since without an Updater its answer would be of no use.
    if (updater == nullptr) {
      JsonError(res, "Updater nicht initialisiert", 500);
      return;
    }
    while (!peer.empty() && peer.back() == '/') peer.pop_back();
    // The loop above cuts all trailing slashes, so a peer text ending in "//" still gives a URL
    // with one slash before "api".
    httpclient::Request get;
    get.url = peer + "/api/version";
    get.timeout = kPeerTimeout;
    get.max_body = kVersionAnswerLimit;
    util::Result<httpclient::Response> answer = d_.updates->Fetch(get);
    if (!answer.ok()) {
      JsonError(res, "Peer nicht erreichbar: " + answer.error().message(), 502);
      return;
    }
    util::Result<json::object> o = util::json::ParseObject(answer->body);
    // Unreadable JSON also leaves v null, so the one test below covers it along with a missing
    // field, another type and an empty text.
    const json::value* v = o.ok() ? o->if_contains("version") : nullptr;
    if (v == nullptr || !v->is_string() || v->as_string().empty()) {
      JsonError(res, "Ungueltige Version-Antwort vom Peer", 502);
      return;
    }
    const std::string version(v->as_string());
    const std::string& build = d_.updates->version();
    if (!config::IsNewerVersion(version, build)) {
      JsonError(
          res,
          util::Format("Peer-Version v%s ist nicht neuer als aktuelle Version v%s", version, build),
          409);
      return;
    }
    logging::Info(logging::kCatSystem, kProgramFilesComponent,
                  "Direct-Sync: Peer %s hat v%s (lokal: v%s) — starte direkten Download", peer,
                  version, build);
    d_.tasks->StartTask([self = shared_from_this(), updater, peer,
                         version] { self->RunDirect(*updater, peer, version); },
                        "update-direct-sync");
    JsonValueResponse(
        res, json::object{{"success", true},
                          {"version", version},
                          {"message", util::Format("Direkter Download von v%s gestartet", version)},
                          {"platform", core::kUpdatePlatform}});
  }

  // The name is what follows the prefix: "/api/download/setup.sh" gives "setup.sh", and the bare
  // prefix gives an empty name and a 400. Refusing separators and ".." keeps the lookup directly
  // inside the downloads directory.
  void ServeInstaller(const Request& req, Response& res) const {
    constexpr std::string_view kPrefix = "/api/download/";
    const std::string& path = req.path();
    const std::string name = path.size() > kPrefix.size() ? path.substr(kPrefix.size()) : "";
    if (name.empty() || name.find("..") != std::string::npos ||
        name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
      JsonError(res, "Ungueltiger Dateiname", 400);
      return;
    }
    std::string_view type = "application/octet-stream";
    if (name.ends_with(".zip")) type = "application/zip";
    if (name.ends_with(".sh")) type = kContentTypePlain;
    const std::string file = d_.data_dir + "/downloads/" + name;
    res.SetHeader("Cache-Control", std::string(kNoCache));
    if (!RegularFile(file) || !ServeFile(req, res, file, type, gate_)) {
      JsonError(res, "Datei nicht verfuegbar: " + name, 404);
      return;
    }
    // A 503 carries a JSON error, which a client should not save under the installer's name.
    if (res.status() != 503) res.SetHeader("Content-Disposition", "attachment; filename=" + name);
  }

 private:
  // Falls back to node::ProgramPathAtStart, so that the program can be offered without an update
  // service too.
  util::Result<std::string> ProgramPath() const {
    node::UpdateService* u = d_.updates->updates();
    return u != nullptr ? u->ProgramPath() : node::ProgramPathAtStart();
  }

  // False means that ServeFile has answered nothing, so the caller may try another file or write
  // an error. True also covers the 304, 416 and 503 answers, after which the caller must not write
  // again.
  bool Send(const Request& req, Response& res, const std::string& path, std::string_view type,
            const std::string& download_name) const {
    if (!RegularFile(path) || !ServeFile(req, res, path, type, gate_)) return false;
    if (res.status() != 503) {
      res.SetHeader("Content-Disposition", "attachment; filename=" + download_name);
    }
    return true;
  }

  // Bad JSON, a missing field and a value that is no string all give "", so callers need a single
  // test. Own switches off the JSON check in front of the handlers, so a malformed body does get
  // this far.
  static std::string PeerUrl(const Request& req) {
    util::Result<json::object> o = util::json::ParseObject(req.body());
    if (!o.ok()) return {};
    const json::value* v = o->if_contains("peer_url");
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  }

  // Runs as a task apart from the request, so a failure shows up in the log and not in an answer.
  // ApplyUpdate installs what DownloadAndVerify has made ready, so it must come second and only
  // after success.
  void RunFetch(node::Updater& u, const core::UpdateProposal& p) const {
    logging::Info(logging::kCatSystem, kProgramFilesComponent, "Starte Download von v%s...",
                  p.version);
    if (util::Result<> r = u.DownloadAndVerify(p); !r.ok()) {
      logging::Error(logging::kCatSystem, kProgramFilesComponent,
                     "Update-Download fehlgeschlagen: %v", r.error());
      return;
    }
    logging::Info(logging::kCatSystem, kProgramFilesComponent,
                  "v%s heruntergeladen und verifiziert", p.version);
    if (!d_.updates->enabled()) return;  // stays ready for the apply route
    util::Result<std::string> path = u.ApplyUpdate();
    if (!path.ok()) {
      logging::Error(logging::kCatSystem, kProgramFilesComponent, "Update Apply fehlgeschlagen: %v",
                     path.error());
      return;
    }
    logging::Info(logging::kCatSystem, kProgramFilesComponent, "v%s installiert (%s), Neustart...",
                  p.version, *path);
    // The restart callback is optional; when unset, the new program is installed but not started
    // from here.
    if (d_.restart) d_.restart("Fetch-from-Peer Update auf v" + p.version);
  }

  void RunDirect(node::Updater& u, const std::string& peer, const std::string& version) const {
    // The Updater takes the hash from the active, verified proposal of that version and
    // fetches nothing without one.
    if (util::Result<> r = u.DownloadDirect(peer, version); !r.ok()) {
      logging::Error(logging::kCatSystem, kProgramFilesComponent,
                     "Direct-Sync Download fehlgeschlagen: %v", r.error());
      return;
    }
    logging::Info(logging::kCatSystem, kProgramFilesComponent, "Direct-Sync: v%s heruntergeladen",
                  version);
    // With updates switched off the downloaded file is not applied, as in RunFetch.
    if (!d_.updates->enabled()) return;
    util::Result<std::string> path = u.ApplyUpdate();
    if (!path.ok()) {
      logging::Error(logging::kCatSystem, kProgramFilesComponent,
                     "Direct-Sync Apply fehlgeschlagen: %v", path.error());
      return;
    }
    logging::Info(logging::kCatSystem, kProgramFilesComponent,
                  "Direct-Sync: v%s installiert (%s), Neustart...", version, *path);
    if (d_.restart) d_.restart("Direct-Sync Update auf v" + version);
  }

  // Must be declared before gate_: members are initialised in this order, and the gate takes its
  // limit from d_.
  const ProgramFileDeps d_;
  // Shared by all downloads of these routes, so the limit holds for them together. It is a
  // shared_ptr because every slot given out keeps the gate alive.
  const std::shared_ptr<FileDownloadGate> gate_;
};

constexpr const char* kBodyTooLarge = "http: request body too large";

Route Own(std::string path, Methods m, std::shared_ptr<const ProgramFileRoutes> h,
          void (ProgramFileRoutes::*fn)(const Request&, Response&) const, size_t limit) {
  Route r = MemberRoute(std::move(path), m, std::move(h), fn, limit);
  // Program files and the handlers' own refusals: no JSON check in front.
  r.json_body = false;
  return r;
}

}  // namespace

// Counts first and takes the count back when the gate is full, so two callers cannot both win the
// last slot. With max_ at 2, the first two read 0 and 1 and enter; the third reads 2, subtracts
// its own 1 again and gets null.
std::shared_ptr<void> FileDownloadGate::TryEnter(const std::shared_ptr<FileDownloadGate>& gate) {
  if (gate->active_.fetch_add(1) >= gate->max_) {
    gate->active_.fetch_sub(1);
    return nullptr;
  }
  // The pointer stands for a slot and deletes no memory. Its deleter lowers the count when the
  // last copy goes, and the captured gate lives at least until then.
  return std::shared_ptr<void>(gate.get(), [gate](void*) { gate->active_.fetch_sub(1); });
}

namespace {

// The open file and what is left of the answer's range; closed with the last reference.
struct FilePieces {
  // -1 means not open, so the destructor closes nothing after a failed open.
  int fd = -1;
  uint64_t next = 0;
  uint64_t end = 0;  // one past the last byte to send
  // Released together with the struct, so a download occupies its slot until the body source is
  // dropped, whether the transfer was completed or broken off. Null when no gate is used.
  std::shared_ptr<void> slot;
  ~FilePieces() {
    if (fd >= 0) ::close(fd);
  }
};

// Each call fills chunk with the next piece and returns true while more is to come. With pieces of
// 4 bytes and a range of 10, the calls give 4, 4 and 2 bytes, and the third returns false. The
// source must not be called again after that.
BodySource FileBody(std::shared_ptr<FilePieces> f) {
  return [f = std::move(f)](std::string* chunk) -> util::Result<bool> {
    const uint64_t want = std::min<uint64_t>(kFilePieceBytes, f->end - f->next);
    chunk->resize(static_cast<size_t>(want));
    size_t got = 0;
    while (got < want) {
      // pread may deliver less than asked, so the loop goes on at next + got until the piece is
      // full. An interrupted read is simply repeated. next moves only once the whole piece has
      // been read.
      const ssize_t n =
          ::pread(f->fd, chunk->data() + got, want - got, static_cast<off_t>(f->next + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::Error(util::ErrnoText(errno));
      // The file got shorter while it was sent: the stated length cannot be kept.
      if (n == 0) return util::Error("Datei waehrend des Sendens gekuerzt");
      got += static_cast<size_t>(n);
    }
    f->next += want;
    return f->next < f->end;
  };
}

}  // namespace

// False is returned only before a header is set here, so the caller can still choose another path
// or answer itself. True means that the answer stands, be it 200, 206, 304, 416 or 503.
bool ServeFile(const Request& req, Response& res, const std::string& path,
               std::string_view content_type, const std::shared_ptr<FileDownloadGate>& gate) {
  auto file = std::make_shared<FilePieces>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return false;
  struct stat st {};
  // Asks the open descriptor and not the path, so type, size and time belong to the very file that
  // is sent, even if the path is replaced meanwhile. The early return also closes the descriptor
  // through FilePieces.
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const time_t mtime = st.st_mtime;
  res.SetHeader("Last-Modified", HttpDate(mtime));
  res.SetHeader("Accept-Ranges", "bytes");
  if (std::string_view since = req.Header("If-Modified-Since"); !since.empty()) {
    // Both times are whole seconds, so a client that sends back the Last-Modified value unchanged
    // gets a 304. This comes before Range: an unchanged file is not sent even in part.
    if (std::optional<time_t> t = ParseHttpDate(since); t && mtime <= *t) {
      res.SetStatus(304);
      return true;
    }
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // With next at 0 this is the whole file, which also remains the answer when the Range header is
  // unusable.
  file->end = size;
  int status = 200;
  if (std::string_view h = req.Header("Range"); !h.empty()) {
    if (std::optional<ByteRange> r = ParseRange(h, size)) {
      // This is ParseRange's mark for an unsatisfiable range. The answer names the size, so that
      // the client can ask again within it.
      if (r->first > r->last) {
        res.SetStatus(416);
        res.SetHeader("Content-Range", util::Format("bytes */%d", size));
        return true;
      }
      status = 206;
      res.SetHeader("Content-Range", util::Format("bytes %d-%d/%d", r->first, r->last, size));
      file->next = r->first;
      // last is inclusive and end is one past it: bytes 0 to 99 give an end of 100 and a length of
      // 100.
      file->end = r->last + 1;
    }
  }
  // The slot is taken only now because the 304 and 416 answers above read no file content and need
  // none. A null gate means no limit.
  if (gate != nullptr) {
    file->slot = FileDownloadGate::TryEnter(gate);
    if (file->slot == nullptr) {
      res.SetHeader("Retry-After", "5");
      JsonError(res, std::string(kTooManyDownloads), 503);
      return true;
    }
  }
  res.SetHeader("Content-Type", std::string(content_type));
  res.SetStatus(status);
  // Worked out before file is moved into the body source below.
  const uint64_t length = file->end - file->next;
  // An empty file has nothing to stream. Returning drops the last reference, which closes the
  // descriptor and frees the slot.
  if (length == 0) return true;
  res.StreamBody(FileBody(std::move(file)), length);
  return true;
}

void RegisterProgramFileRoutes(Router* router, ProgramFileDeps deps) {
  auto h = std::make_shared<ProgramFileRoutes>(std::move(deps));
  // The same object seen as const, the form in which Own takes it; all routes below share it and
  // thereby its gate.
  std::shared_ptr<const ProgramFileRoutes> c = h;
  router->Handle(Own("/api/update/serve-binary", Methods::kAny, c, &ProgramFileRoutes::ServeBinary,
                     kDefaultBodyLimit));
  router->Handle(Own("/api/update/binary-version", Methods::kAny, c,
                     &ProgramFileRoutes::BinaryVersion, kDefaultBodyLimit));
  // A body above the limit is a failed read of the upload, answered in each route's words.
  Route upload = Own("/api/update/upload-binary", Methods::kPost, c, &ProgramFileRoutes::Upload,
                     kProgramUploadLimit);
  upload.too_large = [](Response& res) {
    JsonError(res, std::string("Upload fehlgeschlagen: ") + kBodyTooLarge, 400);
  };
  router->Handle(std::move(upload));
  Route push =
      Own("/api/update/push", Methods::kPost, c, &ProgramFileRoutes::Push, kProgramUploadLimit);
  push.too_large = [](Response& res) {
    JsonError(res, std::string("Binary-Upload fehlgeschlagen: ") + kBodyTooLarge, 400);
  };
  router->Handle(std::move(push));
  router->Handle(Own("/api/update/fetch-from-peer", Methods::kPost, c,
                     &ProgramFileRoutes::FetchFromPeer, kDefaultBodyLimit));
  router->Handle(Own("/api/update/direct-sync", Methods::kPost, c, &ProgramFileRoutes::DirectSync,
                     kDefaultBodyLimit));
  // The trailing slash makes the route take the names below it, which ServeInstaller cuts from the
  // path.
  router->Handle(Own("/api/download/", Methods::kAny, c, &ProgramFileRoutes::ServeInstaller,
                     kDefaultBodyLimit));
}

}  // namespace zovuduv::api
