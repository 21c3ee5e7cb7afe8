#include "core/validator_state/validator_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zovuduv::core {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// Height 5, two records whose names differ only in case.
ValidatorState TwoRecordState() {
  ValidatorState s;
  s.height = 5;
  ValidatorRecord& upper = s.GetOrCreate("A");
  upper.committee_weight = 60;
  upper.last_alive_height = 5;
  upper.window_alive = 1;
  ValidatorRecord& lower = s.GetOrCreate("a");
  lower.committee_weight = 50;
  lower.equivocation_count = 1;
  lower.excluded_until_epoch = 10;
  return s;
}

TEST(ValidatorStateTest, HashTextAndDigest) {
  const ValidatorState empty;
  const struct {
    const char* what;
    ValidatorState state;
    std::string text;
    std::string hash;
  } cases[] = {
      {"empty", empty, "vs|h0|e0|",
       "2ff58fa812bb762c87e764bad3bfeda39bca8d8c8069af7bc8cc6befb42f154a"},
      // Upper case sorts first; zero equivocations and exclusions still write their zeros.
      {"two records", TwoRecordState(),
       "vs|h5|e0|A:60:true:5:0:1:0:0:0:0:0:0|a:50:true:0:0:0:0:0:0:0:1:10|",
       "37b741ce2b6cb4b4a75262cd4a87a9f9626eebb36f8e448c858d772693276421"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.HashText(), c.text) << c.what;
    EXPECT_EQ(c.state.Hash(), c.hash) << c.what;
  }

  // Every field of a record enters the hash, in its place.
  ValidatorState s;
  ValidatorRecord& r = s.GetOrCreate("v");
  r = {"v", -3, false, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  s.height = 18446744073709551615u;
  s.epoch_start = 400;
  EXPECT_EQ(s.HashText(), "vs|h18446744073709551615|e400|v:-3:false:1:2:3:4:5:6:7:8:9|");
}

TEST(ValidatorStateTest, JsonFormAndReadBack) {
  const ValidatorState s = TwoRecordState();
  const std::string json = s.ToJSON();
  EXPECT_EQ(json,
            R"({"validators":[)"
            R"({"name":"A","committee_weight":60,"is_active":true,"last_alive_height":5,)"
            R"("window_blocks":0,"window_alive":1,"discipline_score":0,"attest_miss_streak":0,)"
            R"("epoch_committee_slots":0,"epoch_attestations":0},)"
            R"({"name":"a","committee_weight":50,"is_active":true,"last_alive_height":0,)"
            R"("window_blocks":0,"window_alive":0,"discipline_score":0,"attest_miss_streak":0,)"
            R"("epoch_committee_slots":0,"epoch_attestations":0,"equivocation_count":1,)"
            R"("excluded_until_epoch":10}],"height":5,"epoch_start":0})");
  const auto back = ParseValidatorState(json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);

  ValidatorState empty;
  empty.height = 7;
  empty.epoch_start = 0;
  EXPECT_EQ(empty.ToJSON(), R"({"validators":[],"height":7,"epoch_start":0})");
  const auto empty_back = ParseValidatorState(empty.ToJSON());
  ASSERT_TRUE(empty_back.ok());
  EXPECT_EQ(*empty_back, empty);
}

TEST(ValidatorStateTest, ReadingKeysRecordsByTheirName) {
  // A repeated name keeps the later record; null or absent lists give no records.
  const auto twice = ParseValidatorState(
      R"({"validators":[{"name":"x","window_blocks":1},{"name":"y"},{"name":"x","window_blocks":2}],)"
      R"("height":3,"epoch_start":0})");
  ASSERT_TRUE(twice.ok());
  ASSERT_EQ(twice->validators.size(), 2u);
  EXPECT_EQ(twice->validators.at("x").window_blocks, 2u);

  for (const char* text : {R"({"validators":null,"height":1})", R"({"height":1})"}) {
    const auto r = ParseValidatorState(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(r->validators.empty()) << text;
    EXPECT_EQ(r->height, 1u) << text;
  }

  // Negative or fractional counters are not records this chain wrote.
  for (const char* bad : {R"({"validators":[{"name":"x","window_blocks":-1}]})",
                          R"({"validators":[{"name":"x","last_alive_height":1.5}]})",
                          R"({"validators":[7]})", R"({"validators":{}})", "[]"}) {
    EXPECT_FALSE(ParseValidatorState(bad).ok()) << bad;
  }
}

TEST(ValidatorStateTest, ReadersOrderAndFilter) {
  ValidatorState s;
  const struct {
    const char* name;
    int64_t weight;
    bool active;
  } records[] = {
      {"d", 40, true}, {"b", 70, true}, {"a", 40, true}, {"c", 90, false}, {"e", 70, true}};
  for (const auto& rec : records) {
    ValidatorRecord& r = s.GetOrCreate(rec.name);
    r.committee_weight = rec.weight;
    r.is_active = rec.active;
  }
  EXPECT_THAT(s.SortedNames(), ElementsAre("a", "b", "c", "d", "e"));
  EXPECT_THAT(s.ActiveValidators(),
              ElementsAre(Field(&ValidatorRecord::name, "a"), Field(&ValidatorRecord::name, "b"),
                          Field(&ValidatorRecord::name, "d"), Field(&ValidatorRecord::name, "e")));
  // Inactive "c" has the highest weight and is left out; ties go by name.
  EXPECT_THAT(s.SortedByWeight(),
              ElementsAre(Field(&ValidatorRecord::name, "b"), Field(&ValidatorRecord::name, "e"),
                          Field(&ValidatorRecord::name, "a"), Field(&ValidatorRecord::name, "d")));

  // GetOrCreate creates an active record with zero counters once, then finds it.
  ValidatorRecord& fresh = s.GetOrCreate("f");
  EXPECT_EQ(fresh, (ValidatorRecord{.name = "f", .is_active = true}));
  fresh.window_blocks = 3;
  EXPECT_EQ(s.GetOrCreate("f").window_blocks, 3u);

  // A clone shares nothing with its original.
  ValidatorState copy = s.Clone();
  copy.GetOrCreate("a").window_blocks = 99;
  EXPECT_EQ(s.validators.at("a").window_blocks, 0u);
}

}  // namespace
}  // namespace zovuduv::core
