// The manager's chain synchronisation service: the shared sync state (SyncContext), the
// catch-up mode and its participation gate, the HTTP catch-up overlay, the seed roots this
// process can reach, the choice of a seed that other seeds confirm, the common checkpoint
// with a seed, and the estimate of the network tip. It implements the two interfaces the
// manager owns (ChainSync, ChainSyncServices); the entry point builds it, hands it to the
// manager and then attaches it.
//
//   auto sync = std::make_shared<ChainSyncService>(options);
//   m.services.chain_sync = sync;
//   auto mgr = std::make_unique<Manager>(std::move(m));
//   sync->Attach(mgr.get());
//   mgr->SetChainSyncServices(sync, sync->http());
//
// Ownership: the manager holds the service; the service points back at the manager, which must
// outlive every call (the background refresh runs on the manager's tasks, which the manager
// joins before it goes). Before Attach every question gets its do-nothing answer.
// Thread-safety: every method may be called from any thread, never while the caller holds the
// manager's lock; no lock is held across a request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/blockchain/blockchain.h"
#include "core/blockdb/blockdb.h"
#include "core/fastsync/fast_sync.h"
#include "httpclient/client.h"
#include "node/manager/manager.h"
#include "node/manager/manager_services.h"
#include "node/manager/sync_services.h"
#include "node/sync/fork_protection.h"
#include "node/sync/fork_watchdog.h"
#include "node/sync/network_tip.h"
#include "node/sync/seed_answers.h"
#include "node/sync/sync_context.h"
#include "node/sync/sync_status.h"
#include "node/sync/tip_progress.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

class EmergencyWipes;

// The seeds' request time-out of the ordered resync, and that of the seed-list page and the
// history probes.
inline constexpr util::Nanos kResyncRequestTimeout = std::chrono::seconds(10);
inline constexpr util::Nanos kSeedListPageTimeout = std::chrono::seconds(5);
inline constexpr util::Nanos kHistoryProbeTimeout = std::chrono::seconds(5);
// Peers count as fresh for the tip estimate while seen this recently.
inline constexpr util::Nanos kTipFreshPeerWindow = std::chrono::seconds(120);
// The cached seed height is refreshed when older than this.
inline constexpr util::Nanos kSeedHeightCacheStale = std::chrono::seconds(45);

// The HTTP catch-up: the gap from which it starts by itself, the age of a stale tip, and the
// gap from which a failed tip-first sync downloads the whole database.
inline constexpr int64_t kCatchUpMinGap = 50;
inline constexpr util::Nanos kStaleTipAge = std::chrono::seconds(45);
inline constexpr util::Nanos kCatchUpMaxDelay = std::chrono::seconds(30);
inline constexpr uint64_t kTurboSyncMinGap = 10000;
inline constexpr util::Nanos kCatchUpProbeTimeout = std::chrono::seconds(5);
// The epoch and batch download: the epoch phase only this far behind; the request limits.
inline constexpr uint64_t kEpochPhaseMinGap = 2000;
inline constexpr util::Nanos kBatchRequestTimeout = std::chrono::seconds(60);
inline constexpr util::Nanos kEpochRequestTimeout = std::chrono::seconds(120);
inline constexpr util::Nanos kHashProbeTimeout = std::chrono::seconds(10);
inline constexpr util::Nanos kFullResetRequestTimeout = std::chrono::seconds(120);
// A block list over the byte cap is asked again with half the limit, down to this.
inline constexpr uint64_t kMinShrunkBatchLimit = 100;
// Tip-first sync: the window below the seed's tip, and its request size.
inline constexpr uint64_t kTipWindow = 500;
inline constexpr uint64_t kTipBatch = 100;
// The seed snapshot of a full chain reset: compressed and inflated caps.
inline constexpr uint64_t kMaxSeedSnapshotCompressed = uint64_t{256} << 20;
inline constexpr uint64_t kMaxSeedSnapshotInflated = uint64_t{1} << 30;
// The history fill: period, batch, request limit, failures before the pause, the growth that
// ends it, the rest after a stored batch and the status log's length.
inline constexpr util::Nanos kHistoryFillPeriod = std::chrono::seconds(30);
inline constexpr uint64_t kHistoryFillBatch = 200;
inline constexpr util::Nanos kHistoryFillRequestTimeout = std::chrono::seconds(30);
inline constexpr int kHistoryFillMaxFailures = 5;
inline constexpr uint64_t kHistoryFillRetryGrowth = 10;
inline constexpr util::Nanos kHistoryFillRest = std::chrono::seconds(2);
inline constexpr size_t kHistoryFillLogEntries = 18;
// The ordered resync: the wait for the chain write lock, the request size of its ordered
// phase, the gap from which the batch download goes first, the wait after a failed pass, the
// failures in a row that end it, and the time without progress that ends it.
inline constexpr util::Nanos kResyncChainLockWait = std::chrono::seconds(15);
inline constexpr uint64_t kResyncBatch = 50;
inline constexpr uint64_t kResyncBulkMinGap = 50;
inline constexpr util::Nanos kResyncFailedPassWait = std::chrono::seconds(3);
inline constexpr int kResyncMaxFailures = 15;
inline constexpr util::Nanos kResyncNoProgressLimit = std::chrono::minutes(10);
// Its watchdog: the time at one height that counts as stuck, the wait for the job to obey and
// before the fresh start, and the poll of that wait.
inline constexpr util::Nanos kResyncWatchdogStuckLimit = std::chrono::minutes(12);
inline constexpr util::Nanos kResyncWatchdogRestartWait = std::chrono::seconds(30);
inline constexpr util::Nanos kResyncWatchdogPoll = std::chrono::milliseconds(500);
// The block pull: its period, request time-out and largest request; a chain that cannot be
// read is left alone this long after start, and handed to the ordered resync at most this
// often.
inline constexpr util::Nanos kBlockPullPeriod = std::chrono::seconds(1);
inline constexpr util::Nanos kBlockPullTimeout = std::chrono::seconds(2);
inline constexpr uint64_t kBlockPullMaxBlocks = 80;
inline constexpr util::Nanos kCorruptChainGrace = std::chrono::seconds(30);
inline constexpr util::Nanos kPullResyncCooldown = std::chrono::seconds(90);
// The "keine HTTP-Seed-Roots" warning of the pull loop at most this often (DEBUG between).
inline constexpr util::Nanos kNoRootsWarnInterval = std::chrono::minutes(1);
// The sync-stuck watchdog: its period and the time without progress that counts as stuck
// with and without connected peers.
inline constexpr util::Nanos kSyncStuckPeriod = std::chrono::seconds(120);
inline constexpr util::Nanos kSyncStuckLimitWithPeers = std::chrono::seconds(480);
inline constexpr util::Nanos kSyncStuckLimitAlone = std::chrono::seconds(240);

// The start-up pipeline: the seeds' status time-out, the pause before asking again when the
// seeds are not above the memo, the pause before the second check, the lag it tolerates, the
// chain it always syncs when nothing answers, the poll while a peer sync holds the shared lock,
// and the time after which the node may mine anyway.
inline constexpr util::Nanos kHealthySeedTimeout = std::chrono::seconds(6);
inline constexpr util::Nanos kTrustedHeightRetryWait = std::chrono::seconds(4);
inline constexpr util::Nanos kSyncBootstrapSecondCheckWait = std::chrono::seconds(2);
inline constexpr uint64_t kSyncBootstrapMaxLag = 5;
inline constexpr uint64_t kSyncBootstrapSmallChain = 50;
inline constexpr util::Nanos kSharedSyncPoll = std::chrono::milliseconds(200);
inline constexpr util::Nanos kSyncBootstrapTimeout = std::chrono::seconds(300);

// The greatest "chain: <n>" (any letter case, blanks around the colon; the first per line) of
// the memo file at `path`; none when the file is missing or holds no value above 0.
std::optional<uint64_t> ReadLastMemoChainHeight(const std::string& path);
// Appends "<local time> chain:<n> local:<l> <reason>" to sync_reference.log in `data_dir`
// (created 0644); nothing for an empty folder. A failed open is logged; nothing throws.
void AppendSyncMemo(const std::string& data_dir, uint64_t network_height, uint64_t local_height,
                    const std::string& reason, util::WallTime now);

// What the sync-stuck watchdog remembers between its passes.
struct SyncStuckWatch {
  uint64_t last_best = 0;
  std::optional<util::MonoTime> since;
  int attempts = 0;
};

// The request size toward `target` from `from` (both block indices): all of 1 … 99 remaining,
// 100 while at most 1000 remain, up to 5000 beyond.
uint64_t HttpBatchLimit(uint64_t target, uint64_t from);
// A gap of at least 50 blocks (a target below `local` is none).
bool ShouldUseTipFirstSync(uint64_t local, uint64_t target);
// The number of blocks stored contiguously from height 0.
uint64_t ComputeHistoryFillResumeCursor(const core::BlockDB& db);

struct SyncServiceOptions {
  // The client the seeds are asked with; null: the production client, made on first use.
  std::shared_ptr<httpclient::Client> http;
  // The client of the operators' seed-list page (its certificate is checked); null: the
  // production client.
  std::shared_ptr<httpclient::Client> page_http;
  // Asks the seeds for the network height (the refresh of the cached seed height); null:
  // answers 0, so nothing is stored. The sync-stuck watchdog asks the manager's seed query.
  std::function<uint64_t()> query_seed_network_height;
  // The snapshot and whole-database downloads of the catch-up; null: neither is possible.
  std::shared_ptr<core::FastSync> fast_sync;
  // The random wait of an unforced catch-up, in [0, kCatchUpMaxDelay); null: uniform from the
  // process's random source.
  std::function<util::Nanos()> catch_up_delay;
  // The byte cap of one block list.
  size_t max_block_list_bytes = kMaxBlockListAnswerBytes;
  // The height up to which the chain backup holds every block from 0; null or none: no
  // usable backup (the ordered resync's guard against cutting back below it).
  std::function<std::optional<uint64_t>()> contiguous_backup_height;
  // Run 800 ms after the first completion of the history fill on an archive chain, on the task
  // "backup-full-baseline-after-history"; null: nothing.
  std::function<void()> full_baseline_after_history;
};

// The history fill as the status reports show it.
struct HistoryFillStatus {
  uint64_t cursor = 0;
  uint64_t target = 0;
  util::WallTime last_batch{};
  double blocks_per_second = 0;
  std::string message;
  std::vector<std::string> log;
  bool paused = false;
  uint64_t retry_at_height = 0;
};

struct SeedInfo {
  std::string url;
  uint64_t height = 0;
};
using HistorySeedCandidate = SeedInfo;

// One local node as the pilot choice sees it.
struct PilotCandidate {
  std::string name;
  std::string role;
  bool has_chain_and_host = false;
  uint64_t height = 0;
  bool tip_consistent = false;
};
// The pilot's name among `candidates` (walked in the given order, by name): the highest chain of
// the first pass that has one (validators with a consistent tip, any consistent tip, validators,
// any node); the first met wins among equal heights. Empty when no node has a chain and a host.
std::string ChoosePilot(const std::vector<PilotCandidate>& candidates);

// The seed among `seeds` (in collection order) that other seeds confirm; see
// ChainSyncService::FindBestSeedForResync. An empty url for no seeds.
SeedInfo ChooseSeedForResync(std::vector<SeedInfo> seeds);

// Whether the ordered resync may cut or reset on the word of `chosen`: it is one of
// `configured_bases`, or at least two of `seeds` (the chosen one included) report its height
// within the seed choice's tolerance.
bool SeedConfirmedForResync(const SeedInfo& chosen, const std::vector<SeedInfo>& seeds,
                            const std::vector<std::string>& configured_bases);

// The host of a multiaddress: the value after its first "ip4", "ip6", "dns4", "dns6" or
// "dnsaddr" component; empty when there is none.
std::string MultiaddrHTTPHost(std::string_view multiaddr);
// "http://" + host + ":8080", an IPv6 host in square brackets.
std::string SeedRootOfHost(const std::string& host);

class ChainSyncService final : public ChainSync, public ChainSyncServices {
 public:
  explicit ChainSyncService(SyncServiceOptions options = {});
  ~ChainSyncService() override;

  // Binds the service to its manager. Once, before the manager's nodes are created.
  void Attach(Manager* manager);
  SyncContext& context() { return ctx_; }
  const SyncContext& context() const { return ctx_; }
  // The seeds' client (made on first use); null when none can be made.
  std::shared_ptr<httpclient::Client> http();

  // --- ChainSyncServices.
  std::vector<std::string> CollectHTTPSeedRootsForBlockPull() override;
  bool InCatchUpMode() const override { return IsCatchUpMode(); }
  bool InRejoinWarmup() const override { return IsCatchUpRejoinWarmup(); }
  bool IsOrderedResyncRunning() const override;

  // --- Shared flags and the HTTP catch-up overlay.
  bool IsHTTPSyncRunning() const override { return ctx_.http_sync_running.load() != 0; }
  bool IsHistoryFillRunning() const override { return ctx_.history_fill_running.load() != 0; }
  bool IsHistoryFillComplete() const override { return ctx_.history_fill_complete.load() != 0; }
  void ReportHTTPFastSyncProgress(std::string phase, std::string detail, uint64_t local_height,
                                  uint64_t target_height, int64_t loaded, double blocks_per_second);
  void ClearHTTPFastSyncOverlay();

  // --- Catch-up mode and participation gate.
  bool IsCatchUpMode() const override;
  bool IsCatchUpRejoinWarmup() const;
  // "active", "hard", "rejoin_warmup_active", and while active "since" (RFC 3339, whole
  // seconds, local zone) and "duration_seconds".
  boost::json::object GetCatchUpInfo() const;
  // The local node with the leading chain; null when no node has a chain and a host.
  NodePtr PickCatchUpPilotNode() const;
  // Sends the pause-clearing transaction of every local validator with a plain wallet that the
  // operator has not paused; failures are logged.
  void ClearValidatorPauseAfterCatchUp();

  // --- Seed roots, seed choice and common checkpoint.
  // By network mode: none when isolated; the configured seeds and push peers; in public mode
  // also the seed peers, the registry's peers and the connected peers' addresses; when still
  // empty the seed-list page's roots.
  std::vector<std::string> CollectHTTPRootsForOrderedResync();
  // The roots of the operators' seed-list page; empty unless the network mode is public and
  // the page's host is set.
  std::vector<std::string> DiscoverSeedsFromHomepage();
  // "https://<ZOVUDUV_SEED_LIST_HOST>/seed-peers.php"; empty when the setting is not set.
  static std::string SeedListURL();
  // Healthy seeds with their highest block, highest first (collection order among equals).
  std::vector<HistorySeedCandidate> CollectSeedsForHistory();
  // The seed's network height; ok only for an answer above 0.
  std::pair<uint64_t, bool> FetchSeedHeight(httpclient::Client& client, const std::string& root,
                                            util::Nanos timeout = kResyncRequestTimeout);
  // The seed whose height other seeds confirm; ("", 0) when none answered.
  SeedInfo FindBestSeedForResync(httpclient::Client& client,
                                 util::Nanos timeout = kResyncRequestTimeout);
  // The highest local block index (less one) that the seed agrees with; the local height when
  // every probe failed, so the caller cuts nothing.
  uint64_t FindCommonCheckpoint(httpclient::Client& client, const std::string& root,
                                const core::Blockchain& chain, uint64_t seed_height,
                                util::Nanos timeout = kResyncRequestTimeout);
  // The same over a chain of `local_height` blocks whose block `index` has the hash
  // `local_hash(index)` (none: the chain does not hold it).
  using LocalHash = std::function<std::optional<std::string>(uint64_t index)>;
  uint64_t FindCommonCheckpoint(httpclient::Client& client, const std::string& root,
                                uint64_t local_height, const LocalHash& local_hash,
                                uint64_t seed_height, util::Nanos timeout = kResyncRequestTimeout);

  // --- HTTP catch-up. Each runs on the caller's task; `stop` ends its waits.
  // Decides, probes the seeds and takes the tip-first, whole-database or epoch and batch road;
  // falls back to the chain backup when no seed helps.
  void HttpFastSyncIfNeeded(std::stop_token stop) override;
  // The network estimate less the chain's height; 0 without a chain or when not behind.
  int64_t HttpFastSyncEstimatedGap(const core::Blockchain* chain);
  // Snapshot plus the seed's newest blocks, checked as one window, then the state rebuild.
  bool TipFirstSyncFromSeed(core::Blockchain& chain, const std::string& root, uint64_t target,
                            std::stop_token stop = {});
  // The seed's snapshot into the chain's state_snapshot.json, replaced only by a whole, parsed
  // download that `accept` passes (its refusal is logged and leaves the old file); the
  // snapshot kept, or none.
  using SnapshotCheck = std::function<util::Result<>(const core::StateSnapshot&)>;
  std::optional<core::StateSnapshot> DownloadSeedSnapshot(core::Blockchain& chain,
                                                          const std::string& root,
                                                          const SnapshotCheck& accept);
  // Epochs, then batches up to `target`; gap and fork lead to the repairs. Blocks added.
  int64_t HttpFastSyncFromSeed(core::Blockchain& chain, const std::string& root, uint64_t target,
                               std::stop_token stop = {});
  // Cuts back to the newest block shared with the seed and reloads; blocks loaded.
  int64_t HttpForkRepair(core::Blockchain& chain, const std::string& root, uint64_t target,
                         std::stop_token stop = {});
  // Rebuilds the chain from the seed's blocks from `first`; blocks received, 0 on refusal.
  int64_t HttpFullChainReset(core::Blockchain& chain, const std::string& root, uint64_t target,
                             uint64_t first, std::stop_token stop = {});

  // --- Ordered resync (ordered_resync.cpp).
  // Starts the job on the task "orderedResync" unless one runs; returns at once.
  void TriggerOrderedResync() override;
  // One pass of the resync's watchdog; a stuck job is asked to stop and a fresh one started
  // 30 s after it ended (or was reset), on a task of the manager.
  void OrderedResyncWatchdogPass() override;
  // Asks a running job to stop at its next pass.
  void ForceAbortOrderedResync(const std::string& reason);
  // The last failure's text while it is at most `max_age` old; else empty.
  std::string OrderedResyncRecentFailDE(util::Nanos max_age, util::WallTime now) const;
  // The job, on the caller's task; `stop` ends its waits and requests.
  void OrderedChainResync(std::stop_token stop);
  // The lowest-named local validator, else the lowest-named node; null without nodes.
  NodePtr GetFirstNodeForSync() const;
  // The job's ordered phase alone: at most 50 blocks per request from `root`, each through
  // `receiver`'s block reception, until the chain reaches the seed's height (true) or a limit
  // of the job ends it. `may_cut`: a break or refusal may cut back to the checkpoint.
  bool OrderedDownloadFromSeed(core::Blockchain& chain, Node& receiver, const std::string& root,
                               bool may_cut, std::stop_token stop = {});

  // --- Start-up sync pipeline (startup_pipeline.cpp).
  // Starts the pipeline on the task "sync-bootstrap"; returns at once.
  void StartSyncBootstrapOrchestrator() override;
  // The pipeline on the caller's task; a second one while it runs is logged and ignored.
  void RunSyncBootstrapOrchestrator(std::stop_token stop);
  bool SyncBootstrapOperational() const;
  // The highest of the healthy seeds and the fresh peers; asked again (after 4 s) up to
  // `attempts` times while it is not above the memo height. 0 when nothing answers.
  uint64_t ResolveTrustedNetworkHeightWithMemo(int attempts, std::stop_token stop = {});
  // Seeds whose status is not unhealthy, with their highest block, highest first.
  std::vector<SeedInfo> CollectHealthySeedStatuses();
  uint64_t MaxFreshPeerChainHeight();

  // --- Block pull loop and sync-stuck watchdog (block_pull.cpp).
  // Starts the sync-stuck watchdog (once) and the one-second pull loop, which ends when `stop`
  // fires or the manager stops its tasks; returns at once.
  void StartBlockPullLoop(std::stop_token stop) override;
  // One pull pass: the drift repair, the corrupt-chain trigger, then at most one seed request
  // of blocks beyond the local tip.
  void PullMissingBlocks();
  // True when one of `roots` (in order) delivered at least one block to `node`.
  bool PullMissingBlocksFromSeedRoots(Node* node, uint64_t local_height,
                                      const std::vector<std::string>& roots);
  void StartSyncStuckWatchdog();
  // One pass of the watchdog over what it remembers.
  void SyncStuckWatchdogPass(SyncStuckWatch& watch);

  // --- Background history fill.
  void ResumeHistoryFillIfNeeded() override;
  void StartHistoryFillWithCursorDetection(const core::BlockDB& db,
                                           const core::ConsistencyResult& consistency);
  // True when this call started the fill; the first start makes the "history-fill" loop.
  bool StartBackgroundHistoryFill();
  // One step of the loop; true when it stored a batch (the loop then rests 2 s).
  bool RunHistoryFillBatch(std::stop_token stop = {});
  bool HistoryFillTryComplete(const core::BlockDB& db);
  void MarkHistoryFillDone(bool with_baseline);
  uint64_t HistoryFillCursor() const ZV_EXCLUDES(fill_mu_);
  void SetHistoryFillCursor(uint64_t cursor) ZV_EXCLUDES(fill_mu_);
  HistoryFillStatus GetHistoryFillStatus() const ZV_EXCLUDES(fill_mu_);
  void AppendHistoryFillUX(const std::string& text) ZV_EXCLUDES(fill_mu_);
  void ResetHistoryFillUX() ZV_EXCLUDES(fill_mu_);

  // --- Emergency wipes (emergency_wipe.cpp), over the wipes Attach makes: the sync's own
  // network tip estimate as the live height, and the start-up pipeline run again.
  bool EmergencyWipeChainKeepNodes() override;
  bool EmergencyWipeChainAndBackupsKeepNodes() override;
  bool EmergencyWipeEntireInstance() override;
  bool IsEmergencyWipeRunning() const override;
  // Null before Attach.
  EmergencyWipes* emergency_wipes() { return wipes_.get(); }

  // --- Network-phase check of the data folder at start (phase_reset.cpp): the phase the
  // manager's clock selects now.
  void CheckPhaseTransition(const std::string& data_dir) override;

  // --- Network tip estimate.
  NetworkSyncMetrics ComputeNetworkSyncMetrics();
  // Lowers the engine's highest seen height to the peer majority when it is a phantom, and
  // ends an early catch-up mode.
  void HealForkPhantomNetworkTip(const NetworkSyncMetrics& metrics);
  DashboardSyncFields DashboardNetworkSyncFields();
  // Starts one background refresh of the cached seed height when it is missing or stale and
  // none runs.
  void MaybeRefreshSeedNetworkHeightCache();

  // --- Seed-quorum fork watchdog (fork_watchdog_service.cpp); made by Attach.
  void StartNetworkForkWatchdog() override;
  void TriggerHTTPForkRepairFromSeed(Node& node, const std::string& root,
                                     std::stop_token stop) override;
  bool IsConfirmedNetworkMinorityFork() const override;
  std::optional<boost::json::object> GetNetworkForkStatus() const;
  // Null before Attach.
  NetworkForkWatchdog* fork_watchdog() { return fork_watchdog_.get(); }

  // --- Fork protection (fork_protection_service.cpp); made by Attach.
  void RecordRejectedBlock(uint64_t height, const std::string& sender, const std::string& peer,
                           const std::string& prev_hash) override;
  void RecordStateDivergenceForForkProtection() override;
  void StartEnhancedForkProtectionWatchdog() override;
  ForkProtectionStatus GetForkProtectionStatusDetails();
  // Null before Attach.
  ForkProtection* fork_protection() { return fork_protection_.get(); }

  // --- Chain sync status report (sync_status_service.cpp); reads only.
  boost::json::object BuildChainSyncStatus();

  // --- Tip-sync progress and state-divergence auto-heal (tip_progress_service.cpp).
  TipSyncProgress GetTipSyncProgress();
  // One pass of the promotion ticker's auto-heal; the rebuild runs on a task of its own.
  void CheckStateDivergenceAutoHeal() override ZV_EXCLUDES(auto_heal_mu_);
  // When the last auto-heal started; zero before the first.
  util::WallTime LastAutoHeal() const ZV_EXCLUDES(auto_heal_mu_);

 private:
  ForkWatchdogDeps MakeForkWatchdogDeps();
  ForkProtectionDeps MakeForkProtectionDeps();
  Manager* manager() const { return manager_.load(); }
  // The local nodes in name order.
  std::vector<NodePtr> Nodes() const;
  std::shared_ptr<httpclient::Client> PageHttp();
  util::Nanos CatchUpDelay();
  void HistoryFillRecordNoSeedFailure(const core::Blockchain& chain);
  // A block list from the seed; over the byte cap it is asked again with half the limit (not
  // below kMinShrunkBatchLimit). `*limit` ends as the limit of the answer.
  util::Result<std::vector<core::Block>> FetchBatch(httpclient::Client& client,
                                                    const std::string& root, uint64_t from,
                                                    uint64_t* limit, util::Nanos timeout,
                                                    std::stop_token cancel = {});

  // A seed's state snapshot, downloaded into `staging` and parsed, with its text; nullopt
  // without a fast sync, on a failed download or on a file that does not parse.
  struct StagedSnapshot {
    core::StateSnapshot snapshot;
    std::string text;
  };
  std::optional<StagedSnapshot> DownloadSnapshotToStaging(const std::string& root,
                                                          const std::string& staging);

  struct ResyncExit;
  void SetResyncFailNow(std::string text);
  void ResyncDownload(core::Blockchain& chain, Node& receiver, httpclient::Client& client,
                      const std::string& root, uint64_t checkpoint, bool confirmed,
                      std::stop_token stop);
  // The history-gap step after too many failed passes: gives up, ends the job, or has rebuilt
  // the chain from the seed's snapshot and oldest blocks.
  enum class HistoryGap { kGiveUp, kExit, kBridged };
  HistoryGap BridgeHistoryGap(core::Blockchain& chain, httpclient::Client& client,
                              const std::string& root, uint64_t last_index, bool confirmed,
                              std::stop_token stop);
  // From the chain's last index on; `mark_at` is when the job last made progress.
  bool OrderedPhase(core::Blockchain& chain, Node& receiver, httpclient::Client& client,
                    const std::string& root, uint64_t seed_height, util::MonoTime mark_at,
                    bool confirmed, std::stop_token stop);

  const SyncServiceOptions options_;
  std::atomic<Manager*> manager_{nullptr};
  SyncContext ctx_;
  std::atomic<int32_t> seed_height_refresh_running_{0};
  util::Mutex http_mu_;
  std::shared_ptr<httpclient::Client> http_ ZV_GUARDED_BY(http_mu_);
  std::shared_ptr<httpclient::Client> page_http_ ZV_GUARDED_BY(http_mu_);

  // The history fill's loop start, failures and pause; the cursor and texts under fill_mu_.
  std::atomic<int32_t> history_fill_loop_started_{0};
  std::atomic<int32_t> history_fill_failures_{0};
  std::atomic<int32_t> history_fill_paused_{0};
  std::atomic<uint64_t> history_fill_retry_at_{0};
  mutable util::Mutex fill_mu_;
  HistoryFillStatus fill_ ZV_GUARDED_BY(fill_mu_);

  std::unique_ptr<NetworkForkWatchdog> fork_watchdog_;
  std::unique_ptr<ForkProtection> fork_protection_;
  std::unique_ptr<EmergencyWipes> wipes_;
  std::atomic<int32_t> enhanced_watchdog_started_{0};
  mutable util::Mutex auto_heal_mu_;
  util::WallTime last_auto_heal_ ZV_GUARDED_BY(auto_heal_mu_){};
  // The ordered resync: each job's generation (its exit steps touch the shared flags only
  // while it is the newest), the watchdog's recovery task, and the watchdog's memory.
  std::atomic<uint64_t> resync_generation_{0};
  // Unix nanoseconds of the pull loop's last corrupt-chain trigger; 0 = never.
  std::atomic<int64_t> pull_resync_last_nanos_{0};
  // Unix nanoseconds of the last "keine HTTP-Seed-Roots" warning; 0 = never.
  std::atomic<int64_t> no_roots_warned_nanos_{0};
  std::atomic<bool> sync_stuck_watchdog_running_{false};
  std::atomic<int32_t> resync_recovery_running_{0};
  util::Mutex watch_mu_;
  bool watch_started_ ZV_GUARDED_BY(watch_mu_) = false;
  uint64_t watch_height_ ZV_GUARDED_BY(watch_mu_) = 0;
  util::MonoTime watch_since_ ZV_GUARDED_BY(watch_mu_){};
};

}  // namespace zovuduv::node
