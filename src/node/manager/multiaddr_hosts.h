// Public hosts of multiaddresses, for the seed lists a premium validator and the seed
// watchdogs draw from the peer registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zovuduv::node {

// The first "/ip4/<a>" value that does not begin with "127.", "10.", "192.168." or "172."
// (every 172 address, not only the private block); empty when none. Other protocols never
// qualify. Pure; any thread.
std::string ExtractIPFromMultiaddr(std::string_view multiaddr);

// True when `multiaddr` holds none of "/ip4/127.", "/ip4/10.", "/ip4/192.168.", "/ip4/172.".
bool IsPublicMultiaddr(std::string_view multiaddr);

// The first public address of `addrs` (IsPublicMultiaddr), else the first; empty for none.
// IPv6 and DNS addresses count as public.
std::string BestPublicMultiaddr(const std::vector<std::string>& addrs);

}  // namespace zovuduv::node
