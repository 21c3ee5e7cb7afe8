/*
 * Drives a RoundMetricsHistory through Record() under a fake clock and checks what the reports
 * make of the recorded events. The tests build a result with R(), record it, move the clock where
 * age matters, and then read the trend, histogram, percentiles, retry share or sparklines. Time
 * stands still unless a test moves it, so events recorded in a row share one timestamp and stay
 * inside the 30-minute window. Heights matter as much as labels, because a success rewrites
 * recoverable failures recorded earlier at its own height.
 */
#include "node/ops/round_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "util/clock.h"

namespace zovuduv::node {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Fills in just the label, height and attempt; a test that needs timings, quorums or reasons sets
// them on the returned value before recording it.
RoundResult R(std::string label, uint64_t height, uint64_t attempt = 0) {
  RoundResult r;
  r.result = std::move(label);
  r.height = height;
  r.attempt = attempt;
  return r;
}

// The history holds a pointer to clock_ and a callback that reads attesters_, so both are declared
// before h_ and are destroyed after it.
class RoundMetricsTest : public ::testing::Test {
 protected:
  util::FakeClock clock_;
  int attesters_ = 0;
  // The callback captures `this` and not a number, so a test can change attesters_ after
  // construction and the next Record() picks it up.
  RoundMetricsHistory h_{&clock_, [this] { return attesters_; }};
  uint64_t next_height_ = 1;

  // `n` events of `label` at heights of their own (so no failure is relabelled).
  void Add(const std::string& label, int n, uint64_t attempt = 0) {
    for (int i = 0; i < n; ++i) h_.Record(R(label, next_height_++, attempt));
  }
};

// The block rate is successes divided by the 30 minutes, so 51 successes give 1.7 and 36 give 1.2.
// Values exactly on a limit get the better level: 12 retries of 60 are 20 percent and still green,
// 21 of 60 are 35 percent and still yellow. The later rows keep all three quotes green and add a
// few failures, which shows that the overall level also depends on plain counts.
TEST_F(RoundMetricsTest, TrendLevelsFollowTheThresholds) {
  // A run of `n` events that share a label and an attempt; attempt 0 is a first try, so the retry
  // rows set it explicitly.
  struct Batch {
    std::string label;
    int n;
    uint64_t attempt = 0;
  };
  // Batches are recorded in list order. The expected rate is written as a fraction, such as 98 /
  // 30.0, where it has no short decimal form.
  struct Case {
    std::string name;
    std::vector<Batch> batches;
    double block_rate;
    std::string rate_level, retry_level, no_peers_level, overall;
  } cases[] = {
      {"empty", {}, 0, "red", "green", "green", "red"},
      {"60 successes", {{"MINED", 60}}, 2.0, "green", "green", "green", "green"},
      {"45 successes", {{"REMOTE_P2", 45}}, 1.5, "yellow", "green", "green", "yellow"},
      {"30 successes", {{"REMOTE_BLOCK", 30}}, 1.0, "red", "green", "green", "red"},
      {"rate exactly 1.7", {{"MINED", 51}}, 1.7, "green", "green", "green", "green"},
      {"rate exactly 1.2", {{"MINED", 36}}, 1.2, "yellow", "green", "green", "yellow"},
      {"retry quote exactly 20",
       {{"MINED", 48}, {"MINED", 12, 1}},
       2.0,
       "green",
       "green",
       "green",
       "green"},
      {"retry quote exactly 35",
       {{"MINED", 39}, {"MINED", 21, 2}},
       2.0,
       "green",
       "yellow",
       "green",
       "yellow"},
      {"no-peers share exactly 2",
       {{"MINED", 98}, {"NO_PEERS", 2}},
       98 / 30.0,
       "green",
       "green",
       "green",
       "green"},
      {"no-peers share exactly 8",
       {{"MINED", 92}, {"NO_PEERS", 8}},
       92 / 30.0,
       "green",
       "green",
       "yellow",
       "yellow"},
      {"one tip fork", {{"MINED", 60}, {"TIP_FORK", 1}}, 2.0, "green", "green", "green", "yellow"},
      {"three stability waits",
       {{"MINED", 60}, {"TIP_STABILITY_WAIT", 3}},
       2.0,
       "green",
       "green",
       "green",
       "yellow"},
      {"six stability waits",
       {{"MINED", 60}, {"TIP_STABILITY_WAIT", 6}},
       2.0,
       "green",
       "green",
       "green",
       "red"},
      {"pre-commit miss",
       {{"MINED", 60}, {"PRECOMMIT_MISS", 1}},
       2.0,
       "green",
       "green",
       "green",
       "red"},
      {"no proposal", {{"MINED", 60}, {"NO_PROPOSAL", 1}}, 2.0, "green", "green", "green", "red"},
      {"phase-2 timeout",
       {{"MINED", 60}, {"PHASE2_TIMEOUT", 1}},
       2.0,
       "green",
       "green",
       "green",
       "red"},
      {"no quorum", {{"MINED", 60}, {"NO_QUORUM", 1}}, 2.0, "green", "green", "green", "red"},
      {"attempt no quorum is no phase-2 timeout",
       {{"MINED", 60}, {"ATTEMPT_NO_QUORUM", 1}},
       2.0,
       "green",
       "green",
       "green",
       "green"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh history for each row keeps counts from leaking into the next one. The null pool
    // source is allowed and reads as 0.
    RoundMetricsHistory h(&clock_, nullptr);
    // The height runs on across the batches of a row, so no two events share one and no label is
    // rewritten before it is counted.
    uint64_t height = 1;
    for (const Batch& b : c.batches) {
      for (int i = 0; i < b.n; ++i) h.Record(R(b.label, height++, b.attempt));
    }
    const RoundTrendMetrics t = h.Trend30m();
    EXPECT_EQ(t.window_minutes, 30);
    EXPECT_DOUBLE_EQ(t.block_rate.value, c.block_rate);
    EXPECT_EQ(t.block_rate.level, c.rate_level);
    EXPECT_EQ(t.retry_quote.level, c.retry_level);
    EXPECT_EQ(t.no_peers_share.level, c.no_peers_level);
    EXPECT_EQ(t.overall, c.overall);
    // Units and limits are part of the report whatever the data, so they are checked for every
    // row, the empty one included.
    EXPECT_EQ(t.block_rate.unit, "blocks_per_min");
    EXPECT_EQ(t.retry_quote.unit, "percent");
    EXPECT_DOUBLE_EQ(t.block_rate.good, 1.7);
    EXPECT_DOUBLE_EQ(t.block_rate.warning, 1.2);
    EXPECT_DOUBLE_EQ(t.retry_quote.good, 20);
    EXPECT_DOUBLE_EQ(t.retry_quote.warning, 35);
    EXPECT_DOUBLE_EQ(t.no_peers_share.good, 2);
    EXPECT_DOUBLE_EQ(t.no_peers_share.warning, 8);
  }
}

// With no rounds the shares must come out as 0 instead of dividing by zero. A rate of 0 lies below
// the 1.2 limit, so the block rate, and with it the overall level, is red even though nothing
// failed.
TEST_F(RoundMetricsTest, EmptyHistoryGivesZeroesAndEmptyLists) {
  const RoundTrendMetrics t = h_.Trend30m();
  EXPECT_EQ(t.ToJson(), EmptyRoundTrend().ToJson());
  // Comparing the whole text also pins the key order, the "blockrate" spelling and whole numbers
  // printed without a fraction.
  EXPECT_EQ(
      t.ToJson(),
      R"({"window_minutes":30,"total_rounds":0,"successful_rounds":0,"no_peers_rounds":0,)"
      R"("retry_rounds":0,"tip_forks":0,"stability_waits":0,"precommit_misses":0,)"
      R"("no_proposals":0,"phase2_timeouts":0,)"
      R"("blockrate":{"value":0,"unit":"blocks_per_min","level":"red","good":1.7,"warning":1.2},)"
      R"("retry_quote":{"value":0,"unit":"percent","level":"green","good":20,"warning":35},)"
      R"("no_peers_share":{"value":0,"unit":"percent","level":"green","good":2,"warning":8},)"
      R"("overall":"red"})");
  EXPECT_TRUE(h_.Histogram30m().empty());
  const boost::json::object p = h_.TimingPercentiles30m();
  for (const char* k : {"prep_ms_p50", "prep_ms_p95", "total_ms_p50", "total_ms_p95",
                        "sample_n_prep", "sample_n_total"}) {
    EXPECT_EQ(p.at(k).to_number<int64_t>(), 0) << k;
  }
  const boost::json::object share = h_.AttemptRetryShare30m();
  EXPECT_EQ(share.at("rounds_in_window").to_number<int64_t>(), 0);
  // as_double() does not convert, so this also requires the share to be stored as a double even
  // when it is zero.
  EXPECT_EQ(share.at("attempt_retry_share_pct").as_double(), 0.0);
  // Asking for 72 points of an empty window must not pad the lists; the seven keys are still
  // there.
  const boost::json::object s = h_.Sparklines(72);
  EXPECT_EQ(s.size(), 7u);
  for (const auto& kv : s) EXPECT_TRUE(kv.value().as_array().empty()) << kv.key();
}

TEST_F(RoundMetricsTest, CountersOfOneEventAddUp) {
  // A retried success counts as success and as retry; POW_TIMEOUT is a retry at attempt 0.
  h_.Record(R("MINED", 1, 2));
  // The rounds differ in height, so the success at height 1 cannot relabel either failure, and the
  // three retries are attempt 2, this label, and attempt 1.
  h_.Record(R("POW_TIMEOUT", 2));
  h_.Record(R("NO_PEERS", 3, 1));
  const RoundTrendMetrics t = h_.Trend30m();
  EXPECT_EQ(t.total_rounds, 3);
  EXPECT_EQ(t.successful, 1);
  EXPECT_EQ(t.retries, 3);
  EXPECT_EQ(t.no_peers, 1);
  EXPECT_DOUBLE_EQ(t.retry_quote.value, 100.0);
  const boost::json::object share = h_.AttemptRetryShare30m();
  // The retry share follows the same rule as the trend, so the POW_TIMEOUT at attempt 0 is
  // included here despite the key's name.
  EXPECT_EQ(share.at("rounds_with_attempt_gt_zero").to_number<int64_t>(), 3);
  EXPECT_DOUBLE_EQ(share.at("attempt_retry_share_pct").as_double(), 100.0);
}

// The order of recording is the point: four failures come first, then a success at height 100.
// That success must rewrite the two recoverable labels at its height, and leave TIP_FORK and the
// failure at height 99 as they were.
TEST_F(RoundMetricsTest, LaterSuccessRelabelsRecoverableFailuresOfItsHeight) {
  std::vector<std::string> told;
  h_.SetRecorder([&](const std::string& label) { told.push_back(label); });
  RoundResult with_reason = R("NO_PROPOSAL", 100);
  // A reason that is already set must survive the relabelling; the failure recorded without one
  // gets the stock text instead.
  with_reason.abort_reason = "leader_offline";
  h_.Record(R("NO_QUORUM", 100));
  h_.Record(with_reason);
  h_.Record(R("NO_QUORUM", 99));
  h_.Record(R("TIP_FORK", 100));
  // NO_QUORUM counts as a phase-2 timeout, once at height 100 and once at 99. After the success
  // the first of them has another label, so the same counter drops to 1.
  EXPECT_EQ(h_.Trend30m().phase2_timeouts, 2);
  h_.Record(R("MINED", 100));
  h_.Record(R("MINED", 101));  // leaves height 99 alone

  const std::vector<RoundMetricEvent> events = h_.Copy();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].result, "ATTEMPT_RECOVERED");
  EXPECT_EQ(events[0].abort_reason, "recovered_by_later_success");
  EXPECT_EQ(events[1].result, "ATTEMPT_RECOVERED");
  EXPECT_EQ(events[1].abort_reason, "leader_offline");
  EXPECT_EQ(events[2].result, "NO_QUORUM");
  EXPECT_EQ(events[3].result, "TIP_FORK");
  EXPECT_EQ(events[4].result, "MINED");
  EXPECT_EQ(h_.Trend30m().phase2_timeouts, 1);
  const std::map<std::string, int> hist = h_.Histogram30m();
  EXPECT_EQ(hist, (std::map<std::string, int>{
                      {"ATTEMPT_RECOVERED", 2}, {"MINED", 2}, {"NO_QUORUM", 1}, {"TIP_FORK", 1}}));
  // The recorder heard each label as it was recorded.
  EXPECT_EQ(told, (std::vector<std::string>{"NO_QUORUM", "NO_PROPOSAL", "NO_QUORUM", "TIP_FORK",
                                            "MINED", "MINED"}));
}

// One result is recorded three times with small changes, to check the conversions: an unset quorum
// falls back to quorum_fallback, durations are cut to whole milliseconds (1999 microseconds become
// 1), a negative duration becomes 0, and block_height is height plus one.
TEST_F(RoundMetricsTest, RecordingConvertsTheResult) {
  std::vector<std::string> told;
  h_.SetRecorder([&](const std::string& label) { told.push_back(label); });
  attesters_ = 7;
  RoundResult r = R("", 41);
  r.attestation_quorum = 0;
  r.quorum_fallback = 4;
  r.prep = std::chrono::microseconds(1999);
  r.guard = milliseconds(-5);
  r.total = seconds(3);
  h_.Record(r);
  r.attestation_quorum = 2;
  h_.Record(r);
  // A null recorder turns the hook off: the third event is still stored, but `told` stays at two
  // entries.
  h_.SetRecorder(nullptr);
  h_.Record(r);

  const std::vector<RoundMetricEvent> e = h_.Copy();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].result, "");
  EXPECT_EQ(e[0].block_height, 42u);
  EXPECT_EQ(e[0].attester_pool_size, 7);
  EXPECT_EQ(e[0].committee_quorum, 4);
  EXPECT_EQ(e[1].committee_quorum, 2);
  EXPECT_EQ(e[0].prep_ms, 1);
  EXPECT_EQ(e[0].guard_ms, 0);
  EXPECT_EQ(e[0].total_ms, 3000);
  EXPECT_EQ(e[0].at, clock_.Now());
  EXPECT_EQ(told, (std::vector<std::string>{"unknown", "unknown"}));
  // The empty label is kept as it is in the history and counted under an empty key; the
  // replacement "unknown" is for the recorder alone.
  EXPECT_EQ(h_.Histogram30m().at(""), 3);
}

// Heights 0 to 2048 are 2049 events, one more than fits, so exactly the oldest, height 0, must go.
TEST_F(RoundMetricsTest, HistoryKeepsTheNewest2048) {
  for (uint64_t i = 0; i < 2049; ++i) h_.Record(R("MINED", i));
  EXPECT_EQ(h_.size(), 2048u);
  const std::vector<RoundMetricEvent> e = h_.Copy();
  EXPECT_EQ(e.front().height, 1u);
  EXPECT_EQ(e.back().height, 2048u);
}

TEST_F(RoundMetricsTest, WindowIncludesTheCutOffAndNothingBefore) {
  h_.Record(R("MINED", 1));
  clock_.Advance(seconds(1));
  h_.Record(R("NO_PEERS", 2));
  clock_.Advance(minutes(30));
  // The first is 30 min 1 s old, the second exactly at the cut-off.
  EXPECT_EQ(h_.Histogram30m(), (std::map<std::string, int>{{"NO_PEERS", 1}}));
  EXPECT_EQ(h_.Trend30m().total_rounds, 1);
  EXPECT_EQ(h_.Sparklines(0).at("round_ok").as_array().size(), 1u);
  // One more millisecond puts the second event past the cut-off too.
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(h_.Trend30m().total_rounds, 0);
  EXPECT_EQ(h_.size(), 2u) << "the window filters; it does not drop";
}

// The trend and the histogram count the history in place; they must agree with the reports
// over a copied window also when the wall clock stepped back between events, so that the
// window's events are not one run at the end of the history.
TEST_F(RoundMetricsTest, InPlaceTrendAndHistogramMatchTheCopiedWindow) {
  // The labels mix a success, several kinds of failure and the empty string, so that many of the
  // trend's counters move and a difference between the two ways of counting would show.
  const char* const kLabels[] = {"MINED",          "NO_PEERS", "POW_TIMEOUT",        "TIP_FORK",
                                 "PRECOMMIT_MISS", "",         "TIP_STABILITY_WAIT", "NO_QUORUM"};
  const util::WallTime base = clock_.Now();
  for (int i = 0; i < 40; ++i) {
    // 0, 7, 14, ... 56, 2, 9, ... minutes: the clock jumps back and forth.
    clock_.SetWall(base + minutes(i * 7 % 61));
    // Heights are unique again, so the labels stay as recorded; every fifth event is a retry.
    h_.Record(R(kLabels[i % 8], next_height_++, i % 5 == 0 ? 1 : 0));
  }
  // With now at minute 60, events from minute 30 on are in the window. The event at minute 56 is
  // followed by one at minute 2, so a scan from the end that stopped at the first old event would
  // miss some.
  clock_.SetWall(base + minutes(60));
  const std::vector<RoundMetricEvent> window = h_.Window30m();
  // The window must hold some events but not all of them; otherwise the comparison below would say
  // nothing about the filtering.
  ASSERT_GT(window.size(), 0u);
  ASSERT_LT(window.size(), h_.size());
  EXPECT_EQ(h_.Trend30m().ToJson(), ComputeRoundTrend(window).ToJson());
  EXPECT_EQ(h_.Histogram30m(), ComputeRoundResultHistogram(window));
}

// The samples arrive unsorted. Sorted they are 10, 20, 30, 40, and the expected values fit the
// index p * 3 cut to a whole number: 0.5 gives 1.5, so index 1 and 20; 0.95 gives 2.85, so index 2
// and 30.
TEST_F(RoundMetricsTest, PercentilesTakeTheTruncatedIndex) {
  for (int64_t ms : {40, 10, 30, 20}) {
    RoundResult r = R("MINED", next_height_++);
    r.prep = milliseconds(ms);
    h_.Record(r);
  }
  // This round has a total but no prep time, so each timing has its own sample count, and a single
  // sample serves as both percentiles.
  RoundResult only = R("MINED", next_height_++);
  only.total = milliseconds(700);
  h_.Record(only);
  const boost::json::object p = h_.TimingPercentiles30m();
  EXPECT_EQ(p.at("prep_ms_p50").to_number<int64_t>(), 20);
  EXPECT_EQ(p.at("prep_ms_p95").to_number<int64_t>(), 30);
  EXPECT_EQ(p.at("sample_n_prep").to_number<int64_t>(), 4);
  EXPECT_EQ(p.at("total_ms_p50").to_number<int64_t>(), 700);
  EXPECT_EQ(p.at("total_ms_p95").to_number<int64_t>(), 700);
  // Events without a total are no sample but still rounds.
  EXPECT_EQ(p.at("sample_n_total").to_number<int64_t>(), 1);
  EXPECT_EQ(h_.Trend30m().total_rounds, 5);
}

TEST_F(RoundMetricsTest, SparklinesKeepTheNewestPointsOldestFirst) {
  for (int i = 0; i < 100; ++i) {
    RoundResult r = R(i % 2 == 0 ? "MINED" : "NO_QUORUM", next_height_++);
    // The loop index travels in pool_size, so the points kept can be told apart: the newest 72 of
    // 0 to 99 are 28 to 99.
    r.pool_size = i;
    h_.Record(r);
    clock_.Advance(seconds(1));
  }
  const boost::json::object s = h_.Sparklines(72);
  for (const auto& kv : s) EXPECT_EQ(kv.value().as_array().size(), 72u) << kv.key();
  const boost::json::array& pool = s.at("pool_size").as_array();
  EXPECT_EQ(pool.front().to_number<int>(), 28);
  EXPECT_EQ(pool.back().to_number<int>(), 99);
  // Point 28 is even and therefore MINED, and the next one is NO_QUORUM.
  EXPECT_EQ(s.at("round_ok").as_array().front().to_number<int>(), 1);
  EXPECT_EQ(s.at("round_ok").as_array()[1].to_number<int>(), 0);
  // The clock moves on after each Record(), so the last event is one second older than now.
  EXPECT_EQ(s.at("ts_unix").as_array().back().to_number<int64_t>(),
            std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count() - 1);
  // Zero and negative limits both fall back to 64 points.
  EXPECT_EQ(h_.Sparklines(0).at("attempt").as_array().size(), 64u);
  EXPECT_EQ(h_.Sparklines(-3).at("attempt").as_array().size(), 64u);
}

// Readers and a recorder that reads the history back run beside the writer: the recorder is
// called with no lock held (else it would deadlock here).
class RoundMetricsConcurrencyTest : public RoundMetricsTest {};

TEST_F(RoundMetricsConcurrencyTest, ReadersAndRecorderRunBesideTheWriter) {
  std::atomic<int> heard{0};
  h_.SetRecorder([&](const std::string&) {
    // The event is appended before the recorder is called, so the size is above zero even on the
    // first call.
    if (h_.size() > 0 && h_.Trend30m().total_rounds >= 0) heard.fetch_add(1);
  });
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 1; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        (void)h_.Trend30m();
        (void)h_.CopyNewest(10);
      }
    });
  }
  // Two consecutive events share a height, and some pairs are NO_QUORUM followed by MINED (i = 0
  // and 1, 6 and 7), so relabelling runs beside the reader as well as appending.
  for (uint64_t i = 0; i < 600; ++i) h_.Record(R(i % 3 == 0 ? "NO_QUORUM" : "MINED", i / 2));
  // The reader loops until it sees this flag, so it has to be set before the join.
  done.store(true);
  for (std::thread& t : readers) t.join();
  // The count is checked without waiting, because the recorder runs inside Record() and has
  // finished when that returns.
  EXPECT_EQ(heard.load(), 600);
  EXPECT_EQ(h_.size(), 600u);
}

}  // namespace
}  // namespace zovuduv::node
