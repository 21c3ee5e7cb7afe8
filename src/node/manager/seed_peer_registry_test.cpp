#include "node/manager/seed_peer_registry.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "httpclient/fake_client.h"
#include "node/manager/manager_test_support.h"
#include "p2p/multiaddr.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

using namespace std::chrono_literals;

std::string Addr(const std::string& ip, int port = 4001) {
  return util::Format("/ip4/%s/tcp/%d/p2p/12D3KooWpeer", ip, port);
}

class SeedPeerRegistryTest : public ::testing::Test {
 protected:
  std::unique_ptr<SeedPeerRegistry> Make() {
    auto r = std::make_unique<SeedPeerRegistry>(dir_.path(), &clock_, nullptr);
    r->Load();
    return r;
  }
  std::set<std::string> Held(const SeedPeerRegistry& r, util::Nanos age) {
    std::set<std::string> out;
    for (const RegisteredPeerEntry& e : r.GetAll(age)) out.insert(e.multiaddr);
    return out;
  }

  testsupport::TempDir dir_{"peer-registry"};
  util::FakeClock clock_;
};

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
    clock_.Advance(24h * 8 - 49h);
    ASSERT_TRUE(reg->Register(Addr("4.9.4.9"), "49h", "peer"));
    clock_.Advance(2h);
    ASSERT_TRUE(reg->Register(Addr("4.7.4.7"), "47h", "peer"));
    clock_.Advance(47h);
    // 8 days, 49 h and 47 h old now.
    EXPECT_EQ(Held(*reg, kRegisteredPeerOfferAge), std::set<std::string>{Addr("4.7.4.7")});
    EXPECT_EQ(reg->size(), 3u);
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
  clock_.SetWall(util::WallTime(std::chrono::seconds(1'700'000'000) + 123456789ns));
  ASSERT_TRUE(reg->Register(Addr("1.2.3.4"), "n", "peer"));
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
  for (int port = 1; port <= 30; ++port) stored += reg->Register(Addr("6.6.6.6", port), "x", "p");
  EXPECT_EQ(stored, static_cast<int>(kPeerRegistryMaxPerIP));
  EXPECT_TRUE(reg->Register(Addr("6.6.6.6", 1), "x", "refresh"));
  EXPECT_TRUE(reg->Register(Addr("7.7.7.7", 1), "y", "p"));
  // A swept entry frees its place.
  clock_.Advance(kPeerRegistryMaxAge + 1h);
  reg->Sweep();
  EXPECT_EQ(reg->size(), 0u);
  EXPECT_TRUE(reg->Register(Addr("6.6.6.6", 99), "x", "p"));
}

TEST_F(SeedPeerRegistryTest, BoundInAll) {
  ruriro::TaskGroup tasks(&clock_);
  SeedPeerRegistry reg(dir_.path(), &clock_, &tasks);
  int stored = 0;
  for (size_t i = 0; i <= kPeerRegistryMaxEntries; ++i) {
    stored +=
        reg.Register(Addr(util::Format("8.%d.%d.%d", i / 65536, i / 256 % 256, i % 256)), "n", "p");
  }
  EXPECT_EQ(stored, static_cast<int>(kPeerRegistryMaxEntries));
  EXPECT_EQ(reg.size(), kPeerRegistryMaxEntries);
  ASSERT_TRUE(network::testing::Eventually([&] { return !reg.saving(); }));
  tasks.RequestStop();
  tasks.Join();
}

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
  SeedPeerRegistry loaded(dir_.path(), &clock_, nullptr);
  loaded.Load();
  EXPECT_EQ(loaded.size(), 200u);
}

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
  SelfRegistrationPushTest() {
    NodeOptions o = NodeTemplate();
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
    mgr_ = std::make_unique<Manager>(std::move(mo));
    mgr_->set_data_dir(tmp_.path());
  }
  void NextIP(std::string ip) {
    util::MutexLock lock(&mu_);
    next_ips_.push_back(std::move(ip));
  }
  void UseTargets(int n) {
    Manager::PeerRegistryPushOptions o;
    o.client = client_;
    o.targets = [n] {
      std::vector<std::string> t;
      for (int i = 1; i <= n; ++i) t.push_back(util::Format("http://5.5.5.%d:8080", i));
      return t;
    };
    for (int i = 1; i <= n; ++i) {
      client_->Reply(util::Format("http://5.5.5.%d:8080/api/network/register-peer", i), 200,
                     R"({"ok":true})");
    }
    mgr().StartPeerRegistryPush(std::move(o));
  }
  int Requests() const { return static_cast<int>(client_->requests().size()); }

  util::Mutex mu_;
  std::vector<std::string> next_ips_ ZV_GUARDED_BY(mu_);
  std::shared_ptr<httpclient::FakeClient> client_ = std::make_shared<httpclient::FakeClient>();
};

TEST_F(SelfRegistrationPushTest, EachNodeGoesToEachSeed) {
  NextIP("172.15.0.1");
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  NextIP("172.32.0.1");
  ASSERT_NE(Create("b", "validator", 1), nullptr);
  NextIP("172.20.0.1");  // private: nothing to push
  ASSERT_NE(Create("c", "peer", 2), nullptr);
  UseTargets(3);
  EXPECT_EQ(mgr().PushSelfToSeeds(), 6);
  ASSERT_TRUE(network::testing::Eventually([&] { return Requests() == 6; }));
  std::map<std::string, int> per_node;
  for (const httpclient::Request& r : client_->requests()) {
    EXPECT_EQ(r.method, "POST");
    auto body = boost::json::parse(r.body).as_object();
    const std::string name(body.at("node_name").as_string());
    ++per_node[name];
    const auto& addrs = body.at("addrs").as_array();
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(std::string(addrs[0].as_string())
                  .rfind(name == "a" ? "/ip4/172.15.0.1/" : "/ip4/172.32.0.1/", 0),
              0u);
    EXPECT_EQ(body.at("role").as_string(), name == "a" ? "peer" : "validator");
  }
  EXPECT_EQ(per_node, (std::map<std::string, int>{{"a", 3}, {"b", 3}}));
}

TEST_F(SelfRegistrationPushTest, LoopPushesAfterTheDelayAndThenEveryFiveMinutes) {
  NextIP("1.2.3.4");
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  UseTargets(1);
  UseTargets(1);  // a second start changes nothing
  ASSERT_TRUE(AdvanceUntil([&] { return Requests() >= 1; }));
  EXPECT_EQ(Requests(), 1);
  ASSERT_TRUE(AdvanceUntil([&] { return Requests() >= 2; }, 30s));
  EXPECT_EQ(Requests(), 2);
}

TEST_F(SelfRegistrationPushTest, PrivateOnlyNodesPushNothing) {
  NextIP("192.168.0.4");
  ASSERT_NE(Create("a", "peer", 0), nullptr);
  UseTargets(2);
  EXPECT_EQ(mgr().PushSelfToSeeds(), 0);
  EXPECT_EQ(CountLogs("Peer-Registry Push"), 0);
}

}  // namespace
}  // namespace zovuduv::node
