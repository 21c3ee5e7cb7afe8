/*
 * Tests the registry on its own and then the push through a whole manager. The registry tests
 * mostly pass no task group, so that a registration has written the file by the time it returns;
 * those with a group wait for `saving()` to end before they read or stop. The push tests choose
 * each node's listen address through a host factory and read what arrives at a fake client or a
 * local server. Time comes from a fake clock, which makes ages and push times exact.
 */
#include "node/manager/seed_peer_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "httpclient/fake_client.h"
#include "httpclient/test_server.h"
#include "node/manager/manager_test_support.h"
#include "p2p/multiaddr.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;

// The port makes addresses of one IP differ, which the test of the limit per IP needs; the peer
// part is the same throughout.
std::string Addr(const std::string& ip, int port = 4001) {
  return util::Format("/ip4/%s/tcp/%d/p2p/12D3KooWpeer", ip, port);
}

class SeedPeerRegistryTest : public ::testing::Test {
 protected:
  // Loads what the folder holds, so a second call in one test acts like a restart on the same
  // file.
  std::unique_ptr<SeedPeerRegistry> Make() {
    auto r = std::make_unique<SeedPeerRegistry>(dir_.path(), &clock_, nullptr);
    r->Load();
    return r;
  }
  // Given an age beyond that of all entries, this shows everything the registry holds; with a
  // shorter one, what it would offer.
  std::set<std::string> Held(const SeedPeerRegistry& r, util::Nanos age) {
    std::set<std::string> out;
    for (const RegisteredPeerEntry& e : r.GetAll(age)) out.insert(e.multiaddr);
    return out;
  }

  testsupport::TempDir dir_{"peer-registry"};
  util::FakeClock clock_;
};

// The address is the key, so the second call must replace name, role and time without adding an
// entry.
TEST_F(SeedPeerRegistryTest, RegisteringAgainRefreshesTheOneEntry) {
  auto reg = Make();
  ASSERT_TRUE(reg->Register(Addr("1.2.3.4"), "old", "peer"));
  clock_.Advance(10min);
  ASSERT_TRUE(reg->Register(Addr("1.2.3.4"), "new", "validator"));
  const std::vector<RegisteredPeerEntry> all = reg->GetAll(1h);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].node_name, "new");
  EXPECT_EQ(all[0].role, "validator");
  EXPECT_EQ(all[0].last_seen, clock_.Now());
}

TEST_F(SeedPeerRegistryTest, AgesOfferSweepAndLoad) {
  {
    auto reg = Make();
    ASSERT_TRUE(reg->Register(Addr("8.8.8.8"), "eight-days", "peer"));
    // The steps are 143 h, 2 h and 47 h. The first entry ends up 192 h old, which is 8 days, the
    // second 2 + 47 = 49 h and the third 47 h.
    clock_.Advance(24h * 8 - 49h);
    ASSERT_TRUE(reg->Register(Addr("4.9.4.9"), "49h", "peer"));
    clock_.Advance(2h);
    ASSERT_TRUE(reg->Register(Addr("4.7.4.7"), "47h", "peer"));
    clock_.Advance(47h);
    // 8 days, 49 h and 47 h old now.
    EXPECT_EQ(Held(*reg, kRegisteredPeerOfferAge), std::set<std::string>{Addr("4.7.4.7")});
    EXPECT_EQ(reg->size(), 3u);
    // The file still has all three entries, so it is the load below that drops the oldest.
    ASSERT_TRUE(reg->Save().ok());
    // A fresh start does not load what is older than 7 days.
    auto loaded = Make();
    EXPECT_EQ(loaded->size(), 2u);
    EXPECT_EQ(Held(*loaded, 24h * 30), (std::set<std::string>{Addr("4.9.4.9"), Addr("4.7.4.7")}));
    reg->Sweep();
    EXPECT_EQ(Held(*reg, 24h * 30), (std::set<std::string>{Addr("4.9.4.9"), Addr("4.7.4.7")}));
  }
}

TEST_F(SeedPeerRegistryTest, FileFormat) {
  auto reg = Make();
  // A time with nine fractional digits, so that a format that rounds to seconds or milliseconds
  // would fail the comparison.
  clock_.SetWall(util::WallTime(std::chrono::seconds(1'700'000'000) + 123456789ns));
  ASSERT_TRUE(reg->Register(Addr("1.2.3.4"), "n", "peer"));
  // Read straight after Register: with no task group the save has already run on this thread.
  auto text = util::ReadFile(reg->path());
  ASSERT_TRUE(text.ok());
  const std::string want_time =
      util::FormatRFC3339Nano(util::ToLocal(clock_.Now()));  // the seed's local offset
  EXPECT_EQ(*text, "[\n  {\n    \"multiaddr\": \"" + Addr("1.2.3.4") +
                       "\",\n    \"node_name\": \"n\",\n    \"role\": \"peer\",\n"
                       "    \"last_seen\": \"" +
                       want_time + "\"\n  }\n]");
  EXPECT_NE(want_time.find(".123456789"), std::string::npos);
  // Unreadable files give an empty registry.
  for (const char* bad : {"{}", "not json", "[1]", "[{\"multiaddr\":7}]"}) {
    ASSERT_TRUE(util::WriteFileAtomic(reg->path(), bad).ok());
    EXPECT_EQ(Make()->size(), 0u) << bad;
  }
}

TEST_F(SeedPeerRegistryTest, BoundPerAddress) {
  auto reg = Make();
  int stored = 0;
  // Register's bool adds 0 or 1. Ports 1 to 20 fill the IP's places and 21 to 30 are refused.
  for (int port = 1; port <= 30; ++port) stored += reg->Register(Addr("6.6.6.6", port), "x", "p");
  EXPECT_EQ(stored, static_cast<int>(kPeerRegistryMaxPerIP));
  // Port 1 is held already, so it is refreshed although its IP is full; the next line shows that
  // another IP has its own count.
  EXPECT_TRUE(reg->Register(Addr("6.6.6.6", 1), "x", "refresh"));
  EXPECT_TRUE(reg->Register(Addr("7.7.7.7", 1), "y", "p"));
  // A swept entry frees its place.
  clock_.Advance(kPeerRegistryMaxAge + 1h);
  reg->Sweep();
  EXPECT_EQ(reg->size(), 0u);
  // Passes only if the sweep lowered the IP's counter along with the entries; a counter left at 20
  // would refuse this address.
  EXPECT_TRUE(reg->Register(Addr("6.6.6.6", 99), "x", "p"));
}

TEST_F(SeedPeerRegistryTest, BoundInAll) {
  // A task group lets the many saves merge. Without one, each registration would write the whole
  // growing file on this thread.
  ruriro::TaskGroup tasks(&clock_);
  SeedPeerRegistry reg(dir_.path(), &clock_, &tasks);
  int stored = 0;
  // The loop runs to the limit inclusive, so 10001 addresses are tried and exactly one is refused.
  for (size_t i = 0; i <= kPeerRegistryMaxEntries; ++i) {
    stored +=
        reg.Register(Addr(util::Format("8.%d.%d.%d", i / 65536, i / 256 % 256, i % 256)), "n", "p");
  }
  EXPECT_EQ(stored, static_cast<int>(kPeerRegistryMaxEntries));
  EXPECT_EQ(reg.size(), kPeerRegistryMaxEntries);
  // The save tasks use the registry, so they have to be finished and joined before it goes out of
  // scope.
  ASSERT_TRUE(network::testing::Eventually([&] { return !reg.saving(); }));
  tasks.RequestStop();
  tasks.Join();
}

// A registration succeeds in memory although nothing can be stored. With an empty folder the path
// would be the bare file name, so the last check looks for it in the working folder.
TEST_F(SeedPeerRegistryTest, WithoutADataFolderNothingIsWritten) {
  SeedPeerRegistry reg("", &clock_, nullptr);
  reg.Load();
  EXPECT_TRUE(reg.Register(Addr("1.2.3.4"), "n", "p"));
  EXPECT_FALSE(reg.Save().ok());
  EXPECT_FALSE(std::filesystem::exists(std::string(kPeerRegistryFile)));
}

TEST_F(SeedPeerRegistryTest, SavesAreCoalescedAndComplete) {
  ruriro::TaskGroup tasks(&clock_);
  auto reg = std::make_unique<SeedPeerRegistry>(dir_.path(), &clock_, &tasks);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(reg->Register(Addr(util::Format("9.9.%d.%d", i / 100, i % 100)), "n", "p"));
  }
  ASSERT_TRUE(network::testing::Eventually([&] { return !reg->saving(); }));
  tasks.RequestStop();
  tasks.Join();
  // A second registry reads the file back, so its size shows what the last write held: a change
  // lost between two passes would leave fewer than 200.
  SeedPeerRegistry loaded(dir_.path(), &clock_, nullptr);
  loaded.Load();
  EXPECT_EQ(loaded.size(), 200u);
}

// The cases sit on both sides of the private 172 block: 15 and 32 pass, while 16, 20 and 31 do
// not. The circuit address has a public IP and is refused for its relay part.
TEST(SelfRegistrationTest, WhichOwnAddressesArePushed) {
  const struct {
    const char* addr;
    bool pushed;
  } cases[] = {
      {"/ip4/172.15.0.1/tcp/4001/p2p/X", true},  {"/ip4/172.32.0.1/tcp/4001/p2p/X", true},
      {"/ip4/172.20.0.1/tcp/4001/p2p/X", false}, {"/ip4/172.16.0.1/tcp/4001/p2p/X", false},
      {"/ip4/172.31.9.9/tcp/4001/p2p/X", false}, {"/ip4/192.168.1.5/tcp/4001/p2p/X", false},
      {"/ip4/10.1.2.3/tcp/4001/p2p/X", false},   {"/ip4/127.0.0.1/tcp/4001/p2p/X", false},
      {"/ip4/0.0.0.0/tcp/4001/p2p/X", false},    {"/ip6/::1/tcp/4001/p2p/X", false},
      {"/ip6/fe80::1/tcp/4001/p2p/X", false},    {"/ip4/1.2.3.4/tcp/4001/p2p/X/p2p-circuit", false},
      {"/ip4/1.2.3.4/tcp/4001/p2p/X", true},     {"/ip6/2001:db8::1/tcp/4001/p2p/X", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPushableSelfAddr(c.addr), c.pushed) << c.addr;
}

// Nodes whose hosts listen on the addresses the test chooses.
class SelfRegistrationPushTest : public testing::ManagerTest {
 protected:
  // Replaces the base fixture's manager with one that uses the host factory below.
  SelfRegistrationPushTest() { Build({}); }
  // A fresh manager whose first node starts the push with `push`.
  void Build(Manager::PeerRegistryPushOptions push) {
    // The old manager goes first, so that two never work on the same data folder at once.
    mgr_.reset();
    NodeOptions o = NodeTemplate();
    // The factory drops the listen addresses it is given and takes the next queued IP. With an
    // empty queue the host listens nowhere, so its node has nothing to push. The lock is there
    // because hosts need not be made on the test's thread.
    o.host.factory = [this](const p2p::PrivateKey& key,
                            p2p::HostOptions opts) -> util::Result<std::unique_ptr<p2p::Host>> {
      util::MutexLock lock(&mu_);
      opts.listen_addrs.clear();
      if (!next_ips_.empty()) {
        opts.listen_addrs.push_back(
            p2p::Multiaddr::Parse(util::Format("/ip4/%s/tcp/4001", next_ips_.front())).value());
        next_ips_.erase(next_ips_.begin());
      }
      return net_.NewHost(key, std::move(opts));
    };
    ManagerOptions mo;
    mo.clock = &clock_;
    mo.node_options = o;
    mo.services = rec_->AsServices(rec_);
    mo.peer_registry_push = std::move(push);
    mgr_ = std::make_unique<Manager>(std::move(mo));
    mgr_->set_data_dir(tmp_.path());
  }
  // Queued IPs are used up in order, one per host, so this comes right before the Create it is
  // meant for.
  void NextIP(std::string ip) {
    util::MutexLock lock(&mu_);
    next_ips_.push_back(std::move(ip));
  }
  // A fresh manager that pushes to n fake seeds; before the first node is created.
  void UseTargets(int n) {
    Manager::PeerRegistryPushOptions o;
    o.client = client_;
    // `n` is captured by value, because the manager calls the function long after UseTargets has
    // returned.
    o.targets = [n] {
      std::vector<std::string> t;
      for (int i = 1; i <= n; ++i) t.push_back(util::Format("http://5.5.5.%d:8080", i));
      return t;
    };
    // Answers are registered under the full route, while the targets above are bare base URLs to
    // which the push appends the path.
    for (int i = 1; i <= n; ++i) {
      client_->Reply(util::Format("http://5.5.5.%d:8080/api/network/register-peer", i), 200,
                     R"({"ok":true})");
    }
    Build(std::move(o));
  }
  int Requests() const { return static_cast<int>(client_->requests().size()); }

  util::Mutex mu_;
  std::vector<std::string> next_ips_ ZV_GUARDED_BY(mu_);
  std::shared_ptr<httpclient::FakeClient> client_ = std::make_shared<httpclient::FakeClient>();
};

TEST_F(SelfRegistrationPushTest, EachNodeGoesToEachSeed) {
  UseTargets(3);
  NextIP("172.15.0.1");
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  NextIP("172.32.0.1");
  ASSERT_NE(Create("b", "validator", 1), nullptr);
  NextIP("172.20.0.1");  // private: nothing to push
  ASSERT_NE(Create("c", "peer", 2), nullptr);
  // Nodes a and b go to three seeds each, c to none: 2 * 3 = 6. The number is known at once, the
  // requests themselves run on tasks and are waited for.
  EXPECT_EQ(mgr().PushSelfToSeeds(), 6);
  ASSERT_TRUE(network::testing::Eventually([&] { return Requests() == 6; }));
  std::map<std::string, int> per_node;
  // Requests can arrive in any order, so they are tallied by node name instead of compared by
  // position.
  for (const httpclient::Request& r : client_->requests()) {
    EXPECT_EQ(r.method, "POST");
    auto body = boost::json::parse(r.body).as_object();
    const std::string name(body.at("node_name").as_string());
    ++per_node[name];
    const auto& addrs = body.at("addrs").as_array();
    ASSERT_EQ(addrs.size(), 1u);
    // rfind with position 0 matches at the start alone, so 0 means that the address begins with
    // the expected IP.
    EXPECT_EQ(std::string(addrs[0].as_string())
                  .rfind(name == "a" ? "/ip4/172.15.0.1/" : "/ip4/172.32.0.1/", 0),
              0u);
    EXPECT_EQ(body.at("role").as_string(), name == "a" ? "peer" : "validator");
  }
  EXPECT_EQ(per_node, (std::map<std::string, int>{{"a", 3}, {"b", 3}}));
}

TEST_F(SelfRegistrationPushTest, LoopPushesAfterTheDelayAndThenEveryFiveMinutes) {
  UseTargets(1);
  NextIP("1.2.3.4");
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  // No IP is queued for b, so it has no address to tell, and a push stays a single request.
  ASSERT_NE(Create("b", "peer", 1), nullptr);  // the second node starts no second loop
  mgr().StartPeerRegistryPush({});             // nor does a later start, nor change the first
  ASSERT_TRUE(AdvanceUntil([&] { return Requests() >= 1; }));
  EXPECT_EQ(Requests(), 1);
  // Steps of 30 s cover the five minutes in about ten moves; one further request shows that the
  // interval is kept.
  ASSERT_TRUE(AdvanceUntil([&] { return Requests() >= 2; }, 30s));
  EXPECT_EQ(Requests(), 2);
}

// A process that stood still for an hour makes one push for the ticks it missed, not twelve,
// and then keeps to the ticks of its start.
TEST_F(SelfRegistrationPushTest, MissedTicksMakeOnePush) {
  UseTargets(1);
  NextIP("1.2.3.4");
  const util::MonoTime first = clock_.MonotonicNow() + kPeerRegistryPushFirstDelay;
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  // The loop has to be asleep before the clock jumps. If it started afterwards, it would count its
  // first delay from the new time and miss no tick.
  ASSERT_TRUE(network::testing::Eventually([&] { return clock_.sleepers_until(first) > 0; }));
  // 3607 s pass. Ticks fall at 15 s, 315 s and so on up to 3315 s, twelve in all; the thirteenth,
  // at 3615 s, is still ahead.
  clock_.Advance(1h + 7s);
  ASSERT_TRUE(network::testing::Eventually([&] { return Requests() >= 1; }));
  // The loop sleeping towards 3615 s has finished with the missed ticks, so the count checked next
  // can no longer grow because of them.
  EXPECT_TRUE(network::testing::Eventually(
      [&] { return clock_.sleepers_until(first + 12 * kPeerRegistryPushInterval) > 0; }));
  EXPECT_EQ(Requests(), 1);
}

// The loop the first created node starts, over the production client to a seed on loopback:
// told 15 s after the start and on every 5-minute tick after it, also after a refused push.
TEST_F(SelfRegistrationPushTest, FirstNodeStartsTheLoopAndARefusedPushIsRepeated) {
  util::Mutex mu;
  std::vector<util::MonoTime> arrived;
  std::vector<std::string> bodies;
  // The handler runs on the server's side, so the lists it shares with the test are guarded. The
  // lock is released before the answer is sent.
  httpclient::testing::ScriptServer seed([&](int fd, const std::string& request) {
    size_t n = 0;
    {
      util::MutexLock lock(&mu);
      arrived.push_back(clock_.MonotonicNow());
      // The body begins after the blank line, four characters past the start of the match.
      bodies.push_back(request.substr(request.find("\r\n\r\n") + 4));
      n = arrived.size();
    }
    // The first push is refused with a 503, later ones are accepted.
    httpclient::testing::SendAll(
        fd, n == 1 ? "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"
                   : "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  });
  auto count = [&] {
    util::MutexLock lock(&mu);
    return arrived.size();
  };
  Manager::PeerRegistryPushOptions push;
  // Only the targets are set; with no client given, the manager uses its own.
  push.targets = [url = seed.url("")] { return std::vector<std::string>{url}; };
  Build(std::move(push));
  NextIP("1.2.3.4");
  // The reference for all times below, read before the node exists and so before the loop starts.
  const util::MonoTime start = clock_.MonotonicNow();
  ASSERT_NE(Create("a", "validator", 0), nullptr);
  EXPECT_TRUE(network::testing::Eventually([] { return TaskRunning("peer-registry-push"); }));
  // The clock moves only once something sleeps towards the time the next push is due, and
  // then stands until that push has arrived, so the times below are exact however slow the
  // exchange is. The loop keeps to its ticks, so a move that came before it slept again
  // (another 5-minute task parked for the same moment) still finds it on time.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Due 15 s, 315 s and 615 s after the start.
    const util::MonoTime due = start + kPeerRegistryPushFirstDelay + i * kPeerRegistryPushInterval;
    ASSERT_TRUE(network::testing::Eventually([&] { return clock_.sleepers_until(due) > 0; }));
    // Nothing may have arrived before its time: an early repeat after the refusal would already
    // show here.
    ASSERT_EQ(count(), i);
    // Moves by exactly what is missing, so the clock lands on the due time itself whatever other
    // moves came before.
    clock_.Advance(due - clock_.MonotonicNow());
    ASSERT_TRUE(network::testing::Eventually([&] { return count() > i; }, 60s));
  }
  mgr().StopAll();
  EXPECT_FALSE(TaskRunning("peer-registry-push"));

  util::MutexLock lock(&mu);
  ASSERT_EQ(arrived.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const util::MonoTime due = start + kPeerRegistryPushFirstDelay + i * kPeerRegistryPushInterval;
    // The second arrival is still at 315 s, so the refusal neither hastened nor delayed it.
    EXPECT_EQ(arrived[i], due) << i;
    auto body = boost::json::parse(bodies[i]).as_object();
    EXPECT_EQ(body.at("node_name").as_string(), "a");
    EXPECT_EQ(body.at("role").as_string(), "validator");
    ASSERT_EQ(body.at("addrs").as_array().size(), 1u);
    EXPECT_EQ(std::string(body.at("addrs").as_array()[0].as_string()).rfind("/ip4/1.2.3.4/", 0),
              0u);
  }
}

// The API answers before the manager has its data folder: a registry made then would never
// be saved, so nothing is offered or taken until the folder is known.
TEST_F(SelfRegistrationPushTest, RegistryWaitsForTheDataFolder) {
  // Built with a clock but no data folder, which is set only further down.
  ManagerOptions mo;
  mo.clock = &clock_;
  Manager early(std::move(mo));
  const std::string addr = "/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWfar";
  EXPECT_TRUE(early.GetRegisteredPeers().empty());
  EXPECT_FALSE(early.RegisterExternalPeer(addr, "far", "peer"));
  early.set_data_dir(tmp_.path());
  // The same address is taken now, so the refusal above was due to the missing folder and not to
  // the address.
  EXPECT_TRUE(early.RegisterExternalPeer(addr, "far", "peer"));
  ASSERT_EQ(early.GetRegisteredPeers().size(), 1u);
  // The manager saves in the background, so the file is read only once that has ended.
  ASSERT_TRUE(network::testing::Eventually([&] { return !early.peer_registry().saving(); }));
  SeedPeerRegistry saved(tmp_.path(), &clock_, nullptr);
  saved.Load();
  EXPECT_EQ(saved.size(), 1u);
}

// Without targets of its own the push goes to the seed targets of the premium validators: the
// configured seeds, an IPv6 host in brackets, each once.
TEST_F(SelfRegistrationPushTest, DefaultTargetsAreTheSeedTargets) {
  // Set before the manager is built. One host is listed twice, so a target list with repeats would
  // give three requests instead of two.
  config::ScopedEnvSettings env{
      config::EnvSettings{.seed_hosts = {"5.5.5.1", "2001:db8::5", "5.5.5.1"}}};
  Manager::PeerRegistryPushOptions o;
  o.client = client_;
  Build(std::move(o));
  // Already in sorted order, since "5" sorts before "[", so the sorted list of requests can be
  // compared directly.
  const std::vector<std::string> want = {"http://5.5.5.1:8080/api/network/register-peer",
                                         "http://[2001:db8::5]:8080/api/network/register-peer"};
  for (const std::string& url : want) client_->Reply(url, 200, R"({"ok":true})");
  NextIP("172.15.0.1");
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  EXPECT_EQ(mgr().PushSelfToSeeds(), 2);
  ASSERT_TRUE(network::testing::Eventually([&] { return Requests() == 2; }));
  std::vector<std::string> urls;
  for (const httpclient::Request& r : client_->requests()) urls.push_back(r.url);
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, want);
}

TEST_F(SelfRegistrationPushTest, PrivateOnlyNodesPushNothing) {
  UseTargets(2);
  NextIP("192.168.0.4");
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  EXPECT_EQ(mgr().PushSelfToSeeds(), 0);
  // A node with no pushable address is skipped before the log line as well as before the requests.
  EXPECT_EQ(CountLogs("Peer-Registry Push"), 0);
}

}  // namespace
}  // namespace zovuduv::node
