// For tests: a snapshot write that stops at one of its steps until the test lets it go on, so
// a test can see what waits for the write and what does not.
//
//   HeldWriteStep held("open");
//   SnapshotStore store({dir, held.Fault()});
//   ... queue a save ...
//   held.WaitUntilHeld();  // the writer now stands before "open"
//   held.Release();
//
// The fault function must not outlive the HeldWriteStep. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::core::testing {

class HeldWriteStep {
 public:
  explicit HeldWriteStep(std::string step) : step_(std::move(step)) {}
  // Lets a held write go on, so that nothing is left waiting on a failed test.
  ~HeldWriteStep() { Release(); }

  // The store's fault function: holds every write at the step until Release; then `result`.
  std::function<util::Result<>(std::string_view)> Fault(util::Result<> result = util::Ok()) {
    return [this, result](std::string_view step) -> util::Result<> {
      if (step != step_) return util::Ok();
      util::UniqueLock lock(&mu_);
      ++held_;
      changed_.notify_all();
      changed_.wait(lock.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return released_; });
      return result;
    };
  }
  // Returns once `n` writes in all have reached the step.
  void WaitUntilHeld(int n = 1) {
    util::UniqueLock lock(&mu_);
    changed_.wait(lock.native(), [&]() ZV_NO_THREAD_SAFETY_ANALYSIS { return held_ >= n; });
  }
  int held() {
    util::MutexLock lock(&mu_);
    return held_;
  }
  void Release() {
    {
      util::MutexLock lock(&mu_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  const std::string step_;
  util::Mutex mu_;
  std::condition_variable changed_;
  int held_ ZV_GUARDED_BY(mu_) = 0;
  bool released_ ZV_GUARDED_BY(mu_) = false;
};

}  // namespace zovuduv::core::testing
