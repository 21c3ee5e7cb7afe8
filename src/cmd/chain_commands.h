// The chain commands of the program: `export-chain` writes the chain of a data directory into
// a chain export file, `wipe-chain` empties a data directory of its chain data and keeps the
// wallets and peer identities, `restore-backup` rebuilds its block database from the chain
// backup. Both print German progress lines on standard output and return
// the process's exit code; they run while no node runs on the folder.
//
// Thread-safety: each runs on the main thread before anything else starts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cmd/options.h"
#include "config/phase.h"

namespace zovuduv::cmd {

struct ExportChainOptions {
  std::string data_dir = "/opt/zovuduv/data";
  std::string out;  // empty: chain_export_<last index>.jsonl.gz in the current folder
};

// Defines `data-dir` and `out` on `flags`, writing into `opts`.
void DefineExportChainOptions(FlagSet* flags, ExportChainOptions* opts);

// Streams the blocks of `<data_dir>/blocks.db` from one read transaction through gzip level 9
// into `<out>.tmp`, renamed to `out` when complete; a failure removes the temporary file and
// leaves an older `out` untouched. A missing blocks.db is reported as an empty chain without
// creating anything; a database held by a running node is waited for. Returns 0 or 1.
int RunExportChain(const ExportChainOptions& opts);

// `args` are the arguments after the command word ("--data D" / "-data D", the last wins;
// others are ignored). Refuses (exit 1) a missing folder, a folder that is not a Zovuduv data
// directory, and a folder whose node runs (its instance lock is held); otherwise keeps the
// wallet and identity files and folders, empties node folders the same way, deletes the rest
// and the `chain-backups` folder beside the data folder. Returns 0 or 1.
int RunWipeChain(const std::vector<std::string>& args);

struct RestoreBackupOptions {
  std::string data_dir = "/opt/zovuduv/data";
  bool dry_run = false;
};

// Defines `data-dir` and `dry-run` on `flags`, writing into `opts`.
void DefineRestoreBackupOptions(FlagSet* flags, RestoreBackupOptions* opts);

// The command's backup folder of the data folder D: "chain-backups" in D's parent when that
// exists, else "backups" in D when that exists, else none. `searched` gets both paths in that
// order.
std::optional<std::string> RestoreBackupDirFor(const std::string& data_dir,
                                               std::vector<std::string>* searched = nullptr);

// Whether the chunk files of a folder form one run from block 0 without gaps or overlaps. Names
// are split at their first "-" and each part read as its leading decimal digits (none: 0).
struct ChunkGapCheck {
  int count = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<std::string> error;  // "backup-verzeichnis nicht lesbar: %w", "keine Block-Dateien
                                     // im Backup-Verzeichnis gefunden", "erster Chunk beginnt
                                     // bei #%d (kein Genesis-Block #0)", "lücke bei Block #%d
                                     // (erwartet) — nächster Chunk beginnt erst bei #%d"
};
ChunkGapCheck CheckBackupChunksGapless(const std::string& backup_dir);

// Sets the genesis block of the network phase the project clock selects now, as the ordinary
// start does before it touches a block; every command that reads or writes chain data calls it
// first. Returns that phase.
config::Phase EnterCurrentNetworkPhase();

// Enters the current network phase, then checks the backup's chunks (asking on `in` whether
// to go on over a gap), keeps the old
// blocks.db as blocks.db.pre-restore, restores the chunks into a new one and verifies it.
// Refuses while a node holds the data folder's instance lock, and holds it itself meanwhile.
// Returns 0 or 1.
int RunRestoreBackup(const RestoreBackupOptions& opts, std::FILE* in = stdin);

}  // namespace zovuduv::cmd
