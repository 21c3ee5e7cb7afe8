#include "util/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zovuduv::util {
namespace {

// Every byte of the buffer is drawn, the tail included: a 4 KiB window of zeros has odds of
// 2^-32768 of being random.
TEST(RandomBytesTest, FillsTheWholeBufferWithFreshBytes) {
  std::vector<uint8_t> a(1 << 20, 0), b(1 << 20, 0);
  ASSERT_TRUE(RandomBytes(a).ok());
  ASSERT_TRUE(RandomBytes(b).ok());
  EXPECT_NE(a, b);
  for (size_t at = 0; at < a.size(); at += 4096) {
    EXPECT_TRUE(std::any_of(a.begin() + at, a.begin() + at + 4096, [](uint8_t v) { return v; }))
        << at;
  }
  EXPECT_TRUE(RandomBytes({}).ok());
}

}  // namespace
}  // namespace zovuduv::util
