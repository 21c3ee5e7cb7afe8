/*
 * Checks the status builder and the peer-sync freshness rule on plain values, with no manager or
 * network. Most inputs start from one idle baseline at height 1000, and a test changes just the
 * fields its rule depends on, so the expected modes can be worked out from the gap limits. A null
 * modes value and an empty list are treated as different results throughout: null means no mode
 * was added, empty means the settle rule withdrew what was there.
 */
#include "node/sync/sync_status.h"

#include <gtest/gtest.h>

#include "util/time_text.h"

namespace zovuduv::node {
namespace {

constexpr int64_t kNowUnix = 1'700'000'000;

// A node idle at the tip of a 1000-block network.
ChainSyncStatusInputs Idle() {
  ChainSyncStatusInputs in;
  in.now_unix = kNowUnix;
  in.metrics.local_chain_height = 1000;
  in.metrics.network_tip_effective = 1000;
  in.metrics.network_tip_for_progress = 1000;
  in.node_count = 1;
  // A default check has ok set to true, so chain_consistency appears in the report but adds no
  // mode.
  in.consistency = ChainConsistency{};
  in.consistency->node = "A";
  return in;
}

std::vector<std::string> Modes(const boost::json::object& o) {
  std::vector<std::string> out;
  // as_array throws when modes is null, so this helper suits only reports that are expected to
  // hold a list.
  for (const boost::json::value& v : o.at("modes").as_array()) out.emplace_back(v.as_string());
  return out;
}

// With nothing active the settle rule does not apply, which is why modes stays null here instead
// of turning into an empty list.
TEST(ChainSyncStatusTest, IdleAtTheTipShowsNoModes) {
  const boost::json::object o = BuildChainSyncStatus(Idle());
  EXPECT_FALSE(o.at("active").as_bool());
  EXPECT_TRUE(o.at("modes").is_null());
  EXPECT_TRUE(o.at("chain_consistency").at("ok").as_bool());
  for (const char* key : {"http_active", "http_phase", "http_blocks_per_sec", "catch_up",
                          "p2p_partial", "ordered_resync", "ordered_resync_active"}) {
    EXPECT_FALSE(o.contains(key)) << key;
  }
  EXPECT_EQ(o.at("fast_sync_tail").to_number<int64_t>(), 1000);
  EXPECT_EQ(o.at("updated_unix").to_number<int64_t>(), kNowUnix);
}

TEST(ChainSyncStatusTest, ModesAndTheSettleRule) {
  struct Case {
    std::string name;
    void (*change)(ChainSyncStatusInputs&);
    bool active;
    std::optional<std::vector<std::string>> modes;  // none: null
  };
  const std::vector<Case> cases = {
      {"catch-up downloads 5000 behind",
       [](ChainSyncStatusInputs& in) {
         // chain_behind does not join although 5000 is over the limit of 50, because the download
         // has already made the report active. The running download also blocks settling.
         in.http_sync_running = true;
         in.overlay = SyncOverlay{"bulk", "Lade", 1000, 6000, 10, 3.5};
         in.metrics.blocks_behind_effective = 5000;
         in.metrics.blocks_behind_progress = 5000;
         in.metrics.network_tip_effective = 6000;
       },
       true, std::vector<std::string>{"http_fast_sync"}},
      {"60 behind",
       [](ChainSyncStatusInputs& in) {
         // 60 reaches the limit of 50, and neither settle condition holds: 60 is over 2, and 1060
         // is over 1000 + 2.
         in.metrics.blocks_behind_effective = 60;
         in.metrics.blocks_behind_progress = 60;
         in.metrics.network_tip_effective = 1060;
       },
       true, std::vector<std::string>{"chain_behind"}},
      {"60 behind without nodes",
       [](ChainSyncStatusInputs& in) {
         in.metrics.blocks_behind_effective = 60;
         in.metrics.blocks_behind_progress = 60;
         in.metrics.network_tip_effective = 1060;
         // The same gap adds no mode without nodes, so the report stays inactive and modes stays
         // null.
         in.node_count = 0;
       },
       false, std::nullopt},
      {"only a failed tip check within 2 of the tip settles",
       [](ChainSyncStatusInputs& in) {
         in.consistency->ok = false;
         // The failed check first adds consistency_repair, then the gap of 2 settles it, leaving
         // an empty list.
         in.metrics.blocks_behind_progress = 2;
       },
       false, std::vector<std::string>{}},
      {"an ordered resync is never settled",
       [](ChainSyncStatusInputs& in) {
         // The metrics still describe a node at the tip, so only the running resync keeps the
         // settle rule from applying.
         in.ordered_resync_running = true;
         in.ordered_resync_current = 400;
         in.ordered_resync_target = 1000;
       },
       true, std::vector<std::string>{"ordered_resync"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline per case keeps one case's changes out of the next.
    ChainSyncStatusInputs in = Idle();
    c.change(in);
    const boost::json::object o = BuildChainSyncStatus(in);
    EXPECT_EQ(o.at("active").as_bool(), c.active);
    if (!c.modes) {
      EXPECT_TRUE(o.at("modes").is_null());
    } else {
      EXPECT_EQ(Modes(o), *c.modes);
    }
  }
}

TEST(ChainSyncStatusTest, OverlayConsistencyAndResyncKeys) {
  ChainSyncStatusInputs in = Idle();
  in.http_sync_running = true;
  in.overlay = SyncOverlay{"bulk", "Lade", 1000, 6000, 10, 3.5};
  in.metrics.blocks_behind_progress = 5000;
  in.metrics.network_tip_effective = 6000;
  const boost::json::object http = BuildChainSyncStatus(in);
  for (const char* key : {"http_active", "http_phase", "http_detail", "http_local_height",
                          "http_target_height", "http_session_blocks", "http_blocks_per_sec"}) {
    EXPECT_TRUE(http.contains(key)) << key;
  }
  EXPECT_EQ(http.at("http_target_height").to_number<uint64_t>(), 6000u);

  in = Idle();
  // Settling clears the mode but not the check's result, so the failed ok must still be readable
  // below.
  in.consistency->ok = false;
  in.metrics.blocks_behind_progress = 1;
  const boost::json::object settled = BuildChainSyncStatus(in);
  ASSERT_TRUE(settled.at("modes").is_array());
  EXPECT_TRUE(settled.at("modes").as_array().empty());
  EXPECT_FALSE(settled.at("chain_consistency").at("ok").as_bool());

  in = Idle();
  in.ordered_resync_running = true;
  in.ordered_resync_current = 400;
  in.ordered_resync_target = 1000;
  const boost::json::object resync = BuildChainSyncStatus(in);
  EXPECT_TRUE(resync.at("ordered_resync_active").as_bool());
  EXPECT_EQ(resync.at("ordered_resync").at("target_height").to_number<uint64_t>(), 1000u);
}

TEST(ChainSyncStatusTest, PeerSyncCountsOnlyWhileItsProgressIsFresh) {
  struct Case {
    int64_t age;
    bool live;
  };
  // The three ages bracket the limit of 120 s, which is inclusive.
  for (const Case& c : {Case{119, true}, Case{120, true}, Case{121, false}}) {
    SCOPED_TRACE(c.age);
    boost::json::object s;
    s["is_syncing"] = true;
    s["last_progress"] = util::FormatRFC3339Nano(
        util::TimeWithOffset::FromSysTime(util::WallTime(std::chrono::seconds(kNowUnix - c.age))));
    const boost::json::value v = s;
    EXPECT_EQ(IsLiveP2PSync(&v, kNowUnix), c.live);
  }
  boost::json::object zero;
  zero["is_syncing"] = true;
  // Taken as an age, the zero time would be far over 120 s, so this passes only through the
  // separate zero check.
  zero["last_progress"] = util::FormatRFC3339Nano(util::TimeWithOffset::Zero());
  const boost::json::value z = zero;
  EXPECT_TRUE(IsLiveP2PSync(&z, kNowUnix));
  boost::json::object idle;
  idle["is_syncing"] = false;
  const boost::json::value i = idle;
  EXPECT_FALSE(IsLiveP2PSync(&i, kNowUnix));

  // A live peer sync 60 behind is reported with its node; at the tip it is settled away.
  ChainSyncStatusInputs in = Idle();
  // The builder does not test freshness itself; it reports the p2p input it is given.
  in.p2p.emplace("B", zero);
  in.metrics.blocks_behind_progress = 60;
  in.metrics.network_tip_effective = 1060;
  const boost::json::object o = BuildChainSyncStatus(in);
  EXPECT_EQ(Modes(o), std::vector<std::string>{"p2p_partial"});
  EXPECT_EQ(o.at("p2p_partial").at("node").as_string(), "B");
  // Both settle conditions now hold, and settling removes the p2p_partial key as well as the mode.
  in.metrics.blocks_behind_progress = 0;
  in.metrics.network_tip_effective = 1000;
  EXPECT_FALSE(BuildChainSyncStatus(in).contains("p2p_partial"));
}

}  // namespace
}  // namespace zovuduv::node
