// The Engine's rounds: the round builder, installing, peeking at, completing and resetting
// rounds, the per-validator round counters and the two views of the round state.
#include <algorithm>
#include <limits>
#include <utility>

#include "config/slot_clock.h"
#include "consensus/collector.h"
#include "consensus/engine.h"
#include "consensus/standing.h"
#include "consensus/time_fields.h"
#include "logging/logger.h"
#include "util/hex.h"
#include "util/sha256.h"
#include "util/strings.h"
#include "util/time_text.h"

namespace zovuduv::consensus {
namespace {

// Leader and committee draws start from different texts, so a committee seed differs from the
// leader seed even where both take the same number.
constexpr std::string_view kSeedText = "zovuduv";
constexpr std::string_view kCommitteeSeedText = "zovuduv-committee";
// Compared with the chain height, not the round: height 30, which builds round 31, is the last one
// served by plain rotation. Pools above kWeightedScheduleMaxNames use the hash mode at every
// height. Nodes must agree on this value, or they pick different leaders.
constexpr uint64_t kRoundRobinMaxHeight = 30;
// Both conditions must hold before strikes fade: at least 8 misses, and the last one more than 300
// seconds ago. Seven old misses stay on the record.
constexpr int kStrikeDecayMinMisses = 8;
constexpr util::Nanos kStrikeDecayAfter = std::chrono::seconds(300);
// Upper limit for the proposal phase; BuildRoundLocked cuts it shorter where the attempt itself
// ends earlier.
constexpr util::Nanos kProposalWindow = std::chrono::seconds(4);

// PoolsLocked writes its leader text in this same form, commas between names and none at the end.
// Keep the two alike, or the pool hash in the log and the one in LeaderSnapshot stop matching.
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out;
}

// 16 hex digits: the first 8 bytes of SHA-256 of the text.
std::string ShortDigest(std::string_view text) {
  const util::Sha256Digest d = util::Sha256(text);
  return util::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

// An unset map gives "nil" while an empty one gives the digest of an empty text, so the two can be
// told apart. A map of a to 1 and b to 2 is hashed as "a=1,b=2,", and its name order makes equal
// maps give equal digests.
std::string WeightsDigest(const std::optional<NameWeights>& m) {
  if (!m) return "nil";
  std::string text;
  for (const auto& [name, value] : *m) {  // ascending names
    text += name;
    text += '=';
    text += std::to_string(value);
    text += ',';
  }
  return ShortDigest(text);
}

boost::json::array StringArray(const std::vector<std::string>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

// Takes the list by value, so the caller's order is left as it was.
std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  // Compares against the room left above a, because testing a + b itself would come too late: the
  // unsigned sum would already have wrapped.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// a + r + 3s, the per-attempt seed number; saturates on slot numbers from far out.
uint64_t AttemptNumber(uint64_t attempt, uint64_t round, uint64_t slot) {
  // The division tests for overflow before multiplying. Attempt 1 of round 101 in slot 200 gives 1
  // + 101 + 600 = 702.
  const uint64_t triple = slot > std::numeric_limits<uint64_t>::max() / 3
                              ? std::numeric_limits<uint64_t>::max()
                              : 3 * slot;
  return SaturatingAdd(SaturatingAdd(attempt, round), triple);
}

std::string UtcClockText(util::WallTime t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The remainder of a negative count is negative in C++, so a day is added and the remainder
  // taken again. One millisecond before the epoch becomes 86,399,999 and prints as 23:59:59.999.
  const int64_t day_ms = ((ms % 86'400'000) + 86'400'000) % 86'400'000;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(day_ms / 3'600'000),
                static_cast<int>(day_ms / 60'000 % 60), static_cast<int>(day_ms / 1000 % 60),
                static_cast<int>(day_ms % 1000));
  return buf;
}

// Copies the strings into `out`, reusing the strings it already holds.
template <typename Range, typename Get>
void AssignStrings(std::vector<std::string>* out, const Range& items, Get get) {
  // Resizing first leaves exactly one string per item: surplus ones from a longer earlier round go
  // away, and the kept ones are assigned over.
  out->resize(std::size(items));
  size_t i = 0;
  for (const auto& item : items) (*out)[i++] = get(item);
}

}  // namespace

// Keeps the one round record dropped last. Thread-safety: any thread may drop a record; the
// lock guards only the spare and is never held while calling out.
class RoundRecycler {
 public:
  // Moving out of the unique_ptr leaves the spare null, so two callers can't get the same record.
  // Returns null when there is no spare, and the caller must then allocate.
  std::unique_ptr<RoundInfo> Take() ZV_EXCLUDES(mu_) {
    util::MutexLock lock(&mu_);
    return std::move(spare_);
  }
  void Give(RoundInfo* r) ZV_EXCLUDES(mu_) {
    // Declared before the lock and so destroyed after it is released: a surplus record is deleted
    // outside the lock. If the spare slot was free, the swap leaves null here and nothing is
    // deleted.
    std::unique_ptr<RoundInfo> old(r);
    util::MutexLock lock(&mu_);
    if (spare_ == nullptr) spare_.swap(old);
  }

 private:
  util::Mutex mu_;
  std::unique_ptr<RoundInfo> spare_ ZV_GUARDED_BY(mu_);
};

// What BuildRoundLocked hands back: the finished round plus details that StartNewRound needs for
// its log line.
struct Engine::RoundBuild {
  std::shared_ptr<const RoundInfo> info;
  std::shared_ptr<const ResolvedPools> pools;  // the pools it was drawn from, in name order
  int64_t leader_idx = 0;                      // the drawn leader, before passing the lead on
  // Points at string literals, so the view stays valid however long the build result is kept.
  std::string_view mode;
};

// Yields one entry for each name given, including names the registry lacks. Those become
// placeholders with a name and no address, so the positions of the others don't shift on a node
// whose registry is behind. The caller holds mu_, shared or exclusive.
std::vector<ValidatorInfo> Engine::ResolvePoolLocked(const std::vector<std::string>& names,
                                                     std::vector<std::string>* missing) const {
  // Name order, whatever order the pool came in: the draws index into this list, and every
  // node must index the same list.
  std::vector<ValidatorInfo> pool;
  pool.reserve(names.size());
  // Both lists are in name order: one walk over the registry instead of a search per name.
  auto it = validators_.begin();
  for (const std::string& name : Sorted(names)) {
    while (it != validators_.end() && it->first < name) ++it;
    // Name and address are all that is copied from the registry; counters and flags in the pool
    // entry keep their defaults and must not be read as the validator's real state.
    ValidatorInfo& v = pool.emplace_back();
    v.name = name;
    if (it != validators_.end() && it->first == name) {
      v.address = it->second.address;
    } else if (missing != nullptr) {
      missing->push_back(name);
    }
  }
  return pool;
}

// Returns the cached pools without checking whether their inputs have changed. Code that changes
// the pool names, the weights or the set of registry entries must therefore clear resolved_pools_,
// or the draws go on using old lists and the record pointers may dangle. Needs the exclusive lock,
// since it may fill the cache.
std::shared_ptr<const Engine::ResolvedPools> Engine::PoolsLocked() {
  if (resolved_pools_ != nullptr) return resolved_pools_;
  auto p = std::make_shared<ResolvedPools>();
  // A named object rather than a temporary, so that the references below can bind to it or to the
  // chain's map without copying either.
  const NameWeights no_weights;
  const NameWeights& credit = chain_credit_levels_ ? *chain_credit_levels_ : no_weights;
  const NameWeights& committee = chain_committee_weights_ ? *chain_committee_weights_ : no_weights;
  if (chain_miner_names_) p->leaders = ResolvePoolLocked(*chain_miner_names_, &p->missing);
  auto rec = validators_.begin();
  for (const ValidatorInfo& v : p->leaders) {  // name order, as the registry
    while (rec != validators_.end() && rec->first < v.name) ++rec;
    // The records list runs parallel to leaders, with null for a placeholder. The pointers reach
    // into the registry itself, so that BuildRoundLocked can fade strikes there.
    p->records.push_back(rec != validators_.end() && rec->first == v.name ? &rec->second : nullptr);
    p->leader_weights.push_back(LeaderDrawWeight(credit, v.name));
    // Worked out for the miners as well, since they stand in as attesters when the attester pool
    // is too small.
    p->leader_committee_weights.push_back(CommitteeDrawWeight(committee, v.name));
  }
  for (size_t i = 0; i < p->leaders.size(); ++i) {
    if (i > 0) p->leader_text += ',';
    p->leader_text += p->leaders[i].name;
  }
  p->leader_text_digest = ShortDigest(p->leader_text);
  // Missing attesters aren't collected, so the drift warning in StartNewRound speaks of the miner
  // pool alone.
  if (chain_attester_names_) p->attesters = ResolvePoolLocked(*chain_attester_names_, nullptr);
  for (const ValidatorInfo& v : p->attesters) {
    p->attester_committee_weights.push_back(CommitteeDrawWeight(committee, v.name));
  }
  resolved_pools_ = std::move(p);
  return resolved_pools_;
}

// Draws leader, round validators and committee, and fills a round record without installing it;
// the current round fields are left to StartNewRound. It does have side effects under mu_: it may
// fill the pool cache and clears faded strikes. Returns nullopt when the pool or the committee has
// fewer than kMinRoundValidators members.
std::optional<Engine::RoundBuild> Engine::BuildRoundLocked(uint64_t height, uint64_t round,
                                                           uint64_t slot, uint64_t attempt,
                                                           util::WallTime first_attempt_start) {
  RoundBuild b;
  const std::shared_ptr<const ResolvedPools> pools = PoolsLocked();
  const std::vector<ValidatorInfo>& pool = pools->leaders;
  b.pools = pools;
  const size_t n = pool.size();
  if (n < kMinRoundValidators) {
    logging::Warn(logging::kCatConsensus, kEngineComponent,
                  "buildRound NIL: activeValidators=%d < %d (chainMiners=%d missing=%v)", n,
                  kMinRoundValidators, chain_miner_names_ ? chain_miner_names_->size() : 0,
                  pools->missing);
    return std::nullopt;
  }
  // Goes into the record and the log. The leader and subset draws below use a seed made from the
  // round alone, so that their base stays put while the attempt moves the leader on by the offset.
  const std::string seed = GenerateSeed(kSeedText, AttemptNumber(attempt, round, slot));

  // Number of places the lead moves on from the drawn base: the attempt plus three for each slot
  // since the first attempt. Attempt 1 two slots later gives 1 + 0 + 6 = 7. Without a start time,
  // or with a slot before it, the attempt alone counts, which also keeps the unsigned subtraction
  // below from wrapping.
  uint64_t offset = attempt;
  if (first_attempt_start != util::WallTime{}) {
    const uint64_t first_slot = config::ConsensusCurrentSlot(first_attempt_start);
    if (slot >= first_slot) offset = AttemptNumber(attempt, 0, slot - first_slot);
  }

  // The round validators as pointers into the pool, in name order.
  std::vector<const ValidatorInfo*> round_validators;
  int64_t idx = 0;
  if (n > kWeightedScheduleMaxNames) {
    b.mode = "hash";
    // Takes 67 percent of the pool, rounded down: 101 names give 6767 / 100 = 67. If that falls
    // below the minimum, the whole pool is taken, and the cap is applied last so that it holds in
    // both cases.
    int64_t k = static_cast<int64_t>(n) * 67 / 100;
    if (k < static_cast<int64_t>(kMinRoundValidators)) k = static_cast<int64_t>(n);
    k = std::min<int64_t>(k, kMaxRoundValidators);
    // Made from the round number alone, so the attempts of a round share one subset and differ in
    // who leads it.
    const std::string round_seed = GenerateSeed(kSeedText, round);
    round_validators = SelectValidatorSubsetRefs(pool, round_seed, k);
    // The cached draw weights of the pool are those of the members at their pool positions.
    std::vector<int64_t> weights;
    weights.reserve(round_validators.size());
    for (const ValidatorInfo* v : round_validators) {
      // The subtraction gives a pool position because the selected pointers refer to elements of
      // the pool's own array. Pointers to copies would make it meaningless.
      weights.push_back(pools->leader_weights[static_cast<size_t>(v - pool.data())]);
    }
    const auto size = static_cast<uint64_t>(round_validators.size());
    const auto base = static_cast<uint64_t>(WeightedLeaderSelectByDrawWeights(weights, round_seed));
    // The index counts within the selected subset, not the pool. Reducing the offset first keeps
    // the sum from wrapping even when the offset is saturated: with size 5, base 4 and offset 7
    // this is (4 + 2) % 5 = 1.
    idx = static_cast<int64_t>((base + offset % size) % size);
  } else {
    round_validators.reserve(n);
    for (const ValidatorInfo& v : pool) round_validators.push_back(&v);
    // Small pools take part in full, in name order, so here an index into the round validators is
    // also an index into the pool and its weights.
    if (height > kRoundRobinMaxHeight) {
      b.mode = "weighted";
      const auto base = static_cast<uint64_t>(
          WeightedLeaderSelectByDrawWeights(pools->leader_weights, GenerateSeed(kSeedText, round)));
      idx = static_cast<int64_t>((base + offset % n) % n);
    } else {
      b.mode = "rr";
      // Plain rotation by round number: round 31 with 4 validators and offset 1 gives (3 + 1) % 4
      // = 0.
      idx = static_cast<int64_t>((round % n + offset % n) % n);
    }
  }
  // Kept before the step below, so in the log leader_idx can point one place before the leader
  // named beside it.
  b.leader_idx = idx;

  // Old strikes of a validator that has stopped missing fade, so that one bad spell does not
  // demote it hours later.
  const util::WallTime now = clock_->Now();
  for (ValidatorInfo* v : pools->records) {
    // Placeholders have no record and are skipped, as are records without a time for their last
    // miss. This runs for a peek too, which is one reason PeekRoundInfo takes the writer lock.
    if (v != nullptr && v->missed_rounds >= kStrikeDecayMinMisses &&
        v->last_missed_at != util::WallTime{} && now - v->last_missed_at > kStrikeDecayAfter) {
      v->missed_rounds = 0;
    }
  }

  size_t leader_pos = static_cast<size_t>(idx);
  // The validator at the front of the recent miners doesn't lead again at once: the lead passes to
  // the next place, from the last back to the first. With a single validator there is nobody to
  // pass it to. PeekLeaders applies the same step, so change both together.
  if (round_validators.size() > 1 && recent_block_miners_ && !recent_block_miners_->empty() &&
      recent_block_miners_->front() == round_validators[leader_pos]->name) {
    leader_pos = (leader_pos + 1) % round_validators.size();
  }
  const ValidatorInfo& leader = *round_validators[leader_pos];

  const size_t attesters_given = chain_attester_names_ ? chain_attester_names_->size() : 0;
  // Too few attesters make the miner pool stand in for them. The list and its weights must be
  // switched together, since the weights are matched to members by position.
  const bool own_attesters = pools->attesters.size() >= kMinRoundValidators;
  const std::vector<ValidatorInfo>& attesters = own_attesters ? pools->attesters : pool;
  // This seed takes in attempt and slot, so the committee is drawn anew when either changes,
  // unlike the round validators.
  const std::vector<const ValidatorInfo*> committee = SelectAttestationCommitteeByDrawWeights(
      attesters, &leader, GenerateSeed(kCommitteeSeedText, AttemptNumber(attempt, round, slot)),
      own_attesters ? pools->attester_committee_weights : pools->leader_committee_weights);
  if (committee.size() < kMinRoundValidators) {
    logging::Warn(logging::kCatConsensus, kEngineComponent,
                  "buildRound NIL: committeeValidators=%d < %d (attestationPool=%d "
                  "chainAttesters=%d activeValidators=%d)",
                  committee.size(), kMinRoundValidators, attesters.size(), attesters_given, n);
    return std::nullopt;
  }

  // Shared ownership, because the deleter of each round record holds the recycler too. A record
  // kept by a reader beyond the Engine's life still has somewhere to go back to.
  if (round_recycler_ == nullptr) round_recycler_ = std::make_shared<RoundRecycler>();
  // Comes back null on first use and also while readers still hold the earlier rounds; a fresh
  // record is then allocated.
  std::unique_ptr<RoundInfo> record = round_recycler_->Take();
  if (record == nullptr) record = std::make_unique<RoundInfo>();
  // Every field is written below: a recycled record keeps nothing of its last round.
  RoundInfo* const info = record.get();
  // A field added to RoundInfo has to be assigned in this block as well, or it would carry over a
  // value from an earlier round.
  info->round = round;
  info->slot = slot;
  info->leader = leader.name;
  info->leader_address = leader.address;
  const auto name_of = [](const ValidatorInfo* v) -> const std::string& { return v->name; };
  const auto address_of = [](const ValidatorInfo* v) -> const std::string& { return v->address; };
  AssignStrings(&info->validators, round_validators, name_of);
  AssignStrings(&info->validator_addresses, round_validators, address_of);
  AssignStrings(&info->attestation_committee, committee, name_of);
  AssignStrings(&info->attestation_addresses, committee, address_of);
  // Times come from slot and attempt, not from the local clock, so building the same attempt a
  // moment later gives the same times.
  info->attempt_start = info->timestamp = config::ConsensusAttemptStartTimeForSlot(slot, attempt);
  info->slot_start = config::ConsensusSlotStartTime(slot);
  info->slot_end = config::ConsensusSlotEndTime(slot);
  info->first_attempt_start = first_attempt_start;
  info->seed = seed;
  info->attempt = attempt;
  const util::WallTime deadline = config::ConsensusAttemptDeadlineForSlot(slot, attempt);
  // The earlier of the two ends wins: if an attempt lasted 3 seconds, proposals would close after
  // 3, and if it lasted 10, after 4. Attestations may run to the end of the attempt.
  info->proposal_deadline = std::min(info->attempt_start + kProposalWindow, deadline);
  info->attestation_deadline = info->attempt_deadline = deadline;

  // From here the record is shared and read-only. The unique_ptr gives it up, and the deleter
  // returns it to the recycler instead of freeing it.
  b.info = std::shared_ptr<const RoundInfo>(record.release(),
                                            [recycler = round_recycler_](const RoundInfo* r) {
                                              // Created non-const above; the last holder hands it
                                              // back.
                                              recycler->Give(const_cast<RoundInfo*>(r));
                                            });
  return b;
}

// Shows the round that would follow the given height, without touching the current one. The slot's
// own start counts as the first attempt. Returns null when no round can be built.
std::shared_ptr<const RoundInfo> Engine::PeekRoundInfo(uint64_t height, uint64_t slot,
                                                       uint64_t attempt) {
  util::WriterLock lock(&mu_);
  auto b = BuildRoundLocked(height, SaturatingAdd(height, 1), slot, attempt,
                            config::ConsensusSlotStartTime(slot));
  return b ? b->info : nullptr;
}

// Picks slot and attempt from the clock and the last block, builds the round for height + 1 and
// installs it. The writer lock is held throughout, so readers don't see the half-set state in
// between.
std::shared_ptr<const RoundInfo> Engine::StartNewRound(std::string_view last_block_hash,
                                                       uint64_t height, int64_t last_block_unix) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  // Uses the greater of the two heights, so a node that is behind doesn't take itself to be in
  // bootstrap once it has seen a taller network.
  is_bootstrap_ = std::max(height, max_seen_network_height_) <= kBootstrapMaxHeight;
  {
    const std::shared_ptr<const ResolvedPools> pools = PoolsLocked();
    const std::vector<ValidatorInfo>& pool = pools->leaders;
    const std::vector<std::string>& missing = pools->missing;
    if (!missing.empty()) {
      logging::Warn(logging::kCatConsensus, kEngineComponent,
                    "[POOL-DRIFT] %d/%d Validators im chainMinerNames-Pool fehlen in "
                    "AllValidators — Placeholder aktiv (stable index): [%s]",
                    missing.size(), pool.size(), Joined(missing));
    }
    // Leaves before the round fields are touched, so a round installed earlier stays as it is. A
    // failure in the build further down clears it instead.
    if (pool.size() < kMinRoundValidators) return nullptr;
  }
  current_round_ = SaturatingAdd(height, 1);
  uint64_t slot = config::ConsensusCurrentSlot(now);
  const util::WallTime last_block_time{std::chrono::seconds(last_block_unix)};
  // A slot that already has the last block, or lies before it, isn't used again: with the last
  // block and the clock both in slot 50, the round goes to slot 51. A block time of zero or less
  // counts as unknown and skips the test.
  if (last_block_unix > 0 && config::ConsensusCurrentSlot(last_block_time) >= slot) {
    slot = SaturatingAdd(config::ConsensusCurrentSlot(last_block_time), 1);
  }
  const uint64_t previous_slot = current_slot_;
  current_slot_ = slot;
  const util::WallTime slot_start = config::ConsensusSlotStartTime(slot);
  // When the slot was moved ahead, the clock's attempt belongs to the slot still running, so the
  // new one starts from attempt 0.
  round_attempt_ = now < slot_start ? 0 : config::CurrentConsensusAttempt(now);
  // Repeated calls for the same height and slot keep the first start time, from which
  // BuildRoundLocked counts slots. A new height or slot starts the count again.
  if (height != last_chain_height_ || slot != previous_slot) {
    last_chain_height_ = height;
    first_attempt_start_ = slot_start;
  }
  last_block_hash_ = last_block_hash;
  round_start_time_ = config::ConsensusAttemptStartTimeForSlot(slot, round_attempt_);
  round_active_ = true;

  auto b =
      BuildRoundLocked(height, current_round_, current_slot_, round_attempt_, first_attempt_start_);
  // Undoes the activation above and drops leader, validators and record together, so no query
  // answers from the previous round. The round, slot and attempt numbers stay at their new values.
  if (!b) {
    round_active_ = false;
    current_leader_.clear();
    active_validators_.clear();
    current_round_info_ = nullptr;
    return nullptr;
  }
  const RoundInfo& info = *b->info;
  // Leader and validators are also held outside the record, where IsLeader and IsActiveValidator
  // read them. They have to be replaced along with it.
  active_validators_ = info.validators;
  current_leader_ = info.leader;
  current_round_info_ = b->info;
  const int64_t age_ms =
      last_block_unix <= 0
          ? 0
          : std::chrono::duration_cast<std::chrono::milliseconds>(now - last_block_time).count();
  const size_t pool_size = b->pools->leaders.size();
  const std::string& pool_text = b->pools->leader_text;
  // The quorum fields of this line carry the round validators, whereas "quorum" in LeaderSnapshot
  // lists the attestation committee.
  logging::Info(logging::kCatConsensus, "LeaderPick",
                "[LEADER-PICK] wall=%s round=%d attempt=%d seed=%s last_ts=%d age_ms=%d "
                "pool_size=%d pool_hash=%s active_size=%d missing=%d quorum_size=%d mode=%s "
                "leader=%s leader_idx=%d pool=[%s] quorum=[%s]",
                UtcClockText(now), current_round_, round_attempt_, info.seed.substr(0, 16),
                last_block_unix, age_ms, pool_size, b->pools->leader_text_digest, pool_size,
                b->pools->missing.size(), info.validators.size(), b->mode, info.leader,
                b->leader_idx, pool_text, Joined(info.validators));
  return b->info;
}

// Forecasts leaders for offsets 0 to n - 1 of the current round by a weighted draw over the whole
// pool; the slot argument is ignored. Returns an empty list when n is below 1 or the pool is unset
// or too small.
std::vector<std::string> Engine::PeekLeaders(uint64_t /*slot*/, int n) const {
  util::ReaderLock lock(&mu_);
  std::vector<std::string> out;
  if (n < 1 || !chain_miner_names_ || chain_miner_names_->size() < kMinRoundValidators) return out;
  // A shared lock cannot fill the cache; without one the pool is resolved for this call.
  std::vector<ValidatorInfo> resolved;
  if (resolved_pools_ == nullptr) resolved = ResolvePoolLocked(*chain_miner_names_, nullptr);
  const std::vector<ValidatorInfo>& pool =
      resolved_pools_ != nullptr ? resolved_pools_->leaders : resolved;
  if (pool.size() < kMinRoundValidators) return out;
  const NameWeights no_weights;
  const auto size = static_cast<uint64_t>(pool.size());
  const auto base = static_cast<uint64_t>(
      WeightedLeaderSelect(pool, GenerateSeed(kSeedText, current_round_),
                           chain_credit_levels_ ? *chain_credit_levels_ : no_weights));
  // Wraps round the pool, so an n above its size repeats names. With 4 names, base 3 and n = 3 the
  // places are 3, 0, 1; if place 0 mined the latest block, they become 3, 1, 1.
  for (int j = 0; j < n; ++j) {
    uint64_t i = (base + static_cast<uint64_t>(j) % size) % size;
    if (recent_block_miners_ && !recent_block_miners_->empty() &&
        recent_block_miners_->front() == pool[i].name) {
      i = (i + 1) % size;
    }
    out.push_back(pool[i].name);
  }
  return out;
}

// Drops a round whose height the chain has already reached. With round 101 installed, height 100
// leaves it alone and height 101 clears it and moves the counter to 102. Without a record, an
// active round is left alone. No new round is built here; that takes a call to StartNewRound.
void Engine::ResetRoundIfStaleTip(uint64_t height) {
  util::WriterLock lock(&mu_);
  const bool stale = current_round_info_ ? height >= current_round_info_->round
                                         : !round_active_ && height >= current_round_;
  if (!stale) return;
  const uint64_t round = current_round_info_ ? current_round_info_->round : current_round_;
  // Refers to the string inside the record or the member, so the log call has to come before both
  // are cleared below.
  const std::string& leader = current_round_info_ ? current_round_info_->leader : current_leader_;
  const uint64_t attempt = current_round_info_ ? current_round_info_->attempt : round_attempt_;
  logging::Warn(logging::kCatConsensus, kEngineComponent,
                "Stale Round-State reset: round=%d <= chainHeight=%d expected_round=%d leader=%s "
                "attempt=%d active=%v",
                round, height, SaturatingAdd(height, 1), leader, attempt, round_active_);
  current_round_ = SaturatingAdd(height, 1);
  last_chain_height_ = height;
  round_active_ = false;
  current_round_info_ = nullptr;
  current_leader_.clear();
  active_validators_.clear();
  round_attempt_ = 0;
  round_start_time_ = util::WallTime{};
}

// Marks the round as over but keeps its record, leader and validators, which the views go on
// showing. The values are copied out under the lock so that the logging happens after its release.
void Engine::CompleteRound() {
  uint64_t round = 0;
  std::string leader;
  {
    util::WriterLock lock(&mu_);
    round_active_ = false;
    round = current_round_;
    leader = current_leader_;
  }
  boost::json::object fields;
  fields["round"] = round;
  fields["leader"] = leader;
  logging::WithFields(logging::kInfo, logging::kCatConsensus, kEngineComponent, fields,
                      "Runde abgeschlossen");
}

// Null once the round is complete, although the record is still held. A caller's pointer keeps its
// record unchanged through later rounds, because it isn't recycled before the last holder lets go.
std::shared_ptr<const RoundInfo> Engine::GetCurrentRoundInfo() const {
  util::ReaderLock lock(&mu_);
  return round_active_ ? current_round_info_ : nullptr;
}

bool Engine::IsRoundActive() const {
  util::ReaderLock lock(&mu_);
  return round_active_;
}

// Doesn't look at round_active_, so the leader of a completed round still counts until the round
// is replaced or reset.
bool Engine::IsLeader(std::string_view name) const {
  util::ReaderLock lock(&mu_);
  return name == current_leader_;
}

// Checks the round validators, not the attestation committee.
bool Engine::IsActiveValidator(std::string_view name) const {
  util::ReaderLock lock(&mu_);
  return std::find(active_validators_.begin(), active_validators_.end(), name) !=
         active_validators_.end();
}

// --- Per-validator round counters.

void Engine::RecordMinedBlock(std::string_view name) {
  // Fetched before mu_ is taken, so that the lookup doesn't lengthen the time the writer lock is
  // held.
  const int bonds = PrefetchBondCount(name);
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  // Names without a registry record are ignored; no record is created for them.
  if (it == validators_.end()) return;
  ValidatorInfo& v = it->second;
  v.blocks_mined = SaturatingAdd(v.blocks_mined, 1);
  v.total_leader_rounds = SaturatingAdd(v.total_leader_rounds, 1);
  // A mined block clears both kinds of strikes. Counters are changed ahead of the two updates
  // below, which are handed the record in its new state.
  v.missed_rounds = 0;
  v.no_pre_commit_strikes = 0;
  v.last_seen_block = now;
  UpdateReputation(&v, bonds, now);
  UpdateZideScore(&v, bonds, now);
}

// Raises the validation count and refreshes one score; strikes, reputation and last_seen_block
// stay as they were.
void Engine::RecordValidatedBlock(std::string_view name) {
  const int bonds = PrefetchBondCount(name);
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it == validators_.end()) return;
  it->second.blocks_validated = SaturatingAdd(it->second.blocks_validated, 1);
  UpdateZideScore(&it->second, bonds, now);
}

void Engine::ResetPreCommitStrikes(std::string_view name) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it == validators_.end()) return;
  // Set even when there are no strikes to clear, so the call also serves as a sign of life.
  it->second.last_seen_block = now;
  if (it->second.no_pre_commit_strikes > 0) it->second.no_pre_commit_strikes = 0;
}

// Clears the leader misses alone; pre-commit strikes are counted separately and last_missed_at
// keeps its time.
void Engine::ResetMissedLeaderRounds(std::string_view name) {
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it != validators_.end() && it->second.missed_rounds > 0) it->second.missed_rounds = 0;
}

void Engine::RecordPreCommitMissed(std::string_view name) {
  const util::WallTime now = clock_->Now();
  util::WriterLock lock(&mu_);
  const auto it = validators_.find(name);
  if (it == validators_.end()) return;
  // The stored count isn't capped here, so the log may show more strikes than the maximum printed
  // beside it.
  ++it->second.no_pre_commit_strikes;
  it->second.last_no_pre_commit_at = now;
  logging::Warn(logging::kCatConsensus, kEngineComponent,
                "PreCommit-Miss: Leader %s reagiert nicht → %d/%d Schlechtpunkte", name,
                it->second.no_pre_commit_strikes, kMaxPreCommitStrikes);
}

// Gives the strikes as decayed by now, without changing the stored count, so the result can differ
// from the raw number in the miss log. An unknown name has 0.
int Engine::GetNoPreCommitStrikes(std::string_view name) const {
  const util::WallTime now = clock_->Now();
  util::ReaderLock lock(&mu_);
  const auto it = validators_.find(name);
  return it == validators_.end() ? 0 : DecayedPreCommitStrikes(it->second, now);
}

// --- Views.

boost::json::object Engine::LeaderSnapshot() const {
  const util::WallTime now = clock_->Now();
  util::ReaderLock lock(&mu_);
  // The record is used whether or not the round is active, so after CompleteRound the view still
  // shows the finished round; "round_active" tells the two apart.
  const RoundInfo* r = current_round_info_.get();
  boost::json::object o;
  o["wall_clock"] = TimeText(now);
  o["current_round"] = current_round_;
  o["current_slot"] = current_slot_;
  o["current_attempt"] = round_attempt_;
  o["current_leader"] = current_leader_;
  o["current_leader_address"] = r != nullptr ? r->leader_address : std::string();
  o["round_active"] = round_active_;
  o["round_start"] = TimeText(round_start_time_);
  o["last_block_hash"] = last_block_hash_;
  o["last_chain_height"] = last_chain_height_;
  // Sorted from the chain's names directly, since the cache may be empty and can't be filled under
  // a shared lock. The hash equals the one in the leader log for the same pool.
  const std::vector<std::string> pool =
      Sorted(chain_miner_names_.value_or(std::vector<std::string>{}));
  o["pool_sorted"] = StringArray(pool);
  o["pool_size"] = pool.size();
  o["pool_hash"] = ShortDigest(Joined(pool));
  const std::vector<std::string>& round_validators =
      r != nullptr && !r->validators.empty() ? r->validators : active_validators_;
  o["round_validators"] = StringArray(round_validators);
  o["round_validator_addresses"] =
      StringArray(r != nullptr ? r->validator_addresses : std::vector<std::string>{});
  o["round_validator_count"] = round_validators.size();
  // Without a committee in the record the round validators take its place, and the required
  // attestations are worked out from their number. The address lists have no such fallback and may
  // be empty beside a filled name list.
  const std::vector<std::string>& committee = r != nullptr && !r->attestation_committee.empty()
                                                  ? r->attestation_committee
                                                  : round_validators;
  o["attestation_committee"] = StringArray(committee);
  o["quorum"] = StringArray(committee);
  o["attestation_committee_addresses"] =
      StringArray(r != nullptr ? r->attestation_addresses : std::vector<std::string>{});
  o["attestation_committee_size"] = committee.size();
  o["attestation_quorum_required"] = RequiredAttestations(static_cast<int>(committee.size()));
  boost::json::array all;
  const auto entry = [&](std::string_view name, std::string_view address, bool is_local,
                         bool is_mining, bool is_active, util::WallTime last_seen,
                         int missed_rounds, std::string_view version) {
    boost::json::object e;
    e["name"] = name;
    e["address"] = address;
    e["is_local"] = is_local;
    e["is_mining"] = is_mining;
    e["is_active"] = is_active;
    e["last_seen"] = TimeText(last_seen);
    // A last_seen left at its zero value is counted from the epoch, which makes for a very large
    // age.
    e["last_seen_age"] = std::chrono::duration_cast<std::chrono::seconds>(now - last_seen).count();
    e["missed_rounds"] = missed_rounds;
    e["version"] = version;
    all.push_back(std::move(e));
  };
  // Records and claims hold disjoint names; both maps are walked in name order together.
  auto claim = claims_.begin();
  auto record = validators_.begin();
  while (claim != claims_.end() || record != validators_.end()) {
    // Takes whichever name comes first, or the map that still has entries: claims b and d with
    // records a and c come out as a, b, c, d. Claims have no counters of their own, so they are
    // shown as mining, not active, with 0 missed rounds.
    if (record == validators_.end() || (claim != claims_.end() && claim->first < record->first)) {
      const ValidatorClaim& c = claim->second.claim;
      entry(c.name, c.address, false, true, false, claim->second.last_seen, 0, c.version);
      ++claim;
      continue;
    }
    const ValidatorInfo& v = record->second;
    entry(record->first, v.address, v.is_local, v.is_mining, v.is_active, v.last_seen,
          v.missed_rounds, v.version);
    ++record;
  }
  o["all_validators"] = std::move(all);
  // Counts registry records only, so "all_validators" is longer than this when there are claims.
  o["total_validators"] = validators_.size();
  // Worked out from the heights rather than read from is_bootstrap_, because ResetRoundIfStaleTip
  // moves last_chain_height_ without updating that flag.
  o["is_bootstrap"] = std::max(last_chain_height_, max_seen_network_height_) <= kBootstrapMaxHeight;
  const std::vector<std::string> attesters =
      Sorted(chain_attester_names_.value_or(std::vector<std::string>{}));
  o["attester_pool_sorted"] = StringArray(attesters);
  o["attester_pool_size"] = attesters.size();
  o["attester_pool_hash"] = ShortDigest(Joined(attesters));
  o["committee_weights_hash"] = WeightsDigest(chain_committee_weights_);
  o["por_scores_hash"] = WeightsDigest(chain_por_scores_);
  o["attester_reliability_hash"] = WeightsDigest(chain_attester_reliability_);
  o["credit_levels_hash"] = WeightsDigest(chain_credit_levels_);
  o["recent_block_miners"] = StringArray(recent_block_miners_.value_or(std::vector<std::string>{}));
  return o;
}

boost::json::object Engine::GetRoundInfo() const {
  util::ReaderLock lock(&mu_);
  const RoundInfo* r = current_round_info_.get();
  boost::json::object o;
  uint64_t round = current_round_;
  // An idle node whose chain has reached its round reports the next one: round 101 at height 101
  // is shown as 102. Height 0 is left out, so a node without a chain shows its counter as it is.
  if (!round_active_ && last_chain_height_ > 0 && last_chain_height_ >= current_round_) {
    round = SaturatingAdd(last_chain_height_, 1);
  }
  o["round"] = round;
  // Falls back to the round number when there is no record, unlike LeaderSnapshot, which reports
  // current_slot_.
  o["slot"] = r != nullptr ? r->slot : round;
  o["leader"] = current_leader_;
  o["leader_address"] = r != nullptr ? r->leader_address : std::string();
  const std::vector<std::string>& round_validators =
      r != nullptr && !r->validators.empty() ? r->validators : active_validators_;
  // The same list goes out under both keys, so readers of either name see the same validators.
  o["active_validators"] = StringArray(round_validators);
  o["round_validators"] = StringArray(round_validators);
  o["round_validator_addresses"] =
      StringArray(r != nullptr ? r->validator_addresses : std::vector<std::string>{});
  o["round_validator_count"] = round_validators.size();
  const std::vector<std::string>& committee = r != nullptr && !r->attestation_committee.empty()
                                                  ? r->attestation_committee
                                                  : round_validators;
  o["attestation_committee"] = StringArray(committee);
  o["attestation_committee_addresses"] =
      StringArray(r != nullptr ? r->attestation_addresses : std::vector<std::string>{});
  o["attestation_committee_size"] = committee.size();
  o["attestation_quorum_required"] = RequiredAttestations(static_cast<int>(committee.size()));
  o["round_attempt"] = r != nullptr ? r->attempt : round_attempt_;
  o["total_validators"] = validators_.size();
  o["is_bootstrap"] = std::max(last_chain_height_, max_seen_network_height_) <= kBootstrapMaxHeight;
  o["round_start"] = TimeText(round_start_time_);
  o["round_active"] = round_active_;
  return o;
}

}  // namespace zovuduv::consensus
