// The daily validator reward pool ("BODRR"): 1 % of the reward of every non-empty block goes
// into the pool, and once a day, in the first block at or after 18:00 UTC built in answer to a
// leader election, the whole pool is paid to the up to 20 most active validators of the last
// 2880 blocks in proportion to their activity score (10 per block mined, 1 per block
// validated). Payouts are unsigned `bodrr_payout` transactions that credit their amount.
//
// This header holds the records, the due rule, the selection and the split; the pool, its
// payout day and the chain data the scores come from belong to the chain, which calls these
// under its own lock.
//
// Thread-safety: plain values and pure functions.
// Errors: none.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/transaction/transaction.h"
#include "util/clock.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

inline constexpr uint64_t kBODRRWindowBlocks = 2880;  // one day of 30-second blocks
inline constexpr uint64_t kBODRRMinScore = 100;
inline constexpr size_t kBODRRMaxRecipients = 20;
inline constexpr int kBODRRPayoutHourUTC = 18;
inline constexpr uint64_t kBODRRMinedWeight = 10;
// The pool's share of a non-empty block's reward: reward / 100.
inline constexpr uint64_t kBODRRRewardDivisor = 100;

// One scored validator. Its JSON keys are the field names.
struct BODRRRecipient {
  std::string name;     // the node name blocks give as their miner
  std::string address;  // payout address: the miner address of that name's latest block
  uint64_t score = 0;   // 10 x mined + validated in the window
  uint64_t amount = 0;  // share of the pool in zivi; 0 in status answers

  // Keys Name, Address, Score, Amount.
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const BODRRRecipient&, const BODRRRecipient&) = default;
};

struct BODRRStatus {
  uint64_t pool_zivi = 0;
  std::string last_payout_day;             // "YYYY-MM-DD" or ""
  std::string next_payout_utc;             // e.g. "2026-12-14 18:00 UTC"
  std::vector<BODRRRecipient> recipients;  // never filled
  std::vector<BODRRRecipient> top_validators;

  double pool_zide() const;
  // Keys pool_zivi, pool_zide, last_payout_day, next_payout_utc, recipients (left out when
  // empty), top_validators (null when there is none, as the reference writes a nil list).
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;
  friend bool operator==(const BODRRStatus&, const BODRRStatus&) = default;
};

// A block stamped `timestamp` may pay out: the pool is not empty, the UTC day differs from the
// last payout day and the UTC hour is 18 or later.
bool BODRRPayoutDue(uint64_t pool_zivi, std::string_view last_payout_day, int64_t timestamp);

// The window of the scores on a chain of `block_count` blocks: its lowest height.
uint64_t BODRRWindowStart(uint64_t block_count);

// The top list from every scored name: names below the minimum score or without a payout
// address are dropped, the rest sorted by score descending, equal scores by name in ascending
// byte order, at most 20, amounts 0.
std::vector<BODRRRecipient> SelectBODRRRecipients(std::vector<BODRRRecipient> scored);

// Fills in the amounts: pool x score / sum for each recipient in list order (truncating in
// 64-bit arithmetic with a 128-bit product, so no product wraps), the last one the rest, so
// that the amounts add up to the pool. Nothing changes when the score sum is 0.
void SplitBODRRPool(uint64_t pool_zivi, std::vector<BODRRRecipient>* recipients);

// The payout to `to`: kind `bodrr_payout`, no sender, fee 0, nonce 0, `data` the marker, no
// signature, hash set.
Transaction NewBODRRPayout(std::string to, uint64_t amount, int64_t timestamp);

// "YYYY-MM-DD 18:00 UTC" of today (UTC) at `now`, or of tomorrow once `now` is past it.
std::string NextBODRRPayoutUTC(util::WallTime now);

}  // namespace zovuduv::core
