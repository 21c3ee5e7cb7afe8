// Live-feed fan-out: 500 WebSocket clients on loopback, one status-sized frame (about 100 KB)
// broadcast per round; the time from the broadcast to the last client's full frame, as p50 and
// p99 over the rounds, against a minimal Beast WebSocket broadcast server (same io pool size,
// one write queue per connection) in the same run, the rounds of the two alternating.
//
//   ws_fanout_bench [clients=500] [rounds=60] [frame-bytes=100000] [io-threads=2]
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/live_feed.h"
#include "api/server.h"
#include "util/console.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace zovuduv;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Frames at least this large are the measured ones (the feed's own status frames are small).
constexpr size_t kMeasuredFloor = 50'000;

// The reference: upgrade, keep the connection, write broadcasts from a queue per connection.
class AnchorServer {
 public:
  explicit AnchorServer(int threads)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(io_, Accept(), net::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AnchorServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  size_t clients() {
    std::lock_guard l(mu_);
    return conns_.size();
  }
  void Broadcast(std::shared_ptr<const std::string> frame) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard l(mu_);
      conns = conns_;
    }
    for (auto& c : conns) {
      net::post(c->ws.get_executor(), [c, frame] {
        c->queue.push_back(frame);
        if (!c->writing) Write(c);
      });
    }
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool writing = false;
  };
  static void Write(const std::shared_ptr<Conn>& c) {
    c->writing = true;
    c->ws.text(true);
    c->ws.async_write(net::buffer(*c->queue.front()), [c](beast::error_code ec, size_t) {
      c->queue.pop_front();
      c->writing = false;
      if (!ec && !c->queue.empty()) Write(c);
    });
  }
  net::awaitable<void> Accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(net::make_strand(io_), kTuple);
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      auto c = std::make_shared<Conn>(std::move(sock));
      net::co_spawn(c->ws.get_executor(), Serve(c), net::detached);
    }
  }
  net::awaitable<void> Serve(std::shared_ptr<Conn> c) {
    auto [ec] = co_await c->ws.async_accept(kTuple);
    if (ec) co_return;
    {
      std::lock_guard l(mu_);
      conns_.push_back(c);
    }
    beast::flat_buffer buf;
    while (true) {
      auto [rec, n] = co_await c->ws.async_read(buf, kTuple);
      if (rec) co_return;
      buf.consume(buf.size());
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

// `n` clients that count every measured frame and note when the last of a round arrived.
class Clients {
 public:
  Clients(int port, int n, int threads) : n_(n) {
    for (int i = 0; i < n; ++i) net::co_spawn(net::make_strand(io_), Run(port), net::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Clients() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  bool WaitConnected() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return connected_ + failed_ >= n_; }) &&
           failed_ == 0;
  }
  // Arms a round; returns when every client has the frame (or after 30 s: false).
  bool WaitRound(Clock::time_point* last) {
    std::unique_lock l(mu_);
    const bool ok =
        cv_.wait_for(l, std::chrono::seconds(30), [&] { return received_ >= armed_ + n_; });
    armed_ += n_;
    *last = last_;
    return ok;
  }

 private:
  net::awaitable<void> Run(int port) {
    websocket::stream<beast::tcp_stream> ws(co_await net::this_coro::executor);
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        kTuple);
    if (!cec) {
      beast::get_lowest_layer(ws).expires_never();
      ws.read_message_max(16 << 20);
      auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws", kTuple);
      cec = hec;
    }
    {
      std::lock_guard l(mu_);
      (cec ? failed_ : connected_)++;
    }
    cv_.notify_all();
    if (cec) co_return;
    beast::flat_buffer buf;
    while (true) {
      auto [rec, n] = co_await ws.async_read(buf, kTuple);
      if (rec) co_return;
      const size_t size = buf.size();
      buf.consume(size);
      if (size < kMeasuredFloor) continue;
      const auto now = Clock::now();
      {
        std::lock_guard l(mu_);
        ++received_;
        last_ = std::max(last_, now);
      }
      cv_.notify_all();
    }
  }

  const int n_;
  net::io_context io_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  int connected_ = 0;
  int failed_ = 0;
  int64_t received_ = 0;
  int64_t armed_ = 0;
  Clock::time_point last_{};
};

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
};

Figures Percentiles(std::vector<double> ms) {
  Figures f;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.p50_ms = ms[ms.size() / 2];
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// One round: the broadcast, then the wait for the last client; milliseconds, or < 0.
template <class Broadcast>
double Round(Clients& clients, int r, size_t bytes, Broadcast broadcast) {
  std::string frame = "{\"type\":\"status_update\",\"round\":" + std::to_string(r) +
                      ",\"fill\":\"" + std::string(bytes, 'z') + "\"}";
  const auto start = Clock::now();
  broadcast(std::move(frame));
  Clock::time_point last;
  if (!clients.WaitRound(&last)) return -1;
  return std::chrono::duration<double, std::milli>(last - start).count();
}

void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) {
    std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 500;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 60;
  const size_t bytes = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 100'000;
  const int io_threads = argc > 4 ? std::atoi(argv[4]) : 2;

  // Two sockets per client on this machine.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  api::ServerOptions o;
  o.port = 0;
  o.bind_address = "127.0.0.1";
  o.io_threads = io_threads;
  o.max_connections = clients + 64;
  api::Server server(o);
  if (auto r = server.Listen(); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::thread serve([&] { (void)server.Serve(); });
  AnchorServer anchor(io_threads);

  // Both sets stay connected and the rounds alternate, so both see the same machine load.
  Clients anchor_clients(anchor.port(), clients, 2);
  Clients feed_clients(server.port(), clients, 2);
  if (!anchor_clients.WaitConnected() || !feed_clients.WaitConnected()) return 2;
  while (anchor.clients() < static_cast<size_t>(clients) ||
         server.live_feed().client_count() < static_cast<size_t>(clients)) {
    std::this_thread::yield();
  }
  PrintLoad("before");
  std::vector<double> base_ms, feed_ms;
  for (int r = 0; r < rounds; ++r) {
    const double b = Round(anchor_clients, r, bytes, [&](std::string f) {
      anchor.Broadcast(std::make_shared<const std::string>(std::move(f)));
    });
    const double f = Round(feed_clients, r, bytes, [&](std::string frame) {
      server.live_feed().BroadcastWSJSON(std::move(frame));
    });
    if (b < 0 || f < 0) {
      std::fprintf(stderr, "round %d incomplete\n", r);
      return 4;
    }
    base_ms.push_back(b);
    feed_ms.push_back(f);
  }
  const Figures base = Percentiles(base_ms);
  const Figures feed = Percentiles(feed_ms);
  std::printf("clients: %d, frame: %zu bytes, rounds: %d, io threads: %d\n", clients, bytes, rounds,
              io_threads);
  std::printf("anchor server:  p50 %8.2f ms  p99 %8.2f ms\n", base.p50_ms, base.p99_ms);
  std::printf("live feed:      p50 %8.2f ms  p99 %8.2f ms\n", feed.p50_ms, feed.p99_ms);
  std::printf("ratio p99 feed/anchor: %.2f (goal <= 1.5)\n",
              base.p99_ms > 0 ? feed.p99_ms / base.p99_ms : 0.0);
  PrintLoad("after");
  server.GracefulShutdown();
  serve.join();
  return 0;
}
