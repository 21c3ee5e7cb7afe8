#include "p2p/yamux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

namespace zovuduv::p2p::yamux {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Frame(const Header& h, std::span<const uint8_t> payload = {}) {
  std::vector<uint8_t> out(kHeaderSize);
  EncodeHeader(h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Frames in a session's outbound queue.
std::vector<Header> Outbound(Session& s) {
  std::vector<uint8_t> buf;
  std::vector<Header> frames;
  while (s.TakeOutbound(&buf)) {
    size_t pos = 0;
    while (pos + kHeaderSize <= buf.size()) {
      auto h = DecodeHeader(std::span<const uint8_t, kHeaderSize>(buf.data() + pos, kHeaderSize));
      EXPECT_TRUE(h.ok());
      frames.push_back(*h);
      pos += kHeaderSize + (h->type == kData ? h->length : 0);
    }
  }
  return frames;
}

// Moves one session's outbound bytes into the other on a thread of its own.
class Pump {
 public:
  Pump(std::shared_ptr<Session> from, std::shared_ptr<Session> to)
      : from_(std::move(from)), to_(std::move(to)), thread_([this] { Run(); }) {
    from_->SetWakeWriter([this] {
      std::lock_guard lock(mu_);
      kicked_ = true;
      cv_.notify_one();
    });
  }
  ~Pump() { Stop(); }
  // Ends the thread. The other direction's pump may still wake this one while it delivers
  // into `from_`, so a pair stops both threads before either pump is destroyed.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::optional<util::Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  void Run() {
    std::vector<uint8_t> buf;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return kicked_ || stop_; });
      if (stop_) return;
      kicked_ = false;
      lock.unlock();
      while (from_->TakeOutbound(&buf)) {
        if (auto r = to_->Receive(buf); !r.ok()) {
          std::lock_guard l(mu_);
          error_ = r.error();
        }
      }
      lock.lock();
    }
  }

  std::shared_ptr<Session> from_, to_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false, stop_ = false;
  std::optional<util::Error> error_;
  std::thread thread_;
};

class SessionPair : public ::testing::Test {
 protected:
  void Start(Options client_opts = {}, Options server_opts = {}) {
    client_opts.client = true;
    server_opts.client = false;
    auto info = std::make_shared<ConnInfo>();
    client_ = Session::Create(client_opts, info);
    server_ = Session::Create(server_opts, info);
    server_->SetAcceptHandler([this](std::shared_ptr<StreamImpl> s) {
      std::lock_guard lock(mu_);
      accepted_.push_back(std::move(s));
      cv_.notify_all();
    });
    c2s_ = std::make_unique<Pump>(client_, server_);
    s2c_ = std::make_unique<Pump>(server_, client_);
    client_->Start();
    server_->Start();
  }
  void TearDown() override {
    if (client_) client_->Terminate();
    if (server_) server_->Terminate();
    if (c2s_) c2s_->Stop();
    if (s2c_) s2c_->Stop();
    c2s_.reset();
    s2c_.reset();
  }
  std::shared_ptr<StreamImpl> Accept() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !accepted_.empty(); })) return nullptr;
    auto s = accepted_.front();
    accepted_.erase(accepted_.begin());
    return s;
  }
  // Waits until `pred` holds (real time, generous for loaded machines).
  template <typename F>
  static bool Eventually(F pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  std::shared_ptr<Session> client_, server_;
  std::unique_ptr<Pump> c2s_, s2c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<StreamImpl>> accepted_;
};

TEST(YamuxHeaderTest, RoundTripAndRejects) {
  const Header h{kVersion, kWindowUpdate, kSyn | kFin, 0x01020304, 0xa0b0c0d0};
  uint8_t buf[kHeaderSize];
  EncodeHeader(h, buf);
  const uint8_t want[] = {0, 1, 0, 5, 1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0};
  EXPECT_TRUE(std::equal(buf, buf + kHeaderSize, want));
  auto back = DecodeHeader(std::span<const uint8_t, kHeaderSize>(buf, kHeaderSize));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  buf[0] = 1;
  EXPECT_FALSE(DecodeHeader(std::span<const uint8_t, kHeaderSize>(buf, kHeaderSize)).ok());
  buf[0] = 0;
  buf[1] = 4;
  EXPECT_FALSE(DecodeHeader(std::span<const uint8_t, kHeaderSize>(buf, kHeaderSize)).ok());
}

TEST_F(SessionPair, DataBothWaysThenCloseFreesStreams) {
  Start();
  auto a = client_->OpenStream();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->id() % 2, 1u);
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE((*a)->Write(hello).ok());
  auto b = Accept();
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> got(5);
  ASSERT_TRUE(ReadFull(*b, got).ok());
  EXPECT_EQ(got, hello);
  ASSERT_TRUE(b->Write(got).ok());
  ASSERT_TRUE(b->CloseWrite().ok());
  ASSERT_TRUE(ReadFull(**a, got).ok());
  uint8_t one;
  EXPECT_TRUE((*a)->Read({&one, 1}).error().Is(ErrEof()));
  EXPECT_TRUE(b->Write(hello).error().Is(ErrStreamClosed()));
  (*a)->Close();
  EXPECT_TRUE(b->Read({&one, 1}).error().Is(ErrEof()));
  b->Close();
  EXPECT_TRUE(
      Eventually([&] { return client_->num_streams() == 0 && server_->num_streams() == 0; }));
}

// Uneven writes and reads cross the receive buffer's internal block boundaries in every
// way; the bytes must come out whole and in order.
TEST_F(SessionPair, UnevenWritesAndReadsKeepTheBytesInOrder) {
  Start();
  auto a = client_->OpenStream();
  ASSERT_TRUE(a.ok());
  std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
  std::thread writer([&] {
    const size_t sizes[] = {1, 7, 65535, 65536, 65537, 200000, 3};
    for (size_t pos = 0, k = 0; pos < data.size(); ++k) {
      const size_t n = std::min(sizes[k % std::size(sizes)], data.size() - pos);
      ASSERT_TRUE((*a)->Write(std::span(data).subspan(pos, n)).ok());
      pos += n;
    }
    ASSERT_TRUE((*a)->CloseWrite().ok());
  });
  auto b = Accept();
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> got;
  const size_t reads[] = {1, 100, 65536, 70000, 13, 1 << 20};
  std::vector<uint8_t> buf(1 << 20);
  for (size_t k = 0;; ++k) {
    auto n = b->Read(std::span(buf).first(reads[k % std::size(reads)]));
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(ErrEof())) << n.error().message();
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
  writer.join();
  EXPECT_TRUE(got == data);
}

TEST_F(SessionPair, ResetReachesTheOtherSideAndFreesBoth) {
  Start();
  auto a = client_->OpenStream();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->Write(std::vector<uint8_t>{1}).ok());
  auto b = Accept();
  ASSERT_NE(b, nullptr);
  (*a)->Reset();
  uint8_t buf[8];
  b->SetReadDeadline(Deadline(b->clock(), 10s));
  // The byte written before the reset may or may not be read first.
  auto r = b->Read(buf);
  if (r.ok()) r = b->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrStreamReset()));
  EXPECT_TRUE(b->Write(std::vector<uint8_t>{1}).error().Is(ErrStreamReset()));
  EXPECT_TRUE((*a)->Write(std::vector<uint8_t>{1}).error().Is(ErrStreamReset()));
  EXPECT_TRUE(
      Eventually([&] { return client_->num_streams() == 0 && server_->num_streams() == 0; }));
}

TEST_F(SessionPair, FlowControlStopsWriterAtTheWindowAndResumes) {
  Options server;
  server.max_window = kInitialWindow;  // no growth, so the limit is exact
  Start({}, server);
  auto a = client_->OpenStream();
  ASSERT_TRUE(a.ok());
  std::vector<uint8_t> data(1 << 20);
  std::iota(data.begin(), data.end(), 0);
  (*a)->SetWriteDeadline(Deadline((*a)->clock(), 300ms));
  auto w = (*a)->Write(data);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().Is(ErrDeadline()));
  auto b = Accept();
  ASSERT_NE(b, nullptr);
  // Exactly one window's worth arrived; nothing more is in flight.
  std::vector<uint8_t> got(kInitialWindow);
  ASSERT_TRUE(ReadFull(*b, got).ok());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  uint8_t extra;
  b->SetReadDeadline(Deadline(b->clock(), 100ms));
  EXPECT_TRUE(b->Read({&extra, 1}).error().Is(ErrDeadline()));

  // The stream is still usable after the deadline: the rest goes through.
  (*a)->SetWriteDeadline(util::MonoTime::max());
  b->SetReadDeadline(util::MonoTime::max());
  std::thread writer([&] { EXPECT_TRUE((*a)->Write(data).ok()); });
  std::vector<uint8_t> all(data.size());
  ASSERT_TRUE(ReadFull(*b, all).ok());
  writer.join();
  EXPECT_EQ(all, data);
}

TEST_F(SessionPair, InboundStreamLimitRefusesWithReset) {
  Options server;
  server.max_inbound_streams = 1;
  Start({}, server);
  auto a1 = client_->OpenStream();
  auto a2 = client_->OpenStream();
  ASSERT_TRUE(a1.ok() && a2.ok());
  uint8_t buf[1];
  (*a2)->SetReadDeadline(Deadline((*a2)->clock(), 10s));
  EXPECT_TRUE((*a2)->Read(buf).error().Is(ErrStreamReset()));
  ASSERT_NE(Accept(), nullptr);
}

TEST_F(SessionPair, PingMeasuresRoundTripAndSilencedPeerTimesOut) {
  Start();
  EXPECT_TRUE(Eventually([&] { return client_->rtt().has_value(); }));
  // A session whose pings are never answered fails its keep-alive check, on its own clock.
  util::FakeClock clock;
  Options opts;
  opts.keepalive_interval = 1s;
  opts.keepalive_timeout = 2s;
  opts.clock = &clock;
  auto lonely = Session::Create(opts, std::make_shared<ConnInfo>());
  lonely->Start();
  clock.Advance(2s);
  EXPECT_TRUE(lonely->Tick(clock.MonotonicNow()).ok());
  clock.Advance(1ms);
  EXPECT_FALSE(lonely->Tick(clock.MonotonicNow()).ok());
}

// A session that ends for a reason of its own (here the keep-alive time-out) ends its streams
// as a closed connection: readers above take it for the end of the stream, and the reason
// stays in the text.
TEST_F(SessionPair, SessionEndedForAReasonEndsItsStreamsAsAClosedConnection) {
  Start();
  auto a = client_->OpenStream();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->Write(std::vector<uint8_t>{'x'}).ok());  // half a line
  auto b = Accept();
  ASSERT_NE(b, nullptr);
  uint8_t buf[8];
  ASSERT_TRUE(b->Read(buf).ok());
  server_->Terminate(util::Error("yamux: keep-alive ping timed out"));
  std::string carry;
  const auto line = ReadLine(*b, 1024, &carry);
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error().Is(ErrConnClosed()));
  EXPECT_FALSE(line.error().Is(ErrLineTooLong()));
  EXPECT_EQ(line.error().message(), "connection closed: yamux: keep-alive ping timed out");
  EXPECT_TRUE(b->Write(std::vector<uint8_t>{1}).error().Is(ErrConnClosed()));
}

// Both sides on a fake clock: a blocked read ends at its deadline when that clock gets
// there, whatever the real time.
TEST_F(SessionPair, StreamDeadlinesRunOnTheSessionClock) {
  util::FakeClock clock;
  Options opts;
  opts.clock = &clock;
  Start(opts, opts);
  auto a = client_->OpenStream();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->Write(std::vector<uint8_t>{1}).ok());
  auto b = Accept();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(&b->clock(), &clock);
  uint8_t buf[4];
  ASSERT_TRUE(b->Read(buf).ok());
  // On real time this read would hang for an hour.
  b->SetReadDeadline(Deadline(b->clock(), 1h));
  util::Result<size_t> r = size_t{0};
  std::thread reader([&] { r = b->Read(buf); });
  clock.WaitForSleepers(1);  // the reader waits on the fake clock
  clock.Advance(1h);
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadline()));
  // The stream stays usable.
  b->SetReadDeadline(util::MonoTime::max());
  ASSERT_TRUE((*a)->Write(std::vector<uint8_t>{2}).ok());
  ASSERT_TRUE(b->Read(buf).ok());
  EXPECT_EQ(buf[0], 2);
}

TEST(YamuxSessionTest, ProtocolViolationsEndTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> too_much(kInitialWindow + 1);
  const Case cases[] = {
      {"data beyond the window", Frame({kVersion, kData, kSyn, 2, kInitialWindow + 1}, too_much)},
      {"stream id of our parity", Frame({kVersion, kWindowUpdate, kSyn, 3, 0})},
      {"duplicate SYN",
       [] {
         auto f = Frame({kVersion, kWindowUpdate, kSyn, 2, 0});
         auto g = f;
         f.insert(f.end(), g.begin(), g.end());
         return f;
       }()},
      {"bad version", Frame({1, kData, 0, 2, 0})},
      {"unknown type", Frame({kVersion, 7, 0, 2, 0})},
      {"data on stream 0", Frame({kVersion, kData, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.client = true;
    auto s = Session::Create(opts, std::make_shared<ConnInfo>());
    s->SetAcceptHandler([](std::shared_ptr<StreamImpl>) {});
    // Byte by byte: the parser must not depend on how the transport splits frames.
    util::Result<> r;
    for (size_t i = 0; i < c.bytes.size() && r.ok(); ++i) r = s->Receive({&c.bytes[i], 1});
    EXPECT_FALSE(r.ok());
    auto frames = Outbound(*s);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, kGoAway);
    EXPECT_EQ(frames.back().length, kProtocolError);
  }
}

TEST(YamuxSessionTest, ReceivesFramesSplitAcrossParts) {
  Options opts;
  opts.client = false;
  auto s = Session::Create(opts, std::make_shared<ConnInfo>());
  std::vector<std::shared_ptr<StreamImpl>> accepted;
  s->SetAcceptHandler([&](std::shared_ptr<StreamImpl> st) { accepted.push_back(st); });
  std::vector<uint8_t> payload(100);
  std::iota(payload.begin(), payload.end(), 0);
  auto in = Frame({kVersion, kData, kSyn, 1, 60}, std::span(payload).first(60));
  auto more = Frame({kVersion, kData, 0, 1, 40}, std::span(payload).subspan(60));
  in.insert(in.end(), more.begin(), more.end());
  // Cut inside the first header, inside the first payload, and inside the second header.
  const std::span<const uint8_t> whole(in);
  const std::span<const uint8_t> parts[] = {whole.first(5), whole.subspan(5, 30),
                                            whole.subspan(35, 40), whole.subspan(75)};
  ASSERT_TRUE(s->Receive(parts).ok());
  ASSERT_EQ(accepted.size(), 1u);
  std::vector<uint8_t> got(100);
  ASSERT_TRUE(ReadFull(*accepted[0], got).ok());
  EXPECT_EQ(got, payload);
  s->Terminate();
}

// A stream that closes when answered sends its FIN from the Receive of the peer's FIN when
// no request is in hand, else right behind the answer; never before the answer.
TEST(YamuxSessionTest, StreamClosingWhenAnsweredFinishesRightAfterTheLastAnswer) {
  const struct {
    const char* name;
    bool opted_in;
    bool read_first;      // the request is read before the peer's FIN arrives
    bool answer_first;    // and answered
    bool fin_on_receive;  // our FIN is queued by the Receive of the peer's FIN
  } cases[] = {
      {"answered, then the peer closes", true, true, true, true},
      {"request in hand when the peer closes", true, true, false, false},
      {"request unread when the peer closes", true, false, false, false},
      {"not asked to close when answered", false, true, true, false},
  };
  auto fins = [](const std::vector<Header>& frames) {
    return std::count_if(frames.begin(), frames.end(),
                         [](const Header& h) { return (h.flags & kFin) != 0; });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.client = false;
    auto s = Session::Create(opts, std::make_shared<ConnInfo>());
    std::vector<std::shared_ptr<StreamImpl>> accepted;
    s->SetAcceptHandler([&](std::shared_ptr<StreamImpl> st) { accepted.push_back(st); });
    ASSERT_TRUE(
        s->Receive(Frame({kVersion, kData, kSyn, 1, 4}, std::vector<uint8_t>{1, 2, 3, 4})).ok());
    ASSERT_EQ(accepted.size(), 1u);
    StreamImpl& st = *accepted[0];
    if (c.opted_in) st.CloseWriteWhenAnswered();
    std::vector<uint8_t> request(4);
    if (c.read_first) {
      ASSERT_TRUE(ReadFull(st, request).ok());
    }
    if (c.answer_first) {
      ASSERT_TRUE(st.Write(request).ok());
    }
    (void)Outbound(*s);  // the ACK and the answer

    ASSERT_TRUE(s->Receive(Frame({kVersion, kWindowUpdate, kFin, 1, 0})).ok());
    EXPECT_EQ(fins(Outbound(*s)), c.fin_on_receive ? 1 : 0);
    if (!c.read_first) {
      ASSERT_TRUE(ReadFull(st, request).ok());
    }
    if (!c.answer_first) {
      ASSERT_TRUE(st.Write(request).ok());
      const auto frames = Outbound(*s);
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[0].type, kData);
      EXPECT_EQ(frames[1], (Header{kVersion, kWindowUpdate, kFin, 1, 0}));
    }
    uint8_t b;
    EXPECT_TRUE(st.Read({&b, 1}).error().Is(ErrEof()));
    // The handler's own close adds a FIN only where none went out yet.
    st.Close();
    EXPECT_EQ(fins(Outbound(*s)), c.opted_in ? 0 : 1);
    EXPECT_EQ(s->num_streams(), 0u);
    s->Terminate();
  }
}

TEST(YamuxSessionTest, AnswersPingsAndAcksNewStreams) {
  Options opts;
  opts.client = false;
  auto s = Session::Create(opts, std::make_shared<ConnInfo>());
  std::vector<std::shared_ptr<StreamImpl>> accepted;
  s->SetAcceptHandler([&](std::shared_ptr<StreamImpl> st) { accepted.push_back(st); });
  auto in = Frame({kVersion, kPing, kSyn, 0, 77});
  auto open = Frame({kVersion, kData, kSyn, 1, 3}, std::vector<uint8_t>{1, 2, 3});
  in.insert(in.end(), open.begin(), open.end());
  ASSERT_TRUE(s->Receive(in).ok());
  auto frames = Outbound(*s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Header{kVersion, kPing, kAck, 0, 77}));
  EXPECT_EQ(frames[1], (Header{kVersion, kWindowUpdate, kAck, 1, 0}));
  ASSERT_EQ(accepted.size(), 1u);
  std::vector<uint8_t> got(3);
  ASSERT_TRUE(ReadFull(*accepted[0], got).ok());
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  s->Terminate();
  uint8_t b;
  EXPECT_TRUE(accepted[0]->Read({&b, 1}).error().Is(ErrConnClosed()));
  EXPECT_FALSE(s->OpenStream().ok());
}

}  // namespace
}  // namespace zovuduv::p2p::yamux
