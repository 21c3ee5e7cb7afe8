// Lock types, annotated for clang's thread-safety analysis.
//
// - Mutex: a plain mutual-exclusion lock; unlocked by the thread that locked it.
// - RWLock: a writer-preferring reader-writer lock. Once a writer waits, new readers wait too,
//   so a stream of readers cannot starve the writer (the handle replaces its file mapping under
//   it). Either side may be released by another thread than the one that took it, because a
//   transaction may end on another thread than the one that began it. Not reentrant: a thread
//   that holds it shared and asks for it shared again deadlocks once a writer waits.
// - Gate: a binary lock that may be released by any thread (the handle's writer lock, held by
//   the writable transaction from its begin to its end).
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <semaphore>

#include "util/thread_annotations.h"

namespace zovuduv::util {

class ZV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ZV_ACQUIRE() { mu_.lock(); }
  void Unlock() ZV_RELEASE() { mu_.unlock(); }
  // BasicLockable spelling, so std::unique_lock and std::condition_variable_any accept it.
  void lock() ZV_ACQUIRE() { mu_.lock(); }
  void unlock() ZV_RELEASE() { mu_.unlock(); }
  // For the class's own lock contracts: `ZV_REQUIRES(mu_)` methods that wait on a
  // condition variable use the native mutex through `UniqueLock`.
  std::mutex& native() ZV_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class ZV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ZV_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() ZV_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
};

// A scoped lock that can be given to a condition variable (it unlocks while waiting).
class ZV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex* mu) ZV_ACQUIRE(mu) : lock_(mu->native()) {}
  ~UniqueLock() ZV_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Unlock() ZV_RELEASE() { lock_.unlock(); }
  void Lock() ZV_ACQUIRE() { lock_.lock(); }
  // The underlying lock, for std::condition_variable and `Clock::WaitUntil`.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

class ZV_CAPABILITY("rwlock") RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void Lock() ZV_ACQUIRE();
  void Unlock() ZV_RELEASE();
  void LockShared() ZV_ACQUIRE_SHARED();
  void UnlockShared() ZV_RELEASE_SHARED();

  // Threads blocked in Lock() / LockShared() right now; lets tests wait for a blocked state.
  int waiting_writers() const;
  int waiting_readers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;          // guarded by mu_
  int waiting_writers_ = 0;  // guarded by mu_
  int waiting_readers_ = 0;  // guarded by mu_
  bool writer_ = false;      // guarded by mu_
};

class ZV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RWLock* mu) ZV_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterLock() ZV_RELEASE() { mu_->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  RWLock* mu_;
};

class ZV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWLock* mu) ZV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_->LockShared(); }
  ~ReaderLock() ZV_RELEASE() { mu_->UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RWLock* mu_;
};

class ZV_CAPABILITY("gate") Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void Lock() ZV_ACQUIRE() { sem_.acquire(); }
  bool TryLock() ZV_TRY_ACQUIRE(true) { return sem_.try_acquire(); }
  void Unlock() ZV_RELEASE() { sem_.release(); }

 private:
  std::binary_semaphore sem_{1};
};

// The cores the calling thread may run on (its affinity mask), at least 1: what a worker pool
// or an overlapping helper thread should be sized by, rather than the cores of the machine.
unsigned UsableCores();

}  // namespace zovuduv::util
