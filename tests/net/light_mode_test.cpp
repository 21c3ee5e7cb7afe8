// A light-mode server beside a real full node, each on a host of its own (network namespaces
// made here, joined by a veth pair): a standalone wallet made on the light process is funded
// from the full node, then sends coins back over the light process's live feed; the light
// process prepares on the full node, signs locally and submits, and the transfer lands in a
// block of the full node's chain.
//
// The full node runs the program with its defaults (API 8080, P2P 4001) on a fresh folder as
// the one seed of a controlled network, so it makes its validators and produces blocks in
// 30-second slots on its own. Needs root (CAP_NET_ADMIN); skipped otherwise. Real time: the
// waits below poll the processes until a block carries what the step needs.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/test_client.h"
#include "api/test_ws_client.h"
#include "testsupport/temp_dir.h"
#include "zovuduv_test_paths.h"

namespace zovuduv {
namespace {

namespace json = boost::json;
using api::testing::Client;
using api::testing::Headers;
using api::testing::Reply;
using namespace std::chrono_literals;

constexpr char kFullIP[] = "10.233.0.1";
constexpr char kLightIP[] = "10.233.0.2";
constexpr char kKey[] = "light-process-test-key-0123456789abcdef";
constexpr char kPassword[] = "Light-Prozess-Test";
constexpr uint64_t kFunding = 5'000'000;  // zivi: 0.05 ZIDE, of which 0.01 go back

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class Hosts {
 public:
  Hosts()
      : full_("zvlm-f-" + std::to_string(::getpid())),
        light_("zvlm-l-" + std::to_string(::getpid())) {
    const std::string vf = "zvlf" + std::to_string(::getpid() % 100000);
    const std::string vl = "zvll" + std::to_string(::getpid() % 100000);
    ok_ = Run("ip netns add " + full_) && Run("ip netns add " + light_) &&
          Run("ip link add " + vf + " type veth peer name " + vl) &&
          Run("ip link set " + vf + " netns " + full_) &&
          Run("ip link set " + vl + " netns " + light_) &&
          Run("ip -n " + full_ + " addr add " + kFullIP + "/24 dev " + vf) &&
          Run("ip -n " + light_ + " addr add " + kLightIP + "/24 dev " + vl) &&
          Run("ip -n " + full_ + " link set lo up") &&
          Run("ip -n " + full_ + " link set " + vf + " up") &&
          Run("ip -n " + light_ + " link set lo up") &&
          Run("ip -n " + light_ + " link set " + vl + " up");
  }
  ~Hosts() {
    Run("ip netns del " + full_);
    Run("ip netns del " + light_);
  }
  bool ok() const { return ok_; }
  const std::string& full() const { return full_; }
  const std::string& light() const { return light_; }

 private:
  std::string full_;
  std::string light_;
  bool ok_ = false;
};

// A process inside a namespace; `env` is added to the test's environment. Ended with SIGTERM
// (then SIGKILL) and by closing its input.
class Process {
 public:
  Process(const std::string& ns, std::vector<std::string> args, std::vector<std::string> env,
          const std::string& log) {
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      ::dup2(in[0], 0);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::close(in[1]);
      std::vector<const char*> argv = {"ip", "netns", "exec", ns.c_str()};
      for (const std::string& a : args) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      ::execvp("ip", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
  }
  ~Process() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Runs `body` on a thread inside the namespace `ns` (threads it starts stay there).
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

const Headers kAuth = {{"X-API-Key", kKey}, {"Content-Type", "application/json"}};

std::optional<json::object> Ask(const std::string& host, const std::string& method,
                                const std::string& target, const std::string& body = {}) {
  Client c(host, 8080);
  if (!c.connected()) return std::nullopt;
  const Reply r = c.Send(method, target, kAuth, body);
  if (r.status == 0) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// Polls `done` once a second for at most `limit`.
bool Within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(1s);
  }
  return done();
}

uint64_t U64(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_number() ? v->to_number<uint64_t>() : 0;
}
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The node wallet of the full node that holds the most coins: {name, address, balance}.
struct Rich {
  std::string node;
  std::string address;
  uint64_t zivi = 0;
};
Rich RichestNodeWallet() {
  Rich best;
  auto list = Ask(kFullIP, "GET", "/api/wallet/list");
  if (!list || !list->contains("wallets") || !list->at("wallets").is_array()) return best;
  for (const json::value& w : list->at("wallets").as_array()) {
    const json::object& o = w.as_object();
    if (Str(o, "type") != "node" || U64(o, "balance_zivi") <= best.zivi) continue;
    best = {Str(o, "node_name"), Str(o, "address"), U64(o, "balance_zivi")};
  }
  return best;
}

uint64_t FullBalance(const std::string& address) {
  auto a = Ask(kFullIP, "GET", "/api/explorer/address?addr=" + address);
  if (!a || !a->contains("info") || !a->at("info").is_object()) return 0;
  return U64(a->at("info").as_object(), "balance_zivi");
}

TEST(LightModeProcessTest, AStandaloneWalletSendsThroughAFullNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Hosts hosts;
  if (!hosts.ok()) GTEST_SKIP() << "could not create network namespaces with veth";
  testsupport::TempDir dir("light-process");
  const std::string env_key = std::string("ZOVUDUV_API_KEY=") + kKey;
  const std::string env_pw = std::string("ZOVUDUV_WALLET_PASSWORD=") + kPassword;
  Process full(hosts.full(), {ZOVUDUV_BINARY, "-data", dir.File("full"), "-no-browser"},
               {"ZOVUDUV_NETWORK_MODE=controlled", std::string("ZOVUDUV_SEED_HOSTS=") + kFullIP,
                env_key, env_pw},
               dir.File("full.log"));
  Process light(hosts.light(),
                {ZOVUDUV_API_LIGHT_FIXTURE, "8080", dir.File("light"),
                 std::string("http://") + kFullIP + ":8080/"},
                {env_key, env_pw}, dir.File("light.log"));

  InNamespace(hosts.light(), [&] {
    ASSERT_TRUE(Within(60s, [] { return Ask(kLightIP, "GET", "/api/version").has_value(); }))
        << "the light process does not answer";
    ASSERT_TRUE(Within(90s, [] { return Ask(kFullIP, "GET", "/api/version").has_value(); }))
        << "the full node does not answer";
    auto status = Ask(kLightIP, "GET", "/api/system/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->at("light_mode").as_bool());
    EXPECT_EQ(Str(*status, "remote_node"), std::string("http://") + kFullIP + ":8080");
    EXPECT_FALSE(Str(*status, "remote_version").empty());

    // The light process's master password, then a standalone wallet behind it.
    auto setup = Ask(kLightIP, "POST", "/api/auth/wallet-setup",
                     std::string(R"({"password":")") + kPassword + "\"}");
    ASSERT_TRUE(setup.has_value());
    auto made = Ask(kLightIP, "POST", "/api/wallet/create", R"({"name":"leicht"})");
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->contains("wallet")) << json::serialize(*made);
    const std::string light_address = Str(made->at("wallet").as_object(), "address");
    ASSERT_FALSE(light_address.empty());

    // The full node's validators earn coins; one of them funds the light wallet.
    (void)Ask(kFullIP, "POST", "/api/auth/wallet-setup",
              std::string(R"({"password":")") + kPassword + "\"}");
    Rich rich;
    ASSERT_TRUE(Within(240s,
                       [&] {
                         rich = RichestNodeWallet();
                         return rich.zivi >= kFunding + 1'000'000;
                       }))
        << "no node wallet of the full node holds coins: "
        << json::serialize(Ask(kFullIP, "GET", "/api/wallet/list").value_or(json::object()));
    auto funded = Ask(kFullIP, "POST", "/api/wallet/send",
                      R"({"node_name":")" + rich.node + R"(","to":")" + light_address +
                          R"(","amount":0.05,"password":")" + kPassword + "\"}");
    ASSERT_TRUE(funded.has_value());
    ASSERT_FALSE(Str(*funded, "tx_hash").empty()) << json::serialize(*funded);
    ASSERT_TRUE(Within(180s, [&] { return FullBalance(light_address) == kFunding; }))
        << "the funding transfer reached no block";
    // The light list reads the balance from the remote.
    auto list = Ask(kLightIP, "GET", "/api/wallet/list");
    ASSERT_TRUE(list.has_value());
    EXPECT_NE(json::serialize(*list).find(R"("balance_zivi":5000000)"), std::string::npos)
        << json::serialize(*list);

    // Back over the light process's feed: prepared on the full node, signed here.
    api::testing::WsClient ws(8080, api::testing::WsOptions{{{"X-API-Key", kKey}}});
    ASSERT_TRUE(ws.ok());
    ws.Send(R"({"action":"send_transaction","data":{"from_type":"wallet","from_id":")" +
            light_address + R"(","to":")" + rich.address + R"(","amount":0.01,"password":")" +
            kPassword + "\"}}");
    std::optional<std::string> answer;
    std::string seen;
    while ((answer = ws.Next(30s))) {
      seen += *answer + "\n";
      if (answer->find(R"("type":"transaction_sent")") != std::string::npos ||
          answer->find(R"("type":"error")") != std::string::npos) {
        break;
      }
    }
    ASSERT_TRUE(answer.has_value()) << seen;
    ASSERT_NE(answer->find("transaction_sent"), std::string::npos) << *answer;
    const json::object sent = json::parse(*answer).as_object();
    EXPECT_NE(Str(sent, "message").find("[via Remote-Node]"), std::string::npos);
    const std::string hash = Str(sent, "tx_hash");
    ASSERT_FALSE(hash.empty());
    auto history = Ask(kLightIP, "GET", "/api/wallet/local-tx-history");
    ASSERT_TRUE(history.has_value());
    EXPECT_NE(json::serialize(*history).find(R"("mode":"light")"), std::string::npos);

    // The transfer is in a block of the full node's chain.
    ASSERT_TRUE(Within(180s, [&] {
      auto tx = Ask(kFullIP, "GET", "/api/explorer/tx?hash=" + hash);
      return tx && U64(*tx, "block_index") > 0;
    })) << "the light send reached no block";
    const uint64_t left = FullBalance(light_address);
    ASSERT_LT(left, kFunding - 1'000'000);
    const uint64_t fee = kFunding - 1'000'000 - left;
    EXPECT_GT(fee, 0u);
    EXPECT_LT(fee, 1'000'000u);
  });
}

}  // namespace
}  // namespace zovuduv
