/*
 * Turns a round trend into JSON in two parallel forms, streamed text and a Boost.JSON object,
 * which share key names and order, so a field added to one belongs in the other too. It also
 * builds the trend for an empty history and the default "not found" timeline reply. The event ring
 * overwrites its oldest slot once full, and counting filters by age at read time, so nothing is
 * ever purged by a timer.
 */
#include "node/manager/observability.h"

#include <boost/json/value.hpp>

#include "util/json.h"

namespace zovuduv::node {
namespace {

void WriteValue(util::json::Writer& w, const RoundTrendValue& v) {
  w.BeginObject();
  w.Key("value");
  w.Double(v.value);
  w.Key("unit");
  w.String(v.unit);
  w.Key("level");
  w.String(v.level);
  w.Key("good");
  w.Double(v.good);
  w.Key("warning");
  w.Double(v.warning);
  w.EndObject();
}

boost::json::object ValueObject(const RoundTrendValue& v) {
  boost::json::object o;
  o["value"] = v.value;
  o["unit"] = v.unit;
  o["level"] = v.level;
  o["good"] = v.good;
  o["warning"] = v.warning;
  return o;
}

}  // namespace

std::string RoundTrendMetrics::ToJson() const {
  std::string out;
  util::json::Writer w(&out);
  w.BeginObject();
  const std::pair<std::string_view, int> counts[] = {
      {"window_minutes", window_minutes},
      {"total_rounds", total_rounds},
      {"successful_rounds", successful},
      {"no_peers_rounds", no_peers},
      {"retry_rounds", retries},
      {"tip_forks", tip_forks},
      {"stability_waits", stability_waits},
      {"precommit_misses", precommit_misses},
      {"no_proposals", no_proposals},
      {"phase2_timeouts", phase2_timeouts},
  };
  // Keys are emitted in table order, so reordering the rows changes the JSON text.
  for (const auto& [key, n] : counts) {
    w.Key(key);
    w.Int(n);
  }
  w.Key("blockrate");
  WriteValue(w, block_rate);
  w.Key("retry_quote");
  WriteValue(w, retry_quote);
  w.Key("no_peers_share");
  WriteValue(w, no_peers_share);
  w.Key("overall");
  w.String(overall);
  w.EndObject();
  return out;
}

boost::json::object RoundTrendMetrics::ToObject() const {
  boost::json::object o;
  o["window_minutes"] = window_minutes;
  o["total_rounds"] = total_rounds;
  o["successful_rounds"] = successful;
  o["no_peers_rounds"] = no_peers;
  o["retry_rounds"] = retries;
  o["tip_forks"] = tip_forks;
  o["stability_waits"] = stability_waits;
  o["precommit_misses"] = precommit_misses;
  o["no_proposals"] = no_proposals;
  o["phase2_timeouts"] = phase2_timeouts;
  o["blockrate"] = ValueObject(block_rate);
  o["retry_quote"] = ValueObject(retry_quote);
  o["no_peers_share"] = ValueObject(no_peers_share);
  o["overall"] = overall;
  return o;
}

RoundTrendMetrics EmptyRoundTrend() {
  RoundTrendMetrics t;
  // Fields are value, unit, level, good, warning. Block rate is better when higher, so 0 falls
  // below the 1.2 yellow minimum and is red; the two shares below are better when lower, so 0 is
  // green.
  t.block_rate = {0, "blocks_per_min", std::string(kLevelRed), kBlockRateGreenMin,
                  kBlockRateYellowMin};
  t.retry_quote = {0, "percent", std::string(kLevelGreen), kRetryQuoteGreenMax,
                   kRetryQuoteYellowMax};
  t.no_peers_share = {0, "percent", std::string(kLevelGreen), kNoPeersShareGreenMax,
                      kNoPeersShareYellowMax};
  t.overall = std::string(kLevelRed);
  return t;
}

void OperationalEventRing::Record(std::string_view kind) {
  if (kind.empty()) return;
  // Read before locking, so concurrent callers may store events slightly out of time order.
  const util::WallTime now = clock_->Now();
  util::MutexLock l(&mu_);
  Event& e = ring_[next_];
  e.at = now;
  e.kind.assign(kind);
  // Slot 511 wraps to 0, so the 513th event replaces the first.
  next_ = (next_ + 1) % kCapacity;
  if (count_ < kCapacity) ++count_;
}

std::map<std::string, int> OperationalEventRing::Counts30m() const {
  const util::WallTime cutoff = clock_->Now() - kWindow;
  std::map<std::string, int> out;
  util::MutexLock l(&mu_);
  // Until the ring fills, slots 0 to count_ - 1 are the used ones; afterwards all are. Every one
  // is checked because slot order is not age order.
  for (size_t i = 0; i < count_; ++i) {
    const Event& e = ring_[i];
    if (e.at >= cutoff) ++out[e.kind];
  }
  return out;
}

size_t OperationalEventRing::size() const {
  util::MutexLock l(&mu_);
  return count_;
}

boost::json::object Observability::GetBlockTimelineForAPI(uint64_t block_height) const {
  boost::json::object o;
  o["found"] = false;
  o["block_height"] = block_height;
  return o;
}

}  // namespace zovuduv::node
