#include "core/ledger/verify_pool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace zovuduv::core {

// All fields but `fn` and `n` are guarded by the pool's mu_.
struct VerifyPool::Loop {
  Loop(const std::function<void(size_t)>& f, size_t count, size_t first_limit)
      : fn(f), n(count), limit(std::min(count, first_limit)), done(count, 0) {}

  const std::function<void(size_t)>& fn;
  const size_t n;
  size_t limit;      // items below it may be claimed
  size_t next = 0;   // the next unclaimed item
  size_t below = 0;  // every item below it is done
  std::vector<char> done;
  int workers = 0;  // workers inside an item of this loop
  std::exception_ptr fault;
  size_t fault_at = 0;

  void Finish(size_t i, std::exception_ptr f) {
    done[i] = 1;
    while (below < n && done[below] != 0) ++below;
    // The lowest faulting item is the one a caller in order meets first.
    if (f && (!fault || i < fault_at)) {
      fault = std::move(f);
      fault_at = i;
    }
  }
};

unsigned VerifyPool::MaxThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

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
  auto pool = std::make_shared<VerifyPool>(std::min(MaxThreads(), util::UsableCores()));
  *held = pool;
  return pool;
}

void VerifyPool::DropLocked(const Loop* loop) {
  const auto it = std::find(queue_.begin(), queue_.end(), loop);
  if (it != queue_.end()) queue_.erase(it);
}

VerifyPool::Loop* VerifyPool::ClaimableLocked() {
  for (Loop* loop : queue_) {
    if (loop->next < loop->limit) return loop;
  }
  return nullptr;
}

void VerifyPool::RunItemLocked(Loop* loop, size_t i, util::UniqueLock& lock) {
  std::exception_ptr fault;
  lock.native().unlock();
  try {
    loop->fn(i);
  } catch (...) {
    fault = std::current_exception();
  }
  lock.native().lock();
  loop->Finish(i, std::move(fault));
}

void VerifyPool::WaitForLocked(Loop* loop, size_t k, util::UniqueLock& lock) {
  k = std::min(k, loop->n);
  while (loop->below < k) {
    if (loop->next < k) {
      const size_t i = loop->next++;
      if (loop->next >= loop->n) DropLocked(loop);
      RunItemLocked(loop, i, lock);
    } else {
      idle_.wait(lock.native());
    }
  }
}

void VerifyPool::RetireLocked(Loop* loop, util::UniqueLock& lock) {
  // Out of the queue no worker can enter any more; the ones inside finish the items they
  // claimed, and their writes are ours once they have left under the lock.
  loop->limit = loop->next;
  DropLocked(loop);
  while (loop->workers > 0) idle_.wait(lock.native());
}

void VerifyPool::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (threads_ == 1 || n <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  Loop loop(fn, n, n);
  std::exception_ptr fault;
  {
    util::UniqueLock lock(&mu_);
    queue_.push_back(&loop);
    wake_.notify_all();
    WaitForLocked(&loop, n, lock);
    RetireLocked(&loop, lock);
    fault = loop.fault;
  }
  if (fault) std::rethrow_exception(fault);
}

void VerifyPool::Work() {
  util::UniqueLock lock(&mu_);
  for (;;) {
    Loop* loop = nullptr;
    wake_.wait(lock.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      if (stopping_) return true;
      loop = ClaimableLocked();
      return loop != nullptr;
    });
    if (stopping_) return;
    const size_t i = loop->next++;
    // Every item is claimed now: later workers have nothing to take from it.
    if (loop->next >= loop->n) DropLocked(loop);
    ++loop->workers;
    RunItemLocked(loop, i, lock);
    --loop->workers;
    idle_.notify_all();
  }
}

VerifyPool::Stream::Stream(VerifyPool& pool, size_t n, std::function<void(size_t)> fn,
                           size_t window)
    : pool_(pool), fn_(std::move(fn)), window_(std::max<size_t>(1, window)) {
  loop_ = std::make_unique<Loop>(fn_, n, pool_.threads_ == 1 ? 0 : window_);
  if (n == 0 || pool_.threads_ == 1) return;
  {
    util::MutexLock lock(&pool_.mu_);
    pool_.queue_.push_back(loop_.get());
  }
  pool_.wake_.notify_all();
}

VerifyPool::Stream::~Stream() {
  util::UniqueLock lock(&pool_.mu_);
  pool_.RetireLocked(loop_.get(), lock);
}

void VerifyPool::Stream::WaitFor(size_t k) {
  std::exception_ptr fault;
  {
    util::UniqueLock lock(&pool_.mu_);
    Loop* loop = loop_.get();
    if (pool_.threads_ > 1) {
      const size_t limit = std::min(loop->n, std::max(loop->limit, k + window_));
      if (limit > loop->limit) {
        loop->limit = limit;
        pool_.wake_.notify_all();
      }
    }
    pool_.WaitForLocked(loop, k, lock);
    if (loop->fault && loop->fault_at < k) fault = loop->fault;
  }
  if (fault) std::rethrow_exception(fault);
}

}  // namespace zovuduv::core
