// The ordered resync: the last-resort repair of the local chain from one seed, strictly in
// order through the receiving node's block reception, and its watchdog.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/env.h"
#include "core/snapshot/snapshot.h"
#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/instance/node.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/seed_answers.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using std::chrono::seconds;

bool IsResyncValidatorRole(const std::string& role) {
  return role == "validator" || role == "validator-premium";
}

// Strips slashes and blanks from the end in any mixture, but only blanks from the front, so "host/
// / " and " host" both become "host". Configured bases and seed URLs are compared in this form.
std::string TrimResyncRoot(std::string s) {
  while (!s.empty() && (s.back() == '/' || std::isspace(static_cast<unsigned char>(s.back()))))
    s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Used for log texts only; the limits are checked against the unrounded durations.
util::Nanos RoundToWholeSecond(util::Nanos d) {
  return std::chrono::duration_cast<util::Nanos>(std::chrono::round<std::chrono::seconds>(d));
}

// One block list asked ahead on a task of the manager while the job applies the one before;
// the job takes it only when it asks for exactly that list next. Whatever is still asked when
// this goes is cancelled and waited for, so the task never outlives the job's client.
class BlockListAhead {
 public:
  // The manager and the client are held as plain pointers, so both must outlive this object. The
  // job's stop token is passed in because the request runs on another task, which would not see
  // the job being stopped.
  BlockListAhead(Manager* m, httpclient::Client* client, std::string root, size_t max_bytes,
                 std::stop_token job_stop)
      : m_(m),
        client_(client),
        root_(std::move(root)),
        max_bytes_(max_bytes),
        job_stop_(std::move(job_stop)) {}
  ~BlockListAhead() { Drop(); }
  BlockListAhead(const BlockListAhead&) = delete;
  BlockListAhead& operator=(const BlockListAhead&) = delete;

  // An earlier request is dropped first, so at most one is outstanding. The slot is shared by this
  // object and the task, and its from and limit are set before the task starts and not changed
  // after, which is why the task reads them without the lock.
  void Ask(uint64_t from, uint64_t limit) {
    Drop();
    auto a = std::make_shared<Asked>();
    a->from = from;
    a->limit = limit;
    asked_ = a;
    m_->tasks().StartTask(
        [a, client = client_, root = root_, max_bytes = max_bytes_,
         job_stop = job_stop_](std::stop_token task_stop) {
          // Declared first, so it runs last, after the lock below is released and the result is
          // stored; taking the mutex here would otherwise deadlock. It marks the slot done on
          // every way out of the task, since a waiter has no timeout. The task's own reference
          // keeps the mutex alive even when the waiter lets go at once.
          struct Done {
            Asked* a;
            ~Done() {
              std::lock_guard l(a->mu);
              a->done = true;
              a->cv.notify_all();
            }
          } done{a.get()};
          // Either stop, the task's or the job's, ends the request through the one cancel source
          // that Drop and Take also use. A callback registered after its stop was requested runs
          // at once, so an early stop is not lost.
          std::stop_callback on_task(task_stop, [a] { a->cancel.request_stop(); });
          std::stop_callback on_job(job_stop, [a] { a->cancel.request_stop(); });
          util::Result<std::vector<core::Block>> r =
              FetchBlockList(*client, root, a->from, a->limit, kResyncRequestTimeout, max_bytes,
                             a->cancel.get_token());
          std::lock_guard l(a->mu);
          a->result = std::move(r);
        },
        "orderedResyncAhead");
  }
  // The answer to (from, limit) when that is what was asked ahead; none otherwise.
  std::optional<util::Result<std::vector<core::Block>>> Take(uint64_t from, uint64_t limit) {
    // Moving the slot out means an answer is handed over at most once, and that the destructor has
    // nothing left to wait for. A matching request is waited for even if it is still under way,
    // and its error is returned like any other answer. A request for another range is cancelled
    // and waited for, and the caller then has to ask for itself.
    std::shared_ptr<Asked> a = std::move(asked_);
    if (a == nullptr) return std::nullopt;
    if (a->from != from || a->limit != limit) {
      a->cancel.request_stop();
      Wait(*a);
      return std::nullopt;
    }
    Wait(*a);
    std::lock_guard l(a->mu);
    return std::move(a->result);
  }

 private:
  struct Asked {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    std::stop_source cancel;
    uint64_t from = 0;
    uint64_t limit = 0;
    // Starts as an error, so a task that ends without storing an answer cannot pass for an empty
    // list.
    util::Result<std::vector<core::Block>> result = util::Error("nicht gefragt");  // by mu
  };
  static void Wait(Asked& a) {
    // The predicate covers a task that finished before the wait began as well as spurious
    // wake-ups.
    std::unique_lock l(a.mu);
    a.cv.wait(l, [&] { return a.done; });
  }
  void Drop() {
    if (asked_ == nullptr) return;
    // Cancelling before waiting keeps the wait short; without it the caller could sit through the
    // whole request timeout.
    asked_->cancel.request_stop();
    Wait(*asked_);
    asked_.reset();
  }

  Manager* const m_;
  httpclient::Client* const client_;
  const std::string root_;
  const size_t max_bytes_;
  const std::stop_token job_stop_;
  std::shared_ptr<Asked> asked_;
};

}  // namespace

bool SeedConfirmedForResync(const SeedInfo& chosen, const std::vector<SeedInfo>& seeds,
                            const std::vector<std::string>& configured_bases) {
  if (chosen.url.empty()) return false;
  const std::string root = TrimResyncRoot(chosen.url);
  // A configured base confirms the seed by itself, whatever heights the others report.
  for (const std::string& base : configured_bases) {
    if (TrimResyncRoot(base) == root) return true;
  }
  // The tolerance is 5 percent of the chosen height but at least 50 blocks: at 10000 it is 500, so
  // a seed at 9600 agrees and one at 9400 does not; at 400 it is 50 rather than 20.
  const uint64_t tolerance = std::max<uint64_t>(50, chosen.height / 20);
  size_t agreeing = 0;
  for (const SeedInfo& s : seeds) {
    const uint64_t d =
        s.height > chosen.height ? s.height - chosen.height : chosen.height - s.height;
    agreeing += d <= tolerance ? 1 : 0;
  }
  // The chosen seed agrees with itself when it is in the list, so two votes mean one other seed
  // reporting a similar height. Only heights are compared here, not block hashes.
  return agreeing >= 2;
}

// Prefers a node with a validator role, otherwise takes the first node, and returns null when
// there is none.
NodePtr ChainSyncService::GetFirstNodeForSync() const {
  // Nodes() walks the names in ascending order, so the lowest validator name wins.
  const std::vector<NodePtr> nodes = Nodes();
  for (const NodePtr& n : nodes) {
    if (IsResyncValidatorRole(n->role())) return n;
  }
  return nodes.empty() ? nullptr : nodes.front();
}

void ChainSyncService::TriggerOrderedResync() {
  Manager* m = manager();
  if (m == nullptr) return;
  // This check only saves a task. Two triggers can both pass it, and the compare-exchange at the
  // start of OrderedChainResync then lets one job through.
  if (ctx_.ordered_resync_running.load() == 1) {
    logging::Debug(logging::kCatChain, kManagerComponent,
                   "ORDERED-RESYNC: bereits aktiv — Trigger ignoriert");
    return;
  }
  m->tasks().StartTask([this](std::stop_token stop) { OrderedChainResync(stop); }, "orderedResync");
}

void ChainSyncService::ForceAbortOrderedResync(const std::string& reason) {
  if (ctx_.ordered_resync_running.load() != 1) return;
  logging::Warn(logging::kCatChain, kManagerComponent,
                "ORDERED-RESYNC: Force-Abort angefordert — Grund: %s", reason);
  // Only a request: OrderedPhase picks it up at the start of its next pass, so a job in the middle
  // of a fetch ends after that fetch. Without a running job nothing is stored, so that a late call
  // does not abort the next one.
  ctx_.ordered_resync_force_abort.store(1);
}

std::string ChainSyncService::OrderedResyncRecentFailDE(util::Nanos max_age,
                                                        util::WallTime now) const {
  const std::string text = ctx_.ResyncFailText();
  const int64_t at = ctx_.ResyncFailUnix();
  // A time of 0 counts as no failure, which is what SetResyncFailNow stores when there is no
  // manager to give the clock.
  if (text.empty() || at == 0) return {};
  const int64_t now_s = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  const int64_t max_s = std::chrono::duration_cast<seconds>(max_age).count();
  // Compared in whole seconds with the limit included: a failure at 1000 with a maximum age of 60
  // is still returned at 1060 and no longer at 1061. A failure time ahead of now counts as recent.
  return now_s - at <= max_s ? text : std::string();
}

void ChainSyncService::SetResyncFailNow(std::string text) {
  Manager* m = manager();
  ctx_.SetResyncFail(std::move(text), m != nullptr ? m->clock()->UnixSeconds() : 0);
}

// Every end of a job that won the flag. The flag, the heights and catch-up mode belong to the
// newest job: an old job that the watchdog reset leaves them to the one started after it.
struct ChainSyncService::ResyncExit {
  ChainSyncService* self;
  Manager* m;
  uint64_t generation;
  ~ResyncExit() {
    // The generation is raised by each job that wins the flag, so a mismatch means a newer job has
    // begun and owns everything below.
    if (self->resync_generation_.load() == generation) {
      // The heights are cleared while the flag is still held, so that a job winning it next does
      // not have its own progress wiped.
      self->ctx_.ordered_resync_current_height.store(0);
      self->ctx_.ordered_resync_target_height.store(0);
      int32_t mine = 1;
      self->ctx_.ordered_resync_running.compare_exchange_strong(mine, 0);
      self->ctx_.LeaveCatchUp();
      // Reached after refusals and failures as well as after success; the reason for a failure is
      // kept in the resync fail text, not in this state.
      m->state().SetNodeState("READY", "sync_ready", "ordered resync finished");
    }
    logging::Info(logging::kCatChain, kManagerComponent, "ORDERED-RESYNC: beendet");
  }
};

// Runs one repair from start to end: win the flag, take the chain lock, choose a seed, refuse
// where a resync would not help, find the shared checkpoint, cut back to it and download the rest.
// Each early return passes through ResyncExit. The steps that only ask and compare come before the
// cut, so a refusal leaves the existing blocks as they were.
void ChainSyncService::OrderedChainResync(std::stop_token stop) {
  Manager* m = manager();
  if (m == nullptr) return;
  int32_t expected = 0;
  // This exchange admits one job at a time. It returns before ResyncExit exists, so a losing job
  // does not touch the winner's flag or heights.
  if (!ctx_.ordered_resync_running.compare_exchange_strong(expected, 1)) return;
  const uint64_t generation = resync_generation_.fetch_add(1) + 1;
  // The lock goes after the exit steps (declared first, destroyed last), and only when taken.
  std::optional<ChainWriteLockGuard> cwl;
  ResyncExit exit{this, m, generation};
  cwl.emplace(m, kResyncChainLockWait);
  if (!cwl->held()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "ORDERED-RESYNC: ChainWriteLock nicht erreichbar nach 15s — abbrechen");
    return;
  }
  if (stop.stop_requested()) return;
  m->state().SetNodeState("SYNCING", "sync_started", "ordered resync started");
  ctx_.EnterCatchUp(m->clock()->Now());
  logging::Info(logging::kCatChain, kManagerComponent,
                "ORDERED-RESYNC: CatchUpMode aktiviert — P2P-Blocks und Mining blockiert");
  m->RecordOperationalMetric("ordered_resync_start");
  std::shared_ptr<httpclient::Client> client = http();
  if (client == nullptr) return;

  // 4. The seed, and whether its answers may justify a destructive step.
  std::vector<SeedInfo> seeds;
  for (const std::string& root : CollectHTTPRootsForOrderedResync()) {
    if (stop.stop_requested()) return;
    // Seeds are asked one after another, and those that do not answer are left out, so they have
    // no say in the choice or in the confirmation.
    const auto [height, ok] = FetchSeedHeight(*client, root, kResyncRequestTimeout);
    if (ok) seeds.push_back({root, height});
  }
  const SeedInfo chosen = ChooseSeedForResync(seeds);
  if (chosen.url.empty() || chosen.height == 0) {
    SetResyncFailNow(util::Format(
        "HTTP-Reparatur findet keinen erreichbaren Seed: Abfrage „/api/network/height“ auf Port "
        "%d schlug überall fehl (konfigurierte Hosts, aus Multiaddrs abgeleitete IPs). Üblich: "
        "API von außen gesperrt oder Zovuduv lauscht nur auf 127.0.0.1.",
        8080));
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "ORDERED-RESYNC: kein erreichbarer Seed — abbrechen");
    return;
  }
  // An older failure no longer applies once a seed answers; the refusals below set a text of their
  // own.
  ctx_.ClearResyncFail();
  const std::string R = chosen.url;
  const uint64_t S = chosen.height;
  // Decided once for the whole job. It gates the cut below, the bulk download, the cut after a
  // chain break and the reset in BridgeHistoryGap.
  const bool confirmed = SeedConfirmedForResync(chosen, seeds, config::PeerDiscoveryHTTPBases());

  // 5, 6.
  std::shared_ptr<core::Blockchain> chain = m->GetPreferredBlockchain();
  if (chain == nullptr) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "ORDERED-RESYNC: keine Blockchain — abbrechen");
    return;
  }
  const uint64_t L = chain->GetHeight();
  logging::Warn(logging::kCatChain, kManagerComponent,
                "🔧 ORDERED-RESYNC: starte (lokal=#%d, netz=#%d, seed=%s)", L, S, R);

  // 7. Refusals.
  if (L > 0) {
    if (L >= S) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: ⛔ ABBRUCH — lokal=#%d >= Seed=#%d → Consensus-Stall, KEIN "
                    "destruktiver Resync",
                    L, S);
      SetResyncFailNow("Abbruch: Lokale Hoehe am Netz-Tip — Consensus-Stall, kein Sync-Problem");
      return;
    }
    // The check above guarantees S > L, so the difference cannot wrap. A gap of 5 is refused and a
    // gap of 6 goes on.
    if (S - L < 6) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: ⛔ ABBRUCH — lokal=#%d, Seed=#%d (Lücke=%d) → kein "
                    "destruktiver Resync fuer kleine Luecke",
                    L, S, S - L);
      SetResyncFailNow(util::Format("Abbruch: Luecke nur %d Blocks — catch-up reicht", S - L));
      return;
    }
    // The seed must prove that it serves blocks, not just a height, before anything is cut. The
    // probe sits a little below its reported tip: S = 1000 asks for #995, while S = 8 asks for #1.
    const uint64_t P = S > 10 ? S - 5 : 1;
    const std::string hash = FetchRemoteBlockHash(*client, R, P, kResyncRequestTimeout);
    if (hash.empty()) {
      SetResyncFailNow(util::Format(
          "Seed %s kann Block #%d nicht liefern — Truncation verhindert (Seed unzuverlässig)", R,
          P));
      logging::Error(logging::kCatChain, kManagerComponent,
                     "ORDERED-RESYNC: ⛔ Seed %s kann keine Blocks liefern (Test-Fetch #%d "
                     "fehlgeschlagen) — abbrechen OHNE Truncation",
                     R, P);
      m->RecordOperationalMetric("ordered_resync_seed_validation_fail");
      return;
    }
    logging::Info(logging::kCatChain, kManagerComponent,
                  "ORDERED-RESYNC: Seed-Validierung OK — Block #%d Hash=%s", P, hash.substr(0, 16));
  }
  if (stop.stop_requested()) return;

  // 8. Checkpoint.
  uint64_t C = 0;
  if (L == 0) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "ORDERED-RESYNC: Chain leer — Bootstrap Genesis + starte von #1");
    C = chain->BootstrapGenesis();
  } else {
    C = FindCommonCheckpoint(*client, R, *chain, S, kResyncRequestTimeout);
    logging::Info(logging::kCatChain, kManagerComponent,
                  "ORDERED-RESYNC: Checkpoint = #%d (lokal war #%d, diff=%d Blocks truncaten)", C,
                  L, L > C ? L - C : 0);
  }

  // 9. Backup guard.
  if (C < L && options_.contiguous_backup_height) {
    if (std::optional<uint64_t> B = options_.contiguous_backup_height()) {
      // A backup more than twice as high as the seed suggests that the seed is on a shorter chain:
      // with S = 400 a backup of 801 stops the job and one of 800 does not. Backups of up to 100
      // blocks never block it.
      if (*B > 2 * S && *B > 100) {
        logging::Error(logging::kCatChain, kManagerComponent,
                       "ORDERED-RESYNC: ⛔ BACKUP-SICHERHEITSABBRUCH — Backup hat %d Blocks, Seed "
                       "meldet nur %d. Destruktiver Resync auf niedrigere Chain verhindert! "
                       "(Lokal war #%d, Checkpoint=#%d)",
                       *B, S, L, C);
        SetResyncFailNow(util::Format(
            "Backup-Sicherheitsabbruch: Backup h=%d >> Seed h=%d — Chain-Rückschritt verhindert",
            *B, S));
        return;
      }
      if (*B != 0) {
        logging::Info(logging::kCatChain, kManagerComponent,
                      "ORDERED-RESYNC: Backup-Check OK — Backup h=%d, Seed h=%d, Checkpoint h=%d",
                      *B, S, C);
      }
    }
  }

  // 10. Cutting back: only on the word of a seed that is configured or confirmed by another.
  if (L > 0 && C < L) {
    // Up to here an unconfirmed seed has only been read from. It may still extend a chain that
    // needs no cut, but it cannot cause one.
    if (!confirmed) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: ⛔ Seed %s nicht bestaetigt — kein destruktiver Resync", R);
      SetResyncFailNow(
          util::Format("Abbruch: Seed %s nicht bestaetigt — kein destruktiver Resync", R));
      return;
    }
    // A checkpoint of 0 means that no block is shared, so the chain is rebuilt from genesis
    // instead of being truncated.
    if (C == 0) {
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: kein gemeinsamer Checkpoint — ForceFullReset (lokal war #%d, "
                    "DB korrupt)",
                    L);
      // The backup has to come before the reset, which removes the blocks it is meant to save.
      m->services().chain_backup->BackupBeforeReset();
      if (!chain->ForceFullReset()) {
        logging::Error(logging::kCatChain, kManagerComponent,
                       "ORDERED-RESYNC: ForceFullReset fehlgeschlagen");
        return;
      }
      C = chain->BootstrapGenesis();
      logging::Info(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: Genesis bootstrapped, starte Download ab #%d", C);
    } else {
      m->services().chain_backup->BackupBeforeReset();
      if (!chain->TruncateToHeight(C)) {
        logging::Error(logging::kCatChain, kManagerComponent,
                       "ORDERED-RESYNC: TruncateToHeight(%d) fehlgeschlagen", C);
        return;
      }
      logging::Info(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: ✂ truncated von #%d → #%d", L, C);
    }
  }

  // 11.
  NodePtr receiver = GetFirstNodeForSync();
  if (receiver == nullptr) {
    logging::Error(logging::kCatChain, kManagerComponent, "ORDERED-RESYNC: kein Receiver-Node");
    return;
  }
  ResyncDownload(*chain, *receiver, *client, R, C, confirmed, stop);
}

void ChainSyncService::ResyncDownload(core::Blockchain& chain, Node& receiver,
                                      httpclient::Client& client, const std::string& R, uint64_t C,
                                      bool confirmed, std::stop_token stop) {
  Manager* m = manager();
  util::Clock* clock = m->clock();
  // Gives 0 when the seed does not answer; the callers below then keep the height they already
  // had.
  auto seed_height = [&]() -> uint64_t {
    const auto [h, ok] = FetchSeedHeight(client, R, kResyncRequestTimeout);
    return ok ? h : 0;
  };
  // 12.
  uint64_t N = seed_height();
  if (N > 0) ctx_.ordered_resync_target_height.store(N);
  ctx_.ordered_resync_current_height.store(C);
  uint64_t mark_height = C;
  util::MonoTime mark_at = clock->MonotonicNow();

  // 13. The batch download first for a large gap; its fork repairs may cut, so only from a
  // confirmed seed.
  if (confirmed && N > 0 && N >= chain.GetHeight() + kResyncBulkMinGap) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "ORDERED-RESYNC: Lücke %d Blöcke (lokal h=%d, Netz h=%d) — HTTP-Bulk (intern) "
                  "vor 50er-Phase",
                  N - chain.GetHeight(), chain.GetHeight(), N);
    const int64_t count = HttpFastSyncFromSeed(chain, R, N, stop);
    if (count > 0) {
      const uint64_t h = chain.GetHeight();
      logging::Info(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: HTTP-Bulk: %d Blöcke, Chain jetzt h=%d", count, h);
      // The bulk step is handed this chain alone, not a receiving node, so the manager's other
      // chain objects are brought up to date from the store afterwards.
      m->SyncSiblingBlockchainsFromDB(&chain);
      // The no-progress clock restarts only if the bulk step got past the checkpoint. Otherwise
      // its running time counts towards the limit that OrderedPhase checks.
      if (h > mark_height) {
        mark_height = h;
        mark_at = clock->MonotonicNow();
      }
    }
    // The seed may have grown during a long download, so the target is asked again.
    if (const uint64_t n2 = seed_height(); n2 > 0) N = n2;
  }

  (void)OrderedPhase(chain, receiver, client, R, N, mark_at, confirmed, stop);
}

// Runs the ordered phase alone, without the flag, the lock, the refusals or the checkpoint search
// of OrderedChainResync. may_cut takes the place of the seed confirmation and so decides whether a
// break may truncate the chain. If the height request fails, the phase starts with target 0 and
// asks again itself.
bool ChainSyncService::OrderedDownloadFromSeed(core::Blockchain& chain, Node& receiver,
                                               const std::string& root, bool may_cut,
                                               std::stop_token stop) {
  Manager* m = manager();
  std::shared_ptr<httpclient::Client> client = http();
  if (m == nullptr || client == nullptr) return false;
  const auto [n, ok] = FetchSeedHeight(*client, root, kResyncRequestTimeout);
  return OrderedPhase(chain, receiver, *client, root, ok ? n : 0, m->clock()->MonotonicNow(),
                      may_cut, stop);
}

// Applies the seed's blocks in index order until the local height reaches N, and returns true only
// then; a stop, an abort, a stall or too many failures return false. Y is the last stored index, N
// the seed's height and F the number of failed passes in a row.
bool ChainSyncService::OrderedPhase(core::Blockchain& chain, Node& receiver,
                                    httpclient::Client& client, const std::string& R, uint64_t N,
                                    util::MonoTime mark_at, bool confirmed, std::stop_token stop) {
  Manager* m = manager();
  util::Clock* clock = m->clock();
  auto seed_height = [&]() -> uint64_t {
    const auto [h, ok] = FetchSeedHeight(client, R, kResyncRequestTimeout);
    return ok ? h : 0;
  };
  // 14.
  auto last_index = [&chain]() -> uint64_t {
    std::optional<core::Block> last = chain.GetLastBlock();
    // An empty chain and one holding only block 0 both give 0.
    return last ? last->index : 0;
  };
  uint64_t Y = last_index();
  // The mark counts in block indices, as Y does: a mark at the checkpoint or the bulk step's
  // height (block counts, one above the last index) would never equal Y, and a job without
  // progress would never end itself.
  uint64_t mark_height = Y;
  if (N > 0) ctx_.ordered_resync_target_height.store(N);
  ctx_.ordered_resync_current_height.store(Y);
  int F = 0;
  // Lives as long as this call, so each return waits for an outstanding request before the client
  // reference goes out of use.
  BlockListAhead ahead(m, &client, R, options_.max_block_list_bytes, stop);
  // Counts the failure and waits before the next try. A false result means the wait was cut short
  // by a stop, and the callers then leave the phase.
  auto failed_pass = [&] {
    ++F;
    return clock->SleepFor(kResyncFailedPassWait, stop);
  };

  // 15.
  while (!stop.stop_requested()) {
    // The exchange consumes the request, so it ends one job and is not seen by a later one.
    if (ctx_.ordered_resync_force_abort.exchange(0) == 1) {
      SetResyncFailNow("Zwangsabbruch: kein Fortschritt (Watchdog)");
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: Force-Abort durch Watchdog — beende Job bei #%d", Y);
      return false;
    }
    const util::Nanos age = clock->MonotonicNow() - mark_at;
    // The mark moves only when Y rises above it. Cutting back and fetching the same blocks again
    // therefore does not count as progress, and the clock runs on until Y passes its earlier best.
    if (Y == mark_height && age > kResyncNoProgressLimit) {
      SetResyncFailNow(
          util::Format("Kein Fortschritt seit %s bei Block #%d — Neustart erforderlich",
                       util::FormatDuration(kResyncNoProgressLimit), Y));
      logging::Warn(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: Stuck bei #%d seit %s — selbst-Abort (Watchdog)", Y,
                    util::FormatDuration(RoundToWholeSecond(age)));
      return false;
    }
    // Repeated failures may mean that the seed no longer holds the next block, so its oldest
    // blocks are looked at before giving up. On kExit the reason has been logged there already;
    // kGiveUp is logged here.
    if (F > kResyncMaxFailures) {
      const HistoryGap gap = BridgeHistoryGap(chain, client, R, Y, confirmed, stop);
      if (gap == HistoryGap::kExit) return false;
      if (gap == HistoryGap::kGiveUp) {
        logging::Error(logging::kCatChain, kManagerComponent,
                       "ORDERED-RESYNC: %d aufeinanderfolgende Fehler bei #%d — abbrechen", F, Y);
        return false;
      }
      if (const uint64_t n2 = seed_height(); n2 > 0) N = n2;
      ctx_.ordered_resync_target_height.store(N);
      // Bridging replaced the chain's blocks, so position, mark and failure count all start afresh
      // from what is stored now.
      Y = last_index();
      ctx_.ordered_resync_current_height.store(Y);
      mark_height = Y;
      mark_at = clock->MonotonicNow();
      logging::Info(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: History-Gap überbrückt — jetzt bei #%d", Y);
      F = 0;
      continue;
    }
    // The target is refreshed while it is unknown and whenever a pass starts at a multiple of 100,
    // not before each batch. A failed request keeps the old value.
    if (N == 0 || Y % 100 == 0) {
      if (const uint64_t n2 = seed_height(); n2 > 0) N = n2;
    }
    if (N > 0) {
      ctx_.ordered_resync_target_height.store(N);
      ctx_.ordered_resync_current_height.store(Y);
    } else {
      if (!failed_pass()) return false;
      continue;
    }
    // Compares counts, not indices: with N = 1000 the chain is complete when its last index is
    // 999.
    if (chain.GetHeight() >= N) {
      logging::Info(logging::kCatChain, kManagerComponent,
                    "✅ ORDERED-RESYNC: aufgeholt (lokal h=%d, Netz-Tip h=%d, letzter Index #%d)",
                    chain.GetHeight(), N, Y);
      m->RecordOperationalMetric("ordered_resync_complete");
      ctx_.ClearResyncFail();
      return true;
    }
    // The request begins at Y, a block already held, which the loop below skips. With Y = 120 and
    // N = 130 it asks for at most 10 blocks.
    const uint64_t limit = std::min<uint64_t>(N - Y, kResyncBatch);
    std::optional<util::Result<std::vector<core::Block>>> asked = ahead.Take(Y, limit);
    util::Result<std::vector<core::Block>> batch =
        asked ? std::move(*asked)
              : FetchBlockList(client, R, Y, limit, kResyncRequestTimeout,
                               options_.max_block_list_bytes, stop);
    if (!batch.ok() || batch->empty()) {
      if (!failed_pass()) return false;
      continue;
    }
    // The list after this one, as it will be asked once this one is taken whole, goes out now.
    if (const uint64_t next = batch->back().index; next > Y && next < N) {
      ahead.Ask(next, std::min<uint64_t>(N - next, kResyncBatch));
    }
    bool progressed = false;
    const uint64_t batch_start = Y;
    for (const core::Block& b : *batch) {
      // Skips the overlap at Y and any repeated blocks.
      if (b.index <= Y) continue;
      // Read again for each block, because the one just received has become the new end of the
      // chain.
      std::optional<core::Block> last = chain.GetLastBlock();
      // An empty chain has no hash to compare, so its first block counts as linked and the
      // receiving node decides on it.
      const bool linked = !last || b.prev_hash == last->hash;
      if (!linked) {
        logging::Warn(logging::kCatChain, kManagerComponent,
                      "ORDERED-RESYNC: Ketten-Break bei #%d — suche neuen Checkpoint", b.index);
      }
      // A block that does not link is not offered to the node at all; one that links can still be
      // refused there. Both cases fall through to the checkpoint search.
      if (linked && receiver.ReceiveBlock(b, R, p2p::PeerId(), /*in_batch=*/true)) {
        Y = b.index;
        progressed = true;
        ctx_.ordered_resync_target_height.store(N);
        ctx_.ordered_resync_current_height.store(Y);
        if (Y > mark_height) {
          mark_height = Y;
          mark_at = clock->MonotonicNow();
        }
        continue;
      }
      // A break or a refusal: back to the newest block the seed shares, when it may cut.
      const uint64_t c2 = FindCommonCheckpoint(client, R, chain, N, kResyncRequestTimeout);
      // With an unconfirmed seed the chain stays as it is and the rest of the batch is dropped.
      // The same happens when the shared block is not below Y, since there is nothing to cut.
      if (confirmed && c2 < Y) {
        m->services().chain_backup->BackupBeforeReset();
        (void)chain.TruncateToHeight(c2);
        Y = c2;
        // A cut counts as progress for the failure count, so the next pass asks from the
        // checkpoint without a wait. It does not move the no-progress mark.
        progressed = true;
      }
      break;
    }
    if (Y > batch_start) {
      logging::Info(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: Bloecke #%d–#%d von %s uebernommen", batch_start + 1, Y, R);
    }
    // Logs at multiples of 500 and for the last 19 blocks: with N = 1000 a Y of 981 is logged and
    // 980 is not. The min keeps the remainder at 0 if the chain has run past N.
    if (Y % 500 == 0 || N - std::min(N, Y) <= 19) {
      logging::Info(logging::kCatChain, kManagerComponent,
                    "ORDERED-RESYNC: Fortschritt #%d/%d (%.1f%%, noch %d Blocks)", Y, N,
                    100.0 * static_cast<double>(Y) / static_cast<double>(N), N - std::min(N, Y));
    }
    // A batch that brought nothing new waits like a failure, so a seed repeating old blocks
    // is not asked again at once, over and over.
    if (progressed) {
      F = 0;
    } else if (!failed_pass()) {
      return false;
    }
  }
  return false;
}

// The seed's history starts above the local tip, so the chain can only go on from the seed's
// state snapshot and its oldest blocks. The chain is reset only when the seed is confirmed,
// its blocks link and hash as they claim, and the snapshot (from the same seed) stands on one
// of them: a reset followed by a refused bootstrap would leave the chain empty.
ChainSyncService::HistoryGap ChainSyncService::BridgeHistoryGap(core::Blockchain& chain,
                                                                httpclient::Client& client,
                                                                const std::string& R, uint64_t Y,
                                                                bool confirmed,
                                                                std::stop_token stop) {
  Manager* m = manager();
  util::Result<std::vector<core::Block>> probe = FetchOldestBlocks(
      client, R, kResyncBatch, kResyncRequestTimeout, options_.max_block_list_bytes, stop);
  if (!probe.ok() || probe->empty()) return HistoryGap::kGiveUp;
  const std::vector<core::Block>& run = *probe;
  // If the seed's oldest blocks begin no later than the next one needed, the failures have another
  // cause and a reset would not help. With Y = 500 an oldest block #501 gives up, while #502 is a
  // real gap.
  if (run.front().index <= Y + 1) return HistoryGap::kGiveUp;
  logging::Warn(logging::kCatChain, kManagerComponent,
                "ORDERED-RESYNC: History-Gap — Blöcke ab #%d nicht im Netz verfügbar, Seed hat "
                "erst ab #%d. Force-Bootstrap nur mit Snapshot.",
                Y, run.front().index);
  if (!confirmed) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "ORDERED-RESYNC: ⛔ Seed %s nicht bestaetigt — kein destruktiver Resync", R);
    SetResyncFailNow(
        util::Format("Abbruch: Seed %s nicht bestaetigt — kein destruktiver Resync", R));
    return HistoryGap::kExit;
  }

  namespace fs = std::filesystem;
  const std::string folder =
      !chain.GetBlockDBDir().empty() ? chain.GetBlockDBDir() : chain.GetDataDir();
  // The seed's snapshot waits in a folder of its own until it is proven.
  const std::string staging = (fs::path(folder) / "history-gap-staging").string();
  // Removes the staging folder on every return below, including a download that broke off halfway.
  // The error code overload keeps a failed removal from throwing out of the destructor.
  struct DropStaging {
    std::string dir;
    ~DropStaging() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } drop{staging};
  std::optional<StagedSnapshot> staged;
  // A chain without any folder has no place for staging, so it ends like a failed download.
  if (!folder.empty()) staged = DownloadSnapshotToStaging(R, staging);
  if (!staged) {
    logging::Error(logging::kCatChain, kManagerComponent,
                   "ORDERED-RESYNC: History-Gap Force-Bootstrap abgebrochen — "
                   "Snapshot-Download fehlgeschlagen");
    return HistoryGap::kExit;
  }
  const core::StateSnapshot* snapshot = &staged->snapshot;
  const std::string& text = staged->text;
  // The link check comes first because the lookup below finds a block by its offset, which is
  // right only in a run without holes: with a first index of 300, height 305 is run[5].
  util::Result<> fits = CheckLinkedRun(run);
  if (fits.ok()) {
    const core::SnapshotBlockLookup in_run =
        [&run](uint64_t h) -> std::optional<core::SnapshotBlockRef> {
      if (h < run.front().index || h > run.back().index) return std::nullopt;
      const core::Block& b = run[h - run.front().index];
      return core::SnapshotBlockRef{b.hash, b.state_hash};
    };
    // The second argument is a height as a count, hence one above the last index of the run.
    if (!core::SnapshotAlignsWithChain(&*snapshot, run.back().index + 1, in_run)) {
      fits = util::Error(util::Format("Snapshot #%d (%s) steht auf keinem Block #%d-#%d",
                                      snapshot->height, core::HashPrefix16(snapshot->block_hash),
                                      run.front().index, run.back().index));
    }
  }
  // The last refusal that leaves the chain untouched. From the reset on, a failure can no longer
  // bring the old blocks back from here, which is why a backup is made first.
  if (!fits.ok()) {
    logging::Error(logging::kCatChain, kManagerComponent,
                   "ORDERED-RESYNC: History-Gap Force-Bootstrap abgebrochen — Snapshot und Blocks "
                   "des Seeds passen nicht zusammen: %v",
                   fits.error());
    return HistoryGap::kExit;
  }

  logging::Info(logging::kCatChain, kManagerComponent,
                "ORDERED-RESYNC: State-Snapshot von Seed geladen → Balances aus History-Gap "
                "gerettet");
  m->services().chain_backup->BackupBeforeReset();
  if (!chain.ForceFullReset()) {
    logging::Error(logging::kCatChain, kManagerComponent,
                   "ORDERED-RESYNC: ForceFullReset fehlgeschlagen");
    return HistoryGap::kExit;
  }
  // The snapshot is put in place before the blocks are bootstrapped, and a failed write skips the
  // bootstrap. What is written is the text that came with the snapshot just checked.
  util::Result<> placed = util::WriteFileAtomic(
      (fs::path(chain.SnapshotDir()) / "state_snapshot.json").string(), text, 0644);
  if (placed.ok()) placed = chain.BootstrapFromBlocks(run, /*force=*/true);
  if (!placed.ok()) {
    logging::Error(logging::kCatChain, kManagerComponent,
                   "ORDERED-RESYNC: History-Gap Force-Bootstrap fehlgeschlagen: %v",
                   placed.error());
    return HistoryGap::kGiveUp;
  }
  // The other chain objects of the manager still reflect the state before the reset until they are
  // synced from the store.
  m->SyncSiblingBlockchainsFromDB(&chain);
  return HistoryGap::kBridged;
}

// --- Watchdog

void ChainSyncService::OrderedResyncWatchdogPass() {
  Manager* m = manager();
  if (m == nullptr) return;
  // While a recovery task is waiting or restarting, no further pass measures or aborts anything.
  if (resync_recovery_running_.load() != 0) return;
  const util::MonoTime now = m->clock()->MonotonicNow();
  util::MutexLock l(&watch_mu_);
  // The first pass starts the clock, as there is no earlier observation to measure from.
  if (!watch_started_) {
    watch_started_ = true;
    watch_since_ = now;
  }
  // Without a job the time is moved along at each pass. A job that hangs before it reports a
  // height shows 0, equal to the value stored here, so it is measured from the last idle pass.
  if (ctx_.ordered_resync_running.load() != 1) {
    watch_height_ = 0;
    watch_since_ = now;
    return;
  }
  const uint64_t h = ctx_.ordered_resync_current_height.load();
  // Unlike the job's own mark, any change counts here, also a step back after a cut. This looks
  // for a job that does nothing, not for one that gains nothing.
  if (h != watch_height_) {
    watch_height_ = h;
    watch_since_ = now;
    return;
  }
  const util::Nanos stuck_for = now - watch_since_;
  if (stuck_for < kResyncWatchdogStuckLimit) return;
  const std::string since = util::FormatDuration(RoundToWholeSecond(stuck_for));
  logging::Warn(logging::kCatChain, kManagerComponent,
                "ORDERED-RESYNC-WATCHDOG: Stuck bei h=%d seit %s — force-abort + Neustart in %s", h,
                since, util::FormatDuration(kResyncWatchdogRestartWait));
  ForceAbortOrderedResync(util::Format("Watchdog: kein Fortschritt bei h=%d seit %s", h, since));
  watch_height_ = 0;
  // The waits run on a task of their own, so that shutdown ends them.
  resync_recovery_running_.store(1);
  m->tasks().StartTask(
      [this, m](std::stop_token stop) {
        // Clears the recovery flag on each way out, also when a stop ends a wait; otherwise the
        // watchdog would stay silent for good.
        struct Done {
          std::atomic<int32_t>* flag;
          ~Done() { flag->store(0); }
        } done{&resync_recovery_running_};
        util::Clock* clock = m->clock();
        const util::MonoTime until = clock->MonotonicNow() + kResyncWatchdogRestartWait;
        // Gives the job time to notice the abort request, and leaves early once its flag is down.
        while (ctx_.ordered_resync_running.load() == 1 && clock->MonotonicNow() < until) {
          if (!clock->SleepFor(kResyncWatchdogPoll, stop)) return;
        }
        if (ctx_.ordered_resync_running.load() == 1) {
          logging::Warn(logging::kCatChain, kManagerComponent,
                        "ORDERED-RESYNC-WATCHDOG: Job reagiert nicht auf Force-Abort — setze "
                        "Flag zwangsweise zurueck");
          // Taking the flag away does not stop the old job. Once the next job has raised the
          // generation, the old one leaves flag, heights and catch-up mode alone when it ends. The
          // abort request is withdrawn as well, so that it does not hit the job started below.
          ctx_.ordered_resync_running.store(0);
          ctx_.ordered_resync_force_abort.store(0);
        }
        // This second wait comes in either case, so a restart can take up to twice the restart
        // wait.
        if (!clock->SleepFor(kResyncWatchdogRestartWait, stop)) return;
        logging::Info(logging::kCatChain, kManagerComponent,
                      "ORDERED-RESYNC-WATCHDOG: Starte frischen Resync nach Stuck-Recovery");
        {
          // No pass has updated these during the recovery, so the new job would otherwise be
          // charged with the old one's time. The scope releases the lock before the trigger.
          util::MutexLock l2(&watch_mu_);
          watch_since_ = clock->MonotonicNow();
          watch_height_ = 0;
        }
        TriggerOrderedResync();
      },
      "orderedResyncWatchdog");
}

}  // namespace zovuduv::node
