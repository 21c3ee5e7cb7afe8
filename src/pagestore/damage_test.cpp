// What a damaged file does to reads and commits: the operation meeting the damage returns an
// error (cause ErrInvalid()), the transaction stays failed, and nothing reaches the file; a
// damaged page never reads as a missing key and never ends the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/errors.h"
#include "pagestore/test_util.h"
#include "pagestore/tx.h"

namespace zovuduv::pagestore {
namespace {

using ::testing::HasSubstr;

// The id of the leaf page of `image` that holds `key`, or 0.
Pgid LeafHolding(const std::vector<uint8_t>& image, const std::string& key) {
  for (Pgid id = 2; id < image.size() / kPage; ++id) {
    const common::Page p(image.data() + id * kPage, kPage);
    if (!p.IsLeafPage() || p.id() != id) continue;
    for (const auto& e : p.LeafPageElements()) {
      const common::ByteView k = e.Key();
      if (std::string(reinterpret_cast<const char*>(k.data()), k.size()) == key) return id;
    }
  }
  return 0;
}

// Writes a file whose bucket "blocks" spans several leaves.
void WriteBlocks(MemEnv& env) {
  Options o;
  o.env = &env;
  o.page_size = kPage;
  auto db = DB::Open(kPath, 0600, &o);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_TRUE((*db)
                  ->Update([](Tx& tx) -> util::Result<> {
                    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("blocks"));
                    for (int i = 0; i < 400; ++i) ZV_RETURN_IF_ERROR(b->Put(Key(i), "block"));
                    return util::Ok();
                  })
                  .ok());
  ASSERT_TRUE((*db)->Close().ok());
}

// Opens the file read-only (a read-only open does not walk the tree).
std::unique_ptr<DB> OpenReadOnly(MemEnv& env) {
  Options o;
  o.env = &env;
  o.read_only = true;
  auto db = DB::Open(kPath, 0600, &o);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(db).value() : nullptr;
}

TEST(DamagedLeafTest, AReadMeetingTheDamageFailsAndTheRollbackReportsIt) {
  struct Case {
    const char* name;
    void (*damage)(uint8_t* page);
    const char* want;
  };
  const Case cases[] = {
      {"the page names another id", [](uint8_t* page) { page[0] ^= 0x5A; }, "Page expected to be"},
      {"an element count beyond the page",
       [](uint8_t* page) { common::StoreU16(page + 10, 0xFFFF); }, "lie outside the page"},
  };
  const std::string damaged_key = Key(399);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv env;
    WriteBlocks(env);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<uint8_t> image = ReadAll(env, kPath);
    const Pgid leaf = LeafHolding(image, damaged_key);
    ASSERT_GT(leaf, 3u);
    ASSERT_NE(LeafHolding(image, Key(0)), leaf) << "the keys must span two leaves";
    c.damage(image.data() + leaf * kPage);
    WriteAll(env, kPath, image);

    auto db = OpenReadOnly(env);
    ASSERT_NE(db, nullptr);
    auto tx = db->Begin(false);
    ASSERT_TRUE(tx.ok());
    Bucket* blocks = (*tx)->Bucket("blocks");
    ASSERT_NE(blocks, nullptr);
    // A key on a sound leaf reads fine until the damage is met.
    EXPECT_EQ(MustGet(blocks, Key(0)), std::optional<std::string_view>("block"));

    auto got = blocks->Get(damaged_key);
    ASSERT_FALSE(got.ok()) << "the damaged leaf read as " << (*got ? "a value" : "missing");
    EXPECT_TRUE(got.error().Is(ErrInvalid())) << got.error().message();
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    // The transaction stays failed: the sound leaf does not read as missing either.
    auto again = blocks->Get(Key(0));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), got.error());

    auto rolled = (*tx)->Rollback();
    ASSERT_FALSE(rolled.ok());
    EXPECT_EQ(rolled.error(), got.error());
    EXPECT_TRUE((*tx)->closed());
    EXPECT_EQ((*tx)->Rollback().error(), ErrTxClosed());

    // A managed read hands the same error to its function and returns it.
    auto viewed = db->View([&](Tx& view) -> util::Result<> {
      ZV_ASSIGN_OR_RETURN(auto v, view.Bucket("blocks")->Get(damaged_key));
      ADD_FAILURE() << "read " << (v ? "a value" : "missing");
      return util::Ok();
    });
    ASSERT_FALSE(viewed.ok());
    EXPECT_TRUE(viewed.error().Is(ErrInvalid()));
  }
}

TEST(DamagedLeafTest, AGetOfAnEndedTransactionIsAnErrorNotMissing) {
  MemEnv env;
  WriteBlocks(env);
  ASSERT_FALSE(HasFatalFailure());
  auto db = OpenReadOnly(env);
  ASSERT_NE(db, nullptr);
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx.ok());
  Bucket* blocks = (*tx)->Bucket("blocks");
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_EQ(blocks->Get(Key(0)).error(), ErrTxClosed());
}

// A branch page naming an empty leaf: sound files never have one (commits merge empty leaves
// away), so only damage makes it. A writable transaction that puts a key there gets a node its
// parent names but that has no key; committing must fail instead of writing a branch that still
// names the freed page.
TEST(DamagedTreeTest, AnEmptyLeafBelowABranchFailsTheCommitAndWritesNothing) {
  struct Case {
    const char* name;
    // A value for bucket "a" large enough to remap the file before bucket "b" is written:
    // the remap copies the writer's nodes out of the old mapping first.
    size_t remapping_value;
    const char* want;
  };
  const Case cases[] = {
      {"met while copying the nodes before a remap", 300 * 1024,
       "assertion failed: dereference: zero-length node key on existing node"},
      {"met while writing the node", 0,
       "assertion failed: spill: zero-length node key on existing node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv env;
    // 3: root leaf with buckets "a" (root 7) and "b" (root 4); 4: branch of "b" over 5 and 6;
    // 6 is the empty leaf. Page 2 holds the (empty) free list.
    FileImage img(kPage, 8);
    img.SetFreelist(2);
    img.SetLeaf(3, {Entry("a", BucketValue(7), common::kBucketLeafFlag),
                    Entry("b", BucketValue(4), common::kBucketLeafFlag)});
    img.SetBranch(4, {{"a", 5}, {"m", 6}});
    img.SetLeaf(5, {Entry("a", "1")});
    img.SetLeaf(6, {});
    img.SetLeaf(7, {Entry("k", "v")});
    img.SetMeta(0, 4, 3, 2, 8);
    img.SetMeta(1, 5, 3, 2, 8);
    img.Save(env, kPath);

    Options o;
    o.env = &env;
    auto db = DB::Open(kPath, 0600, &o);
    ASSERT_TRUE(db.ok()) << db.error().message();
    const std::vector<uint8_t> before = ReadAll(env, kPath);
    auto r = (*db)->Update([&](Tx& tx) -> util::Result<> {
      if (c.remapping_value > 0) {
        ZV_RETURN_IF_ERROR(tx.Bucket("a")->Put("big", std::string(c.remapping_value, 'x')));
      }
      return tx.Bucket("b")->Put("n", "v");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrInvalid()));

    // No meta page was written: the file still describes the state before.
    const std::vector<uint8_t> after = ReadAll(env, kPath);
    ASSERT_GE(after.size(), 2 * kPage);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2 * kPage, after.begin()));
    ASSERT_TRUE((*db)
                    ->View([](Tx& tx) -> util::Result<> {
                      EXPECT_EQ(MustGet(tx.Bucket("a"), "big"), std::nullopt);
                      EXPECT_EQ(MustGet(tx.Bucket("a"), "k"), std::optional<std::string_view>("v"));
                      EXPECT_EQ(MustGet(tx.Bucket("b"), "n"), std::nullopt);
                      return util::Ok();
                    })
                    .ok());
  }
}

// A writable transaction on a damaged file (the strict check off, as in production): one that
// meets a page whose header does not fit where it was reached from fails, rolls back and writes
// nothing, so the file keeps exactly the findings it had. The writes reach the damaged page
// without a search: emptying the sound leaf makes the commit merge the bucket's root with the
// damaged child, and deleting the bucket frees every page of its tree.
TEST(DamagedTreeTest, AWriteMeetingAMisplacedPageFailsAndLeavesTheFileAsItWas) {
  constexpr Pgid kHwm = 8;
  using Write = util::Result<> (*)(Tx&);
  const Write empty_sound_leaf = [](Tx& tx) -> util::Result<> {
    Bucket* b = tx.Bucket("b");
    if (b == nullptr) return util::Error("no bucket");
    ZV_RETURN_IF_ERROR(b->Delete("a"));
    return b->Delete("b");
  };
  const Write delete_bucket = [](Tx& tx) { return tx.DeleteBucket("b"); };
  struct Case {
    const char* name;
    void (*damage)(FileImage& img);
    Write write;
    const char* want;
  };
  const Case cases[] = {
      {"a child names the free-list page",
       [](FileImage& img) {
         img.SetBranch(4, {{"a", 5}, {"m", 2}});
       },
       empty_sound_leaf, "a freelist page inside a bucket tree"},
      {"a child names a meta page",
       [](FileImage& img) {
         img.SetBranch(4, {{"a", 5}, {"m", 1}});
       },
       empty_sound_leaf, "a meta page inside a bucket tree"},
      {"a child names an empty branch",
       [](FileImage& img) {
         img.SetBranch(4, {{"a", 5}, {"m", 7}});
         img.SetBranch(7, {});
         img.SetFreelist(2, {6});
       },
       empty_sound_leaf, "branch page without entries"},
      {"a child's header names another page",
       [](FileImage& img) { common::StoreU64(img.PageAt(6).mutable_data(), 5); }, empty_sound_leaf,
       "Page expected to be: 6, but self identifies as 5"},
      {"a child's overflow reaches past the high-water mark",
       [](FileImage& img) { img.PageAt(6).set_overflow(3); }, empty_sound_leaf,
       "beyond the high water mark 8"},
      {"a deleted bucket's tree holds the free-list page",
       [](FileImage& img) {
         img.SetBranch(4, {{"a", 5}, {"m", 2}});
       },
       delete_bucket, "invalid page type: 2: 10"},
      {"a deleted bucket's root is the free-list page",
       [](FileImage& img) {
         img.SetLeaf(3, {Entry("b", BucketValue(2), common::kBucketLeafFlag)});
         img.SetFreelist(2, {4, 5, 6, 7});
       },
       delete_bucket, "invalid page type: 2: 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv env;
    // 3: root leaf with bucket "b" (root 4); 4: branch of "b" over the leaves 5 and 6; 7 free.
    FileImage img(kPage, kHwm);
    img.SetFreelist(2, {7});
    img.SetLeaf(3, {Entry("b", BucketValue(4), common::kBucketLeafFlag)});
    img.SetBranch(4, {{"a", 5}, {"m", 6}});
    img.SetLeaf(5, {Entry("a", "1"), Entry("b", "2")});
    img.SetLeaf(6, {Entry("m", "3"), Entry("n", "4")});
    c.damage(img);
    img.SetMeta(0, 4, 3, 2, kHwm);
    img.SetMeta(1, 5, 3, 2, kHwm);
    img.Save(env, kPath);

    auto findings = [&]() {
      std::vector<std::string> texts;
      auto db = OpenReadOnly(env);
      if (db == nullptr) return texts;
      EXPECT_TRUE(db->View([&](Tx& tx) -> util::Result<> {
                      for (const util::Error& e : tx.Check()) texts.push_back(e.message());
                      return util::Ok();
                    }).ok());
      EXPECT_TRUE(db->Close().ok());
      return texts;
    };
    const std::vector<std::string> before = findings();
    // The check does not look for branches without entries; every other damage shows in it.
    if (std::string_view(c.want) != "branch page without entries") {
      ASSERT_FALSE(before.empty()) << "the damage must show in the check";
    }

    Options o;
    o.env = &env;
    auto db = DB::Open(kPath, 0600, &o);
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_FALSE((*db)->strict_mode());
    const std::vector<uint8_t> image = ReadAll(env, kPath);
    auto r = (*db)->Update(c.write);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrInvalid())) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
    ASSERT_TRUE((*db)->Close().ok());

    const std::vector<uint8_t> after = ReadAll(env, kPath);
    ASSERT_GE(after.size(), kHwm * kPage);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + kHwm * kPage, after.begin()))
        << "pages of the file changed";
    EXPECT_EQ(findings(), before);
  }
}

}  // namespace
}  // namespace zovuduv::pagestore
