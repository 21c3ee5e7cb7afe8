#include "node/manager/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "node/manager/manager_test_support.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using testing::ManagerTest;

// ---- Chain write lock

TEST_F(ManagerTest, ChainWriteLockTimesOutExactlyAndIsFreedByRelease) {
  Manager& m = mgr();
  EXPECT_FALSE(m.IsChainWriteLocked());
  ASSERT_TRUE(m.AcquireChainWriteLock(0s));  // free: taken at once, even without time
  EXPECT_TRUE(m.IsChainWriteLocked());
  EXPECT_TRUE(m.IsChainWriteLocked());  // the test does not take it

  const int parked = clock_.sleepers();
  std::atomic<int> second{-1};
  std::thread waiter([&] { second = m.AcquireChainWriteLock(15s) ? 1 : 0; });
  clock_.WaitForSleepers(parked + 1);
  clock_.Advance(15s - 1ns);
  clock_.WaitForSleepers(parked + 1);  // woke, saw time left, waits again
  EXPECT_EQ(second.load(), -1);
  clock_.Advance(1ns);
  waiter.join();
  EXPECT_EQ(second.load(), 0);
  EXPECT_TRUE(m.IsChainWriteLocked());  // the failed acquire took nothing

  m.ReleaseChainWriteLock();
  EXPECT_FALSE(m.IsChainWriteLocked());
  m.ReleaseChainWriteLock();  // on a free lock: nothing, no wait
  EXPECT_FALSE(m.IsChainWriteLocked());
  EXPECT_TRUE(m.AcquireChainWriteLock(0s));

  // A waiting acquire is let in by the release, without any time passing.
  std::atomic<int> third{-1};
  std::thread next([&] { third = m.AcquireChainWriteLock(1h) ? 1 : 0; });
  clock_.WaitForSleepers(parked + 1);
  m.ReleaseChainWriteLock();
  next.join();
  EXPECT_EQ(third.load(), 1);
  EXPECT_TRUE(m.IsChainWriteLocked());
  m.ReleaseChainWriteLock();
}

TEST_F(ManagerTest, GuardsReleaseOnlyWhatTheyTook) {
  Manager& m = mgr();
  {
    ChainWriteLockGuard first(&m, 0s);
    ASSERT_TRUE(first.held());
    {
      ChainWriteLockGuard second(&m, 0s);
      EXPECT_FALSE(second.held());
    }
    EXPECT_TRUE(m.IsChainWriteLocked());  // the failed guard left the holder's lock alone
  }
  EXPECT_FALSE(m.IsChainWriteLocked());

  std::atomic<int32_t> flag{0};
  {
    TryFlagGuard a(&flag);
    ASSERT_TRUE(a.held());
    {
      TryFlagGuard b(&flag);
      EXPECT_FALSE(b.held());
    }
    EXPECT_EQ(flag.load(), 1);
  }
  EXPECT_EQ(flag.load(), 0);
}

// ---- Construction, node-map copy and engine hooks

TEST_F(ManagerTest, FreshManagerHasNoNodesAndStartsReady) {
  Manager& m = mgr();
  EXPECT_EQ(m.NodeCount(), 0);
  ASSERT_NE(m.NodesSnapshot(), nullptr);
  EXPECT_TRUE(m.NodesSnapshot()->empty());
  EXPECT_EQ(m.state().GetNodeStateSnapshot().state, kStateReady);
  EXPECT_EQ(m.state().GetNodeStateSnapshot().reason, kReasonInit);
  EXPECT_EQ(m.state().GetNodeStateSnapshot().message, kInitialStateMessage);
  EXPECT_TRUE(m.engine().IsBootstrap());
  EXPECT_EQ(m.GetFirstBlockchain(), nullptr);
  EXPECT_EQ(m.GetPreferredBlockchain(), nullptr);
  EXPECT_EQ(m.MaxLocalChainHeight(), 0u);
  EXPECT_EQ(m.ActiveBondCount(core::testing::TestWallet(0).address()), 0);
}

TEST_F(ManagerTest, SnapshotReaderKeepsItsCopyAcrossCreation) {
  std::shared_ptr<const NodeMap> before = mgr().NodesSnapshot();
  ASSERT_NE(Create("alpha"), nullptr);
  EXPECT_TRUE(before->empty());
  std::shared_ptr<const NodeMap> after = mgr().NodesSnapshot();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_TRUE(after->contains("alpha"));
  ASSERT_TRUE(mgr().RemoveNode("alpha").ok());
  EXPECT_EQ(after->size(), 1u);  // stored copies never change
  EXPECT_TRUE(mgr().NodesSnapshot()->empty());
}

TEST_F(ManagerTest, BondCountHookReadsTheFirstNodesChain) {
  loader_ = OpenChainOnly(&clock_);
  NodePtr n = Create("bonded");
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n->chain(), nullptr);
  const std::string candidate = core::testing::TestWallet(1).address();
  EXPECT_EQ(mgr().ActiveBondCount(candidate), 0);
  {
    util::WriterLock l(&n->chain()->mu());
    for (int i = 0; i < 2; ++i) {
      core::BondRecord b;
      b.bonder = n->address();
      b.candidate = candidate;
      b.amount = 100;
      b.tx_hash = "bond" + std::to_string(i);
      b.active = true;
      n->chain()->LedgerLocked().bond_mgr.AddBond(b);
    }
  }
  EXPECT_EQ(mgr().ActiveBondCount(candidate), 2);
  EXPECT_EQ(mgr().ActiveBondCount(n->address()), 0);
}

TEST_F(ManagerTest, DemotionHookReachesTheSlotDriver) {
  // The engine demotes a validator after repeated missed rounds outside its grace period; the
  // hook it then runs is the manager's demotion handler.
  Manager& m = mgr();
  m.engine().RegisterValidator("far", core::testing::TestWallet(1).address(), false, true,
                               consensus::AddressProof::kProven);
  clock_.Advance(consensus::kRegistrationGrace + 1s);
  for (int i = 0; i < 100 && rec_->Count("HandleValidatorDemotion:far") == 0; ++i) {
    if (m.engine().RecordMissedLeaderRound("far")) break;
  }
  EXPECT_TRUE(rec_->WaitFor("HandleValidatorDemotion:far"));
}

// ---- Drain before a program file replacement

TEST_F(ManagerTest, DrainTakesEveryLocalNodeOutOfConsensus) {
  // Without nodes: the slot driver stops, nothing is logged.
  const int lines = CountLogs("Vor Binary-Update");
  mgr().DrainValidatorsBeforeBinaryReplace();
  EXPECT_EQ(rec_->Count("StopRoundTickerIfRunning"), 1);
  EXPECT_EQ(CountLogs("Vor Binary-Update"), lines);

  ASSERT_NE(Create("val", "validator", 0), nullptr);
  ASSERT_NE(Create("cand", "candidate", 1), nullptr);
  mgr().engine().RegisterValidator("cand", core::testing::TestWallet(1).address(), true, false,
                                   consensus::AddressProof::kProven);
  ASSERT_TRUE(mgr().engine().HasValidator("val"));

  // The updater's hook pauses the validators first, then drains.
  ASSERT_TRUE(rec_->before_apply);
  rec_->before_apply();
  EXPECT_FALSE(mgr().engine().HasValidator("val"));
  EXPECT_FALSE(mgr().engine().HasValidator("cand"));
  EXPECT_EQ(CountLogs("Vor Binary-Update: 2 lokale Node(s) aus Konsensus entfernt, Runden-Ticker "
                      "gestoppt"),
            1);
  const std::vector<std::string> calls = rec_->Calls();
  auto pause = std::find(calls.begin(), calls.end(), "EnsureValidatorsPausedBeforeRestart");
  ASSERT_NE(pause, calls.end());
  EXPECT_NE(std::find(pause, calls.end(), "StopRoundTickerIfRunning"), calls.end());
}

}  // namespace
}  // namespace zovuduv::node
