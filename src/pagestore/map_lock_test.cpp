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

TEST(MapLockTest, SlotHoldersCountAsReaders) {
  MapLock lock;
  int slot = 5;
  ASSERT_TRUE(lock.TryLockSharedSlot(42, &slot));
  EXPECT_EQ(slot, 5);
  EXPECT_EQ(lock.SlotTag(5), 42u);
  EXPECT_TRUE(lock.HeldInSlotByThisThread());
  // A claim starting at a taken slot moves on to the next free one.
  int next = 5;
  ASSERT_TRUE(lock.TryLockSharedSlot(43, &next));
  EXPECT_EQ(next, 6);
  lock.UnlockSharedSlot(next);

  // The exclusive side waits for the slot holder, and no slot can be claimed meanwhile.
  std::atomic<bool> asked{false};
  std::atomic<bool> released{false};
  bool entered_after_release = false;
  std::thread other([&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
    asked = true;
    lock.Lock();
    entered_after_release = released.load();
    lock.Unlock();
  });
  while (!asked.load()) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  std::thread other_thread_view([&] { EXPECT_FALSE(lock.HeldInSlotByThisThread()); });
  other_thread_view.join();
  released = true;
  lock.UnlockSharedSlot(slot);
  other.join();
  EXPECT_TRUE(entered_after_release);
  EXPECT_EQ(lock.SlotTag(5), 0u);
  EXPECT_FALSE(lock.HeldInSlotByThisThread());

  lock.Lock();
  int refused = 0;
  EXPECT_FALSE(lock.TryLockSharedSlot(44, &refused));
  EXPECT_EQ(lock.SlotsInUse(), 0);
  lock.Unlock();
}

TEST(MapLockTest, ClaimsFailOnceTheSlotsNearTheHintAreTaken) {
  MapLock lock;
  std::vector<int> held;
  // Slots 0..3 taken: a claim from hint 0 finds none of its probes free, from hint 2 it
  // reaches slot 4.
  for (int i = 0; i < 4; ++i) {
    int slot = i;
    ASSERT_TRUE(lock.TryLockSharedSlot(static_cast<uint64_t>(i + 1), &slot)) << i;
    held.push_back(slot);
  }
  int slot = 0;
  EXPECT_FALSE(lock.TryLockSharedSlot(99, &slot));
  slot = 2;
  ASSERT_TRUE(lock.TryLockSharedSlot(99, &slot));
  EXPECT_EQ(slot, 4);
  held.push_back(slot);
  EXPECT_EQ(lock.SlotsInUse(), 5);
  // The counted side still works when the slots are full.
  lock.LockShared();
  lock.UnlockShared();
  for (const int s : held) lock.UnlockSharedSlot(s);
  EXPECT_EQ(lock.SlotsInUse(), 0);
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
          // Half the readers hold a slot when one is free, as read-only transactions do.
          int slot = t;
          const bool in_slot = t % 2 == 0 && lock.TryLockSharedSlot(1, &slot);
          if (!in_slot) lock.LockShared();
          readers.fetch_add(1);
          if (writers.load() != 0) overlaps.fetch_add(1);
          readers.fetch_sub(1);
          if (in_slot) {
            lock.UnlockSharedSlot(slot);
          } else {
            lock.UnlockShared();
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace zovuduv::pagestore
