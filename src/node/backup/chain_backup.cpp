/*
 * Keeps an incremental copy of the best archive node's chain as block chunk files, compares random
 * samples of them with the local chain or HTTP seeds, and rewrites damaged chunks from the block
 * database. Attach comes first; StartChainBackup then creates the store and launches a catch-up
 * run and a ticker whose passes back up, check and repair. These steps work together through the
 * store's record, which holds the backup height, the verified height and the list of corrupt
 * files. Background work is counted in active_tasks_, so StopChainBackup can signal it, wait for
 * it and only then drop the store.
 */
#include "node/backup/chain_backup.h"

#include <algorithm>
#include <optional>
#include <set>

#include "config/env.h"
#include "config/version.h"
#include "logging/logger.h"
#include "node/backup/backup_meta.h"
#include "node/backup/restore.h"
#include "node/instance/log_components.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "node/manager/operational_kinds.h"
#include "util/format.h"
#include "util/random.h"

namespace zovuduv::node {
namespace {

// The archive node with the greatest height above 0; the first in the manager's name order wins a
// tie.
NodePtr PickBestArchiveNode(const Manager& m) {
  NodePtr best;
  uint64_t best_height = 0;
  for (const NodePtr& n : m.GetAllNodes()) {
    core::Blockchain* chain = n->chain();
    if (chain == nullptr || !chain->ArchiveMode()) continue;
    const uint64_t h = chain->GetHeight();
    if (h > best_height) {
      best = n;
      best_height = h;
    }
  }
  return best;
}

// Unlike PickBestArchiveNode this also counts an archive node at height 0, so the service can
// start before the first block arrives; until then a pass finds no best node and writes nothing.
bool HasArchiveNode(const Manager& m) {
  for (const NodePtr& n : m.GetAllNodes()) {
    if (n->chain() != nullptr && n->chain()->ArchiveMode()) return true;
  }
  return false;
}

// Seconds and nanoseconds are summed before the cast, so only a fraction finer than the wall
// clock's own tick is cut off.
util::WallTime WallOf(const util::TimeWithOffset& t) {
  return util::WallTime(std::chrono::duration_cast<util::WallTime::duration>(
      std::chrono::seconds(t.unix_seconds) + std::chrono::nanoseconds(t.nanos)));
}

// A string shorter than n comes back whole.
std::string Prefix(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

// The outcome of one verification run, recorded in one step.
struct VerifyOutcome {
  // One of "no_seeds", "read_dir", "all_corrupt", "file_read", "no_hash", "hash_mismatch" or "ok".
  std::string reason;
  // True only when every planned sample found a reference hash and no drawn file failed to read. A
  // conclusive run can still have found a mismatch; ok excludes that too.
  bool conclusive = false;
  bool ok = false;
  // Samples from the drawn files that could be read; an unreadable file adds nothing here and is
  // counted as a read error instead.
  int64_t planned = 0;
  int64_t with_seed = 0;
  int64_t with_local = 0;
  int64_t seed_bases = 0;
  int64_t candidates = 0;
  std::vector<std::string> picked;
  // Files that end above the reference height, kept only up to kVerifyKeptSkipped names.
  std::vector<std::string> skipped;
  uint64_t chain_height = 0;
  uint64_t db_last_height = 0;
  std::vector<BackupVerifyDebugSample> missing;
  std::vector<BackupVerifyDebugSample> mismatches;
  // Files marked in this run, for appending to the record's list, from which the repair worker
  // builds its queue.
  std::vector<std::string> corrupt;
};

// A full list drops further samples silently; the counters in VerifyOutcome still include them.
void KeepSample(std::vector<BackupVerifyDebugSample>* list, BackupVerifyDebugSample s) {
  if (list->size() < kVerifyKeptSamples) list->push_back(std::move(s));
}

}  // namespace

// Draws without repetition and favours the end of the list. With 9 names light is 6: indexes 0 to
// 5 are kept only on a second draw of 1, indexes 6 to 8 at once, so a name in the last third is
// twice as likely per draw. The random source must be able to return 1 for random(2), or the loop
// cannot fill a count that needs the lighter part.
std::vector<std::string> PickRandomFiles(const std::vector<std::string>& names, size_t count,
                                         const std::function<uint64_t(uint64_t)>& random) {
  const size_t n = names.size();
  // Besides keeping the given order, this guarantees that the loop below has enough untaken names
  // to finish.
  if (count >= n) return names;
  std::vector<std::string> out;
  std::vector<bool> taken(n, false);
  const size_t light = 2 * n / 3;
  while (out.size() < count) {
    const size_t i = static_cast<size_t>(random(n));
    // An index out of range from a supplied random source is drawn again, as is one already taken.
    if (i >= n || taken[i]) continue;
    if (i < light && random(2) != 1) continue;
    taken[i] = true;
    out.push_back(names[i]);
  }
  return out;
}

// First, middle and last position: 5 blocks give 0, 2, 4 and 4 blocks give 0, 2, 3. One and two
// blocks are handled apart because the general form would repeat a position, such as 0, 1, 1 for
// two.
std::vector<size_t> SampleBlockPositions(size_t n) {
  if (n == 0) return {};
  if (n == 1) return {0};
  if (n == 2) return {0, 1};
  return {0, n / 2, n - 1};
}

// sync_flags_ is built from the member options_, since the parameter has been moved from by then;
// options_ must therefore stay declared before sync_flags_ in the class.
ChainBackupService::ChainBackupService(ChainBackupOptions options)
    : options_(std::move(options)),
      sync_flags_(options_.sync_flags != nullptr ? options_.sync_flags
                                                 : std::make_shared<SyncContext>()) {
  uint64_t seed = 0;
  (void)util::RandomBytes({reinterpret_cast<uint8_t*>(&seed), sizeof(seed)});
  util::MutexLock lock(&rand_mu_);
  // The low bit is forced on, so the state starts nonzero even if seed is still 0.
  rand_state_ = seed | 1;
}

// Stores a plain pointer without ownership: the manager has to outlive the tasks and calls that
// load it. Until it is set, methods that need it return early with an empty result.
void ChainBackupService::Attach(Manager* manager) { manager_.store(manager); }

// Converting a hook to bool tests whether one was supplied, without calling it.
HookStates ChainBackupService::WiredHooks() const {
  return {
      {"backup.seeds_for_history", bool(options_.seeds_for_history)},
      {"backup.multiaddr_host", bool(options_.multiaddr_host)},
      {"backup.seed_http", options_.http != nullptr},
  };
}

// Null before EnsureStore has run and again after StopChainBackup. Callers get a shared reference,
// so a store dropped meanwhile lives until they are done with it.
std::shared_ptr<BackupStore> ChainBackupService::store() const {
  util::MutexLock lock(&mu_);
  return store_;
}

// Creates the store on first use and hands out the same one afterwards; null only without a
// manager.
std::shared_ptr<BackupStore> ChainBackupService::EnsureStore() {
  Manager* m = manager_.load();
  if (m == nullptr) return nullptr;
  if (std::shared_ptr<BackupStore> s = store()) return s;
  // Made outside the lock: the load reads and may rewrite the record.
  auto made = std::make_shared<BackupStore>(
      BackupStoreOptions{.data_dir = m->data_dir(), .env = options_.env, .clock = m->clock()});
  // Another caller may have stored one in the meantime. That one is kept and this one discarded,
  // so all work goes through a single store.
  util::MutexLock lock(&mu_);
  if (store_ == nullptr) store_ = std::move(made);
  return store_;
}

// Repair and audit lines can be written without a store, since the folder then comes from the data
// directory.
std::string ChainBackupService::BackupDir() const {
  if (std::shared_ptr<BackupStore> s = store()) return s->backup_dir();
  return ChunkFolder();
}

// Returns a number below n. Zero is answered first because the modulo at the end would divide by
// it. A supplied random source replaces the generator and is called without the lock.
uint64_t ChainBackupService::Draw(uint64_t n) {
  if (n == 0) return 0;
  if (options_.random) return options_.random(n);
  // splitmix64: a sample needs no secret, only a fair spread.
  util::MutexLock lock(&rand_mu_);
  uint64_t z = (rand_state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  // With n no larger than a list of files, the bias of the modulo is negligible.
  return (z ^ (z >> 31)) % n;
}

// Null without a manager, but also while each archive node is still at height 0.
std::shared_ptr<Node> ChainBackupService::BestArchiveNode() const {
  Manager* m = manager_.load();
  return m == nullptr ? nullptr : PickBestArchiveNode(*m);
}

// Runs a job under the manager's task group with a token that fires on either the manager's stop
// or this service's own, and counts it so that StopChainBackup can wait for its end.
void ChainBackupService::StartServiceTask(std::string name,
                                          std::function<void(std::stop_token)> job) {
  Manager* m = manager_.load();
  if (m == nullptr) return;
  std::shared_ptr<std::stop_source> own;
  {
    // The source is read and the task counted in one locked step. StopChainBackup takes stop_ out
    // under the same lock, so any task that got the source is already counted when the wait
    // begins.
    util::MutexLock lock(&mu_);
    own = stop_;
    ++active_tasks_;
  }
  // The captured self keeps the service alive until the job is over, which is why the jobs can
  // hold a bare this. shared_from_this needs the service to be owned by a shared_ptr, as
  // MakeChainBackup arranges.
  m->tasks().StartTask(
      [self = shared_from_this(), own, job = std::move(job)](std::stop_token manager_stop) {
        // Counted down however the job ends, also by a fault.
        struct Done {
          ChainBackupService* service;
          ~Done() {
            util::MutexLock lock(&service->mu_);
            --service->active_tasks_;
            service->tasks_done_.notify_all();
          }
        } done{self.get()};
        // Declared before the two callbacks that refer to it, so it is destroyed after them. A
        // stop_callback runs at once if its token has already been stopped, so a stop requested
        // before the job began is not lost.
        std::stop_source both;
        std::stop_callback on_manager(manager_stop, [&both] { both.request_stop(); });
        // Stays empty for a task started while no run is active, when stop_ is null; only the
        // manager's stop reaches such a job.
        std::optional<std::stop_callback<std::function<void()>>> on_own;
        if (own != nullptr) {
          on_own.emplace(own->get_token(), std::function<void()>([&both] { both.request_stop(); }));
        }
        job(both.get_token());
      },
      name);
}

// A repeated call while running does nothing. Without an archive node or a data directory nothing
// is started and started_ stays false, so a later call can try again.
void ChainBackupService::StartChainBackup() {
  Manager* m = manager_.load();
  if (m == nullptr || started_.load()) return;
  if (!HasArchiveNode(*m)) {
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "Kein Archive-Node (PV/Seed) vorhanden — Chain-Backup deaktiviert");
    return;
  }
  if (m->data_dir().empty()) return;
  // The plain load above is only a shortcut; this exchange decides which of several concurrent
  // callers goes on to start the tasks.
  if (started_.exchange(true)) return;
  std::shared_ptr<BackupStore> s = EnsureStore();
  if (s == nullptr) {
    started_.store(false);
    return;
  }
  s->SetRunning(true);
  {
    util::MutexLock lock(&mu_);
    // Has to be in place before the tasks below, because StartServiceTask captures the source that
    // is current at that moment.
    stop_ = std::make_shared<std::stop_source>();
  }
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "Inkrementelles Chain-Backup aktiviert (PV/Seed pro Maschine; alle %d neuen "
                "Bloecke; Poll: %v; letzte Hoehe: %d)",
                kBackupThresholdBlocks, kBackupTickerPeriod, s->LastHeight());
  // The first run catches up fully, including a partial chunk at the tip, instead of waiting for
  // the block threshold.
  StartServiceTask("chain-backup-initial", [this](std::stop_token stop) {
    RunBackupOnceInternal(/*force=*/false, /*catch_up=*/true, stop);
  });
  // The first pass comes one period after the start, since the catch-up task covers the time
  // before. Passes follow one another in this one task, so they do not overlap.
  StartServiceTask("chain-backup-ticker", [this, m](std::stop_token stop) {
    util::MonoTime next = m->clock()->MonotonicNow() + kBackupTickerPeriod;
    while (m->clock()->SleepUntil(next, stop)) {
      TickerPass(stop);
      // A tick that fell due during the pass runs at once; the ones missed besides are dropped.
      next += kBackupTickerPeriod;
      const util::MonoTime now = m->clock()->MonotonicNow();
      // With period P, a pass that runs from P to 3.5P leaves next at 2P, so it is moved to 3.5P:
      // one pass runs at once and the following one is due at 4.5P.
      if (next < now) next = now;
    }
  });
}

// Must not be called from a service task: it waits until the task count is zero, and the calling
// task would be part of that count.
void ChainBackupService::StopChainBackup() {
  std::shared_ptr<std::stop_source> stop;
  std::shared_ptr<BackupStore> s;
  {
    util::MutexLock lock(&mu_);
    // Taken out under the lock, so a task started from here on cannot pick up the old source.
    stop = std::move(stop_);
    stop_.reset();
    s = store_;
  }
  // request_stop runs the registered callbacks on this thread, so it is called without holding
  // mu_.
  if (stop != nullptr) stop->request_stop();
  {
    util::MutexLock lock(&mu_);
    while (active_tasks_ > 0) tasks_done_.wait(mu_);
    // The next start reads the folder afresh.
    store_.reset();
  }
  // The local reference still reaches the store after the reset; its running mark is cleared only
  // once the counted tasks have ended.
  if (s != nullptr) s->SetRunning(false);
  // Cleared last: a StartChainBackup that arrives during the wait returns early instead of
  // starting tasks beside the ones being stopped.
  started_.store(false);
}

// True while an archive node exists but its history is still being filled; ordinary backups,
// repeated checks and chunk repair hold back during that time.
bool ChainBackupService::IsDeferred() const {
  Manager* m = manager_.load();
  if (m == nullptr) return false;
  return HasArchiveNode(*m) && !m->services().chain_sync->IsHistoryFillComplete();
}

// Passes no token, so a check after the backup uses the current run's token through TokenOr.
void ChainBackupService::RunBackupIfThresholdReached() {
  RunBackupOnceInternal(/*force=*/false, /*catch_up=*/false);
}

// A default-constructed token can never be stopped. It is replaced by the current run's token, so
// a caller without one is still ended by StopChainBackup.
std::stop_token ChainBackupService::TokenOr(std::stop_token stop) const {
  if (stop.stop_possible()) return stop;
  util::MutexLock lock(&mu_);
  return stop_ != nullptr ? stop_->get_token() : std::stop_token{};
}

// Runs one backup pass and, only if it wrote something, an integrity check. force lifts the wait
// for the history fill but not the baseline mark; the result is what the pass wrote.
uint64_t ChainBackupService::RunBackupOnceInternal(bool force, bool catch_up,
                                                   std::stop_token stop) {
  std::shared_ptr<BackupStore> s = store();
  if (s == nullptr || manager_.load() == nullptr) return 0;
  if (!force && IsDeferred()) return 0;
  // The baseline rebuild writes through the store directly. This mark keeps ticker, catch-up and
  // forced runs from advancing the same progress beside it.
  if (s->IsSeriesBaselineCatchup()) return 0;
  const uint64_t written = RunBackupPass(catch_up);
  if (written > 0) RunBackupIntegrityCheck(stop);
  return written;
}

// Writes batch after batch until nothing is due, a batch fails or the backup height stops moving.
// The node is picked once, and the local pointer keeps it, and so the chain reference, in use for
// the whole pass.
uint64_t ChainBackupService::RunBackupPass(bool catch_up) {
  Manager* m = manager_.load();
  if (m == nullptr) return 0;
  NodePtr node = PickBestArchiveNode(*m);
  if (node == nullptr) return 0;
  std::shared_ptr<BackupStore> s = EnsureStore();
  if (s == nullptr) return 0;
  // Dereferenced without a check because PickBestArchiveNode returns only nodes that have a chain.
  core::Blockchain& chain = *node->chain();
  s->SetNodeName(node->name());
  uint64_t written = 0;
  for (;;) {
    // The archive tip 10 blocks beyond the backup, or anything at all while catching up.
    if (!catch_up && chain.GetHeight() < s->LastHeight() + kBackupThresholdBlocks) break;
    const uint64_t before = s->LastHeight();
    // The due chunks share one record save; outside a catch-up a partial chunk at the tip is
    // written only once the tip is 10 blocks on.
    int batch = kBackupBatchChunks;
    if (!catch_up) {
      // The chain height is one more than the tip's index: with a backup height of 100 and a chain
      // height of 111, the 10 blocks 101 to 110 are pending. The subtraction cannot go below zero
      // because the threshold check has just passed. A quotient of 0 is raised to 1, which lets
      // the partial chunk be written.
      const uint64_t full_due = (chain.GetHeight() - (s->LastHeight() + 1)) / kBackupChunkBlocks;
      batch = static_cast<int>(
          std::clamp<uint64_t>(full_due, 1, static_cast<uint64_t>(kBackupBatchChunks)));
    }
    util::Result<int> run = s->RunIncrementalBackup(chain, batch);
    if (!run.ok()) {
      logging::Warn(logging::kCatManager, kBackupLogComponent, "Chain-Backup fehlgeschlagen: %v",
                    run.error());
      // Leaves the loop but not the method, so batches written before the failure are still
      // logged, counted and followed by the node data backup.
      break;
    }
    if (*run == 0) break;
    written += static_cast<uint64_t>(*run);
    // A chunk that ends at height 0 leaves the backup height at 0: the next run would write it
    // again.
    if (s->LastHeight() == before) break;
  }
  if (written > 0) {
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "Chain-Backup: %d neue Blöcke gesichert (Höhe: %d, Node: %s)", written,
                  s->LastHeight(), node->name());
    std::vector<std::string> names;
    // The names of all nodes are passed, not just those of archive nodes.
    for (const NodePtr& n : m->GetAllNodes()) names.push_back(n->name());
    BackupNodeData(m->data_dir(), names);
  }
  return written;
}

// Brings the backup up to the tip ahead of a reset. The target h is read once, so a chain that
// keeps growing does not extend the work.
void ChainBackupService::BackupBeforeReset() {
  std::shared_ptr<BackupStore> s = store();
  NodePtr node = BestArchiveNode();
  if (s == nullptr || node == nullptr || node->chain() == nullptr) return;
  const uint64_t h = node->chain()->GetHeight();
  // Height 50 means blocks 0 to 49: a backup at 49 covers the tip and nothing is done, one at 48
  // still lacks a block.
  if (h == 0 || s->LastHeight() + 1 >= h) return;
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "PRE-RESET Backup: sichere alle ausstehenden Bloecke bis vor Tip #%d ...", h);
  for (uint64_t run = 0; run < kPreResetMaxRuns; ++run) {
    const uint64_t before = s->LastHeight();
    if (before + 1 >= h) return;
    // Forced because a reset can also come during the history fill, when an ordinary run would
    // return 0.
    RunBackupOnceInternal(/*force=*/true, /*catch_up=*/true);
    // No movement means that further runs would not help either, for example after a write error
    // or while the baseline mark is set.
    if (s->LastHeight() == before) {
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "PRE-RESET Backup: Fortschritt gestoppt bei #%d (Ziel vor Tip #%d)", before, h);
      return;
    }
  }
}

// Builds the backup from genesis once the history fill is complete, or resumes it after an
// interruption. Only one runs at a time. It marks the store, starts the service if needed, checks
// that the database is whole from block 0 and then writes batches, each followed by a check.
void ChainBackupService::RunBackupFullBaselineAfterHistoryFill() {
  if (full_baseline_running_.exchange(1) != 0) {
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "VOLL-BASELINE: uebersprungen — Baseline-Catchup laeuft bereits");
    return;
  }
  // Clears the flag on each way out, so an early return does not block later baselines.
  struct Clear {
    std::atomic<int32_t>& flag;
    ~Clear() { flag.store(0); }
  } clear{full_baseline_running_};
  Manager* m = manager_.load();
  if (m == nullptr || !m->services().chain_sync->IsHistoryFillComplete()) return;
  // The mark is set before the start, so the start's first run cannot write in between.
  std::shared_ptr<BackupStore> s = HasArchiveNode(*m) ? EnsureStore() : nullptr;
  if (s != nullptr) s->SetSeriesBaselineCatchup(true);
  // Holds its own reference, so the mark is cleared even if the service has dropped the store by
  // then. Being declared after clear, it is destroyed first: the mark goes before the flag lets
  // another baseline in.
  struct ClearMark {
    std::shared_ptr<BackupStore> store;
    ~ClearMark() {
      if (store != nullptr) store->SetSeriesBaselineCatchup(false);
    }
  } clear_mark{s};
  StartChainBackup();
  NodePtr node = BestArchiveNode();
  // A different current store means that the service was stopped in between; writing through the
  // old one would bypass the record now in use.
  if (s == nullptr || s != store() || node == nullptr || node->chain() == nullptr) return;
  core::Blockchain* chain = node->chain();
  const std::shared_ptr<core::BlockDB> db = chain->GetBlockDB();
  if (db == nullptr) return;
  const std::optional<uint64_t> lowest = db->LowestBlockHeight();
  // A baseline has to begin with block 0; a database that starts higher cannot supply it.
  if (!lowest || *lowest != 0) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "VOLL-BASELINE: uebersprungen — LowestBlockHeight=%v ok=%v (erwarte 0 fuer "
                  "Genesis)",
                  lowest.value_or(0), lowest.has_value());
    return;
  }
  const core::ConsistencyResult c = db->ValidateConsistency();
  if (!c.is_consistent || c.total_blocks == 0) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "VOLL-BASELINE: uebersprungen — DB nicht konsistent (consistent=%v blocks=%d)",
                  c.is_consistent, c.total_blocks);
    return;
  }
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "VOLL-BASELINE: History Fill abgeschlossen — sichere komplette Chain erneut ab "
                "Genesis bis Tip #%d",
                chain->GetHeight());
  // Three cases follow, shown for chain height 1000 with tip 999. A backup height of 0 resets the
  // progress; 400 resumes at 401; 1000 or more lies beyond the tip and starts over. At 999 the
  // resume case applies with nothing left to write, and the first batch ends the loop.
  const uint64_t last = s->LastHeight();
  const uint64_t height = chain->GetHeight();
  if (height == 0) return;
  if (last == 0) {
    s->ResetProgressForFullBaseline();
  } else if (last < height) {
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "VOLL-BASELINE: vorhandenen Baseline-Catchup fortsetzen ab Block #%d (Tip #%d)",
                  last + 1, height - 1);
  } else {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "VOLL-BASELINE: Backup-Meta liegt vor Chain-Tip (Backup #%d, Tip #%d) — "
                  "Baseline wird einmalig neu gestartet",
                  last, height - 1);
    s->ResetProgressForFullBaseline();
  }
  for (;;) {
    // Picked anew for each batch, so the work moves on to another node if this one is removed or
    // overtaken.
    NodePtr best = BestArchiveNode();
    if (best == nullptr || best->chain() == nullptr) break;
    s->SetNodeName(best->name());
    // A batch of chunks shares one record save and one verification.
    util::Result<int> run = s->RunIncrementalBackup(*best->chain(), kBackupBatchChunks);
    if (!run.ok()) {
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "VOLL-BASELINE Chunk fehlgeschlagen: %v", run.error());
      break;
    }
    if (*run == 0) break;
    std::vector<std::string> names;
    for (const NodePtr& n : m->GetAllNodes()) names.push_back(n->name());
    BackupNodeData(m->data_dir(), names);
    RunBackupIntegrityCheck();
  }
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "VOLL-BASELINE fertig — letzte gesicherte Hoehe %d", s->LastHeight());
  s->VerifyBackupGapless();
}

// The wait is a counted service task, and a stop during it cancels the baseline. If no run is
// active yet, only the manager's stop can do that.
void ChainBackupService::ScheduleBackupFullBaseline() {
  Manager* m = manager_.load();
  if (m == nullptr) return;
  StartServiceTask("backup-full-baseline-after-history", [this, m](std::stop_token stop) {
    if (m->clock()->SleepFor(kFullBaselineDelay, stop)) RunBackupFullBaselineAfterHistoryFill();
  });
}

// The order matters: the verified height is first lowered to what exists, then new blocks are
// saved. Repair is scheduled before the repeated check because that check stands back while a
// repair runs.
void ChainBackupService::TickerPass(std::stop_token stop) {
  ReconcileBackupVerifiedHeights();
  RunBackupOnceInternal(/*force=*/false, /*catch_up=*/false, stop);
  MaybeScheduleBackupCorruptRepair();
  MaybePeriodicBackupVerifyRetry(stop);
  MaybePeriodicDBGapRepair();
}

// Checks files even when no new blocks arrive, if the last success is missing or too old or the
// last outcome was not a conclusive success.
void ChainBackupService::MaybePeriodicBackupVerifyRetry(std::stop_token stop) {
  Manager* m = manager_.load();
  std::shared_ptr<BackupStore> s = store();
  if (m == nullptr || s == nullptr || IsDeferred() || CorruptRepairRunning()) return;
  ReconcileBackupVerifiedHeights();
  const BackupMeta meta = s->Meta();
  if (meta.last_backup_height == 0) return;
  const util::WallTime now = m->clock()->Now();
  const bool stale = meta.last_successful_verify_time.IsZero() ||
                     now - WallOf(meta.last_successful_verify_time) > kVerifyStaleAfter;
  if (!stale && meta.last_verify_conclusive && meta.last_verify_ok) return;
  // Once this retry has run, its own attempts are kVerifyRetrySpacing apart. Before the first one,
  // the shorter rule applies: a check of any kind within kVerifyRetryGuard holds it back.
  if (!meta.last_standalone_verify_attempt.IsZero()) {
    if (now - WallOf(meta.last_standalone_verify_attempt) < kVerifyRetrySpacing) return;
  } else if (!meta.last_verify_time.IsZero() &&
             now - WallOf(meta.last_verify_time) < kVerifyRetryGuard) {
    return;
  }
  // Stamped before the check, so a check that returns without recording an outcome, as with no
  // chunk files, still has to wait out the spacing.
  s->EditMeta([&](BackupMeta& mm) {
    mm.last_standalone_verify_attempt = util::TimeWithOffset::FromSysTime(now);
    return true;
  });
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "Eigenzeit-Retry Seed-Verifikation (alle %v; stale=%v verify_ok=%v "
                "conclusive=%v)",
                kVerifyRetrySpacing, stale, meta.last_verify_ok, meta.last_verify_conclusive);
  RunBackupIntegrityCheck(stop);
}

void ChainBackupService::MaybePeriodicDBGapRepair() {
  Manager* m = manager_.load();
  std::shared_ptr<BackupStore> s = store();
  if (m == nullptr || s == nullptr || !m->services().chain_sync->IsHistoryFillComplete()) return;
  const util::WallTime now = m->clock()->Now();
  bool due = false;
  // Recorded before the repair runs, so a failed one is not retried sooner.
  s->EditMeta([&](BackupMeta& mm) {
    if (!mm.last_db_gap_repair_attempt.IsZero() &&
        now - WallOf(mm.last_db_gap_repair_attempt) < kDBGapRepairSpacing) {
      return false;
    }
    mm.last_db_gap_repair_attempt = util::TimeWithOffset::FromSysTime(now);
    // Set only on the path that also stamps the time, so the repair starts only when a new attempt
    // has been entered.
    due = true;
    return true;
  });
  // A task of its own, so that fetching from seeds does not hold up the ticker.
  if (due)
    StartServiceTask("db-gap-repair", [this](std::stop_token) { DetectAndRepairAllDBGaps(); });
}

// The greater of the best node's chain height and the height the archive database implies; 0 means
// that neither is known.
uint64_t ChainBackupService::BackupArchiveTipHeight() const {
  Manager* m = manager_.load();
  if (m == nullptr) return 0;
  uint64_t tip = 0;
  if (NodePtr n = BestArchiveNode(); n != nullptr && n->chain() != nullptr) {
    tip = n->chain()->GetHeight();
  }
  if (std::shared_ptr<core::BlockDB> db = m->ArchiveModeBlockDB()) {
    // The database reports the index of its last block, and one more makes it comparable to a
    // chain height: last block 99 gives 100.
    if (std::optional<uint64_t> last = db->GetLastHeight()) tip = std::max(tip, *last + 1);
  }
  return tip;
}

// Lowers the recorded verified height when it exceeds what the backup or the archive chain holds,
// as after a shortened chain; it is never raised here.
void ChainBackupService::ReconcileBackupVerifiedHeights() {
  std::shared_ptr<BackupStore> s = store();
  if (s == nullptr) return;
  // The archive tip takes the manager's lock: read before the store's.
  const uint64_t tip = BackupArchiveTipHeight();
  s->EditMeta([&](BackupMeta& mm) {
    // With backup 500, tip 300 and verified 450 the cap is 300 and the record drops to 300. A tip
    // of 0 means unknown and leaves the backup height as the cap, so verified 450 stays.
    const uint64_t cap = tip > 0 && tip < mm.last_backup_height ? tip : mm.last_backup_height;
    if (mm.verified_up_to_height <= cap) return false;
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "VERIFY-META: VerifiedUpToHeight %d -> %d (Backup bis #%d, Tip #%d)",
                  mm.verified_up_to_height, cap, mm.last_backup_height, tip);
    mm.verified_up_to_height = cap;
    return true;
  });
}

// The same lowering as in ReconcileBackupVerifiedHeights, but with a height the caller supplies. A
// live height of 0 is ignored, as it would otherwise wipe the verified height.
void ChainBackupService::ClampVerifiedMetaToLiveChain(uint64_t live) {
  std::shared_ptr<BackupStore> s = store();
  if (s == nullptr || live == 0) return;
  s->EditMeta([&](BackupMeta& mm) {
    const uint64_t cap = std::min(live, mm.last_backup_height);
    if (mm.verified_up_to_height <= cap) return false;
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "VERIFY-META (live chain_height): VerifiedUpToHeight %d -> %d (Backup #%d, "
                  "live #%d)",
                  mm.verified_up_to_height, cap, mm.last_backup_height, live);
    mm.verified_up_to_height = cap;
    return true;
  });
}

// Draws a few chunk files, takes up to three blocks from each and compares their hashes with the
// local chain, then the database, then the seeds. Unreadable or differing files are deleted and
// listed as corrupt, which triggers their repair. The outcome is recorded in one edit; only a
// missing manager, store or data directory, or a folder without chunk files, ends the check
// without a record.
void ChainBackupService::RunBackupIntegrityCheck(std::stop_token stop) {
  Manager* m = manager_.load();
  std::shared_ptr<BackupStore> s = store();
  if (m == nullptr || s == nullptr || m->data_dir().empty()) return;
  stop = TokenOr(stop);
  ReconcileBackupVerifiedHeights();
  const util::WallTime started = m->clock()->Now();
  VerifyOutcome out;
  std::vector<std::string> bases;
  // Without an HTTP client the list stays empty and only local data can serve as a reference. A
  // supplied push_peers hook replaces the configured peers.
  if (options_.http != nullptr) {
    bases = BackupVerifyHTTPBases(options_.push_peers ? options_.push_peers() : config::PushPeers(),
                                  m->GetSeedPeers(), options_.multiaddr_host);
  }
  out.seed_bases = static_cast<int64_t>(bases.size());
  NodePtr best = BestArchiveNode();
  // Shares the node's ownership, so a removal meanwhile leaves the chain to this check.
  std::shared_ptr<core::Blockchain> chain;
  // Without an archive node above height 0 the manager's preferred chain serves as the reference.
  if (best == nullptr) {
    chain = m->GetPreferredBlockchain();
  } else if (best->chain() != nullptr) {
    chain = std::shared_ptr<core::Blockchain>(best, best->chain());
  }
  const std::shared_ptr<core::BlockDB> db = chain != nullptr ? chain->GetBlockDB() : nullptr;

  // Writes the whole outcome at once, stamped with the time the check began, so the record never
  // mixes fields of two runs.
  auto record = [&](VerifyOutcome& o) {
    s->EditMeta([&](BackupMeta& mm) {
      mm.last_verify_time = util::TimeWithOffset::FromSysTime(started);
      mm.last_verify_reason = o.reason;
      mm.last_verify_conclusive = o.conclusive;
      mm.last_verify_ok = o.ok;
      mm.verify_checks_planned = o.planned;
      mm.verify_checks_had_seed_hash = o.with_seed;
      mm.verify_checks_with_local = o.with_local;
      mm.verify_debug_seed_bases = o.seed_bases;
      mm.verify_debug_candidates = o.candidates;
      mm.verify_debug_picked_files = o.picked;
      mm.verify_debug_skipped_out_of_range = o.skipped;
      mm.verify_debug_local_chain_height = o.chain_height;
      mm.verify_debug_local_db_last_height = o.db_last_height;
      mm.verify_debug_missing_refs = o.missing;
      mm.verify_debug_seed_divergence.clear();
      mm.verify_debug_hash_mismatches = o.mismatches;
      // Only a fully successful run moves the verified height, and it moves it to the whole backup
      // height although only samples were compared.
      if (o.ok) {
        mm.verified_up_to_height = mm.last_backup_height;
        mm.last_successful_verify_time = mm.last_verify_time;
      }
      // Appended without looking for duplicates; the repair worker filters them when it builds its
      // queue.
      mm.corrupt_files.insert(mm.corrupt_files.end(), o.corrupt.begin(), o.corrupt.end());
      return true;
    });
  };

  // Without seeds the check goes on only if the local chain has more than its first block;
  // otherwise nothing could confirm a sample.
  if (bases.empty()) {
    if (chain == nullptr || chain->GetHeight() <= 1) {
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "Backup-Integrität: keine HTTP-Seed-Basen und keine lokale Chain — "
                    "ZOVUDUV_PUSH_PEERS / Sync erforderlich");
      out.reason = "no_seeds";
      record(out);
      m->RecordOperationalMetric(kOpBackupVerifyInconclusive);
      return;
    }
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "Backup-Integrität: keine HTTP-Seed-Basen — Stichproben nur gegen lokale Chain "
                  "(Full Node)");
  }
  const std::string dir = s->backup_dir();
  util::Result<std::vector<std::string>> listed = s->env()->ListDir(dir);
  if (!listed.ok()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "Backup-Integrität: Backup-Verzeichnis: %v", listed.error());
    out.reason = "read_dir";
    record(out);
    m->RecordOperationalMetric(kOpBackupVerifyInconclusive);
    return;
  }
  std::vector<std::string> files;
  for (const std::string& n : *listed) {
    if (n.starts_with("blocks_") && n.ends_with(".json.gz")) files.push_back(n);
  }
  if (files.empty()) return;
  // PickRandomFiles weighs by position. With zero-padded heights in the names, sorting puts the
  // newest chunks in the favoured last third.
  std::sort(files.begin(), files.end());

  const BackupMeta meta = s->Meta();
  // Highest block a file may end at to be drawn: the lower of backup height and last database
  // block. With backup 900 and database 850, a chunk ending at 899 is skipped because the database
  // could not confirm its end. A backup height of 0 leaves the database alone to decide.
  uint64_t reference = meta.last_backup_height;
  out.chain_height = chain != nullptr ? chain->GetHeight() : 0;
  if (db != nullptr) {
    if (std::optional<uint64_t> last = db->GetLastHeight()) {
      out.db_last_height = *last;
      reference = reference == 0 ? *last : std::min(reference, *last);
    }
  }
  const std::set<std::string> corrupt(meta.corrupt_files.begin(), meta.corrupt_files.end());
  std::vector<std::string> candidates;
  for (const std::string& n : files) {
    // Files already listed wait for repair; drawing them again would only repeat a known result.
    if (corrupt.contains(n)) continue;
    const std::optional<ChunkRange> r = ParseBackupBlocksFileRange(n);
    if (!r) continue;
    if (reference > 0 && r->end > reference) {
      if (out.skipped.size() < kVerifyKeptSkipped) out.skipped.push_back(n);
      continue;
    }
    candidates.push_back(n);
  }
  out.candidates = static_cast<int64_t>(candidates.size());
  // Also reached when files were left out for their range or name; the recorded skipped files help
  // to tell these cases apart.
  if (candidates.empty()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "Backup-Integrität: alle Block-Dateien als korrupt markiert — Stichprobe nicht "
                  "möglich");
    out.reason = "all_corrupt";
    record(out);
    m->RecordOperationalMetric(kOpBackupVerifyInconclusive);
    return;
  }
  out.picked = PickRandomFiles(candidates, kVerifyMaxFiles, [this](uint64_t n) { return Draw(n); });

  int read_errors = 0;
  bool mismatch = false;
  std::set<std::string> marked;
  for (const std::string& name : out.picked) {
    util::Result<std::vector<core::Block>> blocks = ReadBlocksGzip(s->env(), dir + "/" + name);
    // A file that decodes to no blocks is treated like an unreadable one.
    if (!blocks.ok() || blocks->empty()) {
      const util::Error err = blocks.ok() ? util::Error("keine Bloecke") : blocks.error();
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "Backup-Integrität: Datei unleserlich %s: %v — als korrupt markiert", name,
                    err);
      ++read_errors;
      marked.insert(name);
      continue;
    }
    for (const size_t pos : SampleBlockPositions(blocks->size())) {
      const core::Block& b = (*blocks)[pos];
      // The height comes from the stored block, not from the file name.
      const uint64_t h = b.index;
      BackupVerifyDebugSample sample;
      sample.file = name;
      sample.height = h;
      sample.backup_hash_prefix = Prefix(b.hash, 16);
      std::string local;
      if (chain != nullptr) {
        sample.local_chain_height = chain->GetHeight();
        // The chain is asked first and the database second, for blocks that the chain does not
        // return or returns without a hash.
        if (std::optional<core::Block> lb = chain->GetBlockByIndex(h); lb && !lb->hash.empty()) {
          local = lb->hash;
        } else if (db != nullptr) {
          if (std::optional<uint64_t> last = db->GetLastHeight()) {
            sample.local_db_last_height = *last;
          }
          util::Result<core::Block> got = db->Get(h);
          if (got.ok() && !got->hash.empty()) {
            local = got->hash;
          } else if (!got.ok()) {
            sample.local_db_error = util::Format("%v", got.error());
          }
        }
      }
      if (!local.empty()) {
        sample.local_db_has_block = true;
        sample.local_hash_prefix = Prefix(local, 16);
      }
      std::string seed;
      // Seeds are asked only when there is no local hash, which spares network requests and gives
      // local data precedence.
      if (local.empty() && !bases.empty()) {
        seed = FetchBlockHashFromSeedsWithRetry(*options_.http, bases, h, m->tasks(), *m->clock(),
                                                stop);
        sample.seed_hash_prefix = Prefix(seed, 16);
      }
      std::string ref;
      if (!local.empty()) {
        ref = local;
        ++out.with_local;
      } else if (!seed.empty()) {
        ref = seed;
        ++out.with_seed;
      } else {
        // The sample still counts as planned but has no reference, which makes the run
        // inconclusive. The file is not marked, since a missing reference proves nothing against
        // it.
        sample.reason = "missing_reference";
        logging::Warn(logging::kCatManager, kBackupLogComponent,
                      "Backup-Integrität: weder Seed noch lokale Chain für Block #%d — Stichprobe "
                      "unvollständig (Datei=%s, localHeight=%d, dbLast=%d, dbErr=%s)",
                      h, name, sample.local_chain_height, sample.local_db_last_height,
                      sample.local_db_error);
        KeepSample(&out.missing, std::move(sample));
        continue;
      }
      if (ref == b.hash) continue;
      // One differing block condemns the whole file. The remaining positions are still compared,
      // so the record can show further mismatches.
      marked.insert(name);
      mismatch = true;
      sample.reason = "hash_mismatch";
      if (local.empty()) sample.local_hash_prefix = Prefix(ref, 16);
      // Prefixes are logged only if both hashes have at least 12 characters.
      if (b.hash.size() < 12 || ref.size() < 12) {
        logging::Warn(logging::kCatManager, kBackupLogComponent,
                      "🚨 INTEGRITY FAIL: Block #%d in %s", h, name);
      } else {
        logging::Warn(logging::kCatManager, kBackupLogComponent,
                      "🚨 INTEGRITY FAIL: Block #%d in %s — backup=%s... ref=%s... — Datei als "
                      "KORRUPT markiert",
                      h, name, Prefix(b.hash, 12), Prefix(ref, 12));
      }
      KeepSample(&out.mismatches, std::move(sample));
    }
    out.planned += static_cast<int64_t>(SampleBlockPositions(blocks->size()).size());
  }
  // A file that cannot be deleted still goes onto the corrupt list, because the list is built from
  // the marks and not from the outcome of the deletion.
  for (const std::string& name : marked) {
    if (util::Result<> rm = s->env()->RemoveFile(dir + "/" + name); rm.ok()) {
      logging::Info(logging::kCatManager, kBackupLogComponent, "Korrupte Backup-Datei gelöscht: %s",
                    name);
    } else {
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "Korrupte Backup-Datei nicht löschbar: %v", rm.error());
    }
  }
  // In the order drawn, so the record reads like the log.
  for (const std::string& name : out.picked) {
    if (marked.contains(name)) out.corrupt.push_back(name);
  }
  // With 9 planned samples, 7 confirmed locally and 1 by a seed, 8 is not 9 and the reason becomes
  // "no_hash". If none of the drawn files can be read, planned stays 0 and the run is inconclusive
  // as well.
  out.conclusive =
      out.planned > 0 && read_errors == 0 && out.with_local + out.with_seed == out.planned;
  out.ok = out.conclusive && !mismatch;
  // In an inconclusive run a mismatch does not appear as the reason; it shows in the kept mismatch
  // samples and the corrupt list.
  out.reason = out.conclusive ? (mismatch ? "hash_mismatch" : "ok")
                              : (read_errors > 0 ? "file_read" : "no_hash");
  record(out);
  // Has to follow record, since the scheduler looks for corrupt names in the store's record.
  if (!out.corrupt.empty()) MaybeScheduleBackupCorruptRepair();
  const uint64_t backed_up = s->LastHeight();
  if (out.ok) {
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "✅ Backup-Integrität: %d Stichproben OK (Seed=%d, lokal=%d), Referenz bis "
                  "Backup-Höhe #%d",
                  out.with_seed + out.with_local, out.with_seed, out.with_local, backed_up);
    AppendIntegrityAudit(out.with_seed + out.with_local, backed_up);
  } else if (out.conclusive) {
    m->RecordOperationalMetric(kOpBackupVerifyHashMismatch);
  } else {
    m->RecordOperationalMetric(kOpBackupVerifyInconclusive);
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "Backup-Integrität: Lauf INKONKLUSIV (planned=%d, Ref Seed=%d+lokal=%d, "
                  "LeseFehler=%d) — last_verify_ok=false",
                  out.planned, out.with_seed, out.with_local, read_errors);
  }
}

void ChainBackupService::MaybeScheduleBackupCorruptRepair() {
  Manager* m = manager_.load();
  std::shared_ptr<BackupStore> s = store();
  if (m == nullptr || s == nullptr || m->data_dir().empty() || IsDeferred()) return;
  if (s->Meta().corrupt_files.empty()) return;
  // Taken only after the other conditions hold, so an early return never leaves it set. It is set
  // before the task begins, so a second caller cannot queue another repair.
  if (corrupt_repair_running_.exchange(1) != 0) return;
  StartServiceTask("backup-corrupt-repair", [this](std::stop_token stop) {
    // Clears the flag however the worker ends, also by an exception.
    struct Clear {
      std::atomic<int32_t>& flag;
      ~Clear() { flag.store(0); }
    } clear{corrupt_repair_running_};
    RunBackupCorruptRepairWorker(stop);
  });
}

// Works through a copy of the corrupt list, since each successful repair removes its name from the
// record.
void ChainBackupService::RunBackupCorruptRepairWorker(std::stop_token stop) {
  Manager* m = manager_.load();
  std::shared_ptr<BackupStore> s = store();
  if (m == nullptr || s == nullptr) return;
  NodePtr node = BestArchiveNode();
  if (node == nullptr || node->chain() == nullptr) {
    AppendRepairEvent({.action = "repair_skip", .detail = "kein Archive-Node"});
    return;
  }
  std::vector<std::string> queue;
  std::set<std::string> seen;
  for (const std::string& n : s->Meta().corrupt_files) {
    // Drops empty and repeated names but keeps the order in which they were listed.
    if (!n.empty() && seen.insert(n).second) queue.push_back(n);
  }
  if (queue.empty()) return;
  AppendRepairEvent({.action = "repair_batch_start",
                     .detail = util::Format("%d chunk-Datei(en) in Warteschlange", queue.size())});
  int rewritten = 0;
  for (const std::string& name : queue) {
    // Checked between files, not within one; names not reached stay listed for a later repair.
    if (stop.stop_requested()) break;
    util::Result<bool> r = RepairOneCorruptBackupChunk(*node, name);
    if (!r.ok()) {
      AppendRepairEvent(
          {.action = "repair_fail", .file = name, .detail = util::Format("%v", r.error())});
    } else if (*r) {
      // A result of false is no failure: the name had already left the list, so there was nothing
      // to rewrite.
      ++rewritten;
    }
  }
  AppendRepairEvent({.action = "repair_batch_done",
                     .detail = util::Format("neu geschrieben=%d von %d", rewritten, queue.size())});
  if (rewritten > 0) {
    // The rewritten files become candidates again once off the list, so a new check follows after
    // a delay unless a stop comes first.
    StartServiceTask("backup-post-repair-verify", [this, m](std::stop_token st) {
      if (m->clock()->SleepFor(kPostRepairVerifyDelay, st)) RunBackupIntegrityCheck(st);
    });
  }
}

// Rebuilds one chunk from the local database, filling a gap from seeds if needed. Returns true
// when the file was rewritten, false when nothing had to be done and an error when the chunk stays
// listed.
util::Result<bool> ChainBackupService::RepairOneCorruptBackupChunk(Node& node,
                                                                   const std::string& name) {
  std::shared_ptr<BackupStore> s = store();
  if (s == nullptr) return false;
  const std::optional<ChunkRange> r = ParseBackupBlocksFileRange(name);
  // The name becomes part of a path, so one with a slash is refused and the write stays within the
  // backup folder.
  if (!r || name.find('/') != std::string::npos) return util::Error("Dateiname nicht parsbar");
  core::Blockchain* chain = node.chain();
  const std::shared_ptr<core::BlockDB> db = chain != nullptr ? chain->GetBlockDB() : nullptr;
  if (db == nullptr) return util::Error("keine BlockDB");
  const std::optional<uint64_t> first = db->GetFirstHeight();
  // The database must reach back to the first block of the chunk, or the file could not be
  // complete.
  if (!first || *first > r->start) {
    return util::Errorf("DB beginnt bei #%d, Chunk braucht ab #%d", first.value_or(0), r->start);
  }
  if (const uint64_t h = chain->GetHeight(); h < r->end) {
    return util::Errorf("Tip #%d < Chunk-Ende #%d", h, r->end);
  }
  // Read again because a database gap repair may have removed the name after the queue was built.
  const std::vector<std::string> listed = s->Meta().corrupt_files;
  if (std::find(listed.begin(), listed.end(), name) == listed.end()) return false;
  std::vector<core::Block> blocks;
  if (util::Result<> got = db->GetRange(r->start, r->end, &blocks); !got.ok()) {
    return util::Errorf("GetRange: %w", got.error());
  }
  if (blocks.empty()) return util::Error("keine Bloecke aus DB");
  // Checked before writing, so that a gap in the database is not copied into the backup.
  if (util::Result<> cont = VerifyBackupChunkContinuity(blocks, r->start, r->end); !cont.ok()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "Backup-Repair: DB-Luecke in Chunk %d-%d (%v) — starte Seed-Fetch", r->start,
                  r->end, cont.error());
    if (util::Result<> fixed = RepairDBGapFromSeeds(*db, r->start, r->end); !fixed.ok()) {
      return util::Errorf("DB-Luecke %d-%d, Seed-Repair fehlgeschlagen: %w", r->start, r->end,
                          fixed.error());
    }
    // Emptied first, so no block of the incomplete first read can remain in the result.
    blocks.clear();
    if (util::Result<> got = db->GetRange(r->start, r->end, &blocks); !got.ok()) {
      return util::Errorf("GetRange nach Seed-Repair: %w", got.error());
    }
    if (util::Result<> again = VerifyBackupChunkContinuity(blocks, r->start, r->end); !again.ok()) {
      return util::Errorf("Chunk nach Seed-Repair immer noch inkonsistent: %w", again.error());
    }
  }
  // The file is written before its name leaves the list: if the write fails, the chunk stays
  // listed and is tried again.
  if (util::Result<> w = WriteBlocksGzip(s->env(), s->backup_dir() + "/" + name, blocks); !w.ok()) {
    return util::Errorf("gzip schreiben: %w", w.error());
  }
  s->EditMeta(
      [&](BackupMeta& mm) {
        // Empty names name no file; left in, they would keep the list non-empty for good.
        std::erase_if(mm.corrupt_files,
                      [&](const std::string& n) { return n == name || n.empty(); });
        return true;
      },
      /*recount_files=*/true);
  AppendRepairEvent({.action = "repair_ok",
                     .file = name,
                     .heights = util::Format("%d-%d", r->start, r->end),
                     .detail = "Chunk aus lokaler Archive-DB neu geschrieben, Meta bereinigt"});
  logging::Info(logging::kCatManager, kBackupLogComponent, "Backup-Reparatur OK: %s (Hoehen %d-%d)",
                name, r->start, r->end);
  return true;
}

// Without the seed hook, an HTTP client or a reachable seed the repair ends with an error before
// the database is touched.
util::Result<> ChainBackupService::RepairDBGapFromSeeds(core::BlockDB& db, uint64_t from,
                                                        uint64_t to) {
  std::vector<BackupSeed> seeds;
  if (options_.seeds_for_history && options_.http != nullptr) seeds = options_.seeds_for_history();
  if (seeds.empty()) return util::Error("keine erreichbaren Seeds verfuegbar");
  // The qualifier selects the free function; the bare name would find this method.
  return node::RepairDBGapFromSeeds(db, from, to, seeds, *options_.http);
}

// Handles the first break that the check from genesis reports, so a further gap waits for a later
// run.
void ChainBackupService::DetectAndRepairAllDBGaps() {
  NodePtr node = BestArchiveNode();
  if (node == nullptr || node->chain() == nullptr) return;
  const std::shared_ptr<core::BlockDB> db = node->chain()->GetBlockDB();
  if (db == nullptr) return;
  const core::GaplessCheck g = db->VerifyFullChainNoGapsFromGenesis();
  if (g.reason.empty()) return;
  const uint64_t a = g.height;
  logging::Warn(logging::kCatManager, kBackupLogComponent,
                "DB-Integritaet: Luecke erkannt bei #%d (%s) — starte automatische Seed-Reparatur",
                a, g.reason);
  // The check names only where the break begins; the probe supplies the end of the range to fetch.
  const uint64_t end = ProbeHoleEnd(*db, a);
  if (util::Result<> r = RepairDBGapFromSeeds(*db, a, end); !r.ok()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "DB-Gap-Repair fehlgeschlagen fuer #%d–#%d: %v", a, end, r.error());
    return;
  }
  if (std::shared_ptr<BackupStore> s = store()) {
    s->EditMeta([&](BackupMeta& mm) {
      std::erase_if(mm.corrupt_files, [&](const std::string& n) {
        // Two closed ranges overlap when each starts no later than the other ends: a gap of 150 to
        // 160 matches chunk 100 to 199 but not 200 to 299. Names without a readable range stay
        // listed.
        const std::optional<ChunkRange> c = ParseBackupBlocksFileRange(n);
        return c && c->start <= end && a <= c->end;
      });
      return true;
    });
  }
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "DB-Gap-Repair erfolgreich: Luecke #%d–#%d geschlossen", a, end);
}

// Takes height and hash from the same last block, so the pair belongs together. With no archive
// block it returns 0 and an empty prefix, whereas a chain holding only block 0 returns 0 with that
// block's prefix.
std::pair<uint64_t, std::string> ChainBackupService::ArchiveChainTipForAudit() const {
  Manager* m = manager_.load();
  if (m == nullptr) return {0, {}};
  std::optional<core::Block> best;
  // Name order; among equal tips the lowest name wins.
  for (const NodePtr& n : m->GetAllNodes()) {
    core::Blockchain* chain = n->chain();
    if (chain == nullptr || !chain->ArchiveMode()) continue;
    std::optional<core::Block> last = chain->GetLastBlock();
    if (last && (!best || last->index > best->index)) best = std::move(last);
  }
  if (!best) return {0, {}};
  return {best->index, Prefix(best->hash, 24)};
}

// The result of the append is ignored on purpose: a failed log line must not stop a repair.
void ChainBackupService::AppendRepairEvent(BackupRepairEvent event) {
  Manager* m = manager_.load();
  if (m == nullptr || m->data_dir().empty()) return;
  (void)AppendBackupRepairEvent(BackupDir(), std::move(event), m->clock()->Now());
}

// Adds a line about a successful check, with the current archive tip, to the audit log. A failed
// append is only logged and leaves the outcome of the check as recorded.
void ChainBackupService::AppendIntegrityAudit(int64_t samples, uint64_t verified_height) {
  Manager* m = manager_.load();
  if (m == nullptr || m->data_dir().empty()) return;
  const auto [tip, prefix] = ArchiveChainTipForAudit();
  BackupIntegrityAuditRecord r;
  r.chain_tip_height = tip;
  r.chain_tip_hash_prefix = prefix;
  r.verified_backup_height = verified_height;
  r.verify_samples = samples;
  r.version = options_.version.empty() ? std::string(config::BuildVersion()) : options_.version;
  if (util::Result<> w = AppendBackupIntegrityAudit(BackupDir(), r, m->clock()->Now()); !w.ok()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "Integritäts-Audit anhängen fehlgeschlagen: %v", w.error());
    return;
  }
  // Counts only lines that were really appended.
  audit_lines_.fetch_add(1);
}

int ChainBackupService::RestoreWalletsFromVault(const std::string& data_dir) {
  return node::RestoreWalletsFromVault(data_dir);
}

int ChainBackupService::RestoreNodeDataFromBackup(const std::string& data_dir) {
  return node::RestoreNodeDataFromBackup(data_dir, ChainBackupDir(data_dir));
}

// Fills the chain's database from the backup folder when the backup reaches further, and returns
// how many blocks were written. It reads the record from the folder itself, so it also works
// before StartChainBackup has made a store.
uint64_t ChainBackupService::TryRestoreFromBackupFallback(core::Blockchain* chain) {
  Manager* m = manager_.load();
  if (chain == nullptr || m == nullptr || m->data_dir().empty()) return 0;
  const std::string dir = ChainBackupDir(m->data_dir());
  pagestore::Env* env = options_.env != nullptr ? options_.env : pagestore::Env::Default();
  const std::optional<BackupMeta> meta = LoadBackupMetaFromBackupDir(env, dir);
  if (!meta || meta->last_backup_height == 0) return 0;
  const std::shared_ptr<core::BlockDB> db = chain->GetBlockDB();
  if (db == nullptr) return 0;
  const std::optional<uint64_t> tip = db->GetLastHeight();
  // With the backup at 800, a database at 500 is restored and one at 800 is left alone. An empty
  // database has no tip and counts as behind.
  if (tip && *tip >= meta->last_backup_height) return 0;
  logging::Warn(logging::kCatManager, kManagerComponent,
                "BACKUP-FALLBACK: Kein Seed erreichbar, aber Backup verfuegbar bis #%d (DB: #%d). "
                "Starte Restore...",
                meta->last_backup_height, tip.value_or(0));
  const RestoreResult r = RestoreFromBackup(dir, *db, RestoreOptions{.env = options_.env});
  if (!r.status.ok()) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "BACKUP-FALLBACK: Restore fehlgeschlagen nach %d Bloecken: %v", r.written,
                  r.status.error());
    // The count is returned on failure too, so the caller learns that some blocks were written.
    return r.written;
  }
  if (r.written > 0) {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "BACKUP-FALLBACK: %d Bloecke aus Backup wiederhergestellt (bis #%d)", r.written,
                  meta->last_backup_height);
    // Only after a complete restore that wrote blocks are the sibling chains brought in line with
    // the database.
    m->SyncSiblingBlockchainsFromDB(chain);
  }
  return r.written;
}

// An empty string stands for no manager or no data directory; ListChunks and ReadChunk turn it
// into an error.
std::string ChainBackupService::ChunkFolder() const {
  Manager* m = manager_.load();
  if (m == nullptr || m->data_dir().empty()) return {};
  return ChainBackupDir(m->data_dir());
}

// Lists the folder itself instead of asking the store, so it also works while the service is
// stopped.
util::Result<std::vector<ChainBackup::Chunk>> ChainBackupService::ListChunks() const {
  const std::string dir = ChunkFolder();
  if (dir.empty()) return util::Error("kein Datenverzeichnis gesetzt");
  pagestore::Env* env = options_.env != nullptr ? options_.env : pagestore::Env::Default();
  ZV_ASSIGN_OR_RETURN(std::vector<ChunkFile> files, ListChunkFiles(env, dir));
  std::vector<Chunk> out;
  out.reserve(files.size());
  for (ChunkFile& f : files) out.push_back(Chunk{std::move(f.name), f.start, f.end});
  // The zero-padded heights make name order height order.
  std::sort(out.begin(), out.end(), [](const Chunk& a, const Chunk& b) { return a.name < b.name; });
  return out;
}

util::Result<std::vector<core::Block>> ChainBackupService::ReadChunk(
    const std::string& name) const {
  const std::string dir = ChunkFolder();
  if (dir.empty()) return util::Error("kein Datenverzeichnis gesetzt");
  // The name comes from the caller and is joined to the folder path; only a chunk file name
  // without a slash is accepted.
  if (!IsChunkFileName(name) || name.find('/') != std::string::npos) {
    return util::Errorf("ungueltiger Chunk-Name: %s", name);
  }
  pagestore::Env* env = options_.env != nullptr ? options_.env : pagestore::Env::Default();
  return ReadBlocksGzip(env, dir + "/" + name);
}

// Creates the service in a shared_ptr, without which shared_from_this in StartServiceTask would
// throw.
std::shared_ptr<ChainBackupService> MakeChainBackup(ChainBackupOptions options) {
  return std::make_shared<ChainBackupService>(options);
}

}  // namespace zovuduv::node
