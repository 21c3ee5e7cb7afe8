/*
 * Runs one database transaction from its snapshot of a meta page to its commit or rollback, and
 * copies and checks the file as that snapshot sees it. Changes gather in nodes; Commit rebalances
 * and spills them into page buffers, writes and syncs those, and writes the meta page last. Ending
 * the transaction passes through Close, which clears db_, so whatever is needed from the handle
 * must be taken first. The first fault is kept in failure_ and turns a later commit into a
 * rollback. The public Tx methods at the end forward to this implementation.
 */
#include "pagestore/tx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "pagestore/errors.h"
#include "pagestore/internal/bucket_impl.h"
#include "pagestore/internal/common/fault.h"
#include "pagestore/internal/db_impl.h"
#include "pagestore/internal/tx_impl.h"
#include "pagestore/node.h"
#include "pagestore/walk.h"
#include "util/clock.h"
#include "util/format.h"

namespace zovuduv::pagestore {

using common::ByteView;
using common::Fault;
using common::Meta;
using common::PageBuffer;

namespace {

// Gives misuse of a managed transaction the same error form as a thrown invariant fault, without
// throwing one.
util::Error AssertionError(const char* text) {
  return common::FaultToError(
      Fault(Fault::Kind::kInvariant, std::string("assertion failed: ") + text));
}

// Bytes per read of a copy, and the alignment of its buffer.
constexpr size_t kCopyChunk = 1 << 20;
constexpr size_t kCopyAlignment = 4096;

// Memory from an aligned new[] must go back through the delete[] that takes the same alignment;
// the default deleter of unique_ptr would call the plain one.
struct AlignedDelete {
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(kCopyAlignment)); }
};

}  // namespace

TxImpl::TxImpl(DBImpl* db, bool writable, const Meta& meta)
    : db_(db), writable_(writable), meta_(meta) {
  page_size_ = db->page_size_;
  root_ = &root_bucket_;
  root_->in_ = meta_.root;
  // A writer works under the id after the committed one: with a committed txid of 41 it runs as
  // 42, while a reader of the same meta reports 41.
  if (writable_) meta_.IncTxid();
  thread_ = std::this_thread::get_id();
}

// No exception may leave a destructor, so a plain rollback that throws falls back to
// RollbackInternal, which catches what the free-list work throws. A recorded failure goes there
// directly.
TxImpl::~TxImpl() {
  if (closed()) return;
  if (failure_) {
    RollbackInternal();
  } else {
    try {
      RollbackPlain();
    } catch (...) {
      RollbackInternal();
    }
  }
}

int64_t TxImpl::ID() const { return closed() ? -1 : static_cast<int64_t>(meta_.txid); }

// Uses the transaction's own copies of the mark and the page size, so it still answers after
// Close: a mark of 10 with 4096-byte pages gives 40960.
int64_t TxImpl::Size() const { return static_cast<int64_t>(meta_.pgid) * page_size_; }

pagestore::Cursor TxImpl::Cursor() { return root_->Cursor(); }

// Adds the live cursor count, which is kept outside stats_. Close of a writer folds that count
// into stats_ and zeroes it, so it is not counted twice here.
TxStats TxImpl::Stats() const {
  TxStats s;
  s.Add(stats_);
  s.IncCursorCount(cursor_count_);
  return s;
}

BucketStructure TxImpl::Inspect() { return root_->Inspect(); }

BucketImpl* TxImpl::Bucket(std::string_view name) { return root_->GetBucket(name); }

util::Result<BucketImpl*> TxImpl::CreateBucket(std::string_view name) {
  return root_->CreateBucket(name);
}

util::Result<BucketImpl*> TxImpl::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}

util::Result<> TxImpl::DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }

util::Result<> TxImpl::MoveBucket(std::string_view name, BucketImpl* source, BucketImpl* target) {
  if (source == nullptr) source = root_;
  if (target == nullptr) target = root_;
  return source->MoveBucket(name, target);
}

util::Result<> TxImpl::ForEach(
    const std::function<util::Result<>(std::string_view name, pagestore::Bucket* b)>& fn) {
  return root_->ForEach([&](std::string_view k, std::optional<std::string_view>) {
    return fn(k, root_->GetBucket(k));
  });
}

int64_t TxImpl::NanosSince(util::MonoTime start) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(db_->clock().MonotonicNow() - start)
      .count();
}

// Keeps the first failure but returns the error it was given: after two faults the second caller
// sees the second error, while Commit and Rollback later report the first.
util::Error TxImpl::Fail(const util::Error& err) {
  if (!failure_) failure_ = err;
  return err;
}

// ---- Commit and rollback ----

util::Result<> TxImpl::Commit() {
  // db_ is null after Close and the closed check comes later, so the logger is obtained from a
  // static call. The reference is also needed after a commit has cleared db_.
  pagestore::Logger& logger = DB::LoggerOf(db_);
  const bool log = &logger != &DiscardLogger();
  // Taken before the commit, because ID() gives -1 once the transaction is closed and the closing
  // log lines still name it.
  const int64_t id = ID();
  if (log) logger.Debugf("Committing transaction %d", id);
  util::Result<> r = [&]() -> util::Result<> {
    // Recording the refusal as a failure makes RunManaged roll back even when the callback ignores
    // this error and returns success.
    if (managed_) return Fail(AssertionError("managed tx commit not allowed"));
    if (closed()) return ErrTxClosed();
    if (!writable_) return ErrTxNotWritable();
    try {
      return CommitImpl();
    } catch (const Fault& fault) {
      const util::Error err = Fail(common::FaultToError(fault));
      RollbackInternal();
      return err;
    } catch (...) {
      const util::Error err = Fail(common::CurrentExceptionToError());
      RollbackInternal();
      return err;
    }
  }();
  if (log) {
    if (r.ok()) {
      logger.Debugf("Committing transaction %d successfully", id);
    } else {
      logger.Errorf("Committing transaction failed: %v", r.error());
    }
  }
  return r;
}

// Each step that returns an error rolls back before passing it on, so the caller gets back a
// closed transaction; faults thrown from here are handled the same way by Commit.
util::Result<> TxImpl::CommitImpl() {
  pagestore::Logger& logger = db_->Logger();
  if (failure_) {
    RollbackInternal();
    return *failure_;
  }

  util::MonoTime start = db_->clock().MonotonicNow();
  // Rebalancing comes before spilling because the spill assigns pages to the nodes as they then
  // stand.
  root_->Rebalance();
  if (stats_.GetRebalance() > 0) stats_.IncRebalanceTime(NanosSince(start));

  // Allocations during the spill and for the free list raise meta_.pgid in place, so the old mark
  // must be saved now to tell later whether the file has to grow.
  const Pgid old_hwm = meta_.pgid;
  start = db_->clock().MonotonicNow();
  if (auto r = MapForSpill(); !r.ok()) {
    logger.Errorf("spilling data onto dirty pages failed: %v", r.error());
    RollbackInternal();
    return r.error();
  }
  if (auto r = root_->Spill(); !r.ok()) {
    logger.Errorf("spilling data onto dirty pages failed: %v", r.error());
    RollbackInternal();
    return r.error();
  }
  stats_.IncSpillTime(NanosSince(start));

  // The spill moved the root bucket to a new page; without this copy the new meta would still name
  // the old tree.
  meta_.root.root = root_->in_.root;

  // The new state does not reference the old free-list page.
  if (meta_.IsFreelistPersisted()) db_->freelist_->Free(meta_.txid, PageById(meta_.freelist));
  // The old list page was freed just above, before CommitFreelist, so that the list being sized
  // and written already accounts for it.
  if (db_->no_freelist_sync_) {
    meta_.freelist = common::kPgidNoFreelist;
  } else if (auto r = CommitFreelist(); !r.ok()) {
    logger.Errorf("committing freelist failed: %v", r.error());
    RollbackInternal();
    return r.error();
  }

  // The file grows before any page is written. A mark raised from 100 to 120 with 4096-byte pages
  // asks for 121 * 4096 = 495616 bytes.
  if (meta_.pgid > old_hwm) {
    if (auto r = db_->Grow((meta_.pgid + 1) * uint64_t{page_size_}); !r.ok()) {
      logger.Errorf("growing db size failed, pgid: %d, pagesize: %d, error: %v", meta_.pgid,
                    page_size_, r.error());
      RollbackInternal();
      return r.error();
    }
  }

  start = db_->clock().MonotonicNow();
  // The data pages must be written and synced before the meta page. In the other order a crash
  // could leave a meta that names pages which never reached the disk.
  if (auto r = WritePages(); !r.ok()) {
    logger.Errorf("writing data failed: %v", r.error());
    RollbackInternal();
    return r.error();
  }

  // Placed after the data write and before the meta write, so a finding can still stop the commit
  // while the previous meta describes the database.
  if (db_->strict_mode_) RunStrictCheck();

  // The pages below the new mark are on disk now: a meta naming them is believable.
  // Only this commit writes it, so the read and the store need no compare-exchange.
  db_->meta_pgid_limit_.store(std::max<uint64_t>(db_->meta_pgid_limit_.load(), meta_.pgid));
  if (auto r = WriteMetaPage(); !r.ok()) {
    logger.Errorf("writeMeta failed: %v", r.error());
    RollbackInternal();
    return r.error();
  }
  stats_.IncWriteTime(NanosSince(start));

  // Handlers run after Close has released the writer gate, so they see a closed transaction and do
  // not hold up the next writer.
  Close();
  for (const auto& handler : commit_handlers_) handler();
  return util::Ok();
}

// Estimates from below how many new pages the spill will ask for. One stack walks the open
// buckets, a second the loaded nodes of each; pages already owned by a node are subtracted because
// it may reuse them. Nothing is changed.
uint64_t TxImpl::MinSpillPages() {
  const uint64_t page = page_size_;
  uint64_t pages = 0;
  std::vector<BucketImpl*> buckets = {root_};
  std::vector<const Node*> nodes;
  while (!buckets.empty()) {
    BucketImpl* b = buckets.back();
    buckets.pop_back();
    // Nested buckets are pushed before the skip below, so a bucket without loaded nodes still has
    // its open children counted.
    for (const auto& [name, child] : b->buckets_) buckets.push_back(child);
    // An inline bucket is written into its parent's leaf, which counts it.
    if (b->root_node_ == nullptr || (b != root_ && b->Inlineable())) continue;
    // The spill stores the headers of the open nested buckets anew, in the leaves that hold
    // them: those leaves can still shrink.
    const bool headers_change = b->buckets_.begin() != b->buckets_.end();
    nodes.push_back(b->root_node_->Root());
    while (!nodes.empty()) {
      const Node* n = nodes.back();
      nodes.pop_back();
      nodes.insert(nodes.end(), n->children.begin(), n->children.end());
      // A piece equal to the node's old page may keep it; every other piece needs new pages.
      const uint64_t kept = n->pgid != 0 ? uint64_t{PageById(n->pgid).overflow()} + 1 : 0;
      uint64_t size = common::kPageHeaderSize;
      bool fixed = n->is_leaf;
      if (!n->is_leaf || headers_change) {
        for (const common::Inode& in : n->inodes) {
          // Once the bucket has open nested buckets, every bucket entry in the leaf is treated as
          // one that may shrink, and a single such entry takes the leaf out of the fixed case.
          const bool header = (in.flags & common::kBucketLeafFlag) != 0 && headers_change;
          fixed &= !header;
          // A stored header takes at least its fixed part.
          size += common::kPageElementSize + in.key.size() +
                  (header ? std::min(in.value.size(), common::kInBucketSize) : in.value.size());
        }
      }
      if (fixed) {
        // A leaf's entries stay as they are until it is split: its pieces are known now, and
        // at the fill fraction they take more pages than its bytes do.
        const uint64_t pieces = n->PiecePages(page);
        // Guards the unsigned subtraction: three pieces with one page kept add 2, and a node that
        // now needs fewer pages than it had adds nothing.
        if (pieces > kept) pages += pieces - kept;
      } else if (size > kept * page) {
        // A branch still gains the entries of its children's new pieces, and a leaf of headers
        // may still shrink: their bytes now, each header at its least.
        pages += (size - kept * page + page - 1) / page;
      }
    }
  }
  return pages;
}

util::Result<> TxImpl::MapForSpill() {
  // A commit of many pages would otherwise remap once per doubling of the mapping while it
  // spills, walking (and perhaps copying) its nodes each time. The count is a lower bound, so
  // the mapping ends at the size the allocations ask for, as it would without this.
  const uint64_t need = MinSpillPages();
  const uint64_t free = db_->freelist_->FreeCount();
  // Besides saving a remap, this keeps the unsigned need - free below from wrapping around.
  if (need <= free) return util::Ok();
  // Assumes that every free page gets used and only the rest raises the mark: with a mark of 1000,
  // need 300 and free 50, it asks for (1000 + 250 + 1) * 4096 = 5124096 bytes.
  const uint64_t min_size = (meta_.pgid + (need - free) + 1) * uint64_t{page_size_};
  if (min_size < db_->datasz_) return util::Ok();
  if (auto r = db_->Mmap(min_size); !r.ok()) {
    return util::Errorf("mmap allocate error: %w", r.error());
  }
  return util::Ok();
}

util::Result<> TxImpl::Rollback() {
  return common::CatchFaults([&]() -> util::Result<> {
    if (managed_) return Fail(AssertionError("managed tx rollback not allowed"));
    if (closed()) return ErrTxClosed();
    // The failure is looked at only after the closed check, so a second Rollback returns the
    // closed error and not the old fault again.
    if (failure_) {
      // The caller learns that what it read was cut short, not only that the rollback ran.
      const util::Error failure = *failure_;
      RollbackInternal();
      return failure;
    }
    RollbackPlain();
    return util::Ok();
  });
}

// The rollback for a transaction that met no fault: undoing this txid in the in-memory free list
// is enough, and nothing is read back from the file.
void TxImpl::RollbackPlain() {
  if (closed()) return;
  if (writable_) db_->freelist_->Rollback(meta_.txid);
  Close();
}

// The rollback after a failure, which may have struck at any step of a commit, so the free list is
// also reloaded. Calling it on a closed transaction does nothing, which lets error paths call it
// without checking.
void TxImpl::RollbackInternal() {
  if (closed()) return;
  if (writable_) {
    // Whatever is thrown in here is recorded and swallowed, because Close below must still run: it
    // releases the writer gate, and without that no other writer could start.
    try {
      // A meta page that reached the file (its flush failed, or a failed write put its first
      // sector down) makes the commit visible: the pages it freed stay pending for the readers
      // of older states instead of returning to the free list at once.
      const bool visible = db_->data_ != nullptr && db_->meta().txid == meta_.txid;
      if (!visible) db_->freelist_->Rollback(meta_.txid);
      if (db_->data_ != nullptr) db_->ReloadFreelist();
    } catch (const Fault& fault) {
      Fail(common::FaultToError(fault));
      ForgetFreePages();
    } catch (...) {
      Fail(common::CurrentExceptionToError());
      ForgetFreePages();
    }
  }
  Close();
}

// Declared noexcept because it runs inside the catch blocks of RollbackInternal, which must go on
// to Close.
void TxImpl::ForgetFreePages() noexcept {
  // The free list could not be rebuilt: hand out no free page until the next open, so that
  // nothing live can be overwritten.
  try {
    auto empty = freelist::NewFreelist(db_->freelist_type_);
    empty->Init({});
    db_->freelist_ = std::move(empty);
  } catch (...) {
  }
}

// Ends the transaction on every path, successful or not. The handle is kept in a local, since db_
// is cleared early while the statistics and the page pool are still needed.
void TxImpl::Close() {
  if (closed()) return;
  DBImpl* db = db_;
  if (writable_) {
    if (cursor_count_ != 0) {
      stats_.IncCursorCount(cursor_count_);
      cursor_count_ = 0;
    }
    // The free-list figures are read while the writer gate is still held; once it is released the
    // next writer may change the list.
    size_t free_n = 0, pending_n = 0, inuse = 0;
    if (db->freelist_ != nullptr) {
      free_n = db->freelist_->FreeCount();
      pending_n = db->freelist_->PendingCount();
      inuse = db->freelist_->EstimatedWritePageSize();
    }
    db->rwtx_ = nullptr;
    db->dereference_writer_ = nullptr;
    db_ = nullptr;
    db->ReleaseWriterGate();
    // The gate is already released here, so the handle's statistics are guarded by their own lock.
    // With 30 free and 12 pending pages of 4096 bytes, free_alloc becomes 42 * 4096 = 172032.
    util::WriterLock lock(&db->statlock_);
    db->stats_.free_page_n = static_cast<int64_t>(free_n);
    db->stats_.pending_page_n = static_cast<int64_t>(pending_n);
    db->stats_.free_alloc = static_cast<int64_t>((free_n + pending_n) * page_size_);
    db->stats_.freelist_inuse = static_cast<int64_t>(inuse);
    db->stats_.tx_stats.Add(stats_);
  } else {
    // The cursor count stays apart (Stats adds it): RemoveTx folds it into the handle's.
    db_ = nullptr;
    db->RemoveTx(this);
  }
  // Only a transaction that did not get through WritePages still has buffers here, because that
  // step empties pages_.
  for (auto& [id, buf] : pages_) {
    if (db->page_pool_ != nullptr) db->page_pool_->Put(std::move(buf));
  }
  pages_.clear();
  // Large copies made by OwnedBytes live in these buffers. Views of them end with the transaction,
  // since the pool may hand the memory out again.
  for (PageBuffer& buf : owned_buffers_) {
    if (db->page_pool_ != nullptr) db->page_pool_->Put(std::move(buf));
  }
  owned_buffers_.clear();
}

// Runs the callback with Commit and Rollback barred, then ends the transaction itself. An error
// from the callback is returned as it is; a callback that reports success after a recorded failure
// gets that failure instead.
util::Result<> TxImpl::RunManaged(const std::function<util::Result<>(Tx&)>& fn) {
  try {
    managed_ = true;
    util::Result<> r = common::CatchFaults([&] { return fn(*this); });
    // Must be cleared before the Commit below, which would otherwise refuse its own caller.
    managed_ = false;
    if (!r.ok()) {
      if (failure_) {
        RollbackInternal();
      } else {
        RollbackPlain();
      }
      return r;
    }
    if (failure_) {
      RollbackInternal();
      return *failure_;
    }
    if (writable_) return Commit();
    RollbackPlain();
    return util::Ok();
  } catch (...) {
    // An exception may have skipped the reset above, so the flag is cleared here as well.
    managed_ = false;
    const util::Error err = Fail(common::CurrentExceptionToError());
    RollbackInternal();
    return err;
  }
}

// ---- Pages ----

common::Page TxImpl::DirtyPageById(Pgid id) const {
  {
    // Pages allocated by this transaction are looked up first: until they are written, their
    // contents exist only in pages_ and not in the mapped file.
    if (const auto it = pages_.find(id); it != pages_.end()) {
      const common::Page p(it->second.data(), it->second.size());
      p.FastCheck(id);
      return p;
    }
  }
  const common::Page p = db_->PageAt(id, meta_.pgid);
  p.FastCheck(id);
  return p;
}

util::Result<common::Page> TxImpl::Allocate(int count, bool zero) {
  // The mark is passed by address, so an allocation that finds no room among the free pages can
  // raise it for this transaction alone; other readers keep their own copy.
  auto buf = db_->Allocate(meta_.txid, count, &meta_.pgid, zero);
  if (!buf.ok()) {
    db_->Logger().Errorf("allocating failed, txid: %d, count: %d, error: %v", meta_.txid, count,
                         buf.error());
    return buf.error();
  }
  // Read before the buffer is moved into the map. A run of several pages is one entry under its
  // first id, and the returned view points into that entry, so it lasts until WritePages or Close
  // takes the buffer away.
  const Pgid id = buf->page().id();
  auto [it, inserted] = pages_.insert_or_assign(id, std::move(buf).value());
  stats_.IncPageCount(count);
  stats_.IncPageAlloc(int64_t{count} * page_size_);
  return it->second.page();
}

util::Result<> TxImpl::WritePages() {
  // Taking the map over makes later lookups in this transaction go to the mapped file. Being
  // ordered by id, it also presents the pages in ascending file order.
  std::map<Pgid, PageBuffer> pages = std::move(pages_);
  pages_.clear();
  ZV_RETURN_IF_ERROR(db_->WritePageBuffers(pages, &stats_));
  ZV_RETURN_IF_ERROR(db_->SyncData());
  // Buffers return to the pool only after the sync has succeeded; on an error they are released
  // with the local map.
  for (auto& [id, buf] : pages) {
    db_->page_pool_->Put(std::move(buf));
  }
  return util::Ok();
}

util::Result<> TxImpl::WriteMetaPage() { return db_->WriteMeta(&meta_, &stats_); }

util::Result<> TxImpl::CommitFreelist() {
  // The division rounds down and the added page takes the remainder: an estimate of 10000 bytes
  // with 4096-byte pages gives 2 + 1 = 3, and one of exactly 4096 gives 2.
  const size_t count = db_->freelist_->EstimatedWritePageSize() / page_size_ + 1;
  ZV_ASSIGN_OR_RETURN(common::Page p, Allocate(static_cast<int>(count)));
  db_->freelist_->Write(p);
  meta_.freelist = p.id();
  return util::Ok();
}

// ---- Memory ----

Node* TxImpl::NewNode(BucketImpl* bucket, bool is_leaf, Node* parent) {
  // Created on first use, so a transaction that loads no node does not pay for it. A deque keeps
  // its elements in place when it grows at the end, so the returned pointers stay valid.
  if (node_arena_ == nullptr) node_arena_ = std::make_unique<std::deque<Node>>();
  return &node_arena_->emplace_back(bucket, is_leaf, parent);
}

// The first bucket sits inside the transaction and needs no allocation. Later ones are held by
// pointer, so growth of the vector does not move them.
BucketImpl* TxImpl::NewBucket() {
  if (!first_bucket_) return &first_bucket_.emplace(this);
  bucket_arena_.push_back(std::make_unique<BucketImpl>(this));
  return bucket_arena_.back().get();
}

ByteView TxImpl::Own(ByteView bytes) {
  if (bytes.empty()) return {};
  uint8_t* copy = OwnedBytes(bytes.size());
  std::memcpy(copy, bytes.data(), bytes.size());
  return ByteView(copy, bytes.size());
}

uint8_t* TxImpl::OwnedBytes(size_t size) {
  // Small copies share chunks, so that a put costs no allocation of its own; large ones get
  // their own block, uninitialised (they are overwritten at once).
  if (size > kByteChunk / 8) {
    if (db_ != nullptr && db_->page_pool_ != nullptr) {
      owned_buffers_.push_back(db_->page_pool_->Get(size, false));
      return owned_buffers_.back().data();
    }
    byte_arena_.push_back(std::make_unique_for_overwrite<uint8_t[]>(size));
    return byte_arena_.back().get();
  }
  // The rest of the old chunk is given up. It is smaller than the request, and so less than an
  // eighth of a chunk is lost each time.
  if (size > chunk_left_) {
    byte_arena_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kByteChunk));
    chunk_next_ = byte_arena_.back().get();
    chunk_left_ = kByteChunk;
  }
  uint8_t* out = chunk_next_;
  chunk_next_ += size;
  chunk_left_ -= size;
  return out;
}

ByteView TxImpl::Own(std::string_view bytes) {
  return Own(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// ---- Copies ----

util::Result<int64_t> TxImpl::WriteTo(const Writer& write) {
  return common::CatchFaults([&]() -> util::Result<int64_t> {
    if (closed()) return ErrTxClosed();
    std::unique_ptr<File> own;
    // OpenCopySource may succeed with a null handle, which means reading through the database's
    // own file.
    if (write_flag_ != 0) {
      ZV_ASSIGN_OR_RETURN(own, OpenCopySource());
    }
    util::Result<int64_t> written = WriteImage(own != nullptr ? *own : *db_->file_, write);
    if (own != nullptr) {
      util::Result<> r = own->Close();
      // An error of the copy itself takes precedence; a failed close is reported only when the
      // image was written.
      if (written.ok() && !r.ok()) return r.error();
    }
    return written;
  });
}

util::Result<std::unique_ptr<File>> TxImpl::OpenCopySource() {
  const std::string& path = db_->path_;
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<File> f, db_->env_->OpenForReading(path, write_flag_));
  // The path may name another file by now (replaced or moved away): only the file this
  // transaction sees may be copied.
  std::optional<util::Error> err;
  bool same = false;
  if (auto first = db_->file_->Id(); !first.ok()) {
    err = util::Errorf("failed to get fileInfo of the first file (%s): %w", db_->file_->name(),
                       first.error());
  } else if (auto second = f->Id(); !second.ok()) {
    err = util::Errorf("failed to get fileInfo of the second file (%s): %w", f->name(),
                       second.error());
  } else {
    same = *first == *second;
  }
  // When both identities were read but differ, err stays empty, and the warning below is logged
  // without a cause.
  if (same) return f;
  pagestore::Logger& logger = db_->Logger();
  if (auto r = f->Close(); !r.ok()) {
    logger.Errorf("failed to close the file (%s): %v", path, r.error());
  }
  logger.Warningf("The underlying file has changed, so reuse the already opened file (%s): %v",
                  path, err);
  return std::unique_ptr<File>();
}

// Builds both meta pages afresh from the snapshot and then streams the other pages from the file.
// The meta pages in the file are not copied, since later commits overwrite them.
util::Result<int64_t> TxImpl::WriteImage(File& source, const Writer& write) {
  PageBuffer buf(page_size_);
  common::Page p = buf.page();
  Meta m = meta_;
  auto put_meta = [&](Pgid id) {
    // The buffer serves both metas, so it is cleared each time. The checksum is computed again as
    // well, because the txid differs between the two.
    std::memset(buf.data(), 0, buf.size());
    p.set_id(id);
    p.set_flags(common::kMetaPageFlag);
    m.checksum = m.Sum64();
    m.Encode(buf.data() + common::kPageHeaderSize);
  };
  int64_t written = 0;
  // A reader of the copy finds two valid metas and takes meta 0.
  put_meta(0);
  if (auto r = write(std::span<const uint8_t>(buf.data(), buf.size())); !r.ok()) {
    return util::Errorf("meta 0 copy: %s", r.error().message());
  }
  written += page_size_;
  // Meta 1 must carry the lower id so that meta 0 wins: a snapshot with txid 42 gives 42 in meta 0
  // and 41 in meta 1.
  m.DecTxid();
  put_meta(1);
  if (auto r = write(std::span<const uint8_t>(buf.data(), buf.size())); !r.ok()) {
    return util::Errorf("meta 1 copy: %s", r.error().message());
  }
  written += page_size_;

  // The end comes from this transaction's mark and not from the file's length, which may have
  // grown since.
  const uint64_t end = meta_.pgid * uint64_t{page_size_};
  // Aligned to the memory page, so that a handle opened with O_DIRECT can read into it.
  const size_t chunk_size = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, end));
  const std::unique_ptr<uint8_t[], AlignedDelete> chunk(
      new (std::align_val_t(kCopyAlignment)) uint8_t[std::max<size_t>(chunk_size, 1)]);
  // Starts after the two meta pages. With a mark of 10 and 4096-byte pages, end is 40960 and one
  // read of 32768 bytes at offset 8192 finishes the copy; with the metas that makes 40960, the
  // value of Size().
  for (uint64_t off = 2 * uint64_t{page_size_}; off < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_size, end - off));
    ZV_ASSIGN_OR_RETURN(const size_t got, source.ReadAt(off, std::span<uint8_t>(chunk.get(), n)));
    // A file that ends below the mark fails the copy instead of yielding an image with missing
    // pages.
    if (got != n) return util::Errorf("copy: short read at offset %d", off);
    ZV_RETURN_IF_ERROR(write(std::span<const uint8_t>(chunk.get(), n)));
    written += static_cast<int64_t>(n);
    off += n;
  }
  return written;
}

util::Result<> TxImpl::Copy(const Writer& write) {
  auto r = WriteTo(write);
  if (!r.ok()) return r.error();
  return util::Ok();
}

util::Result<> TxImpl::CopyFile(const std::string& path, mode_t mode) {
  if (closed()) return ErrTxClosed();
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<File> f,
                      db_->env_->OpenFile(path, OpenMode::kReadWriteCreate, mode));
  // An existing file may be longer than the image, and its old tail would otherwise remain after
  // the copy.
  util::Result<> r = f->Truncate(0);
  uint64_t offset = 0;
  if (r.ok()) {
    auto n = WriteTo([&](std::span<const uint8_t> bytes) -> util::Result<> {
      ZV_RETURN_IF_ERROR(f->WriteAt(offset, bytes));
      offset += bytes.size();
      return util::Ok();
    });
    if (!n.ok()) r = n.error();
  }
  if (r.ok()) r = f->Sync();
  // The file is closed whatever happened before. The earliest error wins, and a close error is
  // returned only when the copy and the sync succeeded.
  auto closed_result = f->Close();
  if (!r.ok()) return r;
  return closed_result;
}

util::Result<std::optional<PageInfo>> TxImpl::Page(Pgid id) {
  return common::CatchFaults([&]() -> util::Result<std::optional<PageInfo>> {
    if (closed()) return ErrTxClosed();
    if (id >= meta_.pgid) return std::optional<PageInfo>();
    // The type reported below depends on the free list, so without a loaded one the call fails
    // instead of guessing.
    if (db_->freelist_ == nullptr || !db_->freelist_loaded_) return ErrFreePagesNotLoaded();
    const common::Page p = db_->PageAt(id, meta_.pgid);
    PageInfo info;
    info.id = static_cast<int64_t>(id);
    info.count = p.count();
    info.overflow_count = p.overflow();
    // The free list overrides the type recorded in the page, since a page can be free while its
    // bytes still describe its former use.
    info.type = db_->freelist_->Freed(id) ? "free" : p.Typ();
    return std::optional<PageInfo>(info);
  });
}

// ---- Consistency check ----

void TxImpl::Check(const CheckOptions& options,
                   const std::function<bool(const util::Error&)>& report) {
  // Once the callback has returned false it is not called again, not even by the final emit at the
  // end.
  bool stopped = false;
  auto emit = [&](const util::Error& e) {
    if (!stopped && !report(e)) stopped = true;
    return !stopped;
  };
  auto r = common::CatchFaults([&]() -> util::Result<> {
    if (closed()) return ErrTxClosed();
    ZV_RETURN_IF_ERROR(db_->LoadFreelist());
    const freelist::Freelist& list = *db_->freelist_;
    std::vector<Pgid> ids(list.Count());
    list.Copyall(ids);
    std::unordered_set<Pgid> freed;
    freed.reserve(ids.size());
    for (const Pgid id : ids) {
      // The set serves the walk and the leak search below; an id that is already in it was listed
      // twice and is reported.
      if (!freed.insert(id).second) {
        if (!emit(util::Errorf("page %d: already freed", id))) return util::Ok();
      }
    }
    const Pgid hwm = meta_.pgid;
    PageWalk walk([this](Pgid id) { return PageById(id); }, hwm, &freed, emit);
    // Pages 0 and 1 hold the metas. No tree refers to them, so without these marks the search
    // below would report them as unreachable.
    walk.MarkReachable(0);
    walk.MarkReachable(1);
    if (meta_.IsFreelistPersisted()) {
      uint32_t overflow = 0;
      try {
        overflow = PageById(meta_.freelist).overflow();
      } catch (const Fault& fault) {
        // A damaged free-list page becomes a finding and the check goes on, counting that page
        // alone with an overflow of 0.
        if (!emit(util::Error(fault.message()))) return util::Ok();
      }
      walk.MarkReachable(meta_.freelist, overflow);
    }
    if (options.page_id == 0) {
      if (!walk.CheckBucket(meta_.root.root)) return util::Ok();
      // Lost pages can be found only after the whole tree has been walked; a walk of one subtree
      // leaves the pages of all others unmarked.
      for (Pgid i = 0; i < hwm; ++i) {
        if (!walk.reachable(i) && !freed.contains(i)) {
          if (!emit(util::Errorf("page %d: unreachable unfreed", i))) return util::Ok();
        }
      }
    } else if (options.page_id > 1 && options.page_id < hwm) {
      walk.CheckBucket(options.page_id);
    } else {
      emit(util::Errorf("page ID (%d) out of range [%d, %d)", options.page_id, 2, hwm));
    }
    return util::Ok();
  });
  // A closed transaction or a fault during the walk also reaches the caller as a finding, because
  // this function returns nothing.
  if (!r.ok()) emit(r.error());
}

std::vector<util::Error> TxImpl::Check(const CheckOptions& options) {
  std::vector<util::Error> findings;
  Check(options, [&](const util::Error& e) {
    findings.push_back(e);
    return true;
  });
  return findings;
}

// Joins the findings, one per line, into a single failure, so that the commit error shows all of
// them.
void TxImpl::RunStrictCheck() {
  std::string texts;
  for (const util::Error& e : Check()) {
    if (!texts.empty()) texts += "\n";
    texts += e.message();
  }
  if (!texts.empty()) common::Panic("check fail: " + texts);
}

// ---- The public transaction ----

Tx::~Tx() = default;

// These methods are not virtual: Impl casts to the one derived class, and each call forwards to
// its method of the same name.
int64_t Tx::ID() const { return Impl(*this).ID(); }

pagestore::DB* Tx::DB() const { return Impl(*this).DB(); }

int64_t Tx::Size() const { return Impl(*this).Size(); }

bool Tx::Writable() const { return Impl(*this).Writable(); }

bool Tx::closed() const { return Impl(*this).closed(); }

pagestore::Cursor Tx::Cursor() { return Impl(*this).Cursor(); }

TxStats Tx::Stats() const { return Impl(*this).Stats(); }

BucketStructure Tx::Inspect() { return Impl(*this).Inspect(); }

pagestore::Bucket* Tx::RootBucket() { return Impl(*this).RootBucket(); }

pagestore::Bucket* Tx::Bucket(std::string_view name) { return Impl(*this).Bucket(name); }

util::Result<pagestore::Bucket*> Tx::CreateBucket(std::string_view name) {
  ZV_ASSIGN_OR_RETURN(BucketImpl * b, Impl(*this).CreateBucket(name));
  // Callers get the public base type, so the implementation pointer is unwrapped and converted; an
  // error has already returned through the macro.
  return static_cast<pagestore::Bucket*>(b);
}

util::Result<pagestore::Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  ZV_ASSIGN_OR_RETURN(BucketImpl * b, Impl(*this).CreateBucketIfNotExists(name));
  return static_cast<pagestore::Bucket*>(b);
}

util::Result<> Tx::DeleteBucket(std::string_view name) { return Impl(*this).DeleteBucket(name); }

util::Result<> Tx::MoveBucket(std::string_view name, pagestore::Bucket* source,
                              pagestore::Bucket* target) {
  return Impl(*this).MoveBucket(name, Impl(source), Impl(target));
}

util::Result<> Tx::ForEach(
    const std::function<util::Result<>(std::string_view name, pagestore::Bucket* b)>& fn) {
  return Impl(*this).ForEach(fn);
}

void Tx::OnCommit(std::function<void()> fn) { Impl(*this).OnCommit(std::move(fn)); }

util::Result<> Tx::Commit() { return Impl(*this).Commit(); }

util::Result<> Tx::Rollback() { return Impl(*this).Rollback(); }

int Tx::write_flag() const { return Impl(*this).write_flag(); }

void Tx::set_write_flag(int flags) { Impl(*this).set_write_flag(flags); }

util::Result<int64_t> Tx::WriteTo(const Writer& write) { return Impl(*this).WriteTo(write); }

util::Result<> Tx::Copy(const Writer& write) { return Impl(*this).Copy(write); }

util::Result<> Tx::CopyFile(const std::string& path, mode_t mode) {
  return Impl(*this).CopyFile(path, mode);
}

util::Result<std::optional<PageInfo>> Tx::Page(Pgid id) { return Impl(*this).Page(id); }

void Tx::Check(const CheckOptions& options, const std::function<bool(const util::Error&)>& report) {
  Impl(*this).Check(options, report);
}

std::vector<util::Error> Tx::Check(const CheckOptions& options) {
  return Impl(*this).Check(options);
}

}  // namespace zovuduv::pagestore
