#include "cmd/graph/program_graph.h"

#include "cmd/shutdown.h"

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/light_routes.h"
#include "api/network_routes.h"
#include "logging/logger.h"
#include "node/backup/backup_store.h"
#include "node/backup/chain_backup.h"
#include "node/backup/restore.h"
#include "node/light/light_node.h"
#include "node/manager/seed_integrity.h"
#include "node/ops/observability_service.h"
#include "node/ops/operations.h"
#include "node/sync/chain_sync.h"
#include "node/update/update_service.h"
#include "reports/reports.h"

namespace zovuduv::cmd {
namespace {

constexpr std::string_view kComponent = "Main";

// The server's hooks whose unset form means a feature is absent; the clock, the password
// hasher, the key protector, the dashboard files, the HTTP client and the poll's seed hosts
// fall back to their production forms and are not listed.
node::HookStates ServerHooks(const api::ServerOptions& o) {
  const api::StatusSources& s = o.status_sources;
  const api::DashboardSources& d = o.dashboard_sources;
  return {
      {"api.local_wallets", o.local_wallets != nullptr},
      {"api.manager", o.manager != nullptr},
      {"api.node_manager", o.node_manager != nullptr},
      {"api.chain_export", bool(o.chain_export)},
      {"api.status.block_timing", bool(s.block_timing)},
      {"api.status.seed_health", bool(s.seed_health)},
      {"api.status.ordered_resync_running", bool(s.ordered_resync_running)},
      {"api.status.seed_chain_integrity", bool(s.seed_chain_integrity)},
      {"api.status.network_fork_status", bool(s.network_fork_status)},
      {"api.status.network_sync", bool(s.network_sync)},
      {"api.status.catch_up_mode", bool(s.catch_up_mode)},
      {"api.status.catch_up_info", bool(s.catch_up_info)},
      {"api.status.http_fast_sync_running", bool(s.http_fast_sync_running)},
      {"api.status.seed_healthy", bool(s.seed_healthy)},
      {"api.status.fork_protection", bool(s.fork_protection)},
      {"api.status.tip_sync_progress", bool(s.tip_sync_progress)},
      {"api.status.round_trend", bool(s.round_trend)},
      {"api.status.chain_sync_status", bool(s.chain_sync_status)},
      {"api.status.leader_snapshot", bool(s.leader_snapshot)},
      {"api.dashboard.on_chain_strikes", bool(d.on_chain_strikes)},
      {"api.dashboard.strike_max", bool(d.strike_max)},
      {"api.dashboard.consensus_pools", bool(d.consensus_pools)},
      {"api.dashboard.chain_health", bool(d.chain_health)},
      {"api.dashboard.vnext_discovery", bool(d.vnext_discovery)},
      {"api.dashboard.vnext_reliability", bool(d.vnext_reliability)},
      {"api.dashboard.seed_names", bool(d.seed_names)},
      {"api.light_proxy_get", bool(o.light_proxy_get)},
      {"api.metrics.network_sync", bool(o.metrics_network_sync)},
      {"api.metrics.backup_status", bool(o.metrics_backup_status)},
      {"api.chain_backup.schedule_corrupt_repair", bool(o.chain_backup.schedule_corrupt_repair)},
      {"api.chain_backup.tip_sync_progress", bool(o.chain_backup.tip_sync_progress)},
  };
}

}  // namespace

std::unique_ptr<ProgramGraph> ProgramGraph::Build(ProgramGraphOptions options) {
  std::unique_ptr<ProgramGraph> g(new ProgramGraph());

  // A chain that owns its block database and finds no chain data downloads it from the seeds.
  g->fast_sync_ = options.fast_sync;
  if (g->fast_sync_ == nullptr) {
    core::FastSyncOptions f;
    f.clock = options.clock;
    g->fast_sync_ = std::make_shared<core::FastSync>(std::move(f));
  }
  g->previous_fast_sync_ = core::SetFastSyncFromSeeds(
      [fast = g->fast_sync_](const std::string& dir) { return fast->FastSyncFromSeeds(dir); });

  // The subsystems beside the manager: built here and handed to it through the interfaces it
  // owns; a part not built yet is null and the manager keeps its default.
  node::SyncServiceOptions sync_options;
  // The catch-up's snapshot and whole-database downloads go through the same fast sync.
  sync_options.fast_sync = g->fast_sync_;
  // Once the history fill completes on an archive chain, the backup takes its full baseline;
  // the backup is built after the sync, so the hook finds it through this slot.
  auto baseline_backup = std::make_shared<std::weak_ptr<node::ChainBackupService>>();
  sync_options.full_baseline_after_history = [baseline_backup] {
    if (std::shared_ptr<node::ChainBackupService> b = baseline_backup->lock()) {
      b->RunBackupFullBaselineAfterHistoryFill();
    }
  };
  // The ordered resync never cuts a chain back far below what the backup holds.
  sync_options.contiguous_backup_height = [baseline_backup]() -> std::optional<uint64_t> {
    std::shared_ptr<node::ChainBackupService> b = baseline_backup->lock();
    if (b == nullptr) return std::nullopt;
    std::shared_ptr<node::BackupStore> store = b->store();
    if (store == nullptr) return std::nullopt;
    const node::Coverage c = store->ContiguousHeight();
    if (!c.ok) return std::nullopt;
    return c.height;
  };
  // The cached seed height the dashboard's status reads is refreshed by the manager's own seed
  // query; the manager is made after the sync, so the hook finds it through this slot, and it
  // runs only on the manager's tasks, which end before the manager does.
  auto seed_height_manager = std::make_shared<std::atomic<node::Manager*>>(nullptr);
  sync_options.query_seed_network_height = [seed_height_manager]() -> uint64_t {
    node::Manager* mgr = seed_height_manager->load();
    return mgr != nullptr ? mgr->QuerySeedNetworkHeight() : 0;
  };
  node::SyncParts sync = node::MakeSyncParts(std::move(sync_options));
  node::ManagerOptions m;
  m.clock = options.clock;
  m.base_p2p_port = options.p2p_port;
  m.bootstrap_peers = std::move(options.bootstrap);
  // The seed-list endpoint the nodes' hosts ask is the one the discovery report probes.
  const std::string seed_list_address = options.node_options.host.seed_web_endpoint;
  m.node_options = std::move(options.node_options);
  m.services.chain_sync = sync.chain_sync;
  // The backup asks the sync's history seeds through the sync's bounded client.
  node::ChainBackupOptions backup_options;
  backup_options.http = sync.service->http();
  backup_options.seeds_for_history = [service = sync.service] {
    std::vector<node::BackupSeed> out;
    for (const node::HistorySeedCandidate& c : service->CollectSeedsForHistory()) {
      out.push_back({c.url, c.height});
    }
    return out;
  };
  backup_options.multiaddr_host = [](std::string_view addr) {
    return node::MultiaddrHTTPHost(addr);
  };
  backup_options.chain_jobs = [service = sync.service] {
    const node::SyncContext& c = service->context();
    return node::ChainJobFlags{c.restore_chain_running.load() != 0,
                               c.emergency_wipe_running.load() != 0,
                               service->IsOrderedResyncRunning()};
  };
  // The restore of the chain on request shares the sync's job flags with the wipes.
  backup_options.sync_flags =
      std::shared_ptr<node::SyncContext>(sync.service, &sync.service->context());
  std::shared_ptr<node::ChainBackupService> backup =
      node::MakeChainBackup(std::move(backup_options));
  *baseline_backup = backup;
  g->backup_hooks_ = backup->WiredHooks();
  m.services.chain_backup = backup;
  // An archive node over a nearly empty shared database starts from the chain backup.
  if (!m.node_options.before_archive_load) {
    m.node_options.before_archive_load = [](const std::string& data_dir, core::BlockDB& db) {
      (void)node::AutoRestoreFromBackupIfNeeded(node::ChainBackupDir(data_dir), db);
    };
  }
  // Null: the manager runs its own seed-side checks and loops.
  m.services.operations = node::MakeOperations();
  node::ObservabilityOptions obs_options;
  obs_options.clock = options.clock;
  obs_options.network_sync = [service = sync.service] {
    return service->ComputeNetworkSyncMetrics().ToJson();
  };
  std::shared_ptr<node::ObservabilityService> observability =
      node::MakeObservability(std::move(obs_options));
  m.services.observability = observability;
  node::UpdateServiceOptions u;
  u.data_dir = options.data_dir;
  u.clock = options.clock;
  if (auto key = core::ParseFounderPublicKey(options.founder_pubkey_hex); key.ok()) {
    u.founder = *key;
  }
  // The Updater fetches a program file from the seeds' serving routes when the proposal's own
  // address fails.
  u.peer_urls = [] { return config::Env()->SeedHTTPBases(); };
  std::shared_ptr<node::UpdateService> updates = node::MakeUpdateService(std::move(u));
  m.services.updater = updates;
  std::shared_ptr<node::LightNodeService> lights = node::MakeLightNodes();
  m.services.light_nodes = lights;
  m.slot_consensus.enabled = true;
  const int p2p_port = m.base_p2p_port;
  g->manager_ = std::make_unique<node::Manager>(std::move(m));
  // Known from the start, not only once the nodes are restored: the start-up status counts
  // the node folders waiting on disk meanwhile, and a node created in that time goes there.
  g->manager_->set_data_dir(options.data_dir);
  g->manager_->set_auto_mining_enabled(api::AutoMiningFromEnvironment(options.env));
  // A light server reads the chain from its remotes and keeps no node of its own.
  if (options.remote != nullptr) g->manager_->RefuseNodes();
  // The sync service and the backup ask the manager back; both are attached before any node
  // exists.
  sync.service->Attach(g->manager_.get());
  seed_height_manager->store(g->manager_.get());
  observability->Attach(g->manager_.get());
  backup->Attach(g->manager_.get());
  lights->Attach(g->manager_.get());
  g->manager_->SetChainSyncServices(sync.chain_sync_services, sync.service->http());
  {
    node::Manager::DataServices ds;
    ds.updates = updates;
    g->manager_->SetDataServices(ds);
    // Every block handed to the local nodes counts towards the active proposal's signalling.
    node::Manager::DistributionHooks d;
    d.record_block_for_update = [mgr = g->manager_.get()](const core::Block& b) {
      mgr->RecordBlockForUpdate(b);
    };
    g->manager_->SetDistributionHooks(std::move(d));
  }
  g->vitals_sources_.update_trigger_versions = [mgr = g->manager_.get()] {
    return static_cast<int64_t>(mgr->UpdateTriggerVersionCount());
  };
  g->access_ = std::make_unique<api::ManagerAccess>(g->manager_.get());
  logging::Info(logging::kCatManager, kComponent, "Node-Manager erstellt (P2P-Basis-Port: %d)",
                p2p_port);

  api::ServerOptions o;
  o.port = options.api_port;
  o.tls_cert = std::move(options.tls_cert);
  o.tls_key = std::move(options.tls_key);
  o.data_dir = std::move(options.data_dir);
  o.api_key = api::ApiKeyFromEnvironment(options.env);
  // Seeds that share this key accept each other's block pushes; a short key is no proof.
  if (std::optional<std::string> push_key = options.env("ZOVUDUV_SEED_PUSH_KEY");
      push_key && !push_key->empty()) {
    if (push_key->size() >= node::kMinSeedPushKeyLength) {
      o.seed_push_key = *push_key;
      g->manager_->SetSeedPushKey(*push_key);
    } else {
      logging::Warn(logging::kCatSystem, kComponent,
                    "ZOVUDUV_SEED_PUSH_KEY ignoriert: mindestens %d Zeichen noetig",
                    node::kMinSeedPushKeyLength);
    }
  }
  o.clock = options.clock;
  // With the nodes' stop after it, the whole shutdown stays within 10 s.
  o.shutdown_deadline = kServerShutdownDeadline;
  o.local_wallets = g->access_.get();
  o.manager = g->access_.get();
  o.node_manager = g->manager_.get();
  o.updates = updates;
  o.update_loops = true;
  o.chain_export = [access = g->access_.get()] { return access->ChainToExport(); };
  g->remote_ = std::move(options.remote);
  o.light_mode = g->remote_ != nullptr;
  o.remote = g->remote_.get();
  o.light_proxy_get = api::MakeLightProxyGet(o.remote);
  std::shared_ptr<node::ChainSyncService> service = sync.service;
  api::StatusSources& st = o.status_sources;
  st.ordered_resync_running = [service] { return service->IsOrderedResyncRunning(); };
  st.catch_up_mode = [service] { return service->IsCatchUpMode(); };
  st.catch_up_info = [service] { return service->GetCatchUpInfo(); };
  st.http_fast_sync_running = [service] { return service->IsHTTPSyncRunning(); };
  st.network_fork_status = [service] { return service->GetNetworkForkStatus(); };
  st.chain_sync_status = [service] { return service->BuildChainSyncStatus(); };
  st.tip_sync_progress = [service] {
    return node::EncodeTipSyncProgress(service->GetTipSyncProgress());
  };
  st.fork_protection = [service] {
    const node::ForkProtectionStatus f = service->GetForkProtectionStatusDetails();
    return api::ForkProtectionStatus{f.active,      f.fork_halted,    f.isolated,          f.reason,
                                     f.fork_height, f.mismatch_count, f.last_repair_result};
  };
  st.network_sync = [service] {
    const node::DashboardSyncFields f = service->DashboardNetworkSyncFields();
    return api::NetworkSyncFields{f.local_height, f.tip, f.behind, f.sample_ok};
  };
  // The /metrics collector reads the same sync figures as the overview.
  o.metrics_network_sync = [service] { return service->ComputeNetworkSyncMetrics().ToJson(); };
  // The backup gauges; the manager owns the backup, so the server only borrows it.
  o.metrics_backup_status = [weak = std::weak_ptr<node::ChainBackupService>(backup)] {
    if (std::shared_ptr<node::ChainBackupService> b = weak.lock()) return b->GetChainBackupStatus();
    return boost::json::object{{"enabled", false}};
  };
  // The backup routes' repair and the tip-sync progress have no manager entry; the rest of the
  // backup and wipe routes go to the manager.
  o.chain_backup.schedule_corrupt_repair = [weak =
                                                std::weak_ptr<node::ChainBackupService>(backup)] {
    if (std::shared_ptr<node::ChainBackupService> b = weak.lock())
      b->MaybeScheduleBackupCorruptRepair();
  };
  o.chain_backup.tip_sync_progress = st.tip_sync_progress;
  // The feed and the poll show the strikes of the best local chain's tip.
  node::Manager* mgr = g->manager_.get();
  o.dashboard_sources.on_chain_strikes = [mgr] { return mgr->GetOnChainStrikes().counts; };
  o.dashboard_sources.strike_max = [mgr] { return static_cast<int>(mgr->GetDynamicStrikeMax()); };
  st.round_trend = [mgr] { return mgr->GetRoundTrendMetrics30m().ToJson(); };
  // The health route, the seed list and the poll show what the manager's watchdogs found.
  st.block_timing = [mgr] {
    const node::BlockTimingStats t = mgr->GetBlockTimingStats();
    return api::BlockTimingStats{static_cast<int>(t.slow_blocks), static_cast<int>(t.leader_skips)};
  };
  st.seed_health = [mgr] {
    std::map<std::string, api::SeedHealthEntry> out;
    for (const auto& [host, h] : mgr->GetSeedHealthStatus()) {
      out[host] = {h.online, h.last_check, h.offline_since, h.consecutive_fails};
    }
    return out;
  };
  g->vitals_sources_.round_metric_history = [mgr] {
    return static_cast<int64_t>(mgr->RoundMetricHistoryLength());
  };
  o.dashboard_sources.consensus_pools = [mgr] { return mgr->GetConsensusPools(); };
  st.seed_chain_integrity = [mgr] { return mgr->GetSeedChainIntegrity(); };
  st.seed_healthy = [mgr] { return mgr->IsSeedHealthy(); };
  o.dashboard_sources.chain_health = [mgr] { return mgr->GetChainHealth(); };
  // The seed cards name a seed host after the local node or peer behind its address.
  o.dashboard_sources.seed_names = [mgr] { return api::BuildSeedIPNameMap(mgr); };
  // The route and the feed report the same vitals as the log.
  st.vitals = g->vitals_sources_;
  o.dashboard_sources.vitals = g->vitals_sources_;
  st.leader_snapshot = [mgr] { return mgr->GetLeaderSnapshot(); };
  // The readiness reports read what the status routes read; the poll embeds two of them.
  reports::ReportDeps rd;
  rd.manager = mgr;
  rd.status = o.status_sources;
  rd.chain_health = o.dashboard_sources.chain_health;
  rd.clock = options.clock;
  rd.discovery.seed_list_address = [seed_list_address] { return seed_list_address; };
  auto built = std::make_shared<const reports::Reports>(std::move(rd));
  o.dashboard_sources.vnext_discovery = [built] { return built->DiscoveryStatus(); };
  o.dashboard_sources.vnext_reliability = [built] { return built->ReliabilityStatus(); };
  g->server_hooks_ = ServerHooks(o);
  g->server_ = std::make_unique<api::Server>(std::move(o));
  reports::RegisterReportRoutes(g->server_.get(), built);
  g->server_->LoadLightWallets();
  g->server_->LoadMasterConfig();
  g->server_->LoadAutoUpdateSetting();
  return g;
}

ProgramGraph::~ProgramGraph() {
  // The server and the access use the manager.
  server_.reset();
  access_.reset();
  manager_.reset();
  core::SetFastSyncFromSeeds(std::move(previous_fast_sync_));
}

node::HookStates ProgramGraph::WiredHooks() const {
  node::HookStates out = server_hooks_;
  // An unset ticker or last-block source reads the manager's own slot driver, and an unset
  // recent-table source the nodes' own tables, so none of them is listed.
  out.insert(out.end(),
             {
                 {"vitals.update_trigger_versions", bool(vitals_sources_.update_trigger_versions)},
                 {"vitals.round_metric_history", bool(vitals_sources_.round_metric_history)},
             });
  out.push_back({"core.fast_sync_from_seeds", fast_sync_ != nullptr});
  out.insert(out.end(), backup_hooks_.begin(), backup_hooks_.end());
  const node::HookStates manager = manager_->WiredHooks();
  out.insert(out.end(), manager.begin(), manager.end());

  node::HookStates nodes;
  std::map<std::string, size_t> at;
  for (const node::NodePtr& n : manager_->GetAllNodes()) {
    for (const node::HookState& h : n->WiredHooks()) {
      auto [it, added] = at.emplace(h.name, nodes.size());
      if (added) {
        nodes.push_back(h);
      } else {
        nodes[it->second].set = nodes[it->second].set && h.set;
      }
    }
  }
  out.insert(out.end(), nodes.begin(), nodes.end());
  return out;
}

}  // namespace zovuduv::cmd
