// The Engine's chain-derived pools, reputation and score, cooldowns, network observations and
// peer reports.
#include <algorithm>
#include <limits>
#include <utility>

#include "consensus/engine.h"
#include "consensus/standing.h"
#include "consensus/time_fields.h"
#include "core/peer_report/peer_report.h"
#include "core/wallet/wallet.h"
#include "logging/logger.h"
#include "util/time_text.h"

namespace zovuduv::consensus {
namespace {

// Upper bound of the green level for the mean over remote validators; the bound itself still
// counts as green.
constexpr double kLatencyGreenMaxMs = 500;
// Above this the mean is red. The same bound decides when a single validator's average earns a
// high-latency report.
constexpr double kLatencyYellowMaxMs = 2000;
// Smallest upper end of the displayed scale, which grows only when the slowest validator needs
// more room.
constexpr double kLatencyScaleMinMs = 3000;
// Share of a new sample in the running average; the remaining 0.9 stays with the old value.
constexpr double kEmaWeight = 0.1;
// Compared with the current missed_rounds count, which a demotion sets back to 0, and not with the
// lifetime total.
constexpr int kMissedLeaderReportRounds = 10;
constexpr uint64_t kLatencyReportMinSamples = 10;
// Silence must last longer than this before an active validator is reported as offline.
constexpr util::Nanos kOfflineAfter = std::chrono::minutes(10);

// The count is raised first, so a value of 1 marks the first sample, which becomes the average
// directly instead of being blended with 0. Samples of 100 and then 200 give 0.1 * 200 + 0.9 * 100
// = 110.
void AddSample(double ms, double* avg, uint64_t* samples) {
  // Stops at the maximum. A wrap to 0 would make a later sample look like the first and throw the
  // average away.
  if (*samples < std::numeric_limits<uint64_t>::max()) ++*samples;
  *avg = *samples == 1 ? ms : kEmaWeight * ms + (1 - kEmaWeight) * *avg;
}

// Saturating increment: a full counter stays at its maximum rather than wrapping to 0.
void Bump(uint64_t* counter) {
  if (*counter < std::numeric_limits<uint64_t>::max()) ++*counter;
}

}  // namespace

// Copies the hook and the address under the reader lock and calls the hook after releasing it, so
// foreign code does not run under mu_. It takes the lock itself, so a caller must not hold it
// already. The answer is 0 without a hook, for an unknown name or for an empty address. Registry
// and bonds may change before the caller takes its own lock.
int Engine::PrefetchBondCount(std::string_view name) const {
  std::function<int(std::string_view)> count;
  std::string address;
  {
    util::ReaderLock lock(&mu_);
    if (!hooks_.get_active_bond_count) return 0;
    const auto it = validators_.find(name);
    if (it == validators_.end() || it->second.address.empty()) return 0;
    count = hooks_.get_active_bond_count;
    address = it->second.address;
  }
  return count(address);
}

// --- Chain-derived pools.

void Engine::SetChainMiners(std::vector<std::string> names) {
  // Miners, attesters, credit levels and committee weights feed the resolved pools, so their four
  // setters drop that cache under the same lock as the change. Without the reset, the next build
  // could still use the old input. The remaining setters here leave the cache alone.
  util::WriterLock lock(&mu_);
  chain_miner_names_ = std::move(names);
  resolved_pools_.reset();
}

void Engine::SetChainAttesters(std::vector<std::string> names) {
  util::WriterLock lock(&mu_);
  // An empty list is stored as a set value and replaces earlier names; it does not mean unset.
  chain_attester_names_ = std::move(names);
  resolved_pools_.reset();
}

void Engine::SetRecentBlockMiners(std::vector<std::string> names) {
  // Newest miner first: a round build looks at the first entry when it decides whether the lead is
  // passed on.
  util::WriterLock lock(&mu_);
  recent_block_miners_ = std::move(names);
}

void Engine::SetRecentHealthySet(std::vector<std::string> names) {
  // The set is built before the lock is taken, so sorting and removing duplicates does not hold up
  // other threads. Only the move of the finished set happens under the lock.
  std::set<std::string, std::less<>> set(std::make_move_iterator(names.begin()),
                                         std::make_move_iterator(names.end()));
  util::WriterLock lock(&mu_);
  recent_healthy_set_ = std::move(set);
}

void Engine::SetChainCreditLevels(std::optional<NameWeights> m) {
  // Passing nullopt clears the map, which is a different state from an empty map; the same goes
  // for the other weight setters.
  util::WriterLock lock(&mu_);
  chain_credit_levels_ = std::move(m);
  resolved_pools_.reset();
}

void Engine::SetChainOnChainStrikes(std::optional<NameWeights> m) {
  util::WriterLock lock(&mu_);
  chain_on_chain_strikes_ = std::move(m);
}

void Engine::SetChainAttestationMissStrikes(std::optional<NameWeights> m) {
  util::WriterLock lock(&mu_);
  chain_attestation_miss_strikes_ = std::move(m);
}

void Engine::SetChainPoRScores(std::optional<NameWeights> m) {
  util::WriterLock lock(&mu_);
  chain_por_scores_ = std::move(m);
}

void Engine::SetChainAttesterReliability(std::optional<NameWeights> m) {
  util::WriterLock lock(&mu_);
  chain_attester_reliability_ = std::move(m);
}

void Engine::SetChainCommitteeWeights(std::optional<NameWeights> m) {
  util::WriterLock lock(&mu_);
  chain_committee_weights_ = std::move(m);
  resolved_pools_.reset();
}

// Returns a copy, so the caller can use it without the lock. A pool that was never set looks the
// same as an empty one.
std::vector<std::string> Engine::GetChainMiners() const {
  util::ReaderLock lock(&mu_);
  return chain_miner_names_.value_or(std::vector<std::string>{});
}

std::vector<std::string> Engine::GetChainAttesters() const {
  util::ReaderLock lock(&mu_);
  return chain_attester_names_.value_or(std::vector<std::string>{});
}

std::vector<std::string> Engine::GetRecentBlockMiners() const {
  util::ReaderLock lock(&mu_);
  return recent_block_miners_.value_or(std::vector<std::string>{});
}

// Hands out the optional itself, so unlike the name lists above the caller can tell an unset map
// from an empty one.
std::optional<NameWeights> Engine::GetChainCreditLevels() const {
  util::ReaderLock lock(&mu_);
  return chain_credit_levels_;
}

std::optional<NameWeights> Engine::GetChainOnChainStrikes() const {
  util::ReaderLock lock(&mu_);
  return chain_on_chain_strikes_;
}

std::optional<NameWeights> Engine::GetChainAttestationMissStrikes() const {
  util::ReaderLock lock(&mu_);
  return chain_attestation_miss_strikes_;
}

std::optional<NameWeights> Engine::GetChainPoRScores() const {
  util::ReaderLock lock(&mu_);
  return chain_por_scores_;
}

std::optional<NameWeights> Engine::GetChainAttesterReliability() const {
  util::ReaderLock lock(&mu_);
  return chain_attester_reliability_;
}

std::optional<NameWeights> Engine::GetChainCommitteeWeights() const {
  util::ReaderLock lock(&mu_);
  return chain_committee_weights_;
}

// Gives 0 both when no levels are set and when the name has no entry.
int64_t Engine::GetCreditLevel(std::string_view name) const {
  util::ReaderLock lock(&mu_);
  if (!chain_credit_levels_) return 0;
  const auto it = chain_credit_levels_->find(name);
  return it == chain_credit_levels_->end() ? 0 : it->second;
}

// Counts the round's validators that are also in the recent healthy set. With 5 in the round and 3
// of them in the set the result is 3; with an unset or empty set, or one that holds none of the 5,
// it is 5. So the result is 0 only when there are no active validators.
int Engine::GetHealthyActiveValidatorCount() const {
  util::ReaderLock lock(&mu_);
  const int all = static_cast<int>(active_validators_.size());
  if (all == 0 || !recent_healthy_set_ || recent_healthy_set_->empty()) return all;
  const auto& set = *recent_healthy_set_;
  const int healthy =
      static_cast<int>(std::count_if(active_validators_.begin(), active_validators_.end(),
                                     [&set](const std::string& n) { return set.contains(n); }));
  // A set that misses every round validator says more about the set than about them.
  return healthy == 0 ? all : healthy;
}

// Lists the round's validators missing from the healthy set, in round order. It has no fallback
// like the count above: an empty set makes every active validator appear here, while the count
// still returns them all. Only an unset set gives an empty list.
std::vector<std::string> Engine::GetUnhealthyActiveValidators() const {
  util::ReaderLock lock(&mu_);
  std::vector<std::string> out;
  if (!recent_healthy_set_) return out;
  for (const std::string& n : active_validators_) {
    if (!recent_healthy_set_->contains(n)) out.push_back(n);
  }
  return out;
}

// --- Reputation, score and demotion.

bool Engine::RecordMissedLeaderRound(std::string_view name) {
  // Has to come before the writer lock, because the lookup takes mu_ itself and runs the bond hook
  // outside it.
  const int bonds = PrefetchBondCount(name);
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  // Looked up again although the prefetch already searched for the name, since the validator may
  // have been removed between the two locks.
  const auto it = validators_.find(name);
  if (it == validators_.end()) return false;
  ValidatorInfo& v = it->second;
  // A miss in the grace period leaves no trace: neither the streak, the totals nor the score
  // change.
  if (now < v.grace_until) {
    logging::Info(logging::kCatConsensus, kEngineComponent,
                  "Validator %s in Grace-Period, Missed-Round nicht gezaehlt", name);
    return false;
  }
  // The consecutive count, which decides on demotion; the two totals below only grow and survive a
  // demotion.
  ++v.missed_rounds;
  v.last_missed_at = now;
  Bump(&v.total_leader_rounds);
  Bump(&v.total_missed_rounds);
  // Reputation and score are updated before the limit is read, so this very miss already counts
  // towards the limit it is measured against.
  UpdateReputation(&v, bonds, now);
  UpdateZideScore(&v, bonds, now);
  // Derived anew from the score at each miss, so the limit can shift in the middle of a streak.
  // With a steady limit of 10, misses 1 to 9 return false and the tenth demotes.
  const int limit = DemotionLimit(v.zide_score);
  logging::Warn(logging::kCatConsensus, kEngineComponent,
                "Validator %s: Missed Leader-Round %d/%d (Score %d)", name, v.missed_rounds, limit,
                v.zide_score / 100);
  if (v.missed_rounds < limit) return false;
  v.demoted_at = now;
  ++v.demotion_count;
  // The streak starts over, so a further demotion needs a full new run of misses. From here on the
  // messages must use limit, as the count is already cleared.
  v.missed_rounds = 0;
  logging::Warn(logging::kCatConsensus, kEngineComponent,
                "*** DEMOTION: Validator %s nach %d verpassten Runden degradiert (Demotion #%d, "
                "Limit war %d dank Score %d) ***",
                name, limit, v.demotion_count, limit, v.zide_score / 100);
  // The task gets its own copies of hook, name, address and reason, so it does not depend on the
  // registry entry, which may change or vanish once the lock is released.
  if (hooks_.on_validator_demoted) {
    // Started under the lock but never waited for: the hook may call back into the engine.
    tasks_.StartTask([hook = hooks_.on_validator_demoted, n = v.name, address = v.address,
                      reason = util::Format("%d konsekutive Missed Leader-Rounds (Limit %d)", limit,
                                            limit)] { hook(n, address, reason); },
                     "validator-demoted");
  }
  // True means that this call demoted the validator; a miss that was merely counted returns false.
  return true;
}

void Engine::RestoreZideScore(std::string_view name, uint64_t score, uint64_t validated,
                              uint64_t mined) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it == validators_.end()) return;
  ValidatorInfo& v = it->second;
  // A missing score is rebuilt from the block counts, 10 points for each mined and 2 for each
  // validated block: 5 mined and 20 validated give 50 + 40 = 90. A score of 0 with no blocks stays
  // 0.
  if (score == 0 && (validated != 0 || mined != 0)) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // The bound is checked before multiplying, since the product could wrap and pass for a small
    // score. The sum below is guarded in the same way.
    const uint64_t from_mined = mined > max / 10 ? max : 10 * mined;
    const uint64_t from_validated = validated > max / 2 ? max : 2 * validated;
    score = from_mined > max - from_validated ? max : from_mined + from_validated;
  }
  // A restore can only raise values. If the engine has gathered more since it started, the larger
  // number stays, and the same holds for both block counters.
  v.zide_score = std::max(v.zide_score, score);
  // The counter and its last_ twin move together, so after a restore there is no difference
  // between them that could pass for new blocks.
  if (validated > v.blocks_validated) v.blocks_validated = v.last_blocks_validated = validated;
  if (mined > v.blocks_mined) v.blocks_mined = v.last_blocks_mined = mined;
  v.last_zide_score_update = now;
}

uint64_t Engine::GetZideScore(std::string_view name) const {
  util::ReaderLock lock(&mu_);
  const auto it = validators_.find(name);
  return it == validators_.end() ? 0 : it->second.zide_score;
}

uint64_t Engine::GetBlocksValidated(std::string_view name) const {
  util::ReaderLock lock(&mu_);
  const auto it = validators_.find(name);
  return it == validators_.end() ? 0 : it->second.blocks_validated;
}

std::map<std::string, uint64_t> Engine::GetAllZideScoresByAddress() const {
  util::ReaderLock lock(&mu_);
  std::map<std::string, uint64_t> out;
  // Names ascend and the first entry stays, so a shared address gives the lowest name's score
  // on every node.
  for (const auto& [name, v] : validators_) {
    // Entries with a score of 0 are skipped before they can claim an address. If n001 has 0 and
    // n002 has 50 at the same address, the address gets 50.
    if (v.zide_score != 0 && !v.address.empty()) out.emplace(v.address, v.zide_score);
  }
  return out;
}

// Sorts a copy of the registry, so no lock is held while sorting. Equal scores keep their name
// order because the sort is stable, which makes the ranking repeatable. If n exceeds the number of
// validators, all are returned.
std::vector<ValidatorInfo> Engine::GetTopValidatorsByZideScore(size_t n) const {
  std::vector<ValidatorInfo> all = GetAllValidatorInfos();  // in name order
  std::stable_sort(all.begin(), all.end(), [](const ValidatorInfo& a, const ValidatorInfo& b) {
    return a.zide_score > b.zide_score;
  });
  if (all.size() > n) all.resize(n);
  return all;
}

std::optional<boost::json::object> Engine::GetValidatorDisciplineInfo(std::string_view name) const {
  const util::WallTime now = clock_->Now();
  // The whole object is filled under one reader lock, so its numbers belong to the same moment. An
  // unknown name gives nullopt instead of an object of zeros.
  util::ReaderLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it == validators_.end()) return std::nullopt;
  const ValidatorInfo& v = it->second;
  boost::json::object o;
  o["reputation"] = v.reputation;
  // Both bounds belong to the better colour: 70 is gruen, 69 is gelb, 40 is still gelb and 39 is
  // rot.
  o["ampel"] = v.reputation >= 70 ? "gruen" : v.reputation >= 40 ? "gelb" : "rot";
  // The score is stored in hundredths, so 1250 is shown as 12.5.
  o["zide_score"] = static_cast<double>(v.zide_score) / 100.0;
  o["missed_rounds"] = v.missed_rounds;
  // Uses the same function as the demotion check, so missed_rounds next to it shows how far away a
  // demotion is.
  o["demotion_limit"] = DemotionLimit(v.zide_score);
  o["total_leader_rounds"] = v.total_leader_rounds;
  o["total_missed_rounds"] = v.total_missed_rounds;
  o["blocks_mined"] = v.blocks_mined;
  o["blocks_validated"] = v.blocks_validated;
  o["demotion_count"] = v.demotion_count;
  o["in_grace_period"] = now < v.grace_until;
  o["registered_at"] = TimeText(v.registered_at);
  // The decay is worked out for the present moment and only shown; the stored strikes do not
  // change, as the entry is read-only here.
  o["precommit_strikes"] = DecayedPreCommitStrikes(v, now);
  o["precommit_strikes_max"] = kMaxPreCommitStrikes;
  o["avg_latency_ms"] = v.avg_latency_ms;
  o["latency_samples"] = v.latency_samples;
  o["avg_ping_rtt_ms"] = v.avg_ping_rtt_ms;
  o["ping_rtt_samples"] = v.ping_rtt_samples;
  o["integrity_checks"] = v.integrity_checks;
  o["integrity_violations"] = v.integrity_violations;
  o["first_bond_time"] = TimeText(v.first_bond_time);
  return o;
}

// During bootstrap any registered miner is accepted, since there need not be a leader yet;
// afterwards only the current round's leader is. The height plays no part, so the caller has to
// make sure that the block belongs to the current round.
bool Engine::ValidateBlock(std::string_view miner, uint64_t /*height*/) const {
  util::ReaderLock lock(&mu_);
  if (is_bootstrap_) return validators_.contains(miner);
  return miner == current_leader_;
}

// --- Cooldowns.

void Engine::SetAddressCooldown(std::string_view address, uint64_t until_block) {
  // Read once and stored with the entry, as the time from which the fallback period runs.
  const util::WallTime now = clock_->Now();
  {
    util::WriterLock lock(&mu_);
    // A second call for the same address replaces the entry and restarts the fallback period, even
    // if the new end block is lower than the old one.
    cooldowns_.insert_or_assign(std::string(address), CooldownInfo{until_block, now});
  }
  // Only the first 8 and last 4 characters are logged. A shorter address is shown whole with an
  // empty tail, which also keeps the subtraction below from going under zero.
  const std::string_view head = address.size() < 8 ? address : address.substr(0, 8);
  const std::string_view tail =
      address.size() < 8 ? std::string_view() : address.substr(address.size() - 4);
  logging::Info(logging::kCatConsensus, kEngineComponent,
                "Cooldown fuer Adresse %s...%s bis Block #%d gesetzt (Fallback: %v)", head, tail,
                until_block, kCooldownFallback);
}

// The caller must hold mu_. Both conditions have to hold, so a cooldown ends with the block or
// with the fallback time, whichever comes first, and a chain that stands still cannot prolong it
// forever. The end block is already free: with until_block 100, height 99 is blocked and height
// 100 is not.
bool Engine::InCooldownLocked(std::string_view address, uint64_t height, util::WallTime now) const {
  const auto it = cooldowns_.find(address);
  return it != cooldowns_.end() && height < it->second.until_block &&
         now - it->second.set_at < kCooldownFallback;
}

bool Engine::IsAddressInCooldown(std::string_view address, uint64_t height) const {
  const util::WallTime now = clock_->Now();
  util::ReaderLock lock(&mu_);
  return InCooldownLocked(address, height, now);
}

// Returns 0 when no cooldown applies, also when an expired entry is still stored.
uint64_t Engine::GetAddressCooldownUntil(std::string_view address, uint64_t height) const {
  const util::WallTime now = clock_->Now();
  util::ReaderLock lock(&mu_);
  // The second lookup cannot miss, because the check has just found the entry and the lock is held
  // throughout.
  return InCooldownLocked(address, height, now) ? cooldowns_.find(address)->second.until_block : 0;
}

// Applies the same test as the lookups, so it removes exactly the entries that already count as
// over at this height. The answers for this height and moment do not change; only the memory is
// freed.
void Engine::CleanExpiredCooldowns(uint64_t height) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  for (auto it = cooldowns_.begin(); it != cooldowns_.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    it = InCooldownLocked(it->first, height, now) ? std::next(it) : cooldowns_.erase(it);
  }
}

void Engine::ClearAddressCooldown(std::string_view address) {
  util::WriterLock lock(&mu_);
  // Clearing an address without a cooldown does nothing, so callers need not check first.
  if (const auto it = cooldowns_.find(address); it != cooldowns_.end()) cooldowns_.erase(it);
}

// --- Observations.

void Engine::RecordLatency(std::string_view name, double ms) {
  // Written as a negation so that NaN is refused along with 0 and negative values; a single NaN
  // would otherwise stay in the running average for good.
  if (!(ms > 0)) return;
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it != validators_.end())
    AddSample(ms, &it->second.avg_latency_ms, &it->second.latency_samples);
}

void Engine::RecordPingRoundTripMs(std::string_view name, double ms) {
  if (!(ms > 0)) return;
  util::WriterLock lock(&mu_);
  // Only registered names are sampled; an unknown one does not create an entry.
  const auto it = validators_.find(name);
  if (it != validators_.end()) {
    AddSample(ms, &it->second.avg_ping_rtt_ms, &it->second.ping_rtt_samples);
  }
}

// Counts only that a check took place. A failed check is recorded by the method below, which does
// not raise this counter itself.
void Engine::RecordIntegrityCheck(std::string_view name) {
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it != validators_.end()) Bump(&it->second.integrity_checks);
}

// A single violation is enough to put the validator into the integrity category of
// ComputePeerReports, provided it has enough observations.
void Engine::RecordIntegrityViolation(std::string_view name) {
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it != validators_.end()) Bump(&it->second.integrity_violations);
}

// Builds both latency views, for ping times or for block propagation, so that they share one
// layout and differ in source fields, keys and texts. The caller must hold mu_.
boost::json::object Engine::LatencyAggregateLocked(bool ping) const {
  const std::string_view avg_key = ping ? "avg_rtt_ms" : "avg_latency_ms";
  const std::string_view min_key = ping ? "min_rtt_ms" : "min_latency_ms";
  const std::string_view max_key = ping ? "max_rtt_ms" : "max_latency_ms";
  const std::string_view total_key = ping ? "total_ping_samples" : "total_latency_samples";
  boost::json::object o;
  // The object is first filled as a complete answer for no data, so readers find every key either
  // way; the values are overwritten once a sample exists.
  o["measured"] = false;
  o[avg_key] = 0.0;
  o[min_key] = 0.0;
  o[max_key] = 0.0;
  o["remote_validators_with_samples"] = 0;
  o[total_key] = uint64_t{0};
  o["level"] = "yellow";
  o["green_max_ms"] = kLatencyGreenMaxMs;
  o["yellow_max_ms"] = kLatencyYellowMaxMs;
  o["scale_max_ms"] = kLatencyScaleMinMs;
  o["method"] = ping ? "ping_pong_unix_ms_echo" : "block_receive_minus_timestamp_ema_per_peer";
  o["note"] = ping ? "Noch keine Ping/Pong-RTT von Remote-Validatoren (Peer muss Pong mit Echo "
                     "senden)."
                   : "Noch keine Latenz-Stichproben von Remote-Validatoren (P2P-Bloecke mit "
                     "Sender).";
  int64_t count = 0;
  uint64_t total = 0;
  double sum = 0;
  double lo = 0;
  double hi = 0;
  for (const auto& [name, v] : validators_) {
    const uint64_t samples = ping ? v.ping_rtt_samples : v.latency_samples;
    // The local validator is left out, as its figures say nothing about the network, and so are
    // validators without samples, whose average of 0 would pull the mean down.
    if (v.is_local || samples == 0) continue;
    const double avg = ping ? v.avg_ping_rtt_ms : v.avg_latency_ms;
    // The first validator sets both bounds; starting from the initial 0 would keep the minimum at
    // 0.
    lo = count == 0 ? avg : std::min(lo, avg);
    hi = count == 0 ? avg : std::max(hi, avg);
    sum += avg;
    ++count;
    // Saturates like the counters themselves, as a sum of several large ones could wrap.
    total = samples > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + samples;
  }
  if (count == 0) return o;
  // A mean of the averages, in which each validator weighs the same however many samples it has:
  // 100 ms from 1000 samples and 300 ms from 10 give 200 ms.
  const double mean = sum / static_cast<double>(count);
  o["measured"] = true;
  o[avg_key] = mean;
  o[min_key] = lo;
  o[max_key] = hi;
  o["remote_validators_with_samples"] = count;
  o[total_key] = total;
  // The bounds belong to the better level: exactly 500 ms is green and exactly 2000 ms is yellow.
  o["level"] = mean > kLatencyYellowMaxMs ? "red" : mean > kLatencyGreenMaxMs ? "yellow" : "green";
  // Leaves 15 percent of room above the slowest validator but does not go below 3000: a maximum of
  // 2000 ms would give 2300 and stays at 3000, while 4000 ms gives 4600.
  o["scale_max_ms"] = std::max(kLatencyScaleMinMs, 1.15 * hi);
  o["note"] = ping ? "Roundtrip: Sender-Zeitstempel (Unix ms) im Ping, Echo im Pong; RTT = "
                     "Empfang minus gesendeter Stempel. Unabhaengig von Block-Propagierung."
                   : "Mittel aus je Validator geglaetteter EMA (alpha 0.1): Zeit zwischen "
                     "Block-Timestamp und lokalem Empfang, nur fuer frische Bloecke. Timestamp "
                     "hat Sekunden-Aufloesung.";
  return o;
}

boost::json::object Engine::GetRemotePropagationLatencyAggregate() const {
  util::ReaderLock lock(&mu_);
  return LatencyAggregateLocked(false);
}

boost::json::object Engine::GetRemotePingRTTAggregate() const {
  util::ReaderLock lock(&mu_);
  return LatencyAggregateLocked(true);
}

std::vector<core::Transaction> Engine::ComputePeerReports(const core::Wallet* signer,
                                                          uint64_t height,
                                                          int64_t timestamp) const {
  std::vector<core::Transaction> out;
  if (signer == nullptr) return out;
  // This clock is used only to judge silence. The timestamp written into reports and transactions
  // comes from the caller, so nodes given the same value produce the same text.
  const util::WallTime now = clock_->Now();
  std::vector<core::PeerReportData> reports;
  {
    util::ReaderLock lock(&mu_);
    // Name order (the registry's), so that every node reports the same validators.
    for (const auto& [name, v] : validators_) {
      // The cap counts selected reports and not validators looked at, so those that are skipped
      // use up no place.
      if (reports.size() >= kMaxPeerReports) break;
      if (v.is_local) continue;
      // Mined blocks, validated blocks and latency samples are added up as evidence of contact,
      // saturating at the maximum. Ping samples are not part of the sum.
      uint64_t observations = v.blocks_mined;
      for (const uint64_t add : {v.blocks_validated, v.latency_samples}) {
        observations = add > std::numeric_limits<uint64_t>::max() - observations
                           ? std::numeric_limits<uint64_t>::max()
                           : observations + add;
      }
      // Too little has been seen of this validator to judge it, and this applies even when a
      // violation is on record.
      if (observations < kMinReportObservations) continue;
      core::PeerReportData r;
      // The first matching ground wins, so a validator gets at most one report: integrity before
      // offline, then missed leader rounds, then latency. One that is both offline and slow is
      // reported as offline only.
      if (v.integrity_violations > 0) {
        r.category = core::kReportIntegrityFail;
        r.integrity_violations = v.integrity_violations;
      } else if (v.last_seen != util::WallTime{} && now - v.last_seen > kOfflineAfter &&
                 v.is_active) {
        r.category = core::kReportOffline;
        // Kept as a fraction: 630 seconds are 10.5 minutes. A validator whose last_seen was never
        // set does not get here, since its silence would be counted from the epoch.
        r.last_seen_minutes_ago =
            std::chrono::duration<double, std::ratio<60>>(now - v.last_seen).count();
      } else if (v.missed_rounds >= kMissedLeaderReportRounds) {
        r.category = core::kReportMissedLeader;
        // The cast cannot turn a negative count into a huge one, because the branch requires at
        // least 10.
        r.missed_rounds = static_cast<uint64_t>(v.missed_rounds);
      } else if (v.latency_samples >= kLatencyReportMinSamples &&
                 v.avg_latency_ms > kLatencyYellowMaxMs) {
        r.category = core::kReportLatencyHigh;
        r.avg_latency_ms = v.avg_latency_ms;
      } else {
        continue;
      }
      // Name and address are copied into the report, so the signing loop needs nothing from the
      // registry after the lock is released.
      r.target = name;
      r.target_address = v.address;
      r.observations = observations;
      r.block_height = height;
      r.timestamp = timestamp;
      reports.push_back(std::move(r));
    }
  }
  // Signing is slow and needs no engine state.
  for (const core::PeerReportData& r : reports) {
    // A report that cannot be signed is logged and left out, and the rest go on. No other
    // validator takes its place, so the result can be shorter than the selection.
    auto tx = core::CreatePeerReportTX(*signer, r.target_address, r, timestamp);
    if (!tx.ok()) {
      logging::Warn(logging::kCatConsensus, kEngineComponent,
                    "Peer-Report fuer %s nicht signiert: %v", r.target, tx.error());
      continue;
    }
    out.push_back(std::move(*tx));
  }
  return out;
}

}  // namespace zovuduv::consensus
