// GET /api/wallet/balance?name=alpha: straight to a full node's server, and through a light
// server whose read proxy forwards it to that full node, alternately in one loop on one
// kept-alive connection each (the light server is asked with its API key). Reported: the mean time
// of each in microseconds and their ratio (goal: the proxied request at most 1.5 times the direct
// one). The full node's server has no session and no local node, so both requests get the same
// small refusal from it; the difference is the proxy's own cost (the forwarded request opens a
// connection of its own). Logs go nowhere.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api/server.h"
#include "bench/shared_fixture.h"
#include "config/env.h"
#include "lightclient/remote_client.h"
#include "util/console.h"

namespace zovuduv::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr char kKey[] = "light-proxy-bench-key-0123456789abcdef";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

struct Served {
  std::string dir;
  std::unique_ptr<Server> server;
  std::thread serving;
  explicit Served(ServerOptions so, const char* name) {
    std::string tmpl = std::string("/tmp/zovuduv-") + name + "-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    so.port = 0;
    so.bind_address = "127.0.0.1";
    so.data_dir = dir;
    server = std::make_unique<Server>(std::move(so));
    if (!server->Listen().ok()) Die("listen");
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~Served() {
    server->GracefulShutdown();
    serving.join();
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

struct Fixture {
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  std::unique_ptr<Served> full;
  std::unique_ptr<lightclient::RemoteClient> remote;
  std::unique_ptr<Served> light;
  Fixture() {
    full = std::make_unique<Served>(ServerOptions{}, "full");
    auto r = lightclient::NewRemoteClientFromBases(
        {"http://127.0.0.1:" + std::to_string(full->server->port())});
    if (!r.ok()) Die("remote");
    remote = std::move(*r);
    ServerOptions lo;
    lo.api_key = kKey;
    lo.light_mode = true;
    lo.remote = remote.get();
    light = std::make_unique<Served>(std::move(lo), "light");
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

class Connection {
 public:
  explicit Connection(int port) : stream_(io_) {
    stream_.connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  // The answer's status and body; `key` is sent as X-API-Key when not empty.
  std::pair<int, std::string> Get(const std::string& target, const std::string& key = {}) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!key.empty()) req.set("X-API-Key", key);
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buf_, res);
    return {res.result_int(), std::move(res.body())};
  }

 private:
  net::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
};

void BM_BalanceDirectThenProxied(benchmark::State& state) {
  const std::string target = "/api/wallet/balance?name=alpha";
  Connection direct(F().full->server->port());
  Connection proxied(F().light->server->port());
  // The light server lets the request through with its key; the full node answers both alike
  // (the proxy copies no header, so neither carries a key there).
  const std::pair<int, std::string> want = direct.Get(target);
  if (proxied.Get(target, kKey) != want) Die("the proxy answered otherwise");
  using Clock = std::chrono::steady_clock;
  Clock::duration direct_total{};
  Clock::duration proxied_total{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (direct.Get(target).first != want.first) Die("direct");
    const auto t1 = Clock::now();
    if (proxied.Get(target, kKey).first != want.first) Die("proxied");
    const auto t2 = Clock::now();
    direct_total += t1 - t0;
    proxied_total += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double d = std::chrono::duration<double, std::micro>(direct_total).count() / n;
  const double p = std::chrono::duration<double, std::micro>(proxied_total).count() / n;
  state.counters["direct_us"] = d;
  state.counters["proxied_us"] = p;
  state.counters["ratio"] = p / d;
  state.counters["status"] = want.first;
}
BENCHMARK(BM_BalanceDirectThenProxied)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The forwarded request alone: the remote client's GET to the full node (one connection each).
void BM_RemoteGetAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto r = F().remote->ProxyGet("/api/wallet/balance?name=alpha");
    if (!r.ok()) Die("remote get");
  }
}
BENCHMARK(BM_RemoteGetAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace zovuduv::api
