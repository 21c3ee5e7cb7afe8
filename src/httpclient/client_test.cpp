#include "httpclient/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/fake_client.h"
#include "httpclient/test_server.h"
#include "util/sync.h"

namespace zovuduv::httpclient {
namespace {

using testing::Answer;
using testing::ScriptServer;
using testing::SendAll;
using testing::WaitClosed;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::unique_ptr<Client> MakeClient(ClientOptions o = {}) {
  auto c = NewClient(std::move(o));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  return c.ok() ? std::move(*c) : nullptr;
}

TEST(HttpClient, GetSendsTargetAndHostAndReturnsStatusHeadersBody) {
  ScriptServer server(Answer(
      "HTTP/1.1 404 Not Found\r\nX-Seed: eins\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
      "fehlt"));
  auto client = MakeClient();
  auto r = client->Get(server.url("/peers?net=main"), 5s, 1024);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 404);  // any status is an answer, not a transport fault
  EXPECT_EQ(r->body, "fehlt");
  EXPECT_EQ(r->Header("x-seed"), "eins");
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string req = server.requests()[0];
  EXPECT_THAT(req, ::testing::StartsWith("GET /peers?net=main HTTP/1.1\r\n"));
  EXPECT_THAT(req, HasSubstr("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
}

TEST(HttpClient, PostSendsBodyWithTypeAndLength) {
  ScriptServer server(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  auto client = MakeClient();
  auto r = client->Post(server.url("/api"), "application/json", R"({"a":1})", 5s, 1024);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  const std::string req = server.requests().at(0);
  EXPECT_THAT(req, ::testing::StartsWith("POST /api HTTP/1.1\r\n"));
  EXPECT_THAT(req, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(req, HasSubstr("Content-Length: 7\r\n"));
  EXPECT_THAT(req, ::testing::EndsWith("\r\n\r\n{\"a\":1}"));
}

// The cap holds for every way a server can frame a body, including one that never ends.
TEST(HttpClient, BodyCapHoldsForEveryFraming) {
  constexpr size_t kCap = 1000;
  struct Case {
    const char* name;
    ScriptServer::Serve serve;
    bool ok;
  };
  const std::string at_cap(kCap, 'a');
  const Case cases[] = {
      {"length at cap", Answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + at_cap), true},
      {"length one over cap",
       Answer("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + at_cap + "b"), false},
      {"announced huge length", Answer("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nab"),
       false},
      {"until close, at cap", Answer("HTTP/1.1 200 OK\r\n\r\n" + at_cap), true},
      {"endless until close",
       [](int fd, const std::string&) {
         if (!SendAll(fd, "HTTP/1.1 200 OK\r\n\r\n")) return;
         const std::string chunk(64 * 1024, 'x');
         while (SendAll(fd, chunk)) {
         }
       },
       false},
      {"endless chunked",
       [](int fd, const std::string&) {
         if (!SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
         const std::string chunk = "1000\r\n" + std::string(0x1000, 'y') + "\r\n";
         while (SendAll(fd, chunk)) {
         }
       },
       false},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.serve);
    auto r = client->Get(server.url(), 10s, kCap);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->body.size(), kCap);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(ErrBodyTooLarge())) << r.error().message();
    }
  }
}

// The streamed form hands the body on in pieces under the same cap (a body that never ends
// is cut off), and a sink's error ends the exchange with that error.
TEST(HttpClient, StreamHandsOnPiecesUnderTheCap) {
  constexpr size_t kCap = 300 * 1024;
  auto client = MakeClient();
  const std::string body(200 * 1024, 'b');
  ScriptServer whole(Answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
  Request req;
  req.url = whole.url("/list");
  req.max_body = kCap;
  std::string got;
  int pieces = 0;
  auto r = client->Stream(req, {.data = [&](std::string_view p) -> util::Result<> {
                            ++pieces;
                            EXPECT_LE(p.size(), size_t{64} << 10);
                            got.append(p);
                            return {};
                          }});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, body);
  EXPECT_GT(pieces, 1);

  ScriptServer endless([](int fd, const std::string&) {
    if (!SendAll(fd, "HTTP/1.1 200 OK\r\n\r\n")) return;
    const std::string chunk(64 * 1024, 'x');
    while (SendAll(fd, chunk)) {
    }
  });
  req.url = endless.url();
  size_t seen = 0;
  r = client->Stream(req, {.data = [&](std::string_view p) -> util::Result<> {
                       seen += p.size();
                       return {};
                     }});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge())) << r.error().message();
  EXPECT_LE(seen, kCap);

  req.url = whole.url("/list");
  r = client->Stream(req, {.data = [](std::string_view) -> util::Result<> {
                       return util::Error("keine Block-Liste");
                     }});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "keine Block-Liste");
}

// A streamed answer gives its head first; a body that ends at the connection's close is
// whole, and one cut short of its stated length is an error.
TEST(HttpClient, StreamGivesTheHeadAndChecksTheBodysEnd) {
  const std::string body(200 * 1024 + 7, 'z');
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
  } cases[] = {
      {"stated length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       true},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + body, true},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 999999\r\n\r\n" + body, false},
  };
  auto client = MakeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(Answer(c.raw));
    Request req;
    req.url = server.url("/f");
    req.max_body = 1 << 20;
    ResponseHead head;
    std::string got;
    auto r = client->Stream(req, {.head =
                                      [&](const ResponseHead& h) {
                                        head = h;
                                        return util::Ok();
                                      },
                                  .data =
                                      [&](std::string_view piece) {
                                        got.append(piece);
                                        return util::Ok();
                                      }});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.status_text, "200 OK");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(got, body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "unexpected EOF");
    }
  }
  // A head sink's error ends the exchange with it.
  ScriptServer stop(Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx"));
  Request req;
  req.url = stop.url();
  auto r = client->Stream(req, {.head = [](const ResponseHead& h) -> util::Result<> {
                            return util::Error("stop " + h.status_text);
                          }});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stop 404 Not Found");
}

// A test's connect map sends a URL's host and port to a loopback port; the Host header still
// names the URL's host, and hosts not in the map are not redirected.
TEST(HttpClient, ConnectMapRedirectsOnlyTheMappedHosts) {
  ScriptServer server(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  ClientOptions o;
  o.connect_map["198.18.0.7:8080"] = "127.0.0.1:" + std::to_string(server.port());
  auto made = NewClient(o);
  ASSERT_TRUE(made.ok());
  auto r = (*made)->Get("http://198.18.0.7:8080/api/network/height", 10s, 100);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_THAT(server.requests().at(0), HasSubstr("Host: 198.18.0.7:8080\r\n"));
  // Unmapped: the connection goes to the URL's own address, here a closed loopback port.
  EXPECT_FALSE((*made)->Get("http://127.0.0.1:1/x", 2s, 100).ok());
}

// The limit covers the whole exchange: a server that keeps sending a little at a time never
// lets a per-read time-out fire, but must still be cut off.
TEST(HttpClient, TimeLimitCoversWholeExchange) {
  struct Case {
    const char* name;
    ScriptServer::Serve serve;
  };
  const Case cases[] = {
      {"silent server", [](int fd, const std::string&) { WaitClosed(fd); }},
      {"trickled body",
       [](int fd, const std::string&) {
         if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
         while (SendAll(fd, "x")) {
           pollfd p{fd, POLLIN, 0};
           if (::poll(&p, 1, 20) > 0) return;  // the client closed
         }
       }},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.serve);
    const auto start = std::chrono::steady_clock::now();
    auto r = client->Get(server.url(), 300ms, 1 << 20);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrTimeout())) << r.error().message();
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
}

// A caller that times the exchange itself ends it through the cancel token: before the head
// arrives, in the middle of a stalled body, and when stop was asked before the call.
TEST(HttpClient, CancelEndsAStalledExchangeAtOnce) {
  struct Case {
    const char* name;
    std::string head;  // sent before the server stalls; empty: nothing at all
    bool cancel_first;
  };
  const Case cases[] = {
      {"silent server", "", false},
      {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc", false},
      {"cancelled before the call", "", true},
  };
  auto client = MakeClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](int fd, const std::string&) {
      if (!c.head.empty()) SendAll(fd, c.head);
      WaitClosed(fd);
    });
    std::stop_source stop;
    if (c.cancel_first) stop.request_stop();
    std::atomic<bool> got_head{false};
    std::thread canceller;
    Request req;
    req.url = server.url();
    req.timeout = 60s;  // far beyond the test: only the cancel can end it
    req.cancel = stop.get_token();
    BodySink sink;
    sink.head = [&](const ResponseHead&) -> util::Result<> {
      got_head = true;
      // The body stalls from here on.
      canceller = std::thread([&] { stop.request_stop(); });
      return {};
    };
    if (c.head.empty() && !c.cancel_first) {
      // Nothing will arrive; cancel once the request has reached the server.
      canceller = std::thread([&] {
        while (server.requests().empty()) std::this_thread::yield();
        stop.request_stop();
      });
    }
    auto r = client->Stream(req, sink);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrCancelled())) << r.error().message();
    EXPECT_EQ(got_head.load(), !c.head.empty());
  }
}

TEST(HttpClient, UnusableUrlsAndRefusedConnectionsAreErrors) {
  auto client = MakeClient();
  for (const char* url : {"", "ftp://127.0.0.1/x", "http://", "no url at all", "/relative"}) {
    SCOPED_TRACE(url);
    auto r = client->Get(url, 1s, 1024);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrBadUrl())) << r.error().message();
  }
  int port = 0;
  {
    ScriptServer gone(Answer(""));
    port = gone.port();
  }
  auto r = client->Get("http://127.0.0.1:" + std::to_string(port) + "/", 2s, 1024);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(ErrTimeout())) << r.error().message();
}

TEST(FakeClient, AnswersRegisteredUrlsRecordsRequestsAndAppliesTheCap) {
  FakeClient fake;
  fake.Reply("http://seed/a", 200, "peers");
  fake.Reply("http://seed/big", 200, std::string(11, 'x'));
  auto a = fake.Get("http://seed/a", 1s, 10);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->body, "peers");
  auto big = fake.Get("http://seed/big", 1s, 10);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(ErrBodyTooLarge()));
  EXPECT_FALSE(fake.Get("http://seed/unknown", 1s, 10).ok());
  EXPECT_EQ(fake.Count("http://seed/a"), 1);
  EXPECT_EQ(fake.requests().size(), 3u);
}

// The streamed form of the fake hands the body on in pieces under the same cap.
TEST(FakeClient, StreamsTheBodyInPiecesUnderTheCap) {
  FakeClient fake;
  const std::string body(150 * 1024, 'z');
  fake.Reply("http://seed/list", 200, body);
  Request req;
  req.url = "http://seed/list";
  req.max_body = body.size();
  std::string got;
  int pieces = 0;
  auto r = fake.Stream(req, {.data = [&](std::string_view p) -> util::Result<> {
                         ++pieces;
                         got.append(p);
                         return {};
                       }});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(got, body);
  EXPECT_EQ(pieces, 3);
  req.max_body = body.size() - 1;
  r = fake.Stream(req, {.data = [](std::string_view) -> util::Result<> { return {}; }});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge()));
}

}  // namespace
}  // namespace zovuduv::httpclient
