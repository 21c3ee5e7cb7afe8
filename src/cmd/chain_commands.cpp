#include "cmd/chain_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/block/genesis.h"
#include "core/blockdb/blockdb.h"
#include "core/chainexport/chainexport.h"
#include "node/instance/wallet_backup.h"
#include "util/console.h"
#include "util/file.h"
#include "util/format.h"
#include "watchdog/guards.h"

namespace zovuduv::cmd {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kProgressStep = 1000;

// The export file on disk; the destructor closes it and, unless kept, removes it.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  util::Result<> Create() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return OsError("open", errno);
    created_ = true;
    return util::Ok();
  }
  util::Result<> Write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError("write", errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return util::Ok();
  }
  // Flushes to disk before the rename, so a crash never leaves a short file under the name.
  util::Result<> Close() {
    const bool synced = ::fsync(fd_) == 0;
    const int sync_err = errno;
    const int rc = ::close(fd_);
    const int close_err = errno;
    fd_ = -1;
    if (!synced) return OsError("sync", sync_err);
    if (rc != 0) return OsError("close", close_err);
    return util::Ok();
  }
  util::Result<> RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return util::Error(util::Format("rename %s %s: %s", path_, target, util::ErrnoText(errno)));
    }
    kept_ = true;
    return util::Ok();
  }

 private:
  util::Error OsError(std::string_view op, int err) const {
    return util::Error(util::Format("%s %s: %s", op, path_, util::ErrnoText(err)));
  }

  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

int Fail(std::string_view format, const util::Error& err) {
  util::ConsolePrintf(format, err);
  return 1;
}

}  // namespace

config::Phase EnterCurrentNetworkPhase() {
  config::Phase phase = config::CurrentPhase();
  core::SetGenesisTimestamp(phase.genesis_timestamp);
  return phase;
}

void DefineExportChainOptions(FlagSet* flags, ExportChainOptions* opts) {
  flags->String("data-dir", &opts->data_dir, "Pfad zum Daten-Verzeichnis");
  flags->String("out", &opts->out,
                "Ausgabe-Datei (Standard: chain_export_<height>.jsonl.gz im aktuellen "
                "Verzeichnis)");
}

int RunExportChain(const ExportChainOptions& opts) {
  util::ConsoleWrite("\n=== Zovuduv Chain-Export ===\n");
  util::ConsolePrintf("Daten-Verzeichnis: %s\n\n", opts.data_dir);

  // Opening would create the folder and an empty database: a mistyped folder must stay
  // untouched, and it ends exactly like an empty chain.
  const std::string db_path = opts.data_dir + "/" + std::string(core::kBlockDBFileName);
  if (!util::FileExists(db_path)) {
    util::ConsoleWrite("Lade alle Blocks aus der DB...\n");
    util::ConsoleWrite("FEHLER: Keine Blocks in der DB gefunden.\n");
    return 1;
  }
  // Waits while a running node holds the file.
  util::Result<std::shared_ptr<core::BlockDB>> db = core::BlockDB::Open(opts.data_dir);
  if (!db.ok()) return Fail("FEHLER: DB konnte nicht geöffnet werden: %v\n", db.error());
  util::ConsoleWrite("Lade alle Blocks aus der DB...\n");

  // One read transaction for the whole file. The lines and their order stay those of a
  // command that reads everything first and writes afterwards: a read error wins over a
  // write error, and the write error is reported after the summary of what was read.
  core::ChainExportCount count;
  std::string out_path;
  std::unique_ptr<TempFile> file;
  std::optional<util::Error> write_error;
  util::Result<> read = (*db)->View([&](pagestore::Tx& tx) -> util::Result<> {
    ZV_ASSIGN_OR_RETURN(std::optional<uint64_t> last, core::LastStoredIndexInTx(tx));
    if (!last) return util::Ok();
    out_path = opts.out.empty() ? core::ChainExportFileName(*last) : opts.out;
    file = std::make_unique<TempFile>(out_path + ".tmp");
    std::unique_ptr<core::GzipWriter> gz;
    if (util::Result<> r = file->Create(); !r.ok()) {
      write_error = r.error();
    } else {
      auto opened = core::GzipWriter::Open(core::kBestLevel,
                                           [&](std::string_view b) { return file->Write(b); });
      if (opened.ok()) {
        gz = std::move(*opened);
      } else {
        write_error = opened.error();
      }
    }
    std::string line;
    ZV_RETURN_IF_ERROR(
        core::BlockDB::WalkInTx(tx, false, UINT64_MAX, [&](const core::Block& b) -> util::Result<> {
          if (!write_error) {
            if (util::Result<> w = core::WriteChainExportLine(b, gz.get(), &line); !w.ok()) {
              write_error = w.error();
            }
          }
          ++count.blocks;
          count.last_index = b.index;
          if (count.blocks % kProgressStep == 0) {
            util::ConsolePrintf("  %d Blocks geladen...\r", count.blocks);
          }
          return util::Ok();
        }));
    if (!write_error) {
      if (util::Result<> c = gz->Close(); !c.ok()) write_error = c.error();
    }
    return util::Ok();
  });
  if (!read.ok()) return Fail("FEHLER beim Lesen der Blocks: %v\n", read.error());
  if (count.blocks == 0) {
    util::ConsoleWrite("FEHLER: Keine Blocks in der DB gefunden.\n");
    return 1;
  }
  util::ConsolePrintf("  %d Blocks geladen (Tip: #%d)\n", count.blocks, *count.last_index);
  util::ConsolePrintf("Schreibe Export nach %s...\n", out_path);
  if (!write_error) {
    if (util::Result<> c = file->Close(); !c.ok()) write_error = c.error();
  }
  if (!write_error) {
    if (util::Result<> r = file->RenameTo(out_path); !r.ok()) write_error = r.error();
  }
  if (write_error) return Fail("FEHLER beim Schreiben: %v\n", *write_error);

  struct stat st {};
  const double mb =
      ::stat(out_path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / 1024 / 1024 : 0;
  util::ConsoleWrite("\n✅ Export erfolgreich!\n");
  util::ConsolePrintf("   Datei:   %s\n", out_path);
  util::ConsolePrintf("   Bloecke: %d (#0–#%d)\n", count.blocks, *count.last_index);
  util::ConsolePrintf("   Groesse: %.2f MB\n\n", mb);
  if (util::Result<> r = (*db)->Close(); !r.ok()) {
    util::ConsolePrintf("Warnung: DB schliessen fehlgeschlagen: %v\n", r.error());
  }
  return 0;
}

namespace {

// Files kept at the top of the data folder and in node folders: the wallets, the session and
// password record, the peer identities, the wallet key (so an unattended restart still
// unlocks) and the instance lock (deleting it would let a second instance start beside one
// that still holds the old file).
bool KeptFile(std::string_view name) {
  static constexpr std::string_view kKept[] = {
      "wallet.json",         "wallets.json",       "master.json", "session.json",
      ".wallet_auto_unlock", "light-wallets.json", ".enc-key",    "zovuduv.lock"};
  return std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept) ||
         name.starts_with("p2p_identity");
}

bool KeptFolder(std::string_view name) {
  return name == "wallet_backups" || name == "wallets" || name == "light-wallets";
}

bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

bool IsNodeDir(const fs::path& p) {
  std::error_code ec;
  return IsDir(p) && (fs::exists(fs::symlink_status(p / "wallet.json", ec)) ||
                      fs::exists(fs::symlink_status(p / "p2p_identity.key", ec)));
}

// Names of `dir` sorted by bytes; an unreadable folder gives none.
std::vector<std::string> SortedNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Remove(const fs::path& p, bool dir) {
  std::error_code ec;
  if (dir) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
  return !ec;
}

void WipeNodeDir(const fs::path& dir, const std::string& dir_name) {
  for (const std::string& name : SortedNames(dir)) {
    if (KeptFile(name)) {
      util::ConsolePrintf("  ✓ %s/%s (behalten)\n", dir_name, name);
      continue;
    }
    const fs::path p = dir / name;
    Remove(p, IsDir(p));
    // Printed whether or not the deletion succeeded.
    util::ConsolePrintf("  ✗ %s/%s (entfernt)\n", dir_name, name);
  }
}

// The parent folder of `data` ("." for a bare name); trailing slashes are not a level.
fs::path ParentOf(std::string data) {
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  const fs::path parent = fs::path(data).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

int RunWipeChain(const std::vector<std::string>& args) {
  std::string data = "./data";
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--data" || args[i] == "-data") data = args[++i];
  }
  const fs::path dir(data);
  if (!fs::is_directory(dir)) {
    util::ConsolePrintf("Fehler: Datenverzeichnis %q nicht gefunden.\n", data);
    return 1;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec).lexically_normal();
  if (!node::IsZovuduvDataDir(dir.string())) {
    util::ConsolePrintf("Fehler: %q ist kein Zovuduv-Datenverzeichnis.\n", absolute.string());
    return 1;
  }
  // A running node keeps writing into files that can be unlinked under it, and its chain
  // would be gone without anyone noticing. Holding the lock also keeps a node from starting
  // while the wipe runs. A folder without the lock file has never run a node of this build.
  watchdog::DataDirLock lock;
  if (fs::exists(fs::symlink_status(dir / watchdog::kLockFile, ec))) {
    pid_t holder = -1;
    util::Result<watchdog::DataDirLock> taken =
        watchdog::AcquireDataDirLock(data, util::Nanos(0), nullptr, &holder);
    if (!taken.ok()) {
      if (holder >= 0) {
        util::ConsolePrintf("Fehler: Node laeuft noch auf %q — bitte zuerst beenden.\n",
                            absolute.string());
      } else {
        util::ConsolePrintf("Fehler: %v\n", taken.error());
      }
      return 1;
    }
    lock = std::move(*taken);
  }

  int removed = 0, kept = 0;
  for (const std::string& name : SortedNames(dir)) {
    const fs::path p = dir / name;
    if (!IsDir(p)) {
      if (KeptFile(name)) {
        util::ConsolePrintf("  ✓ %s (behalten)\n", name);
        ++kept;
      } else if (Remove(p, false)) {
        util::ConsolePrintf("  ✗ %s (entfernt)\n", name);
        ++removed;
      }
    } else if (KeptFolder(name)) {
      ++kept;
    } else if (IsNodeDir(p)) {
      WipeNodeDir(p, name);
    } else if (Remove(p, true)) {
      util::ConsolePrintf("  ✗ %s/ (entfernt)\n", name);
      ++removed;
    }
  }

  const fs::path backups = ParentOf(data) / "chain-backups";
  if (fs::is_directory(backups, ec)) {
    Remove(backups, true);
    util::ConsoleWrite("  ✗ chain-backups/ (entfernt)\n");
    ++removed;  // counted also when the deletion failed
  }
  util::ConsolePrintf("\nWipe abgeschlossen: %d entfernt, %d behalten.\n", removed, kept);
  util::ConsoleWrite("Node kann jetzt mit frischer Chain gestartet werden.\n");
  return 0;
}

}  // namespace zovuduv::cmd
