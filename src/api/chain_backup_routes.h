// The chain backup, tip-sync and emergency wipe routes of the dashboard (session routes):
//   /api/backup/status                  GET: the chain backup's status object;
//   /api/backup/run                     POST: one backup step, or with {"catch_up":true} the
//                                       catch-up to the tip and the seed verification;
//   /api/backup/repair-corrupt-chunks   POST: the repair of the chunks marked corrupt;
//   /api/backup/restore-chain           POST: the restore of the chain from the local backup;
//   /api/sync/progress                  GET: the tip-first sync's progress;
//   /api/sync/wipe-chain, /wipe-chain-backups, /wipe-instance
//                                       POST {"confirm": <word>}: the three emergency wipes.
//
// Each route only checks, starts and answers: the work runs on the operations' own background
// tasks, which the hooks start. The backup and sync routes answer other methods with the
// router's plain 405; the wipes take every method and answer the JSON 405 themselves. Of two
// wipes that arrive together exactly one starts: the wipe operations take one shared flag with
// a compare-and-swap and refuse while it is held.
//
// Each operation is the hook's when it is set, else the manager's (status, manual run and
// catch-up, restore, the three wipes); the corrupt-chunk repair and the tip-sync progress have
// no manager entry and come only from their hooks. An operation that is neither answers 501,
// except the status, which reads {"enabled": false} then.
//
// Thread-safety: the handlers run on any handler thread at the same time; the hooks must be
// callable so. `hooks` are copied into the routes; the manager must outlive the router.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "api/router.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

// The outcome of a restore request: started, or the reason it was not.
struct RestoreStart {
  bool started = false;
  std::string reason;
};

struct ChainBackupRouteHooks {
  // The backup status object.
  std::function<boost::json::object()> status;
  // Start one backup step on a background task.
  std::function<void()> run_backup_once;
  // Start the manual catch-up with verification ("manual-backup-catchup-verify").
  std::function<void()> run_catch_up_verify;
  // Schedule the corrupt-chunk repair ("backup-corrupt-repair"); single-flight itself.
  std::function<void()> schedule_corrupt_repair;
  // Start the restore of the chain from the backup.
  std::function<RestoreStart()> restore_chain;
  // Start a wipe on its task; false when a wipe of any kind runs.
  std::function<bool()> wipe_chain;
  std::function<bool()> wipe_chain_and_backups;
  std::function<bool()> wipe_instance;
  // The tip-sync progress as encoded JSON.
  std::function<std::string()> tip_sync_progress;
};

// `manager` may be null (no local nodes).
void RegisterChainBackupRoutes(Router* router, node::Manager* manager, ChainBackupRouteHooks hooks);

// The 409 text of a restore that did not start for `reason`.
std::string RestoreRefusalText(std::string_view reason);

}  // namespace zovuduv::api
