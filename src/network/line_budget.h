// One budget for the memory that partly received lines hold across every peer stream of the
// process.
//
// A peer can send a line as long as the largest message (ProtocolLimits::max_line) on each of
// its streams, and many identities cost nothing; without a shared bound, lines that never end
// take memory without limit. Each reading stream's parser reports every block of working
// memory to the stream's `Charge` as it takes it, that is as the line's bytes arrive (the
// text of an unfinished string, with what its growth costs). When the sum would pass the
// budget, the stream that holds the most gives way: it is reset (from whichever thread passed
// the budget) and marked, so that its own reader strikes its peer; its parser gets no more.
//
//   LineBudget::Charge charge(&ProcessLineBudget(), [&stream] { stream.Reset(); });
//   limits.meter = &charge;   // the parser's working memory, declared after the charge
//
// Thread-safety: every method may be called from any thread. The reset callback runs under
// the budget's lock: it must be quick and must not wait for a reader (Stream::Reset is).
#pragma once

#include <cstddef>
#include <functional>
#include <list>

#include "util/json.h"
#include "util/sync.h"

namespace zovuduv::network {

// The process-wide bound: well below the 800 MB memory limit of the settings.
inline constexpr size_t kPartialLineBudget = size_t{256} << 20;

class LineBudget {
  struct Entry {
    size_t held = 0;
    bool evicted = false;
    std::function<void()> reset;
  };

 public:
  explicit LineBudget(size_t capacity) : capacity_(capacity) {}
  LineBudget(const LineBudget&) = delete;
  LineBudget& operator=(const LineBudget&) = delete;

  // One stream's partly received line. Must not outlive its budget.
  class Charge final : public util::json::MemoryMeter {
   public:
    // `reset` ends the stream; it is called at most once.
    Charge(LineBudget* budget, std::function<void()> reset);
    ~Charge();
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Adds `n` bytes to this stream's holding. False when this stream has been made to give
    // way (now or earlier): the memory is not to be taken.
    bool Take(size_t n) override;
    // `n` bytes taken before go back.
    void Give(size_t n) override;
    // True once this stream was reset for the budget.
    bool evicted() const;
    size_t held() const;

   private:
    LineBudget* const budget_;
    std::list<Entry>::iterator entry_;
  };

  size_t capacity() const { return capacity_; }
  // Bytes held by the streams that have not been made to give way.
  size_t used() const ZV_EXCLUDES(mu_);

 private:
  const size_t capacity_;
  mutable util::Mutex mu_;
  std::list<Entry> entries_ ZV_GUARDED_BY(mu_);
  size_t used_ ZV_GUARDED_BY(mu_) = 0;  // held by entries not evicted
};

// The budget every protocol handler of the process shares (kPartialLineBudget).
LineBudget& ProcessLineBudget();

}  // namespace zovuduv::network
