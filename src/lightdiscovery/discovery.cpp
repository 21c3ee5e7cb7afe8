/*
 * Turns lists of seed nodes into the HTTP bases of active registry entries. Seeds are cleaned and
 * merged in order of their source, then asked one at a time until one yields a usable base. Each
 * entry's peer address is reduced to its host and joined with the API port. A seed that fails only
 * leaves its error behind, and the latest such error is reported when no seed helps.
 */
#include "lightdiscovery/discovery.h"

#include <arpa/inet.h>

#include <memory>
#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "config/env.h"
#include "p2p/multiaddr.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::lightdiscovery {
namespace {

namespace json = boost::json;

std::string_view Clean(std::string_view s) {
  s = util::TrimAscii(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Repeats are checked against everything already in `out`, so they are also dropped across calls
// that share it. "a,,b/,a" adds a and b.
void AddSplit(std::string_view list, std::vector<std::string>* out) {
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view one = Clean(list.substr(0, comma));
    bool seen = one.empty();
    for (const std::string& s : *out) seen = seen || s == one;
    if (!seen) out->emplace_back(one);
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// The text of a host component; empty when its value does not fit its protocol.
std::string HostText(const p2p::MultiaddrComponent& c) {
  if (c.code == p2p::proto_code::kIp4 || c.code == p2p::proto_code::kIp6) {
    const bool v4 = c.code == p2p::proto_code::kIp4;
    // inet_ntop is given no input length and reads 4 or 16 bytes, so the size is checked first.
    if (c.value.size() != (v4 ? 4u : 16u)) return {};
    char buf[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(v4 ? AF_INET : AF_INET6, c.value.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  return std::string(c.value.begin(), c.value.end());
}

}  // namespace

util::Result<std::string> HTTPAPIBaseFromMultiaddr(std::string_view multiaddr, int port) {
  const std::string_view text = util::TrimAscii(multiaddr);
  if (text.empty()) return util::Error("leere multiaddr");
  ZV_ASSIGN_OR_RETURN(p2p::Multiaddr addr, p2p::Multiaddr::Parse(text));
  std::string host;
  // The outer loop runs over protocols, so their order decides and not the position in the
  // address: an ip4 wins over a dns4 that stands before it. Only the first component of each
  // protocol is tried; if it gives no text, the next protocol follows.
  for (uint64_t code : {p2p::proto_code::kIp4, p2p::proto_code::kIp6, p2p::proto_code::kDns4,
                        p2p::proto_code::kDns6, p2p::proto_code::kDnsaddr}) {
    for (const p2p::MultiaddrComponent& c : addr.components()) {
      if (c.code == code) {
        host = HostText(c);
        break;
      }
    }
    if (!host.empty()) break;
  }
  if (host.empty()) return util::Errorf("kein ip4/ip6/dns in multiaddr: %s", text);
  if (port <= 0) port = kDefaultAPIPort;
  // A colon marks an ip6 host; the brackets keep its colons apart from the one before the port.
  if (host.find(':') != std::string::npos && !host.starts_with("[")) {
    return util::Format("http://[%s]:%d", host, port);
  }
  return util::Format("http://%s:%d", host, port);
}

std::vector<std::string> CollectLightDiscoverySeeds(std::string_view remote_node,
                                                    std::string_view light_seeds,
                                                    const std::vector<std::string>& seed_bases) {
  std::vector<std::string> out;
  AddSplit(remote_node, &out);
  AddSplit(light_seeds, &out);
  // These entries are split at commas too, and come last, so they are asked last.
  for (const std::string& b : seed_bases) AddSplit(b, &out);
  return out;
}

std::vector<std::string> CollectLightDiscoverySeeds(std::string_view remote_node) {
  const std::string light = config::ProcessEnv("ZOVUDUV_LIGHT_SEEDS").value_or("");
  return CollectLightDiscoverySeeds(remote_node, light, config::SeedHTTPBases());
}

util::Result<std::vector<std::string>> DiscoverPremiumHTTPBases(
    httpclient::Client* client, const std::vector<std::string>& seeds, int port) {
  // Declared at function level so that a client made here outlives the loop that uses it through
  // the raw pointer.
  std::unique_ptr<httpclient::Client> own;
  if (client == nullptr) {
    ZV_ASSIGN_OR_RETURN(own, httpclient::NewClient());
    client = own.get();
  }
  // Stays empty as long as no seed was asked, which selects the final error; blank seeds do not
  // set it.
  std::optional<util::Error> last;
  for (const std::string& raw : seeds) {
    const std::string seed(Clean(raw));
    if (seed.empty()) continue;
    httpclient::Request req;
    req.url = seed + "/api/registry/peers";
    req.timeout = kRequestTimeout;
    req.max_body = kMaxRegistryBytes;
    util::Result<httpclient::Response> r = client->Do(req);
    if (!r.ok()) {
      last = util::Errorf("registry %s: %w", seed, r.error());
      continue;
    }
    if (r->status != 200) {
      last = util::Errorf("registry %s: HTTP %d", seed, r->status);
      continue;
    }
    util::Result<json::object> o = util::json::ParseObject(r->body);
    const json::array* entries = nullptr;
    if (o.ok()) {
      if (util::Result<> got = util::json::GetArray(*o, "entries", &entries); !got.ok()) {
        // Puts a bad "entries" field on the same error path as a body that does not parse. On
        // success `entries` points into `o`, which must stay alive during the loop below.
        o = got.error();
      }
    }
    if (!o.ok()) {
      last = util::Errorf("registry %s: %w", seed, o.error());
      continue;
    }
    std::vector<std::string> bases;
    bool bad_entry = false;
    for (size_t i = 0; entries != nullptr && i < entries->size(); ++i) {
      const json::value& v = (*entries)[i];
      if (!v.is_object()) {
        bad_entry = true;
        break;
      }
      std::string multiaddr;
      bool active = false;
      // An entry that cannot be read rejects the seed's whole answer, whereas an inactive one or
      // one without a usable host is only skipped.
      if (!util::json::GetString(v.as_object(), "multiaddr", &multiaddr).ok() ||
          !util::json::GetBool(v.as_object(), "active", &active).ok()) {
        bad_entry = true;
        break;
      }
      if (!active || multiaddr.empty()) continue;
      util::Result<std::string> base = HTTPAPIBaseFromMultiaddr(multiaddr, port);
      if (!base.ok()) continue;
      // Entries that differ only in their peer port give the same base, because `port` replaces
      // it.
      bool seen = false;
      for (const std::string& b : bases) seen = seen || b == *base;
      if (!seen) bases.push_back(std::move(*base));
    }
    // The breaks above leave only the entry loop; this drops the bases gathered so far and moves
    // to the next seed.
    if (bad_entry) {
      last = util::Errorf("registry %s: Eintraege nicht lesbar", seed);
      continue;
    }
    // Answers of several seeds are not merged: the first usable list is the result.
    if (!bases.empty()) return bases;
    last = util::Errorf("registry von %s: keine aktiven Premium-Eintraege mit gueltiger multiaddr",
                        seed);
  }
  if (last) return util::Errorf("keine Premium-HTTP-Basis aus Registry: %w", *last);
  return util::Error("keine Premium-HTTP-Basis: keine Discovery-Seeds");
}

}  // namespace zovuduv::lightdiscovery
