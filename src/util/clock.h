// The project clock: every "now", timer and wait goes through it so tests can drive time.
//
// Components take a `Clock*` from their owner and default to `util::GetClock()`, the process
// clock; tests install a `FakeClock` with `ScopedClock` or hand one to the component, so two
// components in one test binary may run on different clocks. Waits take a std::stop_token and
// return early (false) when stop is requested, so loops blocked in a wait end promptly at
// shutdown.
//
// `MonoTime` belongs to the project clock alone: it is not a std::chrono::steady_clock time, so
// the compiler refuses to mix the two. Code that times a real socket (the OS measures those
// waits) uses `SocketTime`, the steady clock, and nothing else.
//
// Thread-safety: all methods of both clocks may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

namespace zovuduv::util {

using Nanos = std::chrono::nanoseconds;

// The monotonic time line of a `Clock`. It has no now(): only a Clock tells the time.
struct MonoClock {
  using rep = Nanos::rep;
  using period = Nanos::period;
  using duration = Nanos;
  using time_point = std::chrono::time_point<MonoClock>;
  static constexpr bool is_steady = true;
};

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = MonoClock::time_point;
// Real time for deadlines of real sockets only.
using SocketTime = std::chrono::steady_clock::time_point;

// The wall time `unix_seconds` after the Unix epoch.
constexpr WallTime FromUnixSeconds(int64_t unix_seconds) {
  return WallTime(std::chrono::seconds(unix_seconds));
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (Unix epoch based).
  virtual WallTime Now() const = 0;
  // Monotonic time for measuring intervals and deadlines.
  virtual MonoTime MonotonicNow() const = 0;
  // Waits `d`; returns false when `stop` was requested before the time passed.
  virtual bool SleepFor(Nanos d, std::stop_token stop) = 0;
  // Waits until this clock reaches `deadline`; returns false when `stop` was requested first.
  // Unlike SleepFor with a duration read off the clock beforehand, a clock that moves between
  // that reading and the wait cannot push the wake-up past `deadline`.
  virtual bool SleepUntil(MonoTime deadline, std::stop_token stop) {
    return SleepFor(deadline - MonotonicNow(), stop);
  }

  // Waits on `cv` (the caller holds `lock`) until `pred()` holds or this clock reaches
  // `deadline`; returns the last value of `pred()`. The caller notifies `cv` when the
  // predicate may have changed, as with any condition variable.
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, MonoTime deadline,
                 Pred pred) {
    while (!pred()) {
      if (MonotonicNow() >= deadline) return pred();
      WaitOnce(lock, cv, deadline);
    }
    return true;
  }
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Nanos d,
               Pred pred) {
    return WaitUntil(lock, cv, MonotonicNow() + d, pred);
  }

  // One wait on `cv` that ends when notified, at `deadline` of this clock, or spuriously.
  virtual void WaitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        MonoTime deadline) = 0;

  int64_t UnixSeconds() const;
  int64_t UnixMillis() const;
};

// The real clock.
class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime MonotonicNow() const override {
    return MonoTime(std::chrono::steady_clock::now().time_since_epoch());
  }
  bool SleepFor(Nanos d, std::stop_token stop) override;
  void WaitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                MonoTime deadline) override;
};

// A clock that moves only when told. Sleepers wake when `Advance` passes their deadline or
// their stop token fires; `WaitOnce` callers are woken by every `Advance`. Wall and monotonic
// time move together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));

  WallTime Now() const override;
  MonoTime MonotonicNow() const override;
  bool SleepFor(Nanos d, std::stop_token stop) override;
  bool SleepUntil(MonoTime deadline, std::stop_token stop) override;
  void WaitOnce(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                MonoTime deadline) override;

  void Advance(Nanos d);
  // Moves wall time only (like a system clock step); monotonic time stays.
  void SetWall(WallTime t);
  // Number of threads blocked in SleepFor or WaitOnce; lets tests wait until a task is parked.
  int sleepers() const;
  // Blocks until at least `n` threads sleep (polling real time; for tests only).
  void WaitForSleepers(int n) const;
  // Number of threads in SleepFor/SleepUntil towards a deadline still ahead. Unlike
  // `sleepers`, it leaves out a sleeper an `Advance` has woken whose thread has not yet run, so
  // a test can wait until a task has done its work and parked again.
  int parked() const;
  // Whether the thread `id` is in SleepFor/SleepUntil towards a deadline still ahead: a test
  // that drives one task moves the clock only while that task waits on it.
  bool parked(std::thread::id id) const;
  // Number of threads in SleepFor/SleepUntil towards exactly `deadline`: a test can wait until
  // a task has parked for the time it is expected to wake, then move the clock there.
  int sleepers_until(MonoTime deadline) const;
  // The earliest deadline still ahead of a thread in SleepFor/SleepUntil; none when no thread
  // waits towards one. A test that moves the clock event by event steps to it, so a task
  // waiting out a short delay wakes before a later one is overtaken.
  std::optional<MonoTime> NextDeadline() const;

 private:
  // Waits, holding `lock` on mu_, until monotonic time reaches `deadline` or `stop`.
  bool SleepUntilLocked(std::unique_lock<std::mutex>& lock, Nanos deadline, std::stop_token stop);

  mutable std::mutex mu_;
  WallTime wall_;     // guarded by mu_
  Nanos mono_{0};     // guarded by mu_
  int sleepers_ = 0;  // guarded by mu_
  // Each sleeper of SleepFor/SleepUntil waits on a condition variable of its own, so an
  // `Advance` wakes only those whose deadline it passed instead of every sleeping thread.
  struct Sleeper {
    std::condition_variable_any* cv;
    std::thread::id thread;
  };
  std::multimap<Nanos, Sleeper> deadlines_;          // guarded by mu_
  std::multiset<std::condition_variable*> waiting_;  // guarded by mu_
};

// The process clock (SystemClock unless a test installed another).
Clock& GetClock();

// Installs `clock` as the process clock for the lifetime of this object (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock* clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace zovuduv::util
