/*
 * Implements a switch that pays an owner's balance to a beneficiary after enough blocks without a
 * ping. TotmannState records the beneficiary, the arming block and the last ping; both waiting
 * periods must have passed before TotmannCanFire agrees, and ComputeTotmannInfo reports the same
 * thresholds as countdowns. NewTotmannAutoPayout builds the payout transaction, whose data field
 * ParseTotmannAutoPayoutPayload reads back. The functions keep no state of their own, so callers
 * supply the heights, balances and last sweep day.
 */
#include "core/totmann/totmann.h"

#include <boost/json/object.hpp>

#include "core/name_service/unicode_text.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::core {

namespace json = util::json;

// Writes all three fields even when the beneficiary is empty. TotmannStateFromJson reads the same
// keys, so a rename must be made in both.
void TotmannState::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("beneficiary");
  w->String(beneficiary);
  w->Key("armed_block");
  w->Uint(armed_block);
  w->Key("last_ping_block");
  w->Uint(last_ping_block);
  w->EndObject();
}

util::Result<TotmannState> TotmannStateFromJson(const boost::json::object& o) {
  TotmannState s;
  if (auto r = json::GetString(o, "beneficiary", &s.beneficiary); !r.ok()) return r.error();
  if (auto r = json::GetUint64(o, "armed_block", &s.armed_block); !r.ok()) return r.error();
  if (auto r = json::GetUint64(o, "last_ping_block", &s.last_ping_block); !r.ok()) {
    return r.error();
  }
  return s;
}

// Each height comparison comes before its subtraction and short-circuits it. With armed_block 100
// and height 99 the unsigned difference would be 2^64 - 1 and pass as a long wait; the guard
// returns false instead.
bool TotmannCanFire(const TotmannState& s, uint64_t height) {
  // Written as differences so that blocks near 2^64 cannot wrap the sums.
  return s.active() && height >= s.armed_block && height - s.armed_block >= kTotmannArmBlocks &&
         height >= s.last_ping_block && height - s.last_ping_block >= kTotmannInactivityBlocks;
}

std::string TotmannConfigurePayload::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("enabled");
  w.Bool(enabled);
  // An empty beneficiary is left out altogether rather than written as an empty string.
  if (!beneficiary.empty()) {
    w.Key("beneficiary");
    w.String(beneficiary);
  }
  w.EndObject();
  return out;
}

// Blank input gets its own message before the JSON parser sees it, and other errors are wrapped
// with the operation's name. The form of the beneficiary address is not checked here;
// ValidTotmannBeneficiary does that.
util::Result<TotmannConfigurePayload> ParseTotmannConfigurePayload(std::string_view data) {
  if (TrimUnicodeSpace(data).empty()) {
    return util::Error("totmann_configure: fehlendes Data-JSON");
  }
  util::Result<boost::json::object> o = json::ParseObject(data);
  if (!o.ok()) return util::Errorf("totmann_configure: %w", o.error());
  TotmannConfigurePayload p;
  if (auto r = json::GetBool(*o, "enabled", &p.enabled); !r.ok()) {
    return util::Errorf("totmann_configure: %w", r.error());
  }
  if (auto r = json::GetString(*o, "beneficiary", &p.beneficiary); !r.ok()) {
    return util::Errorf("totmann_configure: %w", r.error());
  }
  return p;
}

// After the prefix only digits and lower-case a to f pass, so an address in upper-case hex is
// refused. Trimming is local to the check: a true result does not mean the caller's string is free
// of surrounding spaces.
bool ValidTotmannBeneficiary(std::string_view address) {
  const std::string_view a = TrimUnicodeSpace(address);
  if (a.size() < kAddressLength || !a.starts_with(kAddressPrefix)) return false;
  for (const char c : a.substr(kAddressPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string FormatTotmannAutoPayoutPayload(std::string_view owner) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("owner");
  w.String(TrimUnicodeSpace(owner));
  w.Key("m");
  w.String(kTotmannAutoMarker);
  w.EndObject();
  return out;
}

// Accepts only data carrying the marker that FormatTotmannAutoPayoutPayload writes, and tests it
// before looking at the owner. The owner comes back trimmed, and one made up of spaces counts as
// missing.
util::Result<std::string> ParseTotmannAutoPayoutPayload(std::string_view data) {
  const std::string_view d = TrimUnicodeSpace(data);
  if (d.empty()) return util::Error("totmann_auto_payout: leeres Data");
  util::Result<boost::json::object> o = json::ParseObject(d);
  if (!o.ok()) return util::Errorf("totmann_auto_payout: %w", o.error());
  std::string owner;
  std::string marker;
  if (auto r = json::GetString(*o, "owner", &owner); !r.ok()) {
    return util::Errorf("totmann_auto_payout: %w", r.error());
  }
  if (auto r = json::GetString(*o, "m", &marker); !r.ok()) {
    return util::Errorf("totmann_auto_payout: %w", r.error());
  }
  if (marker != kTotmannAutoMarker) return util::Error("totmann_auto_payout: ungueltiger Marker");
  const std::string_view trimmed = TrimUnicodeSpace(owner);
  if (trimmed.empty()) return util::Error("totmann_auto_payout: owner fehlt");
  return std::string(trimmed);
}

// Keeps a reserve of kTotmannAutoKeepZivi with the owner. A balance at or below it yields 0, as
// the unsigned subtraction would otherwise wrap to a huge amount; one unit above it yields 1.
uint64_t TotmannAutoPayoutAmount(uint64_t balance) {
  return balance > kTotmannAutoKeepZivi ? balance - kTotmannAutoKeepZivi : 0;
}

// Does not check that the switch may fire or that the amount is above 0, so the caller has to. The
// owner is recorded in the data payload.
Transaction NewTotmannAutoPayout(std::string_view owner, const TotmannState& s, uint64_t balance,
                                 int64_t timestamp) {
  Transaction tx;
  tx.type = std::string(kTxTotmannAutoPayout);
  tx.to = s.beneficiary;
  tx.amount = TotmannAutoPayoutAmount(balance);
  tx.timestamp = timestamp;
  tx.data = FormatTotmannAutoPayoutPayload(owner);
  // Hashed last, once the fields above are filled in; changing one of them afterwards would leave
  // the hash stale.
  tx.hash = tx.CalculateHash();
  return tx;
}

// Due from the sweep hour until the UTC day ends, unless that day is already recorded. The days
// are compared as text, so last_sweep_day must be in the format UTCDateText produces.
bool TotmannAutoSweepDue(int64_t timestamp, std::string_view last_sweep_day) {
  if (timestamp <= 0 || util::UTCHour(timestamp) < kTotmannSweepHourUTC) return false;
  return util::UTCDateText(timestamp) != last_sweep_day;
}

void TotmannInfo::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("enabled");
  w->Bool(enabled);
  if (!beneficiary.empty()) {
    w->Key("beneficiary");
    w->String(beneficiary);
  }
  w->Key("armed_block");
  w->Uint(armed_block);
  w->Key("last_ping_block");
  w->Uint(last_ping_block);
  w->Key("tip_block");
  w->Uint(tip_block);
  w->Key("blocks_to_earliest_claim");
  w->Uint(blocks_to_earliest_claim);
  w->Key("blocks_to_deadline");
  w->Uint(blocks_to_deadline);
  w->Key("in_warning_window");
  w->Bool(in_warning_window);
  w->Key("claim_possible_now");
  w->Bool(claim_possible_now);
  w->Key("inactivity_blocks");
  w->Uint(inactivity_blocks);
  w->Key("arm_blocks");
  w->Uint(arm_blocks);
  w->Key("warn_blocks");
  w->Uint(warn_blocks);
  w->EndObject();
}

std::string TotmannInfo::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

// Accepts a null state. Blocks count from 0, so 10 blocks put the tip at 9; with no blocks there
// is no tip, and returning early avoids wrapping 0 - 1.
TotmannInfo ComputeTotmannInfo(const TotmannState* s, uint64_t block_count) {
  TotmannInfo info;
  if (block_count == 0) return info;
  info.tip_block = block_count - 1;
  // Without an active switch just the tip is filled in and the other fields keep their defaults.
  if (s == nullptr || !s->active()) return info;
  info.enabled = true;
  info.beneficiary = s->beneficiary;
  info.armed_block = s->armed_block;
  info.last_ping_block = s->last_ping_block;
  const uint64_t tip = info.tip_block;
  const uint64_t earliest = s->armed_block + kTotmannArmBlocks;
  const uint64_t deadline = s->last_ping_block + kTotmannInactivityBlocks;
  const bool armed_long_enough = earliest <= tip;
  const bool inactive_long_enough = deadline <= tip;
  // Subtracting only while the threshold lies ahead keeps the result positive: earliest 150 at tip
  // 120 leaves 30 blocks.
  if (!armed_long_enough) info.blocks_to_earliest_claim = earliest - tip;
  if (!inactive_long_enough) info.blocks_to_deadline = deadline - tip;
  info.claim_possible_now = armed_long_enough && inactive_long_enough;
  // The warning needs a deadline still ahead while a claim needs it reached, so the two flags are
  // never both true. At the deadline block itself the claim takes over.
  info.in_warning_window =
      armed_long_enough && !inactive_long_enough && info.blocks_to_deadline <= kTotmannWarnBlocks;
  return info;
}

}  // namespace zovuduv::core
