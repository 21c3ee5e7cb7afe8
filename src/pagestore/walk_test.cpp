// The page walk in its reporting form: every finding, not only the first.
#include "pagestore/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pagestore/internal/common/fault.h"
#include "pagestore/test_util.h"

namespace zovuduv::pagestore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A small sound tree that the tests walk as it is or damage first: branch 3 leads to leaves 4 and
// 6, and leaf 6 holds a bucket whose root is leaf 7. Nothing refers to pages 2 and 5.
class PageWalkTest : public ::testing::Test {
 protected:
  PageWalkTest() : img_(1024, 8) {
    img_.SetBranch(3, {{"a", 4}, {"m", 6}});
    img_.SetLeaf(4, {Entry("a", "1"), Entry("b", "2")});
    img_.SetLeaf(6, {Entry("m", "3"), Entry("s", BucketValue(7), common::kBucketLeafFlag)});
    img_.SetLeaf(7, {Entry("x", "y")});
  }

  // All findings of a walk from page 3 with high-water mark 8.
  std::vector<std::string> Findings(const std::unordered_set<common::Pgid>* freed = nullptr) {
    std::vector<std::string> out;
    PageWalk walk(
        [&](common::Pgid id) {
          // Tested before the pointer is formed, so an id past the image never yields a view
          // outside its bytes.
          if (id >= img_.pages()) common::Corruptf("page %d: outside", id);
          common::Page p(img_.bytes().data() + id * 1024, 1024);
          p.FastCheck(id);
          return p;
        },
        8, freed,
        [&](const util::Error& e) {
          out.push_back(e.message());
          return true;
        });
    // Pages 0 and 1 lie outside the tree; unmarked, they would turn up in unreachable_.
    walk.MarkReachable(0);
    walk.MarkReachable(1);
    EXPECT_TRUE(walk.CheckBucket(3));
    unreachable_.clear();
    for (common::Pgid id = 0; id < 8; ++id) {
      if (!walk.reachable(id)) unreachable_.push_back(id);
    }
    return out;
  }

  FileImage img_;
  std::vector<common::Pgid> unreachable_;
};

TEST_F(PageWalkTest, SoundTreeHasNoFindings) {
  EXPECT_THAT(Findings(), IsEmpty());
  EXPECT_THAT(unreachable_, ElementsAre(2, 5));
}

// The page pass runs first, so freed page 6 is reported before the key order of page 4, although 4
// is visited earlier. A freed page is still descended into, or bucket 7 would not be found. Its
// path starts at its own root, hence [7].
TEST_F(PageWalkTest, ReportsEveryProblemAndGoesOn) {
  img_.SetLeaf(4, {Entry("b", "1"), Entry("a", "2")});
  img_.SetLeaf(7, {Entry("x", "y"), Entry("x", "z")});
  const std::unordered_set<common::Pgid> freed = {6};
  EXPECT_THAT(Findings(&freed),
              ElementsAre("page 6: reachable freed",
                          "key[1]=(hex)61 on leaf page(4) needs to be > (found <) than previous "
                          "element (hex)62. Stack: [3 4]",
                          "key[1]=(hex)78 on leaf page(7) needs to be > (found =) than previous "
                          "element (hex)78. Stack: [7]"));
}

// The key c (63) sorts below m (6d), the key under which page 3 refers to page 6. The new leaf
// holds no bucket, so page 7 is not walked.
TEST_F(PageWalkTest, FirstKeyBelowTheAncestorsKey) {
  img_.SetBranch(3, {{"a", 4}, {"m", 6}});
  img_.SetLeaf(6, {Entry("c", "3")});
  EXPECT_THAT(Findings(),
              ElementsAre("the first key[0]=(hex)63 on leaf page(6) needs to be >= the key in the "
                          "ancestor (6d). Stack: [3 6]"));
}

// The key pass adds nothing: page 4 cannot be read and page 3 has already been entered, so exactly
// two findings remain.
TEST_F(PageWalkTest, CyclesAndDamagedPagesEndTheDescent) {
  img_.SetBranch(3, {{"a", 4}, {"m", 3}});
  img_.PageAt(4).set_id(5);
  const auto findings = Findings();
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0], "assertion failed: Page expected to be: 4, but self identifies as 5");
  EXPECT_EQ(findings[1], "page 3: multiple references (stack: [3 3])");
}

// 610a is a prefix of 610aff and sorts before it, so the second key is reported as smaller.
TEST_F(PageWalkTest, FindingsShowKeysAsLowerCaseHex) {
  img_.SetLeaf(4, {Entry("a\x0a\xff", "1"), Entry("a\x0a", "2")});
  EXPECT_THAT(Findings(), ElementsAre("key[1]=(hex)610a on leaf page(4) needs to be > (found <) "
                                      "than previous element (hex)610aff. Stack: [3 4]"));
}

}  // namespace
}  // namespace zovuduv::pagestore
