// The start-up sync pipeline: a trusted network height from healthy seeds and fresh peers,
// checked against the memo file, a forced catch-up when behind, a second check, the memo line
// and the history fill.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/env.h"
#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/instance/node.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/seed_answers.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

std::string MemoPath(const std::string& data_dir) { return data_dir + "/sync_reference.log"; }

std::string TrimMemoRoot(std::string s) {
  while (!s.empty() && (s.back() == '/' || std::isspace(static_cast<unsigned char>(s.back()))))
    s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Forces the catch-up for the time of one call.
struct ForceCatchUp {
  // The flag must outlive this object. It is cleared in the destructor, so an early return or an
  // exception inside the forced call cannot leave the next catch-up forced.
  explicit ForceCatchUp(std::atomic<int32_t>* f) : flag(f) { flag->store(1); }
  ~ForceCatchUp() { flag->store(0); }
  std::atomic<int32_t>* flag;
};

}  // namespace

// Returns the greatest height in the file, not the one on the last line. nullopt covers a file
// that cannot be opened, one without a usable value and one whose greatest value is 0, so callers
// never get a memo of 0.
std::optional<uint64_t> ReadLastMemoChainHeight(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Static, so the pattern is compiled once. It must keep matching the "chain:%d" that
  // AppendSyncMemo writes; the "local:" value of the same line is not read.
  static const std::regex kChain(R"(chain\s*:\s*(\d+))", std::regex::icase);
  uint64_t best = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, kChain)) continue;
    uint64_t v = 0;
    const std::string digits = m[1].str();
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A number beyond 64 bits makes from_chars report an error. The line is then skipped instead
    // of ending the search, so a later "chain:3" still counts.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    best = std::max(best, v);
  }
  if (best == 0) return std::nullopt;
  return best;
}

// Adds one line and leaves the earlier ones in place, so the file grows by a line per call. An
// empty data_dir writes nothing, and a failed open is only logged, since the memo is an aid and
// not a condition for syncing.
void AppendSyncMemo(const std::string& data_dir, uint64_t network_height, uint64_t local_height,
                    const std::string& reason, util::WallTime now) {
  if (data_dir.empty()) return;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The stamp takes 19 characters and the terminator, so 32 bytes are enough while the year has
  // four digits.
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y_%m_%d_%H_%M_%S", &tm);
  const std::string line =
      util::Format("%s chain:%d local:%d %s\n", stamp, network_height, local_height, reason);
  const std::string path = MemoPath(data_dir);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    logging::Warn(logging::kCatChain, kManagerComponent, "SYNC-MEMO: konnte %s nicht schreiben: %v",
                  path, util::Error(std::strerror(errno)));
    return;
  }
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  // The line ends with a newline by its format, so cutting one character is never an underflow.
  logging::Info(logging::kCatChain, kManagerComponent, "SYNC-MEMO: %s",
                line.substr(0, line.size() - 1));
}

// Returns the seeds that answered with a height, greatest first. The requests run one after
// another, so slow seeds add up their waiting time. An empty result means that no height was
// learned, not that the network is at 0.
std::vector<SeedInfo> ChainSyncService::CollectHealthySeedStatuses() {
  std::vector<SeedInfo> rows;
  std::shared_ptr<httpclient::Client> client = http();
  if (client == nullptr) return rows;
  const std::set<std::string> own = Manager::GetOwnPublicIPs();
  std::vector<std::string> roots;
  std::set<std::string> seen;
  for (const std::string& host : config::SeedHosts()) {
    // Skips this machine's own public addresses; otherwise the node could take its own height for
    // the network's.
    if (host.empty() || own.contains(host)) continue;
    std::string root = util::Format("http://%s:8080", host);
    if (seen.insert(root).second) roots.push_back(std::move(root));
  }
  // Reached when no seed is configured and also when each configured one was empty or this machine
  // itself.
  if (roots.empty()) {
    for (std::string root : CollectHTTPRootsForOrderedResync()) {
      root = TrimMemoRoot(std::move(root));
      if (!root.empty() && seen.insert(root).second) roots.push_back(std::move(root));
    }
  }
  for (const std::string& root : roots) {
    util::Result<SeedMiningStatus> s = FetchMiningStatus(*client, root, kHealthySeedTimeout);
    if (!s.ok()) continue;
    // A missing health field counts as healthy; only an explicit false shuts the seed out.
    if (s->seed_healthy.has_value() && !*s->seed_healthy) continue;
    if (s->highest_block) rows.push_back({root, *s->highest_block});
  }
  // Callers read front() as the greatest height. The stable sort keeps the order of the roots
  // among equal heights.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SeedInfo& a, const SeedInfo& b) { return a.height > b.height; });
  return rows;
}

// Takes the maximum over the peers of all local nodes, so a single fresh peer can set it. 0 means
// no manager, no fresh peer or no height reported.
uint64_t ChainSyncService::MaxFreshPeerChainHeight() {
  Manager* m = manager();
  if (m == nullptr) return 0;
  const util::WallTime now = m->clock()->Now();
  uint64_t best = 0;
  for (const NodePtr& n : Nodes()) {
    network::NodeHost* h = n->host();
    if (h == nullptr) continue;
    for (const network::PeerInfo& p : h->tables().GetConnectedPeers()) {
      // A default time stamp marks a peer without a sighting. It is tested by itself, ahead of the
      // age check.
      if (p.last_seen == util::WallTime{} || now - p.last_seen > kTipFreshPeerWindow) continue;
      best = std::max(best, p.chain_height);
    }
  }
  return best;
}

// Takes the greater of the best seed and the best fresh peer. The memo only decides whether to ask
// again; it never raises the result, so 0 can come back although a memo exists.
uint64_t ChainSyncService::ResolveTrustedNetworkHeightWithMemo(int attempts, std::stop_token stop) {
  Manager* m = manager();
  if (m == nullptr) return 0;
  attempts = std::max(attempts, 1);
  const std::string dir = m->data_dir();
  const std::optional<uint64_t> memo =
      dir.empty() ? std::nullopt : ReadLastMemoChainHeight(MemoPath(dir));
  uint64_t h = 0;
  for (int i = 1; i <= attempts; ++i) {
    const std::vector<SeedInfo> seeds = CollectHealthySeedStatuses();
    const uint64_t s = seeds.empty() ? 0 : seeds.front().height;
    h = std::max(s, MaxFreshPeerChainHeight());
    // Equal to the memo is not enough. With memo 5000 and two attempts, an answer of 5000 waits
    // and asks again, 5001 ends at once, and the second answer is taken whatever it is.
    if (!memo || h > *memo || i == attempts) break;
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "SYNC-BOOTSTRAP: gemeldete Netzhöhe %d <= Memo %d — erneuter Check nach Pause", h,
                  *memo);
    if (!m->clock()->SleepFor(kTrustedHeightRetryWait, stop)) break;
  }
  // 0 means nobody answered, so it is kept away from the engine.
  if (h > 0) m->engine().UpdateMaxSeenNetworkHeight(h);
  return h;
}

bool ChainSyncService::SyncBootstrapOperational() const {
  return ctx_.sync_bootstrap_operational.load() == 1;
}

void ChainSyncService::StartSyncBootstrapOrchestrator() {
  Manager* m = manager();
  if (m == nullptr) return;
  m->tasks().StartTask([this](std::stop_token stop) { RunSyncBootstrapOrchestrator(stop); },
                       "sync-bootstrap");
}

void ChainSyncService::RunSyncBootstrapOrchestrator(std::stop_token stop) {
  Manager* m = manager();
  if (m == nullptr) return;
  int32_t expected = 0;
  // The losing caller leaves before `finish` exists, so it cannot clear the running flag of the
  // pipeline that holds it.
  if (!ctx_.sync_bootstrap_running.compare_exchange_strong(expected, 1)) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "SYNC-BOOTSTRAP: Pipeline laeuft bereits — doppelter Start ignoriert");
    return;
  }
  m->state().SetNodeState("SYNCING", "sync_started", "sync bootstrap orchestrator started");
  util::Clock* clock = m->clock();

  // The watcher ends the waiting after 300 s; it touches only atomics and the node state.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // `done` is shared because this task can outlive the pipeline's stack frame by up to one sleep.
  m->tasks().StartTask([this, m, clock, done](std::stop_token wstop) {
    const util::MonoTime until = clock->MonotonicNow() + kSyncBootstrapTimeout;
    while (!done->load() && clock->MonotonicNow() < until) {
      if (!clock->SleepFor(std::chrono::seconds(1), wstop)) return;
    }
    if (done->load()) return;
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "SYNC-BOOTSTRAP: TIMEOUT nach %s — erzwinge syncBootstrapOperational=1 damit "
                  "Mining starten kann",
                  util::FormatDuration(kSyncBootstrapTimeout));
    // Only releases those who wait for the start-up. The pipeline itself goes on, and its running
    // flag stays set until Finish.
    ctx_.sync_bootstrap_operational.store(1);
    ctx_.sync_bootstrap_phase.store(4);
    m->state().SetNodeState("READY", "sync_ready", "sync bootstrap timeout fallback");
  });

  // The finish step runs after the shared sync lock is given back (declared first).
  struct Finish {
    ChainSyncService* self;
    Manager* m;
    std::shared_ptr<std::atomic<bool>> done;
    // Covers each return below, a stop request included. `done` is set first so that the watcher
    // does not report a timeout for a pipeline that is ending.
    ~Finish() {
      done->store(true);
      self->ctx_.sync_bootstrap_running.store(0);
      self->ctx_.sync_bootstrap_operational.store(1);
      m->state().SetNodeState("READY", "sync_ready", "sync bootstrap orchestrator finished");
    }
  } finish{this, m, done};

  // A peer-to-peer block sync may hold the shared sync lock: wait for it, then hold it alone.
  std::optional<TryFlagGuard> shared;
  for (;;) {
    shared.emplace(m->shared_sync_flag());
    if (shared->held()) break;
    // Drops the failed guard before the pause; the next round builds a new one and tries the flag
    // again.
    shared.reset();
    if (!clock->SleepFor(kSharedSyncPoll, stop)) return;
  }

  std::shared_ptr<core::Blockchain> chain = m->GetPreferredBlockchain();
  const std::string dir = m->data_dir();
  if (chain == nullptr || dir.empty()) {
    ctx_.sync_bootstrap_phase.store(4);
    return;
  }

  // Phase 1.
  ctx_.sync_bootstrap_phase.store(1);
  // Read once, before this run appends its own line, and used again for the decision in phase 3.
  const std::optional<uint64_t> memo = ReadLastMemoChainHeight(MemoPath(dir));
  const uint64_t N = ResolveTrustedNetworkHeightWithMemo(2, stop);
  // Read after the network height, because resolving that may pause and the local chain can grow
  // meanwhile.
  const uint64_t L = chain->GetHeight();
  logging::Info(logging::kCatChain, kManagerComponent,
                "SYNC-BOOTSTRAP: trusted_network_height=%d local_height=%d", N, L);
  if (stop.stop_requested()) return;

  // Phase 2.
  ctx_.sync_bootstrap_phase.store(2);
  // L < N is tested first because the heights are unsigned: N - L would wrap to a huge lag when
  // the local chain is ahead. A chain of height 0 or 1 is forced whatever the network says.
  bool force = (L < N && N - L > kSyncBootstrapMaxLag) || L <= 1;
  if (!force && N == 0) {
    if (L <= kSyncBootstrapSmallChain) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "SYNC-BOOTSTRAP: trusted_network_height=0 bei local_height=%d (<=50) — "
                    "erzwinge Tip-Sync",
                    L);
      force = true;
    } else if (memo && L < *memo) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "SYNC-BOOTSTRAP: trusted_network_height=0 aber Memo-Kette %d > local %d — "
                    "erzwinge Tip-Sync",
                    *memo, L);
      force = true;
    }
  }
  if (force) {
    // Lives only to the end of this block, so the flag is down again before the pause of phase 3.
    ForceCatchUp f(&ctx_.force_http_fast_sync);
    HttpFastSyncIfNeeded(stop);
  }

  // Phase 3.
  ctx_.sync_bootstrap_phase.store(3);
  if (!clock->SleepFor(kSyncBootstrapSecondCheckWait, stop)) return;
  const uint64_t N2 = ResolveTrustedNetworkHeightWithMemo(1, stop);
  // The preferred chain is asked for anew, since the catch-up and the pause lie between; it may be
  // null now.
  chain = m->GetPreferredBlockchain();
  if (chain != nullptr) {
    const uint64_t L2 = chain->GetHeight();
    // The rules of phase 2 without the forced run for L <= 1 alone: a chain of height 1 is left as
    // it is when a known network height lies within the allowed lag.
    const bool again = (L2 < N2 && N2 - L2 > kSyncBootstrapMaxLag) ||
                       (N2 == 0 && (L2 <= kSyncBootstrapSmallChain || (memo && L2 < *memo)));
    if (again) {
      ForceCatchUp f(&ctx_.force_http_fast_sync);
      HttpFastSyncIfNeeded(stop);
    }
  }
  chain = m->GetPreferredBlockchain();
  // Falls back to the first answer when the second check got none. If both are 0, the line says
  // chain:0, which ReadLastMemoChainHeight does not count.
  AppendSyncMemo(dir, N2 != 0 ? N2 : N, chain != nullptr ? chain->GetHeight() : 0,
                 "bootstrap_verify", clock->Now());

  // Phase 4.
  ctx_.sync_bootstrap_phase.store(4);
  // Runs while the shared sync flag is still held; the node is reported ready by Finish only after
  // this call returns.
  ResumeHistoryFillIfNeeded();
}

}  // namespace zovuduv::node
