// MemEnv: an Env whose files live in memory only, for tests that need no real disk.
//
// Each path names an anonymous memory file (memfd), so every file operation is the same system
// call as on disk: positioned reads and writes, truncation, shared read-only mappings that see
// later writes (and fault past the end of the file), flock locks per open, and file identity.
// Only durability differs: a flush costs nothing, and nothing outlives the env. Opening a path
// again gives an open of its own (its own lock), as on disk. Paths are plain names: there are
// no folders, so a folder sync succeeds and does nothing. A FaultInjectionEnv may sit on a
// MemEnv to replay power cuts without touching the disk.
//
// Ownership: files opened from the env stay usable after the env is gone; the env's own handle
// of each path ends with it.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pagestore/env.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::pagestore {

class MemEnv final : public Env {
 public:
  MemEnv();
  ~MemEnv() override;
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;

  util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, OpenMode mode,
                                               mode_t permission) override ZV_EXCLUDES(mu_);
  util::Result<std::unique_ptr<File>> OpenForReading(const std::string& path, int flags) override
      ZV_EXCLUDES(mu_);
  util::Result<> RemoveFile(const std::string& path) override ZV_EXCLUDES(mu_);
  util::Result<std::optional<FileId>> Stat(const std::string& path) override ZV_EXCLUDES(mu_);
  util::Result<bool> RenameNoReplace(const std::string& from, const std::string& to) override
      ZV_EXCLUDES(mu_);
  util::Result<> Rename(const std::string& from, const std::string& to) override ZV_EXCLUDES(mu_);
  util::Result<> SyncDir(const std::string& dir) override;
  util::Result<std::vector<std::string>> ListDir(const std::string& dir) override ZV_EXCLUDES(mu_);
  size_t PageSize() const override;

  // The bytes of `path`, or none when there is no such file.
  std::optional<std::string> Contents(const std::string& path) const ZV_EXCLUDES(mu_);
  // Makes `path` hold exactly `bytes`, creating it when missing.
  util::Result<> SetContents(const std::string& path, std::string_view bytes) ZV_EXCLUDES(mu_);

 private:
  // A new open of `path` with the open(2) flags `flags`; a missing file is created (empty)
  // when `create` is set, else an error.
  util::Result<std::unique_ptr<File>> Open(const std::string& path, bool create, int flags)
      ZV_EXCLUDES(mu_);

  mutable util::Mutex mu_;
  std::map<std::string, int> files_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::pagestore
