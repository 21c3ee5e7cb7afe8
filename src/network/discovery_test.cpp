/*
 * Exercises discovery on in-memory hosts with a fake clock, so neither multicast nor real waiting
 * for ticks is needed. The tests of starting and of the loop call Start and watch the search
 * counter. The dialling tests skip Start and call HandlePeerFound or FindAndConnectPeers directly,
 * so no loop adds connections of its own, and then check the network's dial counts, the tables and
 * the callback counter.
 */
#include "network/discovery.h"

#include <gtest/gtest.h>

#include <atomic>

#include "network/protocol.h"
#include "network/test_support.h"
#include "p2p/mem_host.h"

namespace zovuduv::network {
namespace {

using namespace std::chrono_literals;
using testing::CountLogs;
using testing::Eventually;

// Takes the place of multicast mDNS: it counts the starts, keeps the service name and the handler,
// and hands back a silent service. The starter captures `this`, so the recorder must outlive every
// Discovery that may still call it.
struct MdnsRecorder {
  std::atomic<int> starts{0};
  std::string service;
  p2p::mdns::PeerFoundHandler handler;
  MdnsStarter Starter() {
    return
        [this](p2p::Host&, p2p::mdns::Options o,
               p2p::mdns::PeerFoundHandler h) -> util::Result<std::unique_ptr<p2p::mdns::Service>> {
          ++starts;
          service = o.service_name;
          handler = std::move(h);
          return std::unique_ptr<p2p::mdns::Service>(new testing::SilentMdns);
        };
  }
};

TEST(DiscoveryIntervalTest, FollowsTheConnectedPeers) {
  // The cases sit on both sides of each step, 0 and 1, 5 and 6, 7 and 8; 100 shows that the
  // interval does not grow past 60 s.
  const struct {
    size_t peers;
    int64_t seconds;
  } cases[] = {{0, 5}, {1, 15}, {5, 15}, {6, 30}, {7, 30}, {8, 60}, {100, 60}};
  for (const auto& c : cases) {
    EXPECT_EQ(DiscoveryInterval(c.peers), std::chrono::seconds(c.seconds)) << c.peers;
  }
}

// One host with tables, a DHT and (optionally) the node protocol.
struct Node {
  Node(p2p::MemNetwork& net, util::FakeClock& clock, std::string name,
       p2p::kad::Mode mode = p2p::kad::Mode::kServer)
      : host(net.NewHost(p2p::HostOptions{.clock = &clock}).value()),
        links(host.get()),
        tables(name, &links, &clock),
        dht(p2p::kad::Dht::Create(
                *host,
                p2p::kad::DhtOptions{.protocol_prefix = "/zovuduv", .mode = mode, .clock = &clock})
                .value()) {}
  // The DHT works over the host, so it is closed first.
  ~Node() {
    dht->Close();
    host->Close();
  }
  // The identity and addresses in the form a find delivers them, so a test can pass a node
  // straight to HandlePeerFound or dial it.
  p2p::AddrInfo Info() const { return {host->id(), host->ListenAddrs()}; }

  // Members are built in this order: `links` and `dht` take the host, and `tables` takes the
  // address of `links`, so the host must stay first.
  std::unique_ptr<p2p::Host> host;
  testing::HostLinks links;
  PeerTables tables;
  std::unique_ptr<p2p::kad::Dht> dht;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  // The result borrows the host, tables and DHT of `n`, so a test declares its nodes before it and
  // lets reverse destruction end the Discovery first. Each Discovery made here counts into the
  // same `mdns_` and `on_connected_`.
  std::unique_ptr<Discovery> Make(Node& n, bool primary = true, size_t peer_target = 0) {
    DiscoveryOptions o;
    o.primary = primary;
    o.peer_target = peer_target;
    o.node_name = n.tables.node_name();
    o.mdns = mdns_.Starter();
    o.on_connected = [this](const PeerInfo&) { ++on_connected_; };
    o.clock = &clock_;
    return std::make_unique<Discovery>(n.host.get(), &n.tables, n.dht.get(), std::move(o));
  }

  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
  MdnsRecorder mdns_;
  std::atomic<int> on_connected_{0};
};

TEST_F(DiscoveryTest, SecondaryHostStartsNothing) {
  Node n(net_, clock_, "zweit");
  auto d = Make(n, /*primary=*/false);
  // Compared as a difference, since the log may already hold the same line from elsewhere in the
  // run.
  const int before = CountLogs(
      "Sekundaerer lokaler P2P-Host: mDNS/DHT Discovery deaktiviert (primaerer Host uebernimmt)");
  ASSERT_TRUE(d->Start().ok());
  EXPECT_EQ(CountLogs("Sekundaerer lokaler P2P-Host: mDNS/DHT Discovery deaktiviert (primaerer "
                      "Host uebernimmt)"),
            before + 1);
  // Room for six 5 s ticks: a loop started by mistake would get the chance to search.
  clock_.Advance(30s);
  EXPECT_EQ(mdns_.starts.load(), 0);
  EXPECT_EQ(d->searches(), 0u);
}

TEST_F(DiscoveryTest, PrimaryStartsMdnsAndSearchesAtOnce) {
  Node n(net_, clock_, "prim");
  auto d = Make(n);
  ASSERT_TRUE(d->Start().ok());
  EXPECT_EQ(mdns_.starts.load(), 1);
  EXPECT_EQ(mdns_.service, "zovuduv-network");
  // The search runs on the loop's own task, so the test has to wait for it. The fake clock has not
  // moved, which shows that the search comes before the first sleep.
  ASSERT_TRUE(Eventually([&] { return d->searches() >= 1; }));
  ASSERT_TRUE(d->Start().ok());  // a second start changes nothing
  EXPECT_EQ(mdns_.starts.load(), 1);

  Node other(net_, clock_, "kaputt");
  // The options are filled by hand because Make always installs the recorder, whose start
  // succeeds.
  DiscoveryOptions o;
  o.mdns = [](p2p::Host&, p2p::mdns::Options,
              p2p::mdns::PeerFoundHandler) -> util::Result<std::unique_ptr<p2p::mdns::Service>> {
    return util::Error("kein Interface");
  };
  o.clock = &clock_;
  Discovery failing(other.host.get(), &other.tables, other.dht.get(), std::move(o));
  auto r = failing.Start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "mDNS start fehlgeschlagen: kein Interface");
}

// The loop searches at once, after the first 5 s tick, and then at the interval the peer count
// gives. Time moves in 1 s steps, so a late tick can only lower the count.
TEST_F(DiscoveryTest, LoopTicksFollowThePeerCount) {
  struct Case {
    size_t peers;
    int min_searches;
    int max_searches;
  };
  // Over 64 s: none -> every 5 s (13); eight or more -> at 0, 5 and then only at 65 s.
  for (const Case c : {Case{0, 10, 13}, Case{8, 2, 2}}) {
    SCOPED_TRACE(c.peers);
    Node n(net_, clock_, "loop");
    testing::FakeLinks links;
    // The loop takes its interval from these tables, filled with invented peers, while the host
    // itself has no connections. That sets the peer count without a single dial.
    PeerTables counted("loop", &links, &clock_);
    for (size_t i = 0; i < c.peers; ++i) {
      PeerInfo p;
      p.id = testing::Peer(static_cast<uint8_t>(i + 1));
      counted.AddPeer(p);
      links.live.insert(p.id);
    }
    DiscoveryOptions o;
    o.mdns = mdns_.Starter();
    o.clock = &clock_;
    Discovery d(n.host.get(), &counted, n.dht.get(), std::move(o));
    ASSERT_TRUE(d.Start().ok());
    // Time may move only after the first search; otherwise the loop's first sleep could begin late
    // and shift the ticks that follow.
    ASSERT_TRUE(Eventually([&] { return d.searches() == 1; }));
    // Ending at 64 s keeps the 65 s search of the eight-peer case out. Without peers the ticks at
    // 5, 10 and so on to 60 s give 12 searches, 13 with the first.
    for (int s = 0; s < 64; ++s) {
      // The short real sleep lets the loop's thread wake, search and go back to sleep before the
      // clock moves on.
      std::this_thread::sleep_for(2ms);
      clock_.Advance(1s);
    }
    // A search woken by the last step gets time to be counted before the upper bound is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_GE(d.searches(), static_cast<uint64_t>(c.min_searches));
    EXPECT_LE(d.searches(), static_cast<uint64_t>(c.max_searches));
    d.Stop();
  }
}

TEST_F(DiscoveryTest, OnlyTheSmallerIdentityDialsAnMdnsFind) {
  Node a(net_, clock_, "a");
  Node b(net_, clock_, "b");
  // With these handlers both hosts speak the node protocol; without them the dial would still
  // connect, but the peer would not enter the tables from HandlePeerFound.
  ProtocolHandler a_proto(a.host.get(), &a.tables, {}, &clock_);
  ProtocolHandler b_proto(b.host.get(), &b.tables, {}, &clock_);
  // The roles follow the same text comparison that HandlePeerFound makes, so the test holds
  // whichever node got the smaller identity.
  const bool a_smaller = a.host->id().ToString() < b.host->id().ToString();
  Node& small = a_smaller ? a : b;
  Node& large = a_smaller ? b : a;
  auto d_small = Make(small);
  auto d_large = Make(large);

  // The greater side and a find of oneself dial nothing.
  d_large->HandlePeerFound(small.Info());
  d_small->HandlePeerFound(small.Info());
  EXPECT_EQ(net_.dial_attempts(small.host->id()), 0u);
  EXPECT_FALSE(large.host->IsConnected(small.host->id()));

  d_small->HandlePeerFound(large.Info());
  EXPECT_EQ(net_.dial_attempts(large.host->id()), 1u);
  ASSERT_TRUE(small.host->IsConnected(large.host->id()));
  // The peer speaks the node protocol: it is in the tables at once.
  EXPECT_TRUE(small.tables.HasConnectedEntry(large.host->id()));
  // Both Discovery objects count into this one counter, so 1 also shows that the greater side ran
  // no callback.
  EXPECT_EQ(on_connected_.load(), 1);
  // Connected already: no second dial.
  d_small->HandlePeerFound(large.Info());
  EXPECT_EQ(net_.dial_attempts(large.host->id()), 1u);
  EXPECT_EQ(on_connected_.load(), 1);
}

TEST_F(DiscoveryTest, AHostAtItsPeerTargetDialsNoFind) {
  Node a(net_, clock_, "a");
  Node b(net_, clock_, "b");
  Node other(net_, clock_, "other");
  const bool a_smaller = a.host->id().ToString() < b.host->id().ToString();
  Node& small = a_smaller ? a : b;
  Node& large = a_smaller ? b : a;
  // The target is measured against the host's connections and not the tables, so a plain Connect
  // is enough to fill it.
  ASSERT_TRUE(small.host->Connect(other.Info()).ok());
  auto d = Make(small, true, /*peer_target=*/1);
  d->HandlePeerFound(large.Info());
  EXPECT_EQ(net_.dial_attempts(large.host->id()), 0u);
  // Below the target again, the next find is dialled.
  small.host->ClosePeer(other.host->id());
  // The close may take effect later, and until then a find would still meet a full host and be
  // dropped.
  ASSERT_TRUE(Eventually([&] { return !small.host->IsConnected(other.host->id()); }));
  d->HandlePeerFound(large.Info());
  EXPECT_TRUE(small.host->IsConnected(large.host->id()));
}

TEST_F(DiscoveryTest, MdnsFindOfAForeignPeerWaitsForTheProtocolCheck) {
  Node a(net_, clock_, "a");
  Node b(net_, clock_, "b");
  const bool a_smaller = a.host->id().ToString() < b.host->id().ToString();
  Node& small = a_smaller ? a : b;
  Node& large = a_smaller ? b : a;
  // Neither node has a ProtocolHandler, so the dial succeeds but the peer's protocol list lacks
  // the node protocol and the tables stay untouched.
  auto d = Make(small);
  d->HandlePeerFound(large.Info());
  EXPECT_TRUE(small.host->IsConnected(large.host->id()));
  EXPECT_FALSE(small.tables.HasConnectedEntry(large.host->id()));
  EXPECT_EQ(on_connected_.load(), 0);
}

TEST_F(DiscoveryTest, SearchDialsTheRendezvousAdvertisers) {
  Node hub(net_, clock_, "hub");
  Node a(net_, clock_, "a");
  // A client-mode advertiser (a secondary host's DHT) is never queried by lookups, so only
  // the search itself connects a to it.
  Node b(net_, clock_, "b", p2p::kad::Mode::kClient);
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(n->host->Connect(hub.Info()).ok());
    // Lookups and advertisements start from the routing table, so both nodes must know the hub
    // before either is tried.
    ASSERT_TRUE(Eventually([&] { return n->dht->routing_table().Contains(hub.host->id()); }));
  }
  auto d = Make(a);
  // Nobody advertises yet.
  EXPECT_EQ(d->FindAndConnectPeers(), 0);
  ASSERT_TRUE(b.dht->Advertise(kRendezvous).ok());
  // Storing the record connected b to a (a is among the nearest servers); the search must
  // make its own connection.
  a.host->ClosePeer(b.host->id());
  ASSERT_TRUE(Eventually([&] { return !a.host->IsConnected(b.host->id()); }));
  const int before = CountLogs("DHT Discovery: 1 neue Peers gefunden");
  EXPECT_EQ(d->FindAndConnectPeers(), 1);
  EXPECT_TRUE(a.host->IsConnected(b.host->id()));
  EXPECT_EQ(CountLogs("DHT Discovery: 1 neue Peers gefunden"), before + 1);
  EXPECT_GE(CountLogs("DHT Peer verbunden: " + b.host->id().ToString().substr(0, 12)), 1);
  // Connected peers are not dialled again.
  const uint64_t dials = net_.dial_attempts(b.host->id());
  EXPECT_EQ(d->FindAndConnectPeers(), 0);
  EXPECT_EQ(net_.dial_attempts(b.host->id()), dials);
}

}  // namespace
}  // namespace zovuduv::network
