// Creating a database file: a power cut at any step leaves no file or a whole one, a file
// another opener made first is kept, and the handle locks the file its path names.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/fault_env.h"
#include "pagestore/mem_env.h"
#include "pagestore/test_util.h"
#include "pagestore/tx.h"

namespace zovuduv::pagestore {
namespace {

bool Changing(FileOp op) {
  return op == FileOp::kWrite || op == FileOp::kSync || op == FileOp::kTruncate ||
         op == FileOp::kSyncDir || op == FileOp::kRename;
}

uint64_t ChangingOps(const FaultInjectionEnv& env) {
  uint64_t n = 0;
  for (FileOp op :
       {FileOp::kWrite, FileOp::kSync, FileOp::kTruncate, FileOp::kSyncDir, FileOp::kRename}) {
    n += env.OpCount(op);
  }
  return n;
}

// Opens `path` on `env` and stores `key` = `value` in bucket "b".
util::Result<> Store(Env* env, const std::string& key, const std::string& value) {
  Options o;
  o.env = env;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<DB> db, DB::Open(kPath, 0600, &o));
  ZV_RETURN_IF_ERROR(db->Update([&](Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
    return b->Put(key, value);
  }));
  return db->Close();
}

// The value of `key` in bucket "b" of the file at kPath (none when missing).
std::optional<std::string> Read(MemEnv& disk, const std::string& key) {
  Options o;
  o.env = &disk;
  o.read_only = true;
  auto db = DB::Open(kPath, 0600, &o);
  EXPECT_TRUE(db.ok()) << db.error().message();
  if (!db.ok()) return std::nullopt;
  std::optional<std::string> out;
  EXPECT_TRUE((*db)
                  ->View([&](Tx& tx) -> util::Result<> {
                    EXPECT_TRUE(tx.Check().empty());
                    if (Bucket* b = tx.Bucket("b"); b != nullptr) {
                      ZV_ASSIGN_OR_RETURN(auto v, b->Get(key));
                      if (v) out = std::string(*v);
                    }
                    return util::Ok();
                  })
                  .ok());
  EXPECT_TRUE((*db)->Close().ok());
  return out;
}

// The names in kPath's folder, sorted.
std::vector<std::string> Files(MemEnv& disk) {
  auto names = disk.ListDir("/mem");
  EXPECT_TRUE(names.ok());
  if (!names.ok()) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

TEST(CreateTest, APowerCutAtEveryStepLeavesNoFileOrAWholeOne) {
  uint64_t ops = 0;
  {
    MemEnv disk;
    FaultInjectionEnv env(&disk);
    Options o;
    o.env = &env;
    auto db = DB::Open(kPath, 0600, &o);
    ASSERT_TRUE(db.ok()) << db.error().message();
    ops = ChangingOps(env);
    ASSERT_TRUE((*db)->Close().ok());
  }
  // Write and flush of the pages, the move, the folder flush: at least that many.
  ASSERT_GE(ops, 4u);
  std::vector<CrashPlan> plans = {CrashPlan::DropAll(), CrashPlan::KeepAll(),
                                  CrashPlan::KeepPrefix(1, 1)};
  plans.push_back(CrashPlan::DropAll().KeepUnsyncedFiles(true));
  plans.push_back(CrashPlan::KeepAll().KeepUnsyncedFiles(true));
  plans.push_back(CrashPlan::KeepPrefix(1, 1).KeepUnsyncedFiles(true));
  int none = 0;
  int whole = 0;
  for (uint64_t cut = 1; cut <= ops + 1; ++cut) {
    for (size_t p = 0; p < plans.size(); ++p) {
      SCOPED_TRACE(util::Format("cut at changing operation %d of %d, plan %d", cut, ops, p));
      MemEnv disk;
      FaultInjectionEnv env(&disk);
      auto seen = std::make_shared<uint64_t>(0);
      env.SetHook([seen, cut](const FileOpInfo& op) {
        if (Changing(op.op) && ++*seen >= cut) return FaultDecision{true, 0};
        return FaultDecision{};
      });
      Options o;
      o.env = &env;
      auto db = DB::Open(kPath, 0600, &o);
      const bool opened = db.ok();
      env.SetActive(false);
      if (opened) (void)(*db)->Close();
      env.SetActive(true);
      env.ClearFaults();
      ASSERT_TRUE(env.Crash(plans[p]).ok());

      if (!disk.Contents(kPath).has_value()) {
        EXPECT_FALSE(opened) << "an open that succeeded lost its file";
        ++none;
      } else {
        ++whole;
        EXPECT_EQ(Read(disk, "k"), std::nullopt);
      }
      // Either way the next open succeeds, the file takes writes and no temporary file of
      // the cut creation is left.
      ASSERT_TRUE(Store(&disk, "k", "v").ok());
      EXPECT_EQ(Read(disk, "k"), std::optional<std::string>("v"));
      EXPECT_EQ(Files(disk), std::vector<std::string>{"blocks.db"});
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(none, 0);
  EXPECT_GT(whole, 0);
}

TEST(CreateTest, AFileAnotherOpenerMadeFirstIsKept) {
  struct Case {
    const char* name;
    FileOp when;  // the other opener creates the file just before this operation of ours
  };
  const Case cases[] = {
      // The other opener, holding its new file, also removes our temporary file as a leftover.
      {"made before our file takes its name", FileOp::kRename},
      {"made after we found no file", FileOp::kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv disk;
    FaultInjectionEnv env(&disk);
    bool raced = false;
    env.SetHook([&](const FileOpInfo& op) {
      if (op.op == c.when && !raced) {
        raced = true;
        EXPECT_TRUE(Store(&disk, "who", "other").ok());
      }
      return FaultDecision{};
    });
    ASSERT_TRUE(Store(&env, "me", "too").ok());
    EXPECT_TRUE(raced);
    EXPECT_EQ(Read(disk, "who"), std::optional<std::string>("other"));
    EXPECT_EQ(Read(disk, "me"), std::optional<std::string>("too"));
    EXPECT_EQ(Files(disk), std::vector<std::string>{"blocks.db"});
  }
}

TEST(CreateTest, AFileReplacedBeforeTheLockIsOpenedAgain) {
  MemEnv disk;
  ASSERT_TRUE(Store(&disk, "who", "old").ok());
  FaultInjectionEnv env(&disk);
  bool replaced = false;
  env.SetHook([&](const FileOpInfo& op) {
    if (op.op == FileOp::kLock && !replaced) {
      // Between our open and our lock the path gets a new file.
      replaced = true;
      EXPECT_TRUE(disk.RemoveFile(kPath).ok());
      EXPECT_TRUE(Store(&disk, "who", "new").ok());
    }
    return FaultDecision{};
  });
  ASSERT_TRUE(Store(&env, "me", "too").ok());
  EXPECT_TRUE(replaced);
  // The write went to the file the path names.
  EXPECT_EQ(Read(disk, "who"), std::optional<std::string>("new"));
  EXPECT_EQ(Read(disk, "me"), std::optional<std::string>("too"));
}

TEST(CreateTest, AWritableOpenRemovesOnlyLeftoversOfItsOwnFile) {
  // Each name lies in kPath's folder; only the exact temporary names of blocks.db go.
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {"blocks.db.new-4711-0", true},      {"blocks.db.new-1-23", true},
      {"blocks.db.new-4711", false},       {"blocks.db.new-4711-", false},
      {"blocks.db.new--0", false},         {"blocks.db.new-47x1-0", false},
      {"blocks.db.new-4711-0.bak", false}, {"blocks.db.newer", false},
      {"blocks.db.new-", false},           {"xblocks.db.new-4711-0", false},
      {"other.db.new-4711-0", false},      {"blocks.db-new-4711-0", false},
  };
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only open" : "writable open");
    MemEnv disk;
    ASSERT_TRUE(Store(&disk, "k", "v").ok());
    for (const Case& c : cases) {
      ASSERT_TRUE(disk.SetContents(std::string("/mem/") + c.name, "half a file").ok());
    }
    Options o;
    o.env = &disk;
    o.read_only = read_only;
    auto db = DB::Open(kPath, 0600, &o);
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_TRUE((*db)->Close().ok());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const bool gone = !disk.Contents(std::string("/mem/") + c.name).has_value();
      EXPECT_EQ(gone, c.removed && !read_only);
    }
    EXPECT_EQ(Read(disk, "k"), std::optional<std::string>("v"));
  }
}

}  // namespace
}  // namespace zovuduv::pagestore
