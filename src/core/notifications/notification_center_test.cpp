#include "core/notifications/notification_center.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Threads of this process right now.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Records what the delivery hook sees; can hold the hook until released.
class Recorder {
 public:
  NotificationCenter::Hook Hook() {
    return [this](const Notification& n) {
      std::unique_lock lock(mu_);
      seen_.push_back(n.id);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    };
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until the hook has seen `id`; returns everything seen so far.
  std::vector<std::string> WaitFor(const std::string& id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return std::find(seen_.begin(), seen_.end(), id) != seen_.end(); });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool held_ = false;
};

class NotificationCenterTest : public ::testing::Test {
 protected:
  util::FakeClock clock_;  // starts at Unix second 1700000000
  NotificationCenter center_{{.clock = &clock_}};
};

TEST_F(NotificationCenterTest, Ids) {
  EXPECT_EQ(LocalNotificationId("node1", "Update", 1700000000), "3bcfa10377a11b08");
  EXPECT_EQ(StableNotificationId("GOV-0001", "node1"), "ad651acf586f8200");

  const Notification n =
      center_.AddLocal("info", "system", "Update", "Version 1.2", "node1", "1.2");
  EXPECT_EQ(n.id, "3bcfa10377a11b08");
  EXPECT_EQ(n.timestamp, 1700000000);
  const auto stable =
      center_.AddLocalOnlyStable("info", "consensus", "Proposal", "neu", "node1", "GOV-0001");
  ASSERT_TRUE(stable.has_value());
  EXPECT_EQ(stable->id, "ad651acf586f8200");
  EXPECT_EQ(n.ToJSON(),
            R"({"id":"3bcfa10377a11b08","level":"info","category":"system","title":"Update",)"
            R"("message":"Version 1.2","source":"node1","timestamp":1700000000,"version":"1.2",)"
            R"("read":false,"remote":false})");
}

TEST_F(NotificationCenterTest, DuplicatesAreStoredOnce) {
  std::vector<std::string> broadcast;
  center_.SetOnBroadcast([&](const Notification& n) { broadcast.push_back(n.id); });

  // Same source and title in one second: one entry, but both are broadcast.
  const Notification first = center_.AddLocal("info", "system", "Update", "a", "node1", "");
  clock_.Advance(std::chrono::milliseconds(900));
  center_.AddLocal("info", "system", "Update", "b", "node1", "");
  EXPECT_THAT(broadcast, ElementsAre(first.id, first.id));
  ASSERT_EQ(center_.GetAll().size(), 1u);
  EXPECT_EQ(center_.GetAll()[0].message, "a");

  // The next second gives a new id; local-only adds are never broadcast.
  clock_.Advance(std::chrono::milliseconds(100));
  center_.AddLocal("info", "system", "Update", "c", "node1", "");
  center_.AddLocalOnly("warning", "system", "Update", "d", "node2");
  EXPECT_EQ(broadcast.size(), 3u);
  EXPECT_EQ(center_.GetAll().size(), 3u);

  // A peer echoing our notification back is not stored again.
  EXPECT_FALSE(center_.AddRemote(first.id, "info", "system", "Update", "a", "node1", 1, ""));
  EXPECT_TRUE(center_.AddRemote("00000000000000aa", "critical", "security", "Alarm", "x", "peer",
                                1699999000, "0.30.1"));
  const Notification newest = center_.GetAll().front();
  EXPECT_TRUE(newest.remote);
  EXPECT_EQ(newest.timestamp, 1699999000);
  EXPECT_EQ(broadcast.size(), 3u);  // remote ones are not passed on

  // Stable ids: once per key and source while listed.
  EXPECT_TRUE(center_.AddLocalOnlyStable("info", "consensus", "Vote", "", "node1", "GOV-1:v"));
  EXPECT_FALSE(center_.AddLocalOnlyStable("info", "consensus", "Vote", "", "node1", "GOV-1:v"));
  EXPECT_TRUE(center_.AddLocalOnlyStable("info", "consensus", "Vote", "", "node2", "GOV-1:v"));
}

TEST_F(NotificationCenterTest, ListKeepsTheNewest200AndForgetsDroppedIds) {
  const auto id = [](int i) {
    std::string s = std::to_string(i);
    return std::string(16 - s.size(), '0') + s;
  };
  for (int i = 0; i < 201; ++i) {
    ASSERT_TRUE(center_.AddRemote(id(i), "info", "system", "t", "m", "peer", i, ""));
  }
  const auto all = center_.GetAll();
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().id, id(200));
  EXPECT_EQ(all.back().id, id(1));
  // The dropped oldest may arrive again and is stored anew; listed ones are refused.
  EXPECT_FALSE(center_.AddRemote(id(1), "info", "system", "t", "m", "peer", 1, ""));
  EXPECT_TRUE(center_.AddRemote(id(0), "info", "system", "t", "m", "peer", 0, ""));
  EXPECT_EQ(center_.GetAll().front().id, id(0));
  EXPECT_EQ(center_.GetAll().size(), 200u);
}

TEST_F(NotificationCenterTest, ReadMarks) {
  center_.AddLocalOnly("info", "system", "a", "", "n");
  center_.AddLocalOnly("info", "system", "b", "", "n");
  const Notification c = center_.AddLocalOnly("info", "system", "c", "", "n");
  EXPECT_EQ(center_.GetUnreadCount(), 3);
  center_.MarkRead(c.id);
  center_.MarkRead("ffffffffffffffff");
  EXPECT_EQ(center_.GetUnreadCount(), 2);
  EXPECT_THAT(center_.GetAll(),
              ElementsAre(Field(&Notification::read, true), Field(&Notification::read, false),
                          Field(&Notification::read, false)));
  center_.MarkAllRead();
  EXPECT_EQ(center_.GetUnreadCount(), 0);
  center_.AddLocalOnly("info", "system", "d", "", "n");
  EXPECT_EQ(center_.GetUnreadCount(), 1);
}

TEST_F(NotificationCenterTest, FloodWithBlockedHookNeitherBlocksNorSpawnsThreads) {
  Recorder hook;
  hook.Hold();
  center_.SetOnNewNotification(hook.Hook());
  const auto id = [](int i) {
    std::string s = std::to_string(i);
    return std::string(16 - s.size(), '0') + s;
  };
  ASSERT_TRUE(center_.AddRemote(id(0), "info", "system", "t", "m", "peer", 0, ""));
  hook.WaitFor(id(0));  // the worker now sits in the held hook
  const int threads = ThreadCount();

  for (int i = 1; i <= 10000; ++i) {
    ASSERT_TRUE(center_.AddRemote(id(i), "info", "system", "t", "m", "peer", i, ""));
  }
  EXPECT_EQ(center_.GetAll().size(), 200u);
  EXPECT_LE(ThreadCount(), threads);
  EXPECT_EQ(center_.dropped_deliveries(), 10000u - 200u);

  // One more while the hook still waits pushes out the oldest queued one.
  ASSERT_TRUE(center_.AddRemote("last000000000000", "info", "system", "t", "m", "peer", 0, ""));
  EXPECT_EQ(center_.dropped_deliveries(), 10000u - 200u + 1u);
  hook.Release();
  const std::vector<std::string> seen = hook.WaitFor("last000000000000");
  // The first, then the newest queued ones, in the order they were stored.
  ASSERT_EQ(seen.size(), 1u + 200u);
  EXPECT_EQ(seen[0], id(0));
  for (int k = 1; k < 200; ++k) EXPECT_EQ(seen[k], id(10000 - 199 + k)) << k;
  EXPECT_EQ(seen[200], "last000000000000");
  EXPECT_LE(ThreadCount(), threads);
}

TEST_F(NotificationCenterTest, HookSeesOnlyNewlyStoredNotificationsInOrder) {
  Recorder hook;
  center_.AddLocalOnly("info", "system", "before", "", "n");  // no hook yet: not queued
  center_.SetOnNewNotification(hook.Hook());
  const Notification a = center_.AddLocal("info", "system", "a", "", "n", "");
  center_.AddLocal("info", "system", "a", "", "n", "");  // duplicate: not delivered
  const Notification b = center_.AddLocalOnly("info", "system", "b", "", "n");
  ASSERT_TRUE(center_.AddRemote("00000000000000cc", "info", "system", "c", "", "p", 0, ""));
  EXPECT_THAT(hook.WaitFor("00000000000000cc"), ElementsAre(a.id, b.id, "00000000000000cc"));
}

TEST(NotificationCenterShutdownTest, DestructorStopsTheWorkerWithDeliveriesPending) {
  Recorder hook;
  Notification a, b;
  {
    NotificationCenter center;
    hook.Hold();
    center.SetOnNewNotification(hook.Hook());
    a = center.AddLocalOnly("info", "system", "a", "", "n");
    b = center.AddLocalOnly("info", "system", "b", "", "n");
    hook.WaitFor(a.id);
    hook.Release();
  }  // joins the worker; "b" may or may not have been delivered, nothing after
  const std::vector<std::string> seen = hook.WaitFor(a.id);
  EXPECT_TRUE(seen == std::vector<std::string>{a.id} ||
              seen == (std::vector<std::string>{a.id, b.id}))
      << testing::PrintToString(seen);
}

}  // namespace
}  // namespace zovuduv::core
