// The shared signature threads: every item of every loop runs exactly once however many
// callers share the workers, a fault in an item reaches its caller without costing a worker,
// and the workers are joined once the last holder lets go.
#include "core/ledger/verify_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ruriro/tasks.h"

namespace zovuduv::core {
namespace {

int RunningWorkers() {
  int n = 0;
  for (const ruriro::TaskInfo& t : ruriro::RunningTasks()) {
    if (t.name.starts_with("signatur-pruefung")) ++n;
  }
  return n;
}

// A started worker registers itself from its own thread, a moment after its start.
int WorkersOnceStarted(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int n = RunningWorkers();
  while (n != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = RunningWorkers();
  }
  return n;
}

TEST(VerifyPoolTest, EveryItemRunsOnceWhileCallersShareTheWorkers) {
  struct Case {
    unsigned threads;
    int callers;
    size_t items;
  };
  const Case cases[] = {
      {1, 1, 100}, {4, 1, 100}, {4, 3, 100}, {2, 4, 37}, {4, 2, 1}, {4, 2, 0}, {3, 5, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.threads << " threads, " << c.callers << " callers, " << c.items << " items");
    VerifyPool pool(c.threads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < c.callers; ++k) {
      callers.emplace_back([&] {
        for (int round = 0; round < 50; ++round) {
          std::vector<std::atomic<int>> hits(c.items);
          pool.ForEach(c.items, [&](size_t i) { hits[i].fetch_add(1); });
          // Returned means done: every item ran, none twice, none still running.
          for (const auto& h : hits) {
            if (h.load() != 1) wrong.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST(VerifyPoolTest, FaultOfAnItemReachesTheCallerAndTheWorkersStay) {
  VerifyPool pool(4);
  std::vector<std::atomic<int>> hits(40);
  EXPECT_THROW(pool.ForEach(hits.size(),
                            [&](size_t i) {
                              hits[i].fetch_add(1);
                              if (i % 9 == 3) throw std::runtime_error("item");
                            }),
               std::runtime_error);
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);

  std::atomic<size_t> sum{0};
  pool.ForEach(100, [&](size_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 4950u);
  EXPECT_EQ(WorkersOnceStarted(3), 3);
}

// A stream taken in order, possibly given up early: each item runs at most once, an item is
// done when WaitFor past it returns, no item runs more than a window ahead of the caller, and
// none is still running once the stream is gone. On one thread the caller runs them in order.
TEST(VerifyPoolTest, StreamRunsItemsAheadWithinItsWindowAndStopsWithItsOwner) {
  struct Case {
    unsigned threads;
    size_t items;
    size_t window;
    size_t step;     // the caller waits for 0 … step, 0 … 2 step, …
    size_t stop_at;  // the caller gives up after waiting for this many items
  };
  const Case cases[] = {
      {1, 50, 8, 5, 50},   {4, 300, 16, 7, 300}, {4, 300, 16, 10, 40},
      {3, 100, 1, 1, 100}, {4, 0, 8, 1, 0},      {8, 64, 200, 64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.items << " items, window "
                                      << c.window << ", stop at " << c.stop_at);
    VerifyPool pool(c.threads);
    std::vector<std::atomic<int>> hits(c.items);
    std::vector<std::thread::id> ran_on(c.items);
    std::atomic<int> running{0};
    std::atomic<size_t> highest{0};  // one past the highest item started
    {
      VerifyPool::Stream stream(
          pool, c.items,
          [&](size_t i) {
            running.fetch_add(1);
            size_t h = highest.load();
            while (h < i + 1 && !highest.compare_exchange_weak(h, i + 1)) {
            }
            hits[i].fetch_add(1);
            ran_on[i] = std::this_thread::get_id();
            running.fetch_sub(1);
          },
          c.window);
      for (size_t k = 0; k < c.stop_at;) {
        k = std::min(k + c.step, c.stop_at);
        stream.WaitFor(k);
        for (size_t i = 0; i < k; ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i;
        EXPECT_LE(highest.load(), k + c.window);
      }
    }
    EXPECT_EQ(running.load(), 0);
    for (size_t i = 0; i < c.items; ++i) EXPECT_LE(hits[i].load(), 1) << "item " << i;
    EXPECT_LE(highest.load(), std::min(c.items, c.stop_at + c.window));
    if (c.threads == 1) {
      for (size_t i = 0; i < c.items; ++i) EXPECT_EQ(ran_on[i], std::this_thread::get_id());
    }
  }
}

TEST(VerifyPoolTest, StreamRethrowsOnlyTheFaultsOfItemsWaitedFor) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    VerifyPool pool(threads);
    VerifyPool::Stream stream(
        pool, 100,
        [](size_t i) {
          if (i == 60 || i == 70) throw std::runtime_error("item " + std::to_string(i));
        },
        50);
    EXPECT_NO_THROW(stream.WaitFor(60));
    try {
      stream.WaitFor(80);
      ADD_FAILURE() << "no fault";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "item 60");
    }
  }
}

TEST(VerifyPoolTest, SharedPoolIsJoinedWhenTheLastHolderLetsGo) {
  ASSERT_EQ(RunningWorkers(), 0);
  std::weak_ptr<VerifyPool> seen;
  {
    std::shared_ptr<VerifyPool> first = VerifyPool::Shared();
    std::shared_ptr<VerifyPool> second = VerifyPool::Shared();
    EXPECT_EQ(first, second);
    EXPECT_GE(first->threads(), 1u);
    EXPECT_LE(first->threads(), VerifyPool::MaxThreads());
    const int workers = static_cast<int>(first->threads()) - 1;
    EXPECT_EQ(WorkersOnceStarted(workers), workers);
    seen = first;
    first.reset();
    EXPECT_EQ(VerifyPool::Shared(), second) << "one holder still keeps it";
  }
  EXPECT_TRUE(seen.expired());
  EXPECT_EQ(RunningWorkers(), 0);
  EXPECT_NE(VerifyPool::Shared(), nullptr);
  EXPECT_EQ(RunningWorkers(), 0) << "a pool nobody holds is gone with its last reference";
}

}  // namespace
}  // namespace zovuduv::core
