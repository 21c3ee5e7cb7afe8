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
    // The smallest spare that fits and wastes at most half of itself.
    size_t best = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      const size_t cap = free_[i].capacity_;
      if (cap >= size && cap / 2 <= size && (best == free_.size() || cap < free_[best].capacity_)) {
        best = i;
      }
    }
    if (best != free_.size()) {
      b = std::move(free_[best]);
      free_[best] = std::move(free_.back());
      free_.pop_back();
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
  free_bytes_ += buffer.capacity_;
  free_.push_back(std::move(buffer));
}

}  // namespace zovuduv::pagestore::common
