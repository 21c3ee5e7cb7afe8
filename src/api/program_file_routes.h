// The program-file store under `<data>/updates/binaries` and the routes that move program files
// between nodes and operators:
//   /api/update/serve-binary    (open) the running program or a stored platform's file
//   /api/update/binary-version  (open) the store's VERSION
//   /api/update/upload-binary   (POST, session, 200 MiB) a platform's file into the store
//   /api/update/push            (POST, session, 200 MiB) installs a file that the active signed
//                               proposal names by its hash, then restarts
//   /api/update/fetch-from-peer (POST, session) a peer's latest signed proposal, then its file
//   /api/update/direct-sync     (POST, session) a peer's file of the active proposal's version
//   /api/download/<name>        (open) installer files placed in `<data>/downloads`
//
// Names from a request never leave their folder: platforms are letters, digits, "-" and "_",
// download names carry no separator or "..". A program file is installed only through the
// Updater, which stages it only when its SHA-256 equals the founder-signed proposal's hash.
// Files go out with their length, Last-Modified, one byte range (206/416) and If-Modified-Since
// (304), read from disk in pieces of kFilePieceBytes while they are sent, so a download costs
// about two pieces of memory however large the file; at most `max_parallel_downloads` run at
// once, others get 503 "Zu viele gleichzeitige Downloads — bitte spaeter erneut versuchen".
//
// Thread-safety: the handlers run on any handler thread. The deps must outlive the router.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/auto_update.h"
#include "api/http.h"
#include "api/router.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::api {

inline constexpr size_t kProgramUploadLimit = size_t{200} << 20;
inline constexpr size_t kMinUploadBytes = 1024;
inline constexpr size_t kFilePieceBytes = size_t{1} << 20;
inline constexpr int kMaxParallelFileDownloads = 4;
inline constexpr std::string_view kTooManyDownloads =
    "Zu viele gleichzeitige Downloads — bitte spaeter erneut versuchen";

// Counts the file downloads running; thread-safe.
class FileDownloadGate {
 public:
  explicit FileDownloadGate(int max) : max_(max) {}
  // A slot held while the token lives; null when `max` downloads run.
  static std::shared_ptr<void> TryEnter(const std::shared_ptr<FileDownloadGate>& gate);
  int active() const { return active_.load(); }

 private:
  const int max_;
  std::atomic<int> active_{0};
};

struct ProgramFileDeps {
  std::shared_ptr<AutoUpdate> updates;  // the switch, the update state and the peer client
  std::string data_dir;
  util::Clock* clock = nullptr;
  ruriro::TaskGroup* tasks = nullptr;
  // Ends the process into the installed program.
  std::function<void(const std::string& reason)> restart;
  int max_parallel_downloads = kMaxParallelFileDownloads;
};

void RegisterProgramFileRoutes(Router* router, ProgramFileDeps deps);

// Answers `path` as a file: 200 with its bytes, 206 with one satisfiable "bytes=" range, 416
// for one that is not, 304 when If-Modified-Since is not older than the file; the bytes are
// streamed from the open file. With a `gate`, a body is sent only with one of its slots, else
// 503 with kTooManyDownloads. False (nothing written) when the file cannot be read.
bool ServeFile(const Request& req, Response& res, const std::string& path,
               std::string_view content_type,
               const std::shared_ptr<FileDownloadGate>& gate = nullptr);

}  // namespace zovuduv::api
