#include "p2p/internal/notifier.h"

#include <vector>

#include "p2p/internal/wait.h"

namespace zovuduv::p2p::internal {

uint64_t Notifier::Subscribe(NetworkNotifiee notifiee) {
  util::MutexLock lock(&mu_);
  const uint64_t h = next_handle_++;
  notifiees_[h] = std::move(notifiee);
  return h;
}

void Notifier::Unsubscribe(uint64_t handle) {
  util::MutexLock lock(&mu_);
  notifiees_.erase(handle);
}

void Notifier::Queue(bool connected, const ConnInfo& info) {
  util::MutexLock lock(&events_mu_);
  events_.emplace_back(connected, info);
  events_cv_.notify_one();
}

void Notifier::Run(std::stop_token stop) {
  for (;;) {
    std::pair<bool, ConnInfo> ev;
    {
      util::UniqueLock lock(&events_mu_);
      while (events_.empty() && !stop.stop_requested()) WaitOnce(events_cv_, lock, stop);
      if (events_.empty()) return;  // stop requested and everything delivered
      ev = std::move(events_.front());
      events_.pop_front();
    }
    std::vector<NetworkNotifiee> targets;
    {
      util::MutexLock lock(&mu_);
      for (const auto& [h, n] : notifiees_) targets.push_back(n);
    }
    for (const auto& n : targets) {
      const auto& fn = ev.first ? n.connected : n.disconnected;
      if (fn) fn(ev.second);
    }
  }
}

}  // namespace zovuduv::p2p::internal
