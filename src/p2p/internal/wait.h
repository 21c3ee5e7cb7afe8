// Condition-variable waits of the P2P layer that the lock analysis can follow: callers keep
// their condition in a loop of their own, under the lock, and wait once per turn.
#pragma once

#include <condition_variable>
#include <stop_token>
#include <utility>

#include "util/sync.h"

namespace zovuduv::p2p::internal {

// One wait on `cv` (the caller holds `lock`) that ends when notified, spuriously, or when
// `stop` is requested. Untimed: timed waits go through the component's clock.
inline void WaitOnce(std::condition_variable_any& cv, util::UniqueLock& lock,
                     std::stop_token stop) {
  bool woken = false;
  cv.wait(lock.native(), stop, [&woken] { return std::exchange(woken, true); });
}

}  // namespace zovuduv::p2p::internal
