// The start and stop of the slot driver, and the leader quarantine log: how often each
// validator was put in quarantine since the manager was made, one warning per report.
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "logging/logger.h"
#include "node/manager/manager.h"

namespace zovuduv::node {

namespace {

inline constexpr util::Nanos kSlotDuration = std::chrono::seconds(30);

// True as soon as one local node has a role that mines; an empty map gives false. It walks the
// live map, so the caller must hold the manager lock, as StartRoundTickerIfNeeded does.
bool HasValidator(const NodeMap& nodes) {
  for (const auto& [name, node] : nodes) {
    if (config::ShouldMine(node->role())) return true;
  }
  return false;
}

}  // namespace

// The state of one driver run, shared by the manager and the driver task. Each start makes a new
// one, so a stop waits for exactly the run it took out, and the object lives until both sides have
// let go of it.
struct Manager::SlotDriverRun {
  std::stop_source stop;
  std::atomic<std::thread::id> thread{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu

  void MarkDone() {
    {
      std::lock_guard l(mu);
      // Set under the mutex so that a waiter between its test of `done` and its sleep cannot miss
      // the notification.
      done = true;
    }
    cv.notify_all();
  }
  void WaitDone() {
    std::unique_lock l(mu);
    // The predicate covers spurious wake-ups and a driver that has finished before the wait
    // begins.
    cv.wait(l, [&] { return done; });
  }
};

void Manager::StartRoundTickerIfNeeded() {
  // Held to the end of the start, so a concurrent stop cannot take the run out before the setup
  // and the task start are through. It is taken before mu_, here and in the stop; the reverse
  // order could deadlock.
  std::lock_guard control(slot_control_mu_);
  std::shared_ptr<SlotDriverRun> run;
  bool running = false;
  {
    util::WriterLock lock(&mu_);
    running = round_ticker_running_;
    if (!running) {
      // With no mining node nothing has been changed yet, so a later call, after a role change,
      // can still start the driver.
      if (!HasValidator(nodes_)) return;
      run = std::make_shared<SlotDriverRun>();
      slot_run_ = run;
      round_ticker_running_ = true;
      last_block_mined_at_ = clock_->Now();
    }
  }
  // The watchdogs of block production start with the driver; their own flags keep one each.
  StartSeedHealthMonitor();
  StartBlockTimingWatchdog();
  if (running) {
    // Nodes may have been added since the driver started; they get the running engine instead of a
    // second driver.
    InstallSlotEngineOnNewNodes();
    return;
  }
  auto engine = std::make_shared<consensus::EngineV2>(clock_);
  // The setup installs handlers on the nodes, which takes the manager lock itself.
  SetupConsensusV2(engine);
  tasks_.StartTask(
      [this, engine, run](std::stop_token group) {
        // Stored first, so that a stop called from within the driver can recognise its own thread.
        run->thread.store(std::this_thread::get_id());
        // The destructor marks the run done on every way out of the task, so a waiting stop is
        // released. Declared before `link`, it is destroyed after it: the callback is unregistered
        // before the run counts as done.
        struct Done {
          SlotDriverRun* run;
          ~Done() { run->MarkDone(); }
        } done{run.get()};
        // The driver listens to the run's own token alone; this passes a stop of the task group on
        // to it. If the group is already stopping, the callback runs right here in the constructor
        // and the driver starts with its stop requested.
        std::stop_callback link(group, [run] { run->stop.request_stop(); });
        RunConsensusV2(engine, run->stop.get_token());
      },
      "consensus-v2");
  logging::Info(logging::kCatConsensus, kManagerComponent,
                "Consensus V2 gestartet (Epoch-basiert, SlotDuration: %v)", kSlotDuration);
}

// Stops the driver and waits for its end, except when called on the driver's own thread, which
// would then wait for itself.
void Manager::StopRoundTickerIfRunning() {
  std::shared_ptr<SlotDriverRun> run;
  {
    std::lock_guard control(slot_control_mu_);
    util::WriterLock lock(&mu_);
    if (!round_ticker_running_) return;
    // Taken out together with clearing the flag, so a second stop returns early and a new start
    // gets a run of its own.
    run = std::move(slot_run_);
    round_ticker_running_ = false;
  }
  // Both locks are free by now. Waiting with them held could deadlock, as the step the driver is
  // finishing may need the manager lock.
  run->stop.request_stop();
  logging::Info(logging::kCatConsensus, kManagerComponent, "Runden-Ticker gestoppt");
  // The driver ends the step it is in; nothing may be closed under it until then.
  if (run->thread.load() != std::this_thread::get_id()) run->WaitDone();
}

namespace {

// Passes each SlotDriver call to the manager. The pointer is not owned, so the manager must
// outlive this object.
class OwnDriver final : public SlotDriver {
 public:
  explicit OwnDriver(Manager* manager) : manager_(manager) {}
  void StartRoundTickerIfNeeded() override { manager_->StartRoundTickerIfNeeded(); }
  void StopRoundTickerIfRunning() override { manager_->StopRoundTickerIfRunning(); }
  void StartPromotionTicker() override { manager_->StartPromotionTicker(); }
  void CheckBootstrapDelayedPromotion(const std::string& node, std::stop_token stop) override {
    manager_->CheckBootstrapDelayedPromotion(node, stop);
  }
  void EnsureValidatorsPausedBeforeRestart() override {
    manager_->EnsureValidatorsPausedBeforeRestart();
  }
  util::Result<> SendValidatorPauseClearTx(Node& node) override {
    return manager_->SendValidatorPauseClearTx(node);
  }
  void StartPoSScoreRefreshLoop() override { manager_->StartPoSScoreRefreshLoop(); }
  void PrepareFullChainForPremiumCandidate(Node& node, const std::string& why) override {
    manager_->PrepareFullChainForPremiumCandidate(node, why);
  }
  void EnsureFullChainForPV(Node& node, std::stop_token stop) override {
    manager_->EnsureFullChainForPV(node, stop);
  }

 private:
  Manager* const manager_;
};

}  // namespace

std::shared_ptr<SlotDriver> Manager::OwnSlotDriver(Manager* self) {
  return std::make_shared<OwnDriver>(self);
}

void Manager::InstallSlotEngineOnNewNodes() {
  SlotEnginePtr engine = slot_engine_.Load();
  // No engine has been set up yet, so there is nothing to install.
  if (engine == nullptr) return;
  std::shared_ptr<V2P2PState> state = GetV2P2PState();
  // Works on a snapshot, so the manager lock is not held while handlers are installed and the node
  // map may change meanwhile.
  for (const auto node_map = NodesSnapshot(); const auto& [name, node] : *node_map) {
    // The test compares engine objects: a node wired to an earlier engine is not skipped but gets
    // handlers for the current one, which makes repeated calls harmless for nodes already up to
    // date.
    if (std::shared_ptr<V2NodeMessages> v2 = GetV2NodeMessages(name);
        v2 && v2->engine() == engine) {
      continue;
    }
    // Registered without the manager lock: the node's protocol handler has its own.
    std::shared_ptr<V2NodeMessages> v2 = InstallConsensusV2(node, engine, state);
    util::WriterLock lock(&mu_);
    v2_nodes_[name] = std::move(v2);
  }
}

bool Manager::round_ticker_running() const {
  util::ReaderLock lock(&mu_);
  return round_ticker_running_;
}

// Counts the report and logs it. `ttl` and `hard` go into the log line and are not stored; an
// empty name or a ttl of zero or less is ignored without counting.
void Manager::QuarantineLeaderWithMode(const std::string& validator, const std::string& reason,
                                       uint64_t height, const std::string& tip_hash,
                                       util::Nanos ttl, bool hard) {
  if (validator.empty() || ttl <= util::Nanos::zero()) return;
  util::WriterLock lock(&mu_);
  auto it = leader_quarantine_.find(validator);
  if (it == leader_quarantine_.end()) {
    // Names are chosen by whoever reports them: the map stays bounded.
    if (leader_quarantine_.size() >= kMaxLeaderQuarantineNames) {
      // Evicts the name with the lowest sequence, the one entered first. Further reports do not
      // renew the sequence, so a frequently reported name can go too; its count is then lost and
      // starts at 1 if it returns.
      auto oldest = leader_quarantine_.begin();
      for (auto i = leader_quarantine_.begin(); i != leader_quarantine_.end(); ++i) {
        if (i->second.sequence < oldest->second.sequence) oldest = i;
      }
      leader_quarantine_.erase(oldest);
    }
    it = leader_quarantine_
             .emplace(validator, LeaderQuarantineRecord{0, leader_quarantine_sequence_++})
             .first;
  }
  // New records start at 0, so the first report logs count=1.
  const int count = ++it->second.count;
  // Adds half a second and cuts the rest, which rounds to whole seconds: 1.4 s becomes 1.9 s and
  // logs as 1 s, 1.5 s becomes 2.0 s and logs as 2 s.
  const util::Nanos whole =
      std::chrono::duration_cast<std::chrono::seconds>(ttl + std::chrono::milliseconds(500));
  logging::Warn(logging::kCatConsensus, kManagerComponent,
                "LEADER-QUARANTINE: %s reason=%s hard=%v count=%d ttl=%v height=%d tip=%s",
                validator, reason, hard, count, whole, height,
                std::string_view(tip_hash).substr(0, 12));
}

void Manager::QuarantineForEquivocation(const consensus::EquivocationEvidence& evidence) {
  QuarantineLeaderWithMode(evidence.validator_name, "equivocation", evidence.block_index,
                           evidence.prev_hash, kEquivocationQuarantineTtl, true);
}

int Manager::LeaderQuarantineCount(const std::string& validator) const {
  util::ReaderLock lock(&mu_);
  auto it = leader_quarantine_.find(validator);
  // Names never reported and names evicted from the full map both give 0.
  return it == leader_quarantine_.end() ? 0 : it->second.count;
}

size_t Manager::LeaderQuarantineNames() const {
  util::ReaderLock lock(&mu_);
  return leader_quarantine_.size();
}

}  // namespace zovuduv::node
