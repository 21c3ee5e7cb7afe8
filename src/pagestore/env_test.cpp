// The file layers (the in-memory one and the fault-injecting one), and what the handle makes of
// failing and crashing files.
#include "pagestore/fault_env.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "pagestore/db.h"
#include "pagestore/errors.h"
#include "pagestore/mem_env.h"
#include "pagestore/test_util.h"

namespace zovuduv::pagestore {
namespace {

using ::testing::HasSubstr;

std::span<const uint8_t> Span(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string Read(File& f, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  auto got = f.ReadAt(offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  out.resize(got.ok() ? *got : 0);
  return out;
}

// The base file layer of a fault env under test: real files in a fresh folder, or memory.
class Base {
 public:
  explicit Base(bool in_memory)
      : in_memory_(in_memory), dir_(in_memory ? nullptr : std::make_unique<TempDir>()) {}
  Env* env() { return in_memory_ ? static_cast<Env*>(&mem_) : Env::Default(); }
  std::string folder() const { return in_memory_ ? "/mem" : dir_->path(); }
  std::string File(const std::string& name) const { return folder() + "/" + name; }
  // The bytes the base holds for `path`; none when it has no such file.
  std::optional<std::string> Text(const std::string& path) {
    if (in_memory_) return mem_.Contents(path);
    if (!std::filesystem::exists(path)) return std::nullopt;
    const auto bytes = ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
  }
  void Put(const std::string& path, const std::string& text) {
    if (in_memory_) {
      ASSERT_TRUE(mem_.SetContents(path, text).ok());
    } else {
      WriteAll(path, std::vector<uint8_t>(text.begin(), text.end()));
    }
  }

 private:
  const bool in_memory_;
  const std::unique_ptr<TempDir> dir_;
  MemEnv mem_;
};

// ---- The in-memory file layer ----

class MemEnvTest : public ::testing::Test {
 protected:
  std::unique_ptr<File> Open(const std::string& path, OpenMode mode = OpenMode::kReadWriteCreate) {
    auto f = env_.OpenFile(path, mode, 0600);
    EXPECT_TRUE(f.ok()) << f.error().message();
    return f.ok() ? std::move(f).value() : nullptr;
  }
  MemEnv env_;
};

TEST_F(MemEnvTest, FilesBehaveLikeDiskFiles) {
  auto f = Open("/mem/a");
  EXPECT_TRUE(f->created());
  EXPECT_EQ(f->name(), "/mem/a");
  ASSERT_TRUE(f->WriteAt(4, Span("tail")).ok());
  EXPECT_EQ(*f->Size(), 8u);
  EXPECT_EQ(Read(*f, 0, 8), std::string(4, '\0') + "tail");  // a hole reads as zeros
  EXPECT_EQ(Read(*f, 6, 100), "il");                         // reads stop at the end
  ASSERT_TRUE(f->Truncate(2).ok());
  ASSERT_TRUE(f->Truncate(6).ok());
  EXPECT_EQ(Read(*f, 0, 6), std::string(6, '\0')) << "a cut and regrown file holds zeros";
  EXPECT_TRUE(f->Sync().ok());
  EXPECT_TRUE(env_.SyncDir("/mem").ok());

  // A mapping sees later writes, as the page cache would show them.
  ASSERT_TRUE(f->Truncate(8192).ok());
  auto m = f->Map(16384, 0);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_TRUE(f->WriteAt(4096, Span("mapped")).ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*m)->data()) + 4096, 6), "mapped");
  ASSERT_TRUE((*m)->Unmap().ok());
  EXPECT_EQ((*m)->data(), nullptr);

  // Another open of the path is the same file, not a new one.
  auto g = Open("/mem/a");
  EXPECT_FALSE(g->created());
  EXPECT_EQ(Read(*g, 4096, 6), "mapped");
  EXPECT_EQ(*env_.Contents("/mem/a"), Read(*g, 0, 8192));
  EXPECT_EQ(*f->Id(), *g->Id());
  EXPECT_FALSE(*f->Id() == *Open("/mem/b")->Id());
  EXPECT_TRUE(f->Close().ok());
  EXPECT_TRUE(f->Close().ok());
}

TEST_F(MemEnvTest, EveryOpenHasItsOwnLock) {
  auto a = Open("/mem/a");
  auto b = Open("/mem/a");
  EXPECT_TRUE(*a->TryLock(true));
  EXPECT_FALSE(*b->TryLock(false));
  ASSERT_TRUE(a->Unlock().ok());
  EXPECT_TRUE(*b->TryLock(false));
  EXPECT_TRUE(*a->TryLock(false));  // shared locks go together
  ASSERT_TRUE(b->Close().ok());     // closing drops the lock
  ASSERT_TRUE(a->Unlock().ok());
  EXPECT_TRUE(*a->TryLock(true));
}

TEST_F(MemEnvTest, MissingAndRemovedFiles) {
  auto missing = env_.OpenFile("/mem/none", OpenMode::kReadOnly, 0600);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open /mem/none: No such file or directory");
  EXPECT_FALSE(env_.OpenForReading("/mem/none", 0).ok());
  EXPECT_EQ(env_.Contents("/mem/none"), std::nullopt);
  EXPECT_TRUE(env_.RemoveFile("/mem/none").ok());

  ASSERT_TRUE(env_.SetContents("/mem/a", "old").ok());
  auto kept = Open("/mem/a", OpenMode::kReadOnly);
  auto reading = env_.OpenForReading("/mem/a", O_NOATIME);
  ASSERT_TRUE(reading.ok()) << reading.error().message();
  EXPECT_EQ(Read(**reading, 0, 3), "old");
  EXPECT_FALSE((*reading)->WriteAt(0, Span("x")).ok()) << "opened for reading only";
  ASSERT_TRUE(env_.RemoveFile("/mem/a").ok());
  EXPECT_FALSE(env_.OpenFile("/mem/a", OpenMode::kReadOnly, 0600).ok());
  // Open handles keep the removed file; the path may name a new one.
  EXPECT_EQ(Read(*kept, 0, 3), "old");
  ASSERT_TRUE(env_.SetContents("/mem/a", "new!").ok());
  EXPECT_EQ(*env_.Contents("/mem/a"), "new!");
  EXPECT_EQ(Read(*kept, 0, 4), "old");
  EXPECT_FALSE(*kept->Id() == *Open("/mem/a")->Id());
}

// ---- The file layer on disk ----

TEST(PosixFileTest, AGatheredWriteLandsInOrderWhateverTheSizesOfItsParts) {
  // A commit writes its pages as one gathered write: more parts than one system call takes
  // go on in the next, from where the last one ended.
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"a few small parts", {10, 0, 4096, 3}},
      {"one large part", {(size_t{3} << 20) + 5}},
      {"more parts than one call takes", std::vector<size_t>(2500, 1000)},
      {"uneven parts with empty ones", {(512 << 10) - 3, 0, 7, 1 << 20, 0, 1, (700 << 10) + 1}},
  };
  TempDir dir;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Env::Default()->OpenFile(dir.File("gather" + std::to_string(round++)),
                                      OpenMode::kReadWriteCreate, 0600);
    ASSERT_TRUE(f.ok()) << f.error().message();
    std::vector<std::string> parts;
    std::string want;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      std::string part(c.sizes[i], '\0');
      for (size_t j = 0; j < part.size(); ++j) part[j] = static_cast<char>((i * 131 + j * 7) % 251);
      want += part;
      parts.push_back(std::move(part));
    }
    std::vector<std::span<const uint8_t>> spans;
    for (const std::string& p : parts) spans.push_back(Span(p));
    constexpr uint64_t kOffset = 4097;
    ASSERT_TRUE((*f)->WriteAtGather(kOffset, spans).ok());
    EXPECT_EQ(*(*f)->Size(), kOffset + want.size());
    EXPECT_EQ(Read(**f, 0, kOffset), std::string(kOffset, '\0'));
    EXPECT_TRUE(Read(**f, kOffset, want.size()) == want);
    EXPECT_TRUE((*f)->Sync().ok());
    EXPECT_TRUE((*f)->Close().ok());
  }
}

// ---- The fault-injecting file layer, on disk and in memory ----

class FaultEnvTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<File> Open(const std::string& name) {
    auto f = env_.OpenFile(base_.File(name), OpenMode::kReadWriteCreate, 0600);
    EXPECT_TRUE(f.ok());
    return f.ok() ? std::move(f).value() : nullptr;
  }

  Base base_{GetParam()};
  FaultInjectionEnv env_{base_.env()};
};

TEST_P(FaultEnvTest, PassesThroughAndTracksWhatIsDurable) {
  auto f = Open("a");
  ASSERT_TRUE(f->WriteAt(0, Span("hello")).ok());
  EXPECT_EQ(Read(*f, 0, 5), "hello");  // visible at once, as through the page cache
  EXPECT_EQ(env_.DurableContent(base_.File("a")), "");
  ASSERT_EQ(env_.Unsynced().size(), 1u);
  EXPECT_EQ(env_.Unsynced()[0].length, 5u);
  ASSERT_TRUE(f->Sync().ok());
  EXPECT_EQ(env_.DurableContent(base_.File("a")), "hello");
  EXPECT_TRUE(env_.Unsynced().empty());
  EXPECT_EQ(env_.OpCount(FileOp::kWrite), 1u);
  EXPECT_EQ(env_.OpCount(FileOp::kSync), 1u);

  // A file this env meets for the first time is durable as it is.
  base_.Put(base_.File("b"), "xy");
  auto g = Open("b");
  EXPECT_EQ(env_.DurableContent(base_.File("b")), "xy");
}

TEST_P(FaultEnvTest, FailsTheNthOperation) {
  auto f = Open("a");
  env_.FailNth(FileOp::kWrite, 2);
  env_.FailNth(FileOp::kSync, 1);
  EXPECT_TRUE(f->WriteAt(0, Span("one")).ok());
  auto second = f->WriteAt(3, Span("two"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), ErrInjectedFault());
  EXPECT_TRUE(f->WriteAt(3, Span("six")).ok());
  EXPECT_EQ(f->Sync().error(), ErrInjectedFault());
  EXPECT_EQ(env_.DurableContent(base_.File("a")), "");  // a failed flush makes nothing durable
  EXPECT_TRUE(f->Sync().ok());
  EXPECT_EQ(env_.DurableContent(base_.File("a")), "onesix");

  // Identity and closing fail on their own schedules; a failed close still closes.
  env_.FailNth(FileOp::kId, 1);
  EXPECT_EQ(f->Id().error(), ErrInjectedFault());
  EXPECT_TRUE(f->Id().ok());
  env_.FailNth(FileOp::kClose, 1);
  EXPECT_EQ(f->Close().error(), ErrInjectedFault());
  EXPECT_TRUE(env_.Crash(CrashPlan::KeepAll()).ok()) << "the failed close left the file open";
}

TEST_P(FaultEnvTest, AFailingWriteCanTearAtSectorBoundaries) {
  auto f = Open("a");
  ASSERT_TRUE(f->WriteAt(0, Span(std::string(2304, 'a'))).ok());
  env_.FailNth(FileOp::kWrite, 1, /*torn_sectors=*/2);
  // 2048 bytes at 256: pieces [256, 512), [512, 1024), [1024, 1536), ...
  EXPECT_FALSE(f->WriteAt(256, Span(std::string(2048, 'b'))).ok());
  const std::string want = std::string(256, 'a') + std::string(768, 'b') + std::string(1280, 'a');
  EXPECT_EQ(Read(*f, 0, 2304), want);
  ASSERT_EQ(env_.Unsynced().size(), 2u);
  EXPECT_EQ(env_.Unsynced()[1].length, 768u);
}

TEST_P(FaultEnvTest, HookSeesEveryOperation) {
  auto f = Open("a");
  std::vector<std::string> seen;
  env_.SetHook([&](const FileOpInfo& op) {
    if (op.op == FileOp::kWrite) {
      seen.push_back(std::to_string(op.offset) + "+" + std::to_string(op.length));
    }
    return FaultDecision{op.op == FileOp::kWrite && op.offset == 8, 0};
  });
  EXPECT_TRUE(f->WriteAt(0, Span("abcd")).ok());
  EXPECT_FALSE(f->WriteAt(8, Span("ef")).ok());
  env_.ClearFaults();
  EXPECT_TRUE(f->WriteAt(8, Span("ef")).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"0+4", "8+2"}));
}

TEST_P(FaultEnvTest, InactiveEnvRefusesChangesButReads) {
  auto f = Open("a");
  ASSERT_TRUE(f->WriteAt(0, Span("kept")).ok());
  env_.SetActive(false);
  EXPECT_EQ(f->WriteAt(0, Span("lost")).error(), ErrInjectedFault());
  EXPECT_EQ(f->Truncate(0).error(), ErrInjectedFault());
  EXPECT_EQ(f->Sync().error(), ErrInjectedFault());
  EXPECT_EQ(env_.SyncDir(base_.folder()).error(), ErrInjectedFault());
  EXPECT_EQ(Read(*f, 0, 4), "kept");
  env_.SetActive(true);
  EXPECT_TRUE(f->Sync().ok());
}

TEST_P(FaultEnvTest, CrashPlans) {
  // Durable: 2048 x 'A'. Unsynced, in order: 1024 x 'B' at 0, 1024 x 'C' at 1024, length 2560.
  struct Case {
    const char* name;
    CrashPlan plan;
    std::string want;
  };
  const std::string a512(512, 'A'), b512(512, 'B'), c512(512, 'C'), z512(512, '\0');
  const Case cases[] = {
      {"drop all", CrashPlan::DropAll(), a512 + a512 + a512 + a512},
      {"keep all", CrashPlan::KeepAll(), b512 + b512 + c512 + c512 + z512},
      {"first op", CrashPlan::KeepPrefix(1), b512 + b512 + a512 + a512},
      {"first op, second torn", CrashPlan::KeepPrefix(1, 1), b512 + b512 + c512 + a512},
      {"two ops, truncation lost", CrashPlan::KeepPrefix(2), b512 + b512 + c512 + c512},
      {"one sector out of order", CrashPlan::Custom([](const UnsyncedOp& op, uint64_t sector) {
         return op.index == 1 && sector == 1;
       }),
       a512 + a512 + a512 + c512},
      {"random none", CrashPlan::RandomSectors(5, 0.0), a512 + a512 + a512 + a512},
      {"random all", CrashPlan::RandomSectors(5, 1.0), b512 + b512 + c512 + c512 + z512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Base base(GetParam());
    FaultInjectionEnv env(base.env());
    const std::string path = base.File("f");
    {
      auto f = env.OpenFile(path, OpenMode::kReadWriteCreate, 0600);
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE((*f)->WriteAt(0, Span(std::string(2048, 'A'))).ok());
      ASSERT_TRUE((*f)->Sync().ok());
      ASSERT_TRUE(env.SyncDir(base.folder()).ok());
      ASSERT_TRUE((*f)->WriteAt(0, Span(std::string(1024, 'B'))).ok());
      ASSERT_TRUE((*f)->WriteAt(1024, Span(std::string(1024, 'C'))).ok());
      ASSERT_TRUE((*f)->Truncate(2560).ok());
      EXPECT_EQ(env.Crash(c.plan).error().message(), "crash with open file " + path);
    }
    ASSERT_TRUE(env.Crash(c.plan).ok());
    EXPECT_EQ(base.Text(path), c.want);
    EXPECT_EQ(env.DurableContent(path), c.want);
    EXPECT_TRUE(env.Unsynced().empty());
  }
}

TEST_P(FaultEnvTest, FilesCreatedWithoutAFolderSyncMayVanish) {
  for (const bool sync_dir : {false, true}) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::to_string(sync_dir) + std::to_string(keep));
      Base base(GetParam());
      FaultInjectionEnv env(base.env());
      {
        auto f = env.OpenFile(base.File("new"), OpenMode::kReadWriteCreate, 0600);
        ASSERT_TRUE((*f)->WriteAt(0, Span("data")).ok());
        ASSERT_TRUE((*f)->Sync().ok());
        if (sync_dir) {
          ASSERT_TRUE(env.SyncDir(base.folder()).ok());
        }
      }
      ASSERT_TRUE(env.Crash(CrashPlan::DropAll().KeepUnsyncedFiles(keep)).ok());
      EXPECT_EQ(base.Text(base.File("new")).has_value(), sync_dir || keep);
    }
  }
}

// A replacing rename swaps the target in one step; until the folder sync makes it durable, a
// crash gives back the durable file it replaced (or nothing, when that was not durable).
TEST_P(FaultEnvTest, AReplacingRenameIsUndoneByACrashBeforeTheFolderSync) {
  struct Case {
    const char* name;
    bool old_durable;
    bool sync_dir;
    std::optional<std::string> want;
  } cases[] = {
      {"old durable, no folder sync", true, false, "old"},
      {"old durable, folder synced", true, true, "new"},
      {"old not durable, no folder sync", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Base base(GetParam());
    FaultInjectionEnv env(base.env());
    const std::string target = base.File("meta");
    const std::string tmp = base.File("meta.tmp");
    for (const auto& [path, text] : {std::pair{target, "old"}, std::pair{tmp, "new"}}) {
      auto f = env.OpenFile(path, OpenMode::kReadWriteCreate, 0600);
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE((*f)->WriteAt(0, Span(text)).ok());
      ASSERT_TRUE((*f)->Sync().ok());
      ASSERT_TRUE((*f)->Close().ok());
      if (path == target && c.old_durable) {
        ASSERT_TRUE(env.SyncDir(base.folder()).ok());
      }
    }
    ASSERT_TRUE(env.Rename(tmp, target).ok());
    EXPECT_EQ(base.Text(target), "new");
    EXPECT_FALSE(base.Text(tmp).has_value());
    if (c.sync_dir) {
      ASSERT_TRUE(env.SyncDir(base.folder()).ok());
    }
    ASSERT_TRUE(env.Crash(CrashPlan::DropAll()).ok());
    EXPECT_EQ(base.Text(target), c.want);
  }
  // A failing rename moves nothing.
  Base base(GetParam());
  FaultInjectionEnv env(base.env());
  base.Put(base.File("a"), "x");
  env.FailNth(FileOp::kRename, 1);
  EXPECT_EQ(env.Rename(base.File("a"), base.File("b")).error(), ErrInjectedFault());
  EXPECT_EQ(base.Text(base.File("a")), "x");
}

INSTANTIATE_TEST_SUITE_P(Bases, FaultEnvTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InMemory" : "OnDisk"; });

// ---- The handle on a failing file system (in memory) ----

const char* const kEnvPath = "/mem/x.db";

Options WithEnv(Env* env) {
  Options o;
  o.page_size = 4096;
  o.env = env;
  return o;
}

TEST(DbFaultyOpenTest, EveryFailedStepFailsOpenAndLeavesNothingBehind) {
  struct Case {
    FileOp op;
    uint64_t nth;
    const char* want;
  };
  const Case cases[] = {
      {FileOp::kOpen, 1, "injected fault"},
      {FileOp::kLock, 1, "injected fault"},
      {FileOp::kWrite, 1, "writeAt failed: injected fault"},
      {FileOp::kSync, 1, "injected fault"},
      {FileOp::kSyncDir, 1, "injected fault"},
      {FileOp::kTruncate, 1, "truncate: injected fault"},
      {FileOp::kMap, 1, "injected fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    MemEnv mem;
    FaultInjectionEnv env(&mem);
    env.FailNth(c.op, c.nth, /*torn_sectors=*/1);
    const Options o = WithEnv(&env);
    auto db = DB::Open(kEnvPath, 0600, &o);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message(), c.want);
    // Not locked, and a new file that could not be written is made anew.
    auto again = DB::Open(kEnvPath, 0600, &o);
    ASSERT_TRUE(again.ok()) << again.error().message();
  }
}

TEST(DbFaultyOpenTest, ANewFileIsDurableOnceOpenReturns) {
  MemEnv mem;
  FaultInjectionEnv env(&mem);
  const Options o = WithEnv(&env);
  {
    auto db = DB::Open(kEnvPath, 0600, &o);
    ASSERT_TRUE(db.ok());
  }
  ASSERT_TRUE(env.Crash(CrashPlan::DropAll()).ok());
  // The extension to the mapping size was not flushed; the four pages were.
  EXPECT_EQ(ReadAll(mem, kEnvPath).size(), 4u * 4096);
  auto db = DB::Open(kEnvPath, 0600, &o);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(DBTestPeer::Meta(**db).txid, 1u);
}

TEST(DbFaultyOpenTest, GrowReportsAFailedFlush) {
  MemEnv mem;
  FaultInjectionEnv env(&mem);
  const Options o = WithEnv(&env);
  auto db = DB::Open(kEnvPath, 0600, &o);
  ASSERT_TRUE(db.ok());
  env.FailNth(FileOp::kSync, 1);
  EXPECT_EQ(DBTestPeer::Grow(**db, 1 << 20).error().message(), "file sync error: injected fault");
}

// Power cuts at every step of the commit that stores a free list at open, replayed with many
// crash images: the file always opens again, on the old or on the new state.
TEST(DbCrashTest, StoringTheFreeListSurvivesAPowerCutAnywhere) {
  FileImage img(4096, 5);
  img.SetLeaf(3, {Entry("k", "v")});
  img.SetMeta(0, 6, 3, common::kPgidNoFreelist, 5);
  img.SetMeta(1, 7, 3, common::kPgidNoFreelist, 5);

  std::vector<CrashPlan> plans = {CrashPlan::DropAll(), CrashPlan::KeepAll()};
  for (size_t ops = 0; ops < 4; ++ops) {
    for (uint64_t torn = 0; torn <= 8; torn += 4) plans.push_back(CrashPlan::KeepPrefix(ops, torn));
  }
  for (uint64_t seed = 1; seed <= 6; ++seed) plans.push_back(CrashPlan::RandomSectors(seed, 0.5));

  int new_state = 0;
  int old_state = 0;
  for (int cut = 1; cut <= 6; ++cut) {
    for (size_t p = 0; p < plans.size(); ++p) {
      SCOPED_TRACE("cut before changing operation " + std::to_string(cut) + ", plan " +
                   std::to_string(p));
      MemEnv mem;
      img.Save(mem, kEnvPath);
      FaultInjectionEnv env(&mem);
      int changes = 0;
      env.SetHook([&](const FileOpInfo& op) {
        const bool changing =
            op.op == FileOp::kWrite || op.op == FileOp::kSync || op.op == FileOp::kTruncate;
        if (changing && ++changes == cut) {
          env.SetActive(false);
          return FaultDecision{true, 0};
        }
        return FaultDecision{};
      });
      const Options o = WithEnv(&env);
      {
        auto db = DB::Open(kEnvPath, 0600, &o);  // may fail at the cut
      }
      env.SetActive(true);
      env.ClearFaults();
      ASSERT_TRUE(env.Crash(plans[p]).ok());

      Options plain;
      plain.env = &mem;
      plain.no_freelist_sync = true;
      auto db = DB::Open(kEnvPath, 0600, &plain);
      ASSERT_TRUE(db.ok()) << db.error().message();
      const common::Meta m = DBTestPeer::Meta(**db);
      if (m.txid == 8) {
        ++new_state;
        EXPECT_EQ(m.freelist, 2u);
        EXPECT_EQ(DBTestPeer::Freelist(**db)->FreePageIds(), (common::Pgids{4}));
      } else {
        ++old_state;
        EXPECT_EQ(m.txid, 7u);
        EXPECT_EQ(DBTestPeer::Freelist(**db)->FreePageIds(), (common::Pgids{2, 4}));
      }
    }
  }
  // Both outcomes occur, so the sweep reached past the meta write.
  EXPECT_GT(new_state, 0);
  EXPECT_GT(old_state, 0);
}

}  // namespace
}  // namespace zovuduv::pagestore
