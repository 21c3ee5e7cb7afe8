// The maintenance loop every host runs from its construction: every 5 s it works the
// reconnect queue, sweeps stale table entries (at most every 30 s) and, while fewer than 8
// peers are connected, looks for more:
//
//   connected   re-bootstrap + siblings   seed refresh   peer seeking
//   0           every 10 s                every 30 s     every 5 s
//   1, 2        -                         every 30 s     every 5 s
//   3 to 7      -                         every 120 s    every 15 s
//   8 or more   -                         -              -
//
// Each rule fires at the first tick whose time since the rule last fired is at least its
// period, so the periods hold exactly on a 5 s tick. Bootstrap, seeking and sibling passes
// run on tasks beside the loop and are single-flight: a pass that is still running is not
// started again, so slow dials never pile up.
//
// Peer seeking dials known names that are not connected (at most 10 per pass, 8 s each). The
// candidates are taken in name order from a position that moves on with every pass, so a
// table whose first names are dead does not starve the others. Sibling sharing dials the
// addresses of the other local nodes' hosts (8 s each) until 5 dials succeeded.
//
// Thread-safety: every method may be called from any thread. No lock of the tables is held
// while dialling; the tables are read through copies.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "network/peer_tables.h"
#include "network/reconnect.h"
#include "p2p/host.h"
#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/sync.h"

namespace zovuduv::network {

inline constexpr util::Nanos kMaintenancePeriod = std::chrono::seconds(5);
inline constexpr util::Nanos kStaleSweepInterval = std::chrono::seconds(30);
inline constexpr util::Nanos kRebootstrapInterval = std::chrono::seconds(10);
inline constexpr size_t kPeerTarget = 8;
inline constexpr size_t kFewPeers = 3;
inline constexpr util::Nanos kSeedRefreshFew = std::chrono::seconds(30);
inline constexpr util::Nanos kSeedRefreshSome = std::chrono::seconds(120);
inline constexpr util::Nanos kSeekFew = std::chrono::seconds(5);
inline constexpr util::Nanos kSeekSome = std::chrono::seconds(15);
inline constexpr size_t kMaxSeekCandidates = 10;
inline constexpr util::Nanos kSeekDialLimit = std::chrono::seconds(8);
inline constexpr int kMaxSiblingSuccesses = 5;
inline constexpr util::Nanos kSiblingDialLimit = std::chrono::seconds(8);

// The multiaddress texts of the other local nodes' hosts of this process.
using SiblingPeerAddrsFunc = std::function<std::vector<std::string>()>;

struct MaintenanceOptions {
  std::string node_name;  // the component of the log lines
  // One bootstrap pass over seeds, cache and environment; blocks until its dials ended.
  std::function<void(std::stop_token)> bootstrap;
  util::Clock* clock = &util::GetClock();  // not owned
};

class Maintenance {
 public:
  // `host`, `tables` and `reconnector` are not owned and must outlive this object.
  Maintenance(p2p::Host* host, PeerTables* tables, Reconnector* reconnector,
              MaintenanceOptions options);
  // Stops the loop and waits for it and every pass.
  ~Maintenance();
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // Starts the 5 s loop. Call once.
  void Start();
  void Stop();

  // Starts a bootstrap pass on a task unless one is running (the host's round at
  // construction shares the loop's single flight).
  void StartBootstrapPass();

  // One tick of the loop; passes start on tasks and are not waited for.
  void Tick(std::stop_token stop = {}) ZV_EXCLUDES(mu_);

  // Set by the node manager; an empty function removes it.
  void SetSiblingPeerAddrsFunc(SiblingPeerAddrsFunc fn) ZV_EXCLUDES(mu_);

  // The passes themselves (run inline); each returns its successful dials.
  int SeekMorePeers(std::stop_token stop = {}) ZV_EXCLUDES(mu_);
  int ConnectToSiblingPeers(std::stop_token stop = {}) ZV_EXCLUDES(mu_);

  // Passes started and still running (diagnostics and tests).
  bool Idle() const;

 private:
  struct Flight {
    std::atomic<bool> running{false};
  };
  // Starts `job` on a task unless the pass of `flight` still runs.
  void StartPass(Flight* flight, std::string_view name, std::function<void(std::stop_token)> job);
  static bool Due(const std::optional<util::MonoTime>& last, util::MonoTime now,
                  util::Nanos period);

  p2p::Host* const host_;
  PeerTables* const tables_;
  Reconnector* const reconnector_;
  const MaintenanceOptions options_;
  Flight bootstrap_flight_, seek_flight_, sibling_flight_;

  mutable util::Mutex mu_;
  SiblingPeerAddrsFunc siblings_ ZV_GUARDED_BY(mu_);
  std::optional<util::MonoTime> last_sweep_ ZV_GUARDED_BY(mu_);
  std::optional<util::MonoTime> last_rebootstrap_ ZV_GUARDED_BY(mu_);
  std::optional<util::MonoTime> last_seed_refresh_ ZV_GUARDED_BY(mu_);
  std::optional<util::MonoTime> last_seek_ ZV_GUARDED_BY(mu_);
  size_t seek_cursor_ ZV_GUARDED_BY(mu_) = 0;

  ruriro::TaskGroup tasks_;  // last: joined before the fields above go
};

}  // namespace zovuduv::network
