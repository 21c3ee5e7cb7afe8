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

TEST_F(WatchdogWiringTest, SingleSeedRepairStandsBackForOtherJobs) {
  NodePtr a = Local("a", 10);
  ASSERT_NE(a, nullptr);
  const std::string root = "http://198.18.0.7:8080";
  SyncContext& ctx = sync().context();
  struct Case {
    std::string name;
    std::atomic<int32_t> SyncContext::*flag;
  };
  const std::vector<Case> cases = {
      {"guard taken", &SyncContext::http_fast_sync_in_progress},
      {"ordered resync", &SyncContext::ordered_resync_running},
      {"catch-up downloads", &SyncContext::http_sync_running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (ctx.*c.flag).store(1);
    sync().TriggerHTTPForkRepairFromSeed(*a, root, {});
    (ctx.*c.flag).store(0);
  }
  sync().TriggerHTTPForkRepairFromSeed(*a, "", {});
  EXPECT_TRUE(http_->requests().empty());
  // Free: the seed is asked (it fails here), and the guard is given back.
  logging::LogWatch log;
  sync().TriggerHTTPForkRepairFromSeed(*a, root, {});
  EXPECT_EQ(http_->Count(root + "/api/network/height"), 1);
  EXPECT_EQ(ctx.http_fast_sync_in_progress.load(), 0);
  EXPECT_FALSE(log.Has("[FORK-HTTP]"));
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
