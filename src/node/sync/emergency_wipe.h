// The operator's emergency chain wipes while the process runs: the chain wipe (chain data goes,
// nodes, wallets and the chain backup stay) and the chain-and-backup wipe (the backup folders
// go too). Each copies the wallets first, waits for a running catch-up or database reset, and
// replaces the shared database only under the manager's chain write lock, so that no ordered
// resync or restore replaces it at the same time; then every chain is bound to the new empty
// database and the start-up pipeline runs again.
//
// Ownership: the sync service owns the flags; the manager outlives every call.
// The instance wipe stops and drops every local node and light node and deletes every entry of
// the data folder, which must be one of this program's.
//
// Thread-safety: callable from any thread, never under the manager's lock. At most one wipe of
// any kind runs (`emergency_wipe_running`); none starts while a restore or an ordered resync
// runs.
// Errors: none are returned; every failure is logged where it happens and ends the wipe with the
// node state READY.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "node/manager/manager.h"
#include "node/sync/sync_context.h"
#include "util/clock.h"

namespace zovuduv::node {

class ChainSyncService;

inline constexpr util::Nanos kWipeQuietWait = std::chrono::seconds(60);
inline constexpr util::Nanos kWipeQuietPoll = std::chrono::milliseconds(120);
inline constexpr util::Nanos kWipeChainLockWait = std::chrono::seconds(60);
inline constexpr std::string_view kSyncMemoFile = "sync_reference.log";

struct EmergencyWipeHooks {
  // The trusted network height after the wipe; 0: none found. Unset: the sync service's
  // network tip estimate.
  std::function<uint64_t()> live_network_height;
  // Starts the start-up sync pipeline again. Unset: the sync service's "sync-bootstrap" task.
  std::function<void()> restart_sync_pipeline;
  // Removes a path with its content for the backup folders and the instance wipe; an absent
  // path is no error. Unset: std::filesystem::remove_all.
  std::function<std::error_code(const std::string& path)> remove_all;
};

using WipeRemover = std::function<std::error_code(const std::string& path)>;

// The memo line of the start-up sync: "<local time> chain:<n> local:<l> <reason>\n", appended to
// `<data_dir>/sync_reference.log` (0644); nothing for an empty `data_dir`.
void AppendSyncMemo(const std::string& data_dir, uint64_t network_height, uint64_t local_height,
                    const std::string& reason);

// Removes sync_reference.log and pos_career_cache.json of `data_dir` and the audit and repair
// logs of its chain backup folder, logging each one removed.
void DeleteEmergencyWipeStaleSyncCaches(const std::string& data_dir);
// Removes the chain backup folder and the data folder's "backups", each with its content.
void DeleteChainBackupData(const std::string& data_dir, const WipeRemover& remove = {});
// Removes every entry of `data_dir` with its content, logging each; the entries that remain
// (held open, or refused by the file system) are named in one WARN line "[a b]" and returned in
// name order. Nothing is deleted in a folder that fails IsZovuduvDataDir or is a file-system
// root: that is logged at ERROR ("Emergency-Instance-Wipe: %s ist kein
// Zovuduv-Datenverzeichnis — Abbruch") and every entry is returned.
std::vector<std::string> DeleteInstanceData(const std::string& data_dir,
                                            const WipeRemover& remove = {});

class EmergencyWipes {
 public:
  EmergencyWipes(Manager* manager, ChainSyncService* sync, EmergencyWipeHooks hooks = {});

  // Start the wipe on its named task ("emergency-chain-wipe", "emergency-chain-backup-wipe",
  // "emergency-instance-wipe"); false when a wipe, a restore or an ordered resync runs.
  bool EmergencyWipeChainKeepNodes();
  bool EmergencyWipeChainAndBackupsKeepNodes();
  bool EmergencyWipeEntireInstance();

  // The jobs themselves on the caller's task, for a caller that already holds the wipe flag.
  void RunChainWipe(bool with_backups, std::stop_token stop = {});
  // Stops and drops every node and light node, deletes the backup folders and every entry of
  // the data folder (only in a data folder of this program), creates it again (0700) and ends
  // with an empty manager in READY ("manual", "emergency instance wipe finished").
  void RunInstanceWipe(std::stop_token stop = {});

 private:
  enum class Kind { kChain, kChainAndBackups, kInstance };
  bool StartWipe(Kind kind);
  void QuietWait(std::stop_token stop);
  void Abort(const char* message);

  Manager* const manager_;
  ChainSyncService* const sync_;
  const EmergencyWipeHooks hooks_;
};

}  // namespace zovuduv::node
