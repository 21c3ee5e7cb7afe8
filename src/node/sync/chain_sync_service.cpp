/*
 * Binds the sync service to its manager, makes its HTTP clients on first use, reports the catch-up
 * state, picks the pilot node and estimates the network tip. A dashboard request runs in a fixed
 * order: it gathers heights from chains, peers, engine and cached seed height, lets the healing
 * step lower the engine's height and end catch-up mode, then computes the fields. It may also
 * start a background refresh, whose result later requests read from ctx_. Before Attach the
 * manager pointer is null, and the methods that need it return an empty answer or use the global
 * clock.
 */
#include "node/sync/chain_sync_service.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "logging/logger.h"
#include "network/peer_tables.h"
#include "node/instance/log_components.h"
#include "node/sync/emergency_wipe.h"
#include "util/time_text.h"

namespace zovuduv::node {
namespace {

bool IsValidatorRole(const std::string& role) {
  return role == "validator" || role == "validator-premium";
}

// An empty chain, or one whose in-memory tip is the block below its height.
bool TipConsistent(const core::Blockchain& chain) {
  // Height and window are read under one shared lock, so a block added in between cannot make them
  // disagree. A height of 120 needs a last window block with index 119.
  util::ReaderLock lock(&chain.mu());
  const uint64_t height = chain.Height();
  if (height == 0) return true;
  const std::vector<core::Block>& window = chain.WindowLocked();
  return !window.empty() && height == window.back().index + 1;
}

int64_t UnixMillis(util::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// An earlier pass beats a greater height: a validator with a consistent tip at 90 wins over a
// consistent non-validator at 100, because the first pass that finds a candidate ends the search.
std::string ChoosePilot(const std::vector<PilotCandidate>& candidates) {
  using Pass = bool (*)(const PilotCandidate&);
  // From strictest to loosest, so the order is the ranking. The last pass accepts everything,
  // which leaves the empty result only for candidates without a chain and a host.
  static constexpr Pass kPasses[] = {
      [](const PilotCandidate& c) { return IsValidatorRole(c.role) && c.tip_consistent; },
      [](const PilotCandidate& c) { return c.tip_consistent; },
      [](const PilotCandidate& c) { return IsValidatorRole(c.role); },
      [](const PilotCandidate&) { return true; },
  };
  for (Pass pass : kPasses) {
    const PilotCandidate* best = nullptr;
    for (const PilotCandidate& c : candidates) {
      if (!c.has_chain_and_host || !pass(c)) continue;
      // Among equal heights the first met (the lowest name) stays, so the choice is the same
      // on every call.
      if (best == nullptr || c.height > best->height) best = &c;
    }
    if (best != nullptr) return best->name;
  }
  return {};
}

ChainSyncService::ChainSyncService(SyncServiceOptions options) : options_(std::move(options)) {}

ChainSyncService::~ChainSyncService() = default;

// The manager pointer is stored first, so the parts made below can already reach it through the
// service. The address check keeps a plain `this`, so the service must live for as long as the
// manager can call it.
void ChainSyncService::Attach(Manager* manager) {
  manager_.store(manager);
  fork_watchdog_ = std::make_unique<NetworkForkWatchdog>(MakeForkWatchdogDeps());
  fork_protection_ = std::make_unique<ForkProtection>(MakeForkProtectionDeps());
  wipes_ = std::make_unique<EmergencyWipes>(manager, this);
  // While a catch-up downloads, this process's own addresses are no seed for anybody.
  manager->SetOwnSeedAddrsCheck([this] { return !IsHTTPSyncRunning(); });
}

// The lock is held while the client is made, so two first callers get the same one. A failed
// creation is not remembered: the member stays null, the caller gets null and the next call tries
// again.
std::shared_ptr<httpclient::Client> ChainSyncService::http() {
  util::MutexLock l(&http_mu_);
  if (http_ == nullptr) {
    if (options_.http != nullptr) {
      http_ = options_.http;
    } else if (auto made = httpclient::NewClient(); made.ok()) {
      http_ = std::move(*made);
    }
  }
  return http_;
}

// Works like http() and shares its mutex, but fills a slot of its own, so a client given for the
// seeds is not used for the seed-list page.
std::shared_ptr<httpclient::Client> ChainSyncService::PageHttp() {
  util::MutexLock l(&http_mu_);
  if (page_http_ == nullptr) {
    if (options_.page_http != nullptr) {
      page_http_ = options_.page_http;
    } else if (auto made = httpclient::NewClient(); made.ok()) {
      page_http_ = std::move(*made);
    }
  }
  return page_http_;
}

std::vector<NodePtr> ChainSyncService::Nodes() const {
  std::vector<NodePtr> out;
  Manager* m = manager();
  if (m == nullptr) return out;
  // The snapshot is held by the loop itself, so the map stays alive while it is walked. Its name
  // order carries over to the result, and the pilot choice relies on that for ties.
  for (const auto node_map = m->NodesSnapshot(); const auto& [name, node] : *node_map)
    out.push_back(node);
  return out;
}

bool ChainSyncService::IsOrderedResyncRunning() const {
  return ctx_.ordered_resync_running.load() == 1;
}

// --- Overlay

void ChainSyncService::ReportHTTPFastSyncProgress(std::string phase, std::string detail,
                                                  uint64_t local_height, uint64_t target_height,
                                                  int64_t loaded, double blocks_per_second) {
  Manager* m = manager();
  // The manager's clock is preferred so that a clock set there also governs these timestamps; the
  // global one serves only before Attach.
  const util::WallTime now = m != nullptr ? m->clock()->Now() : util::GetClock().Now();
  ctx_.ReportProgress(SyncOverlay{std::move(phase), std::move(detail), local_height, target_height,
                                  loaded, blocks_per_second},
                      UnixMillis(now));
}

void ChainSyncService::ClearHTTPFastSyncOverlay() {
  Manager* m = manager();
  const util::WallTime now = m != nullptr ? m->clock()->Now() : util::GetClock().Now();
  ctx_.ClearOverlay(UnixMillis(now));
}

// --- Catch-up mode

bool ChainSyncService::IsCatchUpMode() const { return ctx_.CatchUp().mode; }

bool ChainSyncService::IsCatchUpRejoinWarmup() const {
  const util::WallTime until = ctx_.CatchUp().rejoin_warmup_until;
  // The zero time stands for no warm-up set.
  if (until == util::WallTime{}) return false;
  Manager* m = manager();
  const util::WallTime now = m != nullptr ? m->clock()->Now() : util::GetClock().Now();
  return until > now;
}

boost::json::object ChainSyncService::GetCatchUpInfo() const {
  const CatchUpState c = ctx_.CatchUp();
  const bool warmup = IsCatchUpRejoinWarmup();
  boost::json::object o;
  o["active"] = c.mode;
  o["hard"] = c.hard;
  o["rejoin_warmup_active"] = warmup;
  if (c.mode) {
    Manager* m = manager();
    const util::WallTime now = m != nullptr ? m->clock()->Now() : util::GetClock().Now();
    util::TimeWithOffset since = util::ToLocal(c.since);
    // The fraction is cleared because the report promises whole seconds.
    since.nanos = 0;
    o["since"] = util::FormatRFC3339Nano(since);
    // The cast cuts off rather than rounds, so 59.9 seconds are reported as 59.
    o["duration_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(now - c.since).count();
  }
  return o;
}

NodePtr ChainSyncService::PickCatchUpPilotNode() const {
  const std::vector<NodePtr> nodes = Nodes();
  std::vector<PilotCandidate> candidates;
  for (const NodePtr& n : nodes) {
    PilotCandidate c;
    c.name = n->name();
    c.role = n->role();
    core::Blockchain* chain = n->chain();
    // A node without a host stays in the list, but this flag keeps it out of every pass of
    // ChoosePilot.
    c.has_chain_and_host = chain != nullptr && n->host() != nullptr;
    if (chain != nullptr) {
      c.height = chain->GetHeight();
      c.tip_consistent = TipConsistent(*chain);
    }
    candidates.push_back(std::move(c));
  }
  const std::string name = ChoosePilot(candidates);
  for (const NodePtr& n : nodes) {
    if (n->name() == name) return n;
  }
  return nullptr;
}

void ChainSyncService::ClearValidatorPauseAfterCatchUp() {
  Manager* m = manager();
  if (m == nullptr) return;
  std::vector<NodePtr> eligible;
  for (const NodePtr& n : Nodes()) {
    // Tested before anything is sent: a locked wallet is skipped, and a pause set by the operator
    // must not be lifted by the end of a catch-up.
    if (!IsValidatorRole(n->role()) || n->IsWalletLocked() || n->IsPaused()) continue;
    eligible.push_back(n);
  }
  for (const NodePtr& n : eligible) {
    util::Result<> sent = m->services().slot_driver->SendValidatorPauseClearTx(*n);
    // A failed send is only logged, so one validator's error does not keep the others from being
    // cleared.
    if (!sent.ok()) {
      logging::Warn(logging::kCatConsensus, kManagerComponent,
                    "Catch-Up ValidatorPause clear %s: %v", n->name(), sent.error().message());
    }
  }
  if (!eligible.empty()) {
    logging::Info(logging::kCatConsensus, kManagerComponent,
                  "Catch-Up beendet: ValidatorPause-Clear gesendet fuer %d Validator(en)",
                  eligible.size());
  }
}

// --- Network tip estimate

NetworkSyncMetrics ChainSyncService::ComputeNetworkSyncMetrics() {
  Manager* m = manager();
  NetworkTipInputs in;
  in.catch_up_active = IsCatchUpMode();
  if (m == nullptr) return node::ComputeNetworkSyncMetrics(in);
  const util::WallTime now = m->clock()->Now();
  // Nodes may share one chain; the set lets each chain's height be read once.
  std::set<const core::Blockchain*> chains;
  // (identity, height) of every fresh record of every host. Identities are compared as bytes
  // (their base58 text names the same peer and costs more than the whole pass), and the
  // records are read in place under the table's lock rather than copied.
  std::vector<std::pair<p2p::PeerId, uint64_t>> fresh;
  auto take = [&](const network::PeerInfo& p) {
    if (!p.id.valid() || p.last_seen == util::WallTime{}) return;
    // The limit is inclusive: a record seen exactly 120 seconds ago still counts, one seen 121
    // seconds ago does not.
    if (now - p.last_seen > kTipFreshPeerWindow) return;
    fresh.emplace_back(p.id, p.chain_height);
  };
  for (const NodePtr& n : Nodes()) {
    if (core::Blockchain* c = n->chain(); c != nullptr && chains.insert(c).second) {
      in.local_height = std::max(in.local_height, c->GetHeight());
    }
    network::NodeHost* host = n->host();
    if (host == nullptr) continue;
    // The tables answer with their name table when it has entries, else the connection table.
    bool named = false;
    // The callback runs under the table's lock, so it only appends to the local vector and must
    // not call back into the tables.
    host->tables().RLockKnownNodes([&](const std::map<std::string, network::PeerInfo>& known) {
      named = !known.empty();
      for (const auto& [name, p] : known) take(p);
    });
    // What decides is whether the name table has entries, not whether they were fresh: a table
    // full of old records does not bring in the connection table.
    if (!named) {
      for (const network::PeerInfo& p : host->tables().GetConnectedPeers()) take(p);
    }
  }
  // One identity counts once, with the highest height any host reports for it.
  std::sort(fresh.begin(), fresh.end());
  in.fresh_peer_heights.reserve(fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    // Pairs sort by identity, then height, so the last entry of a run is the highest. From
    // (A,100), (A,120), (B,90) the kept heights are 120 and 90, and a peer seen by several hosts
    // gets one vote.
    if (i + 1 < fresh.size() && fresh[i + 1].first == fresh[i].first) continue;
    in.fresh_peer_heights.push_back(fresh[i].second);
  }
  in.engine_max_seen = m->engine().GetMaxSeenNetworkHeight();
  const SyncContext::CachedSeedHeight cached = ctx_.SeedHeight();
  // Height 0 means nothing is cached. An older value is left out here, although the dashboard
  // fields still receive it whatever its age.
  if (cached.height != 0 &&
      now - cached.at <= std::chrono::seconds(kCachedSeedHeightMaxAgeSeconds)) {
    in.recent_seed_height = cached.height;
  }
  return node::ComputeNetworkSyncMetrics(in);
}

// Acts only with a usable tip estimate, a peer majority height and a phantom verdict. With the
// engine at 5000 and the majority at 1200, a phantom verdict sets the engine to 1200; the next
// call finds both equal and skips the set and the log.
void ChainSyncService::HealForkPhantomNetworkTip(const NetworkSyncMetrics& metrics) {
  Manager* m = manager();
  if (m == nullptr || RobustNetworkTip(&metrics) == 0) return;
  const uint64_t J = metrics.network_tip_majority_peers;
  if (J == 0) return;
  consensus::Engine& engine = m->engine();
  const uint64_t F = engine.GetMaxSeenNetworkHeight();
  if (!IsPhantomNetworkTip(metrics, F)) return;
  // A phantom peer keeps the condition true after the engine was lowered; the dashboard asks
  // every few seconds, so an engine already at the majority is neither set nor logged again.
  if (F != J) {
    engine.ForceSetMaxSeenNetworkHeight(J);
    logging::Warn(logging::kCatConsensus, kManagerComponent,
                  "Fork-Phantom-Tip bereinigt: MaxSeen %d → Mehrheit %d (%d/%d frische Peers, "
                  "peerMax %d)",
                  F, J, metrics.network_tip_majority_peer_votes, metrics.peer_count_fresh,
                  metrics.network_tip_height_peers);
  }
  // Runs even when the engine already stood at the majority, so a catch-up mode entered since then
  // still ends. The READY state and the pause clears follow only if LeaveCatchUp returns true.
  if (!ctx_.LeaveCatchUp()) return;
  m->state().SetNodeState("READY", "sync_ready", "fork phantom tip cleared");
  ClearValidatorPauseAfterCatchUp();
}

DashboardSyncFields ChainSyncService::DashboardNetworkSyncFields() {
  Manager* m = manager();
  if (m == nullptr) return {};
  const NodePtr preferred = m->GetPreferredNode();
  const uint64_t L =
      preferred != nullptr && preferred->chain() != nullptr ? preferred->chain()->GetHeight() : 0;
  const NetworkSyncMetrics metrics = ComputeNetworkSyncMetrics();
  // Healing comes before the fields are computed, so the catch-up flag read below already reflects
  // a mode it ended. The metrics themselves are those gathered before it.
  HealForkPhantomNetworkTip(metrics);
  const DashboardSyncFields out =
      ComputeDashboardFields(L, RobustNetworkTip(&metrics), ctx_.SeedHeight().height,
                             IsCatchUpMode(), metrics.peer_height_sample_ok);
  // The refresh runs on its own task, so this answer does not wait for the seeds; a new height
  // shows up in a later one.
  MaybeRefreshSeedNetworkHeightCache();
  return out;
}

void ChainSyncService::MaybeRefreshSeedNetworkHeightCache() {
  Manager* m = manager();
  if (m == nullptr) return;
  const SyncContext::CachedSeedHeight cached = ctx_.SeedHeight();
  // A missing height counts as stale at once; a cached one does so only past 45 seconds, not at
  // exactly 45.
  const bool stale = cached.height == 0 || m->clock()->Now() - cached.at > kSeedHeightCacheStale;
  if (!stale) return;
  // One refresh at a time: every dashboard poll asks, and each refresh asks every seed.
  int32_t idle = 0;
  if (!seed_height_refresh_running_.compare_exchange_strong(idle, 1)) return;
  m->tasks().StartTask([this, m] {
    // The destructor frees the flag on every way out of the task, an exception included; a flag
    // left at 1 would block all later refreshes.
    struct Release {
      std::atomic<int32_t>* flag;
      ~Release() { flag->store(0); }
    } release{&seed_height_refresh_running_};
    const uint64_t h =
        options_.query_seed_network_height ? options_.query_seed_network_height() : 0;
    // A 0 is not stored, so the earlier height and its time remain; being still stale, they let
    // the next request try again.
    if (h != 0) ctx_.StoreSeedHeight(h, m->clock()->Now());
  });
}

}  // namespace zovuduv::node
