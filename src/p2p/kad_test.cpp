// DHT nodes on TCP hosts at 127.0.0.1 with ephemeral ports.
#include "p2p/kad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>

#include "p2p/multistream.h"
#include "p2p/varint.h"

namespace zovuduv::p2p::kad {
namespace {

using namespace std::chrono_literals;

constexpr char kRendezvous[] = "zovuduv-rendezvous-v1";

template <typename F>
bool Eventually(F pred, util::Nanos limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::set<PeerId> Ids(const std::vector<AddrInfo>& infos) {
  std::set<PeerId> out;
  for (const AddrInfo& i : infos) out.insert(i.id);
  return out;
}

struct Node {
  std::unique_ptr<Host> host;
  std::unique_ptr<Dht> dht;
  AddrInfo info() const { return {host->id(), host->ListenAddrs()}; }
};

class DhtNetwork : public ::testing::Test {
 protected:
  ~DhtNetwork() override {
    // DHTs go before their hosts, both before the clock their tasks sleep on.
    for (Node& n : nodes_) n.dht.reset();
    for (Node& n : nodes_) n.host.reset();
    scoped_clock_.reset();
  }

  // The process clock becomes a fake one for the hosts and DHTs made after this (their
  // socket time limits stay on real time).
  void UseFakeClock() { scoped_clock_ = std::make_unique<util::ScopedClock>(&clock_); }

  // On `clock` when given (by default the process clock).
  std::unique_ptr<Host> NewHost(util::Clock* clock = nullptr) {
    HostOptions opts;
    opts.listen_addrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
    if (clock != nullptr) {
      opts.clock = clock;
      // A jump of the clock past an unanswered keep-alive ping would end the connection.
      opts.keepalive_interval = util::Nanos::zero();
    }
    auto host = NewTcpHost(PrivateKey::Generate().value(), std::move(opts));
    EXPECT_TRUE(host.ok()) << host.error().message();
    return host.ok() ? std::move(host).value() : nullptr;
  }

  Node& AddNode(Mode mode, std::vector<AddrInfo> bootstrap = {}, util::Clock* clock = nullptr) {
    Node n;
    n.host = NewHost(clock);
    DhtOptions opts;
    if (clock != nullptr) opts.clock = clock;
    opts.protocol_prefix = "/zovuduv";
    opts.mode = mode;
    opts.bootstrap_peers = std::move(bootstrap);
    opts.rpc_timeout = 10s;
    opts.query_timeout = 30s;
    auto dht = Dht::Create(*n.host, opts);
    EXPECT_TRUE(dht.ok()) << dht.error().message();
    n.dht = std::move(dht).value();
    nodes_.push_back(std::move(n));
    return nodes_.back();
  }

  // A server node, then `n - 1` servers bootstrapping from it alone.
  void StartNetwork(size_t n) {
    AddNode(Mode::kServer);
    const AddrInfo seed = nodes_[0].info();
    for (size_t i = 1; i < n; ++i) {
      Node& node = AddNode(Mode::kServer, {seed});
      auto r = node.dht->Bootstrap();
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }

  std::set<PeerId> OthersThan(size_t i, size_t n) const {
    std::set<PeerId> out;
    for (size_t j = 0; j < n; ++j) {
      if (j != i) out.insert(nodes_[j].host->id());
    }
    return out;
  }

  util::FakeClock clock_;
  std::unique_ptr<util::ScopedClock> scoped_clock_;
  std::deque<Node> nodes_;
};

TEST_F(DhtNetwork, FiveHostsFindEachOtherFromOneBootstrapPeer) {
  StartNetwork(5);
  // Every node ends up with every other server in its table, though only the first one was
  // named to it.
  for (size_t i = 0; i < 5; ++i) {
    const auto want = OthersThan(i, 5);
    EXPECT_TRUE(Eventually([&] {
      auto closest = nodes_[i].dht->GetClosestPeers(std::vector<uint8_t>{1, 2, 3});
      if (!closest.ok()) return false;
      const auto peers = nodes_[i].dht->routing_table().Peers();
      return Ids(*closest) == want && std::set<PeerId>(peers.begin(), peers.end()) == want;
    })) << "node "
        << i;
  }

  // A peer we are neither connected to nor know an address of is found, with its address,
  // through the others.
  Node& a = nodes_[1];
  Node& b = nodes_[4];
  a.host->ClosePeer(b.host->id());
  ASSERT_TRUE(Eventually([&] { return !a.host->IsConnected(b.host->id()); }));
  a.host->peer_store().ClearAddrs(b.host->id());
  ASSERT_TRUE(a.host->peer_store().Addrs(b.host->id()).empty());
  auto found = a.dht->FindPeer(b.host->id());
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->id, b.host->id());
  EXPECT_NE(std::find(found->addrs.begin(), found->addrs.end(), b.host->ListenAddrs()[0]),
            found->addrs.end());
}

TEST_F(DhtNetwork, HostsFindEachOtherThroughProviderRecordsOfTheRendezvousText) {
  StartNetwork(5);
  for (Node& n : nodes_) {
    auto r = n.dht->Advertise(kRendezvous);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_GE(*r, 1u);
  }
  // A client that never advertised finds all of them too; nobody finds it.
  Node& client = AddNode(Mode::kClient, {nodes_[0].info()});
  ASSERT_TRUE(client.dht->Bootstrap().ok());

  for (size_t i = 0; i < nodes_.size(); ++i) {
    const auto want = OthersThan(i, 5);
    EXPECT_TRUE(Eventually([&] {
      auto peers = nodes_[i].dht->FindPeers(kRendezvous, 0);
      return peers.ok() && Ids(*peers) == want;
    })) << "node "
        << i;
  }
  auto some = client.dht->FindPeers(kRendezvous, 2);
  ASSERT_TRUE(some.ok()) << some.error().message();
  EXPECT_EQ(some->size(), 2u);
  for (const AddrInfo& p : *some) EXPECT_FALSE(p.addrs.empty()) << p.id.ToString();

  // The record points at the namespace's multihash, not at the text.
  auto by_key = nodes_[2].dht->FindProviders(NamespaceKey(kRendezvous), 0);
  ASSERT_TRUE(by_key.ok());
  EXPECT_EQ(by_key->size(), 5u);  // itself included
  auto none = nodes_[2].dht->FindPeers("another-namespace", 0);
  EXPECT_TRUE(!none.ok() || none->empty());
}

TEST_F(DhtNetwork, ProviderRecordsExpireUnlessAdvertisedAgain) {
  UseFakeClock();
  StartNetwork(3);
  const PeerId keeps = nodes_[1].host->id(), stops = nodes_[2].host->id();
  ASSERT_TRUE(nodes_[1].dht->Advertise(kRendezvous).ok());
  ASSERT_TRUE(nodes_[2].dht->Advertise(kRendezvous).ok());
  nodes_[2].dht->StopAdvertising(kRendezvous);
  auto providers = [&] {
    auto r = nodes_[0].dht->FindProviders(NamespaceKey(kRendezvous), 0);
    return r.ok() ? Ids(*r) : std::set<PeerId>();
  };
  EXPECT_EQ(providers(), (std::set{keeps, stops}));

  // Past the 48 h lifetime only the peer that kept advertising (every 22 h) is left, on
  // every node that held the records.
  clock_.Advance(std::chrono::hours(48) + 1s);
  EXPECT_TRUE(Eventually([&] { return providers() == std::set{keeps}; }));
}

// The serving node's host and DHT run on a fake clock of their own, the asking host on the
// real one: the provider record and the address announced with it expire when the server's
// clock passes their lifetimes (30 min for the address in the peer store, 48 h for the
// record), with no real waiting.
TEST_F(DhtNetwork, ProviderRecordAndItsAddressExpireOnTheServersClock) {
  Node& server = AddNode(Mode::kServer, {}, &clock_);
  auto asker = NewHost();
  ASSERT_TRUE(asker->Connect(server.info()).ok());
  const std::string protos[] = {"/zovuduv/kad/1.0.0"};
  auto round_trip = [&](const std::vector<Message>& requests) -> util::Result<Message> {
    ZV_ASSIGN_OR_RETURN(auto s, asker->NewStream(server.host->id(), protos));
    s->SetDeadline(Deadline(s->clock(), 20s));
    for (const Message& m : requests) ZV_RETURN_IF_ERROR(WriteLengthPrefixed(*s, EncodeMessage(m)));
    ZV_ASSIGN_OR_RETURN(auto data, ReadLengthPrefixed(*s, kMaxMessageSize));
    s->Close();
    return DecodeMessage(data);
  };
  const auto key = NamespaceKey("expiry-test");
  const auto announced = Multiaddr::Parse("/ip4/127.0.0.1/tcp/4999").value();
  Message add;
  add.type = MessageType::kAddProvider;
  add.key = key;
  add.provider_peers = {{asker->id(), {announced}, ConnectionType::kConnected}};
  Message get;
  get.type = MessageType::kGetProviders;
  get.key = key;
  auto has = [](const std::vector<Multiaddr>& addrs, const Multiaddr& a) {
    return std::find(addrs.begin(), addrs.end(), a) != addrs.end();
  };

  auto fresh = round_trip({add, get});
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  ASSERT_EQ(fresh->provider_peers.size(), 1u);
  EXPECT_TRUE(has(fresh->provider_peers[0].addrs, announced));
  EXPECT_TRUE(has(server.host->peer_store().Addrs(asker->id()), announced));
  // Identify (on the server's clock too) is done before the clock jumps.
  ASSERT_TRUE(Eventually(
      [&] { return has(server.host->peer_store().Addrs(asker->id()), asker->ListenAddrs()[0]); }));

  clock_.Advance(30min + 1s);
  auto later = round_trip({get});
  ASSERT_TRUE(later.ok()) << later.error().message();
  ASSERT_EQ(later->provider_peers.size(), 1u);
  EXPECT_EQ(later->provider_peers[0].id, asker->id());
  EXPECT_FALSE(has(later->provider_peers[0].addrs, announced));
  const auto kept = server.host->peer_store().Addrs(asker->id());
  EXPECT_FALSE(has(kept, announced));
  // What identify learnt over the open connection lives as long as the connection.
  EXPECT_TRUE(has(kept, asker->ListenAddrs()[0]));

  clock_.Advance(48h - 30min);
  auto expired = round_trip({get});
  ASSERT_TRUE(expired.ok()) << expired.error().message();
  EXPECT_TRUE(expired->provider_peers.empty());
  EXPECT_TRUE(asker->IsConnected(server.host->id()));
}

TEST_F(DhtNetwork, BootstrapAloneIsFineButUnreachablePeersAreReported) {
  Node& first = AddNode(Mode::kServer);
  EXPECT_TRUE(first.dht->Bootstrap().ok());

  AddrInfo gone;
  {
    auto h = NewHost();
    gone = {h->id(), h->ListenAddrs()};
  }
  Node& lost = AddNode(Mode::kServer, {gone});
  auto r = lost.dht->Bootstrap();
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(lost.dht->routing_table().size(), 0u);
}

TEST_F(DhtNetwork, ClientsUseTheDhtButStayOutOfRoutingTables) {
  Node& server = AddNode(Mode::kServer);
  Node& client = AddNode(Mode::kClient, {server.info()});
  ASSERT_TRUE(client.dht->Bootstrap().ok());
  EXPECT_TRUE(client.dht->routing_table().Contains(server.host->id()));

  const std::string proto = "/zovuduv/kad/1.0.0";
  const auto protos = client.host->Protocols();
  EXPECT_EQ(std::count(protos.begin(), protos.end(), proto), 0);
  const auto server_protos = server.host->Protocols();
  EXPECT_EQ(std::count(server_protos.begin(), server_protos.end(), proto), 1);
  const std::string want[] = {proto};
  auto s = server.host->NewStream(client.host->id(), want);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(multistream::ErrNoProtocol())) << s.error().message();

  // A server joining later is probed and admitted; by then the client's probe (queued
  // first) is long done, and it did not get the client in.
  Node& late = AddNode(Mode::kServer, {server.info()});
  ASSERT_TRUE(late.dht->Bootstrap().ok());
  ASSERT_TRUE(Eventually([&] { return server.dht->routing_table().Contains(late.host->id()); }));
  EXPECT_FALSE(server.dht->routing_table().Contains(client.host->id()));
  EXPECT_FALSE(late.dht->routing_table().Contains(client.host->id()));

  // Switching to server mode offers the protocol.
  client.dht->SetMode(Mode::kServer);
  const auto now = client.host->Protocols();
  EXPECT_EQ(std::count(now.begin(), now.end(), proto), 1);
}

// A DHT server of a test's own making: it answers FIND_NODE with no closer peers and ends
// the stream of an ADD_PROVIDER as the case says once it has read the message.
TEST_F(DhtNetwork, ProvideCountsARecordOnceWrittenAndClosedHoweverTheServerEndsTheStream) {
  enum class Server { kClosesAtEnd, kResetsAtEnd, kRefusesTheProtocol };
  const struct {
    const char* name;
    Server server;
    bool delivered;
  } cases[] = {
      {"closes on meeting our close", Server::kClosesAtEnd, true},
      // As other implementations do: it looks for a next message, meets our close
      // and resets.
      {"resets on meeting our close", Server::kResetsAtEnd, true},
      // It answers the lookup, then drops the protocol before the record comes.
      {"refuses the protocol", Server::kRefusesTheProtocol, false},
  };
  const std::string proto = "/zovuduv/kad/1.0.0";
  const auto key = NamespaceKey("provide-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> records{0};
    std::unique_ptr<Host> server = NewHost();
    Host* host = server.get();
    server->SetStreamHandler(proto, [&, host](std::shared_ptr<Stream> s) {
      s->SetDeadline(Deadline(s->clock(), 20s));
      bool added = false;
      for (;;) {
        auto data = ReadLengthPrefixed(*s, kMaxMessageSize);
        if (!data.ok()) {
          if (added && c.server == Server::kResetsAtEnd) {
            s->Reset();
          } else {
            s->Close();
          }
          return;
        }
        auto msg = DecodeMessage(*data);
        if (!msg.ok()) return s->Reset();
        if (msg->type == MessageType::kAddProvider) {
          added = true;
          ++records;
          continue;
        }
        if (c.server == Server::kRefusesTheProtocol && msg->key == key) {
          host->RemoveStreamHandler(proto);
        }
        Message answer;
        answer.type = msg->type;
        answer.key = msg->key;
        if (!WriteLengthPrefixed(*s, EncodeMessage(answer)).ok()) return s->Reset();
      }
    });
    Node& node = AddNode(Mode::kClient, {{server->id(), server->ListenAddrs()}});
    ASSERT_TRUE(node.dht->Bootstrap().ok());
    ASSERT_TRUE(node.dht->routing_table().Contains(server->id()));

    auto r = node.dht->Provide(key);
    if (c.delivered) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, 1u);
      EXPECT_EQ(records.load(), 1);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(records.load(), 0);
    }
    server.reset();
  }
}

// A host without a DHT speaking raw messages to a server.
class DhtServerWire : public DhtNetwork {
 protected:
  void SetUp() override {
    AddNode(Mode::kServer);
    raw_ = NewHost();
    ASSERT_TRUE(raw_->Connect(nodes_[0].info()).ok());
  }
  void TearDown() override { raw_.reset(); }

  std::shared_ptr<Stream> Open() {
    const std::string protos[] = {"/zovuduv/kad/1.0.0"};
    auto s = raw_->NewStream(nodes_[0].host->id(), protos);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return nullptr;
    (*s)->SetDeadline(Deadline((*s)->clock(), 20s));
    return *s;
  }
  static util::Result<Message> RoundTrip(Stream& s, const Message& m) {
    ZV_RETURN_IF_ERROR(WriteLengthPrefixed(s, EncodeMessage(m)));
    ZV_ASSIGN_OR_RETURN(auto data, ReadLengthPrefixed(s, kMaxMessageSize));
    return DecodeMessage(data);
  }
  std::unique_ptr<Host> raw_;
};

TEST_F(DhtServerWire, AnswersSeveralRequestsOnOneStream) {
  auto s = Open();
  ASSERT_TRUE(s);
  Message ping;
  ping.type = MessageType::kPing;
  auto a = RoundTrip(*s, ping);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->type, MessageType::kPing);
  Message find;
  find.type = MessageType::kFindNode;
  find.key = raw_->id().bytes();
  auto b = RoundTrip(*s, find);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->type, MessageType::kFindNode);
  EXPECT_TRUE(b->closer_peers.empty());  // the server knows no one but the asker
}

TEST_F(DhtServerWire, ResetsTheStreamOnBadInputAndKeepsServing) {
  Message put;
  put.type = MessageType::kPutValue;
  put.key = {1};
  put.record = Record{{1}, {2}, ""};
  Message bad_key;
  bad_key.type = MessageType::kGetProviders;
  bad_key.key = {0x12, 0x20, 0x01};  // a multihash shorter than it says
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;  // written as they are
  } cases[] = {
      {"length above 1 MiB", EncodeUvarint(kMaxMessageSize + 1)},
      {"not a protobuf", {0x02, 0xff, 0xff}},
      {"unknown message type", {0x02, 0x08, 0x09}},
      {"PUT_VALUE",
       [&] {
         auto b = EncodeMessage(put);
         auto out = EncodeUvarint(b.size());
         out.insert(out.end(), b.begin(), b.end());
         return out;
       }()},
      {"provider key no multihash",
       [&] {
         auto b = EncodeMessage(bad_key);
         auto out = EncodeUvarint(b.size());
         out.insert(out.end(), b.begin(), b.end());
         return out;
       }()},
  };
  for (const auto& c : cases) {
    auto s = Open();
    ASSERT_TRUE(s) << c.name;
    ASSERT_TRUE(s->Write(c.bytes).ok()) << c.name;
    uint8_t buf[16];
    auto r = s->Read(buf);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrStreamReset())) << c.name << ": " << r.error().message();
  }
  Message ping;
  ping.type = MessageType::kPing;
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(RoundTrip(*s, ping).ok());
}

TEST_F(DhtServerWire, StoresOnlyTheSendersOwnProviderRecord) {
  const auto key = NamespaceKey("wire-test");
  const auto addr = Multiaddr::Parse("/ip4/127.0.0.1/tcp/4999").value();
  auto other = PeerId::FromPublicKey(PrivateKey::Generate().value().public_key());

  auto s = Open();
  ASSERT_TRUE(s);
  Message add;
  add.type = MessageType::kAddProvider;
  add.key = key;
  add.provider_peers.push_back({other, {addr}, ConnectionType::kConnected});
  // ADD_PROVIDER gets no answer: the next message read is the answer to GET_PROVIDERS.
  ASSERT_TRUE(WriteLengthPrefixed(*s, EncodeMessage(add)).ok());
  Message get;
  get.type = MessageType::kGetProviders;
  get.key = key;
  auto a = RoundTrip(*s, get);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->type, MessageType::kGetProviders);
  EXPECT_TRUE(a->provider_peers.empty());

  add.provider_peers = {{raw_->id(), {addr}, ConnectionType::kConnected}};
  ASSERT_TRUE(WriteLengthPrefixed(*s, EncodeMessage(add)).ok());
  auto b = RoundTrip(*s, get);
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_EQ(b->provider_peers.size(), 1u);
  EXPECT_EQ(b->provider_peers[0].id, raw_->id());
  const auto& addrs = b->provider_peers[0].addrs;
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), addr), addrs.end());
  auto found = nodes_[0].dht->FindPeers("wire-test", 0);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(Ids(*found), std::set<PeerId>{raw_->id()});
}

}  // namespace
}  // namespace zovuduv::p2p::kad
