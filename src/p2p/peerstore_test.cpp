#include "p2p/peerstore.h"

#include <gtest/gtest.h>

#include "p2p/test_peers.h"

#include <algorithm>

namespace zovuduv::p2p {
namespace {

using namespace std::chrono_literals;

using testing::FakePeer;

Multiaddr Tcp(uint16_t port) { return Multiaddr::FromTcp("10.0.0.1", port).value(); }

// Lifetimes run on the store's own clock: each class of address goes exactly when that
// clock passes it, the others stay.
TEST(PeerStoreTest, AddressLifetimesRunOnTheStoresClock) {
  util::FakeClock clock;
  PeerStore store(&clock);
  const PeerId peer = FakePeer(1);
  const Multiaddr permanent = Tcp(1), connected = Tcp(2), temporary = Tcp(3);
  store.AddAddr(peer, permanent, PeerStore::kPermanentAddrTTL);
  store.AddAddr(peer, connected, PeerStore::kConnectedAddrTTL);
  store.AddAddr(peer, temporary, PeerStore::kTempAddrTTL);
  // A shorter lifetime given later does not cut a longer one.
  store.AddAddr(peer, connected, PeerStore::kTempAddrTTL);
  EXPECT_EQ(store.Addrs(peer), (std::vector<Multiaddr>{permanent, connected, temporary}));
  EXPECT_EQ(store.PeersWithAddrs(), std::vector<PeerId>{peer});

  clock.Advance(PeerStore::kTempAddrTTL - 1ns);
  EXPECT_EQ(store.Addrs(peer).size(), 3u);
  clock.Advance(1ns);
  EXPECT_EQ(store.Addrs(peer), (std::vector<Multiaddr>{permanent, connected}));

  // The connection ends: its addresses are kept for a while, then go.
  store.UpdateAddrs(peer, PeerStore::kConnectedAddrTTL, PeerStore::kRecentlyConnectedAddrTTL);
  clock.Advance(PeerStore::kRecentlyConnectedAddrTTL - 1ns);
  EXPECT_EQ(store.Addrs(peer), (std::vector<Multiaddr>{permanent, connected}));
  clock.Advance(1ns);
  EXPECT_EQ(store.Addrs(peer), std::vector<Multiaddr>{permanent});

  clock.Advance(24h * 365);
  EXPECT_EQ(store.Addrs(peer), std::vector<Multiaddr>{permanent});
  store.SetAddrs(peer, std::span(&permanent, 1), util::Nanos::zero());
  EXPECT_TRUE(store.Addrs(peer).empty());
  EXPECT_TRUE(store.PeersWithAddrs().empty());
}

}  // namespace
}  // namespace zovuduv::p2p
