// The node-data backup and the wallet vault: copies from the data folder, and missing files
// brought back without replacing any.
#include "node/backup/vault.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "node/backup/chunk_files.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

fs::perms Bits(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(WalletVaultTest, LostFilesComeBackAtStartAndExistingOnesStay) {
  testsupport::TempDir tmp("vault");
  const std::string data = tmp.File("data");
  auto put = [](const std::string& path, std::string_view text) {
    ASSERT_TRUE(util::MakeDirs(fs::path(path).parent_path().string()).ok());
    ASSERT_TRUE(util::WriteFileAtomic(path, text).ok());
  };
  put(data + "/master.json", "master");
  put(data + "/n1/wallet.json", "wallet-1");
  put(data + "/n1/node.json", "node-1");
  put(data + "/n2/wallet.json", "wallet-2");  // no node.json
  put(data + "/n2/node.json", "");            // empty: backed up, not vaulted

  EXPECT_EQ(BackupNodeData(data, {"n1", "n2"}), 4);
  const std::string vault = WalletVaultDir(data);
  EXPECT_EQ(vault, tmp.File(".wallet_vault"));
  const std::string nodes = ChainBackupDir(data) + "/nodes";
  EXPECT_EQ(util::ReadFile(nodes + "/n2/node.json").value_or("x"), "");
  EXPECT_FALSE(util::FileExists(vault + "/n2/node.json"));
  EXPECT_EQ(util::ReadFile(vault + "/master.json").value_or(""), "master");
  for (const std::string& p :
       {vault + "/n1/wallet.json", vault + "/master.json", nodes + "/n1/wallet.json"}) {
    EXPECT_EQ(Bits(p), fs::perms::owner_read | fs::perms::owner_write) << p;
  }
  EXPECT_EQ(Bits(vault), fs::perms::owner_all);
  EXPECT_EQ(Bits(nodes + "/n1"), fs::perms::owner_all);

  // The data folder loses master.json and a wallet; another wallet changed since.
  fs::remove(data + "/master.json");
  fs::remove(data + "/n1/wallet.json");
  put(data + "/n2/wallet.json", "wallet-2-new");
  EXPECT_EQ(RestoreWalletsFromVault(data), 2);
  EXPECT_EQ(util::ReadFile(data + "/master.json").value_or(""), "master");
  EXPECT_EQ(util::ReadFile(data + "/n1/wallet.json").value_or(""), "wallet-1");
  EXPECT_EQ(util::ReadFile(data + "/n2/wallet.json").value_or(""), "wallet-2-new");
  EXPECT_EQ(Bits(data + "/n1/wallet.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(RestoreWalletsFromVault(data), 0);

  // The node-data copy fills a node folder that is gone, empty files included.
  fs::remove_all(data + "/n2");
  EXPECT_EQ(RestoreNodeDataFromBackup(data, ChainBackupDir(data)), 2);
  EXPECT_EQ(util::ReadFile(data + "/n2/wallet.json").value_or(""), "wallet-2");
  EXPECT_TRUE(util::FileExists(data + "/n2/node.json"));
  EXPECT_EQ(RestoreNodeDataFromBackup(data, ChainBackupDir(data)), 0);
}

}  // namespace
}  // namespace zovuduv::node
