/*
 * Tests the one-slot signals that wake the waiting phases of a round, from the bare slot up to the
 * node callbacks. The RoundSignal tests work on the slot alone and use a fake clock, so waits end
 * by a signal, a clock step or a stop request and not by real time. The manager tests first make a
 * round active in the engine and then send pre-commits and proposals that match it or miss it in
 * one field. What arrives is read through Held, TryTake and TakePendingPreCommit; the last two
 * empty their slot, so the order of the checks matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "network/test_support.h"
#include "node/manager/local_relay_test_support.h"
#include "node/manager/manager_test_support.h"
#include "node/rounds/round_signals.h"

namespace zovuduv::node {
namespace {

using network::testing::Eventually;

TEST(RoundSignalTest, OneSignalPerRoundAndLeftoversGiveWay) {
  RoundSignal s;
  const RoundSignalKey r1{"lead", 10, 100, 0};
  // Differs from r1 in the attempt alone, which is enough to make it another key.
  const RoundSignalKey r1_next_attempt{"lead", 10, 100, 1};
  EXPECT_EQ(s.Offer(r1), RoundSignal::Offered::kStored);
  EXPECT_EQ(s.Offer(r1), RoundSignal::Offered::kFull);
  // The leftover of an attempt whose wait is over must neither end nor block the next wait.
  EXPECT_EQ(s.Offer(r1_next_attempt), RoundSignal::Offered::kReplaced);
  EXPECT_EQ(s.Held(), r1_next_attempt);
  EXPECT_FALSE(s.TryTake(r1));
  EXPECT_EQ(s.Held(), r1_next_attempt);  // a wrong taker leaves it
  EXPECT_TRUE(s.TryTake(r1_next_attempt));
  EXPECT_FALSE(s.TryTake(r1_next_attempt));
  EXPECT_EQ(s.Held(), std::nullopt);
  // After a take the slot is free again and keeps no memory of earlier keys, so even the older r1
  // is stored as new.
  EXPECT_EQ(s.Offer(r1), RoundSignal::Offered::kStored);
}

TEST(RoundSignalTest, WaitTakeEndsOnItsSignalTheTimeOutOrStop) {
  util::FakeClock clock;
  RoundSignal s;
  const RoundSignalKey key{"lead", 5, 50, 0};

  // Woken by the signal, not by time: the clock never moves.
  std::atomic<int> got{-1};
  std::thread waiter([&] { got = s.WaitTake(key, clock, std::chrono::seconds(10), {}); });
  // Waits until the thread really sleeps on the fake clock. Otherwise the offers could come before
  // the wait starts, and the test would not show that a sleeping waiter is woken.
  clock.WaitForSleepers(1);
  // A signal with another key may wake the waiter but must not end its wait. It stays in the slot,
  // which is why the right key is then reported as kReplaced.
  EXPECT_EQ(s.Offer(RoundSignalKey{"other", 5, 50, 0}), RoundSignal::Offered::kStored);
  EXPECT_EQ(s.Offer(key), RoundSignal::Offered::kReplaced);
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(s.Held(), std::nullopt);

  // Time-out on the fake clock.
  got = -1;
  std::thread timed([&] { got = s.WaitTake(key, clock, std::chrono::seconds(10), {}); });
  clock.WaitForSleepers(1);
  // One second beyond the ten-second limit; the advance must follow WaitForSleepers, or the wait
  // would start its ten seconds after the jump.
  clock.Advance(std::chrono::seconds(11));
  timed.join();
  EXPECT_EQ(got.load(), 0);

  // Stop, before and during the wait.
  std::stop_source stopped;
  stopped.request_stop();
  // The stop was requested before the call, so it has to return at once. The clock stands still,
  // so an ignored stop would hang here and not pass by time-out.
  EXPECT_FALSE(s.WaitTake(key, clock, std::chrono::hours(1), stopped.get_token()));
  std::stop_source stop;
  got = -1;
  std::thread stoppable(
      [&] { got = s.WaitTake(key, clock, std::chrono::hours(1), stop.get_token()); });
  clock.WaitForSleepers(1);
  stop.request_stop();
  stoppable.join();
  EXPECT_EQ(got.load(), 0);
}

class RoundSignalsTest : public testing::ManagerTest {
 protected:
  // Makes a round of the manager's engine active and returns it.
  std::shared_ptr<const consensus::RoundInfo> ActiveRound(uint64_t height) {
    // Registers val0 to val2 with the wallets 10 to 12 and names them as chain miners before the
    // round starts, so the engine has validators to pick a leader from. Tests read the leader from
    // the returned round and do not assume which of the three it is.
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      const std::string n = "val" + std::to_string(i);
      mgr().engine().RegisterValidator(n, core::testing::TestWallet(10 + i).address(), false, true,
                                       consensus::AddressProof::kProven);
      names.push_back(n);
    }
    mgr().engine().SetChainMiners(names);
    auto round = mgr().engine().StartNewRound("tip", height, 0);
    // A non-void function cannot use ASSERT_NE, so the null round is reported here and each caller
    // stops on its own check.
    EXPECT_NE(round, nullptr);
    return round;
  }
};

TEST_F(RoundSignalsTest, PreCommitOutsideTheActiveRoundIsKept) {
  mgr().NotifyPreCommitReceived("lead", 7, 70, 1, 7, "tiphash");
  EXPECT_EQ(CountLogs("PreCommit gepuffert (keine aktive Runde): Leader=lead Runde=7 Slot=70 "
                      "Attempt=1"),
            1);
  // Without an active round the whole pre-commit is kept, tip hash included. Taking it empties the
  // slot, so the second take gives nullopt.
  EXPECT_EQ(mgr().TakePendingPreCommit(), (PendingPreCommit{"lead", 7, 70, 1, "tiphash"}));
  EXPECT_EQ(mgr().TakePendingPreCommit(), std::nullopt);

  const auto r = ActiveRound(40);
  ASSERT_NE(r, nullptr);
  // Same round, another attempt: kept without the tip hash, not signalled.
  mgr().NotifyPreCommitReceived(r->leader, r->round, r->slot, r->attempt + 1, 40, "tiphash");
  EXPECT_EQ(mgr().TakePendingPreCommit(),
            (PendingPreCommit{r->leader, r->round, r->slot, r->attempt + 1, ""}));
  // A pre-commit for the wrong attempt must not wake the wait of the running one.
  EXPECT_EQ(mgr().pre_commit_received().Held(), std::nullopt);
  EXPECT_EQ(CountLogs("(aktuell: Leader=" + r->leader + " Runde=" + std::to_string(r->round) +
                      " Slot=" + std::to_string(r->slot) +
                      " Attempt=" + std::to_string(r->attempt) + " Chain=40)"),
            1);
}

TEST_F(RoundSignalsTest, PreCommitOfTheActiveRoundSignalsOnce) {
  const auto r = ActiveRound(40);
  ASSERT_NE(r, nullptr);
  const RoundSignalKey key{r->leader, r->round, r->slot, r->attempt};
  mgr().NotifyPreCommitReceived(r->leader, r->round, r->slot, r->attempt, 40, "tip");
  // The repeat finds its own key still in the slot and is dropped with the "Channel voll" message,
  // which is expected exactly once below.
  mgr().NotifyPreCommitReceived(r->leader, r->round, r->slot, r->attempt, 40, "tip");
  EXPECT_EQ(mgr().pre_commit_received().Held(), key);
  EXPECT_EQ(mgr().TakePendingPreCommit(), std::nullopt);
  EXPECT_EQ(
      CountLogs("PreCommit verworfen: Channel voll (Leader=" + r->leader +
                " Runde=" + std::to_string(r->round) + " Slot=" + std::to_string(r->slot) +
                " Attempt=" + std::to_string(r->attempt) + ") — Phase-1-Warte bereits erfuellt?"),
      1);
  EXPECT_TRUE(mgr().pre_commit_received().TryTake(key));

  // A signal left behind by this round is overwritten by the next round's pre-commit.
  mgr().NotifyPreCommitReceived(r->leader, r->round, r->slot, r->attempt, 40, "tip");
  // Height 41 gives a round with another key, while the signal of the round before is still in the
  // slot because nobody took it.
  const auto next = ActiveRound(41);
  ASSERT_NE(next, nullptr);
  mgr().NotifyPreCommitReceived(next->leader, next->round, next->slot, next->attempt, 41, "tip2");
  EXPECT_EQ(mgr().pre_commit_received().Held(),
            (RoundSignalKey{next->leader, next->round, next->slot, next->attempt}));
  // Still the one from the repeated pre-commit: replacing a leftover is logged with a different
  // text and does not count as a full slot.
  EXPECT_EQ(CountLogs("Channel voll"), 1);
}

TEST_F(RoundSignalsTest, ProposalSignalsOnlyTheActiveRound) {
  mgr().NotifyBlockProposalReceived("lead", 41, 1, 0);  // no round
  EXPECT_EQ(mgr().round_proposal_received().Held(), std::nullopt);
  const auto r = ActiveRound(40);
  ASSERT_NE(r, nullptr);
  struct Case {
    std::string name;
    RoundSignalKey key;
  };
  // Each entry changes exactly one field of the active round's key, so a comparison missing from
  // the manager makes the case of that name fail.
  const std::vector<Case> others = {
      {"other leader", {r->leader + "x", r->round, r->slot, r->attempt}},
      {"other round", {r->leader, r->round + 1, r->slot, r->attempt}},
      {"other slot", {r->leader, r->round, r->slot + 1, r->attempt}},
      {"other attempt", {r->leader, r->round, r->slot, r->attempt + 1}},
  };
  for (const Case& c : others) {
    mgr().NotifyBlockProposalReceived(c.key.leader, c.key.round, c.key.slot, c.key.attempt);
    EXPECT_EQ(mgr().round_proposal_received().Held(), std::nullopt) << c.name;
  }
  mgr().NotifyBlockProposalReceived(r->leader, r->round, r->slot, r->attempt);
  // The second signal has the same key and is dropped, so a single TryTake must leave the slot
  // empty.
  mgr().NotifyBlockProposalReceived(r->leader, r->round, r->slot, r->attempt);
  EXPECT_TRUE(mgr().round_proposal_received().TryTake(
      RoundSignalKey{r->leader, r->round, r->slot, r->attempt}));
  EXPECT_EQ(mgr().round_proposal_received().Held(), std::nullopt);
}

// The node callbacks reach the queues through the manager's own relay.
class RoundSignalWiringTest : public testing::LocalRelayTest {};

TEST_F(RoundSignalWiringTest, NodeCallbacksReachTheQueues) {
  // The node is only needed for its callbacks; the round's validators are registered with the
  // engine separately.
  NodePtr a = Create("alpha", "peer", 0);
  ASSERT_NE(a, nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back("val" + std::to_string(i));
    mgr().engine().RegisterValidator(names.back(), core::testing::TestWallet(10 + i).address(),
                                     false, true, consensus::AddressProof::kProven);
  }
  mgr().engine().SetChainMiners(names);
  const auto r = mgr().engine().StartNewRound("tip", 40, 0);
  ASSERT_NE(r, nullptr);
  // Calls what the node itself would call when a peer's message arrives. Both signals carry the
  // same key but must land in separate queues, so one cannot stand in for the other.
  a->callbacks().on_pre_commit_received(r->leader, r->round, r->slot, r->attempt, 40, "tip");
  a->callbacks().on_block_proposal_received(r->leader, r->round, r->slot, r->attempt);
  const RoundSignalKey key{r->leader, r->round, r->slot, r->attempt};
  EXPECT_EQ(mgr().pre_commit_received().Held(), key);
  EXPECT_EQ(mgr().round_proposal_received().Held(), key);
}

}  // namespace
}  // namespace zovuduv::node
