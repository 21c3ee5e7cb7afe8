// The update state of the process: the proposal store with its signalling and the current
// Updater, behind the interfaces the manager owns (UpdaterHooks, StartupUpdates), and the
// accessor the API uses.
//
//   auto updates = MakeUpdateService({.data_dir = dir, .founder = key});
//   manager_options.services.updater = updates;   // and DataServices::updates
//   server_options.updates = updates;
//
// At start the manager resets the Updater (a fresh idle one bound to the data folder), loads
// the stored proposal and dismisses one older than the running program.
//
// Ownership: shared by the manager and the API. Thread-safety: every method from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/update/update_manager.h"
#include "node/manager/manager_data_services.h"
#include "node/manager/manager_services.h"
#include "node/update/updater.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::node {

struct UpdateServiceOptions {
  std::string data_dir = ".";
  p2p::PublicKey founder = core::BuiltInFounderPublicKey();
  util::Clock* clock = nullptr;                // null: the process clock
  std::shared_ptr<httpclient::Client> client;  // null: the real client
  // The running program file; null: /proc/self/exe, resolved when the service is made.
  std::function<util::Result<std::string>()> program_path;
  config::EnvLookup env = config::ProcessEnv;
  // The API bases of the seeds the Updater may fetch a program file from.
  std::function<std::vector<std::string>()> peer_urls;
};

class UpdateService final : public UpdaterHooks, public StartupUpdates {
 public:
  explicit UpdateService(UpdateServiceOptions options);

  core::UpdateManager& proposals() { return proposals_; }
  const core::UpdateManager& proposals() const { return proposals_; }
  // The current Updater; the start replaces it once, so callers hold what they got.
  std::shared_ptr<Updater> updater() const ZV_EXCLUDES(mu_);
  std::string data_dir() const ZV_EXCLUDES(mu_);
  // The running program file with its links resolved (as the Updater installs over it).
  util::Result<std::string> ProgramPath() const { return options_.program_path(); }

  // Verifies, stores and saves a proposal and starts its signalling at `height`.
  util::Result<> AcceptProposal(const core::UpdateProposal& proposal, uint64_t height)
      ZV_EXCLUDES(mu_);

  // UpdaterHooks.
  bool HasActiveProposal() const override;
  std::string Status() const override;
  std::string ActiveVersion() const override;
  std::pair<std::string, std::string> ActiveProposal() const override;
  void RecordBlock(uint64_t height, const std::string& supported_version) override;
  void SetBeforeApply(std::function<void()> hook) override ZV_EXCLUDES(mu_);
  core::UpdateManager* ProposalStore() override { return &proposals_; }

  // The automatic-update switch and the rolling update's guard: the flag is 1 while a cascade
  // runs, `update_started_at` its start in Unix seconds (0 when none runs). Atomics, read
  // without a lock by the loops and the routes.
  std::atomic<bool>& auto_update_enabled() { return auto_update_enabled_; }
  std::atomic<int32_t>& update_in_progress() { return update_in_progress_; }
  std::atomic<int64_t>& update_started_at() { return update_started_at_; }

  // StartupUpdates.
  void ResetUpdater(const std::string& data_dir) override ZV_EXCLUDES(mu_);
  std::optional<std::string> LoadProposal(const std::string& data_dir) override ZV_EXCLUDES(mu_);
  void DismissProposal() override ZV_EXCLUDES(mu_);

 private:
  std::shared_ptr<Updater> MakeUpdater(const std::string& data_dir) ZV_REQUIRES(mu_);

  UpdateServiceOptions options_;
  core::UpdateManager proposals_;
  std::atomic<bool> auto_update_enabled_{true};
  std::atomic<int32_t> update_in_progress_{0};
  std::atomic<int64_t> update_started_at_{0};
  mutable util::Mutex mu_;
  std::string data_dir_ ZV_GUARDED_BY(mu_);
  std::function<void()> before_apply_ ZV_GUARDED_BY(mu_);
  std::shared_ptr<Updater> updater_ ZV_GUARDED_BY(mu_);
};

// The update state the entry point hands to the manager and the API.
std::shared_ptr<UpdateService> MakeUpdateService(UpdateServiceOptions options);

}  // namespace zovuduv::node
