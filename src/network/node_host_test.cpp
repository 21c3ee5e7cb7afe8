#include "network/node_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "config/env.h"
#include "httpclient/fake_client.h"
#include "network/identity_key.h"
#include "network/known_peers.h"
#include "network/protocol.h"
#include "network/short_id.h"
#include "network/test_support.h"
#include "p2p/mem_host.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::network {
namespace {

using testing::CountLogs;
using testing::Eventually;

using testing::SilentMdnsStarter;

class NodeHostTest : public ::testing::Test {
 protected:
  std::unique_ptr<NodeHost> Make(const std::string& name, int port = kPrimaryPort,
                                 std::function<void(NodeHostOptions&)> adjust = {}) {
    NodeHostOptions o;
    o.port = port;
    o.node_name = name;
    o.node_dir = tmp_.File(name);
    o.clock = &clock_;
    o.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts) {
      return net_.NewHost(key, std::move(opts));
    };
    o.seed_sources = [] { return SeedSources{}; };
    o.mdns = SilentMdnsStarter();
    if (adjust) adjust(o);
    auto h = NodeHost::Create(std::move(o));
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? std::move(h).value() : nullptr;
  }
  static void Connect(NodeHost& a, p2p::Host& b) {
    ASSERT_TRUE(a.host().Connect({b.id(), b.ListenAddrs()}).ok());
  }
  // Connects and waits until both DHTs have probed each other: a probe still under way when
  // the connection closes dials again.
  static void ConnectSettled(NodeHost& a, NodeHost& b) {
    Connect(a, b.host());
    ASSERT_TRUE(Eventually([&] {
      return a.dht().routing_table().Contains(b.host().id()) &&
             b.dht().routing_table().Contains(a.host().id());
    }));
  }

  // No environment peers or seed hosts from the process running the tests.
  config::ScopedEnvSettings env_{config::EnvSettings{}};
  testsupport::TempDir tmp_{"nodehost"};
  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
};

TEST_F(NodeHostTest, OnlyPeersSpeakingTheProtocolEnterTheTables) {
  std::atomic<int> connected{0};  // outlive the hosts, whose callbacks use them
  p2p::PeerId seen;
  auto a = Make("a");
  auto b = Make("b");
  ProtocolHandler b_proto(&b->host(), &b->tables(), {}, &clock_);
  auto stranger = net_.NewHost(p2p::HostOptions{.clock = &clock_}).value();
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

TEST_F(NodeHostTest, PeerWhoseMessageCameFirstStillGetsTheConnectCallback) {
  std::atomic<int> connected{0};
  auto a = Make("a");
  auto b = Make("b");
  ProtocolHandler a_proto(&a->host(), &a->tables(), {}, &clock_);
  ProtocolHandler b_proto(&b->host(), &b->tables(), {}, &clock_);
  a->SetOnPeerConnected([&](const PeerInfo& info) {
    if (info.id == b->host().id()) ++connected;
  });
  Connect(*a, b->host());
  // b speaks before a's protocol check: its message makes a's table entry for it.
  ASSERT_TRUE(b_proto.SendMessage(a->host().id(), b_proto.CreateMessage("ping")).ok());
  ASSERT_TRUE(Eventually([&] { return a->tables().HasConnectedEntry(b->host().id()); }));
  EXPECT_EQ(connected.load(), 0);
  // The check still hands the peer on (a's handshake depends on it), once for one connection.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(kProtocolCheckDelay);
    return a->protocol_checks() >= 1;
  }));
  EXPECT_EQ(connected.load(), 1);
}

// Each side sends its handshake from its own protocol check. Each host here waits out its
// check on a clock of its own, so the test decides whose handshake goes out first; the other
// side's check then finds the peer's entry already made and must still send its own.
TEST_F(NodeHostTest, BothSidesHandshakeOnceWhicheverHandshakeArrivesFirst) {
  struct Case {
    const char* name;
    bool a_dials;
    bool a_first;
  };
  const Case cases[] = {
      {"a dials, a first", true, true},
      {"a dials, b first", true, false},
      {"b dials, a first", false, true},
      {"b dials, b first", false, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(round++);
    util::FakeClock a_clock;
    util::FakeClock b_clock;
    std::atomic<int> a_got{0};  // handshakes received; outlive the hosts
    std::atomic<int> b_got{0};
    auto a = Make("a" + suffix, kPrimaryPort, [&](NodeHostOptions& o) { o.clock = &a_clock; });
    auto b = Make("b" + suffix, kPrimaryPort, [&](NodeHostOptions& o) { o.clock = &b_clock; });
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    {
      ProtocolHandler a_proto(&a->host(), &a->tables(), {}, &a_clock);
      ProtocolHandler b_proto(&b->host(), &b->tables(), {}, &b_clock);
      a_proto.RegisterHandler(msg::kHandshake,
                              [&](const Message&, const p2p::PeerId&) { ++a_got; });
      b_proto.RegisterHandler(msg::kHandshake,
                              [&](const Message&, const p2p::PeerId&) { ++b_got; });
      a->SetOnPeerConnected([&](const PeerInfo& info) {
        (void)a_proto.SendMessage(info.id, a_proto.CreateMessage(msg::kHandshake));
      });
      b->SetOnPeerConnected([&](const PeerInfo& info) {
        (void)b_proto.SendMessage(info.id, b_proto.CreateMessage(msg::kHandshake));
      });
      if (c.a_dials) {
        Connect(*a, b->host());
      } else {
        Connect(*b, a->host());
      }

      NodeHost& first = c.a_first ? *a : *b;
      NodeHost& second = c.a_first ? *b : *a;
      util::FakeClock& first_clock = c.a_first ? a_clock : b_clock;
      util::FakeClock& second_clock = c.a_first ? b_clock : a_clock;
      std::atomic<int>& first_got = c.a_first ? a_got : b_got;
      std::atomic<int>& second_got = c.a_first ? b_got : a_got;
      ASSERT_TRUE(Eventually([&] {
        first_clock.Advance(kProtocolCheckDelay);
        return second_got.load() == 1;
      }));
      // The second side has the first one's entry before its own check has run.
      ASSERT_TRUE(second.tables().HasConnectedEntry(first.host().id()));
      EXPECT_EQ(second.protocol_checks(), 0u);
      ASSERT_TRUE(Eventually([&] {
        second_clock.Advance(kProtocolCheckDelay);
        return first_got.load() == 1;
      }));
      // Once per connection: later checks or clock steps send nothing more.
      for (int i = 0; i < 3; ++i) {
        a_clock.Advance(kProtocolCheckDelay);
        b_clock.Advance(kProtocolCheckDelay);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(a_got.load(), 1);
      EXPECT_EQ(b_got.load(), 1);
      a->SetOnPeerConnected({});
      b->SetOnPeerConnected({});
    }
    a->Close();
    b->Close();
  }
}

TEST_F(NodeHostTest, DisconnectRoutesNamedPeers) {
  std::atomic<int> disconnects{0};  // outlives the hosts: their closing reports disconnects too
  auto a = Make("a");
  auto val = Make("val");
  auto plain = Make("plain");
  auto nameless = Make("nameless");
  a->SetOnPeerDisconnected([&](const p2p::PeerId&) { ++disconnects; });
  for (auto* peer : {val.get(), plain.get(), nameless.get()}) ConnectSettled(*a, *peer);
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
  ASSERT_TRUE(Eventually([&] { return disconnects.load() == 3; })) << disconnects.load();
  // The plain peer waits in the queue; the validator is the mesh's (its immediate reconnect
  // dials 500 ms later); the nameless one is forgotten.
  EXPECT_TRUE(a->reconnector().IsQueued(plain->host().id()));
  EXPECT_FALSE(a->reconnector().IsQueued(val->host().id()));
  EXPECT_FALSE(a->reconnector().IsQueued(nameless->host().id()));
  EXPECT_EQ(a->ReconnectQueueSize(), 1u);
  EXPECT_TRUE(a->tables().GetKnownNodesCopy().empty());
  const uint64_t val_dials = net_.dial_attempts(val->host().id());
  util::Nanos advanced{0};
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::milliseconds(100));
    advanced += std::chrono::milliseconds(100);
    return a->host().IsProtected(val->host().id());
  }));
  EXPECT_TRUE(a->host().IsConnected(val->host().id()));
  EXPECT_EQ(net_.dial_attempts(val->host().id()), val_dials + 1);
  if (advanced < kReconnectFirstDelay) {
    EXPECT_EQ(net_.dial_attempts(plain->host().id()), 1u);  // only the test's own dial
  }

  // An explicit ban drops the queued reconnect at once.
  a->tables().BanPeer(plain->host().id(), std::chrono::minutes(5), "test");
  EXPECT_FALSE(a->reconnector().IsQueued(plain->host().id()));
  EXPECT_EQ(a->DiagnosticsSnapshot().at("reconnect_queue").as_uint64(), 0u);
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

TEST_F(NodeHostTest, LostNamedPeerIsRedialledByTheHostsOwnLoop) {
  auto a = Make("a");
  auto plain = Make("plain");
  ProtocolHandler plain_proto(&plain->host(), &plain->tables(), {}, &clock_);
  ConnectSettled(*a, *plain);
  PeerInfo info;
  info.id = plain->host().id();
  info.node_name = "plain";
  info.connected = true;
  a->tables().AddPeer(info);
  // Plain's own upkeep would dial a back once it has no peer, and a would then find the link
  // already up without dialling: only a's loop may restore it here.
  net_.FailDials(a->host().id(), -1);
  a->host().ClosePeer(plain->host().id());
  ASSERT_TRUE(Eventually([&] { return a->reconnector().IsQueued(plain->host().id()); }));
  const uint64_t dials = net_.dial_attempts(plain->host().id());
  util::Nanos advanced{0};
  ASSERT_TRUE(Eventually([&] {
    if (!a->reconnector().IsQueued(plain->host().id())) return true;
    clock_.Advance(std::chrono::milliseconds(250));
    advanced += std::chrono::milliseconds(250);
    return false;
  }));
  EXPECT_GE(advanced, kReconnectFirstDelay);
  EXPECT_TRUE(a->host().IsConnected(plain->host().id()));
  EXPECT_EQ(net_.dial_attempts(plain->host().id()), dials + 1);
  // The loop leaves the queue first and logs after, so the line may trail the test's check.
  EXPECT_TRUE(Eventually([&] {
    return CountLogs("Peer " + ShortId(plain->host().id()) +
                     " (plain) wiederverbunden (Versuch 1)") >= 1;
  }));
}

TEST_F(NodeHostTest, ManyDialersSettleBetweenTheMarksAndProtectedPeersStay) {
  constexpr int kDialers = 100;
  std::vector<std::unique_ptr<p2p::Host>> dialers;
  for (int i = 0; i < kDialers; ++i) {
    auto h = net_.NewHost(p2p::HostOptions{.clock = &clock_}).value();
    h->SetStreamHandler(std::string(kProtocolId), [](std::shared_ptr<p2p::Stream>) {});
    dialers.push_back(std::move(h));
  }
  // The two dialling last, which an unprotected trim would close first, are on seed hosts.
  auto ip_of = [](const p2p::Host& h) {
    const std::string text = h.ListenAddrs().front().ToString();  // "/ip4/<ip>/tcp/<port>"
    return text.substr(5, text.find("/tcp") - 5);
  };
  config::EnvSettings with_seeds;
  with_seeds.seed_hosts = {ip_of(*dialers[98]), ip_of(*dialers[99])};
  config::ScopedEnvSettings seeds_env{with_seeds};
  auto hub = Make("hub");
  for (auto& h : dialers) Connect(*hub, *h);
  // Named as their handshakes would name them; five are validators, which the mesh protects.
  std::vector<p2p::PeerId> validators;
  for (int i = 0; i < kDialers; ++i) {
    PeerInfo info;
    info.id = dialers[i]->id();
    info.node_name = "p" + std::to_string(i);
    info.role = i < 5 ? "validator" : "peer";
    info.connected = true;
    hub->tables().AddPeer(info);
    if (i < 5) {
      hub->ProtectPeer(info.id);
      validators.push_back(info.id);
    }
  }
  auto count = [&] { return hub->host().ConnectedPeers().size(); };
  EXPECT_EQ(count(), size_t{kDialers});
  // Past the grace period the connection manager trims to the low water. Its loop wakes on
  // the driven clock but runs on its own thread, so a loaded machine may trim some ticks late.
  for (int s = 0; s < 60; ++s) {
    clock_.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(std::chrono::milliseconds(100));
    return count() <= kPrimaryHighWater;
  }));
  // For the minutes after, the host dials none of the trimmed peers back.
  size_t most = 0;
  for (int s = 0; s < 240; ++s) {
    clock_.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    most = std::max(most, count());
  }
  EXPECT_GE(count(), kPrimaryLowWater);
  EXPECT_LE(most, kPrimaryHighWater);
  for (const p2p::PeerId& id : validators) EXPECT_TRUE(hub->host().IsConnected(id));
  EXPECT_TRUE(hub->host().IsConnected(dialers[98]->id()));
  EXPECT_TRUE(hub->host().IsConnected(dialers[99]->id()));
  EXPECT_EQ(hub->ReconnectQueueSize(), 0u);
  for (auto& d : dialers) d->Close();
}

TEST_F(NodeHostTest, NewHostDialsTheCachedPeersAtOnce) {
  auto cached = Make("cached");
  ASSERT_TRUE(SaveKnownPeers(tmp_.File("a"),
                             {{cached->GetMultiaddrs().front(),
                               util::TimeWithOffset::FromSysTime(clock_.Now()), 3, "validator"}},
                             &clock_)
                  .ok());
  const int line = CountLogs("Known Peers Cache: 1/1 verbunden");
  auto a = Make("a");
  // No clock movement: the round runs at construction.
  ASSERT_TRUE(Eventually([&] { return CountLogs("Known Peers Cache: 1/1 verbunden") > line; }));
  EXPECT_TRUE(a->host().IsConnected(cached->host().id()));
}

TEST_F(NodeHostTest, SecondaryHostLeavesDiscoveryAndMeshToThePrimary) {
  auto secondary = Make("zweit", 4002);
  ASSERT_TRUE(secondary->StartDiscovery().ok());
  secondary->StartValidatorMesh();
  EXPECT_GE(CountLogs("Sekundaerer lokaler P2P-Port 4002: Validator-Mesh deaktiviert (Port 4001 "
                      "uebernimmt)"),
            1);
  EXPECT_EQ(secondary->dht().mode(), p2p::kad::Mode::kClient);
  EXPECT_EQ(secondary->discovery().searches(), 0u);
  auto primary = Make("prim");
  EXPECT_EQ(primary->dht().mode(), p2p::kad::Mode::kServer);
  EXPECT_EQ(primary->dht().protocol(), "/zovuduv/kad/1.0.0");
  const int stopped = CountLogs("P2P-Host gestoppt");
  secondary->Close();
  secondary->Close();
  EXPECT_EQ(CountLogs("P2P-Host gestoppt"), stopped + 1);
}

// A offers its named peer b in a "peer_list"; c's handler learns the name, and a list naming
// a known name with another identity changes nothing.
TEST_F(NodeHostTest, PeerListReachesTheHandler) {
  auto a = Make("a");
  auto b = Make("b");
  auto c = Make("c");
  ProtocolHandler a_proto(&a->host(), &a->tables(), {}, &clock_);
  ProtocolHandler b_proto(&b->host(), &b->tables(), {}, &clock_);
  ProtocolHandler c_proto(&c->host(), &c->tables(), {}, &clock_);
  c->RegisterPeerExchange(c_proto);
  Connect(*a, b->host());
  Connect(*a, c->host());
  for (auto* peer : {b.get(), c.get()}) {
    PeerInfo info;
    info.id = peer->host().id();
    info.node_name = peer == b.get() ? "b" : "";
    info.connected = true;
    a->tables().AddPeer(info);
  }
  const int learned = CountLogs("PEX: 1 neue Peers von a gelernt");
  ASSERT_TRUE(a->BroadcastPeerExchange(a_proto).ok());
  ASSERT_TRUE(Eventually([&] { return c->tables().GetKnownPeerByNodeName("b").has_value(); }));
  EXPECT_EQ(c->tables().GetKnownPeerByNodeName("b")->id, b->host().id());
  EXPECT_FALSE(c->tables().GetKnownPeerByNodeName("c").has_value());
  ASSERT_TRUE(Eventually([&] { return CountLogs("PEX: 1 neue Peers von a gelernt") > learned; }));

  // The same name with the sender's identity: the first record stays.
  PeerExchangePayload forged;
  forged.peers.push_back({"b", a->host().id().ToString(), {"/ip4/10.9.0.66/tcp/4001"}, 0});
  auto m = a_proto.CreateMessage(msg::kPeerList, forged);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(a_proto.SendMessage(c->host().id(), m.value()).ok());
  PeerExchangePayload probe;
  probe.peers.push_back({"probe", testing::Peer(3).ToString(), {"/ip4/10.9.0.67/tcp/4001"}, 0});
  ASSERT_TRUE(
      a_proto.SendMessage(c->host().id(), a_proto.CreateMessage(msg::kPeerList, probe).value())
          .ok());
  // Messages of one stream are handled in order: once the probe is in, the forgery was seen.
  ASSERT_TRUE(Eventually([&] { return c->tables().GetKnownPeerByNodeName("probe").has_value(); }));
  EXPECT_EQ(c->tables().GetKnownPeerByNodeName("b")->id, b->host().id());
}

// Host 0 is the only address the seed list names; the others find each other through it and
// the DHT rendezvous, all by the hosts' own loops.
TEST_F(NodeHostTest, FiveHostsFindEachOtherFromOneSeedList) {
  auto seeds = std::make_shared<httpclient::FakeClient>();
  std::mutex mu;
  std::string seed_addr;  // empty until host 0 exists
  seeds->Handle("http://seed.test/api/network/seed-peers", [&](const httpclient::Request&) {
    std::lock_guard<std::mutex> l(mu);
    httpclient::Response r;
    r.status = 200;
    r.body = seed_addr.empty() ? "{\"peers\":[]}"
                               : "{\"peers\":[{\"multiaddr\":\"" + seed_addr + "\"}]}";
    return util::Result<httpclient::Response>(r);
  });
  std::vector<std::unique_ptr<NodeHost>> hosts;
  std::vector<std::unique_ptr<ProtocolHandler>> protos;
  for (int i = 0; i < 5; ++i) {
    hosts.push_back(Make("n" + std::to_string(i), kPrimaryPort, [&](NodeHostOptions& o) {
      o.http_client = seeds;
      o.seed_sources = [] {
        SeedSources s;
        s.network_mode = "controlled";
        s.seed_http_bases = {"http://seed.test"};
        return s;
      };
    }));
    protos.push_back(std::make_unique<ProtocolHandler>(
        &hosts.back()->host(), &hosts.back()->tables(), ProtocolLimits{}, &clock_));
    ASSERT_TRUE(hosts.back()->StartDiscovery().ok());
  }
  {
    std::lock_guard<std::mutex> l(mu);
    seed_addr = hosts[0]->GetMultiaddrs().front();
  }
  auto all_found = [&] {
    for (const auto& h : hosts) {
      if (h->tables().PeerCount() != hosts.size() - 1) return false;
    }
    return true;
  };
  util::Nanos elapsed{0};
  ASSERT_TRUE(Eventually(
      [&] {
        if (all_found()) return true;
        clock_.Advance(std::chrono::milliseconds(500));
        elapsed += std::chrono::milliseconds(500);
        return false;
      },
      std::chrono::seconds(60)))
      << "after " << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()
      << " s of clock time";
  EXPECT_GE(seeds->Count("http://seed.test/api/network/seed-peers"), 5);
  protos.clear();
}

// Two real TCP hosts, each in a network namespace of its own joined by a veth pair, find each
// other over mDNS alone.
class NetnsPair {
 public:
  NetnsPair() {
    const std::string tag = std::to_string(::getpid() % 100000);
    ns_ = {"zvmdns" + tag + "a", "zvmdns" + tag + "b"};
    const std::string va = "zv" + tag + "va", vb = "zv" + tag + "vb";
    const std::vector<std::string> cmds = {
        "ip netns add " + ns_[0],
        "ip netns add " + ns_[1],
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + ns_[0],
        "ip link set " + vb + " netns " + ns_[1],
        "ip -n " + ns_[0] + " addr add " + addr_[0] + "/24 dev " + va,
        "ip -n " + ns_[1] + " addr add " + addr_[1] + "/24 dev " + vb,
        "ip -n " + ns_[0] + " link set " + va + " up",
        "ip -n " + ns_[1] + " link set " + vb + " up",
        "ip -n " + ns_[0] + " link set lo up",
        "ip -n " + ns_[1] + " link set lo up",
    };
    if (::geteuid() != 0) {
      error_ = "not root";
      return;
    }
    for (const auto& c : cmds) {
      if (std::system((c + " >/dev/null 2>&1").c_str()) != 0) {
        error_ = "failed: " + c;
        return;
      }
    }
  }
  ~NetnsPair() {
    for (const auto& n : ns_) (void)std::system(("ip netns del " + n + " >/dev/null 2>&1").c_str());
  }
  const std::string& error() const { return error_; }
  const std::string& ns(int i) const { return ns_[i]; }
  const std::string& addr(int i) const { return addr_[i]; }

  // Moves the calling thread (and the threads it starts later) into namespace `i`.
  bool Enter(int i) const {
    const int fd = ::open(("/var/run/netns/" + ns_[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::vector<std::string> ns_;
  const std::string addr_[2] = {"10.77.0.1", "10.77.0.2"};
  std::string error_;
};

TEST(NodeHostNetnsTest, TwoTcpHostsFindEachOtherOverMdns) {
  NetnsPair pair;
  if (!pair.error().empty()) {
    GTEST_SKIP() << "network namespaces cannot be made here (needs root and `ip netns`): "
                 << pair.error();
  }
  config::ScopedEnvSettings env{config::EnvSettings{}};
  testsupport::TempDir tmp("nodehost-netns");
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  NodeHost* hosts[2] = {nullptr, nullptr};
  std::string errors[2];
  // Each host lives on a thread inside its namespace, so every socket and task it makes is
  // there too.
  auto run = [&](int i) {
    if (!pair.Enter(i)) {
      std::lock_guard<std::mutex> l(mu);
      errors[i] = "setns";
      cv.notify_all();
      return;
    }
    NodeHostOptions o;
    o.node_name = "n" + std::to_string(i);
    o.node_dir = tmp.File(o.node_name);
    o.listen_ip = pair.addr(i);
    o.seed_sources = [] { return SeedSources{}; };
    auto h = NodeHost::Create(std::move(o));
    if (!h.ok()) {
      std::lock_guard<std::mutex> l(mu);
      errors[i] = h.error().message();
      cv.notify_all();
      return;
    }
    auto host = std::move(h).value();
    ProtocolHandler proto(&host->host(), &host->tables());
    auto started = host->StartDiscovery();
    std::unique_lock<std::mutex> l(mu);
    if (!started.ok()) errors[i] = started.error().message();
    hosts[i] = host.get();
    cv.notify_all();
    cv.wait(l, [&] { return done; });
    hosts[i] = nullptr;
  };
  std::thread t0(run, 0), t1(run, 1);
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] {
      return (hosts[0] != nullptr || !errors[0].empty()) &&
             (hosts[1] != nullptr || !errors[1].empty());
    });
  }
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  if (errors[0].empty() && errors[1].empty()) {
    const p2p::PeerId id1 = hosts[1]->host().id();
    const p2p::PeerId id0 = hosts[0]->host().id();
    // Real time: mDNS asks at once and a second later; the protocol check takes 3 s.
    EXPECT_TRUE(Eventually(
        [&] {
          return hosts[0]->tables().HasConnectedEntry(id1) &&
                 hosts[1]->tables().HasConnectedEntry(id0);
        },
        std::chrono::seconds(30)));
  }
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_all();
  t0.join();
  t1.join();
}

}  // namespace
}  // namespace zovuduv::network
