// A hostile seed forwards another chain's genuine blocks with every coinbase raised under the
// stated hashes, and snapshots that do not belong to the blocks they come with. No road that
// stores what a seed sends keeps any of it, and a refused full reset leaves the chain and its
// stored snapshot as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "node/sync/catch_up_test_support.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using testing::CatchUpTest;
using testing::FakeSeed;
using testing::SeedRoot;

class RewrittenSeedTest : public CatchUpTest {
 protected:
  // Raises the coinbase of the seed's blocks from … to by one zivi; hashes stay as they were.
  static void RaiseCoinbases(FakeSeed& s, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to; ++i) {
      core::Block& b = s.blocks[i - s.first];
      ASSERT_FALSE(b.transactions.empty());
      ASSERT_EQ(b.transactions[0].type, core::kTxCoinbase);
      b.transactions[0].amount += 1;
    }
  }
  // Every block the node stores under a hash of `genuine` holds genuine's transactions.
  static void ExpectOnlyGenuineStored(const NodePtr& n, const std::vector<core::Block>& genuine) {
    int compared = 0;
    ASSERT_TRUE(n->chain()
                    ->GetBlockDB()
                    ->ForEach([&](const core::Block& b) -> util::Result<> {
                      if (b.index < genuine.size() && genuine[b.index].hash == b.hash) {
                        ++compared;
                        EXPECT_EQ(b.transactions, genuine[b.index].transactions)
                            << "block " << b.index;
                      }
                      return util::Ok();
                    })
                    .ok());
    EXPECT_GT(compared, 0);
  }
  // Seed 1 with a chain that shares the maker's blocks below `shared` and then goes its own way.
  FakeSeed& ForkSeed(uint64_t shared, uint64_t height) {
    fork_ = maker_.Branch(shared, maker_dir_.File("fork"), "forker");
    while (fork_->Height() < height) fork_->Next();
    FakeSeed& s = seeds_->seeds[1];
    s = FakeSeed{};
    s.blocks = fork_->blocks();
    return s;
  }
  std::unique_ptr<testing::TestBlockMaker> fork_;
};

// Tip-first window, batch download and history fill each meet the raised blocks.
TEST_F(RewrittenSeedTest, RaisedCoinbasesAreNeverStored) {
  struct Road {
    const char* name;
    uint64_t local;     // blocks of node "a"
    uint64_t seed;      // blocks of the seed
    uint64_t from, to;  // the raised blocks
    std::function<void(const NodePtr&)> run;
  };
  const Road roads[] = {
      {"tip-first window", 100, 1000, 900, 999,
       [this](const NodePtr& a) {
         seeds_->seeds[1].snapshot_json = MakerSnapshot();
         EXPECT_FALSE(sync().TipFirstSyncFromSeed(*a->chain(), SeedRoot(1), 1000));
         EXPECT_EQ(a->chain()->GetHeight(), 100u);
       }},
      {"epochs and batches", 1500, 4000, 2000, 3999,
       [this](const NodePtr& a) {
         (void)sync().HttpFastSyncFromSeed(*a->chain(), SeedRoot(1), 4000);
         EXPECT_LE(a->chain()->GetHeight(), 2000u);
       }},
      {"history fill", 700, 700, 100, 599,
       [this](const NodePtr& a) {
         core::BlockDB& db = *a->chain()->GetBlockDB();
         ASSERT_TRUE(db.DeleteRange(100, 599).ok());
         UseSeeds(1);
         sync().StartHistoryFillWithCursorDetection(db, db.ValidateConsistency());
         (void)sync().RunHistoryFillBatch();
         EXPECT_FALSE(db.Get(150).ok());
       }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    NodePtr a = Local(std::string("a") + std::to_string(&road - roads), road.local);
    ASSERT_NE(a, nullptr);
    FakeSeed& s = Seed(1, road.seed);
    const std::vector<core::Block> genuine = s.blocks;
    RaiseCoinbases(s, road.from, road.to);
    road.run(a);
    ExpectOnlyGenuineStored(a, genuine);
  }
}

// The ordered resync cuts back to the checkpoint and downloads; the raised blocks above it are
// refused, the node keeps only genuine blocks.
TEST_F(RewrittenSeedTest, OrderedResyncStoresNoRaisedBlock) {
  UseSeeds(2);
  NodePtr a = Local("a", 1000);
  ASSERT_NE(a, nullptr);
  FakeSeed& s = ForkSeed(700, 1030);
  const std::vector<core::Block> genuine = s.blocks;
  RaiseCoinbases(s, 701, 1029);
  seeds_->seeds[2] = seeds_->seeds[1];
  // A seed that only lies never lets the job progress; once it had its chances, it is stopped.
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::thread t([&] {
    sync().OrderedChainResync(stop.get_token());
    done.store(true);
  });
  (void)AdvanceUntil([&] { return done.load() || CountLogs("Block #701: TX ") > 0; }, 1s);
  stop.request_stop();
  EXPECT_TRUE(AdvanceUntil([&] { return done.load(); }, 1s));
  t.join();
  EXPECT_LE(a->chain()->GetHeight(), 701u);
  ExpectOnlyGenuineStored(a, genuine);
}

// A full reset from the seed's blocks at 120 needs a snapshot of one of them. Snapshots that do
// not prove that block's state are refused before the chain is emptied, and the stored snapshot
// stays; the seed's own snapshot lets the reset through.
TEST_F(RewrittenSeedTest, FullResetChecksTheSnapshotBeforeItEmptiesTheChain) {
  NodePtr a = Local("a", 150);
  ASSERT_NE(a, nullptr);
  const std::string other_chain = MakerSnapshot();
  FakeSeed& s = ForkSeed(100, 400);
  const std::string own = fork_->chain().CreateFreshSnapshot().value();
  const std::string stored_path = a->chain()->SnapshotDir() + "/state_snapshot.json";
  ASSERT_TRUE(util::WriteFileAtomic(stored_path, "the node's own snapshot").ok());
  const auto raise_balance = [](std::string json) {
    const size_t list = json.find("\"balances\":{\"");
    EXPECT_NE(list, std::string::npos);
    const size_t value = json.find("\":", list + 13) + 2;
    char& digit = json[value];
    digit = digit == '9' ? '1' : static_cast<char>(digit + 1);
    return json;
  };
  struct Case {
    const char* name;
    std::string snapshot;
  };
  const Case cases[] = {
      {"raised balance", raise_balance(own)},
      {"another chain's snapshot", other_chain},
      {"truncated", own.substr(0, own.size() / 2)},
  };
  const std::string tip = a->chain()->GetLastBlock()->hash;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.snapshot_json = c.snapshot;
    EXPECT_EQ(sync().HttpFullChainReset(*a->chain(), SeedRoot(1), 400, 120), 0);
    EXPECT_EQ(a->chain()->GetHeight(), 150u);
    EXPECT_EQ(a->chain()->GetLastBlock()->hash, tip);
    EXPECT_EQ(*util::ReadFile(stored_path), "the node's own snapshot");
    EXPECT_EQ(CountLogs("leere fuer sauberen Bootstrap"), 0);
  }
  s.snapshot_json = own;
  EXPECT_GT(sync().HttpFullChainReset(*a->chain(), SeedRoot(1), 400, 120), 0);
  EXPECT_EQ(a->chain()->GetHeight(), 400u);
  EXPECT_EQ(a->chain()->GetLastBlock()->hash, fork_->blocks().back().hash);
}

}  // namespace
}  // namespace zovuduv::node
