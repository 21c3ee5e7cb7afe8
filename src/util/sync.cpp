#include "util/sync.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zovuduv::util {

void RWLock::Lock() {
  std::unique_lock lock(mu_);
  ++waiting_writers_;
  writers_cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

void RWLock::Unlock() {
  {
    std::lock_guard lock(mu_);
    writer_ = false;
  }
  // Another waiting writer goes first; readers re-check the waiting count themselves.
  writers_cv_.notify_one();
  readers_cv_.notify_all();
}

void RWLock::LockShared() {
  std::unique_lock lock(mu_);
  ++waiting_readers_;
  readers_cv_.wait(lock, [this] { return !writer_ && waiting_writers_ == 0; });
  --waiting_readers_;
  ++readers_;
}

void RWLock::UnlockShared() {
  bool last;
  {
    std::lock_guard lock(mu_);
    last = --readers_ == 0;
  }
  if (last) writers_cv_.notify_one();
}

int RWLock::waiting_writers() const {
  std::lock_guard lock(mu_);
  return waiting_writers_;
}

int RWLock::waiting_readers() const {
  std::lock_guard lock(mu_);
  return waiting_readers_;
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zovuduv::util
