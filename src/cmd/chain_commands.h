// The chain commands of the program: `export-chain` writes the chain of a data directory into
// a chain export file, `wipe-chain` empties a data directory of its chain data and keeps the
// wallets and peer identities. Both print German progress lines on standard output and return
// the process's exit code; they run while no node runs on the folder.
//
// Thread-safety: each runs on the main thread before anything else starts.
#pragma once

#include <string>
#include <vector>

#include "cmd/options.h"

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

}  // namespace zovuduv::cmd
