/*
 * Turns lost peers into timed redials. Schedule filters a peer and puts it into queue_;
 * ProcessQueue copies the due ids out under mu_, then handles them one at a time, releasing the
 * lock before each dial and looking the entry up again afterwards, since Forget may have erased it
 * meanwhile. The dial's result either erases the entry or sets its next retry through
 * ReconnectDelay. Start and Stop only drive ProcessQueue from a loop.
 */
#include "network/reconnect.h"

#include <algorithm>
#include <string>

#include "logging/logger.h"
#include "network/short_id.h"

namespace zovuduv::network {

util::Nanos ReconnectDelay(int attempts) {
  // 5 s * 2^6 already exceeds the cap; clamping the exponent avoids overflow.
  const int exp = std::clamp(attempts, 0, 6);
  // After 5 failures 5 s * 32 = 160 s passes through; after 6, 5 s * 64 = 320 s is cut to 300 s. A
  // negative count waits 5 s, like zero.
  return std::min<util::Nanos>(kReconnectFirstDelay * (int64_t{1} << exp), kReconnectMaxDelay);
}

Reconnector::Reconnector(p2p::Host* host, PeerTables* tables, util::Clock* clock,
                         size_t peer_target)
    : host_(host), tables_(tables), clock_(clock), peer_target_(peer_target), tasks_(clock) {}

bool Reconnector::Wanted(const std::optional<PeerInfo>& record) const {
  if (peer_target_ == 0 || (record && IsValidatorRole(record->role))) return true;
  // Strictly less: with a target of 1 and one peer connected, the answer is already false.
  return host_->ConnectedPeers().size() < peer_target_;
}

Reconnector::~Reconnector() { Stop(); }

void Reconnector::Start() {
  tasks_.StartLoop(
      [this](std::stop_token stop) {
        while (clock_->SleepFor(kReconnectPeriod, stop)) ProcessQueue(stop);
      },
      0, "reconnect-loop");
}

void Reconnector::Stop() {
  tasks_.RequestStop();
  tasks_.Join();
}

std::string Reconnector::NameOf(const Entry& e) const {
  if (!e.record || e.record->node_name.empty()) return "unknown";
  return e.record->node_name;
}

void Reconnector::Schedule(const p2p::PeerId& peer, const std::optional<PeerInfo>& record) {
  if (peer == host_->id() || tables_->IsBanned(peer) || !Wanted(record)) return;
  // Read outside the lock: the peer store has its own.
  std::vector<p2p::Multiaddr> addrs = host_->peer_store().Addrs(peer);
  Entry e{record, 0, clock_->MonotonicNow() + kReconnectFirstDelay, std::move(addrs)};
  // Taken before `e` is moved into the map, for the log line written after the lock is released.
  const std::string name = NameOf(e);
  {
    util::MutexLock lock(&mu_);
    // Check and insert share one lock hold, so of two concurrent calls for a peer the first wins
    // and keeps its retry time.
    if (queue_.contains(peer) || queue_.size() >= kMaxKnownNodes) return;
    queue_.emplace(peer, std::move(e));
  }
  logging::Info(logging::kCatP2P, tables_->node_name(),
                "Peer %s (%s) zur Reconnect-Queue hinzugefuegt", ShortId(peer), name);
}

bool Reconnector::ProcessQueue(std::stop_token stop) {
  if (pass_running_.exchange(true)) return false;
  // Clears the flag on every way out of the pass; left set, it would turn away all later passes.
  struct Done {
    std::atomic<bool>* flag;
    ~Done() { flag->store(false); }
  } done{&pass_running_};

  // Ids are copied because the loop below erases entries and dials without the lock, so it cannot
  // iterate over queue_ itself.
  std::vector<p2p::PeerId> due;
  {
    util::MutexLock lock(&mu_);
    const util::MonoTime now = clock_->MonotonicNow();
    for (const auto& [id, e] : queue_) {
      if (e.next_retry <= now) due.push_back(id);
    }
  }
  for (const p2p::PeerId& id : due) {
    if (stop.stop_requested()) break;
    if (host_->IsConnected(id) || tables_->IsBanned(id)) {
      util::MutexLock lock(&mu_);
      queue_.erase(id);
      continue;
    }
    std::vector<p2p::Multiaddr> fresh = host_->peer_store().Addrs(id);
    std::vector<p2p::Multiaddr> addrs;
    std::optional<PeerInfo> record;
    {
      util::MutexLock lock(&mu_);
      auto it = queue_.find(id);
      if (it == queue_.end()) continue;
      // An empty answer from the peer store keeps the addresses saved earlier.
      if (!fresh.empty()) it->second.addrs = std::move(fresh);
      addrs = it->second.addrs;
      record = it->second.record;
    }
    // Enough peers came meanwhile: the entry waits for a pass that has room again.
    if (!Wanted(record)) continue;
    const auto r = host_->Connect({id, std::move(addrs)},
                                  p2p::DialOptions{.timeout = kReconnectDialLimit, .stop = stop});
    std::string name;
    int attempts = 0;
    {
      util::MutexLock lock(&mu_);
      auto it = queue_.find(id);
      // Forgotten during the dial: the entry is not recreated and nothing is logged.
      if (it == queue_.end()) continue;
      Entry& e = it->second;
      name = NameOf(e);
      if (r.ok()) {
        attempts = e.attempts + 1;
        queue_.erase(it);
      } else {
        // Rises by one per failure, so the equality test below matches once in an entry's life.
        attempts = ++e.attempts;
        e.next_retry = clock_->MonotonicNow() + ReconnectDelay(e.attempts);
      }
    }
    if (r.ok()) {
      logging::Info(logging::kCatP2P, tables_->node_name(),
                    "Peer %s (%s) wiederverbunden (Versuch %d)", ShortId(id), name, attempts);
    } else if (attempts == kReconnectWarnAttempts) {
      logging::Warn(logging::kCatP2P, tables_->node_name(),
                    "Reconnect zu %s (%s): 20 Versuche gescheitert, weiter alle 5min", ShortId(id),
                    name);
    }
  }
  return true;
}

void Reconnector::Forget(const p2p::PeerId& peer) {
  util::MutexLock lock(&mu_);
  queue_.erase(peer);
}

size_t Reconnector::QueueSize() const {
  util::MutexLock lock(&mu_);
  return queue_.size();
}

bool Reconnector::IsQueued(const p2p::PeerId& peer) const {
  util::MutexLock lock(&mu_);
  return queue_.contains(peer);
}

std::optional<int> Reconnector::Attempts(const p2p::PeerId& peer) const {
  util::MutexLock lock(&mu_);
  auto it = queue_.find(peer);
  if (it == queue_.end()) return std::nullopt;
  return it->second.attempts;
}

}  // namespace zovuduv::network
