// A token transfer through the API against the signature it cannot avoid.
//
// BM_SignTransaction signs one token transfer with the node's wallet (the same kind, sender and
// payload the route builds). BM_TokenTransferPost posts /api/token/transfer to a real server on
// loopback, over one kept-alive connection, with an empty password inside the grace period of
// an earlier right one: each request decodes the body, checks the grace, finds the node, checks
// the recipient, builds the transaction with the chain's next nonce, signs it, verifies it into
// the pool and hands it to the manager's distribution. Its time is the round trip (manual
// time); x_sign divides it by one SignTransaction timed in the same run on the same thread. The
// goal is 1.5 times one signature.
//
// Where the rest goes: BM_VerifyTransaction is the check the pool makes of every transaction it
// admits, BM_SubmitLedgerTx the route's recipe called in the bench's thread (all but HTTP, the
// body and the answer), and BM_RefusedPost the server's frame alone (a body of the same size
// refused at once, on the same password lane).
//
// The process clock is a fake one that the bench moves a second per request (wall time only,
// so the grace stays): the transaction hash covers the timestamp, and two requests in one
// second would build the same transaction. The pool is emptied outside the timed spans every
// kDrainEvery requests, so it holds a few dozen transactions as a busy node's would.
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

#include "api/server.h"
#include "api/wallet_lock.h"
#include "api/wallet_send.h"
#include "bench/shared_fixture.h"
#include "config/env.h"
#include "core/block/genesis.h"
#include "core/blockchain/blockchain.h"
#include "core/token/token.h"
#include "core/transaction/transaction.h"
#include "core/wallet/wallet.h"
#include "network/test_support.h"
#include "node/manager/manager.h"
#include "p2p/mem_host.h"
#include "util/clock.h"
#include "util/console.h"

namespace zovuduv {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr int kPosts = 2000;
constexpr int kSigns = 300;
constexpr int kDrainEvery = 50;
constexpr char kApiKey[] = "ledger-bench-key";
constexpr char kPassword[] = "ledger-bench-password";
const std::string kTokenId(64, 'a');
const std::string kRecipient = "zide" + std::string(40, 'b');

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Fixture {
  std::string dir;
  util::ScopedConsoleCapture quiet{[](std::string_view) {}};
  config::ScopedEnvSettings env{config::EnvSettings{}};
  util::FakeClock clock{util::WallTime(std::chrono::seconds(1'800'000'000))};
  p2p::MemNetwork net{&clock};
  std::unique_ptr<node::Manager> mgr;
  node::NodePtr node;
  std::unique_ptr<api::Server> server;
  std::thread serve;
  std::unique_ptr<api::WalletService> service;  // the recipe without HTTP

  Fixture() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/ledgerbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
    node::ManagerOptions o;
    o.clock = &clock;
    o.node_options.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts)
        -> util::Result<std::unique_ptr<p2p::Host>> { return net.NewHost(key, std::move(opts)); };
    o.node_options.host.seed_sources = [] { return network::SeedSources{}; };
    o.node_options.host.mdns = network::testing::SilentMdnsStarter();
    o.node_options.chain_loader =
        [this](const node::ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
      core::BlockchainOptions options;
      options.clock = &clock;
      auto chain = core::Blockchain::WithOwnDB(r.node_dir, std::move(options));
      ZV_RETURN_IF_ERROR(chain->InitBlockchainV2(core::CreateGenesisBlock()));
      return chain;
    };
    mgr = std::make_unique<node::Manager>(std::move(o));
    mgr->set_data_dir(dir);
    config::Config cfg;
    cfg.node_name = "alpha";
    cfg.role = "peer";
    util::Result<node::NodePtr> created = mgr->CreateNode(cfg);
    if (!created.ok()) Die("node: " + created.error().message());
    node = *created;

    api::ServerOptions so;
    so.port = 0;
    so.bind_address = "127.0.0.1";
    so.data_dir = dir;
    so.api_key = kApiKey;
    so.clock = &clock;
    so.node_manager = mgr.get();
    server = std::make_unique<api::Server>(so);
    if (!server->Listen().ok()) Die("listen");
    serve = std::thread([this] { (void)server->Serve(); });
    const api::WalletReply set_up = server->wallet_lock().Setup(kPassword);
    if (set_up.status != 200) Die("master password: " + set_up.error);
    service = std::make_unique<api::WalletService>(
        api::WalletSendDeps{&server->wallet_lock(), mgr.get(), dir + "/service", &clock, {}});
  }
  ~Fixture() {
    service.reset();
    server->GracefulShutdown();
    serve.join();
    server.reset();
    node.reset();
    mgr.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The transaction the route builds, stamped now and unsigned.
  core::Transaction Unsigned() const {
    core::Transaction tx =
        core::NewTransaction(core::kTxTokenTransfer, node->address(), "", 0, 100'000);
    tx.timestamp = clock.UnixSeconds();
    tx.nonce = node->chain()->GetNextNonce(tx.from);
    tx.data = core::TokenTransferData{kTokenId, kRecipient, 5}.ToJSON();
    tx.hash = tx.CalculateHash();
    return tx;
  }
  // A second later: the next transaction differs from the last.
  void Tick() { clock.SetWall(clock.Now() + std::chrono::seconds(1)); }
  void Drain() { node->chain()->Pool().RemoveTransactions(node->chain()->Pool().Pending()); }
};

Fixture& TheFixture() { return bench::SharedFixture<Fixture>(); }

// Mean wall time of one SignTransaction on the calling thread, in microseconds.
double SignMicros(Fixture& f) {
  core::Transaction tx = f.Unsigned();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSigns; ++i) {
    ++tx.timestamp;
    tx.hash = tx.CalculateHash();
    if (!f.node->WithWallet([&](const core::Wallet& w) { return w.SignTransaction(&tx); }).ok()) {
      Die("sign");
    }
  }
  return Seconds(std::chrono::steady_clock::now() - start) * 1e6 / kSigns;
}

void BM_SignTransaction(benchmark::State& state) {
  Fixture& f = TheFixture();
  core::Transaction tx = f.Unsigned();
  for (auto _ : state) {
    ++tx.timestamp;
    tx.hash = tx.CalculateHash();
    if (!f.node->WithWallet([&](const core::Wallet& w) { return w.SignTransaction(&tx); }).ok()) {
      state.SkipWithError("sign failed");
      break;
    }
  }
}
BENCHMARK(BM_SignTransaction)->Unit(benchmark::kMicrosecond);

// The check the pool makes of every transaction it admits.
void BM_VerifyTransaction(benchmark::State& state) {
  Fixture& f = TheFixture();
  core::Transaction tx = f.Unsigned();
  if (!f.node->WithWallet([&](const core::Wallet& w) { return w.SignTransaction(&tx); }).ok()) {
    state.SkipWithError("sign failed");
    return;
  }
  for (auto _ : state) {
    if (!tx.Verify().ok()) {
      state.SkipWithError("verify failed");
      break;
    }
  }
}
BENCHMARK(BM_VerifyTransaction)->Unit(benchmark::kMicrosecond);

// The route's recipe called in this thread: the whole request but HTTP, the body and the
// answer.
void BM_SubmitLedgerTx(benchmark::State& state) {
  Fixture& f = TheFixture();
  api::LedgerTx tx;
  tx.node = "alpha";
  tx.password = kPassword;
  tx.kind = core::kTxTokenTransfer;
  tx.fee = 100'000;
  tx.payload = core::TokenTransferData{kTokenId, kRecipient, 5}.ToJSON();
  tx.locked_error = "wallet nicht entsperrt";
  tx.refused_error = "TX wurde abgelehnt";
  if (f.service->SubmitLedgerTx(tx).status != 200) {
    state.SkipWithError("first transfer refused");
    return;
  }
  tx.password.clear();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.Tick();
    if (n++ % kDrainEvery == 0) f.Drain();
    state.ResumeTiming();
    const api::LedgerTxOutcome out = f.service->SubmitLedgerTx(tx);
    if (out.status != 200) {
      state.SkipWithError(("transfer refused: " + out.error).c_str());
      break;
    }
  }
  f.Drain();
}
BENCHMARK(BM_SubmitLedgerTx)->Unit(benchmark::kMicrosecond)->Iterations(kPosts);

// One kept-alive loopback connection to the fixture's server.
class Poster {
 public:
  explicit Poster(const Fixture& f) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(f.server->port())));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  http::response<http::string_body> Post(const char* target, std::string body, double* seconds) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.set("X-API-Key", kApiKey);
    req.keep_alive(true);
    req.body() = std::move(body);
    req.prepare_payload();
    const auto start = std::chrono::steady_clock::now();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buf_, res);
    *seconds = Seconds(std::chrono::steady_clock::now() - start);
    return res;
  }

 private:
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
};

std::string TransferBody(const char* password) {
  return std::string(R"({"node":"alpha","token_id":")") + kTokenId + R"(","to":")" + kRecipient +
         R"(","amount":5,"password":")" + password + "\"}";
}

void BM_TokenTransferPost(benchmark::State& state) {
  Fixture& f = TheFixture();
  Poster poster(f);
  double seconds = 0;
  // The right password once starts the grace; every timed request sends an empty one.
  if (poster.Post("/api/token/transfer", TransferBody(kPassword), &seconds).result() !=
      http::status::ok) {
    state.SkipWithError("first transfer refused");
    return;
  }
  const std::string body = TransferBody("");
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    f.Tick();
    if (n % kDrainEvery == 0) f.Drain();
    const http::response<http::string_body> res =
        poster.Post("/api/token/transfer", body, &seconds);
    if (res.result() != http::status::ok) {
      state.SkipWithError(("transfer refused: " + res.body()).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    total += seconds;
    ++n;
  }
  f.Drain();
  if (n == 0) return;
  const double sign_us = SignMicros(f);
  state.counters["sign_us"] = sign_us;
  state.counters["x_sign"] = total * 1e6 / n / sign_us;
}
// The server's frame alone: a body of the same size that the route refuses at once (it does not
// decode), on the same password lane.
void BM_RefusedPost(benchmark::State& state) {
  Fixture& f = TheFixture();
  Poster poster(f);
  std::string body = TransferBody("");
  body.back() = ' ';  // no closing brace
  double seconds = 0;
  for (auto _ : state) {
    const http::response<http::string_body> res =
        poster.Post("/api/token/transfer", body, &seconds);
    if (res.result() != http::status::bad_request) {
      state.SkipWithError(("not refused: " + res.body()).c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_RefusedPost)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(kPosts);

BENCHMARK(BM_TokenTransferPost)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(kPosts);

}  // namespace
}  // namespace zovuduv
