/*
 * Wipes a node's local chain data, or its whole data folder, while the process keeps running. A
 * start claims one shared flag, gives way to a running restore or resync, and hands the job to a
 * named task that clears the flag at its end. The chain job copies the wallets, waits for quiet,
 * takes the chain write lock, swaps the shared database for an empty one, resets the sync progress
 * and restarts the sync pipeline. The instance job checks the folder, drops the nodes under the
 * same lock, then deletes the folder's entries. Deleting goes through a replaceable remover.
 */
#include "node/sync/emergency_wipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/blockdb/blockdb.h"
#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/instance/wallet_backup.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/phase_reset.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

const char* LabelOf(bool with_backups) {
  return with_backups ? "Emergency-Chain+Backup-Wipe" : "Emergency-Wipe";
}

// Local time with every field zero-padded, so memo stamps have a fixed width and sort as text. tm
// counts years from 1900 and months from 0: tm_year 124 and tm_mon 2 give "2024_03_...".
std::string MemoTime(util::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d_%02d_%02d_%02d_%02d_%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Fills only the hooks the caller left unset. The defaults capture the raw sync pointer, so the
// service must outlive the returned hooks. remove_all stays empty here because RemoveAll does its
// own fallback.
EmergencyWipeHooks WithDefaults(EmergencyWipeHooks hooks, ChainSyncService* sync) {
  if (!hooks.live_network_height) {
    hooks.live_network_height = [sync] {
      return sync->ComputeNetworkSyncMetrics().network_tip_effective;
    };
  }
  if (!hooks.restart_sync_pipeline) {
    hooks.restart_sync_pipeline = [sync] { sync->StartSyncBootstrapOrchestrator(); };
  }
  return hooks;
}

// The instance wipe deletes everything in the folder: only in one this program has written
// (or an empty one), never at a file-system root.
bool IsInstanceWipeFolder(const std::string& data_dir, const std::vector<std::string>& names) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::path(data_dir), ec);
  // A path that cannot be resolved is refused just like a root, so an error never leads to
  // deletion. An empty name list skips the data folder check, since there is nothing foreign to
  // lose.
  const bool root = ec || canonical == canonical.root_path() || !canonical.has_filename();
  if (root || (!names.empty() && !IsZovuduvDataDir(data_dir))) {
    logging::Error(logging::kCatManager, kManagerComponent,
                   "Emergency-Instance-Wipe: %s ist kein Zovuduv-Datenverzeichnis — Abbruch",
                   data_dir);
    return false;
  }
  return true;
}

// An absent path counts as success: fs::remove_all then removes nothing and leaves the error
// clear. Callers therefore log it as deleted too.
std::error_code RemoveAll(const WipeRemover& remove, const std::string& path) {
  if (remove) return remove(path);
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace

void AppendSyncMemo(const std::string& data_dir, uint64_t network_height, uint64_t local_height,
                    const std::string& reason) {
  // With an empty folder the path below would become "/sync_reference.log" at the file-system
  // root.
  if (data_dir.empty()) return;
  const std::string path = data_dir + "/" + std::string(kSyncMemoFile);
  const std::string line = MemoTime(util::GetClock().Now()) +
                           " chain:" + std::to_string(network_height) +
                           " local:" + std::to_string(local_height) + " " + reason;
  // O_APPEND puts each line after the existing ones, and the mode matters only when the file is
  // created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    logging::Warn(logging::kCatChain, kManagerComponent, "SYNC-MEMO: konnte %s nicht schreiben: %s",
                  path, std::error_code(errno, std::generic_category()).message());
    return;
  }
  // The newline is joined on first so that the whole line goes out in a single write and not in
  // two pieces.
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  logging::Info(logging::kCatChain, kManagerComponent, "SYNC-MEMO: %s", line);
}

void DeleteEmergencyWipeStaleSyncCaches(const std::string& data_dir) {
  // An empty folder would turn the first two paths below into files at the file-system root.
  if (data_dir.empty()) return;
  const std::string backup = ChainBackupDir(data_dir);
  for (const std::string& path :
       {data_dir + "/sync_reference.log", data_dir + "/pos_career_cache.json",
        backup + "/chain_integrity_audit.jsonl", backup + "/backup_repair_events.jsonl"}) {
    std::error_code ec;
    // fs::remove returns false without an error for a file that is not there, so only files that
    // really went are logged.
    if (fs::remove(path, ec) && !ec) {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "Emergency-Wipe: stale Cache geloescht: %s", path);
    }
  }
}

// Needs a non-empty data_dir, which both wipe jobs check beforehand: an empty one would make the
// second path "/backups". A failure on one folder is logged and the other is still tried.
void DeleteChainBackupData(const std::string& data_dir, const WipeRemover& remove) {
  for (const std::string& path : {ChainBackupDir(data_dir), data_dir + "/backups"}) {
    const std::error_code ec = RemoveAll(remove, path);
    if (ec) {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "Emergency-Wipe: Backup-Verzeichnis %s nicht geloescht: %s", path,
                    ec.message());
    } else {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "Emergency-Wipe: Backup-Verzeichnis geloescht: %s", path);
    }
  }
}

std::vector<std::string> DeleteInstanceData(const std::string& data_dir,
                                            const WipeRemover& remove) {
  std::vector<std::string> kept;
  std::error_code ec;
  std::vector<std::string> names;
  // The names are collected before anything is removed, so the deletion never changes a directory
  // that is being iterated.
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Nothing has been deleted at this point, so the names read so far are returned as still
  // present.
  if (ec) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Emergency-Instance-Wipe: DataDir nicht lesbar: %s", ec.message());
    return names;
  }
  // Directory iteration has no defined order; sorting makes the deletions, the log lines and the
  // early return follow the names.
  std::sort(names.begin(), names.end());
  // Checked here as well as in RunInstanceWipe, because this function can be called on its own.
  if (!IsInstanceWipeFolder(data_dir, names)) return names;
  for (const std::string& name : names) {
    const std::error_code rec = RemoveAll(remove, (fs::path(data_dir) / name).string());
    if (rec) {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "Emergency-Instance-Wipe: %s nicht geloescht: %s", name, rec.message());
    } else {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "Emergency-Instance-Wipe: geloescht: %s", name);
    }
  }
  // The result comes from a second listing and not from the errors above, so it also holds entries
  // that were created again during the loop.
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    kept.push_back(it->path().filename().string());
  }
  std::sort(kept.begin(), kept.end());
  if (!kept.empty()) {
    std::string list;
    // The separator goes before each name but the first: "a" and "b" give "a b".
    for (const std::string& name : kept) list += (list.empty() ? "" : " ") + name;
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Emergency-Instance-Wipe: einige Dateien blieben erhalten (vermutlich aktiv "
                  "geoeffnet): [%s]",
                  list);
  }
  return kept;
}

// The defaults are built from the sync parameter and not from sync_, so they do not depend on the
// order in which members are initialised.
EmergencyWipes::EmergencyWipes(Manager* manager, ChainSyncService* sync, EmergencyWipeHooks hooks)
    : manager_(manager), sync_(sync), hooks_(WithDefaults(std::move(hooks), sync)) {}

bool EmergencyWipes::EmergencyWipeChainKeepNodes() { return StartWipe(Kind::kChain); }
bool EmergencyWipes::EmergencyWipeChainAndBackupsKeepNodes() {
  return StartWipe(Kind::kChainAndBackups);
}
bool EmergencyWipes::EmergencyWipeEntireInstance() { return StartWipe(Kind::kInstance); }

bool EmergencyWipes::StartWipe(Kind kind) {
  SyncContext& ctx = sync_->context();
  int32_t idle = 0;
  // Only the caller that changes the flag from 0 to 1 goes on. A second start finds 1 and returns
  // false without touching the flag, which belongs to the running wipe.
  if (!ctx.emergency_wipe_running.compare_exchange_strong(idle, 1)) return false;
  // A restore or an ordered resync replaces the database itself: a wipe waits for neither. The
  // restore sets its flag before it looks at this one, so of two starts at once one gives way.
  if (ctx.restore_chain_running.load() != 0 || ctx.ordered_resync_running.load() != 0) {
    // The claim is given back here because no task will start to clear it.
    ctx.emergency_wipe_running.store(0);
    return false;
  }
  const char* name = kind == Kind::kInstance          ? "emergency-instance-wipe"
                     : kind == Kind::kChainAndBackups ? "emergency-chain-backup-wipe"
                                                      : "emergency-chain-wipe";
  // The task captures this, so the object must live until the task has ended.
  manager_->tasks().StartTask(
      [this, kind](std::stop_token stop) {
        // The destructor clears the flag on every way out of the task, early returns included; a
        // flag left at 1 would block every later wipe.
        struct Clear {
          std::atomic<int32_t>* flag;
          ~Clear() { flag->store(0); }
        } clear{&sync_->context().emergency_wipe_running};
        if (kind == Kind::kInstance) {
          RunInstanceWipe(stop);
        } else {
          RunChainWipe(kind == Kind::kChainAndBackups, stop);
        }
      },
      name);
  return true;
}

// Returns when the catch-up and the reset are over, when 60 seconds have passed, or when a stop is
// requested. The caller is not told which, and goes on in each case.
void EmergencyWipes::QuietWait(std::stop_token stop) {
  const SyncContext& ctx = sync_->context();
  util::Clock* clock = manager_->clock();
  // The monotonic clock keeps the limit unaffected by changes of the wall clock. At 120 ms a poll,
  // 60 seconds allow about 500 polls.
  const util::MonoTime until = clock->MonotonicNow() + kWipeQuietWait;
  while (ctx.http_fast_sync_in_progress.load() != 0 || ctx.force_http_fast_sync.load() != 0 ||
         manager_->IsSharedDBResetInProgress()) {
    if (clock->MonotonicNow() >= until) return;
    if (!clock->SleepFor(kWipeQuietPoll, stop)) return;
  }
}

// Undoes the two marks a job sets at its start, the cleared operational flag and the SYNCING
// state. It restores no data, so it fits exits before the deletion as well as after it.
void EmergencyWipes::Abort(const char* message) {
  sync_->context().sync_bootstrap_operational.store(1);
  manager_->state().SetNodeState("READY", "sync_ready", message);
}

void EmergencyWipes::RunChainWipe(bool with_backups, std::stop_token stop) {
  Manager* m = manager_;
  SyncContext& ctx = sync_->context();
  const char* label = LabelOf(with_backups);
  // The wallet copy comes before any state change, so a failure can simply return: there is
  // nothing for Abort to undo.
  if (util::Result<std::string> copied =
          m->BackupWallets(with_backups ? "emergency_chain_backup_wipe" : "emergency_chain_wipe");
      !copied.ok()) {
    logging::Error(logging::kCatManager, kManagerComponent,
                   "%s: Wallet-Backup fehlgeschlagen: %s — Abbruch", label,
                   copied.error().message());
    return;
  }
  QuietWait(stop);
  ctx.sync_bootstrap_operational.store(0);
  ctx.sync_bootstrap_phase.store(0);
  m->state().SetNodeState("SYNCING", "sync_started", "emergency chain wipe started");
  const std::vector<NodePtr> nodes = m->GetAllNodes();
  const std::string data_dir = m->data_dir();
  // The node list serves only this check; the chains are bound through the manager further down.
  if (nodes.empty() || data_dir.empty()) {
    logging::Warn(logging::kCatManager, kManagerComponent, "%s: keine Nodes oder DataDir leer",
                  label);
    Abort("emergency chain wipe aborted");
    return;
  }

  // The ordered resync and the restore take the same lock: the database is replaced by one
  // job at a time, and no chain is rebound while another job works on it.
  ChainWriteLockGuard write_lock(m, kWipeChainLockWait);
  // The wait for the lock is bounded by kWipeChainLockWait, 60 seconds. Nothing has been deleted
  // yet, so giving up leaves the chain data as it was.
  if (!write_lock.held()) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "%s: ChainWriteLock nicht erreichbar — Abbruch", label);
    Abort("emergency chain wipe aborted");
    return;
  }
  const char* failed =
      with_backups ? "emergency chain backup wipe failed" : "emergency chain wipe failed";
  // Refused before anything is deleted: a chain that would not take the fresh store would go
  // on over the old one while the wipe reported an empty chain.
  if (util::Result<> takes = m->CheckChainsTakeSharedBlockDB(); !takes.ok()) {
    logging::Error(logging::kCatManager, kManagerComponent,
                   "%s: Chains nehmen keine neue BlockDB: %s — Abbruch", label,
                   takes.error().message());
    Abort(failed);
    return;
  }
  // Stopped before the backup folders are deleted, so that the backup does not work on folders
  // that are going away.
  if (with_backups) m->services().chain_backup->StopChainBackup();
  // Readers asking the manager from here on get no database; the chains keep the old one open
  // until each is bound to the fresh one.
  std::shared_ptr<core::BlockDB> old = m->ExchangeSharedBlockDB(nullptr);
  // Deleting has to come before the open below: both work on data_dir, and the other order would
  // remove the fresh database's files.
  DeleteChainData(data_dir);
  if (with_backups) DeleteChainBackupData(data_dir, hooks_.remove_all);
  DeleteEmergencyWipeStaleSyncCaches(data_dir);
  core::BlockDBOptions db_options;
  db_options.clock = m->clock();
  util::Result<std::shared_ptr<core::BlockDB>> fresh = core::BlockDB::Open(data_dir, db_options);
  if (!fresh.ok()) {
    logging::Error(logging::kCatManager, kManagerComponent,
                   "%s: BlockDB neu oeffnen fehlgeschlagen: %s", label, fresh.error().message());
    if (old != nullptr) (void)old->Close();
    Abort(failed);
    return;
  }
  if (util::Result<> bound = m->BindChainsToSharedBlockDB(*fresh); !bound.ok()) {
    // The chains that did not take it still hold the old database: it stays open for them.
    logging::Error(logging::kCatManager, kManagerComponent, "%s: %s", label,
                   bound.error().message());
    Abort(failed);
    return;
  }
  // Every chain is bound to the fresh database now, so none needs the old one any more.
  if (old != nullptr) (void)old->Close();

  // The fill progress describes the deleted chain. Left at complete, or with an old cursor, it
  // would claim history that the empty database does not hold.
  ctx.history_fill_complete.store(0);
  ctx.history_fill_running.store(0);
  sync_->SetHistoryFillCursor(0);
  sync_->ResetHistoryFillUX();
  m->engine().ResetMaxSeenNetworkHeight();
  const uint64_t live = hooks_.live_network_height ? hooks_.live_network_height() : 0;
  // Zero means no height was found, and the maximum then stays reset. With a live height of 1200
  // the engine is set to 1200 and the memo reads "chain:1200 local:0". The memo must come after
  // the cache deletion above, which removes the same file.
  if (live > 0) {
    m->engine().ForceSetMaxSeenNetworkHeight(live);
    AppendSyncMemo(data_dir, live, 0, "emergency_wipe_live_seed_height");
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "%s: Live-Netzhoehe nach Wipe erzwungen: %d", label, live);
  } else {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "%s: keine frische Seed-/Peer-Hoehe gefunden — Bootstrap muss live neu entdecken",
                  label);
  }
  ctx.force_http_fast_sync.store(0);
  ctx.sync_bootstrap_running.store(0);
  logging::Warn(logging::kCatManager, kManagerComponent,
                with_backups ? "%s: Chain und Backups geleert (Wallets/Nodes unveraendert) — "
                               "Startpipeline erneut"
                             : "%s: Chain geleert (Wallets/Nodes unveraendert) — Startpipeline "
                               "erneut",
                label);
  // Runs while the write lock is still held and, for a wipe begun by StartWipe, with the wipe flag
  // still at 1. A replacement hook must start its work elsewhere and not wait here for either. The
  // operational flag is still 0 from the start of the job.
  if (hooks_.restart_sync_pipeline) hooks_.restart_sync_pipeline();
}

// Takes no wallet copy, unlike the chain wipe, and ignores the stop request, so once past its
// checks and the lock it runs to the end.
void EmergencyWipes::RunInstanceWipe(std::stop_token /*stop*/) {
  Manager* m = manager_;
  SyncContext& ctx = sync_->context();
  const std::string data_dir = m->data_dir();
  if (data_dir.empty()) {
    logging::Warn(logging::kCatManager, kManagerComponent, "Emergency-Instance-Wipe: DataDir leer");
    return;
  }
  // Refused before anything stops: a foreign folder keeps its files and the nodes keep running.
  if (!IsInstanceWipeFolder(data_dir, ListNames(data_dir))) return;
  ctx.sync_bootstrap_operational.store(0);
  ctx.sync_bootstrap_phase.store(0);
  m->state().SetNodeState("SYNCING", "sync_started", "emergency instance wipe started");
  {
    // The restore and the ordered resync swap the database under this lock; the wipe closes it
    // only while none of them holds it.
    ChainWriteLockGuard write_lock(m, kWipeChainLockWait);
    if (!write_lock.held()) {
      logging::Warn(logging::kCatManager, kManagerComponent,
                    "Emergency-Instance-Wipe: ChainWriteLock nicht erreichbar — Abbruch");
      Abort("emergency instance wipe aborted");
      return;
    }
    // The nodes go before the files, so that none works on data being deleted. The lock is
    // released at the end of this block, before the deletion starts.
    m->StopAndDropAllNodes();
  }
  DeleteChainBackupData(data_dir, hooks_.remove_all);
  (void)DeleteInstanceData(data_dir, hooks_.remove_all);
  std::error_code ec;
  // DeleteInstanceData removes the entries and not the folder itself, so this usually finds it in
  // place, which is no error.
  fs::create_directories(data_dir, ec);
  // Access for the owner alone. This call overwrites ec, so the check below sees its result; a
  // folder that is still missing fails here too.
  fs::permissions(data_dir, fs::perms(0700), fs::perm_options::replace, ec);
  if (ec) {
    logging::Warn(logging::kCatManager, kManagerComponent,
                  "Emergency-Instance-Wipe: DataDir anlegen fehlgeschlagen: %s", ec.message());
  }
  ctx.history_fill_complete.store(0);
  ctx.history_fill_running.store(0);
  sync_->SetHistoryFillCursor(0);
  sync_->ResetHistoryFillUX();
  ctx.force_http_fast_sync.store(0);
  ctx.sync_bootstrap_running.store(0);
  // Set back to 1 directly, because this job restarts no pipeline.
  ctx.sync_bootstrap_operational.store(1);
  // READY, not BOOTSTRAPPING: the state machine refuses SYNCING -> BOOTSTRAPPING, and a manager
  // without nodes waits for the operator, not for a sync.
  m->state().SetNodeState("READY", "manual", "emergency instance wipe finished");
  logging::Warn(logging::kCatManager, kManagerComponent,
                "Emergency-Instance-Wipe: gesamte lokale Instanz geleert (Nodes, Wallets, Chain, "
                "Backups)");
}

// --- The sync service's wipes.
bool ChainSyncService::EmergencyWipeChainKeepNodes() {
  // Without a wipes object nothing starts, and the caller gets the same false as for a refused
  // start.
  return wipes_ != nullptr && wipes_->EmergencyWipeChainKeepNodes();
}
bool ChainSyncService::EmergencyWipeChainAndBackupsKeepNodes() {
  return wipes_ != nullptr && wipes_->EmergencyWipeChainAndBackupsKeepNodes();
}
bool ChainSyncService::EmergencyWipeEntireInstance() {
  return wipes_ != nullptr && wipes_->EmergencyWipeEntireInstance();
}
bool ChainSyncService::IsEmergencyWipeRunning() const {
  // Reads 1 from the claim in StartWipe until the task's guard clears it, and also for the brief
  // moment in which a start claims the flag and gives way to a restore or resync.
  return ctx_.emergency_wipe_running.load() != 0;
}

}  // namespace zovuduv::node
