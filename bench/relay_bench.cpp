// The attestation relay against the work it cannot avoid.
//
// BM_OneVerify checks one attestation signature (a different one each time). BM_AttestationRelay
// posts attestations of a committee member to /api/attestation/relay of a real server on
// loopback, over one kept-alive connection, paced at 500 requests a second; each is new (its
// own block hash, never posted before in the process), so every one is decoded, bound to the
// registry, verified, counted in the collector, checked against the prepared slot and
// broadcast. The goal is 1.3 times one verify.
//
// Two figures of a relayed request:
//   - its cost, the counter server_cpu_us: the CPU time (user and system) the serving side
//     spends on it. The process's CPU time over the run (CLOCK_PROCESS_CPUTIME_ID) less the
//     sending thread's own (CLOCK_THREAD_CPUTIME_ID, client_cpu_us) and less what the idle
//     process spends in the same wall time (idle_cpu_us per request, measured over a second
//     asleep just before), divided by the requests. On loopback the kernel's work on a segment
//     is charged partly to the sender, so the client's send is partly the server's receive and
//     the server's answer partly the client's; the two roughly balance. verify_cpu_us is one
//     verify timed on the sending thread's CPU clock in the same run, and x_verify the ratio.
//   - its latency (the benchmark's time, manual): from sending to the whole answer, the pauses
//     of the pacing left out. On an idle machine it is mostly the wake-ups of the server's io
//     and handler threads and the client, not work.
//
// BM_AttestationHandler calls the route's handler in the benchmark's own thread (no HTTP), with
// its x_verify beside a verify timed the same way; BM_PostRoundTrip sends a body of the same
// size through the server's frame to a route that refuses it at once, back to back, and
// BM_PacedPostRoundTrip does so at the relay's pace with its cost counted the same way: what
// the frame and the wake-ups alone cost a request.
//
// BM_MinimalPostRoundTrip is the anchor of the relay's figure: the same body posted at the same
// pace to a minimal Beast server (one io thread, no limiter, gate or handler pool) that reads it
// and answers at once. After the table the program prints the relay's latency against one
// verify plus that round trip, and the load average before and after the run.
//
// Every attestation is posted once in the process: repetitions take the next unused ones and
// sign more, outside the measured spans, when the signed stock runs out.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include "bench/ratio_reporter.h"
#include "bench/shared_fixture.h"
#include "config/env.h"
#include "consensus/engine_v2.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/epoch/epoch_snapshot.h"
#include "core/wallet/address.h"
#include "core/wallet/wallet.h"
#include "network/messages.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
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
constexpr int kHandlerCalls = 600;
constexpr int kVerifies = 300;
constexpr auto kPace = std::chrono::microseconds(2000);  // 500 a second
constexpr auto kIdleSpan = std::chrono::seconds(1);
constexpr uint64_t kSlotHeight = 40;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The serving side's CPU time over a span of requests sent from the calling thread: the
// process's less this thread's less what the idle process spends in as much wall time.
class ServerCpu {
 public:
  // Measures the idle process over kIdleSpan asleep, then starts the span.
  ServerCpu() {
    const auto idle_start = std::chrono::steady_clock::now();
    const double idle_cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::this_thread::sleep_for(kIdleSpan);
    idle_per_second_ =
        (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - idle_cpu0) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
    wall0_ = std::chrono::steady_clock::now();
    process0_ = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    client0_ = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  }

  // Ends the span of `n` requests; sets server_cpu_us, client_cpu_us and idle_cpu_us, and
  // returns server_cpu_us.
  double Report(benchmark::State& state, size_t n) const {
    const double client = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - client0_;
    const double process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0_;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    const double count = static_cast<double>(n);
    const double idle = idle_per_second_ * wall;
    const double server_us = (process - client - idle) * 1e6 / count;
    state.counters["server_cpu_us"] = server_us;
    state.counters["client_cpu_us"] = client * 1e6 / count;
    state.counters["idle_cpu_us"] = idle * 1e6 / count;
    return server_us;
  }

 private:
  double idle_per_second_ = 0;
  std::chrono::steady_clock::time_point wall0_;
  double process0_ = 0;
  double client0_ = 0;
};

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
  std::string member_name;
  std::vector<Signed> attestations;
  size_t used = 0;  // attestations[0, used) were handed out

  const core::Wallet& member() const { return remotes[member_index]; }

  // The first of `n` attestations never handed out before, signing more when needed.
  size_t Take(size_t n) {
    while (attestations.size() < used + n) {
      network::BlockAttestationPayload a;
      a.block_hash = util::Format("%064d", attestations.size());
      a.block_index = kSlotHeight;
      a.validator_name = member_name;
      a.validator_address = member().address();
      a.signature = *member().Sign(a.block_hash);
      a.public_key = member().public_key();
      attestations.push_back(Signed{a.block_hash, a.signature,
                                    "{\"attestation\":" + *network::EncodePayload(a) + "}"});
    }
    used += n;
    return used - n;
  }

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
    const uint64_t h = kSlotHeight;
    engine = std::make_shared<consensus::EngineV2>(&util::GetClock());
    engine->SetEpochSnapshot(
        core::ComputeGenesisEpochSnapshot(set, "relay-bench", h / core::kSlotsPerEpoch));
    engine->UpdateChainState(h - 1, "prev", util::GetClock().Now(), nullptr);
    const std::optional<consensus::V2SlotState> slot = engine->PrepareSlot(h, 0);
    if (!slot) std::abort();
    mgr->InstallConsensusEngineV2(engine);
    for (size_t i = 0; i < remotes.size() && member_name.empty(); ++i) {
      const std::string candidate = i == 0 ? "v1" : "v2";
      for (const std::string& m : slot->committee) {
        if (m == candidate) {
          member_name = candidate;
          member_index = i;
        }
      }
    }
    if (member_name.empty()) std::abort();
    // The attestations the verify figures check; they are never posted.
    (void)Take(kVerifies);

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

RelayFixture& Fixture() { return bench::SharedFixture<RelayFixture>(); }

// CPU time of one verify on the calling thread, in microseconds: the mean over the verify stock.
double VerifyCpuMicros(const RelayFixture& f) {
  const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kVerifies; ++i) {
    const Signed& s = f.attestations[static_cast<size_t>(i)];
    if (!core::VerifySignature(f.member().public_key(), s.hash, s.signature)) std::abort();
  }
  return (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0) * 1e6 / kVerifies;
}

void BM_OneVerify(benchmark::State& state) {
  RelayFixture& f = Fixture();
  size_t i = 0;
  for (auto _ : state) {
    const Signed& s = f.attestations[i++ % kVerifies];
    if (!core::VerifySignature(f.member().public_key(), s.hash, s.signature)) {
      state.SkipWithError("signature refused");
    }
  }
}
BENCHMARK(BM_OneVerify)->Unit(benchmark::kMicrosecond);

// One kept-alive loopback connection to the fixture's server, or to another port.
class Poster {
 public:
  explicit Poster(const RelayFixture& f) : Poster(f.server->port()) {}
  explicit Poster(int port) : stream_(ioc_) {
    stream_.connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  // POSTs `body` to `target` and reads the whole answer; `*seconds` is the round trip.
  http::response<http::string_body> Post(const char* target, std::string body, bool json,
                                         double* seconds = nullptr) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (json) req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();
    const auto start = std::chrono::steady_clock::now();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buf_, res);
    if (seconds != nullptr) {
      *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return res;
  }

 private:
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
};

void BM_AttestationRelay(benchmark::State& state) {
  RelayFixture& f = Fixture();
  const size_t first = f.Take(kRelayRequests);
  Poster poster(f);
  size_t i = 0;
  const ServerCpu cpu;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += kPace;
    double seconds = 0;
    const http::response<http::string_body> res = poster.Post(
        "/api/attestation/relay", f.attestations[first + i++].body, /*json=*/true, &seconds);
    if (res.result() != http::status::ok ||
        res.body().find("\"collector_injected\":true") == std::string::npos) {
      state.SkipWithError(("relay refused: " + res.body()).c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  if (i == 0) return;
  const double server_us = cpu.Report(state, i);
  const double verify_us = VerifyCpuMicros(f);
  state.counters["verify_cpu_us"] = verify_us;
  state.counters["x_verify"] = server_us / verify_us;
}
BENCHMARK(BM_AttestationRelay)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(kRelayRequests);

// The handler alone, called in this thread: where the CPU of a request goes.
void BM_AttestationHandler(benchmark::State& state) {
  RelayFixture& f = Fixture();
  const size_t first = f.Take(kHandlerCalls);
  static std::vector<api::Route> routes = api::RelayRoutes({f.mgr.get(), nullptr});
  const api::Route* relay = nullptr;
  for (const api::Route& r : routes) {
    if (r.pattern == "/api/attestation/relay") relay = &r;
  }
  size_t i = 0;
  const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    api::Request req("POST", "/api/attestation/relay", "/api/attestation/relay", "", {},
                     "127.0.0.1");
    req.set_body(f.attestations[first + i++].body);
    api::Response res;
    relay->handler(req, res);
    if (res.body().find("\"collector_injected\":true") == std::string::npos) {
      state.SkipWithError(("handler refused: " + res.body()).c_str());
      break;
    }
  }
  const double handler_us =
      (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e6 / static_cast<double>(i);
  const double verify_us = VerifyCpuMicros(f);
  state.counters["verify_cpu_us"] = verify_us;
  state.counters["x_verify"] = handler_us / verify_us;
}
BENCHMARK(BM_AttestationHandler)->Unit(benchmark::kMicrosecond)->Iterations(kHandlerCalls);

// The frame alone: one kept-alive POST of a body of the relay's size to a route that refuses it
// at once.
void BM_PostRoundTrip(benchmark::State& state) {
  Poster poster(Fixture());
  const std::string body(static_cast<size_t>(state.range(0)), ' ');
  for (auto _ : state) (void)poster.Post("/api/network/register-peer", body, /*json=*/false);
}
BENCHMARK(BM_PostRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Arg(10000);

// The frame alone at the relay's pace, with its cost counted as the relay's is.
void BM_PacedPostRoundTrip(benchmark::State& state) {
  Poster poster(Fixture());
  const std::string body(static_cast<size_t>(state.range(0)), ' ');
  size_t i = 0;
  const ServerCpu cpu;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += kPace;
    double seconds = 0;
    (void)poster.Post("/api/network/register-peer", body, /*json=*/false, &seconds);
    ++i;
    state.SetIterationTime(seconds);
  }
  if (i > 0) (void)cpu.Report(state, i);
}
BENCHMARK(BM_PacedPostRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(kRelayRequests)
    ->Arg(10000);

// The anchor: reads a request with its body and answers 200 at once, on one io thread.
class MinimalServer {
 public:
  MinimalServer() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(io_, Accept(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MinimalServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  static constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  net::awaitable<void> Accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      net::co_spawn(io_, Session(beast::tcp_stream(std::move(sock))), net::detached);
    }
  }
  static net::awaitable<void> Session(beast::tcp_stream stream) {
    beast::flat_buffer buf;
    while (true) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buf, req, kTuple);
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"success\":true}";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec) co_return;
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_MinimalPostRoundTrip(benchmark::State& state) {
  RelayFixture& f = Fixture();
  static MinimalServer minimal;
  Poster poster(minimal.port());
  const std::string body = f.attestations.front().body;  // the relay's size
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += kPace;
    double seconds = 0;
    (void)poster.Post("/", body, /*json=*/true, &seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_MinimalPostRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(kRelayRequests);

// The real time per iteration of the first row whose name starts with `prefix`; 0 if none.
double RowTime(const bench::RatioReporter& r, const std::string& prefix) {
  for (const auto& [name, t] : r.times()) {
    if (name.rfind(prefix, 0) == 0) return t;
  }
  return 0;
}

void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) {
    std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
  }
}

int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PrintLoad("before");
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double verify = RowTime(reporter, "BM_OneVerify");
  const double relay = RowTime(reporter, "BM_AttestationRelay/");
  const double minimal = RowTime(reporter, "BM_MinimalPostRoundTrip/");
  if (verify > 0 && relay > 0 && minimal > 0) {
    std::printf("\nverify %.1f us + minimal POST round trip %.1f us = %.1f us\n", verify, minimal,
                verify + minimal);
    std::printf("relay / (verify + minimal POST): %.2f (goal <= 1.5)\n",
                relay / (verify + minimal));
  }
  PrintLoad("after");
  benchmark::Shutdown();
  return 0;
}

}  // namespace
}  // namespace zovuduv

int main(int argc, char** argv) { return zovuduv::Main(argc, argv); }
