// The known-peers cache: `known_peers.json` in the data directory (the parent of every node
// folder), so that a restarted node dials the peers it saw last before any seed answers.
//
// The file holds {"version": 2, "peers": [...]} with at most 50 entries, best first. An older
// form, a plain list of multiaddress texts, still loads. A file that is missing, torn or not
// one of these forms loads as an empty list and is left as it is; the next save replaces it.
// Saves go through a temporary file, fsync and rename, so a crash never leaves a torn cache.
//
// Thread-safety: the functions keep no state. The manager's cache loop is the only writer;
// readers read without a lock (a rename makes a new file visible whole).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"
#include "util/time_text.h"

namespace zovuduv::network {

inline constexpr int kKnownPeersVersion = 2;
inline constexpr size_t kMaxKnownPeers = 50;
inline constexpr auto kKnownPeerMaxAge = std::chrono::hours(24 * 7);

struct KnownPeerEntry {
  std::string multiaddr;  // full address ending in /p2p/<id>
  util::TimeWithOffset last_seen;
  int64_t success_count = 0;  // saves in a row that listed this address
  std::string role;           // "validator-premium", "validator", "peer" or other
};

// "validator-premium" 0, "validator" 1, "peer" 2, anything else (also "") 3.
int KnownPeerRoleRank(std::string_view role);

// Orders by role rank, then success_count descending. Equal entries keep their order, so the
// file and the dial order never depend on sorting details.
void OrderKnownPeers(std::vector<KnownPeerEntry>* entries);

// `known_peers.json` in the parent of `node_folder`.
std::string KnownPeersFile(const std::string& node_folder);

// The cache, ordered; the older list form in file order with last_seen now, success_count 1
// and no role. Empty when the file is missing or not a cache.
std::vector<KnownPeerEntry> LoadKnownPeers(const std::string& node_folder,
                                           util::Clock* clock = &util::GetClock());
// The addresses of LoadKnownPeers, in its order.
std::vector<std::string> LoadKnownPeersAddrs(const std::string& node_folder,
                                             util::Clock* clock = &util::GetClock());

// Drops entries last seen 7 days ago or earlier, orders the rest, keeps the first 50 and writes
// them. An empty list writes nothing and succeeds. Returns the write error.
util::Result<> SaveKnownPeers(const std::string& node_folder, std::vector<KnownPeerEntry> entries,
                              util::Clock* clock = &util::GetClock());

}  // namespace zovuduv::network
