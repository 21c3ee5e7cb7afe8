// Construction, the chain write lock, the lock-free node-map copy and the drain before a
// program file replacement.
#include "node/manager/manager.h"

#include <algorithm>
#include <utility>

#include "logging/logger.h"
#include "network/seed_list.h"

namespace zovuduv::node {

void ManagerServices::FillDefaults() {
  if (!slot_driver) slot_driver = std::make_shared<SlotDriver>();
  if (!chain_sync) chain_sync = std::make_shared<ChainSync>();
  if (!chain_backup) chain_backup = std::make_shared<ChainBackup>();
  if (!operations) operations = std::make_shared<Operations>();
  if (!updater) updater = std::make_shared<UpdaterHooks>();
  if (!relay) relay = std::make_shared<SiblingRelay>();
  if (!observability) observability = std::make_shared<Observability>();
  if (!light_nodes) light_nodes = std::make_shared<LightNodeFactory>();
}

namespace {

ManagerServices Filled(ManagerServices s) {
  s.FillDefaults();
  return s;
}

// The manager's own seed-side loops and checks, used when no operations service is given.
class OwnOperations final : public Operations {
 public:
  explicit OwnOperations(Manager* manager) : manager_(manager) {}
  void StartSeedChainIntegrityWatchdog() override { manager_->StartSeedChainIntegrityWatchdog(); }
  void StartSeedConsistencyWatchdog() override { manager_->StartSeedConsistencyWatchdog(); }
  void StartAutoPushBlocksToSeeds() override { manager_->StartAutoPushBlocksToSeeds(); }
  void InstallOnChainSeedURLs() override { manager_->InstallOnChainSeedURLs(); }
  void LogChainStartupScan() override { manager_->LogChainStartupScan(); }
  void RunSeedChainIntegrityCheckOnce() override { manager_->RunSeedChainIntegrityCheckOnce(); }

 private:
  Manager* const manager_;
};

ManagerServices WithOwnOperations(Manager* self, ManagerServices s) {
  if (!s.operations) s.operations = std::make_shared<OwnOperations>(self);
  return s;
}

consensus::EngineOptions EngineOptionsFor(util::Clock* clock, int64_t genesis_timestamp) {
  consensus::EngineOptions o;
  o.clock = clock;
  o.genesis_timestamp = genesis_timestamp;
  // Governance: 20160 blocks of voting, quorum 33 %, pass at 66 %, 10 blocks before a
  // proposal, 24 h between proposals: the defaults of GovernanceConfig.
  return o;
}

}  // namespace

Manager::Manager(ManagerOptions options)
    : clock_(options.clock != nullptr ? options.clock : &util::GetClock()),
      services_(Filled(WithOwnOperations(this, WithLocalRelay(this, std::move(options.services))))),
      node_template_(std::move(options.node_options)),
      block_db_env_(options.block_db_env),
      base_p2p_port_(options.base_p2p_port),
      bootstrap_peers_(std::move(options.bootstrap_peers)),
      engine_(
          std::make_unique<consensus::Engine>(EngineOptionsFor(clock_, options.genesis_timestamp))),
      state_(clock_),
      notifications_(core::NotificationCenter::Options{.clock = clock_}),
      start_time_(clock_->Now()),
      tasks_(clock_),
      slot_options_(options.slot_consensus),
      peer_push_options_(std::move(options.peer_registry_push)) {
  if (slot_options_.enabled) {
    services_.slot_driver = OwnSlotDriver(this);
    SetDistributionHooks({});
  }
  context_.process_start = start_time_;
  node_template_.clock = clock_;
  node_template_.engine = engine_.get();
  nodes_snapshot_.Store(std::make_shared<const NodeMap>());

  // The engine's hooks read only the lock-free copy of the node map, so the engine may call
  // them from anywhere without a manager lock.
  consensus::EngineHooks hooks;
  hooks.get_active_bond_count = [this](std::string_view address) {
    return ActiveBondCount(address);
  };
  hooks.has_chain_standing = [this](std::string_view name, std::string_view address) {
    return HasChainStanding(name, address);
  };
  hooks.on_validator_demoted = [this](const std::string& name, const std::string& address,
                                      const std::string& reason) {
    services_.slot_driver->HandleValidatorDemotion(name, address, reason);
  };
  engine_->SetHooks(std::move(hooks));

  services_.updater->SetBeforeApply([this] {
    services_.slot_driver->EnsureValidatorsPausedBeforeRestart();
    DrainValidatorsBeforeBinaryReplace();
  });
}

std::unique_ptr<Manager> Manager::NewManager(int base_p2p_port,
                                             std::vector<std::string> bootstrap_peers) {
  ManagerOptions o;
  o.base_p2p_port = base_p2p_port;
  o.bootstrap_peers = std::move(bootstrap_peers);
  o.slot_consensus.enabled = true;
  return std::make_unique<Manager>(std::move(o));
}

Manager::~Manager() {
  StopAll();
  // The seed-list discovery's hook points into this manager.
  if (on_chain_seed_urls_installed_.load()) network::SetOnChainSeedUrlsHook({});
  tasks_.RequestStop();
  tasks_.Join();
  // The engine's hooks point into this manager; the engine is destroyed with it, after the
  // nodes, and its own task group is joined by its destructor.
}

// --- Chain write lock

bool Manager::AcquireChainWriteLock(util::Nanos timeout) {
  util::UniqueLock lock(&cwl_mu_);
  const bool got = clock_->WaitFor(lock.native(), cwl_cv_, timeout,
                                   [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return !cwl_held_; });
  if (!got) return false;
  cwl_held_ = true;
  return true;
}

void Manager::ReleaseChainWriteLock() {
  {
    util::MutexLock lock(&cwl_mu_);
    if (!cwl_held_) return;
    cwl_held_ = false;
  }
  cwl_cv_.notify_one();
}

bool Manager::IsChainWriteLocked() const {
  util::MutexLock lock(&cwl_mu_);
  return cwl_held_;
}

// --- Node-map copy

void Manager::UpdateNodesSnapshotLocked() {
  nodes_snapshot_.Store(std::make_shared<const NodeMap>(nodes_));
}

std::shared_ptr<const NodeMap> Manager::NodesSnapshot() const { return nodes_snapshot_.Load(); }

int Manager::ActiveBondCount(std::string_view address) const {
  // The node stays alive through the copy while its chain is read.
  std::shared_ptr<const NodeMap> nodes = nodes_snapshot_.Load();
  if (nodes->empty()) return 0;
  const core::Blockchain* chain = nodes->begin()->second->chain();
  if (chain == nullptr) return 0;
  util::ReaderLock lock(&chain->mu());
  return static_cast<int>(chain->LedgerLocked().bond_mgr.GetBondsForCandidate(address).size());
}

bool Manager::HasChainStanding(std::string_view name, std::string_view address) const {
  if (name.empty() || address.empty()) return false;
  std::shared_ptr<const NodeMap> nodes = nodes_snapshot_.Load();
  if (nodes->empty()) return false;
  const core::Blockchain* chain = nodes->begin()->second->chain();
  if (chain == nullptr) return false;
  const std::string bound = chain->ResolveMinerAddressForNodeName(name);
  if (bound == address) return true;
  if (ActiveBondCount(address) > 0) return true;
  // The slot engine's validator set (from the seeds while the network is young, from the chain
  // afterwards) names validators that may have no block yet; the name takes the address its
  // owner proved unless the chain binds it to another.
  if (!bound.empty()) return false;
  const std::shared_ptr<consensus::EngineV2> slots = slot_engine_.Load();
  if (slots == nullptr) return false;
  const auto contains = [name](const std::vector<std::string>& set) {
    return std::find(set.begin(), set.end(), name) != set.end();
  };
  if (const auto epoch = slots->GetEpochSnapshot(); epoch != nullptr) {
    if (contains(epoch->validator_set)) return true;
  }
  return contains(slots->GetGlobalBootstrapValidators());
}

// --- Plain fields

std::string Manager::data_dir() const {
  util::ReaderLock lock(&mu_);
  return data_dir_;
}

void Manager::set_data_dir(std::string dir) {
  util::WriterLock lock(&mu_);
  data_dir_ = std::move(dir);
}

std::string Manager::dashboard_name() const {
  util::ReaderLock lock(&mu_);
  return dashboard_name_;
}

void Manager::set_dashboard_name(std::string name) {
  util::WriterLock lock(&mu_);
  dashboard_name_ = std::move(name);
}

// --- Drain before the program file is replaced

void Manager::DrainValidatorsBeforeBinaryReplace() {
  services_.slot_driver->StopRoundTickerIfRunning();
  std::vector<std::string> names;
  {
    util::ReaderLock lock(&mu_);
    for (const auto& [name, node] : nodes_) names.push_back(name);
  }
  for (const std::string& name : names) engine_->UnregisterValidator(name);
  if (!names.empty()) {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Vor Binary-Update: %d lokale Node(s) aus Konsensus entfernt, Runden-Ticker "
                  "gestoppt",
                  static_cast<int>(names.size()));
  }
}

}  // namespace zovuduv::node
