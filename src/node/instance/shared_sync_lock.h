// The manager's shared sync lock (one catch-up at a time across the local nodes), held from a
// successful try until the scope ends. Without the callbacks there is no lock and never a wait.
#pragma once

#include "node/instance/node.h"

namespace zovuduv::node {

class SharedSyncLock {
 public:
  explicit SharedSyncLock(const NodeCallbacks& cb) : cb_(cb) {
    if (!cb_.try_acquire_shared_sync_lock) return;
    held_ = cb_.try_acquire_shared_sync_lock();
    busy_ = !held_;
  }
  ~SharedSyncLock() {
    if (held_ && cb_.release_shared_sync_lock) cb_.release_shared_sync_lock();
  }
  SharedSyncLock(const SharedSyncLock&) = delete;
  SharedSyncLock& operator=(const SharedSyncLock&) = delete;
  // Another local node holds it.
  bool busy() const { return busy_; }

 private:
  const NodeCallbacks& cb_;
  bool held_ = false;
  bool busy_ = false;
};

}  // namespace zovuduv::node
