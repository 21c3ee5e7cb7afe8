/*
 * Holds the process-wide clock and implements two kinds: one sleeps in real time, the other is
 * moved by hand for tests. Code reaches the current clock through GetClock, and ScopedClock swaps
 * it for a while. On the fake clock a sleeper records its deadline and blocks; Advance moves the
 * time and wakes those that are due. One mutex guards the fake's times, its sleeper count and both
 * of its wait lists.
 */
#include "util/clock.h"

#include <atomic>
#include <iterator>
#include <thread>

namespace zovuduv::util {
namespace {

SystemClock g_system_clock;
std::atomic<Clock*> g_clock{&g_system_clock};

}  // namespace

int64_t Clock::UnixSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

int64_t Clock::UnixMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

bool SystemClock::SleepFor(Nanos d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= Nanos::zero()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies `cv`: the wait ends on the time-out or on a stop request.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void SystemClock::WaitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           MonoTime deadline) {
  cv.wait_until(lock, std::chrono::steady_clock::time_point(deadline.time_since_epoch()));
}

FakeClock::FakeClock(WallTime start) : wall_(start) {}

WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime FakeClock::MonotonicNow() const {
  std::lock_guard lock(mu_);
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(mono_));
}

bool FakeClock::SleepFor(Nanos d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return SleepUntilLocked(lock, mono_ + d, stop);
}

bool FakeClock::SleepUntil(MonoTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  return SleepUntilLocked(lock, deadline.time_since_epoch(), stop);
}

// Expects mu_ held through `lock`; the wait releases it, so Advance and other sleepers can get in.
bool FakeClock::SleepUntilLocked(std::unique_lock<std::mutex>& lock, Nanos deadline,
                                 std::stop_token stop) {
  ++sleepers_;
  std::condition_variable_any cv;
  const auto at = deadlines_.emplace(deadline, Sleeper{&cv, std::this_thread::get_id()});
  // The wait returns the predicate's value, so it is false just when stop came before the deadline
  // was reached.
  const bool stopped = !cv.wait(lock, stop, [&] { return mono_ >= deadline; });
  deadlines_.erase(at);
  --sleepers_;
  return !stopped;
}

void FakeClock::WaitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         MonoTime deadline) {
  {
    std::lock_guard self(mu_);
    // A deadline already reached returns at once, without registering or waiting.
    if (MonoTime(mono_) >= deadline) return;
    waiting_.insert(&cv);
    ++sleepers_;
  }
  // Advance notifies `cv` without holding the caller's mutex, so a notification that lands
  // between the registration above and the wait below is missed; the short real-time bound
  // turns that into a late wake-up instead of a hang.
  cv.wait_for(lock, std::chrono::milliseconds(10));
  std::lock_guard self(mu_);
  waiting_.erase(waiting_.find(&cv));
  --sleepers_;
}

void FakeClock::Advance(Nanos d) {
  std::lock_guard lock(mu_);
  mono_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  // A sleeper woken earlier whose thread has not yet run is notified again: harmless.
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= mono_; ++it) {
    it->second.cv->notify_all();
  }
  // Under mu_, so a waiter can't unregister and destroy its condition variable meanwhile.
  for (std::condition_variable* cv : waiting_) cv->notify_all();
}

// Moves the wall time alone; deadlines are on the monotonic time, so no sleeper wakes.
void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

// Polls in real time and has no time-out: it blocks for as long as fewer than n threads sleep.
void FakeClock::WaitForSleepers(int n) const {
  while (sleepers() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int FakeClock::parked() const {
  std::lock_guard lock(mu_);
  // Skips deadlines already reached. With the time at 100 ms, a sleeper due at 100 ms whose thread
  // has not yet run is still in sleepers() but no longer counted here. WaitOnce callers are not
  // counted either.
  return static_cast<int>(std::distance(deadlines_.upper_bound(mono_), deadlines_.end()));
}

bool FakeClock::parked(std::thread::id id) const {
  std::lock_guard lock(mu_);
  for (auto it = deadlines_.upper_bound(mono_); it != deadlines_.end(); ++it) {
    if (it->second.thread == id) return true;
  }
  return false;
}

int FakeClock::sleepers_until(MonoTime deadline) const {
  std::lock_guard lock(mu_);
  // Counts sleepers due at exactly this time, not those due earlier.
  return static_cast<int>(deadlines_.count(deadline.time_since_epoch()));
}

std::optional<MonoTime> FakeClock::NextDeadline() const {
  std::lock_guard lock(mu_);
  const auto next = deadlines_.upper_bound(mono_);
  if (next == deadlines_.end()) return std::nullopt;
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(next->first));
}

Clock& GetClock() { return *g_clock.load(std::memory_order_acquire); }

ScopedClock::ScopedClock(Clock* clock)
    : previous_(g_clock.exchange(clock, std::memory_order_acq_rel)) {}

// Puts back the clock found at construction, so nested scopes must end in reverse order.
ScopedClock::~ScopedClock() { g_clock.store(previous_, std::memory_order_release); }

}  // namespace zovuduv::util
