// MapLock: the reader-writer lock that keeps the mapping in place while read-only transactions
// use it.
//
// Every read-only transaction holds it shared for its whole life, so its shared side is on the
// path of every read: taking and releasing it is one atomic operation each while no remap
// waits. Writer-preferring: once the exclusive side is asked for, new readers wait until it is
// released, and the exclusive holder waits until the readers already in have left.
//
// Thread-safety: safe for concurrent use; unlocked by the thread that locked it (the shared
// side by any thread, as long as each lock is matched by one unlock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "util/thread_annotations.h"

namespace zovuduv::pagestore {

class ZV_CAPABILITY("rwlock") MapLock {
 public:
  MapLock() = default;
  MapLock(const MapLock&) = delete;
  MapLock& operator=(const MapLock&) = delete;

  void LockShared() ZV_ACQUIRE_SHARED() {
    uint64_t s = state_.load(std::memory_order_relaxed);
    while ((s & kExclusive) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    std::unique_lock lock(mu_);
    // The exclusive bit changes only under mu_: clear here, it stays clear until the count
    // is taken.
    readers_cv_.wait(lock, [&] { return (state_.load() & kExclusive) == 0; });
    state_.fetch_add(1, std::memory_order_acquire);
  }

  void UnlockShared() ZV_RELEASE_SHARED() {
    const uint64_t before = state_.fetch_sub(1, std::memory_order_release);
    if ((before & kExclusive) != 0 && (before & kReaders) == 1) {
      // The last reader out lets the waiting exclusive holder in.
      std::lock_guard lock(mu_);
      writer_cv_.notify_all();
    }
  }

  void Lock() ZV_ACQUIRE() {
    std::unique_lock lock(mu_);
    // One exclusive holder at a time.
    writer_cv_.wait(lock, [&] { return (state_.load() & kExclusive) == 0; });
    state_.fetch_or(kExclusive, std::memory_order_acquire);
    writer_cv_.wait(lock, [&] { return (state_.load(std::memory_order_acquire) & kReaders) == 0; });
  }

  void Unlock() ZV_RELEASE() {
    {
      std::lock_guard lock(mu_);
      state_.fetch_and(~kExclusive, std::memory_order_release);
    }
    readers_cv_.notify_all();
    writer_cv_.notify_all();
  }

 private:
  static constexpr uint64_t kExclusive = uint64_t{1} << 63;
  static constexpr uint64_t kReaders = kExclusive - 1;

  // The exclusive bit and the count of shared holders.
  std::atomic<uint64_t> state_{0};
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writer_cv_;
};

// Holds `lock` exclusively for a scope.
class ZV_SCOPED_CAPABILITY MapWriterLock {
 public:
  explicit MapWriterLock(MapLock* lock) ZV_ACQUIRE(lock) : lock_(lock) { lock_->Lock(); }
  ~MapWriterLock() ZV_RELEASE() { lock_->Unlock(); }
  MapWriterLock(const MapWriterLock&) = delete;
  MapWriterLock& operator=(const MapWriterLock&) = delete;

 private:
  MapLock* lock_;
};

}  // namespace zovuduv::pagestore
