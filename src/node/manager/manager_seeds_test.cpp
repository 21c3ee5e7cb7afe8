/*
 * Checks which addresses a manager hands out or asks, from the pure text filters up to the merged
 * lists. The plain tests feed tables of addresses to static functions. The fixture tests create
 * local nodes, put fake peers into their host tables and entries into the chain registry, and then
 * read the lists back. Tests that need a chain set the loader before they create the node.
 * Settings and network interfaces are replaced by scoped fakes, so the results do not depend on
 * the machine running the tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/env.h"
#include "config/machine.h"
#include "core/peer_registry/peer_registry.h"
#include "node/manager/manager_test_support.h"
#include "node/manager/state.h"
#include "p2p/test_peers.h"

namespace zovuduv::node {
namespace {

using p2p::testing::FakePeer;

// The same n gives the same peer id, which is how a test lets two hosts see one peer.
network::PeerInfo PeerRecord(uint8_t n, std::string name, std::vector<std::string> addrs,
                             uint64_t height = 0, std::string hash = "") {
  network::PeerInfo r;
  r.id = FakePeer(n);
  r.node_name = std::move(name);
  r.addrs = std::move(addrs);
  r.chain_height = height;
  r.last_block_hash = std::move(hash);
  return r;
}

// The initializers run in the order written, so peer_id is built from name before node_name moves
// it away.
core::PeerRegistryEntry RegistryEntry(std::string address, std::string name,
                                      std::string multiaddr) {
  return core::PeerRegistryEntry{.validator_address = std::move(address),
                                 .peer_id = "peer-" + name,
                                 .multiaddr = std::move(multiaddr),
                                 .node_name = std::move(name),
                                 .active = true};
}

std::vector<std::string> Addrs(const std::vector<boost::json::object>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.emplace_back(e.at("multiaddr").as_string());
  return out;
}

class SeedListsTest : public testing::ManagerTest {
 protected:
  // The registry is part of the ledger, which is changed under the writer lock of the chain. A
  // failed ASSERT here leaves only this helper; the calling test goes on.
  void Register(Node& node, const core::PeerRegistryEntry& e) {
    util::WriterLock l(&node.chain()->mu());
    ASSERT_TRUE(node.chain()->LedgerLocked().peer_registry.Register(e).ok());
  }
};

TEST(SeedFilter, LoopbackAndRelayedAddressesAreFiltered) {
  struct Case {
    std::string addr;
    bool filtered;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", true},
      {"/ip6/::1/tcp/4001", true},
      {"/ip4/5.6.7.8/tcp/4001/p2p/QmRelay/p2p-circuit/p2p/QmX", true},
      {"/ip4/1.2.3.4/tcp/4001/p2p/QmRelay/p2p-circuit", true},
      {"/ip4/127.0.0.1", true},
      {"/ip4/127.0.0.10/tcp/4001", false},
      {"/ip4/127.0.0.100/tcp/4001/p2p/QmX", false},
      {"/ip6/::10/tcp/4001", false},
      {"/ip4/8.8.8.8/tcp/4001", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Manager::IsSeedFilteredAddr(c.addr), c.filtered) << c.addr;
}

TEST_F(SeedListsTest, SeedPeersOfferNoLoopbackOrCircuitAndNoAddressTwice) {
  NodePtr a = Create("a");
  NodePtr b = Create("b", "peer", 1);
  ASSERT_TRUE(a && b);
  const std::string ten = "/ip4/127.0.0.10/tcp/4001";
  a->host()->tables().AddPeer(
      PeerRecord(1, "r1",
                 {"/ip4/127.0.0.1/tcp/4001", "/ip6/::1/tcp/4001",
                  "/ip4/5.6.7.8/tcp/4001/p2p/" + FakePeer(9).ToString() + "/p2p-circuit", ten}));
  b->host()->tables().AddPeer(PeerRecord(1, "r1", {ten}));  // the same peer seen twice

  const std::vector<boost::json::object> list = mgr().GetSeedPeers();
  std::vector<std::string> addrs = Addrs(list);
  for (const std::string& addr : addrs) {
    EXPECT_EQ(addr.find("/127.0.0.1/"), std::string::npos) << addr;
    EXPECT_EQ(addr.find("/::1/"), std::string::npos) << addr;
    EXPECT_EQ(addr.find("/p2p-circuit/"), std::string::npos) << addr;
  }
  // The peer was recorded without an id in its address; the list adds it as a /p2p/ component.
  const std::string offered = ten + "/p2p/" + FakePeer(1).ToString();
  EXPECT_EQ(std::count(addrs.begin(), addrs.end(), offered), 1);
  EXPECT_EQ(std::set<std::string>(addrs.begin(), addrs.end()).size(), addrs.size());
  for (const auto& e : list) {
    if (e.at("multiaddr").as_string() != offered) continue;
    EXPECT_EQ(e.at("role").as_string(), "peer");
    EXPECT_EQ(e.at("node_name").as_string(), "r1");
    EXPECT_FALSE(e.contains("premium"));
  }
}

TEST_F(SeedListsTest, OwnAddressesOnlyWhileTheProcessMayTakePart) {
  NodePtr a = Create("a");
  ASSERT_TRUE(a);
  const std::vector<std::string> own = a->host()->GetMultiaddrs();
  ASSERT_FALSE(own.empty());
  a->host()->tables().AddPeer(PeerRecord(1, "r1", {"/ip4/8.8.8.8/tcp/4001"}));
  // Each call also proves that the peer address is still listed, so a false result means that just
  // the own address was held back and not that the list was empty.
  auto has_own = [&] {
    const std::vector<std::string> addrs = Addrs(mgr().GetSeedPeers());
    EXPECT_NE(std::find(addrs.begin(), addrs.end(),
                        "/ip4/8.8.8.8/tcp/4001/p2p/" + FakePeer(1).ToString()),
              addrs.end())
        << "peers are always offered";
    return std::find(addrs.begin(), addrs.end(), own.front()) != addrs.end();
  };
  EXPECT_TRUE(has_own());

  // Shared, because the manager keeps the callback beyond the end of the test body, when a plain
  // local would be gone.
  auto syncing_from_seeds = std::make_shared<std::atomic<bool>>(true);
  mgr().SetOwnSeedAddrsCheck([syncing_from_seeds] { return !syncing_from_seeds->load(); });
  EXPECT_FALSE(has_own());
  syncing_from_seeds->store(false);
  EXPECT_TRUE(has_own());

  // The installed check still says yes here, so the node state alone must hold the own addresses
  // back.
  ASSERT_TRUE(mgr().state().SetNodeState(kStateSyncing, kReasonSyncStarted, "catching up"));
  EXPECT_FALSE(has_own());
}

TEST_F(SeedListsTest, RegistryEntriesComeLastAndOnlyWhenNew) {
  // Set before Create, which then builds the node with a chain.
  loader_ = OpenChainOnly(&clock_);
  NodePtr a = Create("a");
  ASSERT_TRUE(a && a->chain());
  const std::string known = "/ip4/8.8.8.8/tcp/4001/p2p/" + FakePeer(1).ToString();
  a->host()->tables().AddPeer(PeerRecord(1, "r1", {known}));
  // Of the three entries only "pv" adds to the list. The first repeats an address already offered
  // for a connected peer and keeps the role "peer"; the third is a loopback address. Hence exactly
  // one premium entry, at the end.
  Register(*a, RegistryEntry("zide-known", "r1", known));
  Register(*a, RegistryEntry("zide-pv", "pv", "/ip4/9.9.9.9/tcp/4001/p2p/QmPv"));
  Register(*a, RegistryEntry("zide-loop", "lo", "/ip4/127.0.0.1/tcp/4001/p2p/QmLo"));

  const std::vector<boost::json::object> list = mgr().GetSeedPeers();
  ASSERT_FALSE(list.empty());
  const boost::json::object& last = list.back();
  EXPECT_EQ(last.at("multiaddr").as_string(), "/ip4/9.9.9.9/tcp/4001/p2p/QmPv");
  EXPECT_EQ(last.at("role").as_string(), "validator-premium");
  EXPECT_EQ(last.at("node_name").as_string(), "pv");
  EXPECT_TRUE(last.at("premium").as_bool());
  EXPECT_EQ(last.at("validator_address").as_string(), "zide-pv");
  EXPECT_EQ(last.at("peer_id").as_string(), "peer-pv");
  int premium = 0;
  for (const auto& e : list) {
    premium += e.contains("premium");
    if (e.at("multiaddr").as_string() == known) {
      EXPECT_EQ(e.at("role").as_string(), "peer");
    }
  }
  EXPECT_EQ(premium, 1);
}

TEST_F(SeedListsTest, RemoteNodeSeenByTwoHostsIsListedOnceWithTheHigherHeight) {
  NodePtr a = Create("a");
  NodePtr b = Create("b", "peer", 1);
  ASSERT_TRUE(a && b);
  // "q" is higher on the host walked first, "r" on the second.
  a->host()->tables().AddPeer(PeerRecord(1, "q", {"/ip4/8.8.8.1/tcp/1"}, 10, "hq10"));
  b->host()->tables().AddPeer(PeerRecord(1, "q", {"/ip4/8.8.8.1/tcp/1"}, 5, "hq5"));
  a->host()->tables().AddPeer(PeerRecord(2, "r", {"/ip4/8.8.8.2/tcp/1"}, 3, "hr3"));
  b->host()->tables().AddPeer(PeerRecord(2, "r", {"/ip4/8.8.8.2/tcp/1"}, 7, "hr7"));
  a->host()->tables().AddPeer(PeerRecord(3, "m", {"/ip4/8.8.8.3/tcp/1"}, 1));
  // A record under a local node's name is one of ours.
  a->host()->tables().AddPeer(PeerRecord(4, "b", {"/ip4/8.8.8.4/tcp/1"}, 99));

  // Five names were recorded across both hosts with repeats, but "b" is a local node, which leaves
  // m, q and r in name order. q keeps 10 although 5 arrives later, and r rises from 3 to 7, each
  // with the matching hash.
  const std::vector<network::PeerInfo> got = mgr().GetRemotePeerInfos();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].node_name, "m");
  EXPECT_EQ(got[1].node_name, "q");
  EXPECT_EQ(got[1].chain_height, 10u);
  EXPECT_EQ(got[1].last_block_hash, "hq10");
  EXPECT_EQ(got[2].node_name, "r");
  EXPECT_EQ(got[2].chain_height, 7u);
  EXPECT_EQ(got[2].last_block_hash, "hr7");
}

TEST(RegistryHost, OnlyPublicDottedIPv4AfterTheIp4Component) {
  struct Case {
    std::string multiaddr;
    std::optional<std::string> host;
  } cases[] = {
      {"/ip4/8.8.8.8/tcp/4001/p2p/QmX", "8.8.8.8"},
      {"/ip4/1.2.3.4", "1.2.3.4"},
      {"/ip4/169.254.169.254/tcp/4001", std::nullopt},  // cloud metadata, link-local
      {"/ip4/127.0.0.2/tcp/4001", std::nullopt},
      {"/ip4/127.0.0.1/tcp/4001", std::nullopt},
      {"/ip4/1.2.3.4:80/x#/tcp/4001", std::nullopt},
      {"/ip4/0.0.0.0/tcp/4001", std::nullopt},
      {"/ip4/224.0.0.1/tcp/4001", std::nullopt},
      {"/ip4/255.255.255.255/tcp/4001", std::nullopt},
      {"/ip4/10.1.2.3/tcp/4001", std::nullopt},
      {"/ip4/192.168.1.1/tcp/4001", std::nullopt},
      {"/ip4/172.217.1.1/tcp/4001", std::nullopt},  // any 172 address
      {"/ip4/010.1.1.1/tcp/4001", std::nullopt},    // read as octal by some parsers
      {"/ip4/1.2.3/tcp/4001", std::nullopt},
      {"/ip4/1.2.3.4.5/tcp/4001", std::nullopt},
      {"/ip4/1.2.3.256/tcp/4001", std::nullopt},
      {"/ip4//tcp/4001", std::nullopt},
      {"/ip4", std::nullopt},
      {"/dns4/seed.example/tcp/4001", std::nullopt},
      {"/ip6/2001:db8::1/tcp/4001", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Manager::RegistryHostOf(c.multiaddr), c.host) << c.multiaddr;
}

TEST_F(SeedListsTest, RegistryHostsAreSeedsThenPublicRegistryHostsWithoutRepeats) {
  config::EnvSettings env;
  env.seed_hosts = {"seed.example", " 5.5.5.5", "seed.example", "9.9.9.9"};
  config::ScopedEnvSettings scoped(env);
  loader_ = OpenChainOnly(&clock_);
  NodePtr a = Create("a");
  ASSERT_TRUE(a && a->chain());
  Register(*a, RegistryEntry("zide-1", "n1", "/ip4/9.9.9.9/tcp/4001/p2p/Qm1"));
  Register(*a, RegistryEntry("zide-2", "n2", "/ip4/169.254.169.254/tcp/4001/p2p/Qm2"));
  Register(*a, RegistryEntry("zide-3", "n3", "/ip4/1.2.3.4:80/x#/tcp/4001/p2p/Qm3"));
  Register(*a, RegistryEntry("zide-4", "n4", "/ip4/127.0.0.2/tcp/4001/p2p/Qm4"));
  Register(*a, RegistryEntry("zide-5", "n5", "/ip4/4.4.4.4/tcp/4001/p2p/Qm5"));

  EXPECT_EQ(mgr().GetRegistryHosts(),
            (std::vector<std::string>{"seed.example", " 5.5.5.5", "9.9.9.9", "4.4.4.4"}));
}

TEST(OwnHosts, OwnAddressesLeaveOutLoopbackAndFilterExactTextsOnly) {
  config::FakeMachineSource machine;
  machine.interfaces = std::vector<config::NetInterface>{
      {.name = "lo",
       .up = true,
       .loopback = true,
       .addresses = {{127, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
      {.name = "eth0",
       .up = true,
       .addresses = {{192, 168, 1, 5},
                     {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}}},
  };
  // Holds a pointer to machine, so the change of the interfaces further down takes effect without
  // a new scope.
  config::ScopedMachineSource scoped(&machine);
  EXPECT_EQ(Manager::GetOwnPublicIPs(), (std::set<std::string>{"192.168.1.5", "fe80::1"}));
  EXPECT_EQ(Manager::FilterOwnHosts({"192.168.1.5", "192.168.1.5:8080", "seed.example", "8.8.8.8"}),
            (std::vector<std::string>{"192.168.1.5:8080", "seed.example", "8.8.8.8"}));

  machine.interfaces = std::nullopt;  // listing fails: nothing is own, nothing removed
  EXPECT_TRUE(Manager::GetOwnPublicIPs().empty());
  EXPECT_EQ(Manager::FilterOwnHosts({"192.168.1.5"}), std::vector<std::string>{"192.168.1.5"});
}

}  // namespace
}  // namespace zovuduv::node
