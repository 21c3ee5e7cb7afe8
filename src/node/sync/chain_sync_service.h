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
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/blockchain/blockchain.h"
#include "httpclient/client.h"
#include "node/manager/manager.h"
#include "node/manager/manager_services.h"
#include "node/manager/sync_services.h"
#include "node/sync/network_tip.h"
#include "node/sync/sync_context.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

// The seeds' request time-out of the ordered resync, and that of the seed-list page and the
// history probes.
inline constexpr util::Nanos kResyncRequestTimeout = std::chrono::seconds(10);
inline constexpr util::Nanos kSeedListPageTimeout = std::chrono::seconds(5);
inline constexpr util::Nanos kHistoryProbeTimeout = std::chrono::seconds(5);
// Peers count as fresh for the tip estimate while seen this recently.
inline constexpr util::Nanos kTipFreshPeerWindow = std::chrono::seconds(120);
// The cached seed height is refreshed when older than this.
inline constexpr util::Nanos kSeedHeightCacheStale = std::chrono::seconds(45);

struct SyncServiceOptions {
  // The client the seeds are asked with; null: the production client, made on first use.
  std::shared_ptr<httpclient::Client> http;
  // The client of the operators' seed-list page (its certificate is checked); null: the
  // production client.
  std::shared_ptr<httpclient::Client> page_http;
  // Asks the seeds for the network height (the refresh of the cached seed height); null:
  // answers 0, so nothing is stored.
  std::function<uint64_t()> query_seed_network_height;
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

  // --- Network tip estimate.
  NetworkSyncMetrics ComputeNetworkSyncMetrics();
  // Lowers the engine's highest seen height to the peer majority when it is a phantom, and
  // ends an early catch-up mode.
  void HealForkPhantomNetworkTip(const NetworkSyncMetrics& metrics);
  DashboardSyncFields DashboardNetworkSyncFields();
  // Starts one background refresh of the cached seed height when it is missing or stale and
  // none runs.
  void MaybeRefreshSeedNetworkHeightCache();

 private:
  Manager* manager() const { return manager_.load(); }
  // The local nodes in name order.
  std::vector<NodePtr> Nodes() const;
  std::shared_ptr<httpclient::Client> PageHttp();

  const SyncServiceOptions options_;
  std::atomic<Manager*> manager_{nullptr};
  SyncContext ctx_;
  std::atomic<int32_t> seed_height_refresh_running_{0};
  util::Mutex http_mu_;
  std::shared_ptr<httpclient::Client> http_ ZV_GUARDED_BY(http_mu_);
  std::shared_ptr<httpclient::Client> page_http_ ZV_GUARDED_BY(http_mu_);
};

}  // namespace zovuduv::node
