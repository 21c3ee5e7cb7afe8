/*
 * Turns seed texts into repeatable choices. SeedToIndex hashes a text to an index; the shuffle,
 * the weighted pick and the committee draw each feed it the seed plus a tag of their own. Subset
 * and committee functions sort pointers to the records, draw on those and sort the outcome by
 * name, copying records only at the end. The schedule functions sort the names, derive a seed from
 * the height and step from a base index by the attempt offset. Changing a tag, a weight formula or
 * the order before a draw changes the results, and nodes that differ in them would disagree.
 */
#include "consensus/selection.h"

#include <algorithm>
#include <set>
#include <utility>

#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::consensus {
namespace {

std::string NumberedText(std::string_view seed, std::string_view tag, uint64_t number) {
  std::string text(seed);
  text += tag;
  util::AppendDecimal(&text, number);
  return text;
}

// "<seed><tag><number>" for one seed and tag and many numbers in one buffer: a draw loop
// hashes one such text per step and should not allocate one per step.
class NumberedTexts {
 public:
  NumberedTexts(std::string_view seed, std::string_view tag) {
    // 20 is the number of digits in the largest uint64_t, so appending a number never reallocates.
    text_.reserve(seed.size() + tag.size() + 20);
    text_ += seed;
    text_ += tag;
    prefix_ = text_.size();
  }
  // Cuts the buffer back to the prefix before appending, so "s:shuffle:12" becomes "s:shuffle:11"
  // and not a longer text. The view points into text_ and is valid only until the next call.
  std::string_view For(uint64_t number) {
    text_.resize(prefix_);
    util::AppendDecimal(&text_, number);
    return text_;
  }

 private:
  std::string text_;
  size_t prefix_ = 0;
};

// The address decides between records of the same name, so their order does not depend on the
// caller's list.
bool NameOrder(const ValidatorInfo& a, const ValidatorInfo& b) {
  const int c = a.name.compare(b.name);  // one comparison of the names, not two
  if (c != 0) return c < 0;
  return a.address < b.address;
}

using Refs = std::vector<const ValidatorInfo*>;

// The records in name order, by reference: records are large, and a draw copies only what it
// returns.
Refs SortedRefs(std::span<const ValidatorInfo> validators) {
  Refs out;
  out.reserve(validators.size());
  for (const ValidatorInfo& v : validators) out.push_back(&v);
  const auto less = [](const ValidatorInfo* a, const ValidatorInfo* b) {
    return NameOrder(*a, *b);
  };
  // The check is one linear pass and spares the sort for lists that already arrive in order. The
  // pointers refer to the caller's records, which must outlive them.
  if (!std::is_sorted(out.begin(), out.end(), less)) std::sort(out.begin(), out.end(), less);
  return out;
}

void SortRefs(Refs* refs) {
  std::sort(refs->begin(), refs->end(),
            [](const ValidatorInfo* a, const ValidatorInfo* b) { return NameOrder(*a, *b); });
}

std::vector<ValidatorInfo> Copies(const Refs& refs) {
  std::vector<ValidatorInfo> out;
  out.reserve(refs.size());
  for (const ValidatorInfo* v : refs) out.push_back(*v);
  return out;
}

// Fisher-Yates from the back with j drawn from "<seed>:shuffle:<i>".
template <typename T>
void SeededShuffle(std::vector<T>* items, std::string_view seed) {
  NumberedTexts texts(seed, ":shuffle:");
  // The test runs before the decrement: three items give i = 2, then 1, and lists of zero or one
  // item draw nothing. Passing i + 1 keeps j within 0..i, so an item may stay where it is.
  for (size_t i = items->size(); i-- > 1;) {
    const auto j = static_cast<size_t>(SeedToIndex(texts.For(i), static_cast<int64_t>(i) + 1));
    std::swap((*items)[i], (*items)[j]);
  }
}

// The first index whose cumulative weight exceeds the draw, else the last one.
template <typename Weight>
int64_t WeightedPick(size_t n, std::string_view seed, Weight weight) {
  if (n < 2) return 0;
  // Running sums turn weights into ranges. Weights 3, 5, 4 give sums 3, 8, 12 and a draw from 0 to
  // 11: 0 to 2 picks index 0, 3 to 7 index 1, 8 to 11 index 2.
  std::vector<int64_t> sums(n);
  int64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    total += weight(i);
    sums[i] = total;
  }
  std::string text;
  text.reserve(seed.size() + 9);
  text += seed;
  text += ":weighted";
  const int64_t r = SeedToIndex(text, total);
  for (size_t i = 0; i < n; ++i) {
    if (sums[i] > r) return static_cast<int64_t>(i);
  }
  // Reached when no sum exceeds the draw, for instance when all weights are 0: the total is then
  // 0, the draw is 0, and the last index is returned.
  return static_cast<int64_t>(n) - 1;
}

// Credit 100 gives 100 / 20 + 3 = 8. An unknown name gives 3, and so does credit -50, whose 1 is
// raised to the minimum, so nobody drops out of the leader draw.
int64_t CreditWeight(const NameWeights& credit_levels, std::string_view name) {
  const auto it = credit_levels.find(name);
  const int64_t credit = it == credit_levels.end() ? 0 : it->second;
  return std::max<int64_t>(3, credit / 20 + 3);
}

// Reducing the offset first keeps the sum from overflowing for a base below n. With n = 5, base 4
// and offset 7 the result is (4 + 2) % 5 = 1. n must not be 0.
uint64_t Wrap(uint64_t base, uint64_t offset, uint64_t n) { return (base + offset % n) % n; }

// k weighted draws without replacement from candidates in name order; sorted by name.
template <typename Weight>
Refs WeightedSubsetRefs(Refs pool, int64_t k, std::string_view seed, const Weight& weight) {
  // Taking everyone needs no draw, and the pool is already in name order. Callers must rule out k
  // below 1, as both do, because the casts to size_t further down would turn a negative k into a
  // huge size.
  if (k >= static_cast<int64_t>(pool.size())) return pool;
  // Each weight is looked up once; the draws then only add integers.
  std::vector<int64_t> weights(pool.size());
  int64_t total = 0;
  for (size_t i = 0; i < pool.size(); ++i) {
    // The minimum of 1 keeps every candidate drawable and the total above 0 as long as someone is
    // left.
    weights[i] = std::max<int64_t>(1, weight(pool[i]));
    total += weights[i];
  }
  // Holds the pool positions not yet drawn, in name order. Erasing from it keeps that order, which
  // the running sums rely on.
  std::vector<size_t> left(pool.size());
  for (size_t i = 0; i < left.size(); ++i) left[i] = i;
  std::vector<size_t> picked;
  picked.reserve(static_cast<size_t>(k));
  Refs result;
  result.reserve(static_cast<size_t>(k));
  NumberedTexts texts(seed, ":committee:");
  for (int64_t j = 0; j < k && !left.empty(); ++j) {
    // The step number gives each draw a hash of its own, and the total covers only those still
    // left. With weights 5, 3, 2 a draw of 6 passes 5 and stops at 8, taking position 1; the next
    // draw is made modulo 7.
    const int64_t r = SeedToIndex(texts.For(static_cast<uint64_t>(j)), total);
    // The first candidate whose running sum exceeds the draw, else the last one.
    size_t pick = left.size() - 1;
    int64_t sum = 0;
    for (size_t p = 0; p < left.size(); ++p) {
      sum += weights[left[p]];
      if (sum > r) {
        pick = p;
        break;
      }
    }
    // The total and the pick must be updated before the erase, since afterwards left[pick] is
    // another candidate or past the end.
    total -= weights[left[pick]];
    picked.push_back(left[pick]);
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  // The pool is in name order, so its positions sort the picks by name.
  std::sort(picked.begin(), picked.end());
  for (const size_t i : picked) result.push_back(pool[i]);
  return result;
}

}  // namespace

std::string GenerateSeed(std::string_view text, uint64_t number) {
  return util::Sha256Hex(NumberedText(text, ":", number));
}

int64_t SeedToIndex(std::string_view text, int64_t n) {
  if (n <= 0) return 0;
  const util::Sha256Digest d = util::Sha256(text);
  uint64_t v = 0;
  // Shifting the bytes in one by one gives the same number on hosts of either byte order. The
  // modulo is done unsigned, so the result lies in 0..n-1 and fits the signed return type.
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<size_t>(i)];
  return static_cast<int64_t>(v % static_cast<uint64_t>(n));
}

std::vector<const ValidatorInfo*> SelectValidatorSubsetRefs(
    std::span<const ValidatorInfo> validators, std::string_view seed, int64_t k) {
  Refs list = SortedRefs(validators);
  // Tested before the shuffle, so a full set costs no hashing.
  if (k >= static_cast<int64_t>(list.size())) return list;
  if (k <= 0) return {};
  SeededShuffle(&list, seed);
  list.resize(static_cast<size_t>(k));
  // The shuffle leaves the chosen records in drawn order; this puts them back in name order.
  SortRefs(&list);
  return list;
}

std::vector<ValidatorInfo> SelectValidatorSubset(std::span<const ValidatorInfo> validators,
                                                 std::string_view seed, int64_t k) {
  return Copies(SelectValidatorSubsetRefs(validators, seed, k));
}

std::vector<ValidatorInfo> SelectWeightedCommitteeSubset(
    std::span<const ValidatorInfo> candidates, int64_t k, std::string_view seed,
    const std::function<int64_t(std::string_view)>& weight) {
  if (k < 1 || candidates.empty()) return {};
  // When k covers all candidates, the weight function is not called at all.
  return Copies(WeightedSubsetRefs(SortedRefs(candidates), k, seed,
                                   [&weight](const ValidatorInfo* v) { return weight(v->name); }));
}

namespace {

// Builds the committee in three steps: the leader if it has an address, weighted draws among the
// others, then leftover places in name order. For the size, 5 validators give 5, 12 give 7 (a
// third would be 4), 30 give 10 and 200 give 40.
template <typename Weight>
Refs Committee(std::span<const ValidatorInfo> validators, const ValidatorInfo* leader,
               std::string_view seed, const Weight& weight) {
  const Refs list = SortedRefs(validators);
  const int64_t n = static_cast<int64_t>(list.size());
  if (n == 0) return {};
  const auto size =
      static_cast<size_t>(std::min(n, std::min<int64_t>(40, std::max<int64_t>(7, n / 3))));

  Refs result;
  result.reserve(size);
  const bool leader_placed = leader != nullptr && !util::TrimAscii(leader->address).empty();
  // The caller's own pointer goes into the result, so the leader need not be an element of
  // validators.
  if (leader_placed) result.push_back(leader);

  Refs others;
  others.reserve(list.size());
  for (const ValidatorInfo* v : list) {
    // The leader stays out of the draw even when it was not placed above, so it can neither be
    // drawn twice nor get in by weight. The comparison is by name alone.
    if (leader == nullptr || v->name != leader->name) others.push_back(v);
  }
  const int64_t draws = static_cast<int64_t>(size) - (leader_placed ? 1 : 0);
  if (draws >= 1 && !others.empty()) {
    for (const ValidatorInfo* v : WeightedSubsetRefs(std::move(others), draws, seed, weight)) {
      result.push_back(v);
    }
  }

  // Places the draw left open go to the first names not yet taken.
  for (const ValidatorInfo* v : list) {
    // This matters for small sets. With 5 validators and a leader without an address, the draw
    // returns the other 4 and the fifth place goes to the leader's own entry in the list.
    if (result.size() >= size) break;
    const bool taken = std::any_of(result.begin(), result.end(),
                                   [v](const ValidatorInfo* r) { return r->name == v->name; });
    if (!taken) result.push_back(v);
  }
  SortRefs(&result);
  return result;
}

}  // namespace

int64_t CommitteeDrawWeight(const NameWeights& committee_weights, std::string_view name) {
  const auto it = committee_weights.find(name);
  const int64_t w = it == committee_weights.end() ? kDefaultCommitteeWeight : it->second;
  // The default weight 70 gives 7, anything from 120 up gives 12, and 5 divides to 0 and is raised
  // to 1.
  return std::min<int64_t>(12, std::max<int64_t>(1, w / 10));
}

std::vector<ValidatorInfo> SelectAttestationCommittee(std::span<const ValidatorInfo> validators,
                                                      const ValidatorInfo* leader,
                                                      std::string_view seed,
                                                      const NameWeights& committee_weights) {
  return Copies(Committee(validators, leader, seed, [&committee_weights](const ValidatorInfo* v) {
    return CommitteeDrawWeight(committee_weights, v->name);
  }));
}

std::vector<const ValidatorInfo*> SelectAttestationCommitteeByDrawWeights(
    std::span<const ValidatorInfo> validators, const ValidatorInfo* leader, std::string_view seed,
    std::span<const int64_t> draw_weights) {
  return Committee(validators, leader, seed, [validators, draw_weights](const ValidatorInfo* v) {
    // The distance from the start of the array is the validator's position. This holds because
    // weights are asked only for records taken from validators; the leader, which may live
    // elsewhere, is never weighed.
    return draw_weights[static_cast<size_t>(v - validators.data())];
  });
}

int64_t LeaderDrawWeight(const NameWeights& credit_levels, std::string_view name) {
  return CreditWeight(credit_levels, name);
}

int64_t WeightedLeaderSelectByDrawWeights(std::span<const int64_t> draw_weights,
                                          std::string_view seed) {
  return WeightedPick(draw_weights.size(), seed,
                      [draw_weights](size_t i) { return draw_weights[i]; });
}

int64_t WeightedLeaderSelect(std::span<const ValidatorInfo> validators, std::string_view seed,
                             const NameWeights& credit_levels) {
  return WeightedPick(validators.size(), seed,
                      [&](size_t i) { return CreditWeight(credit_levels, validators[i].name); });
}

int64_t WeightedLeaderSelectByName(std::span<const std::string> names, std::string_view seed,
                                   const NameWeights& credit_levels) {
  return WeightedPick(names.size(), seed,
                      [&](size_t i) { return CreditWeight(credit_levels, names[i]); });
}

std::vector<std::string> SortedNames(std::span<const std::string> names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::string ComputeLeaderForSlot(uint64_t height, uint64_t /*slot*/, uint64_t offset,
                                 std::span<const std::string> names,
                                 const NameWeights& credit_levels) {
  if (names.empty()) return {};
  std::vector<std::string> sorted = SortedNames(names);
  const uint64_t n = sorted.size();
  // Only the height enters the seed. The attempts of one height share the same base and differ by
  // the offset alone.
  const std::string seed = GenerateSeed("zovuduv", height);
  if (n <= kWeightedScheduleMaxNames) {
    const auto base =
        static_cast<uint64_t>(WeightedLeaderSelectByName(sorted, seed, credit_levels));
    return sorted[Wrap(base, offset, n)];
  }
  // About two thirds of the names, capped at 50: 51 names give 34, 60 give 40, and from 75 on the
  // cap holds.
  const uint64_t c = std::min<uint64_t>(kWeightedScheduleMaxNames, n * 67 / 100);
  SeededShuffle(&sorted, seed);
  sorted.resize(c);
  // After this second sort the offset walks the subset in name order. The same names are chosen
  // for each offset, because the shuffle depends on the seed alone.
  std::sort(sorted.begin(), sorted.end());
  // Hashes the bare seed, while the shuffle hashes it with a tag and number, so the two draw from
  // different texts. Credit plays no part here.
  const auto idx = static_cast<uint64_t>(SeedToIndex(seed, static_cast<int64_t>(c)));
  return sorted[Wrap(idx, offset, c)];
}

std::string EffectiveRoundRobinLeaderWithRotationForSlot(uint64_t height, uint64_t /*slot*/,
                                                         uint64_t offset,
                                                         std::span<const std::string> names,
                                                         std::span<const std::string> recent_miners,
                                                         const NameWeights& credit_levels) {
  if (names.empty()) return {};
  const std::vector<std::string> sorted = SortedNames(names);
  const uint64_t n = sorted.size();
  const auto base = static_cast<uint64_t>(
      WeightedLeaderSelectByName(sorted, GenerateSeed("zovuduv", height), credit_levels));
  const uint64_t idx = Wrap(base, offset, n);
  // With a single name there is nobody to pass to, so it keeps its turn even after mining the
  // latest block. Otherwise the next name takes over, wrapping from the last to the first.
  if (n > 1 && !recent_miners.empty() && recent_miners.front() == sorted[idx]) {
    return sorted[(idx + 1) % n];
  }
  return sorted[idx];
}

std::string EffectiveRoundRobinLeaderForSlot(uint64_t height, uint64_t slot, uint64_t offset,
                                             std::span<const std::string> names,
                                             std::span<const std::string> recent_miners,
                                             const NameWeights& credit_levels) {
  if (names.empty()) return {};
  // Above the limit the latest miner is not passed over, as recent_miners is not handed on.
  if (names.size() <= kWeightedScheduleMaxNames) {
    return EffectiveRoundRobinLeaderWithRotationForSlot(height, slot, offset, names, recent_miners,
                                                        credit_levels);
  }
  return ComputeLeaderForSlot(height, slot, offset, names, credit_levels);
}

bool MinerMatchesAnyScheduledLeaderForSlotWithRotation(uint64_t height, uint64_t slot,
                                                       std::span<const std::string> names,
                                                       std::string_view miner,
                                                       uint64_t highest_offset,
                                                       const NameWeights& credit_levels,
                                                       std::span<const std::string> recent_miners) {
  // Has to come first: without names, names.size() - 1 below would wrap around to a huge number.
  if (miner.empty() || names.empty()) return false;
  // Offsets repeat with the number of names, so a huge offset costs no more than n picks.
  const uint64_t last = std::min<uint64_t>(highest_offset, names.size() - 1);
  // Four names and a highest offset of 1000 try offsets 0 to 3. The larger schedule repeats even
  // sooner, after its subset size, so no leader is missed. Each step sorts and hashes anew, so the
  // cost grows with both the offsets tried and the number of names.
  for (uint64_t i = 0; i <= last; ++i) {
    if (EffectiveRoundRobinLeaderForSlot(height, slot, i, names, recent_miners, credit_levels) ==
        miner) {
      return true;
    }
  }
  return false;
}

}  // namespace zovuduv::consensus
