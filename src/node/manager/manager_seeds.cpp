// The lists of other machines: the seed-peer list this node serves, the merged view of remote
// nodes, this machine's own addresses and the hosts whose HTTP API may be asked.
//
// Registry addresses come from the chain, that is from anyone who registered: a host taken
// from them must be a public IPv4 address, and the answer is printed from the parsed address,
// so a crafted text never reaches a URL.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/env.h"
#include "config/machine.h"
#include "core/peer_registry/peer_registry.h"
#include "node/manager/manager.h"
#include "node/manager/manager_peer_loops.h"

namespace zovuduv::node {
namespace {

// Strict dotted quad: four decimal parts of 1 to 3 digits, no leading zeros, each <= 255.
std::optional<std::array<uint8_t, 4>> ParseDottedIPv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  // The first three parts end at a dot and the fourth takes all that is left. For "1.2.3.4.5" the
  // fourth part is "4.5", where from_chars stops at the dot short of the end, so the text is
  // refused.
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    const std::string_view part = i < 3 ? text.substr(0, dot) : text;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    // Three digits at most keep the value far from overflow. A single "0" is allowed, "010" is
    // not.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(value);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

bool IsLoopbackBytes(const std::vector<uint8_t>& a) {
  if (a.size() == 4) return a[0] == 127;
  if (a.size() != 16) return false;
  // Two 16-byte forms count: ::1, which is fifteen zero bytes and a 1, and an IPv4 loopback mapped
  // into IPv6, which is ten zero bytes, ff ff and then 127.
  bool v4_mapped = a[10] == 0xff && a[11] == 0xff;
  bool loopback = a[15] == 1;
  for (size_t i = 0; i < 10; ++i) v4_mapped = v4_mapped && a[i] == 0;
  for (size_t i = 0; i < 15; ++i) loopback = loopback && a[i] == 0;
  return loopback || (v4_mapped && a[12] == 127);
}

// The bytes are in network order. Any length other than 4 or 16 has no text form and gives
// nullopt.
std::optional<std::string> AddressText(const std::vector<uint8_t>& a) {
  if (a.size() != 4 && a.size() != 16) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  const int family = a.size() == 4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, a.data(), buf, sizeof(buf)) == nullptr) return std::nullopt;
  return std::string(buf);
}

boost::json::object SeedEntry(std::string multiaddr, std::string role, std::string node_name) {
  boost::json::object o;
  o["multiaddr"] = std::move(multiaddr);
  o["role"] = std::move(role);
  o["node_name"] = std::move(node_name);
  return o;
}

}  // namespace

bool Manager::IsSeedFilteredAddr(std::string_view multiaddr) {
  // A component at the very end (an address taken as reported) counts as well.
  for (std::string_view part : {"/127.0.0.1", "/::1", "/p2p-circuit"}) {
    for (size_t i = multiaddr.find(part); i != std::string_view::npos;
         i = multiaddr.find(part, i + 1)) {
      const size_t end = i + part.size();
      if (end == multiaddr.size() || multiaddr[end] == '/') return true;
    }
  }
  return false;
}

// Replaces the earlier check. An empty function removes it, and then the check no longer holds
// back the own addresses.
void Manager::SetOwnSeedAddrsCheck(std::function<bool()> check) {
  util::MutexLock lock(&seed_check_mu_);
  own_seed_addrs_check_ = std::move(check);
}

bool Manager::OffersOwnSeedAddrs() const {
  // Only a node that may take part in consensus is worth dialling as a seed.
  if (IsConsensusParticipationBlocked()) return false;
  // A seed whose archive does not reach back to block 0 refuses bulk history: not worth it.
  if (SeedMustRefuseHistoricalBulkSync()) return false;
  std::function<bool()> check;
  {
    // Only the copy is made under the lock. The check runs after the release, so it may take its
    // time or call SetOwnSeedAddrsCheck without a deadlock.
    util::MutexLock lock(&seed_check_mu_);
    check = own_seed_addrs_check_;
  }
  return !check || check();
}

// Sources are walked in order of precedence: for each node its own addresses and then its
// connected peers, and the chain registry last. The first source to name an address decides its
// role, so a registered address already seen at a peer gets no premium entry.
std::vector<boost::json::object> Manager::GetSeedPeers() const {
  const std::vector<NodePtr> nodes = GetAllNodes();
  const bool offer_own = OffersOwnSeedAddrs();
  std::set<std::string> taken;
  std::vector<boost::json::object> out;
  // Has a side effect: a true result marks the address as taken, so ask once per candidate. The
  // insert comes last, so refused addresses are not recorded.
  auto take = [&](const std::string& addr) {
    return !addr.empty() && !IsSeedFilteredAddr(addr) && taken.insert(addr).second;
  };
  for (const NodePtr& node : nodes) {
    network::NodeHost* host = node->host();
    if (host == nullptr) continue;
    if (offer_own) {
      for (const std::string& addr : host->GetMultiaddrs()) {
        if (take(addr)) out.push_back(SeedEntry(addr, node->role(), node->name()));
      }
    }
    for (const network::PeerInfo& peer : host->tables().GetConnectedPeers()) {
      for (const std::string& addr : peer.addrs) {
        // Duplicates are judged on the full address with the peer id, the same form in which it is
        // offered.
        std::string full = FullPeerAddr(addr, peer.id);
        if (!take(full)) continue;
        out.push_back(SeedEntry(std::move(full),
                                peer.role.empty() ? std::string(config::kRolePeer) : peer.role,
                                peer.node_name));
      }
    }
  }
  for (const NodePtr& node : nodes) {
    if (node->chain() == nullptr) continue;
    for (const core::PeerRegistryEntry& e : ActiveRegistryEntries(*node->chain())) {
      if (!take(e.multiaddr)) continue;
      boost::json::object o =
          SeedEntry(e.multiaddr, std::string(config::kRoleValidatorPremium), e.node_name);
      o["premium"] = true;
      o["validator_address"] = e.validator_address;
      o["peer_id"] = e.peer_id;
      out.push_back(std::move(o));
    }
    // Only the first node that has a chain is read, even if its registry is empty; nodes without
    // one are skipped.
    break;
  }
  return out;
}

// Records are merged by node name, so nameless peers are left out, as are those carrying the name
// of a local node. The result is sorted by name.
std::vector<network::PeerInfo> Manager::GetRemotePeerInfos() const {
  const std::vector<NodePtr> nodes = GetAllNodes();
  std::set<std::string> local_names;
  for (const NodePtr& node : nodes) local_names.insert(node->name());
  std::map<std::string, network::PeerInfo> merged;
  for (const NodePtr& node : nodes) {
    network::NodeHost* host = node->host();
    if (host == nullptr) continue;
    for (const network::PeerInfo& peer : host->tables().GetConnectedPeers()) {
      if (peer.node_name.empty() || local_names.contains(peer.node_name)) continue;
      auto [it, fresh] = merged.try_emplace(peer.node_name, peer);
      if (fresh) continue;
      // A host that saw the node earlier must not pull its height back down.
      const uint64_t height = it->second.chain_height;
      std::string hash = it->second.last_block_hash;
      network::MergePeerFields(&it->second, peer);
      if (peer.chain_height < height) {
        it->second.chain_height = height;
        it->second.last_block_hash = std::move(hash);
      }
    }
  }
  std::vector<network::PeerInfo> out;
  out.reserve(merged.size());
  for (auto& [name, info] : merged) out.push_back(std::move(info));
  return out;
}

std::set<std::string> Manager::GetOwnPublicIPs() {
  std::set<std::string> out;
  const util::Result<std::vector<config::NetInterface>> ifaces =
      config::GetMachineSource().Interfaces();
  if (!ifaces.ok()) return out;
  for (const config::NetInterface& iface : *ifaces) {
    for (const std::vector<uint8_t>& addr : iface.addresses) {
      if (IsLoopbackBytes(addr)) continue;
      if (std::optional<std::string> text = AddressText(addr)) out.insert(std::move(*text));
    }
  }
  return out;
}

std::vector<std::string> Manager::FilterOwnHosts(std::vector<std::string> hosts) {
  const std::set<std::string> own = GetOwnPublicIPs();
  if (own.empty()) return hosts;
  std::vector<std::string> out;
  for (std::string& h : hosts) {
    if (!own.contains(h)) out.push_back(std::move(h));
  }
  return out;
}

std::optional<std::string> Manager::RegistryHostOf(std::string_view multiaddr) {
  std::optional<std::string_view> component;
  bool after_ip4 = false;
  size_t pos = 0;
  // The bound includes size() so that the empty part after a final slash is seen: "/ip4/" gives an
  // empty component, while "/ip4" gives none. Both end in nullopt.
  while (pos <= multiaddr.size()) {
    const size_t slash = std::min(multiaddr.find('/', pos), multiaddr.size());
    const std::string_view part = multiaddr.substr(pos, slash - pos);
    if (after_ip4) {
      component = part;
      break;
    }
    after_ip4 = part == "ip4";
    pos = slash + 1;
  }
  if (!component || component->empty()) return std::nullopt;
  const std::optional<std::array<uint8_t, 4>> ip = ParseDottedIPv4(*component);
  if (!ip) return std::nullopt;
  const auto [a, b, c, d] = *ip;
  const bool private_or_any_172 = a == 10 || a == 172 || (a == 192 && b == 168);
  const bool loopback = a == 127;
  const bool link_local = a == 169 && b == 254;
  const bool unspecified = a == 0;
  const bool multicast_or_reserved = a >= 224;  // multicast, reserved and broadcast
  if (private_or_any_172 || loopback || link_local || unspecified || multicast_or_reserved) {
    return std::nullopt;
  }
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
         std::to_string(d);
}

// Configured seeds come first and are taken as written, names included; only registry addresses
// pass through RegistryHostOf. A host in both keeps its seed position.
std::vector<std::string> Manager::GetRegistryHosts() const {
  std::vector<std::string> out;
  std::set<std::string> listed;
  for (const std::string& host : config::SeedHosts()) {
    if (!host.empty() && listed.insert(host).second) out.push_back(host);
  }
  const std::shared_ptr<const NodeMap> nodes = NodesSnapshot();
  for (const auto& [name, node] : *nodes) {
    if (node->chain() == nullptr) continue;
    for (const core::PeerRegistryEntry& e : UnsweptRegistryEntries(*node->chain())) {
      std::optional<std::string> host = RegistryHostOf(e.multiaddr);
      if (host && listed.insert(*host).second) out.push_back(std::move(*host));
    }
    break;
  }
  return out;
}

}  // namespace zovuduv::node
