#include "pagestore/internal/common/page_buffer.h"

#include <cstring>
#include <utility>

namespace zovuduv::pagestore::common {

PageBuffer::PageBuffer(size_t size) : data_(new uint8_t[size]()), size_(size) {}

PageBuffer PagePool::Get() {
  {
    util::MutexLock lock(&mu_);
    if (!free_.empty()) {
      PageBuffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return PageBuffer(page_size_);
}

void PagePool::Put(PageBuffer buffer) {
  if (buffer.size() != page_size_) return;
  std::memset(buffer.data(), 0, buffer.size());
  util::MutexLock lock(&mu_);
  free_.push_back(std::move(buffer));
}

}  // namespace zovuduv::pagestore::common
