// Tx: one transaction, a consistent view of the whole database as of one committed meta page.
//
//   ZV_RETURN_IF_ERROR(db->Update([&](Tx& tx) -> util::Result<> {
//     ZV_ASSIGN_OR_RETURN(Bucket* b, tx.CreateBucketIfNotExists("blocks"));
//     return b->Put(key, value);
//   }));
//
// Any number of read-only transactions and one writable transaction run at a time (DB::Begin
// enforces it). A read-only transaction reads the mapped file; the writable one collects its
// changes in nodes and, at Commit, writes them to fresh pages, flushes, writes the meta page of
// the next transaction id (alternating between meta pages 0 and 1) and flushes again. Until that
// meta page is written the previous one still describes a complete, unchanged tree, so a crash
// at any point leaves the last or the new committed state.
//
// Ownership: the caller owns a transaction from DB::Begin; destroying an open one rolls it back.
// Only the handle makes transactions. A transaction owns its buckets, cursors' nodes and the
// bytes handed to Put. It must end before its DB is closed (Close waits for it).
//
// Errors: "tx closed", "tx not writable", "free pages are not pre-loaded", "meta 0 copy: %s",
// "meta 1 copy: %s", file-system errors unchanged after a rollback (for a copy with a write
// flag also those of opening and closing its own handle). Calling Commit or Rollback
// inside DB::Update or DB::View returns "assertion failed: managed tx commit not allowed" (or
// "... rollback ...") and fails the transaction. A broken invariant or damaged page met by any
// operation fails the transaction: the operation returns the fault's error (cause
// ErrInternalFault() or ErrInvalid()), and Commit or Rollback rolls back and returns it too.
//
// Thread-safety: a transaction is used by one thread at a time; it may end on another thread
// than the one that began it. A thread must not commit a writable transaction while it holds a
// read-only one: when the commit has to remap the file it returns
// ErrReaderOnCommittingThread() instead of waiting for ever.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pagestore/bucket.h"
#include "pagestore/cursor.h"
#include "pagestore/tx_stats.h"
#include "pagestore/types.h"
#include "util/error.h"
#include "util/result.h"

namespace zovuduv::pagestore {

class DB;
class TxImpl;

// Settings of a consistency check.
struct CheckOptions {
  // 0 checks the whole database; another id only the subtree below that page.
  Pgid page_id = 0;
};

class Tx {
 public:
  virtual ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The transaction id, or -1 once closed.
  int64_t ID() const;
  pagestore::DB* DB() const;
  // Page size times the high-water mark: the length of a copy.
  int64_t Size() const;
  bool Writable() const;
  bool closed() const;

  // A cursor over the root bucket (its keys are the top-level bucket names).
  pagestore::Cursor Cursor();
  TxStats Stats() const;
  BucketStructure Inspect();
  pagestore::Bucket* RootBucket();

  pagestore::Bucket* Bucket(std::string_view name);
  util::Result<pagestore::Bucket*> CreateBucket(std::string_view name);
  util::Result<pagestore::Bucket*> CreateBucketIfNotExists(std::string_view name);
  util::Result<> DeleteBucket(std::string_view name);
  // Either bucket null means the root bucket.
  util::Result<> MoveBucket(std::string_view name, pagestore::Bucket* source,
                            pagestore::Bucket* target);
  util::Result<> ForEach(
      const std::function<util::Result<>(std::string_view name, pagestore::Bucket* b)>& fn);
  // Runs after a successful commit, in the order added.
  void OnCommit(std::function<void()> fn);

  util::Result<> Commit();
  // Ends the transaction. After a fault failed it, the rollback happens and that fault's error
  // is returned.
  util::Result<> Rollback();

  // Open flags (open(2), e.g. O_DIRECT) for WriteTo to read the file through a handle of its
  // own; 0 (the default) reads through the database's handle. WriteTo opens the path again
  // through the handle's Env (failing with that open's error) and reads through the new handle
  // when it is the same file (by FileId); a failed close of it afterwards is WriteTo's error.
  // When the path names another file by now, or an identity cannot be read ("failed to get
  // fileInfo of the first file (%s): %w", "... second file ..."), WriteTo closes the new handle
  // (logging "failed to close the file (%s): %v" if that fails), logs the warning "The
  // underlying file has changed, so reuse the already opened file (%s): %v" and reads through
  // the database's handle.
  int write_flag() const;
  void set_write_flag(int flags);

  // Writes a complete image of the file as of this transaction (meta 0 = this state, meta 1 =
  // the one before) to `write`; returns the byte count (high-water mark times page size).
  using Writer = std::function<util::Result<>(std::span<const uint8_t>)>;
  util::Result<int64_t> WriteTo(const Writer& write);
  util::Result<> Copy(const Writer& write);
  util::Result<> CopyFile(const std::string& path, mode_t mode);

  // A description of page `id`; none at or above the high-water mark.
  util::Result<std::optional<PageInfo>> Page(Pgid id);

  // The consistency check: every structural problem of the file as this transaction sees it,
  // handed to `report` when found (false stops). Runs on the calling thread; must run inside
  // the writable transaction or while none is open (it reads the free-page list).
  void Check(const CheckOptions& options, const std::function<bool(const util::Error&)>& report);
  std::vector<util::Error> Check(const CheckOptions& options = {});

 private:
  // The one implementation derives from this class; only the handle makes transactions.
  friend class TxImpl;
  Tx() = default;
};

}  // namespace zovuduv::pagestore
