// Damaged files whose bucket trees loop: a branch naming itself, an ancestor or the root
// bucket's page. Every walk over such a tree (a descent, an iteration, the stats, the check)
// must end with an error whose cause is ErrInvalid() (or a check finding): no stack overflow,
// no endless loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/errors.h"
#include "pagestore/test_util.h"
#include "pagestore/tx.h"

namespace zovuduv::pagestore {
namespace {

using ::testing::HasSubstr;

struct Case {
  const char* name;
  // Writes the tree of bucket "b" (root page 4) into pages 4 and up.
  std::function<void(FileImage&)> tree;
  // Pages in the file (the high-water mark).
  common::Pgid hwm;
  // A key whose descent runs into the loop.
  const char* looping_key;
};

std::vector<Case> Cases() {
  return {
      {"a branch naming itself",
       [](FileImage& img) {
         img.SetBranch(4, {{"a", 5}, {"m", 4}});
         img.SetLeaf(5, {Entry("a", "1")});
       },
       6, "z"},
      {"a branch naming its parent",
       [](FileImage& img) {
         img.SetBranch(4, {{"a", 5}, {"m", 6}});
         img.SetLeaf(5, {Entry("a", "1")});
         img.SetBranch(6, {{"m", 7}, {"t", 4}});
         img.SetLeaf(7, {Entry("m", "2")});
       },
       8, "z"},
      {"a branch naming the root bucket's page",
       [](FileImage& img) {
         img.SetBranch(4, {{"a", 5}, {"m", 3}});
         img.SetLeaf(5, {Entry("a", "1")});
       },
       6, "z"},
      {"two branches naming each other",
       [](FileImage& img) {
         img.SetBranch(4, {{"a", 5}, {"m", 6}});
         img.SetLeaf(5, {Entry("a", "1")});
         img.SetBranch(6, {{"m", 7}, {"t", 8}});
         img.SetLeaf(7, {Entry("m", "2")});
         img.SetBranch(8, {{"t", 6}});
       },
       9, "z"},
  };
}

// Each case's file: page 3 is the root bucket's leaf holding bucket "b"; page 2 a stored (empty)
// free list, so that a writable open does not walk the tree first.
class PageCycleTest : public ::testing::Test {
 protected:
  void Build(const Case& c) {
    env_ = std::make_unique<MemEnv>();
    FileImage img(kPage, c.hwm);
    img.SetFreelist(2);
    img.SetLeaf(3, {Entry("b", BucketValue(4), common::kBucketLeafFlag)});
    c.tree(img);
    img.SetMeta(0, 4, 3, 2, c.hwm);
    img.SetMeta(1, 5, 3, 2, c.hwm);
    img.Save(*env_, kPath);
  }

  std::unique_ptr<DB> Open(bool read_only) {
    Options o;
    o.env = env_.get();
    o.read_only = read_only;
    auto db = DB::Open(kPath, 0600, &o);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Runs `op` in a fresh transaction; the transaction must have failed with a damaged-file
  // error by the time it ends.
  void ExpectFails(DB& db, bool writable, const char* what, const std::function<void(Tx&)>& op) {
    SCOPED_TRACE(what);
    auto tx = db.Begin(writable);
    ASSERT_TRUE(tx.ok()) << tx.error().message();
    op(**tx);
    auto r = (*tx)->Rollback();
    ASSERT_FALSE(r.ok()) << "the loop went unnoticed";
    EXPECT_TRUE(r.error().Is(ErrInvalid())) << r.error().message();
  }

  void ExpectEveryWalkFails(DB& db, bool writable, const Case& c) {
    ExpectFails(db, writable, "stats of the root bucket",
                [](Tx& tx) { (void)tx.RootBucket()->Stats(); });
    ExpectFails(db, writable, "stats of the bucket", [](Tx& tx) {
      Bucket* b = tx.Bucket("b");
      ASSERT_NE(b, nullptr);
      (void)b->Stats();
    });
    ExpectFails(db, writable, "first and next", [](Tx& tx) {
      Bucket* b = tx.Bucket("b");
      ASSERT_NE(b, nullptr);
      Cursor cur = b->Cursor();
      int n = 0;
      // Far more steps than the file holds keys: the walk must end by itself.
      for (CursorEntry e = cur.First(); e && n < 100; e = cur.Next()) ++n;
      EXPECT_LT(n, 100);
    });
    ExpectFails(db, writable, "last and prev", [](Tx& tx) {
      Bucket* b = tx.Bucket("b");
      ASSERT_NE(b, nullptr);
      Cursor cur = b->Cursor();
      int n = 0;
      for (CursorEntry e = cur.Last(); e && n < 100; e = cur.Prev()) ++n;
      EXPECT_LT(n, 100);
    });
    ExpectFails(db, writable, "seek", [&](Tx& tx) {
      Bucket* b = tx.Bucket("b");
      ASSERT_NE(b, nullptr);
      EXPECT_FALSE(b->Cursor().Seek(c.looping_key));
      auto got = b->Get(c.looping_key);
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrInvalid())) << got.error().message();
    });
    ExpectFails(db, writable, "for each", [](Tx& tx) {
      Bucket* b = tx.Bucket("b");
      ASSERT_NE(b, nullptr);
      auto r =
          b->ForEach([](std::string_view, std::optional<std::string_view>) { return util::Ok(); });
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(ErrInvalid())) << r.error().message();
    });
  }

  std::unique_ptr<MemEnv> env_;
};

TEST_F(PageCycleTest, EveryWalkOfAReadOnlyHandleEndsWithAnError) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Build(c);
    auto db = Open(/*read_only=*/true);
    ASSERT_NE(db, nullptr);
    ExpectEveryWalkFails(*db, /*writable=*/false, c);

    // The check reports the loop as a page met twice and ends.
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx.ok());
    std::vector<std::string> findings;
    for (const util::Error& e : (*tx)->Check()) findings.push_back(e.message());
    EXPECT_THAT(findings, ::testing::Contains(HasSubstr("multiple references")));
    EXPECT_TRUE((*tx)->Rollback().ok());
  }
}

TEST_F(PageCycleTest, EveryWalkOfAWritableTransactionEndsWithAnErrorAndWritesNothing) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Build(c);
    const std::vector<uint8_t> before = ReadAll(*env_, kPath);
    auto db = Open(/*read_only=*/false);
    ASSERT_NE(db, nullptr);
    ExpectEveryWalkFails(*db, /*writable=*/true, c);

    // A change on the looping path fails too, and so does deleting the bucket.
    auto put = db->Update([&](Tx& tx) { return tx.Bucket("b")->Put(c.looping_key, "v"); });
    ASSERT_FALSE(put.ok());
    EXPECT_TRUE(put.error().Is(ErrInvalid())) << put.error().message();
    auto del = db->Update([](Tx& tx) { return tx.DeleteBucket("b"); });
    ASSERT_FALSE(del.ok());
    EXPECT_TRUE(del.error().Is(ErrInvalid())) << del.error().message();

    ASSERT_TRUE(db->Close().ok());
    const std::vector<uint8_t> after = ReadAll(*env_, kPath);
    ASSERT_GE(after.size(), 2 * kPage);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2 * kPage, after.begin()))
        << "a meta page was written";
  }
}

// No loop, but a leaf named by two branch elements: walks that must meet every page once (the
// stats, freeing a deleted bucket's pages) refuse it instead of counting or freeing it twice.
TEST_F(PageCycleTest, APageWithTwoParentsFailsTheStatsAndTheDelete) {
  const Case shared = {"a leaf named twice",
                       [](FileImage& img) {
                         img.SetBranch(4, {{"a", 5}, {"m", 5}});
                         img.SetLeaf(5, {Entry("a", "1")});
                       },
                       6, "z"};
  Build(shared);
  const std::vector<uint8_t> before = ReadAll(*env_, kPath);
  auto db = Open(/*read_only=*/false);
  ASSERT_NE(db, nullptr);
  ExpectFails(*db, false, "stats", [](Tx& tx) { (void)tx.RootBucket()->Stats(); });
  auto del = db->Update([](Tx& tx) { return tx.DeleteBucket("b"); });
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(del.error().Is(ErrInvalid())) << del.error().message();
  EXPECT_THAT(del.error().message(), HasSubstr("page 5: referenced more than once"));
  ASSERT_TRUE(db->Close().ok());
  const std::vector<uint8_t> after = ReadAll(*env_, kPath);
  ASSERT_GE(after.size(), 2 * kPage);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2 * kPage, after.begin()));
}

// A nested bucket whose tree leads back into its parent bucket's pages: each bucket's own tree
// is finite, but the buckets nest without end. Walks over nested buckets must stop.
TEST_F(PageCycleTest, NestedBucketsLeadingBackIntoTheirParentFail) {
  Build({"a child naming its parent's page",
         [](FileImage& img) {
           img.SetBranch(4, {{"a", 5}, {"m", 6}});
           img.SetLeaf(5, {Entry("a", BucketValue(7), common::kBucketLeafFlag)});
           img.SetLeaf(6, {Entry("m", "1")});
           img.SetBranch(7, {{"a", 4}});
         },
         8, "z"});
  const std::vector<uint8_t> before = ReadAll(*env_, kPath);
  auto db = Open(/*read_only=*/false);
  ASSERT_NE(db, nullptr);
  ExpectFails(*db, false, "inspect", [](Tx& tx) { (void)tx.Inspect(); });
  auto del = db->Update([](Tx& tx) { return tx.DeleteBucket("b"); });
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(del.error().Is(ErrInvalid())) << del.error().message();
  EXPECT_THAT(del.error().message(), HasSubstr("page 7: referenced more than once"));
  ASSERT_TRUE(db->Close().ok());
  const std::vector<uint8_t> after = ReadAll(*env_, kPath);
  ASSERT_GE(after.size(), 2 * kPage);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2 * kPage, after.begin()));
}

// A chain of branch pages with one child each: deeper than any sound tree can be at one level
// past the bound, readable up to it.
TEST_F(PageCycleTest, ATreeDeeperThanTheBoundIsRefused) {
  struct DepthCase {
    size_t levels;
    bool readable;
  };
  for (const DepthCase& d :
       {DepthCase{common::kMaxTreeDepth, true}, DepthCase{common::kMaxTreeDepth + 1, false}}) {
    SCOPED_TRACE(d.levels);
    const common::Pgid leaf = 4 + d.levels - 1;
    Build({"a chain",
           [&](FileImage& img) {
             for (common::Pgid id = 4; id < leaf; ++id) img.SetBranch(id, {{"a", id + 1}});
             img.SetLeaf(leaf, {Entry("a", "1")});
           },
           leaf + 1, "a"});
    auto db = Open(/*read_only=*/true);
    ASSERT_NE(db, nullptr);
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx.ok());
    Bucket* b = (*tx)->Bucket("b");
    ASSERT_NE(b, nullptr);
    auto got = b->Get("a");
    const BucketStats stats = b->Stats();
    if (d.readable) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, std::optional<std::string_view>("1"));
      EXPECT_EQ(stats.depth, static_cast<int64_t>(d.levels));
      EXPECT_TRUE((*tx)->Rollback().ok());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrInvalid()));
      EXPECT_THAT(got.error().message(), HasSubstr("deeper than 64 levels"));
      EXPECT_FALSE((*tx)->Rollback().ok());
    }
  }
}

}  // namespace
}  // namespace zovuduv::pagestore
