/*
 * Checks pooled buffers through what a caller can see: contents, capacity, data pointers and the
 * pool's idle count. One test grows buffers on and off the pool, the other drives a pool past its
 * cap.
 */
#include "p2p/internal/buffer_pool.h"

#include <gtest/gtest.h>

#include <numeric>

namespace zovuduv::p2p::tcp {
namespace {

TEST(RawBufferTest, GrowingKeepsTheBytesAskedForWhereverTheyLive) {
  BufferPool pool(64 * 1024, 4);
  const struct {
    const char* name;
    size_t from, to;  // capacity asked for before and after
  } cases[] = {
      {"heap to heap", 100, 1000},
      {"pooled, a larger request fits the block", 100, 64 * 1024},
      {"pooled to heap", 64 * 1024, 200 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawBuffer heap_only, pooled(&pool);
    for (RawBuffer* b : {&heap_only, &pooled}) {
      b->Reserve(c.from);
      ASSERT_GE(b->capacity(), c.from);
      // The pattern wraps at 256, so byte 249 is 0; the check below casts `7 + i` the same way.
      std::iota(b->data(), b->data() + c.from, uint8_t{7});
      b->Reserve(c.to, c.from);
      ASSERT_GE(b->capacity(), c.to);
      for (size_t i = 0; i < c.from; ++i) ASSERT_EQ(b->data()[i], static_cast<uint8_t>(7 + i));
    }
  }
  EXPECT_EQ(pool.idle(), 1u);  // one block served every case, reused each time
}

TEST(BufferPoolTest, KeepsAtMostItsIdleCapAndHandsKeptBlocksOutAgain) {
  BufferPool pool(4096, 2);
  std::vector<RawBuffer> bufs;
  for (int i = 0; i < 5; ++i) {
    bufs.emplace_back(&pool);
    bufs.back().Reserve(4096);
  }
  const uint8_t* last = bufs.back().data();
  bufs.pop_back();
  EXPECT_EQ(pool.idle(), 1u);
  RawBuffer again(&pool);
  // Even one byte takes a whole block, and the block given back last is handed out first.
  again.Reserve(1);
  EXPECT_EQ(again.data(), last);
  EXPECT_EQ(pool.idle(), 0u);
  bufs.clear();  // four blocks back: two kept, two returned to the system
  EXPECT_EQ(pool.idle(), 2u);
  // The pool is already at its cap of 2, so the block `again` held can't raise the count.
  again = RawBuffer(&pool);
  EXPECT_EQ(pool.idle(), 2u);
}

}  // namespace
}  // namespace zovuduv::p2p::tcp
