// MapLock: the reader-writer lock that keeps the mapping in place while read-only transactions
// use it.
//
// Every read-only transaction holds it shared for its whole life, so its shared side is on the
// path of every read: taking and releasing it is one atomic operation each while no remap
// waits. Writer-preferring: once the exclusive side is asked for, new readers wait until it is
// released, and the exclusive holder waits until the readers already in have left.
//
// Besides the count, the shared side can be held in one of kSlots reader slots, each carrying a
// non-zero tag of the holder's choosing (the handle stores the reader's transaction id there,
// so a writer can see which states are still read without any lock). A slot is claimed with
// one compare-and-swap and released with one exchange; the exclusive side waits for every
// slot as for the counted holders.
//
// Thread-safety: safe for concurrent use; unlocked by the thread that locked it (the shared
// side by any thread, as long as each lock is matched by one unlock).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

  // Holds the shared side in a free slot tagged `tag` (not 0), starting the search at `*slot`
  // (a hint; any value). False, holding nothing, when the exclusive side is held or asked for,
  // or no slot near the hint is free; true with `*slot` set otherwise. The slot side is not
  // followed by the thread-safety analysis (its callers hold it across calls).
  bool TryLockSharedSlot(uint64_t tag, int* slot) {
    constexpr int kProbes = 4;
    for (int n = 0; n < kProbes; ++n) {
      const int i = static_cast<int>(static_cast<unsigned>(*slot + n) % kSlots);
      Slot& s = slots_[i];
      uint64_t expected = 0;
      if (s.tag.load(std::memory_order_relaxed) != 0 ||
          !s.tag.compare_exchange_strong(expected, tag, std::memory_order_seq_cst)) {
        continue;
      }
      // The claim comes before this load in the single total order, and an exclusive locker
      // sets its bit before it looks at the slots: one of the two sees the other.
      if ((state_.load(std::memory_order_seq_cst) & kExclusive) != 0) {
        UnlockSharedSlot(i);
        return false;
      }
      s.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
      *slot = i;
      return true;
    }
    return false;
  }

  void UnlockSharedSlot(int slot) {
    Slot& s = slots_[slot];
    s.owner.store(std::thread::id(), std::memory_order_relaxed);
    s.tag.exchange(0, std::memory_order_seq_cst);
    if ((state_.load(std::memory_order_seq_cst) & kExclusive) != 0) {
      std::lock_guard lock(mu_);
      writer_cv_.notify_all();
    }
  }

  // The tag of slot `i`, 0 when free. With the exclusive side held it stays 0.
  uint64_t SlotTag(int i) const { return slots_[i].tag.load(std::memory_order_seq_cst); }
  // Whether the calling thread holds the shared side in a slot.
  bool HeldInSlotByThisThread() const {
    const std::thread::id self = std::this_thread::get_id();
    for (const Slot& s : slots_) {
      if (s.tag.load(std::memory_order_relaxed) != 0 &&
          s.owner.load(std::memory_order_relaxed) == self) {
        return true;
      }
    }
    return false;
  }
  // The number of slots in use now.
  int SlotsInUse() const {
    int n = 0;
    for (const Slot& s : slots_) n += s.tag.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    return n;
  }

  void Lock() ZV_ACQUIRE() {
    std::unique_lock lock(mu_);
    // One exclusive holder at a time.
    writer_cv_.wait(lock, [&] { return (state_.load() & kExclusive) == 0; });
    state_.fetch_or(kExclusive, std::memory_order_seq_cst);
    writer_cv_.wait(lock, [&] {
      if ((state_.load(std::memory_order_acquire) & kReaders) != 0) return false;
      for (const Slot& s : slots_) {
        if (s.tag.load(std::memory_order_seq_cst) != 0) return false;
      }
      return true;
    });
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

 public:
  static constexpr int kSlots = 64;

 private:
  // One cache line each: readers on different threads never share one.
  struct alignas(64) Slot {
    std::atomic<uint64_t> tag{0};
    // The holder's thread (written by the holder only, cleared before it releases).
    std::atomic<std::thread::id> owner{};
  };
  Slot slots_[kSlots];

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
