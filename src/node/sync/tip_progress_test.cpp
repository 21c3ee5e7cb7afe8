/*
 * Checks the display rules, the JSON omissions and the auto-heal limits, mostly at the last value
 * on each side of a boundary. The first tests feed plain inputs to the free functions, with a
 * fixed time in place of a clock. The fixture then drives the same rules through the real service:
 * it makes two chains refuse blocks, calls the auto-heal check by hand, moves a test clock forward
 * and reads the result from the status route. The steps of that last test build on one another, so
 * their order and the clock advances matter.
 */
#include "node/sync/tip_progress.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "api/http.h"
#include "api/router.h"
#include "api/status_routes.h"
#include "node/sync/sync_test_support.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;

// Far from the zero time, which stands for "never", so subtracting an age from it cannot produce
// that value by accident.
const util::WallTime kNow{std::chrono::seconds(1'700'000'000)};

// A baseline that counts as synced: the lag, the running download and the participation block keep
// their harmless defaults. Each test changes only what it is about.
TipProgressInputs AtTip() {
  TipProgressInputs in;
  in.now = kNow;
  in.operational = true;
  in.bootstrap_phase = 4;
  in.local_tip = 1000;
  in.network_tip = 1000;
  return in;
}

// Each failing case breaks a single condition of the baseline, so a wrong result points at that
// condition. The 10 and 11 pair pins the inclusive limit.
TEST(TipProgressTest, TipSyncedNeedsAllFourConditions) {
  struct Case {
    std::string name;
    void (*change)(TipProgressInputs&);
    bool synced;
  };
  const std::vector<Case> cases = {
      {"10 behind", [](TipProgressInputs& in) { in.blocks_behind = 10; }, true},
      {"11 behind", [](TipProgressInputs& in) { in.blocks_behind = 11; }, false},
      {"not operational", [](TipProgressInputs& in) { in.operational = false; }, false},
      {"catch-up downloads", [](TipProgressInputs& in) { in.http_sync_running = true; }, false},
      {"participation blocked", [](TipProgressInputs& in) { in.participation_blocked = true; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TipProgressInputs in = AtTip();
    c.change(in);
    EXPECT_EQ(BuildTipSyncProgress(in).tip_synced, c.synced);
  }
}

TEST(TipProgressTest, CatchUpOverlayIsCopiedOnlyWhileItRuns) {
  TipProgressInputs in = AtTip();
  // Filled in although no download runs yet, so the first half proves that a leftover overlay is
  // ignored.
  in.overlay = SyncOverlay{"Tip-First Sync (2/3)", "Lade", 10, 500, 40, 2.5};
  const boost::json::object idle =
      boost::json::parse(EncodeTipSyncProgress(BuildTipSyncProgress(in))).as_object();
  // The keys must be absent, not present with an empty or zero value.
  EXPECT_FALSE(idle.contains("tip_sync_phase"));
  EXPECT_FALSE(idle.contains("tip_sync_bps"));
  in.http_sync_running = true;
  const boost::json::object run =
      boost::json::parse(EncodeTipSyncProgress(BuildTipSyncProgress(in))).as_object();
  EXPECT_EQ(run.at("tip_sync_phase").as_string(), "Tip-First Sync (2/3)");
  EXPECT_EQ(run.at("tip_sync_target").to_number<uint64_t>(), 500u);
  EXPECT_EQ(run.at("tip_sync_bps").as_double(), 2.5);
  EXPECT_TRUE(run.at("chain_visual").at("http_sync_active").as_bool());
  EXPECT_FALSE(run.at("tip_synced").as_bool());
}

// Covers a fill that is under way, one whose cursor lies beyond its range, and a finished history.
// fill_target is never set, so the upper end of 600 can only come from lowest_stored.
TEST(TipProgressTest, HistoryFillProgressAndCompleteHistory) {
  TipProgressInputs in = AtTip();
  in.history_running = true;
  in.fill_cursor = 300;
  in.lowest_stored = 600;
  in.fill_detail = "lade";
  in.fill_log = {"a", "b"};
  const TipSyncProgress active = BuildTipSyncProgress(in);
  // 300 / 600.
  EXPECT_DOUBLE_EQ(active.history_fill_progress, 0.5);
  EXPECT_EQ(active.history_fill_to, 600u);
  EXPECT_EQ(active.chain_visual.phase_hint_de,
            "Schritt 4/4: Normalbetrieb — historische Blöcke werden bei Bedarf im Hintergrund "
            "nachgezogen (History Fill).");
  in.fill_cursor = 700;  // above the lower edge
  EXPECT_DOUBLE_EQ(BuildTipSyncProgress(in).history_fill_progress, 0);

  // history_running and the fill texts stay set on purpose: completeness alone must hide them,
  // reset the range to 0 and lift the progress to 1.
  in.history_complete = true;
  const std::string json = EncodeTipSyncProgress(BuildTipSyncProgress(in));
  const boost::json::object o = boost::json::parse(json).as_object();
  // to_number accepts an integer or a floating-point value, so the check does not depend on how
  // the writer prints a whole number.
  EXPECT_EQ(o.at("history_fill_progress").to_number<double>(), 1);
  EXPECT_EQ(o.at("history_fill_from").to_number<uint64_t>(), 0u);
  EXPECT_EQ(o.at("history_fill_to").to_number<uint64_t>(), 0u);
  EXPECT_FALSE(o.contains("history_fill_detail_de"));
  EXPECT_FALSE(o.contains("history_fill_log"));
  EXPECT_EQ(o.at("chain_visual").at("phase_hint_de").as_string(),
            "Schritt 4/4: Synchronisations-Startpipeline abgeschlossen — Mining ist freigegeben.");
  // Field order is the record's.
  EXPECT_LT(json.find("\"tip_synced\""), json.find("\"history_fill_active\""));
  // Compared on the raw text, as the order of keys is a property of the output, not of the lookups
  // above.
  EXPECT_LT(json.find("\"state_divergence_count\""), json.find("\"chain_visual\""));
}

// The ages show that minutes are cut off, not rounded: 90 s reads as 1 minute and 9 min 59 s as 9.
// At exactly 10 minutes the notice is gone.
TEST(TipProgressTest, AutoHealIsShownForTenMinutes) {
  struct Case {
    util::Nanos age;
    bool shown;
    std::string text;
  };
  const std::vector<Case> cases = {
      {30s, true, "Auto-Heal wurde gerade eben ausgelöst."},
      {90s, true, "Auto-Heal wurde vor 1 Minute ausgelöst."},
      {9min + 59s, true, "Auto-Heal wurde vor 9 Minuten ausgelöst."},
      {10min, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TipProgressInputs in = AtTip();
    in.last_auto_heal = kNow - c.age;
    const TipSyncProgress p = BuildTipSyncProgress(in);
    EXPECT_EQ(p.auto_heal_triggered, c.shown);
    EXPECT_EQ(p.auto_heal_detail_de, c.text);
    const boost::json::object o = boost::json::parse(EncodeTipSyncProgress(p)).as_object();
    // Works as a plain match because no shown age in the table is 0; an age of 0 would be shown
    // without this key.
    EXPECT_EQ(o.contains("auto_heal_age_sec"), c.shown);
    // The seconds keep their full value although the text beside them says 1 minute.
    if (c.age == 90s) {
      EXPECT_EQ(o.at("auto_heal_age_sec").to_number<int64_t>(), 90);
    }
  }
}

// Walks one input through the repair hints in order of priority, clearing each cause before
// testing the next.
TEST(TipProgressTest, PhaseHintsAndRepairHints) {
  EXPECT_EQ(PhaseHintDE(7, false), "Synchronisation…");
  EXPECT_EQ(PhaseHintDE(0, false),
            "Startpipeline wird gleich gestartet oder wartet auf freien Sync-Slot.");
  TipProgressInputs in = AtTip();
  in.ordered_resync_running = true;
  in.ordered_resync_current = 400;
  in.ordered_resync_target = 900;
  EXPECT_EQ(BuildTipSyncProgress(in).repair_hint_de,
            "Ketten-Reparatur läuft (HTTP): grob Block #400, Ziel-Tip ~#900.");
  // Must be cleared first, or the running repair would hide the missing-tip hint. The two heights
  // stay set but are no longer used.
  in.ordered_resync_running = false;
  in.tip_missing = true;
  in.recent_resync_fail = "kein Seed";
  EXPECT_EQ(BuildTipSyncProgress(in).repair_hint_de,
            "Lokale Kette inkonsistent (Höhe bekannt, Spitzenblock fehlt im RAM). Der Node "
            "startet Reparaturversuche per HTTP — bitte einige Minuten warten. Letzter Versuch: "
            "kein Seed");
  // With every cause gone the hint is empty, so its key has to disappear. storage was never set,
  // so the health object is absent as well.
  in.tip_missing = false;
  in.recent_resync_fail.clear();
  const boost::json::object o =
      boost::json::parse(EncodeTipSyncProgress(BuildTipSyncProgress(in))).as_object();
  EXPECT_FALSE(o.contains("repair_hint_de"));
  EXPECT_FALSE(o.contains("chain_storage_health"));
  EXPECT_EQ(o.at("chain_visual").at("network_estimate").to_number<uint64_t>(), 1000u);
}

// Pairs each limit with a value just short of it or well inside it: 20 against 21 divergences, 4
// min 59 s against 5 minutes, and 30 minutes against the full hour of a verified chain.
TEST(TipProgressTest, AutoHealThresholdAndCooldown) {
  struct Case {
    std::string name;
    uint64_t count;
    bool verified;
    util::Nanos since_last;  // 0: never
    bool due;
  };
  const std::vector<Case> cases = {
      {"20 is not above the threshold", 20, false, 0s, false},
      {"21 heals", 21, false, 0s, true},
      {"again within 5 minutes", 21, false, 4min + 59s, false},
      {"after 5 minutes", 21, false, 5min, true},
      {"verified chain waits an hour", 21, true, 30min, false},
      {"verified after an hour", 21, true, 1h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 0 in the table has to become the zero time. Subtracted from kNow it would mean a heal at
    // this very moment, and the case "21 heals" would run into the cooldown.
    const util::WallTime last = c.since_last == 0s ? util::WallTime{} : kNow - c.since_last;
    EXPECT_EQ(AutoHealDue(c.count, c.verified, last, kNow), c.due);
  }
}

// The auto-heal through the service, over chains that really diverged: each refused block with a
// wrong state hash counts once, as in the field.
class AutoHealServiceTest : public testing::SyncTest {
 protected:
  // `n` blocks that do not fit `node`'s state: the next block with another state hash.
  void Diverge(const NodePtr& node, int n) {
    // Works on a copy, so next_ keeps its right hash for the end of the test. A refused block does
    // not extend the chain, which is why the same one can be offered n times. next_ must be set
    // before the first call.
    core::Block bad = next_;
    bad.state_hash = std::string(64, 'f');
    for (int i = 0; i < n; ++i) {
      const util::Result<> r = node->chain()->AddBlock(bad);
      ASSERT_FALSE(r.ok());
      // The reason for the refusal matters: a block turned away on other grounds would not show
      // the divergence this helper is meant to produce.
      ASSERT_NE(r.error().message().find("StateHash-Mismatch"), std::string::npos);
    }
  }
  // Counts the log lines so far that name exactly this divergence count. The number is cumulative
  // and covers both chains, so a second heal at 21 raises it from 1 to 2.
  int Heals(uint64_t count) const {
    return CountLinesOf(kManagerComponent,
                        util::Format("AUTO-HEAL: Post-Rebuild-Divergenz bei %d (Schwelle >20) — "
                                     "starte automatischen State-Rebuild",
                                     count));
  }
  // `/api/sync/tip-progress` as the program serves it.
  boost::json::object TipProgressRoute() {
    // Registers the status routes and calls the handler directly, so the test sees the route's
    // real body without opening a port.
    api::StatusRouteDeps deps;
    deps.manager = &mgr();
    deps.clock = &clock_;
    std::shared_ptr<ChainSyncService> service = sync_;
    deps.sources.tip_sync_progress = [service] {
      return EncodeTipSyncProgress(service->GetTipSyncProgress());
    };
    api::Router router;
    api::RegisterStatusRoutes(&router, deps);
    const api::Route* route = router.Find("/api/sync/tip-progress").route;
    EXPECT_NE(route, nullptr);
    // A fatal gtest assertion cannot be used in a function that returns a value, so the null case
    // is reported above and left here by hand.
    if (route == nullptr) return {};
    const api::Request req("GET", "/api/sync/tip-progress", "/api/sync/tip-progress", "", {},
                           "127.0.0.1");
    api::Response res;
    route->handler(req, res);
    return boost::json::parse(res.body()).as_object();
  }

  // The valid successor of both chains' tip, set by the test. Diverge offers altered copies, and
  // the original is added only at the end.
  core::Block next_;
};

TEST_F(AutoHealServiceTest, ThresholdCooldownAndTheProgressReport) {
  const NodePtr a = Local("a", 30, 0);
  const NodePtr b = Local("b", 30, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  next_ = maker_.Next();

  // 20 is not above the threshold.
  Diverge(a, 20);
  Diverge(b, 20);
  sync().CheckStateDivergenceAutoHeal();
  EXPECT_EQ(Heals(20), 0);
  // A check that finds nothing to heal must not start the cooldown, or the heal at 21 below would
  // be held back.
  EXPECT_EQ(sync().LastAutoHeal(), util::WallTime{});
  EXPECT_FALSE(TipProgressRoute().at("auto_heal_triggered").as_bool());

  // 21 on both: the first chain of the highest count is rebuilt from its blocks, which clears
  // its count and verifies its state from genesis.
  Diverge(a, 1);
  Diverge(b, 1);
  sync().CheckStateDivergenceAutoHeal();
  EXPECT_EQ(Heals(21), 1);
  // The rebuild runs as a task of its own, so its result has to be waited for.
  ASSERT_TRUE(network::testing::Eventually([&] {
    return a->chain()->IsStateVerifiedFromGenesis() &&
           a->chain()->GetPostRebuildDivergenceCount() == 0;
  }));
  // Equal counts do not bring two heals: the other chain keeps its 21 and stays unverified.
  EXPECT_EQ(b->chain()->GetPostRebuildDivergenceCount(), 21u);
  EXPECT_FALSE(b->chain()->IsStateVerifiedFromGenesis());

  // Within 5 minutes the other chain, still at 21 and not verified, waits for the cooldown;
  // the report shows the heal of 90 s ago.
  clock_.Advance(90s);
  sync().CheckStateDivergenceAutoHeal();
  // Still the one line from the first heal; the check at 90 s added none.
  EXPECT_EQ(Heals(21), 1);
  const boost::json::object shown = TipProgressRoute();
  EXPECT_TRUE(shown.at("auto_heal_triggered").as_bool());
  EXPECT_EQ(shown.at("auto_heal_age_sec").to_number<int64_t>(), 90);
  EXPECT_EQ(shown.at("auto_heal_detail_de").as_string(), "Auto-Heal wurde vor 1 Minute ausgelöst.");
  // Taken from the preferred node's chain alone, so it can be 0 while the other chain still stands
  // at 21.
  EXPECT_EQ(shown.at("state_divergence_count").to_number<uint64_t>(), 0u);

  // 90 s plus 3 min 29 s makes 4 min 59 s since the first heal, one second short of the cooldown.
  clock_.Advance(3min + 29s);
  sync().CheckStateDivergenceAutoHeal();
  EXPECT_EQ(Heals(21), 1);
  // At 5 minutes it is due.
  clock_.Advance(1s);
  sync().CheckStateDivergenceAutoHeal();
  // The healed chain is back at 0, so this time the other one has the highest count. It is
  // unverified, so the 5 minutes apply to it and not the hour.
  EXPECT_EQ(Heals(21), 2);
  ASSERT_TRUE(network::testing::Eventually([&] {
    return b->chain()->IsStateVerifiedFromGenesis() &&
           b->chain()->GetPostRebuildDivergenceCount() == 0;
  }));
  // The second heal renewed the shared stamp, so the age starts again from 0 although the first
  // heal is 5 minutes old.
  EXPECT_EQ(TipProgressRoute().at("auto_heal_detail_de").as_string(),
            "Auto-Heal wurde gerade eben ausgelöst.");
  // Both chains hold every block from genesis, so both were rebuilt from their store.
  EXPECT_EQ(CountLinesOf(kManagerComponent,
                         "AUTO-HEAL: Full Chain ab Genesis vorhanden — rebuild State direkt aus "
                         "blocks.db (Snapshot wird ignoriert)"),
            2);

  // Ten minutes on the report is quiet again, and both chains still take the next block.
  clock_.Advance(10min);
  // Exactly 10 minutes after the second heal, the first moment at which the notice must be gone.
  const boost::json::object quiet = TipProgressRoute();
  EXPECT_FALSE(quiet.at("auto_heal_triggered").as_bool());
  EXPECT_FALSE(quiet.contains("auto_heal_age_sec"));
  EXPECT_FALSE(quiet.contains("auto_heal_detail_de"));
  // The same block with its right state hash is accepted, which shows that neither the refusals
  // nor the rebuild left a wrong state behind.
  EXPECT_TRUE(a->chain()->AddBlock(next_).ok());
  EXPECT_TRUE(b->chain()->AddBlock(next_).ok());
}

}  // namespace
}  // namespace zovuduv::node
