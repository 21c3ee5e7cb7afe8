#include <gtest/gtest.h>

#include "logging/log_watch.h"
#include "network/test_support.h"
#include "node/sync/sync_test_support.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;
using network::testing::Eventually;

class WatchdogWiringTest : public testing::SyncTest {};

TEST_F(WatchdogWiringTest, RejectedBlocksOfANodeReachForkProtection) {
  NodePtr a = Local("a", 60);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->callbacks().record_rejected_block);
  logging::LogWatch log;
  for (int i = 0; i < 8; ++i) {
    a->callbacks().record_rejected_block(60, "sender-" + std::to_string(i), "prev");
  }
  EXPECT_TRUE(Eventually([&] {
    return log.Has("[FORK-PROTECT] Kein Peer signifikant weiter (max_peer=0, lokal=60)");
  }));
  EXPECT_TRUE(log.Has("[FORK-PROTECT] PrevHash-Reject-Kaskade: 8 Rejects in 5m0s"));
  EXPECT_FALSE(sync().IsConfirmedNetworkMinorityFork());
}

TEST_F(WatchdogWiringTest, BothLoopsStartOnceAndEndWithStopAll) {
  const int base = clock_.sleepers();
  sync().StartNetworkForkWatchdog();
  sync().StartEnhancedForkProtectionWatchdog();
  clock_.WaitForSleepers(base + 2);
  sync().StartNetworkForkWatchdog();
  sync().StartEnhancedForkProtectionWatchdog();
  EXPECT_EQ(sync().context().network_fork_watchdog_started.load(), 1);
  mgr().StopAll();
  EXPECT_EQ(clock_.sleepers(), 0);
  logging::LogWatch log;
  clock_.Advance(1h);
  EXPECT_FALSE(log.Has("[FORK-"));
}

}  // namespace
}  // namespace zovuduv::node
