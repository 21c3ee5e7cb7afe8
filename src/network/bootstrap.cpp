#include "network/bootstrap.h"

#include <vector>

#include "logging/logger.h"
#include "p2p/multiaddr.h"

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
    p2p::AddrInfo* info = nullptr;
    for (auto& p : peers) {
      if (p.id == *id) info = &p;
    }
    if (info == nullptr) info = &peers.emplace_back(p2p::AddrInfo{*id, {}});
    info->addrs.push_back(addr->WithoutPeerId());
  }

  int connected = 0;
  for (const auto& peer : peers) {
    if (peer.id == host.id() || host.IsConnected(peer.id)) continue;
    for (int attempt = 1; attempt <= kBootstrapTries && !stop.stop_requested(); ++attempt) {
      p2p::DialOptions opts;
      opts.stop = stop;
      if (host.Connect(peer, opts).ok()) {
        ++connected;
        logging::Info(logging::kCatP2P, node_name, "Mit Bootstrap-Peer verbunden: %s",
                      peer.id.ToString().substr(0, 12));
        break;
      }
      if (attempt < kBootstrapTries && !clock->SleepFor(attempt * kBootstrapRetryStep, stop)) {
        break;
      }
    }
  }
  return connected;
}

}  // namespace zovuduv::network
