// Clients on other addresses than loopback: the server runs in one network namespace, the
// clients in another, joined by a veth pair. Needs root (CAP_NET_ADMIN); skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/test_client.h"
#include "api/test_fakes.h"
#include "api/test_server.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "zovuduv_test_paths.h"

namespace zovuduv::api {
namespace {

using testing::Client;
using testing::Reply;

constexpr char kServerIP[] = "10.231.0.1";
constexpr char kClientA[] = "10.231.0.2";
constexpr char kClientB[] = "10.231.0.3";
constexpr int kPort = 8080;

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces joined by veth; removed again in the destructor, whatever happened.
class Namespaces {
 public:
  Namespaces()
      : server_("zvapi-s-" + std::to_string(::getpid())),
        client_("zvapi-c-" + std::to_string(::getpid())) {
    const std::string vs = "zvs" + std::to_string(::getpid() % 100000);
    const std::string vc = vc_ = "zvc" + std::to_string(::getpid() % 100000);
    ok_ = Run("ip netns add " + server_) && Run("ip netns add " + client_) &&
          Run("ip link add " + vs + " type veth peer name " + vc) &&
          Run("ip link set " + vs + " netns " + server_) &&
          Run("ip link set " + vc + " netns " + client_) &&
          Run("ip -n " + server_ + " addr add " + kServerIP + "/24 dev " + vs) &&
          Run("ip -n " + client_ + " addr add " + kClientA + "/24 dev " + vc) &&
          Run("ip -n " + client_ + " addr add " + kClientB + "/24 dev " + vc) &&
          Run("ip -n " + server_ + " link set lo up") &&
          Run("ip -n " + server_ + " link set " + vs + " up") &&
          Run("ip -n " + client_ + " link set lo up") &&
          Run("ip -n " + client_ + " link set " + vc + " up");
  }
  ~Namespaces() {
    Run("ip netns del " + server_);
    Run("ip netns del " + client_);
  }
  bool ok() const { return ok_; }
  // One more address on the client side.
  bool AddClientAddress(const std::string& ip) {
    return Run("ip -n " + client_ + " addr add " + ip + "/24 dev " + vc_);
  }
  const std::string& server() const { return server_; }
  const std::string& client() const { return client_; }

 private:
  std::string server_;
  std::string client_;
  std::string vc_;
  bool ok_ = false;
};

// The fixture program inside the server namespace; ends when its input closes.
class FixtureProcess {
 public:
  FixtureProcess(const std::string& ns, const std::string& data_dir,
                 const std::vector<std::string>& limits = {}, const std::string& push_key = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!push_key.empty()) ::setenv("ZOVUDUV_SEED_PUSH_KEY", push_key.c_str(), 1);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string port = std::to_string(kPort);
      std::vector<const char*> args = {
          "ip", "netns", "exec", ns.c_str(), ZOVUDUV_API_FIXTURE, port.c_str(), data_dir.c_str()};
      for (const std::string& l : limits) args.push_back(l.c_str());
      args.push_back(nullptr);
      ::execvp("ip", const_cast<char* const*>(args.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string seen;
    char c;
    while (seen.find("READY\n") == std::string::npos && ::read(out[0], &c, 1) == 1) seen += c;
    ready_ = seen.find("READY\n") != std::string::npos;
    ::close(out[0]);
  }
  ~FixtureProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        ::usleep(50'000);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

// Runs `body` on a thread that has entered the network namespace `ns`.
void InNamespace(const std::string& ns, const std::function<void()>& body) {
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    body();
  });
  t.join();
}

// Requests on one connection until the first 429; returns how many passed before it.
int PassedBeforeRefusal(Client& c, const std::string& method, const std::string& target,
                        int at_most, Reply* refusal = nullptr) {
  for (int i = 0; i < at_most; ++i) {
    Reply r = c.Send(method, target);
    if (r.status == 0) return -1;
    if (r.status == 429) {
      if (refusal) *refusal = std::move(r);
      return i;
    }
  }
  return at_most;
}

TEST(NetnsTest, RemoteClientsAreLimitedAndGated) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok()) GTEST_SKIP() << "could not create network namespaces with veth (ip netns/ip link)";
  testsupport::TempDir dir("api-netns");
  FixtureProcess fixture(ns.server(), dir.path());
  ASSERT_TRUE(fixture.ready()) << "the server fixture did not start";

  InNamespace(ns.client(), [] {
    // Client A: the general class, 120 at once, then 429 without cross-origin headers.
    {
      Client a(kServerIP, kPort, kClientA);
      ASSERT_TRUE(a.connected());
      Reply refusal;
      // The bucket refills in real time: a burst slowed down by a sanitizer may see one more.
      const int passed = PassedBeforeRefusal(a, "GET", "/api/version", 200, &refusal);
      EXPECT_GE(passed, 120);
      EXPECT_LE(passed, 122);
      EXPECT_EQ(refusal.Header("Retry-After"), "5");
      EXPECT_EQ(
          refusal.body,
          "{\"error\":\"Zu viele Anfragen — bitte kurz warten\",\"code\":\"rate_limited\"}\n");
      EXPECT_FALSE(refusal.HasHeader("Access-Control-Allow-Origin"));
      // Headers never change who the client is.
      EXPECT_EQ(a.Send("GET", "/api/version", {{"X-Forwarded-For", "127.0.0.1"}}).status, 429);
      // Authenticated requests and the never-limited paths pass, with any query.
      EXPECT_EQ(a.Send("GET", "/api/version", {{"X-API-Key", testing::kTestAPIKey}}).status, 200);
      for (const char* target : {"/api/snapshot/state?x=1", "/api/update/serve-binary?v=1",
                                 "/ws?token=1", "/style.css?v=03022"}) {
        EXPECT_NE(a.Send("GET", target).status, 429) << target;
      }
      EXPECT_NE(a.Send("POST", "/api/block/receive?x=1", {}, "{}").status, 429);
    }
    // Client B: the loopback POST exemption does not hold here; write and auth classes have
    // their own buckets.
    {
      Client b(kServerIP, kPort, kClientB);
      ASSERT_TRUE(b.connected());
      EXPECT_EQ(b.Send("POST", "/api/validator/pause", {}, "{}").status, 401);
      EXPECT_EQ(PassedBeforeRefusal(b, "POST", "/api/wallet/send", 50), 10);
      EXPECT_EQ(PassedBeforeRefusal(b, "POST", "/login", 50), 5);
      const int general = PassedBeforeRefusal(b, "GET", "/api/version", 200);
      EXPECT_GE(general, 119);
      EXPECT_LE(general, 121);
    }
    // 64 connections per address: the 65th of A is refused while B is served (by an open
    // route that answers 503 in a process without chains).
    {
      std::vector<std::unique_ptr<Client>> held;
      for (int i = 0; i < 64; ++i) {
        held.push_back(std::make_unique<Client>(kServerIP, kPort, kClientA));
        ASSERT_EQ(held.back()->Send("GET", "/api/snapshot/info").status, 503) << i;
      }
      Client extra(kServerIP, kPort, kClientA);
      EXPECT_TRUE(extra.WaitClosed(3));
      Client b(kServerIP, kPort, kClientB);
      EXPECT_EQ(b.Send("GET", "/api/snapshot/info").status, 503);
    }
  });
}

// Connections that never finish their headers, from many outside addresses, take every slot
// an outsider may have; the dashboard on loopback still gets its answer at once, and so does
// an honest outside client from a fresh address, each in place of the oldest unfinished one.
TEST(NetnsTest, HalfSentHeadersFromManyAddressesLeaveSlotsForHonestClients) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok()) GTEST_SKIP() << "could not create network namespaces with veth (ip netns/ip link)";
  std::vector<std::string> flooders;
  for (int i = 10; i < 18; ++i) flooders.push_back("10.231.0." + std::to_string(i));
  const std::string fresh = "10.231.0.40";
  for (const std::string& ip : flooders) ASSERT_TRUE(ns.AddClientAddress(ip));
  ASSERT_TRUE(ns.AddClientAddress(fresh));
  testsupport::TempDir dir("api-netns");
  // 64 slots, 16 per address, 8 kept for loopback: eight addresses hold twice the slots.
  FixtureProcess fixture(ns.server(), dir.path(), {"64", "16", "8"});
  ASSERT_TRUE(fixture.ready()) << "the server fixture did not start";

  InNamespace(ns.client(), [&] {
    std::vector<std::unique_ptr<Client>> flood;
    for (int round = 0; round < 16; ++round) {
      for (const std::string& ip : flooders) {
        flood.push_back(std::make_unique<Client>(kServerIP, kPort, ip));
        flood.back()->WriteRaw("GET /api/version HTTP/1.1\r\nHost: x\r\nX-Half: ");
      }
    }
    InNamespace(ns.server(), [] {
      Client local("127.0.0.1", kPort);
      ASSERT_TRUE(local.connected());
      EXPECT_EQ(local.Send("GET", "/api/version").status, 200);
    });
    Client honest(kServerIP, kPort, fresh);
    ASSERT_TRUE(honest.connected());
    EXPECT_EQ(honest.Send("GET", "/api/version").status, 200);
    // The oldest of the flood made room; the newest still wait.
    EXPECT_TRUE(flood.front()->WaitClosed(3));
  });
}

// Until a session password exists, only the node's own machine may choose it: a remote set-up
// is refused and writes nothing, and the page tells remote visitors why.
TEST(NetnsTest, FirstSessionPasswordOnlyFromTheNodesMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok()) GTEST_SKIP() << "could not create network namespaces with veth (ip netns/ip link)";
  testsupport::TempDir dir("api-netns-setup");
  FixtureProcess fixture(ns.server(), dir.path());
  ASSERT_TRUE(fixture.ready()) << "the server fixture did not start";
  const std::string session_file = dir.File("session.json");
  const testing::Headers json = {{"Content-Type", "application/json"}};
  const std::string body = R"({"password":"geheim","dashboard_name":"Buero"})";
  const std::string refusal =
      "{\"error\":\"Session-Passwort kann nur lokal auf dem Rechner des Nodes eingerichtet "
      "werden\"}\n";

  InNamespace(ns.client(), [&] {
    Client c(kServerIP, kPort, kClientA);
    const Reply r = c.Send("POST", "/api/auth/session-setup", json, body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, refusal);
    // A Host naming loopback does not make a remote client local.
    const Reply spoofed =
        c.Send("POST", "/api/auth/session-setup",
               {{"Content-Type", "application/json"}, {"Host", "127.0.0.1"}}, body);
    EXPECT_EQ(spoofed.status, 403);
    const Reply page = c.Send("GET", "/login");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("kann nur lokal auf dem Rechner des Nodes"), std::string::npos);
  });
  EXPECT_FALSE(util::FileExists(session_file));

  InNamespace(ns.server(), [&] {
    Client c("127.0.0.1", kPort);
    const Reply r = c.Send("POST", "/api/auth/session-setup", json, body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.Header("Set-Cookie").find("SameSite=Strict"), std::string::npos);
  });
  EXPECT_TRUE(util::FileExists(session_file));

  InNamespace(ns.client(), [&] {
    Client c(kServerIP, kPort, kClientA);
    EXPECT_EQ(c.Send("POST", "/api/auth/session-setup", json, body).status, 409);
  });
}

// The light-wallet routes derive keys for anyone: an outside client gets ten of them (in the
// write class, shared with the send), while the node's own machine is never limited.
TEST(NetnsTest, LightWalletCreatesCountInTheWriteClass) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok()) GTEST_SKIP() << "could not create network namespaces with veth (ip netns/ip link)";
  testsupport::TempDir dir("api-netns-light");
  FixtureProcess fixture(ns.server(), dir.path());
  ASSERT_TRUE(fixture.ready()) << "the server fixture did not start";
  const testing::Headers json = {{"Content-Type", "application/json"}};
  // A short token is refused before any derivation, and still counts.
  const std::string body = R"({"name":"x","wallet_token":"kurz"})";

  InNamespace(ns.client(), [&] {
    Client c(kServerIP, kPort, kClientA);
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(c.Send("POST", "/api/light/wallet-create", json, body).status, 400) << i;
    }
    EXPECT_EQ(c.Send("POST", "/api/light/wallet-create", json, body).status, 429);
    EXPECT_EQ(c.Send("POST", "/api/light/wallet-send", json, "{}").status, 429);
    // Reading stays open.
    EXPECT_NE(c.Send("GET", "/api/light/wallet-balance?address=x").status, 429);
  });
  InNamespace(ns.server(), [&] {
    Client c("127.0.0.1", kPort);
    for (int i = 0; i < 11; ++i) {
      EXPECT_EQ(c.Send("POST", "/api/light/wallet-create", json, body).status, 400) << i;
    }
  });
}

// A seed registers only the addresses that name the caller's own connection address; headers
// never change who the caller is.
TEST(NetnsTest, RegisterPeerTakesOnlyTheCallersAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok()) GTEST_SKIP() << "could not create network namespaces with veth (ip netns/ip link)";
  testsupport::TempDir dir("api-netns-register");
  FixtureProcess fixture(ns.server(), dir.path());
  ASSERT_TRUE(fixture.ready()) << "the server fixture did not start";
  const std::string own = std::string("/ip4/") + kClientA + "/tcp/4001/p2p/12D3KooWa";
  const std::string other = std::string("/ip4/") + kClientB + "/tcp/4001/p2p/12D3KooWb";
  const std::string body = "{\"node_name\":\"far\",\"addrs\":[\"" + own + "\",\"" + other +
                           "\",\"/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWc\"]}";
  InNamespace(ns.client(), [&] {
    Client a(kServerIP, kPort, kClientA);
    const Reply r = a.Send("POST", "/api/network/register-peer",
                           {{"X-API-Key", testing::kTestAPIKey},
                            {"Content-Type", "application/json"},
                            {"X-Forwarded-For", kClientB}},
                           body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true,\"registered\":1}\n");
    const Reply peers = a.Send("GET", "/api/network/seed-peers");
    EXPECT_EQ(peers.status, 200);
    EXPECT_NE(peers.body.find(own), std::string::npos) << peers.body;
    EXPECT_EQ(peers.body.find(other), std::string::npos) << peers.body;
    EXPECT_EQ(peers.body.find("127.0.0.1"), std::string::npos) << peers.body;
  });
}

// Another machine pushing blocks gets through the gate only with the receiver's push key, and
// the key opens no other route.
TEST(NetnsTest, SeedPushKeyAdmitsOnlyTheBlockPushFromAnotherMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok()) GTEST_SKIP() << "could not create network namespaces with veth (ip netns/ip link)";
  testsupport::TempDir dir("api-netns-push-key");
  const std::string key(48, 'q');
  FixtureProcess fixture(ns.server(), dir.path(), {}, key);
  ASSERT_TRUE(fixture.ready()) << "the server fixture did not start";
  InNamespace(ns.client(), [&] {
    Client a(kServerIP, kPort, kClientA);
    const testing::Headers json = {{"Content-Type", "application/json"}};
    testing::Headers with_key = json;
    with_key.emplace_back("X-Seed-Push-Key", key);
    testing::Headers wrong_key = json;
    wrong_key.emplace_back("X-Seed-Push-Key", key.substr(1) + "r");
    EXPECT_EQ(a.Send("POST", "/api/chain/receive-blocks", json, "[]").status, 401);
    EXPECT_EQ(a.Send("POST", "/api/chain/receive-blocks", wrong_key, "[]").status, 401);
    const Reply pushed = a.Send("POST", "/api/chain/receive-blocks", with_key, "[]");
    EXPECT_NE(pushed.status, 401) << pushed.body;
    EXPECT_NE(pushed.status, 0);
    EXPECT_EQ(a.Send("POST", "/api/chain/resync", with_key, "{}").status, 401);
    EXPECT_EQ(a.Send("POST", "/api/network/register-peer", with_key, "{}").status, 401);
    EXPECT_EQ(a.Send("GET", "/api/wallet/list", with_key).status, 401);
  });
}

// /metrics from another machine: only with the dashboard's credentials, whatever headers claim
// about the client; the node's own machine needs none.
TEST(NetnsTest, MetricsFromAnotherMachineNeedCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok()) GTEST_SKIP() << "could not create network namespaces with veth (ip netns/ip link)";
  testsupport::TempDir dir("api-netns-metrics");
  const std::string token = testing::MakeSessionRecord(dir.path());
  ASSERT_FALSE(token.empty());
  FixtureProcess fixture(ns.server(), dir.path());
  ASSERT_TRUE(fixture.ready()) << "the server fixture did not start";
  const std::string served = "# TYPE zovuduv_build_info gauge\nzovuduv_build_info{version=";
  const struct {
    const char* name;
    testing::Headers headers;
    int status;
  } kCases[] = {
      {"no credentials", {}, 403},
      {"forwarded for loopback", {{"X-Forwarded-For", "127.0.0.1"}}, 403},
      {"forwarded and real ip", {{"Forwarded", "for=127.0.0.1"}, {"X-Real-IP", "127.0.0.1"}}, 403},
      {"host names loopback", {{"Host", "127.0.0.1:8080"}}, 403},
      {"wrong api key", {{"X-API-Key", "nicht-der-key"}}, 403},
      {"api key", {{"X-API-Key", testing::kTestAPIKey}}, 200},
      {"session cookie", {{"Cookie", "zovuduv_session=" + token}}, 200},
      {"session bearer", {{"Authorization", "Bearer " + token}}, 200},
  };
  InNamespace(ns.client(), [&] {
    Client a(kServerIP, kPort, kClientA);
    ASSERT_TRUE(a.connected());
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      const Reply r = a.Send("GET", "/metrics", c.headers);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.body, "Forbidden\n");
      } else {
        EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_NE(r.body.find(served), std::string::npos);
      }
    }
  });
  InNamespace(ns.server(), [&] {
    Client local("127.0.0.1", kPort);
    const Reply r = local.Send("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(served), std::string::npos);
  });
}

// The node backup archive carries private keys: another machine gets it only over HTTPS, even
// with valid credentials; plain HTTP from there is refused both ways and neither sends nor
// writes an archive. The node's own machine exports.
TEST(NetnsTest, NodeArchivesOnlyLocallyOrOverTLS) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  if (!ns.ok()) GTEST_SKIP() << "could not create network namespaces with veth (ip netns/ip link)";
  testsupport::TempDir dir("api-netns-archive");
  ASSERT_TRUE(util::MakeDirs(dir.File("alpha"), 0700).ok());
  ASSERT_TRUE(util::WriteFileAtomic(dir.File("alpha/wallet.json"), "{\"address\":\"x\"}").ok());
  FixtureProcess fixture(ns.server(), dir.path());
  ASSERT_TRUE(fixture.ready()) << "the server fixture did not start";
  const std::string refusal = "{\"error\":\"Schluessel-Export nur lokal oder ueber HTTPS\"}\n";
  const testing::Headers key = {{"X-API-Key", testing::kTestAPIKey}};
  testing::Headers upload = key;
  upload.emplace_back("Content-Type", "multipart/form-data; boundary=b");
  const std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"x.zip\"\r\n\r\n"
      "PK\r\n--b--\r\n";

  InNamespace(ns.client(), [&] {
    Client c(kServerIP, kPort, kClientA);
    for (const char* method : {"GET", "POST"}) {
      const Reply r = c.Send(method, "/api/nodes/export-all", key);
      EXPECT_EQ(r.status, 403) << method;
      EXPECT_EQ(r.body, refusal);
      EXPECT_NE(r.Header("Content-Type"), "application/zip");
    }
    // A Host naming loopback does not make the client local.
    testing::Headers spoofed = key;
    spoofed.emplace_back("Host", "127.0.0.1");
    EXPECT_EQ(c.Send("GET", "/api/nodes/export-all", spoofed).status, 403);
    const Reply r = c.Send("POST", "/api/nodes/import-backup", upload, form);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, refusal);
  });
  InNamespace(ns.server(), [&] {
    Client c("127.0.0.1", kPort);
    const Reply r = c.Send("GET", "/api/nodes/export-all", key);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/zip");
    EXPECT_EQ(r.body.compare(0, 4, "PK\x03\x04"), 0);
  });
}

}  // namespace
}  // namespace zovuduv::api
