// Chain resets: clearing chain and store (and the whole state, so that a later bootstrap ends
// where a node that never reset would), the full reset, rebinding a reopened store, the genesis
// start, the fast-sync reset that swaps in only a checked download, and the live snapshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"
#include "ruriro/tasks.h"

namespace zovuduv::core::chaintest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ResetTest : public ChainFixture {
 protected:
  void TearDown() override {
    SetFastSyncFromSeeds({});
    tasks_.RequestStop();
    tasks_.Join();
  }
  BlockchainOptions Options() {
    BlockchainOptions o;
    o.clock = &clock_;
    return o;
  }
  std::string OwnDir() {
    const std::string d = dir_.path() + "/own" + std::to_string(++chains_);
    fs::create_directories(d);
    return d;
  }
  // Blocks with coinbases, a transfer with a fee every other block (burns, nonces) and the
  // reward pool's share: everything a reset must take away.
  void GrowBusy(Blockchain& chain, int n) {
    for (int i = 0; i < n; ++i) {
      const Block tip = Tip(chain);
      std::vector<Transaction> txs = {Coinbase(tip.index + 1, alice().address(), 1000)};
      if (tip.index % 2 == 1) {
        txs.push_back(
            Transfer(alice(), bob().address(), 3, 2, tip.timestamp + kBlockSpacing, tip.index));
      }
      util::Result<> r = chain.AddBlock(Next(tip, std::move(txs)));
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }
  // A seed's store in a folder of its own: genesis and `n` more blocks, meta `meta` (n + 1
  // when negative). Returns the path of its blocks.db.
  std::string SeedStore(int n, const std::function<void(std::vector<Block>&)>& forge = {},
                        int64_t meta = -1) {
    const std::string d = OwnDir();
    std::vector<Block> blocks = {CreateGenesisBlock()};
    for (Block& b : Run(blocks[0], n)) blocks.push_back(std::move(b));
    if (forge) forge(blocks);
    auto db = BlockDB::Open(d);
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE((*db)->PutBatch(blocks).ok());
    EXPECT_TRUE((*db)->SaveMeta(meta < 0 ? blocks.size() : static_cast<uint64_t>(meta), 1).ok());
    EXPECT_TRUE((*db)->Close().ok());
    return d + "/blocks.db";
  }
  // Everything a reset that does not happen must leave.
  static std::string Everything(Blockchain& chain) {
    std::string out = Dump(chain);
    for (uint64_t i : WindowIndexes(chain)) out += "|w" + std::to_string(i);
    if (std::shared_ptr<BlockDB> db = chain.GetBlockDB()) out += "|" + StoreImage(*db);
    return out;
  }

  ruriro::TaskGroup tasks_{&clock_};
};

TEST_F(ResetTest, ClearChainForResetEmptiesEverythingUnlessArchived) {
  struct Case {
    std::string name;
    bool archive;
    bool force;
    bool cleared;
  };
  const Case cases[] = {
      {"ordinary chain", false, false, true},
      {"archive chain without the flag", true, false, false},
      {"archive chain with the flag", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    GrowBusy(*chain_, 6);
    ASSERT_GT(chain_->GetTotalBurned(), 0u);
    ASSERT_GT(Pool(*chain_), 0u);
    ASSERT_TRUE(chain_->GetValidatorState().has_value());
    Transaction pending = Transfer(alice(), carol().address(), 1, 0, kNow, 99);
    ASSERT_TRUE(chain_->Pool().AddTransaction(pending));
    chain_->SetArchiveMode(c.archive);
    const std::string before = Everything(*chain_);

    util::ScopedConsoleCapture capture;
    chain_->ClearChainForReset(c.force);
    if (!c.cleared) {
      EXPECT_EQ(capture.text(),
                "[Blockchain] ClearChainForReset: BLOCKIERT — ArchiveMode aktiv (Seed-Node). "
                "Chain bleibt erhalten.\n");
      EXPECT_EQ(Everything(*chain_), before);
      continue;
    }
    EXPECT_EQ(capture.text(),
              "[Blockchain] ClearChainForReset: Chain und DB geleert (Difficulty: 0)\n");
    EXPECT_EQ(chain_->GetHeight(), 0u);
    EXPECT_TRUE(WindowIndexes(*chain_).empty());
    EXPECT_FALSE(db_->GetLastHeight().has_value());
    EXPECT_EQ(db_->LoadMeta().height, 0u);
    const LedgerState l = LedgerCopy(*chain_);
    EXPECT_TRUE(l.balances.empty());
    EXPECT_TRUE(l.nonces.empty());
    EXPECT_EQ(l.total_burned, 0u);
    EXPECT_EQ(l.bodrr_pool_zivi, 0u);
    EXPECT_EQ(l.bodrr_last_payout_day, "");
    EXPECT_EQ(l.totmann_auto_last_sweep_day, "");
    EXPECT_FALSE(chain_->GetValidatorState().has_value());
    EXPECT_EQ(chain_->Pool().Count(), 0u);
    EXPECT_EQ(chain_->Pool().KnownCount(), 0u);
  }
}

TEST_F(ResetTest, ResetThenBootstrapEndsWhereAFreshNodeEnds) {
  GrowBusy(*chain_, 40);
  std::vector<Block> run;
  for (uint64_t h = 0; h < chain_->GetHeight(); ++h) run.push_back(*chain_->GetBlockSafe(h));

  // A node that never held anything, given the same run.
  folder_ = dir_.path() + "/fresh";
  std::unique_ptr<Blockchain> fresh = NewChain(OpenDB());
  ASSERT_TRUE(fresh->BootstrapFromBlocks(run).ok());

  // The same node resets its own chain and takes the run again; a second, different history
  // in between makes any leftover visible.
  Restart();
  GrowBusy(*chain_, 9);
  ASSERT_TRUE(chain_->AddBlock(Next(Tip(*chain_), {Coinbase(10, carol().address(), 55)})).ok());
  chain_->ClearChainForReset();
  ASSERT_TRUE(chain_->BootstrapFromBlocks(run).ok());
  EXPECT_EQ(chain_->ComputeStateHash(), fresh->ComputeStateHash());
  EXPECT_EQ(chain_->ComputeStateHash(), run.back().state_hash);
  EXPECT_EQ(RoadState(*chain_), RoadState(*fresh));
  EXPECT_EQ(chain_->GetBalance(carol().address()), 0u);
}

TEST_F(ResetTest, FullResetAndGenesisStart) {
  // Without a store there is nothing to reset.
  {
    std::unique_ptr<Blockchain> bare =
        Blockchain::WithSharedDB(folder_, nullptr, folder_, false, Options());
    ASSERT_TRUE(bare->InitBlockchainV2(CreateGenesisBlock()).ok());
    const std::string before = Dump(*bare);
    EXPECT_FALSE(bare->ForceFullReset());
    EXPECT_EQ(Dump(*bare), before);
  }
  GrowBusy(*chain_, 4);
  util::ScopedConsoleCapture capture;
  EXPECT_EQ(chain_->BootstrapGenesis(), 5u);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(StoreImage(*db_).substr(0, 6), "meta:5");

  EXPECT_TRUE(chain_->ForceFullReset());
  EXPECT_EQ(StoreImage(*db_), "meta:0");
  EXPECT_EQ(chain_->GetHeight(), 0u);
  EXPECT_EQ(chain_->GetTotalBurned(), 0u);

  EXPECT_EQ(chain_->BootstrapGenesis(), 1u);
  EXPECT_EQ(capture.text(),
            "[Blockchain] ForceFullReset: DB vollständig geleert (korrupter Zustand behoben)\n"
            "[Blockchain] BootstrapGenesis: Genesis-Block (#0) angelegt (Hash: " +
                GenesisBlockHash().substr(0, 16) + "...)\n");
  EXPECT_EQ(db_->Get(0)->hash, GenesisBlockHash());
  EXPECT_EQ(db_->LoadMeta().height, 1u);
  EXPECT_EQ(chain_->GetHeight(), 1u);
  EXPECT_EQ(Tip(*chain_).hash, GenesisBlockHash());
  // The chain goes on from there.
  Grow(*chain_, 2);
  EXPECT_EQ(chain_->GetHeight(), 3u);
}

TEST_F(ResetTest, RebindTakesOnlyAStoreItsSnapshotsBelongBeside) {
  // The two layouts the node program makes: a chain over the data folder's shared store (its
  // snapshots in that folder), and a node that began with a store of its own in its node folder
  // (snapshots there) until the first restart moves it into the data folder.
  const std::string data = dir_.path() + "/data";
  fs::create_directories(data + "/node1");
  std::unique_ptr<Blockchain> own = Blockchain::WithOwnDB(data + "/node1", Options());
  own->SetBackgroundTasks(&tasks_);
  struct Case {
    Blockchain* chain;
    std::string dir;
    bool accepted;
  };
  const Case cases[] = {
      {chain_.get(), folder_, true},
      {chain_.get(), folder_ + "/", true},
      {chain_.get(), folder_ + "/elsewhere", false},
      // A shared chain's snapshots stay where its store was.
      {chain_.get(), dir_.path(), false},
      {own.get(), data, true},
      {own.get(), data + "/", true},
      {own.get(), data + "/node1", true},
      {own.get(), dir_.path(), false},
      {own.get(), data + "/node2", false},
  };
  for (const Case& c : cases) {
    util::Result<> r = c.chain->CheckRebindFolder(c.dir);
    EXPECT_EQ(r.ok(), c.accepted) << c.dir;
    if (!r.ok()) {
      EXPECT_THAT(r.error().message(), StartsWith("RebindSharedBlockDB abgelehnt: Verzeichnis "));
    }
  }

  GrowBusy(*chain_, 5);
  const std::string state = RoadState(*chain_);
  chain_->SetBackgroundTasks(&tasks_);
  // A refused store changes nothing and is reported to the caller.
  const std::string before = Everything(*chain_);
  EXPECT_FALSE(chain_->RebindSharedBlockDB(db_, folder_ + "/elsewhere").ok());
  EXPECT_EQ(Everything(*chain_), before);

  // The store reopened where it was: the chain is empty until it loads again.
  ASSERT_TRUE(db_->Close().ok());
  db_ = OpenDB();
  ASSERT_TRUE(chain_->RebindSharedBlockDB(db_, folder_).ok());
  EXPECT_EQ(chain_->GetHeight(), 0u);
  EXPECT_FALSE(chain_->OwnsBlockDB());
  EXPECT_EQ(chain_->GetBlockDB(), db_);
  ASSERT_TRUE(chain_->Load().ok());
  EXPECT_EQ(chain_->GetHeight(), 6u);
  EXPECT_EQ(RoadState(*chain_), state);

  // The node with a store of its own takes a shared store of its data folder; its own store is
  // closed with its last holder, and the chain loads what the shared store holds.
  ASSERT_TRUE(own->InitBlockchainV2(CreateGenesisBlock()).ok());
  std::weak_ptr<BlockDB> own_store = own->GetBlockDB();
  ASSERT_FALSE(own_store.expired());
  auto shared = BlockDB::Open(data, {});
  ASSERT_TRUE(shared.ok());
  {
    std::vector<Block> blocks;
    for (uint64_t h = 0; h < 6; ++h) blocks.push_back(*db_->Get(h));
    ASSERT_TRUE((*shared)->PutBatch(blocks).ok());
    ASSERT_TRUE((*shared)->SaveMeta(6, 1).ok());
  }
  ASSERT_TRUE(own->RebindSharedBlockDB(*shared, data).ok());
  EXPECT_TRUE(own_store.expired());
  EXPECT_FALSE(own->OwnsBlockDB());
  EXPECT_EQ(own->GetBlockDB(), *shared);
  ASSERT_TRUE(own->Load().ok());
  EXPECT_EQ(own->GetHeight(), 6u);
  EXPECT_EQ(Tip(*own).hash, Tip(*chain_).hash);
  EXPECT_EQ(own->GetBalance(bob().address()), chain_->GetBalance(bob().address()));
  EXPECT_EQ(own->GetTotalBurned(), chain_->GetTotalBurned());
  // Bound once, it takes the data folder's store again (a second restore or a wipe).
  EXPECT_TRUE(own->CheckRebindFolder(data).ok());
}

TEST_F(ResetTest, FastSyncResetSwapsInOnlyACheckedDownload) {
  // A chain over the shared store never resets itself this way.
  {
    const std::string before = Everything(*chain_);
    bool asked = false;
    SetFastSyncFromSeeds([&](const std::string&) { return asked = true; });
    util::ScopedConsoleCapture capture;
    EXPECT_FALSE(chain_->ResetAndFastSync());
    EXPECT_EQ(capture.text(),
              "[FastSync-Reset] Shared BlockDB — ueberspringe FastSync, nutze P2P Quick Sync\n");
    EXPECT_FALSE(asked);
    EXPECT_EQ(Everything(*chain_), before);
  }

  struct Case {
    std::string name;
    // Fills the download folder; false: the seeds did not deliver.
    std::function<bool(const std::string& dir)> deliver;
    bool replaced;
    std::string line;
  };
  const auto from = [](std::string store) {
    return [store](const std::string& dir) {
      fs::create_directories(dir);
      std::error_code ec;
      fs::rename(store, dir + "/blocks.db", ec);
      return !ec;
    };
  };
  const auto foreign_genesis = [](std::vector<Block>& blocks) {
    blocks[0] = GenesisBlockFor(kDefaultGenesisTimestamp + 1);
    for (size_t i = 1; i < blocks.size(); ++i) {
      blocks[i].prev_hash = blocks[i - 1].hash;
      blocks[i] = Rehash(blocks[i]);
    }
  };
  const auto broken_link = [](std::vector<Block>& blocks) {
    blocks[4].prev_hash = blocks[2].hash;
    blocks[4] = Rehash(blocks[4]);
  };
  const Case cases[] = {
      {"no seed answers", [](const std::string&) { return false; }, false,
       "[FastSync-Reset] Kein Seed erreichbar — Chain bleibt unveraendert\n"},
      {"half a download",
       [](const std::string& dir) {
         fs::create_directories(dir);
         return false;
       },
       false, "[FastSync-Reset] Kein Seed erreichbar — Chain bleibt unveraendert\n"},
      {"a store of another network", from(SeedStore(7, foreign_genesis)), false,
       "[FastSync-Reset] Download abgelehnt: BlockDB ungueltig (Genesis/Verkettung) — Chain "
       "bleibt unveraendert\n"},
      {"a store with a broken link", from(SeedStore(7, broken_link)), false,
       "[FastSync-Reset] Download abgelehnt: BlockDB ungueltig (Genesis/Verkettung) — Chain "
       "bleibt unveraendert\n"},
      {"a store whose meta names no chain", from(SeedStore(7, {}, 0)), false,
       "[FastSync-Reset] BlockDB nach Download leer\n"},
      {"a store whose meta names more than it holds", from(SeedStore(7, {}, 20)), false,
       "[FastSync-Reset] Download abgelehnt: BlockDB ungueltig (Genesis/Verkettung) — Chain "
       "bleibt unveraendert\n"},
      {"this network's chain", from(SeedStore(7)), true,
       "[FastSync-Reset] Erfolgreich! Chain bei Height 8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = OwnDir();
    SetFastSyncFromSeeds([](const std::string&) { return false; });
    std::unique_ptr<Blockchain> own = Blockchain::NewBlockchain(dir, Options());
    own->SetBackgroundTasks(&tasks_);
    GrowBusy(*own, 3);
    const std::string before = Everything(*own);
    const std::string old_path = own->GetBlockDBPath();

    // The download runs while the chain still answers: a reader must not wait for it.
    std::string asked;
    bool reader_waited = false;
    SetFastSyncFromSeeds([&](const std::string& d) {
      asked = d;
      std::future<uint64_t> height =
          std::async(std::launch::async, [&] { return own->GetHeight(); });
      reader_waited = height.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
      return c.deliver(d);
    });
    util::ScopedConsoleCapture capture;
    const bool replaced = own->ResetAndFastSync();
    SetFastSyncFromSeeds({});
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_FALSE(reader_waited);
    EXPECT_THAT(capture.text(),
                StartsWith("[FastSync-Reset] Chain komplett divergiert — starte Neuaufbau per "
                           "Fast Sync...\n"));
    EXPECT_THAT(capture.text(), HasSubstr(c.line));
    // The download folder is gone either way, and nothing else was left beside the store.
    EXPECT_NE(asked, dir);
    EXPECT_FALSE(fs::exists(asked));
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("before-fastsync")));
    }
    EXPECT_EQ(own->GetBlockDBPath(), old_path);
    if (!c.replaced) {
      EXPECT_EQ(Everything(*own), before);
      continue;
    }
    EXPECT_EQ(own->GetHeight(), 8u);
    EXPECT_EQ(own->GetBlockDB()->LoadMeta().height, 8u);
    EXPECT_EQ(Tip(*own).index, 7u);
    // Seven coinbases of 1 from the seed's blocks; none of the old chain's.
    EXPECT_EQ(own->GetBalance(alice().address()), 7u);
    EXPECT_EQ(own->GetTotalBurned(), 0u);
  }
}

TEST_F(ResetTest, LiveSnapshots) {
  folder_ = dir_.path() + "/empty";
  std::unique_ptr<Blockchain> empty = NewChain(OpenDB());
  EXPECT_EQ(empty->CreateFreshSnapshot().error().message(), "keine Blöcke vorhanden");
  EXPECT_EQ(empty->CreateVerifiedSnapshot().error().message(), "keine Blöcke vorhanden");

  Restart();
  GrowBusy(*chain_, 5);
  util::Result<std::string> json = chain_->CreateFreshSnapshot();
  ASSERT_TRUE(json.ok()) << json.error().message();
  util::Result<StateSnapshot> parsed = ParseStateSnapshot(*json);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->height, 5u);
  EXPECT_EQ(parsed->state_hash, Tip(*chain_).state_hash);
  util::Result<StateSnapshot> verified = chain_->CreateVerifiedSnapshot();
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_EQ(verified->block_hash, Tip(*chain_).hash);
  EXPECT_EQ(verified->state_hash, Tip(*chain_).state_hash);
}

}  // namespace
}  // namespace zovuduv::core::chaintest
