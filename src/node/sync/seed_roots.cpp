// Seed roots, seed choice and the common checkpoint with a seed.
#include <algorithm>
#include <set>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "config/env.h"
#include "logging/logger.h"
#include "node/instance/log_components.h"
#include "node/sync/chain_sync_service.h"
#include "node/sync/seed_answers.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

struct ParsedRoot {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // "8080" when the URL names none
};

std::optional<ParsedRoot> ParseRoot(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  ParsedRoot r;
  r.host = u->host_address();
  r.port = u->has_port() ? std::string(u->port()) : "8080";
  return r;
}

bool IsLoopbackHost(const std::string& host) {
  if (util::AsciiLower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

std::string TrimRoot(std::string_view text) {
  std::string_view t = util::TrimAscii(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(util::TrimAscii(t));
}

// The add step of the ordered resync's roots: trimmed, once each, never naming this machine.
class ResyncRoots {
 public:
  explicit ResyncRoots(std::set<std::string> own) : own_(std::move(own)) {}

  // Refused candidates are dropped silently, and accepted ones keep the order in which they were
  // offered. Sources offered earlier therefore come first in the final list.
  void Offer(std::string_view candidate) {
    const std::string root = TrimRoot(candidate);
    if (root.empty() || added_.contains(root)) return;
    if (std::optional<ParsedRoot> p = ParseRoot(root)) {
      // The port plays no part here: a root on an address of this machine is refused even if
      // another process serves it. CollectHTTPSeedRootsForBlockPull is less strict on this point.
      if (own_.contains(p->host) || IsLoopbackHost(p->host)) return;
    }
    // This text search also covers roots that ParseRoot could not read, which have skipped the
    // host check above. It is wider than that check, since a name that merely contains "localhost"
    // is refused too.
    const std::string lower = util::AsciiLower(root);
    if (lower.find("127.0.0.1") != std::string::npos ||
        lower.find("localhost") != std::string::npos) {
      return;
    }
    added_.insert(root);
    list_.push_back(root);
  }
  void OfferHost(const std::string& host) {
    if (!host.empty()) Offer(SeedRootOfHost(host));
  }
  bool empty() const { return list_.empty(); }
  // Moves the list out, so this must be the last call on the object: added_ still knows the roots
  // while list_ has given them up.
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  const std::set<std::string> own_;
  std::set<std::string> added_;
  std::vector<std::string> list_;
};

}  // namespace

std::string MultiaddrHTTPHost(std::string_view multiaddr) {
  const std::string_view text = util::TrimAscii(multiaddr);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound is inclusive so that the part after the last slash is stored even when it is empty.
  // With no slash left, min() clamps npos to the size, pos becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    const size_t slash = std::min(text.find('/', pos), text.size());
    parts.push_back(text.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // The leading slash makes part 0 empty, so names sit at odd indices with their values behind
  // them. The bound i + 1 skips a name without a value: "/p2p/Qm/ip4" has four parts, and "ip4" at
  // index 3 is not read.
  for (size_t i = 1; i + 1 < parts.size(); i += 2) {
    const std::string_view p = parts[i];
    if (p == "ip4" || p == "ip6" || p == "dns4" || p == "dns6" || p == "dnsaddr") {
      return std::string(parts[i + 1]);
    }
  }
  return {};
}

// Expects a bare host without port or brackets. A colon is taken as the sign of an IPv6 literal,
// which needs brackets so that its own colons are not read as the start of the port.
std::string SeedRootOfHost(const std::string& host) {
  if (host.find(':') != std::string::npos) return "http://[" + host + "]:8080";
  return "http://" + host + ":8080";
}

// Takes the highest seed if at least one other seed is close to it in height, and otherwise the
// median, so that one seed with an inflated height cannot decide alone. An empty input gives a
// default SeedInfo, which the caller has to recognise.
SeedInfo ChooseSeedForResync(std::vector<SeedInfo> seeds) {
  if (seeds.empty()) return {};
  if (seeds.size() == 1) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "ORDERED-RESYNC: nur 1 Seed erreichbar (%s, h=%d) — kein Multi-Seed-Konsens "
                  "möglich",
                  seeds[0].url, seeds[0].height);
    return seeds[0];
  }
  // Equal heights keep their collection order.
  std::stable_sort(seeds.begin(), seeds.end(),
                   [](const SeedInfo& a, const SeedInfo& b) { return a.height > b.height; });
  const uint64_t best = seeds[0].height;
  // The tolerance is 5% of the best height but at least 50 blocks: a best height of 1000 gives 50,
  // and 2000 gives 100.
  const uint64_t tolerance = std::max<uint64_t>(50, best / 20);
  size_t confirmations = 0;
  // The descending sort makes seeds[0] the maximum, so the unsigned subtraction cannot wrap. The
  // best seed counts itself, which is why a count below 2 means that no other seed confirms it.
  for (const SeedInfo& s : seeds) confirmations += best - s.height <= tolerance ? 1 : 0;
  const size_t n = seeds.size();
  SeedInfo chosen = seeds[0];
  if (confirmations < 2) {
    logging::Error(logging::kCatChain, kManagerComponent,
                   "ORDERED-RESYNC: ⚠ KEIN Multi-Seed-Konsens! Höchster Seed %s h=%d, aber nur "
                   "%d/%d Seeds bestätigen — verwende Median",
                   seeds[0].url, best, confirmations, n);
    // In descending order n / 2 is the lower of the two middle seeds when n is even: heights 1000
    // and 900 give index 1, so 900 is chosen.
    chosen = seeds[n / 2];
  }
  logging::Info(logging::kCatChain, kManagerComponent,
                "ORDERED-RESYNC: Seed-Auswahl: %s h=%d (%d/%d Seeds bestätigen, %d erreichbar)",
                chosen.url, chosen.height, confirmations, n, n);
  return chosen;
}

// An empty result means that no page is configured; both users test for it before they ask.
std::string ChainSyncService::SeedListURL() {
  const std::string host = config::Env()->seed_list_host;
  if (host.empty()) return {};
  return "https://" + host + "/seed-peers.php";
}

// Collects from the most explicit source to the least: configured bases, seed peers, registered
// peers, connected peers, and the page as a last resort. The network mode decides how far down
// that list the call goes.
std::vector<std::string> ChainSyncService::CollectHTTPRootsForOrderedResync() {
  const std::string mode = config::NetworkMode();
  if (mode == config::kNetworkModeIsolated) return {};
  ResyncRoots roots(Manager::GetOwnPublicIPs());
  for (const std::string& base : config::PeerDiscoveryHTTPBases()) roots.Offer(base);
  // Controlled mode ends here, so roots learned from peers or from the page cannot enter its list.
  if (mode == config::kNetworkModeControlled) return roots.Take();

  if (Manager* m = manager(); m != nullptr) {
    for (const boost::json::object& entry : m->GetSeedPeers()) {
      const boost::json::value* addr = entry.if_contains("multiaddr");
      if (addr != nullptr && addr->is_string()) {
        roots.OfferHost(MultiaddrHTTPHost(std::string_view(addr->get_string())));
      }
    }
    for (const RegisteredPeerEntry& e : m->GetRegisteredPeers()) {
      roots.OfferHost(MultiaddrHTTPHost(e.multiaddr));
    }
    // Nodes by name, each node's peers by identity, so the list is the same on every call.
    for (const NodePtr& n : Nodes()) {
      network::NodeHost* host = n->host();
      if (host == nullptr) continue;
      std::vector<network::PeerInfo> peers = host->tables().GetConnectedPeers();
      std::sort(peers.begin(), peers.end(),
                [](const network::PeerInfo& a, const network::PeerInfo& b) { return a.id < b.id; });
      for (const network::PeerInfo& p : peers) {
        // Just the host of a peer's address is used; SeedRootOfHost puts the API port in place of
        // the peer port.
        for (const std::string& a : p.addrs) roots.OfferHost(MultiaddrHTTPHost(a));
      }
    }
  }

  const std::string page = SeedListURL();
  if (roots.empty() && !page.empty()) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "collectHTTPRoots: keine lokalen Seeds — frage %s", page);
    // The page is outside input too: its roots pass the same add step.
    for (const std::string& r : DiscoverSeedsFromHomepage()) roots.Offer(r);
  }
  return roots.Take();
}

// Every failure ends in an empty list, so callers cannot tell a failed request from a page without
// peers. Own and loopback addresses are still in the result; the add step of the caller removes
// them.
std::vector<std::string> ChainSyncService::DiscoverSeedsFromHomepage() {
  if (config::NetworkMode() != config::kNetworkModePublic) return {};
  const std::string url = SeedListURL();
  if (url.empty()) return {};
  std::shared_ptr<httpclient::Client> client = PageHttp();
  if (client == nullptr) return {};
  util::Result<httpclient::Response> got =
      client->Get(url, kSeedListPageTimeout, kMaxSeedListPageBytes);
  if (!got.ok()) {
    logging::Warn(logging::kCatChain, kManagerComponent,
                  "Homepage-Seed-Discovery fehlgeschlagen: %v", got.error().message());
    return {};
  }
  util::Result<std::vector<std::string>> addrs = ParseSeedListPage(got->body);
  if (!addrs.ok()) return {};
  std::set<std::string> taken;
  std::vector<std::string> out;
  for (const std::string& a : *addrs) {
    const std::string host = MultiaddrHTTPHost(a);
    // Roots differ by host alone because the port is fixed, so two addresses of one host with
    // different tcp ports would give the same root twice.
    if (host.empty() || !taken.insert(host).second) continue;
    out.push_back(SeedRootOfHost(host));
  }
  if (!out.empty()) {
    logging::Info(logging::kCatChain, kManagerComponent,
                  "Homepage-Seed-Discovery: %d Kandidaten gefunden", out.size());
  }
  return out;
}

// Differs from the resync list in its treatment of this machine's addresses: they stay in when
// another local process may be serving the root. Configured seeds come first, then the validator
// targets, then the resync roots, and a repeated root keeps its first place.
std::vector<std::string> ChainSyncService::CollectHTTPSeedRootsForBlockPull() {
  Manager* m = manager();
  if (m == nullptr) return {};
  const std::set<std::string> own = Manager::GetOwnPublicIPs();
  const std::shared_ptr<const NodeMap> nodes = m->NodesSnapshot();
  std::set<std::string> accepted;
  std::vector<std::string> out;
  auto add = [&](std::string_view candidate) {
    const std::string root = TrimRoot(candidate);
    if (root.empty() || accepted.contains(root)) return;
    if (std::optional<ParsedRoot> p = ParseRoot(root)) {
      // With local nodes on ports 8080 and 8081, a root on 8080 is kept because the second node
      // differs from it. With a single node on 8080, or with no node, other_port stays false and
      // the root is dropped.
      if (own.contains(p->host)) {
        // The address is this machine's: the root names another local process only when a
        // node here serves its API on another port.
        bool other_port = false;
        for (const auto& [name, n] : *nodes) {
          if (std::to_string(n->config().api_port) != p->port) other_port = true;
        }
        if (!other_port) return;
      }
      // Loopback is refused whatever the ports are, even when the check above has let an own
      // address through.
      if (IsLoopbackHost(p->host)) return;
    }
    accepted.insert(root);
    out.push_back(root);
  };
  const std::vector<std::string> seeds = config::SeedHosts();
  // The host is trimmed before it goes into the URL, because TrimRoot reaches just the two ends of
  // the finished root and not blanks around the host inside it.
  for (const std::string& h : seeds) add(SeedRootOfHost(std::string(util::TrimAscii(h))));
  // The configured seeds again, then the premium validators on chain.
  for (const std::string& r : m->GetAllPVSeedTargetURLs()) add(r);
  for (const std::string& r : CollectHTTPRootsForOrderedResync()) add(r);
  return out;
}

// Gathers roots, asks each for its mining status and returns the usable ones with the highest
// first. Nothing usable, or no HTTP client, gives an empty list.
std::vector<HistorySeedCandidate> ChainSyncService::CollectSeedsForHistory() {
  const std::set<std::string> own = Manager::GetOwnPublicIPs();
  std::vector<std::string> roots;
  std::set<std::string> listed;
  for (const std::string& h : config::SeedHosts()) {
    if (own.contains(h)) {
      logging::Debug(logging::kCatChain, kManagerComponent,
                     "HISTORY-FILL: eigene IP %s aus Seed-Liste gefiltert", h);
      continue;
    }
    const std::string root = "http://" + h + ":8080";
    if (listed.insert(root).second) roots.push_back(root);
  }
  // Discovered roots are a fallback: a single configured host that is not this machine is enough
  // to keep them out, even if that host later fails its probe.
  if (roots.empty()) {
    for (const std::string& r : CollectHTTPRootsForOrderedResync()) {
      const std::string root = TrimRoot(r);
      if (!root.empty() && listed.insert(root).second) roots.push_back(root);
    }
    if (!roots.empty()) {
      logging::Info(logging::kCatChain, kManagerComponent,
                    "HISTORY-FILL: keine ZOVUDUV_SEED_HOSTS — nutze %d Peer-entdeckte HTTP-Roots",
                    roots.size());
    }
  }
  std::shared_ptr<httpclient::Client> client = http();
  std::vector<HistorySeedCandidate> out;
  if (client == nullptr) return out;
  for (const std::string& root : roots) {
    util::Result<SeedMiningStatus> st = FetchMiningStatus(*client, root, kHistoryProbeTimeout);
    if (!st.ok()) continue;
    // A missing health flag does not disqualify a seed; an explicit false does. A seed without a
    // height is dropped next, since it could not be ranked.
    if (st->seed_healthy.has_value() && !*st->seed_healthy) continue;
    if (!st->highest_block.has_value()) continue;
    out.push_back({root, *st->highest_block});
  }
  // Collection order among equal heights, so the choice is the same on every call.
  std::stable_sort(out.begin(), out.end(),
                   [](const HistorySeedCandidate& a, const HistorySeedCandidate& b) {
                     return a.height > b.height;
                   });
  return out;
}

// The flag tells whether the height can be used. A seed that answers 0 is treated like one that
// did not answer, which keeps empty seeds out of the choice.
std::pair<uint64_t, bool> ChainSyncService::FetchSeedHeight(httpclient::Client& client,
                                                            const std::string& root,
                                                            util::Nanos timeout) {
  const std::optional<uint64_t> h = FetchNetworkHeight(client, root, timeout);
  if (!h) return {0, false};
  return {*h, *h != 0};
}

SeedInfo ChainSyncService::FindBestSeedForResync(httpclient::Client& client, util::Nanos timeout) {
  std::vector<SeedInfo> seeds;
  for (const std::string& root : CollectHTTPRootsForOrderedResync()) {
    const auto [height, ok] = FetchSeedHeight(client, root, timeout);
    if (ok) seeds.push_back({root, height});
  }
  return ChooseSeedForResync(std::move(seeds));
}

// Adapts a stored chain to the overload below. The lambda holds the chain by reference, which is
// sound because it is used just for the duration of this call.
uint64_t ChainSyncService::FindCommonCheckpoint(httpclient::Client& client, const std::string& root,
                                                const core::Blockchain& chain, uint64_t seed_height,
                                                util::Nanos timeout) {
  const LocalHash local_hash = [&chain](uint64_t index) -> std::optional<std::string> {
    std::optional<core::Block> b = chain.GetBlockByIndex(index);
    if (!b) return std::nullopt;
    return std::move(b->hash);
  };
  return FindCommonCheckpoint(client, root, chain.GetHeight(), local_hash, seed_height, timeout);
}

// Bisects for the highest index at which both sides have the same hash, relying on chains that
// agree up to a fork and differ after it. The result is one below that index: a last match at 700
// gives 699.
uint64_t ChainSyncService::FindCommonCheckpoint(httpclient::Client& client, const std::string& root,
                                                uint64_t L, const LocalHash& local_hash,
                                                uint64_t seed_height, util::Nanos timeout) {
  if (L == 0) return 0;
  const uint64_t top = std::min(seed_height, L);
  // The chain holds the indices below its height only.
  auto local_at = [&](uint64_t index) -> std::optional<std::string> {
    if (index >= L) return std::nullopt;
    return local_hash(index);
  };
  // When the seed is lower than the local chain, top has a local block and one request may settle
  // the search; then top itself is returned, without the step down. With top == L there is no
  // local block to compare, so the bisection starts directly.
  if (std::optional<std::string> local = local_at(top)) {
    const std::string remote = FetchRemoteBlockHash(client, root, top, timeout);
    if (!remote.empty() && remote == *local) return top;
  }
  uint64_t lo = 1;
  uint64_t hi = top;
  int probes = 0;
  int failed = 0;
  while (hi > lo) {
    // Rounds up so that lo = mid makes progress: lo = 699 and hi = 700 give mid = 700. Rounding
    // down would give 699 again and the loop would not end.
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    const std::optional<std::string> local = local_at(mid);
    // An index without a local block lowers hi without a request and is not counted as a probe, so
    // it cannot blur the test for a dead seed below.
    if (!local) {
      hi = mid - 1;
      continue;
    }
    ++probes;
    const std::string remote = FetchRemoteBlockHash(client, root, mid, timeout);
    // A failed request moves the search down just as a mismatch does, so it can lower the result
    // but not raise it.
    if (remote.empty()) {
      ++failed;
      hi = mid - 1;
    } else if (remote == *local) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // If no probe was answered, the search has learned nothing and lo is still 1. Returning that
  // would tell the caller to cut nearly the whole chain, so the full local height is returned
  // instead.
  if (probes > 0 && probes == failed) {
    logging::Error(logging::kCatChain, kManagerComponent,
                   "findCommonCheckpoint: ALLE %d Remote-Hash-Abfragen fehlgeschlagen — Seed "
                   "unzuverlässig, Truncation verhindert",
                   probes);
    return L;
  }
  // The floor is 1, and lo starts there without being compared, so a result of 1 does not prove
  // that block 1 matches.
  return lo > 1 ? lo - 1 : lo;
}

}  // namespace zovuduv::node
