// Chain migrations: the schema version of a chain's data folder, kept in
// `migration_record.json`, and the registered steps that bring a folder up to date.
//
//   ZV_RETURN_IF_ERROR(RunChainMigrations(*chain));  // once, while the chain starts
//
// A run loads the record, applies every registered step above the recorded version in version
// order, records and saves each one as it succeeds (so a failure resumes at the failed step on
// the next start) and saves the whole chain once if any step ran. Status lines go to standard
// output ("[Migration] ...").
//
// This module sits above the chain: steps work on the chain object.
// Thread-safety: a run happens on the task that creates the chain, before the chain is shared;
// nothing here locks. An engine is used by one thread.
// Errors: "migration record lesen fehlgeschlagen: %w", "migration record serialisierung
// fehlgeschlagen: %w", "migration v%d '%s' fehlgeschlagen: %w", "migration record speichern
// fehlgeschlagen: %w", "chain speichern nach migration fehlgeschlagen: %w"; file errors as
// util/file.h gives them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/blockchain/blockchain.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/time_text.h"

namespace zovuduv::core {

inline constexpr std::string_view kMigrationRecordFile = "migration_record.json";

struct Migration {
  int64_t version = 0;  // unique
  std::string name;
  std::string description;
  std::function<util::Result<>(Blockchain&)> apply;
};

struct AppliedMigration {
  int64_t version = 0;
  std::string name;
  util::TimeWithOffset applied_at;  // local time the step finished
  int64_t duration_ms = 0;
  int64_t blocks_fixed = 0;  // left out of the JSON when 0
  friend bool operator==(const AppliedMigration&, const AppliedMigration&) = default;
};

struct MigrationRecord {
  int64_t version = 0;  // the last step applied; 0 for none
  std::vector<AppliedMigration> applied_migrations;
  friend bool operator==(const MigrationRecord&, const MigrationRecord&) = default;
};

// Two-space indented: {"version", "applied_migrations": [{"version", "name", "applied_at",
// "duration_ms", "blocks_fixed"?}]}.
util::Result<std::string> EncodeMigrationRecord(const MigrationRecord& record);
util::Result<MigrationRecord> DecodeMigrationRecord(std::string_view json);

// The registered steps: v1 "initial" and v2 "add_supported_version"; both change nothing.
std::vector<Migration> ChainMigrations();

struct MigrationRunResult {
  int applied = 0;  // steps applied (and recorded), also when a later one failed
  util::Result<> status;
};

class MigrationEngine {
 public:
  // `clock` (null: util::GetClock()) times the steps and stamps them.
  MigrationEngine(std::string data_dir, std::vector<Migration> migrations,
                  util::Clock* clock = nullptr);

  // An unreadable (as a rule, absent) file starts an empty record; a file that is not a record
  // fails.
  util::Result<> LoadRecord();
  // Through a temporary file renamed into place.
  util::Result<> SaveRecord() const;
  // The registered steps above the record's version, by version.
  std::vector<Migration> PendingMigrations() const;
  MigrationRunResult RunMigrations(Blockchain& chain);

  const MigrationRecord& record() const { return record_; }

 private:
  std::string RecordPath() const;

  const std::string data_dir_;
  const std::vector<Migration> migrations_;
  util::Clock* const clock_;
  MigrationRecord record_;
};

// Runs the registered steps on the chain's data folder and saves the chain (SaveAll) when any
// ran. A chain without a data folder is left alone and nothing on disk is touched.
util::Result<> RunChainMigrations(Blockchain& chain, util::Clock* clock = nullptr);
// The same with other steps (tests).
util::Result<> RunChainMigrations(Blockchain& chain, const std::vector<Migration>& migrations,
                                  util::Clock* clock);

}  // namespace zovuduv::core
