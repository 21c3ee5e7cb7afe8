// Truncation, state rebuilds from genesis and from snapshots, the pruned-store check, and the
// snapshot files' quarantine and refresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"
#include "ruriro/tasks.h"
#include "util/file.h"

namespace zovuduv::core::chaintest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// The pool a replay of heights from..to (non-empty blocks) leaves, starting at `start`.
uint64_t PoolAfter(uint64_t start, uint64_t from, uint64_t to) {
  // The division is done for each block before adding, so every block's share is rounded down on
  // its own; taking a hundredth of the summed rewards could give a larger figure. Both ends count,
  // and from > to returns start unchanged.
  for (uint64_t h = from; h <= to; ++h) start += config::CalculateBlockReward(h) / 100;
  return start;
}

// A file that is missing or cannot be opened reads as an empty string, not as an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds its own copies of the texts, because the callback only gets string views, which need not
// outlive the call.
struct Notice {
  bool warning;
  std::string title;
  std::string text;
};

class RebuildTest : public ChainFixture {
 protected:
  // The callbacks capture the fixture and append to its lists from whichever thread calls them,
  // with no lock. A test with background work has to join it before it reads the lists. A newly
  // made chain has to be watched again.
  void Watch(Blockchain& chain) {
    ChainCallbacks callbacks;
    callbacks.snapshot_user_notify = [this](bool warning, std::string_view title,
                                            std::string_view text) {
      notices_.push_back({warning, std::string(title), std::string(text)});
    };
    callbacks.snapshot_metric = [this](std::string_view m) { metrics_.emplace_back(m); };
    chain.SetCallbacks(callbacks);
  }
  // Through the chain while there is one: it waits for its snapshot writes first.
  std::string SnapshotPath() const {
    // Once chain_ is reset, as in the scheduled refresh test, only the folder is left to build the
    // path from.
    return (chain_ != nullptr ? chain_->SnapshotDir() : folder_) + "/state_snapshot.json";
  }

  // Neither list is emptied between steps of a test, so an exact count later on also shows that
  // the earlier steps added nothing.
  std::vector<Notice> notices_;
  std::vector<std::string> metrics_;
};

TEST_F(RebuildTest, TruncateRefusesZeroAndHeightsNotBelowTheTip) {
  Grow(*chain_, 5);  // height 6
  const std::string before = Dump(*chain_);
  // The argument is the index of the last block to keep, while the height counts blocks: with tip
  // #5 the height is 6, so 6 is already one past the tip. The dump is compared after each refusal,
  // which ties a partial change to the height that caused it.
  for (uint64_t h : {uint64_t{0}, uint64_t{6}, uint64_t{7}, uint64_t{100}}) {
    EXPECT_FALSE(chain_->TruncateToHeight(h)) << h;
    EXPECT_EQ(Dump(*chain_), before) << h;
  }
  EXPECT_EQ(db_->GetLastHeight(), 5u);
}

TEST_F(RebuildTest, TruncateToGenesisKeepsBlockZeroAlone) {
  const std::string genesis = chain_->GetLastBlock()->hash;
  EXPECT_FALSE(chain_->TruncateToGenesis()) << "nothing above genesis";
  Grow(*chain_, 5);  // height 6
  ASSERT_TRUE(chain_->TruncateToGenesis());
  EXPECT_EQ(chain_->GetHeight(), 1u);
  EXPECT_EQ(chain_->GetLastBlock()->hash, genesis);
  EXPECT_EQ(db_->GetLastHeight(), 0u);
  Grow(*chain_, 2);  // the chain grows again from there
  EXPECT_EQ(chain_->GetHeight(), 3u);
}

TEST_F(RebuildTest, TruncateCutsStoreWindowAndMetaAndRebuildsTheState) {
  // The 10,000 blocks are numbered from 0, which makes #9999 the tip that the message below names.
  StoreUnapplied(*chain_, 10'000);
  util::ScopedConsoleCapture console;
  ASSERT_TRUE(chain_->TruncateToHeight(9000));
  EXPECT_THAT(console.text(), HasSubstr("[Blockchain] Self-Healing: Chain von #9999 auf #9000 "
                                        "zurueckgesetzt (State neu aufgebaut)\n"));
  EXPECT_EQ(db_->GetLastHeight(), 9000u);
  EXPECT_EQ(db_->GetFirstHeight(), 0u);
  // The stored height is a count, one more than the last index: blocks 0..9000 make 9001.
  EXPECT_EQ(db_->LoadMeta().height, 9001u);
  EXPECT_EQ(chain_->GetHeight(), 9001u);
  const std::vector<uint64_t> window = WindowIndexes(*chain_);
  // The window keeps the newest 200 blocks, so its front is 9000 - 200 + 1 = 8801. The cut has to
  // refill it from the store, since the window of the old tip lay wholly above #9000.
  ASSERT_EQ(window.size(), 200u);
  EXPECT_EQ(window.front(), 8801u);
  EXPECT_EQ(window.back(), 9000u);
  // The state is the replay of blocks 0..9000 exactly.
  EXPECT_EQ(Pool(*chain_), PoolAfter(0, 0, 9000));
  const LedgerState ledger = LedgerCopy(*chain_);
  // The processed hashes are bounded too. With 1000 of them ending at block 9000, the oldest
  // belongs to 9000 - 1000 + 1 = 8001, so the coinbase of 8000 is the first one that must be gone.
  EXPECT_EQ(ledger.processed_tx_hashes.size(), 1000u);
  EXPECT_TRUE(ledger.processed_tx_hashes.contains(Coinbase(9000, alice().address()).hash));
  EXPECT_FALSE(ledger.processed_tx_hashes.contains(Coinbase(8000, alice().address()).hash));
  EXPECT_TRUE(chain_->IsStateVerifiedFromGenesis());
}

TEST_F(RebuildTest, RebuildFromGenesisClearsDivergenceCounters) {
  Grow(*chain_, 2);
  Block bad = Next(Tip(*chain_));
  // Has the length of a real hash but cannot match the state, so the block is refused as a
  // divergence. The refusal alone raises the counter and drops the verified mark, though the chain
  // itself does not change.
  bad.state_hash = std::string(64, 'b');
  ASSERT_FALSE(chain_->AddBlock(bad).ok());
  EXPECT_EQ(chain_->GetStateDivergenceCount(), 1u);
  EXPECT_FALSE(chain_->IsStateVerifiedFromGenesis());
  // Taken after the refused block, so a match with the replay also shows that the refusal left
  // nothing behind in the state.
  const std::string before = RoadState(*chain_);
  {
    // Methods ending in Locked expect the caller to hold mu(). The inner scope gives the lock back
    // before the checks read the chain through its public methods.
    util::WriterLock lock(&chain_->mu());
    chain_->RebuildStateLocked();
  }
  EXPECT_EQ(chain_->GetStateDivergenceCount(), 0u);
  EXPECT_EQ(chain_->GetPostRebuildDivergenceCount(), 0u);
  EXPECT_TRUE(chain_->IsStateVerifiedFromGenesis());
  EXPECT_EQ(RoadState(*chain_), before);
}

// Runs the same pruned blocks through both kinds of ownership. A store of the chain's own may be
// wiped to wait for a full sync; a shared one has other users, so its blocks must stay and are
// replayed as far as they go.
TEST_F(RebuildTest, PrunedStoreWithoutSnapshot) {
  struct Case {
    std::string name;
    bool own;
  };
  for (const Case& c : {Case{"own store is emptied", true}, Case{"shared store replays", false}}) {
    SCOPED_TRACE(c.name);
    Restart();
    const std::string dir = folder_ + "/pruned";
    BlockchainOptions options;
    options.clock = &clock_;
    options.db.env = &fault_env_;
    std::unique_ptr<Blockchain> chain;
    std::shared_ptr<BlockDB> db;
    if (c.own) {
      chain = Blockchain::WithOwnDB(dir, std::move(options));
      db = chain->GetBlockDB();
    } else {
      BlockDBOptions db_options;
      db_options.env = &fault_env_;
      db = *BlockDB::Open(dir, db_options);
      chain = Blockchain::WithSharedDB(dir, db, dir, false, std::move(options));
    }
    ASSERT_NE(db, nullptr);
    // Blocks 5001..5100 only, as a store pruned below 5001 holds them.
    Block b = GenesisBlockFor(kDefaultGenesisTimestamp);
    // A made-up parent: the genesis block renumbered to 5000 and hashed again, so that the run
    // starts at 5001 and links to it. It is never stored itself, which leaves the gap below 5001.
    b.index = 5000;
    b.hash = b.CalculateHash();
    std::vector<Block> run = Run(b, 100);
    ASSERT_TRUE(db->PutBatch(run).ok());
    // Height 5101 is the last index 5100 plus one. The difficulty of 1 is there so that the 0
    // expected after the wipe shows that the meta was really rewritten.
    ASSERT_TRUE(db->SaveMeta(5101, 1).ok());
    util::ScopedConsoleCapture console;
    {
      util::WriterLock lock(&chain->mu());
      // The chain gets the blocks in memory as well as in the store, without their effects on the
      // state; the rebuild is what applies them.
      for (const Block& r : run) ASSERT_TRUE(chain->AppendBlockLocked(r).ok());
      chain->RebuildStateLocked();
    }
    if (c.own) {
      EXPECT_THAT(console.text(),
                  HasSubstr("[Blockchain] WARNUNG (rebuildState): blockDB startet bei Block #5001 "
                            "aber kein gueltiger Snapshot. Pruned Blocks werden geloescht"));
      EXPECT_THAT(console.text(),
                  HasSubstr("[Blockchain] Pruned DB bereinigt — warte auf Full Sync.\n"));
      EXPECT_EQ(db->GetFirstHeight(), std::nullopt);
      EXPECT_EQ(db->LoadMeta().height, 0u);
      EXPECT_EQ(db->LoadMeta().difficulty, 0u);
      EXPECT_EQ(chain->GetHeight(), 0u);
      EXPECT_EQ(Pool(*chain), 0u);
    } else {
      EXPECT_THAT(console.text(),
                  HasSubstr("[Blockchain] INFO (rebuildState): blockDB startet bei Block #5001 "
                            "(shared DB, kein Loeschen — warte auf Sibling-Sync)\n"));
      EXPECT_EQ(db->GetFirstHeight(), 5001u);
      EXPECT_EQ(chain->GetHeight(), 5101u);
      // The replay starts from an empty state, so the pool holds the shares of the 100 stored
      // blocks and nothing for the heights before them.
      EXPECT_EQ(Pool(*chain), PoolAfter(0, 5001, 5100));
    }
  }
}

TEST_F(RebuildTest, RebuildUsesTheSnapshotAndReachesTheSameState) {
  // The tip is 25, so 26 blocks exist. From the snapshot at 19 only blocks 20..25 are replayed,
  // the 6 in the message, against 26 for a full rebuild.
  Grow(*chain_, 25);  // snapshot at 19 on disk
  const std::string before = RoadState(*chain_);
  util::ScopedConsoleCapture console;
  {
    util::WriterLock lock(&chain_->mu());
    ASSERT_TRUE(chain_->RebuildStateFromSnapshotLocked());
  }
  EXPECT_EQ(RoadState(*chain_), before);
  EXPECT_THAT(console.text(), HasSubstr("State aus Snapshot bei Height 19 geladen, 6 Blöcke "
                                        "replayed (statt 26 vollem Rebuild)"));
  {
    util::WriterLock lock(&chain_->mu());
    // The full replay serves as the reference: it has to reach the same state as the short way,
    // and it must leave the snapshot file in place.
    chain_->RebuildStateLocked();
  }
  EXPECT_EQ(RoadState(*chain_), before);
  EXPECT_TRUE(fs::exists(SnapshotPath()));
}

TEST_F(RebuildTest, ReplayThatToleratedADivergenceQuarantinesTheSnapshot) {
  Watch(*chain_);
  // Block 1 pays alice; the snapshot labelled with block 1 was taken before that payment, so
  // its balances do not fit the chain although its block hash does.
  const Block genesis = Tip(*chain_);
  Block b1 = Next(genesis, {Coinbase(1, alice().address(), 100'000'000)});
  Block b2 = Next(b1, {Transfer(alice(), bob().address(), 50'000'000, 0, b1.timestamp + 30, 1)});
  ASSERT_TRUE(db_->PutBatch({b1, b2}).ok());
  {
    util::WriterLock lock(&chain_->mu());
    ASSERT_TRUE(chain_->AppendBlockLocked(b1).ok());
    // The order matters here: appending b1 moves the tip to block 1 but does not apply its
    // payment, so the snapshot carries the hash of b1 with the balances from before it. Replay
    // then begins at b2, whose 50,000,000 transfer meets a balance without the 100,000,000 from
    // b1.
    util::Result<StateSnapshot> early = chain_->CreateSnapshotLocked();
    ASSERT_TRUE(early.ok()) << early.error().message();
    ASSERT_TRUE(chain_->SaveSnapshotLocked(*early).ok());
    ASSERT_TRUE(chain_->AppendBlockLocked(b2).ok());
  }
  util::ScopedConsoleCapture console;
  {
    util::WriterLock lock(&chain_->mu());
    EXPECT_FALSE(chain_->RebuildStateFromSnapshotLocked());
  }
  EXPECT_FALSE(fs::exists(SnapshotPath()));
  // The suffix is the time in Unix seconds from the test clock, which stands still here, so the
  // full name can be foretold.
  const std::string quarantined = SnapshotPath() + ".quarantined-" + std::to_string(kNow);
  EXPECT_TRUE(fs::exists(quarantined));
  ASSERT_FALSE(notices_.empty());
  EXPECT_EQ(notices_.back().title, "State-Snapshot isoliert");
  EXPECT_THAT(notices_.back().text,
              HasSubstr("state_snapshot.json passte nicht zur Chain (State-Divergenzen beim "
                        "Replay nach Header-Match). Datei wurde nach state_snapshot.json."
                        "quarantined-"));
  EXPECT_THAT(metrics_, ElementsAre("snapshot_quarantine"));
}

TEST_F(RebuildTest, QuarantineMovesOnlyWhatExists) {
  Watch(*chain_);
  chain_->QuarantineSnapshotPath(folder_ + "/no-such-file", "egal");
  EXPECT_THAT(notices_, IsEmpty());
  EXPECT_THAT(metrics_, IsEmpty());

  // A snapshot of a block the chain does not hold.
  Grow(*chain_, 3);
  {
    util::WriterLock lock(&chain_->mu());
    util::Result<StateSnapshot> s = chain_->CreateSnapshotLocked();
    ASSERT_TRUE(s.ok());
    // The balances stay right and only the block hash is foreign, so the check against the chain's
    // blocks is what must reject the file.
    s->block_hash = std::string(64, 'f');
    ASSERT_TRUE(chain_->SaveSnapshotLocked(*s).ok());
  }
  chain_->QuarantineMisalignedSnapshotBeforeDestructiveRepair();
  const std::string moved = SnapshotPath() + ".quarantined-" + std::to_string(kNow);
  EXPECT_FALSE(fs::exists(SnapshotPath()));
  EXPECT_TRUE(fs::exists(moved));
  // Exactly one notice also confirms that the call on the missing file above stayed silent.
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_TRUE(notices_[0].warning);
  EXPECT_EQ(notices_[0].title, "State-Snapshot isoliert");
  EXPECT_EQ(notices_[0].text,
            "state_snapshot.json passte nicht zur Chain (Validierung vor destruktivem Repair). "
            "Datei wurde nach state_snapshot.json.quarantined-" +
                std::to_string(kNow) +
                " verschoben; der Node baut den State aus der blocks.db wieder auf (bei Bedarf "
                "langsamer Start).");
  EXPECT_THAT(metrics_, ElementsAre("snapshot_quarantine"));
}

TEST_F(RebuildTest, RefreshRewritesOnlyASnapshotTwentyBlocksBehind) {
  bool fail_saves = false;
  chain_.reset();
  // Stands in for the disk: while fail_saves is set, a snapshot write ends in an error. The flag
  // is captured by reference so the test can switch it midway.
  chain_ = NewChain(db_, [&fail_saves](std::string_view) -> util::Result<> {
    if (fail_saves) return util::Error("disk full");
    return util::Ok();
  });
  ASSERT_TRUE(chain_->InitBlockchainV2(CreateGenesisBlock()).ok());
  Watch(*chain_);

  // Height 1: never refreshed.
  {
    util::WriterLock lock(&chain_->mu());
    chain_->EnsureCurrentOnDiskSnapshotLocked();
  }
  EXPECT_FALSE(fs::exists(SnapshotPath()));
  EXPECT_THAT(notices_, IsEmpty());

  // 38 - 19 = 19 is one short of the limit of 20, so the file must stay as it is, byte for byte.
  Grow(*chain_, 38);  // tip 38, snapshot at 19: 19 behind
  const std::string at19 = ReadFile(SnapshotPath());
  {
    util::WriterLock lock(&chain_->mu());
    chain_->EnsureCurrentOnDiskSnapshotLocked();
  }
  EXPECT_EQ(ReadFile(SnapshotPath()), at19);
  EXPECT_THAT(notices_, IsEmpty());

  fail_saves = true;  // the snapshot at 39 is not written: 20 behind
  Grow(*chain_, 1);
  // Without this wait the background write could run after the flag is cleared and succeed, and
  // the snapshot would no longer be 20 blocks behind.
  chain_->WaitForSnapshotWrites();  // its write fails in the background
  fail_saves = false;
  EXPECT_EQ(chain_->LoadSnapshot()->height, 19u);
  {
    util::WriterLock lock(&chain_->mu());
    chain_->EnsureCurrentOnDiskSnapshotLocked();
  }
  EXPECT_EQ(chain_->LoadSnapshot()->height, 39u);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_FALSE(notices_[0].warning);
  EXPECT_EQ(notices_[0].title, "State-Snapshot aktualisiert");
  EXPECT_EQ(notices_[0].text,
            "Snapshot zu alt für schnellen Neustart (≥ 20 Blöcke hinter Tip) — neuer Snapshot am "
            "Block #39 geschrieben.");
  EXPECT_THAT(metrics_, ElementsAre("snapshot_refreshed"));
}

TEST_F(RebuildTest, ScheduledRefreshRunsTwoSecondsLaterOnlyWhileTheChainLives) {
  for (bool destroy_first : {false, true}) {
    SCOPED_TRACE(destroy_first ? "chain destroyed before the task wakes" : "chain alive");
    Restart();
    // Tip 4 lies below 19, the first height at which growing the chain writes a snapshot, so a
    // file found later can only come from the scheduled refresh.
    Grow(*chain_, 4);  // no snapshot file yet
    ruriro::TaskGroup tasks(&clock_);
    chain_->SetBackgroundTasks(&tasks);
    Watch(*chain_);
    chain_->SchedulePostLoadSnapshotRefresh();
    // The task must be asleep before time moves. If the clock jumped first, the task could start
    // its two seconds afterwards, and Join would wait for a time that never comes.
    clock_.WaitForSleepers(1);
    EXPECT_FALSE(fs::exists(SnapshotPath()));
    // The chain goes away while the task sleeps, so on waking the task must notice this and write
    // nothing.
    if (destroy_first) chain_.reset();
    clock_.Advance(std::chrono::seconds(2));
    tasks.Join();
    EXPECT_EQ(fs::exists(SnapshotPath()), !destroy_first);
    if (!destroy_first) {
      // The refresh writes at the current tip, not only at the heights where growth takes
      // snapshots.
      EXPECT_EQ(chain_->LoadSnapshot()->height, 4u);
      EXPECT_THAT(metrics_, ElementsAre("snapshot_refreshed"));
      EXPECT_THAT(notices_.back().text, StartsWith("kein gültiger Snapshot auf der Platte — "));
    }
  }
}

TEST_F(RebuildTest, TipFirstRebuildAdoptsTheStoreUpToItsTip) {
  Grow(*chain_, 59);  // tip 59, snapshots at 19, 39 and 59
  Block extra = Next(Tip(*chain_), {Coinbase(60, bob().address(), 3)});
  ASSERT_TRUE(chain_->AddBlock(extra).ok());  // tip 60, one block above the snapshot
  const std::string want = RoadState(*chain_);

  // Declared before the chain that gets its address, so it is destroyed after that chain.
  ruriro::TaskGroup tasks(&clock_);
  std::unique_ptr<Blockchain> fresh = NewChain(db_);
  fresh->SetBackgroundTasks(&tasks);
  ASSERT_TRUE(fresh->RebuildFromTipFirstSync());
  EXPECT_EQ(fresh->GetHeight(), 61u);
  EXPECT_EQ(WindowIndexes(*fresh).back(), 60u);
  // The 61 blocks fit in the window of 200, so it reaches back to genesis.
  EXPECT_EQ(WindowIndexes(*fresh).front(), 0u);
  EXPECT_EQ(db_->LoadMeta().height, 61u);
  EXPECT_EQ(RoadState(*fresh), want);
  // The fresh chain goes on accepting blocks.
  EXPECT_TRUE(fresh->AddBlock(Next(Tip(*fresh))).ok());
  // Nothing advances the clock in this test, so a task still asleep would hold up Join; the stop
  // request has to come first.
  tasks.RequestStop();
  tasks.Join();
}

}  // namespace
}  // namespace zovuduv::core::chaintest
