// The shared signature threads: every item of every loop runs exactly once however many
// callers share the workers, a fault in an item reaches its caller without costing a worker,
// and the workers are joined once the last holder lets go.
#include "core/ledger/verify_pool.h"

#include <gtest/gtest.h>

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

TEST(VerifyPoolTest, SharedPoolIsJoinedWhenTheLastHolderLetsGo) {
  ASSERT_EQ(RunningWorkers(), 0);
  std::weak_ptr<VerifyPool> seen;
  {
    std::shared_ptr<VerifyPool> first = VerifyPool::Shared();
    std::shared_ptr<VerifyPool> second = VerifyPool::Shared();
    EXPECT_EQ(first, second);
    EXPECT_GE(first->threads(), 1u);
    EXPECT_LE(first->threads(), VerifyPool::kMaxThreads);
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
