// Random operations over many committed and rolled-back transactions, compared with a plain
// in-memory model. Strict mode is on, so every commit also runs the consistency check.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/errors.h"
#include "pagestore/mem_env.h"
#include "pagestore/test_util.h"
#include "pagestore/tx.h"

namespace zovuduv::pagestore {
namespace {

// The source of all random choices in the test. Everything comes from one seeded engine, so the
// same seed and the same sequence of calls repeat a run exactly; an added or reordered draw
// changes everything after it.
class Model {
 public:
  explicit Model(uint64_t seed) : rng_(seed) {}

  // A key of 1 byte to 32 KiB: mostly short (and often repeated, so that overwrites and
  // deletes hit), sometimes long.
  std::string Key() {
    // Of 100 draws about 70 give one of 300 short keys, 10 a single byte of any value, 17 up to
    // 600 random bytes, and 3 a key within two bytes of the largest size allowed.
    const int kind = Pick(100);
    if (kind < 70) return "k" + std::to_string(Pick(300));
    if (kind < 80) return std::string(1, static_cast<char>(Pick(256)));
    if (kind < 97) return RandomBytes(1 + Pick(600));
    return RandomBytes(kMaxKeySize - Pick(3));
  }
  // Up to several pages; empty values too.
  std::string Value() {
    const int kind = Pick(100);
    if (kind < 5) return "";
    if (kind < 75) return RandomBytes(1 + Pick(200));
    if (kind < 95) return RandomBytes(1 + Pick(3000));
    // From 4096 to 24575 bytes, so with either page size in use the value cannot share one page
    // with its header.
    return RandomBytes(4096 + Pick(5 * 4096));
  }
  // Just six names, so creating an existing bucket and deleting a missing one both come up often.
  std::string BucketName() { return "b" + std::to_string(Pick(6)); }
  // Gives 0 to n - 1. `n` must be positive, as zero would divide by zero; callers check for empty
  // containers first.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::string RandomBytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng_());
    return s;
  }
  std::mt19937_64 rng_;
};

// Applies one random operation to `tx` and to `content` alike; fails the test on a mismatch.
void RandomOp(Model& m, Tx& tx, Content& content) {
  Bucket* root = tx.RootBucket();
  // A path of at most two levels below the root.
  std::vector<std::string> path;
  Bucket* b = root;
  Content* c = &content;
  // 0, 1 or 2 levels down, fewer when a bucket on the way has none nested in it. `b` and `c` move
  // together, so they stand for the same bucket in the database and in the model.
  const int depth = m.Pick(3);
  for (int i = 0; i < depth; ++i) {
    if (c->buckets.empty()) break;
    auto it = c->buckets.begin();
    std::advance(it, m.Pick(static_cast<int>(c->buckets.size())));
    Bucket* next = b->GetBucket(it->first);
    ASSERT_NE(next, nullptr) << "bucket " << it->first << " missing";
    b = next;
    c = &it->second;
  }
  const int op = m.Pick(100);
  if (op < 55) {
    const std::string k = m.Key();
    const std::string v = m.Value();
    auto r = b->Put(k, v);
    // Keys and nested buckets share one name space: a Put on a bucket's name must fail and leave
    // the model as it was.
    if (c->buckets.contains(k)) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), ErrIncompatibleValue());
      return;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    c->values[k] = v;
    ASSERT_EQ(MustGet(b, k), std::optional<std::string_view>(v));
  } else if (op < 85) {
    // Delete mostly existing keys.
    std::string k = m.Key();
    // Three times in four an existing key replaces the random one. The remaining draws may miss,
    // and deleting a key that is not there must succeed too.
    if (!c->values.empty() && m.Pick(4) != 0) {
      auto it = c->values.begin();
      std::advance(it, m.Pick(static_cast<int>(c->values.size())));
      k = it->first;
    }
    auto r = b->Delete(k);
    if (c->buckets.contains(k)) {
      ASSERT_FALSE(r.ok());
      return;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    c->values.erase(k);
    ASSERT_FALSE(MustGet(b, k).has_value());
  } else if (op < 95) {
    const std::string name = m.BucketName();
    auto r = b->CreateBucket(name);
    if (c->buckets.contains(name)) {
      EXPECT_EQ(r.error(), ErrBucketExists());
    } else if (c->values.contains(name)) {
      EXPECT_EQ(r.error(), ErrIncompatibleValue());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The index operator adds an empty bucket to the model.
      c->buckets[name];
    }
  } else {
    const std::string name = m.BucketName();
    auto r = b->DeleteBucket(name);
    if (c->buckets.contains(name)) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Drops everything nested below the bucket as well, which the database must match.
      c->buckets.erase(name);
    } else if (c->values.contains(name)) {
      EXPECT_EQ(r.error(), ErrIncompatibleValue());
    } else {
      EXPECT_EQ(r.error(), ErrBucketNotFound());
    }
  }
}

struct ModelCase {
  const char* name;
  bool no_freelist_sync;
  uint32_t page_size;
};

class ModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelTest, RandomTransactionsMatchTheModelAndSurviveReopen) {
  // In memory: the model checks the tree, not the disk, and fsyncs would dominate its time.
  MemEnv mem;
  const std::string path = "/mem/model.db";
  Options options;
  options.env = &mem;
  options.no_freelist_sync = GetParam().no_freelist_sync;
  options.page_size = GetParam().page_size;
  auto opened = DB::Open(path, 0600, &options);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::unique_ptr<DB> db = std::move(opened).value();
  db->set_strict_mode(true);

  // Both variants with 4096-byte pages get the same seed and so run the same operations, once with
  // the free list stored and once without.
  Model m(20260101 + GetParam().page_size);
  Content committed;
  const int txs = SuiteSize(kModelTxsVar, 400);
  int commits = 0;
  for (int t = 0; t < txs; ++t) {
    // Operations go to a copy, so a rollback needs no undo in the model: the copy is just dropped.
    Content working = committed;
    const bool keep = m.Pick(5) != 0;
    const int ops = 1 + m.Pick(25);
    // A read-only transaction shows the last committed id, and the next writable one must have the
    // id after it. This also holds after a rollback, where the same id is expected again.
    const int64_t id_before = [&] {
      auto tx = db->Begin(false);
      return tx.ok() ? (*tx)->ID() : -1;
    }();
    auto r = db->Update([&](Tx& tx) -> util::Result<> {
      EXPECT_EQ(tx.ID(), id_before + 1);
      // A failed ASSERT returns from RandomOp only, so the loop has to look for a fatal failure
      // itself. The lambda uses EXPECT because ASSERT cannot return from a function with a result.
      for (int i = 0; i < ops && !::testing::Test::HasFatalFailure(); ++i) {
        RandomOp(m, tx, working);
      }
      // Everything written is seen inside the transaction, in order.
      std::string order_error;
      EXPECT_EQ(Diff(ReadContent(tx.RootBucket(), &order_error), working), "")
          << "transaction " << t << " with " << ops << " operations";
      EXPECT_EQ(order_error, "");
      // Returning an error is what makes Update discard the transaction.
      if (!keep) return util::Error("roll back");
      return util::Ok();
    });
    ASSERT_FALSE(HasFatalFailure()) << "transaction " << t;
    if (keep) {
      ASSERT_TRUE(r.ok()) << "transaction " << t << ": " << r.error().message();
      committed = std::move(working);
      ++commits;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "roll back");
    }
    // Reads the whole database from outside the transaction, after rollbacks as well as commits.
    // Done every 25 transactions and after the last, since each comparison covers all the content.
    if (t % 25 == 0 || t == txs - 1) {
      auto content = ReadDB(*db);
      ASSERT_TRUE(content.ok()) << content.error().message();
      ASSERT_EQ(Diff(*content, committed), "") << "after transaction " << t;
    }
  }
  // About four in five are kept, some 320 of 400, so this bound of 200 only catches a run that
  // mostly rolled back.
  EXPECT_GT(commits, txs / 2);

  // The checks of a read-only transaction agree.
  ASSERT_TRUE(db->View([&](Tx& tx) -> util::Result<> {
                  for (const auto& e : tx.Check()) ADD_FAILURE() << e.message();
                  return util::Ok();
                }).ok());
  ASSERT_TRUE(db->Close().ok());

  // The files are still in `mem`, so this open has to rebuild the same content from what was
  // committed to them.
  auto reopened = DB::Open(path, 0600, &options);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  auto content = ReadDB(**reopened);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(Diff(*content, committed), "");
  ASSERT_TRUE((*reopened)
                  ->View([&](Tx& tx) -> util::Result<> {
                    for (const auto& e : tx.Check()) ADD_FAILURE() << e.message();
                    return util::Ok();
                  })
                  .ok());
}

// The small pages make nodes split and merge with far fewer entries.
INSTANTIATE_TEST_SUITE_P(Variants, ModelTest,
                         ::testing::Values(ModelCase{"FreeListInMemory", true, 4096},
                                           ModelCase{"FreeListStored", false, 4096},
                                           ModelCase{"SmallPages", true, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zovuduv::pagestore
