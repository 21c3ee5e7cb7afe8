// The jobs that swap the shared block database (the restore on request, the chain wipe, the
// chain-and-backup wipe), each in both layouts the program makes: the per-node stores of a
// fresh folder's first run, and the shared store of the data folder (a restarted folder or a
// prepared chain). After each, every local chain runs on the new store, a block accepted
// afterwards is stored there, and a manager restarted on the folder finds every block.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "node/backup/backup_store.h"
#include "node/backup/restore_chain.h"
#include "node/backup/service_test_support.h"
#include "node/instance/test_util.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/emergency_wipe.h"
#include "node/sync/sync_context.h"
#include "ruriro/tasks.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

enum class Layout { kPerNode, kShared };
enum class Swap { kRestore, kChainWipe, kChainAndBackupWipe };

class ChainSwapLayoutTest : public testing::ServiceTest,
                            public ::testing::WithParamInterface<std::tuple<Layout, Swap>> {
 protected:
  static constexpr uint64_t kBackupBlocks = 10;  // one chunk, 0-9
  static constexpr uint64_t kLiveBlocks = 20;

  Layout layout() const { return std::get<0>(GetParam()); }
  Swap swap() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    // A prepared chain (or a restart) finds the shared store before any node; a fresh folder's
    // first run makes its nodes with stores of their own.
    if (layout() == Layout::kShared) mgr().InitSharedBlockDB(data_dir_, {});
    archive_ = MakeNode("archive", 0);
    second_ = MakeNode("second", 1, /*archive=*/false);
    ASSERT_NE(archive_, nullptr);
    ASSERT_NE(second_, nullptr);
    for (const NodePtr& n : {archive_, second_}) {
      EXPECT_EQ(n->chain()->OwnsBlockDB(), layout() == Layout::kPerNode) << n->name();
      GrowTo(*n, kBackupBlocks);
    }
    BackupStore store({.data_dir = data_dir_, .clock = &clock_});
    ASSERT_EQ(store.RunIncrementalBackup(*archive_->chain(), 100).value(), int{kBackupBlocks});
    BackupMeta meta = store.Meta();
    meta.last_verify_ok = true;
    meta.last_verify_conclusive = true;
    WriteMeta(meta);
    for (const NodePtr& n : {archive_, second_}) GrowTo(*n, kLiveBlocks);
    mgr().SetSeedChainIntegrityRecord({.ok = true});

    sync_ = std::make_shared<ChainSyncService>();
    sync_->Attach(&mgr());
    ChainBackupOptions o;
    o.sync_flags = std::shared_ptr<SyncContext>(sync_, &sync_->context());
    service_ = Service(std::move(o));
    EmergencyWipeHooks h;
    h.live_network_height = [] { return uint64_t{0}; };
    h.restart_sync_pipeline = [] {};
    wipes_ = std::make_unique<EmergencyWipes>(&mgr(), sync_.get(), std::move(h));
  }
  void TearDown() override {
    EXPECT_TRUE(AdvanceUntil([] { return ruriro::DefaultTasks().running() == 0; }));
    ruriro::DefaultTasks().Join();
  }

  // Runs the swap under test to its end; the height every chain has afterwards.
  uint64_t RunSwap() {
    switch (swap()) {
      case Swap::kRestore:
        EXPECT_TRUE(service_->StartRestoreChainFromBackup().started);
        EXPECT_TRUE(AdvanceUntil([this] { return !service_->IsRestoreChainRunning(); }));
        return kBackupBlocks;
      case Swap::kChainWipe:
        EXPECT_TRUE(wipes_->EmergencyWipeChainKeepNodes());
        break;
      case Swap::kChainAndBackupWipe:
        EXPECT_TRUE(wipes_->EmergencyWipeChainAndBackupsKeepNodes());
        break;
    }
    EXPECT_TRUE(AdvanceUntil([this] { return !sync_->IsEmergencyWipeRunning(); }));
    return 1;
  }

  // Every chain's height, tip and state hash are the data folder's store's.
  void ExpectEveryChainOnTheStore(const std::vector<NodePtr>& nodes, uint64_t height) {
    const std::shared_ptr<core::BlockDB> store = mgr().SharedBlockDB();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Path(), data_dir_ + "/blocks.db");
    EXPECT_EQ(store->GetLastHeight(), std::optional<uint64_t>(height - 1));
    util::Result<core::Block> top = store->Get(height - 1);
    ASSERT_TRUE(top.ok());
    for (const NodePtr& n : nodes) {
      core::Blockchain* chain = n->chain();
      EXPECT_EQ(chain->GetBlockDB(), store) << n->name();
      EXPECT_FALSE(chain->OwnsBlockDB()) << n->name();
      EXPECT_EQ(chain->GetHeight(), height) << n->name();
      EXPECT_EQ(chain->GetLastBlock()->hash, top->hash) << n->name();
      if (!top->state_hash.empty()) {
        EXPECT_EQ(chain->ComputeStateHash(), top->state_hash) << n->name();
      }
    }
  }

  std::shared_ptr<ChainSyncService> sync_;
  std::shared_ptr<ChainBackupService> service_;
  std::unique_ptr<EmergencyWipes> wipes_;
  NodePtr archive_;
  NodePtr second_;
};

TEST_P(ChainSwapLayoutTest, EveryChainRunsOnTheNewStoreAndKeepsItsBlocksOverARestart) {
  const std::vector<std::weak_ptr<core::BlockDB>> old_stores = {archive_->chain()->GetBlockDB(),
                                                                second_->chain()->GetBlockDB()};
  const uint64_t height = RunSwap();
  ExpectEveryChainOnTheStore({archive_, second_}, height);
  // No chain holds an old store; what is left of one is closed.
  for (const std::weak_ptr<core::BlockDB>& w : old_stores) {
    if (std::shared_ptr<core::BlockDB> old = w.lock()) {
      EXPECT_FALSE(old->Get(0).ok());
    }
  }
  if (swap() == Swap::kRestore) {
    EXPECT_TRUE(testing::Logged("RESTORE-CHAIN: fertig — 10 Bloecke aus "));
    // The store the chains ran on is kept beside the new one, whole.
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(data_dir_)) {
      if (e.path().filename().string().starts_with("blocks.db.pre-restore-")) {
        kept.push_back(e.path().string());
      }
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(
        testing::Logged("RESTORE-CHAIN: vorherige blocks.db als " + kept[0] + " aufbewahrt"));
    fs::create_directories(tmp_.File("kept"));
    fs::copy_file(kept[0], tmp_.File("kept") + "/blocks.db");
    auto db = core::BlockDB::Open(tmp_.File("kept"), {});
    ASSERT_TRUE(db.ok());
    EXPECT_EQ((*db)->GetLastHeight(), std::optional<uint64_t>(kLiveBlocks - 1));
  }

  // A block accepted afterwards is in the store, for every chain.
  for (const NodePtr& n : {archive_, second_}) GrowTo(*n, height + 1);
  ExpectEveryChainOnTheStore({archive_, second_}, height + 1);

  // The manager started again on the folder finds every block.
  service_.reset();
  wipes_.reset();
  sync_.reset();
  archive_.reset();
  second_.reset();
  mgr_->StopAll();
  mgr_.reset();
  mgr().set_data_dir(data_dir_);
  ASSERT_EQ(mgr().RestoreNodes(data_dir_), 2);
  std::vector<NodePtr> restarted;
  for (const std::string name : {"archive", "second"}) {
    util::Result<NodePtr> n = mgr().GetNode(name);
    ASSERT_TRUE(n.ok()) << name;
    restarted.push_back(*n);
  }
  ExpectEveryChainOnTheStore(restarted, height + 1);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Layout, Swap>>& info) {
  static const char* const kLayouts[] = {"PerNodeStores", "SharedStore"};
  static const char* const kSwaps[] = {"Restore", "ChainWipe", "ChainAndBackupWipe"};
  return std::string(kLayouts[static_cast<int>(std::get<0>(info.param))]) +
         kSwaps[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChainSwapLayoutTest,
                         ::testing::Combine(::testing::Values(Layout::kPerNode, Layout::kShared),
                                            ::testing::Values(Swap::kRestore, Swap::kChainWipe,
                                                              Swap::kChainAndBackupWipe)),
                         CaseName);

}  // namespace
}  // namespace zovuduv::node
