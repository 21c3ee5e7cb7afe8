// Round events as operators read them: the event map of one recorded round attempt, its text
// timeline (when it started, when each phase ended, why it aborted) and the block timeline
// that joins every attempt made for one block height.
//
// Thread-safety: pure functions over copies of the history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include "node/manager/observability.h"

namespace zovuduv::node {

// Clock text of `t` in UTC: "14:03:07.250".
std::string TimelineClock(util::WallTime t);
// The event's lines, the START line first.
std::vector<std::string> RoundMetricTimelineLines(const RoundMetricEvent& e);
// The event map (33 keys).
boost::json::object RoundMetricEventForAPI(const RoundMetricEvent& e,
                                           const boost::json::storage_ptr& sp = {});
// The block timeline of the events of one block height (19 keys); sorts `events` by time.
// No events: `found` false alone.
boost::json::object BuildBlockTimeline(std::vector<RoundMetricEvent> events,
                                       const boost::json::storage_ptr& sp = {});

// Over a copy of the history (oldest first): the newest `limit` event maps, newest first
// (limit < 1: 48, > 200: 200); the timelines of the highest block heights, highest first
// (limit < 1: 24, > 100: 100; block height 0 skipped); the timeline of one block height
// (none: `found` false with `block_height`). The maps allocate from `sp` (default: the
// default resource).
std::vector<boost::json::object> RecentRoundMetricsForAPI(
    const std::vector<RoundMetricEvent>& history, int limit,
    const boost::json::storage_ptr& sp = {});
std::vector<boost::json::object> RecentBlockTimelinesForAPI(
    const std::vector<RoundMetricEvent>& history, int limit,
    const boost::json::storage_ptr& sp = {});
boost::json::object BlockTimelineForAPI(const std::vector<RoundMetricEvent>& history,
                                        uint64_t block_height,
                                        const boost::json::storage_ptr& sp = {});
// The limits as the two list readers clamp them.
int ClampRecentRoundsLimit(int limit);
int ClampRecentTimelinesLimit(int limit);

}  // namespace zovuduv::node
