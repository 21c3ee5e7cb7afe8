// What only the in-memory network does: addresses, partitions, dial faults, latency and the
// exact stream window, and the connection manager at a scale sockets would make slow. What
// every host does is in host_conformance_test.cpp.
#include "p2p/mem_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "p2p/multistream.h"
#include "p2p/test_peers.h"

namespace zovuduv::p2p {
namespace {

using namespace std::chrono_literals;

using testing::Bytes;
using testing::Echo;
using testing::Eventually;
using testing::kEcho;
using testing::kPatience;

class MemHostTest : public ::testing::Test {
 protected:
  std::unique_ptr<Host> Make(HostOptions opts = {}, size_t window = kMemStreamWindow) {
    opts.clock = &clock_;
    auto h = net_.NewHost(PrivateKey::Generate().value(), std::move(opts), window);
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (!h.ok()) return nullptr;
    (*h)->SetStreamHandler(kEcho, Echo);
    return std::move(h).value();
  }
  static util::Result<PeerId> Dial(Host& from, Host& to, util::Nanos timeout = 10s) {
    DialOptions opts;
    opts.timeout = timeout;
    return from.Connect({to.id(), to.ListenAddrs()}, opts);
  }
  // Sends a line through the peer's echo handler and reads it back.
  static util::Result<std::string> RoundTrip(Host& from, const Host& to) {
    const std::string protos[] = {kEcho};
    ZV_ASSIGN_OR_RETURN(auto s, from.NewStream(to.id(), protos));
    ZV_RETURN_IF_ERROR(s->Write(Bytes("ping\n")));
    std::string carry;
    return ReadLine(*s, 64, &carry);
  }

  // Serves "/hold/1" on `h`: the test takes the accepted streams with Held().
  void ServeHold(Host& h) {
    h.SetStreamHandler("/hold/1", [this](std::shared_ptr<Stream> s) {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(s));
      cv_.notify_all();
    });
  }
  std::shared_ptr<Stream> Held() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return !held_.empty(); })) return nullptr;
    auto s = held_.front();
    held_.pop_front();
    return s;
  }

  util::FakeClock clock_;
  MemNetwork net_{&clock_};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Stream>> held_;
};

TEST_F(MemHostTest, EveryHostGetsItsOwnAddressAndMayUsePort4001) {
  auto a = Make(), b = Make();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->ListenAddrs().size(), 1u);
  EXPECT_EQ(a->ListenAddrs()[0].ToString(), "/ip4/10.9.0.1/tcp/4001");
  EXPECT_EQ(b->ListenAddrs()[0].ToString(), "/ip4/10.9.0.2/tcp/4001");

  // Wildcard and loopback addresses mean the host's own; port 0 the next free one.
  HostOptions opts;
  opts.listen_addrs = {Multiaddr::Parse("/ip4/0.0.0.0/tcp/4001").value(),
                       Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
  auto c = Make(opts);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->ListenAddrs().size(), 2u);
  EXPECT_EQ(c->ListenAddrs()[0].ToString(), "/ip4/10.9.0.3/tcp/4001");
  EXPECT_EQ(c->ListenAddrs()[1].ToString(), "/ip4/10.9.0.3/tcp/4002");
  // Each address reaches its host.
  EXPECT_EQ(a->Connect({PeerId(), {c->ListenAddrs()[1]}}).value(), c->id());

  struct Case {
    const char* addr;
    const char* error;
  };
  for (const Case& tc : {Case{"/ip4/10.9.0.3/tcp/4001", "address already in use"},
                         Case{"/ip6/::1/tcp/4001", "is not ip4 + tcp"},
                         Case{"/ip4/10.9.0.7/udp/4001", "is not ip4 + tcp"}}) {
    auto r = a->Listen(Multiaddr::Parse(tc.addr).value());
    ASSERT_FALSE(r.ok()) << tc.addr;
    EXPECT_NE(r.error().message().find(tc.error), std::string::npos) << r.error().message();
  }
}

TEST_F(MemHostTest, APeerIdIsOnTheNetworkOnceAtATime) {
  const PrivateKey key = PrivateKey::Generate().value();
  auto first = net_.NewHost(key);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(net_.NewHost(key).ok());
  const Multiaddr old_addr = (*first)->ListenAddrs()[0];
  (*first)->Close();
  // Closed: its address refuses dials, and the key may come back (a restarted node).
  auto other = Make();
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->Connect({PeerId(), {old_addr}}).ok());
  auto again = net_.NewHost(key);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(Dial(*other, **again).ok());
}

TEST_F(MemHostTest, PartitionCutsBothWaysUntilHeal) {
  auto a = Make(), b = Make(), c = Make();
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(Dial(*a, *b).ok());
  ASSERT_TRUE(Dial(*a, *c).ok());
  ASSERT_TRUE(Dial(*c, *b).ok());
  const std::string protos[] = {kEcho};
  auto across = a->NewStream(c->id(), protos);
  ASSERT_TRUE(across.ok());

  net_.Partition({a->id(), b->id()}, {c->id()});
  // Links across the cut are gone on both sides, streams over them fail, the rest stays.
  EXPECT_FALSE(a->IsConnected(c->id()));
  EXPECT_FALSE(c->IsConnected(a->id()));
  EXPECT_FALSE(b->IsConnected(c->id()));
  EXPECT_FALSE(c->IsConnected(b->id()));
  EXPECT_TRUE(a->IsConnected(b->id()));
  uint8_t buf[4];
  EXPECT_TRUE((*across)->Read(buf).error().Is(ErrConnClosed()));
  EXPECT_EQ(RoundTrip(*a, *b).value(), "ping");

  struct Case {
    Host* from;
    Host* to;
  };
  for (const Case& tc : {Case{a.get(), c.get()}, Case{c.get(), a.get()}, Case{c.get(), b.get()}}) {
    EXPECT_FALSE(Dial(*tc.from, *tc.to).ok());
    EXPECT_FALSE(RoundTrip(*tc.from, *tc.to).ok());
  }

  net_.Heal();
  for (const Case& tc : {Case{a.get(), c.get()}, Case{c.get(), b.get()}}) {
    ASSERT_TRUE(Dial(*tc.from, *tc.to).ok());
    EXPECT_EQ(RoundTrip(*tc.from, *tc.to).value(), "ping");
    EXPECT_EQ(RoundTrip(*tc.to, *tc.from).value(), "ping");
  }
}

TEST_F(MemHostTest, PartitionedPeersSeeDisconnectNotifications) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<PeerId> gone;
  auto a = Make(), b = Make();
  ASSERT_TRUE(a && b);
  for (Host* h : {a.get(), b.get()}) {
    h->Subscribe({nullptr, [&](const ConnInfo& c) {
                    std::lock_guard lock(mu);
                    gone.insert(c.remote_peer);
                    cv.notify_all();
                  }});
  }
  ASSERT_TRUE(Dial(*a, *b).ok());
  net_.Partition({a->id()}, {b->id()});
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return gone.size() == 2; }));
}

TEST_F(MemHostTest, InjectedDialFaults) {
  auto a = Make(), b = Make();
  ASSERT_TRUE(a && b);

  // Refused a given number of times, then through.
  net_.FailDials(b->id(), 2);
  for (int i = 0; i < 2; ++i) {
    auto r = Dial(*a, *b);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("connection refused"), std::string::npos);
  }
  EXPECT_TRUE(Dial(*a, *b).ok());
  EXPECT_EQ(net_.dial_attempts(b->id()), 3u);
  a->ClosePeer(b->id());

  // Refused until cleared.
  net_.FailDials(b->id(), -1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Dial(*a, *b).ok());
  net_.ClearDialFaults();
  EXPECT_TRUE(Dial(*a, *b).ok());
  a->ClosePeer(b->id());

  // A dial that hangs ends at its time limit on the host clock.
  net_.FailDials(b->id(), 1, DialFault::kTimeout);
  auto hung = std::async(std::launch::async, [&] { return Dial(*a, *b, 30s); });
  clock_.WaitForSleepers(1);
  clock_.Advance(29s);
  EXPECT_EQ(hung.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  auto r = hung.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  EXPECT_FALSE(a->IsConnected(b->id()));

  // ... or when the caller stops it.
  net_.FailDials(b->id(), 1, DialFault::kTimeout);
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] {
    DialOptions opts;
    opts.stop = stop.get_token();
    return a->Connect({b->id(), b->ListenAddrs()}, opts);
  });
  clock_.WaitForSleepers(1);
  stop.request_stop();
  EXPECT_FALSE(stopped.get().ok());
}

TEST_F(MemHostTest, DialsToItselfAndBeyondTheConnectionLimitAreRefused) {
  HostOptions opts;
  opts.max_connections = 1;
  auto hub = Make(opts), a = Make(), b = Make();
  ASSERT_TRUE(hub && a && b);
  auto self = hub->Connect({PeerId(), hub->ListenAddrs()});
  ASSERT_FALSE(self.ok());
  EXPECT_NE(self.error().message().find("dial to self"), std::string::npos);
  ASSERT_TRUE(Dial(*a, *hub).ok());
  EXPECT_FALSE(Dial(*b, *hub).ok());
  a->ClosePeer(hub->id());
  EXPECT_TRUE(Dial(*b, *hub).ok());
}

TEST_F(MemHostTest, LatencyDelaysDialsStreamsAndData) {
  auto a = Make(), b = Make();
  ASSERT_TRUE(a && b);
  net_.SetLatency(a->id(), b->id(), 50ms);

  // A dial takes a round trip.
  auto dial = std::async(std::launch::async, [&] { return Dial(*a, *b); });
  clock_.WaitForSleepers(1);
  clock_.Advance(99ms);
  EXPECT_FALSE(b->IsConnected(a->id()));
  clock_.Advance(1ms);
  ASSERT_TRUE(dial.get().ok());

  // So does opening a stream.
  const std::string protos[] = {kEcho};
  auto open = std::async(std::launch::async, [&] { return a->NewStream(b->id(), protos); });
  clock_.WaitForSleepers(1);
  clock_.Advance(100ms);
  auto s = open.get();
  ASSERT_TRUE(s.ok()) << s.error().message();

  // Data and the end of a side arrive one way later, in order.
  ServeHold(*b);
  const std::string hold[] = {"/hold/1"};
  auto open_hold = std::async(std::launch::async, [&] { return a->NewStream(b->id(), hold); });
  clock_.WaitForSleepers(1);
  clock_.Advance(100ms);
  auto h = open_hold.get();
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto r = Held();
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE((*h)->Write(Bytes("x")).ok());
  ASSERT_TRUE((*h)->CloseWrite().ok());
  clock_.Advance(49ms);
  r->SetReadDeadline(clock_.MonotonicNow());
  uint8_t buf[1];
  EXPECT_TRUE(r->Read(buf).error().Is(ErrDeadline()));
  clock_.Advance(1ms);
  ASSERT_EQ(r->Read(buf).value(), 1u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_TRUE(r->Read(buf).error().Is(ErrEof()));

  // A stream time limit shorter than the round trip fails it.
  auto late = std::async(std::launch::async, [&] { return a->NewStream(b->id(), protos, 60ms); });
  clock_.WaitForSleepers(1);
  clock_.Advance(60ms);
  auto l = late.get();
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().Is(ErrDeadline())) << l.error().message();
}

// Per-stream jitter lets streams overtake each other; a stream's own bytes stay in order; a
// duplicated stream brings the same bytes and close to the handler twice and drops its answers.
TEST_F(MemHostTest, StreamFaultsReorderStreamsAndDuplicateThemWithinTheBound) {
  auto a = Make(), b = Make();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Dial(*a, *b).ok());
  ServeHold(*b);
  const std::string hold[] = {"/hold/1"};
  // Reads a held stream to its end once the clock has moved past every arrival.
  auto drain = [](Stream& s) {
    std::string got;
    uint8_t buf[16];
    for (;;) {
      util::Result<size_t> n = s.Read(buf);
      if (!n.ok()) {
        EXPECT_TRUE(n.error().Is(ErrEof())) << n.error().message();
        return got;
      }
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
  };

  struct Case {
    const char* name;
    int duplicate_percent;
    size_t copies;  // streams the handler sees per stream opened
  };
  for (const Case& c : {Case{"jitter only", 0, 1}, Case{"every stream twice", 100, 2}}) {
    SCOPED_TRACE(c.name);
    net_.SetStreamFaults(400ms, c.duplicate_percent, 7);
    constexpr int kStreams = 12;
    std::vector<std::shared_ptr<Stream>> opened;
    for (int i = 0; i < kStreams; ++i) {
      auto s = a->NewStream(b->id(), hold);
      ASSERT_TRUE(s.ok()) << s.error().message();
      // Two writes: the second never overtakes the first.
      const std::string text = std::to_string(i);
      ASSERT_TRUE((*s)->Write(Bytes(text + ":")).ok());
      ASSERT_TRUE((*s)->Write(Bytes(text + "\n")).ok());
      ASSERT_TRUE((*s)->CloseWrite().ok());
      opened.push_back(*std::move(s));
    }
    std::vector<std::shared_ptr<Stream>> held;
    for (size_t i = 0; i < kStreams * c.copies; ++i) {
      held.push_back(Held());
      ASSERT_NE(held.back(), nullptr);
    }
    // Nothing waits past the bound: every stream has landed 400 ms on.
    std::vector<std::pair<util::MonoTime, std::string>> landed;
    for (int step = 0; step <= 40; ++step) {
      for (auto& h : held) {
        if (!h) continue;
        h->SetReadDeadline(clock_.MonotonicNow());
        uint8_t probe[1];
        util::Result<size_t> n = h->Read(probe);
        if (!n.ok()) {
          ASSERT_TRUE(n.error().Is(ErrDeadline())) << n.error().message();
          continue;
        }
        h->SetReadDeadline(util::MonoTime::max());
        landed.emplace_back(clock_.MonotonicNow(),
                            std::string(1, static_cast<char>(probe[0])) + drain(*h));
        h.reset();
      }
      if (step < 40) clock_.Advance(10ms);
    }
    ASSERT_EQ(landed.size(), kStreams * c.copies);
    std::map<std::string, size_t> seen;
    std::vector<std::string> order;
    for (const auto& [at, text] : landed) {
      ++seen[text];
      order.push_back(text);
    }
    for (int i = 0; i < kStreams; ++i) {
      const std::string text = std::to_string(i) + ":" + std::to_string(i) + "\n";
      EXPECT_EQ(seen[text], c.copies) << text;
    }
    // Opened in order, landed out of it.
    std::vector<std::string> sorted = order;
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& x, const std::string& y) {
      return std::stoi(x) < std::stoi(y);
    });
    EXPECT_NE(order, sorted);
    // The opener's own streams get no answer from the duplicates and end normally.
    for (auto& s : opened) s->Close();
  }
  // Turned off again: the next stream lands at once and once.
  net_.SetStreamFaults(0ms, 0, 7);
  auto s = a->NewStream(b->id(), hold);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Write(Bytes("z")).ok());
  auto r = Held();
  ASSERT_NE(r, nullptr);
  uint8_t buf[1];
  r->SetReadDeadline(clock_.MonotonicNow());
  EXPECT_EQ(r->Read(buf).value(), 1u);
  std::unique_lock lock(mu_);
  EXPECT_TRUE(held_.empty());
}

TEST_F(MemHostTest, WriterBlocksExactlyAtTheReadersWindow) {
  constexpr size_t kWindow = 1000;
  auto a = Make({}, kWindow), b = Make({}, kWindow);
  ASSERT_TRUE(a && b);
  ServeHold(*b);
  ASSERT_TRUE(Dial(*a, *b).ok());
  const std::string protos[] = {"/hold/1"};
  auto s = a->NewStream(b->id(), protos);
  ASSERT_TRUE(s.ok());
  auto held = Held();
  ASSERT_NE(held, nullptr);
  (*s)->SetWriteDeadline(clock_.MonotonicNow());  // passed: any wait fails at once
  ASSERT_TRUE((*s)->Write(std::vector<uint8_t>(kWindow, 1)).ok());
  EXPECT_TRUE((*s)->Write(Bytes("y")).error().Is(ErrDeadline()));
  // Reading frees exactly what was read.
  std::vector<uint8_t> buf(10);
  ASSERT_EQ(held->Read(buf).value(), 10u);
  EXPECT_TRUE((*s)->Write(std::vector<uint8_t>(10, 2)).ok());
  EXPECT_TRUE((*s)->Write(Bytes("y")).error().Is(ErrDeadline()));
  // A reader that closes drops what comes, and the writer is not held up by it.
  held->Close();
  EXPECT_TRUE((*s)->Write(std::vector<uint8_t>(5 * kWindow, 3)).ok());
}

TEST_F(MemHostTest, CloseWakesHandlersAndTheNetworkMayGoFirst) {
  std::unique_ptr<Host> a, b;
  std::shared_ptr<Stream> client;
  std::promise<util::Error> handler_end;
  {
    MemNetwork net(&clock_);
    HostOptions opts;
    opts.clock = &clock_;
    a = net.NewHost(opts).value();
    b = net.NewHost(opts).value();
    b->SetStreamHandler("/block/1", [&](std::shared_ptr<Stream> s) {
      uint8_t buf[1];
      handler_end.set_value(s->Read(buf).error());
    });
    ASSERT_TRUE(Dial(*a, *b).ok());
    const std::string protos[] = {"/block/1"};
    auto s = a->NewStream(b->id(), protos);
    ASSERT_TRUE(s.ok());
    client = *s;
  }
  b->Close();
  EXPECT_TRUE(handler_end.get_future().get().Is(ErrConnClosed()));
  EXPECT_FALSE(a->IsConnected(b->id()));
  EXPECT_FALSE(Dial(*b, *a).ok());
}

// A validator's host with the node's marks: 100 peers and 10 protected mesh peers dial it at
// once. Nothing goes inside the grace period; past it the unprotected peers come down to low
// water while every mesh peer stays, so the host settles between low and high water plus the
// mesh.
TEST_F(MemHostTest, TrimmingBringsUnprotectedPeersToLowWaterAndKeepsTheMesh) {
  constexpr size_t kLow = 20, kHigh = 40, kPeers = 100, kMesh = 10;
  HostOptions opts;
  opts.conn_manager = {kLow, kHigh, 60s};
  auto hub = Make(opts);
  ASSERT_NE(hub, nullptr);
  std::vector<std::unique_ptr<Host>> mesh, peers;
  for (size_t i = 0; i < kMesh; ++i) {
    mesh.push_back(Make());
    hub->Protect(mesh.back()->id(), "validator");
  }
  for (size_t i = 0; i < kPeers; ++i) peers.push_back(Make());
  std::vector<std::thread> dialers;
  for (auto* group : {&mesh, &peers}) {
    for (auto& h : *group) {
      dialers.emplace_back([&hub, from = h.get()] { EXPECT_TRUE(Dial(*from, *hub).ok()); });
    }
  }
  for (auto& t : dialers) t.join();
  EXPECT_EQ(hub->ConnectedPeers().size(), kPeers + kMesh);  // all inside their grace period

  clock_.Advance(61s);
  // One trim brings the unprotected peers to low water exactly; more ticks close nothing.
  EXPECT_TRUE(Eventually([&] {
    clock_.Advance(kTrimInterval);
    return hub->ConnectedPeers().size() == kLow + kMesh;
  }));
  for (const auto& m : mesh) EXPECT_TRUE(hub->IsConnected(m->id()));
}

}  // namespace
}  // namespace zovuduv::p2p
