// DBImpl: the database handle behind the public `DB` (db.h documents the operations).
//
// Locks (may be nested only in this order):
//   rwlock_  (Gate)   held by the writable transaction for its whole life; Close takes it.
//   metalock_ (Mutex) guards beginning and ending transactions and the meta page write, so a
//                     beginning transaction copies a whole meta. Most read-only transactions
//                     skip it: they copy the meta the handle publishes (BeginTxFast) and register
//                     in a reader slot of mmaplock_ instead.
//   mmaplock_ (MapLock, writer-preferring) held shared by every read-only transaction for its
//                     whole life (counted, or in a reader slot tagged with its txid),
//                     exclusively while the mapping is replaced; a remap therefore
//                     waits for open readers, and readers that begin meanwhile wait for it. A
//                     commit that must remap while its own thread holds a read-only transaction
//                     fails with ErrReaderOnCommittingThread() instead of waiting for ever.
//   statlock_ (RWLock) guards the statistics; never taken while metalock_ or rwlock_ is held.
//   batch_mu_ (Mutex) guards the forming batch; taken alone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pagestore/db.h"
#include "pagestore/env.h"
#include "pagestore/internal/common/meta.h"
#include "pagestore/internal/common/page.h"
#include "pagestore/internal/common/page_buffer.h"
#include "pagestore/internal/common/pgids.h"
#include "pagestore/internal/common/types.h"
#include "pagestore/internal/freelist/freelist.h"
#include "pagestore/internal/map_lock.h"
#include "pagestore/logger.h"
#include "pagestore/tx_stats.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::pagestore {

class TxImpl;
class StackTx;
class BucketImpl;
class CursorImpl;
struct Node;

class DBImpl final : public DB {
 public:
  static util::Result<std::unique_ptr<DBImpl>> Open(const std::string& path, mode_t mode,
                                                    const Options* options);
  ~DBImpl() override;

  // The public operations.
  util::Result<> Close() ZV_EXCLUDES(rwlock_, metalock_, mmaplock_);
  util::Result<std::unique_ptr<TxImpl>> Begin(bool writable);
  util::Result<> Update(const TxFn& fn);
  util::Result<> View(const TxFn& fn);
  util::Result<> Batch(const TxFn& fn) ZV_EXCLUDES(batch_mu_);
  util::Result<> Sync();
  pagestore::Stats Stats() const ZV_EXCLUDES(statlock_);
  util::Result<pagestore::Info> Info() const;
  bool IsReadOnly() const { return read_only_; }
  std::string Path() const { return path_; }
  pagestore::Logger& Logger() const { return *logger_; }
  std::string String() const;
  std::string DebugString() const;
  bool strict_mode() const { return strict_mode_; }
  void set_strict_mode(bool on) { strict_mode_ = on; }
  int max_batch_size() const { return max_batch_size_; }
  void set_max_batch_size(int n) { max_batch_size_ = n; }
  util::Nanos max_batch_delay() const { return max_batch_delay_; }
  void set_max_batch_delay(util::Nanos d) { max_batch_delay_ = d; }
  uint64_t alloc_size() const { return alloc_size_; }
  void set_alloc_size(uint64_t n) { alloc_size_ = n; }

  util::Clock& clock() const { return *clock_; }

 private:
  friend class TxImpl;
  friend class BucketImpl;
  friend class CursorImpl;
  friend struct Node;
  friend class DBTestPeer;
  struct BatchGroup;

  DBImpl() = default;

  util::Result<> OpenSteps(const std::string& path, mode_t mode, const Options& options);
  util::Result<> Flock(bool exclusive, util::Nanos timeout);
  // Writes the four pages of a new file into the (empty) open file and flushes them.
  util::Result<> InitFile();
  util::Result<> WriteFirstPages(File& file);
  // The existing file `path` opened for writing, created first when missing.
  util::Result<std::unique_ptr<File>> OpenOrCreate(const std::string& path, mode_t mode);
  // Creates the database file `path`: its four pages are written and flushed under a temporary
  // name in the same folder, which then becomes `path` unless a file is there by then (that
  // one is kept, and the temporary file removed), and the folder is flushed. A cut at any step
  // leaves no file at `path` or a whole one.
  util::Result<> CreateFile(const std::string& path, mode_t mode);
  // Removes the temporary files of creations of `path` that a cut left behind (names exactly
  // as CreateFile makes them, in the same folder). Called with the file at `path` locked for
  // writing: a creator still at work finds the file made and opens it. Failures are logged.
  void RemoveLeftoverTempFiles(const std::string& path);
  // Whether the open file is the one `path` names now.
  util::Result<bool> IsFileAtPath(const std::string& path);
  // Opens, creations and locks tried before a path that keeps changing fails the open.
  static constexpr int kOpenAttempts = 8;
  // The page size of an existing file.
  util::Result<uint32_t> GetPageSize();
  // Replaces the mapping by one of at least `min_size` bytes and validates the metas.
  util::Result<> Mmap(uint64_t min_size) ZV_EXCLUDES(mmaplock_);
  util::Result<> Munmap() ZV_REQUIRES(mmaplock_);
  // Unmaps, unlocks and closes; the first error wins.
  util::Result<> CloseImpl() ZV_REQUIRES(mmaplock_);

  // The current meta: the valid one with the higher txid (meta 0 on a tie). Both invalid is a
  // damaged-file fault.
  common::Meta meta() const;
  // The same for beginning transactions: validated again only when the meta pages, the mapping
  // or the high-water limit changed since the last call.
  common::Meta CurrentMeta() ZV_REQUIRES(metalock_);
  // Meta validation plus what this handle needs of a meta: its page size, and root, free list
  // and high-water mark inside the file mapped.
  util::Result<> ValidateMeta(const common::Meta& m) const;
  // The meta records as they are in the mapping now.
  common::Meta Meta0() const;
  common::Meta Meta1() const;

  // Page `id` of the mapping, checked against `hwm` and the readable part of the mapping
  // (with its overflow pages). A page outside is a damaged-file fault.
  common::Page PageAt(Pgid id, Pgid hwm) const {
    const uint64_t pages = readable_pages_;
    if (id < hwm && id < pages) {
      const uint8_t* p = data_ + id * page_size_;
      const uint64_t last = id + common::LoadU32(p + 12);
      if (last < hwm && last < pages) return common::Page(p, (last - id + 1) * page_size_);
    }
    PageOutside(id, hwm);
  }
  [[noreturn]] void PageOutside(Pgid id, Pgid hwm) const;

  // A buffer of `count` pages with id and overflow set: free pages when a run fits, else at
  // the writer's high-water mark `*hwm`, which grows by `count` (remapping when needed).
  // With `zero` false only the header is zeroed: the caller writes every other byte.
  util::Result<common::PageBuffer> Allocate(Txid txid, int count, Pgid* hwm, bool zero = true);
  // Makes sure the file holds at least `size` bytes.
  util::Result<> Grow(uint64_t size);
  // Writes one page run at its id (chunked), counting writes into `stats` when given.
  util::Result<> WritePageBuffer(const common::PageBuffer& buffer, TxStats* stats);
  // Writes page runs in id order, gathering the runs that adjoin in the file into one write
  // (each run still counts as one write in `stats`).
  util::Result<> WritePageBuffers(const std::map<Pgid, common::PageBuffer>& pages, TxStats* stats);
  // Writes `*meta` (checksum set) to page txid mod 2 under metalock_ and flushes.
  util::Result<> WriteMeta(common::Meta* meta, TxStats* stats) ZV_EXCLUDES(metalock_);
  // Flushes unless no_sync_, logging a failure.
  util::Result<> SyncData();

  // Creates and loads the free-page list once.
  util::Result<> LoadFreelist();
  // The free page ids of the committed state, found by walking the file.
  util::Result<common::Pgids> FreePages() ZV_EXCLUDES(metalock_, mmaplock_);
  // Rebuilds the free-page list from the last committed state after a failed commit; a walk
  // failure is a damaged-file fault.
  void ReloadFreelist();
  // Begins the writable or a read-only transaction (the locks of Begin).
  util::Result<std::unique_ptr<TxImpl>> BeginRWTx() ZV_NO_THREAD_SAFETY_ANALYSIS;
  util::Result<std::unique_ptr<TxImpl>> BeginTx();
  // Begins a read-only transaction in `slot` (View's, which lives on the stack).
  util::Result<> BeginTxIn(StackTx* slot);
  // The locks of a read-only transaction around `make`, which constructs it for the meta.
  util::Result<TxImpl*> BeginTxWith(const std::function<TxImpl*(const common::Meta&)>& make)
      ZV_NO_THREAD_SAFETY_ANALYSIS;
  void LogBegin(bool writable, const util::Error* error) const;
  // Ends the writable transaction's hold on the writer gate, which BeginRWTx took for the
  // transaction's whole life (beyond what the analysis follows).
  void ReleaseWriterGate() ZV_NO_THREAD_SAFETY_ANALYSIS { rwlock_.Unlock(); }
  // Ends read-only transaction `tx`: releases its hold on the mapping and unregisters it.
  void RemoveTx(TxImpl* tx) ZV_NO_THREAD_SAFETY_ANALYSIS;
  // Whether the calling thread holds a read-only transaction (a remap would wait for it).
  bool ReaderOnThisThread() ZV_EXCLUDES(metalock_);
  void RunBatch(BatchGroup* group);

  // The fast way in for a read-only transaction: the published meta, and the mapping held in a
  // reader slot tagged with the meta's txid, without metalock_. Null (holding nothing) when no
  // meta is published, it changed meanwhile, a remap is under way or no slot is free.
  TxImpl* BeginTxFast(const std::function<TxImpl*(const common::Meta&)>& make)
      ZV_NO_THREAD_SAFETY_ANALYSIS;
  // Publishes `m`, the current meta of the mapping, for BeginTxFast (when nothing is published).
  // Publishers are kept apart by the locks they hold: metalock_ with the mapping held shared,
  // or the mapping held exclusively (UnpublishMeta in Munmap), or metalock_ in the writer's
  // WriteMeta (which never runs beside a remap, both being the writer's).
  void PublishMeta(const common::Meta& m) ZV_REQUIRES(metalock_);
  void UnpublishMeta();

  // Begins and ends a read of the committed state (the locks of a read-only transaction).
  util::Result<common::Meta> BeginRead() ZV_NO_THREAD_SAFETY_ANALYSIS;
  void EndRead(Txid txid) ZV_NO_THREAD_SAFETY_ANALYSIS;

  bool logging() const { return logger_ != &DiscardLogger(); }

  pagestore::Stats stats_ ZV_GUARDED_BY(statlock_);
  // The read-only transactions' share of the statistics, kept apart from stats_ so that a
  // read takes no statistics lock (TxStats adds atomically).
  std::atomic<int64_t> read_tx_n_{0};
  std::atomic<int64_t> open_read_tx_n_{0};
  TxStats read_tx_stats_;

  // The meta BeginTxFast begins from: a sequence number, odd while nothing is published (at
  // open, after each meta write and each remap, until the next read-only transaction that takes
  // the locks publishes again), the record in words, and both meta records of the mapping as
  // they were (a change of either sends readers the slow way, which validates them again).
  static constexpr size_t kMetaWords = sizeof(common::Meta) / sizeof(uint64_t);
  static constexpr size_t kRecordWords = common::kMetaSize / sizeof(uint64_t);
  static_assert(sizeof(common::Meta) % sizeof(uint64_t) == 0);
  std::atomic<uint64_t> published_seq_{1};
  std::atomic<uint64_t> published_meta_[kMetaWords] = {};
  std::atomic<uint64_t> published_records_[2][kRecordWords] = {};
  // Per reader slot: the read-only transactions begun in it and the cursors they made, written
  // only by the slot's holder (so without read-modify-write) and summed by Stats.
  struct alignas(64) SlotCounters {
    std::atomic<int64_t> tx_n{0};
    std::atomic<int64_t> cursor_n{0};
  };
  SlotCounters slot_counters_[MapLock::kSlots];

  bool strict_mode_ = false;
  bool no_sync_ = false;
  bool no_freelist_sync_ = false;
  std::string freelist_type_;
  bool no_grow_sync_ = false;
  bool pre_load_freelist_ = false;
  int mmap_flags_ = 0;
  bool mlock_ = false;
  int max_batch_size_ = kDefaultMaxBatchSize;
  util::Nanos max_batch_delay_ = kDefaultMaxBatchDelay;
  uint64_t alloc_size_ = kDefaultAllocSize;

  pagestore::Logger* logger_ = &DiscardLogger();
  util::Clock* clock_ = &util::GetClock();
  std::string path_;
  Env* env_ = nullptr;
  std::unique_ptr<File> file_;

  // The mapping. Replaced only under mmaplock_ held exclusively; read by readers holding it
  // shared and by the writable transaction, whose own commit is the only one that remaps.
  std::unique_ptr<Mapping> mapping_;
  const uint8_t* data_ = nullptr;
  uint64_t datasz_ = 0;
  // Bytes of the mapping backed by the file (a read-only handle does not extend the file).
  uint64_t readable_ = 0;
  // The same in whole pages (every page access checks against it).
  uint64_t readable_pages_ = 0;
  // The largest high-water mark a valid meta may carry: the pages the file held at open,
  // raised by each commit once its pages are written and before its meta is. A meta beyond it
  // names pages that never reached the file. Atomic: readers check metas against it while the
  // writer's commit raises it without the readers' lock.
  std::atomic<uint64_t> meta_pgid_limit_{0};

  uint32_t page_size_ = 0;
  bool opened_ = false;
  bool read_only_ = false;

  // CurrentMeta's last answer and what it was computed from.
  struct MetaCache {
    uint8_t pages[2][common::kMetaSize] = {};
    const uint8_t* data = nullptr;
    uint64_t pgid_limit = 0;
    common::Meta meta;
    bool valid = false;
  };
  MetaCache meta_cache_ ZV_GUARDED_BY(metalock_);

  // Transactions (kept here so that Close and remaps can find them).
  TxImpl* rwtx_ = nullptr;
  std::vector<TxImpl*> txs_ ZV_GUARDED_BY(metalock_);
  // Called before a remap while a writable transaction is open: it copies its keys and values
  // out of the old mapping.
  std::function<void()> dereference_writer_;

  std::unique_ptr<freelist::Freelist> freelist_;
  util::Mutex freelist_load_mu_;
  bool freelist_loaded_ = false;

  std::unique_ptr<common::PagePool> page_pool_;
  // Batch: the group that calls join now.
  util::Mutex batch_mu_;
  std::shared_ptr<BatchGroup> batch_ ZV_GUARDED_BY(batch_mu_);

  util::Gate rwlock_;
  util::Mutex metalock_ ZV_ACQUIRED_AFTER(rwlock_);
  MapLock mmaplock_ ZV_ACQUIRED_AFTER(metalock_);
  mutable util::RWLock statlock_;
};

// The implementation behind a public handle.
inline DBImpl& Impl(DB& db) { return static_cast<DBImpl&>(db); }
inline const DBImpl& Impl(const DB& db) { return static_cast<const DBImpl&>(db); }

}  // namespace zovuduv::pagestore
