// Connection events of a host, delivered in order to its subscribers on one task of the host.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <stop_token>
#include <utility>

#include "p2p/host.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::p2p::internal {

// Thread-safety: every method may be called from any thread. Both locks are leaves, so a host
// queues events under its own connection lock, which keeps their order that of its table
// changes. Subscribers run on the thread of Run, without any lock held.
class Notifier {
 public:
  uint64_t Subscribe(NetworkNotifiee notifiee) ZV_EXCLUDES(mu_);
  void Unsubscribe(uint64_t handle) ZV_EXCLUDES(mu_);
  void Queue(bool connected, const ConnInfo& info) ZV_EXCLUDES(events_mu_);
  // Delivers queued events until `stop` is requested and everything queued was delivered.
  void Run(std::stop_token stop) ZV_EXCLUDES(mu_, events_mu_);

 private:
  util::Mutex mu_;
  uint64_t next_handle_ ZV_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, NetworkNotifiee> notifiees_ ZV_GUARDED_BY(mu_);

  util::Mutex events_mu_;
  std::condition_variable_any events_cv_;
  std::deque<std::pair<bool, ConnInfo>> events_ ZV_GUARDED_BY(events_mu_);
};

}  // namespace zovuduv::p2p::internal
