// Fixed-size blocks for the data path of the TCP connections, shared by the connections of
// one transport, and the buffer type built on them.
//
// Blocks are mapped from the system directly: nothing is zero-filled here, a page costs
// memory only once written, and a block given back beyond the idle cap returns to the
// system at once. (A general allocator keeps large freed blocks, so a crowd of connections
// that came and went would leave its memory behind.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/sync.h"

namespace zovuduv::p2p::tcp {

// Thread-safety: Take and Give may be called from any thread.
class BufferPool {
 public:
  BufferPool(size_t block_size, size_t max_idle) : block_size_(block_size), max_idle_(max_idle) {}
  // Every block taken must have been given back.
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  size_t block_size() const { return block_size_; }
  // A block of block_size() bytes, contents unspecified. Throws std::bad_alloc when the
  // system has no memory left, as `new` does.
  uint8_t* Take();
  // Gives back a block of Take.
  void Give(uint8_t* block);
  size_t idle() const;

 private:
  const size_t block_size_;
  const size_t max_idle_;
  mutable util::Mutex mu_;
  std::vector<uint8_t*> idle_ ZV_GUARDED_BY(mu_);
};

// A byte buffer that grows without zero-filling; its users write every byte (a socket read,
// the encryptor) before reading it. Sizes up to the block size of its pool (if any) come
// from the pool; the pool must outlive the buffer.
class RawBuffer {
 public:
  RawBuffer() = default;
  explicit RawBuffer(BufferPool* pool) : pool_(pool) {}
  RawBuffer(RawBuffer&& o) noexcept
      : pool_(o.pool_),
        data_(std::exchange(o.data_, nullptr)),
        capacity_(std::exchange(o.capacity_, 0)),
        pooled_(std::exchange(o.pooled_, false)) {}
  RawBuffer& operator=(RawBuffer&& o) noexcept {
    if (this != &o) {
      Free();
      pool_ = o.pool_;
      data_ = std::exchange(o.data_, nullptr);
      capacity_ = std::exchange(o.capacity_, 0);
      pooled_ = std::exchange(o.pooled_, false);
    }
    return *this;
  }
  ~RawBuffer() { Free(); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  // Makes room for `n` bytes, keeping the first `keep` (at most the old capacity).
  void Reserve(size_t n, size_t keep = 0);
  // Frees the bytes (back to the pool if they came from it).
  void Free();

 private:
  BufferPool* pool_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  bool pooled_ = false;
};

// The data path's blocks: each holds one socket read or one batch of encrypted frames.
// Idle blocks are kept for other connections up to the cap.
inline constexpr size_t kDataBlockSize = 1024 * 1024;
inline constexpr size_t kMaxIdleDataBlocks = 16;

// What the connections of one transport share: the data-path pool, and the count of bytes
// held by the read buffers of connections still in their upgrade.
struct ConnectionBuffers {
  ConnectionBuffers(size_t block_size, size_t max_idle) : pool(block_size, max_idle) {}
  BufferPool pool;
  std::atomic<size_t> upgrade_bytes{0};
};

}  // namespace zovuduv::p2p::tcp
