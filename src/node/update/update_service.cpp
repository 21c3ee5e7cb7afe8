/*
 * Keeps the proposal store and the current Updater working together behind one object. Proposals
 * live in proposals_, which is reached without mu_; the mutex covers the data folder, the apply
 * hook and the Updater pointer. A reset replaces the Updater with a new one built from the stored
 * options, and the hook kept here is handed to each one made.
 */
#include "node/update/update_service.h"

#include "config/version.h"

namespace zovuduv::node {

UpdateService::UpdateService(UpdateServiceOptions options)
    : options_(std::move(options)), proposals_(options_.founder, options_.clock) {
  if (!options_.program_path) {
    // Resolved now: once an update replaced the file, /proc/self/exe names the deleted one,
    // and a second update in this process must still go to the program's own path.
    options_.program_path = [path = ProgramPathAtStart()] { return path; };
  }
  // MakeUpdater demands mu_, so the lock is taken even though no other thread knows this object
  // yet.
  util::MutexLock l(&mu_);
  data_dir_ = options_.data_dir;
  updater_ = MakeUpdater(data_dir_);
}

std::shared_ptr<Updater> UpdateService::MakeUpdater(const std::string& data_dir) {
  UpdaterOptions o;
  o.data_dir = data_dir;
  o.clock = options_.clock;
  o.client = options_.client;
  o.program_path = options_.program_path;
  o.env = options_.env;
  // Asks the store when called, so a direct download is measured against the proposal active at
  // that moment.
  o.active_proposal = [this] { return proposals_.GetActiveProposal(); };
  auto u = std::make_shared<Updater>(std::move(o));
  u->SetBeforeApply(before_apply_);
  if (options_.peer_urls) u->SetGetPeerURLs(options_.peer_urls);
  return u;
}

std::shared_ptr<Updater> UpdateService::updater() const {
  util::MutexLock l(&mu_);
  return updater_;
}

std::string UpdateService::data_dir() const {
  util::MutexLock l(&mu_);
  return data_dir_;
}

util::Result<> UpdateService::AcceptProposal(const core::UpdateProposal& proposal,
                                             uint64_t height) {
  ZV_RETURN_IF_ERROR(proposals_.SubmitProposal(proposal));
  proposals_.SaveProposal(data_dir());
  proposals_.StartSignaling(height);
  return util::Ok();
}

bool UpdateService::HasActiveProposal() const { return proposals_.HasActiveProposal(); }
std::string UpdateService::Status() const { return proposals_.Status(); }
std::string UpdateService::ActiveVersion() const { return proposals_.GetActiveVersion(); }

std::pair<std::string, std::string> UpdateService::ActiveProposal() const {
  std::optional<core::UpdateProposal> p = proposals_.GetActiveProposal();
  if (!p) return {};
  return {p->version, p->ToJson()};
}

// A block signals when its version equals the active one or is newer: with 1.2.0 active, 1.2.0 and
// 1.3.0 count. An empty version is recorded as not signalling, and without an active proposal
// nothing is recorded.
void UpdateService::RecordBlock(uint64_t height, const std::string& supported_version) {
  const std::string active = proposals_.GetActiveVersion();
  if (active.empty()) return;
  const bool signals =
      supported_version == active ||
      (!supported_version.empty() && config::IsNewerVersion(supported_version, active));
  proposals_.RecordBlock(height, signals);
}

void UpdateService::SetBeforeApply(std::function<void()> hook) {
  std::shared_ptr<Updater> u;
  {
    util::MutexLock l(&mu_);
    before_apply_ = hook;
    u = updater_;
  }
  u->SetBeforeApply(std::move(hook));
}

void UpdateService::ResetUpdater(const std::string& data_dir) {
  std::shared_ptr<Updater> old;
  {
    util::MutexLock l(&mu_);
    old = updater_;
  }
  // Waits for a running job to end, so mu_ is not held here; updater() and data_dir() would block
  // for that long.
  old->Reset();
  util::MutexLock l(&mu_);
  data_dir_ = data_dir;
  updater_ = MakeUpdater(data_dir);
}

std::optional<std::string> UpdateService::LoadProposal(const std::string& data_dir) {
  {
    util::MutexLock l(&mu_);
    // Later saves by AcceptProposal and DismissProposal go to this same folder.
    data_dir_ = data_dir;
  }
  proposals_.LoadProposal(data_dir);
  const std::string v = proposals_.GetActiveVersion();
  if (v.empty()) return std::nullopt;
  return v;
}

void UpdateService::DismissProposal() {
  proposals_.DismissProposal();
  proposals_.SaveProposal(data_dir());
}

std::shared_ptr<UpdateService> MakeUpdateService(UpdateServiceOptions options) {
  return std::make_shared<UpdateService>(std::move(options));
}

}  // namespace zovuduv::node
