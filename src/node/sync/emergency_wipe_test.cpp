// The emergency chain wipes over a manager whose nodes share one database in the data folder:
// what goes, what stays, the rebinding of every chain while other tasks read the database,
// and the exclusion of a second wipe, a restore and an ordered resync.
#include "node/sync/emergency_wipe.h"
#include "ruriro/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/block/genesis.h"
#include "node/instance/test_util.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/light_nodes.h"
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

// Light nodes that note, when stopped, whether their full nodes still ran and their folder
// was still there.
class FakeLightFactory : public LightNodeFactory {
 public:
  struct Stop {
    std::string name;
    int full_nodes = 0;
    bool folder_there = false;
  };
  class Light : public LightNode {
   public:
    Light(FakeLightFactory* f, std::string name, std::string folder)
        : f_(f), name_(std::move(name)), folder_(std::move(folder)) {}
    const std::string& name() const override { return name_; }
    LightNodeStatus GetStatus() const override { return {.name = name_}; }
    util::Result<bool> VerifyTransaction(uint64_t, std::string_view) override { return false; }
    void Stop() override {
      std::lock_guard lock(f_->mu);
      f_->stops.push_back({name_, f_->manager->NodeCount(), fs::exists(folder_)});
    }

   private:
    FakeLightFactory* f_;
    std::string name_;
    std::string folder_;
  };
  util::Result<std::shared_ptr<LightNode>> StartLightNode(const std::string& name,
                                                          const std::string& folder,
                                                          const std::shared_ptr<Node>&) override {
    return std::shared_ptr<LightNode>(std::make_shared<Light>(this, name, folder));
  }
  std::vector<Stop> Stops() {
    std::lock_guard lock(mu);
    return stops;
  }

  Manager* manager = nullptr;
  std::mutex mu;
  std::vector<Stop> stops;
};

class EmergencyWipeTest : public testing::SyncTest {
 protected:
  EmergencyWipeTest() {
    light_nodes_ = lights_;
    loader_ = [this](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      core::BlockchainOptions co;
      co.clock = &clock_;
      std::unique_ptr<core::Blockchain> chain =
          r.own_db ? core::Blockchain::WithOwnDB(r.node_dir, std::move(co))
                   : core::Blockchain::WithSharedDB(
                         r.node_dir, r.db,
                         fs::path(r.node_dir).filename() == "stray" ? stray_store_dir_ : r.data_dir,
                         r.archive, std::move(co));
      ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
      return chain;
    };
  }
  // The data folder is nested, so that the backup folder beside it stays in the test's tree.
  void SetUp() override {
    SyncTest::SetUp();
    fs::create_directories(data_dir_);
    lights_->manager = &mgr();
    mgr().set_data_dir(data_dir_);
    mgr().InitSharedBlockDB(data_dir_, {});
    ASSERT_NE(mgr().SharedBlockDB(), nullptr);
  }
  // The rebound chains schedule a snapshot refresh on the fake clock: it runs and ends.
  void TearDown() override {
    // Counted by the group itself: a refresh just started is not yet among the running tasks'
    // names, and a Join that waited for it would wait for a clock nobody moves.
    EXPECT_TRUE(AdvanceUntil([] { return ruriro::DefaultTasks().running() == 0; }));
    SyncTest::TearDown();
    // The refresh runs on the process's task group: joined, so no ended thread outlives us.
    ruriro::DefaultTasks().Join();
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

  EmergencyWipes Wipes(WipeRemover remove = {}) {
    EmergencyWipeHooks h;
    h.remove_all = std::move(remove);
    h.live_network_height = [this] { return live_height_; };
    h.restart_sync_pipeline = [this] {
      ++restarts_;
      if (restarted_) restarted_->set_value();
    };
    return EmergencyWipes(&mgr(), &sync(), std::move(h));
  }
  // The database's users while a wipe runs: a pass of the block pull, a batch of the history
  // fill, the backup's reads of the archive database and an API reader. Each takes its handle
  // from the manager or a chain; a closed one answers with an error, never with freed memory.
  struct Users {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    ~Users() {
      stop = true;
      for (std::thread& t : threads) t.join();
    }
  };
  void StartDatabaseUsers(Users& u) {
    u.threads.emplace_back([this, &u] {
      while (!u.stop) sync().PullMissingBlocks();
    });
    u.threads.emplace_back([this, &u] {
      while (!u.stop) (void)sync().RunHistoryFillBatch();
    });
    u.threads.emplace_back([this, &u] {
      while (!u.stop) {
        if (std::shared_ptr<core::BlockDB> db = mgr().ArchiveModeBlockDB()) {
          (void)db->GetLastHeight();
        }
        if (std::shared_ptr<core::BlockDB> db = mgr().SharedBlockDB()) (void)db->Get(0);
      }
    });
    u.threads.emplace_back([this, &u] {
      while (!u.stop) {
        (void)mgr().GetAllNodeInfos();
        (void)sync().BuildChainSyncStatus();
      }
    });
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
  std::shared_ptr<FakeLightFactory> lights_ = std::make_shared<FakeLightFactory>();
  uint64_t live_height_ = 0;
  // The store folder of a node named "stray"; the data folder for every other node.
  std::string stray_store_dir_;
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
  Users scripted;
  StartDatabaseUsers(scripted);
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

TEST_F(EmergencyWipeTest, AChainThatWouldRefuseTheFreshStoreStopsTheWipeBeforeItDeletes) {
  // A chain whose snapshots live in another folder than the data folder's store would go on
  // over the old store while the wipe reported an empty chain.
  stray_store_dir_ = tmp_.File("elsewhere");
  NodePtr a = Local("alpha", 6, 0);
  NodePtr stray = Local("stray", 6, 1);
  ASSERT_TRUE(a && stray);
  const std::shared_ptr<core::BlockDB> before = mgr().SharedBlockDB();
  for (const bool with_backups : {false, true}) {
    Wipes().RunChainWipe(with_backups);
    EXPECT_EQ(
        1,
        CountLogs(std::string(with_backups ? "Emergency-Chain+Backup-Wipe" : "Emergency-Wipe") +
                  ": Chains nehmen keine neue BlockDB: Node stray: RebindSharedBlockDB abgelehnt"));
    EXPECT_EQ(mgr().state().GetNodeStateSnapshot().message,
              with_backups ? "emergency chain backup wipe failed" : "emergency chain wipe failed");
    EXPECT_EQ(mgr().SharedBlockDB(), before);
    EXPECT_EQ(before->GetLastHeight(), std::optional<uint64_t>(5));
    for (const NodePtr& n : {a, stray}) {
      EXPECT_EQ(n->chain()->GetBlockDB(), before) << n->name();
      EXPECT_EQ(n->chain()->GetHeight(), 6u) << n->name();
    }
    EXPECT_EQ(CountLogs("Chain geleert"), 0);
    EXPECT_EQ(restarts_.load(), 0);
  }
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
  {
    Users users;
    StartDatabaseUsers(users);
    // The folder inside the data folder is absent: its removal counts as done.
    Wipes().RunChainWipe(/*with_backups=*/true);
  }
  for (const NodePtr& n : mgr().GetAllNodes()) {
    EXPECT_EQ(n->chain()->GetBlockDB(), mgr().SharedBlockDB());
    EXPECT_EQ(n->chain()->GetHeight(), 1u);
  }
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

TEST_F(EmergencyWipeTest, AnInstanceWipeLeavesAnEmptyManagerAndAnEmptyFolder) {
  NodePtr a = Local("alpha", 5, 0);
  NodePtr b = Local("beta", 2, 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(mgr().CreateLightNode("lx").ok());
  for (const char* f : {"master.json", "phase.json", "logs/zovuduv.log", "updates/x", "held_a/file",
                        "held_b", "backups/old.json"}) {
    TouchFile(Dir() / f);
  }
  const std::string backup_dir = ChainBackupDir(data_dir_);
  TouchFile(fs::path(backup_dir) / "backup_meta.json");
  // Two entries that the file system refuses to remove, as a busy mount would.
  const WipeRemover remove = [](const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if (name == "held_a" || name == "held_b")
      return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
  };

  const std::shared_ptr<core::BlockDB> before = mgr().SharedBlockDB();
  {
    Users users;
    StartDatabaseUsers(users);
    Wipes(remove).RunInstanceWipe();
  }

  EXPECT_EQ(mgr().NodeCount(), 0);
  EXPECT_TRUE(mgr().GetAllLightNodes().empty());
  EXPECT_EQ(mgr().SharedBlockDB(), nullptr);
  EXPECT_FALSE(before->Get(0).ok());  // closed
  // The light node stopped while its full nodes still ran and its folder was there.
  const std::vector<FakeLightFactory::Stop> stops = lights_->Stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].name, "lx");
  EXPECT_EQ(stops[0].full_nodes, 2);
  EXPECT_TRUE(stops[0].folder_there);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"held_a", "held_b"}));
  EXPECT_FALSE(fs::exists(backup_dir));
  EXPECT_EQ(fs::status(Dir()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_TRUE(testing::Logged(
      "Emergency-Instance-Wipe: einige Dateien blieben erhalten (vermutlich aktiv geoeffnet): "
      "[held_a held_b]"));
  EXPECT_TRUE(testing::Logged("Emergency-Instance-Wipe: geloescht: master.json"));
  const StateSnapshot state = mgr().state().GetNodeStateSnapshot();
  EXPECT_EQ(state.state, "READY");
  EXPECT_EQ(state.reason, "manual");
  EXPECT_EQ(state.message, "emergency instance wipe finished");
  EXPECT_EQ(sync().context().sync_bootstrap_operational.load(), 1);
  EXPECT_TRUE(WalletBackups().empty());
  EXPECT_EQ(restarts_.load(), 0);
  // The port offset is 0 again: the next node gets the first port.
  fs::remove_all(Dir() / "held_a");
  fs::remove_all(Dir() / "held_b");
  mgr().InitSharedBlockDB(data_dir_, {});
  NodePtr again = Local("gamma", 1, 2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->config().p2p_port, a->config().p2p_port);
}

TEST_F(EmergencyWipeTest, AnInstanceWipeDeletesNothingOutsideADataFolderOfOurs) {
  struct Case {
    const char* name;
    std::string dir;
  };
  const std::string foreign = tmp_.File("foreign");
  TouchFile(fs::path(foreign) / "precious.txt");
  const std::vector<Case> cases = {{"the root", "/"}, {"a foreign folder", foreign}};
  NodePtr a = Local("alpha", 3, 0);
  ASSERT_NE(a, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> removed;
    // Records instead of deleting: a fault here must not reach the machine's files.
    const WipeRemover record = [&removed](const std::string& path) {
      removed.push_back(path);
      return std::error_code();
    };
    mgr().set_data_dir(c.dir);
    Wipes(record).RunInstanceWipe();
    EXPECT_TRUE(removed.empty());
    EXPECT_TRUE(testing::Logged("Emergency-Instance-Wipe: " + c.dir +
                                " ist kein Zovuduv-Datenverzeichnis — Abbruch"));
    EXPECT_EQ(mgr().NodeCount(), 1);
    EXPECT_NE(mgr().SharedBlockDB(), nullptr);
    EXPECT_TRUE(DeleteInstanceData(c.dir, record).size() > 0);
    EXPECT_TRUE(removed.empty());
  }
  mgr().set_data_dir(data_dir_);
  EXPECT_TRUE(fs::exists(fs::path(foreign) / "precious.txt"));
  EXPECT_EQ(a->chain()->GetHeight(), 3u);
}

TEST_F(EmergencyWipeTest, TheSyncServiceWipesRunTheStartUpPipelineAgain) {
  NodePtr a = Local("alpha", 4, 0);
  ASSERT_NE(a, nullptr);
  // The program's road: the manager hands the request to the sync service's own wipes.
  ASSERT_TRUE(mgr().EmergencyWipeChainKeepNodes());
  EXPECT_TRUE(mgr().IsEmergencyWipeRunning());
  EXPECT_FALSE(mgr().EmergencyWipeEntireInstance());
  ASSERT_TRUE(AdvanceUntil([this] {
    return mgr().state().GetNodeStateSnapshot().message == "sync bootstrap orchestrator finished";
  }));
  EXPECT_TRUE(AdvanceUntil([this] { return !mgr().IsEmergencyWipeRunning(); }));
  EXPECT_EQ(a->chain()->GetBlockDB(), mgr().SharedBlockDB());
  EXPECT_TRUE(testing::Logged(
      "Emergency-Wipe: Chain geleert (Wallets/Nodes unveraendert) — Startpipeline erneut"));
  EXPECT_EQ(sync().context().sync_bootstrap_operational.load(), 1);
}

}  // namespace
}  // namespace zovuduv::node
