// The Updater routes of the dashboard's update page:
//   /api/update/updater-status  (any method, open) the Updater's status object;
//   /api/update/updater-reset   (POST) back to "idle", the staged file deleted;
//   /api/update/download        (POST) fetches and verifies the active proposal's program file
//                               on a task and answers at once;
//   /api/update/apply           (POST) installs the verified file and restarts the process 2 s
//                               after the answer.
// Progress goes to the dashboards as "update_progress" events. A download or install while one
// runs answers 409 "Update-Download laeuft bereits". Other methods answer 405 with the plain
// text "POST erforderlich".
//
// Thread-safety: the handlers run on any handler thread; the update state is thread-safe. The
// deps must outlive the router and the tasks.
#pragma once

#include <functional>
#include <string>

#include "api/access.h"
#include "api/router.h"
#include "ruriro/tasks.h"
#include "util/clock.h"

namespace zovuduv::node {
class UpdateService;
}  // namespace zovuduv::node

namespace zovuduv::api {

struct UpdateRouteDeps {
  node::UpdateService* updates = nullptr;  // null: no proposal store and no Updater
  NodeManager* manager = nullptr;          // its notification centre; null: none
  // Sends one encoded JSON object to every open dashboard connection; null: nobody listens.
  std::function<void(std::string json)> broadcast;
  util::Clock* clock = nullptr;
  ruriro::TaskGroup* tasks = nullptr;
  std::string version;  // the running program's
  // Ends the process into the new program; never returns in production.
  std::function<void(const std::string& reason)> restart;
};

void RegisterUpdaterRoutes(Router* router, UpdateRouteDeps deps);

// The "update_progress" event: message, phase, target_version, title and type, in that order.
std::string UpdateProgressEvent(std::string_view phase, std::string_view version,
                                std::string_view title, std::string_view message);

}  // namespace zovuduv::api
