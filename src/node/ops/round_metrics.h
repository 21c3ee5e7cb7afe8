// The round-metric history: the newest 2048 finished round attempts, and what is computed
// from them on request (the 30-minute trend, outcome counts, timing percentiles, the retry
// share, the sparkline series, and the event and block timeline maps of round_timelines.h).
//
//   RoundMetricsHistory h(clock, [&] { return mgr.CurrentAttesterPoolSize(); });
//   h.Record(result);
//   RoundTrendMetrics t = h.Trend30m();
//
// Ownership: the history owns its events; the clock and the sources are not owned and must
// outlive it. Thread-safety: every method may be called from any thread. The events are
// guarded by a read-write lock that recording holds for the relabelling and the append, and
// readers only while copying; the recorder hook has a lock of its own and is called with no
// lock held; the attester pool source is called before either lock is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "node/manager/observability.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

inline constexpr util::Nanos kRoundTrendWindow = std::chrono::minutes(kRoundTrendWindowMinutes);
inline constexpr int kDefaultSparklinePoints = 64;

// Labels of a round that produced its block.
bool IsRoundSuccess(std::string_view label);
// Labels of a failure a later success at the same height turns into "ATTEMPT_RECOVERED".
bool IsRecoverableRoundFailure(std::string_view label);
// The event the history keeps for `r`, recorded at `at`.
RoundMetricEvent RoundMetricEventFrom(const RoundResult& r, util::WallTime at,
                                      int attester_pool_size);

// The reports over the events of a window (any order of the pure functions' input is the
// history order, oldest first).
RoundTrendMetrics ComputeRoundTrend(const std::vector<RoundMetricEvent>& window);
std::map<std::string, int> ComputeRoundResultHistogram(const std::vector<RoundMetricEvent>& window);
// prep_ms_p50, prep_ms_p95, total_ms_p50, total_ms_p95, sample_n_prep, sample_n_total.
boost::json::object ComputeRoundTimingPercentiles(const std::vector<RoundMetricEvent>& window);
// rounds_in_window, rounds_with_attempt_gt_zero, attempt_retry_share_pct.
boost::json::object ComputeAttemptRetryShare(const std::vector<RoundMetricEvent>& window);
// Seven lists of equal length, oldest first: round_ok, prep_ms, ts_unix, total_ms,
// peer_count, pool_size, attempt; at most `max_points` (<= 0: 64) of the newest events.
boost::json::object ComputeMetricSparklines(const std::vector<RoundMetricEvent>& window,
                                            int max_points);
// The percentile `p` of ascending `sorted` values by truncated index; 0 for none.
int64_t PercentileOfSorted(const std::vector<int64_t>& sorted, double p);

class RoundMetricsHistory {
 public:
  using Recorder = std::function<void(const std::string&)>;
  // `attester_pool_size` may be null (reads 0).
  RoundMetricsHistory(util::Clock* clock, std::function<int()> attester_pool_size);

  // Appends one event (relabelling the recoverable failures at its height when it is a
  // success), keeps the newest 2048 and tells the recorder its label ("unknown" when empty).
  void Record(const RoundResult& result) ZV_EXCLUDES(mu_, recorder_mu_);
  void SetRecorder(Recorder recorder) ZV_EXCLUDES(recorder_mu_);

  // The whole history, oldest first.
  std::vector<RoundMetricEvent> Copy() const ZV_EXCLUDES(mu_);
  // The newest `n` events, oldest first.
  std::vector<RoundMetricEvent> CopyNewest(size_t n) const ZV_EXCLUDES(mu_);
  // The events not older than 30 minutes (one exactly at the cut-off counts), oldest first.
  std::vector<RoundMetricEvent> Window30m() const ZV_EXCLUDES(mu_);
  // The events of `copy` (a Copy()) inside the 30-minute window of now.
  std::vector<RoundMetricEvent> WindowOf(const std::vector<RoundMetricEvent>& copy) const;
  size_t size() const ZV_EXCLUDES(mu_);

  // The same as ComputeRoundTrend and ComputeRoundResultHistogram of Window30m(), without
  // copying the history.
  RoundTrendMetrics Trend30m() const ZV_EXCLUDES(mu_);
  std::map<std::string, int> Histogram30m() const ZV_EXCLUDES(mu_);
  boost::json::object TimingPercentiles30m() const {
    return ComputeRoundTimingPercentiles(Window30m());
  }
  boost::json::object AttemptRetryShare30m() const { return ComputeAttemptRetryShare(Window30m()); }
  boost::json::object Sparklines(int max_points) const {
    return ComputeMetricSparklines(Window30m(), max_points);
  }

 private:
  util::Clock* const clock_;
  const std::function<int()> attester_pool_size_;
  mutable util::RWLock mu_;
  std::vector<RoundMetricEvent> events_ ZV_GUARDED_BY(mu_);
  mutable util::RWLock recorder_mu_;
  Recorder recorder_ ZV_GUARDED_BY(recorder_mu_);
};

}  // namespace zovuduv::node
