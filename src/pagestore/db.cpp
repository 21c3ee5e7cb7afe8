/*
 * Opens, maps, grows and closes a single-file page store, and gives transactions what they work
 * with: the current meta, new pages, page writes and the free-page list. Opening goes from
 * creating and locking the file through finding its page size and mapping it to loading the free
 * list, and each step relies on the ones before it. Pages are read through the memory mapping but
 * written through the file handle. Open readers hold mmaplock_ shared, so a remap or close, which
 * takes it exclusively, waits for them; metalock_ guards the switch from one meta to the next. The
 * public DB methods at the end forward to DBImpl.
 */
#include "pagestore/db.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pagestore/errors.h"
#include "pagestore/internal/common/fault.h"
#include "pagestore/internal/db_impl.h"
#include "pagestore/internal/tx_impl.h"
#include "pagestore/walk.h"
#include "util/format.h"

namespace zovuduv::pagestore {

using common::Meta;
using common::Page;
using common::PageBuffer;
using common::Pgids;

namespace {

// The platform names only appear in log messages; no code here branches on them.
constexpr const char* kOs = "linux";
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

std::string PointerText(const void* p) {
  return util::Format("0x%x", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
}

}  // namespace

// Open passes the caller's raw pointer, so a log line with "{}" means no options were given, while
// defaults passed explicitly are printed in full. The env and logger show up as addresses.
std::string OptionsString(const Options* o) {
  if (o == nullptr) return "{}";
  return util::Format(
      "{Timeout: %s, NoGrowSync: %t, NoFreelistSync: %t, PreLoadFreelist: %t, FreelistType: %s, "
      "ReadOnly: %t, MmapFlags: %x, InitialMmapSize: %d, PageSize: %d, NoSync: %t, OpenFile: %s, "
      "Mlock: %t, Logger: %s}",
      o->timeout, o->no_grow_sync, o->no_freelist_sync, o->pre_load_freelist, o->freelist_type,
      o->read_only, o->mmap_flags, o->initial_mmap_size, o->page_size, o->no_sync,
      PointerText(o->env), o->mlock, PointerText(o->logger));
}

// Only the transaction count and tx_stats are differences. The free-page figures describe a state,
// not a running total, so they come from this snapshot unchanged: tx_n 12 against 5 gives 7, while
// free_page_n stays what it is here.
Stats Stats::Sub(const Stats* other) const {
  if (other == nullptr) return *this;
  Stats diff;
  diff.free_page_n = free_page_n;
  diff.pending_page_n = pending_page_n;
  diff.free_alloc = free_alloc;
  diff.freelist_inuse = freelist_inuse;
  diff.tx_n = tx_n - other->tx_n;
  diff.tx_stats = tx_stats.Sub(other->tx_stats);
  return diff;
}

// Sizes double from 32 KiB up to 1 GiB, so a growing file is remapped only a few times: 100,000
// bytes give 131,072, and 0 gives 32,768. Above 1 GiB the size goes up in multiples of
// kMaxMmapStep instead.
util::Result<uint64_t> MmapSize(uint64_t size, uint64_t page_size) {
  for (int i = 15; i <= 30; ++i) {
    if (size <= uint64_t{1} << i) return uint64_t{1} << i;
  }
  if (size > kMaxMapSize) return ErrMmapTooLarge();
  if (size % kMaxMmapStep != 0) size = (size / kMaxMmapStep + 1) * kMaxMmapStep;
  // A zero page size skips this step and with it a division by zero. Rounding up may pass the
  // limit checked above, hence the cap on return.
  if (page_size != 0 && size % page_size != 0) size = (size / page_size + 1) * page_size;
  return std::min(size, kMaxMapSize);
}

// Bit 8 is the owner's read bit and bit 0 the others' execute bit, so 0644 gives "-rw-r--r--". The
// leading dash is fixed: the file type bits are not looked at.
std::string FileModeString(mode_t mode) {
  static constexpr char kRwx[] = "rwxrwxrwx";
  std::string out = "-";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) != 0 ? kRwx[i] : '-';
  return out;
}

// ---- Open and close ----

util::Result<std::unique_ptr<DBImpl>> DBImpl::Open(const std::string& path, mode_t mode,
                                                   const Options* options) {
  return common::CatchFaults([&]() -> util::Result<std::unique_ptr<DBImpl>> {
    std::unique_ptr<DBImpl> db(new DBImpl());
    // Set before any step has run, because CloseImpl returns at once when it is false and a failed
    // opening would then release nothing.
    db->opened_ = true;
    const Options defaults;
    const Options& o = options != nullptr ? *options : defaults;
    db->logger_ = o.logger != nullptr ? o.logger : &DiscardLogger();
    db->clock_ = o.clock != nullptr ? o.clock : &util::GetClock();
    if (db->logging()) {
      db->logger_->Infof("Opening db file (%s) with mode %s and with options: %s", path,
                         FileModeString(mode), OptionsString(options));
    }
    // The inner CatchFaults turns a fault into an ordinary failed result, so that the cleanup
    // below runs for faults and errors alike.
    util::Result<> r = common::CatchFaults([&] { return db->OpenSteps(path, mode, o); });
    if (!r.ok()) {
      // A fault in the middle of opening leaves things to release.
      (void)common::CatchFaults([&] {
        // CloseImpl unmaps, and that needs mmaplock_ held exclusively. The other locks Close takes
        // are not needed, as no caller has this handle yet.
        MapWriterLock lock(&db->mmaplock_);
        return db->CloseImpl();
      });
      if (db->logging()) db->logger_->Errorf("Opening dizez db (%s) failed: %v", path, r.error());
      // The caller gets the error that stopped the opening, not one from the cleanup. CloseImpl
      // has cleared opened_, so the destructor does not close again.
      return r.error();
    }
    if (db->logging()) db->logger_->Infof("Opening dizez db (%s) successfully", path);
    return db;
  });
}

// The order matters: the lock comes before the size check, so that two openers cannot both
// initialize an empty file; the page size comes before the pool, the page limit and the mapping,
// which are computed from it; the mapping comes before the free list, which is read through it. An
// early return may leave the file open and locked, and Open then releases it.
util::Result<> DBImpl::OpenSteps(const std::string& path, mode_t mode, const Options& o) {
  no_sync_ = o.no_sync;
  no_grow_sync_ = o.no_grow_sync;
  mmap_flags_ = o.mmap_flags;
  no_freelist_sync_ = o.no_freelist_sync;
  pre_load_freelist_ = o.pre_load_freelist;
  freelist_type_ = o.freelist_type;
  mlock_ = o.mlock;
  max_batch_size_ = kDefaultMaxBatchSize;
  max_batch_delay_ = kDefaultMaxBatchDelay;
  alloc_size_ = kDefaultAllocSize;
  env_ = o.env != nullptr ? o.env : Env::Default();

  // Any other page size would break the offset arithmetic of every page access.
  if (o.page_size != 0 && !common::IsValidPageSize(o.page_size)) {
    return util::Errorf("invalid page size %d", o.page_size);
  }

  if (o.read_only) {
    read_only_ = true;
  } else {
    // A writer cannot do without the list, since Allocate asserts that it is loaded, so a writable
    // handle loads it whatever the option says.
    pre_load_freelist_ = true;
  }

  // Provisional: it shapes a file created below, but for a file with content the size found by
  // GetPageSize replaces it, even when the options named another.
  page_size_ = o.page_size != 0 ? o.page_size : static_cast<uint32_t>(env_->PageSize());
  if (!common::IsValidPageSize(page_size_)) {
    return util::Errorf("invalid page size %d", page_size_);
  }

  // The lock must be on the file the path names: one removed, replaced or created anew between
  // opening and locking would leave this handle alone with a file nobody else opens.
  for (int attempt = 1;; ++attempt) {
    // A read-only handle does not create a missing file; the open error goes to the caller.
    auto file =
        read_only_ ? env_->OpenFile(path, OpenMode::kReadOnly, mode) : OpenOrCreate(path, mode);
    if (!file.ok()) {
      logger_->Errorf("failed to open db file (%s): %v", path, file.error());
      return file.error();
    }
    file_ = std::move(file).value();
    path_ = file_->name();

    // Writers ask for an exclusive lock and readers for a shared one, so several read-only handles
    // can have the file open together.
    if (auto r = Flock(!read_only_, o.timeout); !r.ok()) {
      logger_->Errorf("failed to lock db file (%s), readonly: %t, error: %v", path_, read_only_,
                      r.error());
      return r.error();
    }
    ZV_ASSIGN_OR_RETURN(const bool same, IsFileAtPath(path));
    if (same) {
      // Done only with the exclusive lock on the file now at the path. A temporary file that is
      // still being built can no longer take the name, because its rename does not replace; its
      // creator notices the loss in CreateFile and uses this file.
      if (!read_only_) RemoveLeftoverTempFiles(path);
      break;
    }
    (void)file_->Close();
    file_.reset();
    if (attempt == kOpenAttempts) {
      return util::Errorf("open %s: the file at the path kept changing while it was opened", path);
    }
  }

  auto size = file_->Size();
  if (!size.ok()) {
    logger_->Errorf("failed to get db file's stats (%s): %v", path_, size.error());
    return size.error();
  }
  if (*size == 0) {
    // An empty file made by someone else (this handle creates files whole, under another name
    // first): it gets its four pages in place.
    util::Result<> r = InitFile();
    if (!r.ok()) {
      logger_->Errorf("failed to initialize db file (%s): %v", path_, r.error());
      // A partly written new file could never be opened again; empty, it is made anew.
      (void)file_->Truncate(0);
      return r.error();
    }
  } else {
    auto ps = GetPageSize();
    if (!ps.ok()) {
      logger_->Errorf("failed to get page size from db file (%s): %v", path_, ps.error());
      return ps.error();
    }
    page_size_ = *ps;
  }

  page_pool_ = std::make_unique<common::PagePool>(page_size_);
  // Every page below a committed high-water mark was written (and flushed) before its meta.
  ZV_ASSIGN_OR_RETURN(const uint64_t written, file_->Size());
  // Whole pages only: 20,000 bytes at 4096 per page count as 4. It has to be taken before Mmap,
  // which may lengthen the file with pages that no commit has written. ValidateMeta refuses a meta
  // whose high-water mark lies above this limit.
  meta_pgid_limit_.store(written / page_size_);

  if (auto r = Mmap(o.initial_mmap_size); !r.ok()) {
    logger_->Errorf("failed to map db file (%s): %v", path_, r.error());
    return r.error();
  }

  // A read-only handle may go without the list; freelist_ is then null, which BeginRead, EndRead
  // and ReloadFreelist check for.
  if (pre_load_freelist_) ZV_RETURN_IF_ERROR(LoadFreelist());

  if (read_only_) return util::Ok();

  // A file last written without a stored free list gets one, unless the opener keeps lists in
  // memory only.
  if (!no_freelist_sync_ && !meta().IsFreelistPersisted()) {
    auto tx = Begin(true);
    util::Result<> r = tx.ok() ? (*tx)->Commit() : util::Result<>(tx.error());
    if (!r.ok()) {
      logger_->Errorf("starting readwrite transaction failed: %v", r.error());
      return r.error();
    }
  }
  return util::Ok();
}

// Polls, since TryLock does not wait. A zero timeout waits without limit.
util::Result<> DBImpl::Flock(bool exclusive, util::Nanos timeout) {
  util::Clock& clock = *clock_;
  const util::MonoTime start = clock.MonotonicNow();
  for (;;) {
    ZV_ASSIGN_OR_RETURN(const bool locked, file_->TryLock(exclusive));
    if (locked) return util::Ok();
    // Gives up when another sleep would pass the deadline: with an interval of 50 ms and a timeout
    // of 200 ms, that is once more than 150 ms have gone by. A timeout shorter than the interval
    // allows a single try.
    if (timeout != util::Nanos(0) && clock.MonotonicNow() - start > timeout - kLockRetryInterval) {
      return ErrTimeout();
    }
    clock.SleepFor(kLockRetryInterval, std::stop_token());
  }
}

// CreateFile also succeeds when another opener's file took the name first, so the open that
// follows accepts whichever file is there. It opens without the create mode: a file that vanished
// gives an error and another round, not an empty file.
util::Result<std::unique_ptr<File>> DBImpl::OpenOrCreate(const std::string& path, mode_t mode) {
  for (int attempt = 1;; ++attempt) {
    ZV_ASSIGN_OR_RETURN(std::optional<FileId> there, env_->Stat(path));
    if (!there) ZV_RETURN_IF_ERROR(CreateFile(path, mode));
    auto file = env_->OpenFile(path, OpenMode::kReadWrite, mode);
    // The last attempt hands back its result as it is, error included, which bounds the loop.
    if (file.ok() || attempt == kOpenAttempts) return file;
    // Removed again in between: create it anew. A file that is there but cannot be opened is
    // the caller's error.
    ZV_ASSIGN_OR_RETURN(there, env_->Stat(path));
    if (there) return file;
  }
}

// Builds the file under a temporary name and then renames it, so no opener finds a half-written
// file at the path. Success means only that a file stands at the path, ours or another opener's;
// OpenOrCreate opens it afterwards.
util::Result<> DBImpl::CreateFile(const std::string& path, mode_t mode) {
  static std::atomic<uint64_t> counter{0};
  std::string temp_path;
  std::unique_ptr<File> temp;
  for (;;) {
    // The process id keeps processes apart and the counter keeps threads and retries apart, as in
    // "a.db.new-4711-0". The counter moves on with each try, so a name already taken is not tried
    // again.
    temp_path = util::Format("%s.new-%d-%d", path, static_cast<int64_t>(::getpid()), counter++);
    ZV_ASSIGN_OR_RETURN(temp, env_->OpenFile(temp_path, OpenMode::kReadWriteCreate, mode));
    if (temp->created()) break;
    // A leftover of a creation cut short, perhaps by another process: not ours to reuse.
    (void)temp->Close();
  }
  // All four pages are durable before the file gets its name, and the name never replaces a
  // file another opener put there first.
  bool renaming = false;
  util::Result<bool> moved = [&]() -> util::Result<bool> {
    ZV_RETURN_IF_ERROR(WriteFirstPages(*temp));
    // The handle is dropped before the result is looked at, so that the cleanup below does not
    // close it a second time when closing failed.
    util::Result<> closed = temp->Close();
    temp.reset();
    ZV_RETURN_IF_ERROR(closed);
    // From here on an error can mean a lost race. A failed write, sync or close happens before
    // this point and stays an error even if another file has appeared at the path.
    renaming = true;
    return env_->RenameNoReplace(temp_path, path);
  }();
  if (!moved.ok() && renaming) {
    // Another opener may have made `path` meanwhile and, holding it, removed our temporary
    // file as a leftover: then nothing of ours is at the path, and that file is the one to open.
    util::Result<std::optional<FileId>> mine = env_->Stat(temp_path);
    util::Result<std::optional<FileId>> there = env_->Stat(path);
    // Both lookups must succeed and show our file gone and another in place; otherwise the rename
    // error stands.
    if (mine.ok() && !mine->has_value() && there.ok() && there->has_value()) moved = false;
  }
  // Covers failure and lost race alike. The removal's result is ignored because the file may
  // already be gone.
  if (!moved.ok() || !*moved) {
    if (temp != nullptr) (void)temp->Close();
    (void)env_->RemoveFile(temp_path);
  }
  if (!moved.ok()) {
    logger_->Errorf("failed to initialize db file (%s): %v", path, moved.error());
    return moved.error();
  }
  if (!*moved) return util::Ok();
  // Syncing the file makes its pages durable but not its name; that takes a sync of the folder, or
  // a crash could undo the rename.
  return env_->SyncDir(DirName(path));
}

namespace {

// Strict on purpose, since a file that matches is deleted. With base "a.db", "a.db.new-12-0"
// matches, while "a.db.new-12", "a.db.new--3" and "a.db.new-1-2-3" do not.
bool IsTempFileName(std::string_view name, std::string_view base) {
  // <base>.new-<pid>-<counter>, as CreateFile names them.
  constexpr std::string_view kMark = ".new-";
  // The length test comes first because substr throws when its start lies beyond the end of the
  // view.
  if (name.size() <= base.size() + kMark.size() || name.substr(0, base.size()) != base ||
      name.substr(base.size(), kMark.size()) != kMark) {
    return false;
  }
  const std::string_view rest = name.substr(base.size() + kMark.size());
  const size_t dash = rest.find('-');
  // Empty parts have to be refused here: all_of is true for an empty range, so the digit test
  // would let them pass.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

}  // namespace

// Best effort: a failure to list or remove is logged as a warning and opening goes on.
void DBImpl::RemoveLeftoverTempFiles(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  util::Result<std::vector<std::string>> names = env_->ListDir(DirName(path));
  if (!names.ok()) {
    logger_->Warningf("listing the folder of %s for leftover files failed: %v", path,
                      names.error());
    return;
  }
  for (const std::string& name : *names) {
    if (!IsTempFileName(name, base)) continue;
    // Adds the suffix to the full path, which keeps the folder: "/x/a.db" and "a.db.new-7-0" give
    // "/x/a.db.new-7-0".
    const std::string leftover = path + name.substr(base.size());
    if (util::Result<> r = env_->RemoveFile(leftover); !r.ok()) {
      logger_->Warningf("removing leftover file %s failed: %v", leftover, r.error());
    }
  }
}

// Compares the identity of the open file with that of the file now under the name. A missing file
// counts as a different one, which sends OpenSteps round its loop again.
util::Result<bool> DBImpl::IsFileAtPath(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(const FileId mine, file_->Id());
  ZV_ASSIGN_OR_RETURN(const std::optional<FileId> there, env_->Stat(path));
  return there.has_value() && *there == mine;
}

util::Result<> DBImpl::InitFile() { return WriteFirstPages(*file_); }

// Lays out pages 0 and 1 as metas, page 2 as the free list and page 3 as a leaf that serves as the
// root. The high-water mark is therefore 4, the first id not yet in use. All of it goes out in one
// write and is flushed before success is reported.
util::Result<> DBImpl::WriteFirstPages(File& file) {
  const size_t p = page_size_;
  PageBuffer buf(4 * p);
  for (Txid i = 0; i < 2; ++i) {
    Page page(buf.data() + i * p, p);
    Meta m;
    m.magic = common::kMagic;
    m.version = common::kVersion;
    m.page_size = page_size_;
    m.freelist = 2;
    m.root = common::InBucket{3, 0};
    m.pgid = 4;
    // The txid is the only field in which the two metas differ. Since meta() prefers the higher
    // one, the meta with txid 1 is current in a new file.
    m.txid = i;
    m.Write(page);
  }
  Page freelist_page(buf.data() + 2 * p, p);
  freelist_page.set_id(2);
  freelist_page.set_flags(common::kFreelistPageFlag);
  Page leaf(buf.data() + 3 * p, p);
  leaf.set_id(3);
  leaf.set_flags(common::kLeafPageFlag);

  if (auto r = file.WriteAt(0, std::span<const uint8_t>(buf.data(), buf.size())); !r.ok()) {
    const util::Error err = util::Errorf("writeAt failed: %w", r.error());
    logger_->Errorf("%v", err);
    return err;
  }
  if (auto r = file.Sync(); !r.ok()) {
    logger_->Errorf("[%s %s] fdatasync failed: %v", kOs, kArch, r.error());
    return r.error();
  }
  return util::Ok();
}

// The first meta is always at the start of the file, but the second lies one page in, at an offset
// that depends on the very size being looked for. So page 0 is tried first, and the second meta is
// searched for only if that fails.
util::Result<uint32_t> DBImpl::GetPageSize() {
  constexpr size_t kProbe = 4096;
  std::vector<uint8_t> buf(kProbe);
  bool read_counted = false;

  auto valid_page_size = [&]() -> std::optional<uint32_t> {
    const Meta m = Meta::Decode(buf.data() + common::kPageHeaderSize);
    if (m.Validate().ok()) return m.page_size;
    return std::nullopt;
  };

  // Meta page 0.
  if (auto n = file_->ReadAt(0, buf); n.ok() && *n == kProbe) {
    read_counted = true;
    if (auto ps = valid_page_size()) return *ps;
  }
  // Meta page 0 is damaged: look for meta page 1 at every page size that could be.
  if (auto size = file_->Size(); size.ok()) {
    const int64_t file_size = static_cast<int64_t>(*size);
    // Tries offsets 1 KiB, 2 KiB, 4 KiB and so on up to 16 MiB, and stops where no more than 1024
    // bytes of the file would remain.
    for (int i = 0; i <= 14; ++i) {
      const int64_t offset = int64_t{1024} << i;
      if (offset >= file_size - 1024) break;
      // A short read fills only part of the buffer; without clearing, bytes of the previous probe
      // could be decoded as part of this one.
      std::fill(buf.begin(), buf.end(), 0);
      auto n = file_->ReadAt(static_cast<uint64_t>(offset), buf);
      if (!n.ok()) continue;
      // A short read counts only if it reached the end of the file: in a file of 4096 bytes, a
      // probe at 1024 must return 3072.
      if (*n != kProbe && static_cast<int64_t>(*n) != file_size - offset) continue;
      read_counted = true;
      if (auto ps = valid_page_size()) return *ps;
    }
  }
  // Readable but both metas damaged: mmap reports which error.
  if (read_counted) return page_size_;
  return ErrInvalid();
}

// Replaces the mapping with one that covers the file and at least min_size bytes; both opening and
// Allocate use it. Pointers into the old mapping are dead afterwards. The old mapping goes before
// the new one is made, so a failure after Munmap leaves data_ null, and BeginRead then reports an
// invalid mapping.
util::Result<> DBImpl::Mmap(uint64_t min_size) {
  // The remap would wait for ever for a reader that this very thread keeps open.
  if (rwtx_ != nullptr && ReaderOnThisThread()) return ErrReaderOnCommittingThread();
  MapWriterLock lock(&mmaplock_);

  auto file_size = file_->Size();
  std::optional<util::Error> err;
  if (!file_size.ok()) {
    err = util::Errorf("file stat error: %w", file_size.error());
  } else if (*file_size < 2 * uint64_t{page_size_}) {
    err = util::Errorf("file size too small %d", *file_size);
  }
  if (err) {
    logger_->Errorf("getting file size failed: %w", *err);
    return *err;
  }
  const uint64_t size = *file_size;

  auto map_size = MmapSize(std::max(size, min_size), page_size_);
  if (!map_size.ok()) {
    logger_->Errorf("getting map size failed: %w", map_size.error());
    return map_size.error();
  }

  // The writer's nodes must not point into the mapping about to go. First, because a damaged
  // node faults here and the mapping must then stay as it is.
  if (rwtx_ != nullptr && dereference_writer_) dereference_writer_();

  if (mlock_ && mapping_ != nullptr) ZV_RETURN_IF_ERROR(mapping_->Unlock(datasz_));

  ZV_RETURN_IF_ERROR(Munmap());

  // A writable handle keeps the file at least as long as the mapping, so that every mapped
  // byte is backed and grow finds the file long enough.
  if (!read_only_ && size < *map_size) {
    if (auto r = file_->Truncate(*map_size); !r.ok()) {
      const util::Error e = util::Errorf("truncate: %s", r.error());
      logger_->Errorf("[%s %s] mmap failed, size: %d, error: %v", kOs, kArch, *map_size, e);
      return e;
    }
  }
  auto mapping = file_->Map(*map_size, mmap_flags_);
  if (!mapping.ok()) {
    logger_->Errorf("[%s %s] mmap failed, size: %d, error: %v", kOs, kArch, *map_size,
                    mapping.error());
    return mapping.error();
  }
  mapping_ = std::move(mapping).value();
  data_ = mapping_->data();
  datasz_ = *map_size;
  // A read-only handle cannot lengthen the file, so its mapping may run past the end, where an
  // access raises a signal. A file of 40,960 bytes is mapped as 65,536, but only 40,960 of them,
  // 10 pages of 4 KiB, count as readable.
  readable_ = read_only_ ? std::min(*map_size, size) : *map_size;
  readable_pages_ = readable_ / page_size_;

  // From here on a failure removes the new mapping again.
  std::optional<util::Error> failure;
  if (mlock_) {
    if (auto r = mapping_->Lock(datasz_); !r.ok()) failure = r.error();
  }
  if (!failure) {
    const auto err0 = ValidateMeta(Meta0());
    const auto err1 = ValidateMeta(Meta1());
    // One valid meta is enough: a write cut short can damage one page, and meta() then falls back
    // to the other.
    if (!err0.ok() && !err1.ok()) {
      logger_->Errorf("both meta pages are invalid, meta0: %v, meta1: %v", err0.error(),
                      err1.error());
      failure = err0.error();
    }
  }
  if (!failure) return util::Ok();
  if (auto u = Munmap(); !u.ok()) {
    return util::Errorf("%w; rollback unmap also failed: %v", *failure, u.error());
  }
  return *failure;
}

// Needs mmaplock_ held exclusively, as its callers here do. The published meta is withdrawn first,
// so that no transaction starts from it while the mapping goes away. The fields are cleared even
// when unmapping fails, so the old address is not used again.
util::Result<> DBImpl::Munmap() {
  UnpublishMeta();
  util::Result<> result;
  if (mapping_ != nullptr) {
    if (auto r = mapping_->Unmap(); !r.ok()) {
      logger_->Errorf("[%s %s] munmap failed, size: %d, error: %v", kOs, kArch, datasz_, r.error());
      result = util::Errorf("unmap error: %v", r.error());
    }
  }
  mapping_.reset();
  data_ = nullptr;
  datasz_ = 0;
  readable_ = 0;
  readable_pages_ = 0;
  return result;
}

// Shared by Close and a failed Open, so any member may still be unset. A failing step does not
// stop the later ones; the first error is the one returned. Clearing opened_ at the start makes a
// second call do nothing.
util::Result<> DBImpl::CloseImpl() {
  if (!opened_) return util::Ok();
  opened_ = false;
  freelist_.reset();
  freelist_loaded_ = false;

  std::optional<util::Error> first;
  if (auto r = Munmap(); !r.ok()) first = r.error();
  if (file_ != nullptr) {
    if (!read_only_) {
      if (auto r = file_->Unlock(); !r.ok() && !first) {
        first = util::Errorf("dizez.Close(): funlock error: %w", r.error());
      }
    }
    if (auto r = file_->Close(); !r.ok() && !first)
      first = util::Errorf("db file close: %w", r.error());
    file_.reset();
  }
  path_.clear();
  if (first) return *first;
  return util::Ok();
}

// Destroying an open handle closes it, and so waits for open read-only transactions just as Close
// does.
DBImpl::~DBImpl() {
  if (opened_) (void)Close();
}

util::Result<> DBImpl::Close() {
  return common::CatchFaults([&]() -> util::Result<> {
    // metalock_ comes before mmaplock_, the same order as in BeginRead; the reverse could deadlock
    // with a reader that is just starting. Holding metalock_ also keeps new readers from getting
    // in through BeginRead while this waits for the old ones.
    rwlock_.Lock();
    metalock_.Lock();
    // Waits for every read-only transaction to end.
    mmaplock_.Lock();
    util::Result<> r = CloseImpl();
    mmaplock_.Unlock();
    metalock_.Unlock();
    rwlock_.Unlock();
    return r;
  });
}

// ---- Accessors ----

util::Result<> DBImpl::Sync() {
  return common::CatchFaults([&]() -> util::Result<> {
    if (logging()) logger_->Debugf("Syncing dizez db (%s)", path_);
    if (file_ == nullptr) return ErrDatabaseNotOpen();
    // Flushes even when no_sync_ is set; SyncData is the call that honours that option.
    if (auto r = file_->Sync(); !r.ok()) {
      logger_->Errorf("[%s %s] fdatasync failed: %v", kOs, kArch, r.error());
      return r.error();
    }
    if (logging()) logger_->Debugf("Syncing dizez db (%s) successfully", path_);
    return util::Ok();
  });
}

// Puts the totals together from stats_, the shared atomic counters and the per-slot counters:
// read_tx_n_ of 3 with slots at 2 and 5 gives a tx_n of 10. The sources are read one after another
// with relaxed loads, so figures taken during activity need not match one another exactly.
Stats DBImpl::Stats() const {
  pagestore::Stats out;
  {
    util::ReaderLock lock(&statlock_);
    out = stats_;
  }
  out.tx_n = read_tx_n_.load(std::memory_order_relaxed);
  out.open_tx_n = open_read_tx_n_.load(std::memory_order_relaxed) + mmaplock_.SlotsInUse();
  out.tx_stats.Add(read_tx_stats_);
  for (const SlotCounters& c : slot_counters_) {
    out.tx_n += c.tx_n.load(std::memory_order_relaxed);
    out.tx_stats.IncCursorCount(c.cursor_n.load(std::memory_order_relaxed));
  }
  return out;
}

// The address it reports holds only until the next remap or close. On a closed handle the
// assertion fails, and CatchFaults returns that as an error.
util::Result<Info> DBImpl::Info() const {
  return common::CatchFaults([&]() -> util::Result<pagestore::Info> {
    common::Assert(data_ != nullptr, "database file isn't correctly mapped");
    return pagestore::Info{reinterpret_cast<uintptr_t>(data_), page_size_};
  });
}

std::string DBImpl::String() const { return util::Format("DB<%q>", path_); }

std::string DBImpl::DebugString() const { return util::Format("dizez.DB{path:%q}", path_); }

// ---- Metas and pages ----

Meta DBImpl::Meta0() const { return Meta::Decode(data_ + common::kPageHeaderSize); }

// The offset depends on page_size_, so the second meta is found only once the file's real page
// size is known.
Meta DBImpl::Meta1() const { return Meta::Decode(data_ + page_size_ + common::kPageHeaderSize); }

util::Result<> DBImpl::ValidateMeta(const Meta& m) const {
  ZV_RETURN_IF_ERROR(m.Validate());
  // A meta this handle could never have written: another page size, or a tree, free list or
  // high-water mark outside the file.
  if (m.page_size != page_size_) return ErrInvalid();
  // The mark is exclusive, so it may equal the limit.
  if (m.pgid > meta_pgid_limit_.load()) return ErrInvalid();
  // Pages 0 and 1 hold the metas and ids stop below the mark: with a mark of 10, a root from 2 to
  // 9 passes and 10 is refused. The free list's page follows the same rule.
  if (m.root.root < 2 || m.root.root >= m.pgid) return ErrInvalid();
  if (m.IsFreelistPersisted() && (m.freelist < 2 || m.freelist >= m.pgid)) return ErrInvalid();
  return util::Ok();
}

// The higher txid is the later commit. If its page does not validate, the other one still
// describes the commit before: with txids 7 and 8 and page 8 damaged, the state of 7 is returned.
// With neither valid it raises a fault. The mapping must not change during the call.
Meta DBImpl::meta() const {
  if (data_ == nullptr) common::Corrupt("dizez.DB.meta(): invalid meta pages");
  Meta m0 = Meta0();
  Meta m1 = Meta1();
  const Meta& prefer = m1.txid > m0.txid ? m1 : m0;
  const Meta& other = m1.txid > m0.txid ? m0 : m1;
  if (ValidateMeta(prefer).ok()) return prefer;
  if (ValidateMeta(other).ok()) return other;
  common::Corrupt("dizez.DB.meta(): invalid meta pages");
}

// Saves decoding and validating while both meta pages hold the same bytes as last time. The
// mapping address and the page limit are compared too, since validation depends on the limit and
// could turn out differently under a new one.
Meta DBImpl::CurrentMeta() {
  MetaCache& c = meta_cache_;
  if (data_ == nullptr) return meta();
  const uint8_t* m0 = data_ + common::kPageHeaderSize;
  const uint8_t* m1 = data_ + page_size_ + common::kPageHeaderSize;
  if (c.valid && c.data == data_ && c.pgid_limit == meta_pgid_limit_.load() &&
      std::memcmp(c.pages[0], m0, common::kMetaSize) == 0 &&
      std::memcmp(c.pages[1], m1, common::kMetaSize) == 0) {
    return c.meta;
  }
  // Marked invalid first because meta() can throw, and a half-updated cache must not match later.
  c.valid = false;
  c.meta = meta();
  std::memcpy(c.pages[0], m0, common::kMetaSize);
  std::memcpy(c.pages[1], m1, common::kMetaSize);
  c.data = data_;
  c.pgid_limit = meta_pgid_limit_.load();
  c.valid = true;
  return c.meta;
}

// Works out why a page was refused and raises the matching fault; it does not return normally. The
// order of the tests matters: the overflow count is read from the page itself, which is possible
// only once the id is known to lie in the readable part. Page 8 with an overflow of 3 reaches page
// 11.
void DBImpl::PageOutside(Pgid id, Pgid hwm) const {
  if (id >= hwm) common::Corruptf("page %d: at or above the high water mark %d", id, hwm);
  const uint64_t pages = readable_ / page_size_;
  if (id >= pages) common::Corruptf("page %d: beyond the mapped file of %d pages", id, pages);
  const uint64_t last = id + common::LoadU32(data_ + id * page_size_ + 12);
  common::Corruptf(
      "page %d: its overflow pages reach page %d, beyond the high water mark %d "
      "or the mapped file of %d pages",
      id, last, hwm, pages);
}

// ---- Allocation, growth and writes ----

util::Result<PageBuffer> DBImpl::Allocate(Txid txid, int count, Pgid* hwm, bool zero) {
  // Takes count adjacent pages from the free list, or from the end of the file if the list has no
  // such run. With *hwm at 20 and a count of 3, the run is pages 20 to 22 and *hwm becomes 23. The
  // mark moves only after any remap has worked, so a failed call leaves it as it was.
  common::Assert(count > 0, "allocate: invalid page count %d", count);
  common::Assert(freelist_ != nullptr, "allocate: free-page list not loaded");
  PageBuffer buf = page_pool_->Get(uint64_t(count) * page_size_, zero);
  // Without zeroing, a pooled buffer may hold old content. The header is cleared in any case; the
  // rest is then for the caller to fill.
  if (!zero) std::memset(buf.data(), 0, common::kPageHeaderSize);
  Page p = buf.page();
  p.set_overflow(static_cast<uint32_t>(count - 1));

  // Zero can stand for "no run found" because page 0 is a meta and is never free.
  if (const Pgid id = freelist_->Allocate(txid, count); id != 0) {
    p.set_id(id);
    return buf;
  }
  const Pgid id = *hwm;
  p.set_id(id);
  // One page more than the run needs: pages 20 to 22 of 4 KiB ask for 98,304 bytes, so a 64 KiB
  // mapping is replaced by one of 128 KiB. Mmap waits for open readers, so an allocation can block
  // here.
  const uint64_t min_size = (id + count + 1) * uint64_t{page_size_};
  if (min_size >= datasz_) {
    if (auto r = Mmap(min_size); !r.ok()) return util::Errorf("mmap allocate error: %w", r.error());
  }
  *hwm += count;
  return buf;
}

// Lengthens the file to hold at least size bytes and never shortens it. While the mapping is no
// larger than alloc_size_, the file grows to the whole mapping; beyond that, alloc_size_ is added
// to the request, so 20 MiB with a step of 16 MiB becomes 36 MiB.
util::Result<> DBImpl::Grow(uint64_t size) {
  auto file_size = file_->Size();
  if (!file_size.ok()) {
    logger_->Errorf("getting file size failed: %w", file_size.error());
    return file_size.error();
  }
  if (size <= *file_size) return util::Ok();

  // Grow ahead of use, so that commits rarely change the file's length.
  if (datasz_ <= alloc_size_) {
    size = std::max(size, datasz_);
  } else {
    size += alloc_size_;
  }
  if (read_only_) return util::Ok();
  if (auto r = file_->Truncate(size); !r.ok()) {
    return util::Errorf("file resize error: %s", r.error());
  }
  if (!no_grow_sync_) {
    if (auto r = file_->Sync(); !r.ok()) {
      logger_->Errorf("[%s %s] fdatasync failed, size: %d, error: %v", kOs, kArch, datasz_,
                      r.error());
      return util::Errorf("file sync error: %s", r.error());
    }
  }
  if (mlock_ && mapping_ != nullptr) {
    if (auto r = mapping_->Unlock(datasz_); !r.ok())
      return util::Errorf("mlock/munlock error: %s", r.error());
    if (auto r = mapping_->Lock(size); !r.ok())
      return util::Errorf("mlock/munlock error: %s", r.error());
  }
  return util::Ok();
}

// The length comes from the page header: an overflow of 2 at 4 KiB per page makes 12,288 bytes.
// The assertion keeps a wrong overflow from reading past the buffer. Each chunk counts as one
// write, and chunks written before a failure stay in the file.
util::Result<> DBImpl::WritePageBuffer(const PageBuffer& buffer, TxStats* stats) {
  const Page p(buffer.data(), buffer.size());
  const uint64_t size = (uint64_t{p.overflow()} + 1) * page_size_;
  common::Assert(size <= buffer.size(), "write: page %d buffer of %d bytes, needs %d", p.id(),
                 buffer.size(), size);
  uint64_t offset = p.id() * page_size_;
  uint64_t done = 0;
  while (done < size) {
    const uint64_t n = std::min(size - done, kMaxWriteChunk);
    if (auto r = file_->WriteAt(offset, std::span<const uint8_t>(buffer.data() + done, n));
        !r.ok()) {
      const util::Error err = util::Errorf("writeAt failed, offset: %d: %w", offset, r.error());
      logger_->Errorf("%v", err);
      return err;
    }
    if (stats != nullptr) stats->IncWrite(1);
    done += n;
    offset += n;
  }
  return util::Ok();
}

// Joins neighbouring pages into one gathered write, relying on the map's ascending ids. Page 5
// with one overflow page ends where page 7 begins, so the two go out together, while page 9 starts
// a new write. The statistics count the buffers, not the gathered writes.
util::Result<> DBImpl::WritePageBuffers(const std::map<Pgid, PageBuffer>& pages, TxStats* stats) {
  std::vector<std::span<const uint8_t>> parts;
  uint64_t start = 0;
  uint64_t end = 0;
  auto flush = [&]() -> util::Result<> {
    if (parts.empty()) return util::Ok();
    if (auto r = file_->WriteAtGather(start, parts); !r.ok()) {
      const util::Error err = util::Errorf("writeAt failed, offset: %d: %w", start, r.error());
      logger_->Errorf("%v", err);
      return err;
    }
    if (stats != nullptr) stats->IncWrite(static_cast<int64_t>(parts.size()));
    parts.clear();
    return util::Ok();
  };
  for (const auto& [id, buffer] : pages) {
    const Page p(buffer.data(), buffer.size());
    const uint64_t size = (uint64_t{p.overflow()} + 1) * page_size_;
    common::Assert(size <= buffer.size(), "write: page %d buffer of %d bytes, needs %d", p.id(),
                   buffer.size(), size);
    const uint64_t offset = p.id() * page_size_;
    if (size > kMaxWriteChunk) {
      // What has been collected goes out first, so the writes keep their page order and the next
      // page starts a new run.
      ZV_RETURN_IF_ERROR(flush());
      ZV_RETURN_IF_ERROR(WritePageBuffer(buffer, stats));
      continue;
    }
    // A run ends at a gap between pages or when this page would push it over the chunk limit.
    if (parts.empty() || offset != end || end - start + size > kMaxWriteChunk) {
      ZV_RETURN_IF_ERROR(flush());
      start = offset;
      end = offset;
    }
    // Only a view is stored; the buffers in the map must stay in place until the flush.
    parts.emplace_back(buffer.data(), size);
    end += size;
  }
  // The last run has no following page to push it out, and would be lost without this call.
  return flush();
}

// With no_sync_ set, success does not mean the data is on disk.
util::Result<> DBImpl::SyncData() {
  if (no_sync_) return util::Ok();
  if (auto r = file_->Sync(); !r.ok()) {
    logger_->Errorf("[%s %s] fdatasync failed: %v", kOs, kArch, r.error());
    return r.error();
  }
  return util::Ok();
}

// Makes a commit visible. The pages the meta refers to must already be written and flushed, or a
// crash could leave a valid meta that points at missing data. The lock keeps BeginRead from seeing
// a half-written meta; it is released before the flush, so new readers do not wait for the disk.
util::Result<> DBImpl::WriteMeta(Meta* meta, TxStats* stats) {
  PageBuffer buf(page_size_);
  Page p = buf.page();
  meta->Write(p);
  {
    util::MutexLock lock(&metalock_);
    // Read-only transactions begin from the pages again (and publish what they find).
    UnpublishMeta();
    if (auto r =
            file_->WriteAt(p.id() * page_size_, std::span<const uint8_t>(buf.data(), buf.size()));
        !r.ok()) {
      logger_->Errorf("writeAt failed, pgid: %d, pageSize: %d, error: %v", p.id(), page_size_,
                      r.error());
      return r.error();
    }
  }
  ZV_RETURN_IF_ERROR(SyncData());
  if (stats != nullptr) stats->IncWrite(1);
  return util::Ok();
}

// ---- Free-page list ----

util::Result<> DBImpl::LoadFreelist() {
  // Loads once; later calls return at the flag. The list is built in a local variable and stored
  // only when complete, so after a failure the handle still counts as not loaded.
  util::MutexLock lock(&freelist_load_mu_);
  if (freelist_loaded_) return util::Ok();
  auto list = freelist::NewFreelist(freelist_type_);
  const Meta m = meta();
  if (!m.IsFreelistPersisted()) {
    // With no stored list, the free pages are found by walking the whole tree, which takes longer
    // the larger the file is.
    ZV_ASSIGN_OR_RETURN(Pgids ids, FreePages());
    list->Init(std::move(ids));
  } else {
    list->Read(PageAt(m.freelist, m.pgid));
    // Handing out a meta page or a page beyond the end would overwrite what is not free.
    Pgids ids = list->FreePageIds();
    for (size_t i = 0; i < ids.size(); ++i) {
      // Comparing neighbours finds an id listed twice as long as the ids are in ascending order.
      // Such a page could be handed out twice.
      if (ids[i] < 2 || ids[i] >= m.pgid || (i > 0 && ids[i] == ids[i - 1])) {
        common::Corruptf("invalid freelist page: %d, holds page id %d (high water mark %d)",
                         m.freelist, ids[i], m.pgid);
      }
    }
  }
  const int64_t free_count = static_cast<int64_t>(list->FreeCount());
  freelist_ = std::move(list);
  freelist_loaded_ = true;
  util::WriterLock stat_lock(&statlock_);
  stats_.free_page_n = free_count;
  return util::Ok();
}

// On success mmaplock_ stays held shared, which keeps the mapping in place until EndRead.
// metalock_ covers both reading the meta and registering its txid, so WriteMeta cannot switch
// metas in between.
util::Result<common::Meta> DBImpl::BeginRead() {
  metalock_.Lock();
  mmaplock_.LockShared();
  if (!opened_ || data_ == nullptr) {
    mmaplock_.UnlockShared();
    metalock_.Unlock();
    return opened_ ? ErrInvalidMapping() : ErrDatabaseNotOpen();
  }
  // meta() throws when neither page is valid, and these locks are taken by hand, so they must be
  // released here before the fault goes on.
  const Meta m = [&] {
    try {
      return meta();
    } catch (...) {
      mmaplock_.UnlockShared();
      metalock_.Unlock();
      throw;
    }
  }();
  if (freelist_ != nullptr) freelist_->AddReadonlyTXID(m.txid);
  metalock_.Unlock();
  return m;
}

// Must be given the txid that BeginRead returned. mmaplock_ is released before metalock_ is taken:
// Close holds metalock_ while it waits for readers, and the opposite order would deadlock with it.
void DBImpl::EndRead(Txid txid) {
  mmaplock_.UnlockShared();
  util::MutexLock lock(&metalock_);
  if (freelist_ != nullptr) freelist_->RemoveReadonlyTXID(txid);
}

// Free is whatever the tree does not reach from page 2 up to the high-water mark. With a mark of 8
// and pages 3, 5 and 6 reached, the result is 2, 4 and 7, in ascending order.
util::Result<Pgids> DBImpl::FreePages() {
  auto begun = BeginRead();
  if (!begun.ok()) common::Panic("freepages: failed to open read only tx");
  const Meta m = *begun;

  std::optional<util::Error> finding;
  PageWalk walk(
      [&](Pgid id) {
        Page p = PageAt(id, m.pgid);
        p.FastCheck(id);
        return p;
      },
      m.pgid, nullptr,
      [&](const util::Error& e) {
        finding = e;
        return false;
      });
  try {
    walk.CheckBucket(m.root.root);
  } catch (...) {
    // The read has to end before the fault goes on, or its shared lock would block each later
    // remap and close.
    EndRead(m.txid);
    throw;
  }
  EndRead(m.txid);
  // An incomplete walk cannot be used: a page in use that it missed would be listed as free and
  // overwritten later.
  if (finding) return util::Errorf("freepages: failed to get all reachable pages (%v)", *finding);

  Pgids ids;
  for (Pgid i = 2; i < m.pgid; ++i) {
    if (!walk.reachable(i)) ids.push_back(i);
  }
  return ids;
}

// Brings the loaded list back in line with the current meta, from the stored page or, if there is
// none, by a new walk of the tree. It has no result to return, so a failed walk is raised as a
// fault.
void DBImpl::ReloadFreelist() {
  if (data_ == nullptr || freelist_ == nullptr) return;
  const Meta m = meta();
  if (!m.IsFreelistPersisted()) {
    auto ids = FreePages();
    if (!ids.ok()) common::Corrupt(ids.error().message());
    freelist_->NoSyncReload(*ids);
  } else {
    freelist_->Reload(PageAt(m.freelist, m.pgid));
  }
}

// ---- The public handle ----

util::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, mode_t mode,
                                           const Options* options) {
  // The handle given to the caller is the DBImpl itself, held through its base class.
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<DBImpl> db, DBImpl::Open(path, mode, options));
  return std::unique_ptr<DB>(std::move(db));
}

DB::~DB() = default;

util::Result<> DB::Close() { return Impl(*this).Close(); }

util::Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<TxImpl> tx, Impl(*this).Begin(writable));
  return std::unique_ptr<Tx>(std::move(tx));
}

util::Result<> DB::Update(const TxFn& fn) { return Impl(*this).Update(fn); }

util::Result<> DB::View(const TxFn& fn) { return Impl(*this).View(fn); }

util::Result<> DB::Batch(const TxFn& fn) { return Impl(*this).Batch(fn); }

util::Result<> DB::Sync() { return Impl(*this).Sync(); }

Stats DB::Stats() const { return Impl(*this).Stats(); }

util::Result<Info> DB::Info() const { return Impl(*this).Info(); }

bool DB::IsReadOnly() const { return Impl(*this).IsReadOnly(); }

std::string DB::Path() const { return Impl(*this).Path(); }

Logger& DB::Logger() const { return Impl(*this).Logger(); }

// A null handle gets the discarding logger, so callers can log without checking first.
Logger& DB::LoggerOf(const DB* db) { return db == nullptr ? DiscardLogger() : db->Logger(); }

std::string DB::String() const { return Impl(*this).String(); }

std::string DB::DebugString() const { return Impl(*this).DebugString(); }

bool DB::strict_mode() const { return Impl(*this).strict_mode(); }

void DB::set_strict_mode(bool on) { Impl(*this).set_strict_mode(on); }

int DB::max_batch_size() const { return Impl(*this).max_batch_size(); }

void DB::set_max_batch_size(int n) { Impl(*this).set_max_batch_size(n); }

util::Nanos DB::max_batch_delay() const { return Impl(*this).max_batch_delay(); }

void DB::set_max_batch_delay(util::Nanos d) { Impl(*this).set_max_batch_delay(d); }

uint64_t DB::alloc_size() const { return Impl(*this).alloc_size(); }

void DB::set_alloc_size(uint64_t n) { Impl(*this).set_alloc_size(n); }

}  // namespace zovuduv::pagestore
