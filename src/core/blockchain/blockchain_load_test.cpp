// The start-up load: from a shared or own store with its inconsistency repairs, the other
// sources (none, fast sync, empty stores), the migration hook and legacy JSON chain files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"
#include "ruriro/tasks.h"

namespace zovuduv::core::chaintest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Starts real chains over stores kept in folders on disk and checks what each start leaves behind:
// console lines, height, RAM window, stored meta and ledger balances. LoadTest provides the
// folders, stores and seed files; a test prepares one of them and then starts a chain on it. Load
// alone reports its error, while InitBlockchain and NewBlockchain go on to a genesis chain when
// nothing could be loaded. LegacyTest adds JSON files as the source. The fast sync and migration
// hooks are set without naming a chain, so a test must install them before the start and TearDown
// must clear them.
void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class LoadTest : public ChainFixture {
 protected:
  // The hooks installed by the tests capture locals by reference, so one left in place would point
  // at dead variables when the next test starts a chain.
  void TearDown() override {
    SetFastSyncFromSeeds({});
    SetChainMigrationHook({});
    // The stop request comes before Join, which would otherwise wait for tasks that nobody has
    // told to end.
    tasks_.RequestStop();
    tasks_.Join();
  }
  // A shared-store chain in a folder of its own over `db`, its refresh task on our group.
  std::unique_ptr<Blockchain> Shared(std::shared_ptr<BlockDB> db) {
    std::unique_ptr<Blockchain> c = NewChain(std::move(db));
    // The chain keeps working with a raw pointer to the group. That holds because tasks_ is a
    // fixture member and outlives the chains, which are locals of the test bodies.
    c->SetBackgroundTasks(&tasks_);
    return c;
  }
  // A store on its own in a fresh folder (folder_ moves there).
  std::shared_ptr<BlockDB> FreshStore() {
    // The counter is shared with OwnDir and raised before use, so a store folder and an own folder
    // never get the same number within a test. Code that writes files into folder_ must run after
    // this call.
    folder_ = dir_.path() + "/store" + std::to_string(++chains_);
    return OpenDB();
  }
  // A folder on disk for a chain with its own store.
  std::string OwnDir() {
    const std::string d = dir_.path() + "/own" + std::to_string(++chains_);
    fs::create_directories(d);
    return d;
  }
  BlockchainOptions Options() {
    BlockchainOptions o;
    // This is the same clock that drives tasks_, so the chain and its background tasks agree on
    // the time.
    o.clock = &clock_;
    return o;
  }
  // A seed's complete store in its own folder: genesis and `n` more blocks, meta n + 1.
  std::string SeedStore(int n, const std::function<void(std::vector<Block>&)>& mutate = {}) {
    // Returns the path of the store file, not of its folder, so that a fast sync stub can move it
    // into a chain's folder with a single rename.
    const std::string d = OwnDir();
    std::vector<Block> blocks = {CreateGenesisBlock()};
    for (Block& b : Run(blocks[0], n)) blocks.push_back(std::move(b));
    // The change is made after the chain is built and before it is written, so the store holds the
    // damaged blocks exactly as mutate left them. An empty function means a sound store.
    if (mutate) mutate(blocks);
    auto db = BlockDB::Open(d);
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE((*db)->PutBatch(blocks).ok());
    // The meta height is the tip index plus one: n = 5 gives blocks #0 to #5 and a height of 6.
    EXPECT_TRUE((*db)->SaveMeta(blocks.size(), 1).ok());
    // The store is closed before its path is handed out, because the file will be moved and opened
    // by another chain.
    EXPECT_TRUE((*db)->Close().ok());
    return d + "/blocks.db";
  }
  // Works as a counter of applied blocks: the test blocks pay alice one unit each and genesis pays
  // her none, so a balance of 5 means five blocks above genesis went into the state.
  uint64_t AliceBalance(const Blockchain& c) { return LedgerCopy(c).BalanceOf(alice().address()); }

  ruriro::TaskGroup tasks_{&clock_};
};

// Contrasts the two repairs. Missing heights below the top run mean history that is still being
// filled in, so the lower blocks stay. A link that does not match means the lower blocks belong to
// another chain, so they go.
TEST_F(LoadTest, InconsistentStoreIsRepairedWithoutLosingHistoryFill) {
  struct Case {
    std::string name;
    // Fills a fresh store; returns the expected first stored height after the load.
    std::function<uint64_t(BlockDB&)> fill;
    std::vector<std::string> lines;
    uint64_t height;
    // Kept apart from height because a store with a gap or a late first block holds fewer blocks
    // than its height says.
    uint64_t stored_blocks;
    uint64_t alice;  // one coinbase per stored block above genesis
  };
  const Block genesis = CreateGenesisBlock();
  const Case cases[] = {
      {"tip-first history below the top run stays",
       [&](BlockDB& db) {
         // Run yields #1 to #9. Without #5 and #6 the store holds #0 to #4 and #7 to #9, which is
         // 8 blocks at height 10, and alice has 7 coinbases because genesis pays none.
         std::vector<Block> run = Run(genesis, 9);
         std::vector<Block> kept = {genesis};
         for (const Block& b : run) {
           if (b.index != 5 && b.index != 6) kept.push_back(b);
         }
         EXPECT_TRUE(db.PutBatch(kept).ok());
         EXPECT_TRUE(db.SaveMeta(10, 1).ok());
         return uint64_t{0};
       },
       {"[Blockchain] DB-Inkonsistenz erkannt! Blocks: 8, Luecken: 1, Konsistenter Bereich: "
        "#7-#9 (3 Blocks)\n",
        "[Blockchain] Tip-First-Sync-Pattern erkannt: History #0-... + Tip #7-#9. "
        "History-Fill-Blocks werden BEWAHRT (kein Loeschen).\n"},
       10,
       8,
       7},
      {"orphans below a broken link are deleted",
       [&](BlockDB& db) {
         std::vector<Block> run = Run(genesis, 149);
         // Element 0 of run is block #1, so offset 99 is #100 and 50 blocks, #100 to #149, are
         // stored.
         std::vector<Block> stored(run.begin() + 99, run.end());  // 100..149
         Block broken = run.back();
         // Next builds #150 on top of the copied #149, with a coinbase for alice so that the rule
         // of one per block still holds.
         broken = Next(broken, {Coinbase(150, alice().address())});
         broken.prev_hash = std::string(64, 'f');
         // Rehashing after the link is overwritten keeps the block's own hash valid, so the wrong
         // link to #149 is the only defect.
         broken = Rehash(broken);
         stored.push_back(broken);
         // The 49 blocks #151 to #199 build on the rehashed #150. The top run is therefore 50
         // sound blocks, and they are all that remains once #100 to #149 are deleted.
         for (Block& b : Run(broken, 49)) stored.push_back(std::move(b));
         EXPECT_TRUE(db.PutBatch(stored).ok());
         EXPECT_TRUE(db.SaveMeta(200, 1).ok());
         return uint64_t{150};
       },
       {"[Blockchain] Orphaned Blocks unter #150 geloescht — Chain startet jetzt ab #150 (kein "
        "Full-Resync noetig)\n"},
       200,
       50,
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<BlockDB> db = FreshStore();
    const uint64_t first = c.fill(*db);
    std::unique_ptr<Blockchain> chain = Shared(db);
    util::ScopedConsoleCapture capture;
    ASSERT_TRUE(chain->Load().ok());
    for (const std::string& line : c.lines) EXPECT_THAT(capture.text(), HasSubstr(line));
    EXPECT_EQ(chain->GetHeight(), c.height);
    EXPECT_EQ(db->GetFirstHeight(), first);
    EXPECT_EQ(db->Count(), c.stored_blocks);
    // The meta keeps the chain's height and not the number of stored blocks: 10 with 8 stored in
    // the first case, 200 with 50 in the second.
    EXPECT_EQ(db->LoadMeta().height, c.height);
    EXPECT_EQ(WindowIndexes(*chain).back(), c.height - 1);
    EXPECT_EQ(AliceBalance(*chain), c.alice);
  }
}

// The sibling never saw the blocks arrive. It has only the store to work from, so equal state and
// an equal window show that replaying stored blocks gives the same result as accepting them one by
// one.
TEST_F(LoadTest, LoadRebuildsTheStateOfTheStoredBlocks) {
  Grow(*chain_, 5);
  std::unique_ptr<Blockchain> sibling = Shared(db_);
  ASSERT_TRUE(sibling->Load().ok());
  EXPECT_EQ(sibling->GetHeight(), 6u);
  EXPECT_EQ(RoadState(*sibling), RoadState(*chain_));
  EXPECT_EQ(WindowIndexes(*sibling), WindowIndexes(*chain_));
}

TEST_F(LoadTest, UnreadableWindowFailsTheLoadAndKeepsTheWindow) {
  Grow(*chain_, 3);
  ASSERT_TRUE(db_->Update([](BlockDB::WriteTxn& w) -> util::Result<> {
                   // Writes straight into the bucket, past the block encoding, to plant an entry
                   // that cannot be decoded above the grown blocks #0 to #3.
                   return w.tx().Bucket(kBlocksBucket)->Put(HeightToKey(4), "{kein block");
                 })
                  .ok());
  std::unique_ptr<Blockchain> chain = Shared(db_);
  util::Result<> r = chain->Load();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("ram-window laden fehlgeschlagen: "));
  // The window of this new chain was empty before Load. It must still be empty, without the
  // readable blocks below #4, because a failed load may not leave part of a window behind.
  EXPECT_TRUE(WindowIndexes(*chain).empty());
}

TEST_F(LoadTest, NoDataFolderGivesAGenesisChain) {
  std::unique_ptr<Blockchain> chain = Blockchain::WithSharedDB("", nullptr, "", false, Options());
  // Load only reports that there is no source; making the genesis block is left to InitBlockchain.
  EXPECT_EQ(chain->Load().error().message(), "kein Datenverzeichnis konfiguriert");
  util::ScopedConsoleCapture capture;
  chain->InitBlockchain();
  EXPECT_THAT(capture.text(), HasSubstr("[Blockchain] Genesis-Block erstellt\n"));
  EXPECT_EQ(chain->GetHeight(), 1u);
  EXPECT_EQ(Tip(*chain).hash, GenesisBlockHash());
}

TEST_F(LoadTest, EmptySharedStoreSkipsFastSyncAndStartsAtGenesis) {
  bool fast_sync_called = false;
  // The stub records the call and also claims success, so a wrongly made call would show in the
  // flag.
  SetFastSyncFromSeeds([&](const std::string&) { return fast_sync_called = true; });
  std::shared_ptr<BlockDB> db = FreshStore();
  std::unique_ptr<Blockchain> chain = Shared(db);
  EXPECT_EQ(chain->Load().error().message(),
            "keine Chain-Daten gefunden (shared DB, warte auf P2P Quick Sync)");
  util::ScopedConsoleCapture capture;
  chain->InitBlockchain();
  EXPECT_THAT(capture.text(), HasSubstr("[Blockchain] Shared BlockDB leer — ueberspringe Fast "
                                        "Sync (P2P Quick Sync nach Start)\n"));
  EXPECT_THAT(capture.text(), HasSubstr("[Blockchain] Genesis-Block erstellt\n"));
  EXPECT_FALSE(fast_sync_called);
  // With an empty store the genesis fallback is written through, unlike after a failed load of a
  // store that holds blocks.
  EXPECT_EQ(db->LoadMeta().height, 1u);
  EXPECT_EQ(db->Get(0)->hash, GenesisBlockHash());
}

TEST_F(LoadTest, FailedLoadNeverOverwritesStoredBlocks) {
  // A store whose window cannot be read still holds a sibling's chain: the genesis fallback
  // must leave its blocks and meta alone.
  Grow(*chain_, 3);
  ASSERT_TRUE(db_->Update([](BlockDB::WriteTxn& w) -> util::Result<> {
                   return w.tx().Bucket(kBlocksBucket)->Put(HeightToKey(4), "{kein block");
                 })
                  .ok());
  // Block #1 is the one to compare, since genesis is the same in both chains and could not reveal
  // an overwrite. The copy is taken before the start that might change it.
  const Block stored_one = *db_->Get(1);
  std::unique_ptr<Blockchain> chain = Shared(db_);
  chain->InitBlockchain();
  EXPECT_EQ(chain->GetHeight(), 1u);
  // The 5 covers the unreadable entry at #4. Had the fallback saved its own meta, this would be 1.
  EXPECT_EQ(db_->LoadMeta().height, 5u);
  EXPECT_EQ(db_->Get(1)->hash, stored_one.hash);
}

TEST_F(LoadTest, OwnStoreWithoutDataTriesFastSyncThenGenesis) {
  const std::string dir = OwnDir();
  std::string asked;
  SetFastSyncFromSeeds([&](const std::string& d) {
    asked = d;
    return false;
  });
  util::ScopedConsoleCapture capture;
  // NewBlockchain has already loaded or created the chain when it returns, so the hook and the
  // console capture must be in place before this line.
  std::unique_ptr<Blockchain> chain = Blockchain::NewBlockchain(dir, Options());
  chain->SetBackgroundTasks(&tasks_);
  // The hook receives the chain's data folder, which is where a real delivery has to put its
  // blocks.db.
  EXPECT_EQ(asked, dir);
  EXPECT_THAT(capture.text(), HasSubstr("[Blockchain] Genesis-Block erstellt\n"));
  EXPECT_EQ(chain->GetHeight(), 1u);
  EXPECT_EQ(chain->GetBlockDB()->LoadMeta().height, 1u);
}

TEST_F(LoadTest, FastSyncedStoreIsUsedOnlyWhenItIsThisNetworksChain) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Block>&)> mutate;
    bool accepted;
  };
  const Case cases[] = {
      {"a sound store", {}, true},
      {"a foreign genesis",
       [](std::vector<Block>& blocks) {
         // Changing genesis changes its hash, so all later blocks are relinked and rehashed in
         // ascending order. The result is a chain that is consistent in itself and can be refused
         // only for its genesis.
         blocks[0].timestamp += 1;
         blocks[0] = Rehash(blocks[0]);
         blocks[1].prev_hash = blocks[0].hash;
         blocks[1] = Rehash(blocks[1]);
         for (size_t i = 2; i < blocks.size(); ++i) {
           blocks[i].prev_hash = blocks[i - 1].hash;
           blocks[i] = Rehash(blocks[i]);
         }
       },
       false},
      {"a broken link",
       [](std::vector<Block>& blocks) {
         blocks[3].prev_hash = std::string(64, 'a');
         // The new hash makes #3 valid on its own, so only links are wrong: #3 no longer names #2,
         // and #4 still names the old #3.
         blocks[3] = Rehash(blocks[3]);
       },
       false},
      {"a block whose hash is not its own",
       [](std::vector<Block>& blocks) { blocks[4].miner_name = "forged"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = OwnDir();
    const std::string seed = SeedStore(5, c.mutate);
    // Delivers once; a second start finds no seed.
    SetFastSyncFromSeeds([&](const std::string& d) {
      std::error_code ec;
      // The error code overload keeps a missing source from throwing. After the first move the
      // seed is gone, so the hook returns false when InitBlockchain runs below, and the start ends
      // at genesis.
      fs::rename(seed, d + "/blocks.db", ec);
      return !ec;
    });
    util::ScopedConsoleCapture capture;
    std::unique_ptr<Blockchain> chain = Blockchain::WithOwnDB(dir, Options());
    chain->SetBackgroundTasks(&tasks_);
    util::Result<> loaded = chain->Load();
    std::vector<std::string> rejected;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // Only the prefix is compared because the name of a set-aside store carries a varying
      // suffix.
      if (name.starts_with("blocks.db.rejected-")) rejected.push_back(name);
    }
    if (c.accepted) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      EXPECT_EQ(chain->GetHeight(), 6u);
      EXPECT_TRUE(rejected.empty());
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error().message(), "Fast Sync: BlockDB ungueltig (Genesis/Verkettung)");
      EXPECT_EQ(rejected.size(), 1u);
      // The foreign data is set aside, not used: a genesis chain in a fresh store.
      chain->InitBlockchain();
      EXPECT_EQ(chain->GetHeight(), 1u);
      EXPECT_EQ(chain->GetBlockDB()->Get(0)->hash, GenesisBlockHash());
      EXPECT_EQ(chain->GetBlockDB()->LoadMeta().height, 1u);
    }
    ASSERT_TRUE(chain->Close().ok());
  }
}

// Covers the same delivery through InitBlockchain, where success must end in the loaded chain and
// not in the genesis fallback. The seed's 6 blocks all fit in the RAM window, and alice gets 5
// coinbases.
TEST_F(LoadTest, InitBlockchainLoadsAFastSyncedStore) {
  const std::string dir = OwnDir();
  const std::string seed = SeedStore(5);
  SetFastSyncFromSeeds([&](const std::string& d) {
    fs::rename(seed, d + "/blocks.db");
    return true;
  });
  util::ScopedConsoleCapture capture;
  std::unique_ptr<Blockchain> chain = Blockchain::WithOwnDB(dir, Options());
  chain->SetBackgroundTasks(&tasks_);
  chain->InitBlockchain();
  EXPECT_THAT(capture.text(), HasSubstr("[Blockchain] Chain geladen: 6 Blöcke (RAM-Window: 6)\n"));
  EXPECT_EQ(chain->GetHeight(), 6u);
  EXPECT_EQ(AliceBalance(*chain), 5u);
}

TEST_F(LoadTest, FastSyncThatLeavesAnEmptyStoreFails) {
  const std::string dir = OwnDir();
  // Claims success without delivering a file. Load must look into the store itself instead of
  // relying on the hook's answer.
  SetFastSyncFromSeeds([](const std::string&) { return true; });
  std::unique_ptr<Blockchain> chain = Blockchain::WithOwnDB(dir, Options());
  util::Result<> r = chain->Load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Fast Sync: BlockDB nach Download leer");
}

TEST_F(LoadTest, MigrationHookRunsAfterTheLoadAndOnlyWarns) {
  int runs = 0;
  SetChainMigrationHook([&](Blockchain& c) -> util::Result<> {
    ++runs;
    // A height of 1 inside the hook shows that the genesis block was already in place when the
    // hook ran. The error it returns becomes a console warning and leaves the chain as it is.
    EXPECT_EQ(c.GetHeight(), 1u);
    return util::Error("schema kaputt");
  });
  std::shared_ptr<BlockDB> db = FreshStore();
  std::unique_ptr<Blockchain> chain = Shared(db);
  util::ScopedConsoleCapture capture;
  chain->InitBlockchain();
  EXPECT_EQ(runs, 1);
  EXPECT_THAT(capture.text(), HasSubstr("[Blockchain] Migration Warnung: schema kaputt\n"));
  EXPECT_EQ(chain->GetHeight(), 1u);
}

class LegacyTest : public LoadTest {
 protected:
  // The blocks genesis..n-1 as the legacy files hold them.
  std::vector<Block> Chain(int n) {
    std::vector<Block> blocks = {CreateGenesisBlock()};
    // Here n counts genesis, while Run counts only the blocks above it: Chain(5) asks Run for 4
    // and returns #0 to #4.
    for (Block& b : Run(blocks[0], n - 1)) blocks.push_back(std::move(b));
    return blocks;
  }
  static void WriteBlockFiles(const std::string& dir, const std::vector<Block>& blocks,
                              const std::vector<uint64_t>& which) {
    for (uint64_t i : which) {
      // File names carry the index padded to six digits, so block 3 is blocks/000003.json.
      WriteText(fs::path(dir) / "blocks" / util::Format("%06d.json", i), *EncodeBlock(blocks[i]));
    }
  }
};

// Block files are taken from #0 upwards until one is missing. With a meta height of 3 and files 0
// to 3, block #3 lies past the meta and is still picked up, giving height 4. With a meta height of
// 4 and no file 2, migration ends at height 2 and the files for #3 and #4 are not used.
TEST_F(LegacyTest, BlockFilesMigrateAsOneContiguousChain) {
  struct Case {
    std::string name;
    int64_t version;
    uint64_t meta_height;
    std::vector<uint64_t> files;
    uint64_t height;  // 1: not migrated, a genesis chain
    std::vector<std::string> lines;
    std::vector<std::string> absent_lines;
  };
  const Case cases[] = {
      {"version 1 is not the file format",
       1,
       3,
       {0, 1, 2},
       1,
       {"[Blockchain] Genesis-Block erstellt\n"},
       {"JSON-v2 erkannt"}},
      {"a file written after the meta is recovered",
       2,
       3,
       {0, 1, 2, 3},
       4,
       {"[Blockchain] JSON-v2 erkannt, migriere 3 Bloecke zu DizezDB...\n",
        "[Blockchain] Zusaetzlichen Block #3 nach Meta-Hoehe gefunden (Crash-Recovery)\n",
        "[Blockchain] Legacy blocks/ Verzeichnis entfernt\n",
        "[Blockchain] Migration abgeschlossen: 4 Bloecke von JSON → DizezDB\n"},
       {}},
      {"nothing above a hole below the meta height",
       2,
       4,
       {0, 1, 3, 4},
       2,
       {"[Blockchain] Migration: Block #2 nicht lesbar — 2 Bloecke migriert\n",
        "[Blockchain] Migration abgeschlossen: 2 Bloecke von JSON → DizezDB\n"},
       {"Crash-Recovery"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = OwnDir();
    const std::vector<Block> blocks = Chain(5);
    WriteBlockFiles(dir, blocks, c.files);
    WriteText(
        fs::path(dir) / "chain_meta.json",
        util::Format(R"({"height":%d,"difficulty":1,"version":%d})", c.meta_height, c.version));
    util::ScopedConsoleCapture capture;
    std::unique_ptr<Blockchain> chain = Blockchain::NewBlockchain(dir, Options());
    chain->SetBackgroundTasks(&tasks_);
    for (const std::string& line : c.lines) EXPECT_THAT(capture.text(), HasSubstr(line));
    for (const std::string& line : c.absent_lines) {
      EXPECT_THAT(capture.text(), Not(HasSubstr(line)));
    }
    EXPECT_EQ(chain->GetHeight(), c.height);
    EXPECT_EQ(chain->GetBlockDB()->LoadMeta().height, c.height);
    // The count equals the height only because a migrated chain starts at #0 and has no gaps.
    EXPECT_EQ(chain->GetBlockDB()->Count(), c.height);
    EXPECT_EQ(AliceBalance(*chain), c.height - 1);
    // Both version 2 cases end in a migration, which removes the legacy files. Version 1 is not
    // migrated, so its files must stay.
    const bool migrated = c.version > 1;
    EXPECT_EQ(fs::exists(fs::path(dir) / "blocks"), !migrated);
    EXPECT_EQ(fs::exists(fs::path(dir) / "chain_meta.json"), !migrated);
  }
}

// The meta announces two blocks but no block file exists, so there is nothing to take over and
// Load must fail instead of reporting an empty migration.
TEST_F(LegacyTest, MigrationWithoutAnyReadableBlockFails) {
  const std::string dir = OwnDir();
  WriteText(fs::path(dir) / "chain_meta.json", R"({"height":2,"difficulty":1,"version":2})");
  std::unique_ptr<Blockchain> chain = Blockchain::WithOwnDB(dir, Options());
  EXPECT_EQ(chain->Load().error().message(), "keine Bloecke zum Migrieren gefunden");
}

TEST_F(LegacyTest, WholeChainFileIsMigratedWithItsStateRebuilt) {
  const std::string dir = OwnDir();
  const std::vector<Block> blocks = Chain(4);
  std::string list;
  for (const Block& b : blocks) list += (list.empty() ? "" : ",") + *EncodeBlock(b);
  // The balances of the file are not taken over: the state comes from the blocks.
  WriteText(fs::path(dir) / "blockchain.json",
            R"({"blocks":[)" + list + R"(],"balances":{")" + alice().address() + R"(":999}})");
  util::ScopedConsoleCapture capture;
  std::unique_ptr<Blockchain> chain = Blockchain::NewBlockchain(dir, Options());
  chain->SetBackgroundTasks(&tasks_);
  EXPECT_THAT(capture.text(),
              HasSubstr("[Blockchain] Legacy-Format erkannt, migriere 4 Bloecke zu DizezDB...\n"));
  EXPECT_EQ(chain->GetHeight(), 4u);
  EXPECT_EQ(chain->GetBlockDB()->LoadMeta().height, 4u);
  // Four blocks with genesis give alice 3 coinbases; the 999 in the file would show up here if its
  // balances were used.
  EXPECT_EQ(AliceBalance(*chain), 3u);
  EXPECT_FALSE(fs::exists(fs::path(dir) / "blockchain.json"));
}

TEST_F(LegacyTest, FailedStoreWriteKeepsTheLegacyFiles) {
  // The files are the blocks' only copy until the store holds them.
  struct Case {
    std::string name;
    std::string file;  // what is written into the folder
    // The console warning is expected only for the whole chain file; for block files the test
    // checks the returned error alone.
    bool warns;
  };
  const std::vector<Block> blocks = Chain(3);
  std::string list;
  for (const Block& b : blocks) list += (list.empty() ? "" : ",") + *EncodeBlock(b);
  const Case cases[] = {
      {"whole chain file", "blockchain.json", true},
      {"block files", "chain_meta.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the store comes first, because it sets folder_ for the files written below and must
    // finish before writes begin to fail.
    std::shared_ptr<BlockDB> db = FreshStore();
    if (c.file == "blockchain.json") {
      WriteText(fs::path(folder_) / "blockchain.json", R"({"blocks":[)" + list + "]}");
    } else {
      WriteBlockFiles(folder_, blocks, {0, 1, 2});
      WriteText(fs::path(folder_) / "chain_meta.json",
                R"({"height":3,"difficulty":1,"version":2})");
    }
    std::unique_ptr<Blockchain> chain = Shared(db);
    // Only writes fail, so the legacy files and the store can still be read and the error comes
    // from saving the migrated blocks.
    fault_env_.SetHook([](const pagestore::FileOpInfo& op) {
      return pagestore::FaultDecision{.fail = op.op == pagestore::FileOp::kWrite};
    });
    util::ScopedConsoleCapture capture;
    util::Result<> r = chain->Load();
    // Cleared before the first ASSERT, which may leave the test, and before the second Load, which
    // needs working writes.
    fault_env_.ClearFaults();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("db-migration fehlgeschlagen: "));
    if (c.warns) {
      EXPECT_THAT(capture.text(), HasSubstr("[Blockchain] DB-Migration Warnung: "));
    }
    // A failed migration must leave no meta, or the next load would take the store for a filled
    // one.
    EXPECT_FALSE(db->LoadMeta().found);
    EXPECT_TRUE(fs::exists(fs::path(folder_) / c.file));
    // The next start, with a working store, migrates them.
    ASSERT_TRUE(chain->Load().ok());
    EXPECT_EQ(chain->GetHeight(), 3u);
    EXPECT_EQ(AliceBalance(*chain), 2u);
    // The legacy file may disappear only now, after the second Load has put its blocks into the
    // store.
    EXPECT_FALSE(fs::exists(fs::path(folder_) / c.file));
  }
}

// One file cannot be decoded because its index is text, the other decodes to an empty block list.
// Both give an error from Load and a genesis chain from a full start.
TEST_F(LegacyTest, UnusableChainFileGivesAGenesisChain) {
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {R"({"blocks":[{"index":"eins"}]})", "deserialisierung fehlgeschlagen: "},
      {R"({"blocks":[],"balances":{}})", "keine Bloecke zum Migrieren gefunden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string dir = OwnDir();
    WriteText(fs::path(dir) / "blockchain.json", c.text);
    std::unique_ptr<Blockchain> probe = Blockchain::WithOwnDB(dir, Options());
    util::Result<> r = probe->Load();
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith(c.error_prefix));
    // The probe shows the error that NewBlockchain would hide behind its fallback. It is closed
    // before a second chain opens a store in the same folder.
    ASSERT_TRUE(probe->Close().ok());
    util::ScopedConsoleCapture capture;
    std::unique_ptr<Blockchain> chain = Blockchain::NewBlockchain(dir, Options());
    chain->SetBackgroundTasks(&tasks_);
    EXPECT_THAT(capture.text(), HasSubstr("[Blockchain] Genesis-Block erstellt\n"));
    EXPECT_EQ(chain->GetHeight(), 1u);
  }
}

}  // namespace
}  // namespace zovuduv::core::chaintest
