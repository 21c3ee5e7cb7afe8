// The behaviour every Host promises, run against the TCP host on loopback and the in-memory
// host alike. Time that passes in a case passes on a FakeClock shared by all hosts.
#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "p2p/host.h"
#include "p2p/mem_host.h"
#include "p2p/multistream.h"
#include "p2p/test_peers.h"

namespace zovuduv::p2p {
namespace {

using namespace std::chrono_literals;

// Real-time bound for things that happen on other threads; a pass never waits this long.
using testing::Bytes;
using testing::Echo;
using testing::Eventually;
using testing::kEcho;
using testing::kPatience;

struct TcpKind {
  // Hosts in the cases that make many: fewer over sockets, each costs its threads.
  static constexpr size_t kManyHosts = 20;
  explicit TcpKind(util::Clock* /*clock*/) {}
  util::Result<std::unique_ptr<Host>> Make(HostOptions opts) {
    opts.listen_addrs = {Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
    ZV_ASSIGN_OR_RETURN(auto key, PrivateKey::Generate());
    return NewTcpHost(key, std::move(opts));
  }
};

struct MemKind {
  static constexpr size_t kManyHosts = 60;
  explicit MemKind(util::Clock* clock) : net(clock) {}
  util::Result<std::unique_ptr<Host>> Make(HostOptions opts) {
    return net.NewHost(std::move(opts));
  }
  MemNetwork net;
};

// Connection events in arrival order.
class Events {
 public:
  NetworkNotifiee Notifiee() {
    return {[this](const ConnInfo& c) { Add(true, c); },
            [this](const ConnInfo& c) { Add(false, c); }};
  }
  // Waits until `n` events arrived; returns them.
  std::vector<std::pair<bool, ConnInfo>> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::thread::id thread() {
    std::lock_guard lock(mu_);
    return thread_;
  }

 private:
  void Add(bool connected, const ConnInfo& c) {
    std::lock_guard lock(mu_);
    seen_.emplace_back(connected, c);
    thread_ = std::this_thread::get_id();
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<bool, ConnInfo>> seen_;
  std::thread::id thread_;
};

// A handler that hands its streams to the test.
class Inbox {
 public:
  StreamHandler Handler() {
    return [this](std::shared_ptr<Stream> s) {
      std::lock_guard lock(mu_);
      streams_.push_back(std::move(s));
      cv_.notify_all();
    };
  }
  std::shared_ptr<Stream> Take() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return !streams_.empty(); })) return nullptr;
    auto s = std::move(streams_.front());
    streams_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Stream>> streams_;
};

// Reads until the end of the stream; the error that ended it goes to `*end`.
std::string ReadAll(Stream& s, util::Error* end) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n.ok()) {
      *end = n.error();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

constexpr char kInbox[] = "/test/inbox/1.0.0";

template <typename Kind>
class HostConformanceTest : public ::testing::Test {
 protected:
  std::unique_ptr<Host> Make(HostOptions opts = {}) {
    opts.clock = &clock_;
    // Keep-alive would count jumps of the clock as silence.
    opts.keepalive_interval = 24h;
    opts.keepalive_timeout = 24h;
    auto h = kind_.Make(std::move(opts));
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (!h.ok()) return nullptr;
    (*h)->SetStreamHandler(kEcho, Echo);
    (*h)->SetStreamHandler(kInbox, inbox_.Handler());
    return std::move(h).value();
  }
  void SetUp() override {
    a_ = Make();
    b_ = Make();
    ASSERT_TRUE(a_ && b_);
  }
  void Connect(Host& from, Host& to) {
    auto r = from.Connect({to.id(), to.ListenAddrs()});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(*r, to.id());
  }
  std::shared_ptr<Stream> Open(std::string_view protocol) {
    const std::string protos[] = {std::string(protocol)};
    auto s = a_->NewStream(b_->id(), protos);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }
  // A stream from a_ to b_ and b_'s end of it.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> OpenPair() {
    auto s = Open(kInbox);
    if (!s) return {};
    // Some hosts announce a stream with its first data only.
    EXPECT_TRUE(s->Write(Bytes("!")).ok());
    auto r = inbox_.Take();
    if (!r) return {};
    uint8_t first;
    EXPECT_TRUE(ReadFull(*r, {&first, 1}).ok());
    return {s, r};
  }

  // Records the events of `h` from now on.
  Events& Watch(Host& h) {
    Events& e = events_.emplace_back();
    h.Subscribe(e.Notifiee());
    return e;
  }

  util::FakeClock clock_;
  Kind kind_{&clock_};
  // Before the hosts: they call into these until they are gone.
  Inbox inbox_;
  std::deque<Events> events_;
  std::unique_ptr<Host> a_, b_;
};

using HostKinds = ::testing::Types<TcpKind, MemKind>;
class KindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, TcpKind> ? "Tcp" : "Mem";
  }
};
TYPED_TEST_SUITE(HostConformanceTest, HostKinds, KindNames);

TYPED_TEST(HostConformanceTest, ConnectAndClosePeerNotifyBothSidesInOrder) {
  Events& ea = this->Watch(*this->a_);
  Events& eb = this->Watch(*this->b_);
  this->Connect(*this->a_, *this->b_);
  ASSERT_TRUE(Eventually([&] { return this->b_->IsConnected(this->a_->id()); }));
  // A second Connect reuses the connection.
  this->Connect(*this->a_, *this->b_);
  EXPECT_EQ(this->a_->ConnsToPeer(this->b_->id()).size(), 1u);
  const ConnInfo out = this->a_->ConnsToPeer(this->b_->id()).at(0);
  EXPECT_EQ(out.direction, Direction::kOutbound);
  EXPECT_EQ(out.remote_addr, this->b_->ListenAddrs().at(0));
  EXPECT_EQ(this->b_->ConnsToPeer(this->a_->id()).at(0).direction, Direction::kInbound);
  EXPECT_EQ(this->a_->ConnectedPeers(), std::vector<PeerId>{this->b_->id()});

  this->a_->ClosePeer(this->b_->id());
  struct Side {
    Events* events;
    Host* host;
    PeerId peer;
  };
  for (const Side& side :
       {Side{&ea, this->a_.get(), this->b_->id()}, Side{&eb, this->b_.get(), this->a_->id()}}) {
    const auto seen = side.events->WaitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].first);
    EXPECT_FALSE(seen[1].first);
    EXPECT_EQ(seen[0].second.id, seen[1].second.id);
    EXPECT_EQ(seen[0].second.remote_peer, side.peer);
    EXPECT_NE(side.events->thread(), std::this_thread::get_id());
    EXPECT_TRUE(Eventually([&] { return !side.host->IsConnected(side.peer); }));
  }
  EXPECT_TRUE(this->a_->ConnectedPeers().empty());
}

TYPED_TEST(HostConformanceTest, NegotiationTakesTheFirstProtocolThePeerServes) {
  Inbox v1, v2;
  this->b_->SetStreamHandler("/v/1", v1.Handler());
  this->b_->SetStreamHandler("/v/2", v2.Handler());
  this->Connect(*this->a_, *this->b_);
  const std::string wanted[] = {"/v/3", "/v/2", "/v/1"};
  auto s = this->a_->NewStream(this->b_->id(), wanted);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->protocol(), "/v/2");
  ASSERT_TRUE((*s)->Write(Bytes("x")).ok());
  auto r = v2.Take();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->protocol(), "/v/2");
  EXPECT_EQ(r->conn().remote_peer, this->a_->id());

  const std::string none[] = {"/v/3"};
  auto refused = this->a_->NewStream(this->b_->id(), none);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(multistream::ErrNoProtocol())) << refused.error().message();
  // A removed handler is refused like one never set.
  this->b_->RemoveStreamHandler("/v/1");
  const std::string removed[] = {"/v/1"};
  auto gone = this->a_->NewStream(this->b_->id(), removed);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(multistream::ErrNoProtocol())) << gone.error().message();
  // The connection survives refusals.
  EXPECT_TRUE(this->a_->IsConnected(this->b_->id()));
}

TYPED_TEST(HostConformanceTest, StreamsCarryDataHalfCloseAndReset) {
  this->Connect(*this->a_, *this->b_);
  {
    auto s = this->Open(kEcho);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->Write(Bytes("hello ")).ok());
    ASSERT_TRUE(s->Write(Bytes("world")).ok());
    ASSERT_TRUE(s->CloseWrite().ok());
    EXPECT_TRUE(s->Write(Bytes("late")).error().Is(ErrStreamClosed()));
    util::Error end("none");
    EXPECT_EQ(ReadAll(*s, &end), "hello world");
    EXPECT_TRUE(end.Is(ErrEof())) << end.message();
  }
  {
    auto [s, r] = this->OpenPair();
    ASSERT_TRUE(s && r);
    // Reset reaches a reader that waits on the other side.
    auto read = std::async(std::launch::async, [r = r] {
      uint8_t buf[8];
      return r->Read(buf);
    });
    s->Reset();
    auto got = read.get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrStreamReset())) << got.error().message();
    uint8_t buf[8];
    EXPECT_TRUE(s->Read(buf).error().Is(ErrStreamReset()));
    EXPECT_FALSE(r->Write(Bytes("x")).ok());
  }
  {
    // A server that answers its request and then leaves the stream alone: its side closes
    // as soon as the client has finished, without the server's help.
    auto [s, r] = this->OpenPair();
    ASSERT_TRUE(s && r);
    r->CloseWriteWhenAnswered();
    ASSERT_TRUE(s->Write(Bytes("a\n")).ok());
    std::string carry;
    ASSERT_EQ(ReadLine(*r, 64, &carry).value(), "a");
    ASSERT_TRUE(s->CloseWrite().ok());
    ASSERT_TRUE(r->Write(Bytes("re:a\n")).ok());
    auto answer = std::async(std::launch::async, [s = s] {
      util::Error end("none");
      std::string got = ReadAll(*s, &end);
      return std::pair{got, end};
    });
    if (answer.wait_for(kPatience) != std::future_status::ready) {
      s->Reset();
      ADD_FAILURE() << "the server side never closed";
    }
    auto [got, end] = answer.get();
    EXPECT_EQ(got, "re:a\n");
    EXPECT_TRUE(end.Is(ErrEof())) << end.message();
  }
  // Streams closed on both sides are no longer counted.
  EXPECT_TRUE(Eventually([&] { return this->a_->NumStreams(this->b_->id()) == 0; }));
  EXPECT_TRUE(Eventually([&] { return this->b_->NumStreams(this->a_->id()) == 0; }));
}

TYPED_TEST(HostConformanceTest, DeadlinesPassOnTheHostClockAndLeaveTheStreamUsable) {
  this->Connect(*this->a_, *this->b_);
  auto [s, r] = this->OpenPair();
  ASSERT_TRUE(s && r);
  util::Clock& clock = s->clock();
  EXPECT_EQ(&clock, &this->clock_);

  // An idle reader with a 300-s deadline.
  s->SetReadDeadline(Deadline(clock, 300s));
  auto read = std::async(std::launch::async, [s = s] {
    uint8_t buf[8];
    return s->Read(buf);
  });
  this->clock_.Advance(300s);
  auto got = read.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrDeadline())) << got.error().message();

  // A writer the peer does not read from.
  s->SetWriteDeadline(Deadline(clock, 10s));
  auto write = std::async(std::launch::async, [s = s] {
    const std::vector<uint8_t> big(32 << 20, 7);
    return s->Write(big);
  });
  this->clock_.Advance(10s);
  auto wrote = write.get();
  ASSERT_FALSE(wrote.ok());
  EXPECT_TRUE(wrote.error().Is(ErrDeadline())) << wrote.error().message();

  // Both directions still work once the deadlines are lifted.
  s->SetDeadline(util::MonoTime::max());
  ASSERT_TRUE(r->Write(Bytes("ok")).ok());
  uint8_t buf[2];
  ASSERT_TRUE(ReadFull(*s, buf).ok());
  EXPECT_EQ(std::string(buf, buf + 2), "ok");
}

TYPED_TEST(HostConformanceTest, ReadLineStopsAtItsCap) {
  this->Connect(*this->a_, *this->b_);
  auto [s, r] = this->OpenPair();
  ASSERT_TRUE(s && r);
  constexpr size_t kCap = 16;
  ASSERT_TRUE(
      r->Write(Bytes(std::string(kCap, 'a') + "\nshort\n" + std::string(kCap + 1, 'b') + "\n"))
          .ok());
  std::string carry;
  auto full = ReadLine(*s, kCap, &carry);
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(*full, std::string(kCap, 'a'));
  EXPECT_EQ(ReadLine(*s, kCap, &carry).value(), "short");
  auto long_line = ReadLine(*s, kCap, &carry);
  ASSERT_FALSE(long_line.ok());
  EXPECT_EQ(long_line.error().message(), "line too long");

  // A line that never ends fails at the cap, not at the end of the stream.
  auto [s2, r2] = this->OpenPair();
  ASSERT_TRUE(s2 && r2);
  ASSERT_TRUE(r2->Write(std::vector<uint8_t>(64 * 1024, 'c')).ok());
  std::string carry2;
  auto endless = ReadLine(*s2, 1024, &carry2);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(), "line too long");
}

// Lines far longer and far shorter than one read, one after the other and split across
// writes: each comes back whole and in order, whichever side of a read the newline falls.
TYPED_TEST(HostConformanceTest, ReadLineGivesBackLongAndShortLinesWhole) {
  this->Connect(*this->a_, *this->b_);
  auto [s, r] = this->OpenPair();
  ASSERT_TRUE(s && r);
  std::vector<std::string> lines;
  for (size_t n : {300'000, 1, 0, 70'000, 5, 200'001, 3}) {
    std::string line(n, 'x');
    for (size_t i = 0; i < n; i += 997) line[i] = static_cast<char>('a' + lines.size());
    lines.push_back(std::move(line));
  }
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  auto writer = std::async(std::launch::async, [&, r = r] {
    // Odd-sized writes, so newlines fall anywhere within what one read returns.
    for (size_t at = 0; at < all.size(); at += 40'009) {
      if (!r->Write(Bytes(all.substr(at, 40'009))).ok()) return false;
    }
    return true;
  });
  std::string carry;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = ReadLine(*s, 1 << 20, &carry);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, lines[i]);
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(carry, "");
}

TYPED_TEST(HostConformanceTest, LargeTransferEchoesIntactUnderBackPressure) {
  this->Connect(*this->a_, *this->b_);
  auto s = this->Open(kEcho);
  ASSERT_NE(s, nullptr);
  // Far more than any window: the echo can only go on while this side reads.
  std::vector<uint8_t> data(24 << 20);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto writer = std::async(std::launch::async, [&] {
    for (size_t pos = 0; pos < data.size(); pos += 1 << 20) {
      if (auto w = s->Write(std::span(data).subspan(pos, 1 << 20)); !w.ok()) return w;
    }
    return s->CloseWrite();
  });
  std::vector<uint8_t> back;
  back.reserve(data.size());
  std::vector<uint8_t> buf(100 * 1000);
  for (;;) {
    auto n = s->Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(ErrEof())) << n.error().message();
      break;
    }
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  auto w = writer.get();
  EXPECT_TRUE(w.ok()) << w.error().message();
  EXPECT_TRUE(back == data) << "echoed " << back.size() << " of " << data.size() << " bytes";
}

TYPED_TEST(HostConformanceTest, ClosePeerFailsOpenStreamsOnBothSides) {
  Events& eb = this->Watch(*this->b_);
  this->Connect(*this->a_, *this->b_);
  auto [s, r] = this->OpenPair();
  ASSERT_TRUE(s && r);
  EXPECT_GE(this->a_->NumStreams(this->b_->id()), 1u);
  auto remote_read = std::async(std::launch::async, [r = r] {
    uint8_t buf[8];
    return r->Read(buf);
  });
  this->a_->ClosePeer(this->b_->id());
  uint8_t buf[8];
  auto local = s->Read(buf);
  ASSERT_FALSE(local.ok());
  EXPECT_TRUE(local.error().Is(ErrConnClosed()) || local.error().Is(ErrStreamReset()))
      << local.error().message();
  EXPECT_FALSE(remote_read.get().ok());
  EXPECT_FALSE(s->Write(Bytes("x")).ok());
  const auto seen = eb.WaitFor(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].first);
  EXPECT_EQ(this->a_->NumStreams(this->b_->id()), 0u);
  // The peer can be dialled again once the closed connection is gone.
  ASSERT_TRUE(Eventually([&] { return !this->a_->IsConnected(this->b_->id()); }));
  this->Connect(*this->a_, *this->b_);
  EXPECT_NE(this->Open(kEcho), nullptr);
}

TYPED_TEST(HostConformanceTest, IdentifyFillsThePeerStoreAndFollowsHandlerChanges) {
  this->Connect(*this->a_, *this->b_);
  PeerStore& store = this->a_->peer_store();
  const PeerId b = this->b_->id();
  auto has = [&](const std::string& p) {
    auto list = store.Protocols(b);
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  ASSERT_TRUE(Eventually([&] { return has(kEcho); }));
  EXPECT_TRUE(has(std::string(kPingProtocol)));
  const auto addrs = store.Addrs(b);
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), this->b_->ListenAddrs().at(0)), addrs.end());
  ASSERT_TRUE(store.GetPublicKey(b).has_value());
  EXPECT_TRUE(b.Matches(*store.GetPublicKey(b)));
  EXPECT_EQ(store.GetMetadata(b, "AgentVersion"), "zovuduv");
  // The dialled side learns the dialler too.
  EXPECT_TRUE(Eventually([&] {
    auto list = this->b_->peer_store().Protocols(this->a_->id());
    return std::find(list.begin(), list.end(), kInbox) != list.end();
  }));

  this->b_->SetStreamHandler("/late/1", Echo);
  this->b_->RemoveStreamHandler(kEcho);
  // Announcements may wait a moment on the host clock to gather changes.
  EXPECT_TRUE(Eventually([&] {
    this->clock_.Advance(50ms);
    return has("/late/1") && !has(kEcho);
  }));
}

TYPED_TEST(HostConformanceTest, ProtectedPeerOutlivesTrimming) {
  HostOptions opts;
  // The marks count the unprotected connections: two of them are above high water.
  opts.conn_manager = {0, 1, util::Nanos::zero()};
  auto hub = this->Make(opts);
  auto c = this->Make();
  ASSERT_NE(hub, nullptr);
  ASSERT_NE(c, nullptr);
  Events& events = this->Watch(*hub);
  hub->Protect(this->a_->id(), "validator");
  hub->Protect(this->a_->id(), "seed");
  hub->TagPeer(this->b_->id(), "useful", 100);
  this->Connect(*hub, *this->a_);
  this->Connect(*hub, *this->b_);
  this->Connect(*hub, *c);
  // Down to low water: the unprotected peers go, however high their tags.
  const auto seen = events.WaitFor(5);
  ASSERT_EQ(seen.size(), 5u);
  std::set<PeerId> gone;
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_FALSE(seen[i].first);
    gone.insert(seen[i].second.remote_peer);
  }
  EXPECT_EQ(gone, (std::set<PeerId>{this->b_->id(), c->id()}));
  EXPECT_TRUE(hub->IsConnected(this->a_->id()));
  EXPECT_TRUE(hub->Unprotect(this->a_->id(), "validator"));
  EXPECT_TRUE(hub->IsProtected(this->a_->id()));
  EXPECT_FALSE(hub->Unprotect(this->a_->id(), "seed"));
  EXPECT_FALSE(hub->IsProtected(this->a_->id()));
}

TYPED_TEST(HostConformanceTest, InboundStreamsPerConnectionAreBounded) {
  HostOptions opts;
  opts.max_inbound_streams_per_conn = 2;
  auto server = this->Make(opts);
  ASSERT_NE(server, nullptr);
  this->Connect(*this->a_, *server);
  // The hosts' own streams (identify) count too; let them finish.
  ASSERT_TRUE(Eventually([&] {
    return !this->a_->peer_store().Protocols(server->id()).empty() &&
           this->a_->NumStreams(server->id()) == 0 && server->NumStreams(this->a_->id()) == 0;
  }));
  const std::string protos[] = {kInbox};
  std::vector<std::shared_ptr<Stream>> held;
  for (int i = 0; i < 2; ++i) {
    auto s = this->a_->NewStream(server->id(), protos);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE((*s)->Write(Bytes("!")).ok());
    held.push_back(this->inbox_.Take());
    ASSERT_NE(held.back(), nullptr);
  }
  auto third = this->a_->NewStream(server->id(), protos);
  EXPECT_FALSE(third.ok());
  // Once one ends on both sides, a new one fits.
  held[0]->Reset();
  EXPECT_TRUE(Eventually([&] {
    auto s = this->a_->NewStream(server->id(), protos);
    return s.ok();
  }));
}

// Every host dials every other at the same moment, round by round (each round pairs all hosts,
// both ends of a pair dialling each other). Each pair settles on one connection, the same one
// on both sides, over which streams still flow.
TYPED_TEST(HostConformanceTest, HostsDiallingEachOtherAtOnceSettleOnOneConnectionPerPair) {
  constexpr size_t kHosts = TypeParam::kManyHosts;  // even: every round pairs all of them
  std::vector<std::unique_ptr<Host>> hosts;
  for (size_t i = 0; i < kHosts; ++i) {
    HostOptions opts;
    opts.io_threads = 1;
    hosts.push_back(this->Make(opts));
    ASSERT_NE(hosts.back(), nullptr);
  }
  // The circle method: in round r host i meets (2r - i) mod (n - 1), the last host meets r.
  const auto partner = [&](size_t i, size_t r) {
    const size_t m = kHosts - 1;
    if (i == m) return r;
    const size_t p = (2 * r + m - i) % m;
    return p == i ? m : p;
  };
  std::barrier round(static_cast<std::ptrdiff_t>(kHosts));
  std::atomic<int> failed_dials{0};
  std::vector<std::thread> dialers;
  for (size_t i = 0; i < kHosts; ++i) {
    dialers.emplace_back([&, i] {
      for (size_t r = 0; r + 1 < kHosts; ++r) {
        round.arrive_and_wait();
        Host& to = *hosts[partner(i, r)];
        if (!hosts[i]->Connect({to.id(), to.ListenAddrs()}).ok()) ++failed_dials;
      }
    });
  }
  for (auto& t : dialers) t.join();
  EXPECT_EQ(failed_dials.load(), 0);

  // Duplicates close once their streams are done, checked on the host clock.
  const auto settled = [&] {
    for (size_t i = 0; i < kHosts; ++i) {
      for (size_t j = i + 1; j < kHosts; ++j) {
        const auto mine = hosts[i]->ConnsToPeer(hosts[j]->id());
        const auto theirs = hosts[j]->ConnsToPeer(hosts[i]->id());
        if (mine.size() != 1 || theirs.size() != 1) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(Eventually([&] {
    this->clock_.Advance(kTrimInterval);
    return settled();
  }));
  for (size_t i = 0; i < kHosts; ++i) {
    for (size_t j = i + 1; j < kHosts; ++j) {
      const ConnInfo mine = hosts[i]->ConnsToPeer(hosts[j]->id()).at(0);
      const ConnInfo theirs = hosts[j]->ConnsToPeer(hosts[i]->id()).at(0);
      EXPECT_NE(mine.direction, theirs.direction) << i << "-" << j;
      EXPECT_EQ(mine.local_addr, theirs.remote_addr) << i << "-" << j;
    }
  }
  for (size_t i = 0; i + 1 < kHosts; i += 7) {
    auto rtt = Ping(*hosts[i], hosts[i + 1]->id());
    EXPECT_TRUE(rtt.ok()) << rtt.error().message();
  }
}

}  // namespace
}  // namespace zovuduv::p2p
