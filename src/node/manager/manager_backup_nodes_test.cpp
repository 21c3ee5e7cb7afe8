// The nodes of the chain backup's node copies: the list of those that do not run, and their
// re-creation by name.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/wallet/test_wallets.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager_test_support.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

// Gives each test a manager over an empty data folder. BackUp fills the backup side, while
// PlaceWallet and CreateNode fill the running side, so a test can give one name different contents
// on each.
class BackupNodesTest : public testing::ManagerTest {
 protected:
  BackupNodesTest() {
    // The backup folder lies beside the data folder, inside the test's own folder.
    mgr().set_data_dir(data_dir_);
    (void)util::MakeDirs(data_dir_);
  }
  // A backed-up node: its wallet (test wallet `wallet`, unless none) and node.json text.
  void BackUp(const std::string& name, std::optional<size_t> wallet, std::string node_json) {
    // Each part is optional: no wallet number skips wallet.json and an empty text skips node.json,
    // so std::nullopt with "" leaves a bare folder.
    const std::string dir = nodes_ + "/" + name;
    ASSERT_TRUE(util::MakeDirs(dir).ok());
    if (wallet) {
      ASSERT_TRUE(core::testing::TestWallet(*wallet).SaveToFile(dir).ok());
    }
    if (!node_json.empty()) {
      ASSERT_TRUE(util::WriteFileAtomic(dir + "/node.json", node_json).ok());
    }
  }
  // Lets SaveNodeMetadata write a scratch folder and returns the text, so the backups carry the
  // format the program itself writes rather than a hand-made one.
  std::string NodeJson(const std::string& name, const std::string& role, size_t wallet) {
    NodeMetadata m;
    m.name = name;
    m.role = role;
    m.address = core::testing::TestWallet(wallet).address();
    const std::string dir = tmp_.File("scratch-" + name);
    EXPECT_TRUE(util::MakeDirs(dir).ok());
    EXPECT_TRUE(SaveNodeMetadata(dir, m).ok());
    return util::ReadFile(dir + "/node.json").value_or("");
  }

  const std::string data_dir_ = tmp_.File("data");
  // Built from data_dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  const std::string nodes_ = ChainBackupDir(data_dir_) + "/nodes";
};

// Of five entries two remain: "a" runs, "empty" has neither file and file.txt is no folder. "raw"
// stays although its node.json can't be parsed, with address and role blank.
TEST_F(BackupNodesTest, ListsTheBackedUpNodesThatDoNotRun) {
  BackUp("a", 0, NodeJson("a", "peer", 0));
  BackUp("pv", 1, NodeJson("pv", "validator-premium", 1));
  BackUp("raw", 2, "not json");
  BackUp("empty", std::nullopt, "");
  ASSERT_TRUE(util::WriteFileAtomic(nodes_ + "/file.txt", "x").ok());
  PlaceWallet("data/a", 0);
  ASSERT_TRUE(mgr().CreateNode(Cfg("a")).ok());

  const std::vector<BackupNodeInfo> want = {
      {"pv", core::testing::TestWallet(1).address(), "validator-premium"},
      {"raw", "", ""},
  };
  EXPECT_EQ(mgr().GetBackupNodes(), want);
}

TEST_F(BackupNodesTest, RecreatesChosenNodesAndRefusesTheRest) {
  BackUp("a", 0, NodeJson("a", "peer", 0));
  BackUp("pv", 1, NodeJson("pv", "validator-premium", 1));
  // The running node gets wallet 3 while its backup holds wallet 0, so a restore that touched its
  // folder would change the bytes compared below.
  PlaceWallet("data/a", 3);
  ASSERT_TRUE(mgr().CreateNode(Cfg("a")).ok());
  const std::string running_wallet = util::ReadFile(data_dir_ + "/a/wallet.json").value_or("");

  // An empty error means success is expected. The cases share one manager and run in order; the
  // last one really creates "pv", which the checks after the loop look at.
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> restored;
    std::string error;
  } cases[] = {
      {{".."}, {}, "backup fuer .. nicht gefunden"},
      {{"../data/a"}, {}, "backup fuer ../data/a nicht gefunden"},
      {{"missing"}, {}, "backup fuer missing nicht gefunden"},
      {{"a"}, {}, "Node a laeuft bereits"},
      {{}, {}, "keine Node-Namen angegeben"},
      {{"pv", "missing"}, {"pv"}, ""},
  };
  for (const Case& c : cases) {
    util::Result<std::vector<std::string>> got = mgr().RestoreSelectedNodesFromBackup(c.names);
    EXPECT_EQ(got.ok() ? "" : got.error().message(), c.error);
    if (got.ok()) {
      EXPECT_EQ(*got, c.restored);
    }
  }
  // The running node's files stay byte for byte.
  EXPECT_EQ(util::ReadFile(data_dir_ + "/a/wallet.json").value_or(""), running_wallet);
  EXPECT_FALSE(fs::exists(tmp_.File("a")));

  // The premium validator returns with its role, registered as a local mining validator.
  auto pv = mgr().GetNode("pv");
  ASSERT_TRUE(pv.ok());
  EXPECT_EQ((*pv)->role(), "validator-premium");
  // The restore passes enable_mining as false, so this shows that CreateNode switched mining on
  // from the role.
  EXPECT_TRUE((*pv)->is_mining());
  EXPECT_EQ((*pv)->address(), core::testing::TestWallet(1).address());
  const std::optional<consensus::ValidatorInfo> v = mgr().engine().GetValidatorInfo("pv");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_local);
  EXPECT_TRUE(v->is_mining);
  // The mask leaves just the nine owner, group and other bits; the wallet must be readable and
  // writable by its owner alone.
  EXPECT_EQ(fs::status(data_dir_ + "/pv/wallet.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Exactly one line, because "pv" is requested in a single case.
  EXPECT_EQ(CountLogs("BACKUP-RESTORE: Node pv aus Backup wiederhergestellt (Rolle: "
                      "validator-premium)"),
            1);
}

}  // namespace
}  // namespace zovuduv::node
