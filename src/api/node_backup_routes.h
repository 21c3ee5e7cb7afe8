// The node backup archive routes (session routes):
//   /api/nodes/export-all     GET or POST: every node folder and the master record as one ZIP
//                             download (node_backup_archive.h);
//   /api/nodes/import-backup  POST: a multipart upload (field `backup`, at most 50 MiB) whose
//                             archive's node folders are written into the data folder;
//   /api/nodes/export-status  any method: whether there is anything to export.
//
// The archive carries private keys: both archive routes serve only clients on loopback or over
// TLS (403 "Schluessel-Export nur lokal oder ueber HTTPS"). An import checks everything (the
// format, the node limit, every wallet against the known validators) before it writes
// anything, the master record included, so a refused import leaves the data folder as it was;
// it writes only folders that hold neither "node.json" nor "wallet.json" (which covers every
// running node's folder), each file atomically with mode 0600 in folders of mode 0700, and
// starts no node. The export status checks the session itself, since the public `/api/nodes`
// prefix lets it pass the gate.
//
// Thread-safety: the handlers run on any handler thread at the same time; they read and write
// the data folder without the manager's lock. `deps` must outlive the router.
#pragma once

#include <string>

#include "api/router.h"
#include "api/session.h"
#include "util/clock.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

struct NodeBackupRouteDeps {
  // Its data folder, node count, validator table and preferred chain; null: no nodes, and the
  // data folder is `data_dir`.
  node::Manager* manager = nullptr;
  Sessions* sessions = nullptr;  // the session check and the record's dashboard name
  util::Clock* clock = nullptr;  // the export time; null: the process clock
  std::string data_dir;
};

void RegisterNodeBackupRoutes(Router* router, const NodeBackupRouteDeps& deps);

// The manager's dashboard name trimmed; when empty, the session record's trimmed; else empty.
std::string DashboardNameForExport(const node::Manager* manager, const Sessions* sessions);

}  // namespace zovuduv::api
