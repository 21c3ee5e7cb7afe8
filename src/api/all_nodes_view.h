// GET /api/network/all-nodes: one row per node this node knows of in the whole network, merged
// from the local nodes, the peers of the local hosts, the miners of the local chain and the
// engine's validator records (the first source that has a name gives its row), each with role,
// balance, scores, strikes, tenure and liveness, for the dashboard's network pages.
//
// The route is open, so it must not become a load amplifier: the answer is built at most once
// per 2 s of the clock. A build is single-flight: callers arriving while one runs wait for it
// and share its answer, as do callers within 2 s after it.
//
// Thread-safety: Answer may be called from any thread; the cache has its own mutex, which is
// never held while the sources are read. Every source is read through its owner's accessor.
// The manager must outlive the view.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "api/router.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::node {
class Manager;
}  // namespace zovuduv::node

namespace zovuduv::api {

// The view's JSON text computed now (no cache); the empty view without a manager.
std::string BuildAllNetworkNodes(node::Manager* manager);

class AllNodesView {
 public:
  // `manager` null: the empty view. `clock` null: the process clock.
  AllNodesView(node::Manager* manager, util::Clock* clock);

  std::shared_ptr<const std::string> Answer() ZV_EXCLUDES(mu_);
  uint64_t builds() const ZV_EXCLUDES(mu_);

 private:
  node::Manager* const manager_;
  util::Clock* const clock_;
  mutable util::Mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const std::string> cached_ ZV_GUARDED_BY(mu_);
  util::MonoTime built_at_ ZV_GUARDED_BY(mu_){};
  bool building_ ZV_GUARDED_BY(mu_) = false;
  uint64_t builds_ ZV_GUARDED_BY(mu_) = 0;
};

// Registers /api/network/all-nodes (any method) over `view`, which must outlive the router.
void RegisterAllNodesRoute(Router* router, AllNodesView* view);

}  // namespace zovuduv::api
