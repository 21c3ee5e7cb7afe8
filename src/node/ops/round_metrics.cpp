/*
 * Turns finished consensus rounds into metric events, keeps a bounded history of them and derives
 * trends, histograms, percentiles and sparklines from it. RoundMetricsHistory::Record converts a
 * RoundResult, marks earlier failures at the same height as recovered when a round succeeds,
 * appends the event and then tells the recorder. The Compute functions work on a list the caller
 * passes in, while the 30m methods first apply the time window to the stored events. One lock
 * guards the events and another the recorder, and Record does not hold one while taking the other.
 */
#include "node/ops/round_metrics.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace zovuduv::node {
namespace {

// Cuts off fractions, so 1.9 ms becomes 1 and anything under a millisecond becomes 0, as does a
// negative duration. ComputeRoundTimingPercentiles later leaves such zeros out.
int64_t WholeMs(util::Nanos d) {
  return d.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// CountTrend applies the same rule inline, so the two must change together or the retry figures
// will disagree.
bool IsRetry(const RoundMetricEvent& e) { return e.attempt > 0 || e.result == "POW_TIMEOUT"; }

// Both limits are inclusive: a value equal to good is green and one equal to warning is yellow.
// LowerIsBetter mirrors this.
std::string HigherIsBetter(double v, double good, double warning) {
  if (v >= good) return std::string(kLevelGreen);
  if (v >= warning) return std::string(kLevelYellow);
  return std::string(kLevelRed);
}

std::string LowerIsBetter(double v, double good, double warning) {
  if (v <= good) return std::string(kLevelGreen);
  if (v <= warning) return std::string(kLevelYellow);
  return std::string(kLevelRed);
}

}  // namespace

// Labels are compared exactly, case included. A new success label must be added here, or its
// rounds lower the block rate and don't mark earlier failures as recovered.
bool IsRoundSuccess(std::string_view label) {
  return label == "MINED" || label == "REMOTE_P1" || label == "REMOTE_P2" ||
         label == "REMOTE_P2_FORK_RECOVERY" || label == "REMOTE_BLOCK";
}

// The failures that Record may relabel once a later round at the same height succeeds. Results
// such as NO_PEERS or TIP_FORK are not in the list and keep their label.
bool IsRecoverableRoundFailure(std::string_view label) {
  return label == "NO_QUORUM" || label == "NO_PROPOSAL" || label == "PRECOMMIT_MISS" ||
         label == "ATTEMPT_TIMEOUT" || label == "ATTEMPT_NO_QUORUM" ||
         label == "ATTEMPT_PRECOMMIT_MISS" || label == "COMMITTEE_READINESS_MISS";
}

RoundMetricEvent RoundMetricEventFrom(const RoundResult& r, util::WallTime at,
                                      int attester_pool_size) {
  RoundMetricEvent e;
  e.at = at;
  e.height = r.height;
  // The round's height is that of the tip it builds on, so the block it decides is one higher: a
  // round at height 6 concerns block 7.
  e.block_height = r.height + 1;
  e.round = r.round;
  e.result = r.result;
  e.leader = r.leader;
  e.is_local = r.is_local;
  e.attempt = r.attempt;
  e.seed = r.seed;
  e.pool_size = r.pool_size;
  e.attester_pool_size = attester_pool_size;
  e.committee_size = r.committee_size;
  // The fallback is used when no attestation quorum was set: 0 with a fallback of 3 gives 3, while
  // 5 with a fallback of 3 stays 5.
  e.committee_quorum =
      r.attestation_quorum == 0 && r.quorum_fallback > 0 ? r.quorum_fallback : r.attestation_quorum;
  e.peer_count = r.peer_count;
  e.prep_ms = WholeMs(r.prep);
  e.consensus_ms = WholeMs(r.consensus);
  e.guard_ms = WholeMs(r.guard);
  e.prod_ms = WholeMs(r.prod);
  e.remote_wait_ms = WholeMs(r.remote_wait);
  e.phase1_wait_ms = WholeMs(r.phase1_wait);
  e.phase2_wait_ms = WholeMs(r.phase2_wait);
  e.skip_wait_ms = WholeMs(r.skip_wait);
  e.total_ms = WholeMs(r.total);
  e.catch_up = r.catch_up;
  e.block_hash = r.block_hash;
  e.tx_count = r.tx_count;
  e.alive_txs = r.alive_txs;
  e.abort_reason = r.abort_reason;
  e.empty_reason = r.empty_reason;
  e.attestation_count = r.attestation_count;
  return e;
}

namespace {

// The counters overlap: a MINED round with attempt 2 is both a success and a retry. Failures
// already relabelled ATTEMPT_RECOVERED still add to the total, but no longer to the misses that
// turn the verdict red.
void CountTrend(const RoundMetricEvent& e, RoundTrendMetrics* t) {
  // As a view: each comparison then checks the length before any byte.
  const std::string_view r = e.result;
  ++t->total_rounds;
  if (IsRoundSuccess(r)) ++t->successful;
  if (r == "NO_PEERS") ++t->no_peers;
  if (e.attempt > 0 || r == "POW_TIMEOUT") ++t->retries;
  if (r == "TIP_FORK") ++t->tip_forks;
  if (r == "TIP_STABILITY_WAIT") ++t->stability_waits;
  if (r == "PRECOMMIT_MISS") ++t->precommit_misses;
  if (r == "NO_PROPOSAL") ++t->no_proposals;
  // A missed quorum is counted together with the phase 2 timeouts, so one of either is enough to
  // make the verdict red.
  if (r == "PHASE2_TIMEOUT" || r == "NO_QUORUM") ++t->phase2_timeouts;
}

// The rates, levels and overall verdict from the counts.
void FinishTrend(RoundTrendMetrics* t) {
  // Per minute of the whole window, however much of it the history covers.
  t->block_rate.value = t->successful / static_cast<double>(kRoundTrendWindowMinutes);
  // Without rounds there is nothing to divide by, so both shares keep the values from
  // EmptyRoundTrend.
  if (t->total_rounds >= 1) {
    t->retry_quote.value = t->retries * 100.0 / t->total_rounds;
    t->no_peers_share.value = t->no_peers * 100.0 / t->total_rounds;
  }
  t->block_rate.level =
      HigherIsBetter(t->block_rate.value, kBlockRateGreenMin, kBlockRateYellowMin);
  t->retry_quote.level =
      LowerIsBetter(t->retry_quote.value, kRetryQuoteGreenMax, kRetryQuoteYellowMax);
  t->no_peers_share.level =
      LowerIsBetter(t->no_peers_share.value, kNoPeersShareGreenMax, kNoPeersShareYellowMax);
  const auto any = [&](std::string_view level) {
    return t->block_rate.level == level || t->retry_quote.level == level ||
           t->no_peers_share.level == level;
  };
  // The worst of the three levels becomes the starting verdict. The levels must be set before this
  // point, because the lambda reads them when it is called.
  t->overall = std::string(any(kLevelRed)      ? kLevelRed
                           : any(kLevelYellow) ? kLevelYellow
                                               : kLevelGreen);
  // These counts override the rates. With stability waits, 3 to 5 lift a green verdict to yellow
  // and 6 make it red; a single precommit miss is enough for red.
  const bool severe = t->stability_waits >= 6 || t->precommit_misses >= 1 || t->no_proposals >= 1 ||
                      t->phase2_timeouts >= 1;
  if (severe) {
    t->overall = std::string(kLevelRed);
  } else if ((t->tip_forks >= 1 || t->stability_waits >= 3) && t->overall == kLevelGreen) {
    t->overall = std::string(kLevelYellow);
  }
}

}  // namespace

RoundTrendMetrics ComputeRoundTrend(const std::vector<RoundMetricEvent>& window) {
  RoundTrendMetrics t = EmptyRoundTrend();
  for (const RoundMetricEvent& e : window) CountTrend(e, &t);
  FinishTrend(&t);
  return t;
}

std::map<std::string, int> ComputeRoundResultHistogram(
    const std::vector<RoundMetricEvent>& window) {
  std::map<std::string, int> out;
  for (const RoundMetricEvent& e : window) ++out[e.result];
  return out;
}

// Takes the value at the rounded-down rank without interpolating, and needs ascending input. With
// 10 values, p = 0.95 gives 0.95 * 9 = 8.55, so index 8, the ninth value. The clamp keeps p
// outside 0 to 1 within the list.
int64_t PercentileOfSorted(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const int64_t n = static_cast<int64_t>(sorted.size());
  int64_t i = static_cast<int64_t>(p * static_cast<double>(n - 1));
  i = std::clamp<int64_t>(i, 0, n - 1);
  return sorted[static_cast<size_t>(i)];
}

boost::json::object ComputeRoundTimingPercentiles(const std::vector<RoundMetricEvent>& window) {
  std::vector<int64_t> prep;
  std::vector<int64_t> total;
  for (const RoundMetricEvent& e : window) {
    // A zero means no measurable time, so it is left out rather than pulling the percentiles down.
    // The two lists can therefore differ in length, and each sample size is reported by itself.
    if (e.prep_ms > 0) prep.push_back(e.prep_ms);
    if (e.total_ms > 0) total.push_back(e.total_ms);
  }
  std::sort(prep.begin(), prep.end());
  std::sort(total.begin(), total.end());
  boost::json::object o;
  o["prep_ms_p50"] = PercentileOfSorted(prep, 0.5);
  o["prep_ms_p95"] = PercentileOfSorted(prep, 0.95);
  o["total_ms_p50"] = PercentileOfSorted(total, 0.5);
  o["total_ms_p95"] = PercentileOfSorted(total, 0.95);
  o["sample_n_prep"] = static_cast<int64_t>(prep.size());
  o["sample_n_total"] = static_cast<int64_t>(total.size());
  return o;
}

boost::json::object ComputeAttemptRetryShare(const std::vector<RoundMetricEvent>& window) {
  int64_t retried = 0;
  for (const RoundMetricEvent& e : window) retried += IsRetry(e) ? 1 : 0;
  const auto n = static_cast<int64_t>(window.size());
  boost::json::object o;
  o["rounds_in_window"] = n;
  o["rounds_with_attempt_gt_zero"] = retried;
  // An empty window gives 0.0 instead of a division by zero; 1 retried round out of 4 gives 25.0.
  o["attempt_retry_share_pct"] = n == 0 ? 0.0 : static_cast<double>(retried) * 100.0 / n;
  return o;
}

boost::json::object ComputeMetricSparklines(const std::vector<RoundMetricEvent>& window,
                                            int max_points) {
  const size_t keep = static_cast<size_t>(max_points <= 0 ? kDefaultSparklinePoints : max_points);
  // Keeps the newest points, in the order of the input: 100 events and max_points 60 start at
  // index 40. The arrays are filled in step, so one index means the same round in each of them.
  const size_t from = window.size() > keep ? window.size() - keep : 0;
  boost::json::array ok, prep, ts, total, peers, pool, attempt;
  for (size_t i = from; i < window.size(); ++i) {
    const RoundMetricEvent& e = window[i];
    ok.push_back(IsRoundSuccess(e.result) ? 1 : 0);
    prep.push_back(e.prep_ms);
    ts.push_back(std::chrono::duration_cast<std::chrono::seconds>(e.at.time_since_epoch()).count());
    total.push_back(e.total_ms);
    peers.push_back(e.peer_count);
    pool.push_back(e.pool_size);
    attempt.push_back(e.attempt);
  }
  boost::json::object o;
  o["round_ok"] = std::move(ok);
  o["prep_ms"] = std::move(prep);
  o["ts_unix"] = std::move(ts);
  o["total_ms"] = std::move(total);
  o["peer_count"] = std::move(peers);
  o["pool_size"] = std::move(pool);
  o["attempt"] = std::move(attempt);
  return o;
}

RoundMetricsHistory::RoundMetricsHistory(util::Clock* clock,
                                         std::function<int()> attester_pool_size)
    : clock_(clock), attester_pool_size_(std::move(attester_pool_size)) {}

void RoundMetricsHistory::Record(const RoundResult& result) {
  const util::WallTime at = clock_->Now();
  // Read before, and never together with, the history's lock.
  const int attesters = attester_pool_size_ ? attester_pool_size_() : 0;
  RoundMetricEvent e = RoundMetricEventFrom(result, at, attesters);
  // Copied now because e is moved into the history below. The name "unknown" goes to the recorder
  // alone; the stored event keeps its empty result.
  const std::string label = e.result.empty() ? std::string("unknown") : e.result;
  {
    util::WriterLock l(&mu_);
    if (IsRoundSuccess(e.result)) {
      // Goes through the whole history, not just the trend window. The new event is not in the
      // list yet, and a relabelled one no longer matches, so a later success leaves it alone.
      for (RoundMetricEvent& old : events_) {
        if (old.height != e.height || !IsRecoverableRoundFailure(old.result)) continue;
        old.result = "ATTEMPT_RECOVERED";
        if (old.abort_reason.empty()) old.abort_reason = "recovered_by_later_success";
      }
    }
    // Appending keeps the events in the order they were recorded, so the newest are at the end.
    // The trimming here and CopyNewest depend on that.
    events_.push_back(std::move(e));
    if (events_.size() > kRoundMetricsHistoryMax) {
      // A fresh list, so the dropped event's memory goes with the old one.
      std::vector<RoundMetricEvent> kept(
          std::make_move_iterator(events_.end() - kRoundMetricsHistoryMax),
          std::make_move_iterator(events_.end()));
      events_ = std::move(kept);
    }
  }
  // The recorder is copied under its lock and called after both locks are released, so it can use
  // this history or call SetRecorder without deadlock. A recorder that has just been replaced may
  // still receive one last call.
  Recorder recorder;
  {
    util::ReaderLock l(&recorder_mu_);
    recorder = recorder_;
  }
  if (recorder) recorder(label);
}

void RoundMetricsHistory::SetRecorder(Recorder recorder) {
  util::WriterLock l(&recorder_mu_);
  recorder_ = std::move(recorder);
}

std::vector<RoundMetricEvent> RoundMetricsHistory::Copy() const {
  util::ReaderLock l(&mu_);
  return events_;
}

std::vector<RoundMetricEvent> RoundMetricsHistory::CopyNewest(size_t n) const {
  util::ReaderLock l(&mu_);
  // Asking for more events than are stored returns the full history rather than reading before its
  // start.
  const size_t from = events_.size() > n ? events_.size() - n : 0;
  return std::vector<RoundMetricEvent>(events_.begin() + static_cast<std::ptrdiff_t>(from),
                                       events_.end());
}

// Filters a copy the caller already holds, so one copy can serve several figures. It takes no
// lock, because it uses the clock and not the stored events.
std::vector<RoundMetricEvent> RoundMetricsHistory::WindowOf(
    const std::vector<RoundMetricEvent>& copy) const {
  const util::WallTime cutoff = clock_->Now() - kRoundTrendWindow;
  std::vector<RoundMetricEvent> out;
  out.reserve(copy.size());
  std::copy_if(copy.begin(), copy.end(), std::back_inserter(out),
               [&](const RoundMetricEvent& e) { return e.at >= cutoff; });
  return out;
}

std::vector<RoundMetricEvent> RoundMetricsHistory::Window30m() const {
  const util::WallTime cutoff = clock_->Now() - kRoundTrendWindow;
  std::vector<RoundMetricEvent> all = Copy();
  // Drops events strictly older than the cutoff, so one exactly at the edge stays in, as in the
  // other window methods.
  std::erase_if(all, [&](const RoundMetricEvent& e) { return e.at < cutoff; });
  return all;
}

// Both read the history in place under its read lock: a scrape asks for them every time, and
// a copy of the whole history would cost far more than the counting.
RoundTrendMetrics RoundMetricsHistory::Trend30m() const {
  const util::WallTime cutoff = clock_->Now() - kRoundTrendWindow;
  RoundTrendMetrics t = EmptyRoundTrend();
  {
    util::ReaderLock l(&mu_);
    for (const RoundMetricEvent& e : events_) {
      if (e.at >= cutoff) CountTrend(e, &t);
    }
  }
  // Works on the local counts, so it runs after the lock is released and doesn't hold up Record.
  FinishTrend(&t);
  return t;
}

std::map<std::string, int> RoundMetricsHistory::Histogram30m() const {
  const util::WallTime cutoff = clock_->Now() - kRoundTrendWindow;
  std::map<std::string, int> out;
  util::ReaderLock l(&mu_);
  for (const RoundMetricEvent& e : events_) {
    // Counts labels as they stand now, so a failure recovered since then appears under
    // ATTEMPT_RECOVERED, and an event without a result under an empty key.
    if (e.at >= cutoff) ++out[e.result];
  }
  return out;
}

size_t RoundMetricsHistory::size() const {
  util::ReaderLock l(&mu_);
  return events_.size();
}

}  // namespace zovuduv::node
