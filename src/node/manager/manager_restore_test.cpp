/*
 * Exercises bringing nodes back from a data folder when a manager starts. A test lays out folders
 * with wallets and optional node.json text, calls RestoreNodes, then checks the manager, its
 * engine, the log, the disk and the recorded service calls. The fixture's chain loader hands out
 * no chain and notes what was asked for, which shows the database a node would use. Data services,
 * loader, hook and file operations have to be set before the restoration that uses them.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "node/instance/wallet_backup.h"
#include "node/manager/manager.h"
#include "node/manager/manager_data_services.h"
#include "node/manager/manager_shared_db.h"
#include "node/manager/manager_test_support.h"
#include "pagestore/fault_env.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;
using network::testing::Eventually;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Task names as TaskRunning looks them up. A misspelt name would never be found running, so the
// checks that no loop runs would pass for the wrong reason; the empty-folder test guards against
// this by expecting each name to appear.
constexpr std::string_view kLoops[] = {"orderedResyncWatchdog", "knownPeersCache", "peerExchange",
                                       "premiumPeerLoop"};

// The calls of restoration that the shared recording fake does not record.
class RestoreRecorder : public testing::RecordingServices {
 public:
  void StartPoSScoreRefreshLoop() override { Record("StartPoSScoreRefreshLoop"); }
  util::Result<> SendValidatorPauseClearTx(Node& node) override {
    Record("SendValidatorPauseClearTx:" + node.name());
    return {};
  }
  void CheckPhaseTransition(const std::string&) override { Record("CheckPhaseTransition"); }
  void StartEnhancedForkProtectionWatchdog() override {
    Record("StartEnhancedForkProtectionWatchdog");
  }
  void OrderedResyncWatchdogPass() override { Record("OrderedResyncWatchdogPass"); }
  // Reports zero restored wallets and, like the node data call below, creates nothing, so the
  // nodes a test gets come from the folders it laid out.
  int RestoreWalletsFromVault(const std::string&) override {
    Record("RestoreWalletsFromVault");
    return 0;
  }
  int RestoreNodeDataFromBackup(const std::string&) override {
    Record("RestoreNodeDataFromBackup");
    return 0;
  }
  void LogChainStartupScan() override { Record("LogChainStartupScan"); }
};

class PeerPasses : public PeerMaintenance {
 public:
  void SaveKnownPeers() override { ++saves; }
  std::chrono::nanoseconds PeerExchangePass() override {
    ++exchanges;
    return std::chrono::seconds(20);
  }
  void ConnectToPremiumRegistryPeers() override { ++premium; }
  // Atomic because the loops count on their own threads while the test polls.
  std::atomic<int> saves{0}, exchanges{0}, premium{0};
};

// Hands out one fixed version whatever folder is asked for and counts dismissals. The counter is a
// plain int: the test reads it straight after RestoreNodes without waiting, so the decision has to
// be made before that call returns.
class StoredProposal : public StartupUpdates {
 public:
  explicit StoredProposal(std::string v) : version(std::move(v)) {}
  std::optional<std::string> LoadProposal(const std::string&) override { return version; }
  void DismissProposal() override { ++dismissed; }
  std::string version;
  int dismissed = 0;
};

class RestoreTest : public testing::ManagerTest {
 protected:
  RestoreTest() {
    rec_ = recorder_;
    // Success with a null pointer, not an error: creation goes on although the node has no chain.
    // Requests are kept under the mutex since loads may come from another thread than the test's.
    loader_ = [this](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      std::lock_guard l(requests_mu_);
      requests_.push_back(r);
      return std::unique_ptr<core::Blockchain>();
    };
  }
  // A node folder with test wallet `i` and, when given, node.json.
  void Folder(const std::string& name, size_t wallet, const std::string& node_json = "") {
    PlaceWallet(name, wallet);
    // Empty text leaves the folder without node.json, the case restoration has to rebuild. The
    // ASSERT ends only this helper, so after a failed write the test goes on, already marked as
    // failed.
    if (!node_json.empty()) {
      ASSERT_TRUE(util::WriteFileAtomic(tmp_.File(name + "/node.json"), node_json).ok());
    }
  }
  std::vector<ChainRequest> Requests() {
    std::lock_guard l(requests_mu_);
    return requests_;
  }
  // Asks by task name and needs no manager, which lets a test call it after the manager is gone.
  static bool AnyLoopRunning() {
    for (std::string_view l : kLoops) {
      if (TaskRunning(l)) return true;
    }
    return false;
  }

  std::shared_ptr<RestoreRecorder> recorder_ = std::make_shared<RestoreRecorder>();
  std::mutex requests_mu_;
  std::vector<ChainRequest> requests_;
};

TEST_F(RestoreTest, EmptyDataFolderStartsTheLoopsAndNothingElse) {
  auto peers = std::make_shared<PeerPasses>();
  Manager::DataServices ds;
  ds.peers = peers;
  mgr().SetDataServices(ds);
  EXPECT_EQ(mgr().RestoreNodes(tmp_.path()), 0);
  EXPECT_EQ(mgr().SharedBlockDB(), nullptr);
  EXPECT_FALSE(fs::exists(tmp_.File("blocks.db")));
  for (std::string_view l : kLoops) EXPECT_TRUE(Eventually([&] { return TaskRunning(l); })) << l;
  EXPECT_EQ(recorder_->Count("StartRoundTickerIfNeeded"), 1);
  EXPECT_EQ(recorder_->Count("StartEnhancedForkProtectionWatchdog"), 1);
  EXPECT_EQ(recorder_->Count("CheckPhaseTransition"), 1);
  EXPECT_EQ(recorder_->Count("RestoreWalletsFromVault"), 1);
  EXPECT_EQ(recorder_->Count("RestoreNodeDataFromBackup"), 1);
  // The steps that need a restored node do not run.
  EXPECT_EQ(recorder_->Count("StartPromotionTicker"), 0);
  EXPECT_EQ(recorder_->Count("StartChainBackup"), 0);
  EXPECT_EQ(mgr().GetStartupStatus().at("phase").as_string(), "init");
  EXPECT_FALSE(fs::exists(tmp_.File("wallet_backups")));

  // The peer loops run on the manager's clock: first after 30, 60 and 90 s.
  clock_.WaitForSleepers(4);
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] { return peers->exchanges.load() == 1; }));
  EXPECT_EQ(peers->saves.load(), 0);
  clock_.WaitForSleepers(4);
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] { return peers->saves.load() == 1; }));
  clock_.WaitForSleepers(4);
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] { return peers->premium.load() == 1; }));
  clock_.WaitForSleepers(4);
  clock_.Advance(std::chrono::seconds(30));  // 120 s
  ASSERT_TRUE(recorder_->WaitFor("OrderedResyncWatchdogPass"));

  mgr_.reset();  // the loops end with their manager
  EXPECT_FALSE(AnyLoopRunning());
}

// An empty folder also gives zero, so the count alone cannot tell the two apart; what differs is
// that here no loop and no round ticker starts.
TEST_F(RestoreTest, UnreadableDataFolderGivesZeroWithoutLoops) {
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.File("not-a-folder"), "x").ok());
  EXPECT_EQ(mgr().RestoreNodes(tmp_.File("not-a-folder")), 0);
  EXPECT_FALSE(AnyLoopRunning());
  EXPECT_EQ(recorder_->Count("StartRoundTickerIfNeeded"), 0);
}

TEST_F(RestoreTest, WalletOnlyFolderComesBackAsPeerWithRebuiltMetadata) {
  Folder("abc1234", 0);
  // An undecodable node.json is kept aside and rebuilt from the wallet.
  Folder("def5678", 1, "{not json");
  // Both count as restored: neither a missing nor a broken node.json costs a node as long as its
  // wallet is there. The role falls back to peer.
  EXPECT_EQ(mgr().RestoreNodes(tmp_.path()), 2);
  for (const std::string name : {"abc1234", "def5678"}) {
    auto node = mgr().GetNode(name);
    ASSERT_TRUE(node.ok()) << name;
    EXPECT_EQ((*node)->role(), "peer");
    auto meta = LoadNodeMetadata(tmp_.File(name));
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->name, name);
    EXPECT_EQ(meta->address, (*node)->address());
    EXPECT_GE(CountLogs("node.json fuer " + name +
                        " fehlte — aus wallet.json rekonstruiert "
                        "(Rolle: peer, Adresse: " +
                        (*node)->address() + ")"),
              1);
  }
  // The name ends in the clock's seconds. This test does not advance clock_, so the value read
  // here is the one used during restoration.
  const std::string aside =
      tmp_.File("def5678/node.json.corrupt-" + std::to_string(clock_.UnixSeconds()));
  EXPECT_EQ(*util::ReadFile(aside), "{not json");
  // With node folders the shared database is opened and handed to every node.
  ASSERT_NE(mgr().SharedBlockDB(), nullptr);
  for (const ChainRequest& r : Requests()) {
    EXPECT_FALSE(r.own_db);
    EXPECT_EQ(r.db, mgr().SharedBlockDB());
  }
  EXPECT_TRUE(recorder_->WaitFor("CheckBootstrapDelayedPromotion:abc1234"));
  EXPECT_EQ(mgr().GetStartupStatus().at("phase").as_string(), "p2p");
  EXPECT_EQ(mgr().GetStartupStatus().at("message").as_string(), "Peers suchen...");
}

TEST_F(RestoreTest, AScanDuringACreationLeavesTheCreatedFolderAlone) {
  // The scan runs inside the creation: while the new folder holds its wallet but no node.json
  // yet (chain load), and while the node starts (host). A folder restored before stays usable.
  enum class Point { kChainLoad, kHostStart };
  struct Case {
    const char* name;
    Point point;
    std::string node;  // "" = a generated name
  };
  const Case cases[] = {
      {"chain load", Point::kChainLoad, "v1"},
      {"host start", Point::kHostStart, "v2"},
      {"generated name", Point::kChainLoad, ""},
  };
  Folder("older", 2, R"({"name":"older","role":"candidate"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> armed{false};
    // -1 is no possible count, so a scan that never ran cannot pass for one that restored nothing.
    int restored = -1;
    std::optional<std::string> seen_role;  // node.json of the creating folder at the scan
    std::string creating;
    const auto scan = [&](const std::string& dir) {
      // One shot. The nested RestoreNodes loads the chain of older through the same loader, which
      // calls scan again; the exchange makes that second call return at once instead of starting
      // another restoration.
      if (!armed.exchange(false)) return;
      creating = dir;
      restored = mgr().RestoreNodes(tmp_.path());
      // Read right after the nested scan and still inside the creation. An absent node.json leaves
      // seen_role empty, which is the expected result.
      if (auto meta = LoadNodeMetadata(dir); meta.ok()) seen_role = meta->role;
    };
    loader_ = [&](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      if (c.point == Point::kChainLoad) scan(r.node_dir);
      return std::unique_ptr<core::Blockchain>();
    };
    host_hook_ = [&] {
      // The hook is given no folder, so the host-start case needs a fixed name.
      if (c.point == Point::kHostStart) scan(tmp_.File(c.node));
    };
    armed = true;
    auto made = mgr().CreateNode(Cfg(c.node, "validator"));
    ASSERT_TRUE(made.ok()) << made.error().message();
    const std::string name = (*made)->name();
    ASSERT_FALSE(armed.load()) << "the scan ran";
    EXPECT_EQ(creating, tmp_.File(name));
    // The one is older alone: the folder still being created is skipped, neither counted nor
    // logged as failed.
    EXPECT_EQ(restored, 1) << "older";
    EXPECT_EQ(seen_role, std::nullopt) << "the scan wrote no node.json for " << name;
    EXPECT_EQ((*made)->role(), "validator");
    auto meta = LoadNodeMetadata(tmp_.File(name));
    ASSERT_TRUE(meta.ok());
    // A rebuild from the wallet would have left peer here.
    EXPECT_EQ(meta->role, "validator");
    EXPECT_EQ(CountLogs("node.json fuer " + name + " fehlte"), 0);
    EXPECT_EQ(CountLogs("Node " + name + " wiederherstellen fehlgeschlagen"), 0);
    auto older = mgr().GetNode("older");
    ASSERT_TRUE(older.ok());
    EXPECT_EQ((*older)->role(), "candidate");
    // The manager goes while the locals captured by reference in the loader and the hook still
    // exist. The next round gets a new one that has to restore older again.
    mgr_.reset();
    host_hook_ = nullptr;
    // Gone for good, so the next scan neither sees nor brings it back.
    fs::remove_all(tmp_.File(name));
    fs::remove_all(tmp_.File("wallet_backups"));
    fs::remove(tmp_.File("p2p_identity_" + name + ".key"));
  }
}

TEST_F(RestoreTest, AtMostThreeInNameOrderAndABackupOfTheirWallets) {
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.File("master.json"), "{\"m\":1}").ok());
  // node0 to node3 take wallets 0 to 3. Restoration goes by name, so with room for three it is
  // node3 that stays out.
  for (size_t i = 0; i < 4; ++i) Folder("node" + std::to_string(i), i);
  EXPECT_EQ(mgr().RestoreNodes(tmp_.path()), 3);
  EXPECT_EQ(mgr().NodeCount(), 3);
  EXPECT_FALSE(mgr().GetNode("node3").ok());
  EXPECT_EQ(CountLogs("Maximum erreicht, Node node3 wird nicht wiederhergestellt"), 1);

  // Four folders with wallet.json and node.json (rebuilt or written by creation); master.json
  // is copied but not counted.
  const std::string folder =
      tmp_.File("wallet_backups/" + WalletBackupFolderName(clock_.Now(), "startup"));
  EXPECT_EQ(
      CountLogs("Wallet-Backup erstellt: 8 Dateien gesichert in " + folder + " (Grund: startup)"),
      1)
      << "node3 is not restored, but its folder (with the rebuilt node.json) is backed up";
  EXPECT_TRUE(fs::exists(folder + "/master.json"));
  struct stat st {};
  // The mask below drops the file type bits and leaves the permissions: 0700 lets only the owner
  // into a folder that holds wallets.
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(recorder_->Count("StartPromotionTicker"), 3 + 1);  // each creation, then restore
  EXPECT_EQ(recorder_->Count("StartPoSScoreRefreshLoop"), 1);
  EXPECT_TRUE(recorder_->WaitFor("LogChainStartupScan"));
}

TEST_F(RestoreTest, StoredStandingComesBackOnTheNodeAndInTheEngine) {
  const std::string addr = core::testing::TestWallet(0).address();
  // The address is spliced in from the test wallet, so node.json and wallet.json agree. The engine
  // checks below look the cooldown up by this address and the score by name.
  Folder("cool001", 0,
         R"({"name":"cool001","role":"validator","address":")" + addr +
             R"(","is_mining":true,"mining_stats":{"blocks_mined":3,"total_reward":12,)"
             R"("hash_rate":0,"last_block_time":0,"validated_count":4},"join_height":40,)"
             R"("demotion_reason":"missed_rounds","demotion_cooldown_until":900,)"
             R"("zide_score":70,"blocks_validated":4,"display_name":"Kühl"})");
  Folder("plain02", 1,
         R"({"name":"plain02","role":"candidate","address":")" +
             core::testing::TestWallet(1).address() + R"("})");
  ASSERT_EQ(mgr().RestoreNodes(tmp_.path()), 2);

  NodePtr cool = *mgr().GetNode("cool001");
  EXPECT_EQ(cool->role(), "validator");
  EXPECT_TRUE(cool->is_mining());
  EXPECT_EQ(cool->display_name(), "Kühl");
  EXPECT_EQ(cool->mining_stats().blocks_mined, 3u);
  const Node::PromotionFields f = cool->promotion_fields();
  EXPECT_EQ(f.demotion_cooldown_until, 900u);
  EXPECT_EQ(f.demotion_reason, "missed_rounds");
  EXPECT_EQ(f.join_height, 40u);
  // Asked at height 100, which lies below the stored 900, so the cooldown still holds.
  EXPECT_TRUE(mgr().engine().IsAddressInCooldown(addr, 100));
  EXPECT_EQ(mgr().engine().GetAddressCooldownUntil(addr, 100), 900u);
  EXPECT_GE(mgr().engine().GetZideScore("cool001"), 70u);
  EXPECT_TRUE(mgr().engine().HasValidator("cool001"));
  EXPECT_EQ(CountLogs("Cooldown wiederhergestellt fuer cool001 bis Block #900 (Grund: "
                      "missed_rounds)"),
            1);
  EXPECT_EQ(CountLogs("Node cool001 wiederhergestellt (Rolle: validator)"), 1);

  // Nothing stored, nothing touched.
  NodePtr plain = *mgr().GetNode("plain02");
  EXPECT_EQ(plain->promotion_fields().demotion_cooldown_until, 0u);
  EXPECT_FALSE(mgr().engine().IsAddressInCooldown(plain->address(), 100));
  EXPECT_EQ(mgr().engine().GetZideScore("plain02"), 0u);

  // What came back is written again, not lost at the next save.
  auto saved = LoadNodeMetadata(tmp_.File("cool001"));
  ASSERT_TRUE(saved.ok());
  ASSERT_TRUE(saved->mining_stats.has_value());
  EXPECT_EQ(saved->mining_stats->blocks_mined, 3u);
  EXPECT_EQ(saved->demotion_cooldown_until, 900u);
}

TEST_F(RestoreTest, ARestartIsASecondManagerOverTheSameFolder) {
  {
    auto first = NewManager();
    first->RestoreNodes(tmp_.path());
    PlaceWallet("valid01", 0);
    PlaceWallet("peer002", 1);
    ASSERT_TRUE(first->CreateNode(Cfg("valid01", "validator")).ok());
    ASSERT_TRUE(first->CreateNode(Cfg("peer002", "peer")).ok());
    // The first manager is stopped and destroyed before the second opens the folder, so what the
    // second knows was read from disk and the two never hold the database at once.
    first->StopAll();
  }
  auto second = NewManager();
  EXPECT_EQ(second->RestoreNodes(tmp_.path()), 2);
  EXPECT_EQ((*second->GetNode("valid01"))->role(), "validator");
  EXPECT_EQ((*second->GetNode("peer002"))->role(), "peer");
  EXPECT_TRUE(second->engine().HasValidator("valid01"));
  EXPECT_FALSE(second->engine().HasValidator("peer002"));
  ASSERT_NE(second->SharedBlockDB(), nullptr);
  second->StopAll();
}

TEST_F(RestoreTest, ACorruptSharedDatabaseIsLeftAloneAndNodesUseTheirOwn) {
  const std::string junk(20000, '\x42');
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.File("blocks.db"), junk, 0600).ok());
  Folder("own0001", 0);
  EXPECT_EQ(mgr().RestoreNodes(tmp_.path()), 1);
  // A failed open costs the shared database, not the nodes: the pointer stays null and the chain
  // request below asks for a database of its own.
  EXPECT_EQ(mgr().SharedBlockDB(), nullptr);
  EXPECT_EQ(CountLogs("Shared BlockDB oeffnen fehlgeschlagen: "), 1);
  ASSERT_FALSE(Requests().empty());
  EXPECT_TRUE(Requests().back().own_db);
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print 20000 bytes.
  EXPECT_TRUE(*util::ReadFile(tmp_.File("blocks.db")) == junk) << "the file was changed";
}

TEST_F(RestoreTest, TheSharedDatabaseOpensThroughTheGivenFileOperations) {
  // What a power cut under the shared database can lose depends on the file operations it
  // was opened with: a process that is given its own must not open the file past them.
  pagestore::FaultInjectionEnv env;
  // Has to be set before NewManager builds the manager. env is declared ahead of m and so outlives
  // it.
  block_db_env_ = &env;
  Folder("valid01", 0);
  auto m = NewManager();
  EXPECT_EQ(m->RestoreNodes(tmp_.path()), 1);
  ASSERT_NE(m->SharedBlockDB(), nullptr);
  // Counts above zero show that opening and syncing went through env; a manager that opened
  // blocks.db directly would leave them at zero.
  EXPECT_GT(env.OpCount(pagestore::FileOp::kOpen), 0u);
  EXPECT_GT(env.OpCount(pagestore::FileOp::kSync), 0u);
  m->StopAll();
  m.reset();
  // Closed with the manager: a cut now finds no file still open.
  EXPECT_TRUE(env.Crash(pagestore::CrashPlan::DropAll()).ok());
}

TEST_F(RestoreTest, StoredUpdateProposalOlderThanTheBuildIsDismissed) {
  struct Case {
    std::string version;
    int dismissed;
    std::string log;
  };
  // The build version lies between the two: 0.0.1 is older and dismissed, 99.0.0 is newer and
  // kept. The first log text stops before the build's own version, so a new release does not break
  // it.
  const std::vector<Case> cases = {
      {"0.0.1", 1, "Update-Proposal v0.0.1 verworfen (aktuelle Version v"},
      {"99.0.0", 0, "Update-Proposal v99.0.0 von Disk geladen"},
  };
  for (const Case& c : cases) {
    auto updates = std::make_shared<StoredProposal>(c.version);
    Manager::DataServices ds;
    ds.updates = updates;
    auto m = NewManager();
    m->SetDataServices(ds);
    m->RestoreNodes(tmp_.path());
    EXPECT_EQ(updates->dismissed, c.dismissed) << c.version;
    EXPECT_GE(CountLogs(c.log), 1) << c.version;
  }
}

TEST(NodeDataBackupDirTest, BesideTheDataFolderOrInsideWithoutAParent) {
  Manager::DataServices ds;
  ds.FillDefaults();
  // The backup goes beside the data folder: /srv/zovuduv/data has the parent /srv/zovuduv, which
  // gives /srv/zovuduv/chain-backups/nodes, and a trailing slash or a ./ inside the path changes
  // nothing. A folder without a parent to use, such as data, . or /, gets backups/nodes inside
  // itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/zovuduv/data", "/srv/zovuduv/chain-backups/nodes"},
      {"/srv/zovuduv/data/", "/srv/zovuduv/chain-backups/nodes"},
      {"/srv/zovuduv/./data", "/srv/zovuduv/chain-backups/nodes"},
      {"data", "data/backups/nodes"},
      {"rel/data", "rel/chain-backups/nodes"},
      {".", "./backups/nodes"},
      {"./", "./backups/nodes"},
      {"/", "/backups/nodes"},
      {"", ""},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(ds.node_data_backup->For(dir), want) << dir;
}

}  // namespace
}  // namespace zovuduv::node
