#include "node/instance/wallet_backup.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "node/instance/test_util.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Logged;
using ::testing::StartsWith;

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

std::string Read(const std::string& path) {
  auto r = util::ReadFile(path);
  return r.ok() ? *r : "<missing>";
}

void Write(const std::string& path, const std::string& content) {
  ASSERT_TRUE(util::MakeDirs(fs::path(path).parent_path().string()).ok());
  ASSERT_TRUE(util::WriteFileAtomic(path, content).ok());
}

util::WallTime Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

class WalletBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folder names are local time; the test runs in UTC whatever the machine says.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::string Dir(const std::string& rel) const { return tmp_.File(rel); }

  testsupport::TempDir tmp_{"wallet-backup"};
};

TEST_F(WalletBackupTest, FolderNameIsLocalTimeAndReason) {
  EXPECT_EQ(WalletBackupFolderName(Utc(2025, 3, 1, 14, 5, 9), "startup"),
            "2025-03-01_14-05-09_startup");
  EXPECT_EQ(WalletBackupFolderName(Utc(2031, 12, 31, 0, 0, 0), "phase_2_to_3"),
            "2031-12-31_00-00-00_phase_2_to_3");
}

TEST_F(WalletBackupTest, BacksUpEveryNodeFolderAndMasterWithPrivateModes) {
  for (const std::string node : {"aaa1111", "bbb2222", "ccc3333"}) {
    Write(Dir(node + "/wallet.json"), "{\"address\":\"w-" + node + "\"}");
    Write(Dir(node + "/node.json"), "{\"name\":\"" + node + "\"}");
  }
  Write(Dir("ddd4444/txpool.json"), "[]");  // a node folder without either file
  Write(Dir("eee5555/wallet.json"), "{\"address\":\"only-wallet\"}");
  // Reserved folders and plain files are not node folders.
  Write(Dir("logs/wallet.json"), "x");
  Write(Dir("updates/node.json"), "x");
  Write(Dir("p2p_identity_aaa1111.key"), "key");
  Write(Dir("master.json"), "{\"salt\":\"s\"}");

  util::FakeClock clock(Utc(2025, 3, 1, 14, 5, 9));
  auto r = BackupWallets(tmp_.path(), "startup", &clock);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string folder = Dir("wallet_backups/2025-03-01_14-05-09_startup");
  EXPECT_EQ(r->folder, folder);
  EXPECT_EQ(r->files, 7);
  EXPECT_TRUE(
      Logged("Wallet-Backup erstellt: 7 Dateien gesichert in " + folder + " (Grund: startup)"));

  EXPECT_EQ(Read(folder + "/bbb2222/wallet.json"), "{\"address\":\"w-bbb2222\"}");
  EXPECT_EQ(Read(folder + "/bbb2222/node.json"), "{\"name\":\"bbb2222\"}");
  EXPECT_EQ(Read(folder + "/eee5555/wallet.json"), "{\"address\":\"only-wallet\"}");
  EXPECT_FALSE(fs::exists(folder + "/eee5555/node.json"));
  EXPECT_FALSE(fs::exists(folder + "/ddd4444"));
  EXPECT_FALSE(fs::exists(folder + "/logs"));
  EXPECT_FALSE(fs::exists(folder + "/updates"));
  EXPECT_EQ(Read(folder + "/master.json"), "{\"salt\":\"s\"}");

  for (const std::string& dir : {Dir("wallet_backups"), folder, folder + "/aaa1111"}) {
    EXPECT_EQ(ModeOf(dir), 0700) << dir;
  }
  for (const std::string& file :
       {folder + "/aaa1111/wallet.json", folder + "/aaa1111/node.json", folder + "/master.json"}) {
    EXPECT_EQ(ModeOf(file), 0600) << file;
  }

  // A second backup with the same reason in the same second goes into the same folder.
  auto again = BackupWallets(tmp_.path(), "startup", &clock);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->folder, folder);
}

TEST_F(WalletBackupTest, BackupFailsWhenItsFolderCannotBeMade) {
  Write(Dir("data"), "a plain file where the data folder should be");
  util::FakeClock clock;
  auto r = BackupWallets(Dir("data"), "shared-db-reset", &clock);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("backup-verzeichnis erstellen fehlgeschlagen: "));
}

// ---- Restore at start-up

class WalletRestoreTest : public WalletBackupTest {
 protected:
  void Backup(const std::string& folder, const std::string& node, const std::string& wallet,
              const std::string& meta = "") {
    const std::string dir = Dir("wallet_backups/" + folder + "/" + node);
    if (!wallet.empty()) Write(dir + "/wallet.json", wallet);
    if (!meta.empty()) Write(dir + "/node.json", meta);
    if (wallet.empty() && meta.empty()) {
      ASSERT_TRUE(util::MakeDirs(dir).ok());
    }
  }
  void Identity(const std::string& node) { Write(Dir(IdentityBackupFileName(node)), "key"); }
};

TEST_F(WalletRestoreTest, TakesTheNewestBackupAndOnlyNodesThatRanHere) {
  // The name of 2 March sorts after the one of 1 March late at night, whatever the reason.
  Backup("2025-03-01_23-59-59_shared-db-reset", "alpha01", "old-alpha", "old-alpha-meta");
  Backup("2025-03-02_08-00-00_startup", "alpha01", "new-alpha", "new-alpha-meta");
  Backup("2025-03-02_08-00-00_startup", "present", "backup-copy");
  Backup("2025-03-02_08-00-00_startup", "strange", "never-ran-here");
  Identity("alpha01");
  Identity("present");
  Write(Dir("present/wallet.json"), "live-copy");

  EXPECT_EQ(RestoreWalletsFromBackupIfNeeded(tmp_.path(), {}), 1);
  EXPECT_EQ(Read(Dir("alpha01/wallet.json")), "new-alpha");
  EXPECT_EQ(Read(Dir("alpha01/node.json")), "new-alpha-meta");
  EXPECT_EQ(ModeOf(Dir("alpha01/wallet.json")), 0600);
  EXPECT_EQ(Read(Dir("present/wallet.json")), "live-copy");  // never overwritten
  EXPECT_FALSE(fs::exists(Dir("strange")));                  // not resurrected
  EXPECT_TRUE(Logged("WALLET WIEDERHERGESTELLT: alpha01 aus Backup 2025-03-02_08-00-00_startup"));
  EXPECT_TRUE(Logged("Wallet-Restore abgeschlossen: 1 Wallets aus Backup wiederhergestellt"));
}

TEST_F(WalletRestoreTest, FallsBackToTheChainBackupForTheWalletOnly) {
  Backup("2025-03-02_08-00-00_startup", "beta002", "", "backup-meta");
  Backup("2025-03-02_08-00-00_startup", "gamma03", "", "");
  Identity("beta002");
  Identity("gamma03");
  Write(Dir("chain/nodes/beta002/wallet.json"), "chain-wallet");
  Write(Dir("chain/nodes/beta002/node.json"), "chain-meta");

  WalletRestoreOptions options;
  options.chain_backup_nodes_dir = Dir("chain/nodes");
  EXPECT_EQ(RestoreWalletsFromBackupIfNeeded(tmp_.path(), options), 1);
  EXPECT_EQ(Read(Dir("beta002/wallet.json")), "chain-wallet");
  EXPECT_EQ(Read(Dir("beta002/node.json")), "backup-meta");
  EXPECT_TRUE(Logged("wallet.json fuer beta002 aus Chain-Backup wiederhergestellt"));
  EXPECT_FALSE(fs::exists(Dir("gamma03/wallet.json")));
  EXPECT_TRUE(Logged("wallet.json fuer gamma03 fehlt und kein Backup lesbar: "));
}

TEST_F(WalletRestoreTest, RunsTheChainBackupRestoreFirstEvenWithoutBackupFolder) {
  int calls = 0;
  WalletRestoreOptions options;
  options.restore_node_data = [&](const std::string& dir) {
    EXPECT_EQ(dir, tmp_.path());
    ++calls;
    return 3;
  };
  EXPECT_EQ(RestoreWalletsFromBackupIfNeeded(tmp_.path(), options), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Logged("NODE-RESTORE: 3 Dateien aus Chain-Backup wiederhergestellt"));
}

// ---- Checks and the node.json rebuild

TEST_F(WalletBackupTest, MissingWalletsNamesOnlyAbsentFiles) {
  Write(Dir("have/wallet.json"), "w");
  ASSERT_TRUE(util::MakeDirs(Dir("empty")).ok());
  EXPECT_THAT(MissingWallets(tmp_.path(), {"have", "empty", "gone"}), ElementsAre("empty", "gone"));
}

TEST_F(WalletBackupTest, RebuildsMetadataFromTheWalletAddress) {
  struct Case {
    std::string wallet;  // empty: no file
    std::string error;   // empty: success
  };
  const std::vector<Case> cases = {
      {"", "wallet.json nicht gefunden: "},
      {"not json", "wallet.json ungueltig oder Adresse fehlt"},
      {"[1,2]", "wallet.json ungueltig oder Adresse fehlt"},
      {"{\"address\":\"\"}", "wallet.json ungueltig oder Adresse fehlt"},
      {"{\"address\":7}", "wallet.json ungueltig oder Adresse fehlt"},
      {"{\"address\":\"zide1234\",\"public_key\":\"ab\"}", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string dir = Dir("case" + std::to_string(i++) + "/abc1234");
    ASSERT_TRUE(util::MakeDirs(dir).ok());
    if (!c.wallet.empty()) Write(dir + "/wallet.json", c.wallet);
    auto meta = ReconstructNodeMetaFromWallet(dir + "/");
    if (!c.error.empty()) {
      ASSERT_FALSE(meta.ok()) << c.wallet;
      EXPECT_THAT(meta.error().message(), StartsWith(c.error)) << c.wallet;
      continue;
    }
    ASSERT_TRUE(meta.ok()) << meta.error().message();
    EXPECT_EQ(meta->name, "abc1234");
    EXPECT_EQ(meta->role, "peer");
    EXPECT_EQ(meta->address, "zide1234");
    EXPECT_FALSE(meta->is_mining);
    EXPECT_FALSE(meta->mining_stats.has_value());

    ASSERT_TRUE(SaveNodeMetadata(dir, *meta).ok());
    EXPECT_EQ(ModeOf(dir + "/node.json"), 0644);
    auto loaded = LoadNodeMetadata(dir);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->name, "abc1234");
    EXPECT_EQ(loaded->address, "zide1234");
  }
}

TEST_F(WalletBackupTest, NodeFoldersLeaveOutReservedFoldersAndFiles) {
  for (const std::string d : {"zeta", "alpha", "logs", "updates", "wallet_backups"}) {
    ASSERT_TRUE(util::MakeDirs(Dir(d)).ok());
  }
  Write(Dir("blocks.db"), "x");
  auto names = ListNodeFolders(tmp_.path());
  ASSERT_TRUE(names.ok());
  EXPECT_THAT(*names, ElementsAre("alpha", "zeta"));
  EXPECT_FALSE(ListNodeFolders(Dir("nowhere")).ok());
}

}  // namespace
}  // namespace zovuduv::node
