/*
 * Tests the generator, the weighted draw and the snapshot built on them. Some cases pin literal
 * hashes, orders and committees, so a change to the hashed bytes or to the sequence of draws fails
 * even if the code stays consistent with itself. Others check properties such as sizes, sorting,
 * distinctness and wrap-around. Most snapshots come from generated name lists through the genesis
 * form, while one test fills a validator state to reach the weight and exclusion rules. All seeds
 * are fixed, so the statistical checks give the same result on each run.
 */
#include "core/epoch/epoch_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Optional;

// Starting at 100 keeps the numbers three digits wide for the sizes used here, so byte order
// equals numeric order. Without it, "v10" would sort before "v2".
std::vector<std::string> Names(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("v" + std::to_string(100 + i));
  return out;
}

// Single letters from 'a' on, already in ascending order, so index and position in the sorted set
// agree. Meant for n up to 26.
std::vector<std::string> Letters(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(1, static_cast<char>('a' + i));
  return out;
}

TEST(DeterministicRngTest, ReadsBlocksOfCounterHashesBigEndian) {
  const util::Sha256Digest seed = util::Sha256(std::string_view("seed"));
  DeterministicRng rng(seed);
  // The first eight words are block 0, the ninth starts block 1.
  const auto block = [&](uint64_t counter) {
    std::string bytes(reinterpret_cast<const char*>(seed.data()), seed.size());
    // Rebuilds the hashed input by hand, seed then counter with the high byte first, so the
    // expected words do not come from the code under test.
    for (int i = 7; i >= 0; --i) bytes.push_back(static_cast<char>(counter >> (8 * i)));
    return util::Sha256(bytes);
  };
  const util::Sha256Digest b0 = block(0);
  const util::Sha256Digest b1 = block(1);
  const auto word = [](const util::Sha256Digest& b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           uint32_t{b[at + 3]};
  };
  // Eight words of 4 bytes use up the 32-byte block, which makes the next read the first one to
  // need counter 1.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(rng.Uint32(), word(b0, 4 * i)) << i;
  EXPECT_EQ(rng.Uint32(), word(b1, 0));

  // Intn: no draw for n <= 1, values in range, and the same seed gives the same sequence.
  DeterministicRng a(seed), b(seed);
  EXPECT_EQ(a.Intn(1), 0);
  EXPECT_EQ(a.Intn(0), 0);
  EXPECT_EQ(a.Intn(-5), 0);
  EXPECT_EQ(a.Uint32(), word(b0, 0));  // nothing was drawn above
  std::set<int64_t> seen;
  // With 300 draws over seven values, each value is expected about 43 times, so a missing one
  // would point to a broken range rather than bad luck.
  for (int i = 0; i < 300; ++i) {
    const int64_t v = b.Intn(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST(EpochSnapshotTest, KnownSnapshots) {
  const auto three = ComputeGenesisEpochSnapshot(Letters(3), "epoch:0");
  ASSERT_NE(three, nullptr);
  // Pins the exact text that gets hashed, including the separators and the raw weight 70 rather
  // than the draw weight 7.
  EXPECT_EQ(three->HashText(), "epoch=0|validators=3|seed=402a33e021e6fd2d|a:70|b:70|c:70");
  EXPECT_EQ(three->Hash(), "e795dcb5a612bc6b");
  // Committee size 3 = n: every committee is the whole set.
  for (const auto& c : three->committees) EXPECT_THAT(c, ElementsAre("a", "b", "c"));

  const auto twelve = ComputeGenesisEpochSnapshot(Letters(12), "epoch:0");
  ASSERT_NE(twelve, nullptr);
  const std::vector<std::string> order = {"j", "d", "k", "f", "b", "a",
                                          "i", "c", "e", "h", "g", "l"};
  ASSERT_EQ(twelve->proposers.size(), 20u);
  // Slots 12 to 19 repeat the start of the shuffled order, so slot 12 is "j" again.
  for (size_t k = 0; k < 20; ++k) EXPECT_EQ(twelve->proposers[k], order[k % 12]) << k;
  ASSERT_EQ(twelve->committees.size(), 20u);
  // Twelve names give size 4: the scheduled proposer "j" plus three drawn names, shown sorted
  // rather than in draw order.
  EXPECT_THAT(twelve->committees[0], ElementsAre("d", "h", "i", "j"));
  EXPECT_THAT(twelve->committees[1], ElementsAre("d", "e", "g", "i"));
  EXPECT_EQ(twelve->Hash(), "b3fdf2da8def50b0");
  for (size_t i = 0; i < 20; ++i) {
    const auto& c = twelve->committees[i];
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end())) << i;
    // Four distinct names mean that no one was drawn twice and that the proposer was not drawn on
    // top of its reserved seat.
    EXPECT_EQ(std::set<std::string>(c.begin(), c.end()).size(), 4u) << i;
    EXPECT_TRUE(std::binary_search(c.begin(), c.end(), twelve->proposers[i])) << i;
  }

  // The epoch the driver passes enters the hash; the schedule stays.
  const auto later = ComputeGenesisEpochSnapshot(Letters(12), "epoch:0", 9);
  EXPECT_EQ(later->epoch, 9u);
  EXPECT_NE(later->Hash(), twelve->Hash());
  // The seed text is the same and `epoch` does not feed the shuffle, so only the label and the
  // hash may differ.
  EXPECT_EQ(later->proposers, twelve->proposers);
}

// The sizes sit on both sides of the limits: 11 / 3 = 3 is still the minimum and 12 / 3 = 4 is the
// first above it; 59 gives 19, 60 reaches the cap of 20, and 90 / 3 = 30 is cut to 20.
TEST(EpochSnapshotTest, CommitteeSizeAndScheduleShape) {
  const struct {
    size_t n;
    size_t size;
  } cases[] = {{3, 3}, {5, 3}, {11, 3}, {12, 4}, {20, 6}, {59, 19}, {60, 20}, {90, 20}};
  for (const auto& c : cases) {
    const auto s = ComputeGenesisEpochSnapshot(Names(c.n), "epoch:3");
    ASSERT_NE(s, nullptr) << c.n;
    EXPECT_EQ(s->CommitteeSize(), c.size) << c.n;
    for (const auto& committee : s->committees) EXPECT_EQ(committee.size(), c.size) << c.n;
    // Fewer than 20: the shuffle repeats; 20 or more: 20 distinct proposers.
    const std::set<std::string> distinct(s->proposers.begin(), s->proposers.end());
    EXPECT_EQ(distinct.size(), std::min<size_t>(c.n, 20)) << c.n;
    // Does nothing for 20 names or more, where no slot repeats.
    for (size_t k = c.n; k < 20; ++k) EXPECT_EQ(s->proposers[k], s->proposers[k - c.n]) << c.n;
  }
}

TEST(EpochSnapshotTest, TooFewEligibleNamesGiveNone) {
  // The first two lists fail on their raw length. The others have three or four entries and pass
  // that check, but shrink to two names once "genesis", "" and duplicates are gone, so they
  // exercise the count after filtering.
  const std::vector<std::vector<std::string>> lists = {
      {}, {"a", "b"}, {"a", "b", "genesis"}, {"a", "b", "", "b"}, {"a", "a", "a", "b"},
  };
  for (const auto& names : lists) {
    EXPECT_EQ(ComputeGenesisEpochSnapshot(names, "epoch:0"), nullptr)
        << testing::PrintToString(names);
  }
  // Duplicates count once: three distinct names suffice.
  const auto s = ComputeGenesisEpochSnapshot(std::vector<std::string>{"c", "a", "b", "a"}, "x");
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(s->validator_set, ElementsAre("a", "b", "c"));
  EXPECT_EQ(ComputeEpochSnapshot(0, nullptr, "x"), nullptr);
  const ValidatorState empty;
  EXPECT_EQ(ComputeEpochSnapshot(0, &empty, "x"), nullptr);
}

TEST(EpochSnapshotTest, OnChainStateSuppliesWeightsAndExclusions) {
  ValidatorState state;
  state.height = 199;  // epoch 9
  // Rows with in_set false expect no weights, so their raw and draw values are unused. "five"
  // shows the draw weight floor, since 5 / 10 is 0, and "ended" and "excluded" sit on either side
  // of state epoch 9.
  const struct {
    const char* name;
    int64_t weight;
    bool active;
    uint64_t excluded_until;
    bool in_set;
    int64_t raw;
    int64_t draw;
  } records[] = {
      {"zero", 0, true, 0, true, 70, 7},     {"five", 5, true, 0, true, 5, 1},
      {"big", 250, true, 0, true, 250, 25},  {"neg", -4, true, 0, true, 70, 7},
      {"ended", 60, true, 9, true, 60, 6},   {"excluded", 60, true, 10, false, 0, 0},
      {"asleep", 60, false, 0, false, 0, 0}, {"genesis", 60, true, 0, false, 0, 0},
  };
  for (const auto& r : records) {
    ValidatorRecord& rec = state.GetOrCreate(r.name);
    rec.committee_weight = r.weight;
    rec.is_active = r.active;
    rec.excluded_until_epoch = r.excluded_until;
  }
  // Epoch 4 differs from the state's epoch 9 on purpose: judged by 4, "ended" would still be
  // excluded and missing from the set below.
  const auto s = ComputeEpochSnapshot(4, &state, "seed");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->epoch, 4u);
  EXPECT_THAT(s->validator_set, ElementsAre("big", "ended", "five", "neg", "zero"));
  for (const auto& r : records) {
    if (!r.in_set) continue;
    EXPECT_EQ(s->reliability_scores.at(r.name), r.raw) << r.name;
    EXPECT_EQ(s->committee_weights.at(r.name), r.draw) << r.name;
  }

  // Changing one raw weight changes the hash; the same inputs give the same snapshot.
  const auto again = ComputeEpochSnapshot(4, &state, "seed");
  EXPECT_EQ(again->Hash(), s->Hash());
  EXPECT_EQ(again->committees, s->committees);
  // Both 250 and 251 give draw weight 25, so the hash can only differ through the raw weight.
  state.GetOrCreate("big").committee_weight = 251;
  EXPECT_NE(ComputeEpochSnapshot(4, &state, "seed")->Hash(), s->Hash());
}

TEST(EpochSnapshotTest, HeavyWeightsWinDraws) {
  // One candidate with weight 100 against nine with weight 1: it should take most seats.
  std::map<std::string, int64_t, std::less<>> weights;
  const std::vector<std::string> candidates = Letters(10);
  for (const auto& c : candidates) weights[c] = 1;
  weights["e"] = 100;
  int heavy = 0;
  // A new seed per round makes the 200 draws independent of each other.
  for (uint64_t key = 0; key < 200; ++key) {
    DeterministicRng rng(util::Sha256(std::to_string(key)));
    const auto picked = WeightedSelect(candidates, 1, weights, &rng);
    ASSERT_EQ(picked.size(), 1u);
    heavy += picked[0] == "e";
  }
  // The expected share is 100 / 109, about 183 of 200, so 170 leaves some room while staying far
  // above the 20 or so that equal weights would give.
  EXPECT_GT(heavy, 170);

  // Edge cases: nothing to draw, or all candidates in their own order; no name twice.
  DeterministicRng rng(util::Sha256(std::string_view("x")));
  EXPECT_TRUE(WeightedSelect(candidates, 0, weights, &rng).empty());
  EXPECT_TRUE(WeightedSelect({}, 3, weights, &rng).empty());
  EXPECT_THAT(WeightedSelect(candidates, 10, weights, &rng), ElementsAreArray(candidates));
  // An empty weight map makes each name count as 1. Asking for nine of ten stays just below the
  // shortcut that returns all candidates, so this runs the real draw with removal.
  const auto nine = WeightedSelect(candidates, 9, {}, &rng);
  EXPECT_EQ(std::set<std::string>(nine.begin(), nine.end()).size(), 9u);
}

TEST(EpochSnapshotTest, LaterAttemptsWalkTheSortedSet) {
  const auto s = ComputeGenesisEpochSnapshot(Letters(12), "epoch:0");
  ASSERT_NE(s, nullptr);
  const uint64_t h = 41;  // slot index 1: scheduled "d"
  const struct {
    uint64_t offset;
    // "d" is at index 3 of 12. Offset 8 reaches index 11, "l"; offset 9 wraps to 0, "a"; offset 12
    // is a full turn; and 25 % 12 = 1 gives "e" again.
    const char* proposer;
  } cases[] = {{0, "d"}, {1, "e"}, {8, "l"}, {9, "a"}, {12, "d"}, {13, "e"}, {25, "e"}};
  for (const auto& c : cases) {
    EXPECT_EQ(s->ProposerForSlotOffset(h, c.offset), c.proposer) << c.offset;
  }
  EXPECT_EQ(s->ProposerForHeight(h), "d");
  EXPECT_THAT(s->CommitteeForHeight(h), Optional(ElementsAre("d", "e", "g", "i")));
  EXPECT_EQ(s->CommitteeForSlotOffset(h, 0), s->CommitteeForHeight(h));

  // Offset n repeats the proposer with a committee of its own slot key.
  const auto at_n = s->CommitteeForSlotOffset(h, 12);
  ASSERT_TRUE(at_n.has_value());
  // Slot index 1 contributes 1000 and the offset 12, so the key is 1012, unlike the key 1 used for
  // the scheduled committee of the same proposer.
  EXPECT_EQ(*at_n, s->SlotCommittee("d", 12 + 1 * 1000));
  EXPECT_TRUE(std::binary_search(at_n->begin(), at_n->end(), "d"));
  const auto at_1 = s->CommitteeForSlotOffset(h, 1);
  ASSERT_TRUE(at_1.has_value());
  EXPECT_EQ(*at_1, s->SlotCommittee("e", 1 + 1000));
  EXPECT_EQ(at_1->size(), 4u);
  EXPECT_TRUE(std::binary_search(at_1->begin(), at_1->end(), "e"));

  // Missed proposers: the distinct proposers of the earlier attempts.
  EXPECT_TRUE(s->MissedProposersBetween(h, 0).empty());
  EXPECT_TRUE(s->MissedProposersBetween(h, -1).empty());
  EXPECT_THAT(s->MissedProposersBetween(h, 3), ElementsAre("d", "e", "f"));
  // Thirty attempts go around the twelve names more than twice, yet each is listed once.
  EXPECT_EQ(s->MissedProposersBetween(h, 30).size(), 12u);

  // An empty schedule answers with nothing.
  const EpochSnapshot blank;
  EXPECT_EQ(blank.ProposerForHeight(h), "");
  EXPECT_EQ(blank.ProposerForSlotOffset(h, 3), "");
  EXPECT_EQ(blank.CommitteeForHeight(h), std::nullopt);
  // The empty proposer ends the lookup with no list, instead of a committee containing an empty
  // name.
  EXPECT_EQ(blank.CommitteeForSlotOffset(h, 3), std::nullopt);
  EXPECT_TRUE(blank.MissedProposersBetween(h, 4).empty());
}

}  // namespace
}  // namespace zovuduv::core
