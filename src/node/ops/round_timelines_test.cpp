/*
 * Checks the text and map views of round events against hand-built events with known times. A
 * small helper fills the fields the cases share, and the tests set just the durations and fields
 * they examine. Expected clock texts are written out in full around one fixed instant, so a
 * shifted start, a wrong step or a changed label shows up as a text difference. The later tests
 * join attempts into a block timeline and run the list readers over a history longer than their
 * upper limits.
 */
#include "node/ops/round_timelines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace zovuduv::node {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2023-11-14 12:00:10.000 UTC.
const util::WallTime kNoon10 = util::WallTime(seconds(1'699'963'210));

// `at` is the end of the round: the code under test finds the start by going back `total_ms` from
// it. With `block_height` 0 the subtraction for `height` wraps to the largest uint64 value, which
// the tests that use height 0 do not look at.
RoundMetricEvent Event(std::string result, uint64_t block_height, uint64_t attempt,
                       util::WallTime at) {
  RoundMetricEvent e;
  e.result = std::move(result);
  e.height = block_height - 1;
  e.block_height = block_height;
  e.attempt = attempt;
  e.at = at;
  e.leader = "val-1";
  return e;
}

// `as_array` and `as_string` throw on another JSON type, so a wrongly typed value fails the test
// rather than giving an empty list.
std::vector<std::string> Lines(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& l : v.as_array()) out.emplace_back(l.as_string());
  return out;
}

TEST(RoundTimelinesTest, LinesWalkThePhasesFromTheRoundStart) {
  ASSERT_EQ(TimelineClock(kNoon10), "12:00:10.000");
  RoundMetricEvent e = Event("MINED", 101, 0, kNoon10);
  // 12:00:10.000 minus 5000 ms puts START at 12:00:05.000. The phases then add up from there: +100
  // gives 05.100, +200 gives 05.300 and +300 gives 05.600. The hash line goes back to `at` itself,
  // not to the sum of the phases.
  e.total_ms = 5000;
  e.prep_ms = 100;
  e.consensus_ms = 200;
  e.prod_ms = 300;
  e.remote_wait_ms = 999;  // neither a line nor a step
  e.pool_size = 4;
  e.committee_size = 3;
  e.committee_quorum = 2;
  // Sixteen characters, so that the cut to twelve is visible in the expected line.
  e.block_hash = "0123456789abcdef";
  e.tx_count = 5;
  e.alive_txs = 1;
  EXPECT_EQ(RoundMetricTimelineLines(e),
            (std::vector<std::string>{
                "12:00:05.000 START leader=val-1 attempt=0 result=MINED pool=4 committee=3 "
                "quorum=2",
                "12:00:05.100 PREP done (100ms)", "12:00:05.300 ROUND ready (200ms)",
                "12:00:05.600 BLOCK mined (300ms)",
                "12:00:10.000 BLOCK hash=0123456789ab txs=5 alive_txs=1"}));
}

TEST(RoundTimelinesTest, LabelsAndEndLinesFollowTheResult) {
  struct Case {
    std::string result;
    std::string abort_reason;
    std::vector<std::string> tail;  // the lines after START
  } cases[] = {
      {"NO_PEERS",
       "keine Peers",
       {"12:00:10.000 ABORT no peers", "12:00:10.000 ABORT reason=keine Peers"}},
      {"TIP_FORK", "", {"12:00:10.000 ABORT fork detected, repair started"}},
      {"HEIGHT_SKIP", "", {"12:00:10.000 LEADER skipped immediately"}},
      {"REMOTE_P2",
       "",
       {"12:00:10.000 PRECOMMIT received (1ms)", "12:00:10.002 BLOCK received in phase2 (2ms)"}},
      {"PRECOMMIT_MISS",
       "",
       {"12:00:10.000 PHASE1 timeout (1ms)", "12:00:10.002 PHASE2 done (2ms)"}},
      {"BLOCK_FAIL_DEADLINE",
       "",
       {"12:00:10.000 PHASE1 done (1ms)", "12:00:10.002 PHASE2 done (2ms)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    RoundMetricEvent e = Event(c.result, 5, 0, kNoon10);
    e.abort_reason = c.abort_reason;
    // Derived from the expected text: cases that begin with an ABORT or LEADER line get no waits,
    // since a wait would add phase lines. The other cases share the same waits of 1 and 2 ms and
    // differ only in the labels chosen by the result.
    const bool phases = c.tail.front().find("ABORT") == std::string::npos &&
                        c.tail.front().find("LEADER") == std::string::npos;
    if (phases) {
      // No total: the clock starts at At (12:00:09.999) and steps by each wait.
      e.at = kNoon10 - milliseconds(1);
      e.phase1_wait_ms = 1;
      e.phase2_wait_ms = 2;
    }
    std::vector<std::string> lines = RoundMetricTimelineLines(e);
    ASSERT_FALSE(lines.empty());
    // The clock takes 12 characters and a space follows, so the label begins at index 13.
    EXPECT_EQ(lines.front().substr(13, 5), "START");
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.tail);
  }
  // All durations 0 and nothing to report: only the START line.
  EXPECT_EQ(RoundMetricTimelineLines(Event("NO_QUORUM", 5, 0, kNoon10)).size(), 1u);
}

TEST(RoundTimelinesTest, EventMapShortensSeedAndHash) {
  RoundMetricEvent e = Event("MINED", 7, 1, kNoon10);
  e.total_ms = 1500;
  // The first 8 characters differ from the rest, so a cut taken from the wrong place would be
  // noticed.
  e.seed = std::string(64, 'a').replace(0, 8, "12345678");
  e.block_hash = std::string(64, 'f');
  e.attester_pool_size = 9;
  const boost::json::object m = RoundMetricEventForAPI(e);
  EXPECT_EQ(m.size(), 33u);
  EXPECT_EQ(m.at("seed").as_string(), "12345678");
  EXPECT_EQ(m.at("block_hash").as_string(), std::string(12, 'f'));
  EXPECT_EQ(m.at("ts_unix_ms").to_number<int64_t>(), 1'699'963'210'000);
  // 1'699'963'210'000 minus the total of 1500 ms.
  EXPECT_EQ(m.at("round_start_unix_ms").to_number<int64_t>(), 1'699'963'208'500);
  EXPECT_EQ(m.at("attester_pool_size").to_number<int>(), 9);
  EXPECT_EQ(m.at("abort_reason").as_string(), "");
  // A seed shorter than the cut must come through whole.
  e.seed = "abcde";
  EXPECT_EQ(RoundMetricEventForAPI(e).at("seed").as_string(), "abcde");
}

TEST(RoundTimelinesTest, BlockTimelineJoinsTheAttemptsOfOneHeight) {
  RoundMetricEvent second = Event("MINED", 101, 1, kNoon10 + seconds(10));
  RoundMetricEvent first = Event("NO_QUORUM", 101, 0, kNoon10);
  first.total_ms = 2000;
  // Passed newest first, so the checks on the final attempt and on line order hold only if the
  // events are sorted.
  const boost::json::object t = BuildBlockTimeline({second, first});
  EXPECT_EQ(t.size(), 19u);
  EXPECT_TRUE(t.at("found").as_bool());
  EXPECT_EQ(t.at("event_count").to_number<int>(), 2);
  EXPECT_EQ(t.at("attempt_count").to_number<int>(), 2);
  EXPECT_EQ(t.at("final_attempt").to_number<int>(), 1);
  EXPECT_EQ(t.at("final_result").as_string(), "MINED");
  EXPECT_TRUE(t.at("successful").as_bool());
  // The first attempt began 2 s before 12:00:10 and the last ended at 12:00:20, which makes 12 s
  // from 12:00:08.
  EXPECT_EQ(t.at("total_timeline_ms").to_number<int64_t>(), 12000);
  const std::vector<std::string> lines = Lines(t.at("timeline_lines"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("result=NO_QUORUM"), std::string::npos) << "the first attempt first";
  EXPECT_EQ(t.at("events").as_array().size(), 2u);

  const RoundMetricEvent same = Event("NO_QUORUM", 9, 0, kNoon10);
  // Three events with attempt number 0 are one attempt: distinct numbers are counted, not events.
  EXPECT_EQ(BuildBlockTimeline({same, same, same}).at("attempt_count").to_number<int>(), 1);
  EXPECT_EQ(BuildBlockTimeline({}), (boost::json::object{{"found", false}}));
}

TEST(RoundTimelinesTest, ListReadersClampTheirLimits) {
  std::vector<RoundMetricEvent> history;
  // 300 events exceed both upper limits (200 and 100), so the clamping and not the history decides
  // the sizes.
  for (uint64_t i = 0; i < 300; ++i) {
    history.push_back(Event("MINED", i, 0, kNoon10 + seconds(i)));  // block height 0 first
  }
  struct Case {
    int limit;
    size_t rounds;
    size_t timelines;
  } cases[] = {{0, 48, 24}, {500, 200, 100}, {1000, 200, 100}, {3, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto rounds = RecentRoundMetricsForAPI(history, c.limit);
    ASSERT_EQ(rounds.size(), c.rounds);
    EXPECT_EQ(rounds.front().at("block_height").to_number<uint64_t>(), 299u) << "newest first";
    const auto timelines = RecentBlockTimelinesForAPI(history, c.limit);
    ASSERT_EQ(timelines.size(), c.timelines);
    EXPECT_EQ(timelines.front().at("block_height").to_number<uint64_t>(), 299u);
    // Heights run down without gaps from 299, so 24 timelines end at 276 and 100 end at 200.
    EXPECT_EQ(timelines.back().at("block_height").to_number<uint64_t>(), 300u - c.timelines);
  }
  // Block height 0 never gets a timeline.
  const std::vector<RoundMetricEvent> zero = {Event("MINED", 0, 0, kNoon10)};
  EXPECT_TRUE(RecentBlockTimelinesForAPI(zero, 10).empty());
  EXPECT_TRUE(RecentRoundMetricsForAPI({}, 10).empty());

  const boost::json::object missing = BlockTimelineForAPI(history, 5000);
  EXPECT_EQ(missing, (boost::json::object{{"found", false}, {"block_height", 5000}}));
  EXPECT_EQ(BlockTimelineForAPI(history, 17).at("event_count").to_number<int>(), 1);
}

}  // namespace
}  // namespace zovuduv::node
