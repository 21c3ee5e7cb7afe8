// Lock types: writer preference and release from another thread.
#include "pagestore/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zovuduv::pagestore {
namespace {

using std::chrono::milliseconds;

TEST(PagestoreRWLockTest, AWaitingWriterHoldsBackNewReaders) {
  RWLock lock;
  lock.LockShared();  // a long reader
  std::atomic<int> order{0};
  std::atomic<int> writer_at{0}, reader_at{0};
  std::thread writer([&] {
    lock.Lock();
    writer_at = ++order;
    lock.Unlock();
  });
  std::this_thread::sleep_for(milliseconds(100));  // the writer now waits
  std::thread reader([&] {
    lock.LockShared();
    reader_at = ++order;
    lock.UnlockShared();
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(order.load(), 0);  // the new reader did not overtake the writer
  lock.UnlockShared();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at.load(), 1);
  EXPECT_EQ(reader_at.load(), 2);
}

TEST(PagestoreRWLockTest, ReadersShareAndMayUnlockOnAnotherThread) {
  RWLock lock;
  lock.LockShared();
  lock.LockShared();
  std::thread([&] { lock.UnlockShared(); }).join();
  lock.UnlockShared();
  lock.Lock();
  std::thread([&] { lock.Unlock(); }).join();
  lock.LockShared();
  lock.UnlockShared();
}

TEST(PagestoreGateTest, ReleasedByAnotherThread) {
  Gate gate;
  gate.Lock();
  EXPECT_FALSE(gate.TryLock());
  std::thread([&] { gate.Unlock(); }).join();
  EXPECT_TRUE(gate.TryLock());
  gate.Unlock();
}

}  // namespace
}  // namespace zovuduv::pagestore
