// The background history fill over a store with a hole: where it starts, how much it asks,
// what it refuses to write, when it pauses, and when it calls the chain complete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/sync/catch_up_test_support.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using testing::CatchUpTest;
using testing::FakeSeed;
using testing::SeedRoot;

class HistoryFillTest : public CatchUpTest {
 protected:
  // Node "a" with the maker's first `height` blocks, the store missing `from` … `to`, and seed 1
  // serving the whole chain.
  NodePtr WithHole(uint64_t height, uint64_t from, uint64_t to) {
    NodePtr a = Local("a", height);
    if (a == nullptr) return nullptr;
    EXPECT_TRUE(db(a).DeleteRange(from, to).ok());
    UseSeeds(1);
    Seed(1, height);
    return a;
  }
  core::BlockDB& db(const NodePtr& n) { return *n->chain()->GetBlockDB(); }
  std::vector<std::string> Lists() { return seeds_->Asked("/api/blockchain/blocks"); }
};

TEST_F(HistoryFillTest, StartsAboveTheStoredHistoryAndFillsUpToTheEdge) {
  NodePtr a = WithHole(1100, 100, 599);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ComputeHistoryFillResumeCursor(db(a)), 100u);
  sync().StartHistoryFillWithCursorDetection(db(a), db(a).ValidateConsistency());
  EXPECT_TRUE(sync().IsHistoryFillRunning());
  EXPECT_EQ(sync().HistoryFillCursor(), 100u);
  ASSERT_TRUE(sync().RunHistoryFillBatch());
  ASSERT_FALSE(Lists().empty());
  EXPECT_NE(Lists().front().find("from=100&limit=200&"), std::string::npos) << Lists().front();
  EXPECT_EQ(sync().HistoryFillCursor(), 300u);
  EXPECT_TRUE(db(a).Get(299).ok());

  // Near the edge only what is missing is asked; then the next step finds the store gapless.
  sync().SetHistoryFillCursor(550);
  seeds_->Forget();
  ASSERT_TRUE(sync().RunHistoryFillBatch());
  EXPECT_NE(Lists().front().find("from=550&limit=50&"), std::string::npos) << Lists().front();
  EXPECT_EQ(sync().HistoryFillCursor(), 600u);
}

// Batches that do not fit the stored chain are passed over and nothing is written: a fork
// from below the cursor, and one that links to the block below but not to the stored one above.
TEST_F(HistoryFillTest, ForkedBatchesWriteNothing) {
  struct Case {
    const char* name;
    std::string first_prev;  // empty: the seed's own block 99
    bool store_block_above;  // block 300 is stored
  } cases[] = {
      {"fork below the cursor", "forkparent", false},
      {"fork that misses the block above", "", true},
  };
  NodePtr a = WithHole(700, 100, 599);
  ASSERT_NE(a, nullptr);
  const core::Block real_300 = seeds_->seeds[1].blocks[300];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(1, 700);
    FakeSeed& s = seeds_->seeds[1];
    for (uint64_t i = 100; i < 300; ++i) {
      core::Block& b = s.blocks[i];
      b.timestamp += 1;
      b.prev_hash = i > 100 ? s.blocks[i - 1].hash
                            : (c.first_prev.empty() ? s.blocks[99].hash : c.first_prev);
      b.hash = b.CalculateHash();
    }
    if (c.store_block_above) {
      ASSERT_TRUE(db(a).PutBatch({real_300}).ok());
    }
    const int before = CountLogs("HISTORY-FILL: alle 1 Seeds lieferten keinen Batch ab #100");
    sync().SetHistoryFillCursor(100);
    EXPECT_FALSE(sync().RunHistoryFillBatch());
    EXPECT_EQ(CountLogs("HISTORY-FILL: alle 1 Seeds lieferten keinen Batch ab #100") - before, 1);
    EXPECT_FALSE(db(a).Get(100).ok());
    EXPECT_EQ(sync().HistoryFillCursor(), 100u);
  }
}

// Five steps without a seed pause the fill until the chain has grown by ten blocks.
TEST_F(HistoryFillTest, NoSeedFiveTimesPausesUntilTheChainGrows) {
  NodePtr a = Local("a", 300);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(db(a).DeleteRange(10, 99).ok());
  UseSeeds(0);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(sync().RunHistoryFillBatch());
  EXPECT_EQ(CountLinesOf("Manager",
                         "HISTORY-FILL: keine Archiv-Seed-Quelle — Pause bis lokale "
                         "Kettenhoehe >= 310"),
            1);
  EXPECT_TRUE(sync().GetHistoryFillStatus().paused);
  const int no_seed = CountLogs("kein erreichbarer Seed");
  EXPECT_FALSE(sync().RunHistoryFillBatch());
  EXPECT_EQ(CountLogs("kein erreichbarer Seed"), no_seed);  // paused: not even asked
}

// A gapless archive store completes once (with the backup baseline); a store that later loses
// blocks is filled again on the next step.
TEST_F(HistoryFillTest, CompletionAndRefill) {
  NodePtr a = Local("a", 200);
  ASSERT_NE(a, nullptr);
  a->chain()->SetArchiveMode(true);
  UseSeeds(1);
  Seed(1, 200);
  EXPECT_FALSE(sync().RunHistoryFillBatch());
  EXPECT_TRUE(sync().IsHistoryFillComplete());
  EXPECT_EQ(CountLinesOf("Manager",
                         "HISTORY-FILL: Chain lückenlos ab #0 bis #199 (200 Blocks) — Full Node!"),
            1);
  EXPECT_TRUE(AdvanceUntil([&] { return baseline_runs_.load() == 1; }, 100ms));
  EXPECT_FALSE(sync().RunHistoryFillBatch());  // confirmed again, no second line or baseline
  EXPECT_EQ(CountLogs("Full Node!"), 1);

  ASSERT_TRUE(db(a).DeleteRange(0, 49).ok());
  seeds_->Forget();
  EXPECT_TRUE(sync().RunHistoryFillBatch());
  EXPECT_FALSE(sync().IsHistoryFillComplete());
  EXPECT_FALSE(sync().IsHistoryFillRunning());
  ASSERT_FALSE(Lists().empty());
  EXPECT_NE(Lists().front().find("from=0&limit=50&"), std::string::npos);
  EXPECT_TRUE(db(a).Get(0).ok());
  EXPECT_EQ(baseline_runs_.load(), 1);
}

// Whether a fill is due, by the store's shape and the chain's archive mode.
TEST_F(HistoryFillTest, ResumeDecidesByTheStore) {
  struct Case {
    const char* name;
    bool archive;
    uint64_t hole_from, hole_to;  // hole_to < hole_from: no hole
    bool starts;
    std::string line;
  } cases[] = {
      {"archive full", true, 1, 0, false,
       "HISTORY-FILL: PV-Node hat bereits vollstaendige Chain #0-#99 — kein Fill noetig"},
      {"archive hole", true, 10, 20, true, "HISTORY-FILL: PV-Node PFLICHT — starte History Fill"},
      {"tip-first store", false, 0, 9, true,
       "HISTORY-FILL: Non-PV hat Tip-First Luecke (erster Block: #10) — starte Background-Fill"},
      {"hole above 0", false, 10, 20, true,
       "HISTORY-FILL: Non-PV mit Luecke ab #0 — starte Background-Fill (GapCount=1)"},
      {"complete", false, 1, 0, false, ""},
  };
  NodePtr a = Local("a", 100);
  ASSERT_NE(a, nullptr);
  const std::vector<core::Block> all = Made(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sync().context().history_fill_running.store(0);
    sync().context().history_fill_complete.store(0);
    ASSERT_TRUE(db(a).PutBatch(all).ok());
    if (c.hole_to >= c.hole_from) {
      ASSERT_TRUE(db(a).DeleteRange(c.hole_from, c.hole_to).ok());
    }
    a->chain()->SetArchiveMode(c.archive);
    const int before = c.line.empty() ? 0 : CountLogs(c.line);
    sync().ResumeHistoryFillIfNeeded();
    EXPECT_EQ(sync().IsHistoryFillRunning(), c.starts);
    EXPECT_EQ(sync().IsHistoryFillComplete(), !c.starts);
    if (!c.line.empty()) {
      EXPECT_EQ(CountLogs(c.line) - before, 1);
    }
  }
}

TEST_F(HistoryFillTest, StatusLogKeepsEighteenEntriesWithoutRepeats) {
  for (int i = 0; i < 20; ++i) sync().AppendHistoryFillUX(util::Format("Schritt %d", i));
  sync().AppendHistoryFillUX("Schritt 19");
  const HistoryFillStatus st = sync().GetHistoryFillStatus();
  ASSERT_EQ(st.log.size(), 18u);
  EXPECT_NE(st.log.front().find(" — Schritt 2"), std::string::npos);
  EXPECT_NE(st.log.back().find(" — Schritt 19"), std::string::npos);
  EXPECT_EQ(st.message, "Schritt 19");
}

}  // namespace
}  // namespace zovuduv::node
