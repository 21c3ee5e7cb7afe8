// Validator metrics that every node derives from the chain alone, so that nodes holding the
// same chain show the same values: the all-time career counters (kept incrementally in a cache
// file), the pool-selection score and its breakdown, the on-chain strikes and the
// deterministic leader penalty.
//
// The computations read the chain through MetricsChain, which the chain implements through
// BlockchainMetrics and tests implement in memory. Arithmetic is integer arithmetic with
// truncating division; the career score's logarithm is the one floating-point step.
//
// Thread-safety: the free functions keep no state. CareerCache is thread-safe: one lock is held
// for a whole count, including the block reads and the file write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "consensus/selection.h"
#include "core/block/block.h"
#include "core/blockchain/blockchain.h"
#include "core/epoch/epoch_snapshot.h"
#include "core/validator_state/validator_pause.h"
#include "util/sync.h"

namespace zovuduv::node {

// The chain reads of the metrics.
class MetricsChain {
 public:
  virtual ~MetricsChain() = default;
  // The number of blocks; blocks exist at heights 0 to Height() - 1.
  virtual uint64_t Height() const = 0;
  virtual std::optional<core::Block> BlockAt(uint64_t height) const = 0;
  // The miner's blocks at heights >= `height`.
  virtual uint64_t MinerBlocksSince(std::string_view miner, uint64_t height) const = 0;
  // The height of the name's latest liveness record.
  virtual std::optional<uint64_t> AliveBlockOfName(std::string_view name) const = 0;
  // Registry entries with name and address (name, address).
  virtual std::vector<core::MinerInfo> RegisteredValidators() const = 0;
  // Liveness records within `age` blocks of the height.
  virtual std::vector<core::MinerInfo> AliveValidators(uint64_t age) const = 0;
  // The peer identity the registry entry of `address` holds; none without an entry.
  virtual std::optional<std::string> RegisteredPeerId(std::string_view address) const = 0;
};

// MetricsChain over a chain, which is not owned and must outlive the view.
class BlockchainMetrics final : public MetricsChain {
 public:
  explicit BlockchainMetrics(const core::Blockchain& chain) : chain_(chain) {}
  uint64_t Height() const override { return chain_.GetHeight(); }
  std::optional<core::Block> BlockAt(uint64_t height) const override {
    return chain_.GetBlockByIndex(height);
  }
  uint64_t MinerBlocksSince(std::string_view miner, uint64_t height) const override {
    return chain_.GetMinerBlocksMinedSinceIncremental(miner, height);
  }
  std::optional<uint64_t> AliveBlockOfName(std::string_view name) const override {
    return chain_.GetValidatorAliveBlockByNodeName(name);
  }
  std::vector<core::MinerInfo> RegisteredValidators() const override {
    return chain_.GetRegisteredValidators();
  }
  std::vector<core::MinerInfo> AliveValidators(uint64_t age) const override {
    return chain_.GetAliveValidators(age);
  }
  std::optional<std::string> RegisteredPeerId(std::string_view address) const override;

 private:
  const core::Blockchain& chain_;
};

inline constexpr uint64_t kRecentWindow = 200;
inline constexpr uint64_t kStrikeWindow = 200;
inline constexpr int64_t kPenaltyMax = 36;
inline constexpr int64_t kPenaltyProbation = 33;
inline constexpr size_t kCareerCacheMaxNames = 4096;
inline constexpr std::string_view kCareerCacheFile = "pos_career_cache.json";

// The miner names of the up to three blocks below `height`, nearest first; absent blocks and
// those of "genesis" or without a miner are skipped, not replaced by older ones.
std::vector<std::string> RecentBlockMinersBeforeHeight(const MetricsChain& chain, uint64_t height);

// 30 up to 20 names, then one less per 10 names more, never below 10.
int64_t StrikeMaxForPoolSize(int64_t n);
// The schedule attempts a gap of `gap_seconds` between two blocks allows: 0 up to 30 s, then
// one per 3 s, at most 48.
uint64_t ScheduleAttempts(int64_t gap_seconds);
// FNV-1a, 64 bits, of the bytes.
uint64_t Fnv1a64(std::string_view s);

struct CareerStats {
  uint64_t blocks_mined = 0;
  uint64_t attestations = 0;
  uint64_t alive_txs = 0;
  uint64_t first_seen_height = 0;  // 0: not seen
  friend bool operator==(const CareerStats&, const CareerStats&) = default;
};

// The all-time counters per name, advanced from the last counted height and anchored by the
// hash of the block there; mirrored in `pos_career_cache.json` in `data_dir` (none when empty).
class CareerCache {
 public:
  explicit CareerCache(std::string data_dir);

  // The counters of every name of `names` over heights 1 to `up_to` (duplicates collapse).
  // Names counted before stay counted (up to kCareerCacheMaxNames, unrequested ones dropped
  // first), so callers with different lists never make each other recount. Empty list: empty
  // map, nothing touched.
  std::map<std::string, CareerStats> Get(const MetricsChain& chain,
                                         const std::vector<std::string>& names, uint64_t up_to)
      ZV_EXCLUDES(mu_);
  // Forgets every counter and writes the emptied file.
  void Invalidate() ZV_EXCLUDES(mu_);

  // The stored state, for tests and diagnostics.
  uint64_t height() const ZV_EXCLUDES(mu_);
  std::string anchor() const ZV_EXCLUDES(mu_);

  std::string path() const;

 private:
  void ResetLocked() ZV_REQUIRES(mu_);
  void SaveLocked() ZV_REQUIRES(mu_);

  const std::string data_dir_;
  mutable util::Mutex mu_;
  uint64_t height_ ZV_GUARDED_BY(mu_) = 0;
  std::string anchor_ ZV_GUARDED_BY(mu_);
  std::map<std::string, CareerStats> nodes_ ZV_GUARDED_BY(mu_);
};

// The file's text: keys "height", "anchor", "nodes" (names in byte order), two-space indent.
std::string EncodeCareerCache(uint64_t height, const std::string& anchor,
                              const std::map<std::string, CareerStats>& nodes);
// None for text that is not JSON or whose "nodes" is null (the cache then starts empty).
struct DecodedCareerCache {
  uint64_t height = 0;
  std::string anchor;
  std::map<std::string, CareerStats> nodes;
};
std::optional<DecodedCareerCache> DecodeCareerCache(std::string_view text);

// Attestation and liveness counts per requested name over heights start..end.
struct WindowActivity {
  std::map<std::string, uint64_t> attestations;
  std::map<std::string, uint64_t> alive_txs;
};
WindowActivity CountValidatorActivityInWindow(const MetricsChain& chain,
                                              const std::vector<std::string>& names, uint64_t start,
                                              uint64_t end);

// The pool score of one validator.
int64_t DeterministicPoRScore(uint64_t blocks, uint64_t alive_txs, uint64_t attestations,
                              uint64_t recent_blocks, uint64_t window_alive_txs,
                              uint64_t window_attestations, int64_t discipline,
                              uint64_t first_seen);

struct PoolScoreBreakdown {
  uint64_t blocks_mined = 0;
  uint64_t attestations = 0;
  uint64_t alive_txs = 0;
  uint64_t recent_blocks_mined = 0;
  uint64_t recent_attestations = 0;
  uint64_t recent_alive_txs = 0;
  int64_t discipline_score = 0;
  int64_t raw_points = 0;
  int64_t career_score = 0;
  int64_t recent_alive_health = 0;
  int64_t recent_attestation_health = 0;
  int64_t recent_block_health = 0;
  int64_t recent_health = 0;
  int64_t discipline_penalty = 0;
  int64_t health_cap = 0;
  int64_t total = 0;
  boost::json::object ToJSON() const;
};
PoolScoreBreakdown FairPoRPoolScoreBreakdown(uint64_t blocks, uint64_t attestations,
                                             uint64_t alive_txs, uint64_t recent_blocks,
                                             uint64_t window_attestations,
                                             uint64_t window_alive_txs, int64_t discipline);

// First height of the recent window at chain height h: max(0, h - 200) + 1.
uint64_t RecentWindowStart(uint64_t h);
// The credit window [start, end) of the leader penalty's credit levels at chain height h.
struct HeightRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const HeightRange&, const HeightRange&) = default;
};
HeightRange CreditWindow(uint64_t h);

// Scores (or breakdowns) of `names` at chain height h with the discipline values given (absent:
// 0). `fallback_used` is set when a name without career counters showed window activity.
std::map<std::string, int64_t> ComputePoolScores(const MetricsChain& chain, CareerCache& career,
                                                 const std::vector<std::string>& names,
                                                 const std::map<std::string, int64_t>& discipline,
                                                 uint64_t h, bool* fallback_used);
std::map<std::string, PoolScoreBreakdown> ComputePoolScoreBreakdowns(
    const MetricsChain& chain, CareerCache& career, const std::vector<std::string>& names,
    const std::map<std::string, int64_t>& discipline, uint64_t h);

// Address -> name from the chain alone: registry entries first, then liveness records.
std::map<std::string, std::string> AddressToNameFromChain(const MetricsChain& chain);

// What the computations remember between calls about blocks below the window: their pause
// transactions, and the credit levels of an epoch window. Blocks there are fixed by the hash
// of the block above them (each block's hash covers its predecessor's), so a remembered
// height is reused only while the hash links from the window down to it still match, and a
// call reads only the heights that are new or changed. Thread-safe.
class MetricsMemo {
 public:
  // What the computations need of one block below their window.
  struct BlockFacts {
    bool present = false;
    std::string miner_name;
    int64_t timestamp = 0;
    bool is_empty = false;
    std::vector<std::string> alive_names;   // node names of its readable liveness payloads
    std::vector<core::Transaction> pauses;  // its validator_pause transactions
  };
  // Calls `fn` for heights lo..hi-1 in ascending order; `above` is the block at hi (none:
  // nothing remembered is trusted, every height is read).
  void ForEachBelow(const MetricsChain& chain, uint64_t lo, uint64_t hi, const core::Block* above,
                    const std::function<void(uint64_t, const BlockFacts&)>& fn) ZV_EXCLUDES(mu_);
  // The chain's credit levels of `names` over [start, end), remembered per window while the
  // block at end - 1 keeps its hash.
  consensus::NameWeights CreditLevels(const core::Blockchain& chain,
                                      const std::vector<std::string>& names, uint64_t start,
                                      uint64_t end) ZV_EXCLUDES(mu_);

  // The schedule's answers (pure functions of their inputs), remembered by those inputs so
  // that heights judged by an earlier call cost a look-up.
  std::string Leader(uint64_t height, const std::vector<std::string>& names,
                     const std::vector<std::string>& recent, const consensus::NameWeights& credits)
      ZV_EXCLUDES(mu_);
  bool MinerMatches(uint64_t height, const std::vector<std::string>& names,
                    const std::string& miner, uint64_t highest,
                    const consensus::NameWeights& credits, const std::vector<std::string>& recent)
      ZV_EXCLUDES(mu_);

 private:
  // Height -> (inputs -> answer); the oldest heights go first.
  std::string& Remembered(uint64_t height, const std::string& key, bool* found) ZV_REQUIRES(mu_);
  std::map<uint64_t, std::map<std::string, std::string>> schedule_ ZV_GUARDED_BY(mu_);

  struct Entry {
    std::string hash;
    std::string prev_hash;
    BlockFacts facts;
  };
  util::Mutex mu_;
  std::map<uint64_t, Entry> entries_ ZV_GUARDED_BY(mu_);
  std::string credit_key_ ZV_GUARDED_BY(mu_);
  consensus::NameWeights credit_levels_ ZV_GUARDED_BY(mu_);
};

// The schedule the slot engine used: the epoch snapshot each height was scheduled from. A
// block records the attempt (slot offset) that made it, so the proposers of the attempts
// before it are the ones that missed that height.
class SlotSchedule {
 public:
  virtual ~SlotSchedule() = default;
  // Null when the schedule of that height is unknown; such heights count against no one.
  virtual std::shared_ptr<const core::EpochSnapshot> SnapshotFor(uint64_t height) const = 0;
};

struct StrikeResult {
  std::map<std::string, int64_t> counts;
  std::map<std::string, std::vector<uint64_t>> heights;
};
// Strikes of the sorted candidate pool `names` over the last 200 heights.
// `memo` may be null (every block is read). With a `schedule`, a miss is a proposer of an
// attempt before the one that made the block; without one, the round-robin leader order.
StrikeResult ComputeOnChainStrikes(const MetricsChain& chain, const std::vector<std::string>& names,
                                   MetricsMemo* memo = nullptr,
                                   const SlotSchedule* schedule = nullptr);
// Penalty points of the sorted `names` over the last 200 heights; misses as for the strikes.
std::map<std::string, int64_t> ComputeDeterministicLeaderPenalty(
    const MetricsChain& chain, const std::vector<std::string>& names,
    const consensus::NameWeights& credit_levels, MetricsMemo* memo = nullptr,
    const SlotSchedule* schedule = nullptr);

// One score refresh over `chain` at its height: the leader penalty of the non-empty
// `validators` (in byte order, credit levels of the epoch window) as discipline of the scores
// of `names`.
struct RefreshResult {
  std::map<std::string, int64_t> scores;
  bool fallback_used = false;  // the caller invalidates the career cache
};
RefreshResult ComputeRefreshScores(const core::Blockchain& chain, CareerCache& career,
                                   MetricsMemo& memo, const std::vector<std::string>& validators,
                                   const std::vector<std::string>& names,
                                   const SlotSchedule* schedule = nullptr);

}  // namespace zovuduv::node
