// The node manager: the one object of a process that owns its local nodes (at most three),
// hands out their ports, owns the shared block database, the consensus engine that all local
// nodes share, the notification list and the event queue of the live feed, and wires every
// callback through which a node reaches its siblings and the manager.
//
//   auto mgr = Manager::NewManager(4001, {"/ip4/1.2.3.4/tcp/4001/p2p/..."});
//   mgr->RestoreNodes(data_dir);
//   ZV_ASSIGN_OR_RETURN(auto node, mgr->CreateNode(cfg));
//   ...
//   mgr->StopAll();
//
// Ownership: the manager owns its nodes (shared with the readers that copied them), its engine,
// its state machine, its shared database handle and its task group; its destructor stops every
// node and joins every task it started, so nothing of the manager outlives it. The clock is not
// owned and must outlive the manager. Two managers in one process are independent (each keeps
// its own context of once-guards and start time), which lets tests run a restart as a second
// manager over the same data folder.
//
// Thread-safety: every public method may be called from any thread. `mu_` guards the node map,
// the ports and the other plain fields; it is held only to copy or change them, never across a
// node start or stop, a chain, host or hook call, a wait or I/O. Readers that need the node list
// without the manager lock load `nodes_snapshot_` (an immutable map swapped whole). Lock order
// where nesting cannot be avoided: manager -> node -> chain -> features -> engine -> host. Errors:
// German texts as util::Error values; nothing throws.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "config/node_config.h"
#include "consensus/engine.h"
#include "consensus/engine_v2.h"
#include "core/blockchain/blockchain.h"
#include "core/blockdb/blockdb.h"
#include "core/bond/bond.h"
#include "core/notifications/notification_center.h"
#include "core/update/proposal.h"
#include "httpclient/client.h"
#include "node/instance/log_components.h"
#include "node/instance/node.h"
#include "node/manager/epoch_set.h"
#include "node/manager/manager_services.h"
#include "node/manager/pos_metrics.h"
#include "node/manager/seed_peer_registry.h"
#include "node/manager/state.h"
#include "node/manager/sync_services.h"
#include "node/manager/watchdog_figures.h"
#include "node/rounds/consensus_v2_p2p.h"
#include "node/rounds/round_signals.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/shared_cell.h"
#include "util/sync.h"

namespace zovuduv::node {

inline constexpr int kMaxLocalNodes = 3;
inline constexpr int kMaxPremiumValidators = 50;
inline constexpr size_t kManagerEventCapacity = 500;
inline constexpr int kDefaultBaseP2PPort = 4001;
inline constexpr int kBaseAPIPort = 8080;
inline constexpr util::Nanos kPeerRegistrySweepInterval = std::chrono::hours(1);
inline constexpr util::Nanos kCreateFastSyncDelay = std::chrono::seconds(5);
inline constexpr util::Nanos kDivergenceRecoveryDelay = std::chrono::seconds(2);
inline constexpr util::Nanos kDivergenceEscalationDelay = std::chrono::seconds(5);

using NodePtr = std::shared_ptr<Node>;
using NodeMap = std::map<std::string, NodePtr>;

// State that would otherwise be process-wide, kept per manager, so that a second manager in the
// same process (a restart in a test) starts from scratch. The once-guards make each
// manager-wide service start at most once per manager however many nodes are created.
struct ManagerContext {
  util::WallTime process_start{};
  std::once_flag on_chain_seed_urls_once;
  std::once_flag seed_consistency_once;
  std::once_flag network_fork_watchdog_once;
  std::once_flag auto_push_once;
  std::once_flag peer_registry_sweep_once;
};

struct ManagerOptions {
  util::Clock* clock = nullptr;  // null: the process clock; not owned
  int base_p2p_port = 0;         // 0: 4001
  std::vector<std::string> bootstrap_peers;
  // The template every node is built with (host factory, chain loader, wallet key). Its clock
  // and engine are replaced by the manager's.
  NodeOptions node_options;
  ManagerServices services;       // null members: the no-op defaults
  int64_t genesis_timestamp = 0;  // handed to the engine
  // File operations of the shared block database; null: the real file system. Not owned; must
  // outlive the manager. Tests cut the power under it with a fault environment.
  pagestore::Env* block_db_env = nullptr;
  // The slot driver: off, the slot driver service is the one in `services` (tests that do
  // not produce blocks); on, the manager's own driver takes its place.
  struct SlotConsensus {
    bool enabled = false;
    // Asks the seeds (validator discovery, proposal relay and pull). Null: a client of the
    // project's HTTP client, made on first use.
    std::shared_ptr<httpclient::Client> seed_http;
  } slot_consensus;
  // The self-registration push, started with the first created node (StartPeerRegistryPush).
  struct PeerRegistryPush {
    // Where to push; unset: GetAllPVSeedTargetURLs (configured seeds, then the on-chain
    // premium validators).
    std::function<std::vector<std::string>()> targets;
    std::shared_ptr<httpclient::Client> client;  // null: the manager's client to the seeds
  } peer_registry_push;
};

// Holds the chain write lock when `held()`; gives it back on destruction.
class ChainWriteLockGuard;

// One node of the chain backup's node copies that can be re-created.
struct BackupNodeInfo {
  std::string name;
  std::string address;  // from its node.json; may be empty
  std::string role;     // from its node.json; may be empty
  friend bool operator==(const BackupNodeInfo&, const BackupNodeInfo&) = default;
};

class Manager {
 public:
  // Builds the engine (with its bond-count and demotion hooks), the state machine in READY, the
  // event queue, the notification list and an empty node map. Never fails.
  explicit Manager(ManagerOptions options);
  // The production form: the process clock and the default services.
  static std::unique_ptr<Manager> NewManager(int base_p2p_port,
                                             std::vector<std::string> bootstrap_peers);
  // StopAll, then joins every task of the manager.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- Chain write lock: a one-slot lock without owner, taken before a chain is replaced.
  // True when taken within `timeout`. Not re-entrant: a holder that asks again waits its
  // time-out and gets false.
  bool AcquireChainWriteLock(util::Nanos timeout) ZV_EXCLUDES(cwl_mu_);
  // Gives the lock back; nothing when it is free.
  void ReleaseChainWriteLock() ZV_EXCLUDES(cwl_mu_);
  bool IsChainWriteLocked() const ZV_EXCLUDES(cwl_mu_);

  // --- Creation (manager_create.cpp).
  // Checks the limit of three (the slot is reserved at once, so concurrent calls never exceed
  // it), gives the node its ports, builds it over the shared database (or its own), wires its
  // callbacks, starts it, registers it by role and starts its tasks. `stored` is the node.json
  // record the node was restored from: its promotion fields are kept instead of cleared.
  // Errors: "maximum von %d Nodes pro Computer erreicht", "node '%s' existiert bereits" (a
  // second node of a loaded name would share its folder and wallet), "node erstellen
  // fehlgeschlagen: %w", "node starten fehlgeschlagen: %w"; on each nothing is left behind but
  // the advanced port offset.
  // `wallet_key`, when given, takes the place of the template's (the key of wallets unlocked
  // after start-up).
  util::Result<NodePtr> CreateNode(config::Config cfg,
                                   std::optional<NodeMetadata> stored = std::nullopt,
                                   std::optional<WalletKey> wallet_key = std::nullopt)
      ZV_EXCLUDES(mu_);
  // The manager of a light server never gets a node: from now on CreateNode refuses with
  // "Im Light-Modus nicht verfuegbar".
  void RefuseNodes() { nodes_refused_.store(true); }

  // --- Roles and display names (manager_roles.cpp). Errors: the lookup's, and for SetNodeRole
  // the ladder, promotion and premium-limit refusals; all before anything changes.
  util::Result<> SetNodeDisplayName(const std::string& name, std::string display_name)
      ZV_EXCLUDES(mu_);
  util::Result<> SetNodeRole(const std::string& name, const std::string& role) ZV_EXCLUDES(mu_);
  util::Result<> ForceSetNodeRole(const std::string& name, const std::string& role)
      ZV_EXCLUDES(mu_);

  // --- Lookup, removal and shutdown (manager_remove.cpp).
  // Error: "node '%s' nicht gefunden".
  util::Result<NodePtr> GetNode(const std::string& name) const ZV_EXCLUDES(mu_);
  std::vector<NodePtr> GetAllNodes() const ZV_EXCLUDES(mu_);
  int NodeCount() const ZV_EXCLUDES(mu_);
  // The lock-free copy of the node map; never null, never changed after it was stored.
  std::shared_ptr<const NodeMap> NodesSnapshot() const;
  // The chain of the first node in name order; null without one.
  core::Blockchain* GetFirstBlockchain() const ZV_EXCLUDES(mu_);
  // The greatest tip-consistent chain (first in name order on equal heights), else the first
  // chain; null without chains. The pointer shares ownership of the node that owns the chain,
  // so a node removed meanwhile is freed only once the caller lets go.
  std::shared_ptr<core::Blockchain> GetPreferredBlockchain() const ZV_EXCLUDES(mu_);
  NodePtr GetPreferredNode() const ZV_EXCLUDES(mu_);
  uint64_t MaxLocalChainHeight() const ZV_EXCLUDES(mu_);
  // Refuses a node whose wallet still holds coins ("node '%s' hat noch %.8f ZIDE auf der Wallet
  // (%s). Bitte zuerst alle Coins transferieren"); otherwise takes it out of the map and the
  // engine and stops it after the lock is released. Its folder stays on disk.
  util::Result<> RemoveNode(const std::string& name) ZV_EXCLUDES(mu_);

  // --- Light nodes (folder "light_<name>" of the data directory, 0755) ---
  // Builds, attaches (to the first full node in name order that has a host and a protocol
  // handler) and starts a light node. The name follows the node-name rule. Errors:
  // "ungueltiger Node-Name: %q", "light-node %s existiert bereits", "datenverzeichnis
  // erstellen fehlgeschlagen: %w", the factory's.
  util::Result<std::shared_ptr<LightNode>> CreateLightNode(const std::string& name)
      ZV_EXCLUDES(mu_);
  std::shared_ptr<LightNode> GetLightNode(const std::string& name) const ZV_EXCLUDES(mu_);
  // In name order.
  std::vector<std::shared_ptr<LightNode>> GetAllLightNodes() const ZV_EXCLUDES(mu_);
  // Empties the table and stops the nodes that were in it (StopAll and the instance wipe).
  void DropLightNodes() ZV_EXCLUDES(mu_);
  // Ends the waits that requests may be parked in (a maintenance entry waiting for its
  // pauses), so the API server can drain before the nodes stop. StopAll does it too.
  void InterruptWaits();
  // Stops the slot driver and every node, joins the manager's tasks and closes the shared
  // database. Idempotent; the manager is used only on the way out afterwards. Must not be called
  // from one of the manager's own tasks.
  void StopAll() ZV_EXCLUDES(mu_);
  // The instance wipe's stop, callable from one of the manager's own tasks: stops the round
  // ticker and the chain backup, drops and stops the light nodes, unregisters, stops and drops
  // every node (joining only the nodes' own tasks), empties the port table, sets the port
  // offset to 0 and takes the shared database out and closes it. The manager's own loops keep
  // running and find no node and no database (readers get null, never a closed handle).
  void StopAndDropAllNodes() ZV_EXCLUDES(mu_);

  // --- Operator recovery. The work runs in the sync service (ChainSync) and the chain backup
  // (ChainBackup); each start returns at once and its job runs on a named task of the manager.
  // True when the wipe's task was started; false while a wipe of any kind, a restore of the
  // chain or an ordered resync runs.
  bool EmergencyWipeChainKeepNodes();
  bool EmergencyWipeChainAndBackupsKeepNodes();
  bool EmergencyWipeEntireInstance();
  bool IsEmergencyWipeRunning() const;
  // Started, or refused with one of the kRestore* reasons of manager_services.h.
  RestoreChainStart StartRestoreChainFromBackup();
  bool IsRestoreChainRunning() const;
  // The backup status report (with the "restore_chain_*" eligibility keys) and the manual runs.
  boost::json::object GetChainBackupStatus();
  void RunManualBackup();
  void RunManualBackupCatchUpVerify();
  // The version blocks of this process signal, or empty.
  std::string GetSignalingVersion() const;
  // Logs how many node folders on disk are not loaded.
  void ReloadNodesFromDisk() ZV_EXCLUDES(mu_);

  // --- Nodes kept in the chain backup's node copies (manager_backup_nodes.cpp).
  // The backed-up nodes that do not run here, by name: folders holding wallet.json or
  // node.json, with address and role from a readable node.json.
  std::vector<BackupNodeInfo> GetBackupNodes() const ZV_EXCLUDES(mu_);
  // Copies each named node's files from the backup into the data folder and creates the node
  // with its stored role and promotion fields; a failed name is skipped. The restored names, or
  // (when none was restored) the last failure: "DataDir nicht gesetzt", "keine Node-Namen
  // angegeben", "backup fuer %s nicht gefunden" (also for a name that is no plain folder name),
  // "Node %s laeuft bereits" (its files are left as they are), "verzeichnis fuer %s erstellen
  // fehlgeschlagen: %w", "keine Dateien fuer %s wiederhergestellt", "metadaten fuer %s nicht
  // lesbar: %w", "node %s erstellen fehlgeschlagen: %w".
  util::Result<std::vector<std::string>> RestoreSelectedNodesFromBackup(
      const std::vector<std::string>& names) ZV_EXCLUDES(mu_);
  bool HasMasterKey() const ZV_EXCLUDES(mu_);

  // --- Components and settings.
  consensus::Engine& engine() { return *engine_; }
  NodeStateControl& state() { return state_; }
  core::NotificationCenter& notifications() { return notifications_; }
  EventQueue& events() { return events_; }
  util::Clock* clock() const { return clock_; }
  util::WallTime start_time() const { return start_time_; }
  ruriro::TaskGroup& tasks() { return tasks_; }
  const ManagerServices& services() const { return services_; }
  // The services, distribution hooks, sync services and data services the manager was given,
  // by name, each with whether it is set (see hook_states.h). Its nodes list their own hooks
  // (Node::WiredHooks).
  HookStates WiredHooks() const ZV_EXCLUDES(mu_, seed_check_mu_);
  ManagerContext& context() { return context_; }
  int base_p2p_port() const { return base_p2p_port_; }
  std::string data_dir() const ZV_EXCLUDES(mu_);
  void set_data_dir(std::string dir) ZV_EXCLUDES(mu_);
  std::string dashboard_name() const ZV_EXCLUDES(mu_);
  void set_dashboard_name(std::string name) ZV_EXCLUDES(mu_);
  bool auto_mining_enabled() const { return auto_mining_enabled_.load(); }
  void set_auto_mining_enabled(bool on) { auto_mining_enabled_.store(on); }
  bool IsSharedSyncInProgress() const { return shared_sync_in_progress_.load() != 0; }
  // The shared sync lock itself, for jobs that take it by compare-and-swap 0 -> 1.
  std::atomic<int32_t>* shared_sync_flag() { return &shared_sync_in_progress_; }

  // The target of each chain's state-divergence hook: logs the divergence and, by its number,
  // starts the recovery catch-up (the first), the fork-protection record (after a rebuild) and
  // the ordered resync (every tenth) on the node's tasks. Nothing starts for a node that has
  // left the manager.
  void HandleStateDivergence(const std::string& node, const core::StateDivergenceInfo& info)
      ZV_EXCLUDES(mu_);

  // The engine's bond-count hook: the bond records naming `address` as candidate in the chain
  // of the first node of the lock-free copy; 0 without nodes or chain. Takes no manager lock.
  int ActiveBondCount(std::string_view address) const;
  // Whether a local chain binds the node name to the address (blocks produced, registration,
  // liveness records), bonds name the address as candidate, or the slot engine's validator
  // set (epoch or bootstrap set) names a validator the chain binds to no other address.
  bool HasChainStanding(std::string_view name, std::string_view address) const;

  // Takes the local nodes out of consensus and stops the slot driver; the updater's
  // before-apply hook calls it after pausing the validators.
  void DrainValidatorsBeforeBinaryReplace() ZV_EXCLUDES(mu_);

  // --- Restoration, shared database, backups and info views ---

  // Defined in node/manager_data_services.h, node/manager_shared_db.h and node/manager_info.h.
  struct DataServices;
  struct NodeEntry;
  struct MinerChainStats;

  // The outside services of restoration, the shared-database reset and the views (null
  // members get their do-nothing defaults). Set before RestoreNodes.
  void SetDataServices(const DataServices& services) ZV_EXCLUDES(mu_);

  // Start-up (manager_restore.cpp): restores every node folder of `data_dir` (at most three,
  // in name order) over the shared database, with the stored role, promotion state, cooldown
  // and scores, backs up the wallets and starts the manager loops. Returns the number of nodes
  // restored; failures are logged and the step skipped. An unreadable data folder gives 0
  // and starts nothing. Call once.
  int RestoreNodes(const std::string& data_dir) ZV_EXCLUDES(mu_);

  // Opens (and on the first start with per-node databases fills) "<data_dir>/blocks.db" and
  // makes it the database of every node created afterwards; on failure the nodes keep their
  // own databases. Starts the background index build on the manager's tasks when needed.
  void InitSharedBlockDB(const std::string& data_dir, const std::vector<NodeEntry>& entries)
      ZV_EXCLUDES(mu_);
  std::shared_ptr<core::BlockDB> SharedBlockDB() const ZV_EXCLUDES(mu_);
  // Puts `db` (null: none) in place of the shared database and returns the previous one,
  // which the caller closes once no chain holds it. Only under the chain write lock.
  std::shared_ptr<core::BlockDB> ExchangeSharedBlockDB(std::shared_ptr<core::BlockDB> db)
      ZV_EXCLUDES(mu_);
  // Whether every local chain takes a shared store in the data folder (its snapshots belong
  // beside it, see Blockchain::CheckRebindFolder): per-node stores of a fresh folder's first run
  // and the shared store of a restarted one both do. Error: the first chain's refusal, named.
  util::Result<> CheckChainsTakeSharedBlockDB() const ZV_EXCLUDES(mu_);
  // Makes `db`, a store opened in the data folder, the shared database and binds every local
  // chain to it, each loaded from it again. Checked first as above: on a refusal nothing is
  // swapped. The database it replaces (and a chain's own store) is closed only once no chain
  // holds it. Only under the chain write lock. Error: the refusal; or, after the swap, the
  // chains that did not take it (they keep their store, which then stays open).
  util::Result<> BindChainsToSharedBlockDB(std::shared_ptr<core::BlockDB> db) ZV_EXCLUDES(mu_);

  // A node's request to empty the shared database and fetch the chain again from the seeds.
  // Refused (false) while one runs, within 30 minutes of the last, above height 100 when no
  // seed has reached the local height (the next try is then possible after 10 minutes), and
  // when the wallet backup fails. Otherwise the reset runs on the manager's tasks (true).
  bool TriggerSharedDBReset() ZV_EXCLUDES(mu_);
  bool IsSharedDBResetInProgress() const { return shared_db_reset_in_progress_.load() != 0; }

  // Copies every node's wallet.json and node.json and master.json into a time-stamped folder
  // of "<data>/wallet_backups"; returns that folder. Errors: see node::BackupWallets, and
  // "kein Datenverzeichnis gesetzt".
  util::Result<std::string> BackupWallets(std::string_view reason) const ZV_EXCLUDES(mu_);
  // Names of local nodes whose wallet.json is missing on disk.
  std::vector<std::string> VerifyWalletsIntact() const ZV_EXCLUDES(mu_);

  // Info views (manager_info.cpp), one map per node in name order. The full view reads the
  // chains, the engine and the score views on every call; the cached one answers from memory
  // (see NodeInfoCache); the basic one asks no chain.
  std::vector<boost::json::object> GetAllNodeInfos() ZV_EXCLUDES(mu_);
  std::shared_ptr<const std::vector<boost::json::object>> GetAllNodeInfosCached();
  std::vector<boost::json::object> GetBasicNodeInfos() const ZV_EXCLUDES(mu_);

  // Start-up status. The ready flag is never cleared.
  void SetStartupStatus(std::string phase, std::string message) ZV_EXCLUDES(mu_);
  void SetStartupProgress(std::string phase, std::string message, int progress, int total)
      ZV_EXCLUDES(mu_);
  void SetStartupReady() ZV_EXCLUDES(mu_);
  void SetHardwareHint(int recommended_nodes, double cpu_mhps, int cpu_cores,
                       std::string cpu_category);
  boost::json::object GetStartupStatus() const ZV_EXCLUDES(mu_);

  // Consensus and transaction views (manager_views.cpp), built fresh on every call. Node lists
  // are walked in name order; no chain, engine or host is read under the manager's lock.
  // Transaction totals of the first node's chain: total_tx, pending_tx, total_burned_zivi and
  // total_burned_zide (four zeros without a node).
  boost::json::object GetTxStats() const ZV_EXCLUDES(mu_);
  // The slot engine's epoch pools and current slot (the engine's chain miners and attesters
  // without a slot engine or without nodes), and the preferred chain's last block.
  boost::json::object GetConsensusPools() const ZV_EXCLUDES(mu_);
  // The engine's leader snapshot with the local nodes and the reference node's chain tip and
  // host: the tallest validator chain (the last name among equals), else the first chain.
  boost::json::object GetLeaderSnapshot() ZV_EXCLUDES(mu_);

  // Per-miner statistics of the first node's chain, rebuilt at most every 30 s; empty
  // without a chain.
  std::map<std::string, MinerChainStats> GetMinerChainStats() ZV_EXCLUDES(mu_);
  // Blocks mined under `miner` at heights >= `height` in the first node's chain.
  uint64_t GetMinerBlocksMinedSince(const std::string& miner, uint64_t height) const;

  // --- end of restoration, shared database, backups and info views ---

  // --- Chain-derived validator metrics (manager_pool_scores.cpp, manager_strikes.cpp) ---
  // Every node holding the same chain computes the same values. The computations take no
  // manager lock; their state (career cache, score and strike snapshots) has its own locks.

  // Starts the 15-s task "pos-score-refresh" once per manager; later calls start nothing.
  void StartPoSScoreRefreshLoop() ZV_EXCLUDES(mu_);
  // One refresh: the scores of all validators and local nodes with the leader penalty as
  // discipline, stored as the snapshot when not empty.
  void RefreshPoSScoreSnapshot() ZV_EXCLUDES(mu_);
  // Replaces the score snapshot by a copy; an empty map changes nothing.
  void SetPoolSelectionScoreSnapshot(const std::map<std::string, int64_t>& scores);
  // A copy of the snapshot; none before the first non-empty result.
  std::optional<std::map<std::string, int64_t>> GetPoolSelectionScoresSnapshot() const;
  // Scores (breakdowns) of `names` at chain height h; `discipline` absent names count 0.
  std::map<std::string, int64_t> ComputeDisplayPoolSelectionScores(
      const MetricsChain& chain, const std::vector<std::string>& names,
      const std::map<std::string, int64_t>& discipline, uint64_t h);
  std::map<std::string, PoolScoreBreakdown> ComputeDisplayPoolSelectionScoreBreakdowns(
      const MetricsChain& chain, const std::vector<std::string>& names,
      const std::map<std::string, int64_t>& discipline, uint64_t h);
  // The career counters of `names` over heights 1..up_to (cache made on first use).
  std::map<std::string, CareerStats> GetPoSCareerStats(const MetricsChain& chain,
                                                       const std::vector<std::string>& names,
                                                       uint64_t up_to);
  void InvalidatePoSCareerCache();
  // The strikes of the best local chain's tip, recomputed when the tip moved (one computation
  // at a time; callers meanwhile get the stored copy). Copies.
  StrikeResult GetOnChainStrikes() ZV_EXCLUDES(mu_);
  // The strike maximum of the stored snapshot's pool, else of the chain's confirmed producers.
  int64_t GetDynamicStrikeMax() ZV_EXCLUDES(mu_);
  // How many strike computations ran (for tests and diagnostics).
  uint64_t strike_computations() const;
  // --- end of chain-derived validator metrics ---

  // --- Local distribution, relay and sibling sync ---
  // (manager_distribution.cpp, manager_relay.cpp, manager_sibling_sync.cpp). Siblings are
  // chosen by name from a copy of the node list; no manager lock is held while a sibling's
  // chain, pool or host is called, so every operation here is re-entrant (a sibling that takes
  // a block hands it on through the same calls). Network work runs on the manager's tasks.

  // The follow-ups of a distributed block that other subsystems own; a null member is skipped.
  struct DistributionHooks {
    // The client of the block push; null: the production client, made on first use.
    std::shared_ptr<httpclient::Client> push_client;
    std::function<void(const core::Block&)> record_block_for_update;
    std::function<void(uint64_t index, const std::string& hash)> trigger_peer_check;
    std::function<void(uint64_t index)> sweep_inactive_seed_peers;
    std::function<void(const core::Block&)> schedule_leader_prep;
    // The career-cache warm-up (pilot node, miners, statistics); single-flight through
    // pos_score_refresh_running().
    std::function<void()> pre_warm_career_cache;
    // The attestation of a co-hosted committee member for a proposal.
    std::function<void(Node& node, const std::string& block_hash, uint64_t index,
                       const std::string& prev_hash, uint64_t slot, uint64_t attempt)>
        sign_and_broadcast_attestation;
  };
  void SetDistributionHooks(DistributionHooks hooks);

  // Hands a block that `from_node` produced to its siblings, gossips it through their hosts,
  // pushes it to the configured push targets and starts the per-block follow-ups.
  void DistributeBlockToLocalNodes(const core::Block& block, const std::string& from_node)
      ZV_EXCLUDES(mu_);
  // A block that `receiver` accepted from `sender`: appended by siblings one behind, corrects a
  // sibling's differing tip (over the shared database by healing the in-memory view).
  void RedistributeReceivedBlock(const core::Block& block, const std::string& sender,
                                 const std::string& receiver) ZV_EXCLUDES(mu_);
  // The chain (from genesis) that `receiver` adopted from `sender`, brought to the siblings.
  void RedistributeSyncedChain(const std::vector<core::Block>& blocks, const std::string& sender,
                               const std::string& receiver, bool majority_repair) ZV_EXCLUDES(mu_);
  // The block at `height` of a sibling of `asking` (never of `asking` itself), or none.
  std::optional<core::Block> GetSiblingBlockAtHeight(uint64_t height, const std::string& asking)
      ZV_EXCLUDES(mu_);
  // The score refresh and the career warm-up share this flag (0 free, 1 running).
  std::atomic<int32_t>& pos_score_refresh_running() { return pos_score_refresh_running_; }
  // When a block last reached the local nodes from a peer (the epoch: never).
  util::WallTime last_block_mined_at() const ZV_EXCLUDES(mu_);

  // Adds a locally made transaction to every other local pool and broadcasts it once, from the
  // source node when it has a protocol handler, else from the first one that has.
  void DistributeTransaction(const core::Transaction& tx, const std::string& source)
      ZV_EXCLUDES(mu_);
  // A peer transaction `receiver` took: into the other pools, sent to nobody.
  void RedistributeReceivedTransaction(const core::Transaction& tx, const std::string& receiver)
      ZV_EXCLUDES(mu_);
  // Into the bond manager of every local chain, the receiver's included.
  void RedistributeBondRequest(const core::BondRequest& request, const std::string& receiver)
      ZV_EXCLUDES(mu_);
  // Co-hosted committee members with a validator role attest a legacy proposal.
  void RedistributeBlockProposal(const std::string& block_hash, uint64_t index,
                                 const std::string& prev_hash, uint64_t slot, uint64_t attempt,
                                 const std::vector<std::string>& committee,
                                 const std::string& sender) ZV_EXCLUDES(mu_);
  // The handshake's node lists; read the lock-free node copy.
  std::vector<network::SiblingNodeInfo> GetSiblingNodes(const std::string& own_name) const;
  std::vector<network::SiblingNodeInfo> GetKnownRemoteNodes(std::set<std::string> leave_out) const;

  // Brings the other local chains up to `source` after it was moved on outside the block flow:
  // stored blocks appended for a gap of 1 to 49, a rebuild otherwise.
  void SyncSiblingBlockchainsFromDB(const core::Blockchain* source) ZV_EXCLUDES(mu_);
  // Loads `chain` again after its database file was replaced.
  void ReloadChainFromDB(core::Blockchain& chain);
  // Deletes every state snapshot and rebuilds all ledger states from the stored blocks.
  boost::json::object EmergencyStateRebuild() ZV_EXCLUDES(mu_);
  // --- end of local distribution, relay and sibling sync ---

  // --- Tip votes, fork status and participation gate ---
  // The catch-up and seed-repair services and the HTTP client the fork check asks seeds with;
  // null: none (no seed is asked). Set before nodes are created.
  void SetChainSyncServices(std::shared_ptr<ChainSyncServices> services,
                            std::shared_ptr<httpclient::Client> http) ZV_EXCLUDES(mu_);
  // True while the local nodes stay out of consensus: the state machine forbids mining,
  // proposing or attesting, or a catch-up or its rejoin warm-up runs.
  bool IsConsensusParticipationBlocked() const ZV_EXCLUDES(mu_);
  // The nodes' fork report: the first report of a height above the last checked one (see the
  // gate in manager_fork_check.cpp) starts one check, 3 s later, on a task of the manager.
  void HandleImmediateForkCheck(uint64_t height, const std::string& local_hash,
                                const std::string& remote_hash) ZV_EXCLUDES(mu_);
  // One tip-vote check of the chain of `ref` at tip index `height`: raises or clears the fork
  // alarm, starts a repair on a minority verdict and a sync towards a longer chain.
  void CheckChainHealthAndRepair(const NodePtr& ref, const std::vector<NodePtr>& participating,
                                 uint64_t height, const std::string& local_hash,
                                 const std::string& trigger) ZV_EXCLUDES(mu_);
  // The fork alarm, the peers' tips and the local tip with its attestations (JSON keys as
  // served by the API).
  boost::json::object GetForkStatus() const ZV_EXCLUDES(mu_);
  bool IsForkDetected() const ZV_EXCLUDES(mu_);

  // --- Peer loops, seed lists and remote peers (manager_peer_loops.cpp, manager_seeds.cpp) ---
  // One pass each of the peer loops; restoration runs them on the manager's tasks. All of
  // them copy the node list and call the hosts without the manager lock.
  // Rewrites known_peers.json in the data folder from the peers every host reports now; no
  // peers or no data folder leave the file untouched. The only writer of that file.
  void SaveKnownPeers() ZV_EXCLUDES(mu_);
  // Sends a peer exchange from the node with the most live peers; returns the wait before the
  // next pass: 60 s from 8 peers on, else 20 s.
  util::Nanos PeerExchangePass() ZV_EXCLUDES(mu_);
  // Dials the active registry entries that no local host is connected to yet.
  void ConnectToPremiumRegistryPeers() ZV_EXCLUDES(mu_);
  // After 500 ms (unless stopped) dials the listen addresses of every other local host.
  void AutoConnectLocalNodes(Node& node, std::stop_token stop) ZV_EXCLUDES(mu_);
  // The full addresses of the peers connected to the hosts of the other local nodes.
  std::vector<std::string> CollectSiblingPeerAddrs(const std::string& excluded) const
      ZV_EXCLUDES(mu_);

  // The seed-peer list: own addresses (only while this process may take part in consensus),
  // then connected peers, then the registry's premium validators; no address twice, none
  // through loopback or a relay circuit.
  std::vector<boost::json::object> GetSeedPeers() const ZV_EXCLUDES(mu_);
  // True for addresses with a "/127.0.0.1", "/::1" or "/p2p-circuit" component.
  static bool IsSeedFilteredAddr(std::string_view multiaddr);
  // One merged record per remote node name (the highest height kept), by name.
  std::vector<network::PeerInfo> GetRemotePeerInfos() const ZV_EXCLUDES(mu_);
  // This machine's non-loopback interface addresses; empty when they cannot be listed.
  static std::set<std::string> GetOwnPublicIPs();
  // `hosts` without the entries equal to an own address.
  static std::vector<std::string> FilterOwnHosts(std::vector<std::string> hosts);
  // The configured seed hosts, then the public IPv4 hosts of the registry's entries. Takes no
  // manager lock.
  std::vector<std::string> GetRegistryHosts() const;
  // The public IPv4 address after the first "ip4" component of a registry address, printed
  // from its parsed form; none for anything else (names, private, loopback, link-local,
  // unspecified, multicast, malformed).
  static std::optional<std::string> RegistryHostOf(std::string_view multiaddr);
  // Further conditions for offering own addresses in the seed-peer list (an HTTP fast sync
  // running); false withholds them. Unset: none. The manager's own refusal of bulk history
  // (SeedMustRefuseHistoricalBulkSync) withholds them too.
  void SetOwnSeedAddrsCheck(std::function<bool()> check) ZV_EXCLUDES(seed_check_mu_);
  // --- end of peer loops, seed lists and remote peers ---

  // --- Round signals of the legacy protocol ---
  // A pre-commit from a peer: signals the active round it matches (a duplicate for that round
  // is dropped and logged), otherwise is kept as the pending pre-commit. Never waits.
  void NotifyPreCommitReceived(const std::string& leader, uint64_t round, uint64_t slot,
                               uint64_t attempt, uint64_t chain_height, const std::string& tip_hash)
      ZV_EXCLUDES(pending_pre_commit_mu_);
  // A proposal from a peer: signals the active round it matches; anything else is ignored.
  void NotifyBlockProposalReceived(const std::string& leader, uint64_t round, uint64_t slot,
                                   uint64_t attempt);
  // The queues the round's waiting phases take their signal from.
  RoundSignal& pre_commit_received() { return pre_commit_received_; }
  RoundSignal& round_proposal_received() { return round_proposal_received_; }
  // The pre-commit kept for a round that was not active when it came; cleared by taking it.
  std::optional<PendingPreCommit> TakePendingPreCommit() ZV_EXCLUDES(pending_pre_commit_mu_);
  // --- end of round signals of the legacy protocol ---
  // --- Slot consensus: messages, block builder, leader quarantine ---
  // (consensus_v2_p2p.cpp, manager_v2.cpp, manager_rounds.cpp)
  // The slot message state of this manager's process, made on first use and kept for the
  // manager's life (a new slot engine does not reset it); its task queue runs on the
  // manager's tasks.
  std::shared_ptr<V2P2PState> GetV2P2PState();
  // Installs `engine` on every local node present now: their slot handlers replace the
  // start-up ones. Returns the message object of each node by name; nodes created later keep
  // their start-up handlers until the next call.
  std::map<std::string, std::shared_ptr<V2NodeMessages>> InstallConsensusEngineV2(
      std::shared_ptr<consensus::EngineV2> engine) ZV_EXCLUDES(mu_);
  // The message object the last installation gave `name`; null when none.
  std::shared_ptr<V2NodeMessages> GetV2NodeMessages(const std::string& name) const ZV_EXCLUDES(mu_);
  // The block of `slot` for the local proposer `proposer`, built on its own chain: coinbase,
  // up to 100 pool transactions, the slot's committee and the slot's block time. None without
  // a chain, wallet or last block, or when the slot's height is not the chain's next one.
  std::optional<core::Block> BuildBlockV2(Node& proposer, const consensus::V2SlotState& slot);
  // The proposer's share of the block reward.
  static constexpr uint64_t SlotCoinbaseAmount(uint64_t reward) { return reward * 64 / 100; }
  // Counts one quarantine of `validator` and logs it; nothing for an empty name or a time to
  // live that is not positive. At most kMaxLeaderQuarantineNames names are kept (the one
  // reported first goes).
  void QuarantineLeaderWithMode(const std::string& validator, const std::string& reason,
                                uint64_t height, const std::string& tip_hash, util::Nanos ttl,
                                bool hard) ZV_EXCLUDES(mu_);
  // What a node's equivocation report does: a hard quarantine of 30 minutes.
  void QuarantineForEquivocation(const consensus::EquivocationEvidence& evidence) ZV_EXCLUDES(mu_);
  // Quarantines of `validator` since the manager was made; 0 for none.
  int LeaderQuarantineCount(const std::string& validator) const ZV_EXCLUDES(mu_);
  size_t LeaderQuarantineNames() const ZV_EXCLUDES(mu_);
  static constexpr size_t kMaxLeaderQuarantineNames = 1024;
  static constexpr util::Nanos kEquivocationQuarantineTtl = std::chrono::minutes(30);

  // The slot driver (manager_rounds.cpp, manager_slot_driver.cpp, manager_slot_exec.cpp): one
  // task per process runs every slot for all local validators. Start and stop take `mu_` only
  // to switch the flags; a stop then waits, without any lock, until the driver has finished
  // the step it is in (a commit under way is completed), so nothing is closed under it. A stop
  // from the driver's own task does not wait.
  using SlotEnginePtr = std::shared_ptr<consensus::EngineV2>;
  void StartRoundTickerIfNeeded() ZV_EXCLUDES(mu_);
  void StopRoundTickerIfRunning() ZV_EXCLUDES(mu_);
  bool round_ticker_running() const ZV_EXCLUDES(mu_);
  // The slot engine of the running (or last) driver; null before the first start.
  std::shared_ptr<consensus::EngineV2> slot_engine() const { return slot_engine_.Load(); }
  // When the driver is waiting: the monotonic time it waits until (tests move the fake clock
  // to it). None while it works or runs no slot.
  std::optional<util::MonoTime> SlotDriverParkedUntil() const;
  // Divides the snapshot's validator set into subnets (validator_subnet.h) and gives every
  // local validator with a host and a place in the set its peer set; nothing without a
  // snapshot or with an empty set. The driver calls it after each new epoch snapshot.
  void UpdateSubnetTopology(const core::EpochSnapshot* snapshot) ZV_EXCLUDES(mu_);

  // The next slot after the tip: its offset, and its start (none: at once). Pure.
  struct SlotTiming {
    uint64_t offset = 0;
    std::optional<util::WallTime> start;
  };
  static SlotTiming ComputeSlotTiming(util::WallTime now, util::WallTime tip_time,
                                      uint64_t tip_index, size_t validators);
  static uint64_t ComputeSlotOffset(util::WallTime now, util::WallTime tip_time);
  // The global validator set: the seeds' validators (the local mining ones only while no seed
  // answers), once it has stayed the same for 30 s (or the best set after 180 s). Empty when
  // `stop` ended it.
  std::vector<std::string> DiscoverGlobalValidators(consensus::EngineV2& engine,
                                                    std::stop_token stop) ZV_EXCLUDES(mu_);
  // The local node with the highest chain (the lowest name among equals); null without chains.
  NodePtr GetBestSlotNode() const;
  // The driver's slot steps; true when the slot's block is on the chain they watch.
  bool ExecuteSlotV2(const SlotEnginePtr& engine, const NodePtr& best,
                     const consensus::V2SlotState& slot, bool bootstrap, std::stop_token stop);
  bool ExecuteSlotAsProposer(const SlotEnginePtr& engine, const consensus::V2SlotState& slot,
                             std::stop_token stop);
  bool ExecuteSlotAsFollower(const SlotEnginePtr& engine, const NodePtr& best,
                             const consensus::V2SlotState& slot, std::stop_token stop);
  bool ExecuteBootstrapSlot(const SlotEnginePtr& engine, const consensus::V2SlotState& slot);
  bool ExecuteBootstrapFollower(const SlotEnginePtr& engine, const NodePtr& best,
                                const consensus::V2SlotState& slot, std::stop_token stop);
  // --- end of slot consensus ---
  // --- Validator lifecycle (manager_promotion.cpp, manager_pause_recovery.cpp,
  // manager_network_queries.cpp) ---
  // The 30-s maintenance loop on the manager's tasks: at its start the block pull loop, then
  // per tick the liveness check, the state-divergence auto-heal, the self-healing check and
  // the backup's threshold run, in that order. A pass longer than 30 s is followed at once by
  // one more; missed ticks are dropped. Only the first call starts it; StopAll ends it.
  void StartPromotionTicker();
  bool promotion_ticker_running() const { return promotion_ticker_running_.load(); }
  // Signs and pools a "validator_alive" for every local validator whose last record is more
  // than 10 blocks old, unless a sync runs or the peers are more than 20 blocks ahead.
  void CheckValidatorAlive() ZV_EXCLUDES(mu_);
  // One "validator_alive" of `node`, without the checks; failures are logged.
  void SendValidatorAliveTx(Node& node);
  // Asks a peer ahead (or on another tip at the same height) for blocks from 200 below the
  // tip, for each mining validator with sync trouble outside the 60-s self-heal cooldown.
  void CheckChainSelfHealing() ZV_EXCLUDES(mu_);
  // The peer the self-healing check asks: the highest above `local_height` with a tip hash
  // (the first of equals), else the first at that height with another, non-empty tip hash.
  static std::optional<size_t> ChooseSelfHealPeer(const std::vector<network::PeerInfo>& peers,
                                                  uint64_t local_height,
                                                  const std::string& local_tip_hash);
  // 200 below `local_height`, or 1 when it is 200 or less.
  static uint64_t SelfHealStartHeight(uint64_t local_height);
  // The bootstrap promotion of a node that starts as a peer: observes the network height for
  // up to 90 s and promotes the node while the network is at most 30 blocks high. Ends early
  // (silently) when the node leaves or changes role, or when `stop` is requested.
  void CheckBootstrapDelayedPromotion(const std::string& name, std::stop_token stop)
      ZV_EXCLUDES(mu_);
  // A signed "validator_pause" start of `duration` blocks; its hash. Errors: "duration_blocks
  // > max (720)" (refused before signing), the signing error, "TX-Pool akzeptiert
  // validator_pause nicht (evtl. Duplikat oder Validierung)".
  util::Result<std::string> SendValidatorPauseTxWithHash(Node& node, uint64_t duration,
                                                         const std::string& reason);
  // Errors: the signing error, "TX-Pool akzeptiert validator_pause clear nicht".
  util::Result<> SendValidatorPauseClearTx(Node& node);
  // Whether the node's chain can resolve its name (a mined block, a registry entry or a
  // liveness record): blocks take a pause only for such a validator.
  static bool ChainKnowsValidator(const Node& node);
  // Whether the node's chain holds a pause of its name (running or not yet over).
  static bool ChainRecordsPause(const Node& node);
  // "Validator %s ist der Chain noch nicht bekannt (…) — Pause nicht gesendet".
  static util::Error UnknownValidatorError(const std::string& name);
  // The pause route's action ("start" with 0 meaning 10 blocks, or "clear") for a local
  // validator. Errors: the lookup's, "Node %s ist kein Mining-Validator", "action muss start
  // oder clear sein", UnknownValidatorError for a start the chain cannot take yet, "Validator
  // %s ist auf der Chain nicht pausiert — kein clear gesendet", the senders'.
  util::Result<> SubmitValidatorPause(const std::string& name, const std::string& action,
                                      uint64_t duration) ZV_EXCLUDES(mu_);
  // Maintenance mode (manager_maintenance.cpp): the local validators paused on chain while
  // the machine is serviced, kept across restarts in "<data>/maintenance.json". The three
  // operations never fail as a whole; per-node failures are reported in the result maps.
  struct MaintenanceModeState {
    std::string state;
    std::string paused_at;  // RFC 3339, UTC, whole seconds
    uint64_t paused_height = 0;
    std::string paused_by;
    std::string validator_address;
  };
  // Sends a pause of 720 blocks for every local validator, waits (polling every 3 s, up to
  // 90 s on the manager's clock; StopAll ends the wait) until the chain holds them, stops the
  // validators' mining, marks them paused and saves the state. Runs on the caller's thread.
  boost::json::object EnterMaintenanceMode() ZV_EXCLUDES(mu_, maintenance_file_mu_);
  // Sends a pause clear and an alive transaction for every local validator, lifts the mark
  // and deletes the state file. Mining is not restarted.
  boost::json::object ExitMaintenanceMode() ZV_EXCLUDES(mu_, maintenance_file_mu_);
  // {"in_maintenance":false,"state":"running","can_pause":true} without a readable state;
  // otherwise the stored state with the whole minutes since `paused_at`.
  boost::json::object GetMaintenanceStatus() const ZV_EXCLUDES(mu_);
  // Marks the local validators paused again when a paused state is stored; sends nothing.
  void LoadMaintenanceModeOnStartup() ZV_EXCLUDES(mu_);
  // The state file. Load: none without a file (or data folder); errors "JSON-Unmarshal
  // fehlgeschlagen: %w" and the read error. Save: "JSON-Marshal fehlgeschlagen: %w", the write
  // error, "kein Datenverzeichnis gesetzt". Clear: a missing file is no error.
  util::Result<> SaveMaintenanceState(const MaintenanceModeState& state) const
      ZV_EXCLUDES(mu_, maintenance_file_mu_);
  util::Result<std::optional<MaintenanceModeState>> LoadMaintenanceState() const ZV_EXCLUDES(mu_);
  util::Result<> ClearMaintenanceState() const ZV_EXCLUDES(mu_, maintenance_file_mu_);
  // While the entry waits for its pauses: the monotonic time of its next poll (tests move the
  // fake clock to it).
  std::optional<util::MonoTime> MaintenanceWaitParkedUntil() const;

  // Pauses the local validators for 10 blocks and waits up to 120 s for two more blocks; at
  // most once per manager (a concurrent caller waits for the first, later ones return at
  // once). Runs on the manager's tasks, so StopAll ends the wait.
  void EnsureValidatorsPausedBeforeRestart();
  // The body of that pause (no once).
  void PrepareBinaryUpdateWithPause(std::stop_token stop) ZV_EXCLUDES(mu_);
  // The block builder's emergency test: the latest non-empty block of one local chain is over
  // 300 s old, 10 empty blocks stand at its tip, or 5 do and every local validator is paused
  // at the next height. False without a node with a chain.
  bool EmptyChainMiningEmergencyActive() const ZV_EXCLUDES(mu_);
  // True when at least one local validator with a chain exists and each is paused at `height`.
  bool AllLocalMiningValidatorsPausedOnChain(uint64_t height) const;
  // The time since the latest non-empty block (0 when the walk finds none) and the number of
  // empty blocks at the tip, walking at most kPauseRecoveryWalkDepth heights below it.
  struct TipPauseStats {
    util::Nanos age{0};
    uint64_t run = 0;
  };
  static TipPauseStats ChainTipPauseRecoveryStats(const core::Blockchain* chain,
                                                  util::WallTime now);
  static constexpr uint64_t kPauseRecoveryWalkDepth = 4096;
  // The signed transaction of `kind` from the node's wallet with its next chain nonce,
  // stamped by `clock`. Error: the wallet's signing error.
  static util::Result<core::Transaction> SignNodeTransaction(const Node& node,
                                                             std::string_view kind,
                                                             std::string data, util::Clock* clock);

  // Peer registry transactions (manager_peer_checks.cpp). Registration and checks are
  // signed transactions of a local validator; the sweep of silent seed peers changes no
  // ledger: its verdicts stay in this manager (address -> sweep height) and only keep the
  // swept endpoints out of the seed lists and the check targets, so every node's registry,
  // and with it its snapshots and its "Registry voll" verdicts, stays the chain's.
  //
  // A "peer_register" of `node`'s best public endpoint, paying RegistrationFeeFloor(); true
  // when the node already holds an entry (active or not; DEBUG line) or the own pool took it.
  // False for a locked wallet, no endpoint, a short balance (DEBUG line), a signing failure or
  // a refusal (WARN lines).
  bool TrySendPeerRegisterTX(Node& node, const std::string& reason);
  // The first own address without a loopback/private IPv4 part, else the first; empty without
  // a host or addresses.
  static std::string GetBestPublicMultiaddr(const Node& node);
  // At heights divisible by 3: the designated active validator, when it is a local one, dials
  // one active registry entry chosen by the block hash on a task ("executePeerCheck").
  void TriggerPeerCheck(uint64_t height, const std::string& hash) ZV_EXCLUDES(mu_, swept_mu_);
  // The check TriggerPeerCheck starts at `height`, if any: the checking node and its target.
  // The checker is the lowest-named local validator with a host, acting only when it is the
  // active validator at position height mod count (by name); the target is the unswept
  // active entry (by address) at the hash's first eight bytes, big-endian, mod their count.
  struct PeerCheckChoice {
    NodePtr node;
    core::PeerRegistryEntry entry;
  };
  std::optional<PeerCheckChoice> ChoosePeerCheck(uint64_t height, const std::string& hash) const
      ZV_EXCLUDES(mu_, swept_mu_);
  // Up to two dials of `entry` through the node's host, then a signed "peer_check" with the
  // outcome; `dial` replaces the host's dial (same contract as CheckPeerReachable).
  using PeerDial = std::function<util::Result<>(const std::string& multiaddr, std::stop_token)>;
  void ExecutePeerCheck(Node& node, const core::PeerRegistryEntry& entry, uint64_t height,
                        std::stop_token stop, const PeerDial& dial = {});
  // The leaders of the next slot's attempts (up to 3), prepared from the block just
  // distributed: a local leader stores its pre-commit and, with a committee, reconnects to it;
  // a remote leader and the committee get "mining_prep" (attempt 0) or "mining_standby" through
  // the first local node with a protocol. Nothing while participation is blocked.
  void ScheduleLeaderPrep(const core::Block& block) ZV_EXCLUDES(mu_);
  // The announcements for the attempts of `slot` after `height`, one per attempt the engine
  // can build a round for.
  std::vector<network::MiningPrepPayload> PlanLeaderPrep(uint64_t height, uint64_t slot);
  // At heights divisible by 10: remote active entries of the preferred chain without an
  // alive record in the last 30 blocks are marked swept (WARN line once per sweep).
  void SweepInactiveSeedPeers(uint64_t height) ZV_EXCLUDES(mu_, swept_mu_);
  // Swept and silent since: an alive record above the sweep height lifts the verdict.
  bool IsSweptSeedPeer(const core::Blockchain& chain, std::string_view address) const
      ZV_EXCLUDES(swept_mu_);
  // The active entries of `chain` less the swept ones, by ascending address.
  std::vector<core::PeerRegistryEntry> UnsweptRegistryEntries(const core::Blockchain& chain) const
      ZV_EXCLUDES(swept_mu_);

  // Premium validators' full chain (manager_premium.cpp). A premium node (or a validator
  // prepared for that role) keeps every block from 0: the run fills the missing heights below
  // the first stored one from a seed's block route, then from the backup's chunks, and
  // registers the node's endpoint once the chain is complete. Downloaded and chunk blocks are
  // staged in a temporary store beside blocks.db and written only when they link, hash by
  // hash, down from the first stored block (block 0 must be the genesis block).
  //
  // Archive mode on, backup, integrity watchdog and history fill started, then the run on a
  // task "premium-fullchain-prebuild-<name>". Only for "validator-premium" or a validator
  // whose bootstrap-candidate flag is set.
  void PrepareFullChainForPremiumCandidate(Node& node, const std::string& reason);
  // The full-chain run; one per node at a time (a second returns at once, DEBUG line).
  void EnsureFullChainForPV(Node& node, std::stop_token stop) ZV_EXCLUDES(full_chain_mu_);
  // "http://<host>:8080" of the configured seeds, then of the unswept active registry
  // entries with a public IPv4 part (by address, the node's own left out); distinct.
  std::vector<std::string> CollectAllSeedURLs(const Node& node) const;
  // Blocks written below `first` from `base` (batches of 500 from 0).
  uint64_t DownloadHistoryFromSeed(Node& node, core::BlockDB& db, const std::string& base,
                                   uint64_t first, std::stop_token stop);
  // Blocks written below the first stored height from the chain backup's chunks.
  uint64_t RestoreMissingBlocksFromBackup(Node& node, core::BlockDB& db);
  // A local archive chain, a completed history fill, its database gapless from 0 and the
  // integrity record OK.
  bool IsPVFullChainOnBoardReady() const ZV_EXCLUDES(seed_chain_integrity_mu_);
  // The seed-chain integrity verdict as a record (written by the integrity check and the
  // full-chain run; the same state GetSeedChainIntegrity reports).
  struct SeedChainIntegrity {
    bool ok = false;
    uint64_t gap_at = 0;
    std::string detail;
    util::WallTime check_time{};
  };
  SeedChainIntegrity SeedChainIntegrityRecord() const ZV_EXCLUDES(seed_chain_integrity_mu_);
  void SetSeedChainIntegrityRecord(SeedChainIntegrity record) ZV_EXCLUDES(seed_chain_integrity_mu_);
  // Premium history limits: blocks per request and transaction, bytes per block and answer.
  static constexpr uint64_t kHistoryBatch = 500;
  static constexpr size_t kHistoryMaxBlockBytes = size_t{4} << 20;
  static constexpr size_t kHistoryMaxAnswerBytes = size_t{64} << 20;

  // Network height and premium-validator count over the hosts' HTTP API (port 8080).
  // The non-zero heights the hosts answer within 10 s, in arrival order.
  std::vector<uint64_t> QueryHTTPNetworkHeights(const std::vector<std::string>& hosts);
  // The greatest height within [median, median + 50] (median: element n/2 of the sorted
  // list); 0 for none.
  static uint64_t RobustHTTPNetworkTip(std::vector<uint64_t> heights);
  // The seed hosts' height, cached for 45 s (a 0 is never cached).
  uint64_t QuerySeedNetworkHeight() ZV_EXCLUDES(mu_);
  // The registry hosts' height; 0 without hosts or answers.
  uint64_t QueryNetworkHeight();
  // The sum of the registry hosts' local premium validators.
  int QueryPeersForPVCount();
  // That sum, asked again after 5 s when the first is 2 or less (the larger answer).
  int QueryNetworkPVCount(std::stop_token stop = {});
  // --- end of validator lifecycle ---

  // --- Round metrics and operational events (manager_observability.cpp) ---
  // The round history and its reports live in the observability service
  // (services().observability); these forward to it, on the manager's clock.
  // One finished round attempt of the round loop; call with no manager lock held.
  void RecordRoundMetricFromResult(const RoundResult& result);
  // The per-round hook of the metrics endpoint (null clears it).
  void SetRoundPrometheusRecorder(std::function<void(const std::string&)> hook);
  RoundTrendMetrics GetRoundTrendMetrics30m() const;
  std::map<std::string, int> GetRoundResultHistogram30m() const;
  size_t RoundMetricHistoryLength() const;
  std::vector<boost::json::object> GetRecentRoundMetricsForAPI(int limit) const;
  std::vector<boost::json::object> GetRecentBlockTimelinesForAPI(int limit) const;
  boost::json::object GetBlockTimelineForAPI(uint64_t block_height) const;
  boost::json::object GetConsensusMetricsOverview();
  // Whether the local tip agrees with the peers' tips and the local consensus is quiet; each
  // call adds one sample to the report's history. Never fails.
  boost::json::object GetNetworkConsensusHealth();
  // The attester pool size the round loop last reported; each recorded event keeps it.
  int CurrentAttesterPoolSize() const ZV_EXCLUDES(mu_);
  void SetCurrentAttesterPoolSize(int n) ZV_EXCLUDES(mu_);
  // Records one operational event (kinds: operational_kinds.h); an empty kind is ignored.
  void RecordOperationalMetric(std::string_view kind);
  // Kind -> events of the last 30 minutes among the newest 512; only kinds that occurred.
  std::map<std::string, int> OperationalMetricCounts30m() const;
  // --- end of round metrics and operational events ---

  // --- Seed health monitor and block timing watchdog (manager_watchdogs.cpp) ---
  // Both start with the slot driver (StartRoundTickerIfNeeded), at most one of each at a time:
  // a start while one runs does nothing; a task that ended (StopAll, a fault) clears its flag,
  // so the next start runs it again.
  // Host -> the record of every seed host a check pass covered; a copy.
  std::map<std::string, SeedHealth> GetSeedHealthStatus() const ZV_EXCLUDES(seed_health_mu_);
  // Records whose host was offline at the last pass.
  int SeedsOfflineCount() const ZV_EXCLUDES(seed_health_mu_);
  // "seedHealthMonitor": a pass 45 s after the start, then every 5 minutes.
  void StartSeedHealthMonitor() ZV_EXCLUDES(mu_);
  // One pass: GET /api/version on port 8080 of every configured seed host, one after the
  // other (8 s each, through SeedHttpClient); status 200 is online. No lock is held during a
  // request.
  void CheckSeedHealth() ZV_EXCLUDES(seed_health_mu_);
  // The counts of the last analysis; zeros before the first.
  BlockTimingStats GetBlockTimingStats() const;
  // "blockTimingWatchdog": an analysis 120 s after the start, then every 120 s.
  void StartBlockTimingWatchdog() ZV_EXCLUDES(mu_);
  // One analysis of the preferred chain's last 30 blocks; nothing without a chain or below
  // height 5 (the counts stay).
  void AnalyzeBlockTiming() ZV_EXCLUDES(mu_);
  bool seed_health_monitor_running() const ZV_EXCLUDES(mu_);
  bool block_timing_watchdog_running() const ZV_EXCLUDES(mu_);
  // --- end of seed health monitor and block timing watchdog ---

  // --- Seed-side peer registry and self-registration (manager_peer_registry.cpp) ---
  // The registry of addresses other nodes registered here, made and loaded from the data
  // folder on first use.
  SeedPeerRegistry& peer_registry() ZV_EXCLUDES(mu_);
  // Stores one address a caller registered (saved in the background); false when the
  // registry's bounds refuse it, or before the manager has its data folder.
  bool RegisterExternalPeer(const std::string& multiaddr, const std::string& node_name,
                            const std::string& role) ZV_EXCLUDES(mu_);
  // The entries seen in the last 48 hours; none before the manager has its data folder.
  std::vector<RegisteredPeerEntry> GetRegisteredPeers() ZV_EXCLUDES(mu_);
  // Sweeps and saves the registry; nothing when it was never used.
  void SweepRegisteredPeers();
  using PeerRegistryPushOptions = ManagerOptions::PeerRegistryPush;
  // Starts the "peer-registry-push" loop once per manager on the manager's tasks (so StopAll
  // ends and joins it): a push 15 s after the start, then every 5 minutes, on the manager's
  // clock. CreateNode calls it with the manager's options.
  void StartPeerRegistryPush(PeerRegistryPushOptions options) ZV_EXCLUDES(peer_push_mu_);
  // One push of every local node's public addresses to every target; the requests started.
  int PushSelfToSeeds() ZV_EXCLUDES(mu_, peer_push_mu_);
  // --- end of seed-side peer registry and self-registration ---

  // --- Notification, governance and update relays (manager_update_relay.cpp) ---
  // What the process does with accepted update proposals and with update triggers; set once
  // before the nodes receive messages. Each hook is called without a lock held.
  struct UpdateRelayHooks {
    std::function<void(const core::UpdateProposal&)> on_update_proposal_accepted;
    std::function<void(const network::UpdateTriggerPayload&)> on_update_trigger;
  };
  void SetUpdateRelayHooks(UpdateRelayHooks hooks) ZV_EXCLUDES(relay_hooks_mu_);
  // The version proposals are compared with; the build version unless a test sets one.
  void SetRunningVersionForUpdates(std::string version) ZV_EXCLUDES(accept_mu_);
  // Sends a locally added notification to the peers of the first local node with a protocol
  // handler; the notification centre's broadcast hook.
  void BroadcastNotification(const core::Notification& n);
  // Installs BroadcastNotification as the notification centre's broadcast hook.
  void InitNotificationBroadcast();
  // A peer's notification, stored as remote once per id; never passed on.
  void HandleRemoteNotification(const network::NotificationPayload& n);
  // Through every local node with a protocol handler.
  void BroadcastGovProposalAll(const consensus::Proposal& p);
  // The vote, signed once by the voting node, goes out unchanged from every local node.
  void BroadcastGovVoteAll(const network::GovVotePayload& signed_vote);
  // Local notices of governance items taken from peers, once per stable key.
  void HandleGovProposalReceived(const std::string& id, const std::string& title,
                                 const std::string& proposer);
  void HandleGovVoteReceived(const std::string& id, const std::string& validator, bool choice);
  // Accepts a founder-signed proposal at most once: not older than the running version and,
  // within an hour of the last acceptance, only when newer than the active one. Acceptance
  // notifies, saves, starts signalling, passes it on to the peers and calls the hook.
  void BroadcastUpdateProposalWithProtection(const core::UpdateProposal& p) ZV_EXCLUDES(accept_mu_);
  void HandleUpdateProposal(const core::UpdateProposal& p) ZV_EXCLUDES(accept_mu_) {
    BroadcastUpdateProposalWithProtection(p);
  }
  // A trigger for the active proposal's version is passed to the hook at most once per 60 s;
  // any other version is dropped.
  void HandleUpdateTrigger(const network::UpdateTriggerPayload& t) ZV_EXCLUDES(seen_trigger_mu_);
  // Versions whose trigger was passed on.
  size_t UpdateTriggerVersionCount() const ZV_EXCLUDES(seen_trigger_mu_);
  // Counts a block for or against the active update proposal.
  void RecordBlockForUpdate(const core::Block& block);
  static constexpr util::Nanos kUpdateProposalRateLimit = std::chrono::hours(1);
  static constexpr int64_t kUpdateTriggerDedupSeconds = 60;
  static constexpr size_t kMaxSeenProposalHashes = 1024;
  // --- end of notification, governance and update relays ---
  // --- Seed chain integrity and seed-health verdict (manager_seed_integrity.cpp) ---
  // One verdict per manager on whether the archive database begins at block 0, kept under
  // its own lock (never taken while `mu_` is held), computed outside it and stored whole.
  // None of these returns an error; results are maps and log lines.

  // Starts the "seed-chain-integrity" loop once per manager on the manager's tasks: a check on
  // the caller's task, then one every 5 minutes. Nothing while the process is neither on a
  // seed position nor holds an archive chain; later calls after the start are no-ops.
  void StartSeedChainIntegrityWatchdog() ZV_EXCLUDES(mu_, seed_chain_integrity_mu_);
  // One check: stores the verdict (and logs a failure; the first failure after a pass
  // records `seed_chain_gap_detected`). Stores nothing off a seed position without archive.
  void RunSeedChainIntegrityCheckOnce() ZV_EXCLUDES(mu_, seed_chain_integrity_mu_);
  // Logs whether the stored range of the first chain with a database begins at block 0,
  // from metadata only.
  void LogChainStartupScan() ZV_EXCLUDES(mu_);
  // The block database of the first node (name order) whose chain is in archive mode.
  std::shared_ptr<core::BlockDB> ArchiveModeBlockDB() const ZV_EXCLUDES(mu_);
  // "seed_host" always; on a seed position the gap, the detail (when not empty) and, after
  // the first check, "chain_integrity_checked_at" (RFC 3339, local zone) and
  // "chain_contiguous_from_genesis".
  boost::json::object GetSeedChainIntegrity() const ZV_EXCLUDES(seed_chain_integrity_mu_);
  // The fork status with the integrity report, "chain_storage_quick" and the preferred
  // chain's tip attestation health laid over it.
  boost::json::object GetChainHealth() const ZV_EXCLUDES(mu_, seed_chain_integrity_mu_);
  // Archive chain, participation not blocked, no HTTP catch-up, a positive check at most
  // 900 s old and an attested tip of the preferred chain.
  bool IsSeedHealthy() const ZV_EXCLUDES(mu_, seed_chain_integrity_mu_);
  // On a seed position after a check: the negation of the stored verdict (its age does not
  // matter); false otherwise.
  bool SeedMustRefuseHistoricalBulkSync() const ZV_EXCLUDES(seed_chain_integrity_mu_);
  // The verdict's freshness limit for IsSeedHealthy.
  static constexpr util::Nanos kSeedIntegrityMaxAge = std::chrono::seconds(900);
  static constexpr util::Nanos kSeedIntegrityInterval = std::chrono::seconds(300);
  // --- end of seed chain integrity and seed-health verdict ---

  // --- Seed consistency watchdog and block auto-push (manager_seed_push.cpp) ---
  // "http://<ip>:8080/api/network/seed-peers" of the active entries of the first chain's peer
  // registry with a public IPv4 address, each address once.
  std::vector<std::string> GetOnChainPVSeedURLs() const;
  // "http://<host>:8080" of the configured seed hosts, then of the on-chain premium
  // validators, each once, in that order.
  std::vector<std::string> GetAllPVSeedTargetURLs() const;
  // Hands GetOnChainPVSeedURLs to the seed-list discovery of the network layer.
  void InstallOnChainSeedURLs();
  // The "seed-consistency-watchdog" loop (after 120 s, then every 600 s) and the
  // "auto-push-blocks" loop (after 180 s, then every 300 s), once per manager each, on the
  // manager's tasks and clock.
  void StartSeedConsistencyWatchdog();
  void StartAutoPushBlocksToSeeds();
  // One probe pass over the seed targets (this machine's own addresses left out), in
  // parallel; updates the per-seed quarantine records and logs their changes.
  void CheckSeedConsistency() ZV_EXCLUDES(seed_consistency_mu_);
  // One push pass: while this archive is healthy, every target 50 or more blocks behind gets
  // the missing blocks.
  void MaybeAutoPushBlocks() ZV_EXCLUDES(mu_, seed_chain_integrity_mu_);
  // Pushes blocks remote..local-1 to `target` in batches of 100, each only after the one
  // before added blocks; the sum of the `added` answers.
  uint64_t DoPushBlocksTo(const std::string& target, uint64_t remote, uint64_t local)
      ZV_EXCLUDES(mu_, seed_chain_integrity_mu_);
  // The height of the preferred chain; 0 without one.
  uint64_t GetLocalHeight() const ZV_EXCLUDES(mu_);
  // The premium promotion and demotion hooks and the dial of every on-chain premium validator.
  void OnPVPromotion(Node& node);
  void OnPVDemotion(Node& node);
  void ConnectToAllPVSeeds(Node& node);
  // What the consistency pass last saw of one seed.
  struct SeedHealthRecord {
    std::string url;
    uint64_t height = 0;
    std::string top_hash;
    bool reachable = false;
    bool quarantined = false;
    util::WallTime last_check{};
  };
  std::optional<SeedHealthRecord> SeedHealthOf(const std::string& url) const
      ZV_EXCLUDES(seed_consistency_mu_);
  // The seed loops ask with the manager's client to the seeds (slot_consensus.seed_http).
  // The key pushes carry as "X-Seed-Push-Key" (ZOVUDUV_SEED_PUSH_KEY); empty: none.
  void SetSeedPushKey(std::string key) ZV_EXCLUDES(seed_loop_mu_);
  static constexpr uint64_t kAutoPushMinGap = 50;
  static constexpr uint64_t kAutoPushBatch = 100;
  // --- end of seed consistency watchdog and block auto-push ---

 private:
  friend class ChainWriteLockGuard;

  // Replaces the snapshot with a copy of `nodes_`.
  void UpdateNodesSnapshotLocked() ZV_REQUIRES(mu_);

  // Creation helpers (manager_create.cpp). The node's task group is held weakly by its
  // callbacks: once the node has left the manager they start nothing.
  void WireCallbacks(Node& node, bool shared_db,
                     const std::shared_ptr<ruriro::TaskGroup>& node_tasks);
  void StartForwardEvents(const NodePtr& node, ruriro::TaskGroup& node_tasks);
  // Passes on what the node queued after its forwarding loop ended.
  void DrainNodeEvents(Node& node);
  // The shared part of StopAll and StopAndDropAllNodes: stops the round ticker, the chain
  // backup and the light nodes, takes every node and the shared database out (with
  // `reset_ports`, also the port table and offset), then unregisters and stops each node,
  // joining only its own tasks. Returns the database for the caller to close. With `stopped`,
  // the stopped nodes are handed there instead of being released here.
  std::shared_ptr<core::BlockDB> StopAndDetachNodes(bool reset_ports, NodeMap* stopped = nullptr)
      ZV_EXCLUDES(mu_);
  void OnSyncBehind(const std::string& node, uint64_t behind,
                    const std::shared_ptr<ruriro::TaskGroup>& node_tasks);
  void StartManagerWideServices();
  // Frees a reserved slot and port after a failed creation.
  void ReleaseReservation(int port, const std::string& asked_name) ZV_EXCLUDES(mu_);

  // Role helpers (manager_roles.cpp): the steps shared by the checked and the forced change.
  void ApplyRole(const NodePtr& node, const std::string& old_role, const std::string& role);
  // The node's task group; null once the node has left the manager.
  std::shared_ptr<ruriro::TaskGroup> NodeTasks(const std::string& name) const ZV_EXCLUDES(mu_);

  util::Clock* const clock_;
  ManagerContext context_;
  ManagerServices services_;
  NodeOptions node_template_;
  pagestore::Env* const block_db_env_;
  const int base_p2p_port_;
  const std::vector<std::string> bootstrap_peers_;

  // Destroyed after the nodes (declared before them): nodes hold a pointer to it.
  std::unique_ptr<consensus::Engine> engine_;
  NodeStateControl state_;
  core::NotificationCenter notifications_;
  EventQueue events_{kManagerEventCapacity};
  const util::WallTime start_time_;

  // Held by a creation while it claims its name, and by the start-up scan while it decides
  // about one folder and rebuilds its node.json: a folder whose name is claimed or loaded is
  // its creation's, never the scan's.
  util::Mutex folder_claim_mu_ ZV_ACQUIRED_BEFORE(mu_);
  mutable util::RWLock mu_;
  NodeMap nodes_ ZV_GUARDED_BY(mu_);
  // Each node's tasks (event forwarding, promotion check, catch-up, recovery): stopped and
  // joined when the node leaves, so none of them outlives its node's membership.
  std::map<std::string, std::shared_ptr<ruriro::TaskGroup>> node_tasks_ ZV_GUARDED_BY(mu_);
  // Creations between their slot reservation and their entry in `nodes_` (or their failure),
  // with the names they asked for.
  int pending_creations_ ZV_GUARDED_BY(mu_) = 0;
  std::set<std::string> pending_names_ ZV_GUARDED_BY(mu_);
  std::map<int, bool> used_ports_ ZV_GUARDED_BY(mu_);
  int next_port_offset_ ZV_GUARDED_BY(mu_) = 0;
  std::string data_dir_ ZV_GUARDED_BY(mu_);
  // The light nodes by name, and the names of creations under way (reserved, not yet entered).
  // The generation counts the table's drops, so that a creation that ran across one does not
  // enter a node into the new table.
  std::map<std::string, std::shared_ptr<LightNode>> light_nodes_ ZV_GUARDED_BY(mu_);
  std::set<std::string> pending_light_names_ ZV_GUARDED_BY(mu_);
  uint64_t light_generation_ ZV_GUARDED_BY(mu_) = 0;
  std::string dashboard_name_ ZV_GUARDED_BY(mu_);
  std::shared_ptr<core::BlockDB> shared_block_db_ ZV_GUARDED_BY(mu_);
  util::MonoTime last_shared_db_reset_ ZV_GUARDED_BY(mu_){};
  bool has_last_shared_db_reset_ ZV_GUARDED_BY(mu_) = false;
  std::string startup_phase_ ZV_GUARDED_BY(mu_) = "init";
  std::string startup_message_ ZV_GUARDED_BY(mu_) = "Initialisierung...";
  bool startup_ready_ ZV_GUARDED_BY(mu_) = false;
  int startup_progress_ ZV_GUARDED_BY(mu_) = 0;
  int startup_total_ ZV_GUARDED_BY(mu_) = 0;

  util::SharedCell<const NodeMap> nodes_snapshot_;
  std::atomic<int32_t> shared_db_reset_in_progress_{0};
  std::atomic<int32_t> shared_sync_in_progress_{0};
  std::atomic<bool> auto_mining_enabled_{false};
  std::atomic<bool> nodes_refused_{false};

  // The chain write lock: one slot, no owner.
  mutable util::Mutex cwl_mu_;
  mutable std::condition_variable cwl_cv_;
  bool cwl_held_ ZV_GUARDED_BY(cwl_mu_) = false;

  // Every task of the manager; the destructor stops and joins it before any member goes.
  ruriro::TaskGroup tasks_;

  // Restore and data

  // State of restoration, the reset and the views (defined in node/manager_data_state.h);
  // made with the manager, after `clock_` and `tasks_`.
  struct DataState;
  static std::shared_ptr<DataState> NewDataState(Manager* self);
  std::shared_ptr<DataState> data_ = NewDataState(this);

  // Steps of RestoreNodes and the reset.
  std::vector<NodeEntry> CollectNodeEntries(const std::string& data_dir)
      ZV_EXCLUDES(folder_claim_mu_, mu_);
  // Whether a node of this name runs or is being created.
  bool NameTaken(const std::string& name) const ZV_EXCLUDES(mu_);
  void RestoreStoredState(const NodePtr& node, const NodeMetadata& meta);
  void StartRestoreLoops();
  void RunSharedDBReset(std::stop_token stop);

  // end of restore and data

  // --- Local distribution, relay and sibling sync ---
  using NamedNodes = std::vector<std::pair<std::string, NodePtr>>;
  // Services whose relay is unset get the relay that calls this manager.
  static ManagerServices WithLocalRelay(Manager* self, ManagerServices services);
  // (name, node) of every node not named in `skip`, copied under the read lock.
  NamedNodes CopyNodesExcept(const std::set<std::string>& skip) const ZV_EXCLUDES(mu_);
  std::shared_ptr<const DistributionHooks> distribution_hooks() const;
  void HttpPushBlock(const core::Block& block);
  void NotifyBlockArrived();
  void PreWarmCareerCache();
  // Brings one sibling to the tip `block` of another local node; true when it changed.
  bool CorrectSiblingTip(Node& sibling, const core::Block& block, const core::Block& tip);

  // The manager's own hooks until SetDistributionHooks.
  static std::shared_ptr<const DistributionHooks> DefaultDistributionHooks(Manager* self);
  util::SharedCell<const DistributionHooks> distribution_hooks_{DefaultDistributionHooks(this)};
  std::atomic<int32_t> pos_score_refresh_running_{0};
  // State of the chain-derived validator metrics (node/manager/manager_pool_scores.h).
  struct PosMetricsState;
  std::shared_ptr<PosMetricsState> pos_metrics_ = NewPosMetricsState();
  static std::shared_ptr<PosMetricsState> NewPosMetricsState();
  std::shared_ptr<CareerCache> CareerCacheOf();
  // The tallest local chain, the lowest node name's on a tie; null without one.
  core::Blockchain* BestLocalChain() const ZV_EXCLUDES(mu_);
  // The warm-up's default: the refresh's names counted at the preferred chain's height.
  void WarmCareerCache();
  util::WallTime last_block_mined_at_ ZV_GUARDED_BY(mu_){};
  util::Mutex push_client_mu_;
  // Makes the end of the bootstrap phase one check-and-clear, so it is logged once.
  util::Mutex bootstrap_end_mu_;
  std::shared_ptr<httpclient::Client> push_client_ ZV_GUARDED_BY(push_client_mu_);
  // --- end of local distribution, relay and sibling sync ---

  // --- Tip votes and fork status ---
  struct TipVote;
  // Chooses the reference among the mining nodes and checks its tip.
  void RunImmediateForkCheck();
  // Raises the alarm once and tells the participants (the minority verdict's bookkeeping).
  void RaiseForkAlarm(const NodePtr& ref, const std::vector<NodePtr>& participating,
                      uint64_t height, const std::string& local_hash,
                      const std::vector<std::string>& fork_names, int fork_votes) ZV_EXCLUDES(mu_);
  // Runs `job` on the tasks of `route`; nothing once that node has left the manager.
  void StartRouteTask(const NodePtr& route, std::function<void()> job) ZV_EXCLUDES(mu_);
  uint64_t last_fork_check_height_ ZV_GUARDED_BY(mu_) = 0;
  bool fork_detected_ ZV_GUARDED_BY(mu_) = false;
  util::WallTime fork_detected_at_ ZV_GUARDED_BY(mu_){};
  std::shared_ptr<ChainSyncServices> chain_sync_services_ ZV_GUARDED_BY(mu_) =
      std::make_shared<ChainSyncServices>();
  std::shared_ptr<httpclient::Client> fork_http_client_ ZV_GUARDED_BY(mu_);
  // end of tip votes and fork status

  // --- Peer loops, seed lists and remote peers ---
  bool OffersOwnSeedAddrs() const ZV_EXCLUDES(seed_check_mu_, seed_chain_integrity_mu_);
  mutable util::Mutex seed_check_mu_;
  std::function<bool()> own_seed_addrs_check_ ZV_GUARDED_BY(seed_check_mu_);
  // --- end of peer loops, seed lists and remote peers ---

  // --- Round signals of the legacy protocol ---
  util::Mutex pending_pre_commit_mu_;
  std::optional<PendingPreCommit> pending_pre_commit_ ZV_GUARDED_BY(pending_pre_commit_mu_);
  RoundSignal pre_commit_received_;
  RoundSignal round_proposal_received_;
  // --- end of round signals of the legacy protocol ---
  // --- Slot consensus ---
  std::once_flag v2_once_;
  std::shared_ptr<V2P2PState> v2_state_;  // written once under v2_once_
  std::map<std::string, std::shared_ptr<V2NodeMessages>> v2_nodes_ ZV_GUARDED_BY(mu_);
  struct LeaderQuarantineRecord {
    int count = 0;
    uint64_t sequence = 0;  // order of the first report, for dropping the oldest name
  };
  std::map<std::string, LeaderQuarantineRecord> leader_quarantine_ ZV_GUARDED_BY(mu_);
  uint64_t leader_quarantine_sequence_ ZV_GUARDED_BY(mu_) = 0;

  // One start of the slot driver: its stop, and the end of its task.
  struct SlotDriverRun;
  // The slot driver service that runs this manager's own driver.
  static std::shared_ptr<SlotDriver> OwnSlotDriver(Manager* self);
  void SetupConsensusV2(const std::shared_ptr<consensus::EngineV2>& engine);
  // Gives the running engine and its handlers to local nodes created since it started.
  void InstallSlotEngineOnNewNodes() ZV_EXCLUDES(mu_);
  void RunConsensusV2(const std::shared_ptr<consensus::EngineV2>& engine, std::stop_token stop);
  // One pass of the driver loop; false when the driver must end at once.
  bool SlotDriverPass(const SlotEnginePtr& engine, std::stop_token stop);
  void ComputeAndSetEpoch(consensus::EngineV2& engine, Node& node, uint64_t height);

 public:
  // The snapshot the slot engine schedules `height` from on `chain`: the discovered set with
  // the genesis hash as seed up to the bootstrap height, with the epoch's seed in the rest of
  // epoch 1, the chain-derived set from epoch 2 on (cached per boundary block). Null before
  // discovery or without the boundary block.
  std::shared_ptr<const core::EpochSnapshot> ScheduledEpochSnapshot(const core::Blockchain& chain,
                                                                    uint64_t height)
      ZV_EXCLUDES(epoch_mu_);
  // The schedule ScheduledEpochSnapshot gives for `chain`; null while no slot engine runs.
  // The chain and this manager must outlive it.
  std::unique_ptr<SlotSchedule> SlotScheduleFor(const core::Blockchain& chain);
  // The round info with the slot engine's current proposer, committee and epoch set in place of
  // the round builder's when the slot engine runs.
  boost::json::object GetConsensusInfo() const;

 private:
  void UpdateLocalValidatorNamesV2(consensus::EngineV2& engine) const;
  // Sleeps on the clock and records the wait for SlotDriverParkedUntil; false when stopped.
  bool SlotSleep(util::Nanos d, std::stop_token stop);
  // Polls `done` every `poll` for up to `limit`; true when it held, false on stop or time-out.
  bool SlotPoll(util::Nanos limit, util::Nanos poll, std::stop_token stop,
                const std::function<bool()>& done);
  // The message object of `node` (a fresh, unregistered one for a node created after the
  // engine was installed).
  std::shared_ptr<V2NodeMessages> SlotMessagesFor(
      const NodePtr& node, const std::shared_ptr<consensus::EngineV2>& engine);
  std::shared_ptr<httpclient::Client> SeedHttpClient();
  // Commits `block` on `proposer`'s chain and hands it on; the AddBlock error otherwise.
  util::Result<> CommitSlotBlock(const SlotEnginePtr& engine, const NodePtr& proposer,
                                 const core::Block& block);
  // Counts a committed slot block for its proposer (mining stats and the validator registry)
  // and for the attesters it gathered.
  void RecordSlotBlockMined(Node& proposer, const core::Block& block);

  const ManagerOptions::SlotConsensus slot_options_;
  // Held for a whole start and for the flag switch of a stop (never by the driver), so that
  // starts and stops take effect in the order they were called.
  std::mutex slot_control_mu_;
  std::shared_ptr<SlotDriverRun> slot_run_ ZV_GUARDED_BY(mu_);
  bool round_ticker_running_ ZV_GUARDED_BY(mu_) = false;
  util::SharedCell<consensus::EngineV2> slot_engine_;
  std::atomic<int64_t> slot_parked_until_ns_{-1};
  util::Mutex seed_http_mu_;
  std::shared_ptr<httpclient::Client> seed_http_ ZV_GUARDED_BY(seed_http_mu_);
  struct CachedEpoch {
    std::string boundary_hash;
    std::shared_ptr<const core::EpochSnapshot> snapshot;
  };
  mutable util::Mutex epoch_mu_;
  std::map<uint64_t, CachedEpoch> epoch_cache_ ZV_GUARDED_BY(epoch_mu_);
  // --- end of slot consensus ---
  // --- Validator lifecycle ---
  void RunPromotionPass();
  std::atomic<bool> promotion_ticker_running_{false};  // never cleared
  std::once_flag pause_before_restart_once_;
  // Maintenance mode: the entry's wait ends when StopAll requests this; entry and exit write
  // or delete the state file one after the other.
  std::stop_source maintenance_stop_;
  mutable util::Mutex maintenance_file_mu_;
  std::atomic<int64_t> maintenance_parked_until_ns_{-1};
  uint64_t cached_seed_network_height_ ZV_GUARDED_BY(mu_) = 0;
  util::MonoTime cached_seed_network_height_at_ ZV_GUARDED_BY(mu_){};
  // --- end of validator lifecycle ---
  // --- Round metrics and operational events ---
  int current_attester_pool_size_ ZV_GUARDED_BY(mu_) = 0;
  OperationalEventRing operational_events_{clock_};
  // --- end of round metrics and operational events ---
  // --- Seed health monitor and block timing watchdog ---
  bool seed_health_monitor_running_ ZV_GUARDED_BY(mu_) = false;
  bool block_timing_watchdog_running_ ZV_GUARDED_BY(mu_) = false;
  // Never held during a request, nor together with `mu_`.
  mutable util::RWLock seed_health_mu_;
  std::map<std::string, SeedHealth> seed_health_ ZV_GUARDED_BY(seed_health_mu_);
  std::atomic<int64_t> slow_blocks_last30_{0};
  std::atomic<int64_t> leader_skips_last30_{0};
  // --- end of seed health monitor and block timing watchdog ---
  // --- Seed-side peer registry and self-registration ---
  std::once_flag peer_registry_once_;
  std::unique_ptr<SeedPeerRegistry> peer_registry_;  // written once under peer_registry_once_
  std::atomic<bool> peer_registry_made_{false};
  std::atomic<int32_t> peer_registry_started_{0};
  // The registry may be made: it is already, or the data folder is known.
  bool PeerRegistryReady() const ZV_EXCLUDES(mu_);
  const PeerRegistryPushOptions peer_push_options_;  // what CreateNode starts the push with
  // Nodes whose full-chain run is under way.
  util::Mutex full_chain_mu_;
  std::set<std::string> full_chain_running_ ZV_GUARDED_BY(full_chain_mu_);
  // Stages, checks and writes the blocks `fetch` stages below the first stored height.
  uint64_t FillBelowFirstHeight(
      Node& node, core::BlockDB& db,
      const std::function<void(core::BlockDB& staging, uint64_t first)>& fetch,
      const std::string& source);
  // Seed peers swept by this manager: validator address -> sweep height.
  mutable util::Mutex swept_mu_;
  std::map<std::string, uint64_t, std::less<>> swept_seed_peers_ ZV_GUARDED_BY(swept_mu_);
  util::Mutex peer_push_mu_;
  PeerRegistryPushOptions peer_push_ ZV_GUARDED_BY(peer_push_mu_);
  // --- end of seed-side peer registry and self-registration ---
  // --- Notification, governance and update relays ---
  // Step 6 of the acceptance: one local node passes the proposal on.
  void PassUpdateProposalOn(const core::UpdateProposal& p);
  mutable util::Mutex relay_hooks_mu_;
  UpdateRelayHooks relay_hooks_ ZV_GUARDED_BY(relay_hooks_mu_);
  // The acceptance lock: proposals arriving at several local nodes go one after the other.
  util::Mutex accept_mu_;
  std::set<std::string> seen_proposal_hashes_ ZV_GUARDED_BY(accept_mu_);
  std::deque<std::string> seen_proposal_order_ ZV_GUARDED_BY(accept_mu_);
  std::optional<util::WallTime> last_proposal_broadcast_ ZV_GUARDED_BY(accept_mu_);
  std::string running_version_ ZV_GUARDED_BY(accept_mu_);
  mutable util::Mutex seen_trigger_mu_;
  std::map<std::string, int64_t> seen_trigger_versions_ ZV_GUARDED_BY(seen_trigger_mu_);
  // --- end of notification, governance and update relays ---
  // --- Seed chain integrity and seed-health verdict ---
  mutable util::RWLock seed_chain_integrity_mu_;
  bool seed_chain_integrity_ok_ ZV_GUARDED_BY(seed_chain_integrity_mu_) = false;
  uint64_t seed_chain_integrity_gap_at_ ZV_GUARDED_BY(seed_chain_integrity_mu_) = 0;
  std::string seed_chain_integrity_detail_ ZV_GUARDED_BY(seed_chain_integrity_mu_);
  // The epoch: no check has run.
  util::WallTime seed_chain_integrity_check_time_ ZV_GUARDED_BY(seed_chain_integrity_mu_){};
  bool seed_chain_watchdog_running_ ZV_GUARDED_BY(mu_) = false;  // never reset
  bool HasArchiveChain() const ZV_EXCLUDES(mu_);
  // --- end of seed chain integrity and seed-health verdict ---
  // --- Seed consistency watchdog and block auto-push ---
  // Targets without this machine's own addresses.
  std::vector<std::string> SeedTargetsWithoutOwn() const;
  mutable util::RWLock seed_consistency_mu_;
  std::map<std::string, SeedHealthRecord> seed_consistency_ ZV_GUARDED_BY(seed_consistency_mu_);
  mutable util::Mutex seed_loop_mu_;
  std::string seed_push_key_ ZV_GUARDED_BY(seed_loop_mu_);
  std::atomic<int32_t> seed_consistency_started_{0};
  std::atomic<int32_t> auto_push_started_{0};
  std::atomic<bool> on_chain_seed_urls_installed_{false};
  // --- end of seed consistency watchdog and block auto-push ---
};

// RAII form of the chain write lock: releases on destruction only what it took.
class ChainWriteLockGuard {
 public:
  ChainWriteLockGuard(Manager* mgr, util::Nanos timeout)
      : mgr_(mgr), held_(mgr->AcquireChainWriteLock(timeout)) {}
  ~ChainWriteLockGuard() {
    if (held_) mgr_->ReleaseChainWriteLock();
  }
  ChainWriteLockGuard(const ChainWriteLockGuard&) = delete;
  ChainWriteLockGuard& operator=(const ChainWriteLockGuard&) = delete;
  bool held() const { return held_; }

 private:
  Manager* const mgr_;
  const bool held_;
};

// RAII form of a try-flag (a 32-bit integer switched from 0 to 1 by compare-and-swap): clears
// the flag on destruction only when this guard set it.
class TryFlagGuard {
 public:
  explicit TryFlagGuard(std::atomic<int32_t>* flag) : flag_(flag) {
    int32_t expected = 0;
    held_ = flag_->compare_exchange_strong(expected, 1);
  }
  ~TryFlagGuard() {
    if (held_) flag_->store(0);
  }
  TryFlagGuard(const TryFlagGuard&) = delete;
  TryFlagGuard& operator=(const TryFlagGuard&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<int32_t>* const flag_;
  bool held_ = false;
};

}  // namespace zovuduv::node
