/*
 * Checks leader and committee selection with fixed seeds, so a change to hashing, weighting or
 * ordering shows up as a different name or size. Helpers build numbered names and turn them into
 * validator records and back. The tests go from the seed and index functions up to the leader
 * schedule, its rotation past the latest miner, the miner check and the attestation committee. The
 * last test shuffles the input and expects the same leaders, subsets and committees as for sorted
 * input.
 */
#include "consensus/selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace zovuduv::consensus {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Numbering starts at 100 so that text order equals number order for up to 900 names. The sorted
// results expected below, and the comparison with "v105", depend on that.
std::vector<std::string> ValidatorNames(int n, std::string_view prefix = "v") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(100 + i));
  return out;
}

std::vector<ValidatorInfo> Validators(const std::vector<std::string>& names) {
  std::vector<ValidatorInfo> out;
  for (const auto& n : names) {
    ValidatorInfo v;
    v.name = n;
    v.address = "zide" + n;
    out.push_back(v);
  }
  return out;
}

std::vector<std::string> NamesOf(const std::vector<ValidatorInfo>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.name);
  return out;
}

TEST(SelectionTest, SeedsAndIndexesFollowSha256) {
  EXPECT_EQ(GenerateSeed("zovuduv", 100),
            "25a20e0ac8f19cfc4633f2d1d601f01a4c76663c7f9455c25cc97981df99a7e2");
  // SHA-256("abc") begins ba7816bf8f01cfea, read big-endian.
  EXPECT_EQ(SeedToIndex("abc", 1000), 74);
  // The first eight digest bytes read as a number are 13436514500253700074, which leaves 74 when
  // divided by 1000 and 2 when divided by 7.
  EXPECT_EQ(SeedToIndex("abc", 7), 2);
  // A size of zero or less has no valid index, yet the answer is 0 and not an error, so a caller
  // has to check for an empty list itself.
  for (int64_t n : {0, -1, -1000}) EXPECT_EQ(SeedToIndex("abc", n), 0) << n;
  for (const char* text : {"", "abc", "x:shuffle:9"}) EXPECT_EQ(SeedToIndex(text, 1), 0);
}

// The pick of two names is the first exactly when the draw falls below its weight.
TEST(SelectionTest, LeaderWeightIsCreditOverTwentyPlusThreeAtLeastThree) {
  // Credit is divided by 20 and 3 is added, with 3 as the floor: 100 gives 8, 19 gives 3, 20 gives
  // 4, and -59 is raised to 3.
  struct Case {
    int64_t credit;
    int64_t weight;
  } cases[] = {{100, 8}, {-100, 3}, {0, 3}, {19, 3}, {20, 4}, {-59, 3}, {1000, 53}};
  const std::vector<std::string> names = {"a", "b"};
  for (const auto& c : cases) {
    const NameWeights credits = {{"a", c.credit}};
    for (int s = 0; s < 40; ++s) {
      const std::string seed = "seed" + std::to_string(s);
      // Name b has no credit entry and weighs 3, hence the total of c.weight + 3. For a credit of
      // 100 the draws 0 to 7 pick a and 8 to 10 pick b. The ":weighted" suffix has to match the
      // one used by the selection.
      const int64_t r = SeedToIndex(seed + ":weighted", c.weight + 3);
      EXPECT_EQ(WeightedLeaderSelectByName(names, seed, credits), r < c.weight ? 0 : 1)
          << "credit " << c.credit << " seed " << seed;
    }
  }
  EXPECT_EQ(WeightedLeaderSelectByName(std::vector<std::string>{"only"}, "s", {}), 0);
  EXPECT_EQ(WeightedLeaderSelect({}, "s", {}), 0);
}

TEST(SelectionTest, ScheduleOfFiveNamesAndWrappingOffsets) {
  const std::vector<std::string> names = {"alpha", "bravo", "charlie", "delta", "echo"};
  std::vector<std::string> leaders;
  for (uint64_t offset = 0; offset < 5; ++offset) {
    leaders.push_back(ComputeLeaderForSlot(100, 0, offset, names, {}));
  }
  EXPECT_THAT(leaders, ElementsAre("charlie", "delta", "echo", "alpha", "bravo"));
  EXPECT_EQ(ComputeLeaderForSlot(100, 0, 5, names, {}), leaders[0]);
  // 5'000'000'000 is a multiple of 5 and wraps to the first leader. Cut to 32 bits it would be
  // 705032704, which leaves 4 and would give the last one.
  EXPECT_EQ(ComputeLeaderForSlot(100, 0, 5'000'000'000, names, {}), leaders[0]);
  // The slot number does not enter the schedule.
  EXPECT_EQ(ComputeLeaderForSlot(100, 77, 1, names, {}), leaders[1]);
  EXPECT_EQ(ComputeLeaderForSlot(100, 0, 0, {}, {}), "");
}

TEST(SelectionTest, LargeNameSetsDrawFromASubset) {
  // Two thirds of the names, rounded down and at most 50: 74 gives 49, 75 gives exactly 50, and 80
  // would give 53 but is capped.
  struct Case {
    int names;
    size_t subset;
  } cases[] = {{51, 34}, {74, 49}, {75, 50}, {80, 50}, {200, 50}};
  for (const auto& c : cases) {
    const auto names = ValidatorNames(c.names);
    std::set<std::string> leaders;
    // Sixty offsets run past the largest subset of 50, so the set of distinct leaders has the size
    // of the whole subset.
    for (uint64_t offset = 0; offset < 60; ++offset) {
      leaders.insert(ComputeLeaderForSlot(7, 0, offset, names, {}));
    }
    EXPECT_EQ(leaders.size(), c.subset) << c.names << " names";
    // Offsets wrap at the subset size, and credit plays no part.
    EXPECT_EQ(ComputeLeaderForSlot(7, 0, c.subset, names, {}),
              ComputeLeaderForSlot(7, 0, 0, names, {{*leaders.begin(), 100000}}));
  }
}

TEST(SelectionTest, RotationPassesOverTheLatestMiner) {
  const std::vector<std::string> names = {"alpha", "bravo", "charlie", "delta", "echo"};
  // Latest miner first. The plain schedule starts charlie, delta, echo; with charlie latest,
  // offset 0 moves on to delta while offsets 1 and 2 keep their own leaders. So delta leads twice,
  // and charlie is not simply removed from the list.
  const std::vector<std::string> charlie_mined = {"charlie", "bravo"};
  EXPECT_EQ(EffectiveRoundRobinLeaderForSlot(100, 0, 0, names, {}, {}), "charlie");
  EXPECT_EQ(EffectiveRoundRobinLeaderForSlot(100, 0, 0, names, charlie_mined, {}), "delta");
  // Only the latest miner counts.
  EXPECT_EQ(EffectiveRoundRobinLeaderForSlot(100, 0, 1, names, charlie_mined, {}), "delta");
  EXPECT_EQ(EffectiveRoundRobinLeaderForSlot(100, 0, 2, names, charlie_mined, {}), "echo");
  const std::vector<std::string> single = {"solo"};
  // The only name leads again although it mined last, since there is nobody to pass the turn to.
  EXPECT_EQ(EffectiveRoundRobinLeaderWithRotationForSlot(3, 0, 0, single, single, {}), "solo");

  // Above 50 names the schedule has no rotation.
  const auto many = ValidatorNames(60);
  const std::string first = ComputeLeaderForSlot(9, 0, 0, many, {});
  const std::vector<std::string> mined = {first};
  EXPECT_EQ(EffectiveRoundRobinLeaderForSlot(9, 0, 0, many, mined, {}), first);
}

TEST(SelectionTest, MinerMatchesScheduledLeaderUpToHighestOffset) {
  const std::vector<std::string> names = {"alpha", "bravo", "charlie", "delta", "echo"};
  struct Case {
    const char* miner;
    // Inclusive: bravo leads at offset 4, so it matches up to 4 but not up to 3.
    uint64_t highest_offset;
    bool want;
  } cases[] = {
      {"charlie", 0, true},        {"delta", 0, false}, {"delta", 1, true},
      {"bravo", 3, false},         {"bravo", 4, true},  {"bravo", UINT64_MAX, true},
      {"zulu", UINT64_MAX, false}, {"", 4, false},
  };
  // The rows with UINT64_MAX also need a search that ends after one round of the schedule. For
  // zulu, who never leads, trying each offset in turn would not finish.
  for (const auto& c : cases) {
    EXPECT_EQ(MinerMatchesAnyScheduledLeaderForSlotWithRotation(100, 0, names, c.miner,
                                                                c.highest_offset, {}, {}),
              c.want)
        << c.miner << " up to " << c.highest_offset;
  }
  EXPECT_FALSE(MinerMatchesAnyScheduledLeaderForSlotWithRotation(100, 0, {}, "alpha", 9, {}, {}));
}

TEST(SelectionTest, CommitteeSizeLeaderAndOrder) {
  // A third of the validators, rounded down, kept between 7 and 40 but never more than there are:
  // 23 gives 7, 26 gives 8, 119 gives 39, and 5 gives all 5.
  struct Case {
    int validators;
    size_t size;
  } cases[] = {{1, 1},  {5, 5},   {7, 7},    {8, 7},    {23, 7},  {24, 8},
               {26, 8}, {30, 10}, {119, 39}, {120, 40}, {300, 40}};
  for (const auto& c : cases) {
    const auto vs = Validators(ValidatorNames(c.validators));
    const ValidatorInfo& leader = vs[static_cast<size_t>(c.validators) / 2];
    const auto committee = SelectAttestationCommittee(vs, &leader, "seed", {});
    const auto names = NamesOf(committee);
    EXPECT_EQ(committee.size(), c.size) << c.validators;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    EXPECT_NE(std::find(names.begin(), names.end(), leader.name), names.end()) << c.validators;
  }
  EXPECT_TRUE(SelectAttestationCommittee({}, nullptr, "seed", {}).empty());
}

TEST(SelectionTest, LeaderWithoutAddressJoinsOnlyByFilling) {
  ValidatorInfo blank;
  blank.name = "v115";
  blank.address = "  ";
  // 30 validators: the draw fills all 10 places from the others.
  auto vs = Validators(ValidatorNames(30));
  // The list holds its own v115 with an address, but the leader's blank record decides. In an even
  // draw v115 would get one of the 10 places in about a third of the seeds, so twenty misses in a
  // row are no accident.
  for (int seed = 0; seed < 20; ++seed) {
    const auto names = NamesOf(SelectAttestationCommittee(vs, &blank, std::to_string(seed), {}));
    EXPECT_EQ(names.size(), 10u);
    EXPECT_EQ(std::find(names.begin(), names.end(), blank.name), names.end()) << seed;
  }
  // 5 validators: the draw takes the 4 others and the fill adds the leader.
  vs = Validators(ValidatorNames(5));
  vs[2].address.clear();
  EXPECT_THAT(NamesOf(SelectAttestationCommittee(vs, &vs[2], "s", {})),
              ElementsAreArray(ValidatorNames(5)));
}

TEST(SelectionTest, CommitteeWeightsFavourHeavyValidators) {
  const auto vs = Validators(ValidatorNames(40));
  NameWeights weights;
  for (int i = 0; i < 40; ++i)
    weights[ValidatorNames(40)[static_cast<size_t>(i)]] = i < 5 ? 1000 : 0;
  // Five weighted 12 against 35 weighted 1: over many seeds the heavy five are drawn far more.
  int heavy = 0;
  int light = 0;
  for (int seed = 0; seed < 50; ++seed) {
    for (const auto& v : SelectAttestationCommittee(vs, nullptr, std::to_string(seed), weights)) {
      (v.name < "v105" ? heavy : light)++;
    }
  }
  // Cross-multiplied form of heavy / 5 > 4 * light / 35, which avoids fractions. If each committee
  // has 13 members, a third of 40, there are 650 places; the heavy five can fill at most 250 of
  // them and need 237 to pass.
  EXPECT_GT(heavy * 35, light * 5 * 4);  // per head at least four times as often
}

TEST(SelectionTest, SubsetIsASortedSeededDraw) {
  const auto vs = Validators(ValidatorNames(20));
  const auto all = SelectValidatorSubset(vs, "s", 20);
  EXPECT_THAT(NamesOf(all), ElementsAreArray(ValidatorNames(20)));
  EXPECT_TRUE(SelectValidatorSubset(vs, "s", 0).empty());
  const auto a = NamesOf(SelectValidatorSubset(vs, "s", 7));
  EXPECT_EQ(a.size(), 7u);
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  // Different seeds could in principle draw the same 7 of 20; these two do not.
  EXPECT_NE(a, NamesOf(SelectValidatorSubset(vs, "t", 7)));
  // Weighted subsets ask for k of fewer candidates: all of them.
  const auto w = [](std::string_view) { return int64_t{0}; };
  // A weight of 0 from the callback does not exclude a candidate, otherwise fewer than 20 would
  // come back.
  EXPECT_EQ(SelectWeightedCommitteeSubset(vs, 25, "s", w).size(), 20u);
  EXPECT_TRUE(SelectWeightedCommitteeSubset(vs, 0, "s", w).empty());
}

// Nodes learn names in different orders; every choice must come out the same.
TEST(SelectionTest, ChoicesDoNotDependOnInputOrder) {
  std::mt19937 rng(12345);
  // 50 and 51 lie on either side of the limit above which leaders come from a subset without
  // rotation. The smallest size is 3 because sorted[2] is used below.
  for (int n : {3, 5, 12, 50, 51, 90}) {
    const auto sorted = ValidatorNames(n);
    const auto vs = Validators(sorted);
    const NameWeights credits = {{sorted[1], 200}, {sorted[2], -40}};
    const NameWeights committee_weights = {{sorted[0], 120}, {sorted[2], 5}};
    const std::vector<std::string> recent = {sorted[0]};
    for (int round = 0; round < 5; ++round) {
      auto shuffled = sorted;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      const auto shuffled_vs = Validators(shuffled);
      for (uint64_t height : {1u, 31u, 777u}) {
        for (uint64_t offset = 0; offset < 3; ++offset) {
          EXPECT_EQ(ComputeLeaderForSlot(height, 0, offset, shuffled, credits),
                    ComputeLeaderForSlot(height, 0, offset, sorted, credits));
          EXPECT_EQ(EffectiveRoundRobinLeaderForSlot(height, 0, offset, shuffled, recent, credits),
                    EffectiveRoundRobinLeaderForSlot(height, 0, offset, sorted, recent, credits));
        }
        const std::string seed = GenerateSeed("zovuduv-committee", height);
        EXPECT_EQ(NamesOf(SelectValidatorSubset(shuffled_vs, seed, n / 2)),
                  NamesOf(SelectValidatorSubset(vs, seed, n / 2)));
        // Both calls get the leader record from vs, so the leader need not point into the list
        // that is passed.
        EXPECT_EQ(NamesOf(SelectAttestationCommittee(shuffled_vs, &vs[1], seed, committee_weights)),
                  NamesOf(SelectAttestationCommittee(vs, &vs[1], seed, committee_weights)));
      }
    }
  }
}

}  // namespace
}  // namespace zovuduv::consensus
