// How commits cut leaves that hold values larger than a page: such a value forms a leaf of its
// own, and a commit that adds one beside another writes the new value only (the untouched
// neighbour keeps its page).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/test_util.h"
#include "pagestore/tx.h"

namespace zovuduv::pagestore {
namespace {

std::unique_ptr<DB> OpenDB(MemEnv& env) {
  Options o;
  o.env = &env;
  o.page_size = kPage;
  auto db = DB::Open(kPath, 0600, &o);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

// The leaves of the tree below `root` in key order, each as (page id, entry count).
void Leaves(const DB& db, Pgid root, Pgid hwm, std::vector<std::pair<Pgid, int>>* out) {
  const common::Page p = DBTestPeer::PageAt(db, root, hwm);
  if (p.IsLeafPage()) {
    out->push_back({root, p.count()});
    return;
  }
  ASSERT_TRUE(p.IsBranchPage()) << "page " << root;
  for (uint16_t i = 0; i < p.count(); ++i) Leaves(db, p.BranchPgid(i), hwm, out);
}

std::vector<std::pair<Pgid, int>> LeavesOf(DB& db, const std::string& bucket) {
  std::vector<std::pair<Pgid, int>> leaves;
  EXPECT_TRUE(db.View([&](Tx& tx) -> util::Result<> {
                  Bucket* b = tx.Bucket(bucket);
                  EXPECT_NE(b, nullptr);
                  if (b != nullptr && b->Root() != 0) {
                    Leaves(db, b->Root(), DBTestPeer::Meta(db).pgid, &leaves);
                  }
                  return util::Ok();
                }).ok());
  return leaves;
}

std::vector<int> Counts(const std::vector<std::pair<Pgid, int>>& leaves) {
  std::vector<int> counts;
  for (const auto& [id, n] : leaves) counts.push_back(n);
  return counts;
}

TEST(LargeValueSplitTest, AnEntryLargerThanAPageFormsALeafOfItsOwn) {
  // 16 (page header) + 16 (element) + 8 (key) + 4056 fills a page exactly.
  constexpr size_t kFits = kPage - 16 - 16 - 8;
  struct Case {
    const char* name;
    std::vector<size_t> values;  // sizes, in key order
    std::vector<int> leaves;     // entries per leaf, in key order
  };
  const Case cases[] = {
      {"small values share a leaf", {600, 600, 600, 600}, {4}},
      {"four large values no longer share one", {5000, 5000, 5000, 5000}, {1, 1, 1, 1}},
      {"a large value cuts a run of small ones", {600, 600, 9000, 600}, {2, 1, 1}},
      {"entries that fit a page keep the rule of four", {kFits, kFits}, {2}},
      {"one byte more than a page and they part", {kFits + 1, kFits + 1}, {1, 1}},
      {"between large values the usual cut applies", {1500, 1500, 1500, 1500, 1500}, {2, 3}},
      {"the usual cut on both sides of a large value",
       {1500, 1500, 1500, 1500, 1500, 70000, 1500, 1500, 1500, 1500, 1500},
       {2, 3, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv env;
    auto db = OpenDB(env);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->Update([&](Tx& tx) -> util::Result<> {
                    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
                    for (size_t i = 0; i < c.values.size(); ++i) {
                      ZV_RETURN_IF_ERROR(
                          b->Put(Key(static_cast<int>(i)), std::string(c.values[i], 'a' + i % 26)));
                    }
                    return util::Ok();
                  }).ok());
    EXPECT_EQ(Counts(LeavesOf(*db, "b")), c.leaves);
    ASSERT_TRUE(db->View([&](Tx& tx) -> util::Result<> {
                    EXPECT_TRUE(tx.Check().empty());
                    for (size_t i = 0; i < c.values.size(); ++i) {
                      EXPECT_EQ(MustGet(tx.Bucket("b"), Key(static_cast<int>(i))),
                                std::string(c.values[i], 'a' + i % 26));
                    }
                    return util::Ok();
                  }).ok());
  }
}

TEST(LargeValueSplitTest, AppendingALargeValueWritesThatValueAndKeepsItsNeighboursPages) {
  constexpr size_t kBlock = 1 << 20;
  constexpr int kBlocks = 6;
  // The value's own pages, then at most the bucket's branch, the root bucket's leaf and the
  // free list.
  constexpr int64_t kMostPages = (kBlock + 16 + 16 + 8 + kPage - 1) / kPage + 3;
  MemEnv env;
  auto db = OpenDB(env);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->Update([](Tx& tx) -> util::Result<> {
                  ZV_RETURN_IF_ERROR(tx.CreateBucket("blocks"));
                  return util::Ok();
                }).ok());
  std::vector<std::pair<Pgid, int>> before;
  for (int i = 0; i < kBlocks; ++i) {
    SCOPED_TRACE(i);
    const std::string block(kBlock, 'a' + i);
    int64_t pages = 0;
    ASSERT_TRUE(db->Update([&](Tx& tx) -> util::Result<> {
                    ZV_RETURN_IF_ERROR(tx.Bucket("blocks")->Put(Key(i), block));
                    tx.OnCommit([&] { pages = tx.Stats().GetPageCount(); });
                    return util::Ok();
                  }).ok());
    EXPECT_LE(pages, kMostPages);
    const std::vector<std::pair<Pgid, int>> after = LeavesOf(*db, "blocks");
    ASSERT_EQ(after.size(), static_cast<size_t>(i + 1));
    // Every earlier block still lives in the pages it was written to.
    for (size_t j = 0; j < before.size(); ++j) EXPECT_EQ(after[j], before[j]) << "leaf " << j;
    before = after;
  }
  ASSERT_TRUE(db->Close().ok());

  db = OpenDB(env);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->View([&](Tx& tx) -> util::Result<> {
                  EXPECT_TRUE(tx.Check().empty());
                  for (int i = 0; i < kBlocks; ++i) {
                    EXPECT_EQ(MustGet(tx.Bucket("blocks"), Key(i)), std::string(kBlock, 'a' + i));
                  }
                  return util::Ok();
                }).ok());
}

}  // namespace
}  // namespace zovuduv::pagestore
