// The lock that keeps the mapping in place: an exclusive holder never overlaps a shared one,
// and each side lets the other in once it leaves.
#include "pagestore/internal/map_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zovuduv::pagestore {
namespace {

TEST(MapLockTest, EachSideWaitsForTheOtherToLeave) {
  struct Case {
    const char* name;
    bool first_exclusive;  // the side the main thread holds while the other one asks
  };
  const Case cases[] = {{"exclusive waits for a reader", false},
                        {"a reader waits for the exclusive holder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapLock lock;
    std::atomic<bool> asked{false};
    std::atomic<bool> released{false};
    bool entered_after_release = false;
    // (Which side is held depends on the case: beyond what the analysis follows.)
    const auto hold = [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      if (c.first_exclusive) {
        lock.Lock();
      } else {
        lock.LockShared();
      }
    };
    const auto release = [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      if (c.first_exclusive) {
        lock.Unlock();
      } else {
        lock.UnlockShared();
      }
    };
    hold();
    std::thread other([&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      asked = true;
      if (c.first_exclusive) {
        lock.LockShared();
        entered_after_release = released.load();
        lock.UnlockShared();
      } else {
        lock.Lock();
        entered_after_release = released.load();
        lock.Unlock();
      }
    });
    while (!asked.load()) std::this_thread::yield();
    // However long the other thread runs ahead, it must not get in before this release.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    released = true;
    release();
    other.join();
    EXPECT_TRUE(entered_after_release);
  }
}

TEST(MapLockTest, ReadersAndAnExclusiveHolderNeverOverlap) {
  MapLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      for (int i = 0; i < 20000; ++i) {
        if (t == 0 && i % 50 == 0) {
          lock.Lock();
          if (writers.fetch_add(1) != 0 || readers.load() != 0) overlaps.fetch_add(1);
          writers.fetch_sub(1);
          lock.Unlock();
        } else {
          lock.LockShared();
          readers.fetch_add(1);
          if (writers.load() != 0) overlaps.fetch_add(1);
          readers.fetch_sub(1);
          lock.UnlockShared();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace zovuduv::pagestore
