// The Updater: brings the program file of a new version onto the node and puts it in place of
// the running one.
//
// Only a file whose SHA-256 equals the hash of a founder-signed, verified proposal is staged:
// it is written to a private temporary file under `<data>/updates` (0700), fsynced, hashed
// while it arrives and renamed to its staged name only when the hash matches. Installing
// re-hashes the bytes while copying them beside the program, checks them (size floor, ELF
// header, version text), hard-links the old program to `<exe>.backup` and renames the new one
// over it, so a program file exists at every moment.
//
// Single flight: one download, check or install runs at a time. A second download of the same
// version waits for the running one and shares its result; anything else fails with
// ErrUpdateBusy ("Update-Download laeuft bereits"). Reset cancels the running operation and
// waits for it.
//
//   Updater u({.data_dir = dir});
//   ZV_RETURN_IF_ERROR(u.DownloadAndVerify(proposal));
//   ZV_ASSIGN_OR_RETURN(std::string exe, u.ApplyUpdate());
//
// Thread-safety: every method may be called from any thread. Hooks run without the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "config/env.h"
#include "core/update/proposal.h"
#include "httpclient/client.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"
#include "util/time_text.h"

namespace zovuduv::node {

// The smallest program file accepted: the stripped release program is about 9 MiB.
inline constexpr uint64_t kMinProgramFileBytes = 4ull << 20;
inline constexpr int kDownloadTries = 3;

// The running program file with symbolic links resolved, as the process started it.
util::Result<std::string> ProgramPathAtStart();

// A second operation while one runs.
const util::Error& ErrUpdateBusy();

struct UpdaterOptions {
  std::string data_dir = ".";
  util::Clock* clock = nullptr;                // null: the process clock
  std::shared_ptr<httpclient::Client> client;  // null: the real client, made on first use
  // The running program file with symbolic links resolved; null: /proc/self/exe.
  std::function<util::Result<std::string>()> program_path;
  config::EnvLookup env = config::ProcessEnv;  // ZOVUDUV_UPDATE_SERVE
  // The active verified proposal; DownloadDirect takes its hash from there.
  std::function<std::optional<core::UpdateProposal>()> active_proposal;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  ~Updater();  // cancels and waits for a running operation; the staged file stays
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void SetBeforeApply(std::function<void()> hook) ZV_EXCLUDES(mu_);
  void SetGetPeerURLs(std::function<std::vector<std::string>()> hook) ZV_EXCLUDES(mu_);
  void SetOnStatusChange(std::function<void(const std::string&, const std::string&)> hook)
      ZV_EXCLUDES(mu_);

  // status, status_message, progress, platform and, when set, target_version, error and
  // downloaded_at.
  boost::json::object GetStatus() const ZV_EXCLUDES(mu_);
  std::string status() const ZV_EXCLUDES(mu_);

  // Fetches the proposal's file from its own address or from the peers' serving routes and
  // stages it when its hash matches.
  util::Result<> DownloadAndVerify(const core::UpdateProposal& proposal) ZV_EXCLUDES(mu_);
  // Fetches `version` from one node; the hash is the active proposal's for that version.
  util::Result<> DownloadDirect(const std::string& peer_base, const std::string& version)
      ZV_EXCLUDES(mu_);
  // Stages `bytes` handed over whole (an operator's push) as the proposal's file, only when their
  // SHA-256 equals the proposal's hash and the file passes the install checks. `source` names
  // them in errors.
  util::Result<> StageBytes(const core::UpdateProposal& proposal, std::string_view bytes,
                            const std::string& source) ZV_EXCLUDES(mu_);
  // Installs the staged file; gives the program path.
  util::Result<std::string> ApplyUpdate() ZV_EXCLUDES(mu_);
  // Cancels a running operation, deletes the staged file and returns to "idle".
  void Reset() ZV_EXCLUDES(mu_);
  bool IsReady() const ZV_EXCLUDES(mu_);
  // Whether a download, check or install runs.
  bool Busy() const ZV_EXCLUDES(mu_);
  bool IsReadyForVersion(const std::string& version) const ZV_EXCLUDES(mu_);

  // The checks a program file passes before it is installed: size floor, ELF header and, when
  // `version` is not empty, the version text (or "v" + version) somewhere in it.
  // With `hash`, the same single read of the file also gives its SHA-256 (lower-case hex); it is
  // set whenever the file could be read, also when a check fails.
  static util::Result<> VerifyBinaryIntegrity(const std::string& path, const std::string& version,
                                              std::string* hash = nullptr);
  // Lower-case hex SHA-256 of a file, read in pieces.
  static util::Result<std::string> HashFile(const std::string& path);

  std::string StagedPath(const std::string& version) const;
  std::string ServingDir() const;

 private:
  // Takes the single flight for `version` (empty: an install); waits while the same version
  // downloads. Gives the flight's stop token, or an error (busy, or the shared result).
  util::Result<std::stop_token> Enter(const std::string& version, bool download, bool* shared)
      ZV_EXCLUDES(mu_);
  void Leave(util::Result<> result) ZV_EXCLUDES(mu_);

  util::Result<> RunDownload(const std::vector<std::string>& sources, bool retries,
                             const std::string& version, const std::string& expected,
                             std::stop_token stop, const char* failure_prefix) ZV_EXCLUDES(mu_);
  // One GET of `url` into `temp`, hashing what arrives; gives the hash.
  util::Result<std::string> FetchTo(const std::string& url, const std::string& temp,
                                    std::stop_token stop) ZV_EXCLUDES(mu_);
  util::Result<std::string> Install(const std::string& staged, const std::string& expected,
                                    const std::string& version) ZV_EXCLUDES(mu_);
  util::Result<> Fail(const util::Error& e) ZV_EXCLUDES(mu_);
  void SetMessage(std::string status, std::string message, int progress) ZV_EXCLUDES(mu_);
  void Emit() ZV_EXCLUDES(mu_);
  void CacheForServing(const std::string& path, const std::string& version);
  httpclient::Client& client() ZV_EXCLUDES(mu_);

  const UpdaterOptions options_;
  util::Clock* const clock_;

  mutable util::Mutex mu_;
  std::condition_variable cv_;  // a flight ended
  std::string status_ ZV_GUARDED_BY(mu_) = "idle";
  std::string status_message_ ZV_GUARDED_BY(mu_);
  int progress_ ZV_GUARDED_BY(mu_) = 0;
  std::string target_version_ ZV_GUARDED_BY(mu_);
  std::string error_ ZV_GUARDED_BY(mu_);
  std::optional<util::TimeWithOffset> downloaded_at_ ZV_GUARDED_BY(mu_);
  std::string download_path_ ZV_GUARDED_BY(mu_);
  std::string staged_hash_ ZV_GUARDED_BY(mu_);
  // The running flight.
  bool busy_ ZV_GUARDED_BY(mu_) = false;
  bool busy_download_ ZV_GUARDED_BY(mu_) = false;
  std::string busy_version_ ZV_GUARDED_BY(mu_);
  uint64_t flight_ ZV_GUARDED_BY(mu_) = 0;  // counts ended flights
  util::Result<> last_result_ ZV_GUARDED_BY(mu_);
  std::stop_source cancel_ ZV_GUARDED_BY(mu_);
  std::function<void()> before_apply_ ZV_GUARDED_BY(mu_);
  std::function<std::vector<std::string>()> peer_urls_ ZV_GUARDED_BY(mu_);
  std::function<void(const std::string&, const std::string&)> on_status_ ZV_GUARDED_BY(mu_);
  std::shared_ptr<httpclient::Client> client_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::node
