/*
 * Pins down the event ring and the table of kinds: an empty kind is dropped, the newest 512 events
 * stay, and the counts cover 30 minutes. Time moves through the fake clock alone, so an
 * expectation depends on the steps before it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "node/manager/observability.h"
#include "node/manager/operational_kinds.h"
#include "util/clock.h"

namespace zovuduv::node {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(OperationalEventRingTest, CountsTheNewest512OfTheLast30Minutes) {
  util::FakeClock clock;
  OperationalEventRing ring(&clock);
  EXPECT_TRUE(ring.Counts30m().empty()) << "no events: an empty map, not zeros";
  ring.Record("");
  EXPECT_EQ(ring.size(), 0u);

  // 600 events within a minute: the 88 oldest are gone.
  for (int i = 0; i < 600; ++i) {
    // Indices 0 to 87 get one kind and 88 to 599 the other, which is exactly 512, so keeping even
    // one old event would change the map.
    ring.Record(i < 88 ? kOpForkResolved : kOpWalletSendOk);
    if (i % 10 == 0) clock.Advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ring.size(), 512u);
  EXPECT_EQ(ring.Counts30m(), (std::map<std::string, int>{{"wallet_send_ok", 512}}));

  // A kind outside the table counts; the window includes its cut-off.
  clock.Advance(minutes(10));
  // Ends up exactly 30 minutes old at the next check, while the earlier events are past 40
  // minutes.
  ring.Record("made_up_kind");
  clock.Advance(minutes(30));
  EXPECT_EQ(ring.Counts30m(), (std::map<std::string, int>{{"made_up_kind", 1}}));
  clock.Advance(seconds(1));
  EXPECT_TRUE(ring.Counts30m().empty());
  EXPECT_EQ(ring.size(), 512u) << "the bound is a count, not an age";
}

TEST(OperationalEventRingTest, KindsAreTheThirtySevenOfTheTable) {
  EXPECT_EQ(kOperationalKinds.size(), 37u);
  std::map<std::string_view, int> seen;
  for (std::string_view k : kOperationalKinds) ++seen[k];
  EXPECT_EQ(seen.size(), 37u) << "no kind twice";
}

}  // namespace
}  // namespace zovuduv::node
