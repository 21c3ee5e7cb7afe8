/*
 * Counts the bytes held by readers that share one budget and cuts off the largest holder when the
 * sum passes the capacity. Each charge owns one list node; taking, giving back and destruction
 * change that node and the shared sum under one mutex.
 */
#include "network/line_budget.h"

#include <utility>

namespace zovuduv::network {

LineBudget::Charge::Charge(LineBudget* budget, std::function<void()> reset) : budget_(budget) {
  util::MutexLock lock(&budget_->mu_);
  budget_->entries_.push_back(Entry{0, false, std::move(reset)});
  entry_ = std::prev(budget_->entries_.end());
}

LineBudget::Charge::~Charge() {
  util::MutexLock lock(&budget_->mu_);
  if (!entry_->evicted) budget_->used_ -= entry_->held;
  budget_->entries_.erase(entry_);
}

bool LineBudget::Charge::Take(size_t n) {
  util::MutexLock lock(&budget_->mu_);
  if (entry_->evicted) return false;
  entry_->held += n;
  budget_->used_ += n;
  while (budget_->used_ > budget_->capacity_) {
    // The stream holding the most gives way; on a tie the oldest reader.
    auto most = budget_->entries_.end();
    for (auto it = budget_->entries_.begin(); it != budget_->entries_.end(); ++it) {
      if (!it->evicted && (most == budget_->entries_.end() || it->held > most->held)) most = it;
    }
    // A sum above the capacity means some entry not yet evicted holds bytes, so most is not end()
    // here.
    most->evicted = true;
    budget_->used_ -= most->held;
    if (most->reset) most->reset();
  }
  return !entry_->evicted;
}

void LineBudget::Charge::Give(size_t n) {
  util::MutexLock lock(&budget_->mu_);
  // Eviction already took the whole holding out of used_; subtracting again would count it twice.
  if (!entry_->evicted) budget_->used_ -= n;
  entry_->held -= n;
}

bool LineBudget::Charge::evicted() const {
  util::MutexLock lock(&budget_->mu_);
  return entry_->evicted;
}

size_t LineBudget::Charge::held() const {
  util::MutexLock lock(&budget_->mu_);
  return entry_->held;
}

size_t LineBudget::used() const {
  util::MutexLock lock(&mu_);
  return used_;
}

LineBudget& ProcessLineBudget() {
  // Never destroyed: readers of any handler may still hold charges at exit.
  static LineBudget* budget = new LineBudget(kPartialLineBudget);
  return *budget;
}

}  // namespace zovuduv::network
