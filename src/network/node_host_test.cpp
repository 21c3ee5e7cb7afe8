#include "network/node_host.h"

#include <gtest/gtest.h>

#include <atomic>

#include "network/identity_key.h"
#include "network/protocol.h"
#include "network/test_support.h"
#include "p2p/mem_host.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::network {
namespace {

using testing::CountLogs;
using testing::Eventually;

class NodeHostTest : public ::testing::Test {
 protected:
  std::unique_ptr<NodeHost> Make(const std::string& name, int port = kPrimaryPort) {
    NodeHostOptions o;
    o.port = port;
    o.node_name = name;
    o.node_dir = tmp_.File(name);
    o.clock = &clock_;
    o.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts) {
      return net_.NewHost(key, std::move(opts));
    };
    auto h = NodeHost::Create(std::move(o));
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? std::move(h).value() : nullptr;
  }
  static void Connect(NodeHost& a, p2p::Host& b) {
    ASSERT_TRUE(a.host().Connect({b.id(), b.ListenAddrs()}).ok());
  }

  testsupport::TempDir tmp_{"nodehost"};
  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
};

TEST_F(NodeHostTest, OnlyPeersSpeakingTheProtocolEnterTheTables) {
  auto a = Make("a");
  auto b = Make("b");
  ProtocolHandler b_proto(&b->host(), &b->tables(), {}, &clock_);
  auto stranger = net_.NewHost(p2p::HostOptions{.clock = &clock_}).value();
  std::atomic<int> connected{0};
  p2p::PeerId seen;
  a->SetOnPeerConnected([&](const PeerInfo& info) {
    seen = info.id;
    ++connected;
  });
  Connect(*a, b->host());
  Connect(*a, *stranger);
  // Nothing before the delay.
  EXPECT_FALSE(a->tables().HasConnectedEntry(b->host().id()));
  // The checks start on their own tasks; move time on until both have run.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(kProtocolCheckDelay);
    return a->protocol_checks() >= 2;
  }));
  EXPECT_EQ(connected.load(), 1);
  EXPECT_EQ(seen, b->host().id());
  EXPECT_TRUE(a->tables().HasConnectedEntry(b->host().id()));
  EXPECT_FALSE(a->tables().HasConnectedEntry(stranger->id()));
  stranger->Close();
}

TEST_F(NodeHostTest, DisconnectRoutesNamedPeers) {
  auto a = Make("a");
  auto val = Make("val");
  auto plain = Make("plain");
  auto nameless = Make("nameless");
  std::atomic<int> validator_calls{0};
  std::atomic<int> disconnects{0};
  a->SetOnValidatorDisconnected([&](const PeerInfo&) { ++validator_calls; });
  a->SetOnPeerDisconnected([&](const p2p::PeerId&) { ++disconnects; });
  for (auto* peer : {val.get(), plain.get(), nameless.get()}) Connect(*a, peer->host());
  auto add = [&](NodeHost& peer, std::string name, std::string role) {
    PeerInfo info;
    info.id = peer.host().id();
    info.node_name = std::move(name);
    info.role = std::move(role);
    info.connected = true;
    a->tables().AddPeer(info);
  };
  add(*val, "val", "validator");
  add(*plain, "plain", "peer");
  add(*nameless, "", "");
  for (auto* peer : {val.get(), plain.get(), nameless.get()})
    a->host().ClosePeer(peer->host().id());
  ASSERT_TRUE(Eventually([&] { return disconnects.load() == 3; }));
  EXPECT_EQ(validator_calls.load(), 1);
  EXPECT_TRUE(a->tables().HasReconnectEntry(plain->host().id()));
  EXPECT_FALSE(a->tables().HasReconnectEntry(val->host().id()));
  EXPECT_FALSE(a->tables().HasReconnectEntry(nameless->host().id()));
  EXPECT_TRUE(a->tables().GetKnownNodesCopy().empty());
}

TEST_F(NodeHostTest, IdentityPersistsAndPortsDecideThePrimary) {
  p2p::PeerId first;
  {
    auto a = Make("a");
    first = a->host().id();
    EXPECT_TRUE(a->primary());
    auto addrs = a->GetMultiaddrs();
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_TRUE(addrs[0].ends_with("/p2p/" + first.ToString()));
    EXPECT_TRUE(a->ConnectToAddr(addrs[0]).ok());  // itself: nothing to dial
  }
  EXPECT_TRUE(util::FileExists(BackupKeyPath(tmp_.path(), "a")));
  auto again = Make("a");
  EXPECT_EQ(again->host().id(), first);

  auto secondary = Make("b", 4002);
  EXPECT_FALSE(secondary->primary());
  EXPECT_GE(
      CountLogs("Sekundaerer lokaler P2P-Port 4002: QUIC/HolePunching deaktiviert (TCP-only)"), 1);
  auto bad = again->ConnectToAddr("not an address");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("ungueltige Multiaddr: "));
  EXPECT_TRUE(again->ConnectToAddr(secondary->GetMultiaddrs()[0]).ok());
  EXPECT_TRUE(again->IsConnectedToAddr(secondary->GetMultiaddrs()[0]));
}

}  // namespace
}  // namespace zovuduv::network
