/*
 * Builds the outgoing peer list by joining the connected table, which gives identity, name and
 * height, with the host's peer store, which gives addresses. A received list is folded back into
 * the name records and the peer store. Identities and addresses travel as text, so the receiving
 * side parses each one before storing it.
 */
#include "network/peer_exchange.h"

#include <algorithm>
#include <string>

#include "p2p/multiaddr.h"

namespace zovuduv::network {

std::vector<PeerExchangeEntry> GetPeerExchangeEntries(p2p::Host& host, const PeerTables& tables,
                                                      size_t max) {
  std::vector<PeerExchangeEntry> out;
  if (max == 0) return out;
  for (const p2p::PeerId& id : tables.ConnectedPeerIds()) {
    // No lock spans the loop, so a peer may have left the table since the ids were read.
    const std::optional<PeerInfo> rec = tables.GetConnectedEntry(id);
    if (!rec || !rec->id.valid() || rec->node_name.empty()) continue;
    const std::vector<p2p::Multiaddr> addrs = host.peer_store().Addrs(rec->id);
    if (addrs.empty()) continue;
    PeerExchangeEntry e;
    e.node_name = rec->node_name;
    e.peer_id = rec->id.ToString();
    e.height = rec->chain_height;
    e.addrs.reserve(addrs.size());
    for (const auto& a : addrs) e.addrs.push_back(a.ToString());
    out.push_back(std::move(e));
    // Tested after the push, so without the early return a `max` of 0 would still yield one entry.
    if (out.size() >= max) break;
  }
  return out;
}

int AddPexPeers(p2p::Host& host, PeerTables& tables, std::span<const PeerExchangeEntry> entries,
                util::Clock* clock) {
  const std::string own = host.id().ToString();
  int added = 0;
  // The clamp is needed because `first` must not be asked for more than the span holds. Skipped
  // entries use up the limit too.
  for (const PeerExchangeEntry& e : entries.first(std::min(entries.size(), kMaxPexEntriesTaken))) {
    if (e.peer_id.empty() || e.addrs.empty() || e.peer_id == own) continue;
    auto id = p2p::PeerId::Parse(e.peer_id);
    // Compares the decoded identity as well, in case another spelling of the own id passed the
    // text check.
    if (!id.ok() || id.value() == host.id()) continue;
    std::vector<p2p::Multiaddr> addrs;
    for (const std::string& text : e.addrs) {
      auto a = p2p::Multiaddr::Parse(text);
      if (a.ok()) addrs.push_back(std::move(a).value());
    }
    if (addrs.empty()) continue;
    // Comes before the name checks, so unnamed entries and already known names still contribute
    // addresses.
    host.peer_store().AddAddrs(id.value(), addrs, kPexAddrTtl);
    if (e.node_name.empty()) continue;
    PeerInfo rec;
    rec.id = id.value();
    rec.node_name = e.node_name;
    rec.chain_height = e.height;
    rec.last_seen = clock->Now();
    for (const auto& a : addrs) rec.addrs.push_back(a.ToString());
    if (tables.AddNameIfAbsent(rec)) ++added;
  }
  return added;
}

}  // namespace zovuduv::network
