/*
 * Writes JSON lines to two log files in a backup folder and reads their newest entries back from a
 * bounded tail. Both writers make the folder, move an oversized log aside and hand one finished
 * line to AppendLine; the event writer builds its line before the rotation, the audit writer after
 * it. The readers share ReadTail and SplitLines, then differ in direction: events are collected
 * forwards and cut to the newest, while the audit search walks backwards and stops at the first
 * line it accepts.
 */
#include "node/backup/backup_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "logging/logger.h"
#include "node/backup/chunk_files.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

// One write of the whole line to the end of `path` (made 0644).
util::Result<> AppendLine(const std::string& path, const std::string& line) {
  // O_APPEND puts the write at the current end even if another process has just grown the file,
  // and O_CREAT starts a fresh log after a rotation. The mode is still narrowed by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return util::Errorf("open %s: %s", path, util::ErrnoText(errno));
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return util::Errorf("write %s: %s", path, util::ErrnoText(err));
  // A short write is reported and not continued, since a second write could land behind another
  // appender's line.
  if (static_cast<size_t>(n) != line.size()) return util::Errorf("write %s: kurz", path);
  return {};
}

// The last `limit` bytes of the file (the whole file when smaller) and whether the read began
// inside it; none when it cannot be read or is empty.
std::optional<std::pair<std::string, bool>> ReadTail(const std::string& path, uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec || size == 0) return std::nullopt;
  // A 300 KiB file with a 256 KiB limit is read from offset 44 KiB and flagged as begun inside; a
  // file of exactly 256 KiB is read whole and not flagged.
  const uint64_t take = std::min(size, limit);
  in.seekg(static_cast<std::streamoff>(size - take));
  std::string buf(take, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(take));
  // The file may have shrunk since its size was taken, so the buffer is cut to the bytes that
  // really arrived. Reaching the end early is no failure; only a bad stream is.
  buf.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return std::make_pair(std::move(buf), take < size);
}

// The views point into `text`, which must outlive them. "a\nb\n" gives "a", "b" and a last empty
// piece, and empty text gives one empty piece, so callers skip blanks.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    // Without a further newline, find returns npos; min turns that into the end of the text, and
    // the next pos then ends the loop.
    const size_t nl = std::min(text.find('\n', pos), text.size());
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::optional<boost::json::object> ParseObject(std::string_view line) {
  util::Result<boost::json::value> v = util::json::Parse(line);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

}  // namespace

std::string BackupLogTime(std::chrono::system_clock::time_point now) {
  return util::FormatLocal(now, util::LocalLayout::kRFC3339Nano);
}

void RotateBackupLogIfLarge(const std::string& path, int64_t now_unix) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  // A missing file also ends here through `ec`. The result of the rename is not looked at: if it
  // fails, the append goes on in the large file.
  if (ec || size <= kBackupLogRotateBytes) return;
  fs::rename(path, util::Format("%s.rotated-%d", path, now_unix), ec);
}

bool AppendBackupRepairEvent(const std::string& backup_dir, BackupRepairEvent e,
                             std::chrono::system_clock::time_point now) {
  if (backup_dir.empty() || !util::MakeDirs(backup_dir, 0755).ok()) return false;
  if (e.ts.empty()) e.ts = BackupLogTime(now);
  std::string line;
  util::json::Writer w(&line);
  w.BeginObject();
  w.Key("ts");
  w.String(e.ts);
  w.Key("action");
  w.String(e.action);
  if (!e.file.empty()) {
    w.Key("file");
    w.String(e.file);
  }
  if (!e.heights.empty()) {
    w.Key("heights");
    w.String(e.heights);
  }
  if (!e.detail.empty()) {
    w.Key("detail");
    w.String(e.detail);
  }
  w.EndObject();
  // Checked before the rotation, so a line that could not be built does not move the log aside.
  if (!w.ok()) return false;
  const std::string path = backup_dir + "/" + std::string(kBackupRepairEventsFile);
  RotateBackupLogIfLarge(
      path, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const bool written = AppendLine(path, line + "\n").ok();
  // Logged even when the append failed, so the repair step still shows up in the program's log.
  // The early returns above skip it.
  logging::Info(logging::kCatManager, kBackupLogComponent,
                "REPAIR-LOG action=%s file=%s heights=%s detail=%s", e.action, e.file, e.heights,
                e.detail);
  return written;
}

std::vector<boost::json::object> ReadBackupRepairEventsTail(const std::string& backup_dir,
                                                            int max) {
  std::vector<boost::json::object> out;
  if (max <= 0 || backup_dir.empty()) return out;
  auto tail = ReadTail(backup_dir + "/" + std::string(kBackupRepairEventsFile), kRepairTailBytes);
  if (!tail) return out;
  std::vector<std::string_view> lines = SplitLines(tail->first);
  // A tail begun inside the file most likely starts in the middle of a line, so its first piece
  // goes, even if the cut happened to fall on a line start.
  if (tail->second && !lines.empty()) lines.erase(lines.begin());
  for (std::string_view l : lines) {
    l = util::TrimAscii(l);
    if (l.empty()) continue;
    if (std::optional<boost::json::object> o = ParseObject(l)) out.push_back(std::move(*o));
  }
  // Cut after parsing, so `max` counts valid events and not lines: of five lines with two broken,
  // max = 3 still returns three. Erasing at the front keeps the newest in order.
  if (out.size() > static_cast<size_t>(max)) {
    out.erase(out.begin(), out.end() - max);
  }
  return out;
}

util::Result<> AppendBackupIntegrityAudit(const std::string& backup_dir,
                                          const BackupIntegrityAuditRecord& r,
                                          std::chrono::system_clock::time_point now) {
  if (backup_dir.empty()) return util::Error("kein Backup-Verzeichnis");
  ZV_RETURN_IF_ERROR(util::MakeDirs(backup_dir, 0755));
  const std::string path = backup_dir + "/" + std::string(kBackupIntegrityAuditFile);
  RotateBackupLogIfLarge(
      path, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::string line;
  util::json::Writer w(&line);
  w.BeginObject();
  w.Key("ts");
  // The record is const, so the default time is chosen here and not stored in it.
  w.String(r.ts.empty() ? BackupLogTime(now) : r.ts);
  w.Key("chain_tip_height");
  w.Uint(r.chain_tip_height);
  w.Key("chain_tip_hash_prefix");
  w.String(r.chain_tip_hash_prefix);
  w.Key("verified_backup_height");
  w.Uint(r.verified_backup_height);
  w.Key("verify_samples");
  w.Int(r.verify_samples);
  w.Key("version");
  w.String(r.version);
  w.EndObject();
  ZV_RETURN_IF_ERROR(w.status());
  return AppendLine(path, line + "\n");
}

namespace {

// `accept` sees trimmed, non-blank lines, newest first. A partial first piece is not dropped here,
// but it comes last, after every later line was turned down. The result is a copy because the
// views end with `tail`.
template <typename Accept>
std::optional<std::string> LastAuditLine(const std::string& backup_dir, Accept accept) {
  if (backup_dir.empty()) return std::nullopt;
  auto tail = ReadTail(backup_dir + "/" + std::string(kBackupIntegrityAuditFile), kAuditTailBytes);
  if (!tail) return std::nullopt;
  const std::vector<std::string_view> lines = SplitLines(tail->first);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view l = util::TrimAscii(*it);
    if (!l.empty() && accept(l)) return std::string(l);
  }
  return std::nullopt;
}

}  // namespace

std::string ReadLastBackupIntegrityAuditLineRaw(const std::string& backup_dir) {
  // Takes a line that is not JSON too. A missing log and a blank one both give "".
  return LastAuditLine(backup_dir, [](std::string_view) { return true; }).value_or("");
}

std::optional<boost::json::object> ReadLastBackupIntegrityAuditRecord(
    const std::string& backup_dir) {
  // Broken lines at the end are passed over until one parses as an object; that line is then
  // parsed again for the result.
  std::optional<std::string> l =
      LastAuditLine(backup_dir, [](std::string_view s) { return ParseObject(s).has_value(); });
  if (!l) return std::nullopt;
  return ParseObject(*l);
}

}  // namespace zovuduv::node
