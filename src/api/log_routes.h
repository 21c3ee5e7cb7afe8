// The log, notification and task-dump routes: the logger's recent entries and statistics, the
// notification list and its read marks, and a text dump of the running tasks.
//
// Thread-safety: the handlers run on any handler thread; they copy what they read under the
// logger's and the notification centre's own locks.
#pragma once

#include "api/access.h"
#include "api/router.h"

namespace zovuduv::api {

// Registers /api/logs/recent, /api/logs/category, /api/logs/stats, /api/notifications,
// /api/notifications/read, and the task dump at /api/debug/tasks and /debug/pprof/tasks.
// `manager` may be null (no notifications) and must outlive the router.
void RegisterLogRoutes(Router* router, NodeManager* manager);

}  // namespace zovuduv::api
