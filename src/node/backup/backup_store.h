// The owner of one chain backup folder and its meta record: the incremental chunk runs, the
// reconcile of the record with the chunk files at load, the gapless check and the status map.
//
//   node::BackupStore store({.data_dir = dir});
//   while (*store.RunIncrementalBackup(chain, kBackupBatchChunks) > 0) {}
//
// A run writes a batch of chunks of 10 blocks (the last one fewer at the tip): the chunk files
// first (crash-safe, see chunk_files.h, with one folder sync for the batch), then it drops the
// older chunks they replace, refreshes the snapshot copy and saves the record, so the record on
// disk never claims a chunk that is not complete; after a crash it may lag behind the chunks,
// which the load takes as they are. When
// the stored chain no longer holds the block the backup ends at (a reorg), the backup height
// drops to the highest chunk end the store still matches and later runs replace what follows.
//
// Ownership: the store owns its record; the chain a run reads belongs to the caller.
// Thread-safety: all methods may be called from any thread. Lock order: the store's lock, then
// the chain's read lock (a run holds the store's lock for its whole work); never the node
// manager's lock under it. Errors: as listed per method.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/blockchain/blockchain.h"
#include "node/backup/backup_meta.h"
#include "node/backup/chunk_files.h"
#include "pagestore/env.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

// The chunks a catch-up run writes at once: the cost of the record and snapshot shared by 100
// chunks, with about 300 KB of compressed chunks held in memory.
inline constexpr int kBackupBatchChunks = 100;

struct BackupStoreOptions {
  std::string data_dir;
  pagestore::Env* env = nullptr;  // null: the real file system; not owned
  util::Clock* clock = nullptr;   // null: the process clock; not owned
};

class BackupStore {
 public:
  // Moves the old "backups" folder inside the data folder to the backup folder once, then
  // loads and reconciles the record (a cap is saved).
  explicit BackupStore(BackupStoreOptions options);
  BackupStore(const BackupStore&) = delete;
  BackupStore& operator=(const BackupStore&) = delete;

  const std::string& backup_dir() const { return dir_; }
  pagestore::Env* env() const { return env_; }

  // Writes the next chunks of `chain`, at most `max_chunks` (at least one) as one batch: the
  // chunk files, then the snapshot copy (when the batch reaches the tip, or at the store's first
  // batch) and the record once. The number of blocks written (0:
  // nothing to do). A fault met after the batch's first chunk ends the batch there. Errors:
  // "keine BlockDB vorhanden", "backup-verzeichnis erstellen fehlgeschlagen: %w", "bloecke %d-%d
  // lesen fehlgeschlagen: %w", "backup-chunk %d–%d: %w", "backup-datei schreiben fehlgeschlagen:
  // %w"; the record is unchanged then.
  util::Result<int> RunIncrementalBackup(core::Blockchain& chain, int max_chunks = 1)
      ZV_EXCLUDES(mu_);

  // Sets backup_gapless, gaps_checked_at and gaps_checked_until from the chunk names and saves.
  void VerifyBackupGapless() ZV_EXCLUDES(mu_);
  // Clears the progress for a full re-backup from height 0 and saves.
  void ResetProgressForFullBaseline() ZV_EXCLUDES(mu_);
  void SetNodeName(const std::string& name) ZV_EXCLUDES(mu_);
  void SetSeriesBaselineCatchup(bool on) ZV_EXCLUDES(mu_);
  bool IsSeriesBaselineCatchup() const ZV_EXCLUDES(mu_);
  // Runs `edit` on the record under the store's lock and saves it when `edit` returns true
  // (a failed save keeps the values in memory for the next save), recounting total_files first
  // with `recount_files`. `edit` must not call back into the store.
  void EditMeta(const std::function<bool(BackupMeta&)>& edit, bool recount_files = false)
      ZV_EXCLUDES(mu_);
  void SetRunning(bool running) ZV_EXCLUDES(mu_);

  BackupMeta Meta() const ZV_EXCLUDES(mu_);
  uint64_t LastHeight() const ZV_EXCLUDES(mu_);
  Coverage ContiguousHeight() const ZV_EXCLUDES(mu_);
  // The 28-key status map.
  boost::json::object GetStatus() const ZV_EXCLUDES(mu_);

 private:
  void MigrateOldBackupDir();
  void LoadMeta() ZV_REQUIRES(mu_);
  util::Result<> SaveMetaLocked() ZV_REQUIRES(mu_);
  int64_t CountBackupFilesLocked() const ZV_REQUIRES(mu_);
  void AppendSeriesPointLocked(uint64_t backup_height, uint64_t chain_height) ZV_REQUIRES(mu_);
  std::vector<std::string> RemoveOverlappingLocked(uint64_t start, uint64_t end,
                                                   const std::set<std::string>& keep)
      ZV_REQUIRES(mu_);
  // Lowers the backup height when the store no longer holds the block it ends at.
  void RewindToStoreLocked(const core::BlockDB& db) ZV_REQUIRES(mu_);
  util::Result<> BackupStateSnapshot(core::Blockchain& chain) ZV_REQUIRES(mu_);
  util::TimeWithOffset NowLocked() const;

  const std::string data_dir_;
  const std::string dir_;
  pagestore::Env* const env_;
  util::Clock* const clock_;

  mutable util::Mutex mu_;
  BackupMeta meta_ ZV_GUARDED_BY(mu_);
  bool series_baseline_catchup_ ZV_GUARDED_BY(mu_) = false;
  bool running_ ZV_GUARDED_BY(mu_) = false;
  // The hash of the block the backup ends at, as written; saves reading the chunk back.
  std::optional<std::string> tip_hash_ ZV_GUARDED_BY(mu_);
  // Whether a run of this store has written the snapshot copy.
  bool snapshot_written_ ZV_GUARDED_BY(mu_) = false;
};

}  // namespace zovuduv::node
