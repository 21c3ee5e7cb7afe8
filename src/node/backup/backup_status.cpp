/*
 * Builds the JSON status of the chain backup and runs a backup catch-up started by hand. The free
 * functions judge plain input values and write their verdicts into a JSON object; the
 * ChainBackupService methods collect those inputs from the manager, the store and the job flags.
 * GetChainBackupStatus works in a fixed order: the store's status, then the archive database's
 * fields laid over it, then the judgement, which reads heights back from the same object. The
 * catch-up repeats backup runs until the tip or a standstill and then runs the integrity check.
 */
#include "node/backup/backup_status.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <boost/json/array.hpp>

#include "logging/logger.h"
#include "node/backup/chain_backup.h"

namespace zovuduv::node {
namespace {

constexpr uint64_t kManualCatchUpMaxRuns = 500000;

double SecondsBetween(util::WallTime from, util::WallTime to) {
  return std::chrono::duration<double>(to - from).count();
}

// Only for a time that is not Go's zero time.
util::WallTime WallOfRecord(const util::TimeWithOffset& t) {
  return util::WallTime(std::chrono::duration_cast<util::WallTime::duration>(
      std::chrono::seconds(t.unix_seconds) + std::chrono::nanoseconds(t.nanos)));
}

uint64_t UintIn(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->as_uint64();
  // A number may be held as int64, uint64 or double, depending on how it was stored. Negative
  // values read as 0 instead of wrapping to a huge height.
  if (v->is_int64()) return v->as_int64() < 0 ? 0 : static_cast<uint64_t>(v->as_int64());
  if (v->is_double()) return v->as_double() < 0 ? 0 : static_cast<uint64_t>(v->as_double());
  return 0;
}

bool BoolIn(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

}  // namespace

boost::json::object BuildChainIntegrityStatus(const core::BlockDB* archive_db,
                                              const Manager::SeedChainIntegrity& seed,
                                              util::WallTime now) {
  boost::json::object o;
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;
  if (archive_db != nullptr) {
    first = archive_db->GetFirstHeight();
    last = archive_db->GetLastHeight();
  }
  // A database that reports no first height counts as full too; a missing database or one that
  // starts above block 0 does not.
  o["full_node"] = archive_db != nullptr && (!first || *first == 0);
  // A count, not an index: with last block 99 the height is 100.
  o["chain_height"] = last ? *last + 1 : uint64_t{0};
  o["first_block_in_db"] = first ? *first : uint64_t{0};
  o["chain_contiguous_from_genesis"] = seed.ok;
  // A default-constructed time means no check is on record; both fields are then left out rather
  // than sent as zero.
  if (seed.check_time != util::WallTime{}) {
    util::TimeWithOffset t = util::ToLocal(seed.check_time);
    t.nanos = 0;
    o["integrity_checked_at"] = util::FormatRFC3339Nano(t);
    o["integrity_check_age_sec"] = static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - seed.check_time).count());
  }
  if (seed.gap_at != 0) o["gap_at_block"] = seed.gap_at;
  // No part of the node records hash spot-checks yet: the list stays empty, never null.
  o["spot_checks"] = boost::json::array();
  o["spot_check_count"] = 0;
  o["spot_checks_all_ok"] = true;
  o["repair_active"] = false;
  return o;
}

boost::json::object GetChainIntegrityStatus(const Manager& m) {
  // The shared pointer is held to the end of the call, so the raw pointer handed on stays valid
  // even if the manager drops the database meanwhile.
  std::shared_ptr<core::BlockDB> db = m.ArchiveModeBlockDB();
  return BuildChainIntegrityStatus(db.get(), m.SeedChainIntegrityRecord(), m.clock()->Now());
}

// An inconclusive check is no success even with last_verify_ok set, and height 0 counts as no
// backup.
bool BackupVerifiedOK(const std::optional<BackupMeta>& meta) {
  return meta && meta->last_backup_height > 0 && meta->last_verify_ok &&
         meta->last_verify_conclusive && meta->corrupt_files.empty();
}

void AddRestoreEligibility(boost::json::object& out, const RestoreEligibilityInput& in) {
  boost::json::array blockers;
  if (in.restore_running) blockers.emplace_back("restore_already_running");
  if (in.wipe_running) blockers.emplace_back("emergency_wipe_running");
  if (in.ordered_resync_running) blockers.emplace_back("ordered_resync_running");
  if (in.chain_write_locked) blockers.emplace_back("chain_write_locked");
  std::string denied;
  // Gives one reason though several may hold, in the order chain, backup, first blocker. With only
  // a wipe and a write lock in the way, the reason is emergency_wipe_running while the blocker
  // list has both.
  if (!in.pv_ready) {
    denied = "pv_full_chain_not_ready";
  } else if (!in.backup_ok) {
    denied = "backup_not_verified_ok";
  } else if (!blockers.empty()) {
    denied = std::string(blockers.front().as_string());
  }
  // Must be taken before blockers is moved into out. It is true exactly when denied is empty.
  const bool allowed = in.pv_ready && in.backup_ok && blockers.empty();
  out["restore_chain_pv_ready"] = in.pv_ready;
  out["restore_chain_ui_visible"] = in.pv_ready;
  out["restore_chain_backup_ok"] = in.backup_ok;
  out["restore_chain_blockers"] = std::move(blockers);
  out["restore_chain_in_progress"] = in.restore_running;
  out["restore_chain_allowed"] = allowed;
  out["restore_chain_denied_reason"] = denied;
}

void AddBackupJudgement(boost::json::object& out, const BackupJudgementInput& in,
                        util::WallTime now) {
  // Go's zero time lies outside the clock's range: it only ever means "never".
  const bool has_success = !in.last_successful_verify.IsZero();
  const bool has_verify = !in.last_verify.IsZero();
  const util::WallTime success_at = has_success ? WallOfRecord(in.last_successful_verify) : now;
  const util::WallTime verify_at = has_verify ? WallOfRecord(in.last_verify) : now;
  out["seconds_since_successful_verify"] = has_success ? SecondsBetween(success_at, now) : -1.0;
  if (!has_verify && !has_success) {
    out["seconds_since_last_verify"] = -1.0;
  } else {
    // At least one time is set here. The later of the two wins, so this age is never greater than
    // the one since the last success.
    util::WallTime latest = has_verify ? verify_at : success_at;
    if (has_success) latest = std::max(latest, success_at);
    out["seconds_since_last_verify"] = SecondsBetween(latest, now);
  }
  // Without a success, a backup is stale as soon as its height is above 0. With one, the age must
  // exceed the limit, so exactly at the limit is not yet stale.
  const bool stale = has_success ? now - success_at > std::chrono::seconds(kVerifyStaleAfterSec)
                                 : in.last_backup_height > 0;
  std::string health;
  // The order decides: with a backup but no success, stale is true as well, so never_verified must
  // be asked first. An inconclusive check outranks age: the health then reads inconclusive while
  // verify_stale may still be true.
  if (in.last_verify_conclusive && !in.last_verify_ok) {
    health = "hash_mismatch";
  } else if (in.last_verify_conclusive && in.last_backup_height > 0 && !has_success) {
    health = "never_verified";
  } else if (in.last_verify_conclusive && stale) {
    health = "stale";
  } else if (in.last_verify_conclusive) {
    health = "ok";
  } else if (in.last_verify_reason == "no_seeds") {
    health = "inconclusive_no_seeds";
  } else {
    health = "inconclusive";
  }
  out["verify_stale"] = stale;
  out["verify_health"] = health;
  out["verify_stale_after_sec"] = kVerifyStaleAfterSec;
  out["backup_corrupt_repair_running"] = in.corrupt_repair_running;
  out["backup_corrupt_count"] = static_cast<int64_t>(in.corrupt_count);
  if (in.repair_events.empty()) {
    out["backup_repair_events"] = nullptr;
  } else {
    boost::json::array events;
    for (const boost::json::object& e : in.repair_events) events.emplace_back(e);
    out["backup_repair_events"] = std::move(events);
  }
  out["backup_repair_log_file"] = in.repair_log_file;

  // These come from out, not in, so the caller must have set them before; a missing key reads as
  // 0, and chain_height 0 gives 100 percent.
  const uint64_t c = UintIn(out, "chain_height");
  const uint64_t v = UintIn(out, "verified_up_to_height");
  const uint64_t b = UintIn(out, "last_backup_height");
  out["backup_verified_coverage_pct"] =
      c == 0 ? 100.0 : static_cast<double>(std::min(c, v)) * 100.0 / static_cast<double>(c);
  // The unsigned difference wraps when the backup is ahead, and the cast turns it back into a
  // small negative number: 100 - 103 gives -3.
  out["backup_tip_lag_blocks"] = static_cast<int64_t>(c - b);
  std::string colour;
  // The first match wins: waiting for history shows yellow even when corrupt files exist. Green
  // needs health ok, no corrupt files and a contiguous chain.
  if (BoolIn(out, "backup_waiting_history_fill")) {
    colour = "yellow";
  } else if (in.corrupt_count != 0) {
    colour = "red";
  } else if (health == "hash_mismatch" || health == "never_verified" || health == "stale") {
    colour = "red";
  } else if (health == "inconclusive" || health == "inconclusive_no_seeds") {
    colour = "yellow";
  } else {
    colour = BoolIn(out, "chain_contiguous_from_genesis") ? "green" : "yellow";
  }
  out["backup_overall_health"] = colour;
}

boost::json::array BackupChartSeries(const std::vector<BackupSeriesPoint>& series) {
  boost::json::array out;
  // Keeps the last points of the series; the size test stops the unsigned subtraction from
  // wrapping on a short one.
  const size_t from = series.size() > kBackupChartPoints ? series.size() - kBackupChartPoints : 0;
  for (size_t i = from; i < series.size(); ++i) {
    const BackupSeriesPoint& p = series[i];
    boost::json::object o;
    o["unix_ms"] = p.unix_ms;
    o["last_backup_height"] = p.last_backup_height;
    o["chain_tip"] = p.chain_tip;
    o["backup_lag_blocks"] = static_cast<int64_t>(p.chain_tip - p.last_backup_height);
    if (!p.phase.empty()) o["phase"] = p.phase;
    out.emplace_back(std::move(o));
  }
  return out;
}

int ChainBackupService::CountArchivePVNodes() const {
  Manager* m = manager_.load();
  if (m == nullptr) return 0;
  int n = 0;
  for (const NodePtr& node : m->GetAllNodes()) {
    if (node->chain() != nullptr && node->chain()->ArchiveMode()) ++n;
  }
  return n;
}

void ChainBackupService::EnrichChainRestoreEligibility(boost::json::object& out) const {
  Manager* m = manager_.load();
  RestoreEligibilityInput in;
  std::optional<BackupMeta> meta;
  // Without an open store, the record saved in the backup folder still lets the eligibility be
  // judged; with neither, meta stays empty and backup_ok is false.
  if (std::shared_ptr<BackupStore> s = store()) {
    meta = s->Meta();
  } else if (m != nullptr && !m->data_dir().empty()) {
    meta = LoadBackupMetaFromBackupDir(
        options_.env != nullptr ? options_.env : pagestore::Env::Default(), ChunkFolder());
  }
  in.backup_ok = BackupVerifiedOK(meta);
  in.pv_ready = m != nullptr && m->IsPVFullChainOnBoardReady();
  if (options_.chain_jobs) {
    const ChainJobFlags jobs = options_.chain_jobs();
    in.restore_running = jobs.restore_running;
    in.wipe_running = jobs.wipe_running;
    in.ordered_resync_running = jobs.ordered_resync_running;
  }
  // Either source alone is enough to block: the flags add to what the callback reported and cannot
  // clear it.
  in.restore_running |= sync_flags_->restore_chain_running.load() != 0;
  in.wipe_running |= sync_flags_->emergency_wipe_running.load() != 0;
  in.ordered_resync_running |= sync_flags_->ordered_resync_running.load() != 0;
  in.chain_write_locked = m != nullptr && m->IsChainWriteLocked();
  AddRestoreEligibility(out, in);
}

boost::json::object ChainBackupService::GetChainBackupStatus() {
  Manager* m = manager_.load();
  const int archive_nodes = CountArchivePVNodes();
  const bool deferred = IsDeferred();
  std::shared_ptr<BackupStore> s = store();
  if (m == nullptr || s == nullptr) {
    boost::json::object o;
    o["enabled"] = false;
    o["reason"] = kNoArchiveNodeReason;
    o["archive_pv_nodes"] = archive_nodes;
    o["backup_waiting_history_fill"] = deferred;
    o["last_backup_height"] = uint64_t{0};
    o["verified_up_to_height"] = uint64_t{0};
    o["last_verify_reason"] = "";
    o["last_verify_ok"] = false;
    o["last_verify_conclusive"] = false;
    o["running"] = false;
    EnrichChainRestoreEligibility(o);
    return o;
  }
  ReconcileBackupVerifiedHeights();
  boost::json::object o = s->GetStatus();
  o["enabled"] = true;
  o["archive_pv_nodes"] = archive_nodes;
  o["backup_waiting_history_fill"] = deferred;
  o["backup_chart_series"] = BackupChartSeries(s->Meta().backup_series);
  const std::string dir = s->backup_dir();
  o["integrity_audit_log"] = dir + "/" + std::string(kBackupIntegrityAuditFile);
  o["integrity_audit_lines_total"] = IntegrityAuditLines();
  if (std::string raw = ReadLastBackupIntegrityAuditLineRaw(dir); !raw.empty()) {
    o["last_integrity_audit_jsonl"] = std::move(raw);
  }
  if (std::optional<boost::json::object> rec = ReadLastBackupIntegrityAuditRecord(dir)) {
    o["last_integrity_audit"] = std::move(*rec);
  }
  // Where a key is in both, the value from the archive database replaces the store's; the
  // chain_height read next is that one.
  for (auto& [k, v] : GetChainIntegrityStatus(*m)) o[k] = v;
  if (const uint64_t live = UintIn(o, "chain_height"); live > 0) {
    ClampVerifiedMetaToLiveChain(live);
    const boost::json::object again = s->GetStatus();
    // o was filled before the clamp, so the verified fields are fetched again; a key missing from
    // the new status keeps its old value.
    for (const char* k :
         {"verified_up_to_height", "last_successful_verify_time", "last_successful_verify_unix"}) {
      if (const boost::json::value* v = again.if_contains(k)) o[k] = *v;
    }
  }
  const BackupMeta meta = s->Meta();
  BackupJudgementInput j;
  j.last_successful_verify = meta.last_successful_verify_time;
  j.last_verify = meta.last_verify_time;
  j.last_verify_reason = meta.last_verify_reason;
  j.corrupt_count = meta.corrupt_files.size();
  j.last_backup_height = meta.last_backup_height;
  j.last_verify_conclusive = meta.last_verify_conclusive;
  j.last_verify_ok = meta.last_verify_ok;
  j.corrupt_repair_running = CorruptRepairRunning();
  j.repair_events = ReadBackupRepairEventsTail(dir, kBackupStatusRepairEvents);
  j.repair_log_file = dir + "/" + std::string(kBackupRepairEventsFile);
  AddBackupJudgement(o, j, m->clock()->Now());
  EnrichChainRestoreEligibility(o);
  return o;
}

void ChainBackupService::RunManualBackup() { RunBackupOnceInternal(/*force=*/false); }

void ChainBackupService::RunManualBackupCatchUpVerify() {
  // The weak pointer keeps a waiting task from prolonging the service's life; once locked, the
  // service lives until the work is done.
  std::weak_ptr<ChainBackupService> self = weak_from_this();
  StartServiceTask("manual-backup-catchup-verify", [self](std::stop_token stop) {
    if (std::shared_ptr<ChainBackupService> s = self.lock())
      s->RunManualBackupCatchUpVerifyWork(stop);
  });
}

void ChainBackupService::RunManualBackupCatchUpVerifyWork(std::stop_token stop) {
  std::shared_ptr<BackupStore> s = store();
  if (s == nullptr) return;
  if (IsDeferred()) {
    logging::Warn(logging::kCatManager, kBackupLogComponent,
                  "MANUAL Catch-Up: uebersprungen — PV wartet auf History Fill");
    return;
  }
  ReconcileBackupVerifiedHeights();
  NodePtr node = BestArchiveNode();
  if (node == nullptr || node->chain() == nullptr) {
    logging::Warn(logging::kCatManager, kBackupLogComponent, "MANUAL Catch-Up: kein Archive-Node");
    return;
  }
  // The goal is fixed here: blocks that arrive during the catch-up are not chased, so the loop
  // does not run after a moving tip.
  const uint64_t h = node->chain()->GetHeight();
  s->EditMeta([h](BackupMeta& meta) {
    meta.chain_height = h;
    return true;
  });
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "MANUAL Catch-Up: inkrementelle Sicherung bis Tip #%d, danach Seed-Verifikation",
                h);
  for (uint64_t run = 0; run < kManualCatchUpMaxRuns && !stop.stop_requested(); ++run) {
    const uint64_t before = s->LastHeight();
    // h is treated as a block count: with h = 100 the goal is met at backup height 99.
    if (before + 1 >= h) break;
    RunBackupOnceInternal(/*force=*/false, /*catch_up=*/false, stop);
    // A run that adds nothing could repeat the same way up to the run limit, so the loop stops at
    // the first standstill.
    if (s->LastHeight() <= before) {
      logging::Warn(logging::kCatManager, kBackupLogComponent,
                    "MANUAL Catch-Up: angehalten bei Backup #%d (Ziel Tip #%d)", s->LastHeight(),
                    h);
      break;
    }
  }
  // Also reached after a standstill, so the check still follows when the tip was not met; the stop
  // token is passed on.
  RunBackupIntegrityCheck(stop);
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "MANUAL Catch-Up fertig — Backup bis #%d; Seed-Verify ausgeführt", s->LastHeight());
}

}  // namespace zovuduv::node
