// The emergency chain wipes over a manager whose nodes share one database in the data folder:
// what goes, what stays, the rebinding of every chain while other tasks read the database,
// and the exclusion of a second wipe, a restore and an ordered resync.
#include "node/sync/emergency_wipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/block/genesis.h"
#include "node/instance/test_util.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager_shared_db.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/sync_test_support.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

void TouchFile(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

std::string FirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

class EmergencyWipeTest : public testing::SyncTest {
 protected:
  EmergencyWipeTest() {
    loader_ = [this](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      core::BlockchainOptions co;
      co.clock = &clock_;
      std::unique_ptr<core::Blockchain> chain =
          r.own_db ? core::Blockchain::WithOwnDB(r.node_dir, std::move(co))
                   : core::Blockchain::WithSharedDB(r.node_dir, r.db, r.data_dir, r.archive,
                                                    std::move(co));
      ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
      return chain;
    };
  }
  // The data folder is nested, so that the backup folder beside it stays in the test's tree.
  void SetUp() override {
    SyncTest::SetUp();
    fs::create_directories(data_dir_);
    mgr().set_data_dir(data_dir_);
    mgr().InitSharedBlockDB(data_dir_, {});
    ASSERT_NE(mgr().SharedBlockDB(), nullptr);
  }
  // The rebound chains schedule a snapshot refresh on the fake clock: it runs and ends.
  void TearDown() override {
    EXPECT_TRUE(AdvanceUntil([] { return !TaskRunning("snapshot-refresh"); }));
    SyncTest::TearDown();
  }
  // A node in the data folder whose chain holds the maker's first `blocks` blocks.
  NodePtr Local(const std::string& name, uint64_t blocks, size_t wallet = 0) {
    PlaceWallet("data/" + name, wallet);
    auto n = mgr().CreateNode(Cfg(name));
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return nullptr;
    while (maker_.Height() < blocks) maker_.Next();
    const std::vector<core::Block>& run = maker_.blocks();
    EXPECT_TRUE(testing::TestBlockMaker::Feed(*(*n)->chain(),
                                              std::span<const core::Block>(run.data(), blocks))
                    .ok());
    return *n;
  }

  EmergencyWipes Wipes() {
    EmergencyWipeHooks h;
    h.live_network_height = [this] { return live_height_; };
    h.restart_sync_pipeline = [this] {
      ++restarts_;
      if (restarted_) restarted_->set_value();
    };
    return EmergencyWipes(&mgr(), &sync(), std::move(h));
  }
  fs::path Dir() const { return fs::path(data_dir_); }
  std::vector<std::string> WalletBackups() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Dir() / "wallet_backups", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  const std::string data_dir_ = tmp_.File("data");
  uint64_t live_height_ = 0;
  std::atomic<int> restarts_{0};
  std::optional<std::promise<void>> restarted_;
};

TEST_F(EmergencyWipeTest, AChainWipeRebindsEveryChainToAFreshGenesis) {
  NodePtr a = Local("alpha", 6, 0);
  NodePtr b = Local("beta", 1, 1);
  ASSERT_TRUE(a && b);
  ASSERT_GE(a->chain()->GetHeight(), 6u);
  TouchFile(Dir() / "alpha" / "txpool.json");
  TouchFile(Dir() / "alpha" / "p2p_identity.key");
  TouchFile(Dir() / "sync_reference.log");
  const std::string backup_dir = ChainBackupDir(data_dir_);
  TouchFile(fs::path(backup_dir) / "backup_meta.json");
  TouchFile(fs::path(backup_dir) / "chain_integrity_audit.jsonl");
  const std::shared_ptr<core::BlockDB> before = mgr().SharedBlockDB();
  live_height_ = 4242;

  // Database users that keep asking while the wipe swaps the database.
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int i = 0; i < 3; ++i) {
    users.emplace_back([&, i] {
      while (!stop.load()) {
        if (std::shared_ptr<core::BlockDB> db = mgr().SharedBlockDB()) (void)db->GetLastHeight();
        (void)(i == 0 ? a : b)->chain()->GetHeight();
        (void)mgr().ArchiveModeBlockDB();
      }
    });
  }
  restarted_.emplace();
  std::future<void> done = restarted_->get_future();
  EmergencyWipes wipes = Wipes();
  ASSERT_TRUE(wipes.EmergencyWipeChainKeepNodes());
  // A second wipe of either kind is refused while this one runs.
  EXPECT_FALSE(wipes.EmergencyWipeChainKeepNodes());
  EXPECT_FALSE(wipes.EmergencyWipeChainAndBackupsKeepNodes());
  done.wait();
  stop = true;
  for (std::thread& t : users) t.join();

  const std::shared_ptr<core::BlockDB> after = mgr().SharedBlockDB();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->GetLastHeight(), std::optional<uint64_t>(0));
  for (const NodePtr& n : {a, b}) {
    EXPECT_EQ(n->chain()->GetHeight(), 1u) << n->name();
    EXPECT_EQ(n->chain()->GetBlockDB(), after) << n->name();
  }
  EXPECT_TRUE(fs::exists(Dir() / "alpha" / "node.json"));
  EXPECT_TRUE(fs::exists(Dir() / "alpha" / "wallet.json"));
  EXPECT_TRUE(fs::exists(Dir() / "alpha" / "p2p_identity.key"));
  EXPECT_FALSE(fs::exists(Dir() / "alpha" / "txpool.json"));
  EXPECT_TRUE(fs::exists(fs::path(backup_dir) / "backup_meta.json"));
  EXPECT_FALSE(fs::exists(fs::path(backup_dir) / "chain_integrity_audit.jsonl"));
  const std::vector<std::string> copies = WalletBackups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].ends_with("_emergency_chain_wipe")) << copies[0];
  // The old memo went with the caches; the new first line names the live height.
  EXPECT_NE(FirstLine(Dir() / "sync_reference.log")
                .find(" chain:4242 local:0 emergency_wipe_live_seed_height"),
            std::string::npos);
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(sync().context().sync_bootstrap_operational.load(), 0);
  EXPECT_EQ(mgr().engine().GetMaxSeenNetworkHeight(), 4242u);
}

TEST_F(EmergencyWipeTest, WipesAreRefusedWhileAnotherChainJobRuns) {
  ASSERT_NE(Local("alpha", 3, 0), nullptr);
  EmergencyWipes wipes = Wipes();
  for (std::atomic<int32_t>* flag :
       {&sync().context().emergency_wipe_running, &sync().context().restore_chain_running,
        &sync().context().ordered_resync_running}) {
    flag->store(1);
    EXPECT_FALSE(wipes.EmergencyWipeChainKeepNodes());
    EXPECT_FALSE(wipes.EmergencyWipeChainAndBackupsKeepNodes());
    flag->store(0);
  }
  EXPECT_TRUE(WalletBackups().empty());
  EXPECT_EQ(mgr().GetAllNodes().front()->chain()->GetHeight(), 3u);
}

TEST_F(EmergencyWipeTest, WithoutNodesTheWipeCopiesWalletsAndAborts) {
  TouchFile(Dir() / "master.json");
  Wipes().RunChainWipe(/*with_backups=*/false);
  EXPECT_EQ(WalletBackups().size(), 1u);
  EXPECT_TRUE(testing::Logged("Emergency-Wipe: keine Nodes oder DataDir leer"));
  EXPECT_EQ(mgr().state().GetNodeStateSnapshot().state, "READY");
  EXPECT_TRUE(fs::exists(Dir() / "blocks.db"));
  EXPECT_NE(mgr().SharedBlockDB(), nullptr);
  EXPECT_EQ(sync().context().sync_bootstrap_operational.load(), 1);
  EXPECT_EQ(restarts_.load(), 0);
}

TEST_F(EmergencyWipeTest, AHeldCatchUpFlagDelaysTheWipeAtMostAMinute) {
  NodePtr a = Local("alpha", 4, 0);
  ASSERT_NE(a, nullptr);
  sync().context().http_fast_sync_in_progress.store(1);
  const int sleeping = clock_.sleepers();
  std::thread job([&] { Wipes().RunChainWipe(false); });
  clock_.WaitForSleepers(sleeping + 1);
  EXPECT_GT(a->chain()->GetHeight(), 1u);  // still waiting
  clock_.Advance(kWipeQuietWait + kWipeQuietPoll);
  job.join();
  sync().context().http_fast_sync_in_progress.store(0);
  EXPECT_EQ(a->chain()->GetHeight(), 1u);
  EXPECT_TRUE(testing::Logged("keine frische Seed-/Peer-Hoehe gefunden"));
  EXPECT_FALSE(fs::exists(Dir() / "sync_reference.log"));
}

TEST_F(EmergencyWipeTest, TheChainAndBackupWipeRemovesBothBackupFolders) {
  ASSERT_NE(Local("alpha", 3, 0), nullptr);
  const std::string backup_dir = ChainBackupDir(data_dir_);
  TouchFile(fs::path(backup_dir) / "backup_meta.json");
  // The folder inside the data folder is absent: its removal counts as done.
  Wipes().RunChainWipe(/*with_backups=*/true);
  EXPECT_FALSE(fs::exists(backup_dir));
  EXPECT_TRUE(testing::Logged("Emergency-Wipe: Backup-Verzeichnis geloescht: " + backup_dir));
  EXPECT_TRUE(
      testing::Logged("Emergency-Wipe: Backup-Verzeichnis geloescht: " + data_dir_ + "/backups"));
  const std::vector<std::string> copies = WalletBackups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].ends_with("_emergency_chain_backup_wipe"));
  EXPECT_EQ(rec_->Count("StopChainBackup"), 1);
  EXPECT_EQ(restarts_.load(), 1);
}

TEST_F(EmergencyWipeTest, AWipeWaitsForTheChainWriteLockAndAbortsWithoutIt) {
  NodePtr a = Local("alpha", 4, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(mgr().AcquireChainWriteLock(std::chrono::seconds(0)));
  const int sleeping = clock_.sleepers();
  std::thread job([&] { Wipes().RunChainWipe(false); });
  clock_.WaitForSleepers(sleeping + 1);
  clock_.Advance(kWipeChainLockWait + std::chrono::seconds(1));
  job.join();
  mgr().ReleaseChainWriteLock();
  EXPECT_TRUE(testing::Logged("Emergency-Wipe: ChainWriteLock nicht erreichbar — Abbruch"));
  EXPECT_EQ(a->chain()->GetHeight(), 4u);
  EXPECT_EQ(mgr().state().GetNodeStateSnapshot().state, "READY");
}

}  // namespace
}  // namespace zovuduv::node
