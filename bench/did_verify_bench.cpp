// POST /api/did/verify of a freshly signed challenge, end to end over one kept-alive loopback
// connection through the API server's limiter, gate, router and handler, beside one
// VerifySignature of the same kind of signature alone. The challenge is issued and signed
// outside the timed part. For scale: the same request for a nonce that is not open (all of
// the way but the signature check) and a GET /api/version round trip. Reported: the times and
// the ratio of the route to the signature check alone.
//
// The server reads one local node whose chain holds the identity "alice" (its document put into
// the ledger directly); logs go nowhere.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "bench/ratio_reporter.h"
#include "bench/shared_fixture.h"
#include "config/env.h"
#include "core/blockchain/blockchain.h"
#include "core/did/did.h"
#include "core/wallet/address.h"
#include "core/wallet/wallet.h"
#include "network/test_support.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "node/manager/manager_shared_db.h"
#include "p2p/mem_host.h"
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

struct Fixture {
  std::string dir;
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  p2p::MemNetwork mem{&util::GetClock()};
  std::unique_ptr<node::Manager> mgr;
  std::unique_ptr<Server> server;
  std::thread serving;
  core::Wallet identity = *core::NewWallet();

  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/didbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    node::ManagerOptions o;
    o.node_options.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts)
        -> util::Result<std::unique_ptr<p2p::Host>> { return mem.NewHost(key, std::move(opts)); };
    o.node_options.host.seed_sources = [] { return network::SeedSources{}; };
    o.node_options.host.mdns = network::testing::SilentMdnsStarter();
    o.node_options.chain_loader = node::OpenChainOnly(&util::GetClock());
    mgr = std::make_unique<node::Manager>(std::move(o));
    mgr->set_data_dir(dir);
    mgr->InitSharedBlockDB(dir, {});
    config::Config cfg;
    cfg.node_name = "benchA1";
    cfg.role = "peer";
    auto n = mgr->CreateNode(cfg);
    if (!n.ok() || (*n)->chain() == nullptr) Die("node");
    core::Blockchain& chain = *(*n)->chain();
    {
      util::WriterLock l(&chain.mu());
      chain.LedgerLocked().did_reg.Upsert("alice", identity.address(), identity.public_key(), {}, 1,
                                          "bench-tx");
    }
    ServerOptions so;
    so.port = 0;
    so.bind_address = "127.0.0.1";
    so.data_dir = dir + "/api";
    so.node_manager = mgr.get();
    server = std::make_unique<Server>(std::move(so));
    if (!server->Listen().ok()) Die("listen");
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~Fixture() {
    server->GracefulShutdown();
    serving.join();
    server.reset();
    mgr.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() { return bench::SharedFixture<Fixture>(); }

// One kept-alive connection to the server.
class Connection {
 public:
  explicit Connection(int port) : stream_(io_) {
    stream_.connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  http::response<http::string_body> Post(const std::string& target, std::string body) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buf_, res);
    return res;
  }

  http::response<http::string_body> Get(const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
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

struct Signed {
  std::string nonce;
  std::string message;
  std::string signature;
};

Signed NewSignedChallenge(Connection& c) {
  auto res = c.Post("/api/did/challenge", "");
  if (res.result() != http::status::ok) Die("challenge");
  const boost::json::object o = boost::json::parse(res.body()).as_object();
  Signed s;
  s.nonce = std::string(o.at("nonce").as_string());
  s.message = std::string(o.at("message").as_string());
  s.signature = *F().identity.Sign(s.message);
  return s;
}

void BM_VerifyRoute(benchmark::State& state) {
  Connection c(F().server->port());
  for (auto _ : state) {
    state.PauseTiming();
    const Signed s = NewSignedChallenge(c);
    const std::string body =
        R"({"nonce":")" + s.nonce + R"(","signature":")" + s.signature + R"(","name":"alice"})";
    state.ResumeTiming();
    auto res = c.Post("/api/did/verify", body);
    if (res.result() != http::status::ok) Die("verify");
  }
}
BENCHMARK(BM_VerifyRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same request for a nonce that is not open: the whole way but the signature check.
void BM_VerifyRouteUnknownNonce(benchmark::State& state) {
  Connection c(F().server->port());
  const Signed s = NewSignedChallenge(c);
  const std::string body = R"({"nonce":")" + std::string(64, 'a') + R"(","signature":")" +
                           s.signature + R"(","name":"alice"})";
  for (auto _ : state) {
    if (c.Post("/api/did/verify", body).result() != http::status::unauthorized) Die("unknown");
  }
}
BENCHMARK(BM_VerifyRouteUnknownNonce)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: one round trip of a route answered from memory on the io thread.
void BM_VersionRoute(benchmark::State& state) {
  Connection c(F().server->port());
  for (auto _ : state) {
    if (c.Get("/api/version").result() != http::status::ok) Die("version");
  }
}
BENCHMARK(BM_VersionRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_VerifySignatureAlone(benchmark::State& state) {
  Connection c(F().server->port());
  const Signed s = NewSignedChallenge(c);
  const std::string& key = F().identity.public_key();
  for (auto _ : state) {
    if (!core::VerifySignature(key, s.message, s.signature)) Die("signature");
  }
}
BENCHMARK(BM_VerifySignatureAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  const auto alone = t.find("BM_VerifySignatureAlone/real_time");
  const auto route = t.find("BM_VerifyRoute/real_time");
  if (alone != t.end() && route != t.end() && alone->second > 0) {
    std::printf("\nverify route / VerifySignature alone: %.2f (goal <= 1.3)\n",
                route->second / alone->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace zovuduv::api

int main(int argc, char** argv) { return zovuduv::api::Main(argc, argv); }
