#include "api/epoch_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zovuduv::api {
namespace {

std::shared_ptr<const EpochCache::Entry> Answer(uint64_t epoch, std::string last,
                                                size_t body_bytes) {
  auto e = std::make_shared<EpochCache::Entry>();
  e->epoch = epoch;
  e->last_block = std::move(last);
  e->body = std::string(body_bytes, 'z');
  return e;
}

TEST(EpochCacheTest, FindsAnAnswerOnlyForItsLastBlock) {
  EpochCache cache(1000);
  cache.Put(Answer(3, "tip-a", 100));
  ASSERT_NE(cache.Find(3, "tip-a"), nullptr);
  EXPECT_EQ(cache.Find(3, "tip-b"), nullptr);
  EXPECT_EQ(cache.Find(4, "tip-a"), nullptr);

  // A newer answer of the epoch replaces the old one and its bytes.
  cache.Put(Answer(3, "tip-b", 200));
  EXPECT_EQ(cache.Find(3, "tip-a"), nullptr);
  ASSERT_NE(cache.Find(3, "tip-b"), nullptr);
  EXPECT_EQ(cache.bytes(), 205u);
}

TEST(EpochCacheTest, DropsTheLeastRecentlyServedBeyondItsBudget) {
  EpochCache cache(300);
  cache.Put(Answer(0, "a", 99));
  cache.Put(Answer(1, "b", 99));
  cache.Put(Answer(2, "c", 99));
  ASSERT_NE(cache.Find(0, "a"), nullptr);  // 1 is now the least recent
  cache.Put(Answer(3, "d", 99));
  EXPECT_EQ(cache.Find(1, "b"), nullptr);
  EXPECT_NE(cache.Find(0, "a"), nullptr);
  EXPECT_NE(cache.Find(2, "c"), nullptr);
  EXPECT_NE(cache.Find(3, "d"), nullptr);
  EXPECT_EQ(cache.bytes(), 300u);

  // Too large for the whole budget: not kept, and nothing else is dropped for it.
  cache.Put(Answer(4, "e", 300));
  EXPECT_EQ(cache.Find(4, "e"), nullptr);
  EXPECT_EQ(cache.bytes(), 300u);
}

}  // namespace
}  // namespace zovuduv::api
