// Wallet backups of a data folder and the rebuild of a node's node.json from its wallet.
//
// A node's identity on the chain is its wallet, so every operation that could destroy data
// first copies each node folder's wallet.json and node.json, and the data folder's master.json,
// into "<data>/wallet_backups/<YYYY-MM-DD_hh-mm-ss>_<reason>" (local time). At start-up
// missing wallets come back from the newest such backup (or from the chain backup's node
// copies), but only for nodes that have run in this data folder before (their peer identity
// backup "p2p_identity_<name>.key" is there).
//
//   ZV_ASSIGN_OR_RETURN(WalletBackupResult r, BackupWallets(data_dir, "startup", clock));
//
// Files: backup folders are created 0700, copies written 0600; every file is written through
// a temporary file that is fsynced and renamed into place (util::WriteFileAtomic), so a crash
// never leaves a half-written wallet behind. Work goes file by file: one unreadable or
// unwritable file is logged and the others go on.
//
// Logs: category MANAGER, component "Manager".
// Thread-safety: free functions without shared state; concurrent calls on one data folder
// race like any two writers of the same files.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "node/instance/node.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::node {

inline constexpr std::string_view kWalletBackupsDir = "wallet_backups";
inline constexpr std::string_view kMasterFileName = "master.json";
inline constexpr mode_t kBackupDirMode = 0700;

// The chain backup folder of a data folder: "chain-backups" beside it, or "backups" inside it
// when the cleaned path has no usable parent (a single relative component, or the root).
// Touches nothing.
std::string ChainBackupDir(const std::string& data_dir);

// Folders of the data folder that are never node folders.
bool IsReservedDataFolder(std::string_view name);
// Whether `dir` holds something this program writes into every data folder it runs on (the
// database, the phase record, the master, session or wallet lists, the logs, the pid file, or
// a node folder with a wallet or peer identity). A folder without any of them belongs to
// someone else; the wipes delete nothing there. Touches nothing.
bool IsZovuduvDataDir(const std::string& dir);

// The node folders of `data_dir`: its direct subfolders other than "logs", "updates" and
// "wallet_backups", by name in byte order. Error: the listing's, when the folder cannot be
// read.
util::Result<std::vector<std::string>> ListNodeFolders(const std::string& data_dir);

// "YYYY-MM-DD_hh-mm-ss_<reason>" for `t` in local time.
std::string WalletBackupFolderName(util::WallTime t, std::string_view reason);

// The peer identity backup of a node in the data folder: "p2p_identity_<name>.key".
std::string IdentityBackupFileName(std::string_view node_name);

struct WalletBackupResult {
  std::string folder;  // the backup folder written into
  int files = 0;       // node files copied (master.json is not counted)
};

// Copies wallet.json and node.json of every node folder, then master.json, into a new backup
// folder named by `clock`'s local time and `reason`, and logs "Wallet-Backup erstellt: %d
// Dateien gesichert in %s (Grund: %s)". Errors: "backup-verzeichnis erstellen fehlgeschlagen:
// %w"; the data folder's listing error unchanged. Failed copies are logged, not returned.
util::Result<WalletBackupResult> BackupWallets(const std::string& data_dir, std::string_view reason,
                                               util::Clock* clock);

struct WalletRestoreOptions {
  // The chain backup's node copies: one folder per node name holding wallet.json and
  // node.json; empty when there is no chain backup.
  std::string chain_backup_nodes_dir;
  // Copies missing node files back from the chain backup and returns how many; unset: none.
  std::function<int(const std::string& data_dir)> restore_node_data;
};

// Brings back the wallet.json of nodes that lost it: first the chain backup's own restore,
// then, from the newest backup folder (greatest name), every node that has no wallet.json but
// an identity backup. Returns the number of wallets restored from the backup folder.
int RestoreWalletsFromBackupIfNeeded(const std::string& data_dir,
                                     const WalletRestoreOptions& options);

// The names among `node_names` whose "<data>/<name>/wallet.json" does not exist (a failed
// look-up for another reason does not count).
std::vector<std::string> MissingWallets(const std::string& data_dir,
                                        const std::vector<std::string>& node_names);

// node.json rebuilt from "<node_dir>/wallet.json": name = the folder's last path element, role
// "peer", the wallet's address, everything else empty. Errors: "wallet.json nicht gefunden:
// %w" (unreadable), "wallet.json ungueltig oder Adresse fehlt" (not JSON, or no address).
util::Result<NodeMetadata> ReconstructNodeMetaFromWallet(const std::string& node_dir);

// Writes "<node_dir>/node.json" (two-space JSON, 0644) through a temporary file.
util::Result<> SaveNodeMetadata(const std::string& node_dir, const NodeMetadata& meta);

}  // namespace zovuduv::node
