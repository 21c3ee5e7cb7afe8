// The registry in which a seed keeps the peer-to-peer addresses other nodes tell it about
// (through the register-peer route), stored as `peer_registry.json` in the data folder, and
// the push with which a process tells the seeds the public addresses of its local nodes.
//
//   SeedPeerRegistry reg(data_dir, clock, &tasks);
//   reg.Load();
//   reg.Register("/ip4/1.2.3.4/tcp/4001/p2p/12D3...", "node-a", "peer");  // saved in background
//   for (const RegisteredPeerEntry& e : reg.GetAll(std::chrono::hours(48))) ...
//
// Bounds: an address's IP may hold at most kPeerRegistryMaxPerIP entries and the registry at
// most kPeerRegistryMaxEntries, so that one caller registering ever new ports cannot grow the
// file and the seed-peer list without end; a refresh of a held address always succeeds.
// Entries older than kPeerRegistryMaxAge are swept and not loaded.
//
// Saves are coalesced: a registration marks the registry dirty and at most one save task runs,
// writing the newest snapshot until nothing is left to write; a burst of registrations costs a
// few writes, not one task each. Writes go through the atomic file writer.
//
// Thread-safety: every method may be called from any thread. `mu_` guards the entries, held
// for the table operation only; `file_mu_` serialises the writes, so the file always holds one
// whole array; neither is held while the other is taken. The clock and the task group must
// outlive the registry, and the task group is joined before the registry goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ruriro/tasks.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::httpclient {
class Client;
}  // namespace zovuduv::httpclient

namespace zovuduv::node {

class Node;

inline constexpr std::string_view kPeerRegistryFile = "peer_registry.json";
inline constexpr size_t kPeerRegistryMaxPerIP = 20;
inline constexpr size_t kPeerRegistryMaxEntries = 10000;
inline constexpr util::Nanos kPeerRegistryMaxAge = std::chrono::hours(24 * 7);
inline constexpr util::Nanos kRegisteredPeerOfferAge = std::chrono::hours(48);
inline constexpr util::Nanos kPeerRegistryPushFirstDelay = std::chrono::seconds(15);
inline constexpr util::Nanos kPeerRegistryPushInterval = std::chrono::minutes(5);
inline constexpr util::Nanos kPeerRegistryPushTimeout = std::chrono::seconds(5);
inline constexpr int kSeedAPIPort = 8080;

struct RegisteredPeerEntry {
  std::string multiaddr;
  std::string node_name;
  std::string role;
  util::WallTime last_seen{};
};

class SeedPeerRegistry {
 public:
  // `tasks` runs the background saves; null: each registration saves on the caller's thread.
  SeedPeerRegistry(std::string data_dir, util::Clock* clock, ruriro::TaskGroup* tasks);

  // Fills the registry from the file; an unreadable or malformed file leaves it empty.
  void Load() ZV_EXCLUDES(mu_);
  // Writes the current entries; the error of the write, if any ("kein Datenverzeichnis
  // gesetzt" for a registry without a data folder, which stays in memory).
  util::Result<> Save() ZV_EXCLUDES(mu_, file_mu_);
  // Inserts or refreshes the entry of `multiaddr` with the time now and schedules a save.
  // False (nothing changes) when the address is new and its IP or the registry is full.
  bool Register(const std::string& multiaddr, const std::string& node_name, const std::string& role)
      ZV_EXCLUDES(mu_, save_mu_);
  // Entries seen less than `max_age` ago, by address.
  std::vector<RegisteredPeerEntry> GetAll(util::Nanos max_age) const ZV_EXCLUDES(mu_);
  // Removes the entries older than kPeerRegistryMaxAge.
  void Sweep() ZV_EXCLUDES(mu_);
  size_t size() const ZV_EXCLUDES(mu_);
  // Whether a background save is scheduled or running (tests wait for it to end).
  bool saving() const ZV_EXCLUDES(save_mu_);
  std::string path() const;

  // The IP text after the leading "/ip4/" or "/ip6/" of a multiaddress; empty otherwise.
  static std::string AddressIP(std::string_view multiaddr);

 private:
  void ScheduleSave() ZV_EXCLUDES(save_mu_);
  void RunSaves() ZV_EXCLUDES(save_mu_);
  void EraseLocked(std::map<std::string, RegisteredPeerEntry>::iterator it) ZV_REQUIRES(mu_);

  const std::string data_dir_;
  util::Clock* const clock_;
  ruriro::TaskGroup* const tasks_;

  mutable util::RWLock mu_;
  std::map<std::string, RegisteredPeerEntry> entries_ ZV_GUARDED_BY(mu_);
  std::map<std::string, size_t> per_ip_ ZV_GUARDED_BY(mu_);

  util::Mutex file_mu_;

  mutable util::Mutex save_mu_;
  bool dirty_ ZV_GUARDED_BY(save_mu_) = false;
  bool save_running_ ZV_GUARDED_BY(save_mu_) = false;
};

// Whether a node's own address may be told to the seeds: not loopback, unspecified,
// link-local, private (10/8, 172.16/12, 192.168/16) or through a relay circuit.
bool IsPushableSelfAddr(std::string_view multiaddr);

// One self-registration round: for every node with a host and pushable addresses, one POST of
// {addrs, node_name, role} to "<target>/api/network/register-peer" per target, each on its own
// task of `tasks` (answers are not read). Returns the number of requests started.
int PushSelfToSeeds(const std::vector<std::shared_ptr<Node>>& nodes,
                    const std::vector<std::string>& targets, httpclient::Client* client,
                    ruriro::TaskGroup* tasks);

}  // namespace zovuduv::node
