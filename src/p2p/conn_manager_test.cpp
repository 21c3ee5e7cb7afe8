#include "p2p/conn_manager.h"

#include <gtest/gtest.h>

#include "p2p/test_peers.h"

namespace zovuduv::p2p {
namespace {

using namespace std::chrono_literals;

using testing::FakePeer;

// Five connections against a high-water mark of 3 and a low-water mark of 2: the protected
// peer and the one inside its grace period (on the manager's clock) stay; among the others
// the lowest-valued go first, the newest first among equals.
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

  EXPECT_EQ(cm.SelectVictims(conns), (std::vector<size_t>{3, 2, 1}));
  EXPECT_TRUE(cm.SelectVictims(std::span(conns).first(3)).empty());  // not above high water

  EXPECT_TRUE(cm.Unprotect(keep, "validator"));  // still protected as bootstrap peer
  EXPECT_EQ(cm.SelectVictims(conns), (std::vector<size_t>{3, 2, 1}));
  cm.UntagPeer(valued, "useful");
  cm.TagPeer(newer, "useful", 5);
  EXPECT_EQ(cm.SelectVictims(conns), (std::vector<size_t>{1, 2, 3}));

  // Once its grace period is over the young connection, the newest, goes first.
  clock.Advance(1min);
  EXPECT_EQ(cm.SelectVictims(conns), (std::vector<size_t>{4, 1, 2}));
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

}  // namespace
}  // namespace zovuduv::p2p
