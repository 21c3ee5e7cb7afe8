// FaultInjectionEnv: an Env for tests that fails chosen operations and simulates power cuts.
//
// It wraps another Env (Env::Default(), or a MemEnv to stay off the disk) and passes every
// operation through, while it
// - counts operations by kind and fails the ones a test picks: the n-th write, sync, read, ...
//   from now (`FailNth`), or whatever a hook decides (`SetHook`). A failing write may first put
//   a prefix of whole 512-byte sectors into the file (a torn write); the call still fails.
// - keeps, per file, a shadow of the durable bytes: the content as of the last `Sync` (the
//   whole file when this env first opened it), the list of writes and truncations issued since
//   (in issue order), and whether the file's creation was made durable by a folder sync.
// - on `Crash(plan)` rewrites every file it knows to what a power cut could have left: the
//   durable bytes, plus those pieces of the unsynced operations that the plan keeps. A write is
//   cut into pieces at 512-byte file offsets (sectors), so a plan can keep a prefix of the
//   operations, tear one in the middle, keep any subset of sectors (disks reorder writes
//   between flushes), or drop everything. Files created since the last folder sync disappear
//   unless the plan keeps them.
// - `SetActive(false)` is the moment of the power cut: from then on every write, truncate, sync
//   and folder sync fails with ErrInjectedFault() and changes nothing, so a handle can be
//   closed without anything more reaching the file before `Crash` replays the cut.
//
// Reads and mappings always see everything written so far (like the page cache).
// `Crash` needs every file of this env to be closed, and no file may outlive the env. The
// shadow holds a full copy of each file's durable bytes: meant for test-sized files.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagestore/env.h"
#include "util/sync.h"

namespace zovuduv::pagestore {

// "injected fault": the error of every operation this env fails.
const util::Error& ErrInjectedFault();

inline constexpr uint64_t kSectorSize = 512;

// kId is the file identity (File::Id); a failing kClose still closes the file; kRename is
// Env::RenameNoReplace and Env::Rename.
enum class FileOp {
  kOpen,
  kRead,
  kWrite,
  kSync,
  kTruncate,
  kLock,
  kMap,
  kSyncDir,
  kId,
  kClose,
  kRename
};

// What the hook learns about an operation before it runs.
struct FileOpInfo {
  FileOp op;
  std::string path;
  uint64_t offset = 0;  // reads and writes; the new size for truncations
  uint64_t length = 0;  // reads and writes
  uint64_t seq = 0;     // 1 for the first operation of this kind since the env was made
};

// The hook's answer.
struct FaultDecision {
  bool fail = false;
  // For a failing write: how many leading sectors reach the file before it fails.
  uint64_t torn_sectors = 0;
};

// One write or truncation issued since the file's last sync.
struct UnsyncedOp {
  FileOp op;  // kWrite or kTruncate
  std::string path;
  uint64_t offset = 0;  // kWrite: the offset; kTruncate: the new size
  uint64_t length = 0;  // kWrite: the byte count
  size_t index = 0;     // position among all unsynced operations of all files, in issue order
};

class CrashPlan {
 public:
  // Whether `sector` (0-based piece of the operation; a truncation has the single piece 0)
  // survives the cut.
  using SectorFilter = std::function<bool(const UnsyncedOp& op, uint64_t sector)>;

  // Only durable bytes survive.
  static CrashPlan DropAll();
  // Everything that was written survives (as if flushed just before the cut).
  static CrashPlan KeepAll();
  // The first `ops` unsynced operations survive whole, the next one keeps only its first
  // `torn_sectors` sectors, and the rest are lost.
  static CrashPlan KeepPrefix(size_t ops, uint64_t torn_sectors = 0);
  // Every piece survives on its own with probability `keep` (deterministic for a seed).
  static CrashPlan RandomSectors(uint64_t seed, double keep);
  static CrashPlan Custom(SectorFilter filter);

  // Keep files whose creation no folder sync made durable.
  CrashPlan& KeepUnsyncedFiles(bool keep) {
    keep_unsynced_files_ = keep;
    return *this;
  }

  bool Keeps(const UnsyncedOp& op, uint64_t sector) const { return filter_(op, sector); }
  bool keep_unsynced_files() const { return keep_unsynced_files_; }

 private:
  explicit CrashPlan(SectorFilter filter) : filter_(std::move(filter)) {}

  SectorFilter filter_;
  bool keep_unsynced_files_ = false;
};

class FaultInjectionEnv final : public Env {
 public:
  using Hook = std::function<FaultDecision(const FileOpInfo&)>;

  // `base` must outlive this env.
  explicit FaultInjectionEnv(Env* base = Env::Default());
  ~FaultInjectionEnv() override;

  util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, OpenMode mode,
                                               mode_t permission) override;
  util::Result<std::unique_ptr<File>> OpenForReading(const std::string& path, int flags) override;
  // Passed through (a kSyncDir of the folder makes the removal durable in reality; here it
  // counts as durable at once).
  util::Result<> RemoveFile(const std::string& path) override;
  util::Result<> SyncDir(const std::string& dir) override;
  // Passed through, never failed.
  util::Result<std::optional<FileId>> Stat(const std::string& path) override;
  // Fails like any changing operation (kRename). The moved file's bytes keep their shadow; its
  // new name is durable only after a folder sync, like a created file's.
  util::Result<bool> RenameNoReplace(const std::string& from, const std::string& to) override;
  // As RenameNoReplace; until a folder sync makes the move durable, a crash brings back the
  // durable bytes of the file it replaced (or none, when the target was not durable either).
  util::Result<> Rename(const std::string& from, const std::string& to) override;
  // Passed through, never failed.
  util::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    return base_->ListDir(dir);
  }
  size_t PageSize() const override { return base_->PageSize(); }

  // Fails the `n`-th operation of kind `op` from now on (1 = the next one); once.
  // For writes, `torn_sectors` leading sectors reach the file first.
  void FailNth(FileOp op, uint64_t n, uint64_t torn_sectors = 0);
  // Consulted before every operation, after the FailNth schedule; null removes it.
  void SetHook(Hook hook);
  // Forgets the FailNth schedule and the hook.
  void ClearFaults();
  // false: the power is cut; every changing operation fails until it is set true again.
  void SetActive(bool active);

  // Operations of kind `op` issued so far (failed ones included).
  uint64_t OpCount(FileOp op) const;
  // The unsynced operations of all files, in issue order.
  std::vector<UnsyncedOp> Unsynced() const;
  // The bytes of `path` that are durable now; empty when the env does not know the file.
  std::string DurableContent(const std::string& path) const;

  // Replays a power cut on every file (none may be open) and makes the result the new durable
  // state. The error of a file that could not be rewritten is returned.
  util::Result<> Crash(const CrashPlan& plan);

 private:
  class FaultFile;
  struct Pending {
    FileOp op;
    uint64_t offset;
    std::string data;  // kWrite only
    uint64_t seq;      // global issue order
  };
  struct FileState {
    std::string durable;
    bool entry_durable = true;
    // The durable bytes of the file a replacing rename put this one over, until a folder sync.
    std::optional<std::string> replaced;
    std::vector<Pending> unsynced;
    int open_count = 0;
  };

  // Starts tracking a file this env opened.
  util::Result<std::unique_ptr<File>> Track(std::unique_ptr<File> file) ZV_EXCLUDES(mu_);
  // Counts the operation and tells whether it fails.
  FaultDecision Before(FileOp op, const std::string& path, uint64_t offset, uint64_t length)
      ZV_EXCLUDES(mu_);
  void RecordWrite(const std::string& path, uint64_t offset, std::span<const uint8_t> data)
      ZV_EXCLUDES(mu_);
  void RecordTruncate(const std::string& path, uint64_t size) ZV_EXCLUDES(mu_);
  void ApplySync(const std::string& path) ZV_EXCLUDES(mu_);
  void Closed(const std::string& path) ZV_EXCLUDES(mu_);

  Env* const base_;
  mutable util::Mutex mu_;
  struct Scheduled {
    FileOp op;
    uint64_t at;  // absolute op count that fails
    uint64_t torn_sectors;
  };
  std::vector<Scheduled> schedule_ ZV_GUARDED_BY(mu_);
  Hook hook_ ZV_GUARDED_BY(mu_);
  bool active_ ZV_GUARDED_BY(mu_) = true;
  std::map<FileOp, uint64_t> counts_ ZV_GUARDED_BY(mu_);
  uint64_t next_seq_ ZV_GUARDED_BY(mu_) = 0;
  std::map<std::string, FileState> files_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::pagestore
