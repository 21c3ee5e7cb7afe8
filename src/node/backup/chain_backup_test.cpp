// The backup service over a manager: it backs up the archive chain with the greatest height and
// refreshes the node-data and vault copies after a run that wrote blocks.
#include "node/backup/chain_backup.h"

#include <gtest/gtest.h>

#include "node/instance/test_block_maker.h"
#include "node/manager/manager_test_support.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

class ChainBackupServiceTest : public testing::ManagerTest {
 protected:
  ChainBackupServiceTest() {
    clock_.SetWall(util::WallTime(std::chrono::seconds(testing::kMakerNow)));
    loader_ = OpenAndLoadChain(&clock_);
    mgr().set_data_dir(data_dir_);
    (void)util::MakeDirs(data_dir_);
  }
  NodePtr MakeNode(const std::string& name, size_t wallet, bool archive) {
    PlaceWallet("data/" + name, wallet);
    auto n = mgr().CreateNode(Cfg(name));
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return nullptr;
    (*n)->chain()->SetArchiveMode(archive);
    return *n;
  }

  const std::string data_dir_ = tmp_.File("data");
  testing::TestBlockMaker maker_{tmp_.File("maker")};
};

TEST_F(ChainBackupServiceTest, BacksUpTheBestArchiveChainAndCopiesTheNodes) {
  NodePtr plain = MakeNode("plain", 0, false);
  NodePtr archive = MakeNode("archive", 1, true);
  ASSERT_TRUE(plain && archive);
  const std::vector<core::Block> run = maker_.Extend(29);  // heights 1..29
  ASSERT_TRUE(testing::TestBlockMaker::Feed(*plain->chain(), run).ok());
  ASSERT_TRUE(
      testing::TestBlockMaker::Feed(*archive->chain(), {run.begin(), run.begin() + 24}).ok());
  auto service = MakeChainBackup();
  EXPECT_EQ(service->RunBackupPass(true), 0u);  // not attached: nothing
  service->Attach(&mgr());

  // The first pass takes every chunk due; the higher plain chain is no archive.
  EXPECT_EQ(service->RunBackupPass(true), 25u);
  ASSERT_NE(service->store(), nullptr);
  EXPECT_EQ(service->store()->LastHeight(), 24u);
  EXPECT_EQ(service->store()->Meta().node_name, "archive");
  const std::string backup_dir = ChainBackupDir(data_dir_);
  EXPECT_TRUE(util::FileExists(backup_dir + "/" + BackupChunkName(20, 24)));
  EXPECT_TRUE(util::FileExists(backup_dir + "/nodes/archive/wallet.json"));
  EXPECT_TRUE(util::FileExists(backup_dir + "/nodes/plain/wallet.json"));
  EXPECT_TRUE(util::FileExists(WalletVaultDir(data_dir_) + "/archive/wallet.json"));

  // Later passes wait for a full chunk.
  ASSERT_TRUE(testing::TestBlockMaker::Feed(*archive->chain(), run).ok());  // 30 blocks
  EXPECT_EQ(service->RunBackupPass(false), 0u);
  ASSERT_TRUE(testing::TestBlockMaker::Feed(*archive->chain(), maker_.Extend(5)).ok());
  EXPECT_EQ(service->RunBackupPass(false), 10u);
  EXPECT_EQ(service->store()->LastHeight(), 34u);
}

TEST_F(ChainBackupServiceTest, AGenesisOnlyChainIsWrittenOnce) {
  NodePtr archive = MakeNode("archive", 1, true);
  ASSERT_TRUE(archive);
  auto service = MakeChainBackup();
  service->Attach(&mgr());
  EXPECT_EQ(service->RunBackupPass(true), 1u);
  EXPECT_EQ(service->store()->LastHeight(), 0u);
  EXPECT_EQ(service->RunBackupPass(false), 0u);
}

// With no seed to deliver, a chain whose database is behind the backup gets the blocks beyond
// its tip; a backup of height 0 and a database already at its height are left alone.
TEST_F(ChainBackupServiceTest, TheFallbackRestoresOnlyWhatTheDatabaseLacks) {
  NodePtr archive = MakeNode("archive", 1, true);
  NodePtr late = MakeNode("late", 2, true);
  ASSERT_TRUE(archive && late);
  auto service = MakeChainBackup();
  service->Attach(&mgr());
  EXPECT_EQ(service->TryRestoreFromBackupFallback(late->chain()), 0u) << "no backup yet";
  EXPECT_EQ(service->RunBackupPass(true), 1u);  // genesis only
  EXPECT_EQ(service->TryRestoreFromBackupFallback(late->chain()), 0u) << "backup height 0";

  const std::vector<core::Block> run = maker_.Extend(29);  // heights 1..29
  ASSERT_TRUE(testing::TestBlockMaker::Feed(*archive->chain(), run).ok());
  EXPECT_GT(service->RunBackupPass(true), 0u);
  ASSERT_EQ(service->store()->LastHeight(), 29u);
  EXPECT_EQ(service->TryRestoreFromBackupFallback(archive->chain()), 0u) << "nothing beyond";
  EXPECT_EQ(service->TryRestoreFromBackupFallback(nullptr), 0u);

  EXPECT_EQ(service->TryRestoreFromBackupFallback(late->chain()), 29u);
  EXPECT_EQ(late->chain()->GetBlockDB()->GetLastHeight(), std::optional<uint64_t>(29));
  EXPECT_EQ(CountLogs("BACKUP-FALLBACK: Kein Seed erreichbar, aber Backup verfuegbar bis #29 "
                      "(DB: #0). Starte Restore..."),
            1);
  EXPECT_EQ(CountLogs("BACKUP-FALLBACK: 29 Bloecke aus Backup wiederhergestellt (bis #29)"), 1);
  EXPECT_EQ(service->TryRestoreFromBackupFallback(late->chain()), 0u) << "done once";
  // The siblings' rebuild schedules a snapshot refresh on this clock; let it run and end.
  ASSERT_TRUE(AdvanceUntil([] { return !TaskRunning("snapshot-refresh"); }));
}

}  // namespace
}  // namespace zovuduv::node
