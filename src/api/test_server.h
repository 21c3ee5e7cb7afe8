// A real API server on a loopback port for the tests, with short time-outs, the test API key,
// a fresh data directory and the fake wallet and manager. Tests only.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/server.h"
#include "api/test_client.h"
#include "api/test_fakes.h"
#include "core/security/test_support.h"
#include "core/session/session.h"
#include "testsupport/temp_dir.h"

namespace zovuduv::api::testing {

using namespace std::chrono_literals;

inline ServerOptions FastOptions() {
  ServerOptions o;
  o.port = 0;
  o.bind_address = "127.0.0.1";
  o.header_timeout = 500ms;
  o.body_timeout = 1s;
  o.write_timeout = 2s;
  o.idle_timeout = 2s;
  o.shutdown_deadline = 3s;
  o.io_threads = 2;
  o.handler_threads = 4;
  return o;
}

// The headers of a request with the test API key, and of one that also sends JSON.
inline const Headers kKey = {{"X-API-Key", kTestAPIKey}};
inline const Headers kJsonKey = {{"X-API-Key", kTestAPIKey}, {"Content-Type", "application/json"}};

// Writes a session record into `dir` and returns a valid token of it.
inline std::string MakeSessionRecord(const std::string& dir,
                                     const std::string& password = "server-test-pw") {
  core::testing::ScopedFastKdf fast;
  auto config = core::SetupSessionPassword(dir, password);
  EXPECT_TRUE(config.ok());
  if (!config.ok()) return {};
  auto token = core::GenerateSessionToken(config->token_secret, std::chrono::hours(1));
  return token.ok() ? *token : std::string();
}

// A real server on a loopback port, serving on its own thread until the test ends; with
// `with_session` a session record exists and `token` is valid for it.
class TestServer {
 public:
  explicit TestServer(ServerOptions o = FastOptions(),
                      const std::function<void(Server&)>& setup = {}, bool with_session = true) {
    if (with_session) token = MakeSessionRecord(dir.path());
    o.data_dir = dir.path();
    o.api_key = kTestAPIKey;
    o.wallet = &wallet;
    o.manager = &manager;
    server = std::make_unique<Server>(std::move(o));
    if (setup) setup(*server);
    listen = server->Listen();
    if (listen.ok()) {
      serving = std::async(std::launch::async, [this] { return server->Serve(); });
    }
  }
  ~TestServer() { Stop(); }
  // Shuts down and checks that Serve returned the closed error.
  void Stop() {
    if (!server || !serving.valid()) return;
    server->GracefulShutdown();
    util::Result<> r = serving.get();
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(Server::ErrServerClosed()));
    }
  }
  int port() const { return server->port(); }
  Reply Get(const std::string& target, const Headers& h = {}) {
    return Fetch(port(), "GET", target, h);
  }

  testsupport::TempDir dir{"api-server"};
  std::string token;
  FakeWallet wallet;
  FakeManager manager;
  std::unique_ptr<Server> server;
  util::Result<> listen = util::Ok();
  std::future<util::Result<>> serving;
};

}  // namespace zovuduv::api::testing
