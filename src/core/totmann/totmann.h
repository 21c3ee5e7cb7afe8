// The dead-man switch ("Totmann"): an owner names a beneficiary who receives the owner's coins
// once the owner has shown no sign of life for a year of blocks.
//
// A `totmann_configure` arms (or disarms) the switch, free `totmann_heartbeat`s keep it from
// firing, and once both windows have passed anyone may `totmann_claim` the whole balance for
// the beneficiary; besides, the first block of each UTC day from 18:00 on carries an unsigned
// `totmann_auto_payout` for every switch that may fire. This header holds the records, the
// payloads, the window rules and the payout transaction; the chain keeps the switches in its
// ledger state and applies the rules while it applies blocks.
//
// Thread-safety: plain values and pure functions; the switches belong to the chain's state and
// share the chain's lock.
// Errors: the parsers' German texts given with each function.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/transaction/transaction.h"
#include "util/result.h"

namespace zovuduv::util::json {
class Writer;
}  // namespace zovuduv::util::json

namespace zovuduv::core {

// One year of blocks at one block per 30 seconds: a switch may fire once both its arming and
// its last sign of life lie this far back.
inline constexpr uint64_t kTotmannInactivityBlocks = 1'051'200;
inline constexpr uint64_t kTotmannArmBlocks = 1'051'200;
// 30 days of blocks before the deadline.
inline constexpr uint64_t kTotmannWarnBlocks = 86'400;
inline constexpr uint64_t kTotmannMinFeeZivi = 100'000;  // configure and claim
// Kept back from an automatic payout and burned.
inline constexpr uint64_t kTotmannAutoKeepZivi = 100'000;
inline constexpr int kTotmannSweepHourUTC = 18;
inline constexpr std::string_view kTotmannAutoMarker = "TOTMANN_AUTO_V1";

// One armed switch. Active while the beneficiary is not empty.
struct TotmannState {
  std::string beneficiary;  // as the configure payload gave it
  uint64_t armed_block = 0;
  uint64_t last_ping_block = 0;

  bool active() const { return !beneficiary.empty(); }

  // Keys beneficiary, armed_block, last_ping_block.
  void WriteJson(util::json::Writer* w) const;
  friend bool operator==(const TotmannState&, const TotmannState&) = default;
};
util::Result<TotmannState> TotmannStateFromJson(const boost::json::object& o);

// Owner address -> switch; ordered, so the sweep pays owners in ascending byte order.
using TotmannSwitches = std::map<std::string, TotmannState, std::less<>>;

// Whether the switch may fire at block index `height`: active, and `height` lies at least
// a window after both its arming and its last sign of life.
bool TotmannCanFire(const TotmannState& s, uint64_t height);

// `totmann_configure` payload.
struct TotmannConfigurePayload {
  bool enabled = false;
  std::string beneficiary;

  std::string ToJSON() const;  // {"enabled":...,"beneficiary":...}, beneficiary left out when empty
  friend bool operator==(const TotmannConfigurePayload&, const TotmannConfigurePayload&) = default;
};
// "totmann_configure: fehlendes Data-JSON" for data that is blank, "totmann_configure: %w"
// for JSON that does not decode.
util::Result<TotmannConfigurePayload> ParseTotmannConfigurePayload(std::string_view data);

// After trimming: at least 44 characters, "zide", then only 0-9 and a-f. Longer addresses
// pass, as the ledger has always accepted them.
bool ValidTotmannBeneficiary(std::string_view address);

// `{"owner":"<owner trimmed>","m":"TOTMANN_AUTO_V1"}`, byte for byte.
std::string FormatTotmannAutoPayoutPayload(std::string_view owner);
// The trimmed owner, or "totmann_auto_payout: leeres Data", "totmann_auto_payout: %w",
// "totmann_auto_payout: ungueltiger Marker", "totmann_auto_payout: owner fehlt".
util::Result<std::string> ParseTotmannAutoPayoutPayload(std::string_view data);

// What an automatic payout moves to the beneficiary: the balance less the amount kept back,
// or 0 when the balance does not exceed it (then all of it is burned).
uint64_t TotmannAutoPayoutAmount(uint64_t balance);

// The unsigned automatic payout of `owner`'s switch in a block stamped `timestamp`: no sender,
// fee 0, nonce 0, hash set.
Transaction NewTotmannAutoPayout(std::string_view owner, const TotmannState& s, uint64_t balance,
                                 int64_t timestamp);

// Whether a block stamped `timestamp` starts the day's sweep: a positive time at or after
// 18:00 UTC on a UTC day other than `last_sweep_day` ("YYYY-MM-DD", "" before the first).
bool TotmannAutoSweepDue(int64_t timestamp, std::string_view last_sweep_day);

// The view of one address.
struct TotmannInfo {
  bool enabled = false;
  std::string beneficiary;
  uint64_t armed_block = 0;
  uint64_t last_ping_block = 0;
  uint64_t tip_block = 0;
  uint64_t blocks_to_earliest_claim = 0;
  uint64_t blocks_to_deadline = 0;
  bool in_warning_window = false;
  bool claim_possible_now = false;
  uint64_t inactivity_blocks = kTotmannInactivityBlocks;
  uint64_t arm_blocks = kTotmannArmBlocks;
  uint64_t warn_blocks = kTotmannWarnBlocks;

  // Keys enabled, beneficiary (left out when empty), armed_block, last_ping_block, tip_block,
  // blocks_to_earliest_claim, blocks_to_deadline, in_warning_window, claim_possible_now,
  // inactivity_blocks, arm_blocks, warn_blocks.
  void WriteJson(util::json::Writer* w) const;
  std::string ToJSON() const;
  friend bool operator==(const TotmannInfo&, const TotmannInfo&) = default;
};

// The view of a switch (none or inactive: only the constants) on a chain of `block_count`
// blocks, whose tip is block_count - 1.
TotmannInfo ComputeTotmannInfo(const TotmannState* s, uint64_t block_count);

}  // namespace zovuduv::core
