/*
 * Checks the reconnect queue against an in-memory network and a fake clock, so waits of minutes
 * pass by advancing the clock. The fixture connects host a to b and closes the link again, which
 * leaves b lost but its addresses known. Most tests then queue b with Schedule, advance the clock
 * to the retry time, call ProcessQueue by hand and compare the number of dials to b with the state
 * of the queue. Only the last test lets the Reconnector's own loop run the passes.
 */
#include "network/reconnect.h"

#include <gtest/gtest.h>

#include <thread>

#include "network/short_id.h"
#include "network/test_support.h"
#include "p2p/mem_host.h"

namespace zovuduv::network {
namespace {

using namespace std::chrono_literals;
using testing::CountLogs;
using testing::Eventually;

// An identity per number, beyond the 256 of testing::Peer.
p2p::PeerId WidePeer(int n) {
  std::array<uint8_t, 32> seed{};
  // The number is spread over two bytes: 300 gives 0x2c and 0x01. Ids stay distinct up to 65535.
  seed[0] = static_cast<uint8_t>(n & 0xff);
  seed[1] = static_cast<uint8_t>(n >> 8);
  seed[2] = 0xc3;
  return p2p::PeerId::FromPublicKey(p2p::PrivateKey::FromSeed(seed).value().public_key());
}

// Host `a` lost its named peer `b`; a's peer store still knows b's addresses.
class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_->Connect({b_->id(), b_->ListenAddrs()}).ok());
    a_->ClosePeer(b_->id());
    // The link may close with a delay, and a pass that still saw b connected would drop the entry
    // instead of dialling.
    ASSERT_TRUE(Eventually([&] { return !a_->IsConnected(b_->id()); }));
    // The dial made by this setup is subtracted, so DialsToB starts at 0 in each test.
    base_dials_ = net_.dial_attempts(b_->id());
  }
  PeerInfo NamedB() const {
    PeerInfo p;
    p.id = b_->id();
    p.node_name = "b";
    return p;
  }
  uint64_t DialsToB() const { return net_.dial_attempts(b_->id()) - base_dials_; }

  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
  std::unique_ptr<p2p::Host> a_ = net_.NewHost(p2p::HostOptions{.clock = &clock_}).value();
  std::unique_ptr<p2p::Host> b_ = net_.NewHost(p2p::HostOptions{.clock = &clock_}).value();
  testing::HostLinks links_{a_.get()};
  PeerTables tables_{"a", &links_, &clock_};
  // Declared after the clock, host and tables it points to, so it is destroyed before them.
  Reconnector rc_{a_.get(), &tables_, &clock_};
  uint64_t base_dials_ = 0;
};

TEST(ReconnectDelayTest, DoublesFromTenSecondsUpToFiveMinutes) {
  const struct {
    int attempts;
    int64_t seconds;
  } cases[] = {{0, 5},   {1, 10},  {2, 20},  {3, 40},   {4, 80},
               {5, 160}, {6, 300}, {7, 300}, {20, 300}, {1000, 300}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReconnectDelay(c.attempts), std::chrono::seconds(c.seconds)) << c.attempts;
  }
}

TEST_F(ReconnectTest, AtItsPeerTargetOnlyValidatorsComeBack) {
  // a still holds one peer, its target: a lost peer is no reason to dial, unless it is a
  // validator of the mesh.
  auto other = net_.NewHost(p2p::HostOptions{.clock = &clock_}).value();
  ASSERT_TRUE(a_->Connect({other->id(), other->ListenAddrs()}).ok());
  // Separate from rc_, whose target of 0 lets it dial regardless of how many peers a holds.
  Reconnector limited(a_.get(), &tables_, &clock_, /*peer_target=*/1);
  limited.Schedule(b_->id(), NamedB());
  EXPECT_FALSE(limited.IsQueued(b_->id()));
  PeerInfo validator = NamedB();
  validator.role = "validator";
  limited.Schedule(b_->id(), validator);
  ASSERT_TRUE(limited.IsQueued(b_->id()));
  clock_.Advance(kReconnectFirstDelay);
  ASSERT_TRUE(limited.ProcessQueue());
  EXPECT_TRUE(a_->IsConnected(b_->id()));
  // Queued while there was room, the entry waits for room again before it dials.
  a_->ClosePeer(b_->id());
  ASSERT_TRUE(Eventually([&] { return !a_->IsConnected(b_->id()); }));
  a_->ClosePeer(other->id());
  ASSERT_TRUE(Eventually([&] { return !a_->IsConnected(other->id()); }));
  // With both links closed a holds 0 peers, below the target of 1, so b is queued even without the
  // validator role.
  limited.Schedule(b_->id(), NamedB());
  ASSERT_TRUE(limited.IsQueued(b_->id()));
  ASSERT_TRUE(a_->Connect({other->id(), other->ListenAddrs()}).ok());
  // Sampled here because the validator's dial above already counted.
  const uint64_t dials = DialsToB();
  clock_.Advance(kReconnectFirstDelay);
  ASSERT_TRUE(limited.ProcessQueue());
  EXPECT_EQ(DialsToB(), dials);
  EXPECT_TRUE(limited.IsQueued(b_->id()));
  a_->ClosePeer(other->id());
  ASSERT_TRUE(Eventually([&] { return !a_->IsConnected(other->id()); }));
  // The clock has not moved since the skipped pass: skipping left the retry time alone, so the
  // entry is still due and is dialled at once.
  ASSERT_TRUE(limited.ProcessQueue());
  EXPECT_EQ(DialsToB(), dials + 1);
  EXPECT_TRUE(a_->IsConnected(b_->id()));
  limited.Stop();
  other->Close();
}

TEST_F(ReconnectTest, FailuresWaitWithBackoffAndNeverDropTheEntry) {
  // A count of -1 keeps every dial to b failing for the whole test.
  net_.FailDials(b_->id(), -1);
  rc_.Schedule(b_->id(), NamedB());
  // The first dial 5 s after queueing, then the waits after each failure.
  const int64_t waits[] = {5, 10, 20, 40, 80, 160, 300, 300};
  uint64_t dials = 0;
  for (int64_t w : waits) {
    // Each wait is tested from both sides: 1 ms early nothing is dialled, on the exact millisecond
    // the entry is due, since the pass compares with <=. The fake clock stands still during a
    // dial, so each wait starts at the failure.
    clock_.Advance(std::chrono::seconds(w) - 1ms);
    ASSERT_TRUE(rc_.ProcessQueue());
    EXPECT_EQ(DialsToB(), dials) << "dialled before the " << w << " s wait was over";
    clock_.Advance(1ms);
    ASSERT_TRUE(rc_.ProcessQueue());
    EXPECT_EQ(DialsToB(), ++dials) << "no dial after the " << w << " s wait";
  }
  // One failure for each of the eight waits.
  EXPECT_EQ(rc_.Attempts(b_->id()), 8);
}

TEST_F(ReconnectTest, TwentiethFailureWarnsOnceAndRetriesGoOn) {
  const std::string warn = "20 Versuche gescheitert, weiter alle 5min";
  // The log count may include lines from earlier tests, so only the difference is checked.
  const int before = CountLogs(warn);
  net_.FailDials(b_->id(), -1);
  rc_.Schedule(b_->id(), NamedB());
  for (int i = 0; i < 25; ++i) {
    // 300 s is the longest wait, so the entry is due in every round and 25 rounds make 25 dials.
    clock_.Advance(300s);
    rc_.ProcessQueue();
  }
  EXPECT_EQ(DialsToB(), 25u);
  EXPECT_EQ(rc_.Attempts(b_->id()), 25);
  EXPECT_EQ(CountLogs(warn) - before, 1);
  EXPECT_EQ(CountLogs("Reconnect zu " + ShortId(b_->id()) + " (b): " + warn), 1);
}

TEST_F(ReconnectTest, SuccessfulDialLeavesTheQueue) {
  // Only the first dial fails; the second succeeds and is logged as attempt 2, the one failure
  // plus the success.
  net_.FailDials(b_->id(), 1);
  rc_.Schedule(b_->id(), NamedB());
  clock_.Advance(5s);
  rc_.ProcessQueue();
  EXPECT_EQ(rc_.Attempts(b_->id()), 1);
  // The wait after one failure is 10 s.
  clock_.Advance(10s);
  rc_.ProcessQueue();
  EXPECT_TRUE(a_->IsConnected(b_->id()));
  EXPECT_FALSE(rc_.IsQueued(b_->id()));
  EXPECT_EQ(CountLogs("(b) wiederverbunden (Versuch 2)"), 1);
}

TEST_F(ReconnectTest, PeerBackByItselfIsDroppedWithoutDial) {
  rc_.Schedule(b_->id(), NamedB());
  // b dials a here, so the counter of dials to b stays at 0 and would expose a needless redial.
  ASSERT_TRUE(b_->Connect({a_->id(), a_->ListenAddrs()}).ok());
  clock_.Advance(5s);
  rc_.ProcessQueue();
  EXPECT_FALSE(rc_.IsQueued(b_->id()));
  EXPECT_EQ(DialsToB(), 0u);
}

TEST_F(ReconnectTest, BannedOwnOrQueuedIdChangesNothing) {
  // Queued: a second Schedule keeps the attempts and the retry time.
  net_.FailDials(b_->id(), -1);
  rc_.Schedule(b_->id(), NamedB());
  clock_.Advance(5s);
  rc_.ProcessQueue();
  rc_.Schedule(b_->id(), std::nullopt);
  EXPECT_EQ(rc_.QueueSize(), 1u);
  EXPECT_EQ(rc_.Attempts(b_->id()), 1);
  // The failure at 5 s set the next retry to 15 s; at 10 s only an entry restarted by the second
  // Schedule would be dialled.
  clock_.Advance(5s);  // a reset entry would be due now
  rc_.ProcessQueue();
  EXPECT_EQ(DialsToB(), 1u);

  // Own id.
  rc_.Schedule(a_->id(), std::nullopt);
  EXPECT_EQ(rc_.QueueSize(), 1u);

  // Banned.
  const p2p::PeerId c = testing::Peer(3);
  tables_.BanPeer(c, 1h, "test");
  rc_.Schedule(c, std::nullopt);
  EXPECT_FALSE(rc_.IsQueued(c));
}

TEST_F(ReconnectTest, BanWhileQueuedDropsTheEntryWithoutDial) {
  rc_.Schedule(b_->id(), NamedB());
  // BanPeer acts on the tables alone, so the entry stays queued until the pass checks for the ban.
  // Dials to b would succeed here, so zero dials shows that the check comes first.
  tables_.BanPeer(b_->id(), 1h, "test");
  clock_.Advance(5s);
  rc_.ProcessQueue();
  EXPECT_FALSE(rc_.IsQueued(b_->id()));
  EXPECT_EQ(DialsToB(), 0u);
}

TEST_F(ReconnectTest, QueueIsBoundedByTheNameTableBound) {
  // The last five ids arrive at a full queue and are refused; the earlier entries stay.
  for (int i = 0; i < static_cast<int>(kMaxKnownNodes) + 5; ++i) {
    rc_.Schedule(WidePeer(i), std::nullopt);
  }
  EXPECT_EQ(rc_.QueueSize(), kMaxKnownNodes);
}

TEST_F(ReconnectTest, PassIsSingleFlightAndDialHoldsNoLock) {
  // The dial hangs, because the clock its time limit depends on is not advanced; the stop request
  // below ends it.
  net_.FailDials(b_->id(), -1, p2p::DialFault::kTimeout);
  rc_.Schedule(b_->id(), NamedB());
  clock_.Advance(5s);
  std::stop_source stop;
  std::jthread pass([&] { rc_.ProcessQueue(stop.get_token()); });
  ASSERT_TRUE(Eventually([&] { return DialsToB() == 1; }));
  // While that dial waits: a second pass returns at once, and the queue and the tables
  // stay usable.
  EXPECT_FALSE(rc_.ProcessQueue());
  rc_.Schedule(testing::Peer(4), std::nullopt);
  EXPECT_EQ(rc_.QueueSize(), 2u);
  EXPECT_EQ(tables_.PeerCount(), 0u);
  stop.request_stop();
  pass.join();
  // A dial ended by the stop request counts as a failure like any other.
  EXPECT_EQ(rc_.Attempts(b_->id()), 1);
  // True means that the pass ran, not that it dialled: both entries are still waiting. It also
  // shows that the first pass released its flag.
  EXPECT_TRUE(rc_.ProcessQueue());
}

TEST_F(ReconnectTest, LoopDialsDueEntriesOnTheClockAndEndsOnStop) {
  net_.FailDials(b_->id(), -1);
  const int idle = clock_.sleepers();
  rc_.Start();
  // The loop must be asleep before the clock moves; a sleep begun after the advance would wait for
  // another 5 s that never come.
  clock_.WaitForSleepers(idle + 1);
  rc_.Schedule(b_->id(), NamedB());
  clock_.Advance(5s);
  // The pass runs on the loop's thread, so its result has to be polled for.
  ASSERT_TRUE(Eventually([&] { return rc_.Attempts(b_->id()) == 1; }));
  EXPECT_EQ(DialsToB(), 1u);
  rc_.Stop();  // returns: the loop ended
  // Far beyond the 10 s retry wait, so a loop still running would dial again.
  clock_.Advance(300s);
  EXPECT_EQ(DialsToB(), 1u);
}

}  // namespace
}  // namespace zovuduv::network
