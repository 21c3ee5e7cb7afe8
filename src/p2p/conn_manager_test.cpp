#include "p2p/conn_manager.h"

#include <gtest/gtest.h>

#include "p2p/test_peers.h"

namespace zovuduv::p2p {
namespace {

using namespace std::chrono_literals;

using testing::FakePeer;

// Five connections against a high-water mark of 3 and a low-water mark of 2: the protected
// peer (not counted against the marks) and the one inside its grace period (on the manager's
// clock) stay; among the others the lowest-valued go first, the newest first among equals.
TEST(ConnManagerTest, ClosesTheLowestValuedOldEnoughUnprotectedConnectionsFirst) {
  util::FakeClock clock;
  ConnManager cm({2, 3, 1min}, &clock);
  const PeerId keep = FakePeer(0), valued = FakePeer(1), older = FakePeer(2), newer = FakePeer(3),
               young = FakePeer(4);
  const util::MonoTime t0 = clock.MonotonicNow();
  const std::vector<ConnManager::Conn> conns = {
      {keep, t0}, {valued, t0 + 5s}, {older, t0}, {newer, t0 + 10s}, {young, t0 + 2min}};
  clock.Advance(2min + 1s);
  cm.Protect(keep, "validator");
  cm.Protect(keep, "bootstrap");
  cm.TagPeer(valued, "useful", 10);

  EXPECT_EQ(cm.SelectVictims(conns), (std::vector<size_t>{3, 2}));
  EXPECT_TRUE(cm.SelectVictims(std::span(conns).first(4)).empty());  // 3 unprotected: not above

  EXPECT_TRUE(cm.Unprotect(keep, "validator"));  // still protected as bootstrap peer
  EXPECT_EQ(cm.SelectVictims(conns), (std::vector<size_t>{3, 2}));
  cm.UntagPeer(valued, "useful");
  cm.TagPeer(newer, "useful", 5);
  EXPECT_EQ(cm.SelectVictims(conns), (std::vector<size_t>{1, 2}));

  // Once its grace period is over the young connection, the newest, goes first.
  clock.Advance(1min);
  EXPECT_EQ(cm.SelectVictims(conns), (std::vector<size_t>{4, 1}));
  EXPECT_FALSE(cm.Unprotect(keep, "bootstrap"));
  EXPECT_FALSE(cm.IsProtected(keep));
}

TEST(ConnManagerTest, HighWaterZeroTurnsItOff) {
  util::FakeClock clock;
  ConnManager cm({}, &clock);
  EXPECT_FALSE(cm.enabled());
  std::vector<ConnManager::Conn> conns(50, {FakePeer(1), clock.MonotonicNow() - 1h});
  EXPECT_TRUE(cm.SelectVictims(conns).empty());
}

// A large protected set (the validator mesh) neither triggers trimming nor is trimmed into:
// the marks bound the unprotected connections alone.
TEST(ConnManagerTest, WaterMarksCountUnprotectedConnectionsOnly) {
  struct Case {
    size_t protected_conns, unprotected_conns, victims;
  };
  const Case cases[] = {
      {50, 3, 0},  // many mesh peers, few others: nothing to trim
      {50, 4, 2},  // above high water: down to low water, the mesh untouched
      {0, 4, 2},
      {10, 100, 98},
  };
  for (const Case& c : cases) {
    util::FakeClock clock;
    ConnManager cm({2, 3, 1min}, &clock);
    std::vector<ConnManager::Conn> conns;
    for (size_t i = 0; i < c.protected_conns + c.unprotected_conns; ++i) {
      const PeerId p = FakePeer(static_cast<uint8_t>(i));
      if (i < c.protected_conns) cm.Protect(p, "validator");
      conns.push_back({p, clock.MonotonicNow()});
    }
    clock.Advance(2min);
    const auto victims = cm.SelectVictims(conns);
    EXPECT_EQ(victims.size(), c.victims) << c.protected_conns << "+" << c.unprotected_conns;
    for (size_t v : victims) EXPECT_GE(v, c.protected_conns);
  }
}

// Both ends apply the rule to their own view of the same connections (directions mirrored)
// and must pick the same one.
TEST(ConnManagerTest, BothEndsKeepTheSameDuplicate) {
  constexpr auto kIn = Direction::kInbound, kOut = Direction::kOutbound;
  const PeerId low = FakePeer(1), high = FakePeer(2);
  ASSERT_LT(low, high);
  struct Case {
    std::vector<Direction> at_low;  // as the lower id sees them, oldest first
    size_t keep;
  };
  const Case cases[] = {
      {{kOut}, 0},
      {{kOut, kIn}, 0},  // simultaneous dials: the lower id's dial wins
      {{kIn, kOut}, 1},
      {{kIn, kIn}, 1},              // the higher id dialled again: its newer one
      {{kOut, kIn, kOut, kIn}, 2},  // the newest dialled by the lower id
  };
  for (const Case& c : cases) {
    std::vector<Direction> at_high;
    for (Direction d : c.at_low) at_high.push_back(d == kIn ? kOut : kIn);
    EXPECT_EQ(ConnToKeep(low, high, c.at_low), c.keep);
    EXPECT_EQ(ConnToKeep(high, low, at_high), c.keep);
  }
}

}  // namespace
}  // namespace zovuduv::p2p
