// The two JSON-lines trails of the chain backup folder: the repair-event log
// (backup_repair_events.jsonl, one line per step of the corrupt-chunk repair) and the integrity
// audit log (chain_integrity_audit.jsonl, one line per fully good verification run), with the
// readers the status report uses.
//
// Both logs are bounded: before an append, a file above kBackupLogRotateBytes is moved to
// "<path>.rotated-<unix seconds>" and a fresh one is started (a failing chunk writes lines every
// few seconds, so an unbounded event log would fill the disk).
//
// Every line goes out in one append write, so concurrent appenders never interleave lines.
// Thread-safety: the functions keep no state. Errors: the writers are silent on every failure
// but the audit write itself (reported); readers give nothing on any failure.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/time_text.h"

namespace zovuduv::node {

inline constexpr std::string_view kBackupRepairEventsFile = "backup_repair_events.jsonl";
inline constexpr std::string_view kBackupIntegrityAuditFile = "chain_integrity_audit.jsonl";
// A file of exactly this size is still appended to; one byte more is rotated first.
inline constexpr uint64_t kBackupLogRotateBytes = uint64_t{4} << 20;
// The event tail reads at most this many bytes; the audit readers split at most the last
// kAuditTailBytes.
inline constexpr uint64_t kRepairTailBytes = uint64_t{256} << 10;
inline constexpr uint64_t kAuditTailBytes = uint64_t{64} << 10;

struct BackupRepairEvent {
  std::string ts;  // filled with the append's local time when empty
  std::string action;
  std::string file;
  std::string heights;
  std::string detail;
};

struct BackupIntegrityAuditRecord {
  std::string ts;
  uint64_t chain_tip_height = 0;
  std::string chain_tip_hash_prefix;
  uint64_t verified_backup_height = 0;
  int64_t verify_samples = 0;
  std::string version;
};

// The local time in RFC 3339 with up to nine fraction digits and the zone offset.
std::string BackupLogTime(std::chrono::system_clock::time_point now);

// Moves `path` to "<path>.rotated-<now_unix>" when it is larger than kBackupLogRotateBytes.
void RotateBackupLogIfLarge(const std::string& path, int64_t now_unix);

// Appends one event line to the event log of `backup_dir` (folder made 0755, file 0644),
// rotating first. Silent on failure; true when the line was written.
bool AppendBackupRepairEvent(const std::string& backup_dir, BackupRepairEvent event,
                             std::chrono::system_clock::time_point now);

// The last at most `max` events of the newest kRepairTailBytes, oldest first; a partial first
// line and lines that are no JSON object are left out. Empty on any failure.
std::vector<boost::json::object> ReadBackupRepairEventsTail(const std::string& backup_dir, int max);

// Appends one audit line (rotating first). Errors: the write's; nothing is written when the
// folder or file cannot be opened (also an error).
util::Result<> AppendBackupIntegrityAudit(const std::string& backup_dir,
                                          const BackupIntegrityAuditRecord& record,
                                          std::chrono::system_clock::time_point now);

// The last non-blank line of the audit log, trimmed; empty when there is none.
std::string ReadLastBackupIntegrityAuditLineRaw(const std::string& backup_dir);
// The last line of the audit log that is a JSON object; none when there is none.
std::optional<boost::json::object> ReadLastBackupIntegrityAuditRecord(
    const std::string& backup_dir);

}  // namespace zovuduv::node
