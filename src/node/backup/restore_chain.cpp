// The restore of the chain on request: eligibility, start, the job and its file work.
#include "node/backup/restore_chain.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "core/blockdb/blockdb.h"
#include "logging/logger.h"
#include "node/backup/backup_logs.h"
#include "node/backup/chain_backup.h"
#include "node/backup/chunk_files.h"
#include "node/backup/restore.h"
#include "node/instance/log_components.h"
#include "node/manager/manager.h"
#include "node/manager/operational_kinds.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBlocksFile = "blocks.db";
constexpr std::string_view kSnapshotFile = "state_snapshot.json";
// Lives in the temporary folder, so the old snapshot is available for a rollback until that folder
// is removed.
constexpr std::string_view kOldSnapshotFile = "state_snapshot.json.pre-restore";

pagestore::Env* EnvOr(pagestore::Env* env) {
  return env != nullptr ? env : pagestore::Env::Default();
}

std::string In(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// Tells the hook, if one is set, the name of the step about to begin.
void Step(const RestoreChainFiles& f, std::string_view step) {
  if (f.hook) f.hook(step);
}

// restored is the number of blocks written into the new store before the failure, for the caller's
// log.
RestoreFileResult Failed(RestoreStage stage, util::Error error, uint64_t restored = 0) {
  RestoreFileResult r;
  r.restored = restored;
  r.failed = stage;
  r.status = std::move(error);
  return r;
}

util::Result<> SyncFile(pagestore::Env* env, const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<pagestore::File> file,
                      env->OpenFile(path, pagestore::OpenMode::kReadWrite, 0));
  util::Result<> synced = file->Sync();
  // Closed even when the sync failed, so the handle does not leak; the sync error is the one
  // reported.
  util::Result<> closed = file->Close();
  if (!synced.ok()) return synced;
  return closed;
}

// Makes the bytes durable but not the file's name; for that the caller syncs the folder
// afterwards.
util::Result<> WriteSynced(pagestore::Env* env, const std::string& path, std::string_view bytes) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<pagestore::File> file,
                      env->OpenFile(path, pagestore::OpenMode::kReadWriteCreate, 0644));
  // An older, longer file would otherwise keep its tail behind the new bytes.
  util::Result<> r = file->Truncate(0);
  if (r.ok()) {
    r = file->WriteAt(
        0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  if (r.ok()) r = file->Sync();
  util::Result<> closed = file->Close();
  if (!r.ok()) return r;
  return closed;
}

// A hard link `to` of `from`; false when `from` does not exist.
util::Result<bool> Link(const std::string& from, const std::string& to) {
  // A hard link is a second name for the same file. When a rename later replaces `from`, the old
  // content lives on under `to`, without copying the database. link() does not overwrite: an
  // existing `to` is an error.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  // Saved at once, since a later library call may change errno.
  const int err = errno;
  if (err == ENOENT) return false;
  return util::Errorf("link %s %s: %s", from, to, util::ErrnoText(err));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // Looks at the name itself without following it, so a symbolic link with no target counts as
  // existing.
  return fs::exists(fs::symlink_status(path, ec));
}

// The path of the store of its own that a local chain runs on, preferring an archive chain;
// empty when none owns one.
std::string OwnStoreOf(const std::vector<NodePtr>& nodes) {
  std::string first;
  for (const NodePtr& n : nodes) {
    const core::Blockchain* chain = n->chain();
    // Chains that run on the shared store have none of their own to keep.
    if (chain == nullptr || !chain->OwnsBlockDB()) continue;
    const std::shared_ptr<core::BlockDB> db = chain->GetBlockDB();
    if (db == nullptr) continue;
    // An archive chain wins at once; otherwise the first path found is returned after the loop.
    if (chain->ArchiveMode()) return db->Path();
    if (first.empty()) first = db->Path();
  }
  return first;
}

}  // namespace

// The time stamp keeps the names of different runs apart: for the folder /d and the time 5, the
// old database is kept as /d/blocks.db.pre-restore-5. Temporary folder and kept copy both lie
// under the data folder, next to the files that SwapRestoredChain links and renames; neither works
// across file systems.
RestoreChainFiles RestoreChainPaths(const std::string& backup_dir, const std::string& data_dir,
                                    int64_t now_ns) {
  RestoreChainFiles f;
  f.backup_dir = backup_dir;
  f.data_dir = data_dir;
  f.temp_dir = In(data_dir, std::string(kRestoreTempPrefix) + std::to_string(now_ns));
  f.pre_restore = util::Format("%s.pre-restore-%d", In(data_dir, kBlocksFile), now_ns);
  return f;
}

// Builds the complete replacement, database and snapshot, inside the temporary folder and makes it
// durable. It does not touch the live files, so after a failure the caller has just the folder to
// remove.
RestoreFileResult FillRestoreFolder(const RestoreChainFiles& f) {
  pagestore::Env* env = EnvOr(f.env);
  Step(f, "open");
  std::error_code ec;
  fs::create_directories(f.temp_dir, ec);
  if (ec) {
    return Failed(
        RestoreStage::kOpenNew,
        util::Errorf("verzeichnis %s erstellen fehlgeschlagen: %s", f.temp_dir, ec.message()));
  }
  core::BlockDBOptions options;
  options.env = f.env;
  options.clock = f.clock;
  util::Result<std::shared_ptr<core::BlockDB>> db = core::BlockDB::Open(f.temp_dir, options);
  if (!db.ok()) return Failed(RestoreStage::kOpenNew, db.error());
  Step(f, "fill");
  RestoreOptions ro;
  ro.env = f.env;
  ro.on_batch = [&f](size_t) { Step(f, "fill-batch"); };
  RestoreResult filled = RestoreFromBackupFast(f.backup_dir, db->get(), ro);
  // Closed before the results are looked at, so no path leaves the store open, and the file is
  // finished before it is synced and moved.
  util::Result<> closed = (*db)->Close();
  if (!filled.status.ok())
    return Failed(RestoreStage::kFill, filled.status.error(), filled.written);
  // A folder whose chunks are missing or all skipped gives no error but also no blocks. Swapping
  // that in would replace the chain with an empty one.
  if (filled.written == 0) {
    return Failed(RestoreStage::kFill, util::Error("keine Bloecke im Backup"), 0);
  }
  if (!closed.ok()) return Failed(RestoreStage::kSync, closed.error(), filled.written);

  Step(f, "snapshot");
  util::Result<std::string> snapshot = ReadGzip(env, In(f.backup_dir, "state_snapshot.json.gz"));
  // The snapshot is required here, unlike in AutoRestoreFromBackupIfNeeded, because the swap
  // replaces database and snapshot as a pair.
  if (!snapshot.ok()) {
    return Failed(RestoreStage::kSnapshot,
                  util::Errorf("state_snapshot.json.gz: %w", snapshot.error()), filled.written);
  }
  if (util::Result<> w = WriteSynced(env, In(f.temp_dir, kSnapshotFile), *snapshot); !w.ok()) {
    return Failed(RestoreStage::kSnapshot, w.error(), filled.written);
  }
  Step(f, "sync");
  // File first, folder second: the contents and then the names in the folder are on disk before a
  // rename puts them in place of the old ones.
  if (util::Result<> s = SyncFile(env, In(f.temp_dir, kBlocksFile)); !s.ok()) {
    return Failed(RestoreStage::kSync, s.error(), filled.written);
  }
  if (util::Result<> s = env->SyncDir(f.temp_dir); !s.ok()) {
    return Failed(RestoreStage::kSync, s.error(), filled.written);
  }
  RestoreFileResult ok;
  ok.restored = filled.written;
  return ok;
}

// Puts the filled files in place in three steps: give the old files a second name, rename the
// snapshot, rename the database. A failure in a step takes back the ones before it. The live names
// are replaced by renames, so there is no moment at which blocks.db is missing once it existed.
RestoreFileResult SwapRestoredChain(const RestoreChainFiles& f) {
  pagestore::Env* env = EnvOr(f.env);
  const std::string blocks = In(f.data_dir, kBlocksFile);
  const std::string snapshot = In(f.data_dir, kSnapshotFile);
  const std::string old_snapshot = In(f.temp_dir, kOldSnapshotFile);
  Step(f, "keep-old");
  util::Result<bool> kept = Link(blocks, f.pre_restore);
  if (!kept.ok()) return Failed(RestoreStage::kKeepOld, kept.error());
  // Remembered apart from `kept`, which the next lines may overwrite: this one says whether
  // blocks.db itself was in the data folder.
  const bool replaced = *kept;
  if (!replaced && !f.own_store.empty()) {
    kept = Link(f.own_store, f.pre_restore);
    if (!kept.ok()) return Failed(RestoreStage::kKeepOld, kept.error());
  }
  // False when there was no snapshot before; a rollback then removes the new one instead of
  // bringing back an old one.
  util::Result<bool> kept_snapshot = Link(snapshot, old_snapshot);
  auto undo_keep = [&] {
    // Removes the second name only; the old database stays under its first one.
    if (*kept) (void)env->RemoveFile(f.pre_restore);
  };
  if (!kept_snapshot.ok()) {
    undo_keep();
    return Failed(RestoreStage::kKeepOld, kept_snapshot.error());
  }
  // The kept name must be on disk before the rename below takes the old database's first name
  // away.
  if (util::Result<> s = env->SyncDir(f.data_dir); !s.ok()) {
    undo_keep();
    return Failed(RestoreStage::kKeepOld, s.error());
  }
  // The snapshot first: a stop between the two renames leaves the old database beside the
  // backup's snapshot of the same chain, never a snapshot beyond the database's tip.
  Step(f, "swap-snapshot");
  if (util::Result<> r = env->Rename(In(f.temp_dir, kSnapshotFile), snapshot); !r.ok()) {
    undo_keep();
    return Failed(RestoreStage::kSwap, r.error());
  }
  Step(f, "swap-db");
  if (util::Result<> r = env->Rename(In(f.temp_dir, kBlocksFile), blocks); !r.ok()) {
    // The snapshot was already exchanged, so it has to go back beside the old database.
    if (*kept_snapshot) {
      (void)env->Rename(old_snapshot, snapshot);
    } else {
      (void)env->RemoveFile(snapshot);
    }
    undo_keep();
    (void)env->SyncDir(f.data_dir);
    return Failed(RestoreStage::kSwap, r.error());
  }
  Step(f, "sync-data-dir");
  if (util::Result<> s = env->SyncDir(f.data_dir); !s.ok()) {
    // The renames took place; only their durability is in doubt. Going back is as uncertain as
    // going on, so the new database stays and the error is logged by the caller.
    logging::Warn(logging::kCatManager, kBackupLogComponent, "RESTORE-CHAIN: SyncDir %s: %s",
                  f.data_dir, s.error().message());
  }
  RestoreFileResult ok;
  // True also when the copy came from a node's own store. replaced_old is narrower and decides how
  // UndoRestoreSwap goes back.
  ok.kept_old = *kept;
  ok.replaced_old = replaced;
  return ok;
}

// Takes back a completed swap. It needs the old snapshot in the temporary folder, so it must run
// before RemoveRestoreFolders. had_old is the swap's replaced_old.
util::Result<> UndoRestoreSwap(const RestoreChainFiles& f, bool had_old) {
  pagestore::Env* env = EnvOr(f.env);
  const std::string blocks = In(f.data_dir, kBlocksFile);
  const std::string snapshot = In(f.data_dir, kSnapshotFile);
  const std::string old_snapshot = In(f.temp_dir, kOldSnapshotFile);
  // With no earlier blocks.db, going back means having none again.
  util::Result<> r = had_old ? env->Rename(f.pre_restore, blocks) : env->RemoveFile(blocks);
  // That name was just an extra link to a node's own store, which still exists at its own path.
  if (!had_old && !f.own_store.empty()) (void)env->RemoveFile(f.pre_restore);
  // The link exists exactly when the swap found a snapshot to keep, so no separate flag is needed.
  if (Exists(old_snapshot)) {
    (void)env->Rename(old_snapshot, snapshot);
  } else {
    (void)env->RemoveFile(snapshot);
  }
  (void)env->SyncDir(f.data_dir);
  return r;
}

void RemoveRestoreFolders(const std::string& data_dir) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Collected first and deleted afterwards, because changing a folder while iterating over it
    // gives unspecified results.
    if (it->path().filename().string().starts_with(kRestoreTempPrefix)) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) fs::remove_all(p, ec);
}

// --- The service's restore.

RestoreChainStart ChainBackupService::StartRestoreChainFromBackup() {
  boost::json::object eligibility;
  // Fills in the verdict and its reason under the keys read below, so a refused request can name
  // the cause.
  EnrichChainRestoreEligibility(eligibility);
  if (!eligibility["restore_chain_allowed"].as_bool()) {
    std::string reason(eligibility["restore_chain_denied_reason"].as_string());
    if (reason.empty()) reason = kRestoreNotAllowed;
    return {false, std::move(reason)};
  }
  Manager* m = manager_.load();
  if (m == nullptr) return {false, std::string(kRestoreNotAllowed)};
  SyncContext& flags = *sync_flags_;
  int32_t idle = 0;
  // The exchange succeeds for one caller: of two simultaneous requests, one turns 0 into 1 and the
  // other is told that a restore is running.
  if (!flags.restore_chain_running.compare_exchange_strong(idle, 1)) {
    return {false, std::string(kRestoreAlreadyRunning)};
  }
  // The wipes set their flag before they look at this one: of a wipe and a restore started at
  // the same moment, one gives way.
  if (flags.emergency_wipe_running.load() != 0) {
    // The task that would clear the flag was not started, so it is released here.
    flags.restore_chain_running.store(0);
    return {false, std::string(kRestoreEmergencyWipeRunning)};
  }
  m->tasks().StartTask(
      [self = shared_from_this()](std::stop_token stop) {
        // From here the flag belongs to the task. The destructor clears it on every return of the
        // run, including the early ones, and the captured shared pointer keeps the service alive
        // until then.
        struct Clear {
          std::atomic<int32_t>* flag;
          ~Clear() { flag->store(0); }
        } clear{&self->sync_flags_->restore_chain_running};
        self->RunRestoreChainFromBackupLocked(stop);
      },
      kRestoreTaskName);
  return {true, {}};
}

bool ChainBackupService::IsRestoreChainRunning() const {
  return sync_flags_->restore_chain_running.load() != 0;
}

std::pair<bool, bool> ChainBackupService::RestoreChainFromBackupPrecheckLive() const {
  boost::json::object eligibility;
  EnrichChainRestoreEligibility(eligibility);
  return {eligibility["restore_chain_pv_ready"].as_bool(),
          eligibility["restore_chain_backup_ok"].as_bool()};
}

// The body of the restore task; it runs with restore_chain_running already set by
// StartRestoreChainFromBackup. The order is: check again, copy the wallets, wait for other sync
// work, take the chain's write lock, fill a new store, swap it in, open it and bind the chains to
// it.
void ChainBackupService::RunRestoreChainFromBackupLocked(std::stop_token stop) {
  Manager* m = manager_.load();
  if (m == nullptr) return;
  SyncContext& flags = *sync_flags_;
  // Checked a second time because conditions may have changed between the request and the start of
  // the task.
  if (const auto [pv_ready, backup_ok] = RestoreChainFromBackupPrecheckLive();
      !pv_ready || !backup_ok) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "RESTORE-CHAIN: abgebrochen (pv_ready=%v backup_ok=%v)", pv_ready, backup_ok);
    return;
  }
  if (flags.emergency_wipe_running.load() != 0) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "RESTORE-CHAIN: Emergency-Wipe aktiv — Abbruch");
    return;
  }
  // Done before the chain files are touched; without this copy the restore does not go on.
  if (util::Result<std::string> copied = m->BackupWallets("restore_chain_from_backup");
      !copied.ok()) {
    logging::Error(logging::kCatManager, kBackupLogComponent,
                   "RESTORE-CHAIN: Wallet-Backup fehlgeschlagen: %s — Abbruch",
                   copied.error().message());
    return;
  }
  util::Clock* clock = m->clock();
  // Measured on the monotonic clock, so a change of the wall time neither shortens nor extends the
  // wait.
  const util::MonoTime until = clock->MonotonicNow() + kRestoreJobsWait;
  while (flags.http_fast_sync_in_progress.load() != 0 || m->IsSharedDBResetInProgress() ||
         flags.force_http_fast_sync.load() != 0 || m->IsSharedSyncInProgress()) {
    // Running out of time does not end the restore; it goes on to the write lock, which has its
    // own limit. A stop request during the pause does end it.
    if (clock->MonotonicNow() >= until) break;
    if (!clock->SleepFor(kRestoreJobsPoll, stop)) return;
  }
  SlotDriver& slots = *m->services().slot_driver;
  // Stopped before the lock is awaited. The Finish object does not exist yet, so the early return
  // below has to start the ticker again itself.
  slots.StopRoundTickerIfRunning();
  // Declared before `finish`, so it is destroyed after it: the state is back to normal before the
  // lock is released.
  ChainWriteLockGuard write_lock(m, kRestoreChainLockWait);
  if (!write_lock.held()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "RESTORE-CHAIN: ChainWriteLock nicht erreichbar — Abbruch");
    slots.StartRoundTickerIfNeeded();
    return;
  }
  // Every way out from here: READY, the pipeline operational, the ticker again, then the lock.
  struct Finish {
    Manager* m;
    SyncContext* flags;
    SlotDriver* slots;
    ~Finish() {
      flags->sync_bootstrap_operational.store(1);
      slots->StartRoundTickerIfNeeded();
      m->state().SetNodeState("READY", "sync_ready", "restore chain from backup finished");
    }
  };
  // No return may be placed between this line and the construction of `finish`, or the node would
  // stay in SYNCING.
  flags.sync_bootstrap_operational.store(0);
  m->state().SetNodeState("SYNCING", "sync_started", "restore chain from backup started");
  Finish finish{m, &flags, &slots};
  const std::vector<NodePtr> nodes = m->GetAllNodes();
  const std::string data_dir = m->data_dir();
  if (nodes.empty() || data_dir.empty()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "RESTORE-CHAIN: keine Nodes oder DataDir leer");
    return;
  }
  const std::string backup_dir = ChunkFolder();
  RestoreChainFiles files = RestoreChainPaths(
      backup_dir, data_dir,
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch())
          .count());
  files.env = options_.env;
  files.clock = clock;
  // Checked before any file is touched: a chain that would not take the restored store would
  // go on over the old one.
  if (util::Result<> takes = m->CheckChainsTakeSharedBlockDB(); !takes.ok()) {
    logging::Error(logging::kCatManager, kBackupLogComponent,
                   "RESTORE-CHAIN: Chains nehmen keine neue BlockDB: %s — Abbruch",
                   takes.error().message());
    return;
  }
  // A fresh folder's first run keeps each node's store in its node folder: the one the
  // archive chain (or else the first chain) ran on is the copy kept.
  if (!Exists(data_dir + "/blocks.db")) files.own_store = OwnStoreOf(nodes);
  // Clears what an interrupted earlier run left behind; it must come before the fill, which
  // creates this run's own folder.
  RemoveRestoreFolders(data_dir);

  // The old database stays open and bound while the new one is filled beside it: a failure up
  // to the swap leaves everything as it was.
  const RestoreFileResult filled = FillRestoreFolder(files);
  if (filled.failed) {
    switch (*filled.failed) {
      case RestoreStage::kOpenNew:
        logging::Error(logging::kCatManager, kBackupLogComponent,
                       "RESTORE-CHAIN: neue BlockDB oeffnen fehlgeschlagen: %s",
                       filled.status.error().message());
        break;
      case RestoreStage::kSnapshot:
        logging::Error(logging::kCatManager, kBackupLogComponent,
                       "RESTORE-CHAIN: State-Snapshot aus Backup fehlgeschlagen: %s — Rollback",
                       filled.status.error().message());
        break;
      // Covers the fill and the sync stage, which share one message with the number of blocks
      // written.
      default:
        logging::Error(logging::kCatManager, kBackupLogComponent,
                       "RESTORE-CHAIN: RestoreFromBackupFast fehlgeschlagen: %s (restored=%d)",
                       filled.status.error().message(), filled.restored);
        break;
    }
    RemoveRestoreFolders(data_dir);
    return;
  }
  // The chains still hold the old database open across the renames. An open file follows its
  // contents and not its name, so they go on reading the old one until they are bound to the new
  // store.
  const RestoreFileResult swapped = SwapRestoredChain(files);
  if (swapped.failed) {
    logging::Error(logging::kCatManager, kBackupLogComponent,
                   "RESTORE-CHAIN: blocks.db umbenennen fehlgeschlagen: %s",
                   swapped.status.error().message());
    RemoveRestoreFolders(data_dir);
    return;
  }
  core::BlockDBOptions db_options;
  db_options.env = options_.env;
  db_options.clock = clock;
  // Opened by the data folder, so this picks up the blocks.db that was just renamed into place.
  util::Result<std::shared_ptr<core::BlockDB>> fresh = core::BlockDB::Open(data_dir, db_options);
  if (!fresh.ok()) {
    logging::Error(logging::kCatManager, kBackupLogComponent,
                   "RESTORE-CHAIN: neue BlockDB oeffnen fehlgeschlagen: %s — Rollback",
                   fresh.error().message());
    // Passes replaced_old, not kept_old: a copy taken from a node's own store must not be moved to
    // blocks.db, which did not exist before.
    if (util::Result<> undo = UndoRestoreSwap(files, swapped.replaced_old); !undo.ok()) {
      logging::Error(logging::kCatManager, kBackupLogComponent,
                     "RESTORE-CHAIN: Rollback fehlgeschlagen: %s", undo.error().message());
    }
    RemoveRestoreFolders(data_dir);
    return;
  }
  if (util::Result<> bound = m->BindChainsToSharedBlockDB(*fresh); !bound.ok()) {
    // Only a chain that appeared since the check: the others run on the restored store.
    logging::Error(logging::kCatManager, kBackupLogComponent, "RESTORE-CHAIN: %s",
                   bound.error().message());
    // The swap is not undone here, so the old snapshot in the temporary folder is no longer
    // needed.
    RemoveRestoreFolders(data_dir);
    return;
  }
  // With the chains bound, no rollback can follow, and the old snapshot may go. The old database
  // is kept, since its second name is in the data folder.
  RemoveRestoreFolders(data_dir);
  logging::Warn(logging::kCatManager, kBackupLogComponent,
                "RESTORE-CHAIN: fertig — %d Bloecke aus %s geladen", filled.restored, backup_dir);
  if (swapped.kept_old) {
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "RESTORE-CHAIN: vorherige blocks.db als %s aufbewahrt", files.pre_restore);
  }
  // Reached after a complete restore only; the returns above skip it.
  m->RecordOperationalMetric(kOpRestoreChainFromBackupDone);
}

}  // namespace zovuduv::node
