/*
 * Turns validator scores into the daily pool payout and renders the pool's state as JSON. On the
 * payout path, BODRRPayoutDue decides whether a block may pay, SelectBODRRRecipients cuts the
 * scored names down to the ranked list, SplitBODRRPool fills in the amounts, and NewBODRRPayout
 * builds a transaction for one of them. Selection must come before the split, because it resets
 * amounts and its order decides who receives the rounding remainder. Nothing here keeps state
 * between calls.
 */
#include "core/bodrr/bodrr.h"

#include <algorithm>

#include "config/emission.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::core {

namespace json = util::json;

void BODRRRecipient::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("Name");
  w->String(name);
  w->Key("Address");
  w->String(address);
  w->Key("Score");
  w->Uint(score);
  w->Key("Amount");
  w->Uint(amount);
  w->EndObject();
}

// Both operands become double before dividing, so 150,000,000 zivi gives 1.5 rather than 1. Very
// large pools lose digits, so exact sums must use pool_zivi.
double BODRRStatus::pool_zide() const {
  return static_cast<double>(pool_zivi) / static_cast<double>(config::kZiviPerZide);
}

namespace {

void WriteRecipients(const std::vector<BODRRRecipient>& list, json::Writer* w) {
  w->BeginArray();
  for (const BODRRRecipient& r : list) r.WriteJson(w);
  w->EndArray();
}

}  // namespace

void BODRRStatus::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("pool_zivi");
  w->Uint(pool_zivi);
  w->Key("pool_zide");
  w->Double(pool_zide());
  w->Key("last_payout_day");
  w->String(last_payout_day);
  w->Key("next_payout_utc");
  w->String(next_payout_utc);
  if (!recipients.empty()) {
    w->Key("recipients");
    WriteRecipients(recipients, w);
  }
  w->Key("top_validators");
  if (top_validators.empty()) {
    w->Null();
  } else {
    WriteRecipients(top_validators, w);
  }
  w->EndObject();
}

std::string BODRRStatus::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

bool BODRRPayoutDue(uint64_t pool_zivi, std::string_view last_payout_day, int64_t timestamp) {
  if (pool_zivi == 0) return false;
  // The days are compared as text and only for equality, so last_payout_day must have the form
  // UTCDateText gives; an empty one never matches.
  if (util::UTCDateText(timestamp) == last_payout_day) return false;
  return util::UTCHour(timestamp) >= kBODRRPayoutHourUTC;
}

uint64_t BODRRWindowStart(uint64_t block_count) {
  // The comparison keeps the unsigned subtraction from wrapping on short chains: 3000 blocks start
  // at 120, 2880 or fewer at 0.
  return block_count > kBODRRWindowBlocks ? block_count - kBODRRWindowBlocks : 0;
}

std::vector<BODRRRecipient> SelectBODRRRecipients(std::vector<BODRRRecipient> scored) {
  // Filtering comes before the cut to the maximum, so a dropped name can't use up a place.
  std::erase_if(scored, [](const BODRRRecipient& r) {
    return r.score < kBODRRMinScore || r.address.empty();
  });
  std::sort(scored.begin(), scored.end(), [](const BODRRRecipient& a, const BODRRRecipient& b) {
    if (a.score != b.score) return a.score > b.score;
    // std::sort isn't stable; the name settles equal scores without regard to input order.
    return a.name < b.name;
  });
  if (scored.size() > kBODRRMaxRecipients) scored.resize(kBODRRMaxRecipients);
  for (BODRRRecipient& r : scored) r.amount = 0;
  return scored;
}

void SplitBODRRPool(uint64_t pool_zivi, std::vector<BODRRRecipient>* recipients) {
  unsigned __int128 sum = 0;
  for (const BODRRRecipient& r : *recipients) sum += r.score;
  // Guards the division by sum and the back() call below, which needs an element.
  if (sum == 0 || recipients->empty()) return;
  uint64_t paid = 0;
  for (size_t i = 0; i + 1 < recipients->size(); ++i) {
    BODRRRecipient& r = (*recipients)[i];
    // A score is at most the sum, so the quotient is at most the pool and fits 64 bits. Each share
    // is rounded down, so paid can't exceed the pool and the last subtraction can't wrap.
    r.amount = static_cast<uint64_t>(static_cast<unsigned __int128>(pool_zivi) * r.score / sum);
    paid += r.amount;
  }
  recipients->back().amount = pool_zivi - paid;
}

Transaction NewBODRRPayout(std::string to, uint64_t amount, int64_t timestamp) {
  Transaction tx;
  tx.type = std::string(kTxBodrrPayout);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.timestamp = timestamp;
  tx.data = std::string(kBodrrPayoutMarker);
  // Hashed last, once the fields above are set.
  tx.hash = tx.CalculateHash();
  return tx;
}

std::string NextBODRRPayoutUTC(util::WallTime now) {
  const auto since_epoch = now.time_since_epoch();
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  // The second modulo keeps the remainder non-negative before 1970: for secs = -1 it is 86,399,
  // which puts the day start at -86,400.
  const int64_t day_start = secs - ((secs % 86'400) + 86'400) % 86'400;
  int64_t payout = day_start + int64_t{kBODRRPayoutHourUTC} * 3600;
  // Later than 18:00:00 by any fraction of a second means tomorrow's.
  if (now > util::WallTime(std::chrono::seconds(payout))) payout += 86'400;
  return util::Format("%s %02d:00 UTC", util::UTCDateText(payout), kBODRRPayoutHourUTC);
}

}  // namespace zovuduv::core
