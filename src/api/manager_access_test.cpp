#include "api/manager_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/wallet/test_wallets.h"
#include "node/manager/manager_test_support.h"

namespace zovuduv::api {
namespace {

using ::testing::HasSubstr;

class ManagerAccessTest : public node::testing::ManagerTest {
 protected:
  // A node whose wallet file is sealed under `key`, started without the key, so it stays
  // locked until the wallet lock opens it.
  node::NodePtr CreateSealed(const std::string& name, size_t wallet) {
    EXPECT_TRUE(
        core::testing::TestWallet(wallet).SaveToFileEncrypted(tmp_.File(name), key_, salt_).ok());
    auto n = mgr().CreateNode(Cfg(name));
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : nullptr;
  }

  const std::vector<uint8_t> key_ = std::vector<uint8_t>(32, 7);
  const std::string salt_ = "00112233445566778899aabbccddeeff";
};

TEST_F(ManagerAccessTest, WalletLockOpensAndSealsTheNodesWallets) {
  ASSERT_NE(CreateSealed("b", 1), nullptr);
  ASSERT_NE(CreateSealed("a", 0), nullptr);
  ManagerAccess access(&mgr());

  const std::vector<LocalWalletInfo> list = access.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].node, "a");
  EXPECT_EQ(list[1].node, "b");
  for (const LocalWalletInfo& w : list) {
    EXPECT_TRUE(w.locked);
    EXPECT_EQ(w.enc_salt, salt_);
  }

  // A wrong key leaves the wallet locked; the right one opens it and only it.
  EXPECT_FALSE(access.Unlock("a", std::vector<uint8_t>(32, 8)).ok());
  EXPECT_TRUE(access.List()[0].locked);
  ASSERT_TRUE(access.Unlock("a", key_).ok());
  EXPECT_FALSE(access.List()[0].locked);
  EXPECT_TRUE(access.List()[1].locked);

  // Sealing needs the key in memory; the file then opens with the new key.
  const std::vector<uint8_t> next(32, 9);
  EXPECT_FALSE(access.SaveEncrypted("b", next, salt_).ok());
  ASSERT_TRUE(access.SaveEncrypted("a", next, salt_).ok());
  auto file = core::LoadWalletFromFile(tmp_.File("a"));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(file->DecryptPrivateKey(next).ok());
  EXPECT_EQ(file->private_key(), core::testing::TestWallet(0).private_key());

  for (auto r : {access.Unlock("x", key_), access.SaveEncrypted("x", key_, salt_)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "node 'x' nicht gefunden");
  }
}

TEST_F(ManagerAccessTest, ChainChoiceSkipsNodesWithoutAChainAndTakesTheFirstOfEqualOnes) {
  {
    ManagerAccess none(&mgr());
    EXPECT_EQ(none.BestChainNode(), nullptr);
    EXPECT_FALSE(none.ChainToExport().has_chain);
  }
  // "a" has no chain; "b" and "c" load a fresh chain each, of equal height.
  const node::ChainLoader with_chain = node::OpenAndLoadChain(&clock_);
  loader_ =
      [with_chain](const node::ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
    if (r.node_dir.ends_with("/a")) return std::unique_ptr<core::Blockchain>();
    return with_chain(r);
  };
  mgr_.reset();
  ManagerAccess access(&mgr());
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  EXPECT_EQ(access.BestChainNode(), nullptr);
  ASSERT_NE(Create("c", "peer", 2), nullptr);
  ASSERT_NE(Create("b", "peer", 1), nullptr);

  const node::NodePtr best = access.BestChainNode();
  ASSERT_NE(best, nullptr);
  EXPECT_EQ(best->name(), "b");
  const ExportChain chain = access.ChainToExport();
  EXPECT_TRUE(chain.has_chain);
  EXPECT_EQ(chain.db, best->chain()->GetBlockDB());
  EXPECT_EQ(chain.height, best->chain()->GetHeight());
  EXPECT_GE(chain.height, 1u);
}

TEST_F(ManagerAccessTest, DashboardNameAndNotificationsReachTheManager) {
  ManagerAccess access(&mgr());
  access.SetDashboardName("Wohnzimmer");
  EXPECT_EQ(mgr().dashboard_name(), "Wohnzimmer");
  EXPECT_EQ(access.Notifications(), &mgr().notifications());
}

}  // namespace
}  // namespace zovuduv::api
