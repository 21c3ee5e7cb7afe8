// The operator's view of the chain backup: the chain integrity map of the archive database, the
// eligibility of a restore of the chain on request, the verification judgement and traffic
// light, and the assembled status report (ChainBackupService::GetChainBackupStatus, in
// backup_status.cpp).
//
// Every map is built fresh per call; the builders here are pure and thread-safe. Errors: none;
// a missing input leaves its keys out or gives the documented neutral value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/blockdb/blockdb.h"
#include "node/backup/backup_meta.h"
#include "node/manager/manager.h"
#include "util/clock.h"
#include "util/time_text.h"

namespace zovuduv::node {

inline constexpr int64_t kVerifyStaleAfterSec = 14400;
inline constexpr size_t kBackupChartPoints = 120;
inline constexpr int kBackupStatusRepairEvents = 80;
inline constexpr std::string_view kNoArchiveNodeReason = "kein Archive-Node (PV/Seed) vorhanden";

// The chain-replacing jobs that block a restore of the chain on request.
struct ChainJobFlags {
  bool restore_running = false;
  bool wipe_running = false;
  bool ordered_resync_running = false;
};

// "full_node", "chain_height", "first_block_in_db", "chain_contiguous_from_genesis",
// "integrity_checked_at"/"integrity_check_age_sec" (after the first check), "gap_at_block"
// (when not 0), "spot_checks" (always a list), "spot_check_count", "spot_checks_all_ok",
// "repair_active". `archive_db` null: no archive chain.
boost::json::object BuildChainIntegrityStatus(const core::BlockDB* archive_db,
                                              const Manager::SeedChainIntegrity& seed,
                                              util::WallTime now);
// The same for the manager's archive database and integrity record, on its clock.
boost::json::object GetChainIntegrityStatus(const Manager& m);

// The meta record exists, holds a backup above 0 and its last verification was conclusive, OK
// and left no corrupt chunk.
bool BackupVerifiedOK(const std::optional<BackupMeta>& meta);

struct RestoreEligibilityInput {
  bool pv_ready = false;
  bool backup_ok = false;
  bool restore_running = false;
  bool wipe_running = false;
  bool ordered_resync_running = false;
  bool chain_write_locked = false;
};
// Adds the "restore_chain_*" keys; the blockers in their fixed order, [] when none holds.
void AddRestoreEligibility(boost::json::object& out, const RestoreEligibilityInput& in);

struct BackupJudgementInput {
  util::TimeWithOffset last_successful_verify = util::TimeWithOffset::Zero();
  util::TimeWithOffset last_verify = util::TimeWithOffset::Zero();
  std::string last_verify_reason;
  size_t corrupt_count = 0;
  uint64_t last_backup_height = 0;
  bool last_verify_conclusive = false;
  bool last_verify_ok = false;
  bool corrupt_repair_running = false;
  std::vector<boost::json::object> repair_events;  // oldest first
  std::string repair_log_file;
};
// Adds the verification judgement, coverage, tip lag and "backup_overall_health"; reads
// "chain_height", "verified_up_to_height", "last_backup_height",
// "chain_contiguous_from_genesis" and "backup_waiting_history_fill" from `out`.
void AddBackupJudgement(boost::json::object& out, const BackupJudgementInput& in,
                        util::WallTime now);

// The last at most 120 points, oldest first.
boost::json::array BackupChartSeries(const std::vector<BackupSeriesPoint>& series);

}  // namespace zovuduv::node
