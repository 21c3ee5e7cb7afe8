// The transaction side of the database handle: begin and end, the managed runs and Batch.
#include <algorithm>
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

util::Result<TxImpl*> DBImpl::BeginTxWith(const std::function<TxImpl*(const common::Meta&)>& make) {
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
    tx = make(CurrentMeta());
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

util::Result<> DBImpl::BeginTxIn(std::optional<TxImpl>* slot) {
  ZV_RETURN_IF_ERROR(
      BeginTxWith([&](const common::Meta& m) { return &slot->emplace(this, false, m); }));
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
  freelist_->ReleasePendingPages();
  return tx;
}

void DBImpl::RemoveTx(TxImpl* tx) {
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
}

bool DBImpl::ReaderOnThisThread() {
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
  std::optional<TxImpl> tx;
  const bool log = logging();
  if (log) logger_->Debugf("Starting a new transaction [writable: %t]", false);
  const util::Result<> r = common::CatchFaults([&] { return BeginTxIn(&tx); });
  if (log) LogBegin(false, r.ok() ? nullptr : &r.error());
  if (!r.ok()) return r.error();
  return tx->RunManaged(fn);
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
