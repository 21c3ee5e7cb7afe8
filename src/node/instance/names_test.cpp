/*
 * Checks name generation by its statistics, since the output is random, and validation and list
 * cleaning by fixed cases. The list tests compare whole vectors, so order counts as well as
 * content.
 */
#include "node/instance/names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zovuduv::node {
namespace {

TEST(GenerateNodeName, SevenCharactersCoveringTheWholeAlphabet) {
  std::set<char> seen;
  std::set<std::string> names;
  for (int i = 0; i < 400; ++i) {
    auto name = GenerateNodeName();
    ASSERT_TRUE(name.ok());
    // ASSERT stops here on a wrong length or, above, on a failed result, before the name is read
    // further.
    ASSERT_EQ(name->size(), kGeneratedNameLength);
    for (char c : *name) {
      ASSERT_NE(kNodeNameAlphabet.find(c), std::string_view::npos) << *name;
      seen.insert(c);
    }
    names.insert(*name);
  }
  // 2800 draws from 62 characters: every one of them shows up (a biased or truncated
  // alphabet would leave some out), and names do not repeat.
  EXPECT_EQ(seen.size(), kNodeNameAlphabet.size());
  EXPECT_EQ(names.size(), 400u);
}

TEST(ValidateNodeName, RefusesNamesThatLeaveTheFolder) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The name with the NUL byte needs its length given; from a plain literal the string would end
  // after "a" and be a valid name.
  const Case cases[] = {
      {"node-1", true},     {"Ab3xY9q", true},
      {"with space", true}, {"ümlaut", true},
      {"", false},          {"   ", false},
      {".", false},         {"..", false},
      {"../x", false},      {"a/b", false},
      {"a\\b", false},      {"a\nb", false},
      {"a\tb", false},      {std::string("a\0b", 3), false},
      {"\x7f", false},
  };
  for (const Case& c : cases) {
    auto r = ValidateNodeName(c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      // rfind with position 0 matches only at the start, so this tests the message's beginning,
      // opening quote included.
      EXPECT_EQ(r.error().message().rfind("ungueltiger Node-Name: \"", 0), 0u);
    }
  }
}

TEST(UniqueNodeNames, TrimsDropsEmptyAndLaterDuplicates) {
  EXPECT_EQ(UniqueNodeNames({" a", "a", "", "b "}), (std::vector<std::string>{"a", "b"}));
  // "c " trims to the earlier "c" and is dropped, while the blank-only entry vanishes; the rest
  // stays unsorted.
  EXPECT_EQ(UniqueNodeNames({"c", " \t", "b", "c ", "a"}),
            (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(UniqueNodeNames({}).empty());
}

TEST(MissingNodeNames, NormalisedWantedMinusReached) {
  // " x" and "x" merge into one wanted name, so x is reported once.
  EXPECT_EQ(MissingNodeNames({" x", "y", "x", "z"}, {"y"}), (std::vector<std::string>{"x", "z"}));
  // Reached names are compared exactly: an untrimmed one does not count.
  EXPECT_EQ(MissingNodeNames({"x"}, {" x"}), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(MissingNodeNames({}, {"a"}).empty());
}

}  // namespace
}  // namespace zovuduv::node
