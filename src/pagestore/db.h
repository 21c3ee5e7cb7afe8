// DB: one open database of the page store: one file, locked against other processes, mapped
// read-only into memory, with its two meta pages and its free-page list.
//
//   ZV_ASSIGN_OR_RETURN(std::unique_ptr<DB> db, DB::Open(dir + "/blocks.db", 0600, &options));
//   ...
//   ZV_RETURN_IF_ERROR(db->Close());
//
// Opening creates a missing file whole: its four pages (two metas, an empty free list, an empty
// root leaf) are written and flushed under a temporary name in the same folder (with the
// file's permission), which then becomes the file's name unless another opener created the
// file meanwhile (that file is kept and opened), and the folder is flushed; a power cut at any
// step leaves no file or a whole one. An empty file someone else made gets its four pages in
// place. Opening then finds the page size, takes an advisory file lock (exclusive; shared for
// read-only handles; retried every 50 ms up to the time-out), checks that the locked file is
// still the one the path names (opening again when it was replaced or removed meanwhile, and
// failing after a few such rounds), and maps the file. A writable handle extends the file to the
// mapping size (32 KiB doubling to 1 GiB, then 1 GiB steps) and loads the free-page list, walking
// every reachable page when the file stores none; that walk also tests every page, so a damaged
// file fails to open instead of failing later.
//
// Ownership: the caller owns the handle (only Open makes one); destroying an open handle closes
// it. Pages reach the file only through positioned writes, never through the mapping.
//
// Errors: the shared values of errors.h (compare with Error::Is), file-system errors with the
// operation and path, and the texts "file size too small %d", "mmap too large",
// "freepages: failed to get all reachable pages (%v)", "truncate: %s". Nothing throws out of
// this class: internal faults become errors whose cause is ErrInvalid() or ErrInternalFault().
//
// Thread-safety: Open and Close may be called from any thread; all other methods are safe to
// call concurrently with each other. The writable transaction excludes the next one for its
// whole life (Begin(true) and Close wait for it). Read-only transactions hold the mapping in
// place: a commit that must replace the mapping waits until the readers of other threads end,
// and transactions that begin meanwhile wait for it; a commit whose own thread holds a
// read-only transaction fails with ErrReaderOnCommittingThread() instead of waiting for ever.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pagestore/env.h"
#include "pagestore/logger.h"
#include "pagestore/tx_stats.h"
#include "pagestore/types.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::pagestore {

class Tx;
class DBImpl;

// The function of a managed transaction (Update, View, Batch).
using TxFn = std::function<util::Result<>(Tx&)>;

// Free-list variants accepted by Options::freelist_type.
inline constexpr std::string_view kFreelistArrayType = "array";
inline constexpr std::string_view kFreelistMapType = "hashmap";

inline constexpr util::Nanos kLockRetryInterval = std::chrono::milliseconds(50);
inline constexpr uint64_t kMinMmapSize = uint64_t{1} << 15;
inline constexpr uint64_t kMaxMmapStep = uint64_t{1} << 30;
inline constexpr uint64_t kMaxMapSize = 0xFFFFFFFFFFFF;
inline constexpr uint64_t kDefaultAllocSize = 16 * 1024 * 1024;
inline constexpr int kDefaultMaxBatchSize = 1000;
inline constexpr util::Nanos kDefaultMaxBatchDelay = std::chrono::milliseconds(10);
// Largest single positioned write.
inline constexpr uint64_t kMaxWriteChunk = 2147483646;

struct Options {
  // How long Open tries to lock the file; 0 waits as long as it takes.
  util::Nanos timeout{0};
  // grow skips its flush.
  bool no_grow_sync = false;
  // The free-page list is not written at commit; it is rebuilt at every writable open.
  bool no_freelist_sync = false;
  // Load the free-page list during Open (always on for writable handles).
  bool pre_load_freelist = false;
  // "array" (default) or "hashmap"; both give the sorted-array list.
  std::string freelist_type = std::string(kFreelistArrayType);
  // Read only, with a shared lock.
  bool read_only = false;
  // Extra mmap flags (e.g. MAP_POPULATE).
  int mmap_flags = 0;
  // Minimum mapping size at open, in bytes.
  uint64_t initial_mmap_size = 0;
  // Page size of a new file (a power of two from 1 KiB to 16 MiB); 0 = the memory page size.
  uint32_t page_size = 0;
  // Commits skip their flushes.
  bool no_sync = false;
  // File operations; null = Env::Default(). Must outlive the handle.
  Env* env = nullptr;
  // Lock the mapped memory (mlock).
  bool mlock = false;
  // Engine logger; null = DiscardLogger(). Must outlive the handle.
  pagestore::Logger* logger = nullptr;
  // Time for the lock retries, the batch delay and the transaction timings; null = the process
  // clock (util::GetClock()). Must outlive the handle.
  util::Clock* clock = nullptr;
};

// "{Timeout: %s, NoGrowSync: %t, ..., Logger: %p}", or "{}" for null.
std::string OptionsString(const Options* options);

struct Stats {
  TxStats tx_stats;            // summed over all finished transactions
  int64_t free_page_n = 0;     // free pages
  int64_t pending_page_n = 0;  // pending pages
  int64_t free_alloc = 0;      // bytes in free and pending pages
  int64_t freelist_inuse = 0;  // bytes the free-list page would need
  int64_t tx_n = 0;            // read-only transactions begun
  int64_t open_tx_n = 0;       // read-only transactions open

  // This minus `other` (a copy when null): counters subtract, the free-list figures are taken
  // from this record, open_tx_n is 0.
  Stats Sub(const Stats* other) const;
};

struct Info {
  uintptr_t data = 0;  // address of the mapping
  int64_t page_size = 0;
};

// The mapping size for `size` bytes: 32 KiB doubling up to 1 GiB, then the next multiple of
// 1 GiB (and of `page_size`), at most 2^48 - 1; above that "mmap too large".
util::Result<uint64_t> MmapSize(uint64_t size, uint64_t page_size);

// Go's text form of a permission, e.g. "-rw-------".
std::string FileModeString(mode_t mode);

class DB {
 public:
  // Opens (or creates) the database file `path`; `options` null means the defaults.
  static util::Result<std::unique_ptr<DB>> Open(const std::string& path, mode_t mode,
                                                const Options* options = nullptr);
  virtual ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits until no transaction is open, then unmaps, unlocks and closes. Closing a closed
  // handle succeeds.
  util::Result<> Close();
  // Begins a transaction; the caller ends it (Commit or Rollback, or by destroying it). At most
  // one writable transaction exists: Begin(true) waits for the current one to end. Errors:
  // "database not open", "database is in read-only mode", "database isn't correctly mapped".
  util::Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Runs `fn` in a writable transaction and commits unless `fn` fails; a failure (or a fault
  // inside) rolls back and is returned.
  util::Result<> Update(const TxFn& fn);
  // Runs `fn` in a read-only transaction.
  util::Result<> View(const TxFn& fn);
  // Like Update, but calls from concurrent callers within max_batch_delay() of the handle's
  // clock (up to max_batch_size() of them) share one transaction. `fn` may run more than once:
  // a call whose function fails is run again on its own.
  util::Result<> Batch(const TxFn& fn);

  // Flushes the file to stable storage.
  util::Result<> Sync();
  pagestore::Stats Stats() const;
  // The mapping's address and the page size; an error without a mapping.
  util::Result<pagestore::Info> Info() const;
  bool IsReadOnly() const;
  std::string Path() const;
  // The handle's logger, or the discarding default.
  pagestore::Logger& Logger() const;
  // The same for a handle that may be missing.
  static pagestore::Logger& LoggerOf(const DB* db);
  // "DB<%q>" and "dizez.DB{path:%q}".
  std::string String() const;
  std::string DebugString() const;

  // Settings read by transactions; change them only while no transaction is open.
  bool strict_mode() const;
  void set_strict_mode(bool on);
  int max_batch_size() const;
  void set_max_batch_size(int n);
  util::Nanos max_batch_delay() const;
  void set_max_batch_delay(util::Nanos d);
  uint64_t alloc_size() const;
  void set_alloc_size(uint64_t n);

 private:
  // The one implementation derives from this class; only Open makes handles.
  friend class DBImpl;
  DB() = default;
};

}  // namespace zovuduv::pagestore
