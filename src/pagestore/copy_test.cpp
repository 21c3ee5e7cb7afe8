// Copies with a write flag: WriteTo reads through a handle of its own, opened with the flag,
// while that handle is still the database's file; otherwise it warns and reads through the
// database's handle. Either way the copy is the transaction's state, byte for byte.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/db.h"
#include "pagestore/fault_env.h"
#include "pagestore/mem_env.h"
#include "pagestore/test_util.h"
#include "pagestore/tx.h"
#include "util/sync.h"

namespace zovuduv::pagestore {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Passes everything to `base` and notes, per handle it made, how it was opened, how many reads
// went through it and whether it was closed.
class RecordingEnv final : public Env {
 public:
  struct Handle {
    std::string path;
    bool for_reading = false;  // made by OpenForReading
    int flags = 0;
    int reads = 0;
    bool closed = false;
  };

  explicit RecordingEnv(Env* base) : base_(base) {}

  util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, OpenMode mode,
                                               mode_t permission) override {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<File> f, base_->OpenFile(path, mode, permission));
    return Wrap(std::move(f), Handle{path, false, 0});
  }
  util::Result<std::unique_ptr<File>> OpenForReading(const std::string& path, int flags) override {
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<File> f, base_->OpenForReading(path, flags));
    return Wrap(std::move(f), Handle{path, true, flags});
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
  size_t PageSize() const override { return base_->PageSize(); }

  std::vector<Handle> handles() const {
    util::MutexLock lock(&mu_);
    return std::vector<Handle>(handles_.begin(), handles_.end());
  }

 private:
  class RecordingFile final : public File {
   public:
    RecordingFile(RecordingEnv* env, std::unique_ptr<File> base, Handle* handle)
        : env_(env), base_(std::move(base)), handle_(handle) {}
    const std::string& name() const override { return base_->name(); }
    bool created() const override { return base_->created(); }
    util::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> buf) override {
      {
        util::MutexLock lock(&env_->mu_);
        ++handle_->reads;
      }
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
      return base_->Map(size, extra_flags);
    }
    util::Result<FileId> Id() override { return base_->Id(); }
    util::Result<> Close() override {
      {
        util::MutexLock lock(&env_->mu_);
        handle_->closed = true;
      }
      return base_->Close();
    }

   private:
    RecordingEnv* const env_;
    std::unique_ptr<File> base_;
    Handle* const handle_;
  };

  std::unique_ptr<File> Wrap(std::unique_ptr<File> f, Handle h) {
    util::MutexLock lock(&mu_);
    handles_.push_back(std::move(h));
    return std::make_unique<RecordingFile>(this, std::move(f), &handles_.back());
  }

  Env* const base_;
  mutable util::Mutex mu_;
  std::deque<Handle> handles_ ZV_GUARDED_BY(mu_);
};

// Fills `db` with enough data for a copy of many pages.
void Fill(DB& db) {
  ASSERT_TRUE(db.Update([](Tx& tx) -> util::Result<> {
                  ZV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("blocks"));
                  for (int i = 0; i < 200; ++i) {
                    ZV_RETURN_IF_ERROR(
                        b->Put(util::Format("%08d", i), std::string(100 + i * 13, 'a' + i % 26)));
                  }
                  return util::Ok();
                }).ok());
}

// A copy made in a read-only transaction with `flags`; the image, or the copy's error.
util::Result<std::string> CopyWith(DB& db, int flags) {
  std::string image;
  ZV_RETURN_IF_ERROR(db.View([&](Tx& tx) -> util::Result<> {
    tx.set_write_flag(flags);
    EXPECT_EQ(tx.write_flag(), flags);
    ZV_ASSIGN_OR_RETURN(const int64_t n, tx.WriteTo([&](std::span<const uint8_t> bytes) {
      image.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return util::Ok();
    }));
    EXPECT_EQ(n, static_cast<int64_t>(image.size()));
    EXPECT_EQ(n, tx.Size());
    return util::Ok();
  }));
  return image;
}

TEST(WriteFlagTest, TheCopyReadsThroughAHandleOpenedWithTheFlag) {
  TempDir dir;
  // Made beforehand, so that the only handle before the copies is the database's own (creating
  // a file opens one more, under its temporary name).
  ASSERT_TRUE(DB::Open(dir.File("blocks.db"), 0600).value()->Close().ok());
  RecordingEnv env(Env::Default());
  Options o;
  o.env = &env;
  auto db = DB::Open(dir.File("blocks.db"), 0600, &o);
  ASSERT_TRUE(db.ok()) << db.error().message();
  Fill(**db);
  auto plain = CopyWith(**db, 0);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  ASSERT_EQ(env.handles().size(), 1u) << "a copy without a flag opens nothing";
  const int own_reads = env.handles()[0].reads;
  EXPECT_GT(own_reads, 0);

  auto flagged = CopyWith(**db, O_NOATIME);
  ASSERT_TRUE(flagged.ok()) << flagged.error().message();
  EXPECT_TRUE(*flagged == *plain) << "the copies differ";
  const std::vector<RecordingEnv::Handle> handles = env.handles();
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].reads, own_reads) << "the database's handle was read";
  EXPECT_TRUE(handles[1].for_reading);
  EXPECT_EQ(handles[1].path, dir.File("blocks.db"));
  EXPECT_EQ(handles[1].flags, O_NOATIME);
  EXPECT_GT(handles[1].reads, 0);
  EXPECT_TRUE(handles[1].closed);
}

TEST(WriteFlagTest, AChangedFileOrAFailedStepFallsBackOrFails) {
  const std::string path = "/mem/blocks.db";
  // The path names another file: removed and written anew after the handle opened it.
  auto replace = [path](MemEnv& mem, FaultInjectionEnv&) {
    ASSERT_TRUE(mem.RemoveFile(path).ok());
    ASSERT_TRUE(mem.SetContents(path, "another file").ok());
  };
  const char* const kChanged =
      "WARN: The underlying file has changed, so reuse the already opened file (/mem/blocks.db): ";
  struct Case {
    const char* name;
    std::function<void(MemEnv&, FaultInjectionEnv&)> prepare;
    const char* want_error;  // "" for a copy
    std::vector<std::string> want_log;
  };
  const std::vector<Case> cases = {
      {"the same file: no warning", [](MemEnv&, FaultInjectionEnv&) {}, "", {}},
      {"the path names another file", replace, "", {std::string(kChanged) + "<nil>"}},
      {"the database file's identity fails",
       [](MemEnv&, FaultInjectionEnv& env) { env.FailNth(FileOp::kId, 1); },
       "",
       {std::string(kChanged) +
        "failed to get fileInfo of the first file (/mem/blocks.db): injected fault"}},
      {"the new handle's identity fails",
       [](MemEnv&, FaultInjectionEnv& env) { env.FailNth(FileOp::kId, 2); },
       "",
       {std::string(kChanged) +
        "failed to get fileInfo of the second file (/mem/blocks.db): injected fault"}},
      {"closing the other file fails",
       [replace](MemEnv& mem, FaultInjectionEnv& env) {
         replace(mem, env);
         env.FailNth(FileOp::kClose, 1);
       },
       "",
       {"ERROR: failed to close the file (/mem/blocks.db): injected fault",
        std::string(kChanged) + "<nil>"}},
      {"closing the new handle after the copy fails",
       [](MemEnv&, FaultInjectionEnv& env) { env.FailNth(FileOp::kClose, 1); },
       "injected fault",
       {}},
      {"opening the path again fails",
       [](MemEnv&, FaultInjectionEnv& env) { env.FailNth(FileOp::kOpen, 1); },
       "injected fault",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemEnv mem;
    FaultInjectionEnv env(&mem);
    std::ostringstream log;
    DefaultLogger logger(&log);
    Options o;
    o.env = &env;
    o.logger = &logger;
    auto db = DB::Open(path, 0600, &o);
    ASSERT_TRUE(db.ok()) << db.error().message();
    Fill(**db);
    auto plain = CopyWith(**db, 0);
    ASSERT_TRUE(plain.ok());
    c.prepare(mem, env);
    ASSERT_FALSE(HasFatalFailure());
    log.str("");

    auto flagged = CopyWith(**db, O_NOATIME);
    if (*c.want_error != '\0') {
      ASSERT_FALSE(flagged.ok());
      EXPECT_EQ(flagged.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(flagged.ok()) << flagged.error().message();
      EXPECT_TRUE(*flagged == *plain) << "the copies differ";
    }
    if (c.want_log.empty()) {
      EXPECT_THAT(log.str(), Not(HasSubstr("WARN")));
    }
    for (const std::string& line : c.want_log) EXPECT_THAT(log.str(), HasSubstr(line + "\n"));
    EXPECT_EQ(env.Unsynced().size(), 0u) << "a copy writes nothing";
  }
}

}  // namespace
}  // namespace zovuduv::pagestore
