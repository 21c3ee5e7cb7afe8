// A fresh node fast-syncs from a real chain served by the snapshot routes of a real server,
// and the chain store then opens the chain from the download; a snapshot that does not belong
// to the served chain is set aside and the state replayed from the blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/snapshot_routes.h"
#include "api/test_server.h"
#include "core/blockchain/blockchain.h"
#include "core/fastsync/fast_sync.h"
#include "core/fastsync/test_seeds.h"
#include "core/snapshot/snapshot_store.h"
#include "node/manager/chain_manager_test_support.h"
#include "ruriro/tasks.h"
#include "util/console.h"
#include "util/file.h"

namespace zovuduv::api {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::kKey;
using ::testing::Not;
using testing::TestServer;

class SnapshotFastSyncTest : public node::testing::ChainManagerTest {
 protected:
  // The seed's server; `tamper` changes the snapshot it sends (unset: the chain's own).
  void Serve(std::function<void(core::StateSnapshot&)> tamper = {}) {
    ServerOptions o = testing::FastOptions();
    o.node_manager = &mgr();
    o.write_timeout = std::chrono::seconds(60);
    std::function<void(api::Server&)> setup;
    if (tamper) {
      setup = [this, tamper](api::Server& s) {
        auto make = [tamper](const core::Blockchain& c) -> util::Result<core::StateSnapshot> {
          util::Result<core::StateSnapshot> snap = c.CreateVerifiedSnapshot();
          if (snap.ok()) tamper(*snap);
          return snap;
        };
        for (Route& r : SnapshotRoutes({&mgr(), &clock_, make})) s.Handle(std::move(r));
      };
    }
    server_ = std::make_unique<TestServer>(std::move(o), setup);
    ASSERT_TRUE(server_->listen.ok());
    // The info route describes only a stored snapshot.
    ASSERT_EQ(testing::Fetch(server_->port(), "POST", "/api/snapshot/rebuild", kKey).status, 200);
  }

  // The fast sync of a node that knows the server as its seed 127.0.0.2.
  std::unique_ptr<core::FastSync> Sync() {
    httpclient::ClientOptions c;
    c.connect_map["127.0.0.2:8080"] = "127.0.0.1:" + std::to_string(server_->port());
    auto client = httpclient::NewClient(std::move(c));
    EXPECT_TRUE(client.ok());
    core::FastSyncOptions o;
    o.client = std::shared_ptr<httpclient::Client>(std::move(*client));
    o.clock = &clock_;
    o.seed_bases = [] { return std::vector<std::string>{"http://127.0.0.2:8080"}; };
    o.genesis_timestamp = [this] { return clock_.UnixSeconds() - 86400; };
    return std::make_unique<core::FastSync>(std::move(o));
  }

  // A chain with its own store in a fresh folder, loaded through the installed fast sync.
  std::unique_ptr<core::Blockchain> LoadFresh(core::FastSync& sync, const std::string& dir) {
    core::SetFastSyncFromSeeds([&sync](const std::string& d) { return sync.FastSyncFromSeeds(d); });
    core::BlockchainOptions o;
    o.clock = &clock_;
    std::unique_ptr<core::Blockchain> chain = core::Blockchain::WithOwnDB(dir, o);
    chain->SetBackgroundTasks(&tasks_);
    chain->InitBlockchain();
    core::SetFastSyncFromSeeds({});
    return chain;
  }

  static int Quarantined(const std::string& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      n += e.path().filename().string().find(".quarantined-") != std::string::npos ? 1 : 0;
    }
    return n;
  }

  ruriro::TaskGroup tasks_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(SnapshotFastSyncTest, FreshNodeLoadsTheSeedsChainWithItsSnapshot) {
  node::NodePtr seed = Local("alpha", 25, 0);
  ASSERT_NE(seed, nullptr);
  core::Blockchain& source = *seed->chain();
  Serve();
  std::unique_ptr<core::FastSync> sync = Sync();
  const std::string dir = tmp_.File("fresh");
  util::ScopedConsoleCapture console;
  std::unique_ptr<core::Blockchain> chain = LoadFresh(*sync, dir);
  EXPECT_THAT(console.text(), HasSubstr("[FastSync] Snapshot OK — Height 24, "));
  EXPECT_THAT(console.text(), HasSubstr("[FastSync] Fast Sync abgeschlossen! Chain-Daten von "
                                        "http://127.0.0.2:8080 geladen.\n"));
  EXPECT_EQ(chain->GetHeight(), source.GetHeight());
  EXPECT_EQ(chain->GetLastBlock()->hash, source.GetLastBlock()->hash);
  EXPECT_EQ(chain->ComputeStateHash(), source.GetLastBlock()->state_hash);
  const std::string miner = source.GetLastBlock()->miner_address;
  EXPECT_EQ(chain->GetBalance(miner), source.GetBalance(miner));
  EXPECT_EQ(Quarantined(dir), 0);
  EXPECT_TRUE(fs::exists(dir + "/" + std::string(core::kSnapshotFileName)));
  tasks_.RequestStop();
  tasks_.Join();
  ASSERT_TRUE(chain->Close().ok());
}

// A seed sending its real block database with a snapshot of inflated balances: the snapshot is
// set aside and the loaded state is the replay of the blocks.
TEST_F(SnapshotFastSyncTest, InflatedSnapshotBesideARealDatabaseIsSetAside) {
  node::NodePtr seed = Local("alpha", 25, 0);
  ASSERT_NE(seed, nullptr);
  core::Blockchain& source = *seed->chain();
  const std::string miner = source.GetLastBlock()->miner_address;
  const std::string stranger = "zide" + std::string(40, '5');
  Serve([&](core::StateSnapshot& s) {
    s.ledger.balances[miner] += uint64_t{1'000'000} * 100'000'000;
    s.ledger.balances[stranger] = 42;
  });
  std::unique_ptr<core::FastSync> sync = Sync();
  const std::string dir = tmp_.File("fresh");
  util::ScopedConsoleCapture console;
  std::unique_ptr<core::Blockchain> chain = LoadFresh(*sync, dir);
  // The download itself takes the file as it is: the load is what checks it.
  EXPECT_THAT(console.text(), HasSubstr("[FastSync] Snapshot OK — Height 24, "));
  EXPECT_EQ(chain->GetHeight(), source.GetHeight());
  EXPECT_EQ(Quarantined(dir), 1);
  EXPECT_EQ(chain->GetBalance(miner), source.GetBalance(miner));
  EXPECT_EQ(chain->GetBalance(stranger), 0u);
  EXPECT_EQ(chain->ComputeStateHash(), source.GetLastBlock()->state_hash);
  tasks_.RequestStop();
  tasks_.Join();
  ASSERT_TRUE(chain->Close().ok());
}

// A chain that already has its data keeps it when a reset from the seeds gets a copy that is
// not this network's chain, or one that breaks off: the download goes to a folder of its own
// and is dropped.
TEST_F(SnapshotFastSyncTest, RefusedResetDownloadLeavesTheLocalChainAsItWas) {
  node::NodePtr seed = Local("alpha", 25, 0);
  ASSERT_NE(seed, nullptr);
  Serve();
  const std::string dir = tmp_.File("local");
  std::unique_ptr<core::Blockchain> chain;
  {
    std::unique_ptr<core::FastSync> sync = Sync();
    chain = LoadFresh(*sync, dir);
  }
  server_.reset();
  const uint64_t height = chain->GetHeight();
  ASSERT_EQ(height, 25u);
  const std::string tip = chain->GetLastBlock()->hash;
  const std::string store = dir + "/blocks.db";
  const std::string store_bytes = *util::ReadFile(store);

  core::testing::FakeSeed liar("127.0.0.3");
  liar.Answer("/api/snapshot/info",
              core::testing::HttpAnswer(
                  200, R"({"available":true,"chain_height":900,"height":899,"blocks_db_size":9})"));
  liar.Answer("/api/snapshot/state", core::testing::HttpAnswer(500, "{}"));
  const std::string not_a_store(64 << 10, 'x');
  const std::string good_state = core::testing::HttpAnswer(
      200, core::testing::Gzip(*util::ReadFile(dir + "/" + std::string(core::kSnapshotFileName))));
  struct Case {
    std::string name;
    std::string state;   // answer of the state route
    std::string blocks;  // answer of the blocks route
    std::string line;
  };
  const std::vector<Case> cases = {
      {"not a block database", good_state,
       core::testing::HttpAnswer(200, core::testing::Gzip(not_a_store)),
       "[FastSync] BlockDB-Download fehlgeschlagen: pruefung fehlgeschlagen: blockdb oeffnen "
       "fehlgeschlagen: invalid database"},
      {"copy breaks off", good_state,
       core::testing::HttpAnswer(200, core::testing::Gzip(store_bytes).substr(0, 5000)),
       "[FastSync] BlockDB-Download fehlgeschlagen: lesen fehlgeschlagen: unexpected EOF"},
  };
  core::FastSyncOptions o;
  o.client = core::testing::ClientFor({&liar});
  o.clock = &clock_;
  o.seed_bases = [&liar] { return std::vector<std::string>{liar.base()}; };
  o.genesis_timestamp = [this] { return clock_.UnixSeconds() - 86400; };
  core::FastSync sync(std::move(o));
  core::SetFastSyncFromSeeds([&sync](const std::string& d) { return sync.FastSyncFromSeeds(d); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    liar.Answer("/api/snapshot/state", c.state);
    liar.Answer("/api/snapshot/blocks", c.blocks);
    util::ScopedConsoleCapture console;
    EXPECT_FALSE(chain->ResetAndFastSync());
    EXPECT_THAT(console.text(), HasSubstr(c.line));
    EXPECT_EQ(chain->GetHeight(), height);
    EXPECT_EQ(chain->GetLastBlock()->hash, tip);
    EXPECT_TRUE(*util::ReadFile(store) == store_bytes);
  }
  core::SetFastSyncFromSeeds({});
  tasks_.RequestStop();
  tasks_.Join();
  ASSERT_TRUE(chain->Close().ok());
}

}  // namespace
}  // namespace zovuduv::api
