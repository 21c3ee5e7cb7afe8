#include "api/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/test_client.h"
#include "api/test_fakes.h"
#include "api/test_server.h"
#include "config/env.h"
#include "core/security/test_support.h"
#include "core/session/session.h"
#include "network/test_support.h"
#include "testsupport/temp_dir.h"
#include "util/console.h"

namespace zovuduv::api {
namespace {

using testing::Client;
using testing::FakeWallet;
using testing::FastOptions;
using testing::Fetch;
using testing::Headers;
using testing::kKey;
using testing::kTestAPIKey;
using testing::MakeSessionRecord;
using testing::Reply;
using testing::TestServer;
using namespace std::chrono_literals;

// Counts the calls of a handler installed on a route.
struct Probe {
  std::atomic<int> calls{0};
  Handler handler() {
    return [this](const Request& req, Response& res) {
      ++calls;
      JsonResponse(res, "{\"probe\":\"" + req.path() + "\"}");
    };
  }
};

TEST(ServerTest, RoutesAndAnswers) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok()) << s.listen.error().message();
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    int status;
    const char* body;  // exact; null: not checked
    const char* content_type;
    const char* location;
  };
  const std::string mining_start =
      "{\"error\":\"Mining wird automatisch durch die Rolle gesteuert. Validator = Mining aktiv. "
      "Bitte /api/roles/set verwenden.\"}\n";
  const std::string mining_stop =
      "{\"error\":\"Mining wird automatisch durch die Rolle gesteuert. Um Mining zu stoppen, "
      "Rolle auf 'peer' setzen.\"}\n";
  const Case cases[] = {
      {"GET", "/api/version", {}, 200, "{\"version\":\"0.30.22\"}\n", "application/json", nullptr},
      {"POST", "/api/version", {}, 200, "{\"version\":\"0.30.22\"}\n", "application/json", nullptr},
      {"GET", "/api/mining/start", kKey, 400, mining_start.c_str(), "application/json", nullptr},
      {"POST", "/api/mining/stop", kKey, 400, mining_stop.c_str(), "application/json", nullptr},
      {"GET", "/api/download", kKey, 301, nullptr, nullptr, "/api/download/"},
      {"GET", "/api/download?x=1", kKey, 301, nullptr, nullptr, "/api/download/?x=1"},
      {"GET", "/debug/pprof", kKey, 301, nullptr, nullptr, "/debug/pprof/"},
      {"GET", "/api/nodes/", kKey, 404, "404 page not found\n", "text/plain; charset=utf-8",
       nullptr},
      {"GET", "/api/wallet/send", kKey, 405, "POST erforderlich\n", "text/plain; charset=utf-8",
       nullptr},
      {"POST", "/api/credit/score", kKey, 405, "method not allowed\n", "text/plain; charset=utf-8",
       nullptr},
      {"PUT", "/login", {}, 405, "Method not allowed\n", "text/plain; charset=utf-8", nullptr},
      {"GET",
       "/api/nodes",
       {},
       200,
       "{\"count\":0,\"max\":3,\"nodes\":[]}\n",
       "application/json",
       nullptr},
      {"POST", "/api/spv/verify-tx", kKey, 400, "{\"error\":\"ungueltige Anfrage\"}\n",
       "application/json", nullptr},
      {"GET",
       "/api/wallet/list",
       {},
       401,
       "{\"error\":\"Nicht authentifiziert\",\"code\":\"auth_required\"}\n",
       "text/plain; charset=utf-8",
       nullptr},
      {"GET", "/", {}, 303, nullptr, nullptr, "/login"},
      {"GET", "/debug/pprof/", {}, 303, nullptr, nullptr, "/login"},
      {"OPTIONS", "/api/wallet/list", {}, 200, "", nullptr, nullptr},
      {"GET", "/app.js", kKey, 200, nullptr, "text/javascript; charset=utf-8", nullptr},
      {"GET", "/missing.js", kKey, 404, "404 page not found\n", nullptr, nullptr},
      {"GET",
       "/style.css",
       {{"X-API-Key", kTestAPIKey}, {"If-None-Match", "\"0.30.22\""}},
       304,
       "",
       nullptr,
       nullptr},
      {"GET",
       "/style.css",
       {{"X-API-Key", kTestAPIKey}, {"If-None-Match", "\"0.30.21\""}},
       200,
       nullptr,
       "text/css; charset=utf-8",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Reply r = Fetch(s.port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.content_type) {
      EXPECT_EQ(r.Header("Content-Type"), c.content_type);
    }
    if (c.location) {
      EXPECT_EQ(r.Header("Location"), c.location);
    }
    if (std::string(c.content_type ? c.content_type : "").starts_with("text/plain")) {
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
    // Every answer past the limiter carries the cross-origin headers.
    if (c.status != 301) {
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-API-Key");
    }
  }
}

TEST(ServerTest, DashboardFilesCarryVersionAndCacheHeaders) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  const Reply root = s.Get("/", {{"X-API-Key", kTestAPIKey}, {"If-None-Match", "\"0.30.22\""}});
  const Reply index = s.Get("/index.html", kKey);
  ASSERT_EQ(root.status, 200);  // the page itself is never a 304
  EXPECT_EQ(root.body, index.body);
  EXPECT_EQ(root.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find(R"(href="style.css?v=03022")"), std::string::npos);
  EXPECT_NE(root.body.find(R"(src="app.js?v=03022")"), std::string::npos);
  for (const char* target : {"/", "/style.css", "/nope", "/api/nodes/"}) {
    const Reply r = s.Get(target, kKey);
    EXPECT_EQ(r.Header("ETag"), "\"0.30.22\"") << target;
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store, must-revalidate") << target;
  }
  // HEAD gives the headers of GET without the body.
  Client c("127.0.0.1", s.port());
  const Reply head = c.Send("HEAD", "/style.css", kKey);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(s.Get("/style.css", kKey).body.size()));
  EXPECT_EQ(c.Send("GET", "/api/version").status, 200);  // the connection is still in step
}

TEST(ServerTest, PrometheusSwitch) {
  struct Case {
    bool disabled;
    int status;
  };
  for (const Case c : {Case{true, 404}, Case{false, 200}}) {
    config::EnvSettings env;
    env.prometheus_disabled = c.disabled;
    config::ScopedEnvSettings scoped(env);
    TestServer s(FastOptions());
    ASSERT_TRUE(s.listen.ok());
    const Reply r = s.Get("/metrics", kKey);
    EXPECT_EQ(r.status, c.status) << c.disabled;
    if (!c.disabled) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    }
  }
}

TEST(ServerTest, ForeignOriginsAndRebindingReachNoHandler) {
  Probe probe;
  TestServer s(FastOptions(), [&](Server& srv) {
    srv.Handle("/api/chain/resync", Methods::kPost, probe.handler());
  });
  ASSERT_TRUE(s.listen.ok());
  const std::string self = "127.0.0.1:" + std::to_string(s.port());
  const std::string cookie = "zovuduv_session=" + s.token;
  struct Case {
    Headers headers;
    int status;
    bool served;
  };
  const Case cases[] = {
      {{{"Origin", "http://evil.example"}}, 403, false},
      {{{"Origin", "null"}}, 403, false},
      {{{"Host", "evil.example:8080"}}, 401, false},
      {{{"Origin", "http://evil.example"}, {"Cookie", cookie}}, 403, false},
      {{{"Origin", "http://evil.example"}, {"X-API-Key", kTestAPIKey}}, 200, true},
      {{{"Origin", "http://evil.example"}, {"Authorization", "Bearer " + s.token}}, 200, true},
      {{{"Origin", "http://" + self}}, 200, true},  // the dashboard's own page
      {{}, 200, true},                              // a local script
  };
  int served = 0;
  for (const Case& c : cases) {
    const Reply r = Fetch(s.port(), "POST", "/api/chain/resync", c.headers, "{}");
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    if (c.status == 403) {
      EXPECT_EQ(
          r.body,
          "{\"error\":\"Anfrage von fremder Herkunft abgelehnt\",\"code\":\"origin_forbidden\"}\n");
    }
    served += c.served;
    EXPECT_EQ(probe.calls, served);
  }
}

TEST(ServerTest, DotSegmentsAreRedirectedBeforeTheGate) {
  Probe wallet;
  TestServer s(FastOptions(), [&](Server& srv) {
    srv.Handle("/api/wallet/list", Methods::kAny, wallet.handler());
  });
  ASSERT_TRUE(s.listen.ok());
  for (const char* target : {"/api/blockchain/../wallet/list", "/api/blockchain/%2e%2e/wallet/list",
                             "/api/blockchain/%2E%2E/wallet/list", "//api/wallet/list",
                             "/api/blockchain/./../wallet/list"}) {
    const Reply r = s.Get(target);
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.Header("Location"), "/api/wallet/list") << target;
    // Following it without a session ends at the gate.
    EXPECT_EQ(s.Get(r.Header("Location")).status, 401) << target;
  }
  EXPECT_EQ(wallet.calls, 0);
  EXPECT_EQ(s.Get("/api/blockchain/../wallet/list?x=%2e", kKey).Header("Location"),
            "/api/wallet/list?x=%2e");
  EXPECT_EQ(s.Get("/api/wallet/list", kKey).status, 200);
  EXPECT_EQ(wallet.calls, 1);
}

TEST(ServerTest, BoundedInput) {
  Probe probe;
  TestServer s(FastOptions(), [&](Server& srv) {
    srv.Handle("/api/wallet/import", Methods::kPost, probe.handler());
    srv.Handle("/api/small", Methods::kPost, probe.handler(), /*body_limit=*/16);
  });
  ASSERT_TRUE(s.listen.ok());
  // Headers above 16 KiB.
  {
    const Reply r = s.Get("/api/version", {{"X-Filler", std::string(17 * 1024, 'a')}});
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(s.Get("/api/version", {{"X-Filler", std::string(15 * 1024, 'a')}}).status, 200);
  }
  // Bodies above the route's limit: by length, and chunked.
  {
    const std::string mib = "\"" + std::string((1 << 20) - 2, 'x') + "\"";
    EXPECT_EQ(Fetch(s.port(), "POST", "/api/wallet/import", kKey, mib).status, 200);
    const Reply big = Fetch(s.port(), "POST", "/api/wallet/import", kKey, mib + "x");
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Anfrage zu gross\n");
    EXPECT_EQ(Fetch(s.port(), "POST", "/api/small", kKey, std::string(17, 'x')).status, 413);
    Client c("127.0.0.1", s.port());
    c.WriteRaw(
        std::string("POST /api/small HTTP/1.1\r\nHost: x\r\nX-API-Key: ") + kTestAPIKey +
        "\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nz\r\n0\r\n\r\n");
    EXPECT_EQ(c.Read().status, 413);
    EXPECT_EQ(probe.calls, 1);
  }
  // A body that never arrives is cut at the body time-out.
  {
    Client c("127.0.0.1", s.port());
    c.WriteRaw(std::string("POST /api/small HTTP/1.1\r\nHost: x\r\nX-API-Key: ") + kTestAPIKey +
               "\r\nContent-Length: 10\r\n\r\n12345");
    EXPECT_TRUE(c.WaitClosed(4));
    EXPECT_EQ(probe.calls, 1);
  }
  // Trickled headers are cut at the header time-out (0.5 s), however steadily they come.
  {
    Client c("127.0.0.1", s.port());
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    c.WriteRaw("GET /api/version HTTP/1.1\r\n");
    for (int i = 0; i < 100 && !closed; ++i) {
      c.WriteRaw("X");
      closed = c.WaitClosed(0.05);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(ServerTest, ConnectionLimit) {
  ServerOptions o = FastOptions();
  o.max_connections = 2;
  TestServer s(o);
  ASSERT_TRUE(s.listen.ok());
  Client a("127.0.0.1", s.port());
  Client b("127.0.0.1", s.port());
  ASSERT_EQ(a.Send("GET", "/api/version").status, 200);
  ASSERT_EQ(b.Send("GET", "/api/version").status, 200);
  Client refused("127.0.0.1", s.port());
  EXPECT_TRUE(refused.WaitClosed(3));
  // A freed slot takes a new connection again.
  a.WriteRaw("GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.Read().status, 200);
  EXPECT_TRUE(a.WaitClosed(3));
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = Fetch(s.port(), "GET", "/api/version").status;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200);
}

// A body reaches its handler whole however it arrives: with the headers in one write, in
// pieces after them, chunked, and with the next request right behind it on the connection,
// which is answered in its turn; a refused request's body is dropped the same way.
TEST(ServerTest, BodiesArriveWholeHoweverTheyAreSent) {
  std::mutex mu;
  std::vector<std::string> bodies;
  TestServer s(FastOptions(), [&](Server& srv) {
    Route echo{"/api/test/echo", Methods::kPost, "POST erforderlich", 64 * 1024,
               [&](const Request& req, Response& res) {
                 {
                   std::lock_guard l(mu);
                   bodies.push_back(req.body());
                 }
                 res.Write(std::to_string(req.body().size()));
               }};
    echo.json_body = false;
    srv.Handle(std::move(echo));
  });
  ASSERT_TRUE(s.listen.ok());
  const std::string big(20000, 'b');  // more than one read of the request takes
  const std::string head =
      std::string("POST /api/test/echo HTTP/1.1\r\nHost: x\r\nX-API-Key: ") + kTestAPIKey + "\r\n";
  auto sized = [&](const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string refused =
      "POST /api/test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"
      "abcde";  // no key: 401, body dropped
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<int> statuses;
    std::vector<std::string> bodies;  // what the handler saw, in order
  };
  const Case cases[] = {
      {"one write", {sized("hallo")}, {200}, {"hallo"}},
      {"large, one write", {sized(big)}, {200}, {big}},
      {"headers, then the body in pieces",
       {head + "Content-Length: 10\r\n\r\n", "01234", "56789"},
       {200},
       {"0123456789"}},
      {"chunked",
       {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
       {200},
       {"abcde"}},
      {"pipelined", {sized("eins") + sized("zwei")}, {200, 200}, {"eins", "zwei"}},
      {"refused, then pipelined", {refused + sized("drei")}, {401, 200}, {"drei"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard l(mu);
      bodies.clear();
    }
    Client c("127.0.0.1", s.port());
    for (const std::string& w : tc.writes) ASSERT_TRUE(c.WriteRaw(w));
    for (int status : tc.statuses) EXPECT_EQ(c.Read().status, status);
    std::lock_guard l(mu);
    EXPECT_EQ(bodies, tc.bodies);
  }
}

// Handlers that block until released, counting how many run at once.
class Blocker {
 public:
  Handler handler() {
    return [this](const Request&, Response& res) {
      {
        std::unique_lock l(mu_);
        ++running_;
        max_running_ = std::max(max_running_, running_);
        cv_.notify_all();
        cv_.wait(l, [&] { return released_; });
        --running_;
      }
      JsonResponse(res, "{\"blocked\":true}");
    };
  }
  void WaitRunning(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return running_ >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Releases at the end of a scope, so that a failed assertion leaves no handler blocked.
  struct ReleaseAtExit {
    Blocker* b;
    ~ReleaseAtExit() { b->Release(); }
  };
  int max_running() {
    std::lock_guard l(mu_);
    return max_running_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int max_running_ = 0;
  bool released_ = false;
};

// The handler pool full of blocked handlers: the io threads still read requests, run the
// limiter and the gate, and answer the routes that run on them; the blocked requests and the
// one queued behind them are answered once released, never more at once than the pool has.
TEST(ServerTest, AFullHandlerPoolLeavesTheIoThreadsAnswering) {
  constexpr int kWorkers = 2;
  ServerOptions o = FastOptions();
  o.handler_threads = kWorkers;
  Blocker blocker;
  TestServer s(
      o, [&](Server& srv) { srv.Handle("/api/test/block", Methods::kAny, blocker.handler()); });
  ASSERT_TRUE(s.listen.ok());
  const Blocker::ReleaseAtExit release{&blocker};
  std::vector<std::future<Reply>> blocked;
  for (int i = 0; i < kWorkers + 1; ++i) {
    blocked.push_back(std::async(std::launch::async,
                                 [&] { return Fetch(s.port(), "GET", "/api/test/block", kKey); }));
  }
  blocker.WaitRunning(kWorkers);

  struct Case {
    const char* target;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"/api/version", {}, 200},
      {"/api/auth/session-status", {}, 200},
      {"/api/mining/start", kKey, 400},
      {"/api/wallet/list", {}, 401},  // refused by the gate
      {"/api//version", {}, 301},     // redirected by the path cleaning
      // Read from memory, so marked to run without a slot.
      {"/api/logs/recent", kKey, 200},
      {"/api/logs/category?category=API", kKey, 200},
      {"/api/notifications", kKey, 200},
      {"/api/debug/tasks", kKey, 200},
  };
  Client c("127.0.0.1", s.port());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    const Reply r = c.Send("GET", tc.target, tc.headers);
    EXPECT_EQ(r.status, tc.status) << r.body;
  }
  EXPECT_NE(c.Send("GET", "/api/auth/session-status").body.find("\"needs_setup\":false"),
            std::string::npos);

  blocker.Release();
  for (auto& f : blocked) {
    const Reply r = f.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"blocked\":true}\n");
  }
  EXPECT_EQ(blocker.max_running(), kWorkers);
}

// A job that arrives while one worker is blocked and the others are idle is taken by an idle
// worker without any later request to push it along.
TEST(ServerTest, APooledRequestIsNotHeldBehindABlockedHandler) {
  ServerOptions o = FastOptions();
  o.handler_threads = 3;
  Blocker blocker;
  Probe probe;
  TestServer s(o, [&](Server& srv) {
    srv.Handle("/api/test/block", Methods::kAny, blocker.handler());
    srv.Handle("/api/test/pooled", Methods::kAny, probe.handler());
  });
  ASSERT_TRUE(s.listen.ok());
  const Blocker::ReleaseAtExit release{&blocker};
  auto slow = std::async(std::launch::async,
                         [&] { return Fetch(s.port(), "GET", "/api/test/block", kKey); });
  blocker.WaitRunning(1);
  Client c("127.0.0.1", s.port());
  for (int i = 0; i < 20; ++i) {
    const Reply r = c.Send("GET", "/api/test/pooled", kKey);
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "{\"probe\":\"/api/test/pooled\"}\n");
  }
  EXPECT_EQ(probe.calls.load(), 20);
  blocker.Release();
  EXPECT_EQ(slow.get().status, 200);
}

TEST(ServerTest, HandlerFaultAnswers500AndTheNextRequestIsServed) {
  TestServer s(FastOptions(), [](Server& srv) {
    srv.Handle("/api/wallet/list", Methods::kAny, [](const Request&, Response& res) {
      res.SetHeader("X-Half", "written");
      throw std::runtime_error("kaputt");
    });
  });
  ASSERT_TRUE(s.listen.ok());
  util::ScopedConsoleCapture capture;
  Client c("127.0.0.1", s.port());
  const Reply r = c.Send("GET", "/api/wallet/list", kKey);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Interner Serverfehler\n");
  EXPECT_FALSE(r.HasHeader("X-Half"));
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(c.Send("GET", "/api/version").status, 200);
  EXPECT_NE(capture.text().find("PANIC in Handler GET /api/wallet/list: kaputt"), std::string::npos)
      << capture.text();
}

TEST(ServerTest, WalletReloginRedirectThroughTheServer) {
  TestServer s;
  ASSERT_TRUE(s.listen.ok());
  s.wallet.master = true;  // and no password login since the start
  const Headers cookie = {{"Cookie", "zovuduv_session=" + s.token}};
  EXPECT_EQ(s.Get("/", cookie).Header("Location"), "/login?wallet_reauth=1");
  EXPECT_EQ(s.Get("/ws", cookie).status, 303);
  EXPECT_EQ(s.Get("/api/wallet/list", cookie).status, 200);
  EXPECT_EQ(s.Get("/login", cookie).status, 200);
  s.wallet.unlocked = true;
  EXPECT_EQ(s.Get("/", cookie).status, 200);
}

TEST(ServerTest, BeforeSetupTheGateAsksForSetup) {
  TestServer s(FastOptions(), {}, /*with_session=*/false);
  ASSERT_TRUE(s.listen.ok());
  const Reply r = s.Get("/api/explorer/blocks");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body,
            "{\"error\":\"Session-Passwort muss zuerst eingerichtet werden\",\"code\":"
            "\"setup_required\"}\n");
  // The public prefix lets the export status through; the route asks for the session itself.
  const Reply status = s.Get("/api/nodes/export-status");
  EXPECT_EQ(status.status, 401);
  EXPECT_EQ(status.body, r.body);
}

TEST(ServerTest, StreamedBody) {
  TestServer s(FastOptions(), [](Server& srv) {
    srv.Handle("/api/download/", Methods::kAny, [](const Request&, Response& res) {
      res.SetHeader("Content-Type", "application/octet-stream");
      auto n = std::make_shared<int>(0);
      res.StreamBody([n](std::string* chunk) -> util::Result<bool> {
        *chunk = std::string(100'000, static_cast<char>('a' + *n));
        return ++*n < 3;
      });
    });
  });
  ASSERT_TRUE(s.listen.ok());
  Client c("127.0.0.1", s.port());
  const Reply r = c.Send("GET", "/api/download/file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body,
            std::string(100'000, 'a') + std::string(100'000, 'b') + std::string(100'000, 'c'));
  EXPECT_EQ(c.Send("GET", "/api/version").status, 200);
}

// Shared bytes go out whole, with their length, over more than one write piece; HEAD gets the
// length alone; the server lets go of the bytes once written.
TEST(ServerTest, SharedBody) {
  std::string bytes(3 * (1 << 20) + 12345, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
  auto shared = std::make_shared<const std::string>(bytes);
  std::weak_ptr<const std::string> held = shared;
  TestServer s(FastOptions(), [&](Server& srv) {
    srv.Handle("/api/download/", Methods::kAny,
               [&](const Request&, Response& res) { res.ShareBody(shared); });
  });
  ASSERT_TRUE(s.listen.ok());
  Client c("127.0.0.1", s.port());
  const Reply r = c.Send("GET", "/api/download/file");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_TRUE(r.body == bytes);
  const Reply h = c.Send("HEAD", "/api/download/file");
  EXPECT_EQ(h.Header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(c.Send("GET", "/api/version").status, 200);
  shared.reset();
  EXPECT_TRUE(network::testing::Eventually([&] { return held.expired(); }));
}

// The next piece is made while the one before is written: a client that leaves mid-way still
// lets the server drop the body (and whatever the source holds) and serve on.
TEST(ServerTest, StreamedBodyOfALeavingClientIsDropped) {
  std::mutex mu;
  std::weak_ptr<int> body_state;  // what the answer's source holds
  std::atomic<int> pieces{0};
  TestServer s(FastOptions(), [&](Server& srv) {
    srv.Handle("/api/download/", Methods::kAny, [&](const Request&, Response& res) {
      auto held = std::make_shared<int>(0);
      {
        std::lock_guard lock(mu);
        body_state = held;
      }
      res.StreamBody([held, &pieces](std::string* chunk) {
        chunk->assign(size_t{1} << 20, 'x');
        ++pieces;
        return util::Result<bool>(true);  // never ends by itself
      });
    });
  });
  ASSERT_TRUE(s.listen.ok());
  {
    Client c("127.0.0.1", s.port());
    ASSERT_TRUE(c.WriteRaw("GET /api/download/file HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(network::testing::Eventually([&] { return pieces.load() >= 2; }));
  }  // leaves without reading
  EXPECT_TRUE(network::testing::Eventually([&] {
    std::lock_guard lock(mu);
    return body_state.expired();
  }));
  const int made = pieces.load();
  EXPECT_EQ(Fetch(s.port(), "GET", "/api/version").status, 200);
  EXPECT_EQ(pieces.load(), made);
}

TEST(ServerTest, IdleConnectionsAreClosed) {
  ServerOptions o = FastOptions();
  o.idle_timeout = 300ms;
  TestServer s(o);
  ASSERT_TRUE(s.listen.ok());
  Client c("127.0.0.1", s.port());
  ASSERT_EQ(c.Send("GET", "/api/version").status, 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST(ApiKeyFromEnvironmentTest, KeyOrGeneratedKeyOrNone) {
  struct Case {
    std::optional<std::string> key, password;
    std::string want;  // "random": 64 fresh hex digits
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"", "", ""},
      {"k-1", std::nullopt, "k-1"},
      {"k-1", "geheim", "k-1"},  // the password never replaces a configured key
      {"", "geheim", "random"},
      {std::nullopt, "geheim", "random"},
  };
  for (const Case& c : cases) {
    const config::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "ZOVUDUV_API_KEY") return c.key;
      if (std::string_view(name) == "ZOVUDUV_DASHBOARD_PASSWORD") return c.password;
      return std::nullopt;
    };
    util::ScopedConsoleCapture capture;
    const std::string key = ApiKeyFromEnvironment(env);
    SCOPED_TRACE(c.key.value_or("<unset>") + " / " + c.password.value_or("<unset>"));
    if (c.want != "random") {
      EXPECT_EQ(key, c.want);
    } else {
      EXPECT_EQ(key.size(), 64u);
      EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_NE(key, ApiKeyFromEnvironment(env));
      EXPECT_EQ(capture.text().find(key), std::string::npos) << "the key is never logged";
    }
  }
}

TEST(AutoMiningFromEnvironmentTest, OffOnlyForExactlyFalseOrZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true},   {"true", true},   {"1", true},
      {"FALSE", true},      {"no", true}, {"false", false}, {"0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const config::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "ZOVUDUV_AUTO_MINING" ? c.value : std::nullopt;
    };
    util::ScopedConsoleCapture capture;
    EXPECT_EQ(AutoMiningFromEnvironment(env), c.on);
    const bool logged =
        capture.text().find("Auto-Mining deaktiviert (ZOVUDUV_AUTO_MINING=" + c.value.value_or("") +
                            ")") != std::string::npos;
    EXPECT_EQ(logged, !c.on);
  }
}

TEST(ServerLifecycleTest, ShutdownBeforeStartDoesNothing) {
  Server srv(FastOptions());
  srv.GracefulShutdown();
  ASSERT_TRUE(srv.Listen().ok());
  EXPECT_EQ(Fetch(srv.port(), "GET", "/api/version").status, 200);
  srv.GracefulShutdown();
  const util::Result<> r = srv.Serve();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Server::ErrServerClosed()));
}

TEST(ServerLifecycleTest, ShutdownWaitsForRunningRequestsAndClosesIdleOnes) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer s(FastOptions(), [&](Server& srv) {
    srv.Handle("/api/slow", Methods::kAny, [&](const Request&, Response& res) {
      entered.set_value();
      released.wait();
      JsonResponse(res, "{}");
    });
  });
  ASSERT_TRUE(s.listen.ok());
  Client idle("127.0.0.1", s.port());
  ASSERT_EQ(idle.Send("GET", "/api/version").status, 200);
  auto slow =
      std::async(std::launch::async, [&] { return Fetch(s.port(), "GET", "/api/slow", kKey); });
  entered.get_future().wait();
  auto down = std::async(std::launch::async, [&] { s.server->GracefulShutdown(); });
  EXPECT_TRUE(idle.WaitClosed(3));
  EXPECT_EQ(down.wait_for(100ms), std::future_status::timeout);  // still waiting for /api/slow
  release.set_value();
  const Reply r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.keep_alive);
  down.get();
  s.Stop();
  EXPECT_EQ(Fetch(s.port(), "GET", "/api/version").status, 0);
}

TEST(ServerLifecycleTest, DashboardLoadFailureStopsStart) {
  ServerOptions o = FastOptions();
  o.dashboard_files = []() -> util::Result<std::span<const DashboardFile>> {
    return util::Error("open dashboard: file does not exist");
  };
  Server srv(o);
  const util::Result<> r = srv.Start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "dashboard-Dateien laden fehlgeschlagen: open dashboard: file does not exist");
}

TEST(ServerLifecycleTest, BannerTellsWhetherASessionPasswordExists) {
  for (bool configured : {true, false}) {
    util::ScopedConsoleCapture capture;
    testsupport::TempDir dir("api-banner");
    if (configured) MakeSessionRecord(dir.path());
    ServerOptions o = FastOptions();
    o.data_dir = dir.path();
    Server srv(o);
    ASSERT_TRUE(srv.Listen().ok());
    const std::string text = capture.text();
    const std::string warning =
        "⚠ Kein Session-Passwort — Einrichtung nur lokal unter "
        "http://127.0.0.1:" +
        std::to_string(srv.port()) + "/login";
    EXPECT_EQ(text.find("🔒 Session-Passwort Schutz AKTIV") != std::string::npos, configured);
    EXPECT_EQ(text.find(warning) != std::string::npos, !configured) << text;
    EXPECT_NE(text.find("Zovuduv Dashboard läuft!"), std::string::npos);
    srv.GracefulShutdown();
  }
}

// A self-signed certificate for "localhost" with its key.
constexpr char kTestCert[] = R"(-----BEGIN CERTIFICATE-----
MIIBgDCCASWgAwIBAgIUZ1mL/LVZJibwg/pbQbSVC5ihYzMwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNjAzMTIwMloYDzIxMjYxMTIy
MDMxMjAyWjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAASYtnA11mRDnT5it0AMjHLHX4/x6MJvU7dIP40g8ypEK1mLswtJBiR0
07lhP4x423mg+WT06cIuWbElU+SzAPJeo1MwUTAdBgNVHQ4EFgQUfYIsXt3dqXWk
Z/yhv9UH8oVPxx4wHwYDVR0jBBgwFoAUfYIsXt3dqXWkZ/yhv9UH8oVPxx4wDwYD
VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBGAiEAic/q2qcuzAQeYrqsq6Wl
ALeqfEJN9UUhfe/usF8WbZsCIQCNqq7/4KkJfHCl3KlYjlkBQP7gr2HvS1jOc4Po
6NMDYQ==
-----END CERTIFICATE-----
)";
constexpr char kTestKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgPZQ7QnCZYpTTwaFF
/h+wMdHZYFrAmC8Xa3K0cf0KRW2hRANCAASYtnA11mRDnT5it0AMjHLHX4/x6MJv
U7dIP40g8ypEK1mLswtJBiR007lhP4x423mg+WT06cIuWbElU+SzAPJe
-----END PRIVATE KEY-----
)";

TEST(ServerLifecycleTest, TLSNeedsBothCertificateAndKey) {
  testsupport::TempDir dir("api-tls");
  std::ofstream(dir.File("cert.pem")) << kTestCert;
  std::ofstream(dir.File("key.pem")) << kTestKey;
  struct Case {
    std::string cert;
    std::string key;
    bool https;
  };
  const Case cases[] = {
      {dir.File("cert.pem"), "", false},
      {"", dir.File("key.pem"), false},
      {dir.File("cert.pem"), dir.File("key.pem"), true},
  };
  for (const Case& c : cases) {
    ServerOptions o = FastOptions();
    o.tls_cert = c.cert;
    o.tls_key = c.key;
    TestServer s(o);
    ASSERT_TRUE(s.listen.ok()) << s.listen.error().message();
    Client tls("127.0.0.1", s.port(), "", /*tls=*/true);
    EXPECT_EQ(tls.Send("GET", "/api/version").status, c.https ? 200 : 0);
    EXPECT_EQ(Fetch(s.port(), "GET", "/api/version").status, c.https ? 0 : 200);
    // Session cookies are marked Secure exactly when the connection is HTTPS.
    const Reply logout = c.https ? tls.Send("GET", "/logout") : Fetch(s.port(), "GET", "/logout");
    EXPECT_EQ(logout.status, 303);
    EXPECT_EQ(logout.Header("Set-Cookie").find("; Secure;") != std::string::npos, c.https);
  }
  ServerOptions bad = FastOptions();
  bad.tls_cert = dir.File("missing.pem");
  bad.tls_key = dir.File("key.pem");
  Server srv(bad);
  EXPECT_FALSE(srv.Listen().ok());
}

}  // namespace
}  // namespace zovuduv::api

namespace zovuduv::api::testing {
namespace {

// A caller that is not trusted as local (its Host names another machine) reaches the block
// push with the node's seed push key, and only the block push.
TEST(ServerTest, SeedPushKeyLetsOnlyTheBlockPushThrough) {
  const std::string key(40, 'p');
  Probe push;
  Probe other;
  ServerOptions o = FastOptions();
  o.seed_push_key = key;
  TestServer s(std::move(o), [&](Server& srv) {
    srv.Handle("/api/chain/receive-blocks", Methods::kPost, push.handler());
    srv.Handle("/api/chain/resync", Methods::kPost, other.handler());
  });
  ASSERT_TRUE(s.listen.ok());
  const Headers remote = {{"Host", "198.18.0.2:8080"}};
  const Headers with_key = {{"Host", "198.18.0.2:8080"}, {"X-Seed-Push-Key", key}};
  const Headers wrong_key = {{"Host", "198.18.0.2:8080"}, {"X-Seed-Push-Key", key + "x"}};
  EXPECT_EQ(Fetch(s.port(), "POST", "/api/chain/receive-blocks", remote, "[]").status, 401);
  EXPECT_EQ(Fetch(s.port(), "POST", "/api/chain/receive-blocks", wrong_key, "[]").status, 401);
  EXPECT_EQ(push.calls, 0);
  EXPECT_EQ(Fetch(s.port(), "POST", "/api/chain/receive-blocks", with_key, "[]").status, 200);
  EXPECT_EQ(push.calls, 1);
  EXPECT_EQ(Fetch(s.port(), "POST", "/api/chain/resync", with_key, "{}").status, 401);
  EXPECT_EQ(Fetch(s.port(), "GET", "/api/wallet/list", with_key).status, 401);
  EXPECT_EQ(other.calls, 0);
}

}  // namespace
}  // namespace zovuduv::api::testing
