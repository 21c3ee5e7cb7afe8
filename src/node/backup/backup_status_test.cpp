// The operator's backup report: the integrity map of the archive database, the restore
// eligibility, the verification judgement with its traffic light, and the assembled report.
#include "node/backup/backup_status.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "node/backup/chain_backup.h"
#include "node/backup/service_test_support.h"
#include "node/instance/test_util.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::node {
namespace {

using boost::json::object;

// Builds an archive database holding the inclusive range from..to, or an empty one when from > to.
// The blocks carry only an index and a dummy hash with no link to their predecessor, so they suit
// range checks and nothing that follows the chain.
std::shared_ptr<core::BlockDB> DBWithHeights(const std::string& dir, uint64_t from, uint64_t to) {
  core::BlockDBOptions o;
  o.no_sync = true;
  std::shared_ptr<core::BlockDB> db = core::BlockDB::Open(dir, o).value();
  if (from <= to) {
    std::vector<core::Block> blocks;
    // Both ends are stored: 0 to 999 gives 1000 blocks, and 500 to 999 gives 500.
    for (uint64_t i = from; i <= to; ++i) {
      core::Block b;
      b.index = i;
      b.hash = std::string(64, 'a');
      blocks.push_back(b);
    }
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
    // returns void.
    EXPECT_TRUE(db->Update([&](core::BlockDB::WriteTxn& t) { return t.PutBlocks(blocks); }).ok());
  }
  return db;
}

util::TimeWithOffset Record(util::WallTime t) { return util::TimeWithOffset::FromSysTime(t); }

// Pins how the map derives its range. The height is the last stored index plus one, so 500 to 999
// reports height 1000 and first block 500, not a count of 500. A full node needs a store that does
// not start above block 0; an empty store passes that, a null one does not.
TEST(ChainIntegrityStatusTest, RangeOfTheArchiveDatabase) {
  testsupport::TempDir tmp{"integrity"};
  struct Case {
    const char* name;
    bool has_db;
    uint64_t from, to;  // from > to: empty
    bool full_node;
    uint64_t height, first;
  };
  const Case cases[] = {
      {"no archive chain", false, 1, 0, false, 0, 0},
      {"empty archive store", true, 1, 0, true, 0, 0},
      {"from genesis", true, 0, 999, true, 1000, 0},
      {"history missing", true, 500, 999, false, 1000, 500},
  };
  const util::WallTime now = util::WallTime(std::chrono::seconds(1800000000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<core::BlockDB> db;
    // Each case opens its own folder, so blocks stored by one case cannot widen the range of the
    // next. Without a database the pointer stays null, which is the "no archive chain" input.
    if (c.has_db) db = DBWithHeights(tmp.File(c.name), c.from, c.to);
    // A default integrity record means no check has run yet. The check time, its age and the gap
    // must then be left out instead of appearing as zeros.
    const object o = BuildChainIntegrityStatus(db.get(), {}, now);
    EXPECT_EQ(o.at("full_node").as_bool(), c.full_node);
    EXPECT_EQ(o.at("chain_height").to_number<uint64_t>(), c.height);
    EXPECT_EQ(o.at("first_block_in_db").to_number<uint64_t>(), c.first);
    EXPECT_FALSE(o.contains("integrity_checked_at"));
    EXPECT_FALSE(o.contains("integrity_check_age_sec"));
    EXPECT_FALSE(o.contains("gap_at_block"));
    ASSERT_TRUE(o.at("spot_checks").is_array());
    EXPECT_TRUE(o.at("spot_checks").as_array().empty());
    EXPECT_EQ(o.at("spot_check_count").to_number<int64_t>(), 0);
    // An empty list of spot checks counts as all OK, since none of them failed.
    EXPECT_TRUE(o.at("spot_checks_all_ok").as_bool());
    EXPECT_FALSE(o.at("repair_active").as_bool());
  }
}

TEST(ChainIntegrityStatusTest, SeedCheckFieldsOnceChecked) {
  const util::WallTime now = util::WallTime(std::chrono::seconds(1800000000));
  Manager::SeedChainIntegrity seed;
  seed.ok = true;
  // A gap is set although ok is true, to show that the two values reach the map independently of
  // each other.
  seed.gap_at = 77;
  // The 59.9 seconds sit just below a full minute, so rounding would show. The age is cut to 59.
  // The instant is 1799999940.1, which cut to whole seconds is 1800000000 - 60.
  seed.check_time = now - std::chrono::milliseconds(59900);
  // The database is null here, so the fields of the seed check must appear even without an archive
  // chain.
  const object o = BuildChainIntegrityStatus(nullptr, seed, now);
  EXPECT_TRUE(o.at("chain_contiguous_from_genesis").as_bool());
  EXPECT_EQ(o.at("integrity_check_age_sec").to_number<int64_t>(), 59);
  EXPECT_EQ(o.at("gap_at_block").to_number<uint64_t>(), 77u);
  // Whole seconds with the zone offset, and the instant of the check.
  const std::string at(o.at("integrity_checked_at").as_string());
  util::TimeWithOffset parsed = util::ParseRFC3339(at).value();
  EXPECT_EQ(parsed.nanos, 0);
  EXPECT_EQ(parsed.unix_seconds, 1800000000 - 60);
}

// The denial reason has its own precedence: a chain that is not ready comes first, then a backup
// that is not verified, then the first blocker in the list. The blockers are listed whatever the
// reason turns out to be.
TEST(RestoreEligibilityTest, BlockersAndDenialReason) {
  struct Case {
    const char* name;
    RestoreEligibilityInput in;
    std::vector<std::string> blockers;
    bool allowed;
    std::string reason;
  };
  // The flags are positional: pv_ready, backup_ok, restore_running, wipe_running,
  // ordered_resync_running, chain_write_locked. In "backup not verified" the wipe flag is set as
  // well, yet the reason names the backup and the wipe shows up only among the blockers.
  const Case cases[] = {
      {"all clear", {true, true, false, false, false, false}, {}, true, ""},
      {"resync with the lock held",
       {true, true, false, false, true, true},
       {"ordered_resync_running", "chain_write_locked"},
       false,
       "ordered_resync_running"},
      {"every blocker in order",
       {true, true, true, true, true, true},
       {"restore_already_running", "emergency_wipe_running", "ordered_resync_running",
        "chain_write_locked"},
       false,
       "restore_already_running"},
      {"backup not verified",
       {true, false, false, true, false, false},
       {"emergency_wipe_running"},
       false,
       "backup_not_verified_ok"},
      {"no full chain",
       {false, false, false, false, false, true},
       {"chain_write_locked"},
       false,
       "pv_full_chain_not_ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    object o;
    AddRestoreEligibility(o, c.in);
    std::vector<std::string> got;
    for (const auto& v : o.at("restore_chain_blockers").as_array()) got.emplace_back(v.as_string());
    // Comparing whole vectors checks the order of the blockers as well as their presence.
    EXPECT_EQ(got, c.blockers);
    EXPECT_EQ(o.at("restore_chain_allowed").as_bool(), c.allowed);
    EXPECT_EQ(o.at("restore_chain_denied_reason").as_string(), c.reason);
    // Visibility follows pv_ready alone, so a restore that is denied for another reason is still
    // shown to the operator.
    EXPECT_EQ(o.at("restore_chain_ui_visible").as_bool(), c.in.pv_ready);
    EXPECT_EQ(o.at("restore_chain_in_progress").as_bool(), c.in.restore_running);
  }
}

// Starts from a record that passes and spoils one condition per copy, so each failure can only
// come from that condition.
TEST(RestoreEligibilityTest, BackupVerifiedOkNeedsAConclusiveCleanVerification) {
  BackupMeta good;
  good.last_backup_height = 10;
  good.last_verify_ok = true;
  good.last_verify_conclusive = true;
  EXPECT_TRUE(BackupVerifiedOK(good));
  EXPECT_FALSE(BackupVerifiedOK(std::nullopt));
  BackupMeta corrupt = good;
  corrupt.corrupt_files = {"blocks_0000000000-0000000009.json.gz"};
  EXPECT_FALSE(BackupVerifiedOK(corrupt));
  BackupMeta empty = good;
  // Height 0 fails even with a good verification, because the record also uses 0 for a backup that
  // has not started.
  empty.last_backup_height = 0;
  EXPECT_FALSE(BackupVerifiedOK(empty));
  BackupMeta inconclusive = good;
  inconclusive.last_verify_conclusive = false;
  EXPECT_FALSE(BackupVerifiedOK(inconclusive));
}

// The health word and the colour are judged separately. Corrupt chunks leave the health at "ok"
// but turn the light red, or yellow while the history fill is pending. A store that does not start
// at genesis also keeps "ok" and gets yellow.
TEST(BackupJudgementTest, HealthAndTrafficLight) {
  const util::WallTime now = util::WallTime(std::chrono::seconds(1800000000));
  const util::TimeWithOffset zero = util::TimeWithOffset::Zero();
  struct Case {
    const char* name;
    util::TimeWithOffset success;
    bool conclusive, ok;
    std::string reason;
    uint64_t backup_height;
    size_t corrupt;
    bool waiting, contiguous;
    std::string health, colour;
    bool stale;
  };
  // The two ages around the limit fix the comparison: exactly 4 hours is 14400 seconds and still
  // fresh, 5 hours is stale. With a zero success time the result depends on the last attempt:
  // inconclusive gives yellow, conclusive gives "never_verified" and red.
  const Case cases[] = {
      {"fresh ok, contiguous", Record(now - std::chrono::hours(1)), true, true, "", 999, 0, false,
       true, "ok", "green", false},
      {"ok on a store not from genesis", Record(now - std::chrono::hours(1)), true, true, "", 999,
       0, false, false, "ok", "yellow", false},
      {"ok exactly 4 h ago", Record(now - std::chrono::hours(4)), true, true, "", 999, 0, false,
       true, "ok", "green", false},
      {"ok 5 h ago", Record(now - std::chrono::hours(5)), true, true, "", 999, 0, false, true,
       "stale", "red", true},
      {"never verified, inconclusive", zero, false, false, "", 999, 0, false, true, "inconclusive",
       "yellow", true},
      {"never verified, conclusive", zero, true, true, "", 999, 0, false, true, "never_verified",
       "red", true},
      {"no seeds", zero, false, false, "no_seeds", 0, 0, false, true, "inconclusive_no_seeds",
       "yellow", false},
      {"mismatch", Record(now - std::chrono::hours(1)), true, false, "", 999, 0, false, true,
       "hash_mismatch", "red", false},
      {"corrupt chunks", Record(now - std::chrono::hours(1)), true, true, "", 999, 2, false, true,
       "ok", "red", false},
      {"corrupt while waiting for the history fill", Record(now - std::chrono::hours(1)), true,
       true, "", 999, 2, true, true, "ok", "yellow", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The judgement reads these keys from the map it extends, so they have to be in place before
    // the call, just as the assembled report puts them there first.
    object o{{"chain_height", uint64_t{1000}},
             {"verified_up_to_height", uint64_t{999}},
             {"last_backup_height", c.backup_height},
             {"chain_contiguous_from_genesis", c.contiguous},
             {"backup_waiting_history_fill", c.waiting}};
    BackupJudgementInput in;
    in.last_successful_verify = c.success;
    in.last_verify_conclusive = c.conclusive;
    in.last_verify_ok = c.ok;
    in.last_verify_reason = c.reason;
    in.last_backup_height = c.backup_height;
    in.corrupt_count = c.corrupt;
    AddBackupJudgement(o, in, now);
    EXPECT_EQ(o.at("verify_health").as_string(), c.health);
    EXPECT_EQ(o.at("backup_overall_health").as_string(), c.colour);
    EXPECT_EQ(o.at("verify_stale").as_bool(), c.stale);
    EXPECT_EQ(o.at("verify_stale_after_sec").as_int64(), 14400);
    // An age of -1 marks a time that was never set. The last_verify field stays zero in this whole
    // table, so both ages are -1 in these cases.
    if (c.success.IsZero()) {
      EXPECT_EQ(o.at("seconds_since_successful_verify").as_double(), -1.0);
      EXPECT_EQ(o.at("seconds_since_last_verify").as_double(), -1.0);
    }
    // Without repair events the key is present and null, not an empty list.
    EXPECT_TRUE(o.at("backup_repair_events").is_null());
  }
}

// Coverage is the verified height as a share of the chain height: 999 of 1000 gives 99.9. It is
// capped at 100 when the verified height is beyond the chain, and an empty chain counts as 100.
// The lag is signed: height 10 with a backup at 20 gives -10.
TEST(BackupJudgementTest, CoverageAndTipLag) {
  const util::WallTime now = util::WallTime(std::chrono::seconds(1800000000));
  struct Case {
    uint64_t chain, verified, backup;
    double coverage;
    int64_t lag;
  };
  const Case cases[] = {
      {1000, 999, 999, 99.9, 1},
      {0, 0, 0, 100.0, 0},
      {1000, 2000, 999, 100.0, 1},
      {10, 0, 20, 0.0, -10},
  };
  for (const Case& c : cases) {
    // The contiguity and history fill keys are left out on purpose; the judgement has to cope
    // without them.
    object o{{"chain_height", c.chain},
             {"verified_up_to_height", c.verified},
             {"last_backup_height", c.backup}};
    AddBackupJudgement(o, {}, now);
    EXPECT_DOUBLE_EQ(o.at("backup_verified_coverage_pct").as_double(), c.coverage) << c.chain;
    EXPECT_EQ(o.at("backup_tip_lag_blocks").as_int64(), c.lag) << c.chain;
  }
  object last{{"chain_height", uint64_t{5}}};
  const util::WallTime ok_at = now - std::chrono::seconds(30);
  BackupJudgementInput in;
  // Different ages for the two times, 30 and 10 seconds, would reveal a mix-up between the last
  // success and the last attempt.
  in.last_successful_verify = Record(ok_at);
  in.last_verify = Record(now - std::chrono::seconds(10));
  in.repair_events = {object{{"action", "repair_ok"}}};
  AddBackupJudgement(last, in, now);
  EXPECT_DOUBLE_EQ(last.at("seconds_since_successful_verify").as_double(), 30.0);
  EXPECT_DOUBLE_EQ(last.at("seconds_since_last_verify").as_double(), 10.0);
  EXPECT_EQ(last.at("backup_repair_events").as_array().size(), 1u);
}

TEST(BackupJudgementTest, ChartKeepsTheNewest120Points) {
  std::vector<BackupSeriesPoint> series;
  // Point i has time i and a chain tip 3 above its backup height, so the lag is 3 throughout. The
  // newest 120 of 240 points are 120 to 239, which makes 120 the first time in the chart. Only the
  // last point has a phase; an empty phase must not produce a key.
  for (int i = 0; i < 240; ++i) {
    series.push_back({i, static_cast<uint64_t>(i), static_cast<uint64_t>(i + 3),
                      i == 239 ? "baseline_catchup" : ""});
  }
  const boost::json::array a = BackupChartSeries(series);
  ASSERT_EQ(a.size(), 120u);
  EXPECT_EQ(a.front().as_object().at("unix_ms").as_int64(), 120);
  EXPECT_EQ(a.back().as_object().at("backup_lag_blocks").as_int64(), 3);
  EXPECT_EQ(a.back().as_object().at("phase").as_string(), "baseline_catchup");
  EXPECT_FALSE(a.front().as_object().contains("phase"));
}

// Adds nothing to the base fixture; a class of its own gives these tests their own suite name.
class BackupStatusTest : public testing::ServiceTest {};

// With only a non-archive node the report still answers the restore question, but leaves out the
// judgement keys such as the traffic light.
TEST_F(BackupStatusTest, WithoutAnArchiveNodeTheReducedMap) {
  ASSERT_NE(MakeNode("plain", 0, /*archive=*/false), nullptr);
  auto service = Service();
  const object o = service->GetChainBackupStatus();
  EXPECT_FALSE(o.at("enabled").as_bool());
  // The text is spelled out instead of using the constant, so a change to the wording the operator
  // sees fails here.
  EXPECT_EQ(o.at("reason").as_string(), "kein Archive-Node (PV/Seed) vorhanden");
  EXPECT_EQ(o.at("archive_pv_nodes").to_number<int64_t>(), 0);
  EXPECT_FALSE(o.at("running").as_bool());
  EXPECT_FALSE(o.at("restore_chain_backup_ok").as_bool());
  EXPECT_EQ(o.at("restore_chain_denied_reason").as_string(), "pv_full_chain_not_ready");
  EXPECT_FALSE(o.contains("backup_overall_health"));
}

TEST_F(BackupStatusTest, TheReportOfARunningBackup) {
  NodePtr archive = MakeNode("archive", 0);
  ASSERT_NE(archive, nullptr);
  GrowTo(*archive, 25);
  // Declared before the service because the callback holds a reference to it: locals are destroyed
  // in reverse order, so the flag outlives the service.
  std::atomic<bool> resync{false};
  ChainBackupOptions opts;
  opts.chain_jobs = [&resync] { return ChainJobFlags{false, false, resync.load()}; };
  auto service = Service(std::move(opts));
  // A height of 25 means blocks 0 to 24. The pass therefore returns 25 blocks, the last backup
  // height is 24, and the tip lag is 1 even though nothing is left to copy.
  EXPECT_EQ(service->RunBackupPass(true), 25u);

  object o = service->GetChainBackupStatus();
  EXPECT_TRUE(o.at("enabled").as_bool());
  EXPECT_EQ(o.at("archive_pv_nodes").to_number<int64_t>(), 1);
  EXPECT_EQ(o.at("last_backup_height").to_number<uint64_t>(), 24u);
  // The integrity map replaces the meta's chain height with the archive database's.
  EXPECT_EQ(o.at("chain_height").to_number<uint64_t>(), 25u);
  EXPECT_EQ(o.at("backup_tip_lag_blocks").as_int64(), 1);
  EXPECT_TRUE(o.at("spot_checks").is_array());
  EXPECT_TRUE(o.at("backup_chart_series").is_array());
  EXPECT_NE(o.at("integrity_audit_log").as_string().find("chain_integrity_audit.jsonl"),
            std::string::npos);
  EXPECT_TRUE(o.contains("backup_overall_health"));
  EXPECT_TRUE(o.at("restore_chain_blockers").as_array().empty());

  resync = true;
  ASSERT_TRUE(mgr().AcquireChainWriteLock(std::chrono::seconds(0)));
  o = service->GetChainBackupStatus();
  // Released before the assertions below, since a failing ASSERT leaves the test at once and would
  // keep the lock held.
  mgr().ReleaseChainWriteLock();
  const boost::json::array& blockers = o.at("restore_chain_blockers").as_array();
  ASSERT_EQ(blockers.size(), 2u);
  EXPECT_EQ(blockers[0].as_string(), "ordered_resync_running");
  EXPECT_EQ(blockers[1].as_string(), "chain_write_locked");
  EXPECT_FALSE(o.at("restore_chain_allowed").as_bool());
}

TEST_F(BackupStatusTest, AManualCatchUpOnACompleteBackupOnlyVerifies) {
  NodePtr archive = MakeNode("archive", 0);
  ASSERT_NE(archive, nullptr);
  GrowTo(*archive, 20);
  auto service = Service();
  EXPECT_EQ(service->RunBackupPass(true), 20u);
  // Both baselines are taken after the first pass, so the checks below measure only what the
  // manual run adds: one audit line and no new chunk file.
  const uint64_t audits = service->IntegrityAuditLines();
  const BackupMeta before = service->store()->Meta();

  service->RunManualBackupCatchUpVerifyWork();
  EXPECT_EQ(service->store()->LastHeight(), 19u);
  EXPECT_EQ(service->store()->Meta().total_files, before.total_files);
  EXPECT_TRUE(testing::Logged("MANUAL Catch-Up fertig — Backup bis #19; Seed-Verify ausgeführt"));
  EXPECT_FALSE(testing::Logged("MANUAL Catch-Up: angehalten"));
  EXPECT_EQ(service->IntegrityAuditLines(), audits + 1);
}

}  // namespace
}  // namespace zovuduv::node
