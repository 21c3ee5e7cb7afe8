// The manager's start-up: restoration of the node folders, the wallet backups around it and
// the manager loops it starts.
#include <filesystem>
#include <system_error>

#include "config/env.h"
#include "config/version.h"
#include "consensus/version_compare.h"
#include "logging/logger.h"
#include "network/peer_tables.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager.h"
#include "node/manager/manager_data_state.h"
#include "node/manager/manager_peer_loops.h"
#include "node/manager/manager_pool_scores.h"
#include "util/error.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

inline constexpr util::Nanos kOrderedResyncWatchdogPeriod = std::chrono::seconds(120);
// First waits of 30, 60 and 90 seconds spread out the first passes of the peer loops and bring
// them sooner than a full period would.
inline constexpr util::Nanos kKnownPeersFirst = std::chrono::seconds(60);
inline constexpr util::Nanos kKnownPeersPeriod = std::chrono::seconds(300);
inline constexpr util::Nanos kPeerExchangeFirst = std::chrono::seconds(30);
inline constexpr util::Nanos kPremiumPeersFirst = std::chrono::seconds(90);
inline constexpr util::Nanos kPremiumPeersPeriod = std::chrono::seconds(300);

// The node copies in the chain backup folder.
class DefaultNodeDataBackupDir : public NodeDataBackupDir {
 public:
  // An empty data folder gives an empty path, so that "/nodes" is not appended to a backup folder
  // derived from nothing.
  std::string For(const std::string& data_dir) override {
    if (data_dir.empty()) return {};
    return ChainBackupDir(data_dir) + "/nodes";
  }
};

// A loop body that runs `pass` after `first` and then every `period` until stop.
void TickerLoop(util::Clock* clock, std::stop_token stop, util::Nanos first, util::Nanos period,
                const std::function<void()>& pass) {
  // SleepFor returns false once a stop is requested, so a stop during the first wait ends the loop
  // without a pass. With 60 and 300 seconds the first pass starts at 60, and each later one 300
  // seconds after the previous pass has ended.
  if (!clock->SleepFor(first, stop)) return;
  pass();
  while (clock->SleepFor(period, stop)) pass();
}

}  // namespace

// Fills just the members that are null, so a caller's own services survive. seed_client can stay
// null: if the client cannot be made the error is dropped here, so its users have to allow for
// that.
void Manager::DataServices::FillDefaults() {
  if (!chain_reset) chain_reset = std::make_shared<ChainReset>();
  if (!pool_scores) pool_scores = std::make_shared<PoolScoreViews>();
  if (!peers) peers = std::make_shared<PeerMaintenance>();
  if (!updates) updates = std::make_shared<StartupUpdates>();
  if (!node_data_backup) node_data_backup = std::make_shared<DefaultNodeDataBackupDir>();
  if (!seed_client) {
    util::Result<std::unique_ptr<httpclient::Client>> client = httpclient::NewClient();
    if (client.ok()) seed_client = std::shared_ptr<httpclient::Client>(std::move(*client));
  }
}

// The cache is given callbacks, not data: each asks the manager at the time of the call. They hold
// a raw pointer to the manager, which therefore has to outlive their use.
Manager::DataState::DataState(Manager* self)
    : infos(self->clock_, &self->tasks_,
            NodeInfoCache::Sources{
                .full = [self] { return self->GetAllNodeInfos(); },
                .basic = [self] { return self->GetBasicNodeInfos(); },
                .node_count = [self] { return self->NodesSnapshot()->size(); },
                .node_names =
                    [self] {
                      std::vector<std::string> names;
                      for (const auto& [name, node] : *self->NodesSnapshot()) {
                        names.push_back(name);
                      }
                      return names;  // the map's order: sorted
                    },
            }) {}

// Hands out a copy, so callers work without the lock, and their shared pointers keep the services
// alive even if SetDataServices swaps them meanwhile.
Manager::DataServices Manager::DataState::Services() const {
  util::MutexLock lock(&services_mu);
  return services;
}

// The two services bound to the manager go in before FillDefaults, which would otherwise put the
// plain PeerMaintenance and PoolScoreViews in their place.
std::shared_ptr<Manager::DataState> Manager::NewDataState(Manager* self) {
  auto state = std::make_shared<DataState>(self);
  DataServices defaults;
  defaults.peers = NewManagerPeerMaintenance(self);
  defaults.pool_scores = NewManagerPoolScoreViews(self);
  defaults.FillDefaults();
  util::MutexLock lock(&state->services_mu);
  state->services = std::move(defaults);
  return state;
}

// Replaces the entire set: a member left null goes back to its default, even if an earlier call
// had set it. Work that already took its copy, such as the loops from StartRestoreLoops, carries
// on with the old services.
void Manager::SetDataServices(const DataServices& services) {
  DataServices filled = services;
  if (!filled.peers) filled.peers = NewManagerPeerMaintenance(this);
  if (!filled.pool_scores) filled.pool_scores = NewManagerPoolScoreViews(this);
  filled.FillDefaults();
  // The set is complete before the lock is taken, so making a client never holds up a reader and
  // no reader sees a half-filled set.
  util::MutexLock lock(&data_->services_mu);
  data_->services = std::move(filled);
}

// ---- Wallet backups

util::Result<std::string> Manager::BackupWallets(std::string_view reason) const {
  // Read once, so that the check and the backup use the same folder even if it is changed in
  // between.
  const std::string dir = data_dir();
  if (dir.empty()) return util::Error("kein Datenverzeichnis gesetzt");
  ZV_ASSIGN_OR_RETURN(WalletBackupResult r, node::BackupWallets(dir, reason, clock_));
  return r.folder;
}

// Folder and names are copied under one lock, so they belong together. The disk is looked at after
// the lock is released, so slow file access does not hold up writers.
std::vector<std::string> Manager::VerifyWalletsIntact() const {
  std::vector<std::string> names;
  std::string dir;
  {
    util::ReaderLock lock(&mu_);
    dir = data_dir_;
    for (const auto& [name, node] : nodes_) names.push_back(name);
  }
  return MissingWallets(dir, names);
}

// ---- Restoration

bool Manager::NameTaken(const std::string& name) const {
  // Covers loaded nodes and also names that a creation has claimed but not finished. Without the
  // second, the scan could take a half-filled folder for a node with lost metadata.
  util::ReaderLock lock(&mu_);
  return nodes_.contains(name) || pending_names_.contains(name);
}

// Turns the data folder into the list of nodes to restore. Metadata comes from node.json or, if
// that cannot be loaded, from the wallet; a folder that offers neither is skipped. A data folder
// that cannot be listed gives an empty list, the same as one without nodes, so RestoreNodes checks
// for that beforehand.
std::vector<Manager::NodeEntry> Manager::CollectNodeEntries(const std::string& data_dir) {
  std::vector<NodeEntry> entries;
  util::Result<std::vector<std::string>> folders = ListNodeFolders(data_dir);
  if (!folders.ok()) return entries;
  for (const std::string& folder : *folders) {
    // A creation fills its folder (wallet first, node.json last) while it holds the name; the
    // scan leaves such a folder and a loaded node's alone.
    util::MutexLock claim(&folder_claim_mu_);
    // The claim is taken anew for each folder, so a creation can get in between two of them. The
    // test has to follow the claim: done earlier, a creation could take the name and start writing
    // while metadata is being rebuilt here.
    if (NameTaken(folder)) continue;
    NodeEntry e;
    e.name = folder;
    e.dir = data_dir + "/" + folder;
    util::Result<NodeMetadata> meta = LoadNodeMetadata(e.dir);
    if (meta.ok()) {
      e.meta = std::move(*meta);
    } else {
      util::Result<NodeMetadata> rebuilt = ReconstructNodeMetaFromWallet(e.dir);
      if (!rebuilt.ok()) continue;
      e.meta = std::move(*rebuilt);
      // An undecodable node.json is kept aside, never overwritten: it may hold what the
      // wallet cannot tell (role, scores, cooldown).
      const std::string path = e.dir + "/" + std::string(kNodeMetadataFile);
      if (util::FileExists(path)) {
        // At 1700000000 seconds, node.json becomes node.json.corrupt-1700000000. The time keeps
        // files set aside at different starts apart.
        const std::string aside = util::Format("%s.corrupt-%d", path, clock_->UnixSeconds());
        std::error_code ec;
        fs::rename(path, aside, ec);
      }
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "node.json fuer %s fehlte — aus wallet.json rekonstruiert (Rolle: %s, "
                    "Adresse: %s)",
                    folder, e.meta.role, e.meta.address);
      // A failed save is just logged: the rebuilt metadata is already in memory, so the node can
      // still be restored in this run.
      if (util::Result<> saved = SaveNodeMetadata(e.dir, e.meta); !saved.ok()) {
        logging::Warn(logging::kCatManager, kManagerComponent,
                      "node.json fuer %s konnte nicht gespeichert werden: %v", folder,
                      saved.error());
      }
    }
    // The folder holds the wallet: a node is always restored under its folder's name, so a
    // stray name in node.json can never lead to a fresh wallet in another folder.
    e.meta.name = folder;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Puts stored values back into a node that CreateNode has already set up. The order matters:
// mining is matched to the role before the registration, because RegisterValidator is passed the
// current is_mining value, and the metadata is saved last, so that it is not written from a
// half-restored node.
void Manager::RestoreStoredState(const NodePtr& node, const NodeMetadata& meta) {
  const std::string& name = node->name();
  if (meta.mining_stats) node->set_mining_stats(*meta.mining_stats);
  if (!meta.display_name.empty()) node->set_display_name(meta.display_name);
  // Reads, changes and writes back the full set, so fields without a stored value keep what the
  // start gave them.
  Node::PromotionFields f = node->promotion_fields();
  f.bootstrap_candidate = meta.bootstrap_candidate;
  f.bootstrap_candidate_since = meta.bootstrap_candidate_since;
  f.premium_qualified = meta.premium_qualified;
  f.blocks_seen = meta.blocks_seen;
  // 0 is "not known": keep the join height the start has just taken.
  if (meta.join_height != 0) f.join_height = meta.join_height;
  // 0 means that no cooldown is stored; the reason is then left alone too, since the two belong
  // together.
  if (meta.demotion_cooldown_until != 0) {
    f.demotion_reason = meta.demotion_reason;
    f.demotion_cooldown_until = meta.demotion_cooldown_until;
  }
  node->set_promotion_fields(f);
  // Comes after set_promotion_fields, so the driver finds the restored flags on the node.
  if (meta.bootstrap_candidate || meta.premium_qualified) {
    services_.slot_driver->PrepareFullChainForPremiumCandidate(*node, "restore-metadata");
  }
  if (meta.demotion_cooldown_until != 0) {
    // The engine tracks the cooldown by address, apart from the node's own fields, so it has to be
    // told separately.
    engine_->SetAddressCooldown(node->address(), meta.demotion_cooldown_until);
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Cooldown wiederhergestellt fuer %s bis Block #%d (Grund: %s)", name,
                  meta.demotion_cooldown_until, meta.demotion_reason);
  }
  node->SyncMiningWithRole();
  if (network::IsValidatorRole(meta.role)) {
    engine_->RegisterValidator(name, node->address(), true, node->is_mining(),
                               consensus::AddressProof::kProven);
  }
  const uint64_t mined = meta.mining_stats ? meta.mining_stats->blocks_mined : 0;
  // Without mining stats, mined counts as 0. If all three values are 0 the engine is not called,
  // as there is nothing to restore.
  if (meta.zide_score != 0 || meta.blocks_validated != 0 || mined != 0) {
    engine_->RestoreZideScore(name, meta.zide_score, meta.blocks_validated, mined);
    logging::Info(logging::kCatManager, kManagerComponent,
                  "ZideScore wiederhergestellt fuer %s: Score=%d, Validated=%d, Mined=%d", name,
                  meta.zide_score, meta.blocks_validated, mined);
  }
  (void)node->SaveMetadata();
}

// Brings the manager up from a data folder and returns how many nodes were restored. The steps
// build on each other: lost wallets come back before the folders are scanned, the shared database
// is set up before the first node is created, and services that need a node start after the
// restoration. One node that fails does not stop the others.
int Manager::RestoreNodes(const std::string& data_dir) {
  // 1. The data folder and its network phase.
  set_data_dir(data_dir);
  services_.chain_sync->CheckPhaseTransition(data_dir);
  // One copy serves this method's own steps, so they use the same services even if the set is
  // replaced meanwhile.
  const DataServices ds = data_->Services();

  // 2. A fresh updater with the same before-apply hook.
  ds.updates->ResetUpdater(data_dir);
  // Set after the reset, so that the hook applies to the fresh updater. It pauses the validators
  // first and drains them second, both ahead of the binary being replaced.
  services_.updater->SetBeforeApply([this] {
    services_.slot_driver->EnsureValidatorsPausedBeforeRestart();
    DrainValidatorsBeforeBinaryReplace();
  });

  // 3. The stored update proposal.
  if (std::optional<std::string> version = ds.updates->LoadProposal(data_dir)) {
    const std::string_view build = config::BuildVersion();
    // A stored proposal older than the running build is dismissed: with build 2.1.0, a stored
    // 2.0.0 goes and a stored 2.2.0 stays.
    if (consensus::IsNewerVersion(build, *version)) {
      logging::Info(logging::kCatSystem, kManagerComponent,
                    "Update-Proposal v%s verworfen (aktuelle Version v%s ist neuer)", *version,
                    build);
      ds.updates->DismissProposal();
    } else {
      logging::Info(logging::kCatSystem, kManagerComponent, "Update-Proposal v%s von Disk geladen",
                    *version);
    }
  }

  // 4. Seed position.
  if (config::GetSeedPosition().has_value()) {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Seed-Node erkannt: ArchiveMode aktiv — volle Chain-History wird beibehalten");
  }

  // 5, 6. Wallets that an emptied data folder lost.
  if (const int n = services_.chain_backup->RestoreWalletsFromVault(data_dir); n > 0) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "WALLET-VAULT: %d Dateien aus externem Tresor wiederhergestellt (data/ war "
                  "geleert)",
                  n);
  }
  WalletRestoreOptions restore;
  restore.chain_backup_nodes_dir = ds.node_data_backup->For(data_dir);
  restore.restore_node_data = [backup = services_.chain_backup](const std::string& dir) {
    return backup->RestoreNodeDataFromBackup(dir);
  };
  RestoreWalletsFromBackupIfNeeded(data_dir, restore);

  // 7. An unreadable data folder: nothing more, no loops.
  if (!ListNodeFolders(data_dir).ok()) return 0;

  // 8, 9. The node folders and the shared database.
  const std::vector<NodeEntry> entries = CollectNodeEntries(data_dir);
  // The database is prepared from the full list of entries, before the first CreateNode, because
  // the nodes are to share it. Without entries this step is left out.
  if (!entries.empty()) {
    SetStartupStatus("loading", "Shared BlockDB initialisieren...");
    InitSharedBlockDB(data_dir, entries);
  }

  // 10. The nodes, in name order.
  int restored = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const NodeEntry& e = entries[i];
    // Asked again for each entry, since nodes can also be created while this loop runs. At the
    // limit the remaining entries are not loaded.
    if (NodeCount() >= kMaxLocalNodes) {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "Maximum erreicht, Node %s wird nicht wiederhergestellt", e.name);
      break;
    }
    // Created meanwhile: that creation's node.json is the one that counts.
    if (NameTaken(e.name)) continue;
    // i counts from 0, so the second of three entries shows as 2/3.
    SetStartupStatus("loading",
                     util::Format("Node %s laden (%d/%d)...", e.name, i + 1, entries.size()));
    config::Config cfg;
    cfg.node_name = e.name;
    // Metadata without a role restores the node as a peer.
    cfg.role = e.meta.role.empty() ? std::string(config::kRolePeer) : e.meta.role;
    cfg.p2p_port = kDefaultBaseP2PPort;
    cfg.api_port = kBaseAPIPort;
    cfg.bootstrap_peers.clear();
    // Mining starts switched off; RestoreStoredState brings it in line with the role once the
    // stored state is in place.
    cfg.enable_mining = false;
    cfg.log_level = "info";
    cfg.data_dir = data_dir;
    util::Result<NodePtr> node = CreateNode(std::move(cfg), e.meta);
    // A node that cannot be created is logged and not counted, and the loop goes on with the next
    // entry.
    if (!node.ok()) {
      logging::Error(logging::kCatManager, kManagerComponent,
                     "Node %s wiederherstellen fehlgeschlagen: %v", e.name, node.error());
      continue;
    }
    RestoreStoredState(*node, e.meta);
    logging::Info(logging::kCatManager, kManagerComponent, "Node %s wiederhergestellt (Rolle: %s)",
                  e.name, e.meta.role);
    ++restored;
  }

  // 11. Scores from the chain, then the start-up backup.
  if (restored > 0) {
    const std::map<std::string, MinerChainStats> stats = GetMinerChainStats();
    for (const auto& [miner, s] : stats) {
      // Seven mined blocks give the engine a score of 70, 0 validated and 7 mined. Skipping counts
      // below 1 also keeps a negative count out of the unsigned cast.
      if (s.blocks_mined < 1) continue;
      const auto mined = static_cast<uint64_t>(s.blocks_mined);
      engine_->RestoreZideScore(miner, 10 * mined, 0, mined);
    }
    logging::Info(logging::kCatManager, kManagerComponent,
                  "ZideScore mit Chain-Daten synchronisiert (%d Miner)", stats.size());
    // A failed backup is logged and does not stop the start.
    if (util::Result<std::string> backup = BackupWallets("startup"); !backup.ok()) {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "Startup-Wallet-Backup fehlgeschlagen: %v", backup.error());
    }
  }

  // 12. Validators paused on chain get their pause cleared, unless maintenance mode holds the
  // pause: it stays on chain until the operator leaves the mode.
  const util::Result<std::optional<MaintenanceModeState>> maintenance = LoadMaintenanceState();
  // A load error and an absent record both count as not being in maintenance, so pauses are
  // cleared in those cases. has_value is tested before the record is read.
  const bool in_maintenance =
      maintenance.ok() && maintenance->has_value() && (*maintenance)->state == "paused";
  // In maintenance the loop is given an empty list, so no clearing transaction is sent.
  for (const NodePtr& node : in_maintenance ? std::vector<NodePtr>() : GetAllNodes()) {
    core::Blockchain* chain = node->chain();
    if (chain == nullptr || !network::IsValidatorRole(node->role())) continue;
    const uint64_t height = chain->GetHeight();
    // The pause is looked up at the chain's present height; a validator not excluded there needs
    // no transaction.
    if (!chain->IsExcludedFromPrimaryAtHeight(node->name(), height)) continue;
    logging::Info(logging::kCatConsensus, kManagerComponent,
                  "Auto-Clear: %s ist fuer Block #%d pausiert — sende clear-TX", node->name(),
                  height);
    // The send logs its own failures.
    tasks_.StartTask(
        [this, node] { (void)services_.slot_driver->SendValidatorPauseClearTx(*node); },
        "pauseClear-" + node->name());
  }

  // 13, 14.
  LoadMaintenanceModeOnStartup();
  // Follows the loading of the maintenance mode, so the mode is known before the round ticker
  // starts.
  services_.slot_driver->StartRoundTickerIfNeeded();

  // 15. Services that need a node.
  if (restored > 0) {
    services_.slot_driver->StartPromotionTicker();
    services_.slot_driver->StartPoSScoreRefreshLoop();
    // The chain backup and the integrity watchdog guard themselves.
    services_.chain_backup->StartChainBackup();
    services_.operations->StartSeedChainIntegrityWatchdog();
    // The once flags are kept in context_, so calling RestoreNodes again does not start either of
    // these two watchdogs a second time.
    std::call_once(context_.seed_consistency_once,
                   [this] { services_.operations->StartSeedConsistencyWatchdog(); });
    std::call_once(context_.network_fork_watchdog_once,
                   [this] { services_.chain_sync->StartNetworkForkWatchdog(); });
    // Runs as a task, so the scan does not hold up the rest of the start.
    tasks_.StartTask([this] { services_.operations->LogChainStartupScan(); }, "chainStartupScan");
  }

  // 16. The manager loops, whatever the count.
  StartRestoreLoops();
  services_.chain_sync->StartEnhancedForkProtectionWatchdog();

  // 17, 18.
  if (restored > 0) SetStartupStatus("p2p", "Peers suchen...");
  // 0 is also returned for an unreadable data folder, so the number alone does not tell that case
  // from a folder without nodes.
  return restored;
}

// Starts loops that run until their stop token fires. They capture the clock and the service
// pointer by value and not this, so each service lives as long as its loop, and a later
// SetDataServices does not reach loops already running.
void Manager::StartRestoreLoops() {
  const DataServices ds = data_->Services();
  std::shared_ptr<ChainSync> sync = services_.chain_sync;
  std::shared_ptr<PeerMaintenance> peers = ds.peers;
  util::Clock* clock = clock_;
  tasks_.StartLoop(
      [clock, sync](std::stop_token stop) {
        // The sleep comes first, so the first pass is 120 seconds after the start and a stop
        // before then ends the loop without one.
        while (clock->SleepFor(kOrderedResyncWatchdogPeriod, stop))
          sync->OrderedResyncWatchdogPass();
      },
      0, "orderedResyncWatchdog");
  tasks_.StartLoop(
      [clock, peers](std::stop_token stop) {
        TickerLoop(clock, stop, kKnownPeersFirst, kKnownPeersPeriod,
                   [&] { peers->SaveKnownPeers(); });
      },
      0, "knownPeersCache");
  tasks_.StartLoop(
      [clock, peers](std::stop_token stop) {
        if (!clock->SleepFor(kPeerExchangeFirst, stop)) return;
        // PeerExchangePass does its work and returns the wait until the next pass, so it sets its
        // own pace and the loop body stays empty. A stop is noticed by the sleep, after the
        // current pass has finished.
        while (clock->SleepFor(peers->PeerExchangePass(), stop)) {
        }
      },
      0, "peerExchange");
  tasks_.StartLoop(
      [clock, peers](std::stop_token stop) {
        // The first pass comes at 90 seconds, the next one 300 seconds after that pass has
        // finished.
        TickerLoop(clock, stop, kPremiumPeersFirst, kPremiumPeersPeriod,
                   [&] { peers->ConnectToPremiumRegistryPeers(); });
      },
      0, "premiumPeerLoop");
}

}  // namespace zovuduv::node
