#include "node/backup/chain_backup.h"

#include <algorithm>

#include "logging/logger.h"
#include "node/backup/backup_meta.h"
#include "node/backup/restore.h"
#include "node/instance/log_components.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"

namespace zovuduv::node {
namespace {

// The archive node with the greatest height above 0; the first in the manager's order wins a tie.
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

bool HasArchiveNode(const Manager& m) {
  for (const NodePtr& n : m.GetAllNodes()) {
    if (n->chain() != nullptr && n->chain()->ArchiveMode()) return true;
  }
  return false;
}

}  // namespace

ChainBackupService::ChainBackupService(ChainBackupOptions options) : options_(options) {}

void ChainBackupService::Attach(Manager* manager) { manager_.store(manager); }

std::shared_ptr<BackupStore> ChainBackupService::store() const {
  util::MutexLock lock(&mu_);
  return store_;
}

std::shared_ptr<BackupStore> ChainBackupService::EnsureStore() {
  Manager* m = manager_.load();
  if (m == nullptr) return nullptr;
  if (std::shared_ptr<BackupStore> s = store()) return s;
  // Made outside the lock: the load reads and may rewrite the record.
  auto made = std::make_shared<BackupStore>(
      BackupStoreOptions{.data_dir = m->data_dir(), .env = options_.env, .clock = m->clock()});
  util::MutexLock lock(&mu_);
  if (store_ == nullptr) store_ = std::move(made);
  return store_;
}

void ChainBackupService::StartChainBackup() {
  Manager* m = manager_.load();
  if (m == nullptr || m->data_dir().empty() || !HasArchiveNode(*m)) return;
  if (ticker_started_.exchange(true)) return;
  std::shared_ptr<BackupStore> s = EnsureStore();
  if (s == nullptr) return;
  s->SetRunning(true);
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "Chain-Backup gestartet (Verzeichnis: %s)", s->backup_dir());
  m->tasks().StartLoop(
      [this, m](std::stop_token stop) {
        RunBackupPass(/*catch_up=*/true);
        while (m->clock()->SleepFor(kBackupTickerPeriod, stop)) RunBackupPass(false);
        if (std::shared_ptr<BackupStore> st = store()) st->SetRunning(false);
      },
      0, "chain-backup");
}

void ChainBackupService::RunBackupIfThresholdReached() {
  if (ticker_started_.load()) RunBackupPass(false);
}

uint64_t ChainBackupService::RunBackupPass(bool catch_up) {
  Manager* m = manager_.load();
  if (m == nullptr) return 0;
  NodePtr node = PickBestArchiveNode(*m);
  if (node == nullptr) return 0;
  std::shared_ptr<BackupStore> s = EnsureStore();
  if (s == nullptr) return 0;
  core::Blockchain& chain = *node->chain();
  s->SetNodeName(node->name());
  uint64_t written = 0;
  for (;;) {
    // A full chunk is due, or anything at all while catching up.
    if (!catch_up && chain.GetHeight() < s->LastHeight() + 1 + kBackupChunkBlocks) break;
    const uint64_t before = s->LastHeight();
    // The due chunks share one record save; outside a catch-up only full chunks are due, so a
    // partial chunk at the tip waits.
    int batch = kBackupBatchChunks;
    if (!catch_up) {
      const uint64_t full_due = (chain.GetHeight() - (s->LastHeight() + 1)) / kBackupChunkBlocks;
      batch = static_cast<int>(
          std::clamp<uint64_t>(full_due, 1, static_cast<uint64_t>(kBackupBatchChunks)));
    }
    util::Result<int> run = s->RunIncrementalBackup(chain, batch);
    if (!run.ok()) {
      logging::Warn(logging::kCatManager, kBackupLogComponent, "Chain-Backup fehlgeschlagen: %v",
                    run.error());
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
    for (const NodePtr& n : m->GetAllNodes()) names.push_back(n->name());
    BackupNodeData(m->data_dir(), names);
  }
  return written;
}

int ChainBackupService::RestoreWalletsFromVault(const std::string& data_dir) {
  return node::RestoreWalletsFromVault(data_dir);
}

int ChainBackupService::RestoreNodeDataFromBackup(const std::string& data_dir) {
  return node::RestoreNodeDataFromBackup(data_dir, ChainBackupDir(data_dir));
}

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
    return r.written;
  }
  if (r.written > 0) {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "BACKUP-FALLBACK: %d Bloecke aus Backup wiederhergestellt (bis #%d)", r.written,
                  meta->last_backup_height);
    m->SyncSiblingBlockchainsFromDB(chain);
  }
  return r.written;
}

std::string ChainBackupService::ChunkFolder() const {
  Manager* m = manager_.load();
  if (m == nullptr || m->data_dir().empty()) return {};
  return ChainBackupDir(m->data_dir());
}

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
  if (!IsChunkFileName(name) || name.find('/') != std::string::npos) {
    return util::Errorf("ungueltiger Chunk-Name: %s", name);
  }
  pagestore::Env* env = options_.env != nullptr ? options_.env : pagestore::Env::Default();
  return ReadBlocksGzip(env, dir + "/" + name);
}

std::shared_ptr<ChainBackupService> MakeChainBackup(ChainBackupOptions options) {
  return std::make_shared<ChainBackupService>(options);
}

}  // namespace zovuduv::node
