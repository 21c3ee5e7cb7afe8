// Copies of what makes the local nodes what they are, kept outside the data folder: the
// node-data backup ("nodes" in the chain backup folder: each node's wallet.json and node.json)
// and the wallet vault (".wallet_vault" beside the data folder: the same files plus
// master.json). The backups refresh the copies; the restores bring back only files that are
// missing and never replace one.
//
// Files: folders 0700, files 0600 from creation, each written through a temporary file that is
// synced and renamed into place. Thread-safety: free functions without shared state. Errors:
// none; failures are skipped and the counts say what was written.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace zovuduv::node {

// ".wallet_vault" in the data folder's parent ("." for a path without one).
std::string WalletVaultDir(const std::string& data_dir);

// Copies wallet.json and node.json of each named node into "nodes" of the chain backup folder
// and logs the count; the files copied.
int BackupNodeData(const std::string& data_dir, const std::vector<std::string>& node_names);
// Copies the nodes' non-empty wallet.json and node.json, and master.json, into the vault; the
// node files copied.
int BackupWalletsToVault(const std::string& data_dir, const std::vector<std::string>& node_names);

// Missing node files and master.json back from the vault; the files written.
int RestoreWalletsFromVault(const std::string& data_dir);
// Missing node files back from "nodes" of `backup_dir`; the files written.
int RestoreNodeDataFromBackup(const std::string& data_dir, const std::string& backup_dir);

}  // namespace zovuduv::node
