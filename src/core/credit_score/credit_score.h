// Credit scores: an informational rating of every address that ever appeared on the chain, by
// its age, the transactions it sent, the blocks it produced, its bonds, token activity, name,
// identity, attestations, balance and validator score, less 200 per slash. The result is a raw
// score, a capped score of at most 10,000, a level 0-100 and the level's label. The chain does
// not depend on it and the state hash does not cover it.
//
// The activity part comes from a scan of the stored blocks (AddressActivity per address).
// CreditScanCounters keeps that scan's result in memory and advances it block by block, so a
// chain whose counters are up to date rates every address without reading its blocks again;
// it tells when it no longer matches the stored chain, and then the chain scans once.
//
// All arithmetic follows a fixed order: unsigned integers, and IEEE double with truncation for
// the square roots and the logarithm, so every node shows the same levels (a capped 169 is
// level 12, not 13).
//
// Thread-safety: plain values and pure functions; the chain keeps the counters and the cache
// in its state under its own lock.
// Errors: only the JSON reader's, for the cached entries.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block/block.h"
#include "util/result.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

inline constexpr uint64_t kCreditMaxScore = 10'000;
inline constexpr uint64_t kCreditBlocksPerAgeDay = 2881;
inline constexpr uint64_t kCreditMaxAgeDays = 365;
inline constexpr uint64_t kNeverSeen = std::numeric_limits<uint64_t>::max();

// The cached score of one address.
struct CreditScoreEntry {
  uint64_t raw_score = 0;  // the capped score
  int64_t level = 0;

  // Keys raw_score, level.
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const CreditScoreEntry&, const CreditScoreEntry&) = default;
};
util::Result<CreditScoreEntry> CreditScoreEntryFromJson(const boost::json::object& o);

using CreditScoreMap = std::map<std::string, CreditScoreEntry, std::less<>>;

struct CreditScoreBreakdown {
  std::string address;
  uint64_t raw_score = 0;  // sum of the parts less the slash penalty, not below 0
  uint64_t capped_score = 0;
  int64_t level = 0;
  std::string level_label;
  uint64_t age_days = 0;
  uint64_t age_score = 0;
  uint64_t tx_sent = 0;
  uint64_t tx_score = 0;
  uint64_t blocks_mined = 0;
  uint64_t mining_score = 0;
  uint64_t bond_count = 0;
  uint64_t bond_score = 0;
  uint64_t token_tx_count = 0;
  uint64_t token_score = 0;
  bool has_name = false;
  uint64_t name_score = 0;
  uint64_t balance_zivi = 0;
  uint64_t balance_score = 0;
  uint64_t slash_count = 0;
  uint64_t slash_penalty = 0;
  bool has_did = false;
  uint64_t did_score = 0;
  uint64_t attestation_count = 0;
  uint64_t attestation_score = 0;
  uint64_t validator_zide_score = 0;
  uint64_t zide_bonus = 0;

  // Keys in field order; did_score, attestation_count, attestation_score,
  // validator_zide_score and zide_bonus are left out when 0.
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;
  friend bool operator==(const CreditScoreBreakdown&, const CreditScoreBreakdown&) = default;
};

// What the block scan gathers for one address.
struct AddressActivity {
  uint64_t first_block_index = kNeverSeen;
  uint64_t tx_sent = 0;
  uint64_t blocks_mined = 0;  // blocks whose coinbase paid the address
  uint64_t bond_count = 0;
  uint64_t token_tx_count = 0;
  bool has_name = false;  // sent a `name_register`
  uint64_t slash_count = 0;

  friend bool operator==(const AddressActivity&, const AddressActivity&) = default;
};

// Folds one block into one address's activity: the single-address scan.
void FoldBlockForAddress(const Block& b, std::string_view address, AddressActivity* a);

// Everything a breakdown is computed from besides the activity.
struct CreditInputs {
  uint64_t chain_height = 0;  // block count
  uint64_t balance_zivi = 0;
  bool has_did = false;
  uint64_t attestation_count = 0;
  uint64_t validator_zide_score = 0;
};
CreditScoreBreakdown ComputeCreditBreakdown(std::string_view address, const AddressActivity& a,
                                            const CreditInputs& in);
// The cache entry of the same computation: {capped score, level}.
CreditScoreEntry ComputeCreditEntry(const AddressActivity& a, const CreditInputs& in);

// The parts with a rule of their own.
uint64_t CreditBalanceScore(uint64_t balance_zivi);
uint64_t CreditZideBonus(uint64_t validator_zide_score);
int64_t CreditLevel(uint64_t capped_score);
std::string_view CreditLevelLabel(int64_t level);

// The seven labels, highest first.
inline constexpr std::string_view kCreditLevelLabels[] = {
    "Legendary", "Elite", "Trusted", "Established", "Active", "Newcomer", "Unknown",
};

// The whole-chain scan kept current. Counters cover a run of blocks that ends at block
// `next_index() - 1` with hash `last_hash()`; Fold accepts exactly the next block and marks
// the counters stale on anything else, so a skipped, repeated or foreign block never folds.
// A stale object is refilled by Reset and a fresh scan.
class CreditScanCounters {
 public:
  using Map = std::map<std::string, AddressActivity, std::less<>>;

  // Empty, covering no block: valid for an empty chain.
  CreditScanCounters() = default;

  // Folds `b` when it is the block after the ones covered (index next_index(), prev_hash
  // last_hash(), or any first block when none is covered), else marks the counters stale.
  void Fold(const Block& b);
  // Folds any block, in the scan's order, without the continuity check (the full scan).
  void FoldUnchecked(const Block& b);
  void MarkStale() { stale_ = true; }
  // Empty again, not stale.
  void Reset() { *this = CreditScanCounters(); }

  bool stale() const { return stale_; }
  // Not stale and covering exactly a chain whose last block has index `block_count - 1` and
  // hash `tip_hash` (nothing when `block_count` is 0).
  bool Matches(uint64_t block_count, std::string_view tip_hash) const;

  const Map& by_address() const { return by_address_; }
  uint64_t next_index() const { return next_index_; }
  const std::string& last_hash() const { return last_hash_; }
  bool covers_any() const { return covers_any_; }

  friend bool operator==(const CreditScanCounters&, const CreditScanCounters&) = default;

  // What one Fold may overwrite, as it was before: the entries of the block's addresses (none
  // when absent) and the continuity fields. Lets a refused block be taken back exactly without
  // a copy of every address's counters.
  struct FoldUndo {
    std::vector<std::pair<std::string, std::optional<AddressActivity>>> entries;
    uint64_t next_index = 0;
    std::string last_hash;
    bool covers_any = false;
    bool stale = false;
  };
  // Fills `undo` (cleared first, its storage reused) for a Fold(b) that follows.
  void SaveBeforeFold(const Block& b, FoldUndo* undo) const;
  // Puts back what SaveBeforeFold saved; nothing else may have changed the counters since.
  void Restore(const FoldUndo& undo);

 private:
  Map by_address_;
  uint64_t next_index_ = 0;
  std::string last_hash_;
  bool covers_any_ = false;
  bool stale_ = false;
};

// The cached entries ordered by raw score descending, equal scores by address ascending (a
// fixed order where the ledger leaves it open), the first min(n, count).
std::vector<std::pair<std::string, CreditScoreEntry>> TopCreditScores(const CreditScoreMap& cache,
                                                                      size_t n);

struct CreditScoreOverview {
  uint64_t total_addresses = 0;
  std::map<std::string, uint64_t, std::less<>> distribution;  // all seven labels
  uint64_t avg_raw_score = 0;
  int64_t max_level = 0;

  // A map's form, keys in byte order: avg_raw_score, distribution, max_level,
  // total_addresses.
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;
  friend bool operator==(const CreditScoreOverview&, const CreditScoreOverview&) = default;
};
CreditScoreOverview ComputeCreditScoreOverview(const CreditScoreMap& cache);

}  // namespace zovuduv::core
