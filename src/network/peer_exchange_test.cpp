/*
 * Runs both peer exchange functions against an in-memory network and a fake clock, with one host
 * as the local side. Tests build first-hand records by really connecting peers, or second-hand
 * ones by feeding in entries, then compare the tables and the peer store. The clock moves only
 * when a test advances it, which makes timestamps and address expiry exact.
 */
#include "network/peer_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "network/test_support.h"
#include "p2p/mem_host.h"

namespace zovuduv::network {
namespace {

using namespace std::chrono_literals;

PeerExchangeEntry Entry(std::string name, const p2p::PeerId& id,
                        std::vector<std::string> addrs = {"/ip4/10.20.0.1/tcp/4001"},
                        uint64_t height = 0) {
  return {std::move(name), id.ToString(), std::move(addrs), height};
}

std::vector<std::string> AddrTexts(const std::vector<p2p::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.ToString());
  return out;
}

class PeerExchangeTest : public ::testing::Test {
 protected:
  std::unique_ptr<p2p::Host> NewHost() {
    return net_.NewHost(p2p::HostOptions{.clock = &clock_}).value();
  }
  // Connects `peer` to the own host and enters it first-hand, named when `name` is set.
  void ConnectNamed(p2p::Host& peer, const std::string& name, std::string role = "peer") {
    // A failed assertion here leaves only this helper, so the calling test runs on without the
    // record.
    ASSERT_TRUE(self_->Connect({peer.id(), peer.ListenAddrs()}).ok());
    PeerInfo rec;
    rec.id = peer.id();
    rec.node_name = name;
    rec.role = std::move(role);
    rec.connected = true;
    rec.chain_height = 7;
    tables_.AddPeer(rec);
  }
  std::vector<std::string> StoredAddrs(const p2p::PeerId& id) {
    return AddrTexts(self_->peer_store().Addrs(id));
  }
  int Add(const std::vector<PeerExchangeEntry>& entries) {
    return AddPexPeers(*self_, tables_, entries, &clock_);
  }

  // Declaration order matters: the network takes the clock, `self_` is created through both, and
  // the links and tables point at what stands above them. Destruction runs in reverse.
  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
  std::unique_ptr<p2p::Host> self_ = NewHost();
  testing::HostLinks links_{self_.get()};
  PeerTables tables_{"self", &links_, &clock_};
};

TEST_F(PeerExchangeTest, OffersOnlyNamedConnectedPeersWithStoredAddresses) {
  std::vector<std::unique_ptr<p2p::Host>> named;
  for (const char* name : {"b", "c", "d"}) {
    named.push_back(NewHost());
    ConnectNamed(*named.back(), name);
  }
  auto unnamed = NewHost();
  ConnectNamed(*unnamed, "");
  // Named and in the connected table, but the peer store has no address for it.
  PeerInfo no_addr;
  no_addr.id = testing::Peer(9);
  no_addr.node_name = "e";
  no_addr.connected = true;
  tables_.AddPeer(no_addr);
  // Shows that the record did enter the connected table, so its absence from the list below comes
  // from the missing addresses.
  ASSERT_TRUE(tables_.HasConnectedEntry(no_addr.id));

  const auto entries = GetPeerExchangeEntries(*self_, tables_);
  ASSERT_EQ(entries.size(), 3u);
  std::set<std::string> names;
  for (const auto& e : entries) {
    names.insert(e.node_name);
    auto id = p2p::PeerId::Parse(e.peer_id);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(e.addrs, StoredAddrs(id.value()));
    EXPECT_FALSE(e.addrs.empty());
    EXPECT_EQ(e.height, 7u);
  }
  EXPECT_EQ(names, (std::set<std::string>{"b", "c", "d"}));
  // Three peers qualify, so a limit of 2 really cuts the list.
  EXPECT_EQ(GetPeerExchangeEntries(*self_, tables_, 2).size(), 2u);
  EXPECT_TRUE(GetPeerExchangeEntries(*self_, tables_, 0).empty());
}

TEST_F(PeerExchangeTest, EntriesWithoutUsableIdentityOrAddressAddNothing) {
  const p2p::PeerId other = testing::Peer(5);
  const struct {
    const char* what;
    PeerExchangeEntry entry;
  } cases[] = {
      {"own id", Entry("x", self_->id())},
      {"empty id", {"x", "", {"/ip4/10.20.0.1/tcp/4001"}, 0}},
      {"undecodable id", {"x", "not-a-peer-id", {"/ip4/10.20.0.1/tcp/4001"}, 0}},
      {"no addresses", Entry("x", other, {})},
      {"only bad addresses", Entry("x", other, {"", "garbage", "/ip4/999.1.1.1/tcp/1"})},
  };
  // The cases share one set of tables and reuse the name "x", so a case that left something behind
  // would also fail the ones after it.
  for (const auto& c : cases) {
    EXPECT_EQ(Add({c.entry}), 0) << c.what;
    EXPECT_FALSE(tables_.GetKnownPeerByNodeName("x")) << c.what;
    EXPECT_TRUE(StoredAddrs(other).empty()) << c.what;
  }
}

TEST_F(PeerExchangeTest, NewNamesAreLearnedAndAddressesKeptForAnHour) {
  const p2p::PeerId named = testing::Peer(1);
  const p2p::PeerId unnamed = testing::Peer(2);
  // Two entries but a result of 1: the unnamed one adds only its address. The text "bad" is
  // dropped without losing the two valid addresses around it.
  EXPECT_EQ(Add({Entry("n", named, {"/ip4/10.20.0.1/tcp/4001", "bad", "/ip4/10.20.0.2/tcp/9"}, 42),
                 Entry("", unnamed)}),
            1);
  const auto rec = tables_.GetKnownPeerByNodeName("n");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->id, named);
  EXPECT_EQ(rec->addrs,
            (std::vector<std::string>{"/ip4/10.20.0.1/tcp/4001", "/ip4/10.20.0.2/tcp/9"}));
  EXPECT_EQ(rec->chain_height, 42u);
  EXPECT_EQ(rec->last_seen, clock_.Now());
  EXPECT_FALSE(tables_.HasConnectedEntry(named));  // second-hand: no connected entry
  EXPECT_EQ(StoredAddrs(named).size(), 2u);
  EXPECT_EQ(StoredAddrs(unnamed).size(), 1u);

  // 59 minutes is still inside the one-hour lifetime; the further 2 minutes make 61 and pass it.
  clock_.Advance(59min);
  EXPECT_EQ(StoredAddrs(named).size(), 2u);
  clock_.Advance(2min);
  EXPECT_TRUE(StoredAddrs(named).empty());
  EXPECT_TRUE(StoredAddrs(unnamed).empty());
}

TEST_F(PeerExchangeTest, KnownNameRefreshesOnlyAddressesAndIsNotCounted) {
  auto b = NewHost();
  ConnectNamed(*b, "b");
  const PeerInfo before = *tables_.GetKnownPeerByNodeName("b");
  // The offered height of 99 must not replace the 7 recorded by `ConnectNamed`, which the
  // comparison of whole records below would reveal.
  EXPECT_EQ(Add({Entry("b", b->id(), {"/ip4/10.20.0.7/tcp/4001"}, 99)}), 0);
  EXPECT_EQ(*tables_.GetKnownPeerByNodeName("b"), before);
  const auto stored = StoredAddrs(b->id());
  // Searches instead of comparing the full list, because the store may also hold the address used
  // for connecting.
  EXPECT_NE(std::find(stored.begin(), stored.end(), "/ip4/10.20.0.7/tcp/4001"), stored.end());
}

TEST_F(PeerExchangeTest, AtMostOneHundredEntriesOfAMessageAreTaken) {
  const struct {
    int sent;
    int taken;
  } cases[] = {{50, 50}, {100, 100}, {150, 100}};
  // Gives each round unused names, since a known name would not be counted. The rounds send n0 to
  // n49, n50 to n149 and n150 to n299, while the identities repeat from round to round.
  int base = 0;
  for (const auto& c : cases) {
    std::vector<PeerExchangeEntry> list;
    for (int i = 0; i < c.sent; ++i) {
      list.push_back(Entry("n" + std::to_string(base + i), testing::Peer(static_cast<uint8_t>(i))));
    }
    EXPECT_EQ(Add(list), c.taken) << c.sent;
    // Checks both sides of the cut. With 150 sent from base 150, n249 is the last name taken and
    // n250 is the first one ignored. In the two smaller rounds the second name was simply never
    // sent.
    EXPECT_TRUE(tables_.GetKnownPeerByNodeName("n" + std::to_string(base + c.taken - 1)));
    EXPECT_FALSE(tables_.GetKnownPeerByNodeName("n" + std::to_string(base + c.taken)));
    base += c.sent;
  }
}

TEST_F(PeerExchangeTest, ListNamingAKnownValidatorWithAnotherIdChangesNothing) {
  auto validator = NewHost();
  auto attacker = NewHost();
  ConnectNamed(*validator, "v", "validator");
  ConnectNamed(*attacker, "mallory");
  // Copies taken before the call, so the checks cover whole records and not just the name's
  // identity.
  const auto known_before = tables_.GetKnownNodesCopy();
  const auto attacker_before = tables_.GetConnectedEntry(attacker->id());
  const auto validator_addrs = StoredAddrs(validator->id());

  // The entry is well formed and its identity belongs to a connected peer, so only the already
  // known name stops it from making a record. Its address is filed under the sender's chosen
  // identity, which is why the validator's stored addresses must stay equal.
  EXPECT_EQ(Add({Entry("v", attacker->id(), {"/ip4/10.20.0.66/tcp/4001"}, 1'000'000)}), 0);

  EXPECT_EQ(tables_.GetKnownNodesCopy(), known_before);
  EXPECT_EQ(tables_.GetKnownPeerByNodeName("v")->id, validator->id());
  EXPECT_EQ(tables_.GetConnectedEntry(attacker->id()), attacker_before);
  EXPECT_EQ(StoredAddrs(validator->id()), validator_addrs);
}

}  // namespace
}  // namespace zovuduv::network
