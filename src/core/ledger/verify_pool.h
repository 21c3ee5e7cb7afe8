// The threads that check a block's signatures: a few long-lived workers that run the items of
// one loop beside the thread that asks for it, so a block pays for no thread start.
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

#include "ruriro/tasks.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::core {

class VerifyPool {
 public:
  // More threads than this gain little on a block of at most 100 signatures.
  static constexpr unsigned kMaxThreads = 4;

  // `threads` counts the calling thread: threads - 1 workers are started (none for 0 or 1).
  explicit VerifyPool(unsigned threads);
  // Stops and joins the workers.
  ~VerifyPool();
  VerifyPool(const VerifyPool&) = delete;
  VerifyPool& operator=(const VerifyPool&) = delete;

  // The process's pool; a new one, sized for the cores the calling thread may run on (at most
  // kMaxThreads), when no holder keeps one. Its workers inherit the caller's core affinity.
  static std::shared_ptr<VerifyPool> Shared();

  unsigned threads() const { return threads_; }

  // Calls fn(i) once for every i < n, on the calling thread and the workers, and returns when
  // all calls have returned. The first exception an item threw is rethrown then.
  void ForEach(size_t n, const std::function<void(size_t)>& fn) ZV_EXCLUDES(mu_);

 private:
  struct Loop;
  void Work() ZV_EXCLUDES(mu_);
  void DropLocked(const Loop* loop) ZV_REQUIRES(mu_);

  const unsigned threads_;
  util::Mutex mu_;
  std::condition_variable wake_;  // workers: a loop was queued, or the pool stops
  std::condition_variable idle_;  // callers: a worker has left a loop
  // Loops whose items may not all be claimed yet, oldest first.
  std::deque<Loop*> queue_ ZV_GUARDED_BY(mu_);
  bool stopping_ ZV_GUARDED_BY(mu_) = false;
  ruriro::TaskGroup workers_;
};

}  // namespace zovuduv::core
