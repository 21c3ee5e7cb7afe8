/*
 * Tests the manager's reset of its shared chain database: the seed guard and cooldown that refuse
 * it, the files and wallets it saves, and the emptying and reloading of chains. The trigger gives
 * its answer at once while the emptying runs in a background task, so tests wait for the
 * in-progress flag to fall before they check results. Chains come from a loader that just sets a
 * height, and a fake records which ones were emptied or reloaded. Height, services and side
 * effects have to be in place before the trigger.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/block/genesis.h"
#include "httpclient/fake_client.h"
#include "httpclient/test_server.h"
#include "node/instance/wallet_backup.h"
#include "node/manager/manager.h"
#include "node/manager/manager_data_services.h"
#include "node/manager/manager_shared_db.h"
#include "node/manager/manager_test_support.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;
using network::testing::Eventually;
using std::chrono::minutes;
using ::testing::ElementsAre;

// Records which chains were emptied and reloaded; an emptying can be held or given a side
// effect.
class FakeChainReset : public ChainReset {
 public:
  // The folder name is recorded before the wait, so a test can see that an emptying has begun
  // while it is still held. The wait gives up mu, which lets Cleared and Release in meanwhile.
  void ClearChainForReset(core::Blockchain& chain) override {
    {
      std::unique_lock l(mu);
      cleared.push_back(fs::path(chain.GetDataDir()).filename().string());
      cv.wait(l, [&] { return !hold; });
    }
    // Called without mu, so the callback may use this object's methods without locking against
    // itself.
    if (on_clear) on_clear(chain);
  }
  util::Result<> Reload(core::Blockchain& chain) override {
    std::lock_guard l(mu);
    reloaded.push_back(fs::path(chain.GetDataDir()).filename().string());
    return {};
  }
  // hold changes under mu, so a waiter cannot miss the change between testing it and going to
  // sleep.
  void Release() {
    {
      std::lock_guard l(mu);
      hold = false;
    }
    cv.notify_all();
  }
  // Returns a copy, since the reset task may still be adding names.
  std::vector<std::string> Cleared() {
    std::lock_guard l(mu);
    return cleared;
  }
  std::vector<std::string> Reloaded() {
    std::lock_guard l(mu);
    return reloaded;
  }

  // The methods take it around hold and both name lists. on_clear is read without it, so tests set
  // it before the trigger.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<std::string> cleared, reloaded;
  std::function<void(core::Blockchain&)> on_clear;
};

// Fixture whose chains have a chosen height but no blocks. A test that needs another height sets
// height_ before Create, because the loader reads it at the moment it builds a chain.
class ResetTest : public testing::ManagerTest {
 protected:
  ResetTest() {
    // Chains that report a given height without any block: enough for the guard.
    loader_ = [this](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      // Follows the request's choice between an own and a shared database, so the chains are
      // joined the way the manager asked for.
      std::unique_ptr<core::Blockchain> c =
          r.own_db ? core::Blockchain::WithOwnDB(r.node_dir)
                   : core::Blockchain::WithSharedDB(r.node_dir, r.db, r.data_dir, r.archive);
      util::WriterLock l(&c->mu());
      c->SetDBHeightLocked(height_.load());
      return c;
    };
  }
  void Services(std::shared_ptr<httpclient::Client> client,
                std::function<std::string(const std::string&)> url_for = nullptr) {
    // Members left unset get their defaults in SetDataServices, so just the reset, the seed client
    // and the URL builder are replaced.
    Manager::DataServices ds;
    ds.chain_reset = reset_;
    ds.seed_client = std::move(client);
    ds.seed_status_url = std::move(url_for);
    mgr().SetDataServices(ds);
  }
  // Waits until the reset task has ended.
  bool Finished() {
    return Eventually([&] { return !mgr().IsSharedDBResetInProgress(); });
  }

  // The tests show 101 as a height at which the seed guard asks, and 100 as one at which it does
  // not.
  std::atomic<uint64_t> height_{101};
  std::shared_ptr<FakeChainReset> reset_ = std::make_shared<FakeChainReset>();
  // With one seed host configured, one pass of the guard makes one request, which the request
  // counts rely on.
  config::ScopedEnvSettings seeds_{config::EnvSettings{.seed_hosts = {"seed.test"}}};
};

// The cooldown lasts 30 minutes. A refusal by the guard is booked as a reset 20 minutes back and
// so costs 10 minutes, while a reset that ran costs the full 30.
TEST_F(ResetTest, SeedGuardAndCooldownRefuseAndExpire) {
  auto seed = std::make_shared<httpclient::FakeClient>();
  Services(seed);
  ASSERT_NE(Create("high001"), nullptr);
  const std::string url = SeedStatusURL("seed.test");

  // No seed answers at height 101: refused, and counted as a reset 20 minutes ago.
  EXPECT_FALSE(mgr().TriggerSharedDBReset());
  EXPECT_EQ(CountLogs("Shared-DB-Reset: BLOCKIERT — kein Seed hat unsere Height 101 erreicht "
                      "(bester Seed: 0). Wuerden 101 Bloecke verlieren! Auto-Reset verweigert."),
            1);
  EXPECT_EQ(seed->Count(url), 1);
  EXPECT_FALSE(mgr().IsSharedDBResetInProgress());

  // The booked 20 minutes plus these 9 give the 29 in the message and leave 1 of the 30.
  clock_.Advance(minutes(9));
  EXPECT_FALSE(mgr().TriggerSharedDBReset());
  EXPECT_EQ(CountLogs("Shared-DB-Reset: Cooldown aktiv (letzter Reset vor 29m0s, naechster in "
                      "1m0s)"),
            1);
  EXPECT_EQ(seed->Count(url), 1);  // the cooldown asks nobody

  // Ten minutes after the refusal, with a seed that has the chain: the reset runs.
  seed->Reply(url, 200, R"({"highest_block":150})");
  clock_.Advance(minutes(1));
  // Set before the trigger, so the task stops in its first emptying and the second trigger is
  // bound to meet a reset in progress.
  reset_->hold = true;
  EXPECT_TRUE(mgr().TriggerSharedDBReset());
  ASSERT_TRUE(Eventually([&] { return reset_->Cleared().size() == 1; }));
  EXPECT_FALSE(mgr().TriggerSharedDBReset());  // one at a time
  reset_->Release();
  ASSERT_TRUE(Finished());
  EXPECT_THAT(reset_->Cleared(), ElementsAre("high001"));

  // Counted from the reset that ran: 10 minutes gone, 20 left. The next advance completes the 30
  // and the trigger passes.
  clock_.Advance(minutes(10));
  EXPECT_FALSE(mgr().TriggerSharedDBReset());
  EXPECT_EQ(CountLogs("Shared-DB-Reset: Cooldown aktiv (letzter Reset vor 10m0s, naechster in "
                      "20m0s)"),
            1);
  clock_.Advance(minutes(20));
  EXPECT_TRUE(mgr().TriggerSharedDBReset());
  ASSERT_TRUE(Finished());
}

// The guard does not apply at 100 blocks, so the reset runs although no seed reply is set up.
TEST_F(ResetTest, AtHeight100NoSeedIsAsked) {
  height_ = 100;
  auto seed = std::make_shared<httpclient::FakeClient>();
  Services(seed);
  ASSERT_NE(Create("low0001"), nullptr);
  EXPECT_TRUE(mgr().TriggerSharedDBReset());
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(seed->requests().empty());
  EXPECT_THAT(reset_->Cleared(), ElementsAre("low0001"));
}

// Runs the entire reset with a real HTTP client against a local server. The seed's height of 500
// is above our 101, so the guard lets the reset pass.
TEST_F(ResetTest, ResetSetsFilesAsideBacksUpAndReloadsTheOtherChains) {
  using httpclient::testing::Answer;
  using httpclient::testing::ScriptServer;
  const std::string body = R"({"highest_block":500})";
  ScriptServer seed(Answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body));
  auto client = httpclient::NewClient();
  ASSERT_TRUE(client.ok());
  // Sends the query for seed.test to the local server; the check inside shows which host the
  // manager asked about.
  Services(std::shared_ptr<httpclient::Client>(std::move(*client)), [&](const std::string& host) {
    EXPECT_EQ(host, "seed.test");
    return seed.url("/api/mining/status");
  });
  ASSERT_NE(Create("alpha01", "peer", 0), nullptr);
  ASSERT_NE(Create("beta002", "peer", 1), nullptr);
  // The four files cover both kinds, snapshot and metadata, both in the data folder itself and in
  // the folders of the nodes.
  for (const std::string f : {"state_snapshot.json", "chain_meta.json", "alpha01/chain_meta.json",
                              "beta002/state_snapshot.json"}) {
    // Each file holds its own path as text, so the later check can tell that the right content
    // ended up under the new name.
    ASSERT_TRUE(util::WriteFileAtomic(tmp_.File(f), "old-" + f).ok());
  }
  // A wallet that goes missing during the reset is reported.
  reset_->on_clear = [&](core::Blockchain& chain) {
    // The wallet vanishes during the emptying, after the backup was made, so the backup still
    // holds it while the final wallet check misses it.
    if (chain.GetDataDir().ends_with("beta002")) fs::remove(tmp_.File("beta002/wallet.json"));
  };

  EXPECT_TRUE(mgr().TriggerSharedDBReset());
  ASSERT_TRUE(Finished());
  EXPECT_EQ(seed.requests().size(), 1u);
  // The fixture's clock stands still unless a test advances it, so the suffix computed here equals
  // the one the reset used.
  const std::string stamp = ".preserved-" + std::to_string(clock_.UnixSeconds());
  for (const std::string f : {"state_snapshot.json", "chain_meta.json", "alpha01/chain_meta.json",
                              "beta002/state_snapshot.json"}) {
    EXPECT_FALSE(fs::exists(tmp_.File(f))) << f;
    EXPECT_EQ(*util::ReadFile(tmp_.File(f + stamp)), "old-" + f);
  }
  const std::string backup =
      tmp_.File("wallet_backups/" + WalletBackupFolderName(clock_.Now(), "shared-db-reset"));
  EXPECT_TRUE(fs::exists(backup + "/alpha01/wallet.json"));
  EXPECT_TRUE(fs::exists(backup + "/beta002/wallet.json"));

  EXPECT_THAT(reset_->Cleared(), ElementsAre("alpha01", "beta002"));
  // Neither chain is tip-consistent (no blocks): the first stands for the process.
  EXPECT_THAT(reset_->Reloaded(), ElementsAre("beta002"));
  EXPECT_EQ(CountLogs("Shared-DB-Reset: Leere Chain von alpha01 (Height: 101)"), 1);
  EXPECT_GE(CountLogs("Shared-DB-Reset abgeschlossen. Chain bei Height #101"), 1);
  EXPECT_EQ(CountLogs("KRITISCH: 1 Wallet(s) fehlen nach Reset: [beta002] — Backup pruefen in " +
                      tmp_.path() + "/wallet_backups/"),
            1);
}

TEST_F(ResetTest, AResetWithNothingToLoadLeavesEveryChainItsGenesisBlock) {
  // No seed to load from (the fast sync brings nothing), and the chains are really emptied.
  height_ = 13;
  // At height 13 the guard does not apply, so a client without any reply does not block the reset.
  Services(std::make_shared<httpclient::FakeClient>());
  // The fake alone would leave the chains as they were; calling the chain's own method makes the
  // heights checked below real.
  reset_->on_clear = [](core::Blockchain& chain) { chain.ClearChainForReset(); };
  NodePtr alpha = Create("alpha01", "peer", 0);
  NodePtr beta = Create("beta002", "peer", 1);
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(beta, nullptr);
  EXPECT_TRUE(mgr().TriggerSharedDBReset());
  ASSERT_TRUE(Finished());
  ASSERT_THAT(reset_->Cleared(), ElementsAre("alpha01", "beta002"));
  // A newly made genesis block has the same hash each time, so both chains can be compared with
  // one created here.
  const std::string genesis = core::CreateGenesisBlock().hash;
  for (const NodePtr& n : {alpha, beta}) {
    SCOPED_TRACE(n->name());
    EXPECT_EQ(n->chain()->GetHeight(), 1u);
    const std::optional<core::Block> last = n->chain()->GetLastBlock();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->hash, genesis);
  }
  EXPECT_GE(CountLogs("Shared-DB-Reset abgeschlossen. Chain bei Height #1"), 1);
}

TEST_F(ResetTest, AFailedWalletBackupRefusesTheReset) {
  height_ = 5;
  Services(std::make_shared<httpclient::FakeClient>());
  ASSERT_NE(Create("safe001"), nullptr);
  // wallet_backups cannot be made: a plain file is in the way.
  ASSERT_TRUE(util::WriteFileAtomic(tmp_.File("wallet_backups"), "x").ok());
  // The backup is made before the trigger returns, so its failure shows at once as false, with no
  // chain emptied and no reset left marked as in progress.
  EXPECT_FALSE(mgr().TriggerSharedDBReset());
  EXPECT_EQ(CountLogs("KRITISCH: Wallet-Backup fehlgeschlagen: backup-verzeichnis erstellen "
                      "fehlgeschlagen: "),
            1);
  EXPECT_TRUE(reset_->Cleared().empty());
  EXPECT_FALSE(mgr().IsSharedDBResetInProgress());
}

}  // namespace
}  // namespace zovuduv::node
