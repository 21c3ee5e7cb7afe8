// The HTTP catch-up decision: whether to run, which seeds are ahead, and which road to take.
#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/seed_answers.h"
#include "util/format.h"
#include "util/random.h"

namespace zovuduv::node {
namespace {

// A seed worth downloading from. The root is already trimmed and the height is the seed's own
// claim from its mining status, unproven until blocks arrive.
struct SeedEntry {
  std::string root;
  uint64_t height = 0;
};

std::string TrimCatchUpRoot(std::string s) {
  // Takes unsigned char because std::isspace is undefined for negative values, which a plain char
  // above 127 can be.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  s.erase(0, i);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The host of a root URL, IPv6 brackets removed; none when it does not parse.
std::optional<std::string> RootHost(const std::string& root) {
  auto u = boost::urls::parse_uri(root);
  if (!u) return std::nullopt;
  std::string host(u->host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

// Both ends count: target 39 from 0 leaves 40 blocks. Up to 1000 remaining, a request is capped at
// 100; above that at 5000, so 1000 remaining gives 100 but 1001 gives 1001. Zero means from is
// already past the target.
uint64_t HttpBatchLimit(uint64_t target, uint64_t from) {
  if (from > target) return 0;
  const uint64_t remaining = target - from + 1;
  return remaining > 1000 ? std::min<uint64_t>(remaining, 5000)
                          : std::min<uint64_t>(remaining, 100);
}

bool ShouldUseTipFirstSync(uint64_t local, uint64_t target) {
  // The first comparison protects the unsigned subtraction: with local 150 and target 100 the
  // difference would wrap to a huge gap.
  return target >= local && target - local >= static_cast<uint64_t>(kCatchUpMinGap);
}

// Spreads unforced jobs over a random wait from zero up to, but excluding, kCatchUpMaxDelay. An
// injected option replaces the draw, and failing randomness means no wait instead of no sync.
util::Nanos ChainSyncService::CatchUpDelay() {
  if (options_.catch_up_delay) return options_.catch_up_delay();
  std::array<uint8_t, 8> bytes{};
  if (!util::RandomBytes(bytes).ok()) return util::Nanos(0);
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return util::Nanos(static_cast<int64_t>(v % static_cast<uint64_t>(kCatchUpMaxDelay.count())));
}

int64_t ChainSyncService::HttpFastSyncEstimatedGap(const core::Blockchain* chain) {
  Manager* m = manager();
  if (chain == nullptr || m == nullptr) return 0;
  const NetworkSyncMetrics metrics = ComputeNetworkSyncMetrics();
  // The highest of the three estimates wins, so one lagging source can't hide a gap. A chain at or
  // above it reports 0 instead of wrapping.
  const uint64_t estimate =
      std::max({metrics.network_tip_effective, metrics.network_tip_height_peers,
                m->engine().GetMaxSeenNetworkHeight()});
  const uint64_t height = chain->GetHeight();
  return estimate > height ? static_cast<int64_t>(estimate - height) : 0;
}

// Runs in stages: a cheap gap and age check, the flags, the seed probe, then the roads from
// tip-first through turbo to block batches. A forced job skips the first check, the delay and the
// shared flag, but still needs the in-progress flag and no running block pull.
void ChainSyncService::HttpFastSyncIfNeeded(std::stop_token stop) {
  Manager* m = manager();
  if (m == nullptr) return;
  if (ctx_.ordered_resync_running.load() == 1) return;
  const bool forced = ctx_.force_http_fast_sync.load() != 0;

  bool stale_tip = false;
  if (!forced) {
    std::shared_ptr<const core::Blockchain> chain = m->GetPreferredBlockchain();
    if (chain != nullptr) {
      const int64_t gap = HttpFastSyncEstimatedGap(chain.get());
      if (std::optional<core::Block> last = chain->GetLastBlock()) {
        const int64_t now = m->clock()->UnixSeconds();
        // Age is taken from the last block's timestamp. A chain without blocks leaves this false,
        // so only the estimated gap can start the job then.
        stale_tip = now - last->timestamp >
                    std::chrono::duration_cast<std::chrono::seconds>(kStaleTipAge).count();
      }
      if (gap < kCatchUpMinGap && !stale_tip) return;
    }
    // A false result means the wait was cut short by a stop, so no flag has been taken yet.
    if (!m->clock()->SleepFor(CatchUpDelay(), stop)) return;
  }

  // The exit step: one guard releases, in reverse order, whatever was taken.
  TryFlagGuard single(&ctx_.http_fast_sync_in_progress);
  if (!single.held() || ctx_.block_pull_running.load() != 0) return;
  std::optional<TryFlagGuard> shared;
  if (!forced) {
    shared.emplace(m->shared_sync_flag());
    if (!shared->held()) return;
  }
  // Inert until self is set, so returns before that leave node state and overlay untouched.
  // Declared after both flag guards, it is destroyed first: READY is set before another job can
  // take the flags.
  struct Running {
    ChainSyncService* self = nullptr;
    Manager* m = nullptr;
    ~Running() {
      if (self == nullptr) return;
      self->ctx_.http_sync_running.store(0);
      self->ClearHTTPFastSyncOverlay();
      m->state().SetNodeState("READY", "sync_ready", "http fast sync finished");
    }
  } running;

  // Fetched again because the chain may have grown or been swapped during the delay.
  std::shared_ptr<core::Blockchain> chain = m->GetPreferredBlockchain();
  if (chain == nullptr) return;
  const uint64_t L = chain->GetHeight();
  const int64_t G = HttpFastSyncEstimatedGap(chain.get());
  std::shared_ptr<httpclient::Client> client = http();
  if (client == nullptr) return;

  std::vector<SeedEntry> seeds;
  std::set<std::string> probed;
  const std::set<std::string> own = Manager::GetOwnPublicIPs();
  for (std::string root : CollectHTTPRootsForOrderedResync()) {
    if (stop.stop_requested()) return;
    root = TrimCatchUpRoot(std::move(root));
    if (root.empty() || probed.contains(root)) continue;
    const std::optional<std::string> host = RootHost(root);
    if (!host) continue;
    // Own addresses are dropped before any request, as the node can't catch up from itself.
    if (own.contains(*host)) {
      logging::Debug(logging::kCatChain, kManagerComponent,
                     "FastSync: eigene Identität %s — %s übersprungen", *host, root);
      continue;
    }
    // Recorded before the request, so a root that fails to answer isn't asked a second time in
    // this job.
    probed.insert(root);
    util::Result<SeedMiningStatus> status = FetchMiningStatus(*client, root, kCatchUpProbeTimeout);
    if (!status.ok()) continue;
    // A seed that doesn't report its health counts as healthy. An unhealthy one is judged by the
    // network estimate G, not by its own height: at an estimated gap of 49 it is refused, at 50
    // accepted.
    if (status->seed_healthy.has_value() && !*status->seed_healthy) {
      if (G < kCatchUpMinGap) {
        logging::Warn(logging::kCatChain, kManagerComponent,
                      "FastSync: Seed %s ABGELEHNT (seed_healthy=false, is_syncing=%v) — warte "
                      "auf gesunden Seed",
                      root, status->is_syncing);
        continue;
      }
      logging::Info(logging::kCatChain, kManagerComponent,
                    "FastSync: Quelle %s hat seed_healthy=false — erlaubt wegen Rueckstand ~%d "
                    "Bloecke",
                    root, G);
    }
    if (!status->highest_block) continue;
    const uint64_t H = *status->highest_block;
    // Either way H is at least L, which keeps T - L below from wrapping. A forced job also keeps
    // seeds at the local height: the list is then not empty, so no backup restore is tried, and U
    // = 0 ends the job.
    if (forced ? (H >= L && H != 0) : H > L) seeds.push_back({root, H});
  }

  if (seeds.empty()) {
    m->services().chain_backup->TryRestoreFromBackupFallback(chain.get());
    return;
  }
  // Highest first; among equals the collection order stays.
  std::stable_sort(seeds.begin(), seeds.end(),
                   [](const SeedEntry& a, const SeedEntry& b) { return a.height > b.height; });
  const uint64_t T = seeds.front().height;
  // Happens before the start decision, so the engine learns the height even when this job goes no
  // further.
  m->engine().UpdateMaxSeenNetworkHeight(T);
  const uint64_t U = T - L;
  // Under the minimum gap, a stale tip or a forced job still starts for any positive gap: local 30
  // and best seed 60 give U = 30, enough only in those two cases.
  const bool start = U >= static_cast<uint64_t>(kCatchUpMinGap) || (U > 0 && (forced || stale_tip));
  if (!start) return;

  ctx_.http_sync_running.store(1);
  // From here every return, early or late, passes through the Running destructor.
  running.self = this;
  running.m = m;
  m->state().SetNodeState("SYNCING", "sync_started", "http fast sync started");
  ReportHTTPFastSyncProgress(
      "HTTP-Schnell-Sync",
      util::Format("Seed-Knoten werden abgefragt (Mining-Status / Höhe)…\n%d Seed(s) mit höherer "
                   "Chain.",
                   seeds.size()),
      L, T, 0, 0);

  if (ShouldUseTipFirstSync(L, T)) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "TIP-FIRST-SYNC: Luecke %d Blocks — bevorzuge Snapshot + Tip-Blocks (schneller "
                  "Start)",
                  U);
    for (const SeedEntry& s : seeds) {
      if (stop.stop_requested()) return;
      // Seeds are tried from the highest down, and the first success ends the job.
      if (TipFirstSyncFromSeed(*chain, s.root, s.height, stop)) {
        logging::Info(logging::kCatChain, kManagerComponent,
                      "TIP-FIRST-SYNC abgeschlossen! Chain bei #%d — Node ist konsens-fähig. "
                      "History Fill im Hintergrund.",
                      chain->GetHeight());
        return;
      }
    }
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "TIP-FIRST-SYNC: Alle Seeds fehlgeschlagen — Fallback auf Turbo Sync "
                  "(DB-Level-Download)");
    // A whole-database download is kept for very large gaps: 12,000 blocks qualify, 5,000 go
    // straight to the batches below.
    if (U >= kTurboSyncMinGap) {
      ReportHTTPFastSyncProgress(
          "Turbo Sync (Fallback)",
          util::Format("Tip-First fehlgeschlagen. Lade komplette DB + Snapshot herunter.\nLücke: "
                       "%d Blöcke.",
                       U),
          L, T, 0, 0);
      const std::string dir =
          !chain->GetDataDir().empty() ? chain->GetDataDir() : chain->GetBlockDBDir();
      if (!dir.empty() && options_.fast_sync != nullptr) {
        const auto [seed, ok] = options_.fast_sync->RuntimeTurboSync(dir);
        if (ok) {
          logging::Info(logging::kCatChain, kManagerComponent,
                        "Turbo Sync: DB + Snapshot von %s heruntergeladen. Lade Chain neu...",
                        seed);
          // The download changed the database, not the chain in memory, so this chain reloads
          // first and the siblings follow.
          m->ReloadChainFromDB(*chain);
          m->SyncSiblingBlockchainsFromDB(chain.get());
          logging::Info(logging::kCatChain, kManagerComponent,
                        "Turbo Sync abgeschlossen! Chain jetzt bei #%d", chain->GetHeight());
          return;
        }
      }
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "Turbo Sync fehlgeschlagen — Fallback auf Block-fuer-Block HTTP-Sync");
    }
  }

  ReportHTTPFastSyncProgress(
      "HTTP-Schnell-Sync",
      util::Format("%d Seed(s) mit höherer Chain.\nLücke: %d Blöcke (lokal bis #%d, Netzwerk "
                   "~#%d).\nVerifizierte Blöcke werden per HTTP geladen (schneller als reines "
                   "P2P).",
                   seeds.size(), U, L, T),
      L, T, 0, 0);
  const size_t n = seeds.size();
  for (size_t i = 0; i < n; ++i) {
    if (stop.stop_requested()) return;
    const SeedEntry& s = seeds[i];
    // Read anew for each seed because the chain may have moved since L was taken. Seeds no longer
    // ahead are skipped, which also keeps s.height - C positive.
    const uint64_t C = chain->GetHeight();
    if (s.height <= C) continue;
    logging::Info(logging::kCatChain, kManagerComponent,
                  "HTTP-Fast-Sync: Versuche Seed %d/%d: %s (Hoehe %d, Luecke %d)", i + 1, n, s.root,
                  s.height, s.height - C);
    ReportHTTPFastSyncProgress(
        "HTTP-Download",
        util::Format("Versuch %d/%d — %s\nLade Blöcke bis Höhe #%d (Lücke %d).", i + 1, n, s.root,
                     s.height, s.height - C),
        C, s.height, 0, 0);
    const int64_t loaded = HttpFastSyncFromSeed(*chain, s.root, s.height, stop);
    // Partial progress counts as success: if a seed delivers 200 of 350 blocks before a bad batch,
    // the job ends here and the rest is left to a later run.
    if (loaded > 0) {
      logging::Info(logging::kCatChain, kManagerComponent,
                    "HTTP-Fast-Sync: %d Blocks von %s geladen. Chain jetzt bei #%d", loaded, s.root,
                    chain->GetHeight());
      m->SyncSiblingBlockchainsFromDB(chain.get());
      return;
    }
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "HTTP-Fast-Sync: Seed %s lieferte keine nutzbaren Blocks, versuche naechsten "
                  "Seed",
                  s.root);
  }
  logging::Warn(logging::kCatChain, kManagerComponent,
                "HTTP-Fast-Sync: Kein Seed konnte Blocks liefern (lokale Hoehe: %d) — versuche "
                "Backup-Fallback",
                chain->GetHeight());
  // The Running guard is still armed, so READY is set only after the restore attempt returns.
  m->services().chain_backup->TryRestoreFromBackupFallback(chain.get());
}

}  // namespace zovuduv::node
