// Page buffers: zeroed, owned memory for pages on their way to the file, and a pool of
// single-page buffers reused between commits.
//
// Thread-safety: a PageBuffer belongs to one owner; PagePool is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pagestore/internal/common/page.h"
#include "util/sync.h"

namespace zovuduv::pagestore::common {

class PageBuffer {
 public:
  PageBuffer() = default;
  // `size` zeroed bytes.
  explicit PageBuffer(size_t size);

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // A writable view of the whole buffer.
  Page page() { return Page(data_.get(), size_); }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

class PagePool {
 public:
  explicit PagePool(size_t page_size) : page_size_(page_size) {}

  size_t page_size() const { return page_size_; }
  // A zeroed one-page buffer.
  PageBuffer Get();
  // Takes a one-page buffer back, zeroing it; buffers of another size are dropped.
  void Put(PageBuffer buffer);

 private:
  const size_t page_size_;
  util::Mutex mu_;
  std::vector<PageBuffer> free_ ZV_GUARDED_BY(mu_);
};

}  // namespace zovuduv::pagestore::common
