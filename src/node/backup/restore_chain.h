// The file work of the restore of the chain on request, apart from the manager, so that a test
// can stop the process at any step. The new database and the backed-up state snapshot are made
// complete and durable in a temporary folder of the data folder first; only then is the old
// database kept under a second name (a hard link) and the new one renamed over "blocks.db" in
// one step. A process killed at any point leaves "blocks.db" as the old or the complete new
// database.
//
// Thread-safety: none of these functions shares state; the caller keeps other writers of the
// folders away (the job holds the chain write lock).
// Errors: the step's, with its path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pagestore/env.h"
#include "util/clock.h"
#include "util/result.h"

namespace zovuduv::node {

// The temporary folders of a restore start with this name inside the data folder.
inline constexpr std::string_view kRestoreTempPrefix = ".restore-tmp-";

// Called before each step with its name ("open", "fill", "fill-batch" after each write batch,
// "snapshot", "sync", "keep-old", "swap-snapshot", "swap-db", "sync-data-dir"); unset: nothing.
using RestoreStepHook = std::function<void(std::string_view step)>;

struct RestoreChainFiles {
  std::string backup_dir;   // B: chunks and state_snapshot.json.gz
  std::string data_dir;     // D: blocks.db and state_snapshot.json
  std::string temp_dir;     // inside D
  std::string pre_restore;  // "<D>/blocks.db.pre-restore-<ns>"
  // The store the chains ran on when D holds no blocks.db (a node folder's own store in a
  // fresh folder's first run); kept as `pre_restore` instead. Empty: none.
  std::string own_store;
  pagestore::Env* env = nullptr;  // null: the real file system
  util::Clock* clock = nullptr;   // the index builds' clock; null: the process clock
  RestoreStepHook hook;
};

// The paths of a restore at `now_ns` (Unix nanoseconds).
RestoreChainFiles RestoreChainPaths(const std::string& backup_dir, const std::string& data_dir,
                                    int64_t now_ns);

// Where the file work stopped.
enum class RestoreStage { kOpenNew, kFill, kSnapshot, kSync, kKeepOld, kSwap };

struct RestoreFileResult {
  uint64_t restored = 0;
  bool kept_old = false;      // SwapRestoredChain: an old store was kept as `pre_restore`
  bool replaced_old = false;  // SwapRestoredChain: "<D>/blocks.db" existed and was replaced
  std::optional<RestoreStage> failed;  // none: the step succeeded
  util::Result<> status;
};

// A new database in `temp_dir` filled from the backup's chunks from height 0, and the backup's
// state snapshot beside it, both synced and closed. Fails at kOpenNew, kFill (also when no block
// was written), kSnapshot ("state_snapshot.json.gz: %w") or kSync.
RestoreFileResult FillRestoreFolder(const RestoreChainFiles& f);

// Keeps "<D>/blocks.db" as `pre_restore` (a hard link; when there is none, `own_store`; else
// nothing), puts the
// new snapshot and then the new database in place, each by one rename, and syncs the data
// folder. A failure undoes what it did: "blocks.db" and "state_snapshot.json" are as before.
// Fails at kKeepOld or kSwap.
RestoreFileResult SwapRestoredChain(const RestoreChainFiles& f);

// After a swap whose new database could not be opened: the replaced database goes back to
// "blocks.db" (with none replaced, the new one and a kept copy of `own_store` are removed)
// and the old snapshot back in place.
util::Result<> UndoRestoreSwap(const RestoreChainFiles& f, bool had_old);

// Removes the temporary folder with its content, and those that killed restores left behind.
void RemoveRestoreFolders(const std::string& data_dir);

}  // namespace zovuduv::node
