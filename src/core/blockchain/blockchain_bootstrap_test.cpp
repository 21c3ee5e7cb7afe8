// Bootstrap from a run of blocks: runs from the genesis block proven by the replay before
// anything is stored, runs from higher up gated by a snapshot that matches one of their blocks,
// the quick-sync jump of a chain far behind, and what the store holds afterwards. The peer is
// another chain in the same process; receivers are chains over stores of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"

namespace zovuduv::core::chaintest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class BootstrapTest : public ChainFixture {
 protected:
  // A chain over an empty store in a folder of its own (height 0, not started).
  struct Receiver {
    std::string folder;
    std::shared_ptr<BlockDB> db;
    std::unique_ptr<Blockchain> chain;
  };
  Receiver NewReceiver() {
    const std::string saved = folder_;
    Receiver r;
    r.folder = folder_ = dir_.path() + "/receiver" + std::to_string(++chains_);
    r.db = OpenDB();
    r.chain = NewChain(r.db);
    folder_ = saved;
    return r;
  }
  // Grows chain_ by `n` blocks: a coinbase to alice in each, a transfer with a fee to bob in
  // every third, so that balances, nonces, the burned total and the pool all move.
  void GrowSeed(int n) {
    uint64_t nonce = 1;
    for (int i = 0; i < n; ++i) {
      const Block tip = Tip(*chain_);
      std::vector<Transaction> txs = {Coinbase(tip.index + 1, alice().address(), 1000)};
      if (tip.index % 3 == 2) {
        txs.push_back(
            Transfer(alice(), bob().address(), 5, 1, tip.timestamp + kBlockSpacing, nonce++));
      }
      util::Result<> r = chain_->AddBlock(Next(tip, std::move(txs)));
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }
  static std::vector<Block> Blocks(const Blockchain& chain, uint64_t from, uint64_t to) {
    std::vector<Block> out;
    for (uint64_t h = from; h <= to; ++h) out.push_back(*chain.GetBlockSafe(h));
    return out;
  }
  // Makes the elements after `i` link to it again.
  static void Relink(std::vector<Block>& run, size_t i) {
    for (size_t k = i + 1; k < run.size(); ++k) {
      run[k].prev_hash = run[k - 1].hash;
      run[k] = Rehash(run[k]);
    }
  }
  // Writes a snapshot of chain_'s state as the state after `at` into `folder`.
  void WriteSnapshotAt(const std::string& folder, const Block& at) {
    util::Result<StateSnapshot> snap = chain_->CreateSnapshotSafe();
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    snap->height = at.index;
    snap->block_hash = at.hash;
    std::ofstream(folder + "/state_snapshot.json") << *snap->ToJSON();
  }
};

TEST_F(BootstrapTest, RunFromTheBottomIsReplayedIntoTheSeedsState) {
  config::EnvSettings small;
  small.block_ram_window = 32;
  config::ScopedEnvSettings window(small);
  GrowSeed(99);
  const std::string seed_state = RoadState(*chain_);

  Receiver empty = NewReceiver();
  EXPECT_EQ(empty.chain->BootstrapFromBlocks({}).error().message(), "keine Bloecke zum Bootstrap");

  struct Case {
    std::string name;
    bool start_at_genesis;  // the receiver holds the genesis block
    uint64_t first;
    std::string line;
  };
  const Case cases[] = {
      {"blocks 0 to 99 into an empty chain", false, 0,
       "[Blockchain] Bootstrap: Partieller State aus 100 Bloecken (kein Snapshot verfuegbar)\n"
       "[Blockchain] Quick Sync Bootstrap: 100 Bloecke ab #0 (Hoehe: 100)\n"},
      {"blocks 1 to 99 onto the genesis block", true, 1,
       "[Blockchain] Bootstrap: Partieller State aus 99 Bloecken (kein Snapshot verfuegbar)\n"
       "[Blockchain] Quick Sync Bootstrap: 99 Bloecke ab #1 (Hoehe: 100)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r = NewReceiver();
    if (c.start_at_genesis) {
      EXPECT_EQ(r.chain->BootstrapGenesis(), 1u);
    }
    chain_->WaitForSnapshotWrites();  // the source chain's own lines come before the capture
    util::ScopedConsoleCapture capture;
    util::Result<> done = r.chain->BootstrapFromBlocks(Blocks(*chain_, c.first, 99));
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(capture.text(), c.line);
    EXPECT_EQ(r.chain->GetHeight(), 100u);
    EXPECT_EQ(r.db->LoadMeta().height, 100u);
    for (uint64_t h : {0u, 1u, 50u, 99u})
      EXPECT_EQ(r.db->Get(h)->hash, chain_->GetBlockSafe(h)->hash);
    std::vector<uint64_t> window_want;
    for (uint64_t i = 68; i < 100; ++i) window_want.push_back(i);
    EXPECT_EQ(WindowIndexes(*r.chain), window_want);
    EXPECT_EQ(RoadState(*r.chain), seed_state);
    // The chain goes on like any other.
    EXPECT_TRUE(r.chain->AddBlock(Next(Tip(*r.chain), {Coinbase(100, bob().address())})).ok());
  }
}

TEST_F(BootstrapTest, ForgedRunsFailAndStoreNothing) {
  GrowSeed(99);
  struct Case {
    std::string name;
    uint64_t first;
    std::function<void(std::vector<Block>&)> forge;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {"a foreign genesis block", 0,
       [](std::vector<Block>& run) {
         run[0] = GenesisBlockFor(kDefaultGenesisTimestamp + 1);
         Relink(run, 0);
       },
       "bootstrap: Genesis-Block passt nicht"},
      {"a genesis block changed under its hash", 0,
       [](std::vector<Block>& run) { run[0].miner_name = "mallory"; },
       "bootstrap: Genesis-Block passt nicht"},
      {"block 1 on another genesis block", 1,
       [](std::vector<Block>& run) {
         run[0].prev_hash = GenesisBlockFor(kDefaultGenesisTimestamp + 1).hash;
         run[0] = Rehash(run[0]);
         Relink(run, 0);
       },
       "bootstrap: Genesis-Block passt nicht"},
      {"an unsigned transfer in block 50", 0,
       [](std::vector<Block>& run) {
         run[50].transactions.push_back(
             Transfer(alice(), bob().address(), 1, 0, run[50].timestamp, 777, /*sign=*/false));
         run[50].state_hash.clear();
         run[50] = Rehash(run[50]);
         Relink(run, 50);
         for (Block& b : run) b.state_hash.clear();
       },
       "bootstrap: Block #50 abgelehnt: "},
      {"a wrong state hash in block 70", 0,
       [](std::vector<Block>& run) { run[70].state_hash = std::string(64, 'c'); },
       "bootstrap: StateHash-Mismatch bei Block #70: erwartet=cccccccccccccccc berechnet="},
      {"a broken link in the third element", 0,
       [](std::vector<Block>& run) {
         run[2].prev_hash = run[0].hash;
         run[2] = Rehash(run[2]);
         Relink(run, 2);
       },
       "bootstrap: PrevHash-Bruch bei Block #2"},
      {"a block changed under its hash", 0,
       [](std::vector<Block>& run) { run[30].miner_name = "mallory"; },
       "bootstrap: Hash-Fehler bei Block #30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Block> run = Blocks(*chain_, c.first, 99);
    c.forge(run);
    Receiver r = NewReceiver();
    const std::string store_before = StoreImage(*r.db);
    util::Result<> done = r.chain->BootstrapFromBlocks(run);
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().message(), StartsWith(c.error));
    EXPECT_EQ(StoreImage(*r.db), store_before);
    EXPECT_EQ(r.chain->GetHeight(), 0u);
  }
}

TEST_F(BootstrapTest, RunsFromHigherUpNeedASnapshotOfOneOfTheirBlocks) {
  // No snapshot file at all.
  {
    Receiver r = NewReceiver();
    Block tip;
    tip.index = 499;
    tip.hash = std::string(64, '1');
    util::Result<> done = r.chain->BootstrapFromBlocks(Run(tip, 10));
    ASSERT_FALSE(done.ok());
    EXPECT_THAT(done.error().message(),
                StartsWith("bootstrap ab Block #500 ohne gueltigen Snapshot abgebrochen: "));
    EXPECT_EQ(StoreImage(*r.db), "meta:0");
  }
  // The seed's state at block 20, handed over with the blocks above it.
  GrowSeed(30);
  struct Case {
    std::string name;
    uint64_t snapshot_at;  // 0: a snapshot of a block the run does not hold
    bool ok;
  };
  const Case cases[] = {
      {"a snapshot of the run's first block", 20, true},
      {"a snapshot of a later block of the run", 25, true},
      {"a snapshot of a block outside the run", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r = NewReceiver();
    const std::vector<Block> run = Blocks(*chain_, 20, 30);
    {
      // chain_'s state after block `snapshot_at`, taken from a second seed grown that far.
      Restart();
      GrowSeed(c.snapshot_at == 0 ? 19 : static_cast<int>(c.snapshot_at));
      WriteSnapshotAt(r.folder, c.snapshot_at == 0 ? Tip(*chain_) : run[c.snapshot_at - 20]);
      Restart();
      GrowSeed(30);
    }
    util::ScopedConsoleCapture capture;
    util::Result<> done = r.chain->BootstrapFromBlocks(run);
    if (!c.ok) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().message(),
                "bootstrap ab Block #20 ohne verifizierbaren Snapshot abgebrochen");
      EXPECT_EQ(StoreImage(*r.db), "meta:0");
      continue;
    }
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_THAT(capture.text(), HasSubstr("[Blockchain] Bootstrap: Voller State aus Snapshot "
                                          "geladen (korrekte Balances/Bonds)\n"));
    EXPECT_EQ(r.chain->GetHeight(), 31u);
    EXPECT_EQ(r.chain->ComputeStateHash(), chain_->ComputeStateHash());
    EXPECT_EQ(r.chain->GetBalance(bob().address()), chain_->GetBalance(bob().address()));
  }
}

TEST_F(BootstrapTest, QuickSyncJumpOfAChainFarBehind) {
  struct Case {
    std::string name;
    int height;  // of the receiver
    uint64_t first;
    bool archive;
    bool force;
    std::function<void(std::vector<Block>&)> forge;
    bool snapshot_fits;
    std::string error;  // "" = the jump succeeds
    std::string line;
  };
  const auto none = [](std::vector<Block>&) {};
  const Case cases[] = {
      {"not far enough behind", 5000, 7000, false, false, none, true,
       "bootstrap nur fuer leere Chains oder Quick-Sync-Jump (aktuell: 5000, erster Block: #7000)",
       ""},
      {"far enough behind", 5000, 7001, false, false, none, true, "",
       "[Blockchain] Quick-Sync-Jump: Chain bei 5000, Blocks ab #7001 — Reset und Bootstrap\n"
       "[Blockchain] Quick-Sync-Jump: Alte Blocks aus DB geloescht\n"},
      {"archive mode without the force flag", 10, 2011, true, false, none, true,
       "Quick-Sync-Jump blockiert: ArchiveMode aktiv (Seed-Node). Inkrementeller Sync "
       "erforderlich",
       ""},
      {"archive mode with the force flag", 10, 2011, true, true, none, true, "",
       "[CHAIN-INTEGRITY] CRITICAL: ArchiveMode-Node hat KEINE Full Chain! Erster Block: #2011 "
       "(erwartet: #0). Bloecke #0–#2010 fehlen. Seed-Chain-Integrity-Watchdog blockiert "
       "historischen Sync.\n"},
      {"a broken link in the third element", 10, 2011, false, false,
       [](std::vector<Block>& run) {
         run[2].prev_hash = run[0].hash;
         run[2] = Rehash(run[2]);
         Relink(run, 2);
       },
       true, "bootstrap: PrevHash-Bruch bei Block #2013", ""},
      {"a snapshot of no block of the run", 10, 2011, false, false, none, false,
       "bootstrap ab Block #2011 ohne verifizierbaren Snapshot abgebrochen", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    GrowSeed(3);
    StoreUnapplied(*chain_, c.height - 3);
    ASSERT_EQ(chain_->GetHeight(), static_cast<uint64_t>(c.height));
    chain_->SetArchiveMode(c.archive);
    Block before_run;
    before_run.index = c.first - 1;
    before_run.hash = std::string(64, '2');
    before_run.timestamp = Tip(*chain_).timestamp;
    std::vector<Block> run = Run(before_run, 10);
    c.forge(run);
    // The state held now (three coinbases and a transfer), as the state after the run's first
    // block.
    Block anchor = run[0];
    if (!c.snapshot_fits) anchor.hash = std::string(64, '3');
    WriteSnapshotAt(folder_, anchor);
    const uint64_t alice_before = chain_->GetBalance(alice().address());
    const std::string store_before = StoreImage(*db_);

    util::ScopedConsoleCapture capture;
    util::Result<> done = chain_->BootstrapFromBlocks(run, c.force);
    if (!c.error.empty()) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().message(), c.error);
      EXPECT_EQ(StoreImage(*db_), store_before);
      EXPECT_EQ(chain_->GetHeight(), static_cast<uint64_t>(c.height));
      continue;
    }
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_THAT(capture.text(), HasSubstr(c.line));
    EXPECT_THAT(capture.text(),
                HasSubstr(util::Format("[Blockchain] Quick Sync Bootstrap: 10 Bloecke ab #%d "
                                       "(Hoehe: %d)\n",
                                       c.first, c.first + 10)));
    EXPECT_EQ(chain_->GetHeight(), c.first + 10);
    EXPECT_FALSE(db_->Get(0).ok());
    EXPECT_EQ(db_->GetFirstHeight(), c.first);
    EXPECT_EQ(db_->LoadMeta().height, c.first + 10);
    // The snapshot's balance plus the nine coinbases above its block.
    EXPECT_EQ(chain_->GetBalance(alice().address()), alice_before + 9);
  }
}

TEST_F(BootstrapTest, StoreHeldBelowAndAlongTheRun) {
  GrowSeed(99);
  // A sibling over the same store that has not loaded yet: the meta already covers the run.
  {
    std::unique_ptr<Blockchain> sibling = NewChain(db_);
    util::ScopedConsoleCapture capture;
    ASSERT_TRUE(sibling->BootstrapFromBlocks(Blocks(*chain_, 0, 99)).ok());
    EXPECT_THAT(capture.text(),
                HasSubstr("[Blockchain] Bootstrap abgebrochen: DB hat bereits 100 Bloecke "
                          "(Bootstrap bis #99). Lade von DB.\n"));
    EXPECT_EQ(sibling->GetHeight(), 100u);
    EXPECT_EQ(RoadState(*sibling), RoadState(*chain_));
  }
  // A run from block 5 of another fork: the stored blocks from 5 up go, those below stay.
  Receiver r = NewReceiver();
  ASSERT_TRUE(r.db->PutBatch(Blocks(*chain_, 0, 9)).ok());
  ASSERT_TRUE(r.db->SaveMeta(10, 0).ok());
  Block other4 = Next(*chain_->GetBlockSafe(3), {Coinbase(4, carol().address(), 3)});
  const std::vector<Block> run = Run(other4, 10);  // blocks 5..14
  WriteSnapshotAt(r.folder, run[0]);
  util::ScopedConsoleCapture capture;
  util::Result<> done = r.chain->BootstrapFromBlocks(run);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_THAT(capture.text(),
              HasSubstr(util::Format("[Blockchain] Bootstrap: Chain-Konflikt bei #4 (DB-Hash "
                                     "%s... != PrevHash %s...) — loesche DB ab #5\n",
                                     chain_->GetBlockSafe(4)->hash.substr(0, 16),
                                     other4.hash.substr(0, 16))));
  for (uint64_t h = 0; h < 5; ++h) EXPECT_EQ(r.db->Get(h)->hash, chain_->GetBlockSafe(h)->hash);
  for (uint64_t h = 5; h < 15; ++h) EXPECT_EQ(r.db->Get(h)->hash, run[h - 5].hash);
  EXPECT_EQ(r.chain->GetHeight(), 15u);
}

}  // namespace
}  // namespace zovuduv::core::chaintest
