// The threads that check signatures: a few long-lived workers that run the items of a loop
// beside the thread that asks for it, so a block pays for no thread start.
//
// Two kinds of loop: `ForEach` runs all its items and returns when they are done (one block's
// signatures); a `Stream` runs its items ahead of a caller that takes their results in order
// (a run of blocks: the workers check the blocks ahead while the caller applies the current
// one).
//
// One pool serves the whole process. Every chain holds it through `Shared()`, and the last
// holder to let go stops and joins its workers; while nobody holds one, a caller of `Shared()`
// gets a pool of its own that lives as long as its reference.
//
// Thread-safety: all methods may be called from any thread, but not from inside an item.
// Loops of several callers share the workers in the order they came; every caller works on
// its own loop too, so a caller never waits for another caller's items.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "ruriro/tasks.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::core {

class VerifyPool {
  struct Loop;  // one ForEach or Stream, in verify_pool.cpp

 public:
  // At most one thread per core of the machine.
  static unsigned MaxThreads();

  // `threads` counts the calling thread: threads - 1 workers are started (none for 0 or 1).
  explicit VerifyPool(unsigned threads);
  // Stops and joins the workers. Every Stream of the pool must be gone before.
  ~VerifyPool();
  VerifyPool(const VerifyPool&) = delete;
  VerifyPool& operator=(const VerifyPool&) = delete;

  // The process's pool; a new one, sized for the cores the calling thread may run on (at most
  // MaxThreads()), when no holder keeps one. Its workers inherit the caller's core affinity.
  static std::shared_ptr<VerifyPool> Shared();

  unsigned threads() const { return threads_; }

  // Calls fn(i) once for every i < n, on the calling thread and the workers, and returns when
  // all calls have returned. The first exception an item threw is rethrown then.
  void ForEach(size_t n, const std::function<void(size_t)>& fn) ZV_EXCLUDES(mu_);

  // Items 0 … n-1 started on the workers in ascending order as soon as the stream is made, at
  // most `window` items past the point the caller last waited for, so that a caller who stops
  // early wastes little. `fn` must stay callable until the stream is gone; items write only
  // their own results.
  //
  // Not thread-safe itself: one caller owns a stream.
  class Stream {
   public:
    Stream(VerifyPool& pool, size_t n, std::function<void(size_t)> fn, size_t window);
    // Claims no more items and waits for the ones running; never throws.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Returns when fn(i) has returned for every i < k, and lets the workers run on to
    // k + window; the calling thread runs unclaimed items below k itself meanwhile, so on a
    // pool of one thread all items run here, in order. The first exception of an item below k
    // is rethrown.
    void WaitFor(size_t k);

   private:
    VerifyPool& pool_;
    const std::function<void(size_t)> fn_;
    const size_t window_;
    std::unique_ptr<Loop> loop_;
  };

 private:
  void Work() ZV_EXCLUDES(mu_);
  // Runs item i of `loop` on this thread with mu_ released, then records it done.
  void RunItemLocked(Loop* loop, size_t i, util::UniqueLock& lock) ZV_REQUIRES(mu_);
  // The oldest queued loop with an item a worker may claim now, or null.
  Loop* ClaimableLocked() ZV_REQUIRES(mu_);
  void DropLocked(const Loop* loop) ZV_REQUIRES(mu_);
  // Waits until every i < k of `loop` is done, running unclaimed ones meanwhile.
  void WaitForLocked(Loop* loop, size_t k, util::UniqueLock& lock) ZV_REQUIRES(mu_);
  // Stops claims on `loop` and waits until no worker is inside it.
  void RetireLocked(Loop* loop, util::UniqueLock& lock) ZV_REQUIRES(mu_);

  const unsigned threads_;
  util::Mutex mu_;
  std::condition_variable wake_;  // workers: an item may be claimed, or the pool stops
  std::condition_variable idle_;  // callers: an item is done, or a worker left a loop
  // Loops with items not yet claimed, oldest first.
  std::deque<Loop*> queue_ ZV_GUARDED_BY(mu_);
  bool stopping_ ZV_GUARDED_BY(mu_) = false;
  ruriro::TaskGroup workers_;
};

}  // namespace zovuduv::core
