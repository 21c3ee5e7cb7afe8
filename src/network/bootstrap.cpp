/*
 * Turns peer address texts into dials and runs them in two ways. ConnectToBootstrapList groups the
 * texts by peer and works through the peers one after another, with retries. RunBootstrapRound
 * first collects the dials of its four sources on the calling task, then lets a small group of
 * workers share the finished list, and reads the counters once they have ended. Both leave out the
 * host itself.
 */
#include "network/bootstrap.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "logging/logger.h"
#include "network/known_peers.h"
#include "p2p/multiaddr.h"
#include "ruriro/tasks.h"

namespace zovuduv::network {

int ConnectToBootstrapList(p2p::Host& host, std::span<const std::string> texts,
                           const std::string& node_name, util::Clock* clock, std::stop_token stop) {
  // Peers in the order of their first text, so that dial order follows the list.
  std::vector<p2p::AddrInfo> peers;
  for (const auto& text : texts) {
    auto addr = p2p::Multiaddr::Parse(text);
    if (!addr.ok()) {
      logging::Warn(logging::kCatP2P, node_name, "Ungültige Bootstrap-Adresse: %s", text);
      continue;
    }
    const auto id = addr->GetPeerId();
    if (!id) {
      logging::Warn(logging::kCatP2P, node_name, "Bootstrap Peer-Info Fehler: %s", text);
      continue;
    }
    // The pointer leads into `peers` and is used only until the end of this pass. Adding a later
    // peer may move the vector's elements, so it must not be kept any longer.
    p2p::AddrInfo* info = nullptr;
    for (auto& p : peers) {
      if (p.id == *id) info = &p;
    }
    if (info == nullptr) info = &peers.emplace_back(p2p::AddrInfo{*id, {}});
    info->addrs.push_back(addr->WithoutPeerId());
  }

  int connected = 0;
  for (const auto& peer : peers) {
    // Checked just before the peer's turn, not while parsing, so a peer that connected during
    // earlier dials and pauses is skipped as well.
    if (peer.id == host.id() || host.IsConnected(peer.id)) continue;
    // After a stop request the remaining peers still pass through the outer loop, but none of them
    // is dialled.
    for (int attempt = 1; attempt <= kBootstrapTries && !stop.stop_requested(); ++attempt) {
      p2p::DialOptions opts;
      opts.stop = stop;
      if (host.Connect(peer, opts).ok()) {
        ++connected;
        logging::Info(logging::kCatP2P, node_name, "Mit Bootstrap-Peer verbunden: %s",
                      peer.id.ToString().substr(0, 12));
        break;
      }
      // The pause grows with the attempt: 1 * 100 ms, then 2 * 100 ms. After the last attempt the
      // first condition fails, so the call doesn't wait for nothing. A false result from SleepFor
      // ends the tries for this peer.
      if (attempt < kBootstrapTries && !clock->SleepFor(attempt * kBootstrapRetryStep, stop)) {
        break;
      }
    }
  }
  return connected;
}

namespace {

// The source decides which counters a successful dial raises and whether it is logged on its own.
enum class DialSource { kSeed, kCache, kEnv, kDht };

struct RoundDial {
  p2p::AddrInfo peer;
  DialSource source;
  util::Nanos limit;
};

// The address and identity of a text; none for a text without a peer part.
std::optional<p2p::AddrInfo> ParsePeerText(std::string_view text) {
  auto addr = p2p::Multiaddr::Parse(text);
  // Malformed texts are dropped without a log line here, unlike in ConnectToBootstrapList.
  if (!addr.ok()) return std::nullopt;
  const auto id = addr->GetPeerId();
  if (!id) return std::nullopt;
  return p2p::AddrInfo{*id, {addr->WithoutPeerId()}};
}

}  // namespace

BootstrapRoundResult RunBootstrapRound(p2p::Host& host, const BootstrapRoundOptions& o,
                                       std::stop_token stop) {
  BootstrapRoundResult result;
  std::vector<RoundDial> dials;

  // Seed lists: one dial per peer with all its addresses (several seeds name the same peers).
  if (o.fetch_seeds) {
    const std::vector<std::string> texts = o.fetch_seeds();
    result.seed_texts = texts.size();
    const size_t first = dials.size();
    for (const auto& text : texts) {
      auto info = ParsePeerText(text);
      // Connected peers stay in the list for seeds, as they do for the DHT texts below, so the
      // outcome of Connect for them enters the counts. The cache and the environment leave them
      // out.
      if (!info || info->id == host.id()) continue;
      RoundDial* same = nullptr;
      for (size_t i = first; i < dials.size(); ++i) {
        if (dials[i].peer.id == info->id) same = &dials[i];
      }
      if (same == nullptr) {
        // Moving from `info` is fine because the other branches are not reached then. Those can
        // use front(), since ParsePeerText returns exactly one address.
        dials.push_back({std::move(*info), DialSource::kSeed, kSeedDialLimit});
      } else if (std::find(same->peer.addrs.begin(), same->peer.addrs.end(), info->addrs.front()) ==
                 same->peer.addrs.end()) {
        same->peer.addrs.push_back(info->addrs.front());
      }
    }
  }
  if (!o.node_dir.empty()) {
    const std::vector<std::string> cache = LoadKnownPeersAddrs(o.node_dir, o.clock);
    result.cache_size = cache.size();
    for (const auto& text : cache) {
      auto info = ParsePeerText(text);
      if (!info || info->id == host.id() || host.IsConnected(info->id)) continue;
      // Cache texts are not merged, neither with each other nor with the seed dials: each usable
      // text becomes a dial of its own.
      dials.push_back({std::move(*info), DialSource::kCache, kCacheDialLimit});
    }
  }
  for (const auto& text : o.env_peers) {
    auto info = ParsePeerText(text);
    if (!info || info->id == host.id() || host.IsConnected(info->id)) continue;
    dials.push_back({std::move(*info), DialSource::kEnv, kEnvDialLimit});
  }
  for (const auto& text : o.dht_peers) {
    auto info = ParsePeerText(text);
    if (!info || info->id == host.id()) continue;
    dials.push_back({std::move(*info), DialSource::kDht, kDhtBootstrapDialLimit});
  }

  std::atomic<int> found{0}, cache_ok{0}, dht_ok{0};
  // A shared cursor hands out the work: each increment yields a different index, so no dial is
  // taken twice. The list itself is only read from here on and needs no lock.
  std::atomic<size_t> next{0};
  {
    ruriro::TaskGroup workers(o.clock);
    // Passes the caller's stop on to the workers. It is declared after the group and so destroyed
    // first; otherwise a late stop could call into a group that no longer exists.
    std::stop_callback forward(stop, [&workers] { workers.RequestStop(); });
    // Five dials start five tasks, forty start sixteen, and an empty list starts none.
    const size_t n = std::min(dials.size(), kBootstrapRoundWorkers);
    for (size_t w = 0; w < n; ++w) {
      workers.StartTask(
          [&](std::stop_token wstop) {
            for (size_t i = next++; i < dials.size() && !wstop.stop_requested(); i = next++) {
              const RoundDial& d = dials[i];
              if (!host.Connect(d.peer, p2p::DialOptions{.timeout = d.limit, .stop = wstop}).ok())
                continue;
              switch (d.source) {
                case DialSource::kSeed:
                  ++found;
                  break;
                case DialSource::kCache:
                  ++found;
                  ++cache_ok;
                  break;
                case DialSource::kEnv:
                  ++found;
                  logging::Info(logging::kCatP2P, o.node_name, "Bootstrap-Peer verbunden: %s",
                                d.peer.id.ToString().substr(0, 16));
                  break;
                case DialSource::kDht:
                  ++dht_ok;
                  break;
              }
            }
          },
          "BootstrapDial");
    }
    // The tasks hold references to this function's locals, so they must have ended before the
    // counters are read and the function returns.
    workers.Join();
  }
  result.found = found.load();
  result.cache_connected = cache_ok.load();
  result.dht_connected = dht_ok.load();

  if (result.seed_texts > 0) {
    logging::Info(logging::kCatP2P, o.node_name, "HTTP Seed: %d Zovuduv-Peers von %d Seed-Hosts",
                  result.found, static_cast<int64_t>(o.seed_host_count));
  }
  if (result.cache_size > 0) {
    logging::Info(logging::kCatP2P, o.node_name, "Known Peers Cache: %d/%d verbunden",
                  result.cache_connected, static_cast<int64_t>(result.cache_size));
  }
  logging::Info(logging::kCatP2P, o.node_name, "IPFS DHT: %d/%d Routing-Peers",
                result.dht_connected, static_cast<int64_t>(o.dht_peers.size()));
  // DHT peers don't count towards `found`, so the warning appears even when all of them were
  // reached.
  if (result.found == 0) {
    logging::Warn(logging::kCatP2P, o.node_name,
                  "Kein Zovuduv-Peer erreichbar! Warte auf mDNS/DHT Discovery...");
  }
  return result;
}

}  // namespace zovuduv::network
