// The on-chain validator records: how every validator named by the chain has behaved, derived
// from the blocks alone (the transition is in transition.h). Every block carries the Hash() of
// the state after it in `validator_state_hash`.
//
// Ownership: a ValidatorState is a plain value. Once published (stored by a chain, handed to
// a reader) it is shared as std::shared_ptr<const ValidatorState> and never changed again;
// whoever needs to change one works on a Clone() that no one else sees yet.
// Thread-safety: no lock; concurrent reads of one state are safe.
// Errors: only the JSON reader fails, with the JSON decoder's texts.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

// One validator's record. The field order is the order of its hash line.
struct ValidatorRecord {
  std::string name;              // node name; also the key in ValidatorState::validators
  int64_t committee_weight = 0;  // 1..100 while active, 0 while inactive
  bool is_active = false;
  uint64_t last_alive_height = 0;  // last block with a `validator_alive` for the name; 0 = never
  uint64_t window_blocks = 0;      // non-empty blocks produced in the current window
  uint64_t window_alive = 0;       // `validator_alive` transactions in the current window
  int64_t discipline_score = 0;    // 0..50
  int64_t attest_miss_streak = 0;  // committee seats missed in a row
  uint64_t epoch_committee_slots = 0;
  uint64_t epoch_attestations = 0;
  int64_t equivocation_count = 0;     // left out of the JSON when 0
  uint64_t excluded_until_epoch = 0;  // left out of the JSON when 0

  // Keys in field order; the last two are left out when 0.
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const ValidatorRecord&, const ValidatorRecord&) = default;
};
util::Result<ValidatorRecord> ValidatorRecordFromJson(const boost::json::object& o);

struct ValidatorState {
  // Ordered by the bytes of the name: the hash and the JSON list walk it in this order.
  std::map<std::string, ValidatorRecord, std::less<>> validators;
  uint64_t height = 0;       // index of the block last applied
  uint64_t epoch_start = 0;  // first height of the current counting window (a multiple of 200)

  // A copy sharing nothing with this state (the records are values).
  ValidatorState Clone() const { return *this; }

  // SHA-256, in lower-case hex, of "vs|h<height>|e<epoch_start>|" followed by one line per
  // record in name order: "name:weight:active:last_alive:window_blocks:window_alive:
  // discipline:miss_streak:committee_slots:attestations:equivocations:excluded_until|"
  // (decimal, the words true/false).
  std::string Hash() const;
  // The text that Hash() digests.
  std::string HashText() const;

  std::vector<std::string> SortedNames() const;
  // Active records in name order.
  std::vector<ValidatorRecord> ActiveValidators() const;
  // Active records by committee_weight descending, ties by name ascending.
  std::vector<ValidatorRecord> SortedByWeight() const;
  // The record of `name`, inserted active with all counters 0 when absent.
  ValidatorRecord& GetOrCreate(std::string_view name);

  // {"validators":[records in name order],"height":..,"epoch_start":..}; an empty state writes
  // "validators":[].
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;

  friend bool operator==(const ValidatorState&, const ValidatorState&) = default;
};

// Reads the JSON form; the map is keyed by each record's `name`, a later record of the same
// name replacing an earlier one. A missing or null list gives an empty map.
util::Result<ValidatorState> ValidatorStateFromJson(const boost::json::object& o);
util::Result<ValidatorState> ParseValidatorState(std::string_view json);

}  // namespace zovuduv::core
