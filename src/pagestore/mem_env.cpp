/*
 * Keeps one memfd descriptor per path in `files_` and builds the file operations on that map. An
 * open looks the path up, or adds a new memfd, and then opens the descriptor again through /proc,
 * so the File it returns has its own descriptor. Removing and renaming therefore change only the
 * map and the env's own descriptors, and files already open go on working. `mu_` guards the map,
 * and the methods that touch the map take it themselves, so none of them may be called with it
 * held.
 */
#include "pagestore/mem_env.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pagestore/internal/posix_file.h"

namespace zovuduv::pagestore {

MemEnv::MemEnv() = default;

MemEnv::~MemEnv() {
  util::MutexLock lock(&mu_);
  for (const auto& [path, fd] : files_) ::close(fd);
}

util::Result<std::unique_ptr<File>> MemEnv::Open(const std::string& path, bool create, int flags) {
  util::MutexLock lock(&mu_);
  auto it = files_.find(path);
  bool created = false;
  if (it == files_.end()) {
    // The same ENOENT that open(2) gives for a missing file.
    if (!create) return SysError("open", path, ENOENT);
    const int fd = ::memfd_create("pagestore-mem", MFD_CLOEXEC);
    if (fd < 0) return SysError("memfd_create", path, errno);
    it = files_.emplace(path, fd).first;
    created = true;
  }
  // Through /proc the open gets a file description of its own, and so its own flock lock, as a
  // second open of a disk file would. Under mu_, so that the memfd stays the path's meanwhile.
  const std::string self = "/proc/self/fd/" + std::to_string(it->second);
  for (;;) {
    const int own = ::open(self.c_str(), flags | O_CLOEXEC);
    if (own >= 0) return NewPosixFile(path, own, created);
    if (errno == EINTR) continue;
    // Copied first, because the close below may overwrite errno.
    const int err = errno;
    // Only an entry added by this call is undone. Otherwise a failed create would leave an empty
    // file behind for Stat and ListDir to find.
    if (created) {
      ::close(it->second);
      files_.erase(it);
    }
    return SysError("open", path, err);
  }
}

util::Result<std::unique_ptr<File>> MemEnv::OpenFile(const std::string& path, OpenMode mode,
                                                     mode_t) {
  const bool create = mode == OpenMode::kReadWriteCreate;
  return Open(path, create, mode == OpenMode::kReadOnly ? O_RDONLY : O_RDWR);
}

util::Result<std::unique_ptr<File>> MemEnv::OpenForReading(const std::string& path, int flags) {
  return Open(path, false, O_RDONLY | flags);
}

util::Result<> MemEnv::RemoveFile(const std::string& path) {
  util::MutexLock lock(&mu_);
  // A missing path counts as success.
  if (const auto it = files_.find(path); it != files_.end()) {
    ::close(it->second);
    files_.erase(it);
  }
  return util::Ok();
}

util::Result<std::optional<FileId>> MemEnv::Stat(const std::string& path) {
  util::MutexLock lock(&mu_);
  const auto it = files_.find(path);
  // A missing file is an empty optional, not an error; an error means that fstat itself failed.
  if (it == files_.end()) return std::optional<FileId>();
  struct stat st;
  if (::fstat(it->second, &st) != 0) return SysError("fstat", path, errno);
  return std::optional<FileId>(
      FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

util::Result<std::vector<std::string>> MemEnv::ListDir(const std::string& dir) {
  util::MutexLock lock(&mu_);
  std::vector<std::string> names;
  for (const auto& [path, fd] : files_) {
    // For a path without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is
    // the name.
    if (DirName(path) == dir) names.push_back(path.substr(path.rfind('/') + 1));
  }
  return names;
}

util::Result<bool> MemEnv::RenameNoReplace(const std::string& from, const std::string& to) {
  util::MutexLock lock(&mu_);
  const auto it = files_.find(from);
  if (it == files_.end()) return SysError("rename", from, ENOENT);
  // The check and the move share one hold of `mu_`, so no other thread can create `to` in between.
  // Renaming a file to itself also returns false.
  if (files_.contains(to)) return false;
  const int fd = it->second;
  files_.erase(it);
  files_.emplace(to, fd);
  return true;
}

util::Result<> MemEnv::Rename(const std::string& from, const std::string& to) {
  util::MutexLock lock(&mu_);
  const auto it = files_.find(from);
  if (it == files_.end()) return SysError("rename", from, ENOENT);
  if (from == to) return util::Ok();
  // Taken out before the erase invalidates the iterator.
  const int fd = it->second;
  files_.erase(it);
  // The env's descriptor of the replaced file is closed here, since overwriting the entry would
  // leak it.
  if (auto old = files_.find(to); old != files_.end()) {
    ::close(old->second);
    old->second = fd;
  } else {
    files_.emplace(to, fd);
  }
  return util::Ok();
}

util::Result<> MemEnv::SyncDir(const std::string&) { return util::Ok(); }

size_t MemEnv::PageSize() const { return Env::Default()->PageSize(); }

std::optional<std::string> MemEnv::Contents(const std::string& path) const {
  util::MutexLock lock(&mu_);
  const auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  struct stat st;
  if (::fstat(it->second, &st) != 0) return std::nullopt;
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(it->second, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank after the fstat ends the loop early, and the resize then drops the part
    // that was not read.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

util::Result<> MemEnv::SetContents(const std::string& path, std::string_view bytes) {
  // Runs without `mu_`, which OpenFile takes. Truncating first matters when the new bytes are
  // fewer: 10 bytes written over 100 would otherwise leave the last 90 in place.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<File> f, OpenFile(path, OpenMode::kReadWriteCreate, 0600));
  ZV_RETURN_IF_ERROR(f->Truncate(0));
  ZV_RETURN_IF_ERROR(f->WriteAt(
      0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  return f->Close();
}

}  // namespace zovuduv::pagestore
