// The state snapshot routes other nodes' fast sync calls, on the local chain with the greatest
// height:
//   /api/snapshot/info     (GET, open)    what this node offers: stored snapshot, heights, sizes;
//   /api/snapshot/state    (GET, open)    gzip file of a verified snapshot of the tip;
//   /api/snapshot/blocks   (GET, open)    gzip file of a consistent copy of the block database;
//   /api/snapshot/rebuild  (POST, session) rebuilds the state from the block database and
//                                          stores a fresh snapshot.
//
// Open routes must not stall block acceptance. The verified snapshot is made once per tip
// (height and block hash) and shared by every request for that tip; concurrent requests wait
// for the one being made instead of each copying the state. The database copy streams from one
// read transaction of the page store without the chain's lock, with the announced size taken
// in that same transaction, so `X-Uncompressed-Size` is exactly what the gzip file unpacks to.
// At most kMaxBlockDBCopies copies run at once; a further request waits up to
// kBlockDBCopyWait for a slot, then gets 503.
//
// Other methods answer 405 with a JSON error ("GET erforderlich", "POST erforderlich"); no
// local chain answers 503 "Keine Blockchain verfuegbar".
//
// Ownership: the routes share one state (the snapshot share and the copy slots) that lives as
// long as the last route or running copy. Thread-safety: the handlers run on any handler
// thread at the same time. The manager and the clock must outlive the routes and every copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/router.h"
#include "core/snapshot/snapshot.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::core {
class Blockchain;
}  // namespace zovuduv::core

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

inline constexpr int kMaxBlockDBCopies = 2;
inline constexpr util::Nanos kBlockDBCopyWait = std::chrono::seconds(10);

struct SnapshotRouteDeps {
  node::Manager* manager = nullptr;  // null: no local chain
  util::Clock* clock = nullptr;      // times the wait for a copy slot; null: the process clock
  // Makes the verified snapshot of the chain's tip; unset: Blockchain::CreateVerifiedSnapshot.
  std::function<util::Result<core::StateSnapshot>(const core::Blockchain&)> make_verified;
};

// A snapshot made for one tip, ready to send.
struct SharedSnapshot {
  uint64_t height = 0;
  std::string state_hash;
  size_t json_size = 0;  // the compact JSON before compression
  std::string gz;        // the gzip file of that JSON
};
using SharedSnapshotPtr = std::shared_ptr<const SharedSnapshot>;

// One snapshot per tip, shared by the requests for it: only one is made at a time, and
// requests that arrive meanwhile wait for it and take its outcome when it is for their tip. A
// refusal is handed to those waiters but not kept, so a later request tries again (the chain
// may have been repaired meanwhile). Keeps only the newest snapshot. Thread-safe.
class SnapshotShare {
 public:
  struct Tip {
    const void* chain = nullptr;  // identity of the chain
    uint64_t height = 0;          // the tip's index
    std::string hash;
    friend bool operator==(const Tip&, const Tip&) = default;
  };
  using Maker = std::function<util::Result<SharedSnapshotPtr>()>;

  util::Result<SharedSnapshotPtr> Get(const Tip& tip, const Maker& make) ZV_EXCLUDES(mu_);
  // Requests waiting for the snapshot being made.
  int waiting() const ZV_EXCLUDES(mu_);

 private:
  mutable util::Mutex mu_;
  std::condition_variable cv_;
  bool making_ ZV_GUARDED_BY(mu_) = false;
  int waiting_ ZV_GUARDED_BY(mu_) = 0;
  uint64_t generation_ ZV_GUARDED_BY(mu_) = 0;  // counts finished makes
  Tip last_tip_ ZV_GUARDED_BY(mu_);
  util::Result<SharedSnapshotPtr> last_ ZV_GUARDED_BY(mu_) = SharedSnapshotPtr();
  Tip cached_tip_ ZV_GUARDED_BY(mu_);
  SharedSnapshotPtr cached_ ZV_GUARDED_BY(mu_);
};

// The four routes over one shared state.
std::vector<Route> SnapshotRoutes(const SnapshotRouteDeps& deps);
void RegisterSnapshotRoutes(Router* router, const SnapshotRouteDeps& deps);

}  // namespace zovuduv::api
