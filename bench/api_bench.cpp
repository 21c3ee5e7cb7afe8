// GET /api/version through the API server's limiter, gate and router, against a minimal Beast
// server that answers "hello" on an io pool of the same size. One client with 64 kept-alive
// connections drives both, alternately, in several rounds; the best round of each counts.
//
//   api_bench [seconds-per-round=2] [rounds=3] [io-threads=2] [handler-threads=8]
//
// A third figure is a handler registered without marks, so it runs on the handler pool (the
// hand-over to the pool and back); both ratios have the goal 0.7. The load average is printed
// before and after, as the machine's other work moves the figures.
#include <stdlib.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "util/console.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace zovuduv;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr int kConnections = 64;

// The reference: accept, read a request, answer "hello", keep the connection.
class HelloServer {
 public:
  explicit HelloServer(int threads)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(io_, Accept(), net::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~HelloServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::awaitable<void> Accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(net::make_strand(io_), kTuple);
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      auto ex = sock.get_executor();
      net::co_spawn(ex, Session(beast::tcp_stream(std::move(sock))), net::detached);
    }
  }
  static net::awaitable<void> Session(beast::tcp_stream stream) {
    beast::flat_buffer buf;
    while (true) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "hello";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec) co_return;
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// Drives `port` with 64 connections for `seconds`; returns requests per second.
double Drive(int port, const char* target, double seconds, int client_threads) {
  net::io_context io;
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto conn = [&]() -> net::awaitable<void> {
    beast::tcp_stream stream(co_await net::this_coro::executor);
    auto [cec] = co_await stream.async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        kTuple);
    if (cec) {
      ++failed;
      co_return;
    }
    stream.socket().set_option(tcp::no_delay(true));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    beast::flat_buffer buf;
    while (std::chrono::steady_clock::now() < end) {
      auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
      http::response<http::string_body> res;
      auto [rec, rn] = co_await http::async_read(stream, buf, res, kTuple);
      if (wec || rec || res.result() != http::status::ok) {
        ++failed;
        co_return;
      }
      ++done;
    }
  };
  for (int i = 0; i < kConnections; ++i) {
    net::co_spawn(net::make_strand(io), conn(), net::detached);
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < client_threads; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed.load() != 0)
    std::fprintf(stderr, "%llu connections failed\n",
                 static_cast<unsigned long long>(failed.load()));
  return static_cast<double>(done.load()) / elapsed;
}

void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) {
    std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int io_threads = argc > 3 ? std::atoi(argv[3]) : 2;
  const int handler_threads = argc > 4 ? std::atoi(argv[4]) : 8;
  const int client_threads = 2;

  // The server's start lines are not part of the measurement.
  util::ScopedConsoleCapture quiet([](std::string_view) {});
  api::ServerOptions o;
  o.port = 0;
  o.bind_address = "127.0.0.1";
  o.io_threads = io_threads;
  o.handler_threads = handler_threads;
  api::Server server(o);
  // For comparison: the same answer from a handler that runs on the handler pool.
  server.Handle("/api/health", api::Methods::kAny, [](const api::Request&, api::Response& res) {
    api::JsonResponse(res, "{\"version\":\"0.30.22\"}");
  });
  if (auto r = server.Listen(); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::thread serve([&] { (void)server.Serve(); });
  HelloServer hello(io_threads);

  PrintLoad("before");
  double best_api = 0, best_hello = 0, best_pooled = 0;
  for (int i = 0; i < rounds; ++i) {
    const double h = Drive(hello.port(), "/", seconds, client_threads);
    const double a = Drive(server.port(), "/api/version", seconds, client_threads);
    const double p = Drive(server.port(), "/api/health", seconds, client_threads);
    std::fprintf(stderr, "round %d: hello %.0f req/s, api %.0f req/s, pooled %.0f req/s\n", i + 1,
                 h, a, p);
    best_hello = std::max(best_hello, h);
    best_api = std::max(best_api, a);
    best_pooled = std::max(best_pooled, p);
  }
  std::printf(
      "io threads: %d, handler threads: %d, client threads: %d, connections: %d, %.1f s x %d "
      "rounds\n",
      io_threads, handler_threads, client_threads, kConnections, seconds, rounds);
  std::printf("hello server:      %10.0f req/s\n", best_hello);
  std::printf("api /api/version:  %10.0f req/s\n", best_api);
  std::printf("ratio api/hello:   %10.2f (goal >= 0.70)\n", best_api / best_hello);
  std::printf("pooled handler:    %10.0f req/s\n", best_pooled);
  std::printf("ratio pooled/hello:%10.2f (goal >= 0.70)\n", best_pooled / best_hello);
  PrintLoad("after");
  server.GracefulShutdown();
  serve.join();
  return 0;
}
