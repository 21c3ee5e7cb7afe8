// The reconnect queue of a host: named peers that were lost are dialled again with back-off.
//
// `Schedule` queues a peer (first dial 5 s later, with the addresses the peer store holds);
// each pass dials the due entries; a failure waits 5 s * 2^attempts, at most 300 s, and an
// entry never leaves for failing. It leaves on a successful dial, when a pass finds the peer
// connected by itself, or when the peer is banned (`Forget` at once for an explicit ban, the
// next pass for any ban). The 20th failure is logged once as a warning. The queue holds one
// entry per peer and at most `kMaxKnownNodes` entries (a lost peer past the bound is not
// queued): every entry is a named peer, so the name table's bound is the queue's too. A host
// that already holds its peer target (the connection manager's low water) neither queues nor
// dials a lost peer other than a validator: above the high water it trimmed that peer itself.
//
// `Start` runs a pass every 5 s of the clock on a loop that ends with `Stop` (or the
// destructor); a host's maintenance loop runs the passes itself instead. Passes are single-flight:
// a pass that finds another one running returns at once, so slow dials never pile up.
//
// Thread-safety: every method may be called from any thread. The queue lock is never held
// while dialling or while calling the tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "network/peer_tables.h"
#include "p2p/host.h"
#include "p2p/multiaddr.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::network {

inline constexpr util::Nanos kReconnectPeriod = std::chrono::seconds(5);
inline constexpr util::Nanos kReconnectFirstDelay = std::chrono::seconds(5);
inline constexpr util::Nanos kReconnectDialLimit = std::chrono::seconds(10);
inline constexpr util::Nanos kReconnectMaxDelay = std::chrono::seconds(300);
inline constexpr int kReconnectWarnAttempts = 20;

// The wait after `attempts` failures: 5 s * 2^attempts, at most 300 s.
util::Nanos ReconnectDelay(int attempts);

class Reconnector {
 public:
  // `host`, `tables` and `clock` are not owned and must outlive this object. With a
  // `peer_target`, lost peers other than validators are queued and dialled only while the host
  // holds fewer peers than that (the connection manager's low water): a peer it trimmed, or one
  // lost while enough others remain, is not brought back. 0 dials regardless.
  Reconnector(p2p::Host* host, PeerTables* tables, util::Clock* clock = &util::GetClock(),
              size_t peer_target = 0);
  // Stops the loop and waits for it.
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // Starts a loop that runs a pass every 5 s. Call once. A host's maintenance loop runs the
  // passes itself instead.
  void Start();
  // Ends the loop and a running pass's dial; idempotent.
  void Stop();

  // Queues `peer` unless it is the own id, banned or queued already. `record` may be absent.
  void Schedule(const p2p::PeerId& peer, const std::optional<PeerInfo>& record) ZV_EXCLUDES(mu_);
  // Drops the entry of `peer` (an explicit ban).
  void Forget(const p2p::PeerId& peer) ZV_EXCLUDES(mu_);
  // One pass over the due entries; false when another pass was running (nothing done).
  bool ProcessQueue(std::stop_token stop = {}) ZV_EXCLUDES(mu_);

  size_t QueueSize() const ZV_EXCLUDES(mu_);
  bool IsQueued(const p2p::PeerId& peer) const ZV_EXCLUDES(mu_);
  // Failed attempts of a queued peer.
  std::optional<int> Attempts(const p2p::PeerId& peer) const ZV_EXCLUDES(mu_);

 private:
  struct Entry {
    std::optional<PeerInfo> record;
    int attempts = 0;
    util::MonoTime next_retry{};
    std::vector<p2p::Multiaddr> addrs;
  };
  std::string NameOf(const Entry& e) const;
  // Whether the host may dial to bring back a peer of `record` (validators always may).
  bool Wanted(const std::optional<PeerInfo>& record) const;

  p2p::Host* const host_;
  PeerTables* const tables_;
  util::Clock* const clock_;
  const size_t peer_target_;
  std::atomic<bool> pass_running_{false};

  mutable util::Mutex mu_;
  std::unordered_map<p2p::PeerId, Entry> queue_ ZV_GUARDED_BY(mu_);

  ruriro::TaskGroup tasks_;  // last: joined before the fields above go
};

}  // namespace zovuduv::network
