// TxImpl: the transaction behind the public `Tx` (tx.h documents the operations).
//
// It owns everything the transaction makes: nodes, buckets, dirty pages and copied bytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pagestore/env.h"
#include "pagestore/internal/bucket_impl.h"
#include "pagestore/internal/common/fault.h"
#include "pagestore/internal/common/meta.h"
#include "pagestore/internal/common/page.h"
#include "pagestore/internal/common/page_buffer.h"
#include "pagestore/internal/common/types.h"
#include "pagestore/internal/db_impl.h"
#include "pagestore/tx.h"
#include "pagestore/tx_stats.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::pagestore {

class DBImpl;
class CursorImpl;
struct Node;

class TxImpl final : public Tx {
 public:
  // `meta` is the handle's current meta (read under its metalock_).
  TxImpl(DBImpl* db, bool writable, const common::Meta& meta);
  ~TxImpl() override;

  // The public operations.
  int64_t ID() const;
  DBImpl* DB() const { return db_; }
  int64_t Size() const;
  bool Writable() const { return writable_; }
  bool closed() const { return db_ == nullptr; }
  pagestore::Cursor Cursor();
  TxStats Stats() const;
  BucketStructure Inspect();
  BucketImpl* RootBucket() { return root_; }
  BucketImpl* Bucket(std::string_view name);
  util::Result<BucketImpl*> CreateBucket(std::string_view name);
  util::Result<BucketImpl*> CreateBucketIfNotExists(std::string_view name);
  util::Result<> DeleteBucket(std::string_view name);
  util::Result<> MoveBucket(std::string_view name, BucketImpl* source, BucketImpl* target);
  util::Result<> ForEach(
      const std::function<util::Result<>(std::string_view name, pagestore::Bucket* b)>& fn);
  void OnCommit(std::function<void()> fn) { commit_handlers_.push_back(std::move(fn)); }
  util::Result<> Commit();
  util::Result<> Rollback();
  int write_flag() const { return write_flag_; }
  void set_write_flag(int flags) { write_flag_ = flags; }
  util::Result<int64_t> WriteTo(const Writer& write);
  util::Result<> Copy(const Writer& write);
  util::Result<> CopyFile(const std::string& path, mode_t mode);
  util::Result<std::optional<PageInfo>> Page(Pgid id);
  void Check(const CheckOptions& options, const std::function<bool(const util::Error&)>& report);
  std::vector<util::Error> Check(const CheckOptions& options = {});

  // Runs `fn` as a managed transaction and commits (or, for a read-only one, rolls back).
  util::Result<> RunManaged(const std::function<util::Result<>(Tx&)>& fn);

 private:
  friend class DBImpl;
  friend class BucketImpl;
  friend class CursorImpl;
  friend struct Node;

  util::Result<> CommitImpl();
  // The pages the spill of the materialised nodes takes from the allocator at least: the
  // pieces of each leaf beyond what its old page held; by their bytes a branch (before it gains
  // the entries of its children's pieces) and a leaf holding headers of open nested buckets.
  uint64_t MinSpillPages();
  // Remaps once before a spill that certainly grows the high-water mark past the mapping.
  util::Result<> MapForSpill();
  // Undoes the transaction after a failed commit step or a fault: the free-page list returns to
  // the last committed state. Never throws.
  void RollbackInternal();
  // The public rollback without its checks.
  void RollbackPlain();
  void Close();
  void ForgetFreePages() noexcept;
  // Marks the transaction failed by `err` (the first one wins) and returns it.
  util::Error Fail(const util::Error& err);
  // Runs `fn` (returning a Result), turning a fault into a failed transaction.
  template <typename F>
  auto Guard(F&& fn) -> decltype(fn());
  // Nanoseconds of the handle's clock since `start`.
  int64_t NanosSince(util::MonoTime start) const;

  // Page `id` (a dirty page of this transaction, else the mapping), fast-checked.
  common::Page PageById(Pgid id) const {
    if (pages_.empty()) {
      const common::Page p = db_->PageAt(id, meta_.pgid);
      p.FastCheck(id);
      return p;
    }
    return DirtyPageById(id);
  }
  common::Page DirtyPageById(Pgid id) const;
  // A writable buffer of `count` fresh pages, kept until the commit writes it.
  // `zero` as for DBImpl::Allocate.
  util::Result<common::Page> Allocate(int count, bool zero = true);
  util::Result<> WritePages();
  util::Result<> WriteMetaPage();
  util::Result<> CommitFreelist();
  void RunStrictCheck();
  // With a write flag: a handle of its own on the database file for a copy, or null (after a
  // warning) when the path names another file now.
  util::Result<std::unique_ptr<File>> OpenCopySource();
  // The copy itself, read from `source`.
  util::Result<int64_t> WriteImage(File& source, const Writer& write);

  // Memory this transaction owns: nodes, buckets and copied bytes.
  Node* NewNode(BucketImpl* bucket, bool is_leaf, Node* parent);
  BucketImpl* NewBucket();
  common::ByteView Own(common::ByteView bytes);
  common::ByteView Own(std::string_view bytes);
  // Whether `bytes` lie in the mapping (which a remap replaces).
  bool InMapping(common::ByteView bytes) const {
    const auto at = reinterpret_cast<uintptr_t>(bytes.data());
    const auto begin = reinterpret_cast<uintptr_t>(db_->data_);
    return at - begin < db_->datasz_ && !bytes.empty();
  }
  // A copy of `bytes` when they lie in the mapping, else `bytes`.
  common::ByteView OwnMapped(common::ByteView bytes) {
    return InMapping(bytes) ? Own(bytes) : bytes;
  }
  // `size` bytes (not zeroed) that live as long as the transaction.
  uint8_t* OwnedBytes(size_t size);

  DBImpl* db_;
  const bool writable_;
  // Whether the writer's nodes or inline buckets may hold views into the mapping: set where
  // such views enter (a node read from a page, a Put of mapped bytes, an inline bucket opened),
  // cleared by a remap's dereference. A remap with none walks the nodes without copying.
  bool mapped_views_ = true;
  bool managed_ = false;
  int write_flag_ = 0;
  common::Meta meta_;
  BucketImpl* root_ = nullptr;
  std::map<Pgid, common::PageBuffer> pages_;
  TxStats stats_;
  // Cursors made so far and not yet in stats_: a point read makes one or two, and an atomic
  // addition each would cost more than the rest of a cached read. Only the thread using the
  // transaction touches it; Stats adds it, and it reaches the handle's statistics when the
  // transaction ends (Close for the writable one, RemoveTx for a read-only one).
  int64_t cursor_count_ = 0;
  // The reader slot a read-only transaction holds the mapping in, or -1 (counted in instead).
  int reader_slot_ = -1;
  std::vector<std::function<void()>> commit_handlers_;
  std::optional<util::Error> failure_;
  std::thread::id thread_;
  // The page size (kept after close for the arithmetic of late callers).
  uint32_t page_size_ = 0;

  // Made on first use: read-only transactions need no nodes.
  std::unique_ptr<std::deque<Node>> node_arena_;
  std::vector<std::unique_ptr<BucketImpl>> bucket_arena_;
  BucketImpl root_bucket_{this};
  // The first bucket opened: most transactions open one, and then allocate none.
  std::optional<BucketImpl> first_bucket_;
  std::vector<std::unique_ptr<uint8_t[]>> byte_arena_;
  // Large copies, in buffers of the handle's pool (returned when the transaction closes).
  std::vector<common::PageBuffer> owned_buffers_;
  static constexpr size_t kByteChunk = 64 * 1024;
  uint8_t* chunk_next_ = nullptr;
  size_t chunk_left_ = 0;
};

template <typename F>
auto TxImpl::Guard(F&& fn) -> decltype(fn()) {
  // After a fault the transaction's nodes may be half changed: nothing more is done with them.
  if (failure_) return *failure_;
  try {
    return fn();
  } catch (const common::Fault& fault) {
    return Fail(common::FaultToError(fault));
  } catch (...) {
    return Fail(common::CurrentExceptionToError());
  }
}

// Room for one transaction on the stack (a View's). Unlike std::optional, whose empty state
// zeroes the whole object (about 1 KiB, on every read), nothing is written before a
// transaction is made in it.
class StackTx {
 public:
  StackTx() {}
  ~StackTx() {
    if (tx_ != nullptr) tx_->~TxImpl();
  }
  StackTx(const StackTx&) = delete;
  StackTx& operator=(const StackTx&) = delete;

  TxImpl* Make(DBImpl* db, bool writable, const common::Meta& meta) {
    tx_ = new (bytes_) TxImpl(db, writable, meta);
    return tx_;
  }
  TxImpl* get() const { return tx_; }

 private:
  alignas(TxImpl) unsigned char bytes_[sizeof(TxImpl)];
  TxImpl* tx_ = nullptr;
};

// The implementation behind a public transaction.
inline TxImpl& Impl(Tx& tx) { return static_cast<TxImpl&>(tx); }
inline const TxImpl& Impl(const Tx& tx) { return static_cast<const TxImpl&>(tx); }

}  // namespace zovuduv::pagestore
