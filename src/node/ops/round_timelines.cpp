#include "node/ops/round_timelines.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "node/ops/round_metrics.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using std::chrono::milliseconds;

int64_t UnixMs(util::WallTime t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// `At` - `TotalMs` when the round took time, else `At`.
util::WallTime RoundStart(const RoundMetricEvent& e) {
  return e.total_ms > 0 ? e.at - milliseconds(e.total_ms) : e.at;
}

std::string Prefix(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

struct PhaseLabels {
  const char* phase1;
  const char* phase2;
  const char* production;
};

// Compared whole: "BLOCK_FAIL_DEADLINE" is "any other".
PhaseLabels LabelsFor(const std::string& result) {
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

}  // namespace

std::string TimelineClock(util::WallTime t) {
  const int64_t ms = UnixMs(t);
  int64_t day_ms = ms % 86'400'000;
  if (day_ms < 0) day_ms += 86'400'000;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(day_ms / 3'600'000),
                static_cast<int>(day_ms / 60'000 % 60), static_cast<int>(day_ms / 1000 % 60),
                static_cast<int>(day_ms % 1000));
  return buf;
}

std::vector<std::string> RoundMetricTimelineLines(const RoundMetricEvent& e) {
  std::vector<std::string> lines;
  util::WallTime c = RoundStart(e);
  lines.push_back(
      util::Format("%s START leader=%s attempt=%d result=%s pool=%d committee=%d "
                   "quorum=%d",
                   TimelineClock(c), e.leader, e.attempt, e.result, e.pool_size, e.committee_size,
                   e.committee_quorum));
  const PhaseLabels labels = LabelsFor(e.result);
  const auto step = [&](int64_t ms, const std::string& text) {
    if (ms <= 0) return;
    c += milliseconds(ms);
    lines.push_back(util::Format("%s %s (%dms)", TimelineClock(c), text, ms));
  };
  step(e.prep_ms, "PREP done");
  step(e.consensus_ms, "ROUND ready");
  step(e.guard_ms, "GUARD done");
  step(e.phase1_wait_ms, labels.phase1);
  step(e.phase2_wait_ms, labels.phase2);
  step(e.prod_ms, labels.production);
  step(e.skip_wait_ms, "SKIP wait done");
  const std::string at = TimelineClock(e.at);
  if (e.result == "NO_PEERS") lines.push_back(at + " ABORT no peers");
  if (e.result == "TIP_FORK") lines.push_back(at + " ABORT fork detected, repair started");
  if (e.result == "HEIGHT_SKIP") lines.push_back(at + " LEADER skipped immediately");
  if (!e.abort_reason.empty()) {
    lines.push_back(util::Format("%s ABORT reason=%s", at, e.abort_reason));
  }
  if (!e.empty_reason.empty()) {
    lines.push_back(util::Format("%s EMPTY reason=%s", at, e.empty_reason));
  }
  if (e.attestation_count > 0) {
    lines.push_back(util::Format("%s ATTESTATIONS count=%d quorum=%d", at, e.attestation_count,
                                 e.committee_quorum));
  }
  if (!e.block_hash.empty()) {
    lines.push_back(util::Format("%s BLOCK hash=%s txs=%d alive_txs=%d", at,
                                 Prefix(e.block_hash, 12), e.tx_count, e.alive_txs));
  }
  return lines;
}

namespace {

boost::json::array LinesArray(const std::vector<std::string>& lines) {
  boost::json::array a;
  a.reserve(lines.size());
  for (const std::string& l : lines) a.emplace_back(l);
  return a;
}

}  // namespace

boost::json::object RoundMetricEventForAPI(const RoundMetricEvent& e) {
  boost::json::object o;
  o.reserve(33);
  o["ts"] = std::chrono::duration_cast<std::chrono::seconds>(e.at.time_since_epoch()).count();
  o["ts_unix_ms"] = UnixMs(e.at);
  o["round_start_unix_ms"] = UnixMs(RoundStart(e));
  o["height"] = e.height;
  o["block_height"] = e.block_height;
  o["round"] = e.round;
  o["result"] = e.result;
  o["leader"] = e.leader;
  o["local"] = e.is_local;
  o["attempt"] = e.attempt;
  o["seed"] = Prefix(e.seed, 8);
  o["pool_size"] = e.pool_size;
  o["attester_pool_size"] = e.attester_pool_size;
  o["committee_size"] = e.committee_size;
  o["attestation_quorum_required"] = e.committee_quorum;
  o["peer_count"] = e.peer_count;
  o["prep_ms"] = e.prep_ms;
  o["consensus_ms"] = e.consensus_ms;
  o["guard_ms"] = e.guard_ms;
  o["prod_ms"] = e.prod_ms;
  o["remote_wait_ms"] = e.remote_wait_ms;
  o["phase1_wait_ms"] = e.phase1_wait_ms;
  o["phase2_wait_ms"] = e.phase2_wait_ms;
  o["skip_wait_ms"] = e.skip_wait_ms;
  o["total_ms"] = e.total_ms;
  o["catch_up"] = e.catch_up;
  o["block_hash"] = Prefix(e.block_hash, 12);
  o["tx_count"] = e.tx_count;
  o["alive_txs"] = e.alive_txs;
  o["abort_reason"] = e.abort_reason;
  o["empty_reason"] = e.empty_reason;
  o["attestation_count"] = e.attestation_count;
  o["timeline_lines"] = LinesArray(RoundMetricTimelineLines(e));
  return o;
}

boost::json::object BuildBlockTimeline(std::vector<RoundMetricEvent> events) {
  boost::json::object o;
  if (events.empty()) {
    o["found"] = false;
    return o;
  }
  std::stable_sort(
      events.begin(), events.end(),
      [](const RoundMetricEvent& a, const RoundMetricEvent& b) { return a.at < b.at; });
  const RoundMetricEvent& first = events.front();
  const RoundMetricEvent& last = events.back();
  const util::WallTime start = RoundStart(first);
  std::set<uint64_t> attempts;
  boost::json::array lines;
  boost::json::array maps;
  for (const RoundMetricEvent& e : events) {
    attempts.insert(e.attempt);
    for (std::string& l : RoundMetricTimelineLines(e)) lines.emplace_back(std::move(l));
    maps.emplace_back(RoundMetricEventForAPI(e));
  }
  o.reserve(19);
  o["found"] = true;
  o["height"] = first.height;
  o["block_height"] = first.block_height;
  o["round"] = last.round;
  o["final_result"] = last.result;
  o["successful"] = IsRoundSuccess(last.result);
  o["leader"] = last.leader;
  o["final_attempt"] = last.attempt;
  o["attempt_count"] = static_cast<int64_t>(attempts.size());
  o["event_count"] = static_cast<int64_t>(events.size());
  o["pool_size"] = last.pool_size;
  o["attester_pool_size"] = last.attester_pool_size;
  o["committee_size"] = last.committee_size;
  o["attestation_quorum_required"] = last.committee_quorum;
  o["started_at_unix_ms"] = UnixMs(start);
  o["ended_at_unix_ms"] = UnixMs(last.at);
  o["total_timeline_ms"] = std::chrono::duration_cast<milliseconds>(last.at - start).count();
  o["timeline_lines"] = std::move(lines);
  o["events"] = std::move(maps);
  return o;
}

int ClampRecentRoundsLimit(int limit) { return limit < 1 ? 48 : std::min(limit, 200); }
int ClampRecentTimelinesLimit(int limit) { return limit < 1 ? 24 : std::min(limit, 100); }

std::vector<boost::json::object> RecentRoundMetricsForAPI(
    const std::vector<RoundMetricEvent>& history, int limit) {
  const size_t n = std::min(history.size(), static_cast<size_t>(ClampRecentRoundsLimit(limit)));
  std::vector<boost::json::object> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i)
    out.push_back(RoundMetricEventForAPI(history[history.size() - 1 - i]));
  return out;
}

std::vector<boost::json::object> RecentBlockTimelinesForAPI(
    const std::vector<RoundMetricEvent>& history, int limit) {
  // Highest heights first; history order inside each height.
  std::map<uint64_t, std::vector<RoundMetricEvent>, std::greater<>> by_height;
  for (const RoundMetricEvent& e : history) {
    if (e.block_height != 0) by_height[e.block_height].push_back(e);
  }
  const size_t keep = static_cast<size_t>(ClampRecentTimelinesLimit(limit));
  std::vector<boost::json::object> out;
  for (auto& [height, events] : by_height) {
    if (out.size() >= keep) break;
    out.push_back(BuildBlockTimeline(std::move(events)));
  }
  return out;
}

boost::json::object BlockTimelineForAPI(const std::vector<RoundMetricEvent>& history,
                                        uint64_t block_height) {
  std::vector<RoundMetricEvent> events;
  for (const RoundMetricEvent& e : history) {
    if (e.block_height == block_height) events.push_back(e);
  }
  if (events.empty()) {
    boost::json::object o;
    o["found"] = false;
    o["block_height"] = block_height;
    return o;
  }
  return BuildBlockTimeline(std::move(events));
}

}  // namespace zovuduv::node
