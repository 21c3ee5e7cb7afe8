// Fixtures of the manager tests: services that record their calls, and a manager over the
// in-memory network with a fake clock in a temporary data folder, whose nodes load prepared
// test wallets (key generation is the slow part of node creation).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/env.h"
#include "core/wallet/test_wallets.h"
#include "httpclient/fake_client.h"
#include "logging/logger.h"
#include "network/test_support.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager.h"
#include "p2p/mem_host.h"
#include "ruriro/tasks.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::node::testing {

// Records every call as "Method" or "Method:arg". Calls that take a stop token can be made to
// hold until stop (`hold_until_stop`), so a test can see that the manager ends them.
class RecordingServices : public SlotDriver,
                          public ChainSync,
                          public ChainBackup,
                          public Operations,
                          public UpdaterHooks,
                          public SiblingRelay {
 public:
  ManagerServices AsServices(const std::shared_ptr<RecordingServices>& self) {
    ManagerServices s;
    s.slot_driver = self;
    s.chain_sync = self;
    s.chain_backup = self;
    s.operations = self;
    s.updater = self;
    s.relay = self;
    return s;
  }

  int Count(const std::string& call) const {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  void Record(std::string call) {
    {
      std::lock_guard l(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  // Waits (real time, bounded) until `call` was recorded `n` times.
  bool WaitFor(const std::string& call, int n = 1) {
    return network::testing::Eventually([&] { return Count(call) >= n; });
  }

  util::Clock* clock = nullptr;  // when set, the catch-up calls are timed by it
  bool hold_until_stop = false;
  // Called by the sibling-list and auto-connect fakes: lets a test reach back into the
  // manager from a node's task.
  std::function<void()> on_sibling_call;

  // SlotDriver
  void StartRoundTickerIfNeeded() override { Record("StartRoundTickerIfNeeded"); }
  void StopRoundTickerIfRunning() override { Record("StopRoundTickerIfRunning"); }
  void StartPromotionTicker() override { Record("StartPromotionTicker"); }
  void CheckBootstrapDelayedPromotion(const std::string& node, std::stop_token stop) override {
    Record("CheckBootstrapDelayedPromotion:" + node);
    Hold(stop);
    Record("CheckBootstrapDelayedPromotion-end:" + node);
  }
  void PrepareFullChainForPremiumCandidate(Node& node, const std::string& why) override {
    Record("PrepareFullChainForPremiumCandidate:" + node.name() + ":" + why);
  }
  void EnsureFullChainForPV(Node& node, std::stop_token) override {
    Record("EnsureFullChainForPV:" + node.name());
  }
  void HandleValidatorDemotion(const std::string& name, const std::string&,
                               const std::string&) override {
    Record("HandleValidatorDemotion:" + name);
  }
  void EnsureValidatorsPausedBeforeRestart() override {
    Record("EnsureValidatorsPausedBeforeRestart");
  }
  util::Result<> SendValidatorPauseClearTx(Node& node) override {
    Record("SendValidatorPauseClearTx:" + node.name());
    return {};
  }

  // ChainSync
  void HttpFastSyncIfNeeded(std::stop_token) override {
    {
      std::lock_guard l(mu_);
      if (clock != nullptr) fast_sync_times_.push_back(clock->Now());
    }
    Record("HttpFastSyncIfNeeded");
  }
  std::vector<util::WallTime> fast_sync_times() const {
    std::lock_guard l(mu_);
    return fast_sync_times_;
  }
  void TriggerOrderedResync() override { Record("TriggerOrderedResync"); }
  void RecordStateDivergenceForForkProtection() override {
    Record("RecordStateDivergenceForForkProtection");
  }
  void StartNetworkForkWatchdog() override { Record("StartNetworkForkWatchdog"); }
  void StartBlockPullLoop(std::stop_token) override { Record("StartBlockPullLoop"); }
  void CheckStateDivergenceAutoHeal() override {
    util::Nanos hold{0};
    {
      std::lock_guard l(mu_);
      if (clock != nullptr) auto_heal_times_.push_back(clock->Now());
      std::swap(hold, first_auto_heal_hold);
    }
    if (on_auto_heal) on_auto_heal();
    Record("CheckStateDivergenceAutoHeal");
    // A long pass: the first call keeps the ticker busy on the clock.
    if (hold > util::Nanos(0) && clock != nullptr) clock->SleepFor(hold, {});
  }
  bool IsHTTPSyncRunning() const override { return http_sync_running.load(); }
  bool IsCatchUpMode() const override { return catch_up_mode.load(); }
  void ResumeHistoryFillIfNeeded() override { Record("ResumeHistoryFillIfNeeded"); }
  bool IsHistoryFillRunning() const override { return history_fill_running.load(); }
  bool IsHistoryFillComplete() const override { return history_fill_complete.load(); }
  std::atomic<bool> history_fill_running{false};
  std::atomic<bool> history_fill_complete{false};
  std::vector<util::WallTime> auto_heal_times() const {
    std::lock_guard l(mu_);
    return auto_heal_times_;
  }
  // Set before the ticker runs; guarded by mu_ afterwards.
  util::Nanos first_auto_heal_hold{0};
  std::function<void()> on_auto_heal;
  std::atomic<bool> http_sync_running{false};
  std::atomic<bool> catch_up_mode{false};

  // ChainBackup
  void StartChainBackup() override { Record("StartChainBackup"); }
  void StopChainBackup() override { Record("StopChainBackup"); }
  void RunBackupIfThresholdReached() override { Record("RunBackupIfThresholdReached"); }

  // Operations
  void StartSeedChainIntegrityWatchdog() override { Record("StartSeedChainIntegrityWatchdog"); }
  void RunSeedChainIntegrityCheckOnce() override { Record("RunSeedChainIntegrityCheckOnce"); }
  void StartSeedConsistencyWatchdog() override { Record("StartSeedConsistencyWatchdog"); }
  void StartAutoPushBlocksToSeeds() override { Record("StartAutoPushBlocksToSeeds"); }
  void InstallOnChainSeedURLs() override { Record("InstallOnChainSeedURLs"); }
  void SweepPeerRegistry() override { Record("SweepPeerRegistry"); }

  // UpdaterHooks
  bool HasActiveProposal() const override { return has_proposal; }
  std::string Status() const override { return status; }
  std::string ActiveVersion() const override { return version; }
  void SetBeforeApply(std::function<void()> hook) override { before_apply = std::move(hook); }
  bool has_proposal = false;
  std::string status;
  std::string version;
  std::function<void()> before_apply;

  // SiblingRelay
  std::vector<network::SiblingNodeInfo> GetSiblingNodes(const std::string& node) override {
    Record("GetSiblingNodes:" + node);
    if (on_sibling_call) on_sibling_call();
    return {};
  }
  void AutoConnectLocalNodes(Node& node, std::stop_token stop) override {
    Record("AutoConnectLocalNodes:" + node.name());
    if (!hold_until_stop) return;
    // A node task that keeps calling back into the manager through the node's callbacks.
    while (!stop.stop_requested()) {
      if (node.callbacks().get_sibling_nodes) node.callbacks().get_sibling_nodes(node.name());
      std::this_thread::yield();
    }
    Record("AutoConnectLocalNodes-end:" + node.name());
  }
  void BroadcastValidatorAnnounce(Node& node) override {
    Record("BroadcastValidatorAnnounce:" + node.name());
  }

 private:
  void Hold(std::stop_token stop) {
    if (!hold_until_stop) return;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait(l, stop, [] { return false; });
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<util::WallTime> fast_sync_times_;
  std::vector<util::WallTime> auto_heal_times_;
};

// A chain loader that gives nodes no chain: most manager behaviour does not need one.
inline ChainLoader NoChain() {
  return [](const ChainRequest&) -> util::Result<std::unique_ptr<core::Blockchain>> {
    return std::unique_ptr<core::Blockchain>();
  };
}

class ManagerTest : public ::testing::Test {
 protected:
  NodeOptions NodeTemplate() {
    NodeOptions o;
    o.host.factory = [this](const p2p::PrivateKey& key,
                            p2p::HostOptions opts) -> util::Result<std::unique_ptr<p2p::Host>> {
      if (fail_hosts_.load()) return util::Error("kein Host");
      if (host_hook_) host_hook_();
      return net_.NewHost(key, std::move(opts));
    };
    o.host.seed_sources = [] { return network::SeedSources{}; };
    o.host.mdns = network::testing::SilentMdnsStarter();
    o.chain_loader = loader_;
    return o;
  }

  std::unique_ptr<Manager> NewManager(int base_port = 0, std::vector<std::string> bootstrap = {}) {
    ManagerOptions o;
    o.clock = &clock_;
    o.base_p2p_port = base_port;
    o.bootstrap_peers = std::move(bootstrap);
    o.node_options = NodeTemplate();
    o.block_db_env = block_db_env_;
    o.services = rec_->AsServices(rec_);
    // The self-registration push of a test manager never leaves the process.
    o.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    auto m = std::make_unique<Manager>(std::move(o));
    m->set_data_dir(tmp_.path());
    return m;
  }
  Manager& mgr() {
    if (!mgr_) mgr_ = NewManager();
    return *mgr_;
  }
  // Events of `kind` the manager counted in the last 30 minutes.
  int OpCount(const std::string& kind) {
    const std::map<std::string, int> counts = mgr().OperationalMetricCounts30m();
    const auto it = counts.find(kind);
    return it == counts.end() ? 0 : it->second;
  }

  // Puts the test wallet `i` into the node folder `name`, so the node loads it.
  void PlaceWallet(const std::string& name, size_t i) {
    ASSERT_TRUE(core::testing::TestWallet(i).SaveToFile(tmp_.File(name)).ok());
  }
  config::Config Cfg(const std::string& name, std::string role = "peer") {
    config::Config c;
    c.node_name = name;
    c.role = std::move(role);
    return c;
  }
  // Creates a node named `name` over the test wallet `i`.
  NodePtr Create(const std::string& name, std::string role = "peer", size_t wallet = 0) {
    PlaceWallet(name, wallet);
    auto n = mgr().CreateNode(Cfg(name, std::move(role)));
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : nullptr;
  }

  // Moves the fake clock on in `step`s until `pred` holds (bounded in real time). Stepping,
  // rather than one jump, reaches the tasks that start to wait only after the first step.
  template <typename Pred>
  bool AdvanceUntil(Pred pred, util::Nanos step = std::chrono::seconds(1)) {
    for (int i = 0; i < 5000; ++i) {
      if (pred()) return true;
      clock_.Advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  static bool TaskRunning(std::string_view name) {
    for (const auto& t : ruriro::RunningTasks()) {
      if (t.name == name) return true;
    }
    return false;
  }
  // Log lines of this test (newer than the fixture) of exactly `message` from `component`.
  int CountLinesOf(std::string_view component, std::string_view message) const {
    int n = 0;
    for (const auto& e : LogsOfThisTest()) n += e->component == component && e->message == message;
    return n;
  }
  // Log lines of this test that contain `text`.
  int CountLogs(std::string_view text, int newest = 1000) const {
    int n = 0;
    for (const auto& e : LogsOfThisTest(newest)) n += e->message.find(text) != std::string::npos;
    return n;
  }
  std::vector<logging::EntryPtr> LogsOfThisTest(int newest = 1000) const {
    std::vector<logging::EntryPtr> out;
    for (auto& e : logging::GlobalLogger().GetRecentLogs(newest)) {
      if (e == log_mark_) break;
      out.push_back(std::move(e));
    }
    return out;
  }

  // The newest log line when the test began; the counts above look only at later ones.
  const logging::EntryPtr log_mark_ = [] {
    auto newest = logging::GlobalLogger().GetRecentLogs(1);
    return newest.empty() ? nullptr : newest.front();
  }();
  config::ScopedEnvSettings env_{config::EnvSettings{}};
  testsupport::TempDir tmp_{"manager"};
  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
  ChainLoader loader_ = NoChain();
  std::atomic<bool> fail_hosts_{false};
  // The shared block database's file operations for managers made after it is set.
  pagestore::Env* block_db_env_ = nullptr;
  // Runs as each node's host is built (set before the manager is made).
  std::function<void()> host_hook_;
  std::shared_ptr<RecordingServices> rec_ = [this] {
    auto r = std::make_shared<RecordingServices>();
    r->clock = &clock_;
    return r;
  }();
  // Last: stopped before the network, the clock and the folder go.
  std::unique_ptr<Manager> mgr_;
};

// Writes one validator node folder per name into `dir` (test wallet `first_wallet + i` and the
// node's metadata), as a process that ran before leaves them for RestoreNodes.
inline void WriteValidatorFolders(const testsupport::TempDir& dir,
                                  const std::vector<std::string>& names, size_t first_wallet) {
  for (size_t i = 0; i < names.size(); ++i) {
    const core::Wallet& w = core::testing::TestWallet(first_wallet + i);
    EXPECT_TRUE(w.SaveToFile(dir.File(names[i])).ok());
    NodeMetadata meta;
    meta.name = names[i];
    meta.role = "validator";
    meta.address = w.address();
    meta.is_mining = true;
    EXPECT_TRUE(SaveNodeMetadata(dir.File(names[i]), meta).ok());
  }
}

}  // namespace zovuduv::node::testing
