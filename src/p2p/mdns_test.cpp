// mDNS on the loopback interface: the group is joined on 127.0.0.1 and multicast loops back
// to every socket of this machine. Each test uses a service name and port of its own, so
// parallel test runs and the machine's own responder do not meet.
#include "p2p/mdns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "p2p/crypto.h"

namespace zovuduv::p2p::mdns {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool Eventually(F pred, util::Nanos limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

PeerId RandomPeer() { return PeerId::FromPublicKey(PrivateKey::Generate().value().public_key()); }

std::string Unique(std::string_view prefix) {
  uint8_t b[6];
  EXPECT_TRUE(crypto::RandomBytes(b).ok());
  std::string out(prefix);
  for (uint8_t x : b) out.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[x % 36]);
  return out;
}

uint16_t RandomPort() {
  std::random_device rd;
  return static_cast<uint16_t>(20000 + rd() % 40000);
}

// A UDP socket; `Receive` waits up to `timeout` for one datagram.
class UdpSocket {
 public:
  explicit UdpSocket(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpSocket() { close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  bool SendTo(std::span<const uint8_t> data, const char* ip, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip, &to.sin_addr);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
  }
  std::optional<std::vector<uint8_t>> Receive(util::Nanos timeout) {
    pollfd p{fd_, POLLIN, 0};
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Whether a datagram sent to the group on 127.0.0.1 comes back to a member socket.
std::string LoopbackMulticastProblem(uint16_t port) {
  UdpSocket r(port);
  if (!r.ok()) return "cannot bind the test port";
  ip_mreq mreq{};
  inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
  if (setsockopt(r.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    return "cannot join 224.0.0.251 on 127.0.0.1";
  }
  UdpSocket s;
  in_addr lo{};
  inet_pton(AF_INET, "127.0.0.1", &lo);
  const int one = 1;
  setsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  setsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
  const uint8_t probe[] = {'p', 'r', 'o', 'b', 'e'};
  for (int i = 0; i < 3; ++i) {
    if (!s.SendTo(probe, "224.0.0.251", port)) return "cannot send to 224.0.0.251 via lo";
    if (auto got = r.Receive(1s); got && got->size() == sizeof probe) return "";
  }
  return "multicast on 127.0.0.1 does not loop back";
}

// Collects what a service reports.
struct Found {
  std::mutex mu;
  std::map<PeerId, std::vector<Multiaddr>> peers;
  PeerFoundHandler Handler() {
    return [this](const AddrInfo& info) {
      std::lock_guard lock(mu);
      peers[info.id] = info.addrs;
    };
  }
  std::optional<std::vector<Multiaddr>> Get(const PeerId& id) {
    std::lock_guard lock(mu);
    auto it = peers.find(id);
    if (it == peers.end()) return std::nullopt;
    return it->second;
  }
};

class MdnsService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string problem = LoopbackMulticastProblem(port_); !problem.empty()) {
      GTEST_SKIP() << "no multicast on the loopback interface here: " << problem;
    }
  }

  std::unique_ptr<Host> NewHost() {
    HostOptions opts;
    opts.listen_addrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
    return NewTcpHost(PrivateKey::Generate().value(), std::move(opts)).value();
  }

  Options ServiceOptions(uint16_t port) const {
    Options o;
    o.service_name = service_;
    o.port = port;
    o.interfaces = {"127.0.0.1"};
    return o;
  }

  const uint16_t port_ = RandomPort();
  const std::string service_ = Unique("zovuduv-test-");
};

TEST_F(MdnsService, TwoHostsFindEachOtherOnTheLoopbackInterface) {
  auto ha = NewHost(), hb = NewHost();
  Found fa, fb;
  auto a = Service::Start(*ha, ServiceOptions(port_), fa.Handler());
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = Service::Start(*hb, ServiceOptions(port_), fb.Handler());
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ((*a)->peer_name().size(), kPeerNameLength);
  EXPECT_NE((*a)->peer_name(), (*b)->peer_name());

  ASSERT_TRUE(Eventually([&] { return fa.Get(hb->id()) && fb.Get(ha->id()); }));
  EXPECT_EQ(*fa.Get(hb->id()), hb->ListenAddrs());
  EXPECT_EQ(*fb.Get(ha->id()), ha->ListenAddrs());
  // A node hears its own answers but never reports itself.
  EXPECT_FALSE(fa.Get(ha->id()));

  // The addresses are dialable as announced.
  auto c = ha->Connect({hb->id(), *fa.Get(hb->id())});
  EXPECT_TRUE(c.ok()) << c.error().message();
  (*a)->Close();
  (*b)->Close();
}

TEST_F(MdnsService, AnswersALegacyUnicastQuestionDirectly) {
  auto host = NewHost();
  // A port of its own, so no other socket shares the unicast datagrams.
  auto svc = Service::Start(*host, ServiceOptions(0), nullptr);
  ASSERT_TRUE(svc.ok()) << svc.error().message();

  UdpSocket client;
  Message q = BuildQuery(service_ + ".local");
  q.id = 0x4242;
  ASSERT_TRUE(client.SendTo(EncodeMessage(q).value(), "127.0.0.1", (*svc)->port()));
  auto got = client.Receive(10s);
  ASSERT_TRUE(got.has_value()) << "no answer";
  auto resp = DecodeMessage(*got);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->id, 0x4242);
  EXPECT_TRUE(resp->is_response());
  ASSERT_EQ(resp->questions.size(), 1u);
  ASSERT_EQ(resp->answers.size(), 1u);
  EXPECT_EQ(resp->answers[0].target, (*svc)->peer_name() + "." + service_ + ".local");
  for (const auto& rr : resp->additionals) EXPECT_LE(rr.ttl, 10u);
  const auto peers = PeersFromResponse(*resp, service_ + ".local", "");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, host->id());
  EXPECT_EQ(peers[0].addrs, host->ListenAddrs());

  // A question for another service gets no answer.
  Message other = BuildQuery("_other._udp.local");
  ASSERT_TRUE(client.SendTo(EncodeMessage(other).value(), "127.0.0.1", (*svc)->port()));
  EXPECT_FALSE(client.Receive(500ms).has_value());
}

TEST(MdnsResponse, CarriesDnsaddrStringsAndReadsBackAsPeers) {
  const PeerId self = RandomPeer();
  const std::vector<Multiaddr> addrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001").value(),
                                        Multiaddr::Parse("/ip6/::1/tcp/4001").value()};
  const Message m = BuildResponse("_p2p._udp.local", "abc._p2p._udp.local", self, addrs, 120);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].type, kTypePtr);
  EXPECT_EQ(m.answers[0].name, "_p2p._udp.local");
  EXPECT_EQ(m.answers[0].target, "abc._p2p._udp.local");
  ASSERT_EQ(m.additionals.size(), 1u);
  EXPECT_EQ(m.additionals[0].txt,
            (std::vector<std::string>{"dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + self.ToString(),
                                      "dnsaddr=/ip6/::1/tcp/4001/p2p/" + self.ToString()}));

  const auto decoded = DecodeMessage(EncodeMessage(m).value()).value();
  auto peers = PeersFromResponse(decoded, "_P2P._udp.local", "other._p2p._udp.local");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, self);
  EXPECT_EQ(peers[0].addrs, addrs);
  // Our own instance is not a peer; neither is another service's.
  EXPECT_TRUE(PeersFromResponse(decoded, "_p2p._udp.local", "ABC._p2p._udp.local").empty());
  EXPECT_TRUE(PeersFromResponse(decoded, "_other._udp.local", "").empty());
}

TEST(MdnsResponse, SkipsStringsThatAreNoDialableMultiaddrOfAPeer) {
  const PeerId p1 = RandomPeer(), p2 = RandomPeer();
  Message m;
  m.flags = kFlagResponse;
  ResourceRecord txt;
  txt.type = kTypeTxt;
  txt.name = "one._p2p._udp.local";
  txt.txt = {"dnsaddr=/ip4/10.0.0.1/tcp/1",                       // no peer ID
             "dnsaddr=/garbage",                                  // no multiaddr
             "other=/ip4/10.0.0.1/tcp/1/p2p/" + p1.ToString(),    // another key
             "DNSADDR=/ip4/10.0.0.2/tcp/2/p2p/" + p1.ToString(),  // keys ignore case
             "dnsaddr=/p2p/" + p2.ToString()};                    // no transport address
  m.answers.push_back(txt);
  txt.name = "deeper.one._p2p._udp.local";  // not an instance of the service
  txt.txt = {"dnsaddr=/ip4/10.0.0.3/tcp/3/p2p/" + p2.ToString()};
  m.additionals.push_back(txt);

  const auto peers = PeersFromResponse(m, "_p2p._udp.local", "");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, p1);
  EXPECT_EQ(peers[0].addrs, std::vector{Multiaddr::Parse("/ip4/10.0.0.2/tcp/2").value()});
}

TEST(MdnsResponse, StaysWithinTheSizeLimits) {
  const PeerId self = RandomPeer();
  std::vector<Multiaddr> many;
  for (int i = 0; i < 200; ++i) {
    many.push_back(Multiaddr::Parse("/ip4/10.0." + std::to_string(i) + ".1/tcp/4001").value());
  }
  const Message m = BuildResponse("_p2p._udp.local", "abc._p2p._udp.local", self, many, 120);
  auto bytes = EncodeMessage(m);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_LE(bytes->size(), kMaxMessageSize);
  EXPECT_GT(m.additionals[0].txt.size(), 50u);
  EXPECT_LT(m.additionals[0].txt.size(), 200u);
}

}  // namespace
}  // namespace zovuduv::p2p::mdns
