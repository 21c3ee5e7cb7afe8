/*
 * Implements file access, memory mapping and directory operations on Linux system calls. Callers
 * start from the shared environment, open a file through it and may then map that file; open files
 * and mappings are handed back as owning pointers that release their descriptor or pages when
 * destroyed. System call failures come back as error values carrying the operation and the errno
 * text, and the transfer, sync, lock and open calls are retried when a signal interrupts them.
 * Reads and writes carry their own offset, so no file position is shared between callers.
 */
#include "pagestore/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "pagestore/internal/posix_file.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::pagestore {

// Takes the errno value as an argument, so it is captured before formatting can overwrite it.
util::Error SysError(std::string_view op, const std::string& path, int err) {
  return util::Error(util::Format("%s %s: %s", op, path, util::ErrnoText(err)));
}

namespace {

// Owns one mapped region: the destructor unmaps whatever Unmap has not already released. Pointers
// taken from data() are valid only until then.
class PosixMapping final : public Mapping {
 public:
  PosixMapping(uint8_t* data, size_t size) : data_(data), size_(size) {}
  ~PosixMapping() override {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  const uint8_t* data() const override { return data_; }
  size_t size() const override { return size_; }

  util::Result<> Unmap() override {
    if (data_ == nullptr) return util::Ok();
    const int rc = ::munmap(data_, size_);
    const int err = errno;
    // Cleared even when munmap failed, so neither a second call nor the destructor unmaps the same
    // range, which might by then belong to another mapping.
    data_ = nullptr;
    size_ = 0;
    if (rc != 0) return util::Error(util::Format("munmap: %s", util::ErrnoText(err)));
    return util::Ok();
  }

  util::Result<> Lock(size_t length) override {
    // The length is capped at the mapping's size, so a caller may pass a larger one to mean the
    // whole mapping.
    if (::mlock(data_, std::min(length, size_)) != 0) {
      return util::Error(util::Format("mlock: %s", util::ErrnoText(errno)));
    }
    return util::Ok();
  }

  util::Result<> Unlock(size_t length) override {
    // After Unmap there is nothing left to unlock, so this succeeds instead of failing the
    // caller's teardown.
    if (data_ == nullptr) return util::Ok();
    if (::munlock(data_, std::min(length, size_)) != 0) {
      return util::Error(util::Format("munlock: %s", util::ErrnoText(errno)));
    }
    return util::Ok();
  }

 private:
  uint8_t* data_;
  size_t size_;
};

// Owns the descriptor until Close or destruction. The destructor drops any close error, so a
// caller that needs to see it must call Close.
class PosixFile final : public File {
 public:
  PosixFile(std::string name, int fd, bool created)
      : name_(std::move(name)), fd_(fd), created_(created) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& name() const override { return name_; }
  bool created() const override { return created_; }

  // Loops over short reads, so a count below buf.size() means the file ended there and is not an
  // error: 100 bytes asked for at offset 4000 of a 4096-byte file give 96.
  util::Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n =
          ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("pread", name_, errno);
      }
      if (n == 0) break;  // end of file
      done += static_cast<size_t>(n);
    }
    return done;
  }

  util::Result<> WriteAt(uint64_t offset, std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("pwrite", name_, errno);
      }
      // No progress without an errno would make the loop spin forever, so it is reported as an I/O
      // error.
      if (n == 0) return SysError("pwrite", name_, EIO);
      done += static_cast<size_t>(n);
    }
    return util::Ok();
  }

  // Writes the parts back to back from offset with as few system calls as it can. On an error, a
  // leading portion of the data may already be in the file.
  util::Result<> WriteAtGather(uint64_t offset,
                               std::span<const std::span<const uint8_t>> parts) override {
    std::vector<iovec> iov;
    iov.reserve(std::min<size_t>(parts.size(), IOV_MAX));
    size_t next = 0;  // first part not yet in `iov`
    size_t skip = 0;  // bytes of parts[next] already written
    while (next < parts.size()) {
      iov.clear();
      // One pwritev takes at most IOV_MAX entries, so a longer list is sent in several rounds.
      // Empty parts take up no entry.
      for (size_t i = next; i < parts.size() && iov.size() < IOV_MAX; ++i) {
        const size_t from = i == next ? skip : 0;
        if (parts[i].size() == from) continue;
        iov.push_back(iovec{const_cast<uint8_t*>(parts[i].data() + from), parts[i].size() - from});
      }
      // Only empty parts remain, so there is nothing to write.
      if (iov.empty()) break;
      const ssize_t n =
          ::pwritev(fd_, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("pwritev", name_, errno);
      }
      if (n == 0) return SysError("pwritev", name_, EIO);
      offset += static_cast<uint64_t>(n);
      // Step over what was written; a short write goes on from inside a part.
      size_t left = static_cast<size_t>(n);
      // With parts of 4, 0 and 6 bytes and n = 7, the first part leaves 3, the empty one is passed
      // over, and 3 < 6 stops the loop: next = 2 and skip = 3. The following round sends the last
      // 3 bytes. Using >= keeps skip below the size of the part it refers to.
      while (next < parts.size() && left >= parts[next].size() - skip) {
        left -= parts[next].size() - skip;
        skip = 0;
        ++next;
      }
      skip += left;
    }
    return util::Ok();
  }

  util::Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return SysError("fstat", name_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  util::Result<> Truncate(uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return SysError("ftruncate", name_, errno);
    }
    return util::Ok();
  }

  // fdatasync flushes the data and the metadata needed to read it back, such as a changed size,
  // but not the folder entry of a new file; SyncDir is for that.
  util::Result<> Sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return SysError("fdatasync", name_, errno);
    }
    return util::Ok();
  }

  // Never waits: false means a conflicting lock is held elsewhere, while an error means the call
  // itself failed. flock locks belong to the open file description, so two separate opens conflict
  // even within one process.
  util::Result<bool> TryLock(bool exclusive) override {
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (::flock(fd_, op) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return SysError("flock", name_, errno);
    }
    return true;
  }

  util::Result<> Unlock() override {
    while (::flock(fd_, LOCK_UN) != 0) {
      if (errno != EINTR) return SysError("flock", name_, errno);
    }
    return util::Ok();
  }

  // The mapping is read-only and shared, so writes made through the descriptor show up in it. It
  // does not depend on the descriptor and stays valid after Close.
  util::Result<std::unique_ptr<Mapping>> Map(uint64_t size, int extra_flags) override {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | extra_flags, fd_, 0);
    if (p == MAP_FAILED) return SysError("mmap", name_, errno);
    // Pages are read by id, not in file order.
    ::madvise(p, size, MADV_RANDOM);
    return std::unique_ptr<Mapping>(new PosixMapping(static_cast<uint8_t*>(p), size));
  }

  // Device and inode together identify the file whatever path it was opened by, so the result can
  // be compared with Stat on a path.
  util::Result<FileId> Id() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return SysError("fstat", name_, errno);
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  util::Result<> Close() override {
    if (fd_ < 0) return util::Ok();
    const int rc = ::close(fd_);
    const int err = errno;
    // Forgotten whatever close returned: the number may be reused at once, and closing it again
    // could hit an unrelated file.
    fd_ = -1;
    // After EINTR the descriptor is gone on Linux; nothing to retry.
    if (rc != 0 && err != EINTR) return SysError("close", name_, err);
    return util::Ok();
  }

 private:
  const std::string name_;
  int fd_;
  const bool created_;
};

class PosixEnv final : public Env {
 public:
  util::Result<std::unique_ptr<File>> OpenFile(const std::string& path, OpenMode mode,
                                               mode_t permission) override {
    if (mode != OpenMode::kReadWriteCreate) {
      const int flags = mode == OpenMode::kReadOnly ? O_RDONLY : O_RDWR;
      for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0) return std::unique_ptr<File>(new PosixFile(path, fd, false));
        if (errno != EINTR) return SysError("open", path, errno);
      }
    }
    // Tell a created file from an existing one, so that the caller can make the folder entry
    // durable.
    for (;;) {
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0) return std::unique_ptr<File>(new PosixFile(path, fd, false));
      if (errno == EINTR) continue;
      if (errno != ENOENT) return SysError("open", path, errno);
      // O_EXCL makes exactly one of several racing creators succeed, so created is true only for
      // the one that made the file. A loser gets EEXIST and goes round to the plain open.
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, permission);
      if (fd >= 0) return std::unique_ptr<File>(new PosixFile(path, fd, true));
      if (errno == EEXIST || errno == EINTR) continue;  // lost a race with another creator
      return SysError("open", path, errno);
    }
  }

  util::Result<std::unique_ptr<File>> OpenForReading(const std::string& path, int flags) override {
    for (;;) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
      if (fd >= 0) return NewPosixFile(path, fd, false);
      if (errno != EINTR) return SysError("open", path, errno);
    }
  }

  // A file that is already missing counts as removed, so the call can be repeated.
  util::Result<> RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("unlink", path, errno);
    return util::Ok();
  }

  // A missing path is an empty optional, not an error.
  util::Result<std::optional<FileId>> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<FileId>();
      return SysError("stat", path, errno);
    }
    return std::optional<FileId>(
        FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  }

  util::Result<std::vector<std::string>> ListDir(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return SysError("opendir", dir, errno);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first and saved before closedir can change it.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return SysError("readdir", dir, err);
    return names;
  }

  util::Result<bool> RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return SysError("renameat2", from, errno);
    }
    // A file system without the flag: a second link fails when `to` exists, as the move would.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return false;
      return SysError("link", from, errno);
    }
    // The old name goes only after the new one exists, so the file always has a name. In between,
    // or after an error here, it has both.
    if (::unlink(from.c_str()) != 0) return SysError("unlink", from, errno);
    return true;
  }

  // Unlike RenameNoReplace, this atomically replaces an existing target.
  util::Result<> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from, errno);
    return util::Ok();
  }

  util::Result<> SyncDir(const std::string& dir) override { return util::SyncDir(dir); }

  size_t PageSize() const override { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }
};

}  // namespace

// Fallback for implementations without a gathering write: one WriteAt per part, stopping at the
// first error with the earlier parts already written.
util::Result<> File::WriteAtGather(uint64_t offset,
                                   std::span<const std::span<const uint8_t>> parts) {
  for (const std::span<const uint8_t> part : parts) {
    ZV_RETURN_IF_ERROR(WriteAt(offset, part));
    offset += part.size();
  }
  return util::Ok();
}

std::unique_ptr<File> NewPosixFile(std::string name, int fd, bool created) {
  return std::unique_ptr<File>(new PosixFile(std::move(name), fd, created));
}

// Created on first use, which C++ makes thread-safe, and never deleted, so it stays usable during
// static destruction. Callers must not delete it.
Env* Env::Default() {
  static Env* env = new PosixEnv();
  return env;
}

// An environment that does not override this reports no entries and no error.
util::Result<std::vector<std::string>> Env::ListDir(const std::string&) {
  return std::vector<std::string>();
}

// Purely textual: "a/b" gives "a", "b" gives "." and "/b" gives "/", so the result is never empty
// for those cases. A trailing slash counts as the separator, so "a/b/" gives "a/b".
std::string DirName(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace zovuduv::pagestore
