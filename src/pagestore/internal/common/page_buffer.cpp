#include "pagestore/internal/common/page_buffer.h"

#include <cstring>
#include <utility>

namespace zovuduv::pagestore::common {

PageBuffer::PageBuffer(size_t size) : data_(new uint8_t[size]()), size_(size), capacity_(size) {}

PageBuffer PagePool::Get(size_t size, bool zero) {
  if (size == 0) size = page_size_;
  PageBuffer b;
  {
    util::MutexLock lock(&mu_);
    // The smallest spare that fits, if it wastes at most half of itself (a larger one would
    // waste more).
    auto it = free_.lower_bound(size);
    // (A class left empty by a failed Put holds nothing.)
    if (it != free_.end() && it->second.empty()) it = free_.erase(it);
    if (it != free_.end() && it->first / 2 <= size && !it->second.empty()) {
      b = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) free_.erase(it);
      free_bytes_ -= b.capacity_;
    }
  }
  if (b.data_ == nullptr) {
    b.data_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    b.capacity_ = size;
  }
  b.size_ = size;
  if (zero) std::memset(b.data_.get(), 0, size);
  return b;
}

void PagePool::Put(PageBuffer buffer) {
  if (buffer.data_ == nullptr) return;
  util::MutexLock lock(&mu_);
  if (free_bytes_ + buffer.capacity_ > kMaxSpareBytes) return;
  const size_t capacity = buffer.capacity_;
  free_[capacity].push_back(std::move(buffer));
  free_bytes_ += capacity;
}

}  // namespace zovuduv::pagestore::common
