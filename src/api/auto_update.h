// The automatic update of the process: the switch in `auto_update.json`, the trigger that
// every accepted proposal passes, the wait for a hard fork's lock-in, the cascaded rolling
// update (download in parallel, seeds restart in turn, followers after a seed, each only while
// three validators stay active), the periodic check of the discovery bases and the watchdog
// that retries a pending version.
//
//   auto au = std::make_shared<AutoUpdate>(deps);
//   au->LoadSetting();
//   au->Trigger(proposal);     // returns at once; the work runs on deps.tasks
//   au->StartLoops();          // periodic check and watchdog, until the tasks stop
//
// Only proposals that verify against the founder key reach a cascade, and the Updater stages
// and installs only a file whose SHA-256 equals the proposal's hash. One cascade runs at a time
// (the guard fields of the update state); one governance wait runs per version.
//
// Thread-safety: every method from any thread. The deps must outlive the object and its tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/router.h"
#include "core/update/proposal.h"
#include "httpclient/client.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::core {
class NotificationCenter;
}  // namespace zovuduv::core

namespace zovuduv::node {
class UpdateService;
}  // namespace zovuduv::node

namespace zovuduv::api {

inline constexpr int kUpdateQuorum = 3;
inline constexpr int kQuorumChecks = 10;
inline constexpr auto kQuorumRetry = std::chrono::seconds(30);
inline constexpr auto kStuckCascade = std::chrono::minutes(20);
inline constexpr auto kFollowerWait = std::chrono::seconds(120);
inline constexpr auto kSeedWait = std::chrono::seconds(90);
inline constexpr auto kPeerPoll = std::chrono::seconds(5);
inline constexpr auto kPeerVersionTimeout = std::chrono::seconds(8);
inline constexpr auto kGovernanceWait = std::chrono::seconds(300'000);
inline constexpr auto kGovernanceTick = std::chrono::seconds(30);
inline constexpr auto kPeriodicFirst = std::chrono::seconds(30);
inline constexpr auto kPeriodicEvery = std::chrono::seconds(300);
inline constexpr auto kWatchdogFirst = std::chrono::seconds(120);
inline constexpr auto kWatchdogEvery = std::chrono::seconds(600);
inline constexpr int kWatchdogAttempts = 12;
inline constexpr size_t kLatestProposalAnswerLimit = 64 * 1024;
inline constexpr size_t kVersionAnswerLimit = 4 * 1024;

struct AutoUpdateDeps {
  node::UpdateService* updates = nullptr;  // null: no proposal store and no Updater
  util::Clock* clock = nullptr;            // null: the process clock
  ruriro::TaskGroup* tasks = nullptr;      // required
  std::string version;                     // the running program's
  std::string data_dir;                    // where auto_update.json lies
  httpclient::Client* client = nullptr;    // null: a real client, made on first use
  // Sends one encoded JSON object to every dashboard connection; null: nobody listens.
  std::function<void(std::string json)> broadcast;
  std::function<int()> active_validators;  // null: none
  std::function<void()> pause_validators;  // the once-per-process validator pause
  // Sends the "update_trigger" message of `version` through one local node.
  std::function<void(const std::string& version)> send_trigger;
  // Ends the process into the installed program; never returns in production.
  std::function<void(const std::string& reason)> restart;
  core::NotificationCenter* notifications = nullptr;
  // The height signalling starts at (one local chain's); null: 0.
  std::function<uint64_t()> chain_height;
  // Hands a submitted proposal to the manager, which passes it on to the peers; null: none.
  std::function<void(const core::UpdateProposal&)> broadcast_proposal;
  // A uniformly random whole number in [0, n); null: a Mersenne Twister seeded from the
  // system's random device. Seed positions and bases come from the process settings.
  std::function<int64_t(int64_t n)> random;
};

class AutoUpdate : public std::enable_shared_from_this<AutoUpdate> {
 public:
  explicit AutoUpdate(AutoUpdateDeps deps);

  // Reads auto_update.json: on unless it is an object of booleans whose `enabled` is false.
  void LoadSetting();
  bool enabled() const;
  // Sets the switch and writes {"enabled":…} (0644); write errors are logged only.
  void SetEnabled(bool on);

  // Starts the cascade (or for a hard fork the governance wait) on a task; does nothing while
  // updates are off, without an Updater or for a version not newer than the running one.
  void Trigger(const core::UpdateProposal& proposal) ZV_EXCLUDES(mu_);

  // The parts, run on the calling thread (the tasks call them; tests too).
  void ExecuteCascade(const core::UpdateProposal& proposal, std::stop_token stop);
  void WaitForGovernance(const core::UpdateProposal& proposal, std::stop_token stop)
      ZV_EXCLUDES(mu_);
  // Whether the node at `base` reports `version` or a newer one.
  bool CheckPeerVersion(const std::string& base, const std::string& version, std::stop_token stop);
  // One pass of the periodic check: the first base offering a newer, signed proposal wins.
  void PeriodicCheckOnce(std::stop_token stop);
  // One tick of the watchdog.
  void WatchdogTick() ZV_EXCLUDES(mu_);
  int watchdog_count() const ZV_EXCLUDES(mu_);

  // The periodic check and the watchdog, each a loop on the tasks.
  void StartLoops() ZV_EXCLUDES(mu_);
  // Starts nothing more on the tasks; before they are stopped and joined (a hook of the manager
  // may still call Trigger).
  void Close() ZV_EXCLUDES(mu_);

  // The highest version the discovery bases report, first one on a tie; empty when none.
  std::string NetworkHintVersion(const std::vector<std::string>& bases, std::stop_token stop);
  std::vector<std::string> DiscoveryBases() const;

  // Sends one "update_progress" event.
  void Progress(std::string_view phase, std::string_view version, std::string_view title,
                std::string_view message) const;

  // The submit route's steps that reach the manager.
  uint64_t ChainHeight() const { return d_.chain_height ? d_.chain_height() : 0; }
  void BroadcastProposal(const core::UpdateProposal& p) const {
    if (d_.broadcast_proposal) d_.broadcast_proposal(p);
  }

  const std::string& version() const { return d_.version; }
  node::UpdateService* updates() const { return d_.updates; }
  // One request through deps.client (or the process's own client).
  util::Result<httpclient::Response> Fetch(const httpclient::Request& req) ZV_EXCLUDES(mu_);

 private:
  bool PrepareBinary(const core::UpdateProposal& p, std::string_view label, std::stop_token stop);
  void ExecutePhase(const core::UpdateProposal& p, const std::string& label, std::stop_token stop);
  int64_t Random(int64_t n) ZV_EXCLUDES(mu_);
  // Starts `job` on the tasks unless closed.
  void Spawn(ruriro::Job job, std::string_view name) ZV_EXCLUDES(mu_);

  const AutoUpdateDeps d_;
  util::Clock* const clock_;

  mutable util::Mutex mu_;
  std::set<std::string> governance_waits_ ZV_GUARDED_BY(mu_);  // versions waiting for lock-in
  int watchdog_count_ ZV_GUARDED_BY(mu_) = 0;
  std::unique_ptr<httpclient::Client> own_client_ ZV_GUARDED_BY(mu_);
  std::mt19937_64 rng_ ZV_GUARDED_BY(mu_);
  bool closed_ ZV_GUARDED_BY(mu_) = false;
};

// The session routes /api/update/status, /api/update/submit (POST, 64 KiB),
// /api/update/auto-update (GET and POST) and /api/update/discovery-status (GET), and the open
// /api/update/latest-proposal that other nodes' periodic checks read. `data_dir` holds the
// program-file store whose VERSION a submitted proposal names.
void RegisterAutoUpdateRoutes(Router* router, std::shared_ptr<AutoUpdate> au, std::string data_dir);

}  // namespace zovuduv::api
