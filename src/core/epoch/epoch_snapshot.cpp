/*
 * Builds an epoch's schedule and answers lookups against it. ComputeEpochSnapshot filters a
 * validator state into a sorted name set, derives the weights, hashes the seed text, then shuffles
 * proposers and draws a committee per slot, so later steps read fields filled by earlier ones.
 * Randomness comes from generators seeded with the epoch seed hashed with a tag or a slot key,
 * which makes one draw independent of how many came before it. Lookups at offset 0 read the stored
 * schedule, and other offsets are computed on demand.
 */
#include "core/epoch/epoch_snapshot.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/hex.h"
#include "util/strings.h"

namespace zovuduv::core {
namespace {

// Hashed after the epoch seed to start the shuffle. Its 16 bytes differ in length from the 8-byte
// slot keys, so the shuffle and the committee draws never hash the same input.
constexpr std::string_view kProposerShuffleTag = "proposer-shuffle";

// Peels off the low byte and fills from the end, so the result is the same on any host byte order:
// 258 ends in the bytes 1, 2.
void PutBigEndian(uint64_t v, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// SHA-256 of the seed followed by `key` as 8 bytes big-endian.
util::Sha256Digest SeedWithKey(const util::Sha256Digest& seed, uint64_t key) {
  std::array<uint8_t, 8> k;
  PutBigEndian(key, k.data());
  return util::Sha256(std::span<const uint8_t>(seed), std::span<const uint8_t>(k));
}

std::vector<std::string> ShuffledProposers(const EpochSnapshot& s, size_t count) {
  std::vector<std::string> out;
  if (s.validator_set.empty() || count == 0) return out;
  const auto* tag = reinterpret_cast<const uint8_t*>(kProposerShuffleTag.data());
  DeterministicRng rng(util::Sha256(std::span<const uint8_t>(s.seed),
                                    std::span<const uint8_t>(tag, kProposerShuffleTag.size())));
  std::vector<std::string> shuffled = s.validator_set;
  // Fisher-Yates from the back. The empty set has already returned, so size() - 1 cannot wrap, and
  // a single name skips the loop.
  for (size_t i = shuffled.size() - 1; i >= 1; --i) {
    // The + 1 lets an element stay where it is, which an unbiased shuffle needs.
    const auto j = static_cast<size_t>(rng.Intn(static_cast<int64_t>(i) + 1));
    std::swap(shuffled[i], shuffled[j]);
  }
  out.reserve(count);
  // Wraps around when there are fewer names than slots: with 12 names, slot 12 gets shuffled[0]
  // again.
  for (size_t k = 0; k < count; ++k) out.push_back(shuffled[k % shuffled.size()]);
  return out;
}

}  // namespace

void DeterministicRng::NextBytes() {
  buf_ = SeedWithKey(seed_, counter_);
  ++counter_;
  pos_ = 0;
}

uint32_t DeterministicRng::Uint32() {
  // pos_ starts at 32, so the first call hashes block 0. Blocks hold exactly eight words, so no
  // bytes are skipped between them.
  if (pos_ + 4 > buf_.size()) NextBytes();
  const uint32_t v = (uint32_t{buf_[pos_]} << 24) | (uint32_t{buf_[pos_ + 1]} << 16) |
                     (uint32_t{buf_[pos_ + 2]} << 8) | uint32_t{buf_[pos_ + 3]};
  pos_ += 4;
  return v;
}

int64_t DeterministicRng::Intn(int64_t n) {
  if (n <= 1) return 0;
  const uint64_t un = static_cast<uint64_t>(n);
  const uint64_t max = UINT32_MAX;
  // Values from limit upward are redrawn, as they would favour small remainders. For n = 7, max %
  // 7 is 3, so limit is 4294967292 and the top four values are rejected. An n above max would make
  // limit 0 and accept nothing, hence the bound on n.
  const uint64_t limit = max - (max % un);
  for (;;) {
    const uint64_t v = Uint32();
    if (v < limit) return static_cast<int64_t>(v % un);
  }
}

std::vector<std::string> WeightedSelect(std::span<const std::string> candidates, int64_t k,
                                        const std::map<std::string, int64_t, std::less<>>& weights,
                                        DeterministicRng* rng) {
  std::vector<std::string> out;
  if (k <= 0 || candidates.empty()) return out;
  // Returns without touching rng or the weights. The cast is fine because k is positive here.
  if (static_cast<uint64_t>(k) >= candidates.size()) {
    return {candidates.begin(), candidates.end()};
  }
  struct Entry {
    // Views into candidates, which must stay alive during the call; the result holds copies.
    std::string_view name;
    int64_t weight;
  };
  std::vector<Entry> entries;
  entries.reserve(candidates.size());
  int64_t total = 0;
  for (const std::string& name : candidates) {
    const auto it = weights.find(name);
    // The floor of 1 keeps every entry drawable and total positive, even for zero, negative or
    // absent weights.
    const int64_t w = std::max<int64_t>(1, it == weights.end() ? 0 : it->second);
    entries.push_back({name, w});
    total += w;
  }
  while (k > 0 && !entries.empty()) {
    const int64_t r = rng->Intn(total);
    size_t pick = 0;
    int64_t running = 0;
    // An entry owns as many values of r as its weight. With weights 7, 1, 25 and r = 7, running is
    // 7, then 8, so the second is picked. As r < total, the walk always finds one.
    for (size_t i = 0; i < entries.size(); ++i) {
      running += entries[i].weight;
      if (running > r) {
        pick = i;
        break;
      }
    }
    out.emplace_back(entries[pick].name);
    total -= entries[pick].weight;
    // Filling the gap with the last entry reorders the rest, and later walks depend on that order.
    // An order-preserving erase would give different committees from the same seed.
    entries[pick] = entries.back();
    entries.pop_back();
    --k;
  }
  return out;
}

size_t EpochSnapshot::CommitteeSize() const {
  const size_t n = validator_set.size();
  // The outer min matters below three names: an empty set gives 0, not 3.
  return std::min(n, std::min<size_t>(20, std::max<size_t>(3, n / 3)));
}

std::vector<std::string> EpochSnapshot::SlotCommittee(std::string_view proposer,
                                                      uint64_t slot_key) const {
  const size_t size = CommitteeSize();
  // Also covers the empty set, so below this point size is at least 3 and size - 1 cannot wrap.
  if (size >= validator_set.size()) return validator_set;  // already sorted
  std::vector<std::string> candidates;
  candidates.reserve(validator_set.size());
  for (const std::string& name : validator_set) {
    // The proposer has a reserved seat, so it must not be drawn as well.
    if (name != proposer) candidates.push_back(name);
  }
  DeterministicRng rng(SeedWithKey(seed, slot_key));
  const auto k = static_cast<int64_t>(std::min(candidates.size(), size - 1));
  std::vector<std::string> committee = WeightedSelect(candidates, k, committee_weights, &rng);
  committee.emplace_back(proposer);
  std::sort(committee.begin(), committee.end());
  return committee;
}

std::string EpochSnapshot::ProposerForHeight(uint64_t height) const {
  const uint64_t i = height % kSlotsPerEpoch;
  return i < proposers.size() ? proposers[i] : std::string();
}

std::optional<std::vector<std::string>> EpochSnapshot::CommitteeForHeight(uint64_t height) const {
  const uint64_t i = height % kSlotsPerEpoch;
  if (i >= committees.size()) return std::nullopt;
  return committees[i];
}

std::string EpochSnapshot::ProposerForSlotOffset(uint64_t height, uint64_t offset) const {
  const uint64_t i = height % kSlotsPerEpoch;
  if (validator_set.empty() || i >= proposers.size()) return {};
  const std::string& base = proposers[i];
  if (offset == 0) return base;
  const uint64_t n = validator_set.size();
  // Binary search relies on validator_set being sorted. A base that is not in the set counts as
  // position 0.
  const auto it = std::lower_bound(validator_set.begin(), validator_set.end(), base);
  const uint64_t p = it != validator_set.end() && *it == base
                         ? static_cast<uint64_t>(it - validator_set.begin())
                         : 0;
  // Reducing offset first keeps the sum below 2n, so a huge offset cannot overflow. With 12 names,
  // position 3 and offset 9 wrap to index 0.
  return validator_set[(p + offset % n) % n];
}

std::optional<std::vector<std::string>> EpochSnapshot::CommitteeForSlotOffset(
    uint64_t height, uint64_t offset) const {
  if (offset == 0) return CommitteeForHeight(height);
  const std::string proposer = ProposerForSlotOffset(height, offset);
  if (proposer.empty()) return std::nullopt;
  return SlotCommittee(proposer, offset + (height % kSlotsPerEpoch) * 1000);
}

std::vector<std::string> EpochSnapshot::MissedProposersBetween(uint64_t height,
                                                               int64_t count) const {
  std::vector<std::string> out;
  for (int64_t i = 0; i < count; ++i) {
    std::string p = ProposerForSlotOffset(height, static_cast<uint64_t>(i));
    // The linear search keeps first-appearance order. From attempt n on the walk only repeats
    // names, so the result never exceeds n entries.
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) {
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::string EpochSnapshot::HashText() const {
  std::string text = "epoch=";
  util::AppendDecimal(&text, epoch);
  text += "|validators=";
  util::AppendDecimal(&text, validator_set.size());
  text += "|seed=";
  util::AppendHex(&text, std::span<const uint8_t>(seed.data(), 8));
  for (const std::string& name : validator_set) {
    text += '|';
    text += name;
    text += ':';
    const auto it = reliability_scores.find(name);
    util::AppendDecimal(&text, it == reliability_scores.end() ? int64_t{0} : it->second);
  }
  return text;
}

std::string EpochSnapshot::Hash() const {
  const util::Sha256Digest d = util::Sha256(HashText());
  return util::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

std::shared_ptr<const EpochSnapshot> ComputeEpochSnapshot(uint64_t epoch,
                                                          const ValidatorState* state,
                                                          std::string_view seed_text) {
  if (state == nullptr || state->validators.empty()) return nullptr;
  auto s = std::make_shared<EpochSnapshot>();
  // Exclusions are judged by the epoch of the state's own height, not by the `epoch` argument,
  // which only labels the snapshot.
  const uint64_t state_epoch = state->height / kSlotsPerEpoch;
  for (const auto& [name, r] : state->validators) {  // map order: already sorted
    if (!r.is_active || name.empty() || name == "genesis") continue;
    // The bound is exclusive: at state epoch 9, a record excluded until 9 is back in, and one
    // excluded until 10 is still out.
    if (r.excluded_until_epoch != 0 && state_epoch < r.excluded_until_epoch) continue;
    s->validator_set.push_back(name);
  }
  if (s->validator_set.size() < kMinEpochValidators) return nullptr;
  for (const std::string& name : s->validator_set) {
    const ValidatorRecord& r = state->validators.find(name)->second;
    const int64_t raw = r.committee_weight >= 1 ? r.committee_weight : kDefaultReliability;
    s->reliability_scores.emplace(name, raw);
    // Integer division: 250 gives 25, while 5 gives 0 and is raised to 1.
    s->committee_weights.emplace(name, std::max<int64_t>(1, raw / 10));
  }
  s->seed = util::Sha256(seed_text);
  // Needs validator_set and seed; the loop below also needs committee_weights and these 20
  // proposers.
  s->proposers = ShuffledProposers(*s, kSlotsPerEpoch);
  s->committees.reserve(kSlotsPerEpoch);
  for (uint64_t i = 0; i < kSlotsPerEpoch; ++i) {
    s->committees.push_back(s->SlotCommittee(s->proposers[i], i));
  }
  s->epoch = epoch;
  return s;
}

std::shared_ptr<const EpochSnapshot> ComputeGenesisEpochSnapshot(std::span<const std::string> names,
                                                                 std::string_view seed_text,
                                                                 uint64_t epoch) {
  // An early exit on the raw count. Duplicates and dropped names are accounted for by the second
  // check in ComputeEpochSnapshot.
  if (names.size() < kMinEpochValidators) return nullptr;
  ValidatorState state;
  for (const std::string& name : names) {
    // Repeated names land on one record. Fields other than the weight keep what GetOrCreate gives
    // them, and the eligibility filter acts on those.
    ValidatorRecord& r = state.GetOrCreate(name);
    r.committee_weight = kDefaultReliability;
  }
  return ComputeEpochSnapshot(epoch, &state, seed_text);
}

}  // namespace zovuduv::core
