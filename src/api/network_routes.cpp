/*
 * Answers the network, peer, seed, sync and consensus endpoints with JSON, drawn mostly from the
 * node manager in the route dependencies. RegisterNetworkRoutes builds the route list and passes
 * it to the router, and the handlers behind it are methods of one shared object. Without a manager
 * they answer with empty or zero values, or with 404 where a node is looked up by name. The seed
 * list takes the longest path: configured hosts come first, and when there are none, peers known
 * to the local nodes are asked over HTTP and the outcome is cached for concurrent and later
 * requests. Maps from IP to name, built from the local nodes, supply the display names.
 */
#include "api/network_routes.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <optional>
#include <set>

#include "config/env.h"
#include "config/node_config.h"
#include "httpclient/client.h"
#include "logging/logger.h"
#include "network/node_host.h"
#include "network/peer_tables.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "util/json.h"
#include "util/sync.h"
#include "util/thread_annotations.h"
#include "util/time_text.h"

namespace zovuduv::api {

// Compares text prefixes and parses nothing, so an empty or malformed string counts as not
// private. Callers here test for empty first.
bool IsPrivateIP(std::string_view ip) {
  for (std::string_view prefix : {"10.", "172.", "192.168.", "127."}) {
    if (ip.starts_with(prefix)) return true;
  }
  return false;
}

// Walks the parts between slashes and returns the one that follows "ip4". For "/ip4/X/tcp/9" the
// parts are "", "ip4" and then X, which is returned. An address without an ip4 part, such as an
// ip6 one, gives an empty string, which callers take as "skip this address".
std::string ExtractIPFromMultiaddr(std::string_view multiaddr) {
  size_t pos = 0;
  bool after_ip4 = false;
  // A trailing slash leaves pos equal to the size, which substr still accepts, so "/ip4/" ends
  // with an empty part and not an exception.
  while (pos <= multiaddr.size()) {
    const size_t slash = multiaddr.find('/', pos);
    const size_t end = slash == std::string_view::npos ? multiaddr.size() : slash;
    const std::string_view part = multiaddr.substr(pos, end - pos);
    if (after_ip4) return std::string(part);
    after_ip4 = part == "ip4";
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return {};
}

namespace {

namespace json = boost::json;

std::string NameOf(const node::Node& n) {
  std::string display = n.display_name();
  return display.empty() ? n.name() : display;
}

std::string PeerName(const network::PeerInfo& p) {
  return p.display_name.empty() ? p.node_name : p.display_name;
}

// Local time of day, "15:04:05".
std::string SeedCheckTime(util::WallTime t) {
  // Eight characters cover hours, minutes and seconds; the cut drops the milliseconds.
  return util::FormatLocal(t, util::LocalLayout::kTimeMillis).substr(0, 8);
}

// Overwrites an existing entry, so the last name stored for an IP wins and the order of calls
// matters.
void PutPublic(IPNameMap* map, std::string_view multiaddr, const std::string& name) {
  const std::string ip = ExtractIPFromMultiaddr(multiaddr);
  if (!ip.empty() && !IsPrivateIP(ip)) (*map)[ip] = name;
}

// The hosts other nodes list, asked at most once per kRemoteSeedsCacheTime: one request does
// the fetch, the ones arriving meanwhile wait for its answer, and later ones take it until it
// is stale.
class RemoteSeedList {
 public:
  struct Result {
    std::vector<std::string> hosts;
    IPNameMap names;  // names learnt from the answers
  };
  using Fetch = std::function<Result()>;

  // Callers loop until the stored result is fresh or no fetch is running. The one that leaves the
  // loop becomes the fetcher; the rest sleep, wake on notify_all and normally find a fresh result
  // at the top of the loop. A waiter's own fetch function is then never run, so it receives names
  // gathered by another request.
  Result Get(util::Clock* clock, const Fetch& fetch) ZV_EXCLUDES(mu_) {
    util::UniqueLock lock(&mu_);
    while (true) {
      if (have_ && clock->MonotonicNow() - fetched_at_ < kRemoteSeedsCacheTime) return last_;
      if (!fetching_) break;
      cv_.wait(lock.native());
    }
    fetching_ = true;
    // The fetch does network calls, so it runs without the mutex. fetching_ was set beforehand,
    // which keeps a second caller from starting another fetch in this gap.
    lock.Unlock();
    Result r = fetch();
    lock.Lock();
    fetching_ = false;
    // An empty result is stored like a full one, so a fruitless search is not repeated until the
    // cache time has passed either.
    have_ = true;
    // Taken after the fetch, so the age counts from the arrival of the answer and a slow fetch
    // does not shorten the time it stays fresh.
    fetched_at_ = clock->MonotonicNow();
    last_ = r;
    cv_.notify_all();
    return r;
  }

 private:
  util::Mutex mu_;
  std::condition_variable cv_;
  bool fetching_ ZV_GUARDED_BY(mu_) = false;
  bool have_ ZV_GUARDED_BY(mu_) = false;
  util::MonoTime fetched_at_ ZV_GUARDED_BY(mu_){};
  Result last_ ZV_GUARDED_BY(mu_);
};

// The routes share one const instance. deps_ is settled in the constructor and only read
// afterwards; remote_ is the member that changes between requests, and it does its own locking.
// New mutable state would need the same care.
class NetworkHandlers {
 public:
  explicit NetworkHandlers(NetworkRouteDeps deps) : deps_(std::move(deps)) {
    if (deps_.clock == nullptr) deps_.clock = &util::GetClock();
    if (!deps_.seed_hosts) deps_.seed_hosts = [] { return config::SeedHosts(); };
    // A client passed in by the caller is borrowed; otherwise one is created and owned here. If
    // creation fails the pointer stays null, and the remote seed lookup then yields no hosts while
    // the other endpoints work as usual.
    if (deps_.client == nullptr) {
      util::Result<std::unique_ptr<httpclient::Client>> c = httpclient::NewClient();
      if (c.ok()) {
        own_client_ = std::move(*c);
        deps_.client = own_client_.get();
      }
    }
  }

  std::vector<node::NodePtr> Nodes() const {
    return deps_.manager == nullptr ? std::vector<node::NodePtr>{} : deps_.manager->GetAllNodes();
  }

  // Looks the node up; answers 404 and gives null when it is unknown.
  node::NodePtr Lookup(const std::string& name, Response& res) const {
    if (deps_.manager == nullptr) {
      JsonError(res, util::Format("node '%s' nicht gefunden", name), 404);
      return nullptr;
    }
    // On failure the response is already written when null is returned, so a caller must return at
    // once and not write a second answer.
    util::Result<node::NodePtr> n = deps_.manager->GetNode(name);
    if (!n.ok()) {
      JsonError(res, n.error().message(), 404);
      return nullptr;
    }
    return *n;
  }

  void Height(const Request&, Response& res) const {
    json::object o;
    o["height"] = deps_.manager == nullptr ? uint64_t{0} : deps_.manager->MaxLocalChainHeight();
    JsonValueResponse(res, o);
  }

  void V2Validators(const Request&, Response& res) const {
    std::vector<std::string> names;
    for (const node::NodePtr& n : Nodes()) {
      const std::string role = n->role();
      if (role == config::kRoleValidator || role == config::kRoleValidatorPremium) {
        names.push_back(n->name());
      }
    }
    // Sorted by name so that the answer does not depend on the order in which the manager lists
    // its nodes.
    std::sort(names.begin(), names.end());
    json::array out;
    for (std::string& n : names) out.emplace_back(std::move(n));
    JsonValueResponse(res, out);
  }

  void PVCount(const Request&, Response& res) const {
    json::object o;
    o["premium_validator_count"] =
        deps_.manager == nullptr ? 0 : deps_.manager->engine().GetLocalPremiumValidatorCount();
    o["max_bootstrap"] = 3;
    o["max_total"] = node::kMaxPremiumValidators;
    JsonValueResponse(res, o);
  }

  void SeedPeers(const Request&, Response& res) const {
    json::array peers;
    if (deps_.manager != nullptr) {
      // Holds the multiaddrs of the seed peers, so that a registered peer with the same address is
      // not listed twice. Seed peers themselves are not filtered, and one without a string
      // multiaddr is still listed.
      std::set<std::string> seen;
      for (json::object& p : deps_.manager->GetSeedPeers()) {
        // The address must be read before p is moved into the array below.
        if (const json::value* m = p.if_contains("multiaddr"); m != nullptr && m->is_string()) {
          seen.insert(std::string(m->get_string()));
        }
        peers.emplace_back(std::move(p));
      }
      for (const node::RegisteredPeerEntry& e : deps_.manager->GetRegisteredPeers()) {
        if (!seen.insert(e.multiaddr).second) continue;
        json::object o;
        o["multiaddr"] = e.multiaddr;
        o["node_name"] = e.node_name;
        o["role"] = e.role;
        peers.emplace_back(std::move(o));
      }
    }
    json::object o;
    // The size has to be taken before peers is moved into the object.
    o["count"] = peers.size();
    o["peers"] = std::move(peers);
    o["seed_healthy"] = deps_.manager != nullptr && deps_.manager->IsSeedHealthy();
    JsonValueResponse(res, o);
  }

  // Checks the body as a whole first and answers 400 if it is unusable. After that, unsuitable
  // addresses are skipped one by one without an error, and the caller learns from "registered" how
  // many were accepted.
  void RegisterPeer(const Request& req, Response& res) const {
    util::Result<json::object> body = util::json::ParseObject(req.body());
    std::vector<std::string> addrs;
    std::string node_name;
    std::string role;
    // Each further field is read only while the previous step succeeded, so the first failure is
    // kept and body is not dereferenced after a parse error.
    util::Result<> decoded = body.ok() ? util::json::GetStringList(*body, "addrs", &addrs)
                                       : util::Result<>(body.error());
    if (decoded.ok()) decoded = util::json::GetString(*body, "node_name", &node_name);
    if (decoded.ok()) decoded = util::json::GetString(*body, "role", &role);
    if (!decoded.ok()) {
      JsonError(res, "Invalid JSON", 400);
      return;
    }
    if (addrs.empty() || addrs.size() > kRegisterPeerMaxAddrs) {
      JsonError(res, "addrs muss 1-20 Eintraege enthalten", 400);
      return;
    }
    if (role.empty()) role = std::string(config::kRolePeer);
    int registered = 0;
    const std::string_view caller = req.remote_ip();
    for (const std::string& a : addrs) {
      if (!(a.starts_with("/ip4/") || a.starts_with("/ip6/"))) continue;
      if (a.find("/p2p/") == std::string::npos) continue;
      // A caller may register only addresses that carry the IP it is calling from. If that IP is
      // unknown, nothing is registered. With three addresses, one of them for a different IP and
      // one without a /p2p/ part, "registered" is at most 1.
      if (caller.empty() || node::SeedPeerRegistry::AddressIP(a) != caller) continue;
      if (deps_.manager != nullptr && deps_.manager->RegisterExternalPeer(a, node_name, role)) {
        ++registered;
      }
    }
    json::object o;
    o["registered"] = registered;
    o["ok"] = true;
    JsonValueResponse(res, o);
  }

  void Seeds(const Request&, Response& res) const {
    // Names are layered, and later steps overwrite earlier ones: first what the local nodes know,
    // then names from the remote answer, and last the dashboard name for the local nodes' own
    // addresses.
    IPNameMap names = BuildSeedIPNameMap(deps_.manager);
    std::vector<std::string> hosts;
    std::set<std::string> seen;
    // Hosts are trimmed before the duplicate check, so "a" and " a " count as one. The configured
    // order is kept, and blank entries are dropped.
    for (const std::string& h : deps_.seed_hosts()) {
      std::string t = Trim(h);
      if (!t.empty() && seen.insert(t).second) hosts.push_back(std::move(t));
    }
    if (hosts.empty()) {
      // The lambda holds names by reference, which works because Get either runs it before
      // returning or does not run it at all. Storing it for later use would leave the reference
      // dangling.
      RemoteSeedList::Result remote =
          remote_.Get(deps_.clock, [this, &names] { return FetchSeedsFromRemote(names); });
      hosts = std::move(remote.hosts);
      for (auto& [ip, name] : remote.names) names[ip] = name;
    }
    if (deps_.manager != nullptr) {
      const std::string dashboard = deps_.manager->dashboard_name();
      if (!dashboard.empty()) {
        for (const node::NodePtr& n : Nodes()) {
          if (n->host() == nullptr) continue;
          for (const std::string& a : n->host()->GetMultiaddrs()) {
            const std::string ip = ExtractIPFromMultiaddr(a);
            // Unlike the map built at the start, this step also names private addresses.
            if (!ip.empty()) names[ip] = dashboard;
          }
        }
      }
    }
    const std::map<std::string, node::SeedHealth> health =
        deps_.manager != nullptr ? deps_.manager->GetSeedHealthStatus()
                                 : std::map<std::string, node::SeedHealth>{};
    json::array seeds;
    for (const std::string& h : hosts) {
      json::object e;
      e["host"] = h;
      e["is_seed"] = true;
      // The lookup uses the host text exactly as listed. A host that is not an IP gets a display
      // name only if a remote answer named that same text.
      if (auto it = names.find(h); it != names.end()) e["display_name"] = it->second;
      if (auto it = health.find(h); it != health.end()) {
        const node::SeedHealth& r = it->second;
        e["online"] = r.online;
        e["last_check"] = SeedCheckTime(r.last_check);
        // A default-constructed time means no start of the outage was recorded; both outage fields
        // are then left out.
        if (!r.online && r.offline_since != util::WallTime{}) {
          e["offline_since"] = SeedCheckTime(r.offline_since);
          e["consecutive_fails"] = r.consecutive_fails;
        }
      } else {
        // No health record exists for this host, so it is reported as offline and never checked.
        e["online"] = false;
        e["last_check"] = "nie";
      }
      seeds.emplace_back(std::move(e));
    }
    json::object o;
    o["count"] = seeds.size();
    o["seeds"] = std::move(seeds);
    JsonValueResponse(res, o);
  }

  // With a name, that node is used or 404 is answered; without one, the first node that has a host
  // is taken. A named node without a host falls through to the "no_p2p_host" answer, which has the
  // same counters set to zero.
  void ValidatorMesh(const Request& req, Response& res) const {
    node::NodePtr chosen;
    const std::string name = req.QueryValue("name");
    if (!name.empty()) {
      chosen = Lookup(name, res);
      if (chosen == nullptr) return;
    } else {
      for (const node::NodePtr& n : Nodes()) {
        if (n->host() != nullptr) {
          chosen = n;
          break;
        }
      }
    }
    if (chosen != nullptr && chosen->host() != nullptr) {
      json::object o = chosen->host()->GetValidatorMeshStatus();
      o["node"] = chosen->name();
      JsonValueResponse(res, o);
      return;
    }
    json::object o;
    o["validators"] = json::array();
    o["total"] = 0;
    o["connected"] = 0;
    o["mesh_interval_ms"] = 0;
    o["status"] = "no_p2p_host";
    JsonValueResponse(res, o);
  }

  void ConsensusHealth(const Request&, Response& res) const {
    JsonValueResponse(res, deps_.manager == nullptr ? json::object()
                                                    : deps_.manager->GetNetworkConsensusHealth());
  }

  void ConsensusSnapshot(const Request&, Response& res) const {
    JsonValueResponse(
        res, deps_.manager == nullptr ? json::object() : deps_.manager->GetLeaderSnapshot());
  }

  void ConsensusInfo(const Request&, Response& res) const {
    JsonValueResponse(
        res, deps_.manager == nullptr ? json::object() : deps_.manager->GetConsensusInfo());
  }

  void Peers(const Request& req, Response& res) const {
    node::NodePtr n = Lookup(req.QueryValue("name"), res);
    if (n == nullptr) return;
    std::vector<network::PeerInfo> peers;
    // A node without a host answers with an empty array, not an error.
    if (network::NodeHost* h = n->host(); h != nullptr) peers = h->tables().GetConnectedPeers();
    JsonResponseWith(res, [&](util::json::Writer& w) {
      w.BeginArray();
      for (const network::PeerInfo& p : peers) network::WritePeerInfo(&w, p);
      w.EndArray();
    });
  }

  void Connect(const Request& req, Response& res) const {
    std::string node_name;
    std::string peer_addr;
    if (util::Result<json::object> body = util::json::ParseObject(req.body()); body.ok()) {
      // A field of the wrong kind reads as empty, as an undecodable body does.
      if (!util::json::GetString(*body, "node_name", &node_name).ok()) node_name.clear();
      if (!util::json::GetString(*body, "peer_addr", &peer_addr).ok()) peer_addr.clear();
    }
    // An unreadable body or field arrives here as an empty name, so the lookup decides the answer
    // and there is no separate 400.
    node::NodePtr n = Lookup(node_name, res);
    if (n == nullptr) return;
    if (network::NodeHost* h = n->host(); h != nullptr) {
      const std::vector<std::string> one = {peer_addr};
      (void)h->ConnectToBootstrapPeers(one);
    }
    // Reached as soon as the node is found. The outcome of the connection attempt is discarded
    // above, so the answer does not depend on it.
    json::object o;
    o["success"] = true;
    JsonValueResponse(res, o);
  }

  // Has two answer shapes. With "node" set, it returns that node's sync_progress object itself, or
  // is_syncing false if there is none. Without it, it returns a summary with the progress per
  // node, the chain sync state and one combined flag.
  void SyncStatus(const Request& req, Response& res) const {
    const std::string name = req.QueryValue("node");
    if (!name.empty()) {
      node::NodePtr n = Lookup(name, res);
      if (n == nullptr) return;
      const json::object info = n->GetInfo();
      if (const json::value* p = info.if_contains("sync_progress");
          p != nullptr && p->is_object()) {
        JsonValueResponse(res, *p);
        return;
      }
      json::object o;
      o["is_syncing"] = false;
      JsonValueResponse(res, o);
      return;
    }
    json::object nodes;
    bool any = false;
    if (deps_.manager != nullptr) {
      for (const json::object& info : deps_.manager->GetAllNodeInfos()) {
        const json::value* p = info.if_contains("sync_progress");
        const json::value* nm = info.if_contains("name");
        // Nodes without a progress object or a string name are left out of the summary and do not
        // affect the combined flag.
        if (p == nullptr || !p->is_object() || nm == nullptr || !nm->is_string()) continue;
        if (const json::value* s = p->get_object().if_contains("is_syncing");
            s != nullptr && s->is_bool() && s->get_bool()) {
          any = true;
        }
        nodes[nm->get_string()] = *p;
      }
    }
    json::object chain_sync;
    if (deps_.chain_sync_status) {
      chain_sync = deps_.chain_sync_status();
    } else {
      chain_sync["active"] = false;
    }
    // Chain sync counts towards the flag as well: with no node syncing but "active" true,
    // any_syncing is still true. A missing or non-boolean "active" counts as false.
    if (const json::value* a = chain_sync.if_contains("active");
        a != nullptr && a->is_bool() && a->get_bool()) {
      any = true;
    }
    json::object o;
    o["nodes"] = std::move(nodes);
    o["any_syncing"] = any;
    o["chain_sync"] = std::move(chain_sync);
    JsonValueResponse(res, o);
  }

 private:
  static std::string Trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
  }

  // The `seeds` entries of another node's answer; none when it is no such answer.
  std::optional<json::array> AskSeeds(const std::string& ip) const {
    // A missing client, a failed request, a status other than 200 and an unexpected JSON shape all
    // end in nullopt, so callers need not tell them apart. The timeout and size limit bound what a
    // single peer can cost.
    if (deps_.client == nullptr) return std::nullopt;
    util::Result<httpclient::Response> r =
        deps_.client->Get(util::Format("http://%s:%d/api/network/seeds", ip, node::kSeedAPIPort),
                          kRemoteSeedsTimeout, kRemoteSeedsMaxBytes);
    if (!r.ok() || r->status != 200) return std::nullopt;
    util::Result<json::value> v = util::json::Parse(r->body);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    const json::value* seeds = v->get_object().if_contains("seeds");
    if (seeds == nullptr || !seeds->is_array()) return std::nullopt;
    return seeds->get_array();
  }

  // A non-object value, a missing key and a non-string field all read as empty, so callers only
  // test for empty.
  static std::string StringField(const json::value& v, std::string_view key) {
    const json::object* o = v.if_object();
    if (o == nullptr) return {};
    const json::value* f = o->if_contains(key);
    return f != nullptr && f->is_string() ? std::string(f->get_string()) : std::string();
  }

  // Works in four steps: collect public IPs from the local nodes' peers, fall back to the seed
  // list URL if there are none, take the hosts from the first candidate with a non-empty list,
  // then ask those hosts for names still missing. Requests run one after another, so the time adds
  // up per unanswered candidate, and requests waiting on the cache wait that long too.
  RemoteSeedList::Result FetchSeedsFromRemote(const IPNameMap& known) const {
    RemoteSeedList::Result out;
    out.names = known;
    std::vector<std::string> candidates;
    std::set<std::string> taken;
    auto add = [&](std::string_view multiaddr) {
      std::string ip = ExtractIPFromMultiaddr(multiaddr);
      // insert copies the IP into taken, which leaves ip intact for the move that follows.
      // Candidates keep the order in which they were first seen.
      if (!ip.empty() && !IsPrivateIP(ip) && taken.insert(ip).second) {
        candidates.push_back(std::move(ip));
      }
    };
    for (const node::NodePtr& n : Nodes()) {
      network::NodeHost* h = n->host();
      if (h == nullptr) continue;
      for (const network::PeerInfo& p : h->tables().GetConnectedPeers()) {
        for (const std::string& a : p.addrs) add(a);
      }
      // The callback only copies into local containers; the HTTP requests come later, outside it.
      h->tables().RLockKnownNodes([&](const std::map<std::string, network::PeerInfo>& known_nodes) {
        for (const auto& [name, p] : known_nodes) {
          for (const std::string& a : p.addrs) add(a);
        }
      });
    }
    if (candidates.empty() && !deps_.seed_list_url.empty() && deps_.client != nullptr) {
      util::Result<httpclient::Response> r =
          deps_.client->Get(deps_.seed_list_url, kRemoteSeedsTimeout, kRemoteSeedsMaxBytes);
      if (r.ok() && r->status == 200) {
        util::Result<json::value> v = util::json::Parse(r->body);
        if (v.ok() && v->is_object()) {
          if (const json::value* peers = v->get_object().if_contains("peers");
              peers != nullptr && peers->is_array()) {
            for (const json::value& p : peers->get_array()) add(StringField(p, "multiaddr"));
          }
        }
      }
    }
    for (const std::string& ip : candidates) {
      std::optional<json::array> seeds = AskSeeds(ip);
      if (!seeds || seeds->empty()) continue;
      std::set<std::string> listed;
      for (const json::value& e : *seeds) {
        std::string host = StringField(e, "host");
        // Duplicates are tracked for a single answer, which is enough because the loop stops after
        // the first answer it uses.
        if (host.empty() || !listed.insert(host).second) continue;
        const std::string name = StringField(e, "display_name");
        // The name is stored under host before host is moved into the list; the other order would
        // use a moved-from key.
        if (!name.empty()) out.names[host] = name;
        out.hosts.push_back(std::move(host));
      }
      break;
    }
    for (const std::string& host : out.hosts) {
      // Tested anew for each host because an earlier answer may have filled the gap. If A, B and C
      // have no name and A's answer names B and C, only A is asked.
      if (out.names.contains(host)) continue;
      std::optional<json::array> seeds = AskSeeds(host);
      if (!seeds) continue;
      for (const json::value& e : *seeds) {
        const std::string h = StringField(e, "host");
        const std::string name = StringField(e, "display_name");
        if (!h.empty() && !name.empty()) out.names[h] = name;
      }
    }
    return out;
  }

  NetworkRouteDeps deps_;
  std::unique_ptr<httpclient::Client> own_client_;
  mutable RemoteSeedList remote_;
};

}  // namespace

// Walks the nodes in the manager's order, storing each node's own addresses first and then its
// known peers. A later entry wins: if node 1 owns address X as "A" and node 2 knows the peer at X
// as "B", the map ends with "B". Private and non-ip4 addresses are left out, and a null manager
// gives an empty map.
IPNameMap BuildSeedIPNameMap(node::Manager* manager) {
  IPNameMap map;
  if (manager == nullptr) return map;
  for (const node::NodePtr& n : manager->GetAllNodes()) {
    network::NodeHost* h = n->host();
    if (h == nullptr) continue;
    const std::string name = NameOf(*n);
    for (const std::string& a : h->GetMultiaddrs()) PutPublic(&map, a, name);
    h->tables().RLockKnownNodes([&](const std::map<std::string, network::PeerInfo>& known) {
      for (const auto& [key, p] : known) {
        const std::string peer = PeerName(p);
        // A peer with neither a display name nor a node name is skipped, so it cannot replace a
        // known name with an empty one.
        if (peer.empty()) continue;
        for (const std::string& a : p.addrs) PutPublic(&map, a, peer);
      }
    });
  }
  return map;
}

std::vector<Route> NetworkRoutes(NetworkRouteDeps deps) {
  // Must come before deps is moved into the handler object on the next line.
  std::vector<Route> routes = RelayRoutes({deps.manager, deps.proposal_cache});
  auto h = std::make_shared<const NetworkHandlers>(std::move(deps));
  using H = NetworkHandlers;
  // The temporary vector lives until the loop ends and its elements are not const, so each route
  // can be moved out of it.
  for (Route& r : std::vector<Route>{
           MemberRoute("/api/network/height", Methods::kAny, h, &H::Height),
           MemberRoute("/api/v2/validators", Methods::kAny, h, &H::V2Validators),
           MemberRoute("/api/network/pv-count", Methods::kAny, h, &H::PVCount),
           MemberRoute("/api/network/seed-peers", Methods::kAny, h, &H::SeedPeers),
           MemberRoute("/api/network/seeds", Methods::kAny, h, &H::Seeds),
           MemberRoute("/api/network/register-peer", Methods::kPost, h, &H::RegisterPeer,
                       kRegisterPeerBodyLimit, "Method Not Allowed"),
           MemberRoute("/api/network/validator-mesh", Methods::kAny, h, &H::ValidatorMesh),
           MemberRoute("/api/network/consensus-health", Methods::kAny, h, &H::ConsensusHealth),
           MemberRoute("/api/consensus/snapshot", Methods::kAny, h, &H::ConsensusSnapshot),
           MemberRoute("/api/consensus/info", Methods::kAny, h, &H::ConsensusInfo),
           MemberRoute("/api/network/peers", Methods::kAny, h, &H::Peers),
           MemberRoute("/api/network/connect", Methods::kPost, h, &H::Connect),
           MemberRoute("/api/network/sync-status", Methods::kAny, h, &H::SyncStatus),
       }) {
    // Found by comparing the path, so a change to the path in the list above must be made here
    // too. The text matches the error the handler itself gives for undecodable JSON.
    if (r.pattern == "/api/network/register-peer") r.bad_body_error = "Invalid JSON";
    routes.push_back(std::move(r));
  }
  return routes;
}

// Routes reach the router in list order, with the relay routes ahead of those defined here.
void RegisterNetworkRoutes(Router* router, NetworkRouteDeps deps) {
  for (Route& r : NetworkRoutes(std::move(deps))) router->Handle(std::move(r));
}

}  // namespace zovuduv::api
