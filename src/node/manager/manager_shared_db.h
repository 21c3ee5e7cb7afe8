// The shared block database of the local nodes: its opening with the one-time migration of
// the per-node databases of older data folders, and the pieces of its in-place reset (the seed
// guard, the cooldown text and the files set aside). The manager (manager.h) strings them
// together; each piece stands alone here so that it can be tested on its own.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/blockdb/blockdb.h"
#include "httpclient/client.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::node {

// Blocks copied by a migration outside archive mode.
inline constexpr uint64_t kMigrationWindow = 500;
// Blocks indexed at once at start-up; older ones get a background build.
inline constexpr uint64_t kLazyIndexWindow = 1000;
inline constexpr uint64_t kMigrationProgressStep = 500;
// Blocks per write transaction of the migration copy.
inline constexpr size_t kMigrationBatch = 500;

inline constexpr util::Nanos kSharedDBResetCooldown = std::chrono::minutes(30);
// A reset refused by the seed guard counts as one this long ago.
inline constexpr util::Nanos kRefusedResetAge = std::chrono::minutes(20);
// Above this local height a reset needs a seed that has reached it.
inline constexpr uint64_t kSeedGuardMinHeight = 100;
inline constexpr util::Nanos kSeedStatusTimeout = std::chrono::seconds(5);
inline constexpr size_t kSeedStatusMaxBody = size_t{64} << 10;

// One node folder found at start-up.
struct Manager::NodeEntry {
  std::string name;  // the folder's name
  std::string dir;
  NodeMetadata meta;
};
using NodeEntry = Manager::NodeEntry;

struct SharedDBOpenOptions {
  // Archive mode (every block migrated) also without a premium validator among the entries.
  bool seed_position = false;
  core::BlockDBOptions db;
  // Start-up progress (phase, message, progress, total); may be unset.
  std::function<void(const std::string&, const std::string&, int, int)> progress;
};

struct SharedDBOpened {
  std::shared_ptr<core::BlockDB> db;
  uint64_t migrated = 0;   // blocks copied from a per-node database
  uint64_t unindexed = 0;  // blocks below the lazily indexed window (the background build)
};

// Opens "<data_dir>/blocks.db"; when it holds no chain yet, copies the best per-node database
// of the entries into it (the newest 500 blocks, all of them in archive mode or from a source
// of at most 500), writes the meta height as the highest copied index + 1 (so the chain loads
// to the real tip and never counts a gap as blocks), then builds the newest 1000 index entries.
// Logs the migration lines. Error: the open's (the caller falls back to per-node databases).
util::Result<SharedDBOpened> OpenSharedBlockDB(const std::string& data_dir,
                                               const std::vector<NodeEntry>& entries,
                                               const SharedDBOpenOptions& options);

// "http://<host>:8080/api/mining/status" (an IPv6 host in brackets).
std::string SeedStatusURL(const std::string& host);

// The seed's "highest_block" from a status answer: status 200 and a JSON object holding a
// non-negative integer under that key; anything else is no answer.
std::optional<uint64_t> ParseSeedStatus(const httpclient::Response& response);

// The greatest "highest_block" among the hosts' answers (asked in turn, 5 s and 64 KiB each);
// 0 when none answered.
uint64_t BestSeedHeight(httpclient::Client& client, const std::vector<std::string>& hosts,
                        const std::function<std::string(const std::string&)>& url_for);

// The cooldown line: "Shared-DB-Reset: Cooldown aktiv (letzter Reset vor %s, naechster in %s)",
// both rounded to whole seconds.
std::string ResetCooldownText(util::Nanos elapsed);

// Moves state_snapshot.json and chain_meta.json of the data folder and of each node folder to
// "<path>.preserved-<unix>" (deleting a file that cannot be moved); logs the data folder's.
void PreserveResetFiles(const std::string& data_dir, const std::vector<std::string>& node_names,
                        int64_t unix_seconds);

}  // namespace zovuduv::node
