#include "util/shared_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zovuduv::util {
namespace {

// Two fields a writer always sets together: a reader that sees them differ saw a torn value.
struct Pair {
  int a;
  int b;
};

TEST(SharedCellConcurrencyTest, ReadersSeeWholeValuesWhileAWriterReplacesThem) {
  SharedCell<const Pair> cell(std::make_shared<const Pair>(Pair{0, 0}));
  constexpr int kStores = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        std::shared_ptr<const Pair> p = cell.Load();
        if (p->a != p->b || p->a < last) torn.fetch_add(1);
        last = p->a;
      }
    });
  }
  for (int i = 1; i <= kStores; ++i) cell.Store(std::make_shared<const Pair>(Pair{i, i}));
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cell.Load()->a, kStores);
}

// A value whose destructor reads the cell it lived in, as a node map whose last node, going
// away, asks the manager for the node list does.
struct ReadsCellOnDestruction {
  ReadsCellOnDestruction(SharedCell<ReadsCellOnDestruction>* c, bool* d) : cell(c), destroyed(d) {}
  SharedCell<ReadsCellOnDestruction>* cell;
  bool* destroyed;
  ~ReadsCellOnDestruction() {
    (void)cell->Load();
    *destroyed = true;
  }
};

TEST(SharedCellTest, AReplacedValueLivesWhileAReaderHoldsItAndIsFreedOutsideTheLock) {
  SharedCell<ReadsCellOnDestruction> cell;
  bool first_destroyed = false;
  cell.Store(std::make_shared<ReadsCellOnDestruction>(&cell, &first_destroyed));
  std::shared_ptr<ReadsCellOnDestruction> held = cell.Load();

  bool second_destroyed = false;
  cell.Store(std::make_shared<ReadsCellOnDestruction>(&cell, &second_destroyed));
  EXPECT_FALSE(first_destroyed);
  held.reset();
  EXPECT_TRUE(first_destroyed);

  // The store drops the last reference to the second value: its destructor runs inside Store.
  cell.Store(nullptr);
  EXPECT_TRUE(second_destroyed);
  EXPECT_EQ(cell.Load(), nullptr);
}

}  // namespace
}  // namespace zovuduv::util
