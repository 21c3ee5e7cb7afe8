// Page buffers: owned memory for pages on their way to the file, and a pool of buffers reused
// between commits (so that a commit of a large value does not map, fault in and unmap fresh
// memory each time).
//
// Thread-safety: a PageBuffer belongs to one owner; PagePool is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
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
  // Bytes allocated (at least size()).
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // A writable view of the whole buffer.
  Page page() { return Page(data_.get(), size_); }

 private:
  friend class PagePool;
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class PagePool {
 public:
  explicit PagePool(size_t page_size) : page_size_(page_size) {}

  size_t page_size() const { return page_size_; }
  // A buffer of `size` bytes (default one page), zeroed unless `zero` is false.
  PageBuffer Get(size_t size = 0, bool zero = true) ZV_EXCLUDES(mu_);
  // Takes a buffer back for reuse; dropped when the pool holds enough already.
  void Put(PageBuffer buffer) ZV_EXCLUDES(mu_);

 private:
  static constexpr size_t kMaxSpareBytes = size_t{64} << 20;

  const size_t page_size_;
  util::Mutex mu_;
  // Spare buffers by capacity: a commit returns thousands of one-page buffers, so finding the
  // best fit must not walk them all.
  std::map<size_t, std::vector<PageBuffer>> free_ ZV_GUARDED_BY(mu_);
  size_t free_bytes_ ZV_GUARDED_BY(mu_) = 0;
};

}  // namespace zovuduv::pagestore::common
