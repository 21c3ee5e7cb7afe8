// The meta record of the chain backup folder (backup_meta.json): how far the backup reaches, how
// it was last verified and which chunk files are known to be bad.
//
// The file is indented JSON (two spaces) with the fields in the order below; reading skips a
// field of the wrong type and keeps the others, and a file that does not parse reads as the zero
// record. Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pagestore/env.h"
#include "util/result.h"
#include "util/time_text.h"

namespace zovuduv::node {

struct BackupSeriesPoint {
  int64_t unix_ms = 0;
  uint64_t last_backup_height = 0;
  uint64_t chain_tip = 0;
  std::string phase;  // "baseline_catchup" or empty
  friend bool operator==(const BackupSeriesPoint&, const BackupSeriesPoint&) = default;
};

struct BackupVerifyDebugSample {
  std::string file;
  uint64_t height = 0;
  std::string reason;
  std::string backup_hash_prefix;
  std::string seed_hash_prefix;
  std::string local_hash_prefix;
  uint64_t local_chain_height = 0;
  uint64_t local_db_last_height = 0;
  bool local_db_has_block = false;
  std::string local_db_error;
  friend bool operator==(const BackupVerifyDebugSample&, const BackupVerifyDebugSample&) = default;
};

inline constexpr size_t kMaxBackupSeries = 240;

struct BackupMeta {
  uint64_t last_backup_height = 0;
  util::TimeWithOffset last_backup_time = util::TimeWithOffset::Zero();
  int64_t total_files = 0;
  uint64_t total_blocks = 0;
  uint64_t chain_height = 0;
  std::string node_name;
  util::TimeWithOffset last_verify_time = util::TimeWithOffset::Zero();
  bool last_verify_ok = false;
  bool last_verify_conclusive = false;
  std::string last_verify_reason;
  int64_t verify_checks_planned = 0;
  int64_t verify_checks_had_seed_hash = 0;
  int64_t verify_checks_with_local = 0;
  uint64_t verified_up_to_height = 0;
  std::vector<std::string> corrupt_files;
  int64_t verify_debug_seed_bases = 0;
  int64_t verify_debug_candidates = 0;
  std::vector<std::string> verify_debug_picked_files;
  std::vector<std::string> verify_debug_skipped_out_of_range;
  uint64_t verify_debug_local_chain_height = 0;
  uint64_t verify_debug_local_db_last_height = 0;
  std::vector<BackupVerifyDebugSample> verify_debug_missing_refs;
  std::vector<BackupVerifyDebugSample> verify_debug_seed_divergence;
  std::vector<BackupVerifyDebugSample> verify_debug_hash_mismatches;
  util::TimeWithOffset last_successful_verify_time = util::TimeWithOffset::Zero();
  util::TimeWithOffset last_standalone_verify_attempt = util::TimeWithOffset::Zero();
  util::TimeWithOffset last_db_gap_repair_attempt = util::TimeWithOffset::Zero();
  std::vector<BackupSeriesPoint> backup_series;
  bool backup_gapless = false;
  util::TimeWithOffset gaps_checked_at = util::TimeWithOffset::Zero();
  uint64_t gaps_checked_until = 0;

  friend bool operator==(const BackupMeta&, const BackupMeta&) = default;
};

// The file's bytes. Errors: the JSON writer's.
util::Result<std::string> EncodeBackupMeta(const BackupMeta& meta);
// The record the text holds; none when it is no JSON object. A field of the wrong type keeps its
// zero value.
std::optional<BackupMeta> DecodeBackupMeta(std::string_view json);

// backup_meta.json of `backup_dir`, decoded; none when it cannot be read or is no JSON object.
std::optional<BackupMeta> LoadBackupMetaFromBackupDir(pagestore::Env* env,
                                                      const std::string& backup_dir);
// The names in its corrupt_files; none without a readable record.
std::optional<std::set<std::string>> LoadCorruptFilesFromMeta(pagestore::Env* env,
                                                              const std::string& backup_dir);

// Writes the record as backup_meta.json of `backup_dir` (0644, crash-safe).
util::Result<> SaveBackupMeta(pagestore::Env* env, const std::string& backup_dir,
                              const BackupMeta& meta);

}  // namespace zovuduv::node
