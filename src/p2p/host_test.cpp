// Hosts on 127.0.0.1 with ephemeral ports, talking the full stack to each other.
#include "p2p/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "p2p/identify.h"
#include "p2p/multistream.h"
#include "p2p/noise.h"
#include "p2p/test_peers.h"
#include "p2p/varint.h"
#include "p2p/yamux.h"
#include "testsupport/sanitizers.h"
#include "util/clock.h"

namespace zovuduv::p2p {
namespace {

using namespace std::chrono_literals;

using testing::Echo;
using testing::Eventually;
using testing::kEcho;

std::unique_ptr<Host> MakeHost(HostOptions opts = {}) {
  opts.listen_addrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
  auto host = NewTcpHost(PrivateKey::Generate().value(), std::move(opts));
  EXPECT_TRUE(host.ok()) << host.error().message();
  return std::move(host).value();
}

AddrInfo InfoOf(Host& h) { return {h.id(), h.ListenAddrs()}; }

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Records connection events and the threads they arrive on.
struct EventLog {
  std::mutex mu;
  std::vector<std::pair<bool, ConnInfo>> seen;
  std::vector<std::thread::id> threads;
  NetworkNotifiee Notifiee() {
    return {[this](const ConnInfo& c) { Add(true, c); },
            [this](const ConnInfo& c) { Add(false, c); }};
  }
  void Add(bool connected, const ConnInfo& c) {
    std::lock_guard lock(mu);
    seen.emplace_back(connected, c);
    threads.push_back(std::this_thread::get_id());
  }
  size_t Count(bool connected) {
    std::lock_guard lock(mu);
    return std::count_if(seen.begin(), seen.end(), [&](auto& e) { return e.first == connected; });
  }
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = MakeHost();
    b_ = MakeHost();
    b_->SetStreamHandler(kEcho, Echo);
  }
  void Connect() {
    auto r = a_->Connect(InfoOf(*b_));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(*r, b_->id());
  }
  std::shared_ptr<Stream> Open(std::string_view protocol = kEcho,
                               util::Nanos timeout = kDefaultStreamTimeout) {
    const std::string protos[] = {std::string(protocol)};
    auto s = a_->NewStream(b_->id(), protos, timeout);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }
  // Declared before the hosts, which may still deliver events (a disconnect at tear-down)
  // until they are destroyed.
  EventLog ea_, eb_;
  std::unique_ptr<Host> a_, b_;
};

TEST_F(HostTest, ConnectAuthenticatesBothSidesAndNotifiesOnAnotherTask) {
  EventLog& ea = ea_;
  EventLog& eb = eb_;
  a_->Subscribe(ea.Notifiee());
  b_->Subscribe(eb.Notifiee());
  Connect();
  EXPECT_TRUE(a_->IsConnected(b_->id()));
  ASSERT_TRUE(Eventually([&] { return b_->IsConnected(a_->id()); }));
  auto conns = b_->ConnsToPeer(a_->id());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].direction, Direction::kInbound);
  EXPECT_EQ(a_->ConnsToPeer(b_->id())[0].remote_addr, b_->ListenAddrs()[0]);

  ASSERT_TRUE(Eventually([&] { return ea.Count(true) == 1 && eb.Count(true) == 1; }));
  {
    std::lock_guard lock(ea.mu);
    EXPECT_EQ(ea.seen[0].second.remote_peer, b_->id());
    EXPECT_NE(ea.threads[0], std::this_thread::get_id());
  }
  // A second Connect reuses the connection.
  ASSERT_TRUE(a_->Connect(InfoOf(*b_)).ok());
  EXPECT_EQ(a_->ConnsToPeer(b_->id()).size(), 1u);

  a_->ClosePeer(b_->id());
  EXPECT_TRUE(Eventually([&] { return ea.Count(false) == 1 && eb.Count(false) == 1; }));
  EXPECT_FALSE(a_->IsConnected(b_->id()));
}

TEST_F(HostTest, DialWithWrongPeerIdFails) {
  const PeerId wrong = PeerId::FromPublicKey(PrivateKey::Generate().value().public_key());
  auto r = a_->Connect({wrong, b_->ListenAddrs()});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(noise::ErrPeerIdMismatch())) << r.error().message();
  EXPECT_FALSE(a_->IsConnected(b_->id()));
  EXPECT_FALSE(a_->IsConnected(wrong));
  EXPECT_TRUE(Eventually([&] { return b_->ConnectedPeers().empty(); }));

  // The same via a full multiaddr with a wrong /p2p/ part.
  auto addr = b_->ListenAddrs()[0].WithPeerId(wrong);
  auto infos = AddrInfosFromMultiaddrs(std::span(&addr, 1)).value();
  EXPECT_FALSE(a_->Connect(infos[0]).ok());
}

TEST_F(HostTest, UnknownProtocolIsRefusedWithNa) {
  Connect();
  const std::string unknown[] = {"/nope/1.0.0"};
  auto s = a_->NewStream(b_->id(), unknown);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(multistream::ErrNoProtocol())) << s.error().message();
  // The next proposal is taken after the refusal.
  const std::string both[] = {"/nope/1.0.0", kEcho};
  auto s2 = a_->NewStream(b_->id(), both);
  ASSERT_TRUE(s2.ok()) << s2.error().message();
  EXPECT_EQ((*s2)->protocol(), kEcho);
  EXPECT_TRUE(a_->IsConnected(b_->id()));
}

// Identify runs on connecting, not on a timer: the hosts' clock stands until the push, whose
// delay is the only time that passes.
TEST(HostIdentifyTest, FillsPeerStoreAtOnceAndPushesNewProtocolsAfterTheDelay) {
  util::FakeClock clock;
  HostOptions opts;
  opts.clock = &clock;
  opts.keepalive_interval = util::Nanos::zero();  // no pings that need the clock to move
  auto a = MakeHost(opts);
  auto b = MakeHost(opts);
  b->SetStreamHandler(kEcho, Echo);
  // Each host's connection trimming is what sleeps on the clock while nothing else does.
  ASSERT_TRUE(Eventually([&] { return clock.parked() == 2; }));
  auto r = a->Connect(InfoOf(*b));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto has = [&](Host& h, const PeerId& peer, std::string_view p) {
    auto list = h.peer_store().Protocols(peer);
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  ASSERT_TRUE(Eventually([&] { return has(*a, b->id(), kEcho); }));
  EXPECT_TRUE(has(*a, b->id(), kPingProtocol));
  auto addrs = a->peer_store().Addrs(b->id());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), b->ListenAddrs()[0]), addrs.end());
  EXPECT_EQ(a->peer_store().GetMetadata(b->id(), "AgentVersion"), "zovuduv");
  // The other direction too: b identified a.
  ASSERT_TRUE(Eventually([&] { return has(*b, a->id(), kIdentifyProtocol); }));
  auto a_addrs = b->peer_store().Addrs(a->id());
  EXPECT_NE(std::find(a_addrs.begin(), a_addrs.end(), a->ListenAddrs()[0]), a_addrs.end());

  // The push waits for its delay on the clock, then tells the peer.
  b->SetStreamHandler("/test/late/1.0.0", Echo);
  ASSERT_TRUE(Eventually([&] { return clock.parked() == 3; }));
  EXPECT_FALSE(has(*a, b->id(), "/test/late/1.0.0"));
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return has(*a, b->id(), "/test/late/1.0.0"); }));
  a.reset();
  b.reset();
}

TEST(HostAddrsTest, UnspecifiedListenAddressIsHandedOutAsDialableOnes) {
  HostOptions opts;
  opts.listen_addrs = {Multiaddr::Parse("/ip4/0.0.0.0/tcp/0").value()};
  auto host = NewTcpHost(PrivateKey::Generate().value(), std::move(opts));
  ASSERT_TRUE(host.ok()) << host.error().message();
  const std::vector<Multiaddr> bound = (*host)->ListenAddrs();
  ASSERT_EQ(bound.size(), 1u);
  const std::string port = bound[0].ToString().substr(bound[0].ToString().rfind('/'));

  const std::vector<Multiaddr> addrs = (*host)->Addrs();
  ASSERT_FALSE(addrs.empty());
  bool loopback = false;
  for (const Multiaddr& a : addrs) {
    const std::string text = a.ToString();
    EXPECT_FALSE(text.starts_with("/ip4/0.0.0.0/")) << text;
    EXPECT_TRUE(text.ends_with("/tcp" + port)) << text;
    loopback = loopback || text == "/ip4/127.0.0.1/tcp" + port;
  }
  EXPECT_TRUE(loopback);

  // The loopback one reaches the host, under its identity.
  auto dialer = MakeHost();
  auto r =
      dialer->Connect({(*host)->id(), {Multiaddr::Parse("/ip4/127.0.0.1/tcp" + port).value()}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (*host)->id());
}

TEST_F(HostTest, PingMeasuresRoundTrip) {
  Connect();
  auto rtt = Ping(*a_, b_->id());
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();
  EXPECT_GT(rtt->count(), 0);
  EXPECT_LT(*rtt, 3s);
}

// A peer that allows one outbound ping stream at a time counts a stream until the
// responder's close has arrived, and refuses a new one whose protocol is agreed while the
// last one still counts. Its close follows the pong at once, with nothing between; the
// responder's close must then be on the wire before anything of the next stream.
TEST_F(HostTest, BackToBackPingsFromAPeerAllowingOnePingStreamAtATime) {
  Connect();
  constexpr int kPings = 2000;
  const std::string protos[] = {std::string(kPingProtocol)};
  std::shared_ptr<Stream> last;
  int refused = 0, failed = 0;
  for (int i = 0; i < kPings; ++i) {
    auto s = a_->NewStream(b_->id(), protos);
    ASSERT_TRUE(s.ok()) << s.error().message();
    if (last) {
      // Frames arrive in order: the responder's close of the last stream, if it came before
      // the answers that ended this negotiation, has been applied by now.
      last->SetReadDeadline(last->clock().MonotonicNow());
      uint8_t byte;
      auto r = last->Read({&byte, 1});
      if (r.ok() || !r.error().Is(ErrEof())) ++refused;
      last->Close();
    }
    (*s)->SetDeadline(Deadline((*s)->clock(), 10s));
    const auto ping = Pattern(32, i);
    std::vector<uint8_t> pong(32);
    if (!(*s)->Write(ping).ok() || !ReadFull(**s, pong).ok() || pong != ping ||
        !(*s)->CloseWrite().ok()) {
      ++failed;
    }
    last = *s;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(refused, 0) << "of " << kPings;
}

TEST_F(HostTest, HundredConcurrentStreamsMoveMoreThanAWindowEachWay) {
  Connect();
  constexpr int kStreams = 100;
  // Beyond the initial window either way, so every stream needs window updates.
  constexpr size_t kSize =
      testsupport::kThreadSanitizer ? yamux::kInitialWindow + (64 << 10) : size_t{1} << 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      // A hundred negotiations at once on a loaded machine (and under the race checker) may
      // take longer than the usual 10 s; the limit is not what this test is about.
      auto s = Open(kEcho, 60s);
      if (!s) return;
      s->SetDeadline(Deadline(s->clock(), 60s));
      const auto data = Pattern(kSize, i);
      std::thread writer([&] {
        EXPECT_TRUE(s->Write(data).ok());
        EXPECT_TRUE(s->CloseWrite().ok());
      });
      std::vector<uint8_t> back(kSize);
      auto r = ReadFull(*s, back);
      writer.join();
      EXPECT_TRUE(r.ok()) << r.error().message();
      uint8_t extra;
      EXPECT_TRUE(s->Read({&extra, 1}).error().Is(ErrEof()));
      if (r.ok() && back == data) ++good;
      s->Close();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kStreams);
  // No window was overrun: a violation would have ended the connection.
  EXPECT_TRUE(a_->IsConnected(b_->id()));
  EXPECT_TRUE(Eventually([&] { return a_->NumStreams(b_->id()) == 0; }));
  EXPECT_TRUE(Eventually([&] { return b_->NumStreams(a_->id()) == 0; }));
}

TEST_F(HostTest, ClosingAndResettingFreeStreamsOnBothSides) {
  Connect();
  // Let identify finish so that only our streams are counted.
  ASSERT_TRUE(Eventually([&] { return !a_->peer_store().Protocols(b_->id()).empty(); }));
  ASSERT_TRUE(
      Eventually([&] { return a_->NumStreams(b_->id()) == 0 && b_->NumStreams(a_->id()) == 0; }));
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 10; ++i) {
    auto s = Open();
    ASSERT_NE(s, nullptr);
    const uint8_t byte = 42;
    ASSERT_TRUE(s->Write({&byte, 1}).ok());
    uint8_t got;
    ASSERT_TRUE(ReadFull(*s, {&got, 1}).ok());
    streams.push_back(s);
  }
  EXPECT_EQ(a_->NumStreams(b_->id()), 10u);
  for (int i = 0; i < 10; ++i) {
    if (i % 2 == 0) {
      streams[i]->Close();
    } else {
      streams[i]->Reset();
    }
  }
  EXPECT_TRUE(Eventually([&] { return a_->NumStreams(b_->id()) == 0; }));
  EXPECT_TRUE(Eventually([&] { return b_->NumStreams(a_->id()) == 0; }));
  uint8_t b;
  EXPECT_TRUE(streams[1]->Read({&b, 1}).error().Is(ErrStreamReset()));
  EXPECT_TRUE(streams[0]->Write({&b, 1}).error().Is(ErrStreamClosed()));
}

// A TCP relay that flips one byte of the dialler's traffic once `flip_at` bytes went through.
class FlippingProxy {
 public:
  FlippingProxy(const Multiaddr& target, size_t flip_at) : flip_at_(flip_at) {
    const auto& c = target.components();
    target_port_ = static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_thread_ = std::thread([this] { Run(); });
  }
  ~FlippingProxy() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    for (int fd : {in_fd_.load(), out_fd_.load()}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    accept_thread_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : {in_fd_.load(), out_fd_.load()}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Multiaddr addr() const { return Multiaddr::FromTcp("127.0.0.1", port_).value(); }
  bool flipped() const { return flipped_; }

 private:
  void Run() {
    const int in = ::accept(listen_fd_, nullptr, nullptr);
    if (in < 0) return;
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(target_port_);
    if (::connect(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(in);
      ::close(out);
      return;
    }
    in_fd_ = in;
    out_fd_ = out;
    pumps_.emplace_back([this, in, out] { Pump(in, out, true); });
    pumps_.emplace_back([this, in, out] { Pump(out, in, false); });
  }
  void Pump(int from, int to, bool flip) {
    uint8_t buf[16384];
    size_t total = 0;
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (flip && !flipped_ && total + n > flip_at_) {
        buf[flip_at_ - total] ^= 0x01;
        flipped_ = true;
      }
      total += n;
      if (::send(to, buf, n, MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  size_t flip_at_;
  uint16_t target_port_ = 0, port_ = 0;
  int listen_fd_ = -1;
  std::atomic<int> in_fd_{-1}, out_fd_{-1};
  std::atomic<bool> flipped_{false};
  std::thread accept_thread_;
  std::vector<std::thread> pumps_;
};

TEST_F(HostTest, FlippedByteInATransportFrameEndsTheConnection) {
  FlippingProxy proxy(b_->ListenAddrs()[0], 32 * 1024);
  EventLog& eb = eb_;
  b_->Subscribe(eb.Notifiee());
  auto r = a_->Connect({b_->id(), {proxy.addr()}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->SetDeadline(Deadline(s->clock(), 20s));
  // Far more than the flip offset, so the damaged frame is sent and followed by others.
  const auto data = Pattern(256 * 1024, 7);
  (void)s->Write(data);
  std::vector<uint8_t> back(data.size());
  auto got = ReadFull(*s, back);
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(got.ok() && back == data);
  EXPECT_TRUE(proxy.flipped());
  EXPECT_TRUE(Eventually([&] { return eb.Count(false) == 1; }));
  EXPECT_TRUE(Eventually([&] { return !a_->IsConnected(b_->id()); }));
}

// A hand-driven dialler over a plain socket: upgrades with the public building blocks, then
// misbehaves at the Yamux layer.
class RawPeer {
 public:
  // Dials 127.0.0.1:`port` from `source` (any loopback address) or the default one.
  explicit RawPeer(uint16_t port, const char* source = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (source != nullptr) {
      EXPECT_EQ(::inet_pton(AF_INET, source, &sa.sin_addr), 1);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { ::close(fd_); }

  // `early` goes out with the muxer proposal, in the same Noise message.
  util::Result<> Upgrade(const PeerId& remote, std::span<const uint8_t> early = {}) {
    multistream::Dialer security({std::string(noise::kProtocolId)});
    ZV_RETURN_IF_ERROR(Negotiate(security, /*secure=*/false));
    ZV_ASSIGN_OR_RETURN(auto hs,
                        noise::Handshake::Create(PrivateKey::Generate().value(), true, remote));
    ZV_ASSIGN_OR_RETURN(auto m1, hs->Write());
    Send(m1);
    ZV_ASSIGN_OR_RETURN(auto m2, ReadNoise());
    ZV_RETURN_IF_ERROR(hs->Read(m2));
    ZV_ASSIGN_OR_RETURN(auto m3, hs->Write());
    Send(m3);
    keys_ = hs->Split();
    multistream::Dialer muxer({std::string(yamux::kProtocolId)});
    return Negotiate(muxer, /*secure=*/true, early);
  }
  void SendSecure(std::span<const uint8_t> plain) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(noise::EncryptFrames(*keys_.send, plain, &out).ok());
    Send(out);
  }
  // The data of Yamux stream `id` up to its FIN; frames of other streams are skipped.
  util::Result<std::vector<uint8_t>> ReadStreamToFin(uint32_t id) {
    std::vector<uint8_t> data;
    for (;;) {
      ZV_RETURN_IF_ERROR(FillSecure(yamux::kHeaderSize));
      ZV_ASSIGN_OR_RETURN(auto h, yamux::DecodeHeader(std::span<const uint8_t, yamux::kHeaderSize>(
                                      plain_.data(), yamux::kHeaderSize)));
      const size_t body = h.type == yamux::kData ? h.length : 0;
      ZV_RETURN_IF_ERROR(FillSecure(yamux::kHeaderSize + body));
      if (h.stream_id == id) {
        data.insert(data.end(), plain_.begin() + yamux::kHeaderSize,
                    plain_.begin() + yamux::kHeaderSize + body);
      }
      plain_.erase(plain_.begin(), plain_.begin() + yamux::kHeaderSize + body);
      if (h.stream_id == id && (h.flags & yamux::kRst)) return util::Error("stream reset");
      if (h.stream_id == id && (h.flags & yamux::kFin)) return data;
    }
  }
  // Decrypted bytes until the server closes (or the receive timeout).
  std::vector<uint8_t> DrainSecure() {
    std::vector<uint8_t> all = std::move(plain_);
    for (;;) {
      auto frame = ReadNoise();
      if (!frame.ok()) return all;
      auto n = keys_.recv->DecryptInPlace(*frame);
      if (!n.ok()) return all;
      all.insert(all.end(), frame->begin(), frame->begin() + *n);
    }
  }

 private:
  void Send(std::span<const uint8_t> b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  util::Result<> ReadExact(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return util::Error("closed");
      p += r;
      n -= static_cast<size_t>(r);
    }
    return util::Ok();
  }
  util::Result<std::vector<uint8_t>> ReadNoise() {
    uint8_t len[2];
    ZV_RETURN_IF_ERROR(ReadExact(len, 2));
    std::vector<uint8_t> msg((len[0] << 8) | len[1]);
    ZV_RETURN_IF_ERROR(ReadExact(msg.data(), msg.size()));
    return msg;
  }
  util::Result<> FillSecure(size_t n) {
    while (plain_.size() < n) {
      ZV_ASSIGN_OR_RETURN(auto frame, ReadNoise());
      ZV_ASSIGN_OR_RETURN(size_t got, keys_.recv->DecryptInPlace(frame));
      plain_.insert(plain_.end(), frame.begin(), frame.begin() + got);
    }
    return util::Ok();
  }
  util::Result<std::string> ReadMessage(bool secure) {
    for (;;) {
      std::vector<uint8_t>& buf = secure ? plain_ : raw_;
      size_t used = 0;
      ZV_ASSIGN_OR_RETURN(auto m, multistream::TryParseMessage(buf, &used));
      if (m) {
        buf.erase(buf.begin(), buf.begin() + used);
        return *m;
      }
      if (secure) {
        ZV_ASSIGN_OR_RETURN(auto frame, ReadNoise());
        ZV_ASSIGN_OR_RETURN(size_t n, keys_.recv->DecryptInPlace(frame));
        plain_.insert(plain_.end(), frame.begin(), frame.begin() + n);
      } else {
        uint8_t b;
        ZV_RETURN_IF_ERROR(ReadExact(&b, 1));
        raw_.push_back(b);
      }
    }
  }
  util::Result<> Negotiate(multistream::Dialer& d, bool secure,
                           std::span<const uint8_t> early = {}) {
    auto out = d.Start();
    out.insert(out.end(), early.begin(), early.end());
    if (secure) {
      SendSecure(out);
    } else {
      Send(out);
    }
    for (;;) {
      ZV_ASSIGN_OR_RETURN(auto msg, ReadMessage(secure));
      ZV_ASSIGN_OR_RETURN(auto step, d.OnMessage(msg));
      if (step.done) return util::Ok();
    }
  }

  int fd_;
  noise::HandshakeResult keys_;
  std::vector<uint8_t> raw_, plain_;
};

TEST_F(HostTest, PeerOverrunningTheWindowGetsGoAwayAndIsDisconnected) {
  EventLog& eb = eb_;
  b_->Subscribe(eb.Notifiee());
  const Multiaddr listen = b_->ListenAddrs()[0];
  const auto& c = listen.components();
  RawPeer peer(static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]));
  auto up = peer.Upgrade(b_->id());
  ASSERT_TRUE(up.ok()) << up.error().message();
  ASSERT_TRUE(Eventually([&] { return eb.Count(true) == 1; }));

  std::vector<uint8_t> frame(yamux::kHeaderSize);
  const uint32_t too_much = yamux::kInitialWindow + 1;
  yamux::EncodeHeader({yamux::kVersion, yamux::kData, yamux::kSyn, 1, too_much}, frame.data());
  frame.resize(frame.size() + too_much, 0x55);
  peer.SendSecure(frame);

  // Somewhere in what the host sent before closing is a GO_AWAY with a protocol error.
  const auto got = peer.DrainSecure();
  bool go_away = false;
  for (size_t pos = 0; pos + yamux::kHeaderSize <= got.size();) {
    auto h = yamux::DecodeHeader(
        std::span<const uint8_t, yamux::kHeaderSize>(got.data() + pos, yamux::kHeaderSize));
    ASSERT_TRUE(h.ok());
    if (h->type == yamux::kGoAway && h->length == yamux::kProtocolError) go_away = true;
    pos += yamux::kHeaderSize + (h->type == yamux::kData ? h->length : 0);
  }
  EXPECT_TRUE(go_away);
  EXPECT_TRUE(Eventually([&] { return eb.Count(false) == 1; }));
}

uint16_t PortOf(const Multiaddr& addr) {
  const auto& c = addr.components();
  return static_cast<uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
}

// Raises the soft limit of open files to `want`; false when the hard limit is lower.
bool RaiseFileLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// 1,100 sockets from one address that connect and never speak, more than the connection
// cap: they get a budget of their own and a few KiB each, and an honest peer from another
// address completes its upgrade in the middle of them.
TEST(HostFloodTest, SilentSocketsFromOneAddressLeaveRoomForAnHonestDialer) {
  constexpr size_t kSilent = 1100;
  constexpr rlim_t kFiles = 2 * kSilent + 512;  // both ends of each socket, and the rest
  if (!RaiseFileLimit(kFiles)) {
    GTEST_SKIP() << "needs " << kFiles << " open files; RLIMIT_NOFILE's hard limit is lower";
  }
  const HostOptions opts;
  EventLog events;  // outlives the host, whose notifications may still be on their way
  auto host = MakeHost(opts);
  host->Subscribe(events.Notifiee());
  const uint16_t port = PortOf(host->ListenAddrs()[0]);
  const size_t rss_before = ResidentBytes();

  std::vector<pollfd> silent;
  struct Closer {
    std::vector<pollfd>& fds;
    ~Closer() {
      for (const pollfd& p : fds) ::close(p.fd);
    }
  } closer{silent};
  for (size_t i = 0; i < kSilent; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << "socket " << i;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    silent.push_back({fd, POLLIN, 0});
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "socket " << i;
  }
  // The host speaks first on an admitted socket (its multistream header) and closes a
  // refused one at once: wait until each has shown which it is.
  size_t admitted = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (admitted + refused < kSilent && std::chrono::steady_clock::now() < until) {
    ASSERT_GE(::poll(silent.data(), silent.size(), 100), 0);
    for (pollfd& p : silent) {
      if (p.events == 0 || p.revents == 0) continue;
      uint8_t byte;
      (::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? admitted : refused)++;
      p.events = 0;  // done with; poll still reports errors, which the check above skips
    }
  }
  ASSERT_EQ(admitted + refused, kSilent);
  EXPECT_EQ(admitted, opts.max_pending_inbound_per_addr);
  const auto stats = host->PendingUpgrades();
  EXPECT_EQ(stats.connections, admitted);
  EXPECT_LE(stats.buffer_bytes, admitted * 8 * 1024);
  if (!testsupport::kResidentMemoryInflated) {
    const size_t rss = ResidentBytes();
    EXPECT_LT(rss - std::min(rss, rss_before), size_t{100} << 20);
  }

  RawPeer honest(port, "127.0.0.2");
  auto up = honest.Upgrade(host->id());
  ASSERT_TRUE(up.ok()) << up.error().message();
  ASSERT_TRUE(Eventually([&] { return events.Count(true) == 1; }));
  const auto peers = host->ConnectedPeers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(host->ConnsToPeer(peers[0]).at(0).remote_addr.ToString().rfind("/ip4/127.0.0.2/", 0),
            0u);
}

// 1,000 sockets that connect and never speak, from 40 addresses: each address gets only its
// share of the pending budget, the oldest pending handshake gives way to a newer one once the
// budget is full, and an honest host dialling in the middle of them completes its upgrade.
TEST(HostFloodTest, SilentSocketsFromManyAddressesLeaveRoomForAnHonestDial) {
  constexpr size_t kAddresses = 40;
  constexpr size_t kSilent = 1000;
  constexpr rlim_t kFiles = 2 * kSilent + 512;
  if (!RaiseFileLimit(kFiles)) {
    GTEST_SKIP() << "needs " << kFiles << " open files; RLIMIT_NOFILE's hard limit is lower";
  }
  const HostOptions opts;
  ASSERT_GT(kAddresses * opts.max_pending_inbound_per_addr, opts.max_pending_inbound);
  EventLog events;
  auto host = MakeHost(opts);
  host->Subscribe(events.Notifiee());
  const uint16_t port = PortOf(host->ListenAddrs()[0]);

  std::vector<pollfd> silent;
  struct Closer {
    std::vector<pollfd>& fds;
    ~Closer() {
      for (const pollfd& p : fds) ::close(p.fd);
    }
  } closer{silent};
  for (size_t i = 0; i < kSilent; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << "socket " << i;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 10 + static_cast<uint32_t>(i % kAddresses));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    silent.push_back({fd, POLLIN, 0});
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "socket " << i;
  }
  // Every socket shows what became of it: the host's first bytes (taken in) or its close.
  size_t seen = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (seen < kSilent && std::chrono::steady_clock::now() < until) {
    ASSERT_GE(::poll(silent.data(), silent.size(), 100), 0);
    for (pollfd& p : silent) {
      if (p.events == 0 || p.revents == 0) continue;
      ++seen;
      p.events = 0;
    }
  }
  ASSERT_EQ(seen, kSilent);
  EXPECT_LE(host->PendingUpgrades().connections, opts.max_pending_inbound);

  auto honest = MakeHost();
  ASSERT_TRUE(honest->Connect(InfoOf(*host)).ok());
  ASSERT_TRUE(Eventually([&] { return events.Count(true) == 1; }));
  EXPECT_EQ(host->ConnectedPeers(), std::vector<PeerId>{honest->id()});
  EXPECT_LE(host->PendingUpgrades().connections, opts.max_pending_inbound);
}

// A dialler may send its first Yamux frames with the muxer proposal, in one Noise message
// far larger than the upgrade's first read buffer: the buffer grows keeping what it holds,
// the frames reach the session, and once upgraded the connection holds no upgrade buffer.
TEST_F(HostTest, FramesSentWithTheMuxerProposalInOneLargeMessageAreServed) {
  RawPeer peer(PortOf(b_->ListenAddrs()[0]));
  const auto payload = Pattern(40 * 1024, 11);
  std::vector<uint8_t> stream = multistream::Dialer({kEcho}).Start();
  stream.insert(stream.end(), payload.begin(), payload.end());
  std::vector<uint8_t> early(yamux::kHeaderSize);
  yamux::EncodeHeader({yamux::kVersion, yamux::kData, yamux::kSyn | yamux::kFin, 1,
                       static_cast<uint32_t>(stream.size())},
                      early.data());
  early.insert(early.end(), stream.begin(), stream.end());
  ASSERT_TRUE(peer.Upgrade(b_->id(), early).ok());

  // The echo follows the listener's header and its confirmation of the protocol.
  auto back = peer.ReadStreamToFin(1);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_GT(back->size(), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), back->end() - payload.size()));
  EXPECT_EQ(b_->PendingUpgrades().connections, 0u);
  EXPECT_EQ(b_->PendingUpgrades().buffer_bytes, 0u);
}

// A stream handler or a notification that throws is a fault of its own task: the host logs
// it and keeps serving streams, connections and events. One io thread, so a fault that ended
// it would stop the host.
TEST(HostFaultTest, ThrowingHandlerAndNotifieeLeaveTheHostServing) {
  constexpr char kThrow[] = "/test/throw/1.0.0";
  // Declared before the host: its events (the disconnects when a and c go) may still arrive
  // until it is destroyed.
  std::atomic<int> handler_faults{0};
  std::atomic<int> notifiee_faults{0};
  EventLog eb;
  HostOptions opts;
  opts.io_threads = 1;
  auto b = MakeHost(opts);
  b->SetStreamHandler(kEcho, Echo);
  b->SetStreamHandler(kThrow, [&](std::shared_ptr<Stream>) {
    ++handler_faults;
    throw std::runtime_error("handler fault");
  });
  b->Subscribe(eb.Notifiee());
  b->Subscribe({[&](const ConnInfo&) {
                  ++notifiee_faults;
                  throw std::runtime_error("notifiee fault");
                },
                nullptr});

  auto a = MakeHost(), c = MakeHost();
  for (Host* h : {a.get(), c.get()}) {
    ASSERT_TRUE(h->Connect(InfoOf(*b)).ok());
    for (int i = 0; i < 3; ++i) {
      const std::string throwing[] = {kThrow};
      auto s = h->NewStream(b->id(), throwing);
      ASSERT_TRUE(s.ok()) << s.error().message();
      (*s)->SetDeadline(Deadline((*s)->clock(), 10s));
      ASSERT_TRUE((*s)->Write(std::vector<uint8_t>{1}).ok());
      // The faulting handler's stream is closed, not left open.
      uint8_t byte;
      auto r = (*s)->Read({&byte, 1});
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(ErrEof())) << r.error().message();
    }
    const std::string echo[] = {kEcho};
    auto s = h->NewStream(b->id(), echo);
    ASSERT_TRUE(s.ok()) << s.error().message();
    (*s)->SetDeadline(Deadline((*s)->clock(), 10s));
    const auto data = Pattern(256 * 1024, 3);
    ASSERT_TRUE((*s)->Write(data).ok());
    ASSERT_TRUE((*s)->CloseWrite().ok());
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(ReadFull(**s, back).ok());
    EXPECT_EQ(back, data);
  }
  EXPECT_EQ(handler_faults.load(), 6);
  // Both connects reached the notifiees, the faulting one included; a later disconnect is
  // still delivered.
  EXPECT_TRUE(Eventually([&] { return eb.Count(true) == 2 && notifiee_faults.load() == 2; }));
  c->ClosePeer(b->id());
  EXPECT_TRUE(Eventually([&] { return eb.Count(false) == 1; }));
}

TEST(HostDialTest, SilentListenerHitsTheDialTimeout) {
  // Accepts TCP but never speaks.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto host = MakeHost();
  const PeerId someone = PeerId::FromPublicKey(PrivateKey::Generate().value().public_key());
  DialOptions opts;
  opts.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r =
      host->Connect({someone, {Multiaddr::FromTcp("127.0.0.1", ntohs(sa.sin_port)).value()}}, opts);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A stop request aborts a dial as well.
  std::stop_source stop;
  opts.timeout = 30s;
  opts.stop = stop.get_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start2 = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      host->Connect({someone, {Multiaddr::FromTcp("127.0.0.1", ntohs(sa.sin_port)).value()}}, opts)
          .ok());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start2, 5s);
  ::close(fd);
}

TEST(HostConnManagerTest, TrimsUnprotectedPeersAboveHighWater) {
  HostOptions opts;
  // The marks bound the unprotected connections: two of them, one above high water.
  opts.conn_manager = {0, 1, util::Nanos::zero()};
  auto hub = MakeHost(opts);
  auto b = MakeHost(), c = MakeHost(), d = MakeHost();
  hub->Protect(b->id(), "validator");
  for (Host* h : {b.get(), c.get(), d.get()}) ASSERT_TRUE(hub->Connect(InfoOf(*h)).ok());
  EXPECT_TRUE(Eventually([&] { return hub->ConnectedPeers().size() == 1; }));
  EXPECT_TRUE(hub->IsConnected(b->id()));
  EXPECT_FALSE(hub->Unprotect(b->id(), "validator"));
  EXPECT_FALSE(hub->IsProtected(b->id()));
}

TEST(HostCloseTest, CloseWakesBlockedHandlersAndRefusesNewWork) {
  auto a = MakeHost(), b = MakeHost();
  std::atomic<bool> handler_returned{false};
  b->SetStreamHandler(kEcho, [&](std::shared_ptr<Stream> s) {
    uint8_t buf[1];
    (void)s->Read(buf);  // blocks until the host closes
    handler_returned = true;
  });
  ASSERT_TRUE(a->Connect(InfoOf(*b)).ok());
  const std::string protos[] = {kEcho};
  auto s = a->NewStream(b->id(), protos);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Write(std::vector<uint8_t>{}).ok());
  std::this_thread::sleep_for(50ms);
  b->Close();
  EXPECT_TRUE(handler_returned);
  EXPECT_FALSE(b->Connect(InfoOf(*a)).ok());
  uint8_t x;
  (*s)->SetReadDeadline(Deadline((*s)->clock(), 10s));
  EXPECT_FALSE((*s)->Read({&x, 1}).ok());
}

}  // namespace
}  // namespace zovuduv::p2p
