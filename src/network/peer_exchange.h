// Peer exchange: the list of named connected peers a host offers, and taking a list that
// another node sent ("peer_list").
//
// Offered are only connected-table records with a node name whose peer the peer store has
// addresses for (a peer nobody could dial is not worth passing on).
//
// A received list is outside input: at most `kMaxPexEntriesTaken` entries of one message are
// looked at. Entries only add: their addresses go to the peer store for `kPexAddrTtl`, and a
// name the host does not know yet becomes a second-hand record. A known name is never
// changed (its record may be first-hand and a list can claim anything), so a list cannot
// move a name to another identity; peer exchange never dials by itself.
//
// Thread-safety: both functions may be called from any thread; they take the tables' lock
// through the tables' own methods and never hold it across the peer store.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "network/messages.h"
#include "network/peer_tables.h"
#include "p2p/host.h"
#include "util/clock.h"

namespace zovuduv::network {

inline constexpr size_t kMaxPexEntriesSent = 20;
inline constexpr size_t kMaxPexEntriesTaken = 100;
inline constexpr util::Nanos kPexAddrTtl = std::chrono::hours(1);

// At most `max` entries for the named connected peers that have stored addresses.
std::vector<PeerExchangeEntry> GetPeerExchangeEntries(p2p::Host& host, const PeerTables& tables,
                                                      size_t max = kMaxPexEntriesSent);

// Takes the first `kMaxPexEntriesTaken` entries of one received list. Skipped: an empty or
// undecodable identity, the own identity, entries without an address that parses. Returns the
// number of names that were new. `clock` stamps last_seen of new records.
int AddPexPeers(p2p::Host& host, PeerTables& tables, std::span<const PeerExchangeEntry> entries,
                util::Clock* clock = &util::GetClock());

}  // namespace zovuduv::network
