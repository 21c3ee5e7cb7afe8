#include "node/rounds/round_signals.h"

#include <mutex>

namespace zovuduv::node {

RoundSignal::Offered RoundSignal::Offer(const RoundSignalKey& key) {
  Offered result = Offered::kStored;
  {
    util::MutexLock l(&mu_);
    if (held_) {
      if (*held_ == key) return Offered::kFull;
      result = Offered::kReplaced;
    }
    held_ = key;
  }
  cv_.notify_all();
  return result;
}

bool RoundSignal::TryTake(const RoundSignalKey& key) {
  util::MutexLock l(&mu_);
  if (!held_ || !(*held_ == key)) return false;
  held_.reset();
  return true;
}

bool RoundSignal::WaitTake(const RoundSignalKey& key, util::Clock& clock, util::Nanos timeout,
                           std::stop_token stop) {
  // The clock's wait knows no stop token: a stop wakes the waiter through the same variable.
  // Made before the lock is taken, as it runs at once when stop was requested already.
  std::stop_callback wake(stop, [this] {
    util::MutexLock inner(&mu_);
    cv_.notify_all();
  });
  util::UniqueLock l(&mu_);
  const bool got = clock.WaitFor(l.native(), cv_, timeout, [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
    return stop.stop_requested() || (held_ && *held_ == key);
  });
  if (!got || stop.stop_requested() || !held_ || !(*held_ == key)) return false;
  held_.reset();
  return true;
}

std::optional<RoundSignalKey> RoundSignal::Held() const {
  util::MutexLock l(&mu_);
  return held_;
}

}  // namespace zovuduv::node
