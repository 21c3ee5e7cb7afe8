// Small fixtures shared by the tests of this module.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "logging/logger.h"
#include "network/discovery.h"
#include "network/peer_tables.h"
#include "p2p/identity.h"
#include "p2p/mdns.h"
#include "p2p/peer_id.h"

namespace zovuduv::network::testing {

// An mDNS service that sends nothing (hosts on the in-memory network have no multicast).
class SilentMdns : public p2p::mdns::Service {
 public:
  const std::string& peer_name() const override { return name_; }
  uint16_t port() const override { return 0; }
  void Query() override {}
  void Close() override {}

 private:
  std::string name_ = "silent";
};

inline MdnsStarter SilentMdnsStarter() {
  return [](p2p::Host&, p2p::mdns::Options,
            p2p::mdns::PeerFoundHandler) -> util::Result<std::unique_ptr<p2p::mdns::Service>> {
    return std::unique_ptr<p2p::mdns::Service>(new SilentMdns);
  };
}

// A stable identity per number.
inline p2p::PeerId Peer(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed[0] = n;
  seed[1] = 0x5a;
  return p2p::PeerId::FromPublicKey(p2p::PrivateKey::FromSeed(seed).value().public_key());
}

// Links whose connected set the test sets; records every close.
class FakeLinks : public PeerLinks {
 public:
  bool IsConnected(const p2p::PeerId& peer) const override { return live.contains(peer); }
  void ClosePeer(const p2p::PeerId& peer) override {
    closed.push_back(peer);
    live.erase(peer);
  }
  void OnBanned(const p2p::PeerId& peer) override { banned.push_back(peer); }
  std::unordered_set<p2p::PeerId> live;
  std::vector<p2p::PeerId> closed;
  std::vector<p2p::PeerId> banned;  // explicit bans reported
};

// How many of the newest log lines contain `text`.
inline int CountLogs(std::string_view text, int newest = 200) {
  int n = 0;
  for (const auto& e : logging::GlobalLogger().GetRecentLogs(newest)) {
    if (e->message.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace zovuduv::network::testing

#include <chrono>
#include <thread>

#include "p2p/host.h"

namespace zovuduv::network::testing {

// The tables' view of a real host.
class HostLinks : public PeerLinks {
 public:
  explicit HostLinks(p2p::Host* host) : host_(host) {}
  bool IsConnected(const p2p::PeerId& peer) const override { return host_->IsConnected(peer); }
  void ClosePeer(const p2p::PeerId& peer) override { host_->ClosePeer(peer); }

 private:
  p2p::Host* host_;
};

// Waits (real time, bounded) until `pred` holds; false when it never did.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zovuduv::network::testing
