// The nodes kept in the chain backup's node copies: listing them and re-creating chosen ones.
#include <algorithm>
#include <boost/json/object.hpp>
#include <filesystem>
#include <set>
#include <system_error>

#include "logging/logger.h"
#include "network/peer_tables.h"
#include "node/instance/names.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager.h"
#include "node/manager/manager_data_state.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

// Restoring tries both files but needs only one of them: a copy holding just wallet.json still
// yields a node, whose metadata is then rebuilt from the wallet.
constexpr const char* kBackedUpFiles[] = {"wallet.json", "node.json"};

// Looks at the entry itself without following links, so a dangling link counts as present. An
// entry that can't be examined for another reason, such as missing permission, counts as present
// too, because its type is then not not_found.
bool Absent(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace

std::vector<BackupNodeInfo> Manager::GetBackupNodes() const {
  std::vector<BackupNodeInfo> out;
  const std::string data_dir = this->data_dir();
  if (data_dir.empty()) return out;
  const std::string nodes = data_->Services().node_data_backup->For(data_dir);
  std::error_code ec;
  // With the error code a missing or unreadable backup folder gives an empty list instead of an
  // exception.
  fs::directory_iterator it(nodes, ec);
  if (ec) return out;
  std::vector<std::string> folders;
  for (const fs::directory_entry& e : it) {
    std::error_code type_ec;
    if (e.is_directory(type_ec) && !type_ec) folders.push_back(e.path().filename().string());
  }
  // Directory order is unspecified; sorting gives callers a steady order by name.
  std::sort(folders.begin(), folders.end());
  std::set<std::string> running;
  for (const NodePtr& n : GetAllNodes()) running.insert(n->name());
  for (const std::string& name : folders) {
    if (running.contains(name)) continue;
    const std::string dir = nodes + "/" + name;
    // One of the two files is enough to be listed; a folder with neither holds nothing to restore.
    if (Absent(dir + "/wallet.json") && Absent(dir + "/node.json")) continue;
    BackupNodeInfo info;
    info.name = name;
    // A missing or unparsable node.json only leaves address and role empty. The node stays in the
    // list, since its wallet may still be restorable.
    if (util::Result<std::string> text = util::ReadFile(dir + "/node.json"); text.ok()) {
      if (util::Result<boost::json::object> o = util::json::ParseObject(*text); o.ok()) {
        (void)util::json::GetString(*o, "address", &info.address);
        (void)util::json::GetString(*o, "role", &info.role);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Handles the names in order and returns those restored. A failing name doesn't stop the others:
// {"pv", "missing"} yields {"pv"}, and the error for "missing" is dropped. A name given twice is
// restored once, because the second pass finds the node running.
util::Result<std::vector<std::string>> Manager::RestoreSelectedNodesFromBackup(
    const std::vector<std::string>& names) {
  const std::string data_dir = this->data_dir();
  if (data_dir.empty()) return util::Error("DataDir nicht gesetzt");
  if (names.empty()) return util::Error("keine Node-Namen angegeben");
  const std::string nodes = data_->Services().node_data_backup->For(data_dir);
  std::vector<std::string> restored;
  std::optional<util::Error> last;
  for (const std::string& name : names) {
    auto one = [&]() -> util::Result<> {
      // A name that is no plain folder name is never joined to a path.
      std::error_code ec;
      if (!ValidateNodeName(name).ok() || !fs::is_directory(nodes + "/" + name, ec)) {
        return util::Errorf("backup fuer %s nicht gefunden", name);
      }
      // The running node's files stay as they are.
      if (GetNode(name).ok()) return util::Errorf("Node %s laeuft bereits", name);
      const std::string node_dir = data_dir + "/" + name;
      if (util::Result<> made = util::MakeDirs(node_dir, kBackupDirMode); !made.ok()) {
        return util::Errorf("verzeichnis fuer %s erstellen fehlgeschlagen: %w", name, made.error());
      }
      int copied = 0;
      for (const char* file : kBackedUpFiles) {
        util::Result<std::string> bytes = util::ReadFile(nodes + "/" + name + "/" + file);
        if (bytes.ok() &&
            util::WriteFileAtomic(node_dir + "/" + file, *bytes, util::kPrivateFileMode).ok()) {
          ++copied;
        }
      }
      if (copied == 0) return util::Errorf("keine Dateien fuer %s wiederhergestellt", name);
      // Reads the copy just written to the data folder, not the backup. If node.json is absent or
      // unusable, the metadata is derived from the wallet beside it.
      util::Result<NodeMetadata> meta = LoadNodeMetadata(node_dir);
      if (!meta.ok()) meta = ReconstructNodeMetaFromWallet(node_dir);
      if (!meta.ok()) {
        return util::Errorf("metadaten fuer %s nicht lesbar: %w", name, meta.error());
      }
      // The folder name wins over the name stored in the file, so the node matches node_dir.
      meta->name = name;
      config::Config cfg;
      cfg.node_name = name;
      cfg.role = meta->role.empty() ? std::string(config::kRolePeer) : meta->role;
      // Both ports are placeholders: CreateNode overwrites them with the pair it reserves.
      cfg.p2p_port = kDefaultBaseP2PPort;
      cfg.api_port = kBaseAPIPort;
      // Mining isn't requested here; for a validator role CreateNode brings it in line with the
      // role.
      cfg.enable_mining = false;
      cfg.log_level = "info";
      cfg.data_dir = data_dir;
      util::Result<NodePtr> node = CreateNode(std::move(cfg), *meta);
      if (!node.ok())
        return util::Errorf("node %s erstellen fehlgeschlagen: %w", name, node.error());
      // CreateNode takes only the promotion fields from the metadata, so the full record is
      // applied here, once the node exists.
      RestoreStoredState(*node, *meta);
      logging::Info(logging::kCatManager, kManagerComponent,
                    "BACKUP-RESTORE: Node %s aus Backup wiederhergestellt (Rolle: %s)", name,
                    (*node)->role());
      return util::Ok();
    };
    if (util::Result<> r = one(); r.ok()) {
      restored.push_back(name);
    } else {
      last = r.error();
    }
  }
  if (restored.empty() && last) return *last;
  return restored;
}

}  // namespace zovuduv::node
