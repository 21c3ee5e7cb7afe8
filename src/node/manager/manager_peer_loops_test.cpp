/*
 * Drives the manager's peer passes over real node hosts, with a test network and a clock the tests
 * move themselves. The tests call a pass on the manager and then check what it returned or left
 * behind: the wait before the next pass, messages at remote peers, the known-peers file,
 * connections or log lines. Remote peers come in three forms: plain table records,
 * protocol-speaking peers that receive messages, and bare hosts that can be dialled. The last test
 * restores a manager instead and lets the loops started by that run the cache pass.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/peer_registry/peer_registry.h"
#include "network/known_peers.h"
#include "node/instance/peer_flow_test_support.h"
#include "node/manager/manager_test_support.h"
#include "p2p/test_peers.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

using network::testing::Eventually;
using p2p::testing::FakePeer;

// The same `n` gives the same identity again, which is how the tests later remove a record with
// FakePeer(n). An empty role is not an error: the cache test expects such a peer to be saved as
// "peer".
network::PeerInfo PeerRecordWithRole(uint8_t n, std::string name, std::vector<std::string> addrs,
                                     std::string role = "") {
  network::PeerInfo r;
  r.id = FakePeer(n);
  r.node_name = std::move(name);
  r.addrs = std::move(addrs);
  r.role = std::move(role);
  return r;
}

// Needs a host that is already listening, since at(0) throws on an empty address list. The peer
// part is appended so that a dialler knows which identity to expect.
std::string AddrOf(const p2p::Host& h) {
  return h.ListenAddrs().at(0).ToString() + "/p2p/" + h.id().ToString();
}

// Owns the remote ends. They are held by pointer so that references handed out by the helpers stay
// valid when a vector grows, and as members of the derived class they are destroyed before the
// fixture's base.
class PeerLoopsTest : public testing::ManagerTest {
 protected:
  // A protocol-speaking peer connected to `node` and entered as one of its live peers.
  testing::RawPeer& AddLivePeer(Node& node) {
    // The name is built before the element is added, so the first peer is "remote0" and the next
    // "remote1".
    auto& p = *raw_.emplace_back(
        std::make_unique<testing::RawPeer>(net_, &clock_, "remote" + std::to_string(raw_.size())));
    // Connecting alone is not relied on for the peer count: the record is entered in the table by
    // hand, marked as connected and without addresses.
    p.Connect(node);
    network::PeerInfo rec;
    rec.id = p.id();
    rec.node_name = p.name();
    rec.connected = true;
    node.host()->tables().AddPeer(rec);
    return p;
  }
  // A bare host on the network, for dial targets.
  p2p::Host& AddBareHost() { return *bare_.emplace_back(net_.NewHost().value()); }

  // Runs AutoConnectLocalNodes on its own thread, driving the fake clock until it returns.
  void RunAutoConnect(Node& node) {
    // Declared before the thread that writes it, so it outlives that thread. If the wait below
    // fails, leaving the function makes the jthread request a stop and join, which ends the pass
    // through its stop token.
    std::atomic<bool> done{false};
    std::jthread t([&](std::stop_token stop) {
      mgr().AutoConnectLocalNodes(node, stop);
      done = true;
    });
    ASSERT_TRUE(AdvanceUntil([&] { return done.load(); }, std::chrono::milliseconds(100)));
  }

  std::vector<std::unique_ptr<testing::RawPeer>> raw_;
  std::vector<std::unique_ptr<p2p::Host>> bare_;
};

TEST_F(PeerLoopsTest, PeerExchangeGoesFromTheBusiestHostAndWaits60sFromEightPeers) {
  EXPECT_EQ(mgr().PeerExchangePass(), std::chrono::seconds(20)) << "no node: check again soon";

  NodePtr idle = Create("a");  // walked first; must lose on its count
  NodePtr busy = Create("b", "peer", 1);
  ASSERT_TRUE(idle && busy);
  // Seven is one short of the threshold: the pass must still ask for 20 seconds here, and for 60
  // once the eighth peer is added below.
  for (int i = 0; i < 7; ++i) AddLivePeer(*busy);
  // The exact count is settled before the pass runs, because the wait it returns depends on it.
  ASSERT_TRUE(Eventually([&] { return busy->host()->tables().PeerCount() == 7; }));

  EXPECT_EQ(mgr().PeerExchangePass(), std::chrono::seconds(20));
  // The list goes to the busy node's peers (each entry names the other peers).
  EXPECT_TRUE(raw_.front()->WaitFor(network::msg::kPeerList));

  AddLivePeer(*busy);
  ASSERT_TRUE(Eventually([&] { return busy->host()->tables().PeerCount() == 8; }));
  EXPECT_EQ(mgr().PeerExchangePass(), std::chrono::seconds(60));
  // The first pass already delivered one list to this peer, so two are asked for to prove that the
  // second pass sent its own.
  EXPECT_TRUE(raw_.front()->WaitFor(network::msg::kPeerList, 2));
}

TEST_F(PeerLoopsTest, KnownPeersCacheTakesEachAddressOnceAndIsRewrittenFromReportedPeersOnly) {
  NodePtr a = Create("a");
  NodePtr b = Create("b", "peer", 1);
  ASSERT_TRUE(a && b);
  const std::string file = network::KnownPeersFile(a->node_dir());
  // Names peer 7 on purpose, while the record that carries it below has the identity of peer 2.
  // The saved address must come out unchanged, which shows that an identity in the address wins
  // over the record's.
  const std::string with_id = "/ip4/9.9.9.9/tcp/4001/p2p/" + FakePeer(7).ToString();

  mgr().SaveKnownPeers();
  EXPECT_FALSE(std::filesystem::exists(file)) << "no peers: no file";

  // Both hosts report the same peer; the second peer's address already names its identity.
  const network::PeerInfo shared = PeerRecordWithRole(1, "r1", {"/ip4/8.8.8.8/tcp/4001"});
  // Two hosts reporting one address must count as one sighting: the entry is expected with a
  // success count of 1 after the first pass, not 2.
  a->host()->tables().AddPeer(shared);
  b->host()->tables().AddPeer(shared);
  a->host()->tables().AddPeer(PeerRecordWithRole(2, "r2", {with_id}, "validator"));
  // Without an identity an address names no peer to dial: left out.
  network::PeerInfo anonymous = PeerRecordWithRole(3, "r3", {"/ip4/7.7.7.7/tcp/4001"});
  anonymous.id = p2p::PeerId();
  a->host()->tables().AddPeer(anonymous);
  const std::string appended = "/ip4/8.8.8.8/tcp/4001/p2p/" + FakePeer(1).ToString();

  mgr().SaveKnownPeers();
  std::vector<network::KnownPeerEntry> got = network::LoadKnownPeers(a->node_dir(), &clock_);
  // Four records went in: the shared one twice, the validator and the anonymous one. Merging the
  // pair and dropping the last leaves two.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].multiaddr, with_id);  // validators first
  EXPECT_EQ(got[0].role, "validator");
  EXPECT_EQ(got[1].multiaddr, appended);
  EXPECT_EQ(got[1].role, "peer");
  EXPECT_EQ(got[1].success_count, 1);

  // Seen again: counted on; a peer no host reports any more is not carried over.
  a->host()->tables().RemovePeer(FakePeer(2));
  // The shared peer goes from 1 to 2, one step for the pass although both hosts still report it.
  // The validator was removed from its only reporting host, so its entry disappears.
  mgr().SaveKnownPeers();
  got = network::LoadKnownPeers(a->node_dir(), &clock_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].multiaddr, appended);
  EXPECT_EQ(got[0].success_count, 2);

  // A pass without peers leaves the file as it is.
  const std::string before = util::ReadFile(file).value();
  a->host()->tables().RemovePeer(FakePeer(1));
  b->host()->tables().RemovePeer(FakePeer(1));
  mgr().SaveKnownPeers();
  EXPECT_EQ(util::ReadFile(file).value(), before);
}

TEST_F(PeerLoopsTest, AutoConnectDialsTheSiblingsAndNothingWhenAlone) {
  NodePtr a = Create("a");
  ASSERT_TRUE(a);
  // With no sibling the pass must still return by itself, or the helper's wait fails.
  RunAutoConnect(*a);
  EXPECT_EQ(a->host()->tables().PeerCount(), 0u);
  EXPECT_TRUE(a->host()->host().ConnectedPeers().empty());

  NodePtr b = Create("b", "peer", 1);
  ASSERT_TRUE(b);
  // Stopped during the first wait: nothing is dialled.
  {
    // The stop is requested before the call, so the pass can run on the test's own thread with
    // nobody moving the clock: its first wait has to end at once.
    std::stop_source stopped;
    stopped.request_stop();
    mgr().AutoConnectLocalNodes(*b, stopped.get_token());
    EXPECT_FALSE(b->host()->host().IsConnected(a->host()->host().id()));
  }
  RunAutoConnect(*b);
  EXPECT_TRUE(b->host()->host().IsConnected(a->host()->host().id()));
}

TEST_F(PeerLoopsTest, SiblingAddressesAreThePeersOfTheOtherHosts) {
  NodePtr a = Create("a");
  ASSERT_TRUE(a);
  EXPECT_TRUE(mgr().CollectSiblingPeerAddrs("a").empty()) << "no siblings";
  NodePtr b = Create("b", "peer", 1);
  ASSERT_TRUE(b);
  p2p::Host& remote = AddBareHost();
  // Gives "a" a peer that "b" lacks. The result for "b" must then hold just this remote address,
  // not the address of "a" itself.
  ASSERT_TRUE(a->host()->ConnectToAddr(AddrOf(remote)).ok());

  const std::vector<std::string> for_b = mgr().CollectSiblingPeerAddrs("b");
  EXPECT_EQ(for_b, std::vector<std::string>{AddrOf(remote)});
  // "b" has no peers of its own, so a non-empty answer here could only come from wrongly including
  // those of "a".
  EXPECT_TRUE(mgr().CollectSiblingPeerAddrs("a").empty()) << "a's own peers are left out";
}

TEST_F(PeerLoopsTest, PremiumRegistryDialsOnlyRemoteUnconnectedEntries) {
  // Set before the nodes are created, because the test needs both to come up with a chain.
  loader_ = OpenChainOnly(&clock_);
  NodePtr a = Create("a", "peer", 0);
  NodePtr b = Create("b", "peer", 1);
  ASSERT_TRUE(a && b && a->chain() && b->chain());
  p2p::Host& fresh = AddBareHost();
  p2p::Host& via_b = AddBareHost();
  ASSERT_TRUE(b->host()->ConnectToAddr(AddrOf(via_b)).ok());
  {
    // The scope ends the write lock before the pass runs, since the registry entries are read
    // under the chain's read lock. Entries go into the chain of "a" alone.
    util::WriterLock l(&a->chain()->mu());
    core::PeerRegistry& reg = a->chain()->LedgerLocked().peer_registry;
    auto entry = [](std::string addr, std::string name, std::string multiaddr) {
      return core::PeerRegistryEntry{.validator_address = std::move(addr),
                                     .multiaddr = std::move(multiaddr),
                                     .node_name = std::move(name),
                                     .active = true};
    };
    // The four entries take different paths: the node's own address, an entry without a multiaddr,
    // a host nobody is connected to, and one "b" already holds. The log line below therefore
    // reports 1 new and 1 already connected out of 4; the first two show up only in the total.
    ASSERT_TRUE(reg.Register(entry(a->address(), "a", "/ip4/1.1.1.1/tcp/1")).ok());
    ASSERT_TRUE(reg.Register(entry("zide-empty", "e", "")).ok());
    ASSERT_TRUE(reg.Register(entry("zide-fresh", "f", AddrOf(fresh))).ok());
    ASSERT_TRUE(reg.Register(entry("zide-via-b", "v", AddrOf(via_b))).ok());
  }
  const std::string line =
      "Premium-Registry Bootstrap: 1 neue Peers verbunden, 1 bereits verbunden (von 4 "
      "Registry-Eintraegen)";
  mgr().ConnectToPremiumRegistryPeers();
  EXPECT_TRUE(a->host()->host().IsConnected(fresh.id()));
  EXPECT_FALSE(a->host()->host().IsConnected(via_b.id())) << "b already holds it";
  EXPECT_EQ(CountLinesOf("a", line), 1);

  // Everything connected now: nothing new, nothing logged.
  mgr().ConnectToPremiumRegistryPeers();
  // The count covers both calls, so 1 means that the second one logged nothing.
  EXPECT_EQ(CountLogs("Premium-Registry Bootstrap"), 1);
}

TEST_F(PeerLoopsTest, RestoredManagerRunsItsOwnPassesByDefault) {
  PlaceWallet("a", 0);
  ASSERT_EQ(mgr().RestoreNodes(tmp_.path()), 1);
  NodePtr a = mgr().GetNode("a").value();
  // Added after the restore but before the clock is moved, so the first cache pass finds a peer.
  // Without one it would write no file and the wait below would fail.
  a->host()->tables().AddPeer(PeerRecordWithRole(1, "r1", {"/ip4/8.8.8.8/tcp/4001"}));
  // The cache loop's first pass (after 60 s) writes the file beside the node folders.
  ASSERT_TRUE(AdvanceUntil([&] { return std::filesystem::exists(tmp_.File("known_peers.json")); }));
  EXPECT_EQ(network::LoadKnownPeers(a->node_dir(), &clock_).at(0).multiaddr,
            "/ip4/8.8.8.8/tcp/4001/p2p/" + FakePeer(1).ToString());
}

}  // namespace
}  // namespace zovuduv::node
