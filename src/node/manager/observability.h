// What the manager records about its rounds and operations, and the interface of the
// observability service that keeps and reports it (built by the entry point, handed to the
// manager in ManagerServices; the manager never includes its implementation).
//
// - RoundResult: one finished round attempt as the round loop reports it.
// - RoundMetricEvent: that attempt as the history keeps it (durations in whole ms).
// - RoundTrendMetrics: the 30-minute trend with its traffic-light levels; the six thresholds
//   below are the only ones (the trend, its reference map, the parameter table and the empty
//   trend all read them).
// - OperationalEventRing: the last 512 operational events of the process, counted over 30
//   minutes; the kinds are the constants of operational_kinds.h.
//
// Thread-safety: the types are plain values; OperationalEventRing and every Observability
// method may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {

// Traffic-light levels.
inline constexpr std::string_view kLevelGreen = "green";
inline constexpr std::string_view kLevelYellow = "yellow";
inline constexpr std::string_view kLevelRed = "red";

// The trend's window and thresholds.
inline constexpr int kRoundTrendWindowMinutes = 30;
inline constexpr double kExpectedBlocksPerMin = 2.0;
inline constexpr double kBlockRateGreenMin = 1.7;
inline constexpr double kBlockRateYellowMin = 1.2;
inline constexpr double kRetryQuoteGreenMax = 20.0;
inline constexpr double kRetryQuoteYellowMax = 35.0;
inline constexpr double kNoPeersShareGreenMax = 2.0;
inline constexpr double kNoPeersShareYellowMax = 8.0;

// The history keeps the newest this many events.
inline constexpr size_t kRoundMetricsHistoryMax = 2048;

struct RoundResult {
  uint64_t height = 0;
  uint64_t round = 0;
  uint64_t slot = 0;  // not kept in the event
  std::string result;
  std::string leader;
  bool is_local = false;
  uint64_t attempt = 0;
  std::string seed;
  int pool_size = 0;
  int committee_size = 0;
  int attestation_quorum = 0;
  int quorum_fallback = 0;  // used only when attestation_quorum is 0
  int peer_count = 0;
  util::Nanos total{0};
  util::Nanos prep{0};
  util::Nanos consensus{0};
  util::Nanos guard{0};
  util::Nanos prod{0};
  util::Nanos remote_wait{0};
  util::Nanos phase1_wait{0};
  util::Nanos phase2_wait{0};
  util::Nanos skip_wait{0};
  bool catch_up = false;
  std::string block_hash;
  int tx_count = 0;
  int alive_txs = 0;
  std::string abort_reason;
  std::string empty_reason;
  int attestation_count = 0;
};

struct RoundMetricEvent {
  util::WallTime at{};
  uint64_t height = 0;
  uint64_t block_height = 0;  // height + 1
  uint64_t round = 0;
  std::string result;
  std::string leader;
  bool is_local = false;
  uint64_t attempt = 0;
  std::string seed;
  int pool_size = 0;
  int attester_pool_size = 0;
  int committee_size = 0;
  int committee_quorum = 0;
  int peer_count = 0;
  int64_t prep_ms = 0;
  int64_t consensus_ms = 0;
  int64_t guard_ms = 0;
  int64_t prod_ms = 0;
  int64_t remote_wait_ms = 0;
  int64_t phase1_wait_ms = 0;
  int64_t phase2_wait_ms = 0;
  int64_t skip_wait_ms = 0;
  int64_t total_ms = 0;
  bool catch_up = false;
  std::string block_hash;
  int tx_count = 0;
  int alive_txs = 0;
  std::string abort_reason;
  std::string empty_reason;
  int attestation_count = 0;
};

struct RoundTrendValue {
  double value = 0;
  std::string unit;
  std::string level;
  double good = 0;
  double warning = 0;
};

struct RoundTrendMetrics {
  int window_minutes = kRoundTrendWindowMinutes;
  int total_rounds = 0;
  int successful = 0;
  int no_peers = 0;
  int retries = 0;
  int tip_forks = 0;
  int stability_waits = 0;
  int precommit_misses = 0;
  int no_proposals = 0;
  int phase2_timeouts = 0;
  RoundTrendValue block_rate;
  RoundTrendValue retry_quote;
  RoundTrendValue no_peers_share;
  std::string overall;

  // The record's JSON text, fields in order ("window_minutes" ... "overall").
  std::string ToJson() const;
  // The same as an object whose keys keep that order.
  boost::json::object ToObject() const;
};

// The trend of an empty history: no blocks ("red"), no retries and no peerless rounds
// ("green"), overall "red".
RoundTrendMetrics EmptyRoundTrend();

// The process's recent operational events: at most kCapacity, the oldest dropped first.
class OperationalEventRing {
 public:
  static constexpr size_t kCapacity = 512;
  static constexpr util::Nanos kWindow = std::chrono::minutes(30);

  explicit OperationalEventRing(util::Clock* clock) : clock_(clock) {}

  // An empty kind is ignored.
  void Record(std::string_view kind) ZV_EXCLUDES(mu_);
  // Kind -> events not older than 30 minutes (one exactly 30 minutes old counts); only kinds
  // with events appear.
  std::map<std::string, int> Counts30m() const ZV_EXCLUDES(mu_);
  size_t size() const ZV_EXCLUDES(mu_);

 private:
  struct Event {
    util::WallTime at{};
    std::string kind;
  };
  util::Clock* const clock_;
  mutable util::Mutex mu_;
  std::array<Event, kCapacity> ring_ ZV_GUARDED_BY(mu_);
  size_t next_ ZV_GUARDED_BY(mu_) = 0;   // slot of the next event
  size_t count_ ZV_GUARDED_BY(mu_) = 0;  // stored events, at most kCapacity
};

// The round-metric history and the reports drawn from it. The default keeps nothing: the
// trend is the empty one, every list is empty and every height is not found.
class Observability {
 public:
  virtual ~Observability() = default;
  // Called once per finished round attempt, with no manager lock held.
  virtual void RecordRoundMetricFromResult(const RoundResult& /*result*/) {}
  // The per-round hook of the metrics endpoint; null clears it.
  virtual void SetRoundPrometheusRecorder(std::function<void(const std::string&)> /*hook*/) {}
  virtual RoundTrendMetrics GetRoundTrendMetrics30m() const { return EmptyRoundTrend(); }
  virtual std::map<std::string, int> GetRoundResultHistogram30m() const { return {}; }
  virtual size_t RoundMetricHistoryLength() const { return 0; }
  // Newest first; `limit` below 1 is 48, above 200 is 200.
  virtual std::vector<boost::json::object> GetRecentRoundMetricsForAPI(int /*limit*/) const {
    return {};
  }
  // Highest block height first; `limit` below 1 is 24, above 100 is 100.
  virtual std::vector<boost::json::object> GetRecentBlockTimelinesForAPI(int /*limit*/) const {
    return {};
  }
  virtual boost::json::object GetBlockTimelineForAPI(uint64_t block_height) const;
  // The consensus metrics overview; the default is an empty map.
  virtual boost::json::object GetConsensusMetricsOverview() { return {}; }
  // The network consensus health report; each call records one sample of its history. The
  // default is an empty map.
  virtual boost::json::object GetNetworkConsensusHealth() { return {}; }
};

}  // namespace zovuduv::node
