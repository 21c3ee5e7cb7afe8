// The node's persistent peer identity: `p2p_identity.key` in the node folder and a
// byte-identical backup "p2p_identity_<name>.key" in the data directory (the folder's
// parent), both 0600 and written atomically, so a node folder can be deleted or rebuilt
// without losing the identity.
//
// Order of lookup, the first that yields a key wins:
//   1. the node's key file (writes a missing backup; an existing one is never touched);
//   2. the backup (restores the key file);
//   3. the backup of a node that was renamed: the first "p2p_identity_*.key" in name order
//      whose node has no folder. A backup whose node folder exists belongs to another local
//      node and is never taken, so two local nodes never share an identity. Only that one file
//      is tried; it moves to this node's backup name;
//   4. a new key, written to both files.
// Our own file that exists but does not parse is moved aside to "<file>.corrupt-<unix>" before
// it is replaced. Write errors are ignored: the key is still used for this run.
//
// Thread-safety: not for concurrent calls on one data directory.
#pragma once

#include <string>

#include "p2p/identity.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::network {

inline constexpr char kKeyFileName[] = "p2p_identity.key";

// The backup's path for `node_name` in `data_dir`.
std::string BackupKeyPath(const std::string& data_dir, const std::string& node_name);

// `node_dir` is "<data_dir>/<node_name>". Errors: "schluesselgenerierung fehlgeschlagen: %w".
util::Result<p2p::PrivateKey> LoadOrCreateKey(const std::string& node_dir,
                                              const std::string& node_name,
                                              util::Clock* clock = &util::GetClock());

}  // namespace zovuduv::network
