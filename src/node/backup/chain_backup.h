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
// The backup runs while a local node keeps an archive chain: a ticker (10 s) writes the next
// chunks of the archive chain with the greatest height once a full chunk is due (every due chunk
// at the first pass), then refreshes the node-data and vault copies. The one BackupStore is made
// at the first start and swapped whole, so each operation reads it once.
//
// Ownership: the manager holds the service; the service points back at the manager, which must
// outlive every call (the ticker runs on the manager's tasks, which the manager joins before it
// goes). Before Attach every call does nothing.
// Thread-safety: callable from any thread, never while the caller holds the manager's lock.
// Lock order: the service's lock only guards the store pointer; a run takes the store's lock,
// then the chain's read lock, and never the manager's lock under either.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "node/backup/backup_store.h"
#include "node/backup/vault.h"
#include "node/manager/manager_services.h"
#include "pagestore/env.h"
#include "util/sync.h"

namespace zovuduv::node {

class Manager;

struct ChainBackupOptions {
  pagestore::Env* env = nullptr;  // null: the real file system; not owned
};

inline constexpr util::Nanos kBackupTickerPeriod = std::chrono::seconds(10);

class ChainBackupService final : public ChainBackup {
 public:
  explicit ChainBackupService(ChainBackupOptions options = {});

  // Binds the service to its manager. Once, before the manager's nodes are created.
  void Attach(Manager* manager);

  // --- ChainBackup.
  // Starts the ticker once an archive node exists (again after nothing: it guards itself).
  void StartChainBackup() override;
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

  // One pass: chunk runs of the best archive chain while a full chunk is due, or (with
  // `catch_up`) until nothing is left; the blocks written. Makes the store when missing.
  uint64_t RunBackupPass(bool catch_up);
  // The store; null before the backup first started.
  std::shared_ptr<BackupStore> store() const ZV_EXCLUDES(mu_);

 private:
  std::shared_ptr<BackupStore> EnsureStore() ZV_EXCLUDES(mu_);

  const ChainBackupOptions options_;
  std::atomic<Manager*> manager_{nullptr};
  mutable util::Mutex mu_;
  std::shared_ptr<BackupStore> store_ ZV_GUARDED_BY(mu_);
  std::atomic<bool> ticker_started_{false};
};

std::shared_ptr<ChainBackupService> MakeChainBackup(ChainBackupOptions options = {});

}  // namespace zovuduv::node
