// The pool of page buffers reused between commits: a request gets a buffer at least as large
// as asked, zeroed when asked, and never one that would waste more than half of itself.
#include "pagestore/internal/common/page_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zovuduv::pagestore::common {
namespace {

// Both tests take buffers from a pool, note their addresses, hand them back and ask again.
// Comparing addresses then tells a reused buffer from a new allocation.
constexpr size_t kPage = 4096;

TEST(PagePoolTest, ReusesTheSmallestSpareThatFits) {
  struct Case {
    const char* name;
    std::vector<size_t> spares;  // capacities handed back first
    size_t want;
    size_t capacity;  // of the buffer returned
    bool reused;
  };
  // The waste limit at its edge: 2 pages asked from a spare of 5 uses under half, so a new buffer
  // is made; from a spare of 4 it uses exactly half, so the spare is taken.
  const Case cases[] = {
      {"an exact fit among many", {kPage, 2 * kPage, kPage, 8 * kPage}, 2 * kPage, 2 * kPage, true},
      {"the next larger one", {kPage, 3 * kPage, 8 * kPage}, 2 * kPage, 3 * kPage, true},
      {"none that fits", {kPage, 2 * kPage}, 3 * kPage, 3 * kPage, false},
      {"only one that would waste more than half", {5 * kPage}, 2 * kPage, 2 * kPage, false},
      {"exactly half used", {4 * kPage}, 2 * kPage, 4 * kPage, true},
      {"the default of one page", {2 * kPage, kPage}, 0, kPage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PagePool pool(kPage);
    std::vector<PageBuffer> made;
    // All buffers are taken before one goes back; otherwise a later Get could reuse an earlier
    // spare and the pool would hold fewer than listed.
    for (const size_t n : c.spares) made.push_back(pool.Get(n));
    std::vector<const uint8_t*> spares;
    for (PageBuffer& b : made) {
      // Non-zero filler, so the zero check below fails if a reused buffer is not cleared.
      std::fill(b.data(), b.data() + b.size(), uint8_t{0xAB});
      spares.push_back(b.data());
      pool.Put(std::move(b));
    }
    PageBuffer got = pool.Get(c.want);
    const size_t want = c.want == 0 ? kPage : c.want;
    // The size is what was asked, even when the spare's capacity is larger.
    EXPECT_EQ(got.size(), want);
    EXPECT_EQ(got.capacity(), c.capacity);
    EXPECT_EQ(std::find(spares.begin(), spares.end(), got.data()) != spares.end(), c.reused);
    EXPECT_TRUE(std::all_of(got.data(), got.data() + got.size(), [](uint8_t x) { return x == 0; }));
  }
}

TEST(PagePoolTest, EachSpareIsHandedOutOnce) {
  PagePool pool(kPage);
  std::vector<PageBuffer> bufs;
  for (int i = 0; i < 50; ++i) bufs.push_back(pool.Get(kPage * (1 + i % 3)));
  std::vector<const uint8_t*> spares;
  for (PageBuffer& b : bufs) {
    spares.push_back(b.data());
    pool.Put(std::move(b));
  }
  std::vector<const uint8_t*> got;
  // Keeps every buffer held, so no address can come back through a release.
  std::vector<PageBuffer> again;
  for (int i = 0; i < 50; ++i) {
    again.push_back(pool.Get(kPage * (1 + i % 3), /*zero=*/false));
    got.push_back(again.back().data());
  }
  // Sorted because only the set of addresses matters, not the order of handing out.
  std::sort(spares.begin(), spares.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, spares);
}

}  // namespace
}  // namespace zovuduv::pagestore::common
