// The start-up check of the data folder's network phase: records the phase, brings
// `phase.json` up to date, resets the chain data or wipes the data folder when the folder
// belongs to an older phase. The chain reset is shared with the emergency chain wipes.
//
// Thread-safety: plain file operations; run once at start, before any node is restored, or by
// a wipe that has the data folder to itself.
// Errors: none are returned. Listing and removal failures are printed to standard output and
// the work goes on; a failed write of `phase.json` is ignored, so the next start decides again.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/phase.h"
#include "util/result.h"

namespace zovuduv::node {

// Whether a subfolder of `data_dir` other than "logs", "updates" and "wallet_backups" holds a
// `node.json`; false when the folder cannot be listed.
bool HasExistingNodes(const std::string& data_dir);

// Full reset: removes every entry of `data_dir` except "logs", "phase.json" and "backups".
void DeleteAllData(const std::string& data_dir);

// Chain reset: the data folder's block database, state snapshot and chain meta, and in every
// node folder (not "logs", "updates", "wallet_backups", "backups", nor "light_<name>") also
// its transaction pool and peer list. Identity and wallet files stay.
void DeleteChainData(const std::string& data_dir);

struct PhaseCheckHooks {
  // The wallet copy before a chain reset; its result is logged.
  std::function<util::Result<std::string>(std::string_view reason)> backup_wallets;
  // The start-up overlay's phase and message.
  std::function<void(std::string phase, std::string message)> set_startup_status;
};

// The decision for `data_dir` against `current` (the phase the clock selects now). Sets the
// process's genesis timestamp to that of `current` first.
void CheckPhaseTransitionFor(const std::string& data_dir, const config::Phase& current,
                             const PhaseCheckHooks& hooks);

}  // namespace zovuduv::node
