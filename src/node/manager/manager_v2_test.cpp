/*
 * Exercises block building for a consensus slot and the record of quarantined leaders, through the
 * manager's own calls. A builder test makes a local node over the first blocks of the maker's
 * chain, sets the clock and fills the pool where the case needs it, then calls BuildBlockV2 and
 * checks the block, what is left in the pool and the log. The clock has to stand right before
 * transactions are stamped or a block is built, because low heights take their block time from it.
 * The quarantine tests report leaders and then read back the counts, the number of names held and
 * the log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "config/emission.h"
#include "config/version.h"
#include "core/transaction/transaction.h"
#include "core/validator_state/validator_pause.h"
#include "node/manager/chain_manager_test_support.h"

namespace zovuduv::node::testing {
namespace {

// ---- Slot block builder

class SlotBlockBuilderTest : public ChainManagerTest {
 protected:
  // The proposer over the maker's first `blocks` blocks (tip index blocks - 1).
  NodePtr Proposer(uint64_t blocks) { return Local("alpha", blocks, 0); }
  // The height has to be the tip index plus one or the builder gives no block, so a node over n
  // blocks is paired with Slot(n): Proposer(5) has tip index 4 and builds height 5.
  static consensus::V2SlotState Slot(uint64_t height, uint64_t offset = 0) {
    consensus::V2SlotState s;
    s.height = height;
    s.slot_offset = offset;
    s.proposer = "alpha";
    s.committee = {"alpha", "bravo", "charlie"};
    return s;
  }
  // A signed transfer from the funded miner wallet, stamped at `timestamp`.
  static core::Transaction Transfer(uint64_t fee, int64_t timestamp, uint64_t nonce = 0) {
    const core::Wallet& from = TestBlockMaker::MinerWallet();
    core::Transaction tx = core::NewTransaction(core::kTxTransfer, from.address(),
                                                core::testing::TestWallet(3).address(), 1, fee);
    tx.timestamp = timestamp;
    tx.nonce = nonce;
    // Timestamp and nonce are set before the hash is taken, and the signature comes last, so
    // neither hash nor signature is left over from earlier field values.
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  }
};

TEST_F(SlotBlockBuilderTest, CoinbaseIsTheProposersShareOfTheReward) {
  struct Case {
    uint64_t reward, want;
  };
  // The share is 64 percent in integer arithmetic, rounded down: 99 * 64 / 100 = 6336 / 100 = 63,
  // and a reward of 1 gives 64 / 100 = 0.
  for (const Case& c : std::vector<Case>{{500'000'000, 320'000'000}, {99, 63}, {1, 0}}) {
    EXPECT_EQ(Manager::SlotCoinbaseAmount(c.reward), c.want) << c.reward;
  }
  NodePtr p = Proposer(5);
  const auto b = mgr().BuildBlockV2(*p, Slot(5));
  ASSERT_TRUE(b.has_value());
  const core::Transaction& cb = b->transactions.front();
  EXPECT_EQ(cb.type, core::kTxCoinbase);
  EXPECT_EQ(cb.to, p->address());
  // The reward is taken for the new block's height, 5, not for the tip's height, 4.
  EXPECT_EQ(cb.amount, config::CalculateBlockReward(5) * 64 / 100);
}

TEST_F(SlotBlockBuilderTest, BlockTimeFollowsTheSlotSchedule) {
  struct Case {
    std::string name;
    uint64_t blocks;  // tip index blocks - 1
    uint64_t offset;
    int64_t now_minus_tip;  // where the clock stands against the tip's time
    int64_t want_minus_tip;
  };
  // From tip index 30 on, the time is the tip's plus 30 s for each slot up to and including the
  // offset: offset 2 gives 30 * (2 + 1) = 90, and a clock 5000 s ahead plays no part. Below that
  // index the clock decides, but a time not past the tip becomes the tip's plus 1, so block times
  // strictly rise.
  const std::vector<Case> cases = {
      {"scheduled, offset 0", 32, 0, 5000, 30},
      {"scheduled, offset 2", 33, 2, 5000, 90},
      {"early heights take now", 10, 0, 7, 7},
      {"early heights, now not past the tip", 11, 0, 0, 1},
      {"early heights, clock behind the tip", 12, 0, -20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left the clock near its own tip, so it goes back to the maker's time before
    // the next node is made.
    clock_.SetWall(util::WallTime(std::chrono::seconds(kMakerNow)));
    NodePtr p = Local("n" + std::to_string(c.blocks), c.blocks, 4);
    const int64_t tip = p->chain()->GetLastBlock()->timestamp;
    // The clock can only be placed once the node exists, since its position is relative to that
    // node's tip.
    clock_.SetWall(util::WallTime(std::chrono::seconds(tip + c.now_minus_tip)));
    const auto b = mgr().BuildBlockV2(*p, Slot(c.blocks, c.offset));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->timestamp, tip + c.want_minus_tip);
    ASSERT_TRUE(mgr().RemoveNode(p->name()).ok());
  }
}

TEST_F(SlotBlockBuilderTest, PoolOf150GivesCoinbaseAndTheBest100InPoolOrder) {
  NodePtr p = Proposer(5);
  const int64_t now = clock_.UnixSeconds();
  for (uint64_t i = 0; i < 150; ++i) {
    // Fees rise with the order of adding, so a builder that took the transactions in arrival order
    // would fail the fee check below. The nonce differs too, which keeps the transactions
    // distinct.
    ASSERT_TRUE(p->chain()->Pool().AddTransaction(Transfer(100'000 + i, now, i)));
  }
  const auto b = mgr().BuildBlockV2(*p, Slot(5));
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->transactions.size(), 101u);
  EXPECT_EQ(b->transactions[0].type, core::kTxCoinbase);
  // The highest fee comes first: position 1 holds 100149 and position 100 holds 100050. The 50
  // cheapest, 100000 to 100049, find no place.
  for (size_t i = 1; i <= 100; ++i) EXPECT_EQ(b->transactions[i].fee, 100'000 + 150 - i);
  EXPECT_EQ(b->merkle_root, b->CalculateMerkleRoot());
  EXPECT_EQ(p->chain()->Pool().Count(), 150u);  // taking them leaves the pool as it was
}

TEST_F(SlotBlockBuilderTest, ProcessedPoolTransactionIsLeftOutAndRemoved) {
  NodePtr p = Proposer(5);
  const int64_t next_time = maker_.Tip().timestamp + kMakerSpacing;
  clock_.SetWall(util::WallTime(std::chrono::seconds(next_time + 10)));
  const core::Transaction tx = maker_.Transfer(
      TestBlockMaker::MinerWallet(), core::testing::TestWallet(3).address(), 5'000, 200'000);
  ASSERT_TRUE(p->chain()->Pool().AddTransaction(tx));
  // A block taking a transaction also takes it out of the pool; here the chain counts it as
  // processed while the pool still holds it, as a build racing that cleanup would see it.
  {
    // The ledger is changed under the chain's writer lock, and the inner scope gives the lock back
    // before the pool is counted and the builder reads the chain.
    util::WriterLock l(&p->chain()->mu());
    p->chain()->LedgerLocked().processed_tx_hashes.insert(tx.hash);
  }
  ASSERT_EQ(p->chain()->Pool().Count(), 1u);

  const auto b = mgr().BuildBlockV2(*p, Slot(5));
  ASSERT_TRUE(b.has_value());
  // Only the coinbase is left. The build itself drops the processed entry from the pool, so a
  // later build does not meet it again.
  EXPECT_EQ(b->transactions.size(), 1u);
  EXPECT_EQ(p->chain()->Pool().Count(), 0u);
  EXPECT_EQ(CountLinesOf("alpha", "TX " + tx.hash.substr(0, 16) +
                                      " bereits in Chain — uebersprungen + aus Pool entfernt"),
            1);
}

// A transaction the pool still holds but that lies outside the replay window of the block's
// own time would make the block invalid: it is skipped and stays pooled.
TEST_F(SlotBlockBuilderTest, PoolTransactionsOutsideTheBlocksReplayWindowAreSkipped) {
  struct Case {
    std::string name;
    int64_t now_minus_block;  // the pool's now against the scheduled block time
    bool included;
  };
  const std::vector<Case> cases = {
      {"stamped at the block time", 0, true},
      {"stamped over 120 s after the block time", 3000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetWall(util::WallTime(std::chrono::seconds(kMakerNow)));
    NodePtr p = Local("w" + std::to_string(c.now_minus_block), 32, 4);
    // 32 blocks put the tip at index 31, where the schedule applies; with offset 0 the block time
    // is the tip's plus 30 s, whatever the clock says.
    const int64_t block_time = p->chain()->GetLastBlock()->timestamp + 30;
    const int64_t now = block_time + c.now_minus_block;
    clock_.SetWall(util::WallTime(std::chrono::seconds(now)));
    // The transaction carries the pool's now, so the pool takes it in both cases. In the second it
    // lies 3000 s after the block time, far over the 120 s allowed, and only the builder's check
    // against the block time keeps it out.
    ASSERT_TRUE(p->chain()->Pool().AddTransaction(Transfer(300'000, now)));
    const auto b = mgr().BuildBlockV2(*p, Slot(32));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->timestamp, block_time);
    EXPECT_EQ(b->transactions.size(), c.included ? 2u : 1u);
    // The count is 1 in both cases: building does not take an included transaction out of the pool
    // either.
    EXPECT_EQ(p->chain()->Pool().Count(), 1u);
    ASSERT_TRUE(mgr().RemoveNode(p->name()).ok());
  }
}

// A pool transaction the chain would refuse is left out and leaves the pool, so the block is
// taken; one that may fit later stays pooled.
TEST_F(SlotBlockBuilderTest, PoolTransactionsTheChainWouldRefuseAreLeftOut) {
  // Builds a transaction with fee 0, signed by the given wallet, the miner's by default. The data
  // is set before hashing, so the refusals tested here come from its content and not from a stale
  // hash.
  auto signed_kind = [&](std::string_view type, std::string data, uint64_t amount,
                         const core::Wallet& from = TestBlockMaker::MinerWallet()) {
    core::Transaction tx = core::NewTransaction(type, from.address(),
                                                core::testing::TestWallet(3).address(), amount, 0);
    tx.data = std::move(data);
    tx.timestamp = clock_.UnixSeconds();
    tx.hash = tx.CalculateHash();
    EXPECT_TRUE(from.SignTransaction(&tx).ok());
    return tx;
  };
  core::ValidatorPauseData pause;
  pause.node_name = "ghost";
  pause.action = "start";
  // The miner of the chain is known, but only its own wallet may pause it.
  core::ValidatorPauseData foreign;
  foreign.node_name = "maker";
  foreign.action = "clear";
  struct Case {
    std::string name;
    core::Transaction tx;
    std::string warning;  // after "TX <hash 16>"
    bool stays;
  };
  // A pause the chain refuses leaves the pool, while a transfer of half the uint64 range, far over
  // the balance, stays because the balance may grow.
  const std::vector<Case> cases = {
      {"pause for an unknown node", signed_kind(core::kTxValidatorPause, pause.ToJSON(), 0),
       ": ValidatorPause fuer unbekannten Node \"ghost\" — aus Pool entfernt", false},
      {"clear of a known node from another wallet",
       signed_kind(core::kTxValidatorPause, foreign.ToJSON(), 0, core::testing::TestWallet(3)),
       " aus Pool entfernt: Block #5: ValidatorPause-TX ", false},
      {"transfer over the balance", signed_kind(core::kTxTransfer, "", UINT64_MAX / 2),
       ": ungenuegend Guthaben", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets its own node and so its own pool and chain; the block added at the end of one
    // case does not move the height of the next.
    NodePtr p = Local("p" + std::to_string(i), 5, 4 + i);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->chain()->Pool().AddTransaction(c.tx));
    const auto b = mgr().BuildBlockV2(*p, Slot(5));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->transactions.size(), 1u);
    EXPECT_EQ(p->chain()->Pool().Count(), c.stays ? 1u : 0u);
    EXPECT_EQ(CountLogs("TX " + c.tx.hash.substr(0, 16) + c.warning), 1);
    // The proposer's own chain is the final judge: a refused transaction left in the block would
    // make this fail.
    const util::Result<> added = p->chain()->AddBlock(*b);
    EXPECT_TRUE(added.ok()) << added.error().message();
  }
}

TEST_F(SlotBlockBuilderTest, SlotHeightOtherThanTheNextGivesNoBlock) {
  NodePtr p = Proposer(5);
  // The tip index is 4, so 5 is the only height that builds; one below and one above are both
  // turned down. In the log line, "expected" is the slot's height and "got" is the chain's next
  // height.
  for (uint64_t h : {4, 6}) {
    EXPECT_FALSE(mgr().BuildBlockV2(*p, Slot(h)).has_value());
    EXPECT_EQ(CountLogs("Height-Mismatch: expected=" + std::to_string(h) + " got=5"), 1);
  }
}

// The hash is taken last over final fields; the commit fields the proposer adds later are
// outside it, and the proposer's own chain takes the block.
TEST_F(SlotBlockBuilderTest, HashCoversTheFinalFieldsAndTheChainTakesTheBlock) {
  NodePtr p = Proposer(5);
  consensus::V2SlotState slot = Slot(5, 1);
  slot.missed_proposers = {"bravo"};
  auto b = mgr().BuildBlockV2(*p, slot);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->CalculateHash(), b->hash);
  // Computing the state hash again on the finished block gives the same value, so it does not
  // depend on the block hash or on itself, both of which were set after the first computation.
  EXPECT_EQ(b->validator_state_hash, p->chain()->ComputeNextValidatorStateHash(*b));
  EXPECT_EQ(b->index, 5u);
  EXPECT_EQ(b->prev_hash, maker_.blocks()[4].hash);
  EXPECT_EQ(b->miner_name, "alpha");
  EXPECT_EQ(b->miner_address, p->address());
  EXPECT_EQ(b->difficulty, 0);
  EXPECT_EQ(b->nonce, 0u);
  EXPECT_EQ(b->supported_version, config::BuildVersion());
  EXPECT_EQ(b->validators, slot.committee);
  EXPECT_EQ(b->attestation_committee, slot.committee);
  EXPECT_EQ(b->consensus_slot, 1u);
  EXPECT_EQ(b->missed_proposers, slot.missed_proposers);
  EXPECT_TRUE(mgr().BuildBlockV2(*p, Slot(5))->missed_proposers.empty());

  // The commit fields go on a copy, so the hash of the block as built stays at hand for
  // comparison.
  core::Block committed = *b;
  committed.block_attestations = {"alpha", "bravo"};
  committed.quorum_required = 2;
  committed.quorum_received = 2;
  EXPECT_EQ(committed.CalculateHash(), b->hash);
  const util::Result<> added = p->chain()->AddBlock(committed);
  EXPECT_TRUE(added.ok()) << added.error().message();
}

// ---- Leader quarantine log

class LeaderQuarantineTest : public ManagerTest {};

// The count belongs to a name, so the report on "w" starts at 1 after three on "v". Only the third
// line for "v" has count=3, hence one match. The log cuts the tip hash to 12 characters, leaves
// the shorter "ab" whole, and shows 1500 ms rounded to 2s.
TEST_F(LeaderQuarantineTest, CountsPerValidatorAndLogsEachReport) {
  consensus::EquivocationEvidence ev;
  ev.validator_name = "v";
  ev.block_index = 77;
  ev.prev_hash = "0123456789abcdef";
  for (int i = 0; i < 3; ++i) mgr().QuarantineForEquivocation(ev);
  mgr().QuarantineLeaderWithMode("w", "missed", 5, "ab", std::chrono::milliseconds(1500), false);
  EXPECT_EQ(CountLinesOf("Manager",
                         "LEADER-QUARANTINE: v reason=equivocation hard=true count=3 ttl=30m0s "
                         "height=77 tip=0123456789ab"),
            1);
  EXPECT_EQ(CountLinesOf("Manager",
                         "LEADER-QUARANTINE: w reason=missed hard=false count=1 ttl=2s "
                         "height=5 tip=ab"),
            1);
  EXPECT_EQ(mgr().LeaderQuarantineCount("v"), 3);
  EXPECT_EQ(mgr().LeaderQuarantineCount("w"), 1);
}

// An empty name, a zero time and a negative time are each turned down before a name is stored or a
// line is logged.
TEST_F(LeaderQuarantineTest, EmptyNameOrNoTimeToLiveChangesNothing) {
  mgr().QuarantineLeaderWithMode("", "equivocation", 1, "h", std::chrono::minutes(30), true);
  mgr().QuarantineLeaderWithMode("v", "equivocation", 1, "h", util::Nanos::zero(), true);
  mgr().QuarantineLeaderWithMode("v", "equivocation", 1, "h", -std::chrono::seconds(1), true);
  EXPECT_EQ(CountLogs("LEADER-QUARANTINE"), 0);
  EXPECT_EQ(mgr().LeaderQuarantineNames(), 0u);
}

TEST_F(LeaderQuarantineTest, ConcurrentReportsEachCountOnce) {
  constexpr int kThreads = 8, kEach = 25;
  Manager& m = mgr();  // made before the threads share it
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The latch holds each thread until all 8 have arrived, so that their reports overlap as
      // much as possible.
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        m.QuarantineLeaderWithMode("v", "equivocation", 1, "h", std::chrono::minutes(30), true);
      }
    });
  }
  // Destroying the jthreads joins them, so every report is done before the counts are read.
  threads.clear();
  EXPECT_EQ(m.LeaderQuarantineCount("v"), kThreads * kEach);
  // The total is 8 * 25 = 200. A lost update would leave the count short, and two reports given
  // the same number could log it twice. The spaces around the number keep "count=1" from matching
  // "count=10" or "count=100".
  for (int n : {1, kThreads * kEach}) {
    EXPECT_EQ(CountLogs(" count=" + std::to_string(n) + " "), 1) << n;
  }
}

TEST_F(LeaderQuarantineTest, KeepsAtMostTheBoundOfNamesDroppingTheOldest) {
  const size_t over = Manager::kMaxLeaderQuarantineNames + 5;
  for (size_t i = 0; i < over; ++i) {
    mgr().QuarantineLeaderWithMode("v" + std::to_string(i), "equivocation", 1, "h",
                                   std::chrono::minutes(30), true);
  }
  // A repeated name raises its count and takes no new place, so no further name is dropped for it.
  mgr().QuarantineLeaderWithMode("v10", "equivocation", 1, "h", std::chrono::minutes(30), true);
  EXPECT_EQ(mgr().LeaderQuarantineNames(), Manager::kMaxLeaderQuarantineNames);
  // Five names over the bound push out the five oldest, v0 to v4, and a dropped name reads as 0.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(mgr().LeaderQuarantineCount("v" + std::to_string(i)), 0);
  EXPECT_EQ(mgr().LeaderQuarantineCount("v10"), 2);
  EXPECT_EQ(mgr().LeaderQuarantineCount("v" + std::to_string(over - 1)), 1);
}

}  // namespace
}  // namespace zovuduv::node::testing
