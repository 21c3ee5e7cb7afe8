// The bulk-history slots: a counting semaphore shared by the bulk block download and the epoch
// download, so that at most `capacity` such answers are produced at once in the process. A
// request waits for a slot up to a limit on the given clock, and stops waiting when its client
// has gone.
//
//   auto slot = slots->Acquire(std::chrono::seconds(10), [&] { return req.ClientGone(); });
//   if (slot.outcome != BulkSlots::Outcome::kAcquired) ...;  // busy or gone
//   // slot.hold gives the slot back when the last copy of it goes (after the answer).
//
// Thread-safety: every method may be called from any thread. The slots must outlive every hold.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>

#include "util/clock.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::api {

class BulkSlots {
 public:
  // How often a waiting request looks whether its client is still there.
  static constexpr util::Nanos kGonePoll = std::chrono::milliseconds(250);

  // At most `max_waiting` requests wait at once; each waits on a handler thread, so without
  // the bound a burst of downloads would hold every handler thread for the whole limit.
  BulkSlots(int capacity, int max_waiting, util::Clock* clock);
  BulkSlots(const BulkSlots&) = delete;
  BulkSlots& operator=(const BulkSlots&) = delete;

  enum class Outcome { kAcquired, kTimedOut, kClientGone };
  // Gives the slot back when destroyed.
  class Hold {
   public:
    explicit Hold(BulkSlots* slots) : slots_(slots) {}
    ~Hold() { slots_->Release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    BulkSlots* slots_;
  };
  struct Acquired {
    Outcome outcome = Outcome::kTimedOut;
    std::shared_ptr<Hold> hold;  // set with kAcquired
  };
  // Waits for a free slot, for `limit` to pass and for `gone` (may be null) to become true,
  // whichever comes first. With `max_waiting` requests already waiting: kTimedOut at once.
  Acquired Acquire(util::Nanos limit, const std::function<bool()>& gone) ZV_EXCLUDES(mu_);

  int available() const ZV_EXCLUDES(mu_);
  int waiting() const ZV_EXCLUDES(mu_);

 private:
  void Release() ZV_EXCLUDES(mu_);

  const int max_waiting_;
  util::Clock* const clock_;
  mutable util::Mutex mu_;
  std::condition_variable cv_;
  int available_ ZV_GUARDED_BY(mu_);
  int waiting_ ZV_GUARDED_BY(mu_) = 0;
};

}  // namespace zovuduv::api
