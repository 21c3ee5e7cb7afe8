#include "network/line_budget.h"

#include <gtest/gtest.h>

namespace zovuduv::network {
namespace {

TEST(LineBudgetTest, PastTheBudgetTheLargestHolderGivesWay) {
  LineBudget budget(100);
  int resets_a = 0, resets_b = 0;
  LineBudget::Charge a(&budget, [&] { ++resets_a; });
  LineBudget::Charge b(&budget, [&] { ++resets_b; });
  EXPECT_TRUE(a.Take(60));
  EXPECT_TRUE(b.Take(30));
  EXPECT_TRUE(b.Take(10));  // exactly the budget
  EXPECT_EQ(budget.used(), 100u);
  // b passes the budget, but a holds the most: a is reset, b goes on.
  EXPECT_TRUE(b.Take(5));
  EXPECT_EQ(resets_a, 1);
  EXPECT_TRUE(a.evicted());
  EXPECT_FALSE(b.evicted());
  EXPECT_EQ(budget.used(), 45u);
  EXPECT_FALSE(a.Take(1));  // a gets nothing more
  a.Give(60);               // its parser gives back what it held
  EXPECT_EQ(budget.used(), 45u);
  // b now passes it alone and is the largest: b itself gives way.
  EXPECT_FALSE(b.Take(60));
  EXPECT_EQ(resets_b, 1);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(resets_a, 1);
}

TEST(LineBudgetTest, GivenBackMemoryAndEndedChargesLeaveTheBudget) {
  LineBudget budget(100);
  {
    LineBudget::Charge a(&budget, [] {});
    EXPECT_TRUE(a.Take(70));
    a.Give(20);
    EXPECT_EQ(a.held(), 50u);
    EXPECT_EQ(budget.used(), 50u);
  }
  EXPECT_EQ(budget.used(), 0u);
  LineBudget::Charge b(&budget, [] {});
  EXPECT_TRUE(b.Take(100));
  EXPECT_FALSE(b.evicted());
}

}  // namespace
}  // namespace zovuduv::network
