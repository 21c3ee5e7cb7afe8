// The chain backup beside the data folder: block chunks and their meta record, the node-data and
// wallet-vault copies and the restores from them. The manager asks for it through the
// ChainBackup interface it owns (manager/manager_services.h); the entry point builds it, hands it
// to the manager and attaches it, and the manager never includes this folder.
//
//   auto backup = node::MakeChainBackup({});
//   m.services.chain_backup = backup;
//   auto mgr = std::make_unique<Manager>(std::move(m));
//   backup->Attach(mgr.get());
//
// The backup runs while a local node keeps an archive chain, once its history is complete
// (before that only a forced pre-reset run writes). StartChainBackup makes the one store, runs a
// first catch-up pass ("chain-backup-initial") and starts the 10 s ticker ("chain-backup-
// ticker"), whose passes never overlap: cap the verified height, threshold runs while the
// archive tip is 10 blocks ahead, the corrupt-chunk repair, the verification retry (stale after
// 4 h, failed ones every 20 min) and the database gap repair (every 6 h). Every run that wrote
// blocks refreshes the node-data copies and verifies a sample of the chunks against the local
// chain or a seed majority; a chunk found bad is deleted, listed in the record and rewritten by
// the repair ("backup-corrupt-repair"), from seeds first when the database has a hole there.
// Once the history fill ends, a full baseline backs the chain up again from block 0.
//
// Ownership: the manager holds the service; the service points back at the manager, which must
// outlive every call; the service's tasks keep the service alive (make it with MakeChainBackup).
// Every task starts on the manager's tasks with a stop token that both
// StopAll and StopChainBackup end; StopChainBackup also waits for them. Before Attach every
// call does nothing.
// Thread-safety: callable from any thread, never while the caller holds the manager's lock;
// StopChainBackup never from a task of the service.
// Lock order: the service's locks guard only its own fields; a run takes the store's lock, then
// the chain's read lock, and never the manager's lock under either; no lock is held across a
// seed request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpclient/client.h"
#include "node/backup/backup_logs.h"
#include "node/backup/backup_seeds.h"
#include "node/backup/backup_status.h"
#include "node/backup/backup_store.h"
#include "node/backup/vault.h"
#include "node/instance/hook_states.h"
#include "node/manager/manager_services.h"
#include "node/sync/sync_context.h"
#include "pagestore/env.h"
#include "util/sync.h"

namespace zovuduv::node {

class Manager;
class Node;

struct ChainBackupOptions {
  pagestore::Env* env = nullptr;  // null: the real file system; not owned
  // The seeds that report their history, highest first; unset: none (no gap is repaired).
  std::function<std::vector<BackupSeed>()> seeds_for_history;
  // The host of a multiaddress, for the seed peers' bases; unset: seed peers give no base.
  std::function<std::string(std::string_view)> multiaddr_host;
  // The client the seeds are asked with; null: no seed is asked.
  std::shared_ptr<httpclient::Client> http;
  // The push peers; unset: the configured ones.
  std::function<std::vector<std::string>()> push_peers;
  // A uniform draw from [0, n) for the sample; unset: a generator seeded at start.
  std::function<uint64_t(uint64_t n)> random;
  // The program's version in audit lines; empty: the build's.
  std::string version;
  // Which chain-replacing jobs run now (blockers of the restore on request); unset: none.
  std::function<ChainJobFlags()> chain_jobs;
  // The sync's shared flags: the restore sets `restore_chain_running` in them, reads the wipe
  // flag and waits for the catch-up flags. Null: flags of the service's own, which no other
  // job sees.
  std::shared_ptr<SyncContext> sync_flags;
};

inline constexpr std::string_view kRestoreTaskName = "restore-chain-from-backup";
// The restore's wait for other chain jobs, its poll, and its wait for the chain write lock.
inline constexpr util::Nanos kRestoreJobsWait = std::chrono::seconds(120);
inline constexpr util::Nanos kRestoreJobsPoll = std::chrono::milliseconds(120);
inline constexpr util::Nanos kRestoreChainLockWait = std::chrono::minutes(15);

inline constexpr util::Nanos kBackupTickerPeriod = std::chrono::seconds(10);
inline constexpr uint64_t kBackupThresholdBlocks = 10;
inline constexpr util::Nanos kVerifyStaleAfter = std::chrono::hours(4);
inline constexpr util::Nanos kVerifyRetrySpacing = std::chrono::minutes(20);
inline constexpr util::Nanos kVerifyRetryGuard = std::chrono::seconds(90);
inline constexpr util::Nanos kDBGapRepairSpacing = std::chrono::hours(6);
inline constexpr util::Nanos kFullBaselineDelay = std::chrono::milliseconds(800);
inline constexpr util::Nanos kPostRepairVerifyDelay = std::chrono::milliseconds(400);
inline constexpr uint64_t kPreResetMaxRuns = 100000;
inline constexpr size_t kVerifyMaxFiles = 5;
inline constexpr size_t kVerifyKeptSamples = 20;
inline constexpr size_t kVerifyKeptSkipped = 40;

// The sample of a verification: min(`count`, names) of `names` (sorted), all of them in order
// when `count` reaches their number; otherwise drawn with `random` (uniform in [0, n)), the
// newest third twice as likely as the rest, in the order drawn.
std::vector<std::string> PickRandomFiles(const std::vector<std::string>& names, size_t count,
                                         const std::function<uint64_t(uint64_t)>& random);
// The positions compared in a chunk of `n` blocks: all of 1 or 2, else the first, middle and
// last.
std::vector<size_t> SampleBlockPositions(size_t n);

class ChainBackupService final : public ChainBackup,
                                 public std::enable_shared_from_this<ChainBackupService> {
 public:
  explicit ChainBackupService(ChainBackupOptions options = {});

  // Binds the service to its manager. Once, before the manager's nodes are created.
  void Attach(Manager* manager);

  // --- ChainBackup.
  // Starts the ticker once an archive node exists (again after nothing: it guards itself).
  void StartChainBackup() override;
  // Ends the ticker and every task of the service and waits for them; a later start makes a
  // fresh store from the disk. Harmless when nothing runs or when called twice.
  void StopChainBackup() override;
  // Forced runs until the backup holds every block the best archive chain has now, a run makes
  // no progress ("PRE-RESET Backup: Fortschritt gestoppt ..."), or kPreResetMaxRuns runs; on
  // the caller's task.
  void BackupBeforeReset() override;
  int RestoreWalletsFromVault(const std::string& data_dir) override;
  int RestoreNodeDataFromBackup(const std::string& data_dir) override;
  void RunBackupIfThresholdReached() override;
  // The manager's chain backup folder; its parsable chunks in name order; one chunk's blocks.
  std::string ChunkFolder() const override;
  util::Result<std::vector<Chunk>> ListChunks() const override;
  util::Result<std::vector<core::Block>> ReadChunk(const std::string& name) const override;
  // Nothing without a chain, a data folder, a readable record above height 0 or a database
  // behind it; a failed restore is logged with the blocks written before it.
  uint64_t TryRestoreFromBackupFallback(core::Blockchain* chain) override;

  // The seams above, for the program's wiring check.
  HookStates WiredHooks() const;

  // One pass: chunk runs of the best archive chain while the archive tip is at least 10 blocks
  // beyond the backup, or (with `catch_up`) until nothing is left; the blocks written. Makes
  // the store when missing. No deferral or baseline check.
  uint64_t RunBackupPass(bool catch_up);
  // One backup run: nothing while the baseline runs, nor (unless `force`) while deferred; the
  // blocks written. Written blocks are followed by the node-data copies and a verification.
  // `stop` ends its verification's seed waits; unset: the service's own stop signal.
  uint64_t RunBackupOnceInternal(bool force, bool catch_up = false, std::stop_token stop = {});
  // Ordinary runs wait while an archive node exists and its history fill is not complete.
  bool IsDeferred() const;

  // The full baseline after the history fill, and the same on its own task after 800 ms.
  void RunBackupFullBaselineAfterHistoryFill();
  void ScheduleBackupFullBaseline() override;
  // One ticker pass (reconcile, threshold runs, repair, verification retry, gap repair).
  void TickerPass(std::stop_token stop);
  void MaybePeriodicBackupVerifyRetry(std::stop_token stop);
  void MaybePeriodicDBGapRepair();

  // One verification run; `stop` (unset: the service's own stop signal) ends its seed waits.
  void RunBackupIntegrityCheck(std::stop_token stop = {});
  // Caps the verified height by the backup and the archive tip (never raises it).
  void ReconcileBackupVerifiedHeights();
  // Caps the verified height by a live chain height (nothing for 0).
  void ClampVerifiedMetaToLiveChain(uint64_t live_height);
  // The greater of the best archive chain's height and the archive database's last height + 1.
  uint64_t BackupArchiveTipHeight() const;

  // Starts the repair task when chunks are listed corrupt and none runs (not while deferred).
  void MaybeScheduleBackupCorruptRepair();
  void RunBackupCorruptRepairWorker(std::stop_token stop);
  // Rewrites one listed chunk from the node's database (from seeds first for a hole in it);
  // false when the name is no longer listed. Errors: as the repair-event log shows them.
  util::Result<bool> RepairOneCorruptBackupChunk(Node& node, const std::string& name);
  bool CorruptRepairRunning() const { return corrupt_repair_running_.load() != 0; }

  // The walk of the archive database from genesis and the repair of the first hole it finds.
  void DetectAndRepairAllDBGaps();
  // Fills from..to of `db` from the history seeds.
  util::Result<> RepairDBGapFromSeeds(core::BlockDB& db, uint64_t from, uint64_t to);

  // The index and hash prefix (24 characters) of the newest block of the archive chains.
  std::pair<uint64_t, std::string> ArchiveChainTipForAudit() const;
  // Audit lines appended since the start.
  uint64_t IntegrityAuditLines() const { return audit_lines_.load(); }

  // --- Restore of the chain on request (restore_chain.cpp).
  // Checks the eligibility and, when it allows a restore, sets the restore flag and starts the
  // job on the manager's task "restore-chain-from-backup"; returns at once. Refused with the
  // eligibility's reason, kRestoreAlreadyRunning or kRestoreEmergencyWipeRunning.
  RestoreChainStart StartRestoreChainFromBackup() override;
  bool IsRestoreChainRunning() const override;
  // PV-ready (an archive chain complete from height 0 with its history fill done) and backup
  // verified OK, as the eligibility computes them.
  std::pair<bool, bool> RestoreChainFromBackupPrecheckLive() const;
  // The job on the caller's task, for a caller that holds the restore flag: waits for other
  // chain jobs (at most 120 s), stops the round ticker, takes the chain write lock (at most 15
  // min), fills a new database and the snapshot in a temporary folder of the data folder, keeps
  // the old database as "blocks.db.pre-restore-<ns>" and renames the new one into place, then
  // rebinds every chain. A failure leaves blocks.db as it was. `stop` ends its waits.
  void RunRestoreChainFromBackupLocked(std::stop_token stop = {});

  // --- Status report and manual backups (backup_status.cpp).
  // The report of GET /api/backup/status; the reduced map before the backup first started.
  boost::json::object GetChainBackupStatus() override;
  // Local nodes whose chain is in archive mode.
  int CountArchivePVNodes() const;
  // Adds the "restore_chain_*" eligibility keys.
  void EnrichChainRestoreEligibility(boost::json::object& out) const;
  // One backup run (not forced) on the caller's task.
  void RunManualBackup() override;
  // Backs up to the tip and verifies once, on the task "manual-backup-catchup-verify".
  void RunManualBackupCatchUpVerify() override;
  void RunManualBackupCatchUpVerifyWork(std::stop_token stop = {});
  // The store; null before the backup first started.
  std::shared_ptr<BackupStore> store() const ZV_EXCLUDES(mu_);
  // The store, made from the folder when missing; null before Attach.
  std::shared_ptr<BackupStore> EnsureStore() ZV_EXCLUDES(mu_);

 private:
  std::string BackupDir() const;
  void AppendRepairEvent(BackupRepairEvent event);
  void AppendIntegrityAudit(int64_t samples, uint64_t verified_height);
  // Starts `job` on the manager's tasks with a token that StopChainBackup also ends.
  void StartServiceTask(std::string name, std::function<void(std::stop_token)> job)
      ZV_EXCLUDES(mu_);
  std::shared_ptr<Node> BestArchiveNode() const;
  uint64_t Draw(uint64_t n) ZV_EXCLUDES(rand_mu_);
  // `stop` when it can stop, else the running backup's stop signal (none before a start).
  std::stop_token TokenOr(std::stop_token stop) const ZV_EXCLUDES(mu_);

  const ChainBackupOptions options_;
  std::atomic<Manager*> manager_{nullptr};
  mutable util::Mutex mu_;
  std::shared_ptr<BackupStore> store_ ZV_GUARDED_BY(mu_);
  // The stop signal of the running backup; null while stopped.
  std::shared_ptr<std::stop_source> stop_ ZV_GUARDED_BY(mu_);
  int active_tasks_ ZV_GUARDED_BY(mu_) = 0;
  std::condition_variable_any tasks_done_;
  std::atomic<bool> started_{false};
  std::atomic<int32_t> full_baseline_running_{0};
  std::atomic<int32_t> corrupt_repair_running_{0};
  std::atomic<uint64_t> audit_lines_{0};
  // The chain jobs' flags (the options' or the service's own).
  const std::shared_ptr<SyncContext> sync_flags_;
  util::Mutex rand_mu_;
  uint64_t rand_state_ ZV_GUARDED_BY(rand_mu_) = 0;
};

std::shared_ptr<ChainBackupService> MakeChainBackup(ChainBackupOptions options = {});

}  // namespace zovuduv::node
