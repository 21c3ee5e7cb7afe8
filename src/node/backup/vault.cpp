#include "node/backup/vault.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "logging/logger.h"
#include "node/backup/chunk_files.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNodeFiles[] = {"wallet.json", "node.json"};
constexpr mode_t kFolderMode = 0700;

std::string PathJoin(const std::string& a, std::string_view b) { return a + "/" + std::string(b); }

// Subfolders (or, with `files`, regular files) of `dir` by name; none when it cannot be listed.
std::vector<std::string> Entries(const std::string& dir, bool folders) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_entry& e : it) {
    std::error_code type_ec;
    const bool is_dir = e.is_directory(type_ec);
    if (type_ec) continue;
    if (is_dir == folders) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool Missing(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

bool CopyPrivate(const std::string& to_dir, std::string_view file, const std::string& bytes) {
  if (!util::MakeDirs(to_dir, kFolderMode).ok()) return false;
  return util::WriteFileAtomic(PathJoin(to_dir, file), bytes, util::kPrivateFileMode).ok();
}

// Missing files of `from`/<node> back into `data_dir`/<node>.
int RestoreMissing(const std::string& data_dir, const std::string& from, bool skip_empty,
                   std::string_view log_format) {
  int count = 0;
  for (const std::string& name : Entries(from, true)) {
    for (const char* file : kNodeFiles) {
      const std::string target = PathJoin(PathJoin(data_dir, name), file);
      if (!Missing(target)) continue;
      util::Result<std::string> bytes = util::ReadFile(PathJoin(PathJoin(from, name), file));
      if (!bytes.ok() || (skip_empty && bytes->empty())) continue;
      if (!CopyPrivate(PathJoin(data_dir, name), file, *bytes)) continue;
      logging::Info(logging::kCatManager, kBackupLogComponent, log_format, name, file);
      ++count;
    }
  }
  return count;
}

}  // namespace

std::string WalletVaultDir(const std::string& data_dir) {
  std::string dir = data_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const fs::path parent = fs::path(dir).lexically_normal().parent_path();
  if (parent.empty()) return ".wallet_vault";
  return (parent / ".wallet_vault").string();
}

int BackupNodeData(const std::string& data_dir, const std::vector<std::string>& node_names) {
  if (data_dir.empty() || node_names.empty()) return 0;
  const std::string nodes = PathJoin(ChainBackupDir(data_dir), kBackupNodesFolder);
  int count = 0;
  for (const std::string& name : node_names) {
    const std::string to = PathJoin(nodes, name);
    if (!util::MakeDirs(to, kFolderMode).ok()) continue;
    for (const char* file : kNodeFiles) {
      util::Result<std::string> bytes = util::ReadFile(PathJoin(PathJoin(data_dir, name), file));
      if (bytes.ok() && CopyPrivate(to, file, *bytes)) ++count;
    }
  }
  if (count > 0) {
    logging::Info(logging::kCatManager, kBackupLogComponent,
                  "Node-Backup: %d Dateien gesichert (nodes: %v)", count, node_names);
  }
  BackupWalletsToVault(data_dir, node_names);
  return count;
}

int BackupWalletsToVault(const std::string& data_dir, const std::vector<std::string>& node_names) {
  if (data_dir.empty()) return 0;
  const std::string vault = WalletVaultDir(data_dir);
  if (!util::MakeDirs(vault, kFolderMode).ok()) return 0;
  int count = 0;
  for (const std::string& name : node_names) {
    const std::string to = PathJoin(vault, name);
    if (!util::MakeDirs(to, kFolderMode).ok()) continue;
    for (const char* file : kNodeFiles) {
      util::Result<std::string> bytes = util::ReadFile(PathJoin(PathJoin(data_dir, name), file));
      if (bytes.ok() && !bytes->empty() && CopyPrivate(to, file, *bytes)) ++count;
    }
  }
  if (util::Result<std::string> master = util::ReadFile(PathJoin(data_dir, "master.json"));
      master.ok() && !master->empty()) {
    (void)CopyPrivate(vault, "master.json", *master);
  }
  if (count > 0) {
    logging::Debug(logging::kCatManager, kBackupLogComponent,
                   "Wallet-Vault: %d Dateien in externen Tresor gesichert (%s)", count, vault);
  }
  return count;
}

int RestoreWalletsFromVault(const std::string& data_dir) {
  const std::string vault = WalletVaultDir(data_dir);
  std::error_code ec;
  if (!fs::is_directory(vault, ec)) return 0;
  int count = RestoreMissing(data_dir, vault, /*skip_empty=*/true,
                             "VAULT-RESTORE: %s/%s aus externem Tresor wiederhergestellt");
  const std::string master = PathJoin(data_dir, "master.json");
  if (Missing(master)) {
    if (util::Result<std::string> bytes = util::ReadFile(PathJoin(vault, "master.json"));
        bytes.ok() && CopyPrivate(data_dir, "master.json", *bytes)) {
      logging::Info(logging::kCatManager, kBackupLogComponent,
                    "VAULT-RESTORE: master.json aus externem Tresor wiederhergestellt");
      ++count;
    }
  }
  return count;
}

int RestoreNodeDataFromBackup(const std::string& data_dir, const std::string& backup_dir) {
  return RestoreMissing(data_dir, PathJoin(backup_dir, kBackupNodesFolder), /*skip_empty=*/false,
                        "NODE-RESTORE: %s/%s aus Chain-Backup wiederhergestellt");
}

}  // namespace zovuduv::node
