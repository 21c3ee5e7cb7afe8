/*
 * Tests one chain object together with its block database: the window of recent blocks in memory,
 * saving, pruning, state snapshots, copying the store and closing it. The blocks are synthetic and
 * enter through AppendBlock, which checks that a block follows the tip but does not store it; Save
 * or SaveAll then writes to the database. Methods ending in Locked are called with the chain's
 * lock held, their plain counterparts without it. Each test that builds a chain pins the
 * environment settings first, so the process environment cannot change the results. Where it
 * matters what reached the file, the store is closed and opened again.
 */
#include "core/blockchain/blockchain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/env.h"
#include "core/ledger/credit_ops.h"
#include "pagestore/errors.h"
#include "pagestore/fault_env.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"
#include "util/sync.h"

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// A hash longer than 16 characters whose first 16 tell blocks and variants apart.
std::string HashOf(uint64_t index, char variant = 'a') {
  // Twelve digits and four variant letters make the first 16 characters, so HashOf(7, 'b') begins
  // with 000000000007bbbb, the part that the conflict message in the save test prints. The index
  // may have at most 12 digits, because 12 - h.size() is unsigned.
  std::string h = std::to_string(index);
  h.insert(0, 12 - h.size(), '0');
  return h + std::string(4, variant) + "-tail-of-the-hash";
}

// The previous hash is that of variant 'a', so both variants of a block fit on the same
// predecessor. The transaction hash depends on the index alone, so they share an index entry too.
// The miner address serves as a marker for which copy of a block the store holds.
Block MakeBlock(uint64_t index, char variant = 'a', std::string miner_address = "zidestored") {
  Block b;
  b.index = index;
  b.timestamp = 1'700'000'000 + static_cast<int64_t>(index) * 30;
  b.prev_hash = index == 0 ? "" : HashOf(index - 1);
  b.hash = HashOf(index, variant);
  b.miner_name = "node1";
  b.miner_address = std::move(miner_address);
  b.transactions = {
      Transaction{.hash = "tx-" + std::to_string(index), .type = "coinbase", .to = "zidea"}};
  b.transactions_null = false;
  return b;
}

std::vector<Block> Blocks(uint64_t from, uint64_t to_exclusive) {
  std::vector<Block> out;
  for (uint64_t i = from; i < to_exclusive; ++i) out.push_back(MakeBlock(i));
  return out;
}

// Takes the reader lock itself, so it must not be called by a test that holds the writer lock.
std::vector<uint64_t> WindowIndexes(Blockchain& chain) {
  util::ReaderLock lock(&chain.mu());
  std::vector<uint64_t> out;
  for (const Block& b : chain.WindowLocked()) out.push_back(b.index);
  return out;
}

// A chain over a block database in a temporary folder, snapshots beside it.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = BlockDB::Open(dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    chain_ = Blockchain::WithSharedDB(dir_.path(), db_, dir_.path(), false);
  }

  // Declaration order matters: the chain goes first on destruction, then the store handle, then
  // the folder beneath them, and the pinned settings last.
  config::ScopedEnvSettings env_{config::EnvSettings{}};
  testsupport::TempDir dir_{"chain"};
  std::shared_ptr<BlockDB> db_;
  std::unique_ptr<Blockchain> chain_;
};

// --- Window ---

TEST_F(ChainTest, WindowServesRecentBlocksAndStoreTheRest) {
  ASSERT_EQ(chain_->BlockRAMWindow(), 200u);
  // The blocks are put in the store separately because AppendBlock fills memory only. After 1000
  // appends the window of 200 holds #800 to #999.
  ASSERT_TRUE(db_->PutBatch(Blocks(0, 1000)).ok());
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(chain_->AppendBlock(MakeBlock(i)).ok());
  const std::vector<uint64_t> window = WindowIndexes(*chain_);
  ASSERT_EQ(window.size(), 200u);
  EXPECT_EQ(window.front(), 800u);
  EXPECT_EQ(window.back(), 999u);
  EXPECT_EQ(chain_->GetHeight(), 1000u);

  // With the store emptied only the window still answers: 799 came from the store.
  EXPECT_EQ(chain_->GetBlockSafe(799)->hash, HashOf(799));
  // Both ends of the range are deleted. Block #799 was readable a moment ago and is now gone,
  // while #800 still answers, which marks the exact border between store and window.
  ASSERT_TRUE(db_->DeleteRange(0, 999).ok());
  EXPECT_EQ(chain_->GetBlockSafe(799), std::nullopt);
  EXPECT_EQ(chain_->GetBlockSafe(800)->hash, HashOf(800));
  EXPECT_EQ(chain_->GetBlockSafe(999)->hash, HashOf(999));
  EXPECT_EQ(chain_->GetBlockSafe(1000), std::nullopt);

  // A block that does not follow the tip is refused and changes nothing.
  util::Result<> gap = chain_->AppendBlock(MakeBlock(1001));
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().message(), "block #1001 folgt nicht auf #999");
  EXPECT_EQ(chain_->GetHeight(), 1000u);
}

TEST_F(ChainTest, WindowSizeComesFromTheEnvironmentSetting) {
  {
    config::EnvSettings s;
    s.block_ram_window = 32;
    // Overrides the fixture's settings until the end of this block, covering both the construction
    // and the appends. With a window of 32, 50 blocks leave #18 to #49.
    config::ScopedEnvSettings env(s);
    auto chain = Blockchain::WithSharedDB(dir_.path(), db_, dir_.path(), false);
    for (uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(chain->AppendBlock(MakeBlock(i)).ok());
    EXPECT_EQ(WindowIndexes(*chain).size(), 32u);
    EXPECT_EQ(WindowIndexes(*chain).front(), 18u);
  }
  // With the default of 200 a chain at height 50 keeps all of its blocks.
  for (uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(chain_->AppendBlock(MakeBlock(i)).ok());
  EXPECT_EQ(WindowIndexes(*chain_).size(), 50u);
  EXPECT_EQ(WindowIndexes(*chain_).front(), 0u);
}

TEST(ChainWithoutDBTest, HeightsStayBlockIndexesAfterTrimming) {
  config::ScopedEnvSettings env(config::EnvSettings{});
  auto chain = Blockchain::WithSharedDB("", nullptr, "", false);
  EXPECT_EQ(chain->GetHeight(), 0u);
  EXPECT_EQ(chain->GetBlockSafe(0), std::nullopt);
  // With no store behind it, trimming loses blocks for good: 250 appends leave #50 to #249. The
  // height still has to be the tip's index plus one, 250, and not the 200 blocks held, or lookups
  // by index would shift.
  for (uint64_t i = 0; i < 250; ++i) ASSERT_TRUE(chain->AppendBlock(MakeBlock(i)).ok());
  EXPECT_EQ(chain->GetHeight(), 250u);
  EXPECT_EQ(chain->GetBlockSafe(49), std::nullopt);  // trimmed: gone
  EXPECT_EQ(chain->GetBlockSafe(50)->index, 50u);
  EXPECT_EQ(chain->GetBlockSafe(249)->index, 249u);
  EXPECT_EQ(chain->GetBlockSafe(250), std::nullopt);

  // Both iterations run under this reader lock, taken here by the caller. GetBlockSafe and
  // GetHeight were called before it was taken.
  util::ReaderLock lock(&chain->mu());
  std::vector<uint64_t> forward, backward;
  ASSERT_TRUE(chain
                  ->ForEachBlock([&](const Block& b) -> util::Result<> {
                    forward.push_back(b.index);
                    return util::Ok();
                  })
                  .ok());
  util::Result<> stopped = chain->ForEachBlockReverse([&](const Block& b) -> util::Result<> {
    backward.push_back(b.index);
    // An error from the callback ends the walk and comes back unchanged to the caller, so after
    // #249 and #248 nothing more is visited.
    if (backward.size() == 2) return util::Error("genug");
    return util::Ok();
  });
  EXPECT_EQ(forward.size(), 200u);
  EXPECT_EQ(forward.front(), 50u);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "genug");
  EXPECT_THAT(backward, ElementsAre(249, 248));
}

TEST(SummarizeBlockTxTypesTest, Census) {
  auto block_of = [](std::vector<std::string> types) {
    Block b;
    for (std::string& t : types) b.transactions.push_back(Transaction{.type = std::move(t)});
    return b;
  };
  struct Case {
    std::vector<std::string> types;
    int n;
    std::string want;
  };
  // Types are listed in the order they first appear, not by name or count: a:1 stands before b:2,
  // and transfer before coinbase. The number limits how many types are listed and +1 stands for
  // the c left over; 0 means no limit, and a limit equal to the number of types adds no suffix.
  const Case cases[] = {
      {{"a", "b", "b", "c"}, 2, "a:1,b:2,+1"},
      {{"transfer", "transfer", "coinbase", "transfer", "validator_alive"},
       8,
       "transfer:3,coinbase:1,validator_alive:1"},
      {{"a", "b", "c"}, 0, "a:1,b:1,c:1"},
      {{"a", "b", "c"}, 3, "a:1,b:1,c:1"},
      {{"", "x", ""}, 8, "(leer):2,x:1"},
      {{}, 8, ""},
  };
  for (const Case& c : cases) {
    const Block b = block_of(c.types);
    EXPECT_EQ(SummarizeBlockTxTypes(&b, c.n), c.want) << c.want;
  }
  EXPECT_EQ(SummarizeBlockTxTypes(nullptr, 8), "");
}

// --- Save ---

TEST(ChainSaveTest, SaveChecksHeightAndStoredHash) {
  struct Case {
    std::string name;
    std::vector<Block> stored;
    uint64_t db_height;
    Block tip;
    std::string want_error;  // empty: success
    uint64_t want_db_height;
    std::string want_address_at_tip;  // the stored block's miner address afterwards
  };
  const std::string conflict =
      "blockdb konflikt: block #7 existiert bereits mit anderem hash (db=000000000007aaaa "
      "neu=000000000007bbbb)";
  // Both candidates carry the address zidetip, while stored blocks carry zidestored. The address
  // read back afterwards thus tells whether Save wrote the tip, even when the hash is the same.
  const Block same = MakeBlock(7, 'a', "zidetip");
  const Block other = MakeBlock(7, 'b', "zidetip");
  // The outcome depends on the tip's index, the chain's store height and the stored keys. A
  // different hash at an index is refused, below the height or at the tip. With height 7 and last
  // key #6, #9 is a gap; with a stale height of 5 but last key #8, the same #9 follows and is
  // written. An index below the height that is no longer stored, such as #5 with only #6 kept,
  // counts as pruned and succeeds without a write.
  const Case cases[] = {
      {"same hash below the height: nothing written",
       {MakeBlock(7)},
       10,
       same,
       "",
       10,
       "zidestored"},
      {"another hash below the height", {MakeBlock(7)}, 10, other, conflict, 10, "zidestored"},
      {"same hash at the tip: written again", {MakeBlock(7)}, 8, same, "", 8, "zidetip"},
      {"another hash at the tip", {MakeBlock(7)}, 8, other, conflict, 8, "zidestored"},
      {"stored above the height: the height catches up",
       {MakeBlock(7)},
       3,
       same,
       "",
       8,
       "zidestored"},
      {"a gap above the last key", Blocks(0, 7), 7, MakeBlock(9, 'a', "zidetip"),
       "blockdb sequenz-fehler: erwarte #7, erhalte #9", 7, "(none)"},
      {"a pruned height", {MakeBlock(6)}, 7, MakeBlock(5, 'a', "zidetip"), "", 7, "(none)"},
      {"a stale height below the last key", Blocks(6, 9), 5, MakeBlock(9, 'a', "zidetip"), "", 10,
       "zidetip"},
      {"a fresh store", {}, 0, MakeBlock(0, 'a', "zidetip"), "", 1, "zidetip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ScopedEnvSettings env(config::EnvSettings{});
    testsupport::TempDir dir("chain-save");
    auto db = BlockDB::Open(dir.path());
    ASSERT_TRUE(db.ok());
    if (!c.stored.empty()) {
      ASSERT_TRUE((*db)->PutBatch(c.stored).ok());
    }
    // The stored blocks came with their own index entries.
    const std::optional<uint64_t> indexed_before =
        (*db)->GetBlockHeightByTxHash(c.tip.transactions[0].hash);
    auto chain = Blockchain::WithSharedDB(dir.path(), *db, dir.path(), false);
    util::WriterLock lock(&chain->mu());
    // An empty window takes a first block of any index, which lets a case start at #7 without its
    // predecessors. The store height is set after the append, so Save sees exactly the case's
    // value.
    ASSERT_TRUE(chain->AppendBlockLocked(c.tip).ok());
    chain->SetDBHeightLocked(c.db_height);
    util::Result<> r = chain->SaveLocked();
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_error);
    }
    EXPECT_EQ(chain->DBHeightLocked(), c.want_db_height);
    util::Result<Block> at_tip = (*db)->Get(c.tip.index);
    EXPECT_EQ(at_tip.ok() ? at_tip->miner_address : "(none)", c.want_address_at_tip);
    const bool written = c.want_address_at_tip == "zidetip";
    // A written block lands with its index entries and the meta; a skipped one leaves both.
    EXPECT_EQ((*db)->GetBlockHeightByTxHash(c.tip.transactions[0].hash),
              written ? std::optional<uint64_t>(c.tip.index) : indexed_before);
    // PutBatch wrote blocks but no meta, so a meta height of 0 shows that Save skipped its write.
    // This holds even where the height in memory moved up from 3 to 8.
    EXPECT_EQ((*db)->LoadMeta().height, written ? c.tip.index + 1 : 0);
  }
}

TEST_F(ChainTest, SaveWithoutFolderBlockOrStoreDoesNothing) {
  EXPECT_TRUE(chain_->Save().ok());  // empty window
  EXPECT_FALSE(db_->LoadMeta().found);
  // A store is given but the data folder is empty. Save then reports success without writing, so
  // the store's count stays 0 although the window has a block.
  auto no_dir = Blockchain::WithSharedDB("", db_, "", false);
  ASSERT_TRUE(no_dir->AppendBlock(MakeBlock(0)).ok());
  EXPECT_TRUE(no_dir->Save().ok());
  EXPECT_EQ(db_->Count(), 0u);
}

// A commit that failed after its meta page reached the file stored the block: Save reads it
// back and succeeds. A commit that failed before stored nothing and Save says so.
TEST_F(ChainTest, SaveAfterFailedCommit) {
  struct Case {
    std::string name;
    bool fail_meta_flush;  // else the first data write fails
    bool want_ok;
  };
  const Case cases[] = {
      {"flush after the meta write fails", true, true},
      {"data write fails", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir("chain-fault");
    pagestore::FaultInjectionEnv env;
    {
      auto db = BlockDB::Open(dir.path(), {.env = &env});
      ASSERT_TRUE(db.ok());
      auto chain = Blockchain::WithSharedDB(dir.path(), *db, dir.path(), false);
      ASSERT_TRUE(chain->AppendBlock(MakeBlock(0)).ok());
      ASSERT_TRUE(chain->Save().ok());
      ASSERT_TRUE(chain->AppendBlock(MakeBlock(1)).ok());

      // Writes below this offset, the first two pages of the file, are taken as meta page writes.
      const uint64_t meta_end = 2 * env.PageSize();
      bool failed = false;
      bool meta_written = false;
      if (c.fail_meta_flush) {
        // Remembers whether the latest write was to a meta page and fails the first flush that
        // follows such a write. By then the new meta is in the file, so the block can be read back
        // despite the error. The `failed` flag lets later flushes through.
        env.SetHook([&](const pagestore::FileOpInfo& op) {
          if (op.op == pagestore::FileOp::kWrite) meta_written = op.offset < meta_end;
          if (op.op == pagestore::FileOp::kSync && meta_written && !failed) {
            failed = true;
            return pagestore::FaultDecision{.fail = true};
          }
          return pagestore::FaultDecision{};
        });
      } else {
        // The first write of the commit fails, before any meta page could point to the new block.
        // Block #0 was saved earlier, so the store must still stand at height 1.
        env.FailNth(pagestore::FileOp::kWrite, 1);
      }
      util::Result<> r = chain->Save();
      env.ClearFaults();
      // Guards the test itself: if the hook never fired, a successful Save would prove nothing. In
      // the other case the flag is not used and stays false.
      EXPECT_EQ(failed, c.fail_meta_flush);
      if (c.want_ok) {
        EXPECT_TRUE(r.ok()) << r.error().message();
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().message(), HasSubstr("blockdb put fehlgeschlagen: "));
        EXPECT_TRUE(r.error().Is(pagestore::ErrInjectedFault()));
      }
      chain.reset();
      // The store is closed and reopened so that the checks below see what the file holds and not
      // what was kept in memory. The fault environment is declared outside this scope because both
      // openings use it.
      ASSERT_TRUE((*db)->Close().ok());
    }
    auto db = BlockDB::Open(dir.path(), {.env = &env});
    ASSERT_TRUE(db.ok());
    EXPECT_EQ((*db)->LoadMeta().height, c.want_ok ? 2u : 1u);
    util::Result<Block> b1 = (*db)->Get(1);
    EXPECT_EQ(b1.ok(), c.want_ok);
    if (b1.ok()) {
      EXPECT_EQ(b1->hash, HashOf(1));
    }
  }
}

TEST_F(ChainTest, SaveAllWritesTheWindowAndKeepsHigherBlocks) {
  util::ScopedConsoleCapture console;
  // Empty window, empty store: the meta is written with the unchanged height.
  ASSERT_TRUE(chain_->SaveAll().ok());
  EXPECT_TRUE(db_->LoadMeta().found);
  EXPECT_EQ(db_->LoadMeta().height, 0u);

  // Blocks above the window stay and the height counts them; the legacy files go.
  ASSERT_TRUE(db_->PutBatch(Blocks(0, 9)).ok());
  std::ofstream(dir_.File("chain_meta.json")) << "{}";
  std::ofstream(dir_.File("blockchain.json")) << "{}";
  fs::create_directories(dir_.File("blocks"));
  std::ofstream(dir_.File("blocks/000001.json")) << "{}";
  // The window holds #3 to #5 over a store of #0 to #8. SaveAll replaces the stored copies of
  // those three, but the height becomes 9, from the last stored block #8, and not 6 from the
  // window's tip.
  for (uint64_t i = 3; i < 6; ++i) {
    ASSERT_TRUE(chain_->AppendBlock(MakeBlock(i, 'a', "zidewindow")).ok());
  }
  ASSERT_TRUE(chain_->SaveAll().ok());
  EXPECT_EQ(chain_->GetHeight(), 9u);
  EXPECT_EQ(db_->LoadMeta().height, 9u);
  EXPECT_EQ(db_->Count(), 9u);
  EXPECT_EQ(db_->Get(4)->miner_address, "zidewindow");
  EXPECT_EQ(db_->Get(8)->miner_address, "zidestored");
  EXPECT_FALSE(fs::exists(dir_.File("chain_meta.json")));
  EXPECT_FALSE(fs::exists(dir_.File("blockchain.json")));
  EXPECT_FALSE(fs::exists(dir_.File("blocks")));
  EXPECT_THAT(console.text(), HasSubstr("[Blockchain] Legacy blocks/ Verzeichnis entfernt\n"));
  EXPECT_THAT(console.text(),
              HasSubstr("[Blockchain] SaveAll: 9 Bloecke gespeichert (inkrementelles Format)\n"));
}

// --- Pruning ---

TEST(ChainPruneTest, PrunesAtMultiplesOf500AfterASnapshot) {
  struct Case {
    std::string name;
    uint64_t height;  // the chain's height after its tip was saved
    bool archive;
    std::string fault_step;  // a snapshot write step that fails
    bool bad_tip_state;      // the tip carries a state hash the state does not give
    uint64_t want_first;     // lowest stored height afterwards
    std::string want_line;
  };
  // Pruning needs a height above 5000 that is a multiple of 500, and it keeps the last 5000
  // blocks: 10,000 - 5000 gives #5000 as the lowest, 5500 - 5000 gives #500. A snapshot at the tip
  // must be written first, since the removed blocks can no longer be replayed. When creating or
  // writing it fails, the store keeps all its blocks.
  const Case cases[] = {
      {"10,000", 10'000, false, "", false, 5000,
       "[Blockchain] Pruning: 5000 alte Bloecke entfernt (behalte ab #5000, Snapshot bei "
       "#9999)\n"},
      {"5,500", 5500, false, "", false, 500,
       "[Blockchain] Pruning: 500 alte Bloecke entfernt (behalte ab #500, Snapshot bei #5499)\n"},
      {"5,000 is not above the minimum", 5000, false, "", false, 0, ""},
      {"not a multiple of 500", 5501, false, "", false, 0, ""},
      {"archive mode", 10'000, true, "", false, 0, ""},
      {"snapshot write fails", 10'000, false, "fsync", false, 0,
       "[Blockchain] Pruning abgebrochen: Snapshot-Speicherung fehlgeschlagen: snapshot fsync "
       "fehlgeschlagen: disk full\n"},
      {"snapshot does not verify", 10'000, false, "", true, 0,
       "[Blockchain] Pruning abgebrochen: Snapshot-Erstellung fehlgeschlagen: snapshot bei "
       "Height 9999 nicht verifiziert: block_state=ffffffffffffffff computed="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ScopedEnvSettings env(config::EnvSettings{});
    testsupport::TempDir dir("chain-prune");
    auto db = BlockDB::Open(dir.path());
    ASSERT_TRUE(db.ok());
    // Stores #0 to height - 2. The tip goes in through AppendBlockLocked and Save, so it is in the
    // window and the meta height is the case's height before pruning is tried.
    ASSERT_TRUE((*db)->PutBatch(Blocks(0, c.height - 1)).ok());
    BlockchainOptions options;
    const std::string fault_step = c.fault_step;
    options.snapshot_fault = [fault_step](std::string_view step) -> util::Result<> {
      if (step == fault_step) return util::Error("disk full");
      return util::Ok();
    };
    auto chain =
        Blockchain::WithSharedDB(dir.path(), *db, dir.path(), c.archive, std::move(options));
    Block tip = MakeBlock(c.height - 1);
    // Appending does not compare this hash with the state, so the block gets in and the mismatch
    // comes up when the snapshot is made.
    if (c.bad_tip_state) tip.state_hash = std::string(64, 'f');
    util::ScopedConsoleCapture console;
    {
      util::WriterLock lock(&chain->mu());
      ASSERT_TRUE(chain->AppendBlockLocked(tip).ok());
      ASSERT_TRUE(chain->SaveLocked().ok());
      chain->MaybePruneOldBlocksLocked();
      const bool pruned = c.want_first > 0;
      // Pruning marks the credit counters stale, and a run that prunes nothing must leave them as
      // they were.
      EXPECT_EQ(chain->LedgerLocked().credit_counters.stale(), pruned);
      EXPECT_EQ(chain->LastSnapshotHeightLocked(), pruned ? c.height - 1 : 0);
      EXPECT_EQ(chain->DBHeightLocked(), c.height);  // pruning leaves the height alone
    }
    EXPECT_EQ((*db)->GetFirstHeight(), c.want_first);
    EXPECT_EQ((*db)->LoadMeta().height, c.height);
    if (c.want_line.empty()) {
      EXPECT_EQ(console.text(), "");
    } else {
      EXPECT_THAT(console.text(), HasSubstr(c.want_line));
    }
    // Also covers the failed fsync: a snapshot whose writing broke off must not leave a file under
    // the final name.
    EXPECT_EQ(fs::exists(dir.File("state_snapshot.json")), c.want_first > 0);
    if (c.want_first == 5000) {
      // The next block prunes nothing: its height is no multiple of 500.
      ASSERT_TRUE(chain->AppendBlock(MakeBlock(c.height)).ok());
      ASSERT_TRUE(chain->Save().ok());
      // Called after the locked scope has ended, because this form takes no lock from the caller.
      // The height is now 10,001, so the snapshot at #9999 stays the latest.
      chain->MaybePruneOldBlocks();
      EXPECT_EQ((*db)->GetFirstHeight(), 5000u);
      EXPECT_EQ(chain->LoadSnapshot()->height, c.height - 1);
    }
  }
}

// --- Snapshots ---

// A chain without a store: heights are window indexes, snapshots go to the data folder.
class ChainSnapshotTest : public ::testing::Test {
 protected:
  // The initializer uses dir_.path(), so dir_ has to stay declared before chain_.
  ChainSnapshotTest() : chain_(Blockchain::WithSharedDB(dir_.path(), nullptr, "", false)) {}

  void AddBlocks(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_TRUE(chain_->AppendBlock(MakeBlock(chain_->GetHeight())).ok());
    }
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared. The
  // prefix filter also lets through leftovers whose names begin the same way, and an exact list
  // would then fail.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("state_snapshot")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  config::ScopedEnvSettings env_{config::EnvSettings{}};
  testsupport::TempDir dir_{"chain-snap"};
  std::unique_ptr<Blockchain> chain_;
};

TEST_F(ChainSnapshotTest, EveryTwentyBlocks) {
  AddBlocks(19);  // blocks 0..18
  {
    util::WriterLock lock(&chain_->mu());
    chain_->MaybeCreateSnapshotLocked();
  }
  EXPECT_THAT(Files(), IsEmpty());
  AddBlocks(1);  // block 19
  {
    util::WriterLock lock(&chain_->mu());
    chain_->LedgerLocked().balances["zidea"] = 5;
    chain_->MaybeCreateSnapshotLocked();
    // Blocks #0 to #19 make a height of 20, so the snapshot point is reached with the tip at #19,
    // and the snapshot carries the tip's index and not the height.
    EXPECT_EQ(chain_->LastSnapshotHeightLocked(), 19u);
  }
  // Two files are written, a fixed name for the latest and one with the index and the first 12
  // characters of the block hash, here state_snapshot_19_000000000019.json.
  EXPECT_THAT(Files(), ElementsAre("state_snapshot.json",
                                   "state_snapshot_19_" + HashOf(19).substr(0, 12) + ".json"));
  util::Result<StateSnapshot> loaded = chain_->LoadSnapshot();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->height, 19u);
  EXPECT_EQ(loaded->block_hash, HashOf(19));
  EXPECT_EQ(loaded->state_hash, chain_->ComputeStateHash());
}

// Creating a snapshot under the read lock leaves the live state alone: the provider's scores
// go into the copy only; the snapshot point stores them.
TEST_F(ChainSnapshotTest, CreateSnapshotSafeChangesNothingLive) {
  AddBlocks(20);
  ChainCallbacks callbacks;
  callbacks.zide_score_provider = [] { return AddressAmounts{{"zidev", 77}}; };
  chain_->SetCallbacks(std::move(callbacks));
  {
    util::WriterLock lock(&chain_->mu());
    chain_->LedgerLocked().validator_zide_scores = {{"zidea", 5}};
  }
  util::Result<StateSnapshot> snap = chain_->CreateSnapshotSafe();
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  EXPECT_EQ(snap->height, 19u);
  EXPECT_EQ(snap->ledger.validator_zide_scores, (AddressAmounts{{"zidea", 5}, {"zidev", 77}}));
  {
    // Read through a const reference, since only the reader lock is held.
    const Blockchain& chain = *chain_;
    util::ReaderLock lock(&chain.mu());
    EXPECT_EQ(chain.LedgerLocked().validator_zide_scores, (AddressAmounts{{"zidea", 5}}));
  }
  util::WriterLock lock(&chain_->mu());
  chain_->MaybeCreateSnapshotLocked();
  EXPECT_EQ(chain_->LedgerLocked().validator_zide_scores,
            (AddressAmounts{{"zidea", 5}, {"zidev", 77}}));
}

TEST_F(ChainSnapshotTest, ApplyRestoresRecordsChangedInPlace) {
  AddBlocks(3);
  util::WriterLock lock(&chain_->mu());
  LedgerState& live = chain_->LedgerLocked();
  live.balances = {{"zidea", 700}, {"zideb", 300}};
  // The bond is there because slashing changes its record in place. If the snapshot shared that
  // record with the live ledger, it would change along with it, and applying it could not bring
  // the old state hash back.
  live.bond_mgr.AddBond({"zidea", "zideb", 2 * kMinBondZivi, 1, "bond-1", true, 0, ""});
  const std::string before = chain_->ComputeStateHashLocked();
  util::Result<StateSnapshot> snap = chain_->CreateSnapshotLocked();
  ASSERT_TRUE(snap.ok()) << snap.error().message();

  ExecuteSlash(live, "zideb", 100, 3);  // burns the bond in place
  live.balances["zidea"] = 1;
  // Makes sure the slash and the new balance really altered the state; otherwise the restore below
  // would pass without doing anything.
  ASSERT_NE(chain_->ComputeStateHashLocked(), before);

  StateSnapshot wrong = *snap;
  wrong.state_hash = std::string(64, '0');
  util::Result<> refused = chain_->ApplySnapshotLocked(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("snapshot StateHash-Mismatch bei Height 2"));
  EXPECT_EQ(live.balances.at("zidea"), 1u);  // a refused apply changes nothing

  ASSERT_TRUE(chain_->ApplySnapshotLocked(*snap).ok());
  EXPECT_EQ(chain_->ComputeStateHashLocked(), before);
  // The ledger is fetched again after the successful apply instead of going through the reference
  // taken before it.
  EXPECT_EQ(chain_->LedgerLocked().balances.at("zidea"), 700u);
}

// --- Copy of the store ---

// The copy holds no chain lock while its writer waits: a Save of the same chain goes through,
// and the copy still shows the store as of its start.
TEST_F(ChainTest, ConsistentCopyDoesNotHoldUpSave) {
  // Room in the file, so that the save below needs no larger mapping while the copy reads.
  Block big = MakeBlock(0);
  big.merkle_root.assign(512 * 1024, 'm');
  ASSERT_TRUE(db_->Put(big).ok());
  ASSERT_TRUE(db_->DeleteFrom(0).ok());
  ASSERT_TRUE(chain_->AppendBlock(MakeBlock(0)).ok());
  ASSERT_TRUE(chain_->Save().ok());

  // Two signals fix the order: `entered` says that the copy has produced its first chunk, so its
  // view of the store is set, and `release` lets it go on. The save runs between the two.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string image;
  bool first = true;
  std::future<util::Result<int64_t>> copy = std::async(std::launch::async, [&] {
    return chain_->ConsistentBlockDBWriteTo([&](std::span<const uint8_t> chunk) -> util::Result<> {
      if (first) {
        first = false;
        entered.set_value();
        released.wait();
      }
      image.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return util::Ok();
    });
  });
  entered.get_future().wait();

  std::future<util::Result<>> save = std::async(std::launch::async, [&]() -> util::Result<> {
    ZV_RETURN_IF_ERROR(chain_->AppendBlock(MakeBlock(1)));
    return chain_->Save();
  });
  // The wait has a limit, so a save blocked by the copy shows up as a failed expectation and not
  // as a hang. The copy is released before anything is checked, because its future would otherwise
  // block on an early exit, waiting for a writer that never continues.
  const bool saved_meanwhile = save.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(saved_meanwhile);
  util::Result<> saved = save.get();
  EXPECT_TRUE(saved.ok()) << saved.error().message();
  util::Result<int64_t> written = copy.get();
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(static_cast<size_t>(*written), image.size());

  testsupport::TempDir copy_dir("chain-copy");
  // The temporary stream is closed at the end of the statement, so the whole image is in the file
  // before the database opens it. The copy must stand at height 1 with #0 alone, while the live
  // store has moved on to 2.
  std::ofstream(copy_dir.File("blocks.db"), std::ios::binary) << image;
  auto copied = BlockDB::Open(copy_dir.path());
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ((*copied)->LoadMeta().height, 1u);
  EXPECT_EQ((*copied)->Get(0)->hash, HashOf(0));
  EXPECT_FALSE((*copied)->Get(1).ok());
  EXPECT_EQ(db_->LoadMeta().height, 2u);
  EXPECT_GT(chain_->ConsistentBlockDBSize(), 0);
  EXPECT_EQ(chain_->GetBlockDBPath(), dir_.File("blocks.db"));
}

TEST(ChainCopyTest, WithoutStore) {
  config::ScopedEnvSettings env(config::EnvSettings{});
  auto chain = Blockchain::WithSharedDB("", nullptr, "", false);
  bool called = false;
  // Without a store the error comes before the writer is called at all, so a caller's output stays
  // untouched.
  util::Result<int64_t> r = chain->ConsistentBlockDBWriteTo([&](std::span<const uint8_t>) {
    called = true;
    return util::Ok();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "keine BlockDB verfuegbar");
  EXPECT_FALSE(called);
  EXPECT_EQ(chain->ConsistentBlockDBSize(), 0);
  EXPECT_EQ(chain->GetBlockDBPath(), "");
}

// --- Ownership ---

TEST(ChainOwnershipTest, CloseClosesOnlyAnOwnStore) {
  config::ScopedEnvSettings env(config::EnvSettings{});
  testsupport::TempDir dir("chain-own");
  auto shared_db = BlockDB::Open(dir.File("shared"));
  ASSERT_TRUE(shared_db.ok());
  auto shared = Blockchain::WithSharedDB(dir.path(), *shared_db, dir.File("shared"), false);
  EXPECT_FALSE(shared->OwnsBlockDB());
  ASSERT_TRUE(shared->Close().ok());
  // Saving the meta serves as the probe for an open store: it still works after a sharing chain
  // was closed, and fails below after the owning chain was closed. The owner keeps its pointer to
  // the closed store, so GetBlockDB can still be called there.
  EXPECT_TRUE((*shared_db)->SaveMeta(1, 0).ok());

  auto own = Blockchain::WithOwnDB(dir.File("own"));
  EXPECT_TRUE(own->OwnsBlockDB());
  ASSERT_NE(own->GetBlockDB(), nullptr);
  EXPECT_EQ(own->SnapshotDir(), dir.File("own"));
  ASSERT_TRUE(own->Close().ok());
  EXPECT_FALSE(own->GetBlockDB()->SaveMeta(1, 0).ok());

  // A folder that cannot hold the file: reported, and the chain goes on without a store.
  std::ofstream(dir.File("not-a-dir")) << "x";
  util::ScopedConsoleCapture console;
  auto fallback = Blockchain::WithOwnDB(dir.File("not-a-dir"));
  EXPECT_EQ(fallback->GetBlockDB(), nullptr);
  EXPECT_THAT(console.text(), HasSubstr("[Blockchain] BlockDB oeffnen fehlgeschlagen: "));
  EXPECT_THAT(console.text(), HasSubstr(" (Fallback auf JSON)\n"));
}

}  // namespace
}  // namespace zovuduv::core
