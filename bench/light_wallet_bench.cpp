// POST /api/light/wallet-create with the production key derivation (Argon2id, 64 MiB): one
// create alone, and a burst of 20 at once from 20 connections while a 21st asks GET
// /api/version in a loop. Reported for the burst: its time, the slowest /api/version answer
// during it and the growth of the process's peak resident memory (reset before each burst), in
// MiB; the derivation limit should keep that near two derivations (2 × 64 MiB), not twenty.
// The server has no local nodes; logs go nowhere.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "bench/shared_fixture.h"
#include "config/env.h"
#include "util/console.h"

namespace zovuduv::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

// Member order matters: members are destroyed in reverse, so quiet and env are still in force
// while the destructor body shuts the server down.
struct Fixture {
  std::string dir;
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  std::unique_ptr<Server> server;
  std::thread serving;

  Fixture() {
    // A writable array, because mkdtemp replaces the X's in place with the name it created.
    char tmpl[] = "/tmp/zovuduv-light-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    dir = tmpl;
    ServerOptions so;
    so.port = 0;
    so.bind_address = "127.0.0.1";
    so.data_dir = dir;
    so.handler_threads = 8;
    server = std::make_unique<Server>(std::move(so));
    // Listening finishes before the thread starts, so a failed bind dies here and the port chosen
    // for port 0 is known to callers.
    if (!server->Listen().ok()) Die("listen");
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~Fixture() {
    // The order is fixed: the shutdown lets Serve() return, the join waits for that, and only then
    // may the server the thread uses be freed.
    server->GracefulShutdown();
    serving.join();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

// One blocking connection reused for successive requests. It has no locking, so each thread needs
// its own; io_ precedes stream_ because the stream is built on it.
class Connection {
 public:
  explicit Connection(int port) : stream_(io_) {
    stream_.connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  // Sends one request and blocks for the whole answer. Beast's calls without an error code throw
  // on a network failure. buf_ outlives the call because a read may take in more bytes than one
  // message.
  http::response<http::string_body> Send(http::verb verb, const std::string& target,
                                         std::string body = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buf_, res);
    return res;
  }

 private:
  net::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
};

// The counter is shared by both benchmarks and atomic because burst threads call this at once, so
// names run b0, b1, b2 without repeats.
std::string CreateBody() {
  static std::atomic<int> n{0};
  return R"({"name":"b)" + std::to_string(n++) + R"(","wallet_token":")" + std::string(32, 't') +
         "\"}";
}

// Peak resident memory in KiB (VmHWM), reset with clear_refs.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of "VmHWM:"; stol passes over the blanks and stops at the unit, so
    // "VmHWM:  70000 kB" gives 70000.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
// The temporary stream closes at the end of the statement, which flushes the write before the
// caller reads the peak again.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_CreateOne(benchmark::State& state) {
  Connection c(F().server->port());
  for (auto _ : state) {
    if (c.Send(http::verb::post, "/api/light/wallet-create", CreateBody()).result_int() != 200) {
      Die("create");
    }
  }
}
BENCHMARK(BM_CreateOne)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Burst20(benchmark::State& state) {
  constexpr int kBurst = 20;
  const int port = F().server->port();
  double slowest_version_ms = 0;
  double peak_growth_mib = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Connection>> conns;
    // Connecting happens before the peak is reset, so it stays out of the memory figure, though it
    // does count in the iteration's time.
    for (int i = 0; i < kBurst; ++i) conns.push_back(std::make_unique<Connection>(port));
    Connection probe(port);
    ResetPeak();
    // Just after the reset the peak equals the current resident size, which makes this the
    // baseline for the growth.
    const long before = PeakKiB();
    std::atomic<int> left{kBurst};
    std::vector<std::thread> threads;
    for (int i = 0; i < kBurst; ++i) {
      // i is copied because the loop changes it; the rest is captured by reference and stays alive
      // until the joins below.
      threads.emplace_back([&, i] {
        if (conns[i]
                ->Send(http::verb::post, "/api/light/wallet-create", CreateBody())
                .result_int() != 200) {
          Die("burst create");
        }
        --left;
      });
    }
    // left starts at kBurst before any thread runs, so probing lasts until the last create is
    // answered. A failed create aborts the process, so the loop can't hang on it.
    while (left > 0) {
      const auto t0 = std::chrono::steady_clock::now();
      if (probe.Send(http::verb::get, "/api/version").result_int() != 200) Die("version");
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      slowest_version_ms = std::max(slowest_version_ms, ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& t : threads) t.join();
    // KiB to MiB: a growth of 131072 KiB counts as 128. The worst burst is kept, not the mean.
    peak_growth_mib = std::max(peak_growth_mib, (PeakKiB() - before) / 1024.0);
  }
  state.counters["slowest_version_ms"] = slowest_version_ms;
  state.counters["peak_rss_growth_mib"] = peak_growth_mib;
}
BENCHMARK(BM_Burst20)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace zovuduv::api
