// Blocks of the connections' data path (see internal/buffer_pool.h).
#include "p2p/internal/buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zovuduv::p2p::tcp {

BufferPool::~BufferPool() {
  util::MutexLock lock(&mu_);
  for (uint8_t* b : idle_) ::munmap(b, block_size_);
}

uint8_t* BufferPool::Take() {
  {
    util::MutexLock lock(&mu_);
    if (!idle_.empty()) {
      uint8_t* b = idle_.back();
      idle_.pop_back();
      return b;
    }
  }
  void* p =
      ::mmap(nullptr, block_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void BufferPool::Give(uint8_t* block) {
  {
    util::MutexLock lock(&mu_);
    if (idle_.size() < max_idle_) {
      // The address range stays for reuse, its pages go back to the system: an idle block
      // costs no resident memory, however much of it the last user wrote.
      ::madvise(block, block_size_, MADV_DONTNEED);
      idle_.push_back(block);
      return;
    }
  }
  ::munmap(block, block_size_);
}

size_t BufferPool::idle() const {
  util::MutexLock lock(&mu_);
  return idle_.size();
}

void RawBuffer::Reserve(size_t n, size_t keep) {
  if (n <= capacity_) return;
  keep = std::min(keep, capacity_);
  const bool pooled = pool_ != nullptr && n <= pool_->block_size();
  uint8_t* data = pooled ? pool_->Take() : new uint8_t[n];
  if (keep > 0) std::memcpy(data, data_, keep);
  Free();
  data_ = data;
  capacity_ = pooled ? pool_->block_size() : n;
  pooled_ = pooled;
}

void RawBuffer::Free() {
  if (data_ == nullptr) return;
  if (pooled_) {
    pool_->Give(data_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  capacity_ = 0;
  pooled_ = false;
}

}  // namespace zovuduv::p2p::tcp
