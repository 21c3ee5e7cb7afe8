// The network consensus health report: does the local tip agree with the tips the peers last
// reported, and is the local consensus quiet (round noise, attester hotspots)? The report is
// passive; the only thing it changes is its own sample history.
//
//   NetworkConsensusHealthHistory history;
//   NetworkHealthInputs in{.local_height = 12, .local_hash = "ab..", .peers = peers, .now = now};
//   boost::json::object report = BuildNetworkConsensusHealth(in, &history);
//
// The builders are pure functions of what they are handed; the Local* snapshots read a manager
// (its node list under its read lock, the chains through their own locks, the round events as
// copies). Nothing here fails: missing parts read as empty.
//
// Thread-safety: the functions may run in parallel. NetworkConsensusHealthHistory may be used
// from any thread; its lock is held only to append and copy, the analysis runs on the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/block/block.h"
#include "network/peer_tables.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

class Manager;

inline constexpr util::Nanos kPeerFreshAge = std::chrono::seconds(120);
inline constexpr size_t kNetworkHealthHistoryMax = 120;
inline constexpr int kNetworkHealthEventLimit = 100;
inline constexpr int kNetworkHealthBlockLimit = 100;
inline constexpr int kDefaultHotspotBlockLimit = 100;
inline constexpr size_t kMaxHotspots = 12;
inline constexpr size_t kMaxHotspotMissHeights = 20;
inline constexpr size_t kMaxRecurringPeerIssues = 20;

// --- Attester hotspots and local round noise ---

// The attester view of `blocks` (ascending; absent entries and blocks without committee are
// skipped): `window_blocks`, `hotspots` (worst 12), `missing_attesters_by_miner`,
// `low_attestation_blocks`.
boost::json::object AnalyzeAttesterHotspotsFromBlocks(
    const std::vector<std::optional<core::Block>>& blocks);

// The round noise of `events` (round-event maps; `result` and `leader` are read):
// `window_events`, six counters and `noisy_leaders`.
boost::json::object RoundNoiseFromEvents(const std::vector<boost::json::object>& events);
// The same from the recorded events themselves (what the round-event maps are made of).
struct RoundMetricEvent;
boost::json::object RoundNoiseFromEvents(const std::vector<RoundMetricEvent>& events);

// The hotspot view of the tallest local chain's blocks h-w+1 .. h (never the genesis block);
// `limit` 0 is 100.
boost::json::object LocalAttesterHotspotSnapshot(const Manager& manager, int limit);
// The round noise of the manager's newest `limit` round events.
boost::json::object LocalRoundNoiseSnapshot(const Manager& manager, int limit);

// --- The report and its history ---

struct LocalConsensusTip {
  uint64_t height = 0;
  std::string hash;
};
// The last block with the greatest index among the local chains; 0 and "" without one.
LocalConsensusTip LocalConsensusTipSnapshot(const Manager& manager);

struct NetworkConsensusHealthSample {
  util::WallTime at{};
  std::string status;
  uint64_t local_height = 0;
  std::string local_tip_hash;
  std::string majority_tip_hash;
  int fresh_peers = 0;
  int peer_count = 0;
  double tip_agreement_pct = 0;
  std::map<std::string, std::string> peer_issues;  // peer key -> issue
  std::vector<std::string> warnings;
};

// What the history analysis counts, kept up to date as samples come and go.
struct NetworkHealthHistoryTally {
  size_t samples = 0;
  int degraded = 0;
  int low_agreement = 0;
  int not_majority = 0;
  std::map<std::string, std::map<std::string, int>> issues;  // peer key -> issue -> count

  // `sign` +1 counts the sample in, -1 takes it out again.
  void Count(const NetworkConsensusHealthSample& s, int sign);
};

// `sample_count`, the three window counts and `recurring_peer_issues` (keys with at least 3
// issues over the samples, most first, at most 20).
boost::json::object AnalyzeNetworkConsensusHealthHistory(
    const std::vector<NetworkConsensusHealthSample>& samples);
boost::json::object AnalyzeNetworkConsensusHealthHistory(const NetworkHealthHistoryTally& tally);

// The action identifiers of `warnings` in order, without repeats; none for "healthy".
std::vector<std::string> RecommendedNetworkConsensusActions(
    std::string_view status, const std::vector<std::string>& warnings);

// The report's own verdicts, newest last, at most kNetworkHealthHistoryMax, with the tally of
// what they hold (updated as a sample comes and the oldest goes, so a report analyses a small
// copy rather than every sample).
class NetworkConsensusHealthHistory {
 public:
  // Appends `sample`, drops the oldest beyond the limit, and returns a copy of the tally.
  NetworkHealthHistoryTally Append(NetworkConsensusHealthSample sample) ZV_EXCLUDES(mu_);
  size_t size() const ZV_EXCLUDES(mu_);
  std::vector<NetworkConsensusHealthSample> Samples() const ZV_EXCLUDES(mu_);

 private:
  mutable util::RWLock mu_;
  std::deque<NetworkConsensusHealthSample> samples_ ZV_GUARDED_BY(mu_);
  NetworkHealthHistoryTally tally_ ZV_GUARDED_BY(mu_);
};

struct NetworkHealthInputs {
  uint64_t local_height = 0;
  std::string local_hash;
  std::vector<network::PeerInfo> peers;
  util::WallTime now{};
  boost::json::object round_noise;  // RoundNoiseFromEvents
  boost::json::object hotspots;     // AnalyzeAttesterHotspotsFromBlocks
};

// The report of `in`; records one sample in `history` (null: none recorded, and the history
// analysis is that of an empty history).
boost::json::object BuildNetworkConsensusHealth(const NetworkHealthInputs& in,
                                                NetworkConsensusHealthHistory* history);

// The inputs as the manager has them now: its local tip, its merged remote peer records and
// the hotspots of its last 100 blocks, at its clock; the round noise is left to the caller.
NetworkHealthInputs GatherNetworkHealthInputs(const Manager& manager);

}  // namespace zovuduv::node
