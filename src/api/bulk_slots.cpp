/*
 * Counts free slots and waiters under one mutex. Acquire checks for a slot, then the client, then
 * the deadline, and sleeps between rounds; Release wakes the sleepers to check again.
 */
#include "api/bulk_slots.h"

#include <algorithm>

namespace zovuduv::api {

BulkSlots::BulkSlots(int capacity, int max_waiting, util::Clock* clock)
    : max_waiting_(max_waiting),
      clock_(clock != nullptr ? clock : &util::GetClock()),
      available_(capacity) {}

BulkSlots::Acquired BulkSlots::Acquire(util::Nanos limit, const std::function<bool()>& gone) {
  Acquired out;
  util::UniqueLock lock(&mu_);
  const util::MonoTime deadline = clock_->MonotonicNow() + limit;
  // The waiter bound matters only when no slot is free.
  if (available_ == 0 && waiting_ >= max_waiting_) return out;
  ++waiting_;
  while (true) {
    // Checked first, so a slot freed right at the deadline is still taken.
    if (available_ > 0) {
      --available_;
      out.outcome = Outcome::kAcquired;
      break;
    }
    if (gone && gone()) {
      out.outcome = Outcome::kClientGone;
      break;
    }
    const util::MonoTime now = clock_->MonotonicNow();
    if (now >= deadline) {
      out.outcome = Outcome::kTimedOut;
      break;
    }
    // With `gone` the sleep is cut to 250 ms, as a departing client notifies nobody.
    clock_->WaitOnce(lock.native(), cv_, gone ? std::min(deadline, now + kGonePoll) : deadline);
  }
  --waiting_;
  if (out.outcome == Outcome::kAcquired) out.hold = std::make_shared<Hold>(this);
  return out;
}

void BulkSlots::Release() {
  util::MutexLock lock(&mu_);
  ++available_;
  // Every waiter looks again: one that finds its client gone leaves the slot to the others.
  cv_.notify_all();
}

int BulkSlots::available() const {
  util::MutexLock lock(&mu_);
  return available_;
}

int BulkSlots::waiting() const {
  util::MutexLock lock(&mu_);
  return waiting_;
}

}  // namespace zovuduv::api
