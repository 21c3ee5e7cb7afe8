// Lock types: writer preference and release from another thread.
#include "util/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// These tests take and release locks on other threads and out of scope order on purpose,
// which the static lock analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace zovuduv::util {
namespace {

// Waits until `done()` holds; the blocked states these tests wait for are reached quickly.
template <class Done>
void AwaitState(Done done) {
  while (!done()) std::this_thread::yield();
}

TEST(RWLockTest, AWaitingWriterHoldsBackNewReaders) {
  RWLock lock;
  lock.LockShared();  // a long reader
  std::atomic<int> order{0};
  std::atomic<int> writer_at{0}, reader_at{0};
  std::thread writer([&] {
    lock.Lock();
    writer_at = ++order;
    lock.Unlock();
  });
  AwaitState([&] { return lock.waiting_writers() == 1; });
  std::thread reader([&] {
    lock.LockShared();
    reader_at = ++order;
    lock.UnlockShared();
  });
  // The new reader blocks although only a reader holds the lock.
  AwaitState([&] { return lock.waiting_readers() == 1; });
  EXPECT_EQ(order.load(), 0);
  lock.UnlockShared();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at.load(), 1);
  EXPECT_EQ(reader_at.load(), 2);
}

TEST(RWLockTest, WriterWaitsForEveryReaderWhicheverThreadReleases) {
  RWLock lock;
  lock.LockShared();
  lock.LockShared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    lock.Lock();
    written = true;
    std::thread([&] { lock.Unlock(); }).join();  // released by another thread
  });
  AwaitState([&] { return lock.waiting_writers() == 1; });
  std::thread([&] { lock.UnlockShared(); }).join();
  EXPECT_FALSE(written.load());  // one reader still holds it
  EXPECT_EQ(lock.waiting_writers(), 1);
  lock.UnlockShared();
  writer.join();
  EXPECT_TRUE(written.load());
  lock.LockShared();  // free again after the cross-thread release
  lock.UnlockShared();
}

TEST(GateTest, ReleasedByAnotherThread) {
  Gate gate;
  gate.Lock();
  EXPECT_FALSE(gate.TryLock());
  std::thread([&] { gate.Unlock(); }).join();
  EXPECT_TRUE(gate.TryLock());
  gate.Unlock();
}

}  // namespace
}  // namespace zovuduv::util
