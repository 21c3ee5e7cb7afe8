#include "node/instance/wallet_backup.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <boost/json/parse.hpp>

#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/instance/node_util.h"
#include "util/error.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

const std::string kWallet(core::kWalletFileName);
const std::string kNodeJson(kNodeMetadataFile);

// The names of the subfolders of `dir`, sorted; an error when it cannot be listed.
util::Result<std::vector<std::string>> ListSubfolders(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return util::Error(util::Format("open %s: %s", dir, ec.message()));
  std::vector<std::string> names;
  for (const fs::directory_entry& e : it) {
    std::error_code tec;
    if (e.is_directory(tec)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool MissingFile(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return st.type() == fs::file_type::not_found;
}

}  // namespace

bool IsReservedDataFolder(std::string_view name) {
  return name == "logs" || name == "updates" || name == kWalletBackupsDir;
}

bool IsZovuduvDataDir(const std::string& dir) {
  static constexpr std::string_view kMarks[] = {"blocks.db",    "phase.json",   "master.json",
                                                "session.json", "wallets.json", "logs",
                                                "zovuduv.pid"};
  const fs::path root(dir);
  std::error_code ec;
  for (std::string_view m : kMarks) {
    if (fs::exists(fs::symlink_status(root / m, ec))) return true;
  }
  // A node folder: a real folder (no link) with a wallet or a peer identity.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!fs::is_directory(fs::symlink_status(it->path(), tec))) continue;
    if (fs::exists(fs::symlink_status(it->path() / kWallet, tec)) ||
        fs::exists(fs::symlink_status(it->path() / "p2p_identity.key", tec))) {
      return true;
    }
  }
  return false;
}

util::Result<std::vector<std::string>> ListNodeFolders(const std::string& data_dir) {
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, ListSubfolders(data_dir));
  std::erase_if(names, [](const std::string& n) { return IsReservedDataFolder(n); });
  return names;
}

std::string WalletBackupFolderName(util::WallTime t, std::string_view reason) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm lt {};
  localtime_r(&secs, &lt);
  std::string out = util::Format("%04d-%02d-%02d_%02d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                                 lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  out.push_back('_');
  out.append(reason);
  return out;
}

std::string IdentityBackupFileName(std::string_view node_name) {
  return util::Format("p2p_identity_%s.key", node_name);
}

util::Result<WalletBackupResult> BackupWallets(const std::string& data_dir, std::string_view reason,
                                               util::Clock* clock) {
  if (clock == nullptr) clock = &util::GetClock();
  WalletBackupResult result;
  result.folder =
      JoinPath(JoinPath(data_dir, kWalletBackupsDir), WalletBackupFolderName(clock->Now(), reason));
  if (auto made = util::MakeDirs(result.folder, kBackupDirMode); !made.ok()) {
    return util::Errorf("backup-verzeichnis erstellen fehlgeschlagen: %w", made.error());
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> nodes, ListNodeFolders(data_dir));
  for (const std::string& node : nodes) {
    for (const std::string& file : {kWallet, kNodeJson}) {
      const std::string src = JoinPath(JoinPath(data_dir, node), file);
      util::Result<std::string> content = util::ReadFile(src);
      if (!content.ok()) continue;
      const std::string node_dir = JoinPath(result.folder, node);
      const std::string dst = JoinPath(node_dir, file);
      util::Result<> written = util::MakeDirs(node_dir, kBackupDirMode);
      if (written.ok()) written = util::WriteFileAtomic(dst, *content, util::kPrivateFileMode);
      if (!written.ok()) {
        logging::Warn(logging::kCatManager, kManagerComponent,
                      "Wallet-Backup fehlgeschlagen: %s → %s: %v", src, dst, written.error());
        continue;
      }
      ++result.files;
    }
  }
  if (util::Result<std::string> master = util::ReadFile(JoinPath(data_dir, kMasterFileName));
      master.ok()) {
    (void)util::WriteFileAtomic(JoinPath(result.folder, kMasterFileName), *master,
                                util::kPrivateFileMode);
  }
  logging::Info(logging::kCatManager, kManagerComponent,
                "Wallet-Backup erstellt: %d Dateien gesichert in %s (Grund: %s)", result.files,
                result.folder, reason);
  return result;
}

int RestoreWalletsFromBackupIfNeeded(const std::string& data_dir,
                                     const WalletRestoreOptions& options) {
  if (options.restore_node_data) {
    if (const int n = options.restore_node_data(data_dir); n > 0) {
      logging::Info(logging::kCatManager, kManagerComponent,
                    "NODE-RESTORE: %d Dateien aus Chain-Backup wiederhergestellt", n);
    }
  }
  const std::string backups = JoinPath(data_dir, kWalletBackupsDir);
  util::Result<std::vector<std::string>> folders = ListSubfolders(backups);
  if (!folders.ok() || folders->empty()) return 0;
  const std::string newest_name = folders->back();
  const std::string newest = JoinPath(backups, newest_name);
  util::Result<std::vector<std::string>> names = ListSubfolders(newest);
  if (!names.ok()) return 0;

  int restored = 0;
  for (const std::string& name : *names) {
    const std::string node_dir = JoinPath(data_dir, name);
    if (!MissingFile(JoinPath(node_dir, kWallet))) continue;
    if (!util::FileExists(JoinPath(data_dir, IdentityBackupFileName(name)))) continue;

    util::Result<std::string> wallet = util::ReadFile(JoinPath(JoinPath(newest, name), kWallet));
    if (!wallet.ok()) {
      util::Result<std::string> from_chain =
          options.chain_backup_nodes_dir.empty()
              ? util::Result<std::string>(wallet.error())
              : util::ReadFile(JoinPath(JoinPath(options.chain_backup_nodes_dir, name), kWallet));
      if (!from_chain.ok()) {
        logging::Warn(logging::kCatManager, kManagerComponent,
                      "wallet.json fuer %s fehlt und kein Backup lesbar: %v", name,
                      from_chain.error());
        continue;
      }
      logging::Info(logging::kCatManager, kManagerComponent,
                    "wallet.json fuer %s aus Chain-Backup wiederhergestellt", name);
      wallet = std::move(from_chain);
    }
    if (auto made = util::MakeDirs(node_dir, 0755); !made.ok()) {
      logging::Error(logging::kCatManager, kManagerComponent,
                     "Verzeichnis fuer %s erstellen fehlgeschlagen: %v", name, made.error());
      continue;
    }
    if (auto w =
            util::WriteFileAtomic(JoinPath(node_dir, kWallet), *wallet, util::kPrivateFileMode);
        !w.ok()) {
      logging::Error(logging::kCatManager, kManagerComponent,
                     "Wallet-Restore fuer %s fehlgeschlagen: %v", name, w.error());
      continue;
    }
    // node.json only from the backup folder: the chain backup's copy may be of another age.
    if (util::Result<std::string> meta =
            util::ReadFile(JoinPath(JoinPath(newest, name), kNodeJson));
        meta.ok()) {
      (void)util::WriteFileAtomic(JoinPath(node_dir, kNodeJson), *meta, util::kPublicFileMode);
    }
    logging::Info(logging::kCatManager, kManagerComponent,
                  "WALLET WIEDERHERGESTELLT: %s aus Backup %s", name, newest_name);
    ++restored;
  }
  if (restored > 0) {
    logging::Info(logging::kCatManager, kManagerComponent,
                  "Wallet-Restore abgeschlossen: %d Wallets aus Backup wiederhergestellt",
                  restored);
  }
  return restored;
}

std::vector<std::string> MissingWallets(const std::string& data_dir,
                                        const std::vector<std::string>& node_names) {
  std::vector<std::string> missing;
  for (const std::string& name : node_names) {
    if (MissingFile(JoinPath(JoinPath(data_dir, name), kWallet))) missing.push_back(name);
  }
  return missing;
}

util::Result<NodeMetadata> ReconstructNodeMetaFromWallet(const std::string& node_dir) {
  util::Result<std::string> text = util::ReadFile(JoinPath(node_dir, kWallet));
  if (!text.ok()) return util::Errorf("wallet.json nicht gefunden: %w", text.error());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  const boost::json::string* address = nullptr;
  if (!ec && v.is_object()) {
    if (const boost::json::value* a = v.get_object().if_contains("address")) {
      address = a->if_string();
    }
  }
  if (address == nullptr || address->empty()) {
    return util::Error("wallet.json ungueltig oder Adresse fehlt");
  }
  std::string folder = node_dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  NodeMetadata meta;
  meta.name = fs::path(folder).filename().string();
  meta.role = "peer";
  meta.address = std::string(*address);
  return meta;
}

util::Result<> SaveNodeMetadata(const std::string& node_dir, const NodeMetadata& meta) {
  return util::WriteFileAtomic(JoinPath(node_dir, kNodeJson), meta.ToJson(), util::kPublicFileMode);
}

std::string ChainBackupDir(const std::string& data_dir) {
  std::string dir = data_dir.empty() ? std::string(".") : data_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::filesystem::path clean = std::filesystem::path(dir).lexically_normal();
  if (clean.string().size() > 1 && clean.string().back() == '/') {
    clean = std::filesystem::path(clean.string().substr(0, clean.string().size() - 1));
  }
  const std::filesystem::path parent = clean.parent_path();
  if (parent.empty() || parent == "." || clean == clean.root_path()) {
    return clean == std::filesystem::path("/") ? std::string("/backups")
                                               : (clean / "backups").string();
  }
  return (parent / "chain-backups").string();
}

}  // namespace zovuduv::node
