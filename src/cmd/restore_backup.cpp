// The restore-backup command: the block database of a data folder rebuilt from the chain
// backup's chunk files.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "cmd/chain_commands.h"
#include "core/blockdb/blockdb.h"
#include "node/backup/chunk_files.h"
#include "node/backup/restore.h"
#include "util/clock.h"
#include "util/console.h"
#include "util/file.h"
#include "util/format.h"
#include "watchdog/guards.h"

namespace zovuduv::cmd {
namespace {

namespace fs = std::filesystem;

bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The leading decimal digits of `text` (none: 0).
uint64_t LeadingNumber(std::string_view text) {
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The first word of the next input line, lower-cased; empty at the end of the input.
std::string ReadAnswer(std::FILE* in) {
  std::string line;
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
    line.push_back(static_cast<char>(c));
  }
  std::string word;
  size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(line[i++]))));
  }
  return word;
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

void DefineRestoreBackupOptions(FlagSet* flags, RestoreBackupOptions* opts) {
  flags->String("data-dir", &opts->data_dir, "Pfad zum Daten-Verzeichnis");
  flags->Bool("dry-run", &opts->dry_run, "Nur Backup prüfen, nichts schreiben");
}

std::optional<std::string> RestoreBackupDirFor(const std::string& data_dir,
                                               std::vector<std::string>* searched) {
  const fs::path d(data_dir);
  fs::path parent = d.parent_path();
  if (parent.empty()) parent = ".";
  const std::string beside = (parent / "chain-backups").string();
  const std::string inside = (d / "backups").string();
  if (searched != nullptr) *searched = {beside, inside};
  if (IsFolder(beside)) return beside;
  if (IsFolder(inside)) return inside;
  return std::nullopt;
}

ChunkGapCheck CheckBackupChunksGapless(const std::string& backup_dir) {
  ChunkGapCheck out;
  std::error_code ec;
  fs::directory_iterator it(backup_dir, ec);
  if (ec) {
    out.error =
        util::Errorf("backup-verzeichnis nicht lesbar: %w", util::Error(ec.message())).message();
    return out;
  }
  struct Chunk {
    std::string name;
    uint64_t start, end;
  };
  std::vector<Chunk> chunks;
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    if (!node::IsChunkFileName(name)) continue;
    std::string_view mid = std::string_view(name).substr(7);
    mid.remove_suffix(8);
    const size_t dash = mid.find('-');
    if (dash == std::string_view::npos) continue;
    chunks.push_back(
        {name, LeadingNumber(mid.substr(0, dash)), LeadingNumber(mid.substr(dash + 1))});
  }
  if (chunks.empty()) {
    out.error = "keine Block-Dateien im Backup-Verzeichnis gefunden";
    return out;
  }
  // Equal starts keep the name order.
  std::sort(chunks.begin(), chunks.end(),
            [](const Chunk& a, const Chunk& b) { return a.name < b.name; });
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.start < b.start; });
  out.count = static_cast<int>(chunks.size());
  out.first = chunks.front().start;
  out.last = chunks.back().end;
  if (chunks.front().start != 0) {
    out.error =
        util::Format("erster Chunk beginnt bei #%d (kein Genesis-Block #0)", chunks.front().start);
    return out;
  }
  uint64_t next = 0;
  for (const Chunk& c : chunks) {
    if (c.start != next) {
      out.error = util::Format(
          "lücke bei Block #%d (erwartet) — nächster Chunk beginnt erst bei #%d", next, c.start);
      return out;
    }
    next = c.end + 1;
  }
  return out;
}

int RunRestoreBackup(const RestoreBackupOptions& opts, std::FILE* in) {
  // The chunks' genesis block is compared with this phase's.
  (void)EnterCurrentNetworkPhase();
  const std::string& d = opts.data_dir;
  std::vector<std::string> searched;
  const std::optional<std::string> backup = RestoreBackupDirFor(d, &searched);
  const std::string target = (fs::path(d) / core::kBlockDBFileName).string();
  const std::string kept = target + ".pre-restore";

  util::ConsoleWrite("\n=== Zovuduv Backup-Restore ===\n");
  util::ConsolePrintf("Daten-Verzeichnis:  %s\n", d);
  if (backup) util::ConsolePrintf("Backup-Verzeichnis: %s\n", *backup);
  util::ConsolePrintf("Ziel-DB:            %s\n", target);
  if (opts.dry_run) util::ConsoleWrite("\n⚠️  DRY-RUN: Nichts wird geschrieben.\n");
  util::ConsoleWrite("\n");
  if (!backup) {
    util::ConsoleWrite("FEHLER: Kein Backup-Verzeichnis gefunden.\n");
    for (const std::string& p : searched) util::ConsolePrintf("  Gesucht: %s\n", p);
    return 1;
  }

  util::ConsoleWrite("Prüfe Backup-Chunks auf Lückenfreiheit...\n");
  const ChunkGapCheck gaps = CheckBackupChunksGapless(*backup);
  if (gaps.error) {
    util::ConsolePrintf("⚠️  LÜCKEN-WARNUNG: %s\n", *gaps.error);
    util::ConsoleWrite("   Restore fortfahren? (j/N): ");
    if (ReadAnswer(in) != "j") {
      util::ConsoleWrite("Abgebrochen.\n");
      return 0;
    }
  } else {
    util::ConsolePrintf("✓ Backup lückenlos: %d Chunks (#%d–#%d)\n", gaps.count, gaps.first,
                        gaps.last);
  }
  if (opts.dry_run) {
    util::ConsoleWrite("\n✅ Dry-Run abgeschlossen — Backup scheint OK.\n");
    util::ConsolePrintf("   Chunks: %d | Blöcke: #%d–#%d\n", gaps.count, gaps.first, gaps.last);
    return 0;
  }

  // A running node would keep writing into the database moved aside under it; holding the
  // lock also keeps a node from starting meanwhile.
  watchdog::DataDirLock lock;
  if (IsFolder(d)) {
    pid_t holder = -1;
    util::Result<watchdog::DataDirLock> taken =
        watchdog::AcquireDataDirLock(d, util::Nanos(0), nullptr, &holder);
    if (!taken.ok()) {
      if (holder >= 0) {
        util::ConsolePrintf("FEHLER: Node laeuft noch auf %s — bitte zuerst beenden.\n", d);
      } else {
        util::ConsolePrintf("FEHLER: %v\n", taken.error());
      }
      return 1;
    }
    lock = std::move(*taken);
  }

  if (util::Result<std::string> pid = util::ReadFile((fs::path(d) / "zovuduv.pid").string());
      pid.ok()) {
    util::ConsolePrintf("WARNUNG: PID-Datei gefunden (%s). Ist der Service wirklich gestoppt?\n",
                        Trim(*pid));
    util::ConsoleWrite("Fortfahren? (j/N): ");
    if (ReadAnswer(in) != "j") {
      util::ConsoleWrite("Abgebrochen.\n");
      return 0;
    }
  }

  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    util::ConsolePrintf("Sichere alte DB nach %s ...\n", kept);
    fs::remove(kept, ec);
    fs::rename(target, kept, ec);
    if (ec) {
      util::ConsolePrintf("FEHLER: Alte DB konnte nicht gesichert werden: %v\n",
                          util::Error(ec.message()));
      return 1;
    }
    (void)util::SyncDir(d);
    util::ConsoleWrite("Alte DB gesichert.\n");
  }

  util::Result<std::shared_ptr<core::BlockDB>> db = core::BlockDB::Open(d);
  if (!db.ok()) {
    util::ConsolePrintf("FEHLER: DB konnte nicht geöffnet werden: %v\n", db.error());
    return 1;
  }
  util::ConsoleWrite("Starte Restore aus Backup-Verzeichnis...\n");
  util::Clock& clock = util::GetClock();
  const util::MonoTime started = clock.MonotonicNow();
  const node::RestoreResult r = node::RestoreFromBackup(*backup, **db);
  const auto took = std::chrono::round<std::chrono::milliseconds>(clock.MonotonicNow() - started);
  if (!r.status.ok()) {
    util::ConsolePrintf("FEHLER während Restore: %v\n", r.status.error());
    util::ConsolePrintf("Bisher wiederhergestellt: %d Blöcke\n", r.written);
    (void)(*db)->Close();
    return 1;
  }
  util::ConsoleWrite("Verifiziere wiederhergestellte DB auf Lückenfreiheit...\n");
  const int64_t last = static_cast<int64_t>(r.written) - 1;
  if (const core::GaplessCheck check = (*db)->VerifyFullChainNoGapsFromGenesis();
      !check.reason.empty()) {
    util::ConsolePrintf("⚠️  POST-RESTORE-WARNUNG: Lücke bei Block #%d — %s\n", check.height,
                        check.reason);
    util::ConsolePrintf("   DB wurde gesichert in: %s\n", kept);
  } else {
    util::ConsolePrintf("✓ Post-Restore-Verify: DB lückenlos von #0 bis #%d\n", last);
  }
  util::ConsoleWrite("\n✅ Restore erfolgreich!\n");
  util::ConsolePrintf("   Wiederhergestellt: %d Blöcke in %v\n", r.written,
                      std::chrono::nanoseconds(took));
  util::ConsolePrintf("   Letzte Block-Höhe: %d\n", last);
  util::ConsoleWrite("\nService kann jetzt gestartet werden: systemctl start zovuduv\n\n");
  (void)(*db)->Close();
  return 0;
}

}  // namespace zovuduv::cmd
