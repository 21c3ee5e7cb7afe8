// Validator pauses and the two emergency payloads.
//
// A `validator_pause` transaction "start"s a pause of a number of blocks (or without end) for
// a node name, a second one "clear"s it. The chain keeps two maps per node name: the height of
// the block that carried the start, and the last height the pause covers. A pause carried in
// block S covers heights S + 1 to S + duration_blocks.
//
// `emergency_unban` and `emergency_promote` carry the same five-field payload; only its JSON
// is defined here, block acceptance enforces the required fields.
//
// Thread-safety: pure functions over caller-owned maps; the caller provides exclusion (block
// acceptance holds the chain's write lock).
// Errors: the German texts given with each function.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/block/block.h"
#include "core/transaction/transaction.h"
#include "util/result.h"

namespace zovuduv::core {

inline constexpr uint64_t kMaxPauseDurationBlocks = 720;
// The end height of a pause without end.
inline constexpr uint64_t kPauseForever = UINT64_MAX;

inline constexpr std::string_view kPauseActionStart = "start";
inline constexpr std::string_view kPauseActionClear = "clear";

// Node name -> height.
using PauseMap = std::map<std::string, uint64_t, std::less<>>;

struct ValidatorPauseData {
  std::string node_name;         // required
  std::string action;            // "start" or "clear"
  uint64_t duration_blocks = 0;  // 0: until cleared; left out of the JSON when 0
  std::string reason;            // left out of the JSON when empty

  std::string ToJSON() const;
  friend bool operator==(const ValidatorPauseData&, const ValidatorPauseData&) = default;
};

// Checks, the first failure returned: "leeres Data-Feld"; the JSON decoder's own error;
// "node_name fehlt"; "action muss start oder clear sein" (case-sensitive); a "start" above 720
// blocks "duration_blocks > max (720)".
util::Result<ValidatorPauseData> ParseValidatorPauseData(std::string_view text);

// Applies one transaction at `height`: other kinds are left alone (no error); a payload that
// fails to parse returns the parser's error and changes nothing; "clear" removes the name from
// both maps; "start" sets start = height and end = height + duration (kPauseForever for 0),
// replacing a running pause.
util::Result<> ApplyValidatorPauseFromTx(uint64_t height, const Transaction& tx, PauseMap* start,
                                         PauseMap* end);
// Every `validator_pause` of the block at the block's index, in block order; single failures
// are skipped. A null block changes nothing.
void ApplyValidatorPauseFromBlock(const Block* block, PauseMap* start, PauseMap* end);

// Whether `node_name` is paused at `height`: its start is above 0 and below the height and its
// end is at least the height.
bool IsPausedAt(const PauseMap& start, const PauseMap& end, std::string_view node_name,
                uint64_t height);

// Payload of `emergency_unban` and `emergency_promote`.
struct EmergencyPayload {
  std::string target_name;
  std::string target_address;
  std::string reason;
  int64_t healthy_at_trigger = 0;        // healthy validators when the emergency began
  int64_t stuck_seconds_at_trigger = 0;  // seconds the tip had not moved then

  friend bool operator==(const EmergencyPayload&, const EmergencyPayload&) = default;
};
using EmergencyUnbanData = EmergencyPayload;
using EmergencyPromoteData = EmergencyPayload;

// All five keys, always.
util::Result<std::string> Encode(const EmergencyPayload& payload);
// JSON decoding only (the decoder's error); empty fields pass.
util::Result<EmergencyUnbanData> ParseEmergencyUnbanData(std::string_view text);
util::Result<EmergencyPromoteData> ParseEmergencyPromoteData(std::string_view text);

}  // namespace zovuduv::core
