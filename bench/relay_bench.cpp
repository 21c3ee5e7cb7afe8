// The attestation relay against the work it cannot avoid.
//
// BM_OneVerify checks one attestation signature (a different one each time). BM_AttestationRelay
// posts attestations of a committee member to /api/attestation/relay of a real server on
// loopback, over one kept-alive connection, paced at 500 requests a second; each is new (its
// own block hash), so every one is decoded, bound to the registry, verified, counted in the
// collector, checked against the prepared slot and broadcast. The time of a request, from
// sending to the whole answer, is what counts (manual time, the pauses of the pacing left
// out); the goal is 1.3 times BM_OneVerify.
//
// Two figures show where the time goes: BM_AttestationHandler calls the route's handler in the
// benchmark's own thread (no HTTP), BM_PostRoundTrip sends a body of the same size through the
// server's frame to a route that refuses it at once.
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
#include <vector>

#include "api/relay_routes.h"
#include "api/server.h"
#include "config/env.h"
#include "consensus/engine_v2.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/epoch/epoch_snapshot.h"
#include "core/wallet/address.h"
#include "core/wallet/wallet.h"
#include "network/messages.h"
#include "network/test_support.h"
#include "node/manager.h"
#include "p2p/mem_host.h"
#include "util/console.h"
#include "util/format.h"

namespace zovuduv {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr int kRelayRequests = 1500;
constexpr int kHandlerCalls = 300;
constexpr int kAttestations = kRelayRequests + kHandlerCalls;
constexpr auto kPace = std::chrono::microseconds(2000);  // 500 a second

struct Signed {
  std::string hash;
  std::string signature;
  std::string body;
};

struct RelayFixture {
  std::string dir;
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  p2p::MemNetwork net{&util::GetClock()};
  std::unique_ptr<node::Manager> mgr;
  std::shared_ptr<consensus::EngineV2> engine;
  std::unique_ptr<api::Server> server;
  std::thread serve;
  std::vector<core::Wallet> remotes;
  size_t member_index = 0;
  std::vector<Signed> attestations;

  const core::Wallet& member() const { return remotes[member_index]; }

  RelayFixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/relaybench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    node::ManagerOptions o;
    o.node_options.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts)
        -> util::Result<std::unique_ptr<p2p::Host>> { return net.NewHost(key, std::move(opts)); };
    o.node_options.host.seed_sources = [] { return network::SeedSources{}; };
    o.node_options.host.mdns = network::testing::SilentMdnsStarter();
    o.node_options.chain_loader =
        [](const node::ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      auto chain = core::Blockchain::WithOwnDB(r.node_dir);
      ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
      return chain;
    };
    mgr = std::make_unique<node::Manager>(std::move(o));
    mgr->set_data_dir(dir);
    config::Config cfg;
    cfg.node_name = "alpha";
    cfg.role = "validator";
    if (!mgr->CreateNode(cfg).ok()) std::abort();

    // Two remote validators beside the local one; the slot of height 40 is prepared.
    std::vector<std::string> set = {"alpha"};
    for (const char* name : {"v1", "v2"}) {
      remotes.push_back(*core::NewWallet());
      mgr->engine().RegisterValidator(name, remotes.back().address(), false, true,
                                      consensus::AddressProof::kProven);
      set.push_back(name);
    }
    const uint64_t h = 40;
    engine = std::make_shared<consensus::EngineV2>(&util::GetClock());
    engine->SetEpochSnapshot(
        core::ComputeGenesisEpochSnapshot(set, "relay-bench", h / core::kSlotsPerEpoch));
    engine->UpdateChainState(h - 1, "prev", util::GetClock().Now(), nullptr);
    const std::optional<consensus::V2SlotState> slot = engine->PrepareSlot(h, 0);
    if (!slot) std::abort();
    mgr->InstallConsensusEngineV2(engine);
    std::string name;
    for (size_t i = 0; i < remotes.size() && name.empty(); ++i) {
      const std::string candidate = i == 0 ? "v1" : "v2";
      for (const std::string& m : slot->committee) {
        if (m == candidate) {
          name = candidate;
          member_index = i;
        }
      }
    }
    if (name.empty()) std::abort();

    for (int i = 0; i < kAttestations; ++i) {
      network::BlockAttestationPayload a;
      a.block_hash = util::Format("%064d", i);
      a.block_index = h;
      a.validator_name = name;
      a.validator_address = member().address();
      a.signature = *member().Sign(a.block_hash);
      a.public_key = member().public_key();
      attestations.push_back(Signed{a.block_hash, a.signature,
                                    "{\"attestation\":" + *network::EncodePayload(a) + "}"});
    }

    api::ServerOptions so;
    so.port = 0;
    so.bind_address = "127.0.0.1";
    so.data_dir = dir;
    so.node_manager = mgr.get();
    server = std::make_unique<api::Server>(so);
    if (!server->Listen().ok()) std::abort();
    serve = std::thread([this] { (void)server->Serve(); });
  }
  ~RelayFixture() {
    server->GracefulShutdown();
    serve.join();
    server.reset();
    mgr.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

RelayFixture& Fixture() {
  static RelayFixture* f = new RelayFixture();
  static const bool cleanup = [] {
    std::atexit([] { delete f; });
    return true;
  }();
  (void)cleanup;
  return *f;
}

void BM_OneVerify(benchmark::State& state) {
  RelayFixture& f = Fixture();
  size_t i = 0;
  for (auto _ : state) {
    const Signed& s = f.attestations[i++ % f.attestations.size()];
    if (!core::VerifySignature(f.member().public_key(), s.hash, s.signature)) {
      state.SkipWithError("signature refused");
    }
  }
}
BENCHMARK(BM_OneVerify)->Unit(benchmark::kMicrosecond);

void BM_AttestationRelay(benchmark::State& state) {
  RelayFixture& f = Fixture();
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(f.server->port())));
  stream.socket().set_option(tcp::no_delay(true));
  beast::flat_buffer buf;
  size_t i = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (i >= static_cast<size_t>(kRelayRequests)) {
      state.SkipWithError("out of fresh attestations");
      break;
    }
    std::this_thread::sleep_until(next);
    next += kPace;
    http::request<http::string_body> req{http::verb::post, "/api/attestation/relay", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = f.attestations[i++].body;
    req.prepare_payload();
    const auto start = std::chrono::steady_clock::now();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    const auto end = std::chrono::steady_clock::now();
    if (res.result() != http::status::ok ||
        res.body().find("\"collector_injected\":true") == std::string::npos) {
      state.SkipWithError(("relay refused: " + res.body()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_AttestationRelay)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(kRelayRequests);

// The handler alone, called in this thread: where the time of a request goes.
void BM_AttestationHandler(benchmark::State& state) {
  RelayFixture& f = Fixture();
  static std::vector<api::Route> routes = api::RelayRoutes({f.mgr.get(), nullptr});
  const api::Route* relay = nullptr;
  for (const api::Route& r : routes) {
    if (r.pattern == "/api/attestation/relay") relay = &r;
  }
  size_t i = 0;
  for (auto _ : state) {
    api::Request req("POST", "/api/attestation/relay", "/api/attestation/relay", "", {},
                     "127.0.0.1");
    req.set_body(f.attestations[kRelayRequests + i++].body);
    api::Response res;
    relay->handler(req, res);
    benchmark::DoNotOptimize(res.body());
  }
}
BENCHMARK(BM_AttestationHandler)->Unit(benchmark::kMicrosecond)->Iterations(kHandlerCalls);

// The frame alone: one kept-alive POST of a body of the relay's size to a route that refuses it
// at once.
void BM_PostRoundTrip(benchmark::State& state) {
  RelayFixture& f = Fixture();
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(f.server->port())));
  beast::flat_buffer buf;
  const std::string body(static_cast<size_t>(state.range(0)), ' ');
  for (auto _ : state) {
    http::request<http::string_body> req{http::verb::post, "/api/network/register-peer", 11};
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
  }
}
BENCHMARK(BM_PostRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Arg(10000);

}  // namespace
}  // namespace zovuduv
