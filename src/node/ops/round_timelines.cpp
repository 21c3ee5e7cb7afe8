/*
 * Turns recorded round events into readable timeline lines and JSON objects. One event goes
 * through ForEachTimelineLine(), which writes its lines one at a time, and EventMap(), which puts
 * those lines beside the event's fields. The block functions gather the events of a height, sort
 * them by time and join them in TimelineOf(). Nothing is kept between calls: the functions work on
 * pointers into the caller's events and copy what they need into the result, and the JSON values
 * allocate from the storage passed in.
 */
#include "node/ops/round_timelines.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "node/ops/round_metrics.h"

namespace zovuduv::node {
namespace {

using std::chrono::milliseconds;

// The cast cuts toward zero, and a time before 1970 gives a negative number, which AppendClock()
// has to allow for.
int64_t UnixMs(util::WallTime t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// `At` - `TotalMs` when the round took time, else `At`.
util::WallTime RoundStart(const RoundMetricEvent& e) {
  return e.total_ms > 0 ? e.at - milliseconds(e.total_ms) : e.at;
}

// The texts for the three steps whose wording depends on the result. They point to string
// literals, so they can be copied and kept freely.
struct PhaseLabels {
  const char* phase1;
  const char* phase2;
  const char* production;
};

// Compared whole: "BLOCK_FAIL_DEADLINE" is "any other".
PhaseLabels LabelsFor(const std::string& result) {
  // A label shows up only if its step took time, so "PHASE2 done" here does not mean that a
  // phase-2 line is printed.
  if (result == "REMOTE_P1") return {"BLOCK received in phase1", "PHASE2 done", "PRODUCTION done"};
  if (result == "REMOTE_P2") {
    return {"PRECOMMIT received", "BLOCK received in phase2", "PRODUCTION done"};
  }
  if (result == "PHASE2_TIMEOUT")
    return {"PRECOMMIT received", "PHASE2 timeout", "PRODUCTION done"};
  if (result == "PRECOMMIT_MISS") return {"PHASE1 timeout", "PHASE2 done", "PRODUCTION done"};
  if (result == "MINED") return {"PHASE1 done", "PHASE2 done", "BLOCK mined"};
  if (result == "BLOCK_FAIL") return {"PHASE1 done", "PHASE2 done", "BLOCK production failed"};
  return {"PHASE1 done", "PHASE2 done", "PRODUCTION done"};
}

// "hh:mm:ss.mmm" of `t` in UTC into `out` (12 characters).
void AppendClock(std::string& out, util::WallTime t) {
  // The remainder keeps the sign of the dividend, so a time before 1970 needs a day added: -1 ms
  // becomes 86399999 and prints as 23:59:59.999.
  int64_t day_ms = UnixMs(t) % 86'400'000;
  if (day_ms < 0) day_ms += 86'400'000;
  // Writes exactly two digits and is right for 0 to 99 only; the callers keep to that range by
  // their divisions and remainders.
  const auto two = [&](int64_t v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  two(day_ms / 3'600'000);
  out.push_back(':');
  two(day_ms / 60'000 % 60);
  out.push_back(':');
  two(day_ms / 1000 % 60);
  out.push_back('.');
  const int64_t ms = day_ms % 1000;
  // The hundreds digit comes first and the rest is padded to two digits, so 7 ms prints as 007.
  out.push_back(static_cast<char>('0' + ms / 100));
  two(ms % 100);
}

// An int64_t needs at most 20 characters with its sign, so the buffer cannot be too small and the
// error code needs no check.
void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The view points into `s` and must not outlive it; a string shorter than `n` comes back whole.
std::string_view Prefix(const std::string& s, size_t n) {
  return std::string_view(s).substr(0, std::min(n, s.size()));
}

// Hands each timeline line of `e` to `sink` (a string_view valid during the call). Lines are
// appended into one buffer: the overview makes some ten thousand of them per call.
template <typename Sink>
void ForEachTimelineLine(const RoundMetricEvent& e, Sink&& sink) {
  // The next line overwrites this buffer, so a sink that wants to keep the text has to copy it.
  std::string l;
  l.reserve(96);
  // A running clock that starts at the beginning of the round and is moved forward by the steps
  // below.
  util::WallTime c = RoundStart(e);
  const auto begin = [&](util::WallTime t, std::string_view text) {
    l.clear();
    AppendClock(l, t);
    l.push_back(' ');
    l.append(text);
  };
  begin(c, "START leader=");
  l.append(e.leader).append(" attempt=");
  AppendInt(l, static_cast<int64_t>(e.attempt));
  l.append(" result=").append(e.result).append(" pool=");
  AppendInt(l, e.pool_size);
  l.append(" committee=");
  AppendInt(l, e.committee_size);
  l.append(" quorum=");
  AppendInt(l, e.committee_quorum);
  sink(std::string_view(l));

  const PhaseLabels labels = LabelsFor(e.result);
  // Adds the duration first and then stamps the line, so the time shown is the end of the step.
  // With a start at 10:00:00.000, prep 120, consensus 0 and guard 30, PREP shows .120, ROUND ready
  // is left out and GUARD shows .150.
  const auto step = [&](int64_t ms, std::string_view text) {
    if (ms <= 0) return;
    c += milliseconds(ms);
    begin(c, text);
    l.append(" (");
    AppendInt(l, ms);
    l.append("ms)");
    sink(std::string_view(l));
  };
  // The order of these calls decides the times, since each step starts where the one before it
  // ended.
  step(e.prep_ms, "PREP done");
  step(e.consensus_ms, "ROUND ready");
  step(e.guard_ms, "GUARD done");
  step(e.phase1_wait_ms, labels.phase1);
  step(e.phase2_wait_ms, labels.phase2);
  step(e.prod_ms, labels.production);
  step(e.skip_wait_ms, "SKIP wait done");

  // The closing lines carry the time of recording and not the running clock. The step durations
  // need not add up to the total, so these stamps can differ from that of the last step.
  const auto at = [&](std::string_view text) { begin(e.at, text); };
  if (e.result == "NO_PEERS") {
    at("ABORT no peers");
    sink(std::string_view(l));
  }
  if (e.result == "TIP_FORK") {
    at("ABORT fork detected, repair started");
    sink(std::string_view(l));
  }
  if (e.result == "HEIGHT_SKIP") {
    at("LEADER skipped immediately");
    sink(std::string_view(l));
  }
  // Independent of the result lines above: a NO_PEERS event with a reason gets two ABORT lines.
  if (!e.abort_reason.empty()) {
    at("ABORT reason=");
    l.append(e.abort_reason);
    sink(std::string_view(l));
  }
  if (!e.empty_reason.empty()) {
    at("EMPTY reason=");
    l.append(e.empty_reason);
    sink(std::string_view(l));
  }
  if (e.attestation_count > 0) {
    at("ATTESTATIONS count=");
    AppendInt(l, e.attestation_count);
    l.append(" quorum=");
    AppendInt(l, e.committee_quorum);
    sink(std::string_view(l));
  }
  if (!e.block_hash.empty()) {
    at("BLOCK hash=");
    l.append(Prefix(e.block_hash, 12)).append(" txs=");
    AppendInt(l, e.tx_count);
    l.append(" alive_txs=");
    AppendInt(l, e.alive_txs);
    sink(std::string_view(l));
  }
}

boost::json::array LinesArray(const RoundMetricEvent& e, const boost::json::storage_ptr& sp) {
  boost::json::array a(sp);
  // A starting size and not a limit; an event with all seven steps and all closing lines has 13,
  // and the array grows.
  a.reserve(12);
  ForEachTimelineLine(e, [&](std::string_view l) { a.emplace_back(l); });
  return a;
}

// `lines` is taken by value so that the caller can move it in; when it uses the same storage as
// `sp`, the move copies no text.
boost::json::object EventMap(const RoundMetricEvent& e, boost::json::array lines,
                             const boost::json::storage_ptr& sp) {
  // Room for the 33 keys below; adjust it when a key is added or removed. The object keeps
  // insertion order, so the order here is the order in the output.
  boost::json::object o(33, sp);
  o.emplace("ts",
            std::chrono::duration_cast<std::chrono::seconds>(e.at.time_since_epoch()).count());
  o.emplace("ts_unix_ms", UnixMs(e.at));
  // The same start as in the START line, so the number and the text agree.
  o.emplace("round_start_unix_ms", UnixMs(RoundStart(e)));
  o.emplace("height", e.height);
  o.emplace("block_height", e.block_height);
  o.emplace("round", e.round);
  o.emplace("result", e.result);
  o.emplace("leader", e.leader);
  o.emplace("local", e.is_local);
  o.emplace("attempt", e.attempt);
  o.emplace("seed", Prefix(e.seed, 8));
  o.emplace("pool_size", e.pool_size);
  o.emplace("attester_pool_size", e.attester_pool_size);
  o.emplace("committee_size", e.committee_size);
  o.emplace("attestation_quorum_required", e.committee_quorum);
  o.emplace("peer_count", e.peer_count);
  o.emplace("prep_ms", e.prep_ms);
  o.emplace("consensus_ms", e.consensus_ms);
  o.emplace("guard_ms", e.guard_ms);
  o.emplace("prod_ms", e.prod_ms);
  o.emplace("remote_wait_ms", e.remote_wait_ms);
  o.emplace("phase1_wait_ms", e.phase1_wait_ms);
  o.emplace("phase2_wait_ms", e.phase2_wait_ms);
  o.emplace("skip_wait_ms", e.skip_wait_ms);
  o.emplace("total_ms", e.total_ms);
  o.emplace("catch_up", e.catch_up);
  o.emplace("block_hash", Prefix(e.block_hash, 12));
  o.emplace("tx_count", e.tx_count);
  o.emplace("alive_txs", e.alive_txs);
  o.emplace("abort_reason", e.abort_reason);
  o.emplace("empty_reason", e.empty_reason);
  o.emplace("attestation_count", e.attestation_count);
  o.emplace("timeline_lines", std::move(lines));
  return o;
}

// The block timeline of events given in `At` order (ties in history order).
boost::json::object TimelineOf(const std::vector<const RoundMetricEvent*>& events,
                               const boost::json::storage_ptr& sp) {
  // The list must not be empty, as front() and back() need an element; the callers check this or
  // build lists that hold at least one event.
  const RoundMetricEvent& first = *events.front();
  const RoundMetricEvent& last = *events.back();
  // The start belongs to the event recorded first; a later event with a longer total may have
  // begun before it.
  const util::WallTime start = RoundStart(first);
  // A set, so repeated attempts count once: events with attempts 0, 1, 1 give an attempt_count of
  // 2 and an event_count of 3.
  std::set<uint64_t> attempts;
  boost::json::array lines(sp);
  lines.reserve(events.size() * 12);
  boost::json::array maps(sp);
  maps.reserve(events.size());
  for (const RoundMetricEvent* e : events) {
    attempts.insert(e->attempt);
    boost::json::array own = LinesArray(*e, sp);
    // The lines are copied into the joined list before `own` is moved into the event map; the
    // other way round there would be nothing left to copy.
    for (const boost::json::value& l : own) lines.push_back(l);
    maps.emplace_back(EventMap(*e, std::move(own), sp));
  }
  boost::json::object o(19, sp);
  o.emplace("found", true);
  // The height comes from the earliest event, and the outcome, leader and sizes from the latest,
  // which stands for the final state of the block.
  o.emplace("height", first.height);
  o.emplace("block_height", first.block_height);
  o.emplace("round", last.round);
  o.emplace("final_result", last.result);
  o.emplace("successful", IsRoundSuccess(last.result));
  o.emplace("leader", last.leader);
  o.emplace("final_attempt", last.attempt);
  o.emplace("attempt_count", static_cast<int64_t>(attempts.size()));
  o.emplace("event_count", static_cast<int64_t>(events.size()));
  o.emplace("pool_size", last.pool_size);
  o.emplace("attester_pool_size", last.attester_pool_size);
  o.emplace("committee_size", last.committee_size);
  o.emplace("attestation_quorum_required", last.committee_quorum);
  o.emplace("started_at_unix_ms", UnixMs(start));
  o.emplace("ended_at_unix_ms", UnixMs(last.at));
  // The difference is taken at full precision and cut once, so it can be 1 ms off the difference
  // of the two rounded times above.
  o.emplace("total_timeline_ms", std::chrono::duration_cast<milliseconds>(last.at - start).count());
  o.emplace("timeline_lines", std::move(lines));
  o.emplace("events", std::move(maps));
  return o;
}

boost::json::object TimelineOfUnsorted(std::vector<const RoundMetricEvent*> events,
                                       const boost::json::storage_ptr& sp) {
  // History order is not time order when the wall clock has stepped back. The sort moves pointers,
  // not events, and is stable so that events with equal times stay as recorded.
  std::stable_sort(
      events.begin(), events.end(),
      [](const RoundMetricEvent* a, const RoundMetricEvent* b) { return a->at < b->at; });
  return TimelineOf(events, sp);
}

// Repeats the requested height in the answer; BuildBlockTimeline() has no height to repeat for an
// empty list and returns `found` alone.
boost::json::object NotFound(uint64_t block_height, const boost::json::storage_ptr& sp) {
  boost::json::object o(sp);
  o["found"] = false;
  o["block_height"] = block_height;
  return o;
}

}  // namespace

std::string TimelineClock(util::WallTime t) {
  std::string out;
  AppendClock(out, t);
  return out;
}

std::vector<std::string> RoundMetricTimelineLines(const RoundMetricEvent& e) {
  std::vector<std::string> lines;
  ForEachTimelineLine(e, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

boost::json::object RoundMetricEventForAPI(const RoundMetricEvent& e,
                                           const boost::json::storage_ptr& sp) {
  return EventMap(e, LinesArray(e, sp), sp);
}

// The pointers refer to the by-value parameter, which lives until the return, and the result holds
// copies. The events are not checked for a common height.
boost::json::object BuildBlockTimeline(std::vector<RoundMetricEvent> events,
                                       const boost::json::storage_ptr& sp) {
  if (events.empty()) {
    boost::json::object o(sp);
    o["found"] = false;
    return o;
  }
  std::vector<const RoundMetricEvent*> at;
  at.reserve(events.size());
  for (const RoundMetricEvent& e : events) at.push_back(&e);
  return TimelineOfUnsorted(std::move(at), sp);
}

// Anything below 1 means the default, not "none": 0 gives 48 and 500 gives 200.
int ClampRecentRoundsLimit(int limit) { return limit < 1 ? 48 : std::min(limit, 200); }
int ClampRecentTimelinesLimit(int limit) { return limit < 1 ? 24 : std::min(limit, 100); }

std::vector<boost::json::object> RecentRoundMetricsForAPI(
    const std::vector<RoundMetricEvent>& history, int limit, const boost::json::storage_ptr& sp) {
  // Never more than the history holds, so the index below cannot wrap around; it counts back from
  // the end and puts the newest event first.
  const size_t n = std::min(history.size(), static_cast<size_t>(ClampRecentRoundsLimit(limit)));
  std::vector<boost::json::object> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(RoundMetricEventForAPI(history[history.size() - 1 - i], sp));
  return out;
}

std::vector<boost::json::object> RecentBlockTimelinesForAPI(
    const std::vector<RoundMetricEvent>& history, int limit, const boost::json::storage_ptr& sp) {
  // Highest heights first; history order inside each height.
  std::map<uint64_t, std::vector<const RoundMetricEvent*>, std::greater<>> by_height;
  for (const RoundMetricEvent& e : history) {
    // Events with block height 0 are left out of this overview.
    if (e.block_height != 0) by_height[e.block_height].push_back(&e);
  }
  const size_t keep = static_cast<size_t>(ClampRecentTimelinesLimit(limit));
  std::vector<boost::json::object> out;
  out.reserve(std::min(keep, by_height.size()));
  for (auto& [height, events] : by_height) {
    // The limit counts heights, not events, so a block with many attempts is still shown whole.
    if (out.size() >= keep) break;
    out.push_back(TimelineOfUnsorted(std::move(events), sp));
  }
  return out;
}

// Scans the entire history, since the attempts of one height need not be next to each other.
// Unlike the overview above, it does not treat height 0 specially.
boost::json::object BlockTimelineForAPI(const std::vector<RoundMetricEvent>& history,
                                        uint64_t block_height, const boost::json::storage_ptr& sp) {
  std::vector<const RoundMetricEvent*> events;
  for (const RoundMetricEvent& e : history) {
    if (e.block_height == block_height) events.push_back(&e);
  }
  if (events.empty()) return NotFound(block_height, sp);
  return TimelineOfUnsorted(std::move(events), sp);
}

}  // namespace zovuduv::node
