// The transaction side of the database handle: begin and end, the managed runs and Batch.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "pagestore/errors.h"
#include "pagestore/internal/bucket_impl.h"
#include "pagestore/internal/common/fault.h"
#include "pagestore/internal/db_impl.h"
#include "pagestore/internal/tx_impl.h"

namespace zovuduv::pagestore {

void DBImpl::LogBegin(bool writable, const util::Error* error) const {
  if (error == nullptr) {
    logger_->Debugf("Starting a new transaction [writable: %t] successfully", writable);
  } else {
    logger_->Errorf("Starting a new transaction [writable: %t] failed: %v", writable, *error);
  }
}

util::Result<std::unique_ptr<TxImpl>> DBImpl::Begin(bool writable) {
  const bool log = logging();
  if (log) logger_->Debugf("Starting a new transaction [writable: %t]", writable);
  auto r = common::CatchFaults([&] { return writable ? BeginRWTx() : BeginTx(); });
  if (log) LogBegin(writable, r.ok() ? nullptr : &r.error());
  return r;
}

namespace {

// Where this thread's last read-only transaction found a free reader slot: threads keep to
// slots of their own, so a claim rarely meets another thread's cache line.
thread_local int reader_slot_hint = -1;

int ReaderSlotHint() {
  if (reader_slot_hint < 0) {
    reader_slot_hint = static_cast<int>(std::hash<std::thread::id>()(std::this_thread::get_id()) %
                                        MapLock::kSlots);
  }
  return reader_slot_hint;
}

}  // namespace

void DBImpl::PublishMeta(const common::Meta& m) {
  const uint64_t seq = published_seq_.load(std::memory_order_relaxed);
  if ((seq & 1) == 0 || data_ == nullptr) return;
  uint64_t words[kMetaWords];
  std::memcpy(words, &m, sizeof m);
  for (size_t i = 0; i < kMetaWords; ++i) {
    published_meta_[i].store(words[i], std::memory_order_relaxed);
  }
  for (size_t page = 0; page < 2; ++page) {
    const uint8_t* record = data_ + page * page_size_ + common::kPageHeaderSize;
    for (size_t i = 0; i < kRecordWords; ++i) {
      published_records_[page][i].store(common::LoadU64(record + 8 * i), std::memory_order_relaxed);
    }
  }
  published_seq_.store(seq + 1, std::memory_order_release);
}

void DBImpl::UnpublishMeta() {
  const uint64_t seq = published_seq_.load(std::memory_order_relaxed);
  if ((seq & 1) != 0) return;
  // Sequentially consistent: a reader whose slot claim comes before this store in that order
  // is seen by every later writer's scan of the slots.
  published_seq_.store(seq + 1, std::memory_order_seq_cst);
  // The record's words change only after this (a reader that copied them in between finds the
  // sequence changed).
  std::atomic_thread_fence(std::memory_order_release);
}

TxImpl* DBImpl::BeginTxFast(const std::function<TxImpl*(const common::Meta&)>& make) {
  const uint64_t seq = published_seq_.load(std::memory_order_acquire);
  if ((seq & 1) != 0) return nullptr;
  uint64_t words[kMetaWords];
  for (size_t i = 0; i < kMetaWords; ++i) {
    words[i] = published_meta_[i].load(std::memory_order_relaxed);
  }
  // A txid of 0 (only from a damaged file) cannot tag a slot.
  constexpr size_t kTxidWord = offsetof(common::Meta, txid) / sizeof(uint64_t);
  const Txid txid = words[kTxidWord];
  if (txid == 0) return nullptr;
  int slot = ReaderSlotHint();
  if (!mmaplock_.TryLockSharedSlot(txid, &slot)) return nullptr;
  // A close or remap that ran between the first load and the claim has unmapped what the
  // words point into: the mapping is touched only once the claim shows none did.
  if (published_seq_.load(std::memory_order_seq_cst) != seq) {
    mmaplock_.UnlockSharedSlot(slot);
    return nullptr;
  }
  // Made from the words only now: the claim has drained the stores of the words, which a
  // wider load right after them would have to wait for.
  common::Meta m;
  std::memcpy(&m, words, sizeof m);
  // The meta records must still be the bytes the published meta was chosen from (only this
  // handle's writer changes them, and it unpublishes first; anything else is damage, which the
  // slow way validates).
  bool same = true;
  for (size_t page = 0; page < 2; ++page) {
    const uint8_t* record = data_ + page * page_size_ + common::kPageHeaderSize;
    for (size_t i = 0; i < kRecordWords; ++i) {
      same &= common::LoadU64(record + 8 * i) ==
              published_records_[page][i].load(std::memory_order_relaxed);
    }
  }
  // The slot's claim is ordered before this load: a meta written after it unpublishes first,
  // so a writer that did not see the slot has not begun from a newer state yet (its release of
  // pending pages then keeps what this reader sees).
  std::atomic_thread_fence(std::memory_order_acquire);
  same &= published_seq_.load(std::memory_order_seq_cst) == seq;
  if (!same) {
    mmaplock_.UnlockSharedSlot(slot);
    return nullptr;
  }
  TxImpl* tx;
  try {
    tx = make(m);
  } catch (...) {
    mmaplock_.UnlockSharedSlot(slot);
    throw;
  }
  tx->reader_slot_ = slot;
  reader_slot_hint = slot;
  std::atomic<int64_t>& n = slot_counters_[slot].tx_n;
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return tx;
}

util::Result<TxImpl*> DBImpl::BeginTxWith(const std::function<TxImpl*(const common::Meta&)>& make) {
  if (TxImpl* tx = BeginTxFast(make); tx != nullptr) return tx;
  metalock_.Lock();
  // Held shared until the transaction ends (RemoveTx).
  mmaplock_.LockShared();
  if (!opened_ || data_ == nullptr) {
    mmaplock_.UnlockShared();
    metalock_.Unlock();
    return opened_ ? ErrInvalidMapping() : ErrDatabaseNotOpen();
  }
  TxImpl* tx;
  try {
    // Room first: once the transaction exists, registering it cannot fail.
    txs_.reserve(txs_.size() + 1);
    const common::Meta m = CurrentMeta();
    PublishMeta(m);
    tx = make(m);
  } catch (...) {
    mmaplock_.UnlockShared();
    metalock_.Unlock();
    throw;
  }
  txs_.push_back(tx);
  if (freelist_ != nullptr) freelist_->AddReadonlyTXID(tx->meta_.txid);
  open_read_tx_n_.store(static_cast<int64_t>(txs_.size()), std::memory_order_relaxed);
  metalock_.Unlock();
  read_tx_n_.fetch_add(1, std::memory_order_relaxed);
  return tx;
}

util::Result<std::unique_ptr<TxImpl>> DBImpl::BeginTx() {
  std::unique_ptr<TxImpl> tx;
  ZV_RETURN_IF_ERROR(BeginTxWith([&](const common::Meta& m) {
    tx = std::make_unique<TxImpl>(this, false, m);
    return tx.get();
  }));
  return tx;
}

util::Result<> DBImpl::BeginTxIn(StackTx* slot) {
  ZV_RETURN_IF_ERROR(
      BeginTxWith([&](const common::Meta& m) { return slot->Make(this, false, m); }));
  return util::Ok();
}

util::Result<std::unique_ptr<TxImpl>> DBImpl::BeginRWTx() {
  if (read_only_) return ErrDatabaseReadOnly();
  rwlock_.Lock();
  util::MutexLock lock(&metalock_);
  if (!opened_) {
    rwlock_.Unlock();
    return ErrDatabaseNotOpen();
  }
  if (data_ == nullptr) {
    rwlock_.Unlock();
    return ErrInvalidMapping();
  }
  std::unique_ptr<TxImpl> tx;
  try {
    tx.reset(new TxImpl(this, true, CurrentMeta()));
  } catch (...) {
    rwlock_.Unlock();
    throw;
  }
  rwtx_ = tx.get();
  TxImpl* writer = tx.get();
  dereference_writer_ = [writer] {
    writer->root_->Dereference(writer->mapped_views_);
    writer->mapped_views_ = false;
  };
  // Readers that began the fast way are in the slots. One that claims a slot after this scan
  // found the latest committed meta still published, so it reads a state whose pages this
  // transaction cannot release.
  Txid slot_txids[MapLock::kSlots];
  int slot_readers = 0;
  for (int i = 0; i < MapLock::kSlots; ++i) {
    if (const uint64_t t = mmaplock_.SlotTag(i); t != 0) slot_txids[slot_readers++] = t;
  }
  for (int i = 0; i < slot_readers; ++i) freelist_->AddReadonlyTXID(slot_txids[i]);
  freelist_->ReleasePendingPages();
  for (int i = 0; i < slot_readers; ++i) freelist_->RemoveReadonlyTXID(slot_txids[i]);
  return tx;
}

void DBImpl::RemoveTx(TxImpl* tx) {
  if (tx->reader_slot_ >= 0) {
    const int slot = tx->reader_slot_;
    tx->reader_slot_ = -1;
    if (tx->cursor_count_ != 0) {
      std::atomic<int64_t>& n = slot_counters_[slot].cursor_n;
      n.store(n.load(std::memory_order_relaxed) + tx->cursor_count_, std::memory_order_relaxed);
    }
    read_tx_stats_.Add(tx->stats_);
    mmaplock_.UnlockSharedSlot(slot);
    return;
  }
  mmaplock_.UnlockShared();
  {
    util::MutexLock lock(&metalock_);
    const auto it = std::find(txs_.begin(), txs_.end(), tx);
    if (it != txs_.end()) {
      *it = txs_.back();
      txs_.pop_back();
    }
    if (freelist_ != nullptr) freelist_->RemoveReadonlyTXID(tx->meta_.txid);
    open_read_tx_n_.store(static_cast<int64_t>(txs_.size()), std::memory_order_relaxed);
  }
  read_tx_stats_.Add(tx->stats_);
  if (tx->cursor_count_ != 0) read_tx_stats_.IncCursorCount(tx->cursor_count_);
}

bool DBImpl::ReaderOnThisThread() {
  if (mmaplock_.HeldInSlotByThisThread()) return true;
  util::MutexLock lock(&metalock_);
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(txs_.begin(), txs_.end(), [&](const TxImpl* t) { return t->thread_ == self; });
}

util::Result<> DBImpl::Update(const TxFn& fn) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<TxImpl> tx, Begin(true));
  return tx->RunManaged(fn);
}

util::Result<> DBImpl::View(const TxFn& fn) {
  // The transaction lives on this stack: a read costs no allocation of it.
  StackTx tx;
  const bool log = logging();
  if (log) logger_->Debugf("Starting a new transaction [writable: %t]", false);
  const util::Result<> r = common::CatchFaults([&] { return BeginTxIn(&tx); });
  if (log) LogBegin(false, r.ok() ? nullptr : &r.error());
  if (!r.ok()) return r.error();
  return tx.get()->RunManaged(fn);
}

// ---- Batch ----

struct DBImpl::BatchGroup {
  struct Call {
    const TxFn* fn;
    std::optional<util::Result<>> reply;
  };
  // Guarded by the handle's batch_mu_.
  std::vector<Call*> calls;
  bool full = false;
  bool done = false;
  std::condition_variable cv;
};

util::Result<> DBImpl::Batch(const TxFn& fn) {
  BatchGroup::Call call{&fn, std::nullopt};
  std::shared_ptr<BatchGroup> group;
  bool leader = false;
  {
    util::UniqueLock lock(&batch_mu_);
    const size_t max = max_batch_size_ > 0 ? static_cast<size_t>(max_batch_size_) : SIZE_MAX;
    if (batch_ == nullptr || batch_->calls.size() >= max) {
      batch_ = std::make_shared<BatchGroup>();
      leader = true;
    }
    group = batch_;
    group->calls.push_back(&call);
    if (group->calls.size() >= max) {
      group->full = true;
      group->cv.notify_all();
    }
    if (leader) {
      // The first caller of a group runs it once it is full or the delay is over on the
      // handle's clock.
      clock_->WaitFor(lock.native(), group->cv, max_batch_delay_, [&] { return group->full; });
      if (batch_ == group) batch_.reset();
      lock.Unlock();
      RunBatch(group.get());
      lock.Lock();
      group->done = true;
      group->cv.notify_all();
    } else {
      group->cv.wait(lock.native(), [&] { return group->done; });
    }
  }
  util::Result<> r = call.reply.value_or(util::Result<>(ErrInternalFault()));
  if (!r.ok() && r.error() == ErrTrySolo()) return Update(fn);
  return r;
}

void DBImpl::RunBatch(BatchGroup* group) {
  std::vector<BatchGroup::Call*> calls = group->calls;
  while (!calls.empty()) {
    size_t failed = calls.size();
    util::Result<> r = Update([&](Tx& tx) -> util::Result<> {
      for (size_t i = 0; i < calls.size(); ++i) {
        util::Result<> fr = common::CatchFaults([&] { return (*calls[i]->fn)(tx); });
        if (!fr.ok()) {
          failed = i;
          return fr;
        }
      }
      return util::Ok();
    });
    if (failed < calls.size()) {
      // The failing call runs again alone; the others try again together.
      calls[failed]->reply = util::Result<>(ErrTrySolo());
      calls[failed] = calls.back();
      calls.pop_back();
      continue;
    }
    for (BatchGroup::Call* c : calls) c->reply = r;
    break;
  }
}

}  // namespace zovuduv::pagestore
