// Pieces of the manager's info views: the node-info cache with its single-flight refresh, the
// per-miner chain statistics record and the start-up checks of the data folder.
//
// The cache serves the polled pages from memory: a list younger than 3 s is answered as it is;
// an older one starts one refresh on the owner's task group (never more than one at a time) and
// is answered at once, stale, to that caller and to every caller while the refresh runs, so a
// polled page never waits for a full view while there is something to show. An empty list
// while nodes exist is never served: such a caller waits for the refresh (3 s on a cold start,
// 0.5 s when only an empty list is cached, then up to 2 s more) or gets the cheap fallback
// list. All waits run on the owner's clock.
//
// The refresh loop sleeps while the list is fresh and, once it turned stale, looks for a
// request every 20 ms for up to 5 s before it sleeps until woken: a caller that serves the
// stale list then only sets the request, as a wake-up of a sleeping thread costs tens of µs,
// and the refresh starts within a tick. Only a caller that waits for the list, or one that
// comes after the 5 s, wakes the loop.
//
// Thread-safety: every method may be called from any thread. The cache's lock is held only to
// read or swap the stored list; the sources are called without it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "node/manager/manager.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::node {

using NodeInfoList = std::vector<boost::json::object>;
using MinerChainStats = Manager::MinerChainStats;

inline constexpr util::Nanos kNodeInfoFresh = std::chrono::seconds(3);
inline constexpr util::Nanos kRefreshWaitWithCache = std::chrono::milliseconds(500);
inline constexpr util::Nanos kRefreshWaitCold = std::chrono::seconds(3);
inline constexpr util::Nanos kRefreshWaitExtra = std::chrono::seconds(2);
inline constexpr util::Nanos kMinerStatsFresh = std::chrono::seconds(30);
inline constexpr int64_t kDisciplineMax = 36;
// Blocks a premium validator must have produced, spread over the active validators.
inline constexpr int64_t kPremiumBlocksTotal = 2500;
inline constexpr int64_t kPremiumBlocksMin = 10;

class NodeInfoCache {
 public:
  struct Sources {
    std::function<NodeInfoList()> full;   // the full view; the slow one
    std::function<NodeInfoList()> basic;  // the fallback view; cheap
    std::function<size_t()> node_count;
    // The names of the nodes there are now, sorted; cheap. When set, a list built for other
    // nodes is refreshed at once and never served with a node gone or missing.
    std::function<std::vector<std::string>()> node_names;
  };
  // `clock` and `tasks` are not owned and must outlive the cache. The refreshes run on one
  // loop of `tasks`, started by the first refresh (so that a refresh costs its caller no thread
  // start); the owner stops and joins `tasks` before the cache goes.
  NodeInfoCache(util::Clock* clock, ruriro::TaskGroup* tasks, Sources sources);

  // A list younger than 3 s as it is; an older one is refreshed first, its caller waiting up to
  // 0.5 s for the new list (then the old one), while callers meanwhile get the old one. Without
  // a servable list the caller waits up to 3 s + 2 s, then gets the basic view. A list built
  // before a node came or went counts as old; served meanwhile, it leaves out the nodes gone
  // and takes the basic view of the new ones.
  std::shared_ptr<const NodeInfoList> Get() ZV_EXCLUDES(mu_);
  bool refreshing() const { return updating_.load() != 0; }

 private:
  // The one-slot hand-over of a refresh's result to the caller that asked for it.
  struct Handoff {
    util::Mutex mu;
    std::condition_variable cv;
    std::shared_ptr<const NodeInfoList> result ZV_GUARDED_BY(mu);
  };
  size_t NodeCount() const;
  // Whether `list` may be served: it exists and is not empty while nodes exist.
  bool Servable(const std::shared_ptr<const NodeInfoList>& list) const;
  // The stored list when it may be served.
  std::shared_ptr<const NodeInfoList> Usable() const ZV_EXCLUDES(mu_);
  std::shared_ptr<const NodeInfoList> Await(Handoff& h, util::Nanos d);
  std::shared_ptr<const NodeInfoList> Basic();
  // The names the cached list must cover now; nullopt without a names source.
  std::optional<std::vector<std::string>> Names() const;
  // `list` limited to the nodes of `names`, with the basic view of those it lacks.
  std::shared_ptr<const NodeInfoList> Reconciled(
      std::shared_ptr<const NodeInfoList> list,
      const std::optional<std::vector<std::string>>& names);
  // The refresh loop: one full view per request, until stop.
  void RefreshLoop(std::stop_token stop) ZV_EXCLUDES(mu_);
  void Refresh(const std::shared_ptr<Handoff>& handoff) ZV_EXCLUDES(mu_);

  util::Clock* const clock_;
  ruriro::TaskGroup* const tasks_;
  const Sources sources_;
  std::once_flag loop_once_;
  mutable util::Mutex mu_;
  // Wakes the refresh loop; stop reaches it through `stopping_`.
  std::condition_variable wake_;
  bool stopping_ ZV_GUARDED_BY(mu_) = false;
  std::shared_ptr<const NodeInfoList> cache_ ZV_GUARDED_BY(mu_);
  util::MonoTime cached_at_ ZV_GUARDED_BY(mu_){};
  // The nodes there were when the cached list's build began.
  std::optional<std::vector<std::string>> cached_names_ ZV_GUARDED_BY(mu_);
  // The request the loop takes next and its hand-over; set only by the caller that switched
  // `updating_` on, which waits for the result.
  bool requested_ ZV_GUARDED_BY(mu_) = false;
  std::shared_ptr<Handoff> request_ ZV_GUARDED_BY(mu_);
  std::atomic<int32_t> updating_{0};
  // The list the last refresh replaced; touched only by the refresh loop.
  std::shared_ptr<const NodeInfoList> retired_;
};

// One miner's record in the chain statistics.
struct Manager::MinerChainStats {
  int64_t blocks_mined = 0;
  double hash_rate = 0;
  uint64_t last_mined_block = 0;
  int64_t last_mined_timestamp = 0;
  uint64_t total_reward_zivi = 0;
  std::string miner_address;
  std::string version;
};

// 2500 / active validators (1 when none), at least 10.
int64_t PremiumRequiredBlocks(int active_validators);

// Node folders of `data_dir` holding node.json or wallet.json; 0 when it cannot be listed.
int CountNodeFoldersOnDisk(const std::string& data_dir);

// Whether the data folder holds data of an earlier run: blocks.db, state_snapshot.json,
// known_peers.json or master.json; a backed-up identity key "p2p_identity_<name>"; or a folder
// with a generated node name (7 characters) holding node.json. False when it cannot be listed.
bool HasExistingData(const std::string& data_dir);

}  // namespace zovuduv::node
