// Sibling chains over one shared store: the catch-up with blocks others stored, the heal of
// drift between memory and store, and the shadow rebuild with its swap, catch-up, guards and
// single flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/blockchain/blockchain_test_chain.h"
#include "logging/logger.h"
#include "ruriro/tasks.h"

namespace zovuduv::core::chaintest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The chains here run over one store but keep their own window, ledger and height, so a test can
// put one of them out of step and check how it returns to the stored state. Outcomes are read from
// the chain itself and from the log lines it wrote.
class SyncTest : public ChainFixture {
 protected:
  // Stop is requested before the join, so that background work which watches for the request can
  // end. Both happen before tasks_ and the fixture's chains and store are destroyed.
  void TearDown() override {
    tasks_.RequestStop();
    tasks_.Join();
  }
  // The CHAIN log lines written since the test began, oldest first.
  std::vector<std::string> ChainLog() const {
    // The logger is global to the process, so lines from earlier tests are still in it and are
    // dropped by timestamp. The query returns at most 500 entries, newest first, and inserting at
    // the front turns them round.
    std::vector<std::string> out;
    for (const logging::EntryPtr& e :
         logging::GlobalLogger().GetRecentByCategory(logging::kCatChain, 500)) {
      if (e->timestamp < start_ || e->component != "Blockchain") continue;
      out.insert(out.begin(), e->message);
    }
    return out;
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& line : ChainLog()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // A sibling over the shared store, loaded from it.
  std::unique_ptr<Blockchain> Sibling() {
    std::unique_ptr<Blockchain> c = NewChain(db_);
    c->SetBackgroundTasks(&tasks_);
    EXPECT_TRUE(c->Load().ok());
    return c;
  }
  // Stores blocks up to `top` - 1 directly, without any chain applying them.
  void StoreUpTo(uint64_t top) {
    // Blocks are built on the stored tip: with #0 stored and `top` 1200, Run makes 1199 blocks, #1
    // to #1199. The guard keeps the unsigned subtraction from wrapping and makes the call a no-op
    // when the store already reaches that far. The meta height is not set here; callers save it
    // themselves.
    const Block tip = *db_->Get(*db_->GetLastHeight());
    if (top > tip.index + 1) {
      ASSERT_TRUE(db_->PutBatch(Run(tip, static_cast<int>(top - tip.index - 1))).ok());
    }
  }
  // Moves the height alone and leaves window and ledger as they were, which is how the tests make
  // a chain that disagrees with its store.
  static void SetHeight(Blockchain& c, uint64_t h) {
    util::WriterLock lock(&c.mu());
    c.SetDBHeightLocked(h);
  }

  ruriro::TaskGroup tasks_{&clock_};
  // Takes the newest existing entry's timestamp plus one nanosecond, so the `<` test in ChainLog
  // drops that entry and older ones. With an empty log the epoch is used and nothing is dropped.
  util::WallTime start_ =
      logging::GlobalLogger().GetRecentLogs(1).empty()
          ? util::WallTime{}
          : logging::GlobalLogger().GetRecentLogs(1)[0]->timestamp + std::chrono::nanoseconds(1);
};

TEST_F(SyncTest, SyncFromSharedDBRebuildsOnlyWhenTheStoreIsAhead) {
  StoreUpTo(1200);
  struct Case {
    std::string name;
    uint64_t meta;
    uint64_t chain_height;
    bool rebuilt;
  };
  // The store holds #0 to #1199 in all four cases; the meta height and the chain's height differ.
  // A meta height of 0 leads to no rebuild even though blocks are there, so the meta decides and
  // not the block count.
  const Case cases[] = {
      {"store ahead", 1200, 1000, true},
      {"level", 1200, 1200, false},
      {"chain ahead", 1200, 1300, false},
      {"no meta height", 0, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->SaveMeta(c.meta, 1).ok());
    std::unique_ptr<Blockchain> chain = NewChain(db_);
    SetHeight(*chain, c.chain_height);
    util::ScopedConsoleCapture capture;
    EXPECT_EQ(chain->SyncFromSharedDB(), c.rebuilt);
    if (c.rebuilt) {
      EXPECT_THAT(capture.text(), HasSubstr("[Blockchain] SyncFromSharedDB: State aus 1200 "
                                            "Blocks neu aufgebaut (war bei 1000)\n"));
      EXPECT_EQ(chain->GetHeight(), 1200u);
      // The blocks #1 to #1199 each pay alice one unit, so a balance of 1199 shows that the replay
      // applied each of them exactly once.
      EXPECT_EQ(LedgerCopy(*chain).BalanceOf(alice().address()), 1199u);
    } else {
      EXPECT_EQ(chain->GetHeight(), c.chain_height);
    }
  }
  std::unique_ptr<Blockchain> no_store = Blockchain::WithSharedDB(folder_, nullptr, "", false);
  EXPECT_FALSE(no_store->SyncFromSharedDB());
  EXPECT_FALSE(no_store->HealInMemoryFromBlockDB());
}

TEST_F(SyncTest, HealRepairsMetaAndDriftThenReportsNothingLeft) {
  StoreUpTo(1050);
  // Three numbers disagree: the last stored block is #1049, the meta says 1000 and so does the
  // chain. The heal has to go by the stored blocks, since meta and chain agree with each other and
  // would hide the 50 newer ones.
  ASSERT_TRUE(db_->SaveMeta(1000, 1).ok());
  std::unique_ptr<Blockchain> chain = NewChain(db_);
  chain->SetBackgroundTasks(&tasks_);
  SetHeight(*chain, 1000);
  EXPECT_TRUE(chain->HealInMemoryFromBlockDB());
  EXPECT_EQ(db_->LoadMeta().height, 1050u);
  // A chain that was never loaded: no window yet.
  EXPECT_THAT(ChainLog(),
              Contains("HealInMemoryFromBlockDB: In-Memory/DB-Drift erkannt (tip=0 height=1000 "
                       "db=1050)"));
  EXPECT_THAT(
      ChainLog(),
      Contains("HealInMemoryFromBlockDB: Voller Rebuild aus BlockDB angestossen (db=1050)"));
  EXPECT_EQ(chain->GetHeight(), 1050u);
  EXPECT_EQ(Tip(*chain).index, 1049u);
  EXPECT_EQ(LedgerCopy(*chain).BalanceOf(alice().address()), 1049u);
  // Height, window tip and stored top agree now.
  EXPECT_FALSE(chain->HealInMemoryFromBlockDB());

  // A store without meta has nothing to heal from.
  folder_ += "-nometa";
  std::shared_ptr<BlockDB> bare = OpenDB();
  EXPECT_FALSE(NewChain(bare)->HealInMemoryFromBlockDB());
}

TEST_F(SyncTest, BlockStoredBySiblingDuringReplayIsCaughtUp) {
  Grow(*chain_, 5);
  std::unique_ptr<Blockchain> sibling = Sibling();
  std::unique_ptr<Blockchain> chain = NewChain(db_);
  bool added = false;
  // The replay covers #0 to #5. After #3 the sibling adds #6 to the shared store, so the replay's
  // starting height of 6 is out of date when it finishes, and the catch-up must fetch one block.
  // The `added` flag keeps a repeated call for #3 from adding another block.
  chain->SetShadowRebuildHooks({.after_block = [&](uint64_t index) {
    if (index != 3 || added) return;
    added = true;
    const Block tip = Tip(*sibling);
    util::Result<> r = sibling->AddBlock(Next(tip, {Coinbase(tip.index + 1, bob().address())}));
    EXPECT_TRUE(r.ok()) << r.error().message();
  }});
  chain->RebuildStateFromBlockDB();
  ASSERT_TRUE(added);
  EXPECT_THAT(ChainLog(),
              Contains("RebuildStateFromBlockDB: Catch-Up — 1 Blocks nachgeholt (Height #6→#7)"));
  EXPECT_EQ(chain->GetHeight(), 7u);
  EXPECT_EQ(Tip(*chain).index, 6u);
  EXPECT_EQ(RoadState(*chain), RoadState(*sibling));
  EXPECT_EQ(LedgerCopy(*chain).BalanceOf(bob().address()), 1u);
}

TEST_F(SyncTest, ConcurrentRebuildsReplayOnce) {
  Grow(*chain_, 5);
  std::unique_ptr<Blockchain> chain = NewChain(db_);
  std::atomic<int> replayed{0};
  std::promise<void> joined;
  std::shared_future<void> joined_f = joined.get_future().share();
  std::thread second;
  // The first replay is held inside its hook at block #0 until the second caller reports through
  // on_join that it is waiting for the running rebuild. This makes the overlap certain instead of
  // a matter of timing. A second caller that did not join would leave the hook waiting.
  chain->SetShadowRebuildHooks({.after_block =
                                    [&](uint64_t index) {
                                      ++replayed;
                                      if (index != 0) return;
                                      second =
                                          std::thread([&] { chain->RebuildStateFromBlockDB(); });
                                      joined_f.wait();
                                    },
                                .on_join = [&] { joined.set_value(); }});
  chain->RebuildStateFromBlockDB();
  second.join();
  // Six calls are one pass over #0 to #5; two separate replays would give twelve. The counter is
  // atomic because either thread could reach the hook.
  EXPECT_EQ(replayed.load(), 6);
  EXPECT_EQ(Count("RebuildStateFromBlockDB: Starte Non-Blocking-Rebuild"), 1);
  EXPECT_EQ(chain->GetHeight(), 6u);
  EXPECT_EQ(RoadState(*chain), RoadState(*chain_));
}

TEST_F(SyncTest, SwapResetsDivergenceAndMarksTheStateVerified) {
  Grow(*chain_, 3);
  // The block is a valid successor but for its state hash, so AddBlock refuses it and counts one
  // divergence. The stored blocks stay #0 to #3, which is why the swap reports height 4 and a
  // divergence going from 1 to 0.
  Block wrong = Next(Tip(*chain_), {Coinbase(4, alice().address())});
  wrong.state_hash = std::string(64, '0');
  ASSERT_FALSE(chain_->AddBlock(wrong).ok());
  ASSERT_EQ(chain_->GetStateDivergenceCount(), 1u);
  chain_->RebuildStateFromBlockDB();
  EXPECT_EQ(chain_->GetStateDivergenceCount(), 0u);
  EXPECT_EQ(chain_->GetPostRebuildDivergenceCount(), 0u);
  EXPECT_TRUE(chain_->IsStateVerifiedFromGenesis());
  EXPECT_THAT(ChainLog(), Contains(StartsWith("RebuildStateFromBlockDB: State-Swap abgeschlossen. "
                                              "Height=#4, Balances=")));
  EXPECT_THAT(ChainLog(), Contains(HasSubstr("Divergenz 1→0 (State ab Genesis verifiziert)")));
  // The rebuilt chain accepts the next block, so its state is the chain's.
  Grow(*chain_, 1);
}

TEST_F(SyncTest, StatisticsAreRecomputedAfterTheSwap) {
  Grow(*chain_, 3);
  const std::shared_ptr<const ChainStats> before = chain_->GetBlockchainStats();
  ASSERT_EQ(chain_->GetBlockchainStats(), before);  // cached
  chain_->RebuildStateFromBlockDB();
  // Comparing pointers is sound because `before` still holds the old object, so a new one cannot
  // be given the same address.
  EXPECT_NE(chain_->GetBlockchainStats(), before);
}

TEST_F(SyncTest, PrunedStoreWithAnAnchoredSnapshotIsRepairedFromIt) {
  // Coinbases up to #18, then empty blocks: the snapshot at #19 holds the balances, the
  // blocks the store keeps (#19 on) give none.
  Grow(*chain_, 18);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(chain_->AddBlock(Next(Tip(*chain_))).ok());
  ASSERT_TRUE(db_->DeleteRange(0, 18).ok());
  // Taken from the chain that applied all blocks #0 to #24, as the value the repaired chain must
  // reach. Replaying the remaining #19 to #24 alone would miss alice's 18 units.
  const std::string want = RoadState(*chain_);
  std::unique_ptr<Blockchain> chain = NewChain(db_);
  chain->SetBackgroundTasks(&tasks_);
  chain->RebuildStateFromBlockDB();
  EXPECT_THAT(ChainLog(), Contains("RebuildStateFromBlockDB: Pruned-DB mit Snapshot repariert — "
                                   "Balances wiederhergestellt"));
  EXPECT_EQ(LedgerCopy(*chain).BalanceOf(alice().address()), 18u);
  EXPECT_EQ(chain->GetHeight(), 25u);
  EXPECT_EQ(RoadState(*chain), want);
}

TEST_F(SyncTest, UndecodableBlockAbortsBeforeAnySwap) {
  Grow(*chain_, 4);
  // Writes straight into the bucket under block #2's key, past the encoding that PutBatch would
  // do. The scan therefore meets two good blocks before it fails, and the half-built shadow state
  // must be thrown away.
  ASSERT_TRUE(db_->Update([](BlockDB::WriteTxn& w) -> util::Result<> {
                   return w.tx().Bucket(kBlocksBucket)->Put(HeightToKey(2), "{kaputt");
                 })
                  .ok());
  const std::string before = Dump(*chain_);
  chain_->RebuildStateFromBlockDB();
  EXPECT_EQ(Dump(*chain_), before);
  EXPECT_THAT(ChainLog(),
              Contains(StartsWith("RebuildStateFromBlockDB: ForEach fehlgeschlagen: block "
                                  "deserialisieren fehlgeschlagen: ")));
  EXPECT_EQ(Count("RebuildStateFromBlockDB: Shadow-Rebuild fertig"), 0);
}

TEST_F(SyncTest, PrunedStoreWithoutBalancesIsNeverSwappedIn) {
  // Blocks 3..6 only, all empty: the replay gives no balances.
  folder_ += "-pruned";
  std::shared_ptr<BlockDB> db = OpenDB();
  Block prev = CreateGenesisBlock();
  std::vector<Block> blocks;
  // The blocks are built from genesis so that each links to the one before, but #1 and #2 are left
  // out of the store. The highest is #6, hence the meta height of 7.
  for (int i = 1; i <= 6; ++i) {
    prev = Next(prev);
    if (i >= 3) blocks.push_back(prev);
  }
  ASSERT_TRUE(db->PutBatch(blocks).ok());
  ASSERT_TRUE(db->SaveMeta(7, 1).ok());
  std::unique_ptr<Blockchain> chain = NewChain(db);
  {
    util::WriterLock lock(&chain->mu());
    // A balance no stored block could produce: if the empty replay were swapped in, it would be
    // gone. The lock is released before the rebuild starts.
    chain->LedgerLocked().balances[alice().address()] = 77;
  }
  chain->RebuildStateFromBlockDB();
  EXPECT_EQ(LedgerCopy(*chain).BalanceOf(alice().address()), 77u);
  EXPECT_THAT(ChainLog(), Contains(StartsWith("RebuildStateFromBlockDB: ⛔ PRUNED-DB SAFETY — DB "
                                              "startet bei Block #3 (nicht Genesis)")));
  EXPECT_THAT(ChainLog(),
              Contains(StartsWith("RebuildStateFromBlockDB: ❌ Kein Snapshot verfügbar UND DB "
                                  "pruned — State-Swap NICHT durchgeführt.")));
  EXPECT_EQ(Count("RebuildStateFromBlockDB: State-Swap abgeschlossen"), 0);
}

}  // namespace
}  // namespace zovuduv::core::chaintest
