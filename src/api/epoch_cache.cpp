/*
 * Keeps finished answers in a mutex-guarded list ordered by use: a hit in Find moves its entry to
 * the front, and Put evicts from the back until the newcomer fits the byte budget.
 */
#include "api/epoch_cache.h"

#include <utility>

namespace zovuduv::api {

std::shared_ptr<const EpochCache::Entry> EpochCache::Find(uint64_t epoch,
                                                          std::string_view last_block) {
  util::MutexLock lock(&mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->epoch != epoch) continue;
    if ((*it)->last_block != last_block) return nullptr;
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front();
  }
  return nullptr;
}

void EpochCache::Put(std::shared_ptr<const Entry> entry) {
  const size_t size = SizeOf(*entry);
  if (size > max_bytes_) return;
  util::MutexLock lock(&mu_);
  // The older answer goes first, so its bytes do not push out other epochs.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->epoch == entry->epoch) {
      bytes_ -= SizeOf(**it);
      entries_.erase(it);
      break;
    }
  }
  // With a budget of 300 and three entries of 100 bytes, a fourth evicts one.
  while (!entries_.empty() && bytes_ + size > max_bytes_) {
    bytes_ -= SizeOf(*entries_.back());
    entries_.pop_back();
  }
  bytes_ += size;
  entries_.push_front(std::move(entry));
}

size_t EpochCache::bytes() const {
  util::MutexLock lock(&mu_);
  return bytes_;
}

}  // namespace zovuduv::api
