// Buckets, cursors and transactions through the public API.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/env.h"
#include "pagestore/errors.h"
#include "pagestore/fault_env.h"
#include "pagestore/mem_env.h"
#include "pagestore/test_util.h"
#include "pagestore/tx.h"
#include "util/clock.h"

namespace zovuduv::pagestore {
namespace {

template <typename T>
util::Result<> Status(const util::Result<T>& r) {
  if (!r.ok()) return r.error();
  return util::Ok();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  void Open(Options options = {}) {
    options.page_size = options.page_size == 0 ? 4096 : options.page_size;
    auto db = DB::Open(path_, 0600, &options);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
  }
  void Reopen(Options options = {}) {
    ASSERT_TRUE(db_->Close().ok());
    Open(options);
  }
  // Runs `fn` in an update and expects success.
  void Update(const TxFn& fn) {
    auto r = db_->Update(fn);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  TempDir dir_;
  std::string path_ = dir_.File("test.db");
  std::unique_ptr<DB> db_;
};

TEST_F(StoreTest, KeyAndValueLimitsAndBucketNames) {
  Update([](Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    EXPECT_TRUE(b->Put(std::string(kMaxKeySize, 'k'), "v").ok());
    EXPECT_EQ(b->Put(std::string(kMaxKeySize + 1, 'k'), "v").error(), ErrKeyTooLarge());
    EXPECT_EQ(b->Put("", "v").error(), ErrKeyRequired());
    EXPECT_TRUE(b->Put("empty", "").ok());
    EXPECT_EQ(MustGet(b, "empty"), std::optional<std::string_view>(""));
    EXPECT_TRUE(b->Delete("missing").ok());

    ZV_RETURN_IF_ERROR(Status(b->CreateBucket("nested")));
    EXPECT_EQ(MustGet(b, "nested"), std::nullopt);
    EXPECT_EQ(b->Put("nested", "v").error(), ErrIncompatibleValue());
    EXPECT_EQ(b->Delete("nested").error(), ErrIncompatibleValue());
    EXPECT_EQ(b->CreateBucket("empty").error(), ErrIncompatibleValue());
    EXPECT_EQ(b->DeleteBucket("empty").error(), ErrIncompatibleValue());
    EXPECT_EQ(b->CreateBucket("nested").error(), ErrBucketExists());
    EXPECT_EQ(b->CreateBucket("").error(), ErrBucketNameRequired());
    EXPECT_EQ(b->DeleteBucket("nope").error(), ErrBucketNotFound());
    // The empty name never equals the first key, and equals nothing in an empty bucket's
    // position either.
    EXPECT_EQ(b->DeleteBucket("").error(), ErrBucketNotFound());
    auto once = tx.CreateBucketIfNotExists("x");
    auto twice = tx.CreateBucketIfNotExists("x");
    EXPECT_TRUE(once.ok() && twice.ok() && *once == *twice);
    return util::Ok();
  });
  Reopen();
  ASSERT_TRUE(db_->View([](Tx& tx) -> util::Result<> {
                   Bucket* b = tx.Bucket("b");
                   EXPECT_NE(b, nullptr);
                   EXPECT_EQ(MustGet(b, std::string(kMaxKeySize, 'k')),
                             std::optional<std::string_view>("v"));
                   EXPECT_EQ(b->Put("a", "b").error(), ErrTxNotWritable());
                   EXPECT_EQ(b->Stats().key_n, 3);  // two values and the nested bucket
                   return util::Ok();
                 })
                  .ok());
}

// The size of a one-leaf bucket holding `key` with `value`: 16 + 16 + key + value bytes.
TEST_F(StoreTest, InlineThresholdIsAQuarterPage) {
  struct Case {
    size_t value_size;
    bool inline_bucket;
  };
  // 16 (page header) + 16 (element) + 1 (key) + value.
  for (const Case& c : {Case{1024 - 33, true}, Case{1024 - 32, false}}) {
    SCOPED_TRACE(c.value_size);
    Update([&](Tx& tx) -> util::Result<> {
      (void)tx.DeleteBucket("b");
      ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
      return b->Put("k", std::string(c.value_size, 'v'));
    });
    ASSERT_TRUE(db_->View([&](Tx& tx) -> util::Result<> {
                     const BucketStats s = tx.Bucket("b")->Stats();
                     EXPECT_EQ(s.inline_bucket_n, c.inline_bucket ? 1 : 0);
                     EXPECT_EQ(s.leaf_page_n, c.inline_bucket ? 0 : 1);
                     if (c.inline_bucket) {
                       EXPECT_EQ(s.inline_bucket_inuse, 1024);
                     }
                     return util::Ok();
                   })
                    .ok());
  }
  // A page bucket that shrinks back becomes inline and returns its page; a nested bucket keeps
  // its parent out of line.
  Update([](Tx& tx) -> util::Result<> {
    ZV_RETURN_IF_ERROR(tx.Bucket("b")->Put("k", "small"));
    return util::Ok();
  });
  Update([](Tx& tx) -> util::Result<> {
    EXPECT_EQ(tx.Bucket("b")->Stats().inline_bucket_n, 1);
    return Status(tx.Bucket("b")->CreateBucket("inner"));
  });
  ASSERT_TRUE(db_->View([](Tx& tx) -> util::Result<> {
                   const BucketStats s = tx.Bucket("b")->Stats();
                   EXPECT_EQ(s.bucket_n, 2);
                   EXPECT_EQ(s.inline_bucket_n, 1);  // only the inner one
                   EXPECT_EQ(s.leaf_page_n, 1);
                   return util::Ok();
                 })
                  .ok());
}

TEST_F(StoreTest, StatsSeeTheStoredStateOnly) {
  Update([](Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    for (int i = 0; i < 500; ++i) ZV_RETURN_IF_ERROR(b->Put(util::Format("%05d", i), "value"));
    EXPECT_EQ(b->Stats().key_n, 0);  // a new bucket: nothing stored yet
    return util::Ok();
  });
  Update([](Tx& tx) -> util::Result<> {
    Bucket* b = tx.Bucket("b");
    ZV_RETURN_IF_ERROR(b->Delete("00001"));
    const BucketStats s = b->Stats();
    EXPECT_EQ(s.key_n, 500);
    EXPECT_EQ(s.depth, 2);
    EXPECT_EQ(s.branch_page_n, 1);
    EXPECT_GT(s.leaf_page_n, 1);
    EXPECT_EQ(s.leaf_alloc, s.leaf_page_n * 4096);
    return util::Ok();
  });
}

// ---- Cursor ----

class CursorTest : public StoreTest {
 protected:
  // Keys 10, 20, ..., n*10 (as two digits or more) in bucket "b".
  void Fill(int n) {
    Update([&](Tx& tx) -> util::Result<> {
      ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
      for (int i = 1; i <= n; ++i) ZV_RETURN_IF_ERROR(b->Put(util::Format("%04d", i * 10), "v"));
      return util::Ok();
    });
  }
  static std::string K(const CursorEntry& e) { return e ? std::string(*e.key) : "-"; }
};

TEST_F(CursorTest, EmptyBucketHasNoEntries) {
  Fill(0);
  ASSERT_TRUE(db_->View([](Tx& tx) -> util::Result<> {
                   Cursor c = tx.Bucket("b")->Cursor();
                   EXPECT_FALSE(c.First());
                   EXPECT_FALSE(c.Last());
                   EXPECT_FALSE(c.Seek("a"));
                   EXPECT_FALSE(c.Next());
                   EXPECT_FALSE(c.Prev());
                   return util::Ok();
                 })
                  .ok());
}

TEST_F(CursorTest, MovesAtTheEndsAndSeeks) {
  // Enough keys for several leaves, so that moves cross pages.
  Fill(600);
  ASSERT_TRUE(db_->View([](Tx& tx) -> util::Result<> {
                   Cursor c = tx.Bucket("b")->Cursor();
                   struct Step {
                     const char* what;
                     std::function<CursorEntry()> move;
                     std::string want;
                   };
                   const std::vector<Step> steps = {
                       {"seek existing", [&] { return c.Seek("0250"); }, "0250"},
                       {"seek between", [&] { return c.Seek("0255"); }, "0260"},
                       {"seek below all", [&] { return c.Seek("0"); }, "0010"},
                       {"seek past the end", [&] { return c.Seek("9"); }, "-"},
                       {"prev after seek past end", [&] { return c.Prev(); }, "6000"},
                       {"next at the end", [&] { return c.Next(); }, "-"},
                       {"next at the end again", [&] { return c.Next(); }, "-"},
                       {"prev after the end", [&] { return c.Prev(); }, "5990"},
                       {"first", [&] { return c.First(); }, "0010"},
                       {"prev at the start", [&] { return c.Prev(); }, "-"},
                       {"next after prev at start", [&] { return c.Next(); }, "0020"},
                       {"last", [&] { return c.Last(); }, "6000"},
                       {"seek across leaves", [&] { return c.Seek("3001"); }, "3010"},
                   };
                   for (const Step& s : steps) EXPECT_EQ(K(s.move()), s.want) << s.what;
                   int n = 0;
                   for (auto e = c.Last(); e; e = c.Prev()) ++n;
                   EXPECT_EQ(n, 600);
                   return util::Ok();
                 })
                  .ok());
}

TEST_F(CursorTest, DeletingDuringAForwardScanVisitsEachKeyOnce) {
  Fill(600);
  Update([](Tx& tx) -> util::Result<> {
    Bucket* b = tx.Bucket("b");
    Cursor c = b->Cursor();
    std::vector<std::string> seen;
    for (auto e = c.First(); e; e = c.Next()) {
      seen.emplace_back(*e.key);
      ZV_RETURN_IF_ERROR(b->Delete(*e.key));
    }
    EXPECT_EQ(seen.size(), 600u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Emptied leaves are skipped.
    EXPECT_FALSE(b->Cursor().First());
    EXPECT_FALSE(b->Cursor().Last());
    return util::Ok();
  });
  ASSERT_TRUE(db_->View([](Tx& tx) -> util::Result<> {
                   EXPECT_EQ(tx.Bucket("b")->Stats().key_n, 0);
                   return util::Ok();
                 })
                  .ok());
}

TEST_F(CursorTest, NestedBucketKeysComeWithoutValueAndCursorDeleteRefusesThem) {
  Update([](Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    ZV_RETURN_IF_ERROR(b->Put("a", "1"));
    ZV_RETURN_IF_ERROR(Status(b->CreateBucket("n")));
    Cursor c = b->Cursor();
    EXPECT_TRUE(c.First().value.has_value());
    const CursorEntry n = c.Next();
    EXPECT_EQ(K(n), "n");
    EXPECT_FALSE(n.value.has_value());
    EXPECT_EQ(c.Delete().error(), ErrIncompatibleValue());
    EXPECT_EQ(K(c.Seek("n")), "n");
    EXPECT_EQ(K(c.Prev()), "a");
    EXPECT_TRUE(c.Delete().ok());
    EXPECT_EQ(MustGet(b, "a"), std::nullopt);
    return util::Ok();
  });
}

// ---- Transactions ----

TEST_F(CursorTest, EveryCursorIsCountedInTheTransactionAndTheHandle) {
  Fill(3);
  // For read-only and writable transactions alike: the handle's sum grows by exactly what
  // the transaction counted when it ends.
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    const int64_t before = db_->Stats().tx_stats.GetCursorCount();
    int64_t counted = 0;
    const TxFn fn = [&](Tx& tx) -> util::Result<> {
      Bucket* b = tx.Bucket("b");
      const int64_t start = tx.Stats().GetCursorCount();
      for (int i = 0; i < 3; ++i) {
        Cursor c = b->Cursor();
        EXPECT_TRUE(c.First());
      }
      EXPECT_EQ(tx.Stats().GetCursorCount(), start + 3);
      ZV_ASSIGN_OR_RETURN(auto v, b->Get("0010"));
      EXPECT_TRUE(v.has_value());
      EXPECT_GT(tx.Stats().GetCursorCount(), start + 3);  // a lookup walks with one too
      counted = tx.Stats().GetCursorCount();
      return util::Ok();
    };
    ASSERT_TRUE((writable ? db_->Update(fn) : db_->View(fn)).ok());
    EXPECT_EQ(db_->Stats().tx_stats.GetCursorCount(), before + counted);
  }
}

TEST_F(StoreTest, AnEmptyCommitWritesTheNextIdToTheOtherMeta) {
  const common::Meta before = DBTestPeer::Meta(*db_);
  Update([](Tx&) { return util::Ok(); });
  const common::Meta after = DBTestPeer::Meta(*db_);
  EXPECT_EQ(after.txid, before.txid + 1);
  const auto bytes = ReadAll(path_);
  const common::Meta stored =
      common::Meta::Decode(bytes.data() + (after.txid % 2) * 4096 + common::kPageHeaderSize);
  EXPECT_EQ(stored.txid, after.txid);
  EXPECT_TRUE(stored.Validate().ok());
}

TEST_F(StoreTest, AFailingUpdateLeavesTheFileByteIdentical) {
  Update([](Tx& tx) { return Status(tx.CreateBucket("b")); });
  const auto before = ReadAll(path_);
  const util::Error mine("mine");
  auto r = db_->Update([&](Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
    for (int i = 0; i < 1000; ++i) ZV_RETURN_IF_ERROR(b->Put(std::to_string(i), "v"));
    return mine;
  });
  EXPECT_EQ(r.error(), mine);
  EXPECT_EQ(ReadAll(path_), before);
  // The id of the rolled-back transaction is used again.
  auto tx = db_->Begin(true);
  EXPECT_EQ((*tx)->ID(), static_cast<int64_t>(DBTestPeer::Meta(*db_).txid + 1));
}

TEST_F(StoreTest, ManagedTransactionsMayNotEndThemselves) {
  auto r = db_->Update([](Tx& tx) { return tx.Commit(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "assertion failed: managed tx commit not allowed");
  EXPECT_TRUE(r.error().Is(ErrInternalFault()));
  // Even when the function swallows the error, the transaction is not committed.
  const uint64_t txid = DBTestPeer::Meta(*db_).txid;
  r = db_->Update([](Tx& tx) {
    (void)tx.Rollback();
    return util::Ok();
  });
  EXPECT_EQ(r.error().message(), "assertion failed: managed tx rollback not allowed");
  EXPECT_EQ(DBTestPeer::Meta(*db_).txid, txid);
  r = db_->View([](Tx& tx) { return tx.Rollback(); });
  EXPECT_EQ(r.error().message(), "assertion failed: managed tx rollback not allowed");
}

TEST_F(StoreTest, EndedTransactionsAndClosedHandles) {
  auto tx = db_->Begin(true);
  ASSERT_TRUE(tx.ok());
  Bucket* root = (*tx)->RootBucket();
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ((*tx)->ID(), -1);
  EXPECT_EQ((*tx)->Rollback().error(), ErrTxClosed());
  EXPECT_EQ((*tx)->Commit().error(), ErrTxClosed());
  EXPECT_EQ(root->Put("k", "v").error(), ErrTxClosed());
  EXPECT_FALSE(root->Cursor().First());

  auto ro = db_->Begin(false);
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ((*ro)->Commit().error(), ErrTxNotWritable());
  EXPECT_TRUE((*ro)->Rollback().ok());

  ASSERT_TRUE(db_->Close().ok());
  EXPECT_EQ(db_->Begin(true).error(), ErrDatabaseNotOpen());
  EXPECT_EQ(db_->Begin(false).error(), ErrDatabaseNotOpen());
  EXPECT_EQ(db_->Update([](Tx&) { return util::Ok(); }).error(), ErrDatabaseNotOpen());
}

TEST_F(StoreTest, WriteToMakesACopyThatOpensWithTheSameContent) {
  Update([](Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("blocks"));
    for (int i = 0; i < 300; ++i) {
      ZV_RETURN_IF_ERROR(b->Put(util::Format("%08d", i), std::string(100 + i * 20, 'x')));
    }
    return util::Ok();
  });
  const std::string copy = dir_.File("copy.db");
  int64_t size = 0;
  uint64_t txid = 0;
  ASSERT_TRUE(db_->View([&](Tx& tx) -> util::Result<> {
                   txid = static_cast<uint64_t>(tx.ID());
                   ZV_RETURN_IF_ERROR(tx.CopyFile(copy, 0600));
                   size = tx.Size();
                   return util::Ok();
                 })
                  .ok());
  const auto bytes = ReadAll(copy);
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), size);
  const auto m0 = common::Meta::Decode(bytes.data() + common::kPageHeaderSize);
  const auto m1 = common::Meta::Decode(bytes.data() + 4096 + common::kPageHeaderSize);
  EXPECT_EQ(m0.txid, txid);
  EXPECT_EQ(m1.txid, txid - 1);
  EXPECT_TRUE(m0.Validate().ok() && m1.Validate().ok());

  auto original = ReadDB(*db_);
  Options o;
  o.no_freelist_sync = true;
  auto other = DB::Open(copy, 0600, &o);
  ASSERT_TRUE(other.ok()) << other.error().message();
  auto copied = ReadDB(**other);
  ASSERT_TRUE(original.ok() && copied.ok());
  EXPECT_EQ(Diff(*copied, *original), "");
}

TEST_F(StoreTest, CommitHandlersRunAfterTheCommit) {
  std::vector<int> order;
  Update([&](Tx& tx) {
    tx.OnCommit([&] { order.push_back(1); });
    tx.OnCommit([&] { order.push_back(2); });
    return util::Ok();
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  (void)db_->Update([&](Tx& tx) {
    tx.OnCommit([&] { order.push_back(3); });
    return util::Error("no");
  });
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(StoreTest, SequencesAndMovingBuckets) {
  Update([](Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(Bucket * a, tx.CreateBucket("a"));
    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    ZV_ASSIGN_OR_RETURN(Bucket * n, a->CreateBucket("n"));
    ZV_RETURN_IF_ERROR(n->Put("k", "v"));
    EXPECT_EQ(*a->NextSequence(), 1u);
    EXPECT_EQ(a->MoveBucket("n", a).error(), ErrSameBuckets());
    EXPECT_EQ(a->MoveBucket("x", b).error(), ErrBucketNotFound());
    return a->MoveBucket("n", b);
  });
  ASSERT_TRUE(db_->View([](Tx& tx) -> util::Result<> {
                   EXPECT_EQ(tx.Bucket("a")->Sequence(), 1u);
                   EXPECT_EQ(tx.Bucket("a")->GetBucket("n"), nullptr);
                   Bucket* n = tx.Bucket("b")->GetBucket("n");
                   EXPECT_NE(n, nullptr);
                   if (n != nullptr) {
                     EXPECT_EQ(MustGet(n, "k"), std::optional<std::string_view>("v"));
                   }
                   const BucketStructure s = tx.Inspect();
                   EXPECT_EQ(s.name, "root");
                   EXPECT_EQ(s.children.size(), 2u);
                   return util::Ok();
                 })
                  .ok());
}

// ---- Batch ----

// Batches on a handle whose clock only moves when the test moves it.
class BatchTest : public ::testing::Test {
 protected:
  static constexpr util::Nanos kDelay = std::chrono::milliseconds(10);

  void SetUp() override {
    Options o;
    o.env = &env_;
    o.clock = &clock_;
    auto db = DB::Open("/mem/batch.db", 0600, &o);
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    db_->set_max_batch_delay(kDelay);
    start_ = clock_.MonotonicNow();
  }

  // What one call's function saw when the batch ran it.
  struct Seen {
    int64_t txid = -1;
    util::MonoTime at;
  };

  // Starts a Batch call on its own thread that puts `key` and notes what it saw.
  std::future<util::Result<>> Call(std::string key, Seen* seen) {
    return std::async(std::launch::async, [this, key, seen] {
      return db_->Batch([this, key, seen](Tx& tx) -> util::Result<> {
        seen->txid = tx.ID();
        seen->at = clock_.MonotonicNow();
        ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
        return b->Put(key, "v");
      });
    });
  }

  // The call's result once it ended. A call that never ends fails the test; moving the clock
  // far ahead then releases it, so that the test can end.
  util::Result<> Await(std::future<util::Result<>>& call) {
    if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the batch call did not end";
      clock_.Advance(std::chrono::hours(1));
    }
    return call.get();
  }

  // Waits until the group's first caller waits on the clock.
  void AwaitLeader() {
    ASSERT_TRUE(Eventually([&] { return clock_.sleepers() >= 1; }))
        << "the batch does not wait on the handle's clock";
  }

  uint64_t Txid() { return DBTestPeer::Meta(*db_).txid; }

  util::FakeClock clock_;
  MemEnv env_;
  std::unique_ptr<DB> db_;
  util::MonoTime start_;
};

TEST_F(BatchTest, AGroupRunsWhenTheDelayHasPassedOnTheClock) {
  const uint64_t before = Txid();
  Seen first;
  auto call = Call("first", &first);
  AwaitLeader();
  clock_.Advance(kDelay);
  ASSERT_TRUE(Await(call).ok());
  EXPECT_EQ(first.at, start_ + kDelay) << "ran before the delay had passed";
  EXPECT_EQ(Txid(), before + 1);
  // The next call starts a group of its own.
  Seen second;
  call = Call("second", &second);
  AwaitLeader();
  clock_.Advance(kDelay);
  ASSERT_TRUE(Await(call).ok());
  EXPECT_EQ(second.txid, first.txid + 1);
}

TEST_F(BatchTest, AGroupStillOpenJustBeforeTheDelayRunsOnceFull) {
  db_->set_max_batch_size(2);
  const uint64_t before = Txid();
  Seen first, second;
  auto a = Call("first", &first);
  AwaitLeader();
  clock_.Advance(kDelay - util::Nanos(1));
  // Had the group run already, this call would wait for a delay of its own, which never
  // passes: it must join the open group and fill it.
  auto b = Call("second", &second);
  ASSERT_TRUE(Await(a).ok());
  ASSERT_TRUE(Await(b).ok());
  EXPECT_EQ(first.txid, second.txid);
  EXPECT_EQ(first.at, start_ + kDelay - util::Nanos(1));
  EXPECT_EQ(second.at, first.at);
  EXPECT_EQ(Txid(), before + 1);
}

TEST_F(BatchTest, ConcurrentCallsShareOneCommitAndAFailingOneRunsAlone) {
  constexpr int kCalls = 8;
  // The group is full with the last call; the clock never moves, so all of them are in it.
  db_->set_max_batch_size(kCalls);
  const uint64_t before = Txid();
  std::vector<std::future<util::Result<>>> calls;
  std::atomic<int> runs_of_the_failing_call{0};
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return db_->Batch([&, i](Tx& tx) -> util::Result<> {
        ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
        if (i == 3) {
          ++runs_of_the_failing_call;
          return util::Error("three fails");
        }
        return b->Put(std::to_string(i), "v");
      });
    }));
  }
  int failures = 0;
  for (auto& c : calls) {
    auto r = Await(c);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "three fails");
      ++failures;
    }
  }
  EXPECT_EQ(failures, 1);
  // Once in the group (rolled back), once alone (rolled back): the seven others commit once.
  EXPECT_EQ(runs_of_the_failing_call.load(), 2);
  EXPECT_EQ(Txid(), before + 1);
  auto content = ReadDB(*db_);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->buckets["b"].values.size(), 7u);
}

// ---- Readers and the writer ----

TEST_F(StoreTest, AReaderKeepsItsSnapshotAcrossManyCommits) {
  // Pages the reader sees stay pending, so the file grows; a mapping large enough from the
  // start keeps the commits from waiting for the reader to end.
  Options options;
  options.initial_mmap_size = 64 << 20;
  Reopen(options);
  Update([](Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    for (int i = 0; i < 50; ++i) ZV_RETURN_IF_ERROR(b->Put(std::to_string(i), "old"));
    return util::Ok();
  });
  auto reader = db_->Begin(false);
  ASSERT_TRUE(reader.ok());
  auto snapshot = ReadContent((*reader)->RootBucket());
  // The commits run on another thread: this thread holds the reader.
  const int commits = SuiteSize(kReaderCommitsVar, 1000);
  std::thread writer([&] {
    for (int i = 0; i < commits; ++i) {
      auto r = db_->Update([&](Tx& tx) -> util::Result<> {
        Bucket* b = tx.Bucket("b");
        ZV_RETURN_IF_ERROR(b->Put(std::to_string(i % 50), std::string(200, 'n')));
        return b->Delete(std::to_string((i + 7) % 50));
      });
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  });
  writer.join();
  EXPECT_EQ(Diff(ReadContent((*reader)->RootBucket()), snapshot), "");
  ASSERT_TRUE((*reader)->Rollback().ok());
}

TEST_F(StoreTest, ReadersOfManyStatesOnManyThreadsKeepTheirSnapshots) {
  // More readers than the handle keeps slots for, begun on several threads between commits:
  // some take the fast way in, the rest the locked one, and a writer must keep the pages of
  // every one of them.
  Options options;
  options.initial_mmap_size = 64 << 20;  // no remap, which would wait for the readers
  Reopen(options);
  constexpr int kKeys = 40;
  const auto write_state = [&](int state) {
    Update([&](Tx& tx) -> util::Result<> {
      ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
      for (int k = 0; k < kKeys; ++k) {
        ZV_RETURN_IF_ERROR(b->Put("key" + std::to_string(k),
                                  std::string(300, 'a' + state % 26) + std::to_string(state)));
      }
      return util::Ok();
    });
  };
  // Two readers per state, each on a thread of its own: the first after a commit takes the
  // locks, the second usually not.
  constexpr int kStates = 60;
  constexpr int kReaders = 2 * kStates;
  constexpr int kThreads = 8;
  const int64_t begun_before = db_->Stats().tx_n;
  std::vector<std::unique_ptr<Tx>> readers(kReaders);
  for (int state = 0; state < kStates; ++state) {
    // Commits on another thread than the readers'.
    std::thread writer([&] { write_state(state); });
    writer.join();
    for (int r = 2 * state; r < 2 * state + 2; ++r) {
      std::thread opener([&] {
        auto tx = db_->Begin(false);
        ASSERT_TRUE(tx.ok()) << tx.error().message();
        readers[static_cast<size_t>(r)] = std::move(tx).value();
      });
      opener.join();
    }
  }
  EXPECT_EQ(db_->Stats().open_tx_n, kReaders);
  // Later commits free and reuse pages; none may be a page a reader still sees.
  for (int state = kStates; state < kStates + 20; ++state) {
    std::thread writer([&] { write_state(state); });
    writer.join();
  }
  std::vector<std::thread> checkers;
  for (int t = 0; t < kThreads; ++t) {
    checkers.emplace_back([&, t] {
      for (int r = t; r < kReaders; r += kThreads) {
        const int state = r / 2;
        Bucket* b = readers[static_cast<size_t>(r)]->Bucket("b");
        ASSERT_NE(b, nullptr);
        const std::string want = std::string(300, 'a' + state % 26) + std::to_string(state);
        for (int k = 0; k < kKeys; ++k) {
          auto v = b->Get("key" + std::to_string(k));
          ASSERT_TRUE(v.ok()) << v.error().message();
          ASSERT_TRUE(v->has_value());
          EXPECT_EQ(**v, want) << "reader " << r << " key " << k;
        }
      }
    });
  }
  for (std::thread& t : checkers) t.join();
  for (auto& tx : readers) ASSERT_TRUE(tx->Rollback().ok());
  const Stats stats = db_->Stats();
  EXPECT_EQ(stats.open_tx_n, 0);
  EXPECT_EQ(stats.tx_n - begun_before, kReaders);
}

TEST(RemapTest, ARemapWaitsForReadersOfOtherThreads) {
  MemEnv mem;
  FaultInjectionEnv env(&mem);
  // Notes every mapping made while the reader is still open.
  std::atomic<bool> reader_open{false};
  std::atomic<int> maps{0};
  std::atomic<int> maps_under_the_reader{0};
  env.SetHook([&](const FileOpInfo& op) {
    if (op.op == FileOp::kMap) {
      ++maps;
      if (reader_open) ++maps_under_the_reader;
    }
    return FaultDecision{};
  });
  Options o;
  o.env = &env;
  auto db = DB::Open("/mem/x.db", 0600, &o);
  ASSERT_TRUE(db.ok()) << db.error().message();
  const uint64_t mapped = DBTestPeer::MappedSize(**db);
  auto reader = (*db)->Begin(false);
  ASSERT_TRUE(reader.ok());
  reader_open = true;
  maps = 0;
  std::atomic<bool> committing{false};
  auto commit = std::async(std::launch::async, [&] {
    return (*db)->Update([&](Tx& tx) -> util::Result<> {
      ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("big"));
      // More than the mapping holds: the commit must remap.
      ZV_RETURN_IF_ERROR(b->Put("k", std::string(256 * 1024, 'x')));
      committing = true;  // the commit, and with it the remap, starts now
      return util::Ok();
    });
  });
  ASSERT_TRUE(Eventually([&] { return committing.load(); }));
  EXPECT_EQ(DBTestPeer::MappedSize(**db), mapped);
  reader_open = false;
  ASSERT_TRUE((*reader)->Rollback().ok());
  auto r = commit.get();
  EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_GT(DBTestPeer::MappedSize(**db), mapped);
  EXPECT_EQ(maps.load(), 1);
  EXPECT_EQ(maps_under_the_reader.load(), 0) << "the mapping was replaced under the reader";
}

// A file mapped so that a replaced mapping's addresses are never handed out again and fault
// when touched: a node still pointing into one crashes the test instead of reading the same
// bytes at a reused address.
// Leaves an inaccessible reservation where a mapping was.
class GuardedMapping final : public Mapping {
 public:
  explicit GuardedMapping(std::unique_ptr<Mapping> base) : base_(std::move(base)) {}
  ~GuardedMapping() override { (void)Unmap(); }
  const uint8_t* data() const override { return base_->data(); }
  size_t size() const override { return base_->size(); }
  util::Result<> Unmap() override {
    uint8_t* at = const_cast<uint8_t*>(base_->data());
    const size_t size = base_->size();
    ZV_RETURN_IF_ERROR(base_->Unmap());
    // Reserved for the rest of the process: later mappings land elsewhere.
    if (at != nullptr) {
      (void)::mmap(at, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    return util::Ok();
  }
  util::Result<> Lock(size_t length) override { return base_->Lock(length); }
  util::Result<> Unlock(size_t length) override { return base_->Unlock(length); }

 private:
  std::unique_ptr<Mapping> base_;
};

class GuardedFile final : public File {
 public:
  explicit GuardedFile(std::unique_ptr<File> base) : base_(std::move(base)) {}
  const std::string& name() const override { return base_->name(); }
  bool created() const override { return base_->created(); }
  util::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> buf) override {
    return base_->ReadAt(offset, buf);
  }
  util::Result<> WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
    return base_->WriteAt(offset, data);
  }
  util::Result<uint64_t> Size() override { return base_->Size(); }
  util::Result<> Truncate(uint64_t size) override { return base_->Truncate(size); }
  util::Result<> Sync() override { return base_->Sync(); }
  util::Result<bool> TryLock(bool exclusive) override { return base_->TryLock(exclusive); }
  util::Result<> Unlock() override { return base_->Unlock(); }
  util::Result<std::unique_ptr<Mapping>> Map(uint64_t size, int extra_flags) override {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<Mapping> m, base_->Map(size, extra_flags));
    return std::unique_ptr<Mapping>(new GuardedMapping(std::move(m)));
  }
  util::Result<FileId> Id() override { return base_->Id(); }
  util::Result<> Close() override { return base_->Close(); }

 private:
  std::unique_ptr<File> base_;
};

class GuardedEnv final : public Env {
 public:
  util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, OpenMode mode,
                                               mode_t permission) override {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<File> f, base_->OpenFile(path, mode, permission));
    return std::unique_ptr<File>(new GuardedFile(std::move(f)));
  }
  util::Result<std::unique_ptr<File>> OpenForReading(const std::string& path, int flags) override {
    return base_->OpenForReading(path, flags);
  }
  util::Result<> RemoveFile(const std::string& path) override { return base_->RemoveFile(path); }
  util::Result<std::optional<FileId>> Stat(const std::string& path) override {
    return base_->Stat(path);
  }
  util::Result<bool> RenameNoReplace(const std::string& from, const std::string& to) override {
    return base_->RenameNoReplace(from, to);
  }
  util::Result<> Rename(const std::string& from, const std::string& to) override {
    return base_->Rename(from, to);
  }
  util::Result<> SyncDir(const std::string& dir) override { return base_->SyncDir(dir); }
  util::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_->ListDir(dir);
  }
  size_t PageSize() const override { return base_->PageSize(); }

 private:
  Env* base_ = Env::Default();
};

TEST(ConcurrencyTest, ReadersAlwaysSeeOneWholeCommittedState) {
  // Readers on several threads, one writer whose commits reuse freed pages and grow the file
  // past the mapping now and then (each remap waits for the readers in). Every read sees all
  // keys of one commit, never an older one than it saw before.
  MemEnv env;
  Options o;
  o.env = &env;
  o.page_size = 4096;
  auto opened = DB::Open("/mem/concurrent.db", 0600, &o);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::unique_ptr<DB> db = std::move(opened).value();
  constexpr int kKeys = 20;
  constexpr int kCommits = 300;
  const auto value = [](int commit, int key) {
    return std::to_string(commit) + std::string(static_cast<size_t>(50 + (key * 37) % 400), 'x');
  };
  ASSERT_TRUE(db->Update([&](Tx& tx) -> util::Result<> {
                  ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
                  for (int k = 0; k < kKeys; ++k) {
                    ZV_RETURN_IF_ERROR(b->Put("key" + std::to_string(k), value(0, k)));
                  }
                  return util::Ok();
                }).ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::atomic<int>> reads(4);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < reads.size(); ++t) {
    readers.emplace_back([&, t] {
      int last = 0;
      while (!done.load()) {
        auto r = db->View([&](Tx& tx) -> util::Result<> {
          Bucket* b = tx.Bucket("b");
          if (b == nullptr) return util::Error("bucket missing");
          int seen = -1;
          for (int k = 0; k < kKeys; ++k) {
            ZV_ASSIGN_OR_RETURN(auto v, b->Get("key" + std::to_string(k)));
            if (!v) return util::Error("key missing");
            const int commit = std::stoi(std::string(*v));
            if (seen == -1) seen = commit;
            if (commit != seen || *v != value(commit, k) || commit < last) ++torn;
          }
          last = seen;
          return util::Ok();
        });
        if (!r.ok()) {
          ++torn;
          ADD_FAILURE() << r.error().message();
          return;
        }
        ++reads[t];
      }
    });
  }
  for (int c = 1; c <= kCommits; ++c) {
    auto r = db->Update([&](Tx& tx) -> util::Result<> {
      Bucket* b = tx.Bucket("b");
      for (int k = 0; k < kKeys; ++k) {
        ZV_RETURN_IF_ERROR(b->Put("key" + std::to_string(k), value(c, k)));
      }
      // Growth: the file passes one mapping size after the other.
      return b->Put("grow" + std::to_string(c), std::string(6000, 'g'));
    });
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Each reader sees a few states at least (it waits for the first read of each).
    if (c % 50 == 0) {
      for (size_t t = 0; t < reads.size(); ++t) {
        const int before = reads[t].load();
        while (reads[t].load() == before && torn.load() == 0) {
          std::this_thread::yield();
        }
      }
    }
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  for (const std::atomic<int>& n : reads) EXPECT_GT(n.load(), 0);
  ASSERT_TRUE(db->Close().ok());
}

TEST(RemapTest, ALargeCommitMapsUpFrontAndEndsAtTheSizeItsPagesNeed) {
  // The spill would remap at every doubling of the mapping; one remap before it saves those
  // below the size the spill certainly reaches, and the mapping (and with it the file) ends
  // exactly where the allocations take it.
  struct Case {
    const char* name;
    int buckets;
    int entries;  // per bucket
    size_t value_size;
    double fill;
    // Maps during the commit: one per doubling from 32 KiB would be 7 or more here. The
    // pieces of a leaf at the fill fraction are known before the spill, so one bucket maps
    // once. (Branches made by splits are not foreseen, and the rule also maps again at the
    // same size when an allocation reaches the mapping's end.)
    int max_maps;
  };
  const Case cases[] = {
      {"10,000 small values", 1, 10000, 100, 0.5, 1},
      {"10,000 small values, full pages", 1, 10000, 100, 1.0, 1},
      {"one value of 1 MiB", 1, 1, 1 << 20, 0.5, 1},
      {"200 buckets of 40 values", 200, 40, 100, 0.5, 3},
      {"pieces of two pages", 1, 2000, 3000, 0.5, 1},
      {"values larger than a page", 1, 300, 5000, 0.5, 1},
      {"a fill fraction below its floor", 1, 10000, 100, 0.01, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv mem;
    FaultInjectionEnv env(&mem);
    std::atomic<bool> counting{false};
    std::atomic<int> maps{0};
    env.SetHook([&](const FileOpInfo& op) {
      if (op.op == FileOp::kMap && counting) ++maps;
      return FaultDecision{};
    });
    Options o;
    o.env = &env;
    o.page_size = 4096;
    auto opened = DB::Open("/mem/big.db", 0600, &o);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<DB> db = std::move(opened).value();
    counting = true;
    ASSERT_TRUE(db->Update([&](Tx& tx) -> util::Result<> {
                    for (int b = 0; b < c.buckets; ++b) {
                      ZV_ASSIGN_OR_RETURN(Bucket * bucket,
                                          tx.CreateBucket(util::Format("bucket%03d", b)));
                      bucket->set_fill_percent(c.fill);
                      for (int i = 0; i < c.entries; ++i) {
                        ZV_RETURN_IF_ERROR(
                            bucket->Put(util::Format("k%06d", i), std::string(c.value_size, 'v')));
                      }
                    }
                    return util::Ok();
                  }).ok());
    counting = false;
    EXPECT_GE(maps.load(), 1);
    EXPECT_LE(maps.load(), c.max_maps);
    const uint64_t pgid = DBTestPeer::Meta(*db).pgid;
    auto want = MmapSize((pgid + 1) * 4096, 4096);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(DBTestPeer::MappedSize(*db), *want);
    ASSERT_TRUE(db->View([&](Tx& tx) -> util::Result<> {
                    for (const auto& e : tx.Check()) ADD_FAILURE() << e.message();
                    return util::Ok();
                  }).ok());
    ASSERT_TRUE(db->Close().ok());
  }
}

TEST(RemapTest, ACommitThatRemapsManyTimesKeepsEveryEntry) {
  // Stored leaves are read into nodes (their keys and values point into the mapping), then
  // the commit grows the file past several mapping sizes.
  GuardedEnv env;
  TempDir dir;
  const std::string path = dir.File("remap.db");
  Options o;
  o.env = &env;
  o.page_size = 4096;
  auto opened = DB::Open(path, 0600, &o);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::unique_ptr<DB> db = std::move(opened).value();
  std::map<std::string, std::string> want;
  ASSERT_TRUE(db->Update([&](Tx& tx) -> util::Result<> {
                  ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
                  for (int i = 0; i < 2000; ++i) {
                    const std::string k = util::Format("k%05d", i);
                    want[k] = std::string(100, static_cast<char>('a' + i % 26));
                    ZV_RETURN_IF_ERROR(b->Put(k, want[k]));
                  }
                  return util::Ok();
                }).ok());
  const uint64_t mapped = DBTestPeer::MappedSize(*db);
  ASSERT_TRUE(db->Update([&](Tx& tx) -> util::Result<> {
                  Bucket* b = tx.Bucket("b");
                  for (int i = 0; i < 2000; i += 7) {
                    const std::string k = util::Format("k%05d", i);
                    want[k] = "changed " + k;
                    ZV_RETURN_IF_ERROR(b->Put(k, want[k]));
                  }
                  // Big values between the changed keys: their pages are allocated between
                  // those of changed leaves, so remaps fall in the middle of the spill.
                  for (int i = 0; i < 100; ++i) {
                    const std::string k = util::Format("k%05d~", i * 20);
                    want[k] = std::string(64 * 1024, static_cast<char>('A' + i % 26));
                    ZV_RETURN_IF_ERROR(b->Put(k, want[k]));
                  }
                  return util::Ok();
                }).ok());
  EXPECT_GE(DBTestPeer::MappedSize(*db), 4 * mapped);  // two remaps at least
  ASSERT_TRUE(db->Close().ok());

  auto again = DB::Open(path, 0600, &o);
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_TRUE((*again)
                  ->View([&](Tx& tx) -> util::Result<> {
                    for (const auto& e : tx.Check()) ADD_FAILURE() << e.message();
                    std::map<std::string, std::string> got;
                    Cursor c = tx.Bucket("b")->Cursor();
                    for (auto e = c.First(); e; e = c.Next()) {
                      got[std::string(*e.key)] = std::string(*e.value);
                    }
                    EXPECT_TRUE(got == want);
                    return util::Ok();
                  })
                  .ok());
  ASSERT_TRUE((*again)->Close().ok());
}

TEST_F(StoreTest, AReaderOnTheCommittingThreadIsRefusedNotDeadlocked) {
  auto reader = db_->Begin(false);
  ASSERT_TRUE(reader.ok());
  auto r = db_->Update([](Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("big"));
    return b->Put("k", std::string(256 * 1024, 'x'));
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrReaderOnCommittingThread())) << r.error().message();
  ASSERT_TRUE((*reader)->Rollback().ok());
  // Nothing of it was committed, and the next commit works.
  auto content = ReadDB(*db_);
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_TRUE(content->buckets.empty());
  Update([](Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("big"));
    return b->Put("k", std::string(256 * 1024, 'x'));
  });
}

}  // namespace
}  // namespace zovuduv::pagestore
