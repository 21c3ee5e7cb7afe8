// File operations of the page store.
//
// All file I/O of the engine goes through `Env` and the `File` and `Mapping` objects it hands
// out: the real implementation is POSIX (`Env::Default()`); tests put the in-memory `MemEnv`
// (mem_env.h) or the fault-injecting `FaultInjectionEnv` (fault_env.h) in its place through the
// open options.
//
// Contracts every implementation keeps:
// - `ReadAt` reads until the buffer is full or the file ends and returns the count read.
// - `WriteAt` writes all bytes or fails; a failed write may have written a prefix.
// - `Sync` makes the file's data and size durable (fdatasync). `Env::SyncDir` makes the
//   creation, moves and removals of files in a folder durable (fsync of the folder).
// - `RenameNoReplace` never replaces an existing file (renameat2 RENAME_NOREPLACE, or link and
//   unlink where the file system lacks it); `Rename` replaces it atomically.
// - `TryLock` takes an advisory whole-file lock (flock) without waiting: false when another
//   holder conflicts. The lock lives until `Unlock` or `Close`.
// - `Map` maps the first `size` bytes read-only and shared; the file is not extended. Bytes of
//   the mapping beyond the end of the file must not be touched.
// Errors carry the operation, the path and the system's text ("pwrite /x/blocks.db: ...").
//
// Thread-safety: an Env is shared by all handles and safe for concurrent use. A File may be
// used from several threads at once for ReadAt/WriteAt/Size/Sync; Close, Map and the lock
// calls are made by its single owner. A Mapping's bytes may be read from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace zovuduv::pagestore {

class Mapping {
 public:
  virtual ~Mapping() = default;  // unmaps when still mapped
  virtual const uint8_t* data() const = 0;
  virtual size_t size() const = 0;
  // Removes the mapping; data() is null afterwards.
  virtual util::Result<> Unmap() = 0;
  // Locks or unlocks the first `length` bytes in memory (mlock/munlock).
  virtual util::Result<> Lock(size_t length) = 0;
  virtual util::Result<> Unlock(size_t length) = 0;
};

// Device and inode: tells whether two open files are the same file.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

enum class OpenMode {
  kReadOnly,         // the file must exist
  kReadWriteCreate,  // created with the given permission when missing
  kReadWrite,        // the file must exist
};

class File {
 public:
  virtual ~File() = default;  // closes when still open (which also drops the lock)

  virtual const std::string& name() const = 0;
  // True when opening created the file.
  virtual bool created() const = 0;

  virtual util::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> buf) = 0;
  virtual util::Result<> WriteAt(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Writes `parts` one after the other from `offset`, all or failing like WriteAt. The default
  // writes each part with WriteAt; an implementation may gather them into fewer system calls.
  virtual util::Result<> WriteAtGather(uint64_t offset,
                                       std::span<const std::span<const uint8_t>> parts);
  virtual util::Result<uint64_t> Size() = 0;
  virtual util::Result<> Truncate(uint64_t size) = 0;
  virtual util::Result<> Sync() = 0;
  virtual util::Result<bool> TryLock(bool exclusive) = 0;
  virtual util::Result<> Unlock() = 0;
  // `extra_flags` are OR-ed into the mmap flags (the open option MmapFlags).
  virtual util::Result<std::unique_ptr<Mapping>> Map(uint64_t size, int extra_flags) = 0;
  virtual util::Result<FileId> Id() = 0;
  virtual util::Result<> Close() = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  virtual util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, OpenMode mode,
                                                       mode_t permission) = 0;
  // Opens the existing file `path` for reading with the open(2) flags `flags` added (e.g.
  // O_DIRECT); flags the file system refuses fail the open.
  virtual util::Result<std::unique_ptr<File>> OpenForReading(const std::string& path,
                                                             int flags) = 0;
  // Removes the folder entry `path`; open handles keep the file. A missing file is no error.
  virtual util::Result<> RemoveFile(const std::string& path) = 0;
  // The identity of the file at `path` now, or none when there is none.
  virtual util::Result<std::optional<FileId>> Stat(const std::string& path) = 0;
  // Moves the file `from` to `to` unless `to` exists (false then, and nothing moved). The move
  // is durable once the folder is synced.
  virtual util::Result<bool> RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Moves the file `from` to `to`, replacing a file there in one step (rename(2)): a reader
  // sees the old or the new file, never none. Durable once the folder is synced.
  virtual util::Result<> Rename(const std::string& from, const std::string& to) = 0;
  virtual util::Result<> SyncDir(const std::string& dir) = 0;
  // The names (without the folder) of the files in folder `dir`, in no particular order. The
  // default lists none: an Env that cannot list makes the open skip its clean-up of leftovers.
  virtual util::Result<std::vector<std::string>> ListDir(const std::string& dir);
  // The operating system's memory page size.
  virtual size_t PageSize() const = 0;

  // The POSIX implementation; lives as long as the process.
  static Env* Default();
};

// The folder part of `path` ("." when it has none).
std::string DirName(const std::string& path);

}  // namespace zovuduv::pagestore
