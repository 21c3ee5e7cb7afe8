#include "core/ledger/verify_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <thread>

namespace zovuduv::core {

struct VerifyPool::Loop {
  Loop(const std::function<void(size_t)>& f, size_t count) : fn(f), n(count) {}

  const std::function<void(size_t)>& fn;
  const size_t n;
  // The next unclaimed item. Claiming is the only step items share, so it is lock-free.
  std::atomic<size_t> next{0};
  // Workers inside the loop, and the first fault one of them caught; guarded by the pool's mu_.
  int workers = 0;
  std::exception_ptr fault;

  // Runs items until none is left to claim; returns the first fault instead of throwing, so a
  // worker always gets back to account for itself.
  std::exception_ptr Run() {
    std::exception_ptr first;
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      try {
        fn(i);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    return first;
  }
};

VerifyPool::VerifyPool(unsigned threads) : threads_(std::max(1u, threads)) {
  for (unsigned t = 1; t < threads_; ++t) {
    workers_.StartTask([this] { Work(); }, "signatur-pruefung-" + std::to_string(t));
  }
}

VerifyPool::~VerifyPool() {
  {
    util::MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  workers_.Join();
}

std::shared_ptr<VerifyPool> VerifyPool::Shared() {
  // Leaked on purpose: chains may still let go of the pool during static destruction.
  static util::Mutex* const mu = new util::Mutex;
  static std::weak_ptr<VerifyPool>* const held = new std::weak_ptr<VerifyPool>;
  util::MutexLock lock(mu);
  if (std::shared_ptr<VerifyPool> pool = held->lock()) return pool;
  auto pool = std::make_shared<VerifyPool>(std::min(kMaxThreads, util::UsableCores()));
  *held = pool;
  return pool;
}

void VerifyPool::DropLocked(const Loop* loop) {
  const auto it = std::find(queue_.begin(), queue_.end(), loop);
  if (it != queue_.end()) queue_.erase(it);
}

void VerifyPool::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (threads_ == 1 || n <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  Loop loop(fn, n);
  {
    util::MutexLock lock(&mu_);
    queue_.push_back(&loop);
  }
  wake_.notify_all();
  std::exception_ptr fault = loop.Run();
  {
    util::UniqueLock lock(&mu_);
    // Out of the queue no worker can enter any more; the ones inside finish the items they
    // claimed, and their writes are ours once they have left under the lock.
    DropLocked(&loop);
    idle_.wait(lock.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return loop.workers == 0; });
    if (!fault) fault = loop.fault;
  }
  if (fault) std::rethrow_exception(fault);
}

void VerifyPool::Work() {
  util::UniqueLock lock(&mu_);
  for (;;) {
    wake_.wait(lock.native(),
               [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Loop* loop = queue_.front();
    ++loop->workers;
    lock.Unlock();
    std::exception_ptr fault = loop->Run();
    lock.Lock();
    if (fault && !loop->fault) loop->fault = fault;
    // Every item is claimed now: later workers have nothing to take from it.
    DropLocked(loop);
    if (--loop->workers == 0) idle_.notify_all();
  }
}

}  // namespace zovuduv::core
